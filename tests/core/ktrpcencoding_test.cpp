// The answer writers' bytes for a table of records, against a fixture written by the writers
// before they were made cheaper: texts that need no escape, every escape, invalid UTF-8, texts
// longer than the writers' stack buffer, absent and empty values, object fields (a nested
// record, a text, none), field names that are no XML names, two tables that give different
// names at one index, written in turns, and records whose bytes outgrow what the writers gather
// at once, with field names of every length.
#include "core/ktrpcencoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktrpcserial.h"
#include "core/ktstr.h"
#include "runtime/zrerror.h"

namespace rpcenc {

// Whether the records made now hand the writers all their texts in one call (every other text
// through the scratch, the rest as views of their own storage), or answer field by field.
bool g_allTextsAtOnce = false;

// A record of texts (a null entry: the field has no value, answered as ZR_ENOENT; a text may
// hold a NUL) and of object fields (a nested record, a text, or none).
class TableRecord : public KTObjImpl<IKTRPCSerializable> {
  public:
    struct Value {
        bool present;
        std::string text;
    };
    TableRecord(const char* type, const KTRPCField* fields, std::vector<Value> values)
        : type_(type), fields_(fields), values_(std::move(values)) {}
    void setObject(int index, IKTObj* object) {
        objectIndex_ = index;
        object_ = KTRef<IKTObj>::retain(object);
    }
    void setObjectText(int index, const char* text) {
        textIndex_ = index;
        objectText_ = text;
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return type_; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override { return fields_; }
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        if (index == objectIndex_ && object_) {
            object_->upref();
            *kttype = KTTYPE_IID_IKTOBJ;
            *value = object_.get();
            return 0;
        }
        if (index == textIndex_ && objectText_) {
            *kttype = KTTYPE_STRING;
            *value = const_cast<char*>(objectText_);
            return 0;
        }
        return ZR_ENOENT;
    }
    int getRPCFieldText(int index, char* buffer, int size) override {
        if (index < 0 || size_t(index) >= values_.size() || !values_[size_t(index)].present)
            return ZR_ENOENT;
        const std::string& text = values_[size_t(index)].text;
        if (size > 0) {
            const size_t n = text.size() < size_t(size) ? text.size() : size_t(size) - 1;
            memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return int(text.size());
    }
    bool getRPCFieldTexts(const KTRPCField* fields, int count, KTRPCFieldText* texts,
                          KTRPCTextScratch* scratch, const KTRPCCaller*) override {
        if (!allAtOnce_) return false;
        // A view without bytes is no value: a text that ends at its first byte goes field by
        // field, where it is an empty text.
        for (const Value& value : values_) {
            if (value.present && !value.text.empty() && value.text[0] == '\0') return false;
        }
        for (int i = 0; i < count; ++i) {
            if (fields[i].kttype != KTTYPE_STRING) continue;
            if (size_t(i) >= values_.size() || !values_[size_t(i)].present) {
                texts[i] = {nullptr, ZR_ENOENT};
                continue;
            }
            const char* own = values_[size_t(i)].text.c_str();  // up to its first NUL
            texts[i] = i % 2 ? scratch->join(own, nullptr) : KTRPCFieldText{own, int(strlen(own))};
        }
        return true;
    }

  private:
    bool allAtOnce_ = g_allTextsAtOnce;
    const char* type_;
    const KTRPCField* fields_;
    std::vector<Value> values_;
    int objectIndex_ = -1;
    KTRef<IKTObj> object_;
    int textIndex_ = -1;
    const char* objectText_ = nullptr;
};

const KTRPCField kFileFields[] = {
    {"name", KTTYPE_STRING},
    {"fileid", KTTYPE_STRING},
    {"size", KTTYPE_STRING},
    {"title", KTTYPE_STRING},
    {"faces", KTTYPE_IID_IKTITER},
    {"1st name", KTTYPE_STRING},
    {"xmlnote", KTTYPE_STRING},
    {"count", KTTYPE_INT64},
    {"owner", KTTYPE_IID_IKTMAP},
    {"", KTTYPE_STRING},
    {nullptr, 0},
};
// The same length, other names at indexes 0 and 3.
const KTRPCField kOtherFields[] = {
    {"label", KTTYPE_STRING},
    {"fileid", KTTYPE_STRING},
    {"size", KTTYPE_STRING},
    {"caption", KTTYPE_STRING},
    {nullptr, 0},
};
const KTRPCField kFaceFields[] = {{"faceid", KTTYPE_STRING}, {"box", KTTYPE_STRING}, {nullptr, 0}};

// Texts long enough that a record's bytes outgrow what the writers gather before adding them to
// the answer, a field name longer than the tags they copy as a block, and one longer than all
// they gather at once.
const KTRPCField* wideFields() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < 20; ++i) n.push_back("text" + std::to_string(i));
        n.push_back("a_name_longer_than_the_tags_copied_as_one_block_" + std::string(20, 'n'));
        n.push_back(std::string(9000, 'h'));
        n.push_back("number");
        return n;
    }();
    static const std::vector<KTRPCField> fields = [] {
        std::vector<KTRPCField> f;
        for (const std::string& name : names) f.push_back({name.c_str(), KTTYPE_STRING});
        f.push_back({nullptr, 0});
        return f;
    }();
    return fields.data();
}

