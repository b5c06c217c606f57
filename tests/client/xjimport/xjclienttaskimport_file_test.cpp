// Sending local files to the device double (a child process on loopback): photos arrive as
// previews with thumbnails or whole, older firmware files them under "Photos/YYYY/MM", a file
// already there is not sent again, unknown lengths go chunked, a file larger than the known free
// space is refused before any byte, the old firmware's numeric host gets the token in the path,
// every failed send removes the file it created, a run finds each dated folder once (and makes
// one removed meanwhile again), and the calls ride the PUTs' kept connection.
#include "client/xjimport/xjclienttaskimport_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "client/xjimport/xjclienttask.h"
#include "core/ktfilestream.h"
#include "core/ktrpcgeneric.h"
#include "media/ktimg.h"
#include "media/ktmediaprog.h"
#include "net/kthttpconnpool.h"
#include "runtime/zrerror.h"
#include "tests/client/xjimport/importpeers.h"
#include "tests/support/logcapture.h"

namespace {

using importtest::DeviceState;

// Width and height of a JPEG held in `bytes`; {0, 0} when it is none.
std::pair<int, int> jpegSize(const std::string& bytes) {
    // The decoder reads from a stream, so the bytes are wrapped in a memory stream. The const_cast
    // fits the constructor's parameter, and the stream is opened for reading.
    KTRef<KTMemStream> s;
    if (KTMemStream__new(s.put(), const_cast<char*>(bytes.data()), int(bytes.size()),
                         KTMEMSTREAM_READ) != 0)
        return {0, 0};
    KTRef<IKTImgDecoder> decoder;
    KTImgDecodeInfo info;
    // The size comes from the info filled in on opening; no pixels are decoded here. A failure
    // gives {0, 0}, so a missing thumbnail fails a size comparison instead of ending the test.
    if (KTImg__openDecoder(decoder.put(), &info, s.get()) != 0) return {0, 0};
    return {info.width, info.height};
}

// A stream that cannot tell its length (every seek fails).
class UnsizedStream : public KTObjImpl<IKTStream> {
  public:
    explicit UnsizedStream(std::string bytes) : bytes_(std::move(bytes)) {}
    // Answers the two interfaces the class implements and gives ZR_ENOENT for any other id.
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }
    int read(void* buf, int len) override {
        // Hands out what is left, up to `len`. Once at_ reaches the size, n is 0, and that is the
        // sole sign of the end, since the length cannot be asked for.
        int n = std::min<int>(len, int(bytes_.size() - at_));
        memcpy(buf, bytes_.data() + at_, size_t(n));
        at_ += size_t(n);
        return n;
    }
    int write(const void*, int) override { return ZR_EUNSUPP; }
    // Refusing every seek also refuses the seek to the end by which a length could be measured,
    // which is what leads to a chunked upload.
    int64_t seek(int64_t, int) override { return ZR_EUNSPEC; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }

  private:
    std::string bytes_;
    size_t at_ = 0;
};

// Fixture with one device double, one set of services pointing at it and one temporary folder per
// test. Requests built here carry pointers to the fixture's members, so they must not outlive it.
class SendLocalFile : public ::testing::Test {
  protected:
    // Without a port the double did not start; the fatal assertion keeps the test body from
    // running against nothing.
    void SetUp() override { ASSERT_GT(device_.port(), 0); }

    // Builds a fresh request with fixed ids and token. `services` replaces the fixture's own when
    // given. No parent is set, and the tests find the files sent this way under the root "0".
    XJImportFileRequest request(unsigned flags, IXJImportServices* services = nullptr) {
        XJImportFileRequest r;
        r.valtoken = "tok-import";
        r.deviceId = "dev1";
        r.serviceId = "svc1";
        r.flags = flags;
        r.services = services ? services : &services_;
        r.bytesDone = &bytesDone_;
        r.progressState = &progressState_;
        return r;
    }
    // Sends one path with a request of its own and returns the raw result: 0, a ZR_ code, or a
    // negated device fault.
    int send(unsigned flags, const std::string& path, IXJImportServices* services = nullptr) {
        XJImportFileRequest r = request(flags, services);
        return XJClientImportTask__importFile(&r, path.c_str());
    }
    // Writes `bytes` under `name` in the temporary folder and returns the path. Using a name again
    // replaces the contents, which the tests use to change a file between sends.
    std::string file(const std::string& name, const std::string& bytes) {
        std::string path = dir_ / name;
        qbtest::writeFile(path, bytes);
        return path;
    }

