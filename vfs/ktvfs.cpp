// The record "file"'s key tables and their choice, and the helpers both VFS generations share.
#include "vfs/ktvfs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/ktrpcserver.h"
#include "core/ktstr.h"
#include "runtime/zrwin32.h"

// Decides which keys a reader of a file record sees, and supplies lookups by resource kind, media
// type, size and path along with bounded text helpers. The key lists are built from shared macros,
// so a key added to one macro appears in each table that uses it. The path walk and the size
// lookup hold intermediate objects by reference and go only through the file and VFS interfaces.
// The text helpers report the full length wanted, so a caller can detect truncation.
#define KTVFSFILE_SHARED_FIELDS                                                                   \
    {"name", KTTYPE_STRING}, {"fileid", KTTYPE_STRING}, {"ownerid", KTTYPE_STRING},               \
        {"parentid", KTTYPE_STRING}, {"mimetype", KTTYPE_STRING}, {"size", KTTYPE_STRING},        \
        {"ctime", KTTYPE_STRING}, {"mtime", KTTYPE_STRING}, {"type", KTTYPE_STRING},              \
        {"thumbnail", KTTYPE_STRING}, {"preview", KTTYPE_STRING}, {"stream", KTTYPE_STRING},      \
        {"filename", KTTYPE_STRING}, {"xcstamp", KTTYPE_STRING}, {"tnstamp", KTTYPE_STRING},      \
        {"mdstamp", KTTYPE_STRING}, {"origtime", KTTYPE_STRING}, {"streamtype", KTTYPE_STRING},   \
        {"livestream", KTTYPE_STRING}, {"flvstream", KTTYPE_STRING}, {"origin", KTTYPE_STRING},   \
        {"latitude", KTTYPE_STRING}, {"longitude", KTTYPE_STRING}, {"dbctime", KTTYPE_STRING},    \
        {"dbmtime", KTTYPE_STRING}, {"title", KTTYPE_STRING}, {"description", KTTYPE_STRING},     \
        {"private", KTTYPE_STRING}, {"favorite", KTTYPE_STRING}, {"importance", KTTYPE_STRING}, { \
        "childcount", KTTYPE_STRING                                                               \
    }
#define KTVFSFILE_OBJECT_FIELDS                                          \
    {"properties", KTTYPE_IID_IKTMAP}, {"albums", KTTYPE_IID_IKTITER}, { \
        "faces", KTTYPE_IID_IKTITER                                      \
    }

// The three tables nest: the 31 shared keys come first in each, so "name" has index 0 and
// "childcount" index 30 everywhere, "properties" is 31 in the two longer ones and "localpath" 34
// in the last. The null name ends a table.
const KTRPCField KTVFSFile__shortFields[] = {KTVFSFILE_SHARED_FIELDS, {nullptr, 0}};
const KTRPCField KTVFSFile__fullFields[] = {
    KTVFSFILE_SHARED_FIELDS, KTVFSFILE_OBJECT_FIELDS, {nullptr, 0}};
const KTRPCField KTVFSFile__localFields[] = {KTVFSFILE_SHARED_FIELDS,
                                             KTVFSFILE_OBJECT_FIELDS,
                                             {"localpath", KTTYPE_STRING},
                                             {"localpath_tn", KTTYPE_STRING},
                                             {"localpath_pv", KTTYPE_STRING},
                                             {"localpath_st", KTTYPE_STRING},
                                             {nullptr, 0}};

namespace {

// Indexed by resource kind. A kind added without a name here would leave a null slot, which
// KTVFS__resourceKind would pass to strcmp.
const char* const kResourceNames[KTVFS_RES_COUNT] = {"primary", "tn", "pv", "hd", "st", "ts"};

}  // namespace

const KTRPCField* KTVFSFile__chooseFields(const KTRPCCaller* reader) {
    // No reader gets the full table, without the local path keys. Below, the trusted flag is
    // tested first, so a caller with both flags set gets the local table and not the short one.
    if (!reader) return KTVFSFile__fullFields;
    return reader->trusted        ? KTVFSFile__localFields
           : reader->briefRecords ? KTVFSFile__shortFields
                                  : KTVFSFile__fullFields;
}

const char* KTVFS__resourceName(int kind) {
    return kind >= 0 && kind < KTVFS_RES_COUNT ? kResourceNames[kind] : nullptr;
}

