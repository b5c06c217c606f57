// The record "file": its field texts, and its key tables through real RPC exchanges on loopback
// in all five encodings, read back by the independent reader of the cloud double.
#include "vfs/ktvfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/ktpktconv.h"
#include "core/ktrpcencoding.h"
#include "core/ktrpcserver.h"
#include "tests/support/nethelp.h"
#include "tests/support/otheruser.h"
#include "tests/support/testutil.h"
#include "vfs/ktvfsgeneric.h"

namespace {

// A loaded file record (no loader) whose fields a test sets, standing in for a concrete class:
// it also supplies "properties" and the "localpath" texts.
class Record : public KTVFSMetadata {
  public:
    // The null loader keeps the record free of any storage, so a test sets the fields it needs
    // itself. The name's ".jpg" matters: with no MIME type set, the mimetype field falls back to
    // the extension, and several rows expect image/jpeg from it.
    explicit Record(const char* id) : KTVFSMetadata(nullptr, id) {
        name_.set("photo.jpg");
        parentId_.set("0");
        props_.reset(KTMap__new(nullptr, 256, 256, nullptr));
    }
    using KTVFSMetadata::childCount_;
    using KTVFSMetadata::latitude_;
    using KTVFSMetadata::longitude_;
    using KTVFSMetadata::mimeType_;
    using KTVFSMetadata::name_;
    using KTVFSMetadata::preview_;
    using KTVFSMetadata::primary_;
    using KTVFSMetadata::stream_;
    using KTVFSMetadata::thumbnail_;
    using KTVFSMetadata::type_;

    int getProperty(const char* name, unsigned* type, void** value) override {
        return props_->get(name, type, value);
    }
    int setProperty(const char* name, const char* value) override {
        return props_->setStringAtKey(name, value, 0);
    }
    // "properties" is the one object field; another index answers ZR_ENOENT. The cast picks the
    // IKTMap face, because the pointer travels untyped and has to match the interface id passed
    // beside it.
    int getRPCObjectField(int index, unsigned* kttype, void** value) override {
        if (index != KTVFSFILE_FIELD_PROPERTIES) return ZR_ENOENT;
        return KTRPCSerializable__getObjectField(kttype, value, static_cast<IKTMap*>(props_.get()),
                                                 KTTYPE_IID_IKTMAP);
    }
    // The local path fields form one index range, from KTVFSFILE_FIELD_LOCALPATH up to but not
    // including KTVFSFILE_LOCAL_COUNT. Putting the index into the text gives each of them a value
    // that is never empty, so the key test below sees them all as filled. Other indexes go to the
    // base class.
    int getRPCFieldText(int index, char* buffer, int size) override {
        if (index >= KTVFSFILE_FIELD_LOCALPATH && index < KTVFSFILE_LOCAL_COUNT)
            return KTVFS__formatField(buffer, size, "/share/photo.jpg#%d", index);
        return KTVFSMetadata::getRPCFieldText(index, buffer, size);
    }
    // `slot` is one of the variant references made public above. Filling it is what makes the
    // record report that variant, so a row adds a variant without a real file behind it.
    void addVariant(KTRef<KTVFSResource>* slot, const char* mime) {
        KTVFSResource__new(slot->put(), mime, "/loc");
    }

  private:
    KTRef<KTMap> props_;
};

// Finds the key's position in the field table and asks for the text by that position, so the table
// order and the indexes of getRPCFieldText must agree. A key outside the table gives "<no key>",
// which a row cannot mistake for a field without a value.
std::string field(IKTRPCSerializable* record, const char* key) {
    const KTRPCField* fields = record->getRPCFields(nullptr);
    for (int i = 0; fields[i].name; ++i) {
        if (strcmp(fields[i].name, key) != 0) continue;
        char text[512];
        const int n = record->getRPCFieldText(i, text, sizeof(text));
        // A negative answer means no value, while a length of 0 is an empty text and comes back as
        // "". Texts of 512 bytes or more would be compared in their cut form.
        return n < 0 ? "<absent>" : std::string(text);
    }
    return "<no key>";
}

}  // namespace

