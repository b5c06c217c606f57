// The segmenter program on MPEG-TS files that ffmpeg makes here (a keyframe every 2 s): windows
// start on keyframes, consecutive windows hold every packet of the file exactly once (so their
// concatenation has no timestamp gap), the audio-only mode, a file that grows while it is read,
// and inputs it must refuse with a reason and an exit code instead of a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

// Starts the segmenter as a child process, captures its standard output as the segment and judges
// it by exit code, error text and the packets ffprobe finds in it. One source clip is made and
// probed once for the suite; the tests read it and write their variants into a folder of their
// own. Expected times are offsets from the clip's first video timestamp, so they follow from its
// fixed 2 s keyframe spacing. Most runs go through runSeg, which waits for the program to end; the
// growing-file test spawns it directly because it must append while the program runs.
extern char** environ;

namespace qbvsegtest {

using qbtest::readFile;
using qbtest::runChild;
using qbtest::TempDir;
using qbtest::writeFile;

struct SegRun {
    // The value also stays -1 when the program could not be started, because runSeg then returns
    // this struct untouched.
    int exitCode = -1;  // -1: ended by a signal
    std::string out, err;
};

// Runs qbvseg with the arguments; its output and error output go through files.
SegRun runSeg(const TempDir& dir, const std::vector<std::string>& args) {
    // Both names are the same for every run in a folder and are truncated on opening, so a run
    // overwrites the files of the one before; the results are copied into strings before
    // returning.
    const std::string outPath = dir / "seg.out", errPath = dir / "seg.err";
    std::vector<std::string> all = {QBVSEG_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer to the strings in `all`, which must not be changed or resized until the
    // spawn is done. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child as descriptors 1 and 2, so the test's own output is left
    // alone and a large segment cannot block on a full pipe.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    SegRun run;
    // The path is used as given, without a search of PATH. A failure comes back as the return
    // value, not through errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    // Without this return, waitpid could be called with pid still -1, which means any child of the
    // test process.
    if (rc != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status is meaningful only after a normal exit, so an end by a signal is kept apart
    // as -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

struct Packet {
    std::string type;  // "video", "audio"
    long long pts;
    bool key;
    // Orders by type, then by timestamp, so audio sorts before video. The key flag takes no part
    // in the order, but equality compares it, so a packet whose keyframe mark changed still counts
    // as different.
    bool operator<(const Packet& o) const { return type != o.type ? type < o.type : pts < o.pts; }
    bool operator==(const Packet& o) const {
        return type == o.type && pts == o.pts && key == o.key;
    }
};

// The packets ffprobe reads from a file, in file order.
std::vector<Packet> probePackets(const std::string& path) {
    // Each packet comes as one line without a section name, for example "video,126000,K__": type,
    // timestamp in 90 kHz ticks and flags, where K marks a keyframe.
    std::istringstream in(runChild({"ffprobe", "-v", "error", "-show_entries",
                                    "packet=codec_type,pts,flags", "-of", "csv=p=0", path}));
    std::vector<Packet> packets;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string type, pts, flags;
        // Lines with fewer than three fields, such as blank ones, are skipped before the timestamp
        // is converted to a number.
        if (!std::getline(fields, type, ',') || !std::getline(fields, pts, ',') ||
            !std::getline(fields, flags, ','))
            continue;
        if (type != "video" && type != "audio") continue;
        packets.push_back({type, std::stoll(pts), flags.find('K') != std::string::npos});
    }
    return packets;
}

// Keeps the file order, so front() of the result is the first packet of that type in the file.
std::vector<Packet> ofType(const std::vector<Packet>& packets, const std::string& type) {
    std::vector<Packet> out;
    for (const Packet& p : packets)
        if (p.type == type) out.push_back(p);
    return out;
}

// The clip and its packet list are static and shared by the tests, so no test may alter them; dir_
// belongs to the single test, since the framework builds a new fixture object for each.
class Qbvseg : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A largest and smallest keyframe distance of 60 pictures, with scene-cut detection off,
        // puts keyframes exactly 60 / 30 = 2 s apart: at 0, 2, 4, 6, 8 and 10 s. The expected
        // seconds in the tests depend on this.
        source_ = new TempDir("qbvseg");
        // 12 s at 30 fps with a keyframe every 2 s, and an AAC tone.
        runChild({"ffmpeg",
                  "-v",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=s=160x120:r=30:d=12",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=frequency=440:duration=12",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-g",
                  "60",
                  "-keyint_min",
                  "60",
                  "-sc_threshold",
                  "0",
                  "-c:a",
                  "aac",
                  "-b:a",
                  "32k",
                  "-f",
                  "mpegts",
                  *source_ / "in.ts"});
        all_ = new std::vector<Packet>(probePackets(*source_ / "in.ts"));
    }
    static void TearDownTestSuite() {
        delete all_;
        delete source_;
    }
    std::string input() const { return *source_ / "in.ts"; }
    // The clip's timestamps need not begin at zero, so the tests add their seconds to this value.
    long long firstVideoPts() const { return ofType(*all_, "video").front().pts; }
    // Writes the run's segment into the test's folder and answers its packets.
    std::vector<Packet> segmentPackets(const SegRun& run, const std::string& name) {
        writeFile(dir_ / name, run.out);
        return probePackets(dir_ / name);
    }

    // Pointers let the clip be made in SetUpTestSuite, when the framework is running, and its
    // folder be removed in TearDownTestSuite.
    static TempDir* source_;
    static std::vector<Packet>* all_;
    TempDir dir_{"qbvseg_case"};
};
TempDir* Qbvseg::source_ = nullptr;
std::vector<Packet>* Qbvseg::all_ = nullptr;

TEST_F(Qbvseg, WindowsStartOnTheFirstKeyframeAtOrAfterTheirStart) {
    // 12 s at 30 pictures a second are 360 video packets before any audio is counted, so a smaller
    // total means the clip was not made or not read.
    ASSERT_GT(all_->size(), 300u);
    struct Case {
        const char* start;
        const char* length;
        int firstKeySecond;  // from the first picture
        int endSecond;       // the next window's first keyframe
    };
    // Both ends of a window move up to the next keyframe. Start 3 with length 4 asks for 3 to 7 s:
    // the first keyframe from 3 on is at 4, and the first from 7 on is at 8. Start 5 with length 2
    // also ends at 7, so it holds 6 to 8.
    const Case cases[] = {{"0", "4", 0, 4}, {"4", "4", 4, 8}, {"3", "4", 4, 8}, {"5", "2", 6, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("-s ") + c.start + " -t " + c.length);
        const SegRun run =
            runSeg(dir_, {"-i", input(), "-f", "mpegts", "-s", c.start, "-t", c.length});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Packet> video = ofType(segmentPackets(run, "w.ts"), "video");
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().key);
        // MPEG-TS timestamps run at 90 kHz, so a window starting at 4 s must begin 360000 ticks
        // after the first picture.
        EXPECT_EQ(video.front().pts, firstVideoPts() + c.firstKeySecond * 90000LL);
        // The end is exclusive, because the keyframe at that second opens the following window.
        for (const Packet& p : video) EXPECT_LT(p.pts, firstVideoPts() + c.endSecond * 90000LL);
    }
}

