// qbmirror as a real child process: its options give their exact texts and exit codes; a tree is
// mirrored into a second engine (checked by an independent python checker) and a second run
// sends nothing; uploads cut by connection resets are retried to the end (device double); a stop
// signal ends the run with "FINISHED." and exit 1 and nothing goes out afterwards; the valtoken
// never reaches the output or the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"
#include "tests/support/qbhostchild.h"
#include "tests/support/secondengine.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace {

const char kToken[] = "mirror-tok-5d1e77a0";
// Device ids of the target are 26 characters long.
const char kDevice[] = "qbmirrortestdevice00000001";

// qbmirror started with `args`, `input` on its standard input, its output and error output read
// by a thread of its own. Settings come only from the arguments: the registry and data folders
// point into `home`.
class MirrorChild {
  public:
    MirrorChild(const std::vector<std::string>& args, const std::string& input,
                const std::string& home) {
        int out[2], in[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> envText = {"XDG_CONFIG_HOME=" + home + "/config",
                                            "XDG_DATA_HOME=" + home + "/data"};
        for (char** e = environ; *e; ++e) envText.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = {QBMIRROR_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        if (!input.empty()) {
            EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
        }
        close(in[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buf, size_t(n));
                cond_.notify_all();
            }
            close(fd);
        });
    }
    ~MirrorChild() {
        if (pid_ > 0 && code_ == -1) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    // The exit code (-1 for a death by signal).
    int wait() {
        int status = 0;
        if (pid_ > 0 && code_ == -1 && waitpid(pid_, &status, 0) == pid_)
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (reader_.joinable()) reader_.join();
        return code_;
    }
    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

  private:
    pid_t pid_ = -1;
    int code_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::string output_;
};

struct Outcome {
    int code;
    std::string output;
};

Outcome runMirror(const std::vector<std::string>& args, const std::string& home,
                  const std::string& input = "") {
    MirrorChild child(args, input, home);
    int code = child.wait();
    return {code, child.output()};
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
}

std::string usage() {
    return "Usage:\n"
           "  qbmirror [options] <srcpath> qb://<deviceid>:<serviceid>:<parentid>/path\n"
           "\n"
           "Where options include\n"
           "  --help           Displays this page\n"
           "  --version        Displays full version and exits\n"
           "  --ver            Displays numeric version and exits\n"
           "  --build-date     Displays date and time of build and exits\n"
           "  --compiler       Displays compiler used for build and exits\n"
           "  --valtoken <v>   Specifies a validation token <v> used to authenticate\n"
           "  --lan-only       Only perform sync if destination apiurl is available\n"
           "  --want-rootdir   Use last component of source path for destination root\n"
           "\n";
}

// Dates every entry under `root` 30 hours back.
void ageTree(const std::string& root) {
    namespace fs = std::filesystem;
    for (auto& entry : fs::recursive_directory_iterator(root))
        fs::last_write_time(entry.path(),
                            fs::file_time_type::clock::now() - std::chrono::hours(30));
}

// ---- against the device double -----------------------------------------------------------------

class QBMirrorOnDevice : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(device_.port(), 0); }

    std::string svcurl() const {
        return "svcurl=http://127.0.0.1:" + std::to_string(device_.port()) + "/svc/api";
    }
    std::string target(const std::string& parent = "0") const {
        return std::string("qb://") + kDevice + ":svc1:" + parent;
    }
    void control(const std::string& json) {
        ASSERT_EQ(nettest::httpExchange(device_.port(), "POST", "/__control", {}, json).status, 200)
            << json;
    }
    std::string state() { return nettest::httpExchange(device_.port(), "GET", "/__control").body; }
    int count(const std::string& text) {
        std::string s = state();
        int n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }
    int puts() { return count("\"path\": \"/svc/files/"); }
    int creates() { return count("\"method\": \"createFile\""); }

    qbtest::ChildPeer device_{{"python3", "-u", qbtest::fixturePath("device.py")}};
    qbtest::TempDir home_{"qbmirror_home"};
};

TEST_F(QBMirrorOnDevice, EachOptionGivesItsTextAndExitCode) {
    const std::string src = home_.path();
    control(
        R"({"answers": {"getService": {"service": {"onlan": "0", "apiurl": "http://127.0.0.1:1/svc/api"}}}})");
    const std::string d25(25, 'd'), d27(27, 'd');
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output;  // the whole output, or with `ends` its last lines
        bool ends;
    };
    const std::string notLocal = std::string("ERROR: {  \"qbmirror_ecode\": \"1\",  ") +
                                 "\"qbmirror_einfostr\": \"Service Not Local: " + kDevice +
                                 ":svc1\"}\nFINISHED.\n";
    const Case cases[] = {
        {{}, 1, "VALTOKEN required!\n" + usage(), false},
        {{"--valtoken"}, 1, "VALTOKEN required!\n" + usage(), false},
        {{src, target(), "--valtoken", kToken}, 1, "VALTOKEN required!\n" + usage(), false},
        {{svcurl(), src, target()}, 1, "VALTOKEN required!\n" + usage(), false},
        {{"--valtoken", kToken, src, "qb://" + d25 + ":svc1:0"}, 1, usage(), false},
        {{"--valtoken", kToken, src, "qb://" + d27 + ":svc1:0"}, 1, usage(), false},
        {{"--valtoken", kToken, src, std::string("qb://") + kDevice + ":svc1:"}, 1, usage(), false},
        {{"--valtoken", kToken, src, std::string("qb://") + kDevice + "::0"}, 1, usage(), false},
        {{"--valtoken", kToken, src}, 1, usage(), false},
        {{"--ver"}, 0, "4.5.5.26\n", false},
        {{"--version"}, 0, "WIN32 RARAZUV - 4.5.5.26\n", false},
        {{"--sku"}, 0, "RARAZUV\n", false},
        {{"--build-date"}, 0, "Feb 11 2015 15:07:09\n", false},
        {{"--help"}, 0, usage(), false},
        {{"-h"}, 0, usage(), false},
        {{"-?"}, 0, usage(), false},
        {{"--valtoken", kToken, "--ver"}, 0, "4.5.5.26\n", false},
        {{"--lan-only", "--valtoken", kToken, svcurl(), src, target()}, 1, notLocal, true},
        {{"--valtoken", kToken, svcurl(), src + "/missing", target()},
         1,
         "ERROR: Failed to stat source path '" + src + "/missing': -3\nFINISHED.\n",
         true},
        {{"--valtoken", kToken, svcurl(), src, target("nosuchid")},
         1,
         "ERROR: Failed to lookup target parent ID: nosuchid\nFINISHED.\n",
         true},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        Outcome o = runMirror(c.args, home_.path());
        EXPECT_EQ(o.code, c.code) << label << "\n" << o.output;
        if (c.ends) {
            ASSERT_GE(o.output.size(), c.output.size()) << label;
            EXPECT_EQ(o.output.substr(o.output.size() - c.output.size()), c.output) << label;
            EXPECT_NE(o.output.find("VALTOKEN: XXXXXXXXXXXX\n"), std::string::npos) << label;
        } else {
            EXPECT_EQ(o.output, c.output) << label;
        }
        EXPECT_EQ(o.output.find(kToken), std::string::npos) << label;
    }
}

