/*
 * Feeds XML answers to KTCommandParserCore and compares the map it fills, rendered as one line of
 * text, with the expected shape. The helper run drives a whole parse, from initParser through feed
 * and finish to end, and returns the code with the rendered map. The tables cover how repeated,
 * hinted, empty and typed elements are stored, and which malformed or unsupported documents are
 * refused with which code. Well-formed answers are parsed whole and again in small pieces, since
 * the result must not depend on how the input is cut.
 */
#include "core/ktcmdparser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ktstr.h"
#include "tests/support/ktrender.h"

namespace {

using qbtest::render;
using qbtest::renderMap;

struct Result {
    int rc;
    std::string rendered;
};

// With split 0 the document goes in as one piece, otherwise in pieces of split bytes. The first
// nonzero code stops the feeding and skips finish, but end is called either way. The map belongs
// to this function, so it can be rendered after the parser has ended, even when the parse failed.
Result run(const char* method, const std::string& xml, const KTSoapType_s* hints = nullptr,
           size_t split = 0) {
    KTRef<KTMap> map(KTMap__new(nullptr, 256, 256, nullptr));
    map->setFlags(KTMAP_ORDERED);
    KTCommandParserCore parser;
    EXPECT_EQ(parser.initParser(method, map.get(), hints, nullptr), 0);
    int rc = 0;
    std::string buffer;
    size_t pos = 0;
    const size_t step = split ? split : xml.size();
    while (rc == 0 && pos < xml.size()) {
        buffer += xml.substr(pos, step);
        pos += step;
        size_t pending = buffer.size();
        rc = parser.feed(buffer.data(), &pending);
        // On return pending holds the number of bytes feed could not use yet, and these lie at the
        // front of the buffer. Only they are kept, and the next piece is appended to them, so a
        // tag cut in two is seen whole later.
        buffer.resize(pending);
    }
    if (rc == 0) rc = parser.finish();
    parser.end();
    return {rc, renderMap(map.get())};
}

const char kEnvOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><s:Envelope "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
const char kEnvClose[] = "</s:Body></s:Envelope>";

std::string env(const std::string& body) {
    return kEnvOpen + body + kEnvClose;
}

TEST(KTCommandParserCore, ResponseShapes) {
    // The hint makes files a list even with a single child, where the unhinted albums with one
    // album stays a map. The entry with a null name ends the table.
    static const KTSoapType_s kFiles[] = {{"files", 1}, {nullptr, 0}};
    struct Case {
        const char* name;
        std::string xml;
        const KTSoapType_s* hints;
        const char* rendered;
    } cases[] = {
        {"nested map", env("<getUserResponse><user><name>a</name></user></getUserResponse>"),
         nullptr, "{user:{name:'a'}}"},
        {"two albums become a list",
         env("<getUserResponse><albums><album><n>1</n></album><album><n>2</n></album></albums>"
             "</getUserResponse>"),
         nullptr, "{albums:[{n:'1'},{n:'2'}]}"},
        {"one album stays a map",
         env("<getUserResponse><albums><album><n>1</n></album></albums></getUserResponse>"),
         nullptr, "{albums:{album:{n:'1'}}}"},
        {"repeated text at depth 2 keeps the first",
         env("<getUserResponse><user><tag>a</tag><tag>b</tag></user></getUserResponse>"), nullptr,
         "{user:{tag:'a'}}"},
        {"repeated text deeper becomes a list",
         env("<getUserResponse><users><user><tag>a</tag><tag>b</tag></user></users>"
             "</getUserResponse>"),
         nullptr, "{users:{user:['a','b']}}"},
        {"repeated text at depth 1 keeps the second",
         env("<getUserResponse><token>a</token><token>b</token></getUserResponse>"), nullptr,
         "{token:'b'}"},
        {"hinted list with one item",
         env("<getUserResponse><files><file><n>1</n></file></files></getUserResponse>"), kFiles,
         "{files:[{n:'1'}]}"},
        {"empty element", env("<getUserResponse><size/></getUserResponse>"), nullptr, "{size:''}"},
        {"other elements skipped",
         env("<other><x>1</x></other><getUserResult><x>2</x></getUserResult>"), nullptr, "{x:'2'}"},
        {"entities and trimming",
         env("<getUserResponse><t> a &amp; b &lt;&#233;&#x1F600; </t><u xsi:type=\"xsd:string\"> "
             "sp </u></getUserResponse>"),
         nullptr, "{t:'a & b <\xC3\xA9\xF0\x9F\x98\x80',u:' sp '}"},
        {"fault",
         env("<s:Fault><detail><xj:XJError xmlns:xj=\"urn:x\"><xj:errorCode>606</xj:errorCode>"
             "<xj:errorDescription>Not authorized</xj:errorDescription></xj:XJError></detail>"
             "</s:Fault>"),
         nullptr, "{errorCode:'606',errorDescription:'Not authorized'}"},
    };
    for (const Case& c : cases) {
        Result r = run("getUser", c.xml, c.hints);
        EXPECT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(r.rendered, c.rendered) << c.name;
        // Fed in pieces of every small size, the answer is the same.
        for (size_t split = 1; split < 12; split += 5) {
            // The sizes are 1, 6 and 11. With size 1 each tag and entity is cut at every possible
            // place; &amp; alone arrives over five calls.
            Result s = run("getUser", c.xml, c.hints, split);
            EXPECT_EQ(s.rc, 0) << c.name << " split " << split;
            EXPECT_EQ(s.rendered, c.rendered) << c.name << " split " << split;
        }
    }
}

TEST(KTCommandParserCore, WithoutMethodEverythingIsRead) {
    // Without a method name no envelope is looked for, and the root element itself becomes a key
    // of the result; with one, the response wrapper is left out.
    Result r = run(nullptr, "<args><a>1</a><m><k>v</k></m></args>");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.rendered, "{args:{a:'1',m:{k:'v'}}}");
}

