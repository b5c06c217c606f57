// The old generation's base classes: the stream copy (open flags, options, offsets, progress,
// cancel, early ends, stalls), real files through the plain-folder VFS, lazy loading, the
// variant rules and the preview helpers with a test transcoder.
#include "vfs/ktvfsgeneric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ktstr.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace {

// A destination that records what happens to it; `stalled` makes every write take nothing.
class RecStream : public KTObjImpl<IKTStream> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }
    int read(void*, int) override { return 0; }
    // A stalled write returns 0, which is neither progress nor an error, so the copier has to
    // notice by itself that nothing moves.
    int write(const void* buf, int len) override {
        if (stalled) return 0;
        data.append(static_cast<const char*>(buf), size_t(len));
        return len;
    }
    // Offsets are noted but not applied: later writes still append to `data`. A test therefore
    // checks the position through `seeks` and the bytes through `data`.
    int64_t seek(int64_t offset, int) override {
        seeks.push_back(offset);
        return offset;
    }
    int sync() override { return 0; }
    int close() override {
        ++closes;
        return 0;
    }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }
    std::string data;
    std::vector<int64_t> seeks;
    // The push tests expect exactly one close, after failed and cancelled copies as well.
    int closes = 0;
    bool stalled = false;
};

// A source of `size` bytes that reads at most `chunk` per call, or answers -11 for ever.
class Source : public KTObjImpl<IKTStream> {
  public:
    explicit Source(int64_t size, bool stalled = false) : size_(size), stalled_(stalled) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }
    // The byte at position p is 'a' + p % 26, the same rule as in expectedBytes, so a skipped or
    // repeated block shows up in the comparison. At the end `left` is 0 and the read returns 0. A
    // stalled source answers before it moves or notes anything.
    int read(void* buf, int len) override {
        if (stalled_) return ZR_ETIMEDOUT;
        const int64_t left = size_ - pos_;
        const int n = int(left < len ? left : len);
        for (int i = 0; i < n; ++i) static_cast<char*>(buf)[i] = char('a' + (pos_ + i) % 26);
        pos_ += n;
        reads.push_back(len);
        return n;
    }
    int write(const void*, int) override { return ZR_EINVAL; }
    // The origin argument is ignored and the offset is taken as absolute. The cast gives both
    // branches of the conditional the same type.
    int64_t seek(int64_t offset, int) override {
        return rewindable ? (pos_ = offset) : int64_t(ZR_EUNSUPP);
    }
    int sync() override { return 0; }
    int close() override { return 0; }
    // Refused unless a test turns `viaSendTo` on, which leaves the copier to read and write by
    // itself. When it is on, the generic helper does the copy through read above.
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        if (!viaSendTo) return ZR_EUNSUPP;
        return KTStream__genericSendTo(this, dst, size);
    }
    std::vector<int> reads;
    bool viaSendTo = false;
    bool rewindable = true;

  private:
    int64_t size_;
    int64_t pos_ = 0;
    bool stalled_;
};

// Must keep the same rule as Source::read. For n = 28 the text runs from a to z and ends in "ab".
std::string expectedBytes(int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) s += char('a' + i % 26);
    return s;
}

// Progress reports and a cancel flag that turns on after `cancelAfter` reports.
class Tracker : public KTObjImpl<IKTVFSProgressTracker, IKTVFSOpCanceller> {
  public:
    // The object has two interface bases, so each answer is cast to the matching one to give out
    // the right pointer. Code that holds just the progress tracker can reach the cancel flag by
    // asking here.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTVFSProgressTracker*>(this), out);
        if (iid == KTTYPE_IID_IKTVFSOPCANCELLER)
            return KTObj__answer(static_cast<IKTVFSOpCanceller*>(this), out);
        return ZR_ENOENT;
    }
    // `totals` collects the bytes done so far, not the total. The total is expected to be -1 in
    // each report, even when the push was given a size.
    void setProgressStatus(const char* id, int64_t done, int64_t total) override {
        ids.push_back(id ? id : "");
        totals.push_back(done);
        EXPECT_EQ(total, -1);
    }
    int getProgressStatus(const char*, int64_t*, int64_t*) override { return ZR_ENOENT; }
    // With -1 the copy is not cancelled. With 1 the flag is off until the first report has come in
    // and on from then on, so one block gets through.
    int isCancelled() override { return cancelAfter >= 0 && int(totals.size()) >= cancelAfter; }
    int setCancelled(int) override { return 0; }
    std::vector<std::string> ids;
    std::vector<int64_t> totals;
    int cancelAfter = -1;
};

