/*
 * Builds, classifies, splits and hashes names that consist of a kind prefix such as "FILE:" or
 * "NODE:" and a body. The formatters put such a text together and, given a null buffer, answer the
 * size to allocate. KTDHT__parseCName goes the other way: it gets the kind from KTDHT__cnameKind,
 * finds the parts in the text and copies them into a record at fixed offsets, which the accessors
 * use to read them back. KTDHT__hashCName turns a text into the Base64 form of its SHA-1 digest.
 * Only constant tables are shared; records and buffers come from the caller.
 */
#include "core/ktdht.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/zrcodec.h"
#include "runtime/zrcrypto_openssl.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char* const kTag = "KTDHT";

// Field places inside a record, counted from its start.
constexpr size_t kFixed = offsetof(KTDHT_cname_s, fields);
constexpr size_t kFileHash = 60;  // each FILE hash field, terminator included
constexpr size_t kPathHash = 48;
constexpr size_t kLongText = 256;  // SPACE, USER, MAP
constexpr size_t kShortId = 48;    // NODE, NGROUP, NDISK, RULE

struct Prefix {
    const char* text;
    size_t length;
    int kind;
};

// No prefix here begins another one, so the order of the entries does not affect the lookup.
const Prefix kPrefixes[] = {
    {"FILE:", 5, KTDHT_CNAME_FILE},   {"PATH:", 5, KTDHT_CNAME_PATH},
    {"SPACE:", 6, KTDHT_CNAME_SPACE}, {"NODE:", 5, KTDHT_CNAME_NODE},
    {"USER:", 5, KTDHT_CNAME_USER},   {"NGROUP:", 7, KTDHT_CNAME_NGROUP},
    {"NDISK:", 6, KTDHT_CNAME_NDISK}, {"CHUNK:", 6, KTDHT_CNAME_CHUNK},
    {"RULE:", 5, KTDHT_CNAME_RULE},   {"MAP:", 4, KTDHT_CNAME_MAP},
};

char* at(KTDHT_cname_s* record, size_t offset) {
    return reinterpret_cast<char*>(record) + kFixed + offset;
}

const char* at(const KTDHT_cname_s* record, size_t offset) {
    return reinterpret_cast<const char*>(record) + kFixed + offset;
}

// Copies at most room - 1 characters and terminates.
void put(char* out, size_t room, const char* text, size_t length) {
    size_t n = length < room ? length : room - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

// The common shape of the one-field formatters: prefix, text, and the need the table fixes.
int formatSimple(char* buffer, size_t size, const char* format, const char* text, size_t extra) {
    if (!text) return ZR_EINVAL;
    // extra covers at least the prefix and the terminator, and for some kinds more. With "NODE:"
    // and id "ab" need is 2 + 9 = 11, so a buffer of 10 is refused although the text takes 8
    // bytes; success answers 7, the length without terminator.
    size_t need = strlen(text) + extra;
    if (!buffer) return int(need);
    if (size < need) return ZR_ENOSPC;
    return snprintf(buffer, size, format, text);
}

// A negative length stands for a terminated text and is measured here. For null text the length
// stays as it was, so callers must test the text first.
const char* sizedText(const char* text, ptrdiff_t* length) {
    if (text && *length < 0) *length = ptrdiff_t(strlen(text));
    return text;
}

// Position of the first ']' at or after `from`, or -1.
ptrdiff_t closing(const char* text, ptrdiff_t from, ptrdiff_t length) {
    for (ptrdiff_t i = from; i < length; i++) {
        if (text[i] == ']') return i;
    }
    return -1;
}

}  // namespace

const char* KTDHT_cname__spaceHash(const KTDHT_cname_s* record) {
    return at(record, 0);
}

// Meaningful for FILE records only; in a PATH record this offset already lies inside the path.
const char* KTDHT_cname__parentHash(const KTDHT_cname_s* record) {
    return at(record, kFileHash);
}

// The last field of FILE and PATH records, the one of variable length. It follows one hash field
// in a PATH record (offset 48) and two in a FILE record (offset 120).
const char* KTDHT_cname__name(const KTDHT_cname_s* record) {
    return at(record, record->kind == KTDHT_CNAME_PATH ? kPathHash : 2 * kFileHash);
}

const char* KTDHT_cname__text(const KTDHT_cname_s* record) {
    return at(record, 0);
}