// Each row changes a default record and names just the fields that the change concerns. The setups
// write the members directly, so the texts are derived from the state alone, with no loader
// involved.
TEST(KTVFSFileRecord, FieldTextsFollowTypesAndVariants) {
    struct Case {
        const char* what;
        std::function<void(Record*)> setup;
        std::vector<std::pair<const char*, const char*>> expect;
    } cases[] = {
        {"image without type takes it from the extension",
         [](Record*) {},
         {{"mimetype", "image/jpeg"},
          {"livestream", "<absent>"},
          {"flvstream", "<absent>"},
          {"thumbnail", "<absent>"},
          {"childcount", "<absent>"},
          {"latitude", "<absent>"},
          {"private", "-1"}}},
        {"folder has no mimetype, a known child count shows",
         [](Record* r) {
             // The name stays "photo.jpg", so the absent mimetype shows that the directory type
             // wins over the extension. The child count needs both the type and a known number,
             // which the next two rows take away one at a time.
             r->type_ = KTVFS_TYPE_DIRECTORY;
             r->childCount_ = 3;
         },
         {{"mimetype", "<absent>"}, {"type", "1"}, {"childcount", "3"}}},
        {"folder with an unknown count shows none",
         [](Record* r) { r->type_ = KTVFS_TYPE_DIRECTORY; },
         {{"childcount", "<absent>"}}},
        {"plain file never shows a count",
         [](Record* r) { r->childCount_ = 7; },
         {{"childcount", "<absent>"}}},
        {"a preview serves as thumbnail",
         [](Record* r) { r->addVariant(&r->preview_, "image/jpeg"); },
         {{"thumbnail", "XXJTN-f1"}, {"preview", "XXJPV-f1"}, {"stream", "<absent>"}}},
        {"video without stream variant plays from its own id",
         [](Record* r) { r->name_.set("clip.mp4"); },
         {{"livestream", "f1/a.xxj.als.m3u8"}, {"flvstream", "f1/a.xxj.als.flv"}}},
        {"a stream variant plays from its variant id",
         [](Record* r) { r->addVariant(&r->stream_, "video/mp4"); },
         {{"stream", "XXJST-f1"}, {"livestream", "XXJST-f1/a.xxj.als.m3u8"}}},
        {"a position of exactly 0.0 is shown",
         [](Record* r) { r->latitude_ = r->longitude_ = 0.0; },
         {{"latitude", "0.000000"}, {"longitude", "0.000000"}}},
        {"link is typed like a file",
         [](Record* r) { r->type_ = KTVFS_TYPE_LINK; },
         {{"mimetype", "image/jpeg"}, {"type", "3"}}},
        {"text properties",
         [](Record* r) {
             // These keys have no member of their own in the setup: the texts come from the
             // property map. "tnstamp" is left unset to show that a missing property makes the
             // field absent, not empty.
             r->setProperty("title", "Sunset");
             r->setProperty("xcstamp", "12");
         },
         {{"title", "Sunset"}, {"xcstamp", "12"}, {"tnstamp", "<absent>"}}},
    };
    for (const Case& c : cases) {
        // A new record for each row keeps one setup from showing in the next, for example a
        // directory type that would hide a later row's mimetype.
        KTRef<Record> record(new Record("f1"));
        c.setup(record.get());
        for (auto& [key, want] : c.expect)
            EXPECT_EQ(field(record.get(), key), want) << c.what << ": " << key;
    }
}

// The id has 200 characters and the thumbnail name puts "XXJTN-" before it, six more, which makes
// the 206 expected from both calls below.
TEST(KTVFSFileRecord, LongIdsAreNeverCut) {
    const std::string id(200, 'i');
    KTRef<Record> record(new Record(id.c_str()));
    record->addVariant(&record->thumbnail_, "image/jpeg");
    char small[16];
    const KTRPCField* fields = record->getRPCFields(nullptr);
    // The calls below use the bare index 9, so this pins it to the thumbnail. If the table order
    // changes, this fails first and tells why.
    EXPECT_STREQ(fields[9].name, "thumbnail");
    const int n = record->getRPCFieldText(9, small, sizeof(small));
    EXPECT_EQ(n, 206);  // the full length, so that a writer asks again
    // The 16-byte buffer holds 15 characters and the terminator: the text is cut, but the returned
    // length is not.
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
    char len0 = 0;
    // A null buffer of size 0 is a plain question for the length. The absent preview in the next
    // call answers ZR_ENOENT instead of a length, so a caller must check the sign before it
    // allocates.
    EXPECT_EQ(record->getResourceName(KTVFS_RES_TN, nullptr, 0), 206);
    EXPECT_EQ(record->getResourceName(KTVFS_RES_PV, &len0, 1), ZR_ENOENT);
}