int KTVFS__resourceKind(const char* name) {
    // An absent name means the primary resource, while an unknown one gives -1; "hd" gives 3. The
    // comparison is case-sensitive.
    if (!name || !*name) return KTVFS_RES_PRIMARY;
    for (int kind = 0; kind < KTVFS_RES_COUNT; ++kind)
        if (strcmp(name, kResourceNames[kind]) == 0) return kind;
    return -1;
}

const char* KTVFS__getMimeType(IKTMetadataFile* file) {
    if (!file) return nullptr;
    const char* type = file->getMimeType();
    // The generic binary type says nothing about the content, so it counts as no type and the name
    // decides instead.
    if (type && *type && strcmp(type, "application/octet-stream") != 0) return type;
    const char* name = file->getName();
    return zrmime__typeForPath(name ? name : "");
}

int64_t KTVFSFile__getSize(IKTVFSFile* file) {
    if (!file) return 0;
    KTRef<IKTVFSResource> primary;
    // A result of 0 can mean an empty file, a null file or one without a primary resource; callers
    // cannot tell these apart.
    if (file->getResource(KTVFS_RES_PRIMARY, primary.put()) != 0 || !primary) return 0;
    return primary->getSize();
}

// Walks one component per round. For "/a/./b/" with no start: fetch the root by id "0", look up
// "a", skip "./", look up "b", then find the path used up and hand out "b". An empty path gives
// the start itself.
int KTVFS2__walkPath(IKTVFS2* vfs, IKTVFSFile* start, const char* path, IKTVFSFile** out) {
    if (!vfs || !out) return ZR_EINVAL;
    KTRef<IKTVFSFile> current = KTRef<IKTVFSFile>::retain(start);
    if (!current) {
        int rc = vfs->getFileByID(nullptr, "0", 0, current.put());
        if (rc != 0) return rc;
    }
    const char* rest = path ? path : "";
    for (;;) {
        while (*rest == '/') ++rest;
        while (rest[0] == '.' && rest[1] == '/') rest += 2;
        if (*rest == '\0' || strcmp(rest, ".") == 0) {
            *out = current.release();
            return 0;
        }
        // Checked as each component is reached, so "a/../b" looks up "a" before it fails.
        if (rest[0] == '.' && rest[1] == '.') return ZR_EINVAL;
        if (!current) return ZR_ENOENT;
        const char* slash = strchr(rest, '/');
        // The last component's lookup fills *out directly, and its error code is the walk's.
        if (!slash) return current->getChild(rest, out);
        // getChild takes a terminated text, and the path is const, so the component is copied.
        const std::string component(rest, size_t(slash - rest));
        KTRef<IKTVFSFile> child;
        int rc = current->getChild(component.c_str(), child.put());
        if (rc != 0) return rc;
        current = std::move(child);
        rest = slash;
    }
}

int KTVFS__formatField(char* buf, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // With size 0 or less nothing is written and buf may be null, which measures the text. A
    // result of size or more means it was cut: 12345 as "%d" into 4 bytes leaves "123" and returns
    // 5.
    const int n = vsnprintf(size > 0 ? buf : nullptr, size > 0 ? size_t(size) : 0, format, args);
    va_end(args);
    return n;
}

// Joins up to three texts, skipping null ones. With size 6, "ab", "cdef" and "g" leave "abcde" and
// return 7.
int KTVFS__joinField(char* buf, int size, const char* first, const char* second,
                     const char* third) {
    size_t full = 0;
    for (const char* text : {first, second, third}) {
        if (!text) continue;
        const size_t n = strlen(text);
        // full keeps counting past the buffer, so this test must come before the unsigned
        // subtraction below, which would otherwise wrap.
        if (size > 0 && full < size_t(size) - 1) {
            const size_t room = size_t(size) - 1 - full;
            memcpy(buf + full, text, n < room ? n : room);
        }
        full += n;
    }
    if (size > 0) buf[full < size_t(size) - 1 ? full : size_t(size) - 1] = '\0';
    return int(full);
}

int KTVFSText::set(const char* text) {
    char* copy = nullptr;
    if (text) {
        // Copied before the old text is freed: a failed allocation keeps the old value, and text
        // may point into the current one.
        copy = strdup(text);
        if (!copy) return ZR_ENOMEM;
    }
    // Only a text marked as owned came from strdup here; others must not be freed.
    if (owned_) free(const_cast<char*>(text_));
    text_ = copy;
    owned_ = copy != nullptr;
    return 0;
}