    // The order of these members matters: services_ is initialised from device_.api(), so device_
    // must be declared before it.
    qbtest::TempDir dir_{"import_send"};
    importtest::DeviceDouble device_;
    importtest::FixedServices services_{device_.api()};
    std::atomic<int64_t> bytesDone_{0};
    std::atomic<int> progressState_{0};
};

TEST_F(SendLocalFile, PhotoArrivesAsPreviewOrWholeByTheWholeFilesFlag) {
    struct Case {
        const char* name;
        unsigned flags;
        bool whole;  // content unchanged, a preview as "pv", a "size" argument
    } cases[] = {{"preview.jpg", 0, false}, {"whole.jpg", XJTASK_FLAG_WHOLEFILES, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string photo = dir_ / c.name;
        // 2048x1536 is twice the preview limit both ways, so a scaled copy is exactly 1024x768 and
        // cannot be mistaken for the original.
        importtest::writePhoto(photo, 2048, 1536);
        ASSERT_EQ(send(c.flags, photo), 0);
        DeviceState s = device_.state();
        // createFile is expected as the last call, so a successful send makes no further API call
        // after it; uploads are recorded apart, in `puts`.
        const importtest::Call& create = s.calls.back();
        ASSERT_EQ(create.method, "createFile");
        EXPECT_EQ(create.args.count("size"), c.whole ? 1u : 0u);
        EXPECT_EQ(DeviceState::get(create.args, "mimetype"), "image/jpeg");
        // idOf gives an empty id when the name is not found, which would make the downloads below
        // meaningless.
        const std::string id = s.idOf(c.name);
        ASSERT_FALSE(id.empty());
        const std::string content = device_.download(id);
        // A preview is at most 1024 pixels wide and high; a thumbnail is a square of 160.
        if (c.whole) {
            EXPECT_EQ(content, qbtest::readFile(photo));
            EXPECT_EQ(jpegSize(device_.download(id + "/pv")), std::make_pair(1024, 768));
        } else {
            EXPECT_EQ(jpegSize(content), std::make_pair(1024, 768));
            EXPECT_EQ(s.content.count(id + "/pv"), 0u);
        }
        EXPECT_EQ(jpegSize(device_.download(id + "/tn")), std::make_pair(160, 160));
    }
}

TEST_F(SendLocalFile, OlderFirmwareFilesPhotosUnderYearAndMonth) {
    // The version the services report selects the older behaviour; the double itself is not
    // changed.
    services_.setVersion("3.1.0.0");
    importtest::writePhoto(dir_ / "a.jpg", 64, 48);
    importtest::writePhoto(dir_ / "b.jpg", 64, 48);
    // The clock is read on both sides of the sends because the month may turn after the first
    // reading; the folder is then found through the second one.
    const time_t before = time(nullptr);
    ASSERT_EQ(send(XJTASK_FLAG_WHOLEFILES, dir_ / "a.jpg"), 0);
    ASSERT_EQ(send(XJTASK_FLAG_WHOLEFILES, dir_ / "b.jpg"), 0);
    const time_t after = time(nullptr);
    DeviceState s = device_.state();
    // The photos carry no date of their own: they are filed under the month they were sent in.
    bool found = false;
    for (time_t t : {before, after}) {
        // The folder is named in UTC, so local time would look for the wrong month near a month's
        // end.
        struct tm when {};
        gmtime_r(&t, &when);
        char folder[32];
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "Photos/2024/03".
        snprintf(folder, sizeof folder, "Photos/%04d/%02d", when.tm_year + 1900, when.tm_mon + 1);
        const std::string id = s.idOf(folder);
        if (id.empty()) continue;
        found = true;
        ASSERT_FALSE(s.idOf(std::string(folder) + "/a.jpg").empty());
        ASSERT_FALSE(s.idOf(std::string(folder) + "/b.jpg").empty());
        EXPECT_EQ(device_.download(s.idOf(std::string(folder) + "/a.jpg")),
                  qbtest::readFile(dir_ / "a.jpg"));
    }
    EXPECT_TRUE(found);
    // The second photo must reuse the "Photos" folder made for the first, not add one of the same
    // name.
    EXPECT_EQ(s.named("0", "Photos").size(), 1u);
    // Older firmware makes no thumbnails and no preview of a whole file.
    EXPECT_EQ(s.puts.size(), 2u);
}

TEST_F(SendLocalFile, RunKeepsItsDatedFolderAndMakesOneRemovedMeanwhileAgain) {
    services_.setVersion("3.1.0.0");
    std::map<std::string, std::string> dated;
    // Each call builds a new request, but all of them point to the same `dated` map. That shared
    // map is what makes separate sends count as one run.
    auto sendInRun = [&](const char* name) {
        importtest::writePhoto(dir_ / name, 64, 48);
        XJImportFileRequest r = request(XJTASK_FLAG_WHOLEFILES);
        r.datedFolders = &dated;
        return XJClientImportTask__importFile(&r, (dir_ / name).c_str());
    };
    ASSERT_EQ(sendInRun("a.jpg"), 0);
    // Counted after the first photo, whose send had to look for the folders. An unchanged count
    // after the second shows that its folder came from the map.
    const int lookups = device_.state().count("getFile");
    ASSERT_EQ(sendInRun("b.jpg"), 0);
    DeviceState s = device_.state();
    EXPECT_EQ(s.count("getFile"), lookups);
    ASSERT_EQ(dated.size(), 1u);
    // The map's value is the folder's id on the device. It is copied because the entry is replaced
    // further down.
    const std::string month = dated.begin()->second;
    EXPECT_EQ(s.named(month, "a.jpg").size(), 1u);
    EXPECT_EQ(s.named(month, "b.jpg").size(), 1u);

    // The user removes the month's folder on the device; the next photo makes it again.
    KTRef<KTURL> api;
    ASSERT_EQ(KTURL__newFromString(api.put(), device_.api().c_str()), 0);
    KTRef<KTRPCGeneric> rpc(new KTRPCGeneric(api.get(), 0, nullptr, nullptr, 0));
    // The removal goes straight to the device, so `dated` still holds the id of a folder that is
    // gone. "recurse" is given because the folder holds two photos.
    ASSERT_EQ(KTRPCGeneric__call(rpc.get(), "removeFile", "fileid", month.c_str(), "recurse", "1",
                                 nullptr),
              0);
    ASSERT_EQ(sendInRun("c.jpg"), 0);
    s = device_.state();
    const std::string again = dated.begin()->second;
    // A new id shows that the stale entry was replaced, so later photos of the run go to the new
    // folder.
    EXPECT_NE(again, month);
    ASSERT_EQ(s.named(again, "c.jpg").size(), 1u);
    EXPECT_EQ(device_.download(DeviceState::get(s.named(again, "c.jpg")[0], "fileid")),
              qbtest::readFile(dir_ / "c.jpg"));
    EXPECT_EQ(s.named("0", "Photos").size(), 1u);
}

TEST_F(SendLocalFile, CallsAndPutsRideOneKeptConnectionOfTheProcessPool) {
    KTRef<KTHTTPConnPool> pool;
    ASSERT_EQ(KTHTTPConnPool__new(pool.put(), nullptr, -1, 8), 0);
    // The instance is process-wide, so it has to be taken out again before the test ends.
    KTHTTPConnPool__setInstance(pool.get());
    services_.setVersion("3.1.0.0");
    for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) {
        importtest::writePhoto(dir_ / name, 64, 48);
        // A failure here must not return early, as ASSERT_EQ would, or the pool would stay
        // installed for the tests that follow.
        EXPECT_EQ(send(XJTASK_FLAG_WHOLEFILES, dir_ / name), 0) << name;
    }
    KTHTTPConnPool__setInstance(nullptr);
    pool->drain();
    const DeviceState s = device_.state();
    // Collects the client ports the device saw for calls and uploads together. A second connection
    // open beside the first would add a second port.
    std::set<std::string> ports;
    for (const importtest::Call& c : s.calls) ports.insert(c.port);
    for (const importtest::Record& p : s.puts) ports.insert(DeviceState::get(p, "port"));
    // Older firmware gets no thumbnails, so three photos make exactly three uploads.
    EXPECT_EQ(s.puts.size(), 3u);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(SendLocalFile, FileWithSameTimeAndSizeIsNotSentAgain) {
    const std::string path = file("notes.txt", "twelve bytes");
    ASSERT_EQ(send(XJTASK_FLAG_SKIPSAME, path), 0);
    const DeviceState first = device_.state();
    ASSERT_EQ(send(XJTASK_FLAG_SKIPSAME, path), 0);
    const DeviceState second = device_.state();
    // Comparing counts, not just results, shows that the second send succeeded without creating or
    // uploading anything.
    EXPECT_EQ(second.count("createFile"), first.count("createFile"));
    EXPECT_EQ(second.puts.size(), first.puts.size());
    EXPECT_EQ(second.named("0", "notes.txt").size(), 1u);
    // A changed file is sent (and the name exists: the device answers 808).
    qbtest::writeFile(path, "thirteen byte");
    EXPECT_EQ(send(XJTASK_FLAG_SKIPSAME, path), -808);
}

TEST_F(SendLocalFile, StreamWithoutLengthGoesChunked) {
    // sendStream uploads to an id that already exists and creates nothing, so the record "c1" is
    // put on the device first.
    device_.control(R"({"records": [{"fileid": "c1", "parentid": "0", "filename": "c",
                                      "type": "0"}]})");
    XJImportFileRequest r = request(0);
    KTRef<UnsizedStream> s(new UnsizedStream(std::string(300000, 'q')));
    ASSERT_EQ(XJClientImportTask__sendStream(&r, "c", "c1", nullptr, s.get()), 0);
    DeviceState st = device_.state();
    ASSERT_EQ(st.puts.size(), 1u);
    EXPECT_EQ(DeviceState::get(st.puts[0], "Transfer-Encoding"), "chunked");
    // `content` holds the number of bytes stored per id, not the bytes themselves.
    EXPECT_EQ(st.content["c1"], 300000);
    // Progress counts the payload; the chunk framing is not included.
    EXPECT_EQ(bytesDone_.load(), 300000);
}

