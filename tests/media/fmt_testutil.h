// Shared by the parser tests: what a format parser reports for a stream (its string items, its
// embedded picture read whole, its final state), and a counting stream to feed it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ktmap.h"
#include "core/ktstream.h"
#include "media/ktfmtparser.h"
#include "tests/support/testutil.h"

namespace fmttest {

struct Parsed {
    std::map<std::string, std::string> items;  // string items only
    std::string pictureKey;
    std::string pictureMime;
    std::string picture;
    int state = 0;
};

// Pumps `source` through a parser for `mime` (null: probed). A parser that cannot be made or
// fails to pump is a test failure; what it reported so far is answered.
inline Parsed parse(IKTStream* source, const char* mime) {
    Parsed result;
    KTRef<IKTFormatParser> parser;
    EXPECT_EQ(KTFmtParser__create(source, mime, parser.put()), 0);
    if (!parser) return result;
    EXPECT_EQ(parser->parseAll(), 0);
    result.state = parser->getState();
    KTRef<IKTMap> items;
    parser->getResults(items.put());
    KTMap__forEach(items.get(), [&](const char* key, unsigned kttype, void* value) {
        if (kttype == KTTYPE_STRING) {
            result.items[key] = static_cast<const char*>(value);
            return;
        }
        KTRef<IKTStream> stream;
        KTRef<IKTObjWithMimeType> typed;
        ASSERT_EQ(stream.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTSTREAM), 0) << key;
        ASSERT_EQ(typed.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTOBJWITHMIMETYPE), 0);
        result.pictureKey = key;
        result.pictureMime = typed->getMimeType();
        result.picture.clear();
        char buf[65536];
        int n;
        while ((n = stream->read(buf, sizeof buf)) > 0) result.picture.append(buf, size_t(n));
    });
    parser->close();
    return result;
}

// A read-only stream that serves a head, then `gap` zero bytes that are never stored, then a
// tail (a 2 GiB file in a few KiB), or just some bytes; it counts the reads and the bytes they
// gave.
class CountingStream : public KTObjImpl<IKTStream> {
  public:
    CountingStream(std::string head, int64_t gap, std::string tail)
        : head_(std::move(head)), gap_(gap), tail_(std::move(tail)) {}
    explicit CountingStream(const std::vector<uint8_t>& bytes)
        : CountingStream(std::string(bytes.begin(), bytes.end()), 0, "") {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTSTREAM)
            return KTObj__answer(static_cast<IKTStream*>(this), out);
        return ZR_ENOENT;
    }
    int64_t size() const { return int64_t(head_.size()) + gap_ + int64_t(tail_.size()); }
    int read(void* buf, int len) override {
        ++reads;
        int n = 0;
        auto* out = static_cast<char*>(buf);
        while (n < len && position_ < size()) {
            const int64_t tailAt = int64_t(head_.size()) + gap_;
            if (position_ < int64_t(head_.size()))
                out[n] = head_[size_t(position_)];
            else if (position_ < tailAt)
                out[n] = 0;
            else
                out[n] = tail_[size_t(position_ - tailAt)];
            ++n;
            ++position_;
        }
        bytesRead += n;
        return n;
    }
    int write(const void*, int) override { return ZR_EINVAL; }
    int64_t seek(int64_t offset, int whence) override {
        if (whence == KTSTREAM_SEEK_CUR) offset += position_;
        if (whence == KTSTREAM_SEEK_END) offset += size();
        if (offset < 0) return ZR_EINVAL;
        position_ = offset;
        return position_;
    }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream* dst, int64_t size) override {
        return KTStream__genericSendTo(this, dst, size);
    }
    int reads = 0;
    int64_t bytesRead = 0;

  private:
    std::string head_;
    int64_t gap_;
    std::string tail_;
    int64_t position_ = 0;
};

// The album identifier of a text as the catalogue's peers make it (SHA-1, Base64 with 62 as '_'
// and 63 as '-', no padding), computed by python3 apart from the code under test.
inline std::string albumId(const std::string& text) {
    return qbtest::runPython(
               "import base64, hashlib, sys\n"
               "d = base64.b64encode(hashlib.sha1(sys.stdin.buffer.read()).digest()).decode()\n"
               "print(d.translate(str.maketrans('+/', '_-')).rstrip('='))\n",
               text)
        .at(0);
}

}  // namespace fmttest
