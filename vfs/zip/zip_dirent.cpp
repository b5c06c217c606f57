// Directory records: reading and writing local headers and central records, Zip64 and UTF-8
// extra fields, name encodings and DOS times.
#include <zlib.h>

#include <cstring>

#include "runtime/zrlog.h"
#include "vfs/zip/zipint.h"

namespace {

// CP437 bytes 0x80 to 0xFF as Unicode code points.
const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes and has no four-byte form, which suffices because its input is a byte
// below 0x80 or an entry of kCp437High, whose values all fit in 16 bits. For 0x2592 the three
// pieces are 2, 0x16 and 0x12, giving E2 96 92.
void appendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | (cp >> 6)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xE0 | (cp >> 12)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // Each pass consumes one whole character, so i rests on a lead byte at the top of the loop.
    size_t n = s.size(), i = 0;
    while (i < n) {
        uint8_t c = p[i];
        size_t more;
        // The range allowed for the second byte. Some lead bytes narrow it below, since that byte
        // alone decides whether a sequence is overlong, a surrogate or out of range.
        uint8_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // After E0 a second byte below A0 would encode a value under 0x800, which belongs in
            // two bytes.
            if (c == 0xE0) lo = 0xA0;
            // After ED a second byte above 9F would land in the surrogates, U+D800 to U+DFFF.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            // The same two limits for four bytes: F0 needs at least 90 to pass U+FFFF, and F4 at
            // most 8F to stay within U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is rejected before its bytes are read. With
        // n = 3, a three-byte lead at i = 1 needs index 3 and fails here.
        if (i + more >= n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// Assembled from single bytes, so neither the alignment of p nor the host's byte order matters.
// The caller has to make sure the bytes exist.
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}
uint64_t get64(const uint8_t* p) {
    return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32);
}

// Low byte first, the reverse of get16. The wider writers are built on this one, so the byte order
// is settled here.
void put16(std::string* s, uint16_t v) {
    s->push_back(char(v & 0xFF));
    s->push_back(char(v >> 8));
}
void put32(std::string* s, uint32_t v) {
    put16(s, uint16_t(v));
    put16(s, uint16_t(v >> 16));
}
void put64(std::string* s, uint64_t v) {
    put32(s, uint32_t(v));
    put32(s, uint32_t(v >> 32));
}

// Finds extra field `id` in `extra`; false when absent. A malformed list sets *bad.
bool findExtra(const std::string& extra, uint16_t id, std::string* data, bool* bad) {
    const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
    size_t n = extra.size(), i = 0;
    // Each field is a two-byte id, a two-byte length and then the data. One to three bytes left
    // over at the end are ignored rather than treated as malformed.
    while (i + 4 <= n) {
        uint16_t fid = get16(p + i), flen = get16(p + i + 2);
        // A length running past the block makes the list malformed. A match found earlier returns
        // before this is noticed, so *bad covers only the fields walked so far.
        if (i + 4 + flen > n) {
            *bad = true;
            return false;
        }
        if (fid == id) {
            data->assign(extra, i + 4, flen);
            return true;
        }
        i += 4 + size_t(flen);
    }
    return false;
}

}  // namespace

// Classifies the raw bytes on first use and stores the result in s->encoding. The caller's
// expectation can then settle a guess: valid UTF-8 that was only guessed becomes known UTF-8 or
// CP437 for good. ASCII fits any expectation, and any other mismatch gives kEncError without
// changing the stored encoding.
ZipEncoding zipString__guess(ZipString* s, ZipEncoding expected) {
    ZipEncoding enc = s->encoding;
    if (enc == kEncUnknown) {
        enc = kEncAscii;
        for (unsigned char c : s->raw) {
            if (c >= 0x80) {
                // The first high byte decides for the whole string: either all of it is
                // well-formed UTF-8 or it is taken as CP437. A lone 0xE9, for instance, is a lead
                // byte with nothing after it, so it becomes CP437.
                enc = isUtf8(s->raw) ? kEncUtf8Guessed : kEncCp437;
                break;
            }
        }
        s->encoding = enc;
    }
    if (expected == kEncUnknown || enc == kEncAscii) return enc;
    if (expected == kEncUtf8Known && enc == kEncUtf8Guessed) s->encoding = enc = kEncUtf8Known;
    if (expected == kEncCp437 && enc == kEncUtf8Guessed) s->encoding = enc = kEncCp437;
    return enc == expected ? enc : kEncError;
}

// Turns the caller's flags into the expectation zipString__guess takes. Neither flag means no
// expectation, and both together contradict each other.
ZipEncoding zipString__expected(zip_flags_t flags) {
    bool utf8 = flags & ZIP_FL_ENC_UTF_8, cp437 = flags & ZIP_FL_ENC_CP437;
    if (utf8 && cp437) return kEncError;
    return utf8 ? kEncUtf8Known : cp437 ? kEncCp437 : kEncUnknown;
}

