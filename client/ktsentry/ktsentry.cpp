// ktsentry: splitting the command lines, starting them and the watch loop.
#include "client/ktsentry/ktsentry.h"

#include <cstring>

#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrthread.h"

int ktsentry__splitCommandLine(const char* line, std::vector<std::string>* out) {
    if (out == nullptr) return ZR_EINVAL;
    out->clear();
    if (line == nullptr) return ZR_EINVAL;
    std::string word;
    // inWord is kept apart from word being empty, so that a bare pair of quotes makes a word of
    // its own: a "b c" "" gives three words, a, b c and an empty one.
    bool inWord = false, quoted = false;
    for (const char* p = line; *p; ++p) {
        char c = *p;
        // Looking at p[1] stays inside the string, as the last character is followed by the
        // terminator; a backslash at the very end falls through and stands for itself.
        if (c == '\\' && (p[1] == '"' || p[1] == '\\')) {
            word += *++p;
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) out->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) out->push_back(word);
    if (quoted || out->empty()) {
        out->clear();
        return ZR_EINVAL;
    }
    return 0;
}

// With the default pacing a row of quick deaths waits 0, 250, 500, 1000, 2000, 4000 and then 8000
// ms each time. A life of exactly 5000 ms is not quick and resets the row.
int ktsentry__restartDelay(const KTSentryPacing& pacing, long long livedMs, int* quickDeaths) {
    if (livedMs >= pacing.quickLifeMs) {
        *quickDeaths = 0;
        return 0;
    }
    if (++*quickDeaths == 1) return 0;
    long long delay = pacing.firstDelayMs;
    // Doubling stops once the cap is reached, so delay does not overflow however long the row
    // gets.
    for (int i = 2; i < *quickDeaths && delay < pacing.maxDelayMs; ++i) delay *= 2;
    return static_cast<int>(delay < pacing.maxDelayMs ? delay : pacing.maxDelayMs);
}

namespace {

// Starts one command line: 0 and the child's pid, else a negative code.
int spawn(const char* line, int* pid) {
    std::vector<std::string> words;
    int rc = ktsentry__splitCommandLine(line, &words);
    if (rc < 0) return rc;
    // The pointers lead into words, which therefore has to live until the spawn returns.
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    int fds[3];
    return zrchild__spawn(argv.data(), 0, pid, fds);
}

}  // namespace

int ktsentry__run(int argc, const char* const* argv, const KTSentryPacing& pacing, FILE* out) {
    std::string whole;
    for (int i = 0; i < argc; ++i) {
        if (i) whole += ' ';
        whole += argv[i];
    }
    fprintf(out, "--- Command line \"%s\"\n", whole.c_str());
    const char* watched = nullptr;
    int pid = -1;
    for (int i = 1; i < argc && watched == nullptr; ++i) {
        fprintf(out, "Spawning '%s'...\n", argv[i]);
        fflush(out);
        int rc = spawn(argv[i], &pid);
        if (rc == 0)
            watched = argv[i];
        else
            fprintf(out, "  -- Failed to spawn '%s': %d\n", argv[i], rc);
    }
    if (watched == nullptr) return 1;

    int quickDeaths = 0;
    for (;;) {
        fflush(out);
        int64_t started = zrtime__getTicks();
        int code = 0;
        // A wait that fails is read as a killed child, not as the 0 that code starts with.
        if (zrchild__wait(pid, -1, &code) != 0) code = ZRCHILD_KILLED_EXIT_CODE;
        fprintf(out, "PROCESS EXITED: %d\n", code);
        if (code == KTSENTRY_GRACEFUL_EXIT) {
            fprintf(out, " - Graceful shutdown\n");
            return 0;
        }
        // The time lived runs from just after the spawn to the end of the wait; quickDeaths
        // carries the row from one turn of the loop to the next.
        int delay = ktsentry__restartDelay(pacing, zrtime__getTicks() - started, &quickDeaths);
        fflush(out);
        if (delay > 0) zrtime__sleep(delay);
        fprintf(out, "Respawning '%s'...\n", watched);
        fflush(out);
        int rc = spawn(watched, &pid);
        if (rc != 0) {
            fprintf(out, "  -- Failed to spawn '%s': %d\n", watched, rc);
            return 0;
        }
    }
}