TableRecord::Value text(std::string s) {
    return {true, std::move(s)};
}
const TableRecord::Value kAbsent{false, {}};

// The records of the table, each with the texts that put one side of the writers to work.
std::vector<KTRef<TableRecord>> records() {
    std::vector<KTRef<TableRecord>> out;
    auto add = [&](const char* type, const KTRPCField* fields,
                   std::vector<TableRecord::Value> values) -> TableRecord* {
        out.emplace_back(new TableRecord(type, fields, std::move(values)));
        return out.back().get();
    };
    add("file", kFileFields,
        {text("plain.bin"), text("8wcyqiD_LvJm_qvhmkG4TLhEMGQ"), text("64"), kAbsent, kAbsent,
         text("x"), text("y"), kAbsent, kAbsent, text("unnamed")});
    add("file", kFileFields,
        {text("a&b<c>d\"e'f.txt"), text("id-2"), text("0"), text("Tom's \"best\" <take> & more"),
         kAbsent, text(""), kAbsent, kAbsent, kAbsent, kAbsent});
    add("file", kFileFields,
        {text("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.jpg"), text("id-3"),
         text("123456789012"), text("tab\there\r\nline\x01\x1F\x7F end"), kAbsent,
         text("bad \xC3 \xFF\xFE utf8 \xEF\xBF\xBE \xEF\xBF\xBF"), text("\xE2\x80\xA8sep"), kAbsent,
         kAbsent, kAbsent});
    add("file", kFileFields,
        {text(std::string(700, 'n') + "&" + std::string(300, 'm')), text("id-4"),
         text(std::string(511, '9')), text(std::string(512, 't')), kAbsent,
         text(std::string("nul\0after", 9)), text(std::string(2000, '<')), kAbsent, kAbsent,
         kAbsent});
    TableRecord* face = add("face", kFaceFields, {text("f1"), text("10,20,30,40")});
    TableRecord* withFace = add("file", kFileFields,
                                {text("with face.jpg"), text("id-5"), text("2048"), text("A face"),
                                 kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent});
    KTRef<KTListIterator> faces(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, "face"));
    faces->append(face);
    withFace->setObject(4, static_cast<IKTIter*>(faces.get()));
    withFace->setObjectText(8, "owner & <co>");
    add("other", kOtherFields, {text("first"), text("id-6"), text("1"), text("cap 1")});
    add("file", kFileFields,
        {text("after other"), text("id-7"), text("7"), text("back"), kAbsent, kAbsent, kAbsent,
         kAbsent, kAbsent, kAbsent});
    add("other", kOtherFields, {text("second"), text("id-8"), kAbsent, text("cap 2")});
    // Wide records: 480-byte texts, some with an escape near their end, absent and empty ones
    // between them; the first without its first and last fields.
    for (int record = 0; record < 2; ++record) {
        std::vector<TableRecord::Value> values;
        for (int i = 0; i < 20; ++i) {
            if (i % 5 == 3 || (record == 0 && i == 0)) {
                values.push_back(kAbsent);
            } else if (i % 5 == 4) {
                values.push_back(text(""));
            } else if (i % 7 == 2) {
                values.push_back(text(std::string(470, char('a' + i)) + "&\t<\"'\\x"));
            } else {
                values.push_back(text(std::string(480, char('A' + i))));
            }
        }
        values.push_back(text("long name's value"));
        values.push_back(text("huge <name>"));
        values.push_back(record == 0 ? kAbsent : text("18446744073709551615"));
        add("wide", wideFields(), std::move(values));
    }
    return out;
}

