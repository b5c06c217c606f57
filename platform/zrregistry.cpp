// File-backed registry keys: one file "<key>.key" of escaped name=value lines per key.
#include "platform/zrregistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// Stores registry-like keys as text files below a root folder per hive. Opening a key only turns
// its path into file names; each get, set or delete reads the file afresh into a sorted map, and
// nothing is cached in the handle. Changes run under KeyLock as read, modify and replace, so
// writers in several processes do not lose each other's values. Readers take no lock and rely on
// the file being replaced whole by a rename.
struct zrregkey_s {
    std::string file;  // <root><path>.key
    std::string lock;  // <root><path>.key.lock
};

namespace {

const char kTag[] = "REGISTRY";
constexpr size_t kMaxFile = 1 << 20;

std::mutex gRootMutex;
std::string gRoots[3];  // guarded by gRootMutex; empty: the default

// XDG_CONFIG_HOME counts only when absolute; otherwise the folder is .config below HOME, or below
// / when HOME is unset or empty. The result ends in a slash, as zrregkey__open appends the key
// path directly.
std::string defaultRoot(int hive) {
    if (hive == ZRREG_HKLM) return "/etc/quillbox/";
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/quillbox/";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.config/quillbox/";
}

// The hive is checked before it indexes gRoots. The root is handed out as a copy, so callers can
// use it after the mutex is released.
bool rootOf(int hive, std::string* out) {
    if (hive != ZRREG_HKCU && hive != ZRREG_HKLM) return false;
    std::lock_guard<std::mutex> lock(gRootMutex);
    *out = gRoots[hive].empty() ? defaultRoot(hive) : gRoots[hive];
    return true;
}

int errnoCode(int error) {
    if (error == ENOENT) return ZR_ENOENT;
    if (error == EACCES || error == EPERM) return ZR_EACCES;
    return ZR_EIO;
}

// Keeps one pair on one line: line breaks and backslashes become two-character escapes that
// parseLine undoes.
void escapeInto(std::string* out, const char* text, bool isName) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '=':
                // Only a name needs this, as parseLine splits at the first bare equals sign. Name
                // a=b with value c=d is written a\=b=c=d and reads back the same.
                if (isName) {
                    *out += "\\=";
                    break;
                }
                [[fallthrough]];
            default:
                *out += *p;
        }
    }
}

// Parses one line into name and value; false for a line without an unescaped '='.
bool parseLine(const std::string& line, std::string* name, std::string* value) {
    std::string* into = name;
    name->clear();
    value->clear();
    bool sawEquals = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash as the very last character has nothing to escape and is kept as it is.
        if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            *into += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else if (c == '=' && !sawEquals) {
            sawEquals = true;
            into = value;
        } else {
            *into += c;
        }
    }
    return sawEquals;
}

// Reads the key file into `values`: 0, -3 when there is no file, -8 when it cannot be read.
int readKey(const zrregkey_s* key, std::map<std::string, std::string>* values) {
    values->clear();
    int fd = open(key->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ZR_ENOENT : errnoCode(errno);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Goes on after an interrupted read, and stops at the end of the file, on another error or
    // once the text exceeds kMaxFile. In the last case n is positive, so error stays 0 and the
    // size test below reports the failure.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxFile) break;
    }
    int error = n < 0 ? errno : 0;
    close(fd);
    if (error || text.size() > kMaxFile) {
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot read key file '%s': %d\n", key->file.c_str(),
                     error);
        return ZR_EIO;
    }
    size_t start = 0;
    std::string name, value;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = text.size();
        // Lines without a bare equals sign are skipped, and of two lines with the same name the
        // later wins.
        if (parseLine(text.substr(start, end - start), &name, &value)) (*values)[name] = value;
        start = end + 1;
    }
    return 0;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop continues from what was accepted.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the key file: a new file beside it, written, synced, renamed over it, and the folder
// synced. On failure the old file is untouched.
int writeKey(const zrregkey_s* key, const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [name, value] : values) {
        escapeInto(&text, name.c_str(), true);
        text += '=';
        escapeInto(&text, value.c_str(), false);
        text += '\n';
    }
    // Made in the key's own folder because rename can only replace a file within one file system.
    std::string temp = key->file + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) {
        int error = errno;
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot create '%s': %d\n", temp.c_str(), error);
        return errnoCode(error) == ZR_EACCES ? ZR_EACCES : ZR_EIO;
    }
    // Synced before the rename, so that a crash cannot leave the key's name on a file whose
    // contents never reached the disk.
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    int error = ok ? 0 : errno;
    // A close can still report a write error. The first error is the one kept.
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.c_str(), key->file.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot write key file '%s': %d\n", key->file.c_str(),
                     error);
        return error == ENOSPC ? ZR_ENOSPC : ZR_EIO;
    }
    // The rename itself lives in the folder, so the folder is synced too. Its result is not
    // reported, as the new file is already in place by then.
    std::string folder = key->file.substr(0, key->file.rfind('/') + 1);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Holds the key's lock file locked for one read-modify-write.