// A loaded file whose primary content opens as a RecStream, recording how it was opened.
class SpyFile : public KTVFSMetadata {
  public:
    explicit SpyFile(const char* id, IKTVFSMetadataLoader* loader = nullptr)
        : KTVFSMetadata(loader, id) {
        // With a loader the name is left unset here, so that the name a test sees is the one the
        // loader put there.
        if (!loader) name_.set("spy.bin");
    }
    int openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                               const char* options, IKTMetadataFileStreamInfo**) override {
        opens.push_back({kind, flags, mimetype ? mimetype : "", options ? options : "<none>"});
        if (!out) return 0;
        destination->upref();
        *out = destination.get();
        return 0;
    }
    // Stores the type straight in the field, so a test can see through getMimeType that a push
    // passed it on.
    int setMimeType(const char* type) override { return mimeType_.set(type); }
    struct Open {
        int kind;
        unsigned flags;
        std::string mimetype;
        std::string options;
    };
    std::vector<Open> opens;
    // Made together with the file, so a test can set `stalled` before the push opens it.
    KTRef<RecStream> destination{new RecStream()};
    using KTVFSMetadata::mimeType_;
    using KTVFSMetadata::name_;
    using KTVFSMetadata::preview_;
    using KTVFSMetadata::primary_;
    using KTVFSMetadata::stream_;
    using KTVFSMetadata::thumbnail_;
};

// Just enough of a VFS to run the copy code of the base class: opening goes to the file and path
// lookup to the listing helper, while the other operations below are refused.
class SpyVFS : public KTVFSGeneric {
  public:
    const char* getVFSID() override { return "spy"; }
    int lookupPath(KTVFSContext* ctx, unsigned flags, char* m, unsigned n) override {
        return KTVFS__lookupPathByListing(this, ctx, flags, m, n);
    }
    int getFileByID(const char*, const char*, unsigned, IKTMetadataFile**) override {
        return ZR_ENOENT;
    }
    int createObject(const char*, IKTMetadataFile*, const char*, int, unsigned, IKTMap*,
                     IKTMetadataFile**) override {
        return ZR_ENOTIMPL;
    }
    int copyObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*, unsigned,
                   IKTVFSProgressTracker*, IKTMetadataFile**) override {
        return ZR_ENOTIMPL;
    }
    int moveObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*, unsigned,
                   IKTVFSProgressTracker*, IKTMetadataFile**) override {
        return ZR_ENOTIMPL;
    }
    int openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) override {
        return file->openMetadataFileStream(0, flags, out, nullptr, nullptr, nullptr);
    }
    int statFS(KTVFSStatFS*) override { return ZR_ENOTIMPL; }
};

enum { KiB = 1024 };

}  // namespace

// Offset -1 opens for a new file, passes the size as "fsize=10" and does not seek. Offset 0 opens
// for writing in place, and no seek is needed. Offset 4096 seeks once, and with size 0 nothing is
// written after that. Size -1 copies to the end of the source, here 100 bytes.
TEST(KTVFSGeneric, PushOpensSeeksAndNamesTheSizeAsAsked) {
    struct Case {
        int64_t offset, size;
        unsigned flags;
        const char* options;
        std::vector<int64_t> seeks;
        size_t written;
    } cases[] = {
        {-1, 10, KTVFS_OPEN_WRITE_NEW, "fsize=10", {}, 10},
        {0, -1, KTVFS_OPEN_WRITE_AT, "<none>", {}, 100},
        {4096, 0, KTVFS_OPEN_WRITE_AT, "<none>", {4096}, 0},
    };
    for (const Case& c : cases) {
        // Each row runs with and without a tracker, because the way the bytes are copied may
        // differ while the result must not.
        for (bool withTracker : {false, true}) {
            KTRef<SpyVFS> vfs(new SpyVFS());
            KTRef<SpyFile> file(new SpyFile("f1"));
            KTRef<Source> source(new Source(100));
            source->viaSendTo = true;
            KTRef<Tracker> tracker(new Tracker());
            // The braces clear the whole context, so just the object and the type set below carry
            // a value.
            KTVFSContext ctx{};
            ctx.object = file.get();
            ctx.mimetype = "text/plain";
            EXPECT_EQ(vfs->pushStream(&ctx, source.get(), c.offset, c.size, 0,
                                      withTracker ? tracker.get() : nullptr),
                      0);
            ASSERT_EQ(file->opens.size(), 1u);
            EXPECT_EQ(file->opens[0].kind, 0);
            EXPECT_EQ(file->opens[0].flags, c.flags);
            EXPECT_EQ(file->opens[0].options, c.options);
            EXPECT_EQ(file->opens[0].mimetype, "text/plain");
            // The type given in the context must reach the file itself as well as the open call.
            EXPECT_STREQ(file->getMimeType(), "text/plain");
            EXPECT_EQ(file->destination->seeks, c.seeks);
            EXPECT_EQ(file->destination->data, expectedBytes(int64_t(c.written)));
            EXPECT_EQ(file->destination->closes, 1);
        }
    }
}