TEST_F(QBMirrorOnDevice, ResetsOnTheFirstTwoPutsStillEndComplete) {
    qbtest::TempDir src{"qbmirror_src"};
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);
    qbtest::writeFile(src / "one.bin", big);
    qbtest::writeFile(src / "two.bin", big.substr(1000));
    control(R"({"resetputs": 2})");
    const std::vector<std::string> args = {
        "--valtoken", kToken,  svcurl(), "logtofile=1", "userdir=" + home_.path(),
        src.path(),   target()};
    Outcome first = runMirror(args, home_.path());
    EXPECT_EQ(first.code, 0) << first.output;
    EXPECT_EQ(lastLine(first.output), "FINISHED.");
    EXPECT_TRUE(linesStarting(first.output, "ERROR: ").empty()) << first.output;
    EXPECT_EQ(puts(), 4) << "two cut, two whole";
    const std::string s = state();
    EXPECT_NE(s.find(": " + std::to_string(big.size())), std::string::npos) << s;
    EXPECT_NE(s.find(": " + std::to_string(big.size() - 1000)), std::string::npos) << s;
    const std::string log = qbtest::readFile(home_ / "qbmirror.log");
    EXPECT_NE(log.find("Retry [1/10] sync fs item in 500ms"), std::string::npos) << log;
    EXPECT_NE(log.find("Retry [2/10] sync fs item in 1000ms"), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos);

    // Nothing changed: the second run creates and sends nothing and ends at 100%.
    const int putsBefore = puts(), createsBefore = creates();
    Outcome second = runMirror(args, home_.path());
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_EQ(puts(), putsBefore);
    EXPECT_EQ(creates(), createsBefore);
    auto progress = linesStarting(second.output, "PROG-SYNC: ");
    ASSERT_FALSE(progress.empty()) << second.output;
    EXPECT_EQ(progress.back().rfind("PROG-SYNC: 100% ", 0), 0u) << progress.back();
}

TEST_F(QBMirrorOnDevice, AStopSignalEndsTheRunAndNothingIsSentAfterwards) {
    qbtest::TempDir src{"qbmirror_src"};
    const std::string body(256 << 10, 'q');
    for (int i = 0; i < 200; ++i) qbtest::writeFile(src / ("f" + std::to_string(i)), body);
    MirrorChild child({"--valtoken", "-", svcurl(), src.path(), target()},
                      std::string(kToken) + "\n", home_.path());
    // Bounded: the first upload has begun once the double has seen a PUT.
    for (int i = 0; i < 3000 && puts() == 0; ++i) usleep(10000);
    ASSERT_GT(puts(), 0) << child.output();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 1) << child.output();
    const std::string out = child.output();
    EXPECT_NE(out.find("SIGNAL - 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Stop signal (2) in qbmirror__"), std::string::npos) << out;
    EXPECT_EQ(lastLine(out), "FINISHED.");
    EXPECT_LT(puts(), 200);
    EXPECT_EQ(out.find(kToken), std::string::npos);
    const int putsAtEnd = puts(), callsAtEnd = count("\"method\": ");
    sleep(1);
    EXPECT_EQ(puts(), putsAtEnd);
    EXPECT_EQ(count("\"method\": "), callsAtEnd);
}

// The double's calls as "method" lines (a lookup by name as "getFile filename"), then each
// file's content length as "length N" lines.
std::vector<std::string> callsAndLengths(int port) {
    const std::string state = nettest::httpExchange(port, "GET", "/__control").body;
    return qbtest::runPython(R"(
import json, sys
state = json.load(sys.stdin)
for call in state["calls"]:
    print(call["method"] + (" filename" if "filename" in call["args"] and
                            call["method"] == "getFile" else ""))
for length in sorted(state["content"].values()):
    print("length", length)
)",
                             state);
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// The unchanged names of a second run are decided from one listing of each folder, pages
// included, and not by a lookup per name, odd names too; two local names that differ only in
// their Unicode form stay two remote files, each looked up by its own bytes.
TEST_F(QBMirrorOnDevice, ASecondRunDecidesFromTheFolderListings) {
    namespace fs = std::filesystem;
    qbtest::TempDir src{"qbmirror_src"};
    fs::create_directories(src / "many/sub");
    const int kMany = 120;  // more than two pages of the listing
    for (int i = 0; i < kMany; ++i)
        qbtest::writeFile(src / ("many/f" + std::to_string(i) + ".txt"), "x");
    qbtest::writeFile(src / "many/sub/one.txt", "one");
    qbtest::writeFile(src / "caf\xc3\xa9.txt", "composed");
    qbtest::writeFile(src / "cafe\xcc\x81.txt", "decomposed, longer");
    const std::vector<std::string> oddNames = {
        "sp ace.txt",    "per%25cent",  "hash#?q.txt",           "amp&lt;&.txt",
        "quote\"s'.txt", "back\\slash", "emoji\xf0\x9f\x98\x80", std::string(200, 'L')};
    for (const std::string& name : oddNames) qbtest::writeFile(src / ("many/sub/" + name), name);
    ageTree(src.path());
    const std::vector<std::string> args = {"--valtoken", kToken, svcurl(), src.path(), target()};

    Outcome first = runMirror(args, home_.path());
    EXPECT_EQ(first.code, 0) << first.output;
    EXPECT_TRUE(linesStarting(first.output, "ERROR: ").empty()) << first.output;
    EXPECT_TRUE(linesStarting(first.output, "WARNING: SYNC").empty()) << first.output;
    const std::vector<std::string> before = callsAndLengths(device_.port());
    const size_t files = size_t(kMany) + 3 + oddNames.size(), folders = 2;
    EXPECT_EQ(countOf(before, "createFile"), files + folders);
    EXPECT_EQ(countOf(before, "length " + std::to_string(strlen("composed"))), 1u);
    EXPECT_EQ(countOf(before, "length " + std::to_string(strlen("decomposed, longer"))), 1u);

    const int putsBefore = puts();
    Outcome second = runMirror(args, home_.path());
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_NE(second.output.find("SKIPPED FILE COUNT: " + std::to_string(files) + "\n"),
              std::string::npos)
        << second.output;
    const std::vector<std::string> after = callsAndLengths(device_.port());
    struct Expected {
        const char* call;
        size_t count;
    };
    const Expected expected[] = {{"createFile", 0}, {"updateFile", 0}, {"getFile filename", 2}};
    for (const Expected& e : expected)
        EXPECT_EQ(countOf(after, e.call) - countOf(before, e.call), e.count) << e.call;
    EXPECT_EQ(puts(), putsBefore);
}

