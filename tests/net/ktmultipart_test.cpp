// The multipart parser over memory streams that hand out bytes in pieces of chosen sizes.
#include "net/ktmultipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/zrerror.h"

namespace {

// Yields its text at most `step` bytes per read.
class PieceStream : public KTObjImpl<IKTStream> {
  public:
    // A step of zero would make the first read return 0, which looks like the end of the stream.
    PieceStream(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int read(void* b, int n) override {
        // The smallest of the request, the step and the remaining text wins. Five bytes with a
        // step of 2 come out as 2, 2, 1 and then 0 for the end.
        size_t k = std::min({size_t(n), step_, text_.size() - pos_});
        memcpy(b, text_.data() + pos_, k);
        pos_ += k;
        return int(k);
    }
    int write(const void*, int) override { return ZR_EUNSUPP; }
    int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }

  private:
    std::string text_;
    size_t step_;
    size_t pos_ = 0;
};

struct Parsed {
    int type;
    std::string name, file, ctype, content;
    int end;  // what the last read answered
};

// Runs the parser over the body and collects the parts in order, reading each to its end before
// asking for the next. The code that stopped nextPart goes to last, so callers can check how the
// parts ended as well as what they held.
std::vector<Parsed> parseAll(const std::string& body, size_t step, int* last) {
    std::vector<Parsed> out;
    auto* src = new PieceStream(body, step);
    IKTMultipartParser* p = nullptr;
    EXPECT_EQ(KTMultipartParser__new(&p, "XyZ", src), 0);
    // The local reference is dropped at once, so everything after this relies on the parser
    // holding its own reference to the stream.
    src->dnref();
    for (;;) {
        IKTMultipartParserPart* part = nullptr;
        int rc = p->nextPart(&part);
        if (rc != 0) {
            *last = rc;
            break;
        }
        Parsed r{part->getType(),
                 part->getName() ? part->getName() : "",
                 part->getFileName() ? part->getFileName() : "",
                 part->getHeader("content-type") ? part->getHeader("content-type") : "",
                 "",
                 0};
        // Smaller than most contents on purpose: the 11 bytes of "hello world" need at least two
        // reads, which exercises resuming in the middle of a part.
        char buf[7];
        for (;;) {
            int n = part->read(buf, sizeof buf);
            // Zero means the part ended at a boundary and a negative value is an error. Both stop
            // the loop, and the value is kept so the tests can tell them apart.
            if (n <= 0) {
                r.end = n;
                break;
            }
            r.content.append(buf, size_t(n));
        }
        out.push_back(r);
        part->dnref();
    }
    p->dnref();
    return out;
}

TEST(Multipart, FieldAndFileThenTerminal) {
    std::string big(40000, 'F');
    // Puts 'a' and 'n' in turn at every 13th byte (offset 0 gives 'a', 13 gives 'n', 26 gives 'a'
    // again), so that the content is not one uniform run.
    for (size_t i = 0; i < big.size(); i += 13) big[i] = char('a' + i % 26);
    std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello world\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a b.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        big + "\r\n--XyZ--\r\n";
    // Steps of 1 and 3 split the boundary lines over several reads. The step of 100000 is longer
    // than the whole body, so there only the size the parser asks for limits a read.
    for (size_t step : {1u, 3u, 100u, 5000u, 100000u}) {
        int last = 0;
        auto parts = parseAll(body, step, &last);
        ASSERT_EQ(parts.size(), 2u) << step;
        EXPECT_EQ(parts[0].type, KTMULTIPART_FIELD);
        EXPECT_EQ(parts[0].name, "title");
        EXPECT_EQ(parts[0].content, "hello world");
        EXPECT_EQ(parts[1].type, KTMULTIPART_FILE);
        EXPECT_EQ(parts[1].file, "a b.txt");
        EXPECT_EQ(parts[1].ctype, "text/plain");
        EXPECT_EQ(parts[1].content, big) << step;
        EXPECT_EQ(parts[1].end, 0);
        // Running out of parts after the closing boundary is also answered with ZR_EIO, so this
        // code alone does not mean the body was damaged.
        EXPECT_EQ(last, ZR_EIO);
    }
}

TEST(Multipart, EdgeCases) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> contents;
        std::vector<int> ends;
    } cases[] = {
        {"lf only", "--XyZ\nContent-Disposition: form-data; name=a\n\nv1\n--XyZ--\n", {"v1"}, {0}},
        {"filename before name",
         "--XyZ\r\nContent-Disposition: form-data; filename=\"f\"; name=\"n\"\r\n\r\nx\r\n--XyZ--",
         {"x"},
         {0}},
        {"cut short",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\npartial data",
         {"partial data"},
         {ZR_EIO}},
        {"no parts", "just text without boundaries", {}, {}},
        {"empty content", "--XyZ\r\n\r\n\r\n--XyZ--\r\n", {""}, {0}},
    };
    for (const auto& c : cases) {
        int last = 0;
        // A step of 2 makes line ends and boundaries arrive in pieces in these cases too.
        auto parts = parseAll(c.body, 2, &last);
        ASSERT_EQ(parts.size(), c.contents.size()) << c.name;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].content, c.contents[i]) << c.name;
            // This is what tells a truncated part from a complete one: "cut short" still delivers
            // its 12 bytes, but its last read gives ZR_EIO instead of 0.
            EXPECT_EQ(parts[i].end, c.ends[i]) << c.name;
        }
        EXPECT_EQ(last, ZR_EIO) << c.name;
    }
    // "filename" comes first, so the first occurrence of "name" is inside it.
    int last = 0;
    auto parts = parseAll(cases[1].body, 50, &last);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "f");
    EXPECT_EQ(parts[0].file, "f");
}

