// The runner of qbmirror with real children: a stand-in program in the install folder plays
// recorded outputs (complete, failed, stopped, garbage) and records its argument vector and input;
// the state, percentage and answer follow each output; a cancel or an error kills a child that
// goes on; the valtoken travels on standard input only; and the real qbmirror, run by the runner
// against the device double, ends complete.
#include "client/xjimport/ktqbmirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "runtime/zrerror.h"
#include "tests/support/childpeer.h"
#include "tests/support/testutil.h"

namespace {

const char kRunnerToken[] = "runner-tok-91c4";
const char kRunnerDevice[] = "runnertestdevice0000000001";

// The install folder with a stand-in "qbmirror" that writes its arguments and its input beside
// itself, prints "recorded", and exits with the code in "code" (or lingers when "linger" exists).
class StandIn {
  public:
    // The script finds its files through the folder of $0, so the working directory of the child
    // does not matter. Its cat of standard input returns only at end of input, so "recorded" is
    // printed only once the runner has closed that pipe. The exec puts sleep in the place of the
    // shell: a kill of the child's process id then hits the sleeper itself, and no orphan stays
    // behind holding the output open.
    StandIn() {
        const std::string script =
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
            "cat > \"$d/stdin\"\n"
            "cat \"$d/recorded\"\n"
            "[ -e \"$d/linger\" ] && exec sleep 300\n"
            "exit $(cat \"$d/code\")\n";
        qbtest::writeFile(dir_ / "qbmirror", script);
        chmod((dir_ / "qbmirror").c_str(), 0755);
    }
    // One folder serves many cases, so each call sets up all three files. A "linger" left from an
    // earlier case would make the next child sleep, hence the unlink; that it fails when there is
    // no such file does not matter.
    void play(const std::string& recorded, int code, bool linger) {
        qbtest::writeFile(dir_ / "recorded", recorded);
        qbtest::writeFile(dir_ / "code", std::to_string(code));
        if (linger)
            qbtest::writeFile(dir_ / "linger", "");
        else
            unlink((dir_ / "linger").c_str());
    }
    // Each call gives a new runner, so no state or percentage is carried over from the run before.
    KTRef<KTQBMirror> runner() {
        return KTRef<KTQBMirror>(new KTQBMirror(kRunnerToken, "http://svc.example/svc/api",
                                                "/data/photos", "fid7", kRunnerDevice, "svc9",
                                                KTQBMirrorSettings{dir_.path()}));
    }
    std::string file(const char* name) { return qbtest::readFile(dir_ / name); }

