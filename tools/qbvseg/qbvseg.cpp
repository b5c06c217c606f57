// qbvseg: writes one segment of an MPEG-TS file to standard output.
//   qbvseg -i <file> -f mpegts [-F] [-t <seconds>] [-s <seconds>] [-a]
// -s the start and -t the length of the segment, in whole seconds from the first timestamp of
// the stream (no -t: to the end); -a only the audio streams; -F the file is still being written:
// at its end wait for more (50 ms polls) until "<file>-DONE" exists or it has not grown for
// 60 s. Exit codes: 0 the segment was written, 1 the input could not be read or holds no such
// segment (the reason on standard error), 2 a usage error.
// Why the tool follows the file itself: the transcoder writing it gives no other signal, and a
// reader that stopped at the current end would cut the segment short.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tssegment.h"

namespace {

constexpr int kPollMs = 50;
constexpr int64_t kStallMs = 60000;

struct Options {
    std::string input;
    bool follow = false;
    tsseg::Window window;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "qbvseg: %s\nusage: qbvseg -i <file> -f mpegts [-F] [-t <seconds>] "
                 "[-s <seconds>] [-a]\n",
                 why);
    return 2;
}

bool parseSeconds(const char* text, int64_t* out) {
    const std::string_view view(text);
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), *out);
    return ec == std::errc() && end == view.data() + view.size() && *out >= 0 && *out <= 100000000;
}

// 0, or the exit code of a usage error.
int parseOptions(int argc, char** argv, Options* o) {
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-F") {
            o->follow = true;
        } else if (arg == "-a") {
            o->window.audioOnly = true;
        } else if (arg == "-i" && hasValue) {
            o->input = argv[++i];
        } else if (arg == "-f" && hasValue) {
            if (std::string_view(argv[++i]) != "mpegts")
                return usage("only the format \"mpegts\" is written");
            formatGiven = true;
        } else if ((arg == "-t" || arg == "-s") && hasValue) {
            int64_t* target = arg == "-t" ? &o->window.lengthSeconds : &o->window.startSeconds;
            if (!parseSeconds(argv[++i], target))
                return usage("a time must be a whole number of seconds");
        } else {
            return usage(("unknown or incomplete option '" + std::string(arg) + "'").c_str());
        }
    }
    if (o->input.empty()) return usage("no input file (-i)");
    if (!formatGiven) return usage("no output format (-f mpegts)");
    return 0;
}

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Output in blocks, flushed before every wait so that a reader of a live file gets what is ready.
class Output {
  public:
    bool add(const uint8_t* packet) {
        buffer_.insert(buffer_.end(), packet, packet + tsseg::kPacketSize);
        return buffer_.size() < 65536 || flush();
    }
    bool flush() {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = write(1, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        buffer_.clear();
        return true;
    }

  private:
    std::vector<uint8_t> buffer_;
};

int fail(const std::string& input, const std::string& why) {
    std::fprintf(stderr, "qbvseg: '%s': %s\n", input.c_str(), why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away is an ordinary end: the write fails and the tool says so.
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (const int rc = parseOptions(argc, argv, &options); rc != 0) return rc;
    const int fd = open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(options.input, std::string("cannot open: ") + std::strerror(errno));
    const std::string marker = options.input + "-DONE";

    Output output;
    tsseg::Segmenter segmenter(
        options.window, [&](const uint8_t* p) { return output.add(p); },
        [&](const char* why) {
            std::fprintf(stderr, "qbvseg: '%s': %s\n", options.input.c_str(), why);
        });
    std::vector<uint8_t> pending;  // bytes read but not yet a whole packet
    uint8_t block[65536];
    int64_t lastGrowth = nowMs();
    bool markerSeen = false;
    tsseg::Step step = tsseg::Step::Continue;
    while (step == tsseg::Step::Continue) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return fail(options.input, std::string("read failed: ") + std::strerror(errno));
        }
        if (n > 0) {
            lastGrowth = nowMs();
            pending.insert(pending.end(), block, block + n);
            size_t used = 0;
            for (; step == tsseg::Step::Continue && pending.size() - used >= tsseg::kPacketSize;
                 used += tsseg::kPacketSize)
                step = segmenter.feed(pending.data() + used);
            pending.erase(pending.begin(), pending.begin() + long(used));
            continue;
        }
        // At the end: the file is complete unless it may still grow.
        if (!options.follow || markerSeen) break;
        struct stat st {};
        if (stat(marker.c_str(), &st) == 0) {
            markerSeen = true;  // one more read takes what was written before the marker
            continue;
        }
        if (nowMs() - lastGrowth >= kStallMs) {
            std::fprintf(stderr, "qbvseg: '%s' has not grown for %lld s: taken as complete\n",
                         options.input.c_str(), static_cast<long long>(kStallMs / 1000));
            break;
        }
        if (!output.flush()) break;
        usleep(kPollMs * 1000);
    }
    close(fd);
    if (step == tsseg::Step::Continue) step = segmenter.finish();
    const bool flushed = output.flush();
    if (step == tsseg::Step::Failed) return fail(options.input, segmenter.error());
    if (!flushed) return fail(options.input, "the output was closed");
    return 0;
}
