// The remote VFS as a client of a service, for bench/remotevfs_vs_curl.sh: one upload, download
// or listing through KTVFSRPC, timed from the first call to the last byte.
// Usage: remotevfs_bench APIURL FILESURL upload LOCALFILE NAME
//        remotevfs_bench APIURL FILESURL download NAME LOCALFILE
//        remotevfs_bench APIURL FILESURL list FOLDER
// The service id is the component before "/files" of FILESURL. Prints "<seconds> <bytes or
// entries>" on its standard output; exit 1 on a failure.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/xjimport/ktvfs_rpc.h"
#include "core/ktfilestream.h"
#include "runtime/zrlog.h"
#include "runtime/zrthread.h"

namespace {

std::string serviceOf(const std::string& files) {
    std::string base = files.substr(0, files.rfind("/files"));
    return base.substr(base.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s APIURL FILESURL upload|download|list ARGS...\n", argv[0]);
        return 2;
    }
    zrlog__setLevel(ZRLOG_ERROR);
    const std::string service = serviceOf(argv[2]);
    KTVFSRPCCredential credential{1, "bench-token", nullptr};
    KTRef<IKTVFS> vfs;
    int rc = KTVFSRPC__newWithURLs(vfs.put(), &credential, nullptr, nullptr, "benchdevice",
                                   service.c_str(), nullptr, argv[1], argv[2], nullptr,
                                   KTVFSRPC_CLIENTTYPE);
    if (rc != 0) {
        fprintf(stderr, "no remote VFS: %d\n", rc);
        return 1;
    }
    const std::string verb = argv[3];
    const int64_t start = zrtime__getTicks();
    int64_t amount = 0;
    if (verb == "upload" && argc == 6) {
        KTRef<IKTStream> source;
        rc = KTFile__openStream(source.put(), argv[4], 0, KTSTREAM_O_READ);
        int64_t size = rc == 0 ? source->seek(0, KTSTREAM_SEEK_END) : -1;
        if (rc == 0) source->seek(0, KTSTREAM_SEEK_SET);
        KTVFSContext ctx{};
        ctx.path = argv[5];
        if (rc == 0) rc = vfs->pushStream(&ctx, source.get(), -1, size, 0, nullptr);
        if (ctx.object) ctx.object->dnref();
        amount = size;
    } else if (verb == "download" && argc == 6) {
        KTRef<IKTMetadataFile> file;
        rc = vfs->getFileByPath(nullptr, argv[4], 0, nullptr, file.put(), nullptr, 0);
        KTRef<IKTStream> sink;
        if (rc == 0)
            rc = KTFile__openStream(sink.put(), argv[5], 0,
                                    KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_TRUNCATE);
        if (rc == 0) rc = vfs->pullStream(nullptr, file.get(), sink.get(), 0, -1, 0);
        if (sink) sink->close();
        amount = file ? file->getFileSize() : 0;
    } else if (verb == "list" && argc == 5) {
        KTRef<IKTMetadataFile> folder;
        KTRef<IKTIter> it;
        rc = vfs->getFileByPath(nullptr, argv[4], 0, nullptr, folder.put(), nullptr, 0);
        if (rc == 0) rc = folder->iterateChildren(it.put(), 0, nullptr, nullptr, 0, -1);
        while (rc == 0) {
            unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
            void* value = nullptr;
            if (it->getNext(&tag, &value) != 0) break;
            static_cast<IKTMetadataFile*>(value)->dnref();
            ++amount;
        }
    } else {
        fprintf(stderr, "unknown command\n");
        return 2;
    }
    if (rc != 0) {
        fprintf(stderr, "%s failed: %d\n", verb.c_str(), rc);
        return 1;
    }
    printf("%.3f %lld\n", double(zrtime__getTicks() - start) / 1000.0, (long long)amount);
    return 0;
}
