// The runner of qbmirror: one child per run, its output read line by line into state and percent.
#include "client/xjimport/ktqbmirror.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/ktfork2.h"
#include "core/ktstream.h"
#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Runs the upload tool as a child process and turns its output into a state and a percentage.
// run() claims the object, finds the program, starts the child, hands over the valtoken through
// the input pipe and then reads the output line by line. parseLine() moves the state forward with
// each line and says when reading may stop. Other threads meet a run only through atomics:
// cancel() raises a flag the reading loop looks at, getProgress() copies state and percentage. The
// answer comes from the last state together with the exit code.
const char kTag[] = "KTSYNC";
const char kProgram[] = "qbmirror";

// At most `max` bytes of a text that may be null.
std::string bounded(const char* text, size_t max) {
    // A longer text is cut, not refused: of a 130-byte valtoken the first 127 bytes are kept.
    return text ? std::string(text, strnlen(text, max)) : std::string();
}

bool startsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

}  // namespace

KTQBMirror::KTQBMirror(const char* valtoken, const char* serviceUrl, const char* sourcePath,
                       const char* destFileId, const char* destDeviceId, const char* destServiceId,
                       const KTQBMirrorSettings& settings)
    : settings_(settings) {
    // Returning here leaves complete_ false, which makes run() answer ZR_EBADSTATE before it does
    // anything else.
    if (!valtoken || !serviceUrl || !sourcePath || !destFileId || !destDeviceId || !destServiceId) {
        zrlog__print("ASSERT", ZRLOG_ERROR, "KTQBMirror: all six values are required\n");
        return;
    }
    valtoken_ = bounded(valtoken, 127);
    serviceUrl_ = bounded(serviceUrl, 127);
    sourcePath_ = bounded(sourcePath, 383);
    destFileId_ = bounded(destFileId, 31);
    destDeviceId_ = bounded(destDeviceId, 31);
    destServiceId_ = bounded(destServiceId, 47);
    complete_ = true;
}

int KTQBMirror::getifc(unsigned iid, void** out) {
    return iid == KTTYPE_IID_IKTOBJ ? KTObj__answer(static_cast<IKTObj*>(this), out) : ZR_ENOENT;
}

void KTQBMirror::cancel() {
    cancelled_ = true;
}

void KTQBMirror::getProgress(int* state, int* percent) {
    if (state) *state = state_;
    if (percent) *percent = percent_;
}

// Builds the path once and keeps it for later runs. It does not look for the file itself; run()
// does that with access().
int KTQBMirror::locate() {
    if (!program_.empty()) return 0;
    zrlog__print(kTag, ZRLOG_INFO, "Attemping to locate qbmirror in installdir\n");
    std::string folder = settings_.installDir;
    if (folder.empty()) {
        char own[4096];
        if (zrchild__getProgramDir(own, sizeof own) == 0) folder = own;
    }
    // With this cut the path has at most 499 + 1 + 8 = 508 bytes: folder, slash and program name.
    if (folder.size() > 499) folder.resize(499);
    if (folder.empty()) {
        zrlog__print(kTag, ZRLOG_WARNING, "Couldn't find qbmirror: %s!\n", "(no installdir)");
        return ZR_ENOENT;
    }
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    program_ = folder + kProgram;
    zrlog__print(kTag, ZRLOG_INFO, "Found qbmirror: '%s'\n", program_.c_str());
    return 0;
}

// A state machine over state_; run() feeds it non-empty lines, then null if the output ends before
// a line has stopped the loop.
bool KTQBMirror::parseLine(const char* line) {
    const char* source = sourcePath_.c_str();
    switch (state_.load()) {
        case KTQBMIRROR_STARTED:
            state_ = KTQBMIRROR_RUNNING;
            zrlog__print(kTag, ZRLOG_INFO, "QBMIRROR: RUNNING '%s'\n", source);
            // The first line only proves that the child is alive, so it must still be parsed: a
            // first line "FINISHED." goes from STARTED through RUNNING to FINISHED in one call.
            [[fallthrough]];
        case KTQBMIRROR_RUNNING:
            // The state stays RUNNING here, so run() lets the exit code decide between success and
            // failure.
            if (!line) {
                zrlog__print(kTag, ZRLOG_INFO, "QBMIRROR: FINISHED '%s'\n", source);
                percent_ = 100;
                return true;
            }
            if (startsWith(line, "WARNING: ")) {
                zrlog__print(kTag, ZRLOG_VERBOSE3, "QBMIRROR: WARNING '%s' '%s'\n", source,
                             line + 9);
            } else if (startsWith(line, "ERROR: ")) {
                // Reading goes on after this line; the next non-empty line, or the end of the
                // output, meets KTQBMIRROR_ERROR and ends the loop.
                state_ = KTQBMIRROR_ERROR;
                zrlog__print(kTag, ZRLOG_INFO, "QBMIRROR: ERROR '%s' '%s'\n", source, line + 7);
            } else if (startsWith(line, "FINISHED.")) {
                state_ = KTQBMIRROR_FINISHED;
                zrlog__print(kTag, ZRLOG_INFO, "QBMIRROR: FINISHED '%s'\n", source);
                percent_ = 100;
                return true;
            } else if (startsWith(line, "PROG-SYNC: ")) {
                int percent = 0;
                // "PROG-SYNC: 42%" sets 42; a text without a number after the prefix keeps the
                // previous percentage.
                if (sscanf(line + 11, "%d%%", &percent) == 1) percent_ = percent;
            } else {
                zrlog__print(kTag, ZRLOG_VERBOSE4, "QBMIRROR: RUNNING '%s' (inLine not parsed)\n",
                             line);
            }
            return false;
        case KTQBMIRROR_FINISHED:
            zrlog__print(kTag, ZRLOG_INFO, "QBMIRROR: FINISHED '%s'\n", source);
            percent_ = 100;
            return true;
        case KTQBMIRROR_ERROR:
            return true;
        default:
            zrlog__print(kTag, ZRLOG_INFO, "QBMIRROR: '%s' (unknown state: %d)\n", line ? line : "",
                         state_.load());
            return false;
    }
}