// The records as the listing's answer holds them: a list under "files", beside plain texts.
KTRef<KTMap> answer() {
    KTRef<KTMap> map(KTMap__new(nullptr, 8, 8, nullptr));
    map->setStringAtKey("offset", "0", 0);
    KTRef<KTListIterator> files(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, "file"));
    for (auto& record : records()) files->append(record.get());
    map->setAtKey("files", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(files.get()), 0);
    map->setStringAtKey("count", "9", 0);
    return map;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void writesTheFixture();

// Records made in its scope hand all their texts over at once.
struct AllTextsAtOnce {
    explicit AllTextsAtOnce(bool on) { g_allTextsAtOnce = on; }
    ~AllTextsAtOnce() { g_allTextsAtOnce = false; }
};

TEST(RPCEncoding, RecordsAreWrittenAsTheFixtureHoldsThem) {
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "all texts at once" : "field by field");
        AllTextsAtOnce scope(atOnce);
        writesTheFixture();
    }
}

void writesTheFixture() {
    std::string written = "XML\n";
    KTRPCXML__writeMapContent(&written, answer().get());
    written += "\nJSON\n";
    KTRPCJSON__writeMap(&written, answer().get());
    written += "\n";
    // Twice in one thread: what the writers keep from one answer does not change the next.
    std::string again = "XML\n";
    KTRPCXML__writeMapContent(&again, answer().get());
    again += "\nJSON\n";
    KTRPCJSON__writeMap(&again, answer().get());
    again += "\n";
    EXPECT_EQ(again, written);

    const std::string fixture = QB_TESTS_DIR "/fixtures/rpcencoding/records.txt";
    const std::string expected = readFile(fixture);
    ASSERT_FALSE(expected.empty()) << fixture;
    if (written != expected) {
        const std::string actual = ::testing::TempDir() + "records.actual.txt";
        std::ofstream(actual, std::ios::binary) << written;
        ADD_FAILURE() << "the writers' bytes differ from " << fixture << "; written to " << actual;
    }
}

// Texts that put every byte a writer treats apart at every place of the first 33 bytes (the
// writers look at several bytes in one step), of every length up to 40 and just under the
// writers' in-place room, with bytes that need no escape between them.
std::vector<std::string> escapeTexts() {
    std::vector<std::string> texts;
    const std::vector<std::string> treated = {"&",
                                              "<",
                                              ">",
                                              "\"",
                                              "'",
                                              "\\",
                                              "\t",
                                              "\r",
                                              "\n",
                                              "\x01",
                                              "\x1F",
                                              "\x7F",
                                              std::string(1, '\0'),
                                              "\xC3\xA9",
                                              "\xE2\x80\xA8",
                                              "\xEF\xBF\xBE",
                                              "\xF0\x9F\x98\x80",
                                              "\xFF",
                                              "\xC3",
                                              "\x80"};
    for (size_t at = 0; at <= 33; ++at) {
        for (const std::string& bytes : treated) {
            std::string text(40, 'p');
            text.replace(at, 1, bytes);
            texts.push_back(text);
        }
    }
    for (size_t n = 0; n <= 40; ++n) texts.push_back(std::string(n, 'q'));
    for (size_t n : {495, 496, 497, 510, 511, 512, 513}) {
        texts.push_back(std::string(n, 'r'));
        texts.push_back(std::string(n - 1, 'r') + "<");
    }
    return texts;
}