TEST_F(SendLocalFile, OlderFirmwareAtNumericHostSendsTokenInPathWithoutCookie) {
    // The first row meets both conditions, an old version and a numeric host. The other two drop
    // one each, to show that neither is enough alone.
    struct Case {
        const char* host;
        const char* version;
        bool tokenInPath;
    } cases[] = {{"127.0.0.1", "2.5.0.0", true},
                 {"127.0.0.1", "3.2.0.0", false},
                 {"localhost", "2.5.0.0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.version);
        importtest::FixedServices services(device_.api(c.host));
        services.setVersion(c.version);
        // The double is shared by all rows and its uploads add up, so each row checks for one more
        // than before.
        const size_t before = device_.state().puts.size();
        qbtest::LogCapture log(ZRLOG_INFO);
        ASSERT_EQ(send(XJTASK_FLAG_WHOLEFILES | XJTASK_FLAG_FOLDERS,
                       file(std::string("n") + c.host + c.version + ".bin", "data"), &services),
                  0);
        DeviceState s = device_.state();
        ASSERT_EQ(s.puts.size(), before + 1);
        const auto& put = s.puts.back();
        // rfind from position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(DeviceState::get(put, "path").rfind("/svc/files/tok-import/", 0) == 0,
                  c.tokenInPath);
        // The token travels one way or the other: a path that carries it comes without a cookie,
        // and the reverse.
        EXPECT_EQ(put.count("Cookie"), c.tokenInPath ? 0u : 1u);
        EXPECT_EQ(DeviceState::get(put, "X-WVClientType"), "512; purpose=import");
        // The token must not show up in the log even when it is part of the upload's path.
        EXPECT_EQ(log.text().find("tok-import"), std::string::npos) << log.text();
    }
}