// The pointer belongs to s, pointing into either raw or the cached utf8, and is good only while
// that string stays unchanged.
const char* zipString__get(ZipString* s, zip_flags_t flags) {
    if (flags & ZIP_FL_ENC_RAW) return s->raw.c_str();
    ZipEncoding enc = zipString__guess(s, kEncUnknown);
    // Under the strict flag guessed UTF-8 is not accepted as such, so its bytes go through the
    // CP437 table like real CP437.
    bool strict = (flags & ZIP_FL_ENC_STRICT) && enc != kEncAscii && enc != kEncUtf8Known;
    if (!strict && enc != kEncCp437) return s->raw.c_str();
    // The conversion is done once. Code that changes raw afterwards must clear converted, or the
    // old text is returned.
    if (!s->converted) {
        s->utf8.clear();
        // The lower half of CP437 is passed through as ASCII; the table starts at byte 0x80, hence
        // the subtraction.
        for (unsigned char c : s->raw) appendUtf8(&s->utf8, c < 0x80 ? c : kCp437High[c - 0x80]);
        s->converted = true;
    }
    return s->utf8.c_str();
}

// DOS dates hold seven bits of year counted from 1980, so times are clamped to 1980 through 2107.
// The fields are local time. 2024-03-15 13:45:30 gives date (44 << 9) | (3 << 5) | 15 = 0x586F and
// time (13 << 11) | (45 << 5) | 15 = 0x6DAF.
void zipTime__toDos(time_t t, uint16_t* dosTime, uint16_t* dosDate) {
    struct tm tm {};
    // A time that cannot be converted is treated like one before 1980 and becomes midnight on 1
    // January 1980.
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        tm = {};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    } else if (tm.tm_year > 207) {
        tm.tm_year = 207;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        // Seconds are stored halved, so 58 is the last even value within a minute.
        tm.tm_sec = 58;
    }
    *dosDate = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *dosTime = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
}

// Reads the fields as local time. Out-of-range fields are not rejected, as mktime normalizes them:
// an all-zero date has month 0 and day 0 and comes out as 30 November 1979, which zipTime__toDos
// would clamp to 1980 when written back.
time_t zipTime__fromDos(uint16_t dosTime, uint16_t dosDate) {
    struct tm tm {};
    // Lets mktime work out whether daylight saving applied, since the DOS fields do not say.
    tm.tm_isdst = -1;
    tm.tm_year = ((dosDate >> 9) & 127) + 80;
    tm.tm_mon = ((dosDate >> 5) & 15) - 1;
    tm.tm_mday = dosDate & 31;
    tm.tm_hour = (dosTime >> 11) & 31;
    tm.tm_min = (dosTime >> 5) & 63;
    tm.tm_sec = (dosTime << 1) & 62;
    return mktime(&tm);
}

