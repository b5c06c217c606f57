// Replays every file of the given folders (or the given files) through the fuzz target once,
// so that CI checks the seed corpus without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::string& path) {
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
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "missing %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!runFile(argv[i])) return 1;
            ++count;
            continue;
        }
        DIR* d = opendir(argv[i]);
        if (!d) return 1;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (!runFile(std::string(argv[i]) + "/" + e->d_name)) {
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
