/*
 * Turns a requested URL path into the bytes and MIME type of a UI file. Both public functions
 * first normalise the path with resourceName, so lookups compare lower-case names with single
 * slashes. qbhost_readResource tries a file on disk and, if that cannot be read, copies the
 * embedded data that qbhost_findResource points to.
 */
#include "shell/qbhost_resources.h"

#include <fcntl.h>

#include <cstring>

#include "runtime/ktfile.h"
#include "runtime/zrerror.h"

extern const QBHostEmbedded kQBHostEmbedded[];
extern const size_t kQBHostEmbeddedCount;

namespace {

const char* mimeTypeOf(const std::string& name) {
    struct Row {
        const char* suffix;
        const char* type;
    };
    static const Row kRows[] = {
        {".html", "text/html"}, {".js", "application/javascript"},
        {".css", "text/css"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".gif", "image/gif"},
        {".jpg", "image/jpeg"}, {".ico", "image/x-icon"},
    };
    for (const Row& row : kRows) {
        size_t n = strlen(row.suffix);
        // The name must be longer than the suffix, so a bare ".js" gets the default type.
        if (name.size() > n && name.compare(name.size() - n, n, row.suffix) == 0) return row.type;
    }
    return "application/octet-stream";
}

const QBHostEmbedded* lookup(const std::string& name) {
    for (size_t i = 0; i < kQBHostEmbeddedCount; ++i)
        if (name == kQBHostEmbedded[i].name) return &kQBHostEmbedded[i];
    return nullptr;
}

// The carried name of a URL path: lower case, "/" between parts, none empty; "" for a path that
// climbs ("..").
std::string resourceName(const std::string& path) {
    std::string name;
    for (char c : path) {
        // Backslashes are converted first so that the slash rule below covers them too:
        // "\UI//de\a.js" becomes "ui/de/a.js".
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/' && (name.empty() || name.back() == '/')) continue;
        name += c;
    }
    // Two dots anywhere refuse the name, even inside a part such as "a..b.js".
    return name.find("..") == std::string::npos ? name : "";
}

int readFile(const std::string& path, std::string* data) {
    int fd = KTFile__open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return fd;
    data->clear();
    char buffer[16384];
    int n;
    while ((n = KTFile__read(fd, buffer, sizeof buffer)) > 0) data->append(buffer, n);
    KTFile__close(fd);
    return n < 0 ? n : 0;
}

}  // namespace

int qbhost_readResource(const std::string& folder, const std::string& path, std::string* data,
                        const char** mimeType) {
    std::string name = resourceName(path);
    // The disk is tried for the exact name only; the language fallback applies to embedded files.
    if (!folder.empty() && !name.empty() && readFile(folder + "/" + name, data) == 0) {
        *mimeType = mimeTypeOf(name);
        return 0;
    }
    QBHostResource resource;
    int rc = qbhost_findResource(path, &resource);
    if (rc != 0) return rc;
    data->assign(reinterpret_cast<const char*>(resource.data), resource.size);
    *mimeType = resource.mimeType;
    return 0;
}

int qbhost_findResource(const std::string& path, QBHostResource* out) {
    std::string name = resourceName(path);
    if (name.empty()) return ZR_ENOENT;
    const QBHostEmbedded* found = lookup(name);
    // "ui/<folder>/<rest>" falls back to "ui/<rest>".
    size_t second = name.find('/', 3);
    // For "ui/de/signin.html" the second slash is at 5, so the retry asks for "ui/signin.html".
    // "ui/signin.html" has no second slash and gets no retry.
    if (!found && name.compare(0, 3, "ui/") == 0 && second != std::string::npos)
        found = lookup("ui/" + name.substr(second + 1));
    if (!found) return ZR_ENOENT;
    out->data = found->data;
    out->size = found->size;
    out->mimeType = mimeTypeOf(name);
    return 0;
}