// Reports carry running totals in steps of 128 KiB, with a shorter last one: 300 KiB gives 128,
// 256 and 300. A size of -1 gives the same reports, as the source's end decides. With 200 KiB
// asked of a 300 KiB source the second block is cut to 72 KiB.
TEST(KTVFSGeneric, PushReportsEachBlockAndStopsAtCancel) {
    struct Case {
        int64_t size;
        int64_t sourceSize;
        int cancelAfter;
        int rc;
        std::vector<int64_t> totals;
    } cases[] = {
        {300 * KiB, 300 * KiB, -1, 0, {128 * KiB, 256 * KiB, 300 * KiB}},
        {-1, 300 * KiB, -1, 0, {128 * KiB, 256 * KiB, 300 * KiB}},
        // A longer source is read only up to the size.
        {200 * KiB, 300 * KiB, -1, 0, {128 * KiB, 200 * KiB}},
        {300 * KiB, 300 * KiB, 1, ZR_ECANCELED, {128 * KiB}},
    };
    for (const Case& c : cases) {
        KTRef<SpyVFS> vfs(new SpyVFS());
        KTRef<SpyFile> file(new SpyFile("f1"));
        KTRef<Source> source(new Source(c.sourceSize));
        KTRef<Tracker> tracker(new Tracker());
        tracker->cancelAfter = c.cancelAfter;
        // This form takes the file directly instead of a context.
        EXPECT_EQ(vfs->pushStream(nullptr, file.get(), source.get(), -1, c.size, 0, tracker.get()),
                  c.rc);
        EXPECT_EQ(tracker->totals, c.totals) << c.size;
        EXPECT_EQ(tracker->ids, std::vector<std::string>(c.totals.size(), "f1"));
        // The last report must equal what has reached the destination. In the cancelled row that
        // is the first 128 KiB, which stays written.
        EXPECT_EQ(file->destination->data, expectedBytes(c.totals.back()));
        EXPECT_EQ(file->destination->closes, 1);
    }
}

// Each row asks for 200 bytes and fails in its own way: a source that ends after 100 gives ZR_EOF,
// and a side that makes no progress gives ZR_ETIMEDOUT. The row with the stalled destination has a
// source of 300, so a short source cannot be the cause there.
TEST(KTVFSGeneric, EarlyEndsAndStallsAreErrorsNeverSuccess) {
    KTVFSCopySettings quick;
    // A low limit, so that the stalled rows give up quickly.
    quick.msStallLimit = 30;
    struct Case {
        const char* what;
        int64_t sourceSize;
        bool sourceStalls, destinationStalls, viaSendTo, tracker;
        int rc;
    } cases[] = {
        {"short source, loop", 100, false, false, false, true, ZR_EOF},
        {"short source, sendTo", 100, false, false, true, false, ZR_EOF},
        {"stalled source", 100, true, false, false, true, ZR_ETIMEDOUT},
        {"stalled source without tracker", 100, true, false, false, false, ZR_ETIMEDOUT},
        {"destination takes nothing", 300, false, true, false, true, ZR_ETIMEDOUT},
    };
    for (const Case& c : cases) {
        KTRef<SpyVFS> vfs(new SpyVFS());
        vfs->setCopySettings(quick);
        KTRef<SpyFile> file(new SpyFile("f1"));
        file->destination->stalled = c.destinationStalls;
        KTRef<Source> source(new Source(c.sourceSize, c.sourceStalls));
        source->viaSendTo = c.viaSendTo;
        KTRef<Tracker> tracker(new Tracker());
        EXPECT_EQ(vfs->pushStream(nullptr, file.get(), source.get(), -1, 200, 0,
                                  c.tracker ? tracker.get() : nullptr),
                  c.rc)
            << c.what;
        // The destination must be closed once even though the copy failed.
        EXPECT_EQ(file->destination->closes, 1) << c.what;
    }
    // Out of a file: a source shorter than asked is an early end too.
    KTRef<SpyVFS> vfs(new SpyVFS());
    KTRef<SpyFile> file(new SpyFile("f1"));
    KTRef<RecStream> out(new RecStream());
    // The file's content opens as a RecStream, whose read returns 0 at once, so the 20 bytes asked
    // for cannot come.
    EXPECT_EQ(vfs->pullStream(nullptr, file.get(), out.get(), 0, 20, 0), ZR_EOF);
}

