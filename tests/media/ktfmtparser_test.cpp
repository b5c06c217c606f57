// The format parser front: type checks, probing, item storage, carried bytes between reads and
// the offsets an implementation asks for, over memory streams and a counting stream.
#include "media/ktfmtparser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "tests/media/fmt_testutil.h"

namespace {

using FmtCountingStream = fmttest::CountingStream;

// What the test implementation saw: each unit's offset and first byte.
struct FmtSeen {
    // In order of delivery, so a test can see that a unit was lost, fed twice or given the wrong
    // offset.
    std::vector<std::pair<int64_t, uint8_t>> units;
    // Borrowed from the probe context, not owned. Tests call it directly to report items without
    // running a parse, and only while they still hold the parser.
    IKTFormatImplSink* sink = nullptr;
};

// Takes fixed-size units; a unit whose first byte is 'J' carries a 4-byte big-endian offset to
// jump to, asked for as the wanted offset; a unit starting 'E' ends the parse.
class FmtUnitImpl : public KTObjImpl<IKTFormatImpl> {
  public:
    FmtUnitImpl(int unit, FmtSeen* seen) : unit_(unit), seen_(seen) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int parseSlice(KTFormatImplInfo_t* ctx) override {
        if (jumpTo_ > 0) {
            // Still short of the target: the whole slice is swallowed and the request repeated. A
            // slice that crossed the target would be swallowed too, so the recorded units start
            // exactly there only if the parser begins a slice at the wanted offset.
            if (ctx->offset < jumpTo_) {
                ctx->used = ctx->available;
                ctx->wantedOffset = jumpTo_;
                return 0;
            }
            jumpTo_ = 0;
        }
        // Nothing is consumed here, so the same bytes must come back at the front of the next
        // slice, followed by more. This is what exercises the carry between reads.
        if (ctx->available < unit_) return KTFMT_MORE;
        const uint8_t* p = ctx->data;
        seen_->units.emplace_back(ctx->offset, p[0]);
        // The closing unit is recorded before the parse ends, so it counts among the seen units,
        // though its bytes are not reported as used.
        if (p[0] == 'E') return KTFMT_DONE;
        ctx->used = unit_;
        if (p[0] == 'J') {
            // The first byte is widened before its shift by 24, so a value of 0x80 or more cannot
            // run into the sign bit of an int. Bytes 00 10 00 03 give 0x100003, which is 1048579.
            jumpTo_ = int64_t(p[1]) << 24 | p[2] << 16 | p[3] << 8 | p[4];
            ctx->wantedOffset = jumpTo_;
        }
        return 0;
    }

  private:
    int unit_;
    FmtSeen* seen_;
    int64_t jumpTo_ = 0;
};

class FmtUnitFactory : public IKTFormatImplFact {
  public:
    FmtUnitFactory(int unit, FmtSeen* seen) : unit_(unit), seen_(seen) {}
    const char* name() override { return "UNITS"; }
    int probe(KTFormatImplInfo_t* ctx, IKTFormatImpl** out) override {
        // The length is checked first, so the comparison never reads past a short slice.
        if (ctx->available < 4 || memcmp(ctx->data, "UNIT", 4) != 0) return ZR_EINVAL;
        // Set only once the signature matches, so a non-null sink also tells a test that probing
        // has succeeded.
        seen_->sink = ctx->sink;
        *out = new FmtUnitImpl(unit_, seen_);
        return 0;
    }

