// ktqbmirror: the runner of the folder upload tool (KTQBMirror; log tag "KTSYNC"): starts qbmirror
//   as a child process to copy one local folder tree into a folder of a service, reads its
//   output lines and keeps its state and percentage.
// Threads: run blocks its caller until the child has ended; cancel and getProgress may be
//   called from any other thread meanwhile. One run at a time per object.
// Ownership: the constructor gives one reference; the child lives only inside run.
// Errors: run answers 0, -1 (ZR_EUNSPEC) a run that failed (an "ERROR: " line, or an end without
//   "FINISHED." and a non-zero exit code), -3 (ZR_ENOENT) no install folder to look in,
//   -5 (ZR_EBADSTATE) an object made without all six values, -6 (ZR_EINVAL) a child already
//   running, -20 (ZR_ENOFILE) no program at the path, or the child runner's own start error.
// Why the valtoken goes through standard input ("--valtoken -"): an argument vector can be read by
//   every local user (ps, /proc/PID/cmdline); the child's input pipe is ours alone.
#pragma once

#include <atomic>
#include <string>

#include "core/ktobj.h"

enum KTQBMirrorState {
    KTQBMIRROR_STARTED = 1,
    KTQBMIRROR_RUNNING = 3,
    KTQBMIRROR_FINISHED = 4,
    KTQBMIRROR_ERROR = 5,
};

// The runner's setting: the install folder ("installdir") that holds qbmirror. Empty: the folder
// of the running program.
struct KTQBMirrorSettings {
    std::string installDir;
};

class KTQBMirror : public KTObjImpl<IKTObj> {
  public:
    // All six are required (at most 127, 127, 383, 31, 31 and 47 bytes are kept); a missing one
    // fails a soft check, and run then answers -5 (ZR_EBADSTATE). State 1.
    KTQBMirror(const char* valtoken, const char* serviceUrl, const char* sourcePath,
               const char* destFileId, const char* destDeviceId, const char* destServiceId,
               const KTQBMirrorSettings& settings = KTQBMirrorSettings());

    int getifc(unsigned iid, void** out) override;
    // Runs the tool once (see Errors). Blocks until the child has ended.
    int run();
    // The reading loop stops at the next line (or within a second without one); the child is
    // then killed. Any thread.
    void cancel();
    // The state (KTQBMIRROR_*) and the percentage. Any thread.
    void getProgress(int* state, int* percent);

  private:
    ~KTQBMirror() override = default;
    int locate();
    // One output line (null: the end of the output). True to end the reading loop.
    bool parseLine(const char* line);

    bool complete_ = false;
    std::string valtoken_;
    std::string serviceUrl_;
    std::string sourcePath_;
    std::string destFileId_;
    std::string destDeviceId_;
    std::string destServiceId_;
    KTQBMirrorSettings settings_;
    std::string program_;  // found once
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> state_{KTQBMIRROR_STARTED};
    std::atomic<int> percent_{0};
};