TEST(KTVFSGeneric, RealFilesThroughTheFolderVFS) {
    qbtest::TempDir dir("vfsgen");
    qbtest::writeFile(dir / "a.txt", "0123456789");
    KTRef<KTVFSFolder> vfs;
    ASSERT_EQ(KTVFSFolder__new(vfs.put(), dir.path().c_str(), "svc"), 0);
    KTRef<IKTMetadataFile> file;
    ASSERT_EQ(vfs->getFileByID(nullptr, "a.txt", 0, file.put()), 0);

    // The source lives on the stack and goes in as a plain pointer, so the push must be done with
    // it on return. The const_cast is needed because the stream takes a writable pointer, though
    // it is opened for reading. The size passed is the exact length of the text, so no early end
    // can occur.
    auto push = [&](const std::string& text, int64_t offset) {
        KTMemStream source(KTMEMSTREAM_READ, const_cast<char*>(text.data()), int(text.size()),
                           nullptr);
        KTRef<Tracker> tracker(new Tracker());
        return vfs->pushStream(nullptr, file.get(), &source, offset, int64_t(text.size()), 0,
                               tracker.get());
    };
    // Bytes 4 and 5 are replaced in place: "0123", then "AB", then the untouched "6789".
    EXPECT_EQ(push("AB", 4), 0);
    EXPECT_EQ(qbtest::readFile(dir / "a.txt"), "0123AB6789");
    // Offset -1 starts the file anew, so nothing of the ten older bytes is left after the three
    // new ones.
    EXPECT_EQ(push("xyz", -1), 0);
    EXPECT_EQ(qbtest::readFile(dir / "a.txt"), "xyz");
    // Offset 0 looks much like -1 but keeps the rest: only the first byte changes and "yz" stays.
    EXPECT_EQ(push("Q", 0), 0);
    EXPECT_EQ(qbtest::readFile(dir / "a.txt"), "Qyz");

    // These rows read the "Qyz" left by the last push, so they depend on the steps above. In the
    // last row five bytes are asked for from offset 1 and two exist: the call fails with ZR_EOF,
    // yet "yz" has already been delivered.
    struct Case {
        int64_t offset, size;
        int rc;
        const char* bytes;
    } pulls[] = {{0, -1, 0, "Qyz"}, {1, 1, 0, "y"}, {1, 5, ZR_EOF, "yz"}};
    for (const Case& c : pulls) {
        KTRef<RecStream> out(new RecStream());
        EXPECT_EQ(vfs->pullStream(nullptr, file.get(), out.get(), c.offset, c.size, 0), c.rc);
        EXPECT_EQ(out->data, c.bytes);
    }
}

// ---- records: lazy load, variant rules, properties
// -----------------------------------------------

namespace {

// Counts its calls so that the test can tell when a record is loaded and how often.
class CountingLoader : public KTObjImpl<IKTVFSMetadataLoader> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTVFSMetadataLoader*>(this), out);
        return ZR_ENOENT;
    }
    int listChildren(IKTIter**, const char*, unsigned, const char*, const char*, int,
                     int) override {
        return ZR_ENOENT;
    }
    // The cast holds because the test attaches this loader to a SpyFile, and it is needed because
    // SpyFile is what makes these fields public.
    int loadMetadata(KTVFSMetadata* file) override {
        ++loads;
        static_cast<SpyFile*>(file)->mimeType_.set("text/plain");
        return static_cast<SpyFile*>(file)->name_.set("loaded");
    }
    // Fills in the preview alone, so that asking for the stream afterwards meets a variant that
    // was looked for and not found.
    int loadVariants(KTVFSMetadata* file) override {
        ++variantLoads;
        return KTVFSResource__new(static_cast<SpyFile*>(file)->preview_.put(), "pv/type", "/v");
    }
    int loads = 0;
    int variantLoads = 0;
};

}  // namespace