TEST(KTCommandParserCore, HostileInputIsRefused) {
    std::string deep;
    // Forty open elements exceed the depth the parser accepts, which is reported as ZR_ENOMEM and
    // not as the ZR_EINVAL of malformed input.
    for (int i = 0; i < 40; ++i) deep += "<a>";
    deep += "x";
    for (int i = 0; i < 40; ++i) deep += "</a>";
    struct Case {
        const char* name;
        std::string xml;
        int rc;
    } cases[] = {
        {"doctype with entity",
         "<!DOCTYPE r [<!ENTITY e \"boom\">]><r><getUserResponse><a>&e;</a></getUserResponse></r>",
         ZR_EINVAL},
        {"unknown entity reference", env("<getUserResponse><a>&e;</a></getUserResponse>"),
         ZR_EINVAL},
        {"cdata", env("<getUserResponse><a><![CDATA[x]]></a></getUserResponse>"), ZR_EINVAL},
        {"comment hiding a tag", env("<getUserResponse><!-- a > b --></getUserResponse>"),
         ZR_EINVAL},
        {"unclosed document", std::string(kEnvOpen) + "<getUserResponse><a>1</a>", ZR_EINVAL},
        {"mismatched end tag", env("<getUserResponse><a>1</b></getUserResponse>"), ZR_EINVAL},
        {"too deep", env("<getUserResponse>" + deep + "</getUserResponse>"), ZR_ENOMEM},
        {"not xml", "hello", ZR_EUNSUPP},
    };
    for (const Case& c : cases) {
        Result r = run("getUser", c.xml);
        EXPECT_EQ(r.rc, c.rc) << c.name;
    }
    // Comments as such are accepted; the one refused in the table differs in having a > inside its
    // text.
    Result ok = run("getUser", env("<getUserResponse><!-- fine --><a>1</a></getUserResponse>"));
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.rendered, "{a:'1'}");
}

}  // namespace