// Empty when equal; else where the two first differ, with the bytes around it on both sides.
std::string firstDifference(const std::string& written, const std::string& expected) {
    if (written == expected) return "";
    size_t at = 0;
    while (at < written.size() && at < expected.size() && written[at] == expected[at]) ++at;
    const size_t from = at > 60 ? at - 60 : 0;
    return "at byte " + std::to_string(at) + " of " + std::to_string(written.size()) + "/" +
           std::to_string(expected.size()) + "\nwritten:  " + written.substr(from, 120) +
           "\nexpected: " + expected.substr(from, 120);
}

void writesEachTextAsAlone();

TEST(RPCEncoding, RecordTextsAreWrittenAsSingleTextsAre) {
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "all texts at once" : "field by field");
        AllTextsAtOnce scope(atOnce);
        writesEachTextAsAlone();
    }
}

void writesEachTextAsAlone() {
    // Names of every length from 1 to 40: the tags of some neighbours fit one block, of others
    // not; a field that is no text between texts, and one without a value.
    std::vector<std::string> names;
    for (int i = 1; i <= 40; ++i)
        names.push_back("n" + std::string(size_t(i - 1), char('a' + i % 26)));
    std::vector<KTRPCField> table;
    for (const std::string& name : names) table.push_back({name.c_str(), KTTYPE_STRING});
    table[7].kttype = KTTYPE_INT64;
    table.push_back({nullptr, 0});

    const std::vector<std::string> texts = escapeTexts();
    KTRef<KTListIterator> xmlFiles(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, "file"));
    KTRef<KTListIterator> jsonFiles(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, "file"));
    std::string xml = "<files>";
    std::string json = "{\"files\":[";
    for (size_t first = 0; first < texts.size(); first += names.size()) {
        std::vector<TableRecord::Value> values;
        xml += "<file>";
        json += first ? ",{" : "{";
        bool firstMember = true;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& value = texts[(first + i) % texts.size()];
            const bool absent = i == 12;
            values.push_back(absent ? kAbsent : text(value));
            const std::string shown = value.substr(0, strlen(value.c_str()));
            if (i == 7) {
                xml += "<" + names[i] + ">___UNSUPPORTED_TYPE___</" + names[i] + ">";
            } else {
                xml += "<" + names[i] + " xsi:type=\"xsd:string\">";
                if (!absent) KTRPCXML__writeText(&xml, shown.c_str());
                xml += "</" + names[i] + ">";
            }
            if (absent || value.empty()) continue;  // JSON leaves a text without bytes out
            if (!firstMember) json += ",";
            firstMember = false;
            KTRPCJSON__writeString(&json, names[i].c_str());
            json += ":";
            if (i == 7) {
                json += "\"___UNSUPPORTED_TYPE___\"";
            } else {
                KTRPCJSON__writeString(&json, shown.c_str());
            }
        }
        xml += "</file>";
        json += "}";
        KTRef<TableRecord> record(new TableRecord("file", table.data(), std::move(values)));
        xmlFiles->append(record.get());
        jsonFiles->append(record.get());
    }
    xml += "</files>";
    json += "]}";

    KTRef<KTMap> xmlAnswer(KTMap__new(nullptr, 8, 8, nullptr));
    xmlAnswer->setAtKey("files", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(xmlFiles.get()), 0);
    std::string written;
    KTRPCXML__writeMapContent(&written, xmlAnswer.get());
    EXPECT_EQ(firstDifference(written, xml), "");

    KTRef<KTMap> jsonAnswer(KTMap__new(nullptr, 8, 8, nullptr));
    jsonAnswer->setAtKey("files", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(jsonFiles.get()), 0);
    written.clear();
    KTRPCJSON__writeMap(&written, jsonAnswer.get());
    EXPECT_EQ(firstDifference(written, json), "");
}