TEST(Multipart, EndedPartAndBadArguments) {
    auto* src = new PieceStream("--XyZ\r\n\r\na\r\n--XyZ\r\n\r\nb\r\n--XyZ--", 1000);
    IKTMultipartParser* p = nullptr;
    // An empty boundary is refused. The same stream is passed again on the next line, so the
    // failed call must not have released the caller's reference.
    EXPECT_EQ(KTMultipartParser__new(&p, "", src), ZR_EINVAL);
    ASSERT_EQ(KTMultipartParser__new(&p, "XyZ", src), 0);
    src->dnref();
    IKTMultipartParserPart* a = nullptr;
    IKTMultipartParserPart* b = nullptr;
    ASSERT_EQ(p->nextPart(&a), 0);
    ASSERT_EQ(p->nextPart(&b), 0);
    char buf[8];
    // Fetching b ended a, so a read of a fails even though its single byte was never consumed.
    EXPECT_EQ(a->read(buf, sizeof buf), ZR_EIO);
    EXPECT_EQ(b->read(buf, sizeof buf), 1);
    IKTStream* s = nullptr;
    // The stream continues where the part's own reads stopped. The one byte of b is already gone,
    // so it reports the end at once. It is released separately from the part.
    EXPECT_EQ(b->getStream(&s), 0);
    EXPECT_EQ(s->read(buf, sizeof buf), 0);
    s->dnref();
    a->dnref();
    b->dnref();
    p->dnref();
}

// The result is the length of the boundary, 0 when there is none or it is empty, or ZR_ENOSPC when
// it does not fit.
TEST(Multipart, BoundaryOfAContentType) {
    const std::string longest(KTMULTIPART_BOUNDARY_MAX, 'b');
    struct Case {
        std::string contentType;
        int result;
        std::string boundary;
    } cases[] = {
        {"multipart/form-data; boundary=XyZ", 3, "XyZ"},
        {"multipart/form-data; BOUNDARY=XyZ; charset=utf-8", 3, "XyZ"},
        {"multipart/form-data; boundary = \t XyZ \t; x=1", 3, "XyZ"},
        {"multipart/form-data; boundary=\"a b\"", 3, "a b"},
        {"multipart/form-data; boundary=\"\"", 0, ""},
        {"multipart/form-data; boundary=", 0, ""},
        {"multipart/form-data; boundary", 0, ""},
        {"multipart/form-data", 0, ""},
        {"", 0, ""},
        {"multipart/form-data; boundary=" + longest, KTMULTIPART_BOUNDARY_MAX, longest},
        {"multipart/form-data; boundary=" + longest + "b", ZR_ENOSPC, ""},
    };
    for (const Case& c : cases) {
        // Sized for the longest boundary plus its terminator, so one more character must fail. The
        // old text shows that the output is emptied when no boundary is returned.
        char out[KTMULTIPART_BOUNDARY_MAX + 1] = "stale";
        EXPECT_EQ(KTMultipart__boundaryOf(c.contentType.c_str(), out, sizeof out), c.result)
            << c.contentType;
        EXPECT_EQ(out, c.boundary) << c.contentType;
    }
    char out[4] = "x";
    EXPECT_EQ(KTMultipart__boundaryOf(nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(Multipart, UnsafeCharacters) {
    EXPECT_EQ(KTMultipart__hasUnsafeChars("a-b.c/d:e%f_g~h", -1), 0);
    EXPECT_EQ(KTMultipart__hasUnsafeChars("a b", -1), 1);
    // The second argument limits how many characters are looked at, and -1 means up to the
    // terminator. With 2, the '<' in third place is not seen.
    EXPECT_EQ(KTMultipart__hasUnsafeChars("ab<", 2), 0);
    EXPECT_EQ(KTMultipart__hasUnsafeChars("a\"b", -1), 1);
}

}  // namespace