// The double's calls from the `from`th on, each as its method and sorted arguments, sorted: what
// a run asked for, whatever the order its requests went out in.
std::vector<std::string> callsFrom(int port, size_t from) {
    const std::string state = nettest::httpExchange(port, "GET", "/__control").body;
    std::vector<std::string> calls = qbtest::runPython(R"(
import json, sys
for call in json.load(sys.stdin)["calls"][)" + std::to_string(from) +
                                                           R"(:]:
    print(call["method"], json.dumps(call["args"], sort_keys=True))
)",
                                                       state);
    std::sort(calls.begin(), calls.end());
    return calls;
}

// A run's output without what depends on the clock: the progress lines but the last, times,
// rates and durations.
std::string withoutTimes(const std::string& output) {
    std::istringstream in(output);
    std::string out, lastProgress;
    static const std::regex times("(TIME:[0-9]+ms|UL:-?[0-9]+kbps|DURATION: [0-9]+ms)");
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, times, "#");
        if (line.rfind("PROG-", 0) == 0)
            lastProgress = line;
        else
            out += line + "\n";
    }
    return out + lastProgress + "\n";
}

// Folders listed ahead by worker threads leave the run as it was with each folder listed when
// the walk needs it: the same output, the same calls (pages of a large folder included), and a
// failing page surfaces at the same places with the same texts.
TEST_F(QBMirrorOnDevice, ListingsFetchedAheadLeaveTheRunAsInOrder) {
    namespace fs = std::filesystem;
    qbtest::TempDir src{"qbmirror_src"};
    for (int d = 0; d < 8; ++d) {
        const std::string folder = "d" + std::to_string(d);
        fs::create_directories(src / folder);
        for (int f = 0; f < 2; ++f)
            qbtest::writeFile(src / (folder + "/f" + std::to_string(f)), folder);
    }
    fs::create_directories(src / "d3/inner");
    qbtest::writeFile(src / "d3/inner/x.txt", "inner");
    fs::create_directories(src / "big");
    for (int f = 0; f < 60; ++f) qbtest::writeFile(src / ("big/f" + std::to_string(f)), "b");
    fs::create_directories(src / "empty");
    qbtest::writeFile(src / "top.txt", "top");
    ageTree(src.path());
    const std::vector<std::string> args = {"--valtoken", kToken, svcurl(), src.path(), target()};
    Outcome first = runMirror(args, home_.path());
    ASSERT_EQ(first.code, 0) << first.output;
    ASSERT_TRUE(linesStarting(first.output, "ERROR: ").empty()) << first.output;

    struct Case {
        const char* name;
        const char* control;  // before both runs
        size_t errors;        // "ERROR: " lines of each run
    };
    const Case cases[] = {
        {"unchanged", R"({})", 0},
        // The large folder's second page fails: each of its files is decided after a listing
        // of its own, which fails again.
        {"failing page", R"({"failoffset": 50})", 60},
    };
    for (const Case& c : cases) {
        control(c.control);
        Outcome runs[2];
        std::vector<std::string> calls[2];
        const char* workers[2] = {"listworkers=0", "listworkers=2"};
        for (int i = 0; i < 2; ++i) {
            const size_t before = callsFrom(device_.port(), 0).size();
            std::vector<std::string> withWorkers = args;
            withWorkers.insert(withWorkers.begin(), workers[i]);
            runs[i] = runMirror(withWorkers, home_.path());
            calls[i] = callsFrom(device_.port(), before);
            EXPECT_EQ(linesStarting(runs[i].output, "ERROR: ").size(), c.errors)
                << c.name << " " << workers[i] << "\n"
                << runs[i].output;
            EXPECT_EQ(lastLine(runs[i].output), "FINISHED.") << c.name << " " << workers[i];
        }
        EXPECT_EQ(runs[1].code, runs[0].code) << c.name;
        EXPECT_EQ(withoutTimes(runs[1].output), withoutTimes(runs[0].output)) << c.name;
        EXPECT_EQ(calls[1], calls[0]) << c.name;
        for (const char* call : {"createFile", "updateFile"})
            EXPECT_EQ(countOf(calls[1], call), 0u) << c.name;
    }
    control(R"({"failoffset": null})");
}

// A stop signal while a folder's listing ahead waits for the service ends the run as before,
// and nothing goes out afterwards: the workers stop and are joined.
TEST_F(QBMirrorOnDevice, AStopSignalDuringListingsAheadEndsTheRun) {
    namespace fs = std::filesystem;
    // Six folders of 120 empty files, put into the double as they are: listings of three pages.
    qbtest::TempDir src{"qbmirror_src"};
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
    std::string records;
    for (int d = 0; d < 6; ++d) {
        const std::string folder = "d" + std::to_string(d), id = "s" + folder;
        fs::create_directories(src / folder);
        records += R"({"fileid": ")" + id + R"(", "parentid": "0", "type": "1", "filename": ")" +
                   folder + R"("},)";
        for (int f = 0; f < 120; ++f) {
            const std::string name = "f" + std::to_string(f);
            qbtest::writeFile(src / (folder + "/" + name), "");
            fs::last_write_time(src / (folder + "/" + name), when);
            struct stat st {};
            ASSERT_EQ(stat((src / (folder + "/" + name)).c_str(), &st), 0);
            const std::string ms = std::to_string(int64_t(st.st_mtime) * 1000);
            records += R"({"fileid": ")" + id + name + R"(", "parentid": ")" + id +
                       R"(", "type": "0", "size": "0", "filename": ")" + name + R"(", "mtime": ")" +
                       ms + R"(", "ctime": ")" + ms + R"("},)";
        }
    }
    records.pop_back();
    control(R"({"records": [)" + records + "]}");
    const std::vector<std::string> args = {"--valtoken", kToken, svcurl(), src.path(), target()};

    control(R"({"holdoffset": 50})");
    MirrorChild child(args, "", home_.path());
    // Bounded: a second page of some folder is held by the double.
    for (int i = 0; i < 3000 && state().find("\"heldpage\"") == std::string::npos; ++i)
        usleep(10000);
    ASSERT_NE(state().find("\"heldpage\""), std::string::npos) << child.output();
    // A worker names itself once it runs: on a busy machine the last ones may not have yet.
    size_t workers = 0;
    for (int i = 0; i < 300 && workers != 8; ++i) {
        if (i > 0) usleep(10000);
        workers = 0;
        for (auto& task : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task"))
            workers += qbtest::readFile(task.path() / "comm") == "QBMIRROR-LIST\n";
    }
    EXPECT_EQ(workers, 8u);  // the default count
    child.signal(SIGINT);
    control(R"({"release": true})");
    EXPECT_EQ(child.wait(), 1) << child.output();
    const std::string out = child.output();
    EXPECT_NE(out.find("SIGNAL - 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Stop signal (2) in qbmirror__"), std::string::npos) << out;
    EXPECT_TRUE(linesStarting(out, "ERROR: ").empty()) << out;
    EXPECT_EQ(lastLine(out), "FINISHED.");
    const int callsAtEnd = count("\"method\": ");
    sleep(1);
    EXPECT_EQ(count("\"method\": "), callsAtEnd);
}

