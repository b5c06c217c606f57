// Replays every file of the given folders (or the given files) through the named fuzz target
// once, so that CI checks the seed corpus without libFuzzer: fuzz_replay <target> <path>...
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

// Returns false only when the file cannot be opened. A check that fails inside a target ends the
// whole process instead of coming back here.
bool runFile(const QBFuzzTarget& target, const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    // An empty file still runs the target, with size 0 and a data pointer that may be null.
    target.run(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The table ends with an entry whose name is null. Without a target argument the search runs
    // on to that entry, so a missing and an unknown name both lead to the usage text and exit code
    // 2.
    const QBFuzzTarget* target = kQBFuzzTargets;
    while (target->name && (argc < 2 || strcmp(target->name, argv[1]) != 0)) ++target;
    if (!target->name) {
        fprintf(stderr, "usage: %s <target> <folder or file>...; targets:", argv[0]);
        for (const QBFuzzTarget* t = kQBFuzzTargets; t->name; ++t) fprintf(stderr, " %s", t->name);
        fprintf(stderr, "\n");
        return 2;
    }
    int count = 0;
    // Paths are handled in the order given, and the first that cannot be opened stops the replay
    // with exit code 1.
    for (int i = 2; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "missing %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!runFile(*target, argv[i])) return 1;
            ++count;
            continue;
        }
        DIR* d = opendir(argv[i]);
        if (!d) return 1;
        while (dirent* e = readdir(d)) {
            // Skips the folder's own "." and ".." entries along with hidden files.
            if (e->d_name[0] == '.') continue;
            if (!runFile(*target, std::string(argv[i]) + "/" + e->d_name)) {
                closedir(d);
                return 1;
            }
            ++count;
        }
        closedir(d);
    }
    printf("replayed %d inputs\n", count);
    return 0;
}
