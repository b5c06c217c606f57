/*
 * Checks XML escaping, unescaping and the callback-driven tokenizer. The tokenizer tests write
 * each callback as a short string into an Events list, so a whole parse can be compared as one
 * value. feed plays a caller that receives a document in pieces and offers unconsumed bytes again,
 * and the stream tests let zrxml__parseStream do that work through a read callback. The events of
 * an uncut parse serve as the reference for both.
 */
#include "runtime/zrxml.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

TEST(ZrXmlEscape, TextAndNameModes) {
    // The two modes differ only in the space, which the name mode turns into an underscore. In
    // both, a tab and other control characters become underscores, while line feed, carriage
    // return, 0x7F and multi-byte characters are kept.
    struct {
        const char* text;
        const char* textMode;
        const char* nameMode;
    } cases[] = {
        {"a<b & 'c'", "a&lt;b &amp; &#x27;c&#x27;", "a&lt;b_&amp;_&#x27;c&#x27;"},
        {"\"x\">", "&quot;x&quot;&gt;", "&quot;x&quot;&gt;"},
        {"t\tn\nr\r\x01\x7F", "t_n\nr\r_\x7F", "t_n\nr\r_\x7F"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"", "", ""},
    };
    for (auto& c : cases) {
        char out[128];
        EXPECT_EQ(zrxml__escape(c.text, out, sizeof out), int(strlen(c.textMode)));
        EXPECT_STREQ(out, c.textMode);
        EXPECT_EQ(zrxml__escapeName(c.text, out, sizeof out), int(strlen(c.nameMode)));
        EXPECT_STREQ(out, c.nameMode);
    }
}

// Stores one element per call, so the test sees where the writer's pieces begin and end.
int collect(void* context, const char* bytes, size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(bytes, length);
    return 0;
}
// Its -8 has to come back unchanged from the escaping function.
int refuse(void*, const char*, size_t) {
    return -8;
}

TEST(ZrXmlEscape, WriterGetsEachPieceAndFullBufferFails) {
    std::vector<std::string> pieces;
    EXPECT_EQ(zrxml__escapeTo("a<b c", collect, &pieces), 0);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "&lt;", "b", " ", "c"}));
    pieces.clear();
    EXPECT_EQ(zrxml__escapeNameTo("a b", collect, &pieces), 0);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "_", "b"}));
    EXPECT_EQ(zrxml__escapeTo("x", refuse, nullptr), -8);

    char out[6];
    // After "ab" the five characters of the escaped ampersand do not fit into 6 bytes. The buffer
    // then ends before the reference, not in the middle of it.
    EXPECT_EQ(zrxml__escape("ab&c", out, sizeof out), -1);  // "ab&amp;c" needs 9
    EXPECT_STREQ(out, "ab");
    // Five characters and the terminator fill the 6 bytes exactly; one more character fails.
    EXPECT_EQ(zrxml__escape("abcde", out, sizeof out), 5);
    EXPECT_EQ(zrxml__escape("abcdef", out, sizeof out), -1);
}

TEST(ZrXmlEscape, NullTextIsLoggedAndRefused) {
    qbtest::LogCapture log(ZRLOG_INFO);
    char out[8];
    EXPECT_EQ(zrxml__escape(nullptr, out, sizeof out), -1);
    // collect would write through its null context, so the refusal has to come before any writer
    // call.
    EXPECT_EQ(zrxml__escapeTo(nullptr, collect, nullptr), -1);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "ZRXML/1/NOT ESCAPING NULL STRING\n");
}