// While the walk waits for one folder's listing, the workers go on listing every other folder
// the run needs, not only a few: the service is kept busy instead of waiting for the walk.
TEST_F(QBMirrorOnDevice, WorkersListEveryFolderWhileTheWalkWaitsForOne) {
    namespace fs = std::filesystem;
    qbtest::TempDir src{"qbmirror_src"};
    const int kFolders = 12;
    for (int d = 0; d < kFolders; ++d) {
        fs::create_directories(src / ("d" + std::to_string(d)));
        qbtest::writeFile(src / ("d" + std::to_string(d) + "/f"), "f");
    }
    // The walk reads folders in the order the directory gives them: the first it enters gets a
    // second page, the only listing from offset 50, which the double holds.
    const fs::path firstFolder = fs::directory_iterator(src.path())->path();
    for (int f = 1; f < 60; ++f) qbtest::writeFile(firstFolder / ("f" + std::to_string(f)), "f");
    ageTree(src.path());
    const std::vector<std::string> args = {"--valtoken", kToken, svcurl(), src.path(), target()};
    Outcome first = runMirror(args, home_.path());
    ASSERT_EQ(first.code, 0) << first.output;

    const size_t from = callsFrom(device_.port(), 0).size();
    const auto foldersListed = [&] {
        size_t listed = 0;
        for (const std::string& call : callsFrom(device_.port(), from))
            listed += call.rfind("listFiles ", 0) == 0 &&
                      call.find("\"offset\": \"0\"") != std::string::npos;
        return listed;
    };
    control(R"({"holdoffset": 50})");
    MirrorChild child(args, "", home_.path());
    // Bounded: the target and every folder listed once, the first folder's second page held.
    for (int i = 0; i < 3000 && foldersListed() < size_t(kFolders) + 1; ++i) usleep(10000);
    EXPECT_NE(state().find("\"heldpage\""), std::string::npos) << child.output();
    EXPECT_EQ(foldersListed(), size_t(kFolders) + 1) << [&] {
        std::string calls;
        for (const std::string& call : callsFrom(device_.port(), from)) calls += call + "\n";
        return calls;
    }() << child.output();
    control(R"({"release": true})");
    EXPECT_EQ(child.wait(), 0) << child.output();
    EXPECT_NE(child.output().find("SKIPPED FILE COUNT: " + std::to_string(kFolders + 59) + "\n"),
              std::string::npos)
        << child.output();
}

// The double's files as "name length mtime" lines, sorted.
std::vector<std::string> remoteFiles(int port) {
    const std::string state = nettest::httpExchange(port, "GET", "/__control").body;
    std::vector<std::string> files = qbtest::runPython(R"(
import json, sys
state = json.load(sys.stdin)
for f in state["files"]:
    if f.get("type") != "1":
        print(f["filename"], state["content"].get(f["fileid"], -1), f["mtime"])
)",
                                                       state);
    std::sort(files.begin(), files.end());
    return files;
}

// Files sent by worker threads leave the run as it was with each file sent in the walk: the same
// lines in the same order (ids aside: each run makes its own folder), and the same files with
// the same sizes and times on the device.
TEST_F(QBMirrorOnDevice, FilesSentByWorkersLeaveTheRunAsInOrder) {
    namespace fs = std::filesystem;
    qbtest::TempDir src{"qbmirror_src"};
    for (int d = 0; d < 4; ++d) {
        const std::string folder = "d" + std::to_string(d);
        fs::create_directories(src / folder);
        for (int f = 0; f < 12; ++f)
            qbtest::writeFile(src / (folder + "/f" + std::to_string(f)),
                              std::string(size_t(d * 100 + f), 'x'));
    }
    qbtest::writeFile(src / "top.txt", "top");
    ageTree(src.path());
    static const std::regex ids("\\[[^\\]]*\\]");
    std::string lines[2];
    const char* workers[2] = {"sendworkers=0", "sendworkers=8"};
    for (int i = 0; i < 2; ++i) {
        Outcome run = runMirror({workers[i], "--valtoken", kToken, svcurl(), src.path(),
                                 target() + "/copy" + std::to_string(i)},
                                home_.path());
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_TRUE(linesStarting(run.output, "ERROR: ").empty()) << run.output;
        for (const std::string& line : linesStarting(withoutTimes(run.output), "SYNC"))
            lines[i] += std::regex_replace(line, ids, "#") + "\n";
        EXPECT_NE(run.output.find("SYNCED FILE COUNT: 49\n"), std::string::npos) << run.output;
    }
    EXPECT_EQ(lines[1], lines[0]);
    // Each file twice, once from each run, with the same size and time.
    const std::vector<std::string> files = remoteFiles(device_.port());
    ASSERT_EQ(files.size(), 2u * 49) << ::testing::PrintToString(files);
    for (size_t i = 0; i + 1 < files.size(); i += 2) EXPECT_EQ(files[i], files[i + 1]);
}

