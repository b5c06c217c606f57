// EXIF and TIFF: a forward-only walk of TIFF directories, taking the few values photos are
// filed and shown by.
#include "media/ktfmtimpl_exif.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/ktfilestream.h"
#include "runtime/zrcodec.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Walks TIFF directories front to back and reports a photo's make, model, capture time and
// position; a second implementation applies the same walk to a JPEG's Exif segment.
// KTFmtImplTiff::parseSlice is a step machine: it passes an optional APP1 header, reads the TIFF
// header, then reads a directory's entries, which leave offsets in pending_. chooseNext picks the
// nearest noted offset ahead, a further directory or a value, until none is left and finish ends
// the walk. KTFmtImplExif runs that walker on its own stream of the file and forwards the results
// to its own sink.
const char kTiffTag[] = "TIFF";
const char kExifTag[] = "EXIF";
// Longest text reported, in bytes without the terminator. It also caps how many bytes the kValue
// step waits for, so a huge count in an entry cannot stall the walk.
constexpr int kTextMax = 99;

// FF E1, 16-bit length, "Exif", 00 00.
bool isApp1Exif(const uint8_t* p, int available) {
    // The length test comes first because the others read up to p[9]. The segment length in p[2]
    // and p[3] is not judged here.
    return available >= 10 && p[0] == 0xFF && p[1] == 0xE1 && memcmp(p + 4, "Exif", 4) == 0 &&
           p[8] == 0 && p[9] == 0;
}

// The number 42 follows the byte-order letters, as 00 2A after MM and 2A 00 after II. Eight bytes
// are required because the first directory's offset fills bytes 4 to 7.
bool isTiffHeader(const uint8_t* p, int available) {
    if (available < 8) return false;
    return (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 0x2A) ||
           (p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0);
}

// What a pending offset leads to, in the order ties are taken.
enum Target { kMake, kModel, kDateTime, kLatitude, kLongitude, kExifDir, kGpsDir, kTargets };

// The first two steps run once; the steps from kToDirectory to kValue repeat as chooseNext hands
// out targets.
enum Step { kApp1 = 1, kHeader, kToDirectory, kEntryCount, kEntries, kValue, kDone };

class KTFmtImplTiff : public KTFmtImplBase {
  public:
    explicit KTFmtImplTiff(IKTFormatImplSink* sink) : KTFmtImplBase(sink) {}
    int parseSlice(KTFormatImplInfo_t* ctx) override;

  private:
    struct Pending {
        bool set = false;
        int64_t position = 0;  // file offset
        // Byte count taken from the entry. It must outlive the clearing of `set`, since the kValue
        // step reads it afterwards.
        uint32_t length = 0;
    };