TEST_F(Qbvseg, ConsecutiveWindowsHoldEveryPacketOnceAndPlayConcatenated) {
    struct Case {
        std::vector<std::string> mode;
        // An empty string is tested by its first character below, and then the whole packet list
        // is expected.
        const char* kept;  // "" both types
    };
    const Case cases[] = {{{}, ""}, {{"-a"}, "audio"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.empty() ? "audio and video" : "audio only");
        std::vector<Packet> joined;
        std::string concatenated;
        for (const char* start : {"0", "4", "8"}) {
            std::vector<std::string> args = {"-i", input(), "-f", "mpegts", "-s", start};
            // The last window gets no length and so runs to the end of the file; the three
            // together cover 0 to 4 s, 4 to 8 s and 8 s onwards.
            if (std::string(start) != "8") args.insert(args.end(), {"-t", "4"});
            args.insert(args.end(), c.mode.begin(), c.mode.end());
            const SegRun run = runSeg(dir_, args);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const std::vector<Packet> packets = segmentPackets(run, "c.ts");
            ASSERT_FALSE(packets.empty()) << start;
            joined.insert(joined.end(), packets.begin(), packets.end());
            concatenated += run.out;
        }
        std::vector<Packet> expected = *c.kept ? ofType(*all_, c.kept) : *all_;
        // Sorting both lists makes the comparison independent of how audio and video are
        // interleaved. A packet that is missing, or present in two windows, still makes them
        // differ.
        std::sort(expected.begin(), expected.end());
        std::sort(joined.begin(), joined.end());
        // Checked apart from the equality below because it prints both counts, which shows whether
        // packets were lost or doubled.
        EXPECT_EQ(joined.size(), expected.size());
        EXPECT_TRUE(joined == expected) << "packets lost, doubled or moved between windows";
        writeFile(dir_ / "all.ts", concatenated);
        runChild({"ffmpeg", "-v", "error", "-i", dir_ / "all.ts", "-f", "null", "-"});
        if (*c.kept) {
            // A video stream that is declared in the tables but has no packets would pass the
            // packet comparison, so the stream list is checked as well.
            const std::string streams =
                runChild({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "csv=p=0", dir_ / "all.ts"});
            EXPECT_EQ(streams.find("video"), std::string::npos) << streams;
        }
    }
}