// The order of the calls is the point here: the id is read while the count is still 0, then
// getName triggers the load, and the variants come last.
TEST(KTVFSMetadata, LoadsOnFirstGetterButNotForItsIdAndVariantsOnlyWhenAsked) {
    KTRef<CountingLoader> loader(new CountingLoader());
    KTRef<SpyFile> file(new SpyFile("f1", loader.get()));
    EXPECT_STREQ(file->getID(), "f1");
    EXPECT_EQ(loader->loads, 0);
    EXPECT_STREQ(file->getName(), "loaded");
    // The loader sets none of these three, so they show the values for "not known": -1 for size
    // and privacy, and 360.0, which no real latitude can be.
    EXPECT_EQ(file->getFileSize(), -1);
    EXPECT_EQ(file->getPrivate(), -1);
    EXPECT_EQ(file->getLatitude(), 360.0);
    EXPECT_STREQ(file->getMimeType(), "text/plain");
    // Five getters have run by now, and they share a single load.
    EXPECT_EQ(loader->loads, 1);
    // Variants are looked for once, when one is first asked for.
    EXPECT_EQ(loader->variantLoads, 0);
    char name[32];
    EXPECT_GT(file->getResourceName(KTVFS_RES_PV, name, sizeof name), 0);
    // A variant's name is a prefix for its kind followed by the file's id.
    EXPECT_STREQ(name, "XXJPV-f1");
    // The stream is missing, and asking for it must not start a second search, as the count below
    // confirms.
    EXPECT_EQ(file->getResourceName(KTVFS_RES_ST, name, sizeof name), ZR_ENOENT);
    EXPECT_EQ(loader->variantLoads, 1);
    // Without a loader a listing is refused.
    KTRef<SpyFile> lone(new SpyFile("f2"));
    KTRef<IKTIter> children;
    // Listing goes through the loader, so a file without one has nothing to ask.
    EXPECT_EQ(lone->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1), ZR_ENOENT);
    EXPECT_EQ(lone->deleteMetadata(0), ZR_ENOTIMPL);
    EXPECT_EQ(lone->loadLinkedFile(), ZR_ENOTIMPL);
    EXPECT_EQ(lone->getLinkedFile(), nullptr);
}

// The prefix of the id decides which resource the type is taken from. A thumbnail id falls back to
// the preview, and a preview id to the primary and then to the field. The plain id "f1" takes the
// primary's type even when all variants exist.
TEST(KTVFSMetadata, VariantIdsPickTheirVariantsMimeType) {
    struct Case {
        const char* id;
        bool primary, thumbnail, preview, stream;
        const char* mime;
    } cases[] = {
        {"XXJPV-f1", true, false, false, false, "image/png"},    // no preview: the primary's
        {"XXJPV-f1", false, false, false, false, "field/type"},  // nothing: the field
        {"XXJPV-f1", true, false, true, false, "pv/type"},
        {"XXJTN-f1", true, false, true, false, "pv/type"},  // no thumbnail: the preview's
        {"XXJTN-f1", true, true, true, false, "tn/type"},
        {"XXJST-f1", true, false, false, true, "st/type"},
        {"f1", true, true, true, true, "image/png"},
    };
    for (const Case& c : cases) {
        KTRef<SpyFile> file(new SpyFile(c.id));
        // Set in each row, so that a fallback to the field can be told from an empty answer.
        file->mimeType_.set("field/type");
        if (c.primary) KTVFSResource__new(file->primary_.put(), "image/png", "/p");
        if (c.thumbnail) KTVFSResource__new(file->thumbnail_.put(), "tn/type", "/t");
        if (c.preview) KTVFSResource__new(file->preview_.put(), "pv/type", "/v");
        if (c.stream) KTVFSResource__new(file->stream_.put(), "st/type", "/s");
        EXPECT_STREQ(file->getMimeType(), c.mime) << c.id;
    }
}