int KTDHT__formatFileCName(char* buffer, size_t size, const char* spaceHash, const char* parentHash,
                           const char* name) {
    if (!name) return ZR_EINVAL;
    // Six is "FILE:" plus the terminator, and each hash adds its two brackets. Hashes "S" and "P"
    // with name "n" need 7 + 3 + 3 = 13 bytes for "FILE:[S][P]n", and the answer on success is 12.
    size_t need = strlen(name) + 6;
    if (spaceHash) need += strlen(spaceHash) + 2;
    if (parentHash) need += strlen(parentHash) + 2;
    if (!buffer) return int(need);
    if (size < need) return ZR_ENOSPC;
    // Every listed entry's id is hashed from this text: it is put together without printf.
    char* p = buffer;
    // Unlike the function of the same name above, this neither checks room nor terminates; the
    // size test before it guarantees the space.
    auto put = [&p](const char* text) {
        const size_t n = strlen(text);
        memcpy(p, text, n);
        p += n;
    };
    put("FILE:");
    // A null hash is left out together with its brackets. With only a parent hash, that one comes
    // first, where KTDHT__parseCName reads the space hash.
    for (const char* hash : {spaceHash, parentHash}) {
        if (!hash) continue;
        put("[");
        put(hash);
        put("]");
    }
    put(name);
    *p = '\0';
    return int(p - buffer);
}

int KTDHT__formatPathCName(char* buffer, size_t size, const char* spaceHash, const char* path) {
    if (!spaceHash || !path) return ZR_EINVAL;
    // Eight is "PATH:", the two brackets and the terminator.
    size_t need = strlen(spaceHash) + strlen(path) + 8;
    if (!buffer) return int(need);
    if (size < need) return ZR_ENOSPC;
    return snprintf(buffer, size, "PATH:[%s]%s", spaceHash, path);
}

int KTDHT__formatUserCName(char* buffer, size_t size, const char* key) {
    return formatSimple(buffer, size, "USER:%s", key, 6);
}

int KTDHT__formatSpaceCName(char* buffer, size_t size, const char* name) {
    return formatSimple(buffer, size, "SPACE:%s", name, 9);
}

int KTDHT__formatNodeCName(char* buffer, size_t size, const char* id) {
    return formatSimple(buffer, size, "NODE:%s", id, 9);
}

int KTDHT__formatGroupCName(char* buffer, size_t size, const char* id) {
    return formatSimple(buffer, size, "NGROUP:%s", id, 9);
}

int KTDHT__formatDiskCName(char* buffer, size_t size, const char* id) {
    return formatSimple(buffer, size, "NDISK:%s", id, 7);
}

int KTDHT__formatRuleCName(char* buffer, size_t size, const char* id) {
    return formatSimple(buffer, size, "RULE:%s", id, 6);
}

int KTDHT__formatMapCName(char* buffer, size_t size, const char* id) {
    return formatSimple(buffer, size, "MAP:%s", id, 6);
}

int KTDHT__cnameKind(const char* text, ptrdiff_t length) {
    text = sizedText(text, &length);
    // Five characters are the minimum, so a bare "MAP:" is unknown while a bare "FILE:" still
    // counts as FILE.
    if (!text || length <= 4) return KTDHT_CNAME_UNKNOWN;
    for (const Prefix& p : kPrefixes) {
        if (size_t(length) >= p.length && memcmp(text, p.text, p.length) == 0) return p.kind;
    }
    return KTDHT_CNAME_UNKNOWN;
}