TEST_F(SendLocalFile, FailedSendRemovesTheFileItCreated) {
    // The resets cut a body far larger than what the loopback's socket buffers can hold, so the
    // sender sees the cut while it sends.
    struct Case {
        const char* what;
        const char* control;  // set before the send
        int64_t size;         // of the file
        int64_t space;        // the cache's free space
        // The same cut is listed twice because the result depends on `space`: ZR_ETIMEDOUT when
        // the free space is known, ZR_EIO when it is -1.
        int expected;
        // False for the row refused in advance: 400000 bytes do not fit into 1000, so no upload
        // starts, yet the created file still has to be removed.
        bool anyPut;
    } cases[] = {
        {"larger than the free space", "{}", 400000, 1000, ZR_ENOSPC, false},
        {"reset mid-body, space known", R"({"resetput": 1})", 32 << 20, 1LL << 40, ZR_ETIMEDOUT,
         true},
        {"reset mid-body, no space known", R"({"resetput": 1})", 32 << 20, -1, ZR_EIO, true},
        {"refused by quota", R"({"quota": 1000})", 400000, 1LL << 40, ZR_EFAULT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("big.bin", std::string(size_t(c.size), 'b'));
        device_.control(c.control);
        services_.space_ = c.space;
        const size_t puts = device_.state().puts.size();
        EXPECT_EQ(send(0, path), c.expected);
        // Clears the quota and the reset, since control settings would otherwise carry over into
        // the next row.
        device_.control(R"({"quota": null, "resetput": 0})");
        DeviceState s = device_.state();
        EXPECT_TRUE(s.named("0", "big.bin").empty());
        // The clean-up is the last call made, after the upload has failed.
        EXPECT_EQ(s.calls.back().method, "removeFile");
        EXPECT_EQ(s.puts.size(), puts + (c.anyPut ? 1 : 0));
    }
}

TEST_F(SendLocalFile, RefusedCreateAnswersTheNegatedFault) {
    const std::string path = file("r.txt", "abc");
    for (int fault : {817, 802, 606, 808}) {
        SCOPED_TRACE(fault);
        // The raw string is split around the number; 817 gives {"faults": {"createFile":
        // {"errorCode": "817"}}}.
        device_.control(R"({"faults": {"createFile": {"errorCode": ")" + std::to_string(fault) +
                        R"("}}})");
        EXPECT_EQ(send(0, path), -fault);
        DeviceState s = device_.state();
        EXPECT_TRUE(s.named("0", "r.txt").empty());
        // The device refused the creation, so there is no id to upload to.
        EXPECT_TRUE(s.puts.empty());
    }
}

