// The record-page reader against the command parser on the same bytes: every page it takes gives
// the records and texts the parser gives (recorded pages of the server and of a peer, escapes,
// blanks, odd names, empty fields, random texts through the system's own writer), and every
// shape it declines leaves the body untouched for the parser.
#include "core/ktsoaprecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ktcmdparser.h"
#include "core/ktrpcencoding.h"
#include "runtime/zrerror.h"
#include "tests/support/ktrender.h"

namespace {

const KTSoapType_s kFilesHint[] = {{"files", 1}, {nullptr, 0}};

// Head and tail are cut at the list: offset and maxcount stand before it and count after it, so a
// reader has to gather the answer's texts on both sides of the records.
const char kServerHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><xj:listFilesResponse "
    "xmlns:xj=\"urn:quillbox:xj:1\"><offset>0</offset><maxcount>50</maxcount><files>";
const char kServerTail[] =
    "</files><count>2</count></xj:listFilesResponse></soapenv:Body></soapenv:Envelope>";

// One record as the server wrote it (a listing of a folder of a share), with NAME for its names.
const char kServerRecord[] =
    "<file><name xsi:type=\"xsd:string\">NAME</name><fileid "
    "xsi:type=\"xsd:string\">8wcyqiD_LvJm_qvhmkG4TLhEMGQ</fileid><ownerid "
    "xsi:type=\"xsd:string\"></ownerid><parentid "
    "xsi:type=\"xsd:string\">E48glFSPk7MNjyo04_TmwVLXOk0</parentid><mimetype "
    "xsi:type=\"xsd:string\">application/octet-stream</mimetype><size "
    "xsi:type=\"xsd:string\">64</size><ctime xsi:type=\"xsd:string\">1797372478000</ctime><mtime "
    "xsi:type=\"xsd:string\">1797372478000</mtime><type xsi:type=\"xsd:string\">0</type><thumbnail "
    "xsi:type=\"xsd:string\"></thumbnail><preview xsi:type=\"xsd:string\"></preview><stream "
    "xsi:type=\"xsd:string\"></stream><filename xsi:type=\"xsd:string\">NAME</filename><xcstamp "
    "xsi:type=\"xsd:string\"></xcstamp><tnstamp xsi:type=\"xsd:string\">0</tnstamp><mdstamp "
    "xsi:type=\"xsd:string\"></mdstamp><origtime "
    "xsi:type=\"xsd:string\">1797372478000</origtime><streamtype "
    "xsi:type=\"xsd:string\"></streamtype><livestream "
    "xsi:type=\"xsd:string\"></livestream><flvstream "
    "xsi:type=\"xsd:string\"></flvstream><origin xsi:type=\"xsd:string\"></origin><latitude "
    "xsi:type=\"xsd:string\"></latitude><longitude xsi:type=\"xsd:string\"></longitude><dbctime "
    "xsi:type=\"xsd:string\">1797381730549</dbctime><dbmtime "
    "xsi:type=\"xsd:string\">1797381730559</dbmtime><title "
    "xsi:type=\"xsd:string\"></title><description "
    "xsi:type=\"xsd:string\"></description><private xsi:type=\"xsd:string\">0</private><favorite "
    "xsi:type=\"xsd:string\">0</favorite><importance "
    "xsi:type=\"xsd:string\">0</importance><childcount "
    "xsi:type=\"xsd:string\"></childcount><localpath "
    "xsi:type=\"xsd:string\">/srv/share/d003/NAME</localpath><localpath_tn "
    "xsi:type=\"xsd:string\"></localpath_tn><localpath_pv "
    "xsi:type=\"xsd:string\"></localpath_pv><localpath_st "
    "xsi:type=\"xsd:string\"></localpath_st></file>";

// A page as the device double writes it: no declaration of types on the envelope's answer, items.
std::string peerPage(const std::string& items) {
    // The count is a fixed text that nothing compares with the items: pages of one to four records
    // all carry 2 and still have to be taken.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
           "<listFilesResponse><count>2</count><files>" +
           items + "</files></listFilesResponse></soapenv:Body></soapenv:Envelope>";
}

std::string escaped(const std::string& text) {
    std::string out;
    KTRPCXML__writeText(&out, text.c_str());
    return out;
}

std::string serverRecord(const std::string& name) {
    std::string out = kServerRecord;
    const std::string text = escaped(name);
    // The marker stands in three fields (name, filename, localpath) and each gets the escaped
    // text. The search goes on one byte after the start of the text just put in, so it also scans
    // that text: a name must not hold the marker itself.
    for (size_t at = out.find("NAME"); at != std::string::npos; at = out.find("NAME", at + 1))
        out.replace(at, 4, text);
    return out;
}

// The command parser's reading: the answer's texts, then its records, as "{key:'value',...}".
struct Reading {
    // Zero when the whole reading worked. For the parser it is the answer of feed, or that of
    // finish once feed gave 0; for the page it is the answer of readBody.
    int rc;
    std::string texts;
    std::vector<std::string> records;
};

Reading byParser(const std::string& body) {
    KTRef<KTMap> result(KTMap__new(nullptr, 64, 64, nullptr));
    // Ordered, as in byPage, because the texts are compared as one string and another key order
    // would count as a difference.
    result->setFlags(KTMAP_ORDERED);
    KTCommandParserCore parser;
    EXPECT_EQ(parser.initParser("listFiles", result.get(), kFilesHint, nullptr), 0);
    // feed gets a writable pointer, so it works on a copy and the caller's body stays fit for the
    // page reading that follows.
    std::string bytes = body;
    size_t pending = bytes.size();
    Reading r{parser.feed(bytes.data(), &pending), "{", {}};
    if (r.rc == 0) r.rc = parser.finish();
    parser.end();
    KTMap__forEach(result.get(), [&](const char* key, unsigned kt, void* value) {
        if (kt == KTTYPE_STRING) {
            // texts starts as "{", so a size above 1 means a key is already in it: offset 0 and
            // maxcount 50 give "{offset:'0',maxcount:'50'".
            r.texts += std::string(r.texts.size() > 1 ? "," : "") + key + ":'" +
                       static_cast<const char*>(value) + "'";
            return;
        }
        KTRef<IKTIter> list;
        // The tests run from left to right, so the cast to IKTObj is reached just for an object
        // tag. A value that fails one of them leaves the records empty, and the comparison with
        // the page then fails.
        if (strcmp(key, "files") != 0 || !KTTYPE__isObject(kt) ||
            list.query(static_cast<IKTObj*>(value), KTTYPE_IID_IKTITER) != 0)
            return;
        for (;;) {
            unsigned tag = KTTYPE_ANY;
            void* item = nullptr;
            if (list->getNext(&tag, &item) != 0) break;
            // Takes over the reference that getNext handed out, so each item is dropped at the end
            // of its round.
            KTRef<IKTObj> held(static_cast<IKTObj*>(item));
            r.records.push_back(qbtest::render(held.get()));
        }
    });
    r.texts += "}";
    return r;
}

// A received buffer is longer than the answer it holds: what lies past the answer is never read.
const char kPastTheAnswer[] = "<files><x>past the answer</x></files>";

Reading byPage(KTSoapRecordPage* page, const std::string& answer) {
    std::vector<char> body(answer.begin(), answer.end());
    // strlen leaves the closing NUL out, so no terminator follows the answer or the extra bytes:
    // the reader has to keep to the length it is given.
    body.insert(body.end(), kPastTheAnswer, kPastTheAnswer + strlen(kPastTheAnswer));
    KTRef<KTMap> result(KTMap__new(nullptr, 64, 64, nullptr));
    result->setFlags(KTMAP_ORDERED);
    // Braced initialisers are evaluated from left to right, so renderMap sees the map after
    // readBody has filled it. A function call with the same arguments would not promise that
    // order.
    Reading r{page->readBody("listFiles", &body, answer.size(), result.get()),
              qbtest::renderMap(result.get()),
              {}};
    for (size_t i = 0; r.rc == 0 && i < page->recordCount(); ++i) {
        size_t count = 0;
        // Name and value are appended as C strings, so the page must have ended both with a NUL.
        // They are copied into text here, while the body and the result are still alive.
        const KTSoapRecordPage::Field* fields = page->record(i, &count);
        std::string text = "{";
        for (size_t k = 0; k < count; ++k)
            text += std::string(k ? "," : "") + fields[k].name + ":'" + fields[k].value + "'";
        r.records.push_back(text + "}");
    }
    return r;
}

// The page takes `body` and reads what the parser reads; answers the records for more checks.
std::vector<std::string> expectSameReading(const std::string& body, const std::string& label) {
    // The parser goes first and must answer 0 itself, so a body that both readers refuse cannot
    // pass as an equal reading.
    const Reading parsed = byParser(body);
    EXPECT_EQ(parsed.rc, 0) << label;
    KTSoapRecordPage page("files");
    const Reading read = byPage(&page, body);
    EXPECT_EQ(read.rc, 0) << label;
    EXPECT_TRUE(page.taken()) << label;
    EXPECT_EQ(read.texts, parsed.texts) << label;
    EXPECT_EQ(read.records, parsed.records) << label;
    return read.records;
}

TEST(KTSoapRecordPage, RecordedPagesReadAsTheParserReadsThem) {
    // Blanks at either end, line ends, markup characters, text that looks like a reference,
    // composed and decomposed accents, and a name of 600 bytes. The fields are typed as
    // xsd:string, so the blanks belong to the value.
    const std::vector<std::string> oddNames = {
        "f03222.bin",     " lead",           "trail ",        " both ",
        "a  b",           "\ttab\t",         "amp&lt;&.txt",  "quote\"s'.txt",
        "less<more>.txt", "caf\xc3\xa9.txt", "cafe\xcc\x81",  "emoji\xf0\x9f\x98\x80",
        "line\nbreak\r",  "back\\slash",     "&#233;literal", std::string(600, 'L'),
    };
    for (const std::string& name : oddNames) {
        // The second name has one character more, so a page that gave one record's text for the
        // other would be seen.
        const std::string body =
            kServerHead + serverRecord(name) + serverRecord(name + "2") + kServerTail;
        const std::vector<std::string> records = expectSameReading(body, "server: " + name);
        ASSERT_EQ(records.size(), 2u) << name;
        // Checks against the name itself, since two readers with the same mistake would still
        // agree. The commas and quotes make it the whole field: " lead" must show up as
        // ",filename:' lead',".
        EXPECT_NE(records[0].find(",filename:'" + name + "',"), std::string::npos) << name;
    }
    struct Case {
        const char* label;
        std::string body;
    };
    // Untyped texts lose the blanks at their ends, typed ones keep them. Three of the references
    // are numbers XML allows for no character: 0, the surrogate D800, and 1114112, which is one
    // past the highest code point. The start tag x:fileid closed by y:fileid shows that prefixes
    // need not agree.
    const Case peers[] = {
        {"untyped, blanks trimmed",
         peerPage("<item><fileid>f2</fileid><filename>  lead and trail\t</filename>"
                  "<type>0</type></item><item><fileid>f3</fileid><filename>x</filename></item>")},
        {"typed and untyped",
         peerPage("<item><fileid xsi:type=\"xsd:string\"> f2 </fileid><filename "
                  "xsi:type='xsd:string'>  two  </filename><size> 9 </size></item>")},
        {"empty fields three ways",
         peerPage("<item><fileid>f2</fileid><a/><b></b><c>   </c><d xsi:type=\"xsd:string\">"
                  "</d><e xsi:type=\"xsd:string\"/></item>")},
        {"references",
         peerPage("<item><fileid>f&amp;2</fileid><filename>&lt;&gt;&quot;&apos;&#65;&#x42;&#0;"
                  "&#xD800;&#1114112;</filename></item>")},
        {"prefixed names and blanks in tags",
         peerPage("<x:item ><x:fileid\n>f2</y:fileid ><filename a='1'  b=\"2\" >n</filename>"
                  "</item>")},
        {"blank text between elements",
         peerPage("\n  <item>\n\t<fileid>f2</fileid>\n  <filename>n</filename>\r\n</item>\n")},
        {"a name alone in its record", peerPage("<item><filename>only</filename></item>")},
        {"records of other names, orders and widths",
         peerPage("<item><a>1</a><b>2</b></item><item><b>1</b><a>2</a><c>3</c></item>"
                  "<item><a>x</a></item><item><a>1</a><b>2</b><c>3</c><d>4</d></item>")},
        {"the response as a Result",
         "<?xml version=\"1.0\"?><E><B><listFilesResult><files><f>"
         "<fileid>1</fileid></f></files></listFilesResult></B></E>"},
    };
    for (const Case& c : peers) expectSameReading(c.body, c.label);
}

// Typed fields near the usual shape, which the page reads without the general steps: each
// reads as the parser reads it, and each one the page must not take is declined.
TEST(KTSoapRecordPage, TypedFieldsNearTheUsualShapeReadAsTheParserReadsThem) {
    // Start and end names are given apart so that a case can make them differ. The tested field
    // comes second, after a plain typed one.
    auto typed = [](const std::string& open, const std::string& text, const std::string& close) {
        return peerPage("<file><fileid xsi:type=\"xsd:string\">f1</fileid><" + open +
                        " xsi:type=\"xsd:string\">" + text + "</" + close + "></file>");
    };
    struct Case {
        const char* label;
        std::string body;
    };
    // The names of 8, 7 and 9 bytes stand for lengths at eight and on both sides of it. The last
    // two cases change the attributes, so the usual spelling of the type does not match byte for
    // byte.
    const Case taken[] = {
        {"blanks kept", typed("n", "  a b  ", "n")},
        {"a reference", typed("n", "a&amp;b&#233;", "n")},
        {"only a reference", typed("n", "&lt;", "n")},
        {"empty", typed("n", "", "n")},
        {"a prefixed name", typed("x:n", "v", "x:n")},
        {"a prefixed end only", typed("n", "v", "x:n")},
        {"a blank before the end's '>'", typed("n", "v", "n ")},
        {"a long name", typed(std::string(300, 'n'), "v", std::string(300, 'n'))},
        {"names of eight bytes and their edges",
         peerPage("<file><abcdefgh xsi:type=\"xsd:string\">1</abcdefgh><abcdefg "
                  "xsi:type=\"xsd:string\">2</abcdefg><abcdefghi "
                  "xsi:type=\"xsd:string\">3</abcdefghi></file>")},
        {"a text of markup characters", typed("n", "&quot;&apos;&gt;", "n")},
        {"an NFD text", typed("n", "cafe\xcc\x81", "n")},
        {"a long text", typed("n", std::string(5000, 't'), "n")},
        {"another attribute first",
         peerPage("<file><n a=\"1\" xsi:type=\"xsd:string\"> v </n></file>")},
        {"single quotes", peerPage("<file><n xsi:type='xsd:string'> v </n></file>")},
    };
    for (const Case& c : taken) expectSameReading(c.body, c.label);

    // The ends nn for n and n for nn catch a comparison that stops at the shorter name. The
    // unclosed text ends with the buffer itself, as no extra bytes are added here, so running on
    // in search of '<' would leave the vector.
    const Case declined[] = {
        {"another end", typed("n", "v", "m")},
        {"an end one longer", typed("n", "v", "nn")},
        {"an end one shorter", typed("nn", "v", "n")},
        {"an element inside", typed("n", "<x>1</x>", "n")},
        {"an unknown reference", typed("n", "&nbsp;", "n")},
        {"an unclosed text", "<E><B><listFilesResponse><files><file><n xsi:type=\"xsd:string\">v"},
    };
    for (const Case& c : declined) {
        KTSoapRecordPage page("files");
        std::vector<char> bytes(c.body.begin(), c.body.end());
        KTRef<KTMap> result(KTMap__new(nullptr, 64, 64, nullptr));
        EXPECT_EQ(page.readBody("listFiles", &bytes, bytes.size(), result.get()), ZR_EUNSUPP)
            << c.label;
        // The parser is to read these same bytes after a refusal, so a reference already decoded
        // or a terminator already written in place would show here.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.body) << c.label;
    }
}

// Random texts through the system's own writer, typed or not, in records of random width.
TEST(KTSoapRecordPage, RandomRecordsReadAsTheParserReadsThem) {
    // A fixed seed, with plain remainders in place of library distributions, gives the same texts
    // on each run, so the round in the label is enough to find a failing body again.
    std::mt19937 random(46);
    // Bytes are drawn one at a time, so the pair c3 a9 can come apart and leave broken UTF-8, and
    // '&', '#', 'x', '9' and ';' can line up as "&#x9;", which the writer has to escape.
    const std::string alphabet = std::string("ab &<>\"'\t\r\n;#x9") + "\xc3\xa9" + "\x01\x7f";
    for (int round = 0; round < 200; ++round) {
        std::string items;
        const int records = 1 + int(random() % 4);
        for (int r = 0; r < records; ++r) {
            items += "<file>";
            const int fields = 1 + int(random() % 6);
            for (int f = 0; f < fields; ++f) {
                std::string text;
                const int length = int(random() % 12);
                for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
                // Names k0 to k5 follow the position in the record, so no record repeats a field,
                // which the page would decline.
                const std::string name = "k" + std::to_string(f);
                items += "<" + name + (random() % 2 ? " xsi:type=\"xsd:string\">" : ">") +
                         escaped(text) + "</" + name + ">";
            }
            items += "</file>";
        }
        expectSameReading(peerPage(items), "round " + std::to_string(round));
    }
}

TEST(KTSoapRecordPage, OtherShapesAreDeclinedUntouched) {
    const std::string record = "<item><fileid>f2</fileid></item>";
    struct Case {
        const char* label;
        std::string body;
    };
    // The two repeats against the record before differ in place: after a, b, c the third field a
    // is a name that record had, while after a, b the third field b lies past its two names. An
    // empty list and a record without fields are declined as well, so a caller need not expect
    // either from a taken page. The unclosed document loses its last 10 bytes and ends in
    // "</soapenv".
    const Case cases[] = {
        {"a fault",
         "<E><B><Fault><detail><XJError><errorCode>804</errorCode></XJError></detail></Fault>"
         "</B></E>"},
        {"a fault beside the answer",
         "<E><B><XJError><errorCode>1</errorCode></XJError>"
         "<listFilesResponse><files>" +
             record + "</files></listFilesResponse></B></E>"},
        {"CDATA", peerPage("<item><fileid><![CDATA[f2]]></fileid></item>")},
        {"a comment", peerPage("<item><!-- c --><fileid>f2</fileid></item>")},
        {"a document type", "<!DOCTYPE x>" + peerPage(record)},
        {"an unknown reference", peerPage("<item><fileid>&nbsp;</fileid></item>")},
        {"a repeated field", peerPage("<item><fileid>1</fileid><fileid>2</fileid></item>")},
        {"a field repeated within the names of the record before",
         peerPage("<item><a>1</a><b>2</b><c>3</c></item><item><a>1</a><b>2</b><a>3</a></item>")},
        {"a field repeated past the names of the record before",
         peerPage("<item><a>1</a><b>2</b></item><item><a>1</a><b>2</b><b>3</b></item>")},
        {"an empty list", peerPage("")},
        {"a list closed at once", "<E><B><listFilesResponse><files/></listFilesResponse></B></E>"},
        {"an empty record", peerPage("<item/>")},
        {"a record without fields", peerPage("<item> </item>")},
        {"a field holding an element", peerPage("<item><fileid><x>1</x></fileid></item>")},
        {"text beside fields", peerPage("<item>stray<fileid>1</fileid></item>")},
        {"text beside records", peerPage("stray" + record)},
        {"blanks beside fields of a typed record",
         peerPage("<item xsi:type=\"xsd:string\"> <fileid>1</fileid></item>")},
        {"a record named like the list", peerPage("<files><fileid>1</fileid></files>")},
        {"a mismatched end tag", peerPage("<item><fileid>1</filename></item>")},
        {"a processing instruction inside", peerPage("<item><?pi x?><fileid>1</fileid></item>")},
        {"an attribute without a value", peerPage("<item><fileid checked>1</fileid></item>")},
        {"an unclosed document", peerPage(record).substr(0, peerPage(record).size() - 10)},
        {"a second answer", peerPage(record) + peerPage(record)},
        {"another method's answer",
         "<E><B><getFileResponse><files>" + record + "</files></getFileResponse></B></E>"},
        {"a nested text map", "<E><B><listFilesResponse><x><y>1</y></x><files>" + record +
                                  "</files></listFilesResponse></B></E>"},
        {"a repeated answer text",
         "<E><B><listFilesResponse><count>1</count><count>2</count>"
         "<files>" +
             record + "</files></listFilesResponse></B></E>"},
        {"text before the document", "x" + peerPage(record)},
        {"not XML", "not xml at all"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        KTSoapRecordPage page("files");
        std::vector<char> bytes(c.body.begin(), c.body.end());
        // The buffer goes on after the answer, so the empty case is a buffer with bytes but a
        // length of 0, and an unclosed answer must not be completed from what follows.
        bytes.insert(bytes.end(), kPastTheAnswer, kPastTheAnswer + strlen(kPastTheAnswer));
        KTRef<KTMap> result(KTMap__new(nullptr, 64, 64, nullptr));
        EXPECT_EQ(page.readBody("listFiles", &bytes, c.body.size(), result.get()), ZR_EUNSUPP)
            << c.label;
        EXPECT_FALSE(page.taken()) << c.label;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.body + kPastTheAnswer) << c.label;
        // Some bodies hold good texts before the point of refusal, such as the first count of the
        // repeated pair. None may stay in the result, or the parser would start on a map that is
        // not empty.
        EXPECT_EQ(qbtest::renderMap(result.get()), "{}") << c.label;
    }
}

}  // namespace
