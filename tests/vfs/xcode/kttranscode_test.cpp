// The registry with test factories: the order of asking, the source type the factories see,
// the hint and the restored source position.
#include "vfs/xcode/kttranscode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the factory saw on its last call. The -1 start tells a factory that never ran from one that
// got a hint of zero bytes.
struct Seen {
    std::string mime;
    int hintLength = -1;
    int calls = 0;
};
Seen gSeen;

// Refuses everything, recording what it was asked.
int refuser(IKTTranscode**, IKTTranscodeImpl*, const KTTranscodeRequest* request, IKTStream*) {
    // A request may carry no source type. Null becomes an empty text here, since a std::string
    // cannot be assigned from a null pointer.
    gSeen.mime = request->srcMimeType ? request->srcMimeType : "";
    gSeen.hintLength = request->hintLength;
    ++gSeen.calls;
    return ZR_EINVAL;
}

// Builds an option list as one buffer: each item ends in a NUL and one more NUL closes the list,
// so {"a=b"} becomes "a=b\0\0". An empty item would read as the end.
std::string options(std::initializer_list<const char*> items) {
    std::string list;
    for (const char* item : items) {
        list += item;
        list.push_back('\0');
    }
    list.push_back('\0');
    return list;
}

KTRef<KTMemStream> source(size_t bytes) {
    KTMemStream* stream = nullptr;
    KTMemStream__new(&stream, nullptr, 1024, 0x70003);
    std::string data(bytes, 'x');
    stream->write(data.data(), int(data.size()));
    return KTRef<KTMemStream>(stream);
}

}  // namespace

TEST(KTTranscode, NoFactoryAcceptsAndTheSourceIsBackWhereItWas) {
    ASSERT_EQ(kttranscode__registerTranscode(refuser), 0);
    struct Case {
        std::string src;
        size_t bytes;
        int64_t position;
        const char* wantMime;
        int wantHint;
    } cases[] = {
        {options({"mimetype=image/png", "url=/x/a.jpg"}), 6000, 5000, "image/png", 128},
        {options({"url=/x/a.jpg", "mimetype=image/png"}), 6000, 0, "image/png", 128},
        {options({"url=/x/a.jpg"}), 40, 7, "image/jpeg", 40},
    };
    // The last case stands at position 7 of 40 bytes yet expects a hint of 40, not 33: the hint is
    // read from the start of the source and stops at 128 bytes.
    for (const Case& c : cases) {
        KTRef<KTMemStream> stream = source(c.bytes);
        stream->seek(c.position, KTSTREAM_SEEK_SET);
        // Reset per case, so that the single call expected below is this case's own.
        gSeen = Seen();
        KTRef<IKTTranscode> out;
        EXPECT_EQ(kttranscode__findTranscode(out.put(), nullptr, c.src.data(),
                                             options({"mimetype=image/jpeg", "rotate=90"}).data(),
                                             stream.get(), nullptr),
                  ZR_ENOENT);
        EXPECT_FALSE(out);
        EXPECT_EQ(gSeen.calls, 1);
        EXPECT_EQ(gSeen.mime, c.wantMime);
        EXPECT_EQ(gSeen.hintLength, c.wantHint);
        // Seeking by 0 from the current position reports it without moving.
        EXPECT_EQ(stream->seek(0, KTSTREAM_SEEK_CUR), c.position);
    }
    // Twenty slots in all: the one above plus nineteen more, then no room.
    for (int i = 1; i < KTTRANSCODE_MAX_FACTORIES; ++i)
        ASSERT_EQ(kttranscode__registerTranscode(refuser), 0);
    EXPECT_EQ(kttranscode__registerTranscode(refuser), ZR_ENOSPC);
}
