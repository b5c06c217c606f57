// Video files: the recording date from the probe program, the cover from the MP4 boxes.
#include "media/ktfmtqbxcprobe.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ktfilestream.h"
#include "core/ktjson.h"
#include "media/ktfmtimpl_aac.h"
#include "media/ktmediaprog.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Turns a video's file name into at most two items for the sink: a recording date and a cover
// picture. The factory accepts a file only when the external probe program is found and the
// extension matches, and hands the program's path to the new implementation. Its first parseSlice
// does all the work by path, running the program and reading its JSON, then opening the file a
// second time for the box parser. The two halves share no results, so a missing date does not
// prevent a cover.
const char kTag[] = "QBXCPR";

// Written without the dot, as the factory compares the text after the name's last dot.
const char* const kVideoExtensions[] = {"mov", "mp4", "m4v"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counts January and February with the previous year, so a leap day falls at the end of the
    // shifted year.
    y -= m <= 2;
    // The 399 makes the division round down for negative years: -1 gives era -1 and year 399
    // within it, not era 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the shifted year is 1969: era 4, day 135080 of the era, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

class KTFmtImplQBXCProbe : public KTFmtImplBase {
  public:
    KTFmtImplQBXCProbe(IKTFormatImplSink* sink, std::string probe)
        : KTFmtImplBase(sink), probe_(std::move(probe)) {}
    int parseSlice(KTFormatImplInfo_t* ctx) override;

  private:
    void reportDate(const char* path);
    void reportCover(const char* path);

    std::string probe_;
    // Set before the work starts, so later slices neither rerun the program nor report items
    // twice.
    bool ran_ = false;
};

void KTFmtImplQBXCProbe::reportDate(const char* path) {
    zrlog__print(kTag, ZRLOG_VERBOSE, "--- USING VUZO_RUVAR: \"%s\" \"%s\"\n", probe_.c_str(),
                 path);
    const char* argv[] = {probe_.c_str(), path, nullptr};
    KTMediaProgOutput output;
    // The run's result is not consulted here; whether the collected bytes parse as JSON decides if
    // there is an answer.
    KTMediaProg__run(kTag, argv, KTMediaProg__settings(), &output);
    KTRef<KTMap> json;
    if (KTJSONParser__parseString(json.put(), output.bytes.c_str(), int(output.bytes.size())) < 0 ||
        !json) {
        zrlog__print(kTag, ZRLOG_WARNING, "No probe answer for '%s'\n", path);
        return;
    }
    KTMap__forEach(json.get(), [](const char* key, unsigned kttype, void* value) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "  [%s] -> %s\n", key,
                     kttype == KTTYPE_STRING ? static_cast<const char*>(value) : "(object)");
    });
    const char* date = nullptr;
    // Held until the function returns, because the date text obtained from metadata is still read
    // further down.
    KTRef<IKTMap> format, metadata;
    unsigned tag = KTTYPE_IID_IKTMAP;
    if (json->get("format", &tag, reinterpret_cast<void**>(format.put())) == 0 && format &&
        format->get("metadata", &tag, reinterpret_cast<void**>(metadata.put())) == 0 && metadata)
        date = metadata->getString("date");
    int64_t ms = 0;
    if (!date || KTFmtImplQBXCProbe__parseDate(date, &ms) != 0) return;
    // Split again only for the log line; parseDate has already matched this format, so all seven
    // numbers get set.
    int f[7];
    std::sscanf(date, "%d-%d-%dT%d:%d:%d%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    zrlog__print(kTag, ZRLOG_VERBOSE,
                 "QBXCPROBE DateTimeOriginal: '%s' --> %lld --> '%d-%d-%d %d:%d:%d\n", date,
                 (long long)ms, f[0], f[1], f[2], f[3], f[4], f[5]);
    // The item is decimal milliseconds as text, not the probe's date string; 32 bytes hold any
    // 64-bit value with its sign.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, ms);
    sink_->notifyItemFound("EXIF-DateTimeOriginal", KTTYPE_STRING, text);
}