// However many workers send, at most three uploads are open at once, and they still overlap:
// the device double answers each upload a while after its body and notes how many were open.
TEST_F(QBMirrorOnDevice, WorkersKeepAtMostThreeUploadsOfLargerBodiesOpenAtOnce) {
    // Bodies that qbhost gathers without a thread (up to 4 KiB) are not held back.
    const struct {
        size_t size;
        int fewest, most;
    } cases[] = {{5000, 2, 3}, {100, 4, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        qbtest::TempDir src{"qbmirror_src"};
        for (int f = 0; f < 24; ++f)
            qbtest::writeFile(src / (std::to_string(c.size) + "-" + std::to_string(f)),
                              std::string(c.size + size_t(f % 2), 'y'));
        control(R"({"mostputs": 0, "slowput": 60})");
        const int before = puts();
        Outcome run = runMirror(
            {"sendworkers=16", "--valtoken", kToken, svcurl(), src.path(), target()}, home_.path());
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_TRUE(linesStarting(run.output, "ERROR: ").empty()) << run.output;
        EXPECT_NE(run.output.find("SYNCED FILE COUNT: 24\n"), std::string::npos) << run.output;
        EXPECT_EQ(puts() - before, 24);
        std::smatch most;
        const std::string s = state();
        ASSERT_TRUE(std::regex_search(s, most, std::regex("\"mostputs\": (\\d+)"))) << s;
        EXPECT_LE(std::stoi(most[1]), c.most);
        EXPECT_GE(std::stoi(most[1]), c.fewest);
    }
}

// Pass 2 decides from the sizes and times pass 1 saw, and sends a file as it is when it is sent.
// The double holds the target's listing until pass 1 is over; the files change meanwhile. A file
// counted as changed goes with its newest content and times; one counted as new and gone before
// it is sent is skipped with a warning and nothing is created for it; one counted as unchanged
// goes at the next run.
TEST_F(QBMirrorOnDevice, FilesChangedBetweenThePassesGoAsTheyAreWhenSent) {
    namespace fs = std::filesystem;
    qbtest::TempDir src{"qbmirror_src"};
    const auto hoursAgo = [](int hours) {
        return fs::file_time_type::clock::now() - std::chrono::hours(hours);
    };
    const auto writeAged = [&](const std::string& name, const std::string& content, int hoursOld) {
        qbtest::writeFile(src / name, content);
        fs::last_write_time(src / name, hoursAgo(hoursOld));
    };
    const auto seconds = [&](const std::string& name) {
        struct stat st {};
        EXPECT_EQ(stat((src / name).c_str(), &st), 0) << name;
        return std::to_string(int64_t(st.st_mtime) * 1000);
    };
    writeAged("same.txt", "same", 30);
    writeAged("grows.txt", "grows", 30);
    const std::string sameAtFirst = seconds("same.txt");
    const std::vector<std::string> args = {"--valtoken", kToken, svcurl(), src.path(), target()};
    Outcome first = runMirror(args, home_.path());
    ASSERT_EQ(first.code, 0) << first.output;

    // As pass 1 will count them: one changed, two new.
    writeAged("grows.txt", "grows more", 29);
    writeAged("new.txt", "new", 29);
    writeAged("gone.txt", "gone", 29);
    control(R"({"holdoffset": 0})");
    MirrorChild child(args, "", home_.path());
    // Bounded: pass 1 is over and the target's listing is held.
    for (int i = 0; i < 3000 && (child.output().find("FOUND PASS DURATION") == std::string::npos ||
                                 state().find("\"heldpage\"") == std::string::npos);
         ++i)
        usleep(10000);
    ASSERT_NE(child.output().find("FOUND PASS DURATION"), std::string::npos) << child.output();
    ASSERT_NE(state().find("\"heldpage\""), std::string::npos) << child.output();
    writeAged("same.txt", "same, changed after counting", 28);
    writeAged("grows.txt", "grows more after counting", 28);
    writeAged("new.txt", "new, longer after counting", 28);
    fs::remove(src / "gone.txt");
    control(R"({"release": true})");
    EXPECT_EQ(child.wait(), 0) << child.output();
    const std::string out = child.output();
    EXPECT_TRUE(linesStarting(out, "ERROR: ").empty()) << out;
    EXPECT_EQ(linesStarting(out, "WARNING: SYNC"),
              std::vector<std::string>{"WARNING: SYNC: [0] Skipping failed stat '" +
                                       (src / "gone.txt") + "'"})
        << out;
    EXPECT_NE(out.find("SYNCED FILE COUNT: 2\n"), std::string::npos) << out;
    EXPECT_EQ(
        remoteFiles(device_.port()),
        (std::vector<std::string>{"grows.txt 25 " + seconds("grows.txt"),
                                  "new.txt 26 " + seconds("new.txt"), "same.txt 4 " + sameAtFirst}))
        << "same.txt keeps the first run's content until the next run";

    Outcome third = runMirror(args, home_.path());
    EXPECT_EQ(third.code, 0) << third.output;
    EXPECT_NE(third.output.find("SYNCED FILE COUNT: 1\n"), std::string::npos) << third.output;
    EXPECT_EQ(remoteFiles(device_.port()),
              (std::vector<std::string>{"grows.txt 25 " + seconds("grows.txt"),
                                        "new.txt 26 " + seconds("new.txt"),
                                        "same.txt 28 " + seconds("same.txt")}));
}

// The folders and files the double was asked to create, as "type path" lines in order: a fresh
// double numbers what it creates "f2", "f3", ...
std::vector<std::string> createdTree(int port) {
    const std::string state = nettest::httpExchange(port, "GET", "/__control").body;
    return qbtest::runPython(R"(
import json, sys
paths, n = {"0": ""}, 1
for call in json.load(sys.stdin)["calls"]:
    if call["method"] != "createFile":
        continue
    n += 1
    a = call["args"]
    path = (paths[a["parentid"]] + "/" + a["filename"]).lstrip("/")
    paths["f%d" % n] = path
    print(a.get("type", "0"), path)
)",
                             state);
}

// Names whose blanks at either end, or doubled inside, are part of the name.
const std::vector<std::string> kBlankNames = {" lead", "trail ", " both ", "a  b"};

// A tree of kBlankNames: files at the top and in a folder " dir ", with times in the past; the
// relative paths of its files.
std::vector<std::string> makeBlankTree(const qbtest::TempDir& src) {
    namespace fs = std::filesystem;
    fs::create_directories(src / " dir ");
    std::vector<std::string> files;
    for (const std::string& name : kBlankNames) {
        files.push_back(name);
        files.push_back(" dir /" + name);
    }
    for (const std::string& file : files) qbtest::writeFile(src / file, "[" + file + "]");
    ageTree(src.path());
    return files;
}

// A first run that mirrors the blank names, then a second that creates and uploads nothing.
void expectBlankNamesMirrorOnce(const std::vector<std::string>& args, const std::string& home,
                                size_t files) {
    Outcome first = runMirror(args, home);
    EXPECT_EQ(first.code, 0) << first.output;
    EXPECT_TRUE(linesStarting(first.output, "ERROR: ").empty()) << first.output;
    EXPECT_TRUE(linesStarting(first.output, "WARNING: SYNC").empty()) << first.output;
    EXPECT_NE(first.output.find("SYNCED FILE COUNT: " + std::to_string(files) + "\n"),
              std::string::npos)
        << first.output;
    Outcome second = runMirror(args, home);
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_TRUE(linesStarting(second.output, "ERROR: ").empty()) << second.output;
    EXPECT_TRUE(linesStarting(second.output, "WARNING: SYNC").empty()) << second.output;
    for (const std::string& line : linesStarting(second.output, "SYNC: [")) {
        EXPECT_EQ(line.find(" Create "), std::string::npos) << line;
        EXPECT_EQ(line.find(" Upload file "), std::string::npos) << line;
    }
    EXPECT_NE(second.output.find("SKIPPED FILE COUNT: " + std::to_string(files) + "\n"),
              std::string::npos)
        << second.output;
}