TEST_F(SendLocalFile, MediaFilterSkipsOtherTypesAndFoldersAreRefused) {
    const std::string text = file("t.txt", "abc");
    importtest::writePhoto(dir_ / "p.jpg", 32, 32);
    // A file left out by the filter is a success, not an error, so the result alone does not show
    // the skip; the createFile count below does.
    EXPECT_EQ(send(XJTASK_FLAG_AUDIO, text), 0);
    EXPECT_EQ(send(XJTASK_FLAG_AUDIO, dir_ / "p.jpg"), 0);
    EXPECT_EQ(device_.state().count("createFile"), 0);
    EXPECT_EQ(send(0, dir_.path()), ZR_EINVAL);
    EXPECT_EQ(send(0, dir_ / "missing"), ZR_ENOENT);
    EXPECT_EQ(send(0, "file://" + text), 0);
    EXPECT_EQ(device_.download(device_.state().idOf("t.txt")), "abc");
}

}  // namespace

namespace {

// Videos through the install folder's ffmpeg: a frame as thumbnail and an MP4 of 480 pixels, as
// the stream beside the whole video (flag 0x1) or as the file itself; the transcodes' progress is
// logged, and a cancel during one stops it and removes the created file.
class SendLocalVideo : public SendLocalFile {
  protected:
    void SetUp() override {
        SendLocalFile::SetUp();
        for (const std::string& folder : {install_, work_})
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        const std::string program = FFMPEG_COMPAT_PROGRAM;
        // The program is linked under the name "ffmpeg.exe" in the install folder, whatever it is
        // called where it was built.
        ASSERT_EQ(symlink(program.c_str(), (install_ + "/ffmpeg.exe").c_str()), 0);
        for (const char* preset : {"xxj.ffpreset", "xxj.low.ffpreset"})
            qbtest::writeFile(install_ + "/" + preset,
                              qbtest::readFile(program.substr(0, program.rfind('/') + 1) + preset));
        KTMediaProgSettings settings;
        settings.installdir = install_;
        settings.datadir = work_;
        // These settings are process-wide and point into this test's temporary folder, so TearDown
        // puts the defaults back.
        KTMediaProg__applySettings(settings);
        video_ = dir_ / "clip.mp4";
        // Two seconds at 5 frames a second give a clip of ten frames, small enough to transcode
        // quickly.
        qbtest::runChild({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=duration=2:size=640x360:rate=5", "-c:v", "libx264", "-preset",
                          "ultrafast", video_});
        ASSERT_GT(qbtest::readFile(video_).size(), 0u);
    }
    void TearDown() override { KTMediaProg__applySettings(KTMediaProgSettings()); }
    // The width and height of the first video stream of `bytes`, as "w,h".
    std::string frameSize(const std::string& bytes) {
        // ffprobe is given a path, so the bytes go to a scratch file that each call overwrites.
        // The returned text keeps its final newline, hence "480,270\n" in the comparison.
        const std::string path = dir_ / "probe.bin";
        qbtest::writeFile(path, bytes);
        return qbtest::runChild({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                 "-show_entries", "stream=width,height", "-of", "csv=p=0", path});
    }