int KTDHT__parseCName(KTDHT_cname_s* record, size_t size, const char* text, ptrdiff_t length) {
    text = sizedText(text, &length);
    int kind = KTDHT__cnameKind(text, length);
    // CHUNK is recognized as a kind but has no record layout here, so it is refused like an
    // unknown prefix.
    if (kind == KTDHT_CNAME_UNKNOWN || kind == KTDHT_CNAME_CHUNK) return ZR_EINVAL;
    size_t prefix = 0;
    for (const Prefix& p : kPrefixes) {
        if (p.kind == kind) prefix = p.length;
    }

    // Where the fields lie in the text, before anything is written.
    ptrdiff_t spaceStart = 0, spaceEnd = 0, parentStart = 0, parentEnd = 0, restStart = 0;
    size_t need = 0;
    if (kind == KTDHT_CNAME_FILE || kind == KTDHT_CNAME_PATH) {
        // FILE takes its sixth character as the "[" without looking; PATH insists on it.
        if (kind == KTDHT_CNAME_PATH && (length < 6 || text[5] != '[')) return ZR_EINVAL;
        if (length <= 5) return ZR_EINVAL;
        spaceStart = 6;
        spaceEnd = closing(text, spaceStart, length);
        if (spaceEnd < 0) return ZR_EINVAL;
        restStart = spaceEnd + 1;
        parentStart = parentEnd = restStart;
        // In "FILE:[S][P]n" the space hash ends at 7, the "[" at 8 opens the parent hash and the
        // name starts at 11. A FILE name that itself begins with "[" right after the space hash is
        // therefore read as a parent hash. For PATH, such a bracket belongs to the path.
        if (kind == KTDHT_CNAME_FILE && restStart < length && text[restStart] == '[') {
            parentStart = restStart + 1;
            parentEnd = closing(text, parentStart, length);
            if (parentEnd < 0) return ZR_EINVAL;
            restStart = parentEnd + 1;
        }
        size_t rest = size_t(length - restStart);
        need = kind == KTDHT_CNAME_FILE ? kFixed + 2 * kFileHash + rest + 1
                                        : kFixed + kPathHash + rest + 1;
    } else if (kind == KTDHT_CNAME_SPACE || kind == KTDHT_CNAME_USER || kind == KTDHT_CNAME_MAP) {
        need = kFixed + kLongText;
    } else {
        need = kFixed + kShortId;
    }
    // A null record asks for the size only, after the text has been checked, so a malformed name
    // gives its error here already.
    if (!record) return int(need);
    if (size < need) return ZR_ENOSPC;

    // Zeroing leaves the parent hash empty when the text has none, and fills the bytes behind
    // short values.
    memset(record, 0, need);
    record->kind = uint32_t(kind);
    // The length of the whole text, prefix included, capped to what 16 bits hold.
    record->length = uint16_t(length > 65535 ? 65535 : length);
    if (kind == KTDHT_CNAME_FILE || kind == KTDHT_CNAME_PATH) {
        size_t hashRoom = kind == KTDHT_CNAME_FILE ? kFileHash : kPathHash;
        // A hash too long for its field is cut without an error: 59 characters fit for FILE, 47
        // for PATH.
        put(at(record, 0), hashRoom, text + spaceStart, size_t(spaceEnd - spaceStart));
        if (kind == KTDHT_CNAME_FILE) {
            put(at(record, kFileHash), kFileHash, text + parentStart,
                size_t(parentEnd - parentStart));
        }
        size_t rest = size_t(length - restStart);
        // KTDHT_cname__name picks the offset from record->kind, so the kind must be stored before
        // this. The room equals what need set aside, so the name is not cut.
        put(const_cast<char*>(KTDHT_cname__name(record)), rest + 1, text + restStart, rest);
    } else {
        // One field fills the rest of the record: 255 characters for SPACE, USER and MAP, 47 for
        // the others. Longer texts are cut, while record->length keeps the original length.
        size_t room = need - kFixed;
        put(at(record, 0), room, text + prefix, size_t(length) - prefix);
    }

    if (kind == KTDHT_CNAME_FILE) {
        zrlog__print(kTag, ZRLOG_VERBOSE5,
                     "PARSED FILE CNAME '%.*s' --> SPACE_HASH '%s' PARENT_HASH '%s' NAME '%s'",
                     int(length), text, KTDHT_cname__spaceHash(record),
                     KTDHT_cname__parentHash(record), KTDHT_cname__name(record));
    } else if (kind == KTDHT_CNAME_PATH) {
        zrlog__print(kTag, ZRLOG_VERBOSE5, "PARSED PATH CNAME '%.*s' --> SPACE_HASH '%s' PATH '%s'",
                     int(length), text, KTDHT_cname__spaceHash(record), KTDHT_cname__name(record));
    } else if (kind == KTDHT_CNAME_NDISK) {
        zrlog__print(kTag, ZRLOG_INFO, "PARSED NODE DISK CNAME '%.*s' --> DISKID '%s'", int(length),
                     text, KTDHT_cname__text(record));
    } else {
        zrlog__print(kTag, ZRLOG_VERBOSE5, "PARSED CNAME '%.*s' --> KIND %d '%s'", int(length),
                     text, kind, KTDHT_cname__text(record));
    }
    return 0;
}

int KTDHT__serializeCName(char* buffer, size_t size, const KTDHT_cname_s* record) {
    return ZR_ENOTIMPL;
}

// Success answers KTDHT_HASH_BUFFER, the same value as the size query, not the number of
// characters written. Null text is hashed as zero bytes, whatever length was passed.
int KTDHT__hashCName(const char* text, ptrdiff_t length, char* buffer, size_t size, int unpadded) {
    if (!buffer) return KTDHT_HASH_BUFFER;
    if (size < KTDHT_HASH_BUFFER) return ZR_ENOSPC;
    text = sizedText(text, &length);
    if (!text) length = 0;
    uint8_t digest[20];
    if (zrcrypto__sha1(text ? text : "", size_t(length), digest, sizeof(digest)) != 20) {
        return ZR_EUNSPEC;
    }
    // Clears the whole buffer, so everything behind the encoded text is zero. The 20 digest bytes
    // give 28 characters, the last one "=", or 27 when unpadded.
    memset(buffer, 0, size);
    int flags = ZRBASE64_URL | (unpadded ? ZRBASE64_NOPAD : 0);
    int n = zrbase64__encode(digest, sizeof(digest), buffer, size, flags);
    return n < 0 ? n : KTDHT_HASH_BUFFER;
}

int KTStr__toLowerInPlace(char* text, ptrdiff_t length) {
    if (!text) return 0;
    if (length < 0) length = ptrdiff_t(strlen(text));
    for (ptrdiff_t i = 0; i < length; i++) {
        // Changes ASCII letters only, independent of the locale, so the bytes of multi-byte UTF-8
        // characters stay as they are and the length does not change.
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = char(text[i] - 'A' + 'a');
    }
    return int(length);
}