TEST_F(QBMirrorOnDevice, NamesWithBlanksKeepThemAndASecondRunSendsNothing) {
    qbtest::TempDir src{"qbmirror_src"};
    const std::vector<std::string> files = makeBlankTree(src);
    const std::vector<std::string> args = {"--valtoken", kToken, svcurl(), src.path(), target()};
    expectBlankNamesMirrorOnce(args, home_.path(), files.size());
    // Both runs together: one create and one upload per file, the first run's.
    EXPECT_EQ(puts(), int(files.size()));
    EXPECT_EQ(creates(), int(files.size()) + 1);
    std::vector<std::string> created = createdTree(device_.port());
    std::vector<std::string> expected = {"1  dir "};
    for (const std::string& file : files) expected.push_back("0 " + file);
    std::sort(created.begin(), created.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(created, expected);
}

// Each file the double holds content for, as "path length" (path from the root by the names of
// its folders); and each call that named a folder or file by id, as "method key id".
std::vector<std::string> contentAndCalls(int port) {
    const std::string state = nettest::httpExchange(port, "GET", "/__control").body;
    return qbtest::runPython(R"(
import json, sys
state = json.load(sys.stdin)
files = {f["fileid"]: f for f in state["files"]}
def path(f):
    names = []
    while f and f["fileid"] != "0":
        names.append(f["filename"])
        f = files.get(f.get("parentid"))
    return "/".join(reversed(names))
for fid, length in state["content"].items():
    if fid in files:
        print(path(files[fid]), length)
for call in state["calls"]:
    for key in ("fileid", "parentid"):
        if key in call["args"]:
            print(call["method"], key, json.dumps(call["args"][key]))
)",
                             state);
}

// A device whose listing of one folder would never end: the run ends, says so once as an error for
// that folder, asks for a bounded number of its pages and sends nothing into it, and copies the
// rest of the tree; a folder listed with a count of 2147483647 and one entry ends at that page.
TEST_F(QBMirrorOnDevice, AFolderWhoseListingNeverEndsIsAnErrorAndTheRestIsCopied) {
    namespace fs = std::filesystem;
    std::string records = R"({"records": [)"
                          R"({"fileid": "dbad", "parentid": "0", "filename": "bad", "type": "1"},)"
                          R"({"fileid": "dbig", "parentid": "0", "filename": "big", "type": "1"})";
    for (int i = 0; i < 60; ++i)
        records += R"(, {"fileid": "b)" + std::to_string(100 + i) +
                   R"(", "parentid": "dbad", "filename": "r)" + std::to_string(100 + i) +
                   R"(", "type": "0"})";
    for (int i = 0; i < 3; ++i)
        records += R"(, {"fileid": "g)" + std::to_string(i) +
                   R"(", "parentid": "dbig", "filename": "old)" + std::to_string(i) +
                   R"(", "type": "0"})";
    control(records + R"(], "listing": {"dbad": "repeat", "dbig": "bigcount"}})");
    qbtest::TempDir src{"qbmirror_src"};
    for (const char* d : {"a", "bad/sub", "big", "c"}) fs::create_directories(src / d);
    const std::pair<const char*, const char*> files[] = {
        {"a/one.txt", "one"},     {"bad/x.txt", "x"},   {"bad/y.txt", "yy"},
        {"bad/sub/z.txt", "zzz"}, {"big/p.txt", "ppp"}, {"c/two.txt", "two!"}};
    for (const auto& [path, body] : files) qbtest::writeFile(src / path, body);

    MirrorChild child({"--valtoken", kToken, svcurl(), src.path(), target()}, "", home_.path());
    // A watchdog far above the run's time, so that a run that never ends fails the test instead
    // of hanging it.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !ended; ++i) usleep(100000);
        if (!ended) child.signal(SIGKILL);
    });
    const int code = child.wait();
    ended = true;
    watchdog.join();
    const Outcome run{code, child.output()};
    ASSERT_NE(run.code, 128 + SIGKILL) << "the run did not end\n" << run.output.substr(0, 4000);
    EXPECT_EQ(lastLine(run.output), "FINISHED.") << run.output;
    const std::vector<std::string> errors = linesStarting(run.output, "ERROR: ");
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "ERROR: SYNC: [1] Failed to list dir svc1:[dbad]'bad': -14"),
              1)
        << run.output;
    for (const std::string& line : errors) EXPECT_NE(line.find("bad"), std::string::npos) << line;

    const std::vector<std::string> seen = contentAndCalls(device_.port());
    for (const char* copied : {"a/one.txt 3", "big/p.txt 3", "c/two.txt 4"})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), copied), 1) << copied << "\n" << run.output;
    EXPECT_LE(std::count(seen.begin(), seen.end(), "listFiles parentid \"dbad\""), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "createFile parentid \"dbad\""), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "listFiles parentid \"dbig\""), 1);
}