// A record that checks it is the path's current object when asked for its table, and may keep
// the path it was handed (a writer then hands the next record another).
class PathRecord : public TableRecord {
  public:
    PathRecord(const char* type, const KTRPCField* fields, std::vector<Value> values, bool keep)
        : TableRecord(type, fields, std::move(values)), keep_(keep) {}
    const KTRPCField* getRPCFields(IKTRPCPath* path) override {
        ++asked;
        KTRef<IKTObj> current(path ? path->getCurrent() : nullptr);
        if (current.get() == static_cast<IKTObj*>(this)) ++sawItself;
        if (keep_) kept = KTRef<IKTRPCPath>::retain(path);
        return TableRecord::getRPCFields(path);
    }
    int asked = 0;
    int sawItself = 0;
    KTRef<IKTRPCPath> kept;

  private:
    bool keep_;
};

// A list's records are written as each is alone in a list: the list's items share their path
// and element names, and that changes no byte, whether a record keeps the path, the types change
// from record to record, or a record has no type name (each such one logs, and is "item").
TEST(RPCEncoding, ListedRecordsAreWrittenAsEachAlone) {
    struct Case {
        const char* type;
        bool keep;
    };
    const Case cases[] = {
        {"file", false}, {"file", true},   {"file", true},  {"file", false}, {"other", false},
        {"", false},     {nullptr, false}, {"file", false}, {"other", true},
    };
    for (int json = 0; json < 2; ++json) {
        for (const char* listName : {static_cast<const char*>(nullptr), "entry", ""}) {
            std::vector<KTRef<PathRecord>> listed;
            KTRef<KTListIterator> all(new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, listName));
            std::string alone;
            for (const Case& c : cases) {
                auto make = [&] {
                    return KTRef<PathRecord>(new PathRecord(
                        c.type, kFileFields,
                        {text("a&b<c>.txt"), text("id"), text("12"), kAbsent, kAbsent, text(""),
                         text("\xC3\xA9\t"), kAbsent, kAbsent, text("x")},
                        c.keep));
                };
                listed.push_back(make());
                all->append(listed.back().get());
                KTRef<PathRecord> single = make();
                KTRef<KTListIterator> one(
                    new KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, 0, listName));
                one->append(single.get());
                KTRef<KTMap> map(KTMap__new(nullptr, 8, 8, nullptr));
                map->setAtKey("files", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(one.get()), 0);
                std::string written;
                json ? KTRPCJSON__writeMap(&written, map.get())
                     : KTRPCXML__writeMapContent(&written, map.get());
                single->kept = KTRef<IKTRPCPath>();  // it holds the record
                // The list's own brackets around each single record's bytes.
                const size_t open = written.find(json ? '[' : '>') + 1;
                const size_t close = written.rfind(json ? ']' : '<');
                if (!alone.empty() && json) alone += ",";
                alone += written.substr(open, close - open);
            }
            KTRef<KTMap> map(KTMap__new(nullptr, 8, 8, nullptr));
            map->setAtKey("files", KTTYPE_IID_IKTITER, static_cast<IKTIter*>(all.get()), 0);
            std::string written;
            json ? KTRPCJSON__writeMap(&written, map.get())
                 : KTRPCXML__writeMapContent(&written, map.get());
            const size_t open = written.find(json ? '[' : '>') + 1;
            const size_t close = written.rfind(json ? ']' : '<');
            EXPECT_EQ(firstDifference(written.substr(open, close - open), alone), "")
                << (json ? "JSON" : "XML") << " list " << (listName ? listName : "(none)");
            for (const KTRef<PathRecord>& record : listed) {
                EXPECT_EQ(record->asked, 1);
                EXPECT_EQ(record->sawItself, 1);
                record->kept = KTRef<IKTRPCPath>();
            }
        }
    }
}

}  // namespace rpcenc
