// The install folder's media programs: settings, look-up, and the run that collects stdout.
#include "media/ktmediaprog.h"

#include <cstdint>
#include <cstring>
#include <map>

#include "core/ktfork2.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

// Holds the process-wide settings and the cache of paths found, both guarded by one lock. Applying
// settings, copying them out and locating a program all take it, while a run works on the settings
// its caller passes and never takes it.
struct Shared {
    zrmutex_s* lock = nullptr;
    KTMediaProgSettings settings;
    std::map<std::string, std::string> found;  // name + '\0' + install folder -> path
    Shared() { zrmutex__new_named(&lock, "ktmediaprog"); }
};

// Built on the first call; C++ makes concurrent first callers wait for one construction, so the
// lock exists before anyone takes it.
Shared& shared() {
    static Shared* s = new Shared();  // never freed: readers may run during exit
    return *s;
}

// Reads the pipe to its end into out->bytes: 0, or -11 (ZR_ETIMEDOUT) / -12 (ZR_ENOSPC) at a
// bound, or the read's error.
int collect(const char* tag, IKTStream* pipe, const KTMediaProgSettings& settings,
            KTMediaProgOutput* out) {
    char buffer[65536];
    for (;;) {
        const int n = pipe->read(buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            zrlog__print(tag, ZRLOG_WARNING, "Nothing read from '%s' for %dms: %d\n", "stdout",
                         settings.msOutputStall, n);
            return n;
        }
        // Tested before the append, so bytes already gathered stay and the total never passes the
        // bound. With a bound of 100000, reads of 65536 and then 40000 would make 105536: the
        // second is dropped and the first kept. Reaching the bound exactly is allowed.
        if (int64_t(out->bytes.size()) + n > settings.maxOutputBytes) {
            zrlog__print(tag, ZRLOG_WARNING, "Output passes %d bytes: stopped\n",
                         settings.maxOutputBytes);
            return ZR_ENOSPC;
        }
        out->bytes.append(buffer, size_t(n));
    }
}

}  // namespace

void KTMediaProg__applySettings(const KTMediaProgSettings& settings) {
    ZRMutexLock hold(shared().lock);
    shared().settings = settings;
}

// Returns a copy made under the lock, so a later change of settings does not disturb a run already
// using it.
KTMediaProgSettings KTMediaProg__settings() {
    ZRMutexLock hold(shared().lock);
    return shared().settings;
}

// Joins folder and name with exactly one slash: "/opt/app" and "/opt/app/" both give
// "/opt/app/probe". Any failed stat counts as absent, and *path is written only on success.
int KTMediaProg__find(const std::string& installdir, const char* name, std::string* path) {
    if (installdir.empty() || installdir[0] != '/' || !name || !path) return ZR_EINVAL;
    std::string candidate = installdir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (KTFile__stat(candidate.c_str(), nullptr) != 0) return ZR_ENOENT;
    *path = candidate;
    return 0;
}

int KTMediaProg__locate(const char* name, std::string* path) {
    if (!name || !path) return ZR_EINVAL;
    ZRMutexLock hold(shared().lock);
    // The folder is part of the key, so entries found under an earlier install folder stop
    // matching once the settings change.
    const std::string key = std::string(name) + '\0' + shared().settings.installdir;
    auto known = shared().found.find(key);
    if (known != shared().found.end()) {
        *path = known->second;
        return 0;
    }
    const int rc = KTMediaProg__find(shared().settings.installdir, name, path);
    // Only successes are remembered: a missing program is looked for again on the next call,
    // whereas a known path is returned without another stat.
    if (rc == 0) shared().found[key] = *path;
    return rc;
}

// Returns 0 once the output was read to its end, whatever the program's exit status; callers must
// check out->exitCode too.
int KTMediaProg__run(const char* tag, const char* const* argv, const KTMediaProgSettings& settings,
                     KTMediaProgOutput* out) {
    if (!argv || !argv[0] || !out) return ZR_EINVAL;
    KTRef<IKTFork2> child;
    int rc = KTFork2__new(KTFORK2_STDOUT, child.put());
    if (rc != 0) return rc;
    rc = child->fork(argv, nullptr);
    if (rc != 0) {
        zrlog__print(tag, ZRLOG_ERROR, "Failed to start '%s': %d\n", argv[0], rc);
        return rc;
    }
    child->setIOTimeout(settings.msOutputStall);
    KTRef<IKTStream> pipe;
    rc = child->getStream(KTFORK2_STREAM_STDOUT, pipe.put());
    if (rc == 0) {
        // Output is drained before waiting, because a child blocked on a full pipe would never
        // exit.
        rc = collect(tag, pipe.get(), settings, out);
        pipe->close();
    }
    // After a failed read nobody empties the pipe any more, so the child is killed first rather
    // than left to use up the exit wait.
    if (rc != 0) child->kill();
    if (child->wait(settings.msExitWait, &out->exitCode) == ZR_ETIMEDOUT) {
        zrlog__print(tag, ZRLOG_WARNING, "'%s' did not exit within %dms: killing it\n", argv[0],
                     settings.msExitWait);
        child->kill();
        child->wait(-1, &out->exitCode);
    }
    return rc;
}