// Rejects empty names, names that begin with a separator and names with a component that is
// exactly "..". Both slashes count as separators, so "a\..\b" is refused while "a..b" and "..."
// pass.
bool zipName__isSafe(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    size_t start = 0;
    // The comparison includes name.size() so that a component ending the string is examined too.
    // In "a/.." the second one starts at 2 and ends at 4.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Zip64 is tested first because it asks for the highest version. A trailing slash is what marks a
// folder.
uint16_t zipDirent__versionNeeded(const ZipDirent& de, bool zip64) {
    if (zip64) return 45;
    bool folder = !de.name.raw.empty() && de.name.raw.back() == '/';
    if (de.compMethod == ZIP_CM_DEFLATE || folder) return 20;
    return 10;
}

// Parses one record of either kind and reports its full length in *used, so a caller can step
// through consecutive records. A local header has 30 fixed bytes and a central record 46: two more
// after the signature and fourteen more before the name. On failure de may be partly filled and
// must not be used.
bool zipDirent__read(const uint8_t* p, size_t avail, bool local, ZipDirent* de, size_t* used,
                     zip_error_s* error) {
    size_t fixed = local ? kLocalSize : kCentralSize;
    if (avail < fixed) {
        zipError__set(error, ZIP_ER_EOF, 0);
        return false;
    }
    if (get32(p) != (local ? kLocalMagic : kCentralMagic)) {
        zipError__set(error, ZIP_ER_NOZIP, 0);
        return false;
    }
    const uint8_t* q = p + 4;
    if (!local) {
        de->versionMadeBy = get16(q);
        q += 2;
    }
    de->versionNeeded = get16(q);
    de->bitflags = get16(q + 2);
    de->compMethod = get16(q + 4);
    de->lastMod = zipTime__fromDos(get16(q + 6), get16(q + 8));
    de->crc = get32(q + 10);
    de->compSize = get32(q + 14);
    de->uncompSize = get32(q + 18);
    size_t nameLen = get16(q + 22), extraLen = get16(q + 24), commentLen = 0;
    q += 26;
    // These fields exist only in central records. For a local header the matching members of de
    // are left as they were.
    if (!local) {
        commentLen = get16(q);
        de->diskNumber = get16(q + 2);
        de->intAttrib = get16(q + 4);
        de->extAttrib = get32(q + 6);
        de->offset = get32(q + 10);
        q += 14;
    }
    // The fixed part was checked above. The lengths just read from it need a second check before
    // the variable part is copied.
    size_t total = fixed + nameLen + extraLen + commentLen;
    if (avail < total) {
        zipError__set(error, ZIP_ER_EOF, 0);
        return false;
    }
    de->name.raw.assign(reinterpret_cast<const char*>(q), nameLen);
    de->extra.assign(reinterpret_cast<const char*>(q + nameLen), extraLen);
    de->comment.raw.assign(reinterpret_cast<const char*>(q + nameLen + extraLen), commentLen);
    *used = total;

    bool bad = false;
    // The flag promises UTF-8 for both name and comment, so bytes that are not well-formed make
    // the record inconsistent. Otherwise the guess is promoted to known.
    if (de->bitflags & kFlagUtf8) {
        if (zipString__guess(&de->name, kEncUtf8Known) == kEncError ||
            zipString__guess(&de->comment, kEncUtf8Known) == kEncError) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return false;
        }
    } else {
        // An Info-ZIP Unicode path field replaces the name when it belongs to this name.
        std::string u;
        // The field's data is a version byte of 1, a four-byte CRC of the plain name and then the
        // UTF-8 name from byte 5.
        if (findExtra(de->extra, kExtraUtf8Name, &u, &bad) && u.size() >= 5 && u[0] == 1) {
            uint32_t crc = get32(reinterpret_cast<const uint8_t*>(u.data()) + 1);
            uint32_t own = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(de->name.raw.data()),
                                            uInt(de->name.raw.size())));
            ZipString candidate;
            candidate.raw = u.substr(5);
            // A different CRC means the plain name was changed after the field was made, so the
            // field is stale and the plain name stays.
            if (crc == own && zipString__guess(&candidate, kEncUtf8Known) != kEncError) {
                de->name = candidate;
            }
        }
    }

    std::string z64;
    // Zip64 values are present only for the 32-bit fields that are saturated at kMax32, and they
    // come in a fixed order without tags.
    if (findExtra(de->extra, kExtraZip64, &z64, &bad)) {
        const auto* z = reinterpret_cast<const uint8_t*>(z64.data());
        size_t zn = z64.size(), zi = 0;
        // Consumes eight bytes only for a saturated field. With uncompSize 1000 and compSize at
        // kMax32, the first value in the data belongs to compSize.
        auto take = [&](uint64_t* field) {
            if (*field != kMax32) return true;
            if (zi + 8 > zn) return false;
            *field = get64(z + zi);
            zi += 8;
            return true;
        };
        // The order is that of the stored values and must stay as it is. The offset is tried only
        // for central records, as local headers have none.
        if (!take(&de->uncompSize) || !take(&de->compSize) || (!local && !take(&de->offset))) {
            zipError__set(error, ZIP_ER_INCONS, 0);
            return false;
        }
    }
    // Checked after both searches, since either may have come upon a malformed list.
    if (bad) {
        zipError__set(error, ZIP_ER_INCONS, 0);
        return false;
    }
    return true;
}