    // Depends on bigEndian_, so it gives nothing meaningful before the kHeader step has read the
    // byte-order letters. The bytes 01 0F read as 0x010F after MM and as 0x0F01 after II.
    uint16_t u16(const uint8_t* p) const {
        return bigEndian_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t u32(const uint8_t* p) const {
        return bigEndian_
                   ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    // Entry offsets count from the TIFF header, so offset 200 with the header at 12 becomes
    // position 212. A second entry for the same target replaces the first.
    void note(Target target, uint32_t offset, uint32_t length) {
        pending_[target].set = true;
        pending_[target].position = base_ + offset;
        pending_[target].length = length;
    }
    // The segment's end is exclusive, and only the start of a value or directory is tested. Plain
    // TIFF data has no segment and so no limit here.
    bool insideSegment(int64_t position) const {
        return segmentEnd_ == 0 || position < segmentEnd_;
    }
    int skipTo(KTFormatImplInfo_t* ctx, int64_t position);
    int chooseNext(int64_t position);
    int finish();
    void readEntry(const uint8_t* e);
    void readValue(const uint8_t* p);
    void reportText(const char* item, const uint8_t* p, uint32_t length);
    void reportGps();

    int step_ = kApp1;
    int64_t segmentEnd_ = 0;  // the end of the APP1 segment, 0 without one
    // File offset of the TIFF header, to which the offsets stored in entries are added.
    int64_t base_ = 0;
    bool bigEndian_ = false;
    int directoryKind_ = 0;  // 0 the first directory, 0x8769 Exif, 0x8825 GPS
    // File offset that kToDirectory or kValue is heading for.
    int64_t target_ = 0;
    Target value_ = kMake;
    int entryCount_ = 0;
    int entriesRead_ = 0;
    Pending pending_[kTargets];
    int32_t timeZone_ = 0;  // read, not used: the stored time is taken as UTC
    // The signs start at +1, so a position whose reference entries are missing counts as north and
    // east.
    double latitudeSign_ = 1, longitudeSign_ = 1, latitude_ = 0, longitude_ = 0;
    bool haveLatitude_ = false, haveLongitude_ = false, gpsReported_ = false;
};

// Consumes at most what is at hand and keeps the step, so a far target is reached over several
// slices: a gap of 500 with 300 bytes available uses 300 now and 200 next time. Callers check that
// the target lies ahead.
int KTFmtImplTiff::skipTo(KTFormatImplInfo_t* ctx, int64_t position) {
    int64_t gap = position - ctx->offset;
    ctx->used = gap < ctx->available ? int(gap) : ctx->available;
    return 0;
}

int KTFmtImplTiff::finish() {
    // A position read without its partner is still worth filing by.
    if ((haveLatitude_ || haveLongitude_) && !gpsReported_) reportGps();
    // Set last, after any report, so a further parseSlice call falls to the default case and
    // answers KTFMT_DONE again.
    step_ = kDone;
    return KTFMT_DONE;
}

// The nearest noted offset at or after `position`; the walk reads forward only.
int KTFmtImplTiff::chooseNext(int64_t position) {
    int best = -1;
    for (int t = 0; t < kTargets; ++t) {
        Pending& p = pending_[t];
        if (!p.set) continue;
        // Targets already passed, or outside the segment, are dropped for good. This guarantees
        // that the chosen position is never behind the walk.
        if (p.position < position || !insideSegment(p.position)) {
            p.set = false;
            continue;
        }
        // The strict comparison lets the lower Target win a tie; the loser is dropped on the next
        // call, because the walk has then moved past it.
        if (best < 0 || p.position < pending_[best].position) best = t;
    }
    if (best < 0) return finish();
    // Only the flag is cleared. The slot's length is still needed when the value is read.
    pending_[best].set = false;
    target_ = pending_[best].position;
    if (best == kExifDir || best == kGpsDir) {
        directoryKind_ = best == kExifDir ? 0x8769 : 0x8825;
        step_ = kToDirectory;
    } else {
        value_ = Target(best);
        step_ = kValue;
    }
    return 0;
}

// Stops at the first zero byte, at the given length or at kTextMax, whichever comes first, so a
// text stored without a terminator still ends properly in the local buffer.
void KTFmtImplTiff::reportText(const char* item, const uint8_t* p, uint32_t length) {
    char text[kTextMax + 1];
    uint32_t n = 0;
    while (n < length && n < kTextMax && p[n]) {
        text[n] = char(p[n]);
        ++n;
    }
    text[n] = 0;
    sink_->notifyItemFound(item, KTTYPE_STRING, text);
}

void KTFmtImplTiff::reportGps() {
    char text[96];
    // The signs are applied here and not when the values are read. %lf prints six decimals, for
    // example "48.858200,-2.350000"; a coordinate that was not read prints as zero.
    snprintf(text, sizeof text, "%lf,%lf", latitudeSign_ * latitude_, longitudeSign_ * longitude_);
    gpsReported_ = true;
    sink_->notifyItemFound("EXIF-GPSCoordinates", KTTYPE_STRING, text);
}

// Handles one 12-byte entry: tag, type, count, then four bytes that hold either the value itself
// or its offset. What a tag means depends on directoryKind_, so the same number can be ignored in
// one directory and used in another. Nothing outside the 12 bytes is read here; larger values are
// noted for later.
void KTFmtImplTiff::readEntry(const uint8_t* e) {
    const uint16_t tag = u16(e);
    const uint16_t type = u16(e + 2);
    const uint32_t count = u32(e + 4);
    const uint32_t value = u32(e + 8);
    zrlog__print(kTiffTag, 17, "Tiff Tag: [0x%04hx]0x%04hx 0x%hx %d\n",
                 (unsigned short)directoryKind_, tag, type, (int)count);
    const char* wrongType = nullptr;
    if (directoryKind_ == 0) {
        if (tag == 0x010F || tag == 0x0110) {
            const bool make = tag == 0x010F;
            if (type != 2) {
                wrongType = make ? "TIFF Make: Tag Format: %x\n" : "TIFF Model: Tag Format: %x\n";
            } else if (count < 5) {
                // Up to four bytes fit in the entry's last field, so the text is right there and
                // no offset exists to follow. With a count of 5 or more the same field is an
                // offset.
                reportText(make ? "EXIF-Make" : "EXIF-Model", e + 8, count);
            } else {
                note(make ? kMake : kModel, value, count);
            }
        } else if (tag == 0x8769 || tag == 0x8825) {
            const bool exif = tag == 0x8769;
            if (type != 4) {
                wrongType =
                    exif ? "EXIF Sub-IFD: Tag Format: %x\n" : "TIFF GPS Sub-IFD: Tag Format: %x\n";
            } else {
                if (exif)
                    zrlog__print(kTiffTag, 17, "Descending Exif Sub-IFD Tag: 0x%04hx\n", tag);
                else
                    zrlog__print(kTiffTag, 17, "Descending GPS Sub-IFD Tag: 0x%04hx\n", tag);
                // The length stays 0 because a directory carries its own entry count.
                note(exif ? kExifDir : kGpsDir, value, 0);
            }
        }
    } else if (directoryKind_ == 0x8769) {
        if (tag == 0x9003) {
            if (type != 2) {
                wrongType = "EXIF DateTimeOriginal: Tag Format: %x\n";
            } else if (count >= 5) {
                note(kDateTime, value, count);
            }
        } else if (tag == 0x882A) {
            if (type != 8)
                wrongType = "EXIF TimeZoneOffset: Tag Format: %x\n";
            else
                timeZone_ = int16_t(u16(e + 8));
        }
    } else if (tag == 1 || tag == 3) {
        if (type != 2) {
            wrongType = tag == 1 ? "TIFF GPSLatitudeRef: Tag Format: %x\n"
                                 : "TIFF GPSLongitudeRef: Tag Format: %x\n";
        } else {
            // Only the expected letter gives +1; any other byte, such as S or W, gives -1. All
            // entries of a directory are read before its noted values, so the order of reference
            // and value entries does not matter.
            double sign = e[8] == (tag == 1 ? 'N' : 'E') ? 1 : -1;
            (tag == 1 ? latitudeSign_ : longitudeSign_) = sign;
        }
    } else if (tag == 2 || tag == 4) {
        // Type 5 is a pair of 32-bit numbers, and degrees, minutes and seconds take three pairs,
        // hence the fixed length of 24.
        if (type != 5)
            wrongType = tag == 2 ? "TIFF GPSLatitude: Tag Format: %x\n"
                                 : "TIFF GPSLongitude: Tag Format: %x\n";
        else
            note(tag == 2 ? kLatitude : kLongitude, value, 24);
    }
    // An entry of an unexpected type is logged and otherwise ignored; the walk goes on with the
    // next one.
    if (wrongType) zrlog__print(kTiffTag, ZRLOG_WARNING, wrongType, type);
}

// Reads the value that chooseNext selected through value_. The kValue step has already made sure
// that the needed bytes are at p.
void KTFmtImplTiff::readValue(const uint8_t* p) {
    if (value_ == kMake || value_ == kModel) {
        reportText(value_ == kMake ? "EXIF-Make" : "EXIF-Model", p, pending_[value_].length);
    } else if (value_ == kDateTime) {
        char text[20];
        // The form "2021:07:04 10:20:30" is 19 characters; the terminator is added here because
        // sscanf needs one.
        memcpy(text, p, 19);
        text[19] = 0;
        struct tm utc = {};
        if (sscanf(text, "%d:%d:%d %d:%d:%d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                   &utc.tm_min, &utc.tm_sec) != 6)
            return;
        const int year = utc.tm_year, month = utc.tm_mon;
        // struct tm counts years from 1900 and months from 0, so 2021 and 7 become 121 and 6. The
        // original numbers are kept above for the log line.
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        const int64_t ms = zrtime__timegmMs(&utc);
        if (ms == -1) return;
        zrlog__print(kTiffTag, 17, "Tiff DateTimeOriginal: '%s' --> %lld --> '%d-%d-%d %d:%d:%d'\n",
                     text, (long long)ms, year, month, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
        char number[24];
        snprintf(number, sizeof number, "%lld", (long long)ms);
        sink_->notifyItemFound("EXIF-DateTimeOriginal", KTTYPE_STRING, number);
    } else {
        double parts[3];
        for (int i = 0; i < 3; ++i) {
            const uint32_t num = u32(p + 8 * i), den = u32(p + 8 * i + 4);
            // A zero denominator gives 0 for that part instead of a division by zero.
            parts[i] = den ? double(num) / double(den) : 0;
        }
        // For example 48/1, 51/1 and 2952/100 give 48 + 0.85 + 0.0082 = 48.8582 degrees.
        const double degrees = parts[0] + parts[1] / 60 + parts[2] / 3600;
        if (value_ == kLatitude) {
            latitude_ = degrees;
            haveLatitude_ = true;
        } else {
            longitude_ = degrees;
            haveLongitude_ = true;
        }
        // Waits for the second coordinate, whichever comes first in the data. If only one turns
        // up, finish reports it.
        if (haveLatitude_ && haveLongitude_) reportGps();
    }
}

// Each call does one step on the bytes at hand. It returns 0 to be called again, KTFMT_MORE when
// the step needs more bytes than are available, and KTFMT_DONE at the end; ctx->used tells how far
// the walk moved.
int KTFmtImplTiff::parseSlice(KTFormatImplInfo_t* ctx) {
    const uint8_t* p = ctx->data;
    const int available = ctx->available;
    switch (step_) {
        case kApp1:
            if (available < 10) return KTFMT_MORE;
            if (isApp1Exif(p, available)) {
                const int length = p[2] << 8 | p[3];
                zrlog__print(kTiffTag, 17, "APP1 Marker (with Exif): %d @ %lld\n", length,
                             (long long)ctx->offset);
                // The stored length counts its own two bytes but not the two marker bytes: a
                // marker at offset 2 with length 4660 ends at 4664.
                segmentEnd_ = ctx->offset + 2 + length;
                ctx->used = 10;
            }
            // Without an APP1 header nothing is consumed here, and the TIFF header is read from
            // the same offset.
            step_ = kHeader;
            return 0;
        case kHeader: {
            if (available < 8) return KTFMT_MORE;
            base_ = ctx->offset;
            if (p[0] == 'M' && p[1] == 'M') {
                bigEndian_ = true;
            } else if (p[0] == 'I' && p[1] == 'I') {
                bigEndian_ = false;
            } else {
                zrlog__print(kTiffTag, ZRLOG_ERROR, "TIFF header missing!\n");
                return ZR_ENOENT;
            }
            if (u16(p + 2) != 42) {
                zrlog__print(kTiffTag, ZRLOG_ERROR, "TIFF header corrupted!\n");
                return ZR_ENOENT;
            }
            ctx->used = 8;
            target_ = base_ + u32(p + 4);
            directoryKind_ = 0;
            // A first directory that would overlap the 8-byte header or lie beyond the segment
            // ends the walk with nothing reported.
            if (target_ < base_ + 8 || !insideSegment(target_)) return finish();
            step_ = kToDirectory;
            return 0;
        }
        case kToDirectory:
            if (ctx->offset < target_) return skipTo(ctx, target_);
            if (ctx->offset > target_) return chooseNext(ctx->offset);
            step_ = kEntryCount;
            return 0;
        case kEntryCount:
            if (available < 2) return KTFMT_MORE;
            entryCount_ = u16(p);
            entriesRead_ = 0;
            ctx->used = 2;
            step_ = kEntries;
            return 0;
        case kEntries:
            // Takes as many whole entries as are at hand. entriesRead_ keeps the count across
            // slices, so a directory may be split anywhere between entries.
            while (entriesRead_ < entryCount_ && available - ctx->used >= 12) {
                readEntry(p + ctx->used);
                ctx->used += 12;
                ++entriesRead_;
            }
            // If some entries were consumed, the rest can wait for the next slice; if none were, a
            // whole 12-byte entry is not there yet and more bytes are needed.
            if (entriesRead_ < entryCount_) return ctx->used > 0 ? 0 : KTFMT_MORE;
            // ctx->offset is still the slice's start, so the bytes just used are added before
            // looking for the next target.
            return chooseNext(ctx->offset + ctx->used);
        case kValue: {
            if (ctx->offset < target_) return skipTo(ctx, target_);
            if (ctx->offset > target_) return chooseNext(ctx->offset);
            uint32_t need = value_ == kDateTime ? 19 : value_ >= kLatitude ? 24 : 0;
            if (value_ == kMake || value_ == kModel)
                need = pending_[value_].length < kTextMax ? pending_[value_].length : kTextMax;
            if (uint32_t(available) < need) return KTFMT_MORE;
            readValue(p);
            // The value's bytes count as passed, so a noted target that starts inside them is
            // dropped by chooseNext.
            ctx->used = int(need);
            return chooseNext(ctx->offset + need);
        }
        default:
            return KTFMT_DONE;
    }
}

class KTFmtImplFactTiff : public IKTFormatImplFact {
  public:
    const char* name() override { return "TIFF"; }
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        const uint8_t* p = ctx->data;
        int available = ctx->available;
        // The marker is stepped over only for the check. ctx->used is left alone because the kApp1
        // step has to see the marker itself to learn where the segment ends.
        if (isApp1Exif(p, available)) {
            p += 10;
            available -= 10;
        }
        if (!isTiffHeader(p, available)) return ZR_EINVAL;
        *out = new KTFmtImplTiff(ctx->sink);
        return 0;
    }
};

class KTFmtImplExif : public KTFmtImplBase {
  public:
    explicit KTFmtImplExif(IKTFormatImplSink* sink) : KTFmtImplBase(sink) {}
    int parseSlice(KTFormatImplInfo_t* ctx) override;

  private:
    void forward(const char* key, unsigned kttype, void* value);

    // Set before the file is opened, so a failed attempt is not repeated and later calls answer
    // KTFMT_DONE.
    bool ran_ = false;
};

// Logs one result by its kind and passes it on unchanged. A key without a value is logged and held
// back from the sink.
void KTFmtImplExif::forward(const char* key, unsigned kttype, void* value) {
    if (!value) {
        zrlog__print(kExifTag, ZRLOG_WARNING, "  WEIRD: No value for key '%s'\n", key);
        return;
    }
    if (kttype == KTTYPE_STRING) {
        zrlog__print(kExifTag, 17, "EXIF (VIA TIFF_PARSER) String: '%s' --> '%s'\n", key,
                     static_cast<const char*>(value));
    } else if (!KTTYPE__isObject(kttype)) {
        zrlog__print(kExifTag, 17, "EXIF (VIA TIFF_PARSER) UNKNOWN(%d): '%s' --> '?' (%p)\n",
                     (int)kttype, key, value);
    } else {
        // An object is asked for its MIME type only for the log; one that does not offer the
        // interface shows as "?" and is still forwarded.
        KTRef<IKTObjWithMimeType> typed;
        typed.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTOBJWITHMIMETYPE);
        zrlog__print(kExifTag, 17, "EXIF (VIA TIFF_PARSER) Embedded Stream: '%s' --> '%s'\n", key,
                     typed ? typed->getMimeType() : "?");
    }
    sink_->notifyItemFound(key, kttype, value);
}

int KTFmtImplExif::parseSlice(KTFormatImplInfo_t* ctx) {
    if (ran_) return KTFMT_DONE;
    if (ctx->available < 10) return KTFMT_MORE;
    if (!isApp1Exif(ctx->data, ctx->available)) return ZR_ENOENT;
    ran_ = true;
    zrlog__print(kExifTag, ZRLOG_VERBOSE, "--- ALSO USING TIFF_PARSER: \"%s\"\n",
                 ctx->fileName ? ctx->fileName : "");
    KTRef<IKTStream> file;
    if (!ctx->fileName || KTFile__openStream(file.put(), ctx->fileName, 0, KTSTREAM_O_READ) != 0)
        return ZR_ENOENT;
    // The second stream must start at the APP1 marker, because the TIFF walker looks for it in its
    // first bytes.
    const int64_t marker = ctx->offset + ctx->used;
    KTRef<IKTFormatParser> tiff;
    if (file->seek(marker, KTSTREAM_SEEK_SET) == marker &&
        KTFmtParser__createWithImpl(file.get(), KTFmtImplFactTiff__get(), tiff.put()) == 0) {
        // The result is not tested: whatever was found before a malformed part is still forwarded.
        // The results are read before the parser is closed.
        tiff->parseAll();
        KTRef<IKTMap> items;
        tiff->getResults(items.put());
        KTMap__forEach(items.get(), [&](const char* key, unsigned kttype, void* value) {
            forward(key, kttype, value);
        });
        tiff->releaseSource();
        tiff->close();
    }
    file->close();
    return KTFMT_DONE;
}

class KTFmtImplFactExif : public IKTFormatImplFact {
  public:
    const char* name() override { return "EXIF"; }
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        for (int i = 0; i + 10 <= ctx->available; ++i) {
            const uint8_t* p = ctx->data + i;
            if (p[0] != 0xFF || p[1] != 0xE1) continue;
            // The first FF E1 in the data decides. If it does not begin an Exif segment, the
            // search does not go on to later ones.
            if (!isApp1Exif(p, ctx->available - i)) return ZR_EINVAL;
            // Tells the caller how many bytes precede the marker.
            ctx->used = i;
            *out = new KTFmtImplExif(ctx->sink);
            return 0;
        }
        return ZR_EINVAL;
    }
};

}  // namespace

IKTFormatImplFact* KTFmtImplFactExif__get() {
    // Built on the first call and shared by later ones; initialising a local static is thread-safe
    // in C++.
    static KTFmtImplFactExif factory;
    return &factory;
}

IKTFormatImplFact* KTFmtImplFactTiff__get() {
    static KTFmtImplFactTiff factory;
    return &factory;
}