// ---- previews and thumbnails -----------------------------------------------------------------

namespace {

std::vector<std::string> gAskedFor;  // the destination lists the test factory was asked for

// Answers "JPEG" plus the asked width; accepts only JPEG destinations.
class TestTranscoder : public KTObjImpl<IKTTranscodeImpl> {
  public:
    explicit TestTranscoder(std::string output) : output_(std::move(output)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM ||
            iid == KTTYPE_IID_IKTTRANSCODE || iid == KTTYPE_IID_IKTTRANSCODEIMPL)
            return KTObj__answer(static_cast<IKTTranscodeImpl*>(this), out);
        return ZR_ENOENT;
    }
    // Refuses to read until run has been called, so a caller that leaves out that step fails
    // visibly. Once the output is used up the smaller value is 0, which marks the end.
    int read(void* buf, int len) override {
        if (!ran_) return ZR_EBADSTATE;
        const int n = std::min(len, int(output_.size() - pos_));
        memcpy(buf, output_.data() + pos_, size_t(n));
        pos_ += size_t(n);
        return n;
    }
    int write(const void*, int) override { return ZR_EUNSUPP; }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return ZR_EUNSUPP; }
    int close() override { return 0; }
    // Goes through read above, so it too depends on run having been called first.
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }
    // The type is the one property known here; other names get ZR_ENOENT.
    int getProperty(const char* name, char* buffer, int length) override {
        if (strcmp(name, "mimetype") != 0) return ZR_ENOENT;
        return KTStr__copyOut(buffer, length, "image/jpeg", -1);
    }
    int prepare() override { return ZR_EUNSUPP; }
    // Does no work, since the output was fixed in the constructor; it just opens the way for read.
    int run(IKTTranscodeEventSink*, IKTStream*) override {
        ran_ = true;
        return 0;
    }
    int cancel() override { return 0; }
    kttranscode_factory_t getFactory() override { return nullptr; }

  private:
    std::string output_;
    size_t pos_ = 0;
    bool ran_ = false;
};

// Called through the registry. It returns ZR_EINVAL for a request it does not take and otherwise
// hands the caller a new transcoder together with its reference.
int testFactory(IKTTranscode** out, IKTTranscodeImpl*, const KTTranscodeRequest* request,
                IKTStream*) {
    std::string asked;
    // The options are texts laid end to end, each closed by a zero byte, with an empty text as the
    // end mark. "width=800" followed by "height=600" becomes "width=800;height=600;".
    for (const char* o = request->dstOptions; *o; o += strlen(o) + 1) asked += std::string(o) + ";";
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. Refused requests return here and are not recorded in gAskedFor.
    if (asked.rfind("mimetype=image/jpeg;", 0) != 0) return ZR_EINVAL;
    gAskedFor.push_back(asked);
    *out = new TestTranscoder("JPEG " + asked);
    return 0;
}

}  // namespace