// Writes a local header or a central record and returns 1 if it used Zip64, 0 if not and -1 on
// failure. It also updates de->bitflags, and the central record written later relies on that.
int zipDirent__write(ZipOut* out, ZipDirent* de, const ZipWriteForm& form) {
    ZipEncoding nameEnc = zipString__guess(&de->name, kEncUnknown);
    ZipEncoding comEnc = zipString__guess(&de->comment, kEncUnknown);
    std::string extra;
    // One flag covers name and comment together, so it is set only when at least one is known
    // UTF-8 and the other is that or ASCII.
    if ((nameEnc == kEncUtf8Known && (comEnc == kEncAscii || comEnc == kEncUtf8Known)) ||
        (nameEnc == kEncAscii && comEnc == kEncUtf8Known)) {
        de->bitflags |= kFlagUtf8;
    } else {
        de->bitflags &= uint16_t(~kFlagUtf8);
    }

    bool sizesZip64 = de->uncompSize >= kMax32 || de->compSize >= kMax32;
    // Only the central record stores the offset, so a large one never turns a local header into
    // Zip64.
    bool offsetZip64 = !form.local && de->offset >= kMax32;
    bool zip64 = sizesZip64 || offsetZip64 || (form.local && form.forceZip64);
    if (zip64) {
        std::string z;
        if (form.local) {
            // A local Zip64 field carries both sizes, uncompressed first, even if just one is
            // large. They are zero when the real values follow the data.
            put64(&z, form.sizesAtEnd ? 0 : de->uncompSize);
            put64(&z, form.sizesAtEnd ? 0 : de->compSize);
        } else {
            // The central field holds just the values that overflowed, in the order
            // zipDirent__read takes them. Each must match a kMax32 written in the fixed part
            // below.
            if (de->uncompSize >= kMax32) put64(&z, de->uncompSize);
            if (de->compSize >= kMax32) put64(&z, de->compSize);
            if (de->offset >= kMax32) put64(&z, de->offset);
        }
        if (!z.empty()) {
            put16(&extra, kExtraZip64);
            put16(&extra, uint16_t(z.size()));
            extra += z;
        }
    }
    // Reached when the name is known UTF-8 but the comment's encoding kept the flag off. The name
    // then goes into a Unicode path field too, with the CRC that ties it to the plain name.
    if (!(de->bitflags & kFlagUtf8) && nameEnc == kEncUtf8Known) {
        put16(&extra, kExtraUtf8Name);
        put16(&extra, uint16_t(5 + de->name.raw.size()));
        extra.push_back(1);
        put32(&extra, uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(de->name.raw.data()),
                                       uInt(de->name.raw.size()))));
        extra += de->name.raw;
    }

    // The central record repeats the flags its local header went out with.
    if (form.local && form.sizesAtEnd)
        de->bitflags |= kFlagDataDescriptor;
    else if (form.local)
        de->bitflags &= uint16_t(~kFlagDataDescriptor);

    zrlog__print(kZipTag, ZRLOG_VERBOSE, "_zip_dirent_write: filename_len=%d\n",
                 int(de->name.raw.size()));
    if (!de->name.raw.empty())
        zrlog__print(kZipTag, ZRLOG_VERBOSE, "_zip_dirent_write: filename=%s\n",
                     de->name.raw.c_str());

    uint16_t dosTime, dosDate;
    zipTime__toDos(de->lastMod, &dosTime, &dosDate);
    // The whole record goes out in one write: an output with no buffer of its own (a socket)
    // would otherwise see a call per field.
    std::string rec;
    rec.reserve(kCentralSize + de->name.raw.size() + extra.size() +
                (form.local ? 0 : de->comment.raw.size()));
    put32(&rec, form.local ? kLocalMagic : kCentralMagic);
    if (!form.local) put16(&rec, de->versionMadeBy);
    put16(&rec, de->versionNeeded);
    put16(&rec, de->bitflags);
    put16(&rec, uint16_t(de->compMethod));
    put16(&rec, dosTime);
    put16(&rec, dosDate);
    // CRC and sizes are not known yet. Zero stands in for them, except that Zip64 sizes are
    // saturated to point at the extra field.
    if (form.local && form.sizesAtEnd) {
        put32(&rec, 0);
        put32(&rec, zip64 ? uint32_t(kMax32) : 0);
        put32(&rec, zip64 ? uint32_t(kMax32) : 0);
    } else {
        put32(&rec, de->crc);
        // When either size is too large, a local header saturates both, so a reader takes both
        // from the extra field. A central record saturates only the one that overflowed.
        bool both = form.local && sizesZip64;
        // The compressed size comes first here, the opposite of the order inside the Zip64 field.
        put32(&rec, both || de->compSize >= kMax32 ? uint32_t(kMax32) : uint32_t(de->compSize));
        put32(&rec, both || de->uncompSize >= kMax32 ? uint32_t(kMax32) : uint32_t(de->uncompSize));
    }
    put16(&rec, uint16_t(de->name.raw.size()));
    put16(&rec, uint16_t(extra.size()));
    if (!form.local) {
        put16(&rec, uint16_t(de->comment.raw.size()));
        // The starting disk number is written as zero.
        put16(&rec, 0);
        put16(&rec, de->intAttrib);
        put32(&rec, de->extAttrib);
        put32(&rec, de->offset >= kMax32 ? uint32_t(kMax32) : uint32_t(de->offset));
    }
    rec += de->name.raw;
    rec += extra;
    if (!form.local) rec += de->comment.raw;
    out->block(rec.data(), rec.size());
    // A stream may accept the write and still have its error indicator set, so that is asked for
    // as well.
    if (!out->failed && out->io->error(out->io)) out->fail(ZIP_ER_WRITE);
    return out->failed ? -1 : zip64 ? 1 : 0;
}
