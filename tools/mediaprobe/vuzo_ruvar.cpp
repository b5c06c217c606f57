// The install folder's probe program "vuzo_ruvar.exe": prints, for the one file it is given, a
// JSON object the transcoder and the video probe parser read: "format" with "format_name",
// "bit_rate", "duration" and "metadata"."date" (the recording time as
// "YYYY-MM-DDTHH:MM:SS+HHMM"), and "streams", each with "codec_type", "codec_name", "width",
// "height", "display_aspect_ratio" and "duration". ffprobe reads the file with its own protocol
// and a video container's demuxer only (KTMediaProg__inputGuard): a playlist or manifest that
// names other files is not probed. The facts come from the system's ffprobe (its JSON read with the
// node's own reader). Exit code 0, or 1 when the file cannot be probed (then "{}" is printed).
// Why ffprobe replaces nothing here and runs as a plain child in our process group: the caller
// kills the group at its time-out, and ffprobe must end with us.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ktjson.h"
#include "core/ktmap.h"
#include "media/ktmediaprog.h"

namespace {

const char kFfprobe[] = "/usr/bin/ffprobe";

// ffprobe's JSON for the file, or "" when it failed.
std::string runFfprobe(const char* path) {
    std::vector<std::string> args = {kFfprobe, "-v",           "quiet",        "-print_format",
                                     "json",   "-show_format", "-show_streams"};
    const std::vector<std::string> guard = KTMediaProg__inputGuard(path);
    args.insert(args.end(), guard.begin(), guard.end());
    args.insert(args.end(), {"-i", path});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        close(fds[0]);
        if (dup2(fds[1], 1) < 0) _exit(127);
        close(fds[1]);
        execv(kFfprobe, argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool isWholeNumber(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The key's text as a JSON value (whole numbers bare, as ffprobe prints them), or "" when absent.
std::string member(IKTMap* map, const char* key) {
    const char* text = map->getString(key);
    if (!text) return "";
    return quoted(key) + ": " + (isWholeNumber(text) ? std::string(text) : quoted(text));
}

KTRef<IKTMap> childMap(IKTMap* map, const char* key) {
    KTRef<IKTMap> child;
    unsigned tag = KTTYPE_IID_IKTMAP;
    void* value = nullptr;
    if (map && map->get(key, &tag, &value) == 0) child.reset(static_cast<IKTMap*>(value));
    return child;
}

// The recording time with its zone: the QuickTime creation date as written ("...+0200"), else
// the UTC creation time without its fraction and with "+0000" for its "Z".
std::string recordingDate(IKTMap* tags) {
    if (!tags) return "";
    if (const char* date = tags->getString("com.apple.quicktime.creationdate")) return date;
    const char* utc = tags->getString("creation_time");
    int y, mo, d, h, mi, s;
    char rest[64] = "";
    if (!utc || std::sscanf(utc, "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &s, rest) < 6)
        return "";
    const char* zone = std::strpbrk(rest, "Z+-");
    if (zone && *zone != 'Z') return "";  // only the UTC form is known here
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d+0000", y, mo, d, h, mi, s);
    return out;
}

void appendMembers(std::string* out, IKTMap* map, const char* const* keys) {
    for (const char* const* key = keys; *key; ++key) {
        const std::string m = member(map, *key);
        if (m.empty()) continue;
        if (out->back() != '{') *out += ", ";
        *out += m;
    }
}

std::string probe(const char* path) {
    const std::string text = runFfprobe(path);
    KTMap* parsed = nullptr;
    if (text.empty() || KTJSONParser__parseString(&parsed, text.c_str(), int(text.size())) < 0 ||
        !parsed)
        return "";
    KTRef<KTMap> json(parsed);
    std::string out = "{\"format\": {";
    static const char* const kFormatKeys[] = {"format_name", "bit_rate", "duration", nullptr};
    KTRef<IKTMap> format = childMap(json.get(), "format");
    if (format) {
        appendMembers(&out, format.get(), kFormatKeys);
        const std::string date = recordingDate(childMap(format.get(), "tags").get());
        if (!date.empty()) {
            if (out.back() != '{') out += ", ";
            out += "\"metadata\": {\"date\": " + quoted(date.c_str()) + "}";
        }
    }
    out += "}, \"streams\": [";
    static const char* const kStreamKeys[] = {
        "codec_type", "codec_name", "width", "height", "display_aspect_ratio", "duration", nullptr};
    KTRef<IKTIter> streams;
    unsigned listTag = KTTYPE_IID_IKTITER;
    void* list = nullptr;
    if (json->get("streams", &listTag, &list) == 0) streams.reset(static_cast<IKTIter*>(list));
    for (bool first = true; streams;) {
        unsigned tag = KTTYPE_IID_IKTMAP;
        void* item = nullptr;
        if (streams->getNext(&tag, &item) != 0) break;
        KTRef<IKTMap> stream(static_cast<IKTMap*>(item));
        if (!stream) continue;
        out += first ? "{" : ", {";
        first = false;
        appendMembers(&out, stream.get(), kStreamKeys);
        out += "}";
    }
    return out + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const std::string json = probe(argv[1]);
    std::fputs(json.empty() ? "{}\n" : json.c_str(), stdout);
    return json.empty() ? 1 : 0;
}
