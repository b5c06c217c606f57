/*
 * Runs the JSON parser three ways: whole documents through KTJSONParser__parseString, a document
 * cut in two and fed to one KTJSONParser, and long input through KTJSONParser__parseStream.
 * Results are mostly compared by rendering the map to a compact text in which numbers, true and
 * null appear as quoted strings. The last test parses what Python's json module prints, so it
 * needs python3 and a shell.
 */
#include "core/ktjson.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/ktstr.h"
#include "tests/support/ktrender.h"

namespace {

// The pointer starts as null, so a failed parse yields an empty KTRef that the tests can check. On
// success the KTRef adopts the reference that the parser hands out.
KTRef<KTMap> parse(const std::string& text, int* rc) {
    KTMap* map = nullptr;
    *rc = KTJSONParser__parseString(&map, text.data(), int(text.size()));
    return KTRef<KTMap>(map);
}

using qbtest::render;
using qbtest::renderMap;

TEST(KTJSONParser, DocumentsAndTheirValues) {
    struct Case {
        const char* text;
        int rc;  // 0: success (the length is answered)
        const char* rendered;
    } cases[] = {
        {"{\"a\": 1, b: true, 'c': null}", 0, "{a:'1',b:'true',c:'null'}"},
        {"{\"list\": [1, \"x\", {\"k\": \"v\"}]}", 0, "{list:['1','x',{k:'v'}]}"},
        {"{}", 0, "{}"},
        {" {\"a\": {}} ", 0, "{a:{}}"},
        {"[1]", ZR_EINVAL, nullptr},
        {"{\"a\":\"b\"} x", ZR_EBADSTATE, nullptr},
        {"{\"a\":\"b\"", 0, "{a:'b'}"},
        {"{\"a\":1", ZR_EAGAIN, nullptr},
        {"{\"a\":\"b", ZR_EAGAIN, nullptr},
        {"{\"a\" \"b\"}", ZR_EINVAL, nullptr},
        {"{\"a\": 1e+5, \"b\": -2.5E-3}", 0, "{a:'1e+5',b:'-2.5E-3'}"},
        {"{\"a\": 1, \"b\": 3, \"a\": 2}", 0, "{b:'3',a:'2'}"},
        {"{\"k\": [[], {}], \"e\": []}", 0, "{k:[[],{}],e:[]}"},
        {"{\"s\": \"\\u00e9\\n\\t\\\"\\\\\\/\"}", 0, "{s:'\xC3\xA9\n\t\"\\/'}"},
        {"{\"s\": \"\\ud83d\\ude00\"}", 0, "{s:'\xF0\x9F\x98\x80'}"},
        {"{\"s\": \"\\ud83d x\"}", 0, "{s:'\xEF\xBF\xBD x'}"},
        {"{\"s\": \"\\ude00\"}", 0, "{s:'\xEF\xBF\xBD'}"},
        {"{\"s\": \"\\u0000\"}", 0, "{s:'\xEF\xBF\xBD'}"},
        {"{\"s\": \"\\u12\"}", ZR_EINVAL, nullptr},
        {"{\"s\": \"\\uzzzz\"}", ZR_EINVAL, nullptr},
        {"{\"a\" : 1 }garbage", ZR_EBADSTATE, nullptr},
    };
    for (const Case& c : cases) {
        int rc = 0;
        auto map = parse(c.text, &rc);
        if (c.rc == 0) {
            // The answer counts blanks around the document too: the row with a leading and a
            // trailing space expects its full 11 characters.
            EXPECT_EQ(rc, int(strlen(c.text))) << c.text;
            ASSERT_TRUE(map) << c.text;
            EXPECT_EQ(renderMap(map.get()), c.rendered) << c.text;
        } else {
            EXPECT_EQ(rc, c.rc) << c.text;
            EXPECT_FALSE(map) << c.text;
        }
    }
}

// nestedArrays(2) gives {"a": [[1]]}; the enclosing object is a level on top of the n arrays.
std::string nestedArrays(int n) {
    return "{\"a\": " + std::string(size_t(n), '[') + "1" + std::string(size_t(n), ']') + "}";
}

TEST(KTJSONParser, NestingIsBounded) {
    int rc = 0;
    auto ok = parse(nestedArrays(30), &rc);
    EXPECT_GT(rc, 0);
    auto deep = parse(nestedArrays(31), &rc);
    EXPECT_EQ(rc, ZR_ENOMEM);
    // These brackets are never closed, so ZR_ENOMEM rather than ZR_EAGAIN shows that the depth
    // limit stops the parser before it runs out of input.
    auto hostile = parse("{\"a\":" + std::string(100000, '['), &rc);
    EXPECT_EQ(rc, ZR_ENOMEM);
    std::string objects = "{";
    for (int i = 0; i < 40; ++i) objects += "\"a\":{";
    auto deepObjects = parse(objects, &rc);
    EXPECT_EQ(rc, ZR_ENOMEM);
}

TEST(KTJSONParser, ResumesAtEverySplitPoint) {
    const std::string text =
        "{\"name\": \"a \\\"b\\\" \\u00e9\", list: [1, -2.5, {\"k\": 'v'}], \"t\": true}";
    int rc = 0;
    auto whole = parse(text, &rc);
    const std::string expected = renderMap(whole.get());
    // The range includes both ends, so an empty first piece and an empty second piece are tried as
    // well.
    for (size_t split = 0; split <= text.size(); ++split) {
        KTJSONParser parser;
        std::string buffer = text.substr(0, split);
        int count = int(buffer.size());
        rc = parser.feed(buffer.data(), &count);
        ASSERT_TRUE(rc == 0 || rc == ZR_EAGAIN) << split;
        // feed leaves the bytes it has not consumed at the front of the buffer and their number in
        // count. They must be put before the next piece, or a token cut by the split would lose
        // its beginning.
        std::string rest = buffer.substr(0, size_t(count)) + text.substr(split);
        count = int(rest.size());
        ASSERT_EQ(parser.feed(rest.data(), &count), 0) << split;
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(parser.isFinished());
        KTRef<KTMap> map(parser.getMap());
        EXPECT_EQ(renderMap(map.get()), expected) << split;
    }
}

TEST(KTJSONParser, StreamGrowsForLongTokensUpToALimit) {
    std::string big = "{\"a\": \"" + std::string(100000, 'x') + "\", \"b\": 2}";
    KTMemStream s(KTMEMSTREAM_READ, big.data(), int(big.size()), nullptr);
    KTMap* map = nullptr;
    ASSERT_EQ(KTJSONParser__parseStream(&map, &s), 0);
    KTRef<KTMap> held(map);
    EXPECT_EQ(strlen(map->getString("a")), 100000u);
    EXPECT_STREQ(map->getString("b"), "2");

    // The string has no closing quote, so the parser would have to hold all 3 MiB as one token; it
    // gives up with ZR_ENOSPC.
    std::string huge = "{\"a\": \"" + std::string(3 * 1024 * 1024, 'x');
    KTMemStream h(KTMEMSTREAM_READ, huge.data(), int(huge.size()), nullptr);
    EXPECT_EQ(KTJSONParser__parseStream(&map, &h), ZR_ENOSPC);
    // The pointer still held the first document before this call, so null shows that a failed
    // parse clears the output. The first map itself lives on in held.
    EXPECT_EQ(map, nullptr);
}

// Python's encoder as an independent source: every character class survives the trip.
TEST(KTJSONParser, ReadsWhatPythonWrites) {
    const std::string cmd =
        "python3 - <<'EOF'\n"
        "import json, sys\n"
        "sys.stdout.write(json.dumps({'t': 'tab\\there \"q\" \\\\ \\x01 \\u00e9 "
        "\\U0001F600', 'l': ['a', {'n': '1'}]}))\n"
        "EOF\n";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    int rc = 0;
    auto map = parse(out, &rc);
    ASSERT_GT(rc, 0) << out;
    EXPECT_STREQ(map->getString("t"), "tab\there \"q\" \\ \x01 \xC3\xA9 \xF0\x9F\x98\x80");
    const std::string all = renderMap(map.get());
    // Only the part from "l:" on is compared, since the "t" string was already checked above.
    EXPECT_EQ(all.substr(all.find("l:")), "l:['a',{n:'1'}]}");
}

}  // namespace