// A borrowed text is answered as it is and never freed; a set after it takes a copy that stays
// right when the borrowed source goes, and a borrow after a copy frees the copy (the sanitizer
// build reports a bad free, a dangle or a leak).
// A joined field answers what the format parser answered for the same texts: the full length,
// and the text cut to the buffer and terminated.
TEST(KTVFSFileRecord, JoinedFieldsAnswerWhatTheirFormatAnswered) {
    // A null `third` stands for a join of two parts, and a `size` of 0 makes the loop pass a null
    // buffer.
    struct Case {
        const char* first;
        const char* second;
        const char* third;
        int size;
    };
    const std::string longPath(600, 'p');
    // The sizes sit around the edges. "/base/x" has 7 characters, so a size of 7 keeps "/base/"
    // and the terminator, one character short, and a size of 1 leaves room for the terminator
    // alone. The long row joins 6 and 600 characters, so 606 must be returned although the buffer
    // is 512.
    for (const Case& c : {Case{"/base", "/", "sub/photo.jpg", 64}, Case{"tn-", "id", nullptr, 64},
                          Case{"/base", "/", "sub/photo.jpg", 8}, Case{"/base", "/", "x", 7},
                          Case{"/base", "/", "x", 1}, Case{"st-", "id", "/a.xxj.als.m3u8", 0},
                          Case{"/base", "/", longPath.c_str(), 512}, Case{"", "", "", 4}}) {
        SCOPED_TRACE(std::string(c.first) + c.second + (c.third ? c.third : "") + " in " +
                     std::to_string(c.size));
        char joined[700];
        char formatted[700];
        // Both buffers start with the same filler, so that the comparison of the whole arrays also
        // notices a byte written past the terminator or past `size`.
        memset(joined, 'J', sizeof joined);
        memset(formatted, 'J', sizeof formatted);
        const int n =
            KTVFS__joinField(c.size ? joined : nullptr, c.size, c.first, c.second, c.third);
        // A null pointer must not reach "%s", so a missing third part becomes an empty text here,
        // while the join gets the null itself.
        const int expected = KTVFS__formatField(c.size ? formatted : nullptr, c.size, "%s%s%s",
                                                c.first, c.second, c.third ? c.third : "");
        EXPECT_EQ(n, expected);
        EXPECT_EQ(memcmp(joined, formatted, sizeof joined), 0);
    }
}

// The source lives on the heap so that it can be destroyed in the middle of the test. Comparing
// addresses, not contents, tells a borrowed text from a copied one.
TEST(KTVFSTextTest, BorrowedTextsAreNeverFreedAndCopiesOutliveTheirSource) {
    KTVFSText text;
    auto source = std::make_unique<std::string>("borrowed");
    text.borrow(source->c_str());
    EXPECT_EQ(text.get(), source->c_str());
    // The argument is the very pointer the text holds at this moment. It must still end up with a
    // copy of its own, which the differing address on the next line shows.
    ASSERT_EQ(text.set(source->c_str()), 0);
    EXPECT_NE(text.get(), source->c_str());
    source.reset();
    EXPECT_STREQ(text.get(), "borrowed");
    text.borrow("literal");
    EXPECT_STREQ(text.get(), "literal");
    text.borrow(nullptr);
    EXPECT_EQ(text.get(), nullptr);
    ASSERT_EQ(text.set("owned again"), 0);
    EXPECT_STREQ(text.get(), "owned again");
}

// Kind names and numbers are mapped both ways: a null or empty name means the primary content, 0,
// an unknown name gives -1, and a number past the last kind gives null. Names are case sensitive,
// so "TN" is unknown although "tn" is the thumbnail's name.
TEST(KTVFSFileRecord, ResourceNamesAndMimeHelpers) {
    EXPECT_STREQ(KTVFS__resourceName(2), "pv");
    EXPECT_EQ(KTVFS__resourceName(6), nullptr);
    EXPECT_EQ(KTVFS__resourceKind(nullptr), 0);
    EXPECT_EQ(KTVFS__resourceKind(""), 0);
    EXPECT_EQ(KTVFS__resourceKind("ts"), 5);
    EXPECT_EQ(KTVFS__resourceKind("TN"), -1);
    KTRef<Record> record(new Record("f1"));
    // The generic binary type counts as no knowledge, so the extension of "photo.jpg" decides. A
    // specific type is kept even when it contradicts the extension, as image/png does below.
    record->mimeType_.set("application/octet-stream");
    EXPECT_STREQ(KTVFS__getMimeType(record.get()), "image/jpeg");
    record->mimeType_.set("image/png");
    EXPECT_STREQ(KTVFS__getMimeType(record.get()), "image/png");
}

// ---- key tables over real exchanges ----------------------------------------------------------