TEST(ZrXmlUnescape, Table) {
    // Unknown or malformed references are removed and the call still succeeds. Numbers that are no
    // valid character, such as 0, a surrogate or one too large, become U+FFFD, three bytes each.
    // White space between an ampersand and its semicolon makes the call fail with the text
    // unchanged.
    struct {
        std::string text;
        int result;
        std::string unescaped;
    } cases[] = {
        {"&#65;&#x42;&lt;", 0, "AB<"},
        {"&amp;&apos;&quot;&lt;&gt;", 0, "&'\"<>"},
        {"x&foo;y", 0, "xy"},
        {"&#x1F600;", 0, "\xF0\x9F\x98\x80"},  // beyond U+FFFF: four bytes, no surrogates
        {"&#128512;", 0, "\xF0\x9F\x98\x80"},
        {"&#xE9;&#x20AC;", 0, "\xC3\xA9\xE2\x82\xAC"},
        {"&#x10FFFF;", 0, "\xF4\x8F\xBF\xBF"},
        {"&#0;&#xD800;&#x110000;&#99999999999;", 0,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#;&#x;&#12a;", 0, ""},
        {"a&amp", 0, "a"},  // cut off by the end: dropped
        {"AT&T and &amp;", -1, "AT&T and &amp;"},
        {"&lt;a\n&b;", 0, "<a\n"},
        {"&l\tt;", -1, "&l\tt;"},
        {"plain", 0, "plain"},
    };
    for (auto& c : cases) {
        std::vector<char> buffer(c.text.begin(), c.text.end());
        // The result is terminated at buffer[length], so the caller must own one byte beyond the
        // text. For "plain" nothing shrinks and the terminator replaces this extra byte.
        buffer.push_back('\x55');
        size_t length = c.text.size();
        EXPECT_EQ(zrxml__unescape(buffer.data(), &length), c.result) << c.text;
        EXPECT_EQ(std::string(buffer.data(), length), c.unescaped) << c.text;
        EXPECT_EQ(buffer[length], '\0') << c.text;
    }
}

TEST(ZrXmlUnescape, OnlyWithinTheLength) {
    char buffer[] = "a&lt;b";
    size_t length = 4;  // "a&lt": the reference does not lie within the length
    EXPECT_EQ(zrxml__unescape(buffer, &length), 0);
    EXPECT_STREQ(buffer, "a");
}

TEST(ZrXmlUnescape, UnknownReferenceIsLogged) {
    qbtest::LogCapture log(ZRLOG_INFO);
    char buffer[] = "&foo;";
    size_t length = 5;
    EXPECT_EQ(zrxml__unescape(buffer, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"ZRXML/2/UNHANDLED ESCAPE SEQUENCE: 5 at &foo;\n"}));
}

// ---- Tokenizer ---------------------------------------------------------------------------------

using Events = std::vector<std::string>;

void xmlOnDocStart(zrxmlparser_s*, void* user) {
    static_cast<Events*>(user)->push_back("doc{");
}
void xmlOnDocEnd(zrxmlparser_s*, void* user) {
    static_cast<Events*>(user)->push_back("}doc");
}
void xmlOnStart(zrxmlparser_s*, const char* name, const char** attributes, void* user) {
    std::string e = std::string("<") + name;
    // The attributes are one flat list of name, value, name, value, closed by a null pointer,
    // hence the step of two.
    for (const char** a = attributes; *a; a += 2) e += std::string(" ") + a[0] + "=[" + a[1] + "]";
    static_cast<Events*>(user)->push_back(e + ">");
}
void xmlOnEnd(zrxmlparser_s*, const char* name, void* user) {
    static_cast<Events*>(user)->push_back(std::string("</") + name + ">");
}
void xmlOnText(zrxmlparser_s*, const char* text, size_t length, void* user) {
    // The text must be terminated as well as counted, so a callback may use it as a C string.
    EXPECT_EQ(strlen(text), length);
    static_cast<Events*>(user)->push_back("'" + std::string(text, length) + "'");
}
const zrxmlcallbacks_s kXmlCallbacks = {xmlOnDocStart, xmlOnDocEnd, xmlOnStart, xmlOnEnd,
                                        xmlOnText};

struct Outcome {
    Events events;
    int result = 0;
    std::vector<size_t> consumed;
    // The consumed counts are left out because they depend on where the document was cut, which
    // must not make two outcomes differ.
    bool operator==(const Outcome& o) const { return events == o.events && result == o.result; }
};