void KTFmtImplQBXCProbe::reportCover(const char* path) {
    zrlog__print(kTag, ZRLOG_VERBOSE, "--- ALSO USING AAC_PARSER: \"%s\"\n", path);
    KTRef<IKTStream> file;
    if (KTFile__openStream(file.put(), path, 0, KTSTREAM_O_READ) != 0) return;
    KTRef<IKTFormatParser> boxes;
    if (KTFmtParser__createWithImpl(file.get(), KTFmtImplFactAac__get(), boxes.put()) == 0) {
        boxes->parseAll();
        KTRef<IKTMap> items;
        boxes->getResults(items.put());
        unsigned tag = KTTYPE_IID_IKTOBJWITHMIMETYPE;
        KTRef<IKTObjWithMimeType> cover;
        if (items &&
            items->get(KTFMT_ITEM_THUMBNAIL, &tag, reinterpret_cast<void**>(cover.put())) == 0 &&
            cover) {
            zrlog__print(kTag, ZRLOG_VERBOSE,
                         "QBXCPROBE (VIA AAC_PARSER) Embedded Thumbnail: '%s' --> '%s'\n",
                         KTFMT_ITEM_THUMBNAIL, cover->getMimeType());
            KTRef<IKTStream> stream;
            // The cover must also offer a stream interface; without one, nothing is reported. The
            // sink is told before the parser and the file are closed.
            if (stream.query(cover.get(), KTTYPE_IID_IKTSTREAM) == 0)
                sink_->notifyItemFound(KTFMT_ITEM_THUMBNAIL, KTTYPE_IID_IKTSTREAM, stream.get());
        }
        boxes->releaseSource();
        boxes->close();
    }
    file->close();
}

int KTFmtImplQBXCProbe::parseSlice(KTFormatImplInfo_t* ctx) {
    if (ran_ || !ctx->fileName) return KTFMT_DONE;
    ran_ = true;
    reportDate(ctx->fileName);
    reportCover(ctx->fileName);
    return KTFMT_DONE;
}

class KTFmtImplFactQBXCProbe : public IKTFormatImplFact {
  public:
    const char* name() override { return "QBXCPROBE"; }
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        std::string program;
        if (KTMediaProg__locate("vuzo_ruvar.exe", &program) != 0) return ZR_EINVAL;
        // The last dot counts: "trip.2019.MP4" is accepted, while "a.b/clip" yields "b/clip" and
        // matches nothing.
        const char* dot = ctx->fileName ? std::strrchr(ctx->fileName, '.') : nullptr;
        if (!dot) return ZR_EINVAL;
        for (const char* extension : kVideoExtensions) {
            if (strcasecmp(dot + 1, extension) != 0) continue;
            *out = new KTFmtImplQBXCProbe(ctx->sink, program);
            return 0;
        }
        return ZR_EINVAL;
    }
};

}  // namespace

// Leaves *ms untouched on failure. The seconds' %d stops at the zone's sign, which lets the last
// %d read the zone as one signed number.
int KTFmtImplQBXCProbe__parseDate(const char* text, int64_t* ms) {
    if (!text || !ms) return ZR_EINVAL;
    int year, month, day, hour, minute, second, zone;
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%d%d", &year, &month, &day, &hour, &minute, &second,
                    &zone) != 7)
        return ZR_EINVAL;
    // The zone as written, ±HHMM: hours and minutes, so that +0530 is five and a half hours.
    const int sign = zone < 0 ? -1 : 1;
    // +0530 is read as 530: 5 hours and 30 minutes, 19800000 ms. -0330 gives -12600000.
    const int64_t offsetMs =
        sign * (int64_t(sign * zone / 100) * 3600000 + int64_t(sign * zone % 100) * 60000);
    // Local time first, then the offset is subtracted to reach UTC: 1970-01-02T00:00:00+0100 gives
    // 86400000 - 3600000 = 82800000.
    const int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *ms = seconds * 1000 - offsetMs;
    return 0;
}

IKTFormatImplFact* KTFmtImplFactQBXCProbe__get() {
    static KTFmtImplFactQBXCProbe factory;
    return &factory;
}