namespace {

// An allprops beginning with "0" marks the caller for brief records; an absent, empty or other
// value leaves the mark alone. The mark is set on the caller, not on the record, because the key
// table is chosen per caller when the answer is written.
int getFileHandler(const KTRPCMethod_s*, IKTRPCContext* context, IKTRPCEnvelope* rq,
                   IKTRPCEnvelope* rs) {
    const char* allprops = rq->getArgument("allprops");
    if (allprops && allprops[0] == '0') context->getCaller()->briefRecords = true;
    KTRef<Record> record(new Record("f1"));
    record->setProperty("title", "T");
    return rs->setObject("file", static_cast<IKTRPCSerializable*>(record.get()));
}

// Both tables end with an entry whose name is null. They have static lifetime, so the server can
// keep pointing at them while it runs.
const KTRPCArgument_s kArgs[] = {{"allprops", "", 0, nullptr}, {nullptr, nullptr, 0, nullptr}};
const KTRPCMethod_s kTable[] = {{"getFile", 0, kArgs, getFileHandler},
                                {nullptr, 0, nullptr, nullptr}};

// A request sent from the given loopback address.
// The body of the answer to `request` sent to 127.0.0.1:port from `localIp`, or, for "other",
// by another local user over loopback (a remote caller: not our user).
std::string callFrom(const char* localIp, int port, const std::string& request) {
    // The other user's connection gets the same treatment as the direct one below: the body starts
    // four bytes after the start of the blank line. A failed connection or an answer without a
    // header end gives "", which leaves nothing to decode.
    if (strcmp(localIp, "other") == 0) {
        qbtest::OtherUserConnection other(port, request);
        const std::string raw = other.connected() ? other.answer() : "";
        const size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? "" : raw.substr(end + 4);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one. Binding before the connect fixes the
    // source address, which is the peer address the server gets to see.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localIp, &local.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    nettest::sendAll(fd, request);
    std::string raw = nettest::readAll(fd, 5000);
    close(fd);
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
}

// The value goes in unescaped, so it must hold no markup characters; the rows use "", "0" and "1".
// For "" the element is sent empty, whereas the GET forms leave the argument out, and both have to
// give full records.
std::string soapBody(const std::string& allprops) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><getFile>"
           "<allprops>" +
           allprops + "</allprops></getFile></soapenv:Body></soapenv:Envelope>";
}

// Content-Length is taken from size(), so a body with zero bytes in it is announced and sent
// whole. "Connection: close" lets the reader take the end of the connection as the end of the
// answer.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pktmBody(const std::string& allprops) {
    const char* pairs[] = {"allprops", allprops.c_str(), nullptr};
    KTRef<KTPKTMessage> m(KTPKTMessage__new(nullptr));
    KTPKTConv__fromPairs(pairs, m.get());
    // The first serialize has no buffer and only gives the size; the second fills the string. The
    // message must not change between the two.
    std::string out(size_t(m->serialize(nullptr, 0)), '\0');
    m->serialize(out.data(), int64_t(out.size()));
    return out;
}

// One run of the independent reader over every saved answer: name -> (every key of the "file"
// object, the keys whose value is not empty), each as a sorted set.
struct Keys {
    std::set<std::string> all;
    std::set<std::string> withValue;
};
// The file extension chooses the decoder: "short_json.json" is read by the "json" one. Each answer
// becomes one line of name, all keys and filled keys, separated by tabs. A decoder that throws
// ends the script, so the answers sorted after that file are missing too.
std::map<std::string, Keys> readFileKeys(const std::string& folder) {
    const std::string fixtures = qbtest::fixturePath("cloud");
    const std::string script =
        "import os,sys\nsys.path.insert(0,sys.argv[1])\nimport rpcanswer as r\n"
        "for n in sorted(os.listdir(sys.argv[2])):\n"
        "  "
        "d=r.DECODERS[n.rsplit('.',1)[1]](open(os.path.join(sys.argv[2],n),'rb').read())['file']\n"
        "  print(n+'\\t'+','.join(sorted(d))+'\\t'+','.join(sorted(k for k in d if d[k])))\n";
    std::map<std::string, Keys> out;
    std::istringstream in(qbtest::runChild({"python3", "-c", script, fixtures, folder}));
    auto split = [](const std::string& text) {
        std::set<std::string> keys;
        std::istringstream parts(text);
        for (std::string k; std::getline(parts, k, ',');) keys.insert(k);
        return keys;
    };
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find('\t');
        const size_t b = line.find('\t', a + 1);
        // Output that is not a result line is skipped here without a failure; an answer lost this
        // way is noticed later by the ASSERT_NE on its name.
        if (a == std::string::npos || b == std::string::npos) continue;
        out[line.substr(0, a)] = {split(line.substr(a + 1, b - a - 1)), split(line.substr(b + 1))};
    }
    return out;
}

}  // namespace