int KTQBMirror::run() {
    if (!complete_) return ZR_EBADSTATE;
    bool idle = false;
    // Test and claim are one atomic step, so two callers cannot both start a child and mix their
    // lines in state_ and percent_.
    if (!running_.compare_exchange_strong(idle, true)) {
        zrlog__print("ASSERT", ZRLOG_ERROR, "KTQBMirror::run: a child is already running\n");
        return ZR_EINVAL;
    }
    // Gives the claim back on every return below. It is declared after the check, so a refused
    // caller does not clear the flag of the run in progress.
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag = false; }
    } running{running_};
    int rc = locate();
    if (rc != 0) return rc;

    const std::string svcArg = bounded(("svcurl=" + serviceUrl_).c_str(), 139);
    const std::string target = "qb://" + destDeviceId_ + ":" + destServiceId_ + ":" + destFileId_;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Syncing '%s':'%s'\n", sourcePath_.c_str(), target.c_str());
    // Without this a cancel of an earlier run would stop the new one at its first line.
    cancelled_ = false;

    if (access(program_.c_str(), X_OK) != 0) {
        zrlog__print("ASSERT", ZRLOG_ERROR, "KTQBMirror::run: no program at '%s'\n",
                     program_.c_str());
        return ZR_ENOFILE;
    }
    KTRef<IKTFork2> child;
    // stderr joins stdout so that "ERROR: " and "WARNING: " lines reach parseLine() from either
    // channel.
    rc = KTFork2__new(KTFORK2_STDIN | KTFORK2_STDOUT | KTFORK2_STDERR_TO_STDOUT, child.put());
    if (rc != 0) return rc;
    const char* argv[] = {program_.c_str(),    "--valtoken",   "-",    svcArg.c_str(),
                          sourcePath_.c_str(), target.c_str(), nullptr};
    rc = child->fork(argv, nullptr);
    if (rc != 0) return rc;
    // Reset only once the child has started: a failed start leaves the last run's progress
    // readable. It must come before the reading, as parseLine() begins from STARTED.
    state_ = KTQBMIRROR_STARTED;
    percent_ = 0;

    KTRef<IKTStream> input;
    if (child->getStream(KTFORK2_STREAM_STDIN, input.put()) == 0) {
        const std::string line = valtoken_ + "\n";
        input->write(line.data(), int(line.size()));
        // Closing the pipe gives the child an end of input after the one line.
        input->close();
    }
    KTRef<IKTStream> output;
    if (child->getStream(KTFORK2_STREAM_STDOUT, output.put()) == 0) {
        struct Reader {
            KTQBMirror* self;
            bool stopped;
        } reader{this, false};
        // The lambda captures nothing, so that it can be passed as a plain callback; its state
        // travels in the context pointer.
        auto onLine = [](IKTStream*, const char* line, void* context) -> int {
            auto* r = static_cast<Reader*>(context);
            // An empty line is a quiet second (or the LF of a CR LF): only a cancel is looked at.
            if (*line && r->self->parseLine(line)) r->stopped = true;
            // Looked at after parsing, so a line that finishes the run wins over a cancel arriving
            // with it.
            if (!r->stopped && r->self->cancelled_) {
                zrlog__print(kTag, ZRLOG_INFO,
                             "Sync was cancelled - Breaking qbmirror parse loop!\n");
                r->stopped = true;
            }
            return r->stopped ? 1 : 0;
        };
        int read = KTStream__readLines(output.get(), ZRLOG_DEBUG, onLine, &reader);
        // Only an output that ended by itself is reported as the end; after a read error the state
        // stays as the last line left it.
        if (read == 0 && !reader.stopped) parseLine(nullptr);
        output->close();
    }

    // Reached with a cancel, an error or an output that ended without "FINISHED."; the kill comes
    // first so that the wait below is not spent on a child still working.
    if (state_ != KTQBMIRROR_FINISHED) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "QBMIRROR killing...\n");
        child->kill();
    }
    int code = 0;
    child->wait(-1, &code);
    zrlog__print(kTag, ZRLOG_VERBOSE2, "QBMIRROR returned code: %d\n", code);
    const int state = state_;
    // FINISHED answers 0 whatever the exit code, ERROR fails even with exit code 0, and RUNNING
    // fails only with a non-zero one.
    const int answer =
        (state == KTQBMIRROR_RUNNING && code != 0) || state == KTQBMIRROR_ERROR ? ZR_EUNSPEC : 0;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "Synced '%s':'%s'\n", sourcePath_.c_str(), target.c_str());
    return answer;
}
