// Reads the metadata of every file of a folder through the format parser front, one file after
// another on this thread, as the metadata task does (the file opened, the parser chosen by the
// MIME type, its items gathered), and prints the files per second and the items found.
// Usage: metadata_bench <folder> [MIME type, default image/jpeg]
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ktfilestream.h"
#include "core/ktmap.h"
#include "media/ktfmtparser.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder> [MIME type]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const char* mime = argc > 2 ? argv[2] : "image/jpeg";
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    long items = 0, failed = 0;
    auto start = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        KTRef<IKTStream> source;
        KTRef<IKTFormatParser> parser;
        if (KTFile__openStream(source.put(), path.c_str(), 0, KTSTREAM_O_READ) != 0 ||
            KTFmtParser__create(source.get(), mime, parser.put()) != 0 || parser->parseAll() != 0) {
            ++failed;
        } else {
            KTRef<IKTMap> found;
            if (parser->getResults(found.put()) == 0)
                KTMap__forEach(found.get(), [&](const char*, unsigned, void*) { ++items; });
        }
        if (parser) parser->close();
        if (source) source->close();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("parsers: %zu files in %.3f s: %.0f files/s, %ld items, %ld failed\n", names.size(),
           seconds, names.size() / seconds, items, failed);
    return 0;
}