// Works in two passes: every caller and encoding is asked and its answer saved to a file, then one
// run of the reader decodes the whole folder and the key sets are compared.
TEST(KTVFSFileRecord, KeyTablesInEveryEncodingFollowCallerAndPeer) {
    KTRef<KTRPCServer> rpc;
    ASSERT_EQ(KTRPCServer__new(rpc.put(), kTable, nullptr), 0);
    nettest::Server server(static_cast<IKTHTTPServerHandler*>(rpc.get()), "/rpc/");
    ASSERT_EQ(server.rcListen, 0);
    qbtest::TempDir dir("vfsrec");

    std::set<std::string> shortKeys;
    // The expected keys start from the real table, so a new field is expected by itself. If the
    // test record has no value for it, its name must join the list below.
    for (int i = 0; i < KTVFSFILE_SHORT_COUNT; ++i)
        shortKeys.insert(KTVFSFile__shortFields[i].name);
    // The record leaves out what has no value: no variants, no position, no count, only "title".
    for (const char* absent :
         {"thumbnail", "preview", "stream", "livestream", "flvstream", "latitude", "longitude",
          "childcount", "xcstamp", "tnstamp", "mdstamp", "origtime", "streamtype", "ownerid",
          "origin", "description"})
        shortKeys.erase(absent);
    // The sets build on each other: full adds "properties" to short, and local adds the four path
    // keys to full.
    std::set<std::string> fullKeys = shortKeys;
    fullKeys.insert("properties");
    std::set<std::string> localKeys = fullKeys;
    for (const char* k : {"localpath", "localpath_tn", "localpath_pv", "localpath_st"})
        localKeys.insert(k);

    // The "local" row asks for "0" and still expects the largest set: for our own user on loopback
    // the brief mark does not narrow the record.
    struct Case {
        const char* name;
        const char* from;
        std::string allprops;
        const std::set<std::string>* keys;
        const KTRPCField* table;
    } cases[] = {
        {"short", "other", "0", &shortKeys, KTVFSFile__shortFields},
        {"full", "other", "", &fullKeys, KTVFSFile__fullFields},
        {"fullexplicit", "other", "1", &fullKeys, KTVFSFile__fullFields},
        {"local", "127.0.0.1", "0", &localKeys, KTVFSFile__localFields},
    };
    // Only root can call as another user; without it the remote rows are left out.
    auto runs = [](const Case& c) {
        return strcmp(c.from, "other") != 0 || qbtest::canActAsOtherUser();
    };
    for (const Case& c : cases) {
        if (!runs(c)) continue;
        const std::string query = c.allprops.empty() ? "" : "?allprops=" + c.allprops;
        const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // The first text becomes part of the file name and its extension names the answer's
        // format, not the request's: the rest and xml ways are answered in SOAP as well.
        const std::pair<std::string, std::string> ways[] = {
            {"rest.soap", "GET /rpc/rest/getFile" + query + get},
            {"json.json", "GET /rpc/json/getFile" + query + get},
            {"soap.soap", post("/rpc/soap/call", soapBody(c.allprops))},
            {"xml.soap", post("/rpc/xml/call", soapBody(c.allprops))},
            {"pktm.pktm", post("/rpc/pktm/getFile", pktmBody(c.allprops))},
        };
        for (auto& [file, request] : ways)
            qbtest::writeFile(dir / (std::string(c.name) + "_" + file),
                              callFrom(c.from, server.port, request));
    }
    const std::map<std::string, Keys> answers = readFileKeys(dir.path());
    for (const Case& c : cases) {
        // The same filter as in the sending loop: a row skipped there saved no answer, so looking
        // it up would fail.
        if (!runs(c)) continue;
        // SOAP writes every text field of the table, empty ones as empty elements.
        std::set<std::string> soapKeys;
        for (const KTRPCField* f = c.table; f->name; ++f)
            if (f->kttype == KTTYPE_STRING || strcmp(f->name, "properties") == 0)
                soapKeys.insert(f->name);
        // These names must match the first texts of `ways` above, since both build the file names.
        for (const char* way : {"rest.soap", "json.json", "soap.soap", "xml.soap", "pktm.pktm"}) {
            const std::string name = std::string(c.name) + "_" + way;
            auto it = answers.find(name);
            ASSERT_NE(it, answers.end()) << name;
            EXPECT_EQ(it->second.withValue, *c.keys) << name;
            if (strstr(way, ".soap"))
                EXPECT_EQ(it->second.all, soapKeys) << name;
            else
                EXPECT_EQ(it->second.all, *c.keys) << name;
        }
    }
}
