// Live streaming over the real qbhost program (headless, against the cloud double) with the
// ffmpeg and segmenter of the install folder its settings name: a client on loopback plays a 25-s
// video's HLS master with ffmpeg, every answer ending where its framing says; the playlists are
// exact; a segment is H.264 and AAC at the profile's size; the three segments together hold every
// picture once at an even pace; the FLV stream is read by ffprobe; a second video's master removes
// the first's transcode files; and once qbhost has stopped, none of the children it started is
// left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/media/qbhost_share_client.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/testutil.h"

namespace {

// The start of both clients: the share's files URL in `base`, and `listed(names)`, the share's
// names to file ids once it lists all of `names`.
const std::string kLiveStart = std::string(qbhostclient::kSharePrelude) + R"PY(
import os, urllib.error
base += "/files/"
def listed(names):
    try:
        files = json.load(urllib.request.urlopen(base.replace("/files/", "/api/json/listFiles?parentid=0")))["files"]
    except Exception:
        return None
    ids = {f["name"]: f["fileid"] for f in files}
    return ids if all(n in ids for n in names) else None
)PY";

// The client: prints one "name value" line per finding, and "child <pid>" for each process below
// qbhost while the second transcode runs.
const std::string kLiveClient = kLiveStart + R"PY(
out, qbpid = sys.argv[4:6]
ids = until("the listing", lambda: listed(["movie.mp4", "second.mp4"]))
movie = base + ids["movie.mp4"] + "/"
def get(url):
    with urllib.request.urlopen(url, timeout=300) as r:
        return r.headers.get("content-type"), r.read()
kind, master = get(movie + "movie.xxj.als.m3u8")
print("master", kind, master == b"#EXTM3U\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=400000\na.xxj.als.lb.m3u8\n")
kind, playlist = get(movie + "a.xxj.als.lb.m3u8")
print("playlist", playlist == (b"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:1\n"
      b"#EXTINF:10,\na.xxj.als.lb.0_10.ts\n#EXTINF:10,\na.xxj.als.lb.10_10.ts\n"
      b"#EXTINF:5,\na.xxj.als.lb.20_10.ts\n#EXT-X-ENDLIST\n"))
played = subprocess.run(["ffmpeg", "-v", "warning", "-i", movie + "movie.xxj.als.m3u8", "-f", "null",
                         "-"], capture_output=True, timeout=600)
print("play", played.returncode, played.stderr.decode(errors="replace").strip()[:300])
# Every answer ends where its framing says: none is cut by the connection's end.
print("framed", b"ends prematurely" not in played.stderr)
joined = b""
for offset in (0, 10, 20):
    kind, body = get(movie + "a.xxj.als.lb.%d_10.ts" % offset)
    joined += body
    if offset == 0:
        open(out + "/seg0.ts", "wb").write(body)
        print("segment-type", kind)
open(out + "/joined.ts", "wb").write(joined)
def probe(*args):
    return subprocess.run(["ffprobe", "-v", "error"] + list(args), capture_output=True,
                          timeout=300).stdout.decode().split()
print("streams", " ".join(sorted(set(probe("-show_entries", "stream=codec_name,width,height", "-of",
                                       "csv=p=0", out + "/seg0.ts")))))
pts = sorted(int(p.strip(",")) for p in probe("-select_streams", "v", "-show_entries", "packet=pts", "-of",
                                   "csv=p=0", out + "/joined.ts") if p.strip(","))