TEST_F(Qbvseg, GrowingFileIsFollowedUntilItsMarker) {
    const std::string whole = readFile(input());
    const std::string growing = dir_ / "live.ts";
    // 30000 bytes are 159 whole packets of 188 bytes and 108 bytes of the next, so the reader
    // first meets an end inside a packet.
    writeFile(growing, whole.substr(0, 30000));
    // The segmenter reads the file while the test appends to it in chunks; whatever the timing,
    // it must write what it writes for the complete file.
    const std::string outPath = dir_ / "live.out";
    // Apart from the input path, -F is the one difference from the comparison run at the end of
    // this test. runSeg does not fit here, since it returns only after the program has ended.
    std::vector<std::string> args = {QBVSEG_PROGRAM, "-i", growing, "-f", "mpegts",
                                     "-F",           "-s", "4",     "-t", "4"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    {
        // The inner block closes the stream before the marker is written, so all the data is in
        // the file by then.
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        // 7001 is 37 packets and 45 bytes, so the cut moves through the packet from chunk to
        // chunk. The last chunk is shorter, as substr stops at the end of the string.
        for (size_t at = 30000; at < whole.size(); at += 7001) {
            out << whole.substr(at, 7001) << std::flush;
            usleep(2000);  // gives the reader a chance to reach the end between chunks
        }
    }
    // The marker is an empty file named after the input with "-DONE" added. Writing it before the
    // last chunk could let the reader finish early.
    writeFile(growing + "-DONE", "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const SegRun complete = runSeg(dir_, {"-i", input(), "-f", "mpegts", "-s", "4", "-t", "4"});
    ASSERT_EQ(complete.exitCode, 0);
    EXPECT_TRUE(readFile(outPath) == complete.out) << "the followed segment differs";
}

TEST_F(Qbvseg, BadInputsAndOptionsAreRefusedWithAReason) {
    const std::string whole = readFile(input());
    std::string garbage(5000, '\0');
    // A fixed formula gives the same bytes on every run. The values repeat every 251 bytes and
    // each occurs once in that span, so a sync byte 0x47 is never followed by another 188 bytes
    // later.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919 + 13) % 251);
    // Of 40 packets, the one at index 30 loses its sync byte, so the reader gets through 30 good
    // packets before it meets the damage.
    std::string desynced = whole.substr(0, 188 * 40);
    desynced[188 * 30] = 'x';
    writeFile(dir_ / "garbage.ts", garbage);
    writeFile(dir_ / "empty.ts", "");
    // 20077 bytes are 106 whole packets and 149 bytes of another. The file ends before the
    // keyframe at 8 s but still holds the window from 0 to 4 s, which the end of the test relies
    // on.
    writeFile(dir_ / "cut.ts", whole.substr(0, 20000 + 77));
    writeFile(dir_ / "desync.ts", desynced);
    // The muxer's first packets are its service table, PAT and PMT.
    writeFile(dir_ / "no_pmt.ts", whole.substr(0, 188 * 2));
    // Three packets include the PMT, so streams are known but no media follows; the two packets
    // above stop just before it. The two files therefore give different reasons.
    writeFile(dir_ / "tables_only.ts", whole.substr(0, 188 * 3));
    struct Case {
        std::vector<std::string> args;
        // 1 is expected when the input file is at fault, including a missing one, and 2 when the
        // command line is.
        int exitCode;
        const char* reason;
    };
    const std::string d = dir_.path();
    const Case cases[] = {
        {{"-i", d + "/garbage.ts", "-f", "mpegts"}, 1, "not an MPEG-TS stream"},
        {{"-i", d + "/empty.ts", "-f", "mpegts"}, 1, "no program tables"},
        {{"-i", d + "/cut.ts", "-f", "mpegts", "-s", "8", "-t", "4"},
         1,
         "no keyframe at or after 8 s"},
        {{"-i", d + "/desync.ts", "-f", "mpegts", "-s", "8"}, 1, "lost packet sync"},
        {{"-i", d + "/no_pmt.ts", "-f", "mpegts"}, 1, "no audio or video stream"},
        {{"-i", d + "/tables_only.ts", "-f", "mpegts"}, 1, "no timestamped packet"},
        {{"-i", d + "/missing.ts", "-f", "mpegts"}, 1, "cannot open"},
        {{"-i", input(), "-f", "flv"}, 2, "only the format \"mpegts\""},
        {{"-i", input()}, 2, "no output format"},
        {{"-f", "mpegts"}, 2, "no input file"},
        {{"-i", input(), "-f", "mpegts", "-t", "4s"}, 2, "whole number of seconds"},
        {{"-i", input(), "-f", "mpegts", "-s", "-4"}, 2, "whole number of seconds"},
        {{"-i", input(), "-f", "mpegts", "-x"}, 2, "unknown or incomplete option '-x'"},
        {{"-i", input(), "-f", "mpegts", "-s"}, 2, "unknown or incomplete option '-s'"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const SegRun run = runSeg(dir_, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The reason needs to be only a part of the error output, so other text around it does not
        // matter.
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    // A truncated file still gives the windows it holds whole.
    const SegRun first = runSeg(dir_, {"-i", d + "/cut.ts", "-f", "mpegts", "-t", "4"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_FALSE(first.out.empty());
}

// A program map table is read within its section and its packet: one whose program descriptors,
// stream entry or entry descriptors claim more than the section holds is skipped with a line on
// standard error, and the next good one is used; the first segment comes out as from the file.
TEST_F(Qbvseg, MalformedProgramTablesAreSkipped) {
    const std::string whole = readFile(input());
    // The muxer's first packets are its service table, PAT and PMT; the PAT names the PMT's pid.
    const uint8_t* pat = reinterpret_cast<const uint8_t*>(whole.data()) + 188;
    // The byte after the 4-byte packet header says how many bytes to skip before the section
    // starts. This holds because the PAT packet has no adaptation field.
    const uint8_t* patSection = pat + 5 + pat[4];
    // The first program entry starts at byte 8 of the section, with its pid in bytes 10 and 11.
    // The top three bits are reserved and masked off: 0xF0 0x00 gives 0x1000.
    const int pmtPid = ((patSection[10] & 0x1F) << 8) | patSection[11];
    // A PMT packet of that pid: section_length, program_info_length and the bytes after them.
    auto pmt = [&](int sectionLength, int infoLength, const std::string& entries) {
        // The packet starts as 188 bytes of 0xff, and both replacements below keep its length.
        // Whatever follows the entries stays 0xff, with no checksum computed.
        std::string p(188, '\xff');
        // 17 bytes: the 4-byte packet header, the pointer byte and 12 bytes of section up to
        // program_info_length. section_length counts what follows it, which is 9 fixed bytes, the
        // entries and a 4-byte checksum, so one plain 5-byte entry would need 9 + 5 + 4 = 18.
        const uint8_t head[] = {0x47,
                                uint8_t(0x40 | (pmtPid >> 8)),
                                uint8_t(pmtPid & 0xFF),
                                0x10,
                                0x00,
                                0x02,
                                uint8_t(0xB0 | (sectionLength >> 8)),
                                uint8_t(sectionLength & 0xFF),
                                0x00,
                                0x01,
                                0xC1,
                                0x00,
                                0x00,
                                0xE1,
                                0x00,
                                uint8_t(0xF0 | (infoLength >> 8)),
                                uint8_t(infoLength & 0xFF)};
        p.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
        p.replace(sizeof head, entries.size(), entries);
        return p;
    };
    // One H.264 entry on pid 0x100 with `esInfo` bytes of descriptors claimed.
    auto entry = [](int esInfo) {
        // The bytes are listed one by one because a string literal would end at the zero byte.
        return std::string{'\x1b', '\xe1', '\x00', char(0xF0 | (esInfo >> 8)), char(esInfo & 0xFF)};
    };
    struct Case {
        const char* what;
        std::string packet;
        // Null where no particular message is expected; the run must then still fail for want of a
        // stream.
        const char* reason;
    };
    // Taking 13 from section_length leaves the room for descriptors and entries. 23 leaves 10
    // bytes against 4095 claimed, 22 leaves 4 after the entry's own 5, and 16 leaves 3, too few
    // for an entry. 0x3FF is 1023 bytes, more than a packet holds.
    const Case cases[] = {
        {"program descriptors of 4095 bytes", pmt(23, 0xFFF, entry(0)), "descriptors pass its end"},
        {"entry descriptors of 4095 bytes", pmt(22, 0, entry(0xFFF)),
         "stream entry passes its end"},
        {"a cut stream entry", pmt(16, 0, entry(0)), "cut stream entry"},
        {"a section longer than its packet", pmt(0x3FF, 0xFFF, entry(0)), nullptr},
    };
    const std::string d = dir_.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Here the bad table is the only PMT, so the run must fail. In the second file it stands
        // right before the original PMT, so the run must get past it.
        writeFile(dir_ / "alone.ts", whole.substr(0, 188 * 2) + c.packet);
        writeFile(dir_ / "first.ts", whole.substr(0, 188 * 2) + c.packet + whole.substr(188 * 2));
        for (const char* audio : {"", "-a"}) {
            std::vector<std::string> args = {"-i", d + "/alone.ts", "-f", "mpegts", "-t", "2"};
            // The empty string stands for the normal mode and is not passed on, since it would
            // reach the program as an empty argument.
            if (*audio) args.push_back(audio);
            const SegRun alone = runSeg(dir_, args);
            EXPECT_EQ(alone.exitCode, 1) << alone.err;
            EXPECT_NE(alone.err.find("no audio"), std::string::npos) << alone.err;
            if (c.reason) {
                EXPECT_NE(alone.err.find(c.reason), std::string::npos) << alone.err;
            }
            // Replaces just the path after -i, so both runs use the same options.
            args[1] = d + "/first.ts";
            const SegRun first = runSeg(dir_, args);
            EXPECT_EQ(first.exitCode, 0) << first.err;
            std::vector<std::string> plain = {"-i", input(), "-f", "mpegts", "-t", "2"};
            if (*audio) plain.push_back(audio);
            const SegRun expected = runSeg(dir_, plain);
            EXPECT_EQ(first.out.size(), expected.out.size());
        }
    }
}

}  // namespace qbvsegtest
