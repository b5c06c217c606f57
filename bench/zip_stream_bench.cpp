// Streams a folder as a zip archive to standard output the way the folder download does, without
// the HTTP road: the plain-folder VFS, a folder walk, the zip streamer (settled files read once,
// with data descriptors; others read for their CRC first and again for their data) and the
// library's streaming close, into the download's 256 KiB write-through buffer over the output
// descriptor.
// Used by bench/zip_vs_tar.sh.
// Usage: zip_stream_bench FOLDER > archive.zip
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktdirzipstreamer.h"

namespace {

// Standard output as a stream that only writes (a pipe: nothing to sync).
class OutputStream : public KTObjImpl<IKTStream> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(this, out);
        return ZR_ENOENT;
    }
    int read(void*, int) override { return ZR_EINVAL; }
    int write(const void* buf, int len) override {
        const ssize_t n = ::write(1, buf, size_t(len));
        return n < 0 ? int(ZR_EIO) : int(n);
    }
    int64_t seek(int64_t, int) override { return ZR_EINVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER > archive.zip\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const size_t slash = root.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : root.substr(0, slash);
    const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    KTRef<KTVFSFolder> vfs;
    KTRef<IKTMetadataFile> folder;
    if (KTVFSFolder__new(vfs.put(), parent.c_str(), "bench") != 0 ||
        vfs->getFileByID(nullptr, name.c_str(), 0, folder.put()) != 0 || !folder) {
        fprintf(stderr, "%s: not a folder\n", argv[1]);
        return 1;
    }
    KTRef<OutputStream> out(new OutputStream);
    KTRef<KTMemStream> buffered(
        new KTMemStream(KTMEMSTREAM_WRITE | KTMEMSTREAM_WRITETHROUGH | KTMEMSTREAM_ALLOCATE,
                        nullptr, 256 * 1024, out.get()));
    KTRef<KTDirZipStreamer> zs;
    if (KTDirZipStreamer__create(zs.put(), buffered.get(), vfs.get(), nullptr, folder.get(),
                                 nullptr) != 0 ||
        zs->begin(name.c_str(), vfs.get(), folder.get()) != 0) {
        fprintf(stderr, "cannot start the archive\n");
        return 1;
    }
    const int walked = KTVFSFolder__walk(vfs.get(), folder.get(), zs.get());
    const int rc = zs->end(vfs.get(), folder.get());
    if (rc != 0 || walked != 0) {
        fprintf(stderr, "archive failed: walk %d, end %d\n", walked, rc);
        return 1;
    }
    return 0;
}