steps = set(b - a for a, b in zip(pts, pts[1:]))
print("pictures", len(pts), sorted(steps))
print("flv", " ".join(sorted(set(probe("-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                   movie + "movie.xxj.als.flv")))))
def transcodes():
    found = []
    for top, _, names in os.walk(os.path.join(folder, ".xjdata")):
        found += [os.path.join(top, n) for n in names if n.endswith("TS")]
    return found
before = transcodes()
second = base + ids["second.mp4"] + "/"
get(second + "second.xxj.als.m3u8")
after = transcodes()
print("replaced", len(before) == 1 and len(after) == 1 and before != after)
def descendants(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit(): continue
        try:
            fields = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == str(pid):
            kids.append(int(entry))
    return kids + [k for kid in kids for k in descendants(kid)]
# The second transcode and a segment reader of it are running when qbhost is told to stop.
reader = subprocess.Popen(["curl", "-s", "-o", "/dev/null", second + "a.xxj.als.lb.0_10.ts"])
until("the second transcode", lambda: descendants(int(qbpid)), 600)
for pid in descendants(int(qbpid)):
    print("child", pid)
reader.kill()
reader.wait()
)PY";

class LiveOverQbhost : public qbhostclient::ShareTest {
  protected:
    LiveOverQbhost() : ShareTest("qblivehost", "qblivetest") {}

    void SetUp() override {
        // The install folder's ffmpeg notes each start before it runs the built one, so that the
        // test can tell which folder the live stream took its helpers from.
        qbhost_.installHelpers();
        std::filesystem::remove(dir_ / "bin/ffmpeg");
        qbtest::writeFile(dir_ / "bin/ffmpeg",
                          "#!/bin/sh\necho \"$0\" >>'" + (dir_ / "started") + "'\nexec '" +
                              std::filesystem::path(QBHOST_PROGRAM).parent_path().string() +
                              "/ffmpeg' \"$@\"\n");
        std::filesystem::permissions(dir_ / "bin/ffmpeg", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir_ / "out");
        for (auto [name, seconds] : {std::pair{"movie.mp4", "25"}, std::pair{"second.mp4", "20"}})
            qbhostclient::makeClip(dir_ / (std::string("shared/") + name), seconds, 30);
    }
};

TEST_F(LiveOverQbhost, HlsAndFlvPlayAndNothingOutlivesQbhost) {
    qbhost_.start();
    const std::string found = qbhostclient::runClient(qbhost_, kLiveClient, dir_ / "shared",
                                                      {dir_ / "out", std::to_string(qbhost_.pid)});
    for (const char* line :
         {"master application/vnd.apple.mpegurl True", "playlist True", "play 0 ", "framed True",
          "segment-type video/MP2T", "streams aac h264,640,480", "pictures 750 [3000]",
          "flv h264 mp3", "replaced True"})
        EXPECT_NE(found.find(std::string(line)), std::string::npos) << line << "\n"
                                                                    << found << qbhost_.output();
    std::istringstream lines(found);
    std::vector<pid_t> children;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("child ", 0) == 0) children.push_back(pid_t(std::stol(line.substr(6))));
    EXPECT_FALSE(children.empty()) << found;
    // The transcodes ran the install folder's ffmpeg.
    EXPECT_NE(qbtest::readFile(dir_ / "started").find(dir_ / "bin/ffmpeg"), std::string::npos);

    kill(qbhost_.pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = waitpid(qbhost_.pid, &status, WNOHANG) == qbhost_.pid;
        if (!ended) usleep(10000);
    }
    ASSERT_TRUE(ended) << qbhost_.output();
    qbhost_.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qbhost_.output();
    // A killed grandchild (the real ffmpeg below its wrapper) is handed to the machine's init,
    // which may be slow to reap it: ended but not yet reaped counts as ended.
    auto gone = [](pid_t pid) {
        if (kill(pid, 0) != 0) return errno == ESRCH;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
    };
    for (pid_t child : children) EXPECT_TRUE(gone(child)) << "left running: " << child;
    EXPECT_EQ(qbhost_.output().find("ERROR: AddressSanitizer"), std::string::npos)
        << qbhost_.output();
}

}  // namespace

namespace {

// The client of the hostile files: prints one "name value" line per finding.
const std::string kHostileClient = kLiveStart + R"PY(
service = services[0]["serviceid"]
names = ["movie.mp4", "titled.mp4", "dash.mp4", "hls.mp4", "concat.mp4"]
ids = until("the listing", lambda: listed(names))
def call(url, data=None, method="GET"):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=data, method=method),
                                    timeout=300) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
# A manifest saved as a video names a video outside the share: nothing of it comes back.
for name in ("dash.mp4", "hls.mp4", "concat.mp4"):
    url = base + ids[name] + "/"
    master = call(url + "x.xxj.als.m3u8")
    whole = call(url + "a.xxj.als.xx.ts")
    print("manifest", name, master[0] != 200 and whole[0] != 200 and not whole[1])
# A tag holding a newline and a "Duration:" line is no duration: the playlist is the video's.
url = base + ids["titled.mp4"] + "/"
call(url + "x.xxj.als.m3u8")
status, playlist = call(url + "a.xxj.als.lb.m3u8")
print("tagged", status, playlist.count(b"#EXTINF:"))
# A segment past the longest video is no segment.
url = base + ids["movie.mp4"] + "/"
call(url + "x.xxj.als.m3u8")
print("overflow", call(url + "a.xxj.als.lb.0_2147483647.ts")[0])
# An uploaded stored stream resource is not cut by the segmenter as if the engine made it.
pmt = bytes([0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 23, 0x00, 0x01, 0xC1, 0x00, 0x00,
             0xE1, 0x00, 0xFF, 0xFF, 0x1B, 0xE1, 0x00, 0xF0, 0x00])
pat = bytes([0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
             0x00, 0x01, 0xF0, 0x00, 0, 0, 0, 0])
crafted = (pat + b"\xff" * (188 - len(pat)) + pmt + b"\xff" * (188 - len(pmt))) * 20
print("put", call(base + "x/%s/%s/st" % (service, ids["movie.mp4"]), crafted, "PUT")[0])
status, body = call(base + "XXJST-" + ids["movie.mp4"] + "/a.xxj.als.ao.0_10.ts")
print("stored", status != 200 and not body)
# Another share that goes leaves this one's live stream running.
other = os.path.join(os.path.dirname(folder), "other")
a = control("addService?name=Other&path=" + urllib.parse.quote(other, safe=""))
others = [s["serviceid"] for s in json.loads(control("listServices"))["services"]
          if s["serviceid"] != service]
print("other", len(others), '"error"' not in a)
call(url + "x.xxj.als.m3u8")
control("removeService?serviceid=" + others[0])
status, body = call(url + "a.xxj.als.lb.0_10.ts")
print("kept", status, len(body) > 0)
print("alive", call(url + "x.xxj.als.m3u8")[0])
)PY";

class LiveHostileOverQbhost : public qbhostclient::ShareTest {
  protected:
    LiveHostileOverQbhost() : ShareTest("qblivehostile", "qblivehostile") {}

    void SetUp() override {
        qbhost_.installHelpers();
        std::filesystem::create_directories(dir_ / "outside");
        std::filesystem::create_directories(dir_ / "other");
        const std::string secret = dir_ / "outside/secret.mp4";
        qbhostclient::makeClip(secret, "5", 30);
        qbhostclient::makeClip(dir_ / "shared/movie.mp4", "25", 30);
        qbhostclient::makeClip(
            dir_ / "shared/titled.mp4", "25", 30,
            {"-metadata", "title=x\n  Duration: 40:00:00.00, start: 0.000000, bitrate: 1 kb/s"});
        qbtest::writeFile(
            dir_ / "shared/dash.mp4",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<MPD "
            "xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
            "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
            "mediaPresentationDuration=\"PT5S\" minBufferTime=\"PT1S\">\n<Period><AdaptationSet "
            "mimeType=\"video/mp4\"><Representation id=\"1\" "
            "bandwidth=\"100000\">\n<BaseURL>file://" +
                secret +
                "</BaseURL><SegmentBase/></Representation></AdaptationSet></Period></MPD>\n");
        qbtest::writeFile(dir_ / "shared/hls.mp4",
                          "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          "#EXTINF:5.0,\n" +
                              secret + "\n#EXT-X-ENDLIST\n");
        qbtest::writeFile(dir_ / "shared/concat.mp4",
                          "ffconcat version 1.0\nfile 'file:" + secret + "'\n");
    }
};

// Files of a share that try to make the live stream read elsewhere, lie about their length, or
// pass for the engine's own output, and a segment name past any video: each gets a refusal
// (and the log says why), never another file's bytes, a giant playlist or a crash. Another share
// removed meanwhile leaves the stream running.
TEST_F(LiveHostileOverQbhost, ManifestsForgedTagsAndUploadsAreRefused) {
    qbhost_.start();
    const std::string found = qbhostclient::runClient(qbhost_, kHostileClient, dir_ / "shared");
    for (const char* line :
         {"manifest dash.mp4 True", "manifest hls.mp4 True", "manifest concat.mp4 True",
          "tagged 200 3\n", "overflow 404", "put 200", "stored True", "other 1 True",
          "kept 200 True", "alive 200"})
        EXPECT_NE(found.find(line), std::string::npos) << line << "\n" << found << qbhost_.output();
    const std::string log = qbtest::readFile(dir_ / "data/Quillbox/qbhost.log");
    for (const char* line : {"Not a video the live stream reads", "No such live stream segment",
                             "is a stored resource, not a live transcode's"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(qbhost_.output().find("ERROR: AddressSanitizer"), std::string::npos)
        << qbhost_.output();
    EXPECT_EQ(qbhost_.output().find("runtime error"), std::string::npos) << qbhost_.output();
}

}  // namespace
