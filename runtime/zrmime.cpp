// The table of MIME types by file extension.
#include "runtime/zrmime.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <iterator>

namespace {

const char kOctetStream[] = "application/octet-stream";

struct MimeRow {
    const char* type;
    const char* ext;
};

constexpr MimeRow kMime[] = {
    {"audio/mpeg", "mp3"},
    {"audio/mpg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/x-ms-wma", "wma"},
    {"audio/x-wav", "wav"},
    {"audio/mp4", "m4a"},
    {"audio/mp4a-latm", "aac"},
    {"audio/aac", "aac"},
    {"audio/x-matroska", "mka"},
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpg"},
    {"image/jpg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"video/mpeg", "mpg"},
    {"video/mpeg", "mpeg"},
    {"video/mpeg", "vob"},
    {"video/mpeg", "mts"},
    {"video/mpeg", "m2t"},
    {"video/mpeg", "m2ts"},
    {"video/MP2T", "ts"},
    {"video/x-ms-wmv", "wmv"},
    {"video/quicktime", "mov"},
    {"video/mp4", "mp4"},
    {"video/mp4", "m4v"},
    {"video/avi", "avi"},
    {"video/mp4", "3gp"},
    {"video/x-matroska", "mkv"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"text/html", "htm"},
    {"text/xml", "xml"},
    {"text/css", "css"},
    {"image/x-icon", "ico"},
    {"text/javascript", "js"},
    {"application/pdf", "pdf"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"image/x-pentax-pef", "pef"},
    {"image/x-nikon-nef", "nef"},
    {"image/x-canon-cr2", "cr2"},
    {"image/x-fuji-raf", "raf"},
};

// The first character of each row's extension with bit 0x20 set, in row order: a lookup finds
// the rows that can match with memchr instead of visiting every row (a download of a file with
// no known extension would pass them all).
constexpr auto kFirsts = [] {
    std::array<char, std::size(kMime)> firsts{};
    for (size_t i = 0; i < firsts.size(); ++i) firsts[i] = char(kMime[i].ext[0] | 0x20);
    return firsts;
}();

}  // namespace

const char* zrmime__typeForPath(const char* path) {
    if (path == nullptr) return kOctetStream;
    const char* dot = strrchr(path, '.');
    return dot ? zrmime__typeForExtension(dot + 1) : kOctetStream;
}

const char* zrmime__typeForExtension(const char* extension) {
    if (extension == nullptr) return kOctetStream;
    // Two letters that differ only in case differ only in bit 0x20, and other characters are
    // equal only when identical: rows whose first character differs even so cannot match.
    const char first = char(static_cast<unsigned char>(extension[0]) | 0x20);
    const char* const begin = kFirsts.data();
    const char* const end = begin + kFirsts.size();
    for (const char* at = begin;
         (at = static_cast<const char*>(memchr(at, first, size_t(end - at)))); ++at) {
        const MimeRow& row = kMime[at - begin];
        if (strcasecmp(row.ext, extension) == 0) return row.type;
    }
    return kOctetStream;
}

const char* zrmime__extensionForType(const char* type) {
    if (type == nullptr) return nullptr;
    for (const MimeRow& row : kMime)
        if (strcasecmp(row.type, type) == 0) return row.ext;
    return nullptr;
}