  private:
    qbtest::TempDir dir_{"ktqbmirror"};
};

// State, percentage and answer are checked apart because they do not follow from each other: a
// FINISHED line gives answer 0 even with exit code 1, while output without that line leaves the
// state at RUNNING and lets the exit code decide the answer.
TEST(KTQBMirror, RecordedOutputsGiveStatePercentageAndAnswer) {
    StandIn standIn;
    const std::string sync40 =
        "PROG-SYNC: 40% DIRS:1+0/2 FILES:3+0/9 SIZE:400+0/1000 TIME:1200ms UL:2666kbps\n";
    struct Case {
        const char* what;
        std::string recorded;
        int code;
        bool linger;
        int state;
        int percent;
        int answer;
    };
    // A run that ends without an ERROR line shows 100 percent, even with no output and exit code
    // 9. An ERROR line freezes the last percentage read: the lingering failure stays at 40
    // although a 50% line follows, and a FINISHED after the error does not change the state. In
    // the garbage case "many%" is passed over, and 55 is read from a line ending in \r\n.
    const Case cases[] = {
        {"complete",
         "VALTOKEN: XXXXXXXXXXXX\nPROG-CALC: DIRS:2 FILES:9 SIZE:1000 TIME:3ms\n" + sync40 +
             "PROG-SYNC: 100% DIRS:2+0/2 FILES:9+0/9 SIZE:1000+0/1000 TIME:2000ms UL:1kbps\n"
             "SYNCED FILE COUNT: 9\nFINISHED.\n",
         0, false, KTQBMIRROR_FINISHED, 100, 0},
        {"stopped",
         sync40 + "SIGNAL - 2\nSYNC: [1] Stop signal (2) in qbmirror__ftwSyncFSTreeItem()\n"
                  "Application Shutting down on signal [2]...\nFINISHED.\n",
         1, false, KTQBMIRROR_FINISHED, 100, 0},
        {"finished, with lines after it", sync40 + "FINISHED.\nextra\n", 0, false,
         KTQBMIRROR_FINISHED, 100, 0},
        {"failed, the child going on",
         sync40 + "ERROR: SYNC: [0] Failed to sync file svc9:'/data/photos/a': -15\n" +
             "PROG-SYNC: 50% DIRS:1+0/2\n",
         0, true, KTQBMIRROR_ERROR, 40, ZR_EUNSPEC},
        {"failed at the start",
         "VALTOKEN: XXXXXXXXXXXX\nERROR: Failed to create VFSRPC: -6\n"
         "FINISHED.\n",
         1, false, KTQBMIRROR_ERROR, 0, ZR_EUNSPEC},
        {"ended without FINISHED, failing", sync40, 3, false, KTQBMIRROR_RUNNING, 100, ZR_EUNSPEC},
        {"ended without FINISHED, exit 0", sync40, 0, false, KTQBMIRROR_RUNNING, 100, 0},
        {"no output, failing", "", 9, false, KTQBMIRROR_RUNNING, 100, ZR_EUNSPEC},
        {"garbage lines",
         std::string("\x01\x02\xff garbage\n") + "PROG-SYNC: many%\n" + "PROG-SYNC: 55% x\r\n" +
             "WARNING: SYNC: [0] Skipping failed stat '/x'\n" + "random text\n\n\r\n" +
             "ERROR: SYNC: [2] Failed to sync dir svc9:'/y': -3\nlast\n",
         0, true, KTQBMIRROR_ERROR, 55, ZR_EUNSPEC},
        {"garbage, then complete", std::string("PROG-SYNCX\n\x7f\n") + "FINISHED.\r\n", 0, false,
         KTQBMIRROR_FINISHED, 100, 0},
    };
    // The two lingering cases also test the kill: a runner that waited for its child would sit
    // here for the 300 seconds of the sleep.
    for (const Case& c : cases) {
        standIn.play(c.recorded, c.code, c.linger);
        KTRef<KTQBMirror> runner = standIn.runner();
        EXPECT_EQ(runner->run(), c.answer) << c.what;
        // The percentage starts at -1, which no case expects, so a getProgress that left it alone
        // would be noticed.
        int state = 0, percent = -1;
        runner->getProgress(&state, &percent);
        EXPECT_EQ(state, c.state) << c.what;
        EXPECT_EQ(percent, c.percent) << c.what;
    }

    // The token came on standard input; the argument vector holds "-" in its place.
    EXPECT_EQ(standIn.file("stdin"), std::string(kRunnerToken) + "\n");
    EXPECT_EQ(standIn.file("argv"), std::string("--valtoken\n-\nsvcurl=http://svc.example/svc/api\n"
                                                "/data/photos\nqb://") +
                                        kRunnerDevice + ":svc9:fid7\n");
}

// run() blocks until the child is done, so it goes on a thread of its own and the cancel comes
// from this one. The answer is read only after the join and needs no lock.
TEST(KTQBMirror, ACancelEndsTheRunAndKillsTheChild) {
    StandIn standIn;
    standIn.play("PROG-SYNC: 10% DIRS:0+0/1\n", 0, true);
    KTRef<KTQBMirror> runner = standIn.runner();
    int answer = 1;
    std::thread run([&] { answer = runner->run(); });
    int state = 0, percent = 0;
    // Waits up to 30 seconds (3000 times 10 ms) for the 10% line. Seeing it proves that the child
    // is up and its output is being read; an earlier cancel might find no child to kill.
    for (int i = 0; i < 3000 && percent != 10; ++i) {
        usleep(10000);
        runner->getProgress(&state, &percent);
    }
    EXPECT_EQ(percent, 10);
    runner->cancel();
    run.join();  // the lingering child is killed, or this never returns
    EXPECT_EQ(answer, ZR_EUNSPEC);
    runner->getProgress(&state, &percent);
    // A cancel is told by the answer alone: the state stays at RUNNING and becomes neither
    // finished nor error.
    EXPECT_EQ(state, KTQBMIRROR_RUNNING);
}

TEST(KTQBMirror, RefusesWithoutProgramOrValues) {
    qbtest::TempDir empty{"ktqbmirror_empty"};
    KTRef<KTQBMirror> noProgram(new KTQBMirror(kRunnerToken, "http://svc.example/svc/api", "/x",
                                               "0", kRunnerDevice, "svc9",
                                               KTQBMirrorSettings{empty.path()}));
    EXPECT_EQ(noProgram->run(), ZR_ENOFILE);
    // The folder has no program here either, so the different answer shows that the null service
    // URL is noticed before the program is looked for.
    KTRef<KTQBMirror> incomplete(new KTQBMirror(kRunnerToken, nullptr, "/x", "0", kRunnerDevice,
                                                "svc9", KTQBMirrorSettings{empty.path()}));
    EXPECT_EQ(incomplete->run(), ZR_EBADSTATE);
}

TEST(KTQBMirror, RunsTheRealToolToTheEnd) {
    // With -u Python does not buffer its output, so what the double prints reaches this process at
    // once.
    qbtest::ChildPeer device{{"python3", "-u", qbtest::fixturePath("device.py")}};
    ASSERT_GT(device.port(), 0);
    qbtest::TempDir install{"ktqbmirror_install"};
    qbtest::TempDir src{"ktqbmirror_src"};
    // The runner starts the "qbmirror" of its install folder, so a link there is enough to make it
    // run the real tool.
    ASSERT_EQ(symlink(QBMIRROR_PROGRAM, (install / "qbmirror").c_str()), 0);
    qbtest::writeFile(src / "a.txt", "alpha");
    // The subfolder makes the tool go below the top level of the source.
    mkdir((src / "sub").c_str(), 0755);
    qbtest::writeFile(src / "sub/b.txt", "beta");
    const std::string api = "http://127.0.0.1:" + std::to_string(device.port()) + "/svc/api";
    KTRef<KTQBMirror> runner(new KTQBMirror(kRunnerToken, api.c_str(), src.path().c_str(), "0",
                                            kRunnerDevice, "svc9",
                                            KTQBMirrorSettings{install.path()}));
    EXPECT_EQ(runner->run(), 0);
    int state = 0, percent = 0;
    runner->getProgress(&state, &percent);
    EXPECT_EQ(state, KTQBMIRROR_FINISHED);
    EXPECT_EQ(percent, 100);
}

}  // namespace