// Feeds the document as a caller would: pieces appended behind the unconsumed rest.
Outcome feed(const std::string& doc, const std::vector<size_t>& cuts) {
    Outcome out;
    zrxmlparser_s parser;
    zrxml__parserInit(&parser);
    std::string held;
    size_t given = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(doc.size());
    // The cuts must be ascending offsets. The document's end is added as the last one, and a cut
    // at 0 leads to a first call with no bytes.
    for (size_t end : ends) {
        held.append(doc, given, end - given);
        given = end;
        // A new buffer for each call, holding just the bytes on offer, so the parser cannot depend
        // on addresses or bytes from an earlier call.
        std::vector<char> buffer(held.begin(), held.end());
        size_t length = buffer.size();
        // On entry length is the number of bytes offered, on return the number consumed. The rest
        // is kept in held and offered again in front of the next piece.
        out.result = zrxml__parse(&parser, buffer.data(), &length, &kXmlCallbacks, &out.events);
        out.consumed.push_back(length);
        if (out.result < 0) break;
        held.erase(0, length);
    }
    return out;
}

// The first two are used by index below, so new documents belong behind them. Two of the others do
// not start with an element and are there to fail in the same way however they are cut.
const char* const kDocuments[] = {
    "<?xml version=\"1.0\"?>\n<!-- note -->\n<s:Envelope xmlns:s=\"urn:x\" a='1 > 2' b=c "
    "flag><!-- a > b --><s:Body>\n  <r x=\"&amp;\">t&lt;1</r><e/><f "
    "k=v/>tail</s:Body></s:Envelope>after<x>",
    "<a><a>inner</a>text</a><b>",
    "  \r\n<root   attr = \"v\"   >x<!--c--><![CDATA[ignored]]>y</root >",
    "<r/>",
    "<r>  <q>\xF0\x9F\x98\x80</q>  </r>",
    "junk<a/>",
    "<a></a>",
    "</a>",
};

TEST(ZrXmlParse, WholeDocumentEvents) {
    Outcome o = feed(kDocuments[0], {});
    // A comment ends at its first closing bracket, so the remainder of "a > b" arrives as text,
    // while a bracket inside a quoted value does not end the tag. References are passed on
    // unresolved, an attribute without a value gets an empty one, and an element closed in its own
    // tag gives both a start and an end.
    Events expected = {"doc{",          "<s:Envelope xmlns:s=[urn:x] a=[1 > 2] b=[c] flag=[]>",
                       "' b -->'",      "<s:Body>",
                       "'\n  '",        "<r x=[&amp;]>",
                       "'t&lt;1'",      "</r>",
                       "<e>",           "</e>",
                       "<f k=[v]>",     "</f>",
                       "'tail'",        "</s:Body>",
                       "</s:Envelope>", "}doc"};
    EXPECT_EQ(o.events, expected);
    EXPECT_EQ(o.result, 0);
    // Consumed just past the root's end tag: "after<x>" is never looked at.
    EXPECT_EQ(o.consumed.back(), strlen(kDocuments[0]) - strlen("after<x>"));
}

TEST(ZrXmlParse, NestedElementNamedLikeRootDoesNotEndTheDocument) {
    Outcome o = feed(kDocuments[1], {});
    // The inner end tag has the root's name but only closes the inner element. What follows the
    // outer one, here another start tag, gives no event.
    Events expected = {"doc{", "<a>", "<a>", "'inner'", "</a>", "'text'", "</a>", "}doc"};
    EXPECT_EQ(o.events, expected);
}

TEST(ZrXmlParse, EverySplitPointAndRandomChunkingsGiveTheSameEvents) {
    // A fixed seed makes the same cuts in every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (const char* doc : kDocuments) {
        std::string text = doc;
        Outcome whole = feed(text, {});
        // Both ends are included, so an empty first piece and an empty last addition are covered
        // too.
        for (size_t cut = 0; cut <= text.size(); ++cut)
            EXPECT_EQ(feed(text, {cut}), whole) << text << " cut at " << cut;
        for (int round = 0; round < 100; ++round) {
            std::vector<size_t> cuts;
            for (size_t i = 1; i < text.size(); ++i)
                if (rng() % 3 == 0) cuts.push_back(i);
            EXPECT_EQ(feed(text, cuts), whole) << text;
        }
    }
}

TEST(ZrXmlParse, CutInsideStartTagConsumesUpToItsBracket) {
    std::string doc = "<root><item a=\"1\">x</item></root>";
    size_t cut = doc.find("a=");
    Outcome o = feed(doc, {cut});
    // Only the 6 bytes of the root tag are consumed. The item tag is cut after its name, so it is
    // left whole for the next call instead of being reported without its attribute.
    EXPECT_EQ(o.consumed[0], doc.find("<item"));
    EXPECT_EQ(o.events, feed(doc, {}).events);
}