    // dir_ belongs to the base class and is therefore ready when these paths are built from it.
    std::string install_ = dir_ / "install", work_ = dir_ / "data", video_;
};

TEST_F(SendLocalVideo, VideoArrivesWithAFrameThumbnailAndAStreamOfItself) {
    struct Case {
        unsigned flags;
        const char* name;
        bool whole;  // the video itself as the content, the MP4 as "st"
    } cases[] = {{0, "content.mp4", false}, {XJTASK_FLAG_WHOLEFILES, "whole.mp4", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qbtest::LogCapture log(ZRLOG_INFO, qbtest::LogCapture::kThisThread);
        ASSERT_EQ(send(c.flags, file(c.name, qbtest::readFile(video_))), 0);
        DeviceState s = device_.state();
        const std::string id = s.idOf(c.name);
        ASSERT_FALSE(id.empty());
        const std::string content = device_.download(id);
        // The MP4 is stored beside the original when the whole video is sent, and is the file's
        // own content otherwise.
        const std::string stream = c.whole ? device_.download(id + "/st") : content;
        // Checks both directions: a whole video must be identical to the source, a transcoded one
        // must differ from it.
        EXPECT_EQ(content == qbtest::readFile(video_), c.whole);
        EXPECT_EQ(s.content.count(id + "/st"), c.whole ? 1u : 0u);
        // 640x360 scaled to a width of 480 gives 360 * 480 / 640 = 270 lines; the thumbnail below
        // keeps the same 16:9 shape at 160x90.
        EXPECT_EQ(frameSize(stream), "480,270\n");
        EXPECT_EQ(jpegSize(device_.download(id + "/tn")), std::make_pair(160, 90));
        // Each transcode reports at least its end.
        int reports = 0;
        for (const std::string& line : log.lines())
            reports += std::regex_match(line, std::regex("IMPORT/8/[0-9]+ of [0-9]+\n"));
        // A lower bound, because the number of reports before the end depends on how fast the
        // transcode runs.
        EXPECT_GE(reports, 2);
    }
}

TEST_F(SendLocalVideo, CancelDuringATranscodeStopsItAndRemovesTheFile) {
    XJImportFileRequest r = request(XJTASK_FLAG_WHOLEFILES);
    // The callback reads the same atomic the send writes its state to, so the cancel falls inside
    // a transcode without any timing in the test.
    r.canceled = [this] { return progressState_.load() == XJTASK_PROGRESS_TRANSCODING; };
    EXPECT_LT(XJClientImportTask__importFile(&r, video_.c_str()), 0);
    DeviceState s = device_.state();
    EXPECT_TRUE(s.named("0", "clip.mp4").empty());
    // The file is created on the device before the transcode begins, so a cancel at this point has
    // something to remove although no byte was uploaded.
    EXPECT_EQ(s.calls.back().method, "removeFile");
    EXPECT_TRUE(s.puts.empty());
}

}  // namespace