  private:
    int unit_;
    FmtSeen* seen_;
};

// `count` units of `unit` bytes: the first begins "UNIT", the others with the letter of their
// index, unless `marks` names it.
std::vector<uint8_t> fmtUnits(int unit, int count) {
    // The letters written below are lower case, so no unit made here starts with the 'J' or 'E'
    // that the implementation acts on; tests put those in afterwards. At least 4 bytes in total
    // are needed for the signature.
    std::vector<uint8_t> bytes(size_t(unit) * size_t(count), '.');
    memcpy(bytes.data(), "UNIT", 4);
    for (int i = 1; i < count; ++i) bytes[size_t(i) * size_t(unit)] = uint8_t('a' + i % 26);
    return bytes;
}

KTRef<IKTFormatParser> fmtBound(IKTStream* source, IKTFormatImplFact* factory) {
    KTRef<IKTFormatParser> parser;
    // EXPECT is used because ASSERT needs a function returning void. A failure therefore returns
    // an empty reference, and callers assert on it before use.
    EXPECT_EQ(KTFmtParser__createWithImpl(source, factory, parser.put()), 0);
    return parser;
}

TEST(KTFmtParser, CreateAcceptsOnlyTheServedTypes) {
    // One byte that matches no format is enough: the type is judged at creation, while unsuitable
    // content does not make creation fail. The types must match exactly, so upper case or a
    // trailing blank is refused.
    KTRef<FmtCountingStream> source(new FmtCountingStream({'x'}));
    const struct {
        const char* mime;
        int rc;
    } cases[] = {
        {nullptr, 0},
        {"image/jpeg", 0},
        {"image/jpg", 0},
        {"audio/mpeg", 0},
        {"audio/mpg", 0},
        {"audio/mp3", 0},
        {"audio/aac", 0},
        {"audio/mp4", 0},
        {"audio/x-m4a", 0},
        {"video/mp4", 0},
        {"video/quicktime", 0},
        {"image/png", ZR_EUNSUPP},
        {"IMAGE/JPEG", ZR_EUNSUPP},
        {"image/jpeg ", ZR_EUNSUPP},
        {"", ZR_EUNSUPP},
    };
    for (const auto& c : cases) {
        KTRef<IKTFormatParser> parser;
        EXPECT_EQ(KTFmtParser__create(source.get(), c.mime, parser.put()), c.rc)
            << (c.mime ? c.mime : "(null)");
        // A refused type must leave the output reference empty.
        EXPECT_EQ(bool(parser), c.rc == 0);
        if (parser) {
            EXPECT_EQ(parser->getState(), KTFMT_STATE_INSTEP);
            parser->close();
        }
    }
    KTRef<IKTFormatParser> parser;
    EXPECT_EQ(KTFmtParser__create(nullptr, nullptr, parser.put()), ZR_EINVAL);
}

TEST(KTFmtParser, PlainTextFailsWithAnEmptyMap) {
    // 10000 bytes is more than two reads of 4096, so the failure is checked on input that does not
    // fit in a single read.
    std::string text(10000, 'a');
    KTRef<FmtCountingStream> source(new FmtCountingStream({text.begin(), text.end()}));
    KTRef<IKTFormatParser> parser;
    ASSERT_EQ(KTFmtParser__create(source.get(), nullptr, parser.put()), 0);
    // The call itself returns 0 even though no format was recognised; the outcome has to be read
    // from the state.
    EXPECT_EQ(parser->parseAll(), 0);
    EXPECT_EQ(parser->getState(), KTFMT_STATE_FAILED);
    KTRef<IKTMap> items;
    ASSERT_EQ(parser->getResults(items.put()), 0);
    int count = 0;
    KTMap__forEach(items.get(), [&](const char*, unsigned, void*) { ++count; });
    EXPECT_EQ(count, 0);
    KTRef<IKTMap> face;
    // Asking the parser for its map interface must give the very object that getResults hands out,
    // not a copy.
    EXPECT_EQ(face.query(parser.get(), KTTYPE_IID_IKTMAP), 0);
    EXPECT_EQ(face.get(), items.get());
    parser->close();
}

TEST(KTFmtParser, StringItemsAreTrimmedAndReplaced) {
    FmtSeen seen;
    FmtUnitFactory factory(8, &seen);
    KTRef<FmtCountingStream> source(new FmtCountingStream(fmtUnits(8, 2)));
    KTRef<IKTFormatParser> parser = fmtBound(source.get(), &factory);
    // The sink is already set here because the factory is probed during creation. The items below
    // are reported without any call to parseAll.
    ASSERT_TRUE(parser && seen.sink);
    const struct {
        const char* name;
        const char* value;
    } reports[] = {
        {"title", "first"},
        {"title", "  Second\t"},
        {"artist", " \t \t"},
        {"album", "a b"},
    };
    // The second title replaces the first and loses its outer blanks and tab. The artist is
    // nothing but blanks, so it is accepted with 0 yet not stored, and the inner blank of the
    // album stays.
    for (const auto& r : reports)
        EXPECT_EQ(seen.sink->notifyItemFound(r.name, KTTYPE_STRING, (void*)r.value), 0);
    KTRef<IKTMap> items;
    parser->getResults(items.put());
    EXPECT_STREQ(items->getString("title"), "Second");
    // Null outputs make this a pure test for presence.
    EXPECT_EQ(items->get("artist", nullptr, nullptr), ZR_ENOENT);
    EXPECT_STREQ(items->getString("album"), "a b");
    parser->close();
    // After close an item is dropped; the map the caller holds stays as it was.
    EXPECT_EQ(seen.sink->notifyItemFound("genre", KTTYPE_STRING, (void*)"Rock"), 0);
    EXPECT_EQ(items->get("genre", nullptr, nullptr), ZR_ENOENT);
}

TEST(KTFmtParser, UnitsStraddlingReadsAreCarriedWhole) {
    // 4096 is no multiple of these sizes, so units cross every read; 300 is past the carry.
    const struct {
        int unit;
        int state;
    } cases[] = {{100, KTFMT_STATE_COMPLETE},
                 {255, KTFMT_STATE_COMPLETE},
                 {7, KTFMT_STATE_COMPLETE},
                 {300, KTFMT_STATE_FAILED}};
    for (const auto& c : cases) {
        FmtSeen seen;
        FmtUnitFactory factory(c.unit, &seen);
        std::vector<uint8_t> bytes = fmtUnits(c.unit, 100);
        // Index 99 would otherwise hold 'v' (99 % 26 is 21). Without this end mark the
        // implementation would never report that it is done.
        bytes[size_t(99) * size_t(c.unit)] = 'E';
        KTRef<FmtCountingStream> source(new FmtCountingStream(bytes));
        KTRef<IKTFormatParser> parser = fmtBound(source.get(), &factory);
        ASSERT_TRUE(parser);
        // Returns 0 for the 300-byte units as well; only the state tells the two outcomes apart.
        EXPECT_EQ(parser->parseAll(), 0);
        EXPECT_EQ(parser->getState(), c.state) << c.unit;
        if (c.state == KTFMT_STATE_COMPLETE) {
            // With 100-byte units, 4096 bytes hold 40 whole units and leave 96 bytes over, so unit
            // 40 at offset 4000 must be joined from two reads. Its offset must still be that of
            // its first byte, not of the read that completed it.
            ASSERT_EQ(seen.units.size(), 100u) << c.unit;
            for (int i = 0; i < 100; ++i) {
                EXPECT_EQ(seen.units[size_t(i)].first, int64_t(i) * c.unit);
                EXPECT_EQ(seen.units[size_t(i)].second, bytes[size_t(i) * size_t(c.unit)]);
            }
        }
        parser->close();
    }
}

TEST(KTFmtParser, WantedOffsetSkipsTheBytesBetweenUnread) {
    // A unit at 0 asks for 1 MiB + 3; the bytes between are never read or fed.
    const int unit = 16;
    // Being 3 past a multiple of both 16 and 4096, the target is neither on the unit grid counted
    // from 0 nor on a read boundary, so units must restart at the exact byte.
    const int64_t target = (1 << 20) + 3;
    std::vector<uint8_t> bytes(size_t(target) + 64, 'x');
    memcpy(bytes.data(), "UNIT", 4);
    const uint8_t jump[] = {'J', uint8_t(target >> 24), uint8_t(target >> 16), uint8_t(target >> 8),
                            uint8_t(target)};
    // The jump is the second unit, at offset 16, after the signature unit that the probe needs.
    memcpy(bytes.data() + unit, jump, sizeof jump);
    bytes[size_t(target)] = 'k';
    bytes[size_t(target) + unit] = 'E';
    FmtSeen seen;
    FmtUnitFactory factory(unit, &seen);
    KTRef<FmtCountingStream> source(new FmtCountingStream(bytes));
    KTRef<IKTFormatParser> parser = fmtBound(source.get(), &factory);
    ASSERT_TRUE(parser);
    // Creation has already read from the source in order to probe, so only the reads made by
    // parseAll are counted.
    const int readsBefore = source->reads;
    EXPECT_EQ(parser->parseAll(), 0);
    EXPECT_EQ(parser->getState(), KTFMT_STATE_COMPLETE);
    ASSERT_EQ(seen.units.size(), 4u);
    EXPECT_EQ(seen.units[1], std::make_pair(int64_t(unit), uint8_t('J')));
    EXPECT_EQ(seen.units[2], std::make_pair(target, uint8_t('k')));
    EXPECT_EQ(seen.units[3], std::make_pair(target + unit, uint8_t('E')));
    // The recorded units alone would not prove the skip, as the implementation silently swallows
    // slices short of its target. Reading the whole file in 4096-byte pieces would take 257 reads.
    EXPECT_EQ(source->reads - readsBefore, 2);
    EXPECT_LE(source->bytesRead, 3 * 4096);
    parser->close();
}

TEST(KTFmtParser, StreamWithMimeTypePassesThroughAndCloses) {
    KTMemStream* mem = nullptr;
    ASSERT_EQ(KTMemStream__new(&mem, nullptr, 16, 0x70003), 0);
    KTRef<IKTStream> inner(mem);
    inner->write("picture", 7);
    KTRef<IKTStream> typed;
    ASSERT_EQ(KTStreamWithMimeType__new(inner.get(), "image/png", typed.put()), 0);
    KTRef<IKTObjWithMimeType> mime;
    ASSERT_EQ(mime.query(typed.get(), KTTYPE_IID_IKTOBJWITHMIMETYPE), 0);
    EXPECT_STREQ(mime->getMimeType(), "image/png");
    char buf[16] = {0};
    // Reading starts at the first byte although nothing sought back after the write. The zeroed
    // buffer supplies the terminator for the string comparison.
    EXPECT_EQ(typed->read(buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "picture");
    // A successful close answers ZR_EHANDLED here rather than 0, and reads after it must fail.
    EXPECT_EQ(typed->close(), ZR_EHANDLED);
    EXPECT_LT(typed->read(buf, sizeof buf), 0);
}

}  // namespace