TEST(ZrXmlParse, RefusesInputThatDoesNotStartWithAnElement) {
    qbtest::LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(feed("junk<a/>", {}).result, -16);
    EXPECT_EQ(feed("</a>", {}).result, -16);
    EXPECT_EQ(feed(" \n<a/>", {}).result, 0);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "XML/1/Bad XML input: j!\n");
}

TEST(ZrXmlParse, AttributesBeyondRoomAreDroppedSafely) {
    std::string doc = "<r";
    for (int i = 0; i < 60; ++i) doc += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    doc += "/>";
    Outcome o = feed(doc, {});
    ASSERT_EQ(o.events.size(), 4u);
    // Of 60 attributes the first 49 arrive, a0 to a48. The bracket right after the value shows
    // that a48 is the last, and the element is still reported with its start and end.
    EXPECT_NE(o.events[1].find("a48=[48]>"), std::string::npos);
    EXPECT_EQ(o.events[1].find("a49="), std::string::npos);
}

struct Chunks {
    std::string doc;
    size_t pos = 0;
    // The most bytes one read hands out. Reads fail once pos has reached failAt; a negative failAt
    // turns that off.
    size_t step;
    int failAt = -1;
};
int readChunks(void* context, char* buffer, size_t room) {
    auto* c = static_cast<Chunks*>(context);
    if (c->failAt >= 0 && c->pos >= size_t(c->failAt)) return -8;
    // At the end of the document this becomes 0, which tells the stream parser that no more input
    // comes.
    size_t n = std::min({c->step, room, c->doc.size() - c->pos});
    memcpy(buffer, c->doc.data() + c->pos, n);
    c->pos += n;
    return int(n);
}

TEST(ZrXmlParse, StreamMatchesWholeParse) {
    Outcome whole = feed(kDocuments[0], {});
    // From single bytes up to a step larger than the document, which delivers it in one read.
    for (size_t step : {1, 3, 7, 4096}) {
        Chunks chunks{kDocuments[0], 0, step};
        zrxmlparser_s parser;
        zrxml__parserInit(&parser);
        Events events;
        EXPECT_EQ(zrxml__parseStream(&parser, readChunks, &chunks, &kXmlCallbacks, &events), 0);
        EXPECT_EQ(events, whole.events) << step;
        // The parser was given no buffer, so none may remain in it after the call. The root's name
        // can still be read.
        EXPECT_EQ(parser.buffer, nullptr);
        EXPECT_STREQ(parser.rootName, "s:Envelope");
    }
}

TEST(ZrXmlParse, StreamErrors) {
    zrxmlparser_s parser;
    Events events;
    zrxml__parserInit(&parser);
    // Announces a buffer of the caller's while none is set, which is refused with -1.
    parser.callerBuffer = 1;
    Chunks chunks{"<a/>", 0, 10};
    EXPECT_EQ(zrxml__parseStream(&parser, readChunks, &chunks, &kXmlCallbacks, &events), -1);

    // A tag longer than the caller's buffer cannot be tokenized: refused, not reported done.
    char small[16];
    parser.buffer = small;
    parser.bufferSize = sizeof small;
    Chunks longTag{"<a><bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/></a>", 0, 5};
    EXPECT_EQ(zrxml__parseStream(&parser, readChunks, &longTag, &kXmlCallbacks, &events), -12);

    // Starting over also clears the caller's buffer set above, so the next streams run without it.
    zrxml__parserInit(&parser);
    // Two reads of 2 bytes succeed, then pos is 4 and the reader fails. Its own -8 must reach the
    // caller.
    Chunks failing{"<a><b/></a>", 0, 2, 4};
    EXPECT_EQ(zrxml__parseStream(&parser, readChunks, &failing, &kXmlCallbacks, &events), -8);

    zrxml__parserInit(&parser);
    Chunks bad{"text", 0, 2};
    EXPECT_EQ(zrxml__parseStream(&parser, readChunks, &bad, &kXmlCallbacks, &events), -16);
}

}  // namespace
