/*
 * Checks the parsing and printing of qb URIs, their conversion to HTTP URLs, and the sorting of
 * user agents into client classes. Tables of texts drive the parser and the classifier, while the
 * constructors are checked by printing what they built. The conversion takes a base URL for the
 * host and leading path and appends the URI's ids, escaped.
 */
#include "core/ktqburi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Building a std::string from a null pointer is undefined, so absent parts become a text the
// tables can compare.
std::string orNull(const char* text) {
    return text ? text : "(null)";
}

// The text is copied out before the string object's reference is given back, since its bytes may
// go with it.
std::string printed(IKTURI* uri) {
    IKTStr* str = uri->toStringObject();
    std::string text = str ? str->getString() : "<no memory>";
    if (str) str->dnref();
    return text;
}

// Both schemes parse, but printing uses the long one. A path starts at the first slash and keeps
// it, as in "P/z" giving "/z", or follows the fourth colon without one, as in "P:x/y" giving
// "x/y".
TEST(KTQBURITest, ParseTable) {
    struct {
        const char* text;
        const char* device;
        const char* service;
        const char* file;
        const char* part;
        const char* path;
        const char* print;
    } cases[] = {
        {"xxjqb://D:S:F", "D", "S", "F", "(null)", "(null)", "xxjqb://D:S:F"},
        {"qb://D:S:F", "D", "S", "F", "(null)", "(null)", "xxjqb://D:S:F"},
        {"qb://D:S:F/a/b", "D", "S", "F", "(null)", "/a/b", "xxjqb://D:S:F/a/b"},
        {"xxjqb://D:S:F:P:x/y", "D", "S", "F", "P", "x/y", "xxjqb://D:S:F:P:x/y"},
        {"xxjqb://D:S:F:P/z", "D", "S", "F", "P", "/z", "xxjqb://D:S:F:P/z"},
        {"xxjqb://D", "D", "(null)", "(null)", "(null)", "(null)", "xxjqb://D"},
        {"xxjqb://D:S:F/", "D", "S", "F", "(null)", "/", "xxjqb://D:S:F/"},
    };
    for (const auto& c : cases) {
        KTQBURI* uri = nullptr;
        ASSERT_EQ(KTQBURI__newFromString(&uri, c.text), 0) << c.text;
        KTRef<KTQBURI> holder(uri);
        EXPECT_EQ(orNull(uri->getDeviceID()), c.device) << c.text;
        EXPECT_EQ(orNull(uri->getServiceID()), c.service) << c.text;
        EXPECT_EQ(orNull(uri->getFileID()), c.file) << c.text;
        EXPECT_EQ(orNull(uri->getPart()), c.part) << c.text;
        EXPECT_EQ(orNull(uri->getPath()), c.path) << c.text;
        EXPECT_EQ(printed(uri), c.print) << c.text;
        EXPECT_STREQ(uri->getScheme(), "xxjqb");
    }
    const char* bads[] = {"http://D:S:F", "xxjqb:/D", "QB://D", "", nullptr};
    for (const char* bad : bads) {
        // A non-null start value, never dereferenced, shows that a failed parse itself sets the
        // output to null.
        KTQBURI* uri = reinterpret_cast<KTQBURI*>(0x1);
        EXPECT_EQ(KTQBURI__newFromString(&uri, bad), ZR_EINVAL) << orNull(bad);
        EXPECT_EQ(uri, nullptr);
    }
}

TEST(KTQBURITest, ConstructorsFacesAndHttpUrl) {
    KTQBURI* a = nullptr;
    ASSERT_EQ(KTQBURI__newForFile(&a, "dev", "svc", nullptr), 0);
    KTRef<KTQBURI> holderA(a);
    EXPECT_EQ(printed(a), "xxjqb://dev:svc");
    KTQBURI* b = nullptr;
    ASSERT_EQ(KTQBURI__newForFileInService(&b, a, "f 1"), 0);
    KTRef<KTQBURI> holderB(b);
    EXPECT_EQ(printed(b), "xxjqb://dev:svc:f 1");
    KTQBURI* empty = nullptr;
    // Without a device the service and file are dropped as well, leaving the bare scheme.
    ASSERT_EQ(KTQBURI__newForFile(&empty, nullptr, "s", "f"), 0);
    EXPECT_EQ(printed(empty), "xxjqb://");
    empty->dnref();

    IKTQBURI* face = nullptr;
    ASSERT_EQ(b->getifc(KTTYPE_IID_IKTQBURI, reinterpret_cast<void**>(&face)), 0);
    face->dnref();
    EXPECT_EQ(b->getifc(KTTYPE_IID_IKTURL, reinterpret_cast<void**>(&face)), ZR_ENOENT);

    KTURL* base = nullptr;
    ASSERT_EQ(KTURL__newFromString(&base, "https://cloud.quillbox.example/svc/api/x"), 0);
    KTRef<KTURL> baseHolder(base);
    KTRef<IKTURL> http(b->toHTTPURL(base));
    ASSERT_TRUE(http);
    char text[256];
    ASSERT_GT(http->toString(text, sizeof text), 0);
    // Of the base's path "/svc/api/x" only "/svc" remains, followed by "/files" and the ids. The
    // space, printed raw in the URI, becomes %20 here.
    EXPECT_STREQ(text, "https://cloud.quillbox.example/svc/files/dev/svc/f%201");

    KTQBURI* withPath = nullptr;
    ASSERT_EQ(KTQBURI__newFromString(&withPath, "qb://d:s:f:p:dir/a?b"), 0);
    KTRef<KTQBURI> holderP(withPath);
    KTRef<IKTURL> http2(withPath->toHTTPURL(base));
    ASSERT_TRUE(http2);
    ASSERT_GT(http2->toString(text, sizeof text), 0);
    // Slashes in the path stay separators, while the question mark is escaped so that it cannot
    // start a query.
    EXPECT_STREQ(text, "https://cloud.quillbox.example/svc/files/d/s/f/p/dir/a%3fb");
    EXPECT_EQ(a->toHTTPURL(base), nullptr);  // no file id
}

// The order of the words counts: QUILLBOX after RIDODE gives 2048, even with DIZEVEVO between
// them, but before it 1024. RIDODE also outranks Android, and lower-case "android" does not match.
TEST(KTClientClassTest, UserAgentTable) {
    struct {
        const char* agent;
        int cls;
    } cases[] = {
        {"RIDODE/4.5 QUILLBOX", 2048},
        {"RIDODE DIZEVEVO QUILLBOX", 2048},
        {"RIDODE/1 DIZEVEVO", 512},
        {"RIDODE Android", 1024},
        {"RIDODE", 1024},
        {"Mozilla/5.0 (Linux; Android 13)", 256},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS)", 256},
        {"BlackBerry9700", 256},
        {"Mozilla/5.0 (webOS/2.0)", 256},
        {"Mozilla/5.0 (X11; Linux x86_64) android", 1024},
        {"QUILLBOX RIDODE", 1024},
        {"", 1024},
        {nullptr, 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KTClientClass__fromUserAgent(c.agent), c.cls) << orNull(c.agent);
    }
}

}  // namespace