// Ids in a device's listing that would be other parts of a files URL to a device that decodes the
// path before it splits it never reach a request: each such entry is refused with an error line
// and the others are copied.
TEST_F(QBMirrorOnDevice, HostileIdsInAListingNeverReachARequest) {
    namespace fs = std::filesystem;
    struct Hostile {
        const char* json;  // the id as a JSON text
        const char* name;  // the remote entry's name, also a local one
        int type;
    };
    const Hostile hostile[] = {
        {"../../11", "h1.txt", 0},
        {"..\\\\..\\\\9", "h2.txt", 0},
        {"..", "h3", 1},
        {"a/b", "h4.txt", 0},
        {".", "h5", 1},
        {"c\\u0001d", "h6.txt", 0},
    };
    std::string records =
        R"({"records": [{"fileid": "ok7", "parentid": "0", "filename": "h7.txt", "type": "0", "deviceid": "../x"})";
    for (const Hostile& h : hostile)
        records += R"(, {"fileid": ")" + std::string(h.json) +
                   R"(", "parentid": "0", "filename": ")" + h.name + R"(", "type": ")" +
                   std::to_string(h.type) + "\"}";
    control(records + "]}");
    qbtest::TempDir src{"qbmirror_src"};
    fs::create_directories(src / "sub");
    for (const Hostile& h : hostile) {
        if (h.type == 1) {
            fs::create_directories(src / h.name);
            qbtest::writeFile(src / (std::string(h.name) + "/in.txt"), "inside");
        } else {
            qbtest::writeFile(src / h.name, "local bytes");
        }
    }
    qbtest::writeFile(src / "h7.txt", "local bytes");
    qbtest::writeFile(src / "plain.txt", "plain");
    qbtest::writeFile(src / "sub/s.txt", "sub!");

    Outcome run = runMirror({"--valtoken", kToken, svcurl(), "logtofile=1",
                             "userdir=" + home_.path(), src.path(), target()},
                            home_.path());
    EXPECT_EQ(lastLine(run.output), "FINISHED.") << run.output;
    const std::string log = qbtest::readFile(home_ / "qbmirror.log");
    for (const Hostile& h : hostile)
        EXPECT_NE(log.find(std::string("entry '") + h.name + "' refused: its fileid"),
                  std::string::npos)
            << h.name << "\n"
            << log;
    EXPECT_NE(log.find("entry 'h7.txt' refused: its deviceid '../x'"), std::string::npos) << log;

    const std::vector<std::string> seen = contentAndCalls(device_.port());
    for (const char* copied : {"plain.txt 5", "sub/s.txt 4"})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), copied), 1) << copied << "\n" << run.output;
    // No request went to a hostile id: not as a part of a files URL, decoded, nor as an argument.
    const std::string state = nettest::httpExchange(device_.port(), "GET", "/__control").body;
    const std::vector<std::string> parts = qbtest::runPython(R"(
import json, sys, urllib.parse
for put in json.load(sys.stdin)["puts"]:
    for part in put["path"].split("?")[0].split("/"):
        print(json.dumps(urllib.parse.unquote(part)))
)",
                                                             state);
    for (const Hostile& h : hostile) {
        const std::string quoted = std::string("\"") + h.json + "\"";
        EXPECT_EQ(std::count(parts.begin(), parts.end(), quoted), 0) << quoted;
        for (const char* method : {"createFile", "updateFile", "moveFile", "removeFile"})
            for (const char* key : {"fileid", "parentid"})
                EXPECT_EQ(std::count(seen.begin(), seen.end(),
                                     std::string(method) + " " + key + " " + quoted),
                          0)
                    << method << " " << key << " " << quoted;
    }
    EXPECT_EQ(std::count(parts.begin(), parts.end(), "\"../x\""), 0);
}

TEST(QBMirrorLayout, TheTargetFolderFollowsTheSubPathAndWantRootdir) {
    qbtest::TempDir home{"qbmirror_home"};
    qbtest::TempDir src{"qbmirror_src"};
    qbtest::writeFile(src / "a.txt", "alpha");
    mkdir((src / "sub").c_str(), 0755);
    qbtest::writeFile(src / "sub/b.txt", "beta");
    const std::string base = std::filesystem::path(src.path()).filename();
    struct Case {
        std::vector<std::string> options;
        std::string subPath;
        std::vector<std::string> created;
        std::string line;  // a line the output must hold
    };
    const Case cases[] = {
        {{}, "", {"0 a.txt", "1 sub", "0 sub/b.txt"}, "SYNCED FILE COUNT: 2"},
        {{},
         "/x/y",
         {"1 x", "1 x/y", "0 x/y/a.txt", "1 x/y/sub", "0 x/y/sub/b.txt"},
         "SUBPATH: [1] New root svc1:'y'"},
        {{"--want-rootdir"},
         "/x",
         {"1 x", "1 x/" + base, "0 x/" + base + "/a.txt", "1 x/" + base + "/sub",
          "0 x/" + base + "/sub/b.txt"},
         "SYNCED DIR COUNT: 2"},
        {{},
         "/x//y",
         {"1 x", "1 x/y", "0 x/y/a.txt", "1 x/y/sub", "0 x/y/sub/b.txt"},
         "WARNING: SUBPATH: [1] Skipped empty component svc1:''"},
    };
    for (const Case& c : cases) {
        qbtest::ChildPeer device{{"python3", "-u", qbtest::fixturePath("device.py")}};
        std::vector<std::string> args = c.options;
        args.insert(args.end(),
                    {"--valtoken", kToken,
                     "svcurl=http://127.0.0.1:" + std::to_string(device.port()) + "/svc/api",
                     src.path(), std::string("qb://") + kDevice + ":svc1:0" + c.subPath});
        Outcome o = runMirror(args, home.path());
        EXPECT_EQ(o.code, 0) << c.subPath << "\n" << o.output;
        std::vector<std::string> created = createdTree(device.port());
        std::sort(created.begin(), created.end(), [](const std::string& a, const std::string& b) {
            return a.substr(2) < b.substr(2);
        });
        EXPECT_EQ(created, c.created) << c.subPath;
        EXPECT_NE(o.output.find(c.line + "\n"), std::string::npos) << o.output;
    }
}

TEST(QBMirrorLayout, ASubPathThroughAFileEndsTheRun) {
    qbtest::TempDir home{"qbmirror_home"};
    qbtest::ChildPeer device{{"python3", "-u", qbtest::fixturePath("device.py")}};
    ASSERT_EQ(nettest::httpExchange(device.port(), "POST", "/__control", {},
                                    R"({"records": [{"fileid": "f77", "parentid": "0",
                                        "filename": "plain.txt", "type": "0"}]})")
                  .status,
              200);
    Outcome o = runMirror({"--valtoken", kToken,
                           "svcurl=http://127.0.0.1:" + std::to_string(device.port()) + "/svc/api",
                           home.path(), std::string("qb://") + kDevice + ":svc1:0/plain.txt/x"},
                          home.path());
    EXPECT_EQ(o.code, 1) << o.output;
    EXPECT_NE(
        o.output.find("ERROR: SUBPATH: [0] Not a directory svc1:[f77]'plain.txt'\nFINISHED.\n"),
        std::string::npos)
        << o.output;
}

// ---- against a second engine -------------------------------------------------------------------

class QBMirrorOnEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(engine_.serviceId().empty()) << engine_.output();
        ASSERT_GT(cloud_.port(), 0);
        // The cloud tells where the target service is, as it does for a device elsewhere.
        const std::string record = std::string(R"({"services": [{"deviceid": ")") + kDevice +
                                   R"(", "serviceid": ")" + engine_.serviceId() +
                                   R"(", "online": "1", "onlan": "1", "apiurl": ")" +
                                   engine_.apiURL() + R"("}]})";
        ASSERT_EQ(
            nettest::httpExchange(cloud_.port(), "POST", "/__control/services", {}, record).status,
            200);
    }
    std::vector<std::string> args(const std::string& source, const std::string& sub) {
        return {"--valtoken",
                kToken,
                "svcurl=http://127.0.0.1:" + std::to_string(cloud_.port()) + "/svc/api",
                "logtofile=1",
                "userdir=" + home_.path(),
                source,
                std::string("qb://") + kDevice + ":" + engine_.serviceId() + ":0/" + sub};
    }

    qbtest::SecondEngine engine_;
    qbtest::ChildPeer cloud_{{"python3", "-u", qbtest::fixturePath("cloud/cloud.py")}};
    qbtest::TempDir home_{"qbmirror_home"};
};