int KTMediaProg__leadingNumber(const char* text, int max, int* out) {
    if (!text || !out || max < 0) return ZR_EINVAL;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return ZR_EINVAL;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the digit run
        // is. *out stays untouched on failure.
        if (value > max) return ZR_ERANGE;
    }
    *out = int(value);
    return 0;
}

// Takes hours:minutes:seconds and ignores what follows the seconds: "01:02:03.50" gives 3600 + 120
// + 3 = 3723. "00:75:00" is out of range, as minutes and seconds stop at 59.
int KTMediaProg__parseClock(const char* text, int* seconds) {
    if (!text || !seconds) return ZR_EINVAL;
    while (*text == ' ' || *text == '\t') ++text;
    int fields[3] = {0, 0, 0};
    const int limits[3] = {KTMEDIAPROG_MAX_SECONDS / 3600, 59, 59};
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && *text++ != ':') return ZR_EINVAL;
        // Rejects blanks after a colon, which the number parser would otherwise skip.
        if (*text < '0' || *text > '9') return ZR_EINVAL;
        const int rc = KTMediaProg__leadingNumber(text, limits[i], &fields[i]);
        if (rc != 0) return rc;
        while (*text >= '0' && *text <= '9') ++text;
    }
    const int total = fields[0] * 3600 + fields[1] * 60 + fields[2];
    // The hour limit alone is not enough, since minutes and seconds can still push the total past
    // the maximum.
    if (total > KTMEDIAPROG_MAX_SECONDS) return ZR_ERANGE;
    *seconds = total;
    return 0;
}

std::string KTMediaProg__text(IKTMap* map, const char* key) {
    const char* text = map ? map->getString(key) : nullptr;
    return text ? text : "";
}

// Keeps the first stream matching each type. Without a stream list it returns ZR_ENOENT, though
// out->format may already be filled; a list with no match still returns 0, so callers must test
// both members.
int KTMediaProg__probeParts(IKTMap* json, const char* videoType, const char* audioType,
                            KTMediaProgProbe* out) {
    if (!out) return ZR_EINVAL;
    *out = KTMediaProgProbe{};
    if (!json || !videoType || !audioType) return ZR_EINVAL;
    // A typed get on an absent key is not asked: presence first, then the type.
    IKTMap* format = nullptr;
    unsigned mapTag = KTTYPE_IID_IKTMAP;
    if (json->get("format", nullptr, nullptr) == 0 &&
        json->get("format", &mapTag, reinterpret_cast<void**>(&format)) == 0)
        out->format = KTRef<IKTMap>(format);
    KTRef<IKTIter> streams;
    unsigned listTag = KTTYPE_IID_IKTITER;
    if (json->get("streams", nullptr, nullptr) != 0 ||
        json->get("streams", &listTag, reinterpret_cast<void**>(streams.put())) != 0 || !streams)
        return ZR_ENOENT;
    const size_t videoLength = strlen(videoType), audioLength = strlen(audioType);
    // Skipped entries count towards the bound too, and the loop ends early once both kinds are
    // found.
    for (int n = 0; n < KTMEDIAPROG_MAX_STREAMS && !(out->video && out->audio); ++n) {
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (streams->getNext(&tag, &item) != 0) break;
        KTRef<IKTMap> stream(static_cast<IKTMap*>(item));
        if (!stream) continue;
        const char* type = stream->getString("codec_type");
        if (!type) continue;
        // Compares only the length of the wanted type, so it matches as a prefix.
        if (!out->video && strncmp(type, videoType, videoLength) == 0)
            out->video = stream;
        else if (!out->audio && strncmp(type, audioType, audioLength) == 0)
            out->audio = stream;
    }
    return 0;
}