// One call should ask for a preview first and a thumbnail second. The first row's 500 by 300 is
// expected to turn into a request for 1400 by 1400, while 800 by 600 is passed on as given. With a
// source that cannot seek back just the preview is asked for.
TEST(KTVFSMetadata, PreviewThenThumbnailThroughTheRegistry) {
    // Registration is not tied to an object, and nothing here takes it back, so the factory stays
    // registered after this test.
    ASSERT_EQ(kttranscode__registerTranscode(testFactory), 0);
    qbtest::TempDir dir("vfsprev");
    // The content need not be a real picture, because the test transcoder does not look at its
    // source.
    qbtest::writeFile(dir / "p.jpg", std::string(1000, 'j'));
    KTRef<KTVFSFolder> vfs;
    ASSERT_EQ(KTVFSFolder__new(vfs.put(), dir.path().c_str(), "svc"), 0);

    struct Case {
        KTVFSPreviewSettings settings;
        bool rewindable;
        std::vector<std::string> asked;
    } cases[] = {
        {{500, 300},
         true,
         {"mimetype=image/jpeg;width=1400;height=1400;",
          "mimetype=image/jpeg;width=160;height=160;crop=1;"}},
        {{800, 600}, false, {"mimetype=image/jpeg;width=800;height=600;"}},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Clears the variants written by the row before, which would otherwise make the missing
        // thumbnail of the second row appear to exist. The form with an error code reports a
        // failure without throwing.
        std::filesystem::remove_all(dir / ".xjdata", ec);
        gAskedFor.clear();
        // The settings take no file or VFS, so they stay in force until the next call: the checks
        // after the loop still run with 800 by 600.
        KTVFSMetadata__setPreviewSettings(c.settings);
        KTRef<Source> source(new Source(100));
        source->rewindable = c.rewindable;
        KTRef<IKTMetadataFile> file;
        ASSERT_EQ(vfs->getFileByID(nullptr, "p.jpg", 0, file.put()), 0);
        // The answer is 0 in both rows, so a thumbnail that could not be made does not fail the
        // call.
        EXPECT_EQ(KTVFSMetadata__makePreviewAndThumbnail(vfs.get(), file.get(), source.get(),
                                                         "image/jpeg", "/tmp"),
                  0);
        EXPECT_EQ(gAskedFor, c.asked);
        // A fresh record of the file now has the variants that were written.
        KTRef<IKTMetadataFile> again;
        ASSERT_EQ(vfs->getFileByID(nullptr, "p.jpg", 0, again.put()), 0);
        char name[64];
        // 11 is the length of the name: six characters of prefix and five of "p.jpg".
        EXPECT_EQ(again->getResourceName(KTVFS_RES_PV, name, sizeof(name)), 11);
        EXPECT_STREQ(name, "XXJPV-p.jpg");
        // The thumbnail's name is given in both rows, even in the second, where none was written.
        // A name is thus no proof of content; the open below makes the difference.
        EXPECT_EQ(again->getResourceName(KTVFS_RES_TN, name, sizeof(name)), 11);
        KTRef<IKTStream> thumb;
        EXPECT_EQ(again->openMetadataFileStream(KTVFS_RES_TN, KTVFS_OPEN_READ, thumb.put(), nullptr,
                                                nullptr, nullptr),
                  c.rewindable ? 0 : ZR_ENOENT);
        if (thumb) thumb->close();
    }
    // Without a source the file's own content is opened through the VFS.
    gAskedFor.clear();
    KTRef<IKTMetadataFile> file;
    ASSERT_EQ(vfs->getFileByID(nullptr, "p.jpg", 0, file.put()), 0);
    EXPECT_EQ(KTVFSMetadata__makePreviewAndThumbnail(vfs.get(), file.get(), nullptr, "image/jpeg",
                                                     nullptr),
              0);
    // One request for the preview and one for the thumbnail, so the file's own content could be
    // used for both.
    EXPECT_EQ(gAskedFor.size(), 2u);
    // No transcoder accepts a video preview request here.
    EXPECT_EQ(KTVFSMetadata__makePreviewAndThumbnail(vfs.get(), file.get(), nullptr, "video/mp4",
                                                     nullptr),
              0);
}

// The map holds a plain text, a string object and an integer, and setProperties must pass on the
// first two and leave out the third.
TEST(KTVFSMetadata, SetPropertiesTakesTextsAndStringObjectsOnly) {
    class Recorder : public SpyFile {
      public:
        Recorder() : SpyFile("f1") {}
        // Replaces the setter that setProperties calls for each entry, so the list shows exactly
        // what was passed on. The value must not be null, since it is appended to a std::string.
        int setProperty(const char* name, const char* value) override {
            set.push_back(std::string(name) + "=" + value);
            return 0;
        }
        std::vector<std::string> set;
    };
    KTRef<Recorder> file(new Recorder());
    KTRef<KTMap> map(KTMap__new(nullptr, 256, 256, nullptr));
    map->setStringAtKey("a", "text", 0);
    KTRef<KTStrHeap> str(new KTStrHeap("object"));
    map->setAtKey("b", KTTYPE_IID_IKTSTR, static_cast<IKTStr*>(str.get()), 0);
    // The number 7 is stored in the pointer itself, so following it as text or as an object would
    // crash. The entry has to be recognised by its type and skipped.
    map->setAtKey("c", KTTYPE_INT32, reinterpret_cast<void*>(7), 0);
    EXPECT_EQ(file->setProperties(map.get()), 0);
    EXPECT_EQ(file->set, (std::vector<std::string>{"a=text", "b=object"}));
    EXPECT_EQ(str->TEST_refCount(), 2);  // ours and the map's: the call kept none
    // A null map counts as nothing to set and succeeds.
    EXPECT_EQ(file->setProperties(nullptr), 0);
}