TEST_F(QBMirrorOnEngine, MirrorsATreeAndASecondRunSendsNothing) {
    namespace fs = std::filesystem;
    qbtest::TempDir src{"qbmirror_src"};
    fs::create_directories(src / "photos/2024/summer");
    fs::create_directories(src / ".config/deep");
    fs::create_directories(src / ".xjdata");
    fs::create_directories(src / "names");
    std::string big(5 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) ^ (i >> 9));
    qbtest::writeFile(src / "photos/2024/summer/big.bin", big);
    qbtest::writeFile(src / "photos/empty.txt", "");
    qbtest::writeFile(src / ".hidden", "dot file");
    qbtest::writeFile(src / ".config/deep/settings", "a=1");
    qbtest::writeFile(src / ".xjdata/xjdb", "the source's own catalogue");
    qbtest::writeFile(src / ".xjid", "id");
    qbtest::writeFile(src / "photos/.xjthumb", "never copied");
    qbtest::writeFile(src / "names/caf\xc3\xa9.txt", "composed");
    qbtest::writeFile(src / "names/cafe\xcc\x81-decomposed.txt", "decomposed");
    qbtest::writeFile(src / "names/\xe3\x82\xb5\xe3\x82\x99.txt", "kana, decomposed");
    // Times in the past, whole seconds apart from the copy's time of creation.
    ageTree(src.path());
    fs::last_write_time(src.path(), fs::file_time_type::clock::now() - std::chrono::hours(30));

    Outcome first = runMirror(args(src.path(), "mirror"), home_.path());
    EXPECT_EQ(first.code, 0) << first.output;
    EXPECT_EQ(lastLine(first.output), "FINISHED.");
    EXPECT_TRUE(linesStarting(first.output, "ERROR: ").empty()) << first.output;
    EXPECT_TRUE(linesStarting(first.output, "WARNING: ").empty()) << first.output;
    EXPECT_NE(first.output.find("RPC: Using APIURL:  '" + engine_.apiURL() + "'"),
              std::string::npos)
        << first.output;

    const std::string copy = engine_.sharedFolder() + "/mirror";
    std::string checked = qbtest::runChild(
        {"python3", std::string(QB_MIRROR_CHECK), src.path(), copy, engine_.apiURL(), "mirror"});
    EXPECT_EQ(checked, "OK\n");
    EXPECT_FALSE(fs::exists(copy + "/.xjdata/xjdb"));
    EXPECT_FALSE(fs::exists(copy + "/.xjid"));
    EXPECT_FALSE(fs::exists(copy + "/photos/.xjthumb"));

    // The same tree again, the valtoken now on standard input.
    std::vector<std::string> again = args(src.path(), "mirror");
    again[1] = "-";
    Outcome second = runMirror(again, home_.path(), std::string(kToken) + "\n");
    EXPECT_EQ(second.code, 0) << second.output;
    for (const char* prefix : {"SYNC: [", "SUBPATH: ["}) {
        for (const std::string& line : linesStarting(second.output, prefix)) {
            EXPECT_EQ(line.find(" Create "), std::string::npos) << line;
            EXPECT_EQ(line.find(" Upload file "), std::string::npos) << line;
        }
    }
    EXPECT_NE(second.output.find("SYNCED FILE COUNT: 0\n"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("SYNCED DIR COUNT: 0\n"), std::string::npos) << second.output;
    auto progress = linesStarting(second.output, "PROG-SYNC: ");
    ASSERT_FALSE(progress.empty()) << second.output;
    EXPECT_EQ(progress.back().rfind("PROG-SYNC: 100% ", 0), 0u) << progress.back();
    EXPECT_EQ(qbtest::runChild({"python3", std::string(QB_MIRROR_CHECK), src.path(), copy,
                                engine_.apiURL(), "mirror"}),
              "OK\n");

    // A changed file goes out again; without the cloud's answer the service's own API URL, given
    // as svcurl, serves (the form the README shows against a running qbhost).
    qbtest::writeFile(src / "photos/empty.txt", "not empty any more");
    std::vector<std::string> direct = again;
    direct[2] = "svcurl=" + engine_.apiURL();
    Outcome third = runMirror(direct, home_.path(), std::string(kToken) + "\n");
    EXPECT_EQ(third.code, 0) << third.output;
    EXPECT_NE(third.output.find("WARNING: RPC: GETSERVICE ["), std::string::npos) << third.output;
    EXPECT_NE(third.output.find("RPC: Using SVCURL:  '" + engine_.apiURL() + "'"),
              std::string::npos)
        << third.output;
    auto uploads = linesStarting(third.output, "SYNC: [1] Upload file ");
    ASSERT_EQ(uploads.size(), 1u) << third.output;
    EXPECT_NE(uploads[0].find("photos/empty.txt"), std::string::npos) << uploads[0];
    EXPECT_EQ(qbtest::runChild({"python3", std::string(QB_MIRROR_CHECK), src.path(), copy,
                                engine_.apiURL(), "mirror"}),
              "OK\n");

    const std::string log = qbtest::readFile(home_ / "qbmirror.log");
    EXPECT_NE(log.find("FINISHED."), std::string::npos);
    for (const std::string& text :
         {first.output, second.output, third.output, log, engine_.output()})
        EXPECT_EQ(text.find(kToken), std::string::npos);
}

// ---- against a real qbhost ---------------------------------------------------------------------

TEST(QBMirrorOnQbhost, NamesWithBlanksKeepThemAndASecondRunSendsNothing) {
    qbtest::TempDir dir{"qbmirror_qbhost"};
    qbtest::DeviceCloud cloud{dir};
    qbtest::QbhostChild qbhost{dir, cloud, "qbmirrorblanks", 8};
    std::string serviceId;
    int port = 0;
    ASSERT_TRUE(qbhost.startSharing(dir / "shared", &serviceId, &port)) << qbhost.output();
    qbtest::TempDir home{"qbmirror_home"};
    qbtest::TempDir src{"qbmirror_src"};
    const std::vector<std::string> files = makeBlankTree(src);
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/svc/xpl/" + serviceId;
    expectBlankNamesMirrorOnce({"--valtoken", kToken, "svcurl=" + api + "/api", src.path(),
                                std::string("qb://") + kDevice + ":" + serviceId + ":0/copy"},
                               home.path(), files.size());
    for (const std::string& file : files)
        EXPECT_EQ(qbtest::readFile(dir / ("shared/copy/" + file)), "[" + file + "]") << file;
}

}  // namespace