class KeyLock {
  public:
    explicit KeyLock(const zrregkey_s* key) {
        // A separate file is locked because writeKey replaces the key file: a lock on that would
        // stay with the old file, and the next writer would lock the new one at the same time.
        fd_ = open(key->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~KeyLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

int mkdirs(const std::string& folder) {
    // Makes each leading part in turn: /a/b gives /a and then /a/b. Starting at 1 skips the
    // leading slash.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) == 0) continue;
        struct stat st;
        // An existing entry is fine if it is a folder, or a link to one, since stat follows links.
        if (errno != EEXIST || stat(part.c_str(), &st) != 0) return errnoCode(errno);
        if (!S_ISDIR(st.st_mode)) return ZR_EINVAL;
    }
    return 0;
}

bool validName(const char* name) {
    return name && *name;
}

}  // namespace

int zrreg__setRoot(int hive, const char* folder) {
    if (hive != ZRREG_HKCU && hive != ZRREG_HKLM) return ZR_EINVAL;
    // Null restores the default root, while an empty string is refused here as not absolute.
    if (folder && folder[0] != '/') return ZR_EINVAL;
    std::lock_guard<std::mutex> lock(gRootMutex);
    gRoots[hive] = folder ? folder : "";
    if (!gRoots[hive].empty() && gRoots[hive].back() != '/') gRoots[hive] += '/';
    return 0;
}

int zrreg__getRoot(int hive, char* buf, size_t size) {
    std::string root;
    if (!rootOf(hive, &root)) return ZR_EINVAL;
    // Room for the closing null is required: the 14 characters of /etc/quillbox/ need a size of at
    // least 15.
    if (!buf || size <= root.size()) return ZR_ENOSPC;
    memcpy(buf, root.c_str(), root.size() + 1);
    return 0;
}

int zrregkey__open(zrregkey_s** out, int hive, const char* path, int create) {
    if (out) *out = nullptr;
    std::string root;
    if (!out || !path || !rootOf(hive, &root)) return ZR_EINVAL;
    std::string rel;
    const char* p = path;
    while (*p) {
        // Both slashes separate parts, so A\B and A/B name the same key, stored as A/B.key below
        // the root.
        const char* end = p + strcspn(p, "\\/");
        std::string part(p, static_cast<size_t>(end - p));
        // Empty and dot parts are refused, so a path cannot climb out of the root and one key has
        // no second spelling through them.
        if (part.empty() || part == "." || part == "..") {
            zrlog__print(kTag, ZRLOG_WARNING, "Bad key path '%s'\n", path);
            return ZR_EINVAL;
        }
        rel += rel.empty() ? part : "/" + part;
        p = *end ? end + 1 : end;
        // A trailing separator would end the loop before its empty last part was seen, so it is
        // caught here.
        if (!*p && *end) {
            zrlog__print(kTag, ZRLOG_WARNING, "Bad key path '%s'\n", path);
            return ZR_EINVAL;
        }
    }
    if (rel.empty()) return ZR_EINVAL;
    auto* key = new (std::nothrow) zrregkey_s;
    if (!key) return ZR_ENOMEM;
    key->file = root + rel + ".key";
    key->lock = key->file + ".lock";
    // Only the folders are made. The key file itself first appears with the first
    // zrregkey__setValue.
    if (create) {
        int rc = mkdirs(key->file.substr(0, key->file.rfind('/')));
        if (rc < 0) {
            zrlog__print(kTag, ZRLOG_ERROR, "Cannot create the folder of '%s': %d\n",
                         key->file.c_str(), rc);
            delete key;
            return rc;
        }
    } else if (access(key->file.c_str(), F_OK) != 0) {
        delete key;
        return ZR_ENOENT;
    }
    *out = key;
    return 0;
}

void zrregkey__close(zrregkey_s* key) {
    delete key;
}

int zrregkey__getValue(zrregkey_s* key, const char* name, char* buf, size_t size) {
    if (!key || !validName(name)) return ZR_EINVAL;
    std::map<std::string, std::string> values;
    int rc = readKey(key, &values);
    // Only ZR_EIO is passed on; a key file that is absent or may not be opened reads as having no
    // such value.
    if (rc < 0) return rc == ZR_EIO ? rc : ZR_ENOENT;
    auto it = values.find(name);
    if (it == values.end()) return ZR_ENOENT;
    const std::string& value = it->second;
    // With a null buf only the length is answered, so a caller can ask for it first and then bring
    // length + 1 bytes.
    if (buf) {
        if (size <= value.size()) {
            if (size > 0) buf[0] = '\0';
            return ZR_ENOSPC;
        }
        memcpy(buf, value.c_str(), value.size() + 1);
    }
    return static_cast<int>(value.size());
}

int zrregkey__setValue(zrregkey_s* key, const char* name, const char* value) {
    if (!key || !validName(name) || !value) return ZR_EINVAL;
    KeyLock lock(key);
    // The failed open was the constructor's last call, so errno still holds its reason.
    if (!lock.held()) return errnoCode(errno);
    std::map<std::string, std::string> values;
    // A missing file leaves the map empty and is no error here, so the first value creates the
    // file.
    int rc = readKey(key, &values);
    if (rc == ZR_EIO || rc == ZR_EACCES) return rc;  // never replace a file we could not read
    values[name] = value;
    return writeKey(key, values);
}

int zrregkey__deleteValue(zrregkey_s* key, const char* name) {
    if (!key || !validName(name)) return ZR_EINVAL;
    KeyLock lock(key);
    if (!lock.held()) return errnoCode(errno);
    std::map<std::string, std::string> values;
    int rc = readKey(key, &values);
    if (rc < 0) return rc;
    // An unknown name returns before writeKey, so the file is not rewritten for nothing.
    if (values.erase(name) == 0) return ZR_ENOENT;
    // Removing the last value leaves an empty file, so the key still opens without create.
    return writeKey(key, values);
}
