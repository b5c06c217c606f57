// The RPC server on the real HTTP server over loopback: one method table answered in all five
// encodings, checked by independent readers (python's json and ElementTree, xmllint, and the
// packet-message decoder of the cloud double).
#include "core/ktrpcserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "core/ktmap.h"
#include "core/ktpktconv.h"
#include "core/ktrpcencoding.h"
#include "core/ktrpcserial.h"
#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/otheruser.h"
#include "tests/support/rpcforms.h"
#include "tests/support/testutil.h"

namespace {

// Each part troubles at least one encoding: quotes, backslash, tab and newline in JSON, the markup
// characters in XML, the two-byte and four-byte UTF-8 characters in both. The spaces after the hex
// escapes matter to C++, which would take a following hex digit into the escape.
const char kWeird[] = "tab\there \"q\" back\\slash <&> 'a' \xC3\xA9 \xF0\x9F\x98\x80 line\nend";

// One answer carries a plain text, a map and a list of two maps, so a single call exercises the
// writers of these three shapes. The text can be passed on unchecked because kEchoArgs makes it
// required: a call without it is refused before the handler runs.
int echoHandler(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    rs->setString("text", rq->getArgument("text"));
    KTRef<KTMap> nested(KTMap__new(nullptr, 256, 256, nullptr));
    nested->setStringAtKey("k", "v", 0);
    rs->setObject("nested", static_cast<IKTMap*>(nested.get()));
    KTRef<KTListIterator> items(
        new KTListIterator(nullptr, KTTYPE_IID_IKTMAP, KTLISTITER_OWNLIST, nullptr));
    for (const char* n : {"1", "2"}) {
        KTRef<KTMap> item(KTMap__new(nullptr, 256, 256, nullptr));
        item->setStringAtKey("n", n, 0);
        items->append(static_cast<IKTMap*>(item.get()));
    }
    rs->setObject("items", static_cast<IKTIter*>(items.get()));
    return 0;
}

// The code asked for becomes the handler's result, which lets a test pick the fault. Positive
// codes such as 804 come out unchanged; negative ones are mapped by the server, -11 to 607 and -2
// to 500 in the test below.
int failHandler(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope*) {
    return rq->getInt("code");
}

int secureHandler(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope* rs) {
    rs->setString("user", "owner");
    return 0;
}

// A validator's 0 lets the argument through; another result refuses the call, and this 606 is the
// fault code the caller sees.
int validToken(const KTRPCMethod_s*, const KTRPCArgument_s*, IKTRPCContext*, IKTRPCEnvelope*,
               const char* value) {
    return strcmp(value, "tok-SECRET") == 0 ? 0 : 606;
}

// The password goes into the log in plain text here, which gives the masking something to mask,
// and the filler lines can overrun the capture limit. The code is read from the request though
// kLogArgs does not list it; without one, or with a negative one, the call succeeds.
int logHandler(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope* rq, IKTRPCEnvelope*) {
    zrlog__print("TESTRPC", ZRLOG_INFO, "logme says hi with %s", rq->getArgument("password"));
    for (int i = 0; i < rq->getInt("lines"); ++i)
        zrlog__print("TESTRPC", ZRLOG_INFO, "filler line %d of the captured log", i);
    return rq->getInt("code") > 0 ? rq->getInt("code") : 0;
}

const KTRPCArgument_s kEchoArgs[] = {{"text", nullptr, KTRPCARG_REQUIRED, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kFailArgs[] = {{"code", nullptr, KTRPCARG_REQUIRED, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};
// The token is required but may come from a request header; the tests for secure send it that way
// and not as an argument. A null name ends this table and its neighbours.
const KTRPCArgument_s kSecureArgs[] = {
    {"valtoken", nullptr, KTRPCARG_REQUIRED | KTRPCARG_FROMHEADER, validToken},
    {"password", "none", 0, nullptr},
    {nullptr, nullptr, 0, nullptr}};
const KTRPCArgument_s kLogArgs[] = {
    {"password", "", 0, nullptr}, {"lines", "0", 0, nullptr}, {nullptr, nullptr, 0, nullptr}};
// denied and open share a handler and are both refused by TestACL. The KTRPCMETHOD_NOACL flag on
// open is what lets it answer, so the pair shows the flag at work.
const KTRPCMethod_s kTable[] = {{"echo", 0, kEchoArgs, echoHandler},
                                {"fail", 0, kFailArgs, failHandler},
                                {"denied", 0, nullptr, secureHandler},
                                {"open", KTRPCMETHOD_NOACL, nullptr, secureHandler},
                                {"secure", 0, kSecureArgs, secureHandler},
                                {"logme", 0, kLogArgs, logHandler},
                                {nullptr, 0, nullptr, nullptr}};

// Refuses two methods by name and notes the address of the peer it was asked about. The server
// calls check on its own threads while the test reads lastPeer, so both sides hold the mutex.
class TestACL : public KTObjImpl<IKTRPCACL> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCACL)
            return KTObj__answer(static_cast<IKTRPCACL*>(this), out);
        return ZR_ENOENT;
    }
    int check(const KTRPCMethod_s* m, IKTRPCContext* c, IKTRPCEnvelope*, IKTRPCEnvelope*) override {
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        c->getPeerAddress(&a, &n);
        char text[64] = "";
        zrsocket_addrtostr(&a, 0, text, sizeof(text));
        std::lock_guard<std::mutex> lock(mutex);
        lastPeer = text;
        return strcmp(m->name, "denied") == 0 || strcmp(m->name, "open") == 0 ? -17 : 0;
    }
    std::mutex mutex;
    std::string lastPeer;
};

struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
};

// Sends one raw request and reads until the server closes, so the request must carry Connection:
// close or the read waits out its limit. An answer without the blank line after the headers leaves
// status at 0, which no test expects.
Answer httpCall(int port, const std::string& request) {
    int fd = nettest::connectTo(port);
    EXPECT_GE(fd, 0);
    nettest::sendAll(fd, request);
    std::string raw = nettest::readAll(fd, 5000);
    close(fd);
    Answer a;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.headers = raw.substr(0, end);
    a.body = raw.substr(end + 4);
    a.status = atoi(raw.c_str() + 9);
    return a;
}

using rpctest::Args;
using rpctest::percent;
using rpctest::pktmBody;
using rpctest::soapBody;

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The five encodings of one call: request text and the reader kind of the answer.
std::vector<std::tuple<std::string, std::string, std::string>> fiveWays(
    const std::string& method, const Args& args, const std::string& extra = "") {
    std::string query;
    for (auto& a : args) query += (query.empty() ? "" : "&") + a.first + "=" + percent(a.second);
    auto get = [&](const std::string& enc) {
        return "GET /rpc/" + enc + "/" + method + "?" + query +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
    };
    // The order matters: tests take the JSON call as element 1. The method travels in the path for
    // rest, json and pktm and in the body for soap and xml, where the path's last part, call, is
    // no method name. REST answers are XML and go to the soap reader.
    return {{"rest", get("rest"), "soap"},
            {"json", get("json"), "json"},
            {"soap", post("/rpc/soap/call", soapBody(method, args), extra), "soap"},
            {"xml", post("/rpc/xml/call", soapBody(method, args), extra), "soap"},
            {"pktm", post("/rpc/pktm/" + method, pktmBody(args), extra), "pktm"}};
}

class RPCServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        acl = new TestACL();
        KTRPCServer__new(&rpc, kTable, acl);
        // The limits are small enough for tests to pass them cheaply: 300 KB of body goes over the
        // 256 KB, and 1000 log lines over the 4096 bytes. They are set before the HTTP server
        // starts to hand over requests.
        KTRPCServerSettings settings;
        settings.allowedOrigins = {"http://allowed.example"};
        settings.maxBodyBytes = 256 * 1024;
        settings.logCaptureMaxBytes = 4096;
        rpc->setSettings(settings);
        server =
            std::make_unique<nettest::Server>(static_cast<IKTHTTPServerHandler*>(rpc), "/rpc/");
        ASSERT_EQ(server->rcListen, 0);
    }
    void TearDown() override {
        // The HTTP server goes first, so no request can be running in rpc when its reference is
        // dropped, and rpc goes before the access rules it calls.
        server.reset();
        rpc->dnref();
        acl->dnref();
    }
    void save(const std::string& name, const std::string& body) {
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
    }
    // Reads every saved answer with the independent reader: name -> neutral JSON text.
    std::map<std::string, std::string> readAnswers() {
        // One Python process reads the whole directory and prints a line for each file: its name,
        // a tab, the JSON text. Tests therefore save their answers first and call this once.
        std::string out = nettest::run("python3 " + qbtest::fixturePath("cloud/rpcanswer.py") +
                                       " --batch " + dir);
        std::map<std::string, std::string> answers;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl - pos);
            pos = nl == std::string::npos ? out.size() : nl + 1;
            size_t tab = line.find('\t');
            if (tab != std::string::npos) answers[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return answers;
    }

    TestACL* acl = nullptr;
    KTRPCServer* rpc = nullptr;
    std::unique_ptr<nettest::Server> server;
    qbtest::TempDir answersDir{"rpcans"};
    // Refers into answersDir, which is therefore declared first and outlives it.
    const std::string& dir = answersDir.path();
};

std::string faultText(int code) {
    return std::string("{\"fault\": ") + std::to_string(code) + ", \"message\": \"" +
           kterrcode__toString(code) + "\"}";
}

TEST_F(RPCServerTest, OneCallFiveEncodingsSameAnswers) {
    // The fail rows hand a result to the server and pin the fault it becomes; f600 omits the
    // required code, so the handler does not run. The keys of the echo answer are expected in
    // alphabetical order, not in the order the handler set them.
    struct Case {
        const char* name;
        std::string method;
        Args args;
        std::string expected;
        int httpStatus;  // of the non-xml encodings
    } cases[] = {
        {"echo",
         "echo",
         {{"text", kWeird}},
         "{\"items\": [{\"n\": \"1\"}, {\"n\": \"2\"}], \"nested\": {\"k\": \"v\"}, \"text\": "
         "\"tab\\there \\\"q\\\" back\\\\slash <&> 'a' é 😀 line\\nend\"}",
         200},
        {"f500", "fail", {{"code", "500"}}, faultText(500), 500},
        {"f601", "fail", {{"code", "601"}}, faultText(601), 500},
        {"f607", "fail", {{"code", "-11"}}, faultText(607), 500},
        {"fneg", "fail", {{"code", "-2"}}, faultText(500), 500},
        {"f804", "fail", {{"code", "804"}}, faultText(804), 500},
        {"f826", "fail", {{"code", "826"}}, faultText(826), 500},
        {"f600", "fail", {}, faultText(600), 500},
        {"f602", "nosuch", {{"a", "b"}}, faultText(602), 500},
        {"f606", "denied", {{"a", "b"}}, faultText(606), 500},
        {"open", "open", {{"a", "b"}}, "{\"user\": \"owner\"}", 200},
    };
    std::map<std::string, int> statuses;
    for (const Case& c : cases) {
        for (auto& [enc, request, kind] : fiveWays(c.method, c.args)) {
            Answer a = httpCall(server->port, request);
            // The xml encoding answers with HTTP 200 even for a fault, which its body alone
            // reports; the four others use the row's status.
            const int want = enc == "xml" ? 200 : c.httpStatus;
            EXPECT_EQ(a.status, want) << c.name << " " << enc << "\n" << a.headers;
            save(std::string(c.name) + "_" + enc + "." + kind, a.body);
        }
    }
    auto answers = readAnswers();
    for (const Case& c : cases) {
        for (const char* enc : {"rest", "json", "soap", "xml", "pktm"}) {
            const std::string kind = strcmp(enc, "json") == 0   ? "json"
                                     : strcmp(enc, "pktm") == 0 ? "pktm"
                                                                : "soap";
            const std::string file = std::string(c.name) + "_" + enc + "." + kind;
            // operator[] gives an empty string for a file the reader did not list, which no row
            // expects, so a lost answer fails here as well.
            EXPECT_EQ(answers[file], c.expected) << file;
        }
    }
    // Every SOAP and XML answer is well-formed XML.
    int status = 0;
    std::string out = nettest::run("cd " + dir + " && xmllint --noout *.soap 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(RPCServerTest, JsonCarriesEveryCharacter) {
    std::string all;
    // Starts at 1, as a zero byte would end the C strings on the way.
    for (int c = 1; c < 0x80; ++c) all += char(c);
    // A byte that UTF-8 does not have, a lead byte followed by a bracket instead of its second
    // byte, and a whole four-byte character. The first two must turn into U+FFFD and the bracket
    // must survive: 127 ASCII characters, 2 replacements, the bracket and the emoji make the 131
    // that Python counts.
    all += "\xFF\xC3(\xF0\x9F\x98\x80";
    auto ways = fiveWays("echo", {{"text", all}});
    Answer a = httpCall(server->port, std::get<1>(ways[1]));
    ASSERT_EQ(a.status, 200);
    save("all.json", a.body);
    auto answers = readAnswers();
    std::string expected = "{\"text\": ";
    KTRPCJSON__writeString(&expected, all.c_str());
    ASSERT_NE(answers["all.json"].find("\"text\": "), std::string::npos) << answers["all.json"];
    // Python's reading of the text holds every ASCII character and the replaced bytes.
    std::string check = nettest::run(
        "python3 -c \"import json,sys; t=json.load(open('" + dir +
        "/all.json'))['text']; print(len(t), t.count(chr(0xFFFD)), t.endswith(chr(0x1F600)))\"");
    EXPECT_EQ(check, "131 2 True\n");
}

TEST_F(RPCServerTest, HostileRequestsAreRefusedWithFaults) {
    std::string deepPktm = "\x08\x01";
    // Each turn wraps the text so far in two more bytes, the second its length. From 2 bytes it
    // grows to 82, so the lengths, at most 80, fit in one byte; the depth of 40 is what the server
    // must refuse.
    for (int i = 0; i < 40; ++i) deepPktm = std::string("\x0D") + char(deepPktm.size()) + deepPktm;
    std::string deepXml;
    for (int i = 0; i < 40; ++i) deepXml += "<a>";
    for (int i = 0; i < 40; ++i) deepXml += "</a>";
    const std::string soapOpen =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<soapenv:Body><echo>";
    // The two 413 rows fail by size: 300 KB that are sent, and 4,000,000,000 bytes that are
    // announced with three sent, so the server must decide from the header and not wait for the
    // body. The others are within the limit and fail in parsing, with HTTP 500.
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"deep.pktm", post("/rpc/pktm/echo", deepPktm), 500},
        {"truncated.pktm", post("/rpc/pktm/echo", std::string("\x0A\x80", 2)), 500},
        {"badkey.pktm", post("/rpc/pktm/echo", std::string("\x04\x03map\x0C", 6)), 500},
        {"entity.soap",
         post("/rpc/soap/x", "<!DOCTYPE r [<!ENTITY e \"boom\">]>" + soapOpen +
                                 "<text>&e;</text></echo></soapenv:Body></soapenv:Envelope>"),
         500},
        {"unclosed.soap", post("/rpc/soap/x", soapOpen + "<text>a</text>"), 500},
        {"deep.soap",
         post("/rpc/soap/x", soapOpen + deepXml + "</echo></soapenv:Body></soapenv:Envelope>"),
         500},
        {"toolong.soap", post("/rpc/soap/x", std::string(300 * 1024, ' ')), 413},
        {"huge.pktm",
         "POST /rpc/pktm/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
         "4000000000\r\n\r\nabc",
         413},
    };
    for (const Case& c : cases) {
        Answer a = httpCall(server->port, c.request);
        EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.headers;
        save(c.name, a.body);
    }
    auto answers = readAnswers();
    // Whatever the HTTP status, the body is still a fault in the encoding that was asked for, and
    // its code is 600 for malformed and oversized requests alike.
    for (const Case& c : cases) EXPECT_EQ(answers[c.name], faultText(600)) << c.name;
}

TEST_F(RPCServerTest, CorsEchoesOnlyAllowedOrigins) {
    auto get = [&](const char* origin) {
        return httpCall(server->port, std::string("GET /rpc/json/echo?text=a HTTP/1.1\r\nHost: "
                                                  "x\r\nConnection: close\r\nOrigin: ") +
                                          origin + "\r\n\r\n");
    };
    Answer ok = get("http://allowed.example");
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.headers.find("Access-Control-Allow-Origin: http://allowed.example"),
              std::string::npos);
    Answer evil = get("http://evil.example");
    // The call itself is refused with fault 606; leaving out the header alone would hide the
    // answer from the browser but still run the method.
    EXPECT_EQ(evil.status, 500);
    EXPECT_EQ(evil.headers.find("Access-Control-Allow"), std::string::npos);
    EXPECT_NE(evil.body.find("\"ecode\": 606"), std::string::npos);

    auto preflight = [&](const char* origin, const char* method) {
        return httpCall(server->port,
                        std::string("OPTIONS /rpc/json/echo HTTP/1.1\r\nHost: x\r\nConnection: "
                                    "close\r\nOrigin: ") +
                            origin + "\r\nAccess-Control-Request-Method: " + method +
                            "\r\nAccess-Control-Request-Headers: X-XJVALTOKEN\r\n\r\n");
    };
    Answer pre = preflight("http://allowed.example", "POST");
    EXPECT_EQ(pre.status, 200);
    EXPECT_NE(pre.headers.find("Access-Control-Allow-Methods: POST, GET, OPTIONS"),
              std::string::npos);
    EXPECT_NE(pre.headers.find("Access-Control-Allow-Headers: X-XJVALTOKEN"), std::string::npos);
    for (auto [origin, method] :
         {std::pair{"http://evil.example", "POST"}, std::pair{"http://allowed.example", "PUT"}}) {
        Answer no = preflight(origin, method);
        // A refused preflight is still HTTP 200. The refusal lies in the missing
        // Access-Control-Allow headers, without which a browser does not send the call.
        EXPECT_EQ(no.status, 200);
        EXPECT_EQ(no.headers.find("Access-Control-Allow"), std::string::npos);
    }
    // Without an Origin header OPTIONS is no preflight but an unsupported method, hence 405.
    Answer noOrigin = httpCall(server->port,
                               "OPTIONS /rpc/json/echo HTTP/1.1\r\nHost: x\r\nConnection: "
                               "close\r\n\r\n");
    EXPECT_EQ(noOrigin.status, 405);
}

// The lines of this subsystem: the HTTP server's own trace is its module's business.
std::string rpcLines(const qbtest::LogCapture& log) {
    static const char* const kOurs[] = {"RPCSRV", "ZRCMND", "ZRCMD",  "PCONV",  "KTPKT",
                                        "PKTM",   "RPCENC", "KTJSON", "TESTRPC"};
    std::string text;
    for (const std::string& line : log.lines()) {
        const std::string tag = line.substr(0, line.find('/'));
        for (const char* t : kOurs) {
            if (tag == t) text += line;
        }
    }
    return text;
}

TEST_F(RPCServerTest, ValtokensFromHeaderAndSecretsNeverLogged) {
    // The requests are handled on the server's threads, so the capture must take in all threads,
    // not just this one.
    qbtest::LogCapture log(40, qbtest::LogCapture::kAllThreads);
    const std::string extra = "X-XJVALTOKEN: tok-SECRET\r\nX-XJFORWARDED-FOR: 10.9.9.9\r\n";
    for (auto& [enc, request, kind] : fiveWays("secure", {{"password", "pw-SECRET"}}, extra)) {
        Answer a = httpCall(server->port, request);
        EXPECT_EQ(a.status, 200) << enc;
        save("secure_" + enc + "." + kind, a.body);
    }
    // A wrong token is refused by the validator.
    Answer bad =
        httpCall(server->port, std::get<1>(fiveWays("secure", {}, "X-XJVALTOKEN: nope\r\n")[1]));
    save("badtoken.json", bad.body);
    log.stop();
    auto answers = readAnswers();
    for (const char* enc : {"rest", "json", "soap", "xml", "pktm"}) {
        const std::string kind = strcmp(enc, "json") == 0   ? "json"
                                 : strcmp(enc, "pktm") == 0 ? "pktm"
                                                            : "soap";
        EXPECT_EQ(answers[std::string("secure_") + enc + "." + kind], "{\"user\": \"owner\"}")
            << enc;
    }
    EXPECT_EQ(answers["badtoken.json"], faultText(606));
    const std::string text = rpcLines(log);
    // Without this line the two checks below would also pass on an empty log.
    EXPECT_NE(text.find("secure"), std::string::npos);  // the access lines are there
    EXPECT_EQ(text.find("tok-SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-SECRET"), std::string::npos) << text;
    // Access decisions saw the socket peer, not the forwarded-for header.
    std::lock_guard<std::mutex> lock2(acl->mutex);
    EXPECT_EQ(acl->lastPeer.rfind("127.0.0.1", 0), 0u) << acl->lastPeer;
}

TEST_F(RPCServerTest, IncludeLogForLocalCallersIsMaskedAndCapped) {
    auto call = [&](const std::string& query) {
        return httpCall(server->port, "GET /rpc/json/logme?" + query +
                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };
    Answer ok = call("includelog=16&password=pw-SECRET");
    save("ok.json", ok.body);
    Answer fault = call("includelog=16&code=601");
    save("fault.json", fault.body);
    Answer big = call("includelog=16&lines=1000");
    save("big.json", big.body);
    Answer none = call("password=x");
    save("none.json", none.body);
    // The 9 characters of the password come back as 12 X's, so the mask does not give away the
    // length either.
    EXPECT_NE(ok.body.find("logme says hi with XXXXXXXXXXXX"), std::string::npos) << ok.body;
    EXPECT_EQ(ok.body.find("pw-SECRET"), std::string::npos);
    EXPECT_NE(fault.body.find("\"rpclog\": \""), std::string::npos) << fault.body;
    EXPECT_NE(fault.body.find("\"ecode\": 601"), std::string::npos);
    // 1000 filler lines come to over 30,000 bytes. The answer may hold the 4096 captured bytes and
    // 512 more for the JSON around them and the notice that the limit was reached.
    EXPECT_LT(big.body.size(), 4096u + 512u);
    EXPECT_NE(big.body.find("log capture limit reached"), std::string::npos);
    EXPECT_EQ(none.body.find("rpclog"), std::string::npos);
    auto answers = readAnswers();
    for (const char* f : {"ok.json", "fault.json", "big.json", "none.json"})
        EXPECT_EQ(answers[f].find("ERROR"), std::string::npos) << f;
}

TEST_F(RPCServerTest, QueryMethodWinsOverThePath) {
    // The path names doIt and the query names echo; echoResponse in the answer shows which of them
    // was run.
    Answer a = httpCall(server->port,
                        "GET /rpc/rest/y/doIt?op=x&method=echo&text=hi HTTP/1.1\r\nHost: x\r\n"
                        "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<text>hi</text>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("echoResponse"), std::string::npos) << a.body;
    Answer none =
        httpCall(server->port, "GET /rpc/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(none.status, 500);
}

TEST_F(RPCServerTest, GzipWhenAskedExceptForPacketMessages) {
    const std::string extra = "Accept-Encoding: gzip, deflate\r\n";
    auto ways = fiveWays("echo", {{"text", "compress me compress me compress me"}}, extra);
    for (auto& [enc, request, kind] : ways) {
        Answer a = httpCall(server->port, request);
        EXPECT_EQ(a.status, 200) << enc;
        const bool gz = a.headers.find("Content-Encoding: gzip") != std::string::npos;
        EXPECT_EQ(gz, enc != "pktm") << enc;
        if (gz) {
            // 1F 8B are the two bytes a gzip stream starts with. The files get a .gz ending, so
            // gzip -t below can test each of them, while the JSON one is unpacked as well to look
            // for its text.
            EXPECT_EQ(a.body.substr(0, 2), "\x1f\x8b") << enc;
            save("gz_" + enc + "." + kind + ".gz", a.body);
        }
    }
    int status = 0;
    std::string out =
        nettest::run("cd " + dir + " && gzip -t *.gz 2>&1 && gunzip -c gz_json.json.gz", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("compress me compress me"), std::string::npos) << out;
}

// The XML writer's bytes for texts and element names: escapes, characters XML cannot carry,
// and names that need mending, next to the plain ones that pass through.
TEST(KTRPCServer, XmlTextsAndElementNamesAreWrittenByteForByte) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Some strings are split because C++ would take the letter e or b after a hex escape into it.
    // Tab and newline pass through, but a carriage return must be written as a character
    // reference, since an XML parser turns a raw one into a newline. U+FFFE and the control byte 1
    // are not XML characters and become U+FFFD like broken UTF-8.
    const Case texts[] = {
        {"", ""},
        {"plain text 123 ~", "plain text 123 ~"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#x27;f"},
        {"&lead", "&amp;lead"},
        {"tab\tnl\ncr\r.", "tab\tnl\ncr&#13;."},
        {"ctl\x01"
         "end",
         "ctl\xEF\xBF\xBD"
         "end"},
        {"del\x7F.", "del\x7F."},
        {"caf\xC3\xA9 <ok>", "caf\xC3\xA9 &lt;ok&gt;"},
        // Runs after an escape, a wide character and a bad byte go out whole again.
        {"<a x=\"1\">caf\xC3\xA9 &amp;</a>",
         "&lt;a x=&quot;1&quot;&gt;caf\xC3\xA9 &amp;amp;&lt;/a&gt;"},
        {"\xE2\x82\xAC>\xEF\xBF\xBE.\xFF<", "\xE2\x82\xAC&gt;\xEF\xBF\xBD.\xEF\xBF\xBD&lt;"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
        {"bad\xFF"
         "byte",
         "bad\xEF\xBF\xBD"
         "byte"},
    };
    for (const Case& c : texts) {
        // The writer appends, so what is already in out, here an open bracket, must stay as it was
        // and unescaped.
        std::string out = "<";
        KTRPCXML__writeText(&out, c.in);
        EXPECT_EQ(out, std::string("<") + c.out) << c.in;
    }
    // An underscore goes in front where a name may not start with its first character or starts
    // with the reserved letters xml in upper or lower case, so xm is left alone. Characters a name
    // cannot hold turn into underscores: a:b gives a_b, as the colon would mark a namespace
    // prefix. An empty name becomes item.
    const Case names[] = {
        {"name", "name"},
        {"f_size", "f_size"},
        {"a-b.c9", "a-b.c9"},
        {"_x", "_x"},
        {"1abc", "_1abc"},
        {"-x", "_-x"},
        {".x", "_.x"},
        {"xmlThing", "_xmlThing"},
        {"XMLa", "_XMLa"},
        {"xm", "xm"},
        {"a b", "a_b"},
        {"a:b", "a_b"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF", "a_"},
        {"", "item"},
    };
    for (const Case& c : names) EXPECT_EQ(KTRPCXML__elementName(c.in), c.out) << c.in;
}

// A record's texts are written whole and escaped whatever their length, on either side of the
// writer's stack buffer.
TEST(KTRPCServer, XmlRecordTextsOfEveryLengthAreWrittenWhole) {
    static const KTRPCField kFields[] = {
        {"a", KTTYPE_STRING}, {"b", KTTYPE_STRING}, {"c", KTTYPE_STRING}, {"d", KTTYPE_STRING},
        {"e", KTTYPE_STRING}, {"f", KTTYPE_STRING}, {nullptr, 0}};
    // The lengths 511 and 512 lie on either side of what 512 bytes hold with an ending zero. The
    // 510 w's and the ampersand are 511 bytes raw but 515 escaped, so a text can fit before
    // escaping and not after.
    const std::vector<std::string> values = {"",
                                             "short <x>",
                                             std::string(511, 'y'),
                                             std::string(512, 'z'),
                                             std::string(510, 'w') + "&",
                                             std::string(3000, 'v') + "<'>" + "caf\xC3\xA9"};
    KTRef<KTRPCTextRecord> record(new KTRPCTextRecord("rec", kFields, values));
    KTRef<KTMap> map(KTMap__new(nullptr, 4, 4, nullptr));
    ASSERT_EQ(map->setAtKey("rec", KTTYPE_IID_IKTRPCSERIALIZABLE,
                            static_cast<IKTRPCSerializable*>(record.get()), 0),
              0);
    std::string out;
    KTRPCXML__writeMapContent(&out, map.get());
    std::string expected = "<rec>";
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string name(1, char('a' + i));
        std::string text;
        KTRPCXML__writeText(&text, values[i].c_str());
        expected += "<" + name + " xsi:type=\"xsd:string\">" + text + "</" + name + ">";
    }
    expected += "</rec>";
    EXPECT_EQ(out, expected);
    // expected was built with KTRPCXML__writeText itself; this literal checks the escaping without
    // it.
    EXPECT_NE(out.find(std::string(3000, 'v') + "&lt;&#x27;&gt;caf\xC3\xA9</f>"),
              std::string::npos);
}

// Records written one after another on one thread each write their own fields' names, whether
// their tables agree, differ at some places or are shorter (the writer keeps the names it made).
TEST(KTRPCServer, XmlRecordsOfOtherTablesWriteTheirOwnNames) {
    static const KTRPCField kFile[] = {
        {"fileid", KTTYPE_STRING}, {"size", KTTYPE_STRING}, {"mtime", KTTYPE_STRING}, {nullptr, 0}};
    // Shares its first field with kFile, differs in the second and ends one field earlier. 1st
    // cannot start an element name and is written as _1st.
    static const KTRPCField kOther[] = {
        {"fileid", KTTYPE_STRING}, {"1st", KTTYPE_STRING}, {nullptr, 0}};
    struct Written {
        const char* key;
        const KTRPCField* fields;
        std::vector<std::string> values;
        const char* xml;
    };
    const Written records[] = {
        {"a",
         kFile,
         {"f1", "10", "99"},
         "<a><fileid xsi:type=\"xsd:string\">f1</fileid><size xsi:type=\"xsd:string\">10</size>"
         "<mtime xsi:type=\"xsd:string\">99</mtime></a>"},
        {"b",
         kOther,
         {"f2", "x<y"},
         "<b><fileid xsi:type=\"xsd:string\">f2</fileid><_1st xsi:type=\"xsd:string\">x&lt;y"
         "</_1st></b>"},
        {"c",
         kFile,
         {"f3", "30", "77"},
         "<c><fileid xsi:type=\"xsd:string\">f3</fileid><size xsi:type=\"xsd:string\">30</size>"
         "<mtime xsi:type=\"xsd:string\">77</mtime></c>"},
    };
    KTRef<KTMap> map(KTMap__new(nullptr, 4, 4, nullptr));
    // expected joins the records in the order they were added, so the map must keep that order
    // too.
    map->setFlags(KTMAP_ORDERED);
    std::string expected;
    for (const Written& w : records) {
        KTRef<KTRPCTextRecord> record(new KTRPCTextRecord(w.key, w.fields, w.values));
        ASSERT_EQ(map->setAtKey(w.key, KTTYPE_IID_IKTRPCSERIALIZABLE,
                                static_cast<IKTRPCSerializable*>(record.get()), 0),
                  0);
        expected += w.xml;
    }
    // The second round begins with names left over from the first, whose last record has the same
    // table as the next one written. So the step from c to a covers equal tables, a to b a shorter
    // one and b to c a longer one.
    for (int round = 0; round < 2; ++round) {
        std::string out;
        KTRPCXML__writeMapContent(&out, map.get());
        EXPECT_EQ(out, expected) << round;
    }
}

TEST(KTRPCServer, EncodingFromPath) {
    // The path is read from the left and the query is not looked at. A part may be shortened and
    // in capitals, as JS for json, and the first match wins, so x is taken for xml before pktm is
    // reached. In /svc/api/json the word stands last, where the method belongs, and the fallback
    // applies.
    struct {
        const char* uri;
        uint32_t fallback;
        uint32_t flags;
    } cases[] = {
        {"/svc/api/json/getStatus?x=1", KTRPC_OUT_SOAP, KTRPC_OUT_JSON},
        {"/svc/api/JS/x", KTRPC_OUT_SOAP, KTRPC_OUT_JSON},
        {"/svc/api/json", KTRPC_OUT_SOAP, KTRPC_OUT_SOAP},
        {"/svc/pktm/getStatus", KTRPC_OUT_SOAP, KTRPC_OUT_PKTM | KTRPC_IN_PKTM},
        {"/x/pktm/getStatus", KTRPC_OUT_SOAP, KTRPC_OUT_XML},  // "x" leads "xml"
        {"/svc/api/getStatus?x=/rest/", KTRPC_OUT_JSON, KTRPC_IN_QUERY},
        {"/svc//api/x", KTRPC_OUT_JSON, KTRPC_IN_QUERY},
    };
    for (auto& c : cases) EXPECT_EQ(KTRPCServer::getEncoding(c.uri, c.fallback), c.flags) << c.uri;
}

TEST(KTRPCServer, QueryStringsDecodeInFull) {
    std::string longValue(3000, 'x');
    KTRef<KTRPCEnvelope> e;
    // A percent sign without two hex digits is kept as it is, a plus becomes a space, and a name
    // without an equals sign reads back as null. The 3000 characters of c must arrive uncut.
    std::string q = "a=a%zz&b=a+b&c=" + longValue + "&novalue&d=%C3%A9";
    ASSERT_EQ(KTRPCEnvelope__newFromQueryString(e.put(), q.c_str()), 0);
    EXPECT_STREQ(e->getArgument("a"), "a%zz");
    EXPECT_STREQ(e->getArgument("b"), "a b");
    EXPECT_EQ(strlen(e->getArgument("c")), 3000u);
    EXPECT_EQ(e->getArgument("novalue"), nullptr);
    EXPECT_STREQ(e->getArgument("d"), "\xC3\xA9");
}

TEST(KTRPCServer, TrustedSubnet) {
    KTRPCSubnet subnet;
    auto trusted = [&subnet](const char* peer) {
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr(peer, &a, &n);
        return KTRPC__isTrustedPeer(&a, n, subnet);
    };
    EXPECT_EQ(trusted("192.168.1.77"), 0);  // the default trusts nobody
    EXPECT_EQ(KTRPCSubnet__parse("192.168.1.0/24", &subnet), 0);
    EXPECT_EQ(trusted("192.168.1.77"), 1);
    EXPECT_EQ(trusted("192.168.2.1"), 0);
    // A prefix of 0 would take in every address and is refused. The failed parse also wipes the
    // subnet set before, so the address that matched a moment ago no longer does.
    EXPECT_EQ(KTRPCSubnet__parse("192.168.1.0/0", &subnet), ZR_EINVAL);
    EXPECT_EQ(trusted("192.168.1.77"), 0);
    EXPECT_EQ(KTRPCSubnet__parse("10.0.0.1", &subnet), ZR_EINVAL);
    EXPECT_EQ(trusted("10.0.0.1"), 0);
}

// A watcher that refuses stops the call before its handler (the handler would answer 200).
class VetoWatcher : public KTObjImpl<IKTRPCWatcher> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTRPCWatcher*>(this), out);
        return ZR_ENOENT;
    }
    int beforeInvoke(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                     IKTRPCEnvelope*) override {
        return -1;
    }
};
// Stands between the HTTP server and the RPC server to pass a watcher along with each request,
// which handleRequest takes as its last argument. It keeps plain pointers without references, so
// whoever makes it must keep both objects alive while requests run.
class WatchedHandler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    WatchedHandler(KTRPCServer* rpc, IKTRPCWatcher* watcher) : rpc_(rpc), watcher_(watcher) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt* c, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        return rpc_->handleRequest(c, rq, rs, watcher_);
    }
    KTRPCServer* rpc_;
    IKTRPCWatcher* watcher_;
};

TEST(KTRPCServer, WatcherVetoRefusesTheCall) {
    KTRPCServer* rpc = nullptr;
    KTRPCServer__new(&rpc, kTable, nullptr);
    KTRef<VetoWatcher> watcher(new VetoWatcher());
    KTRef<WatchedHandler> handler(new WatchedHandler(rpc, watcher.get()));
    {
        // The block ends the HTTP server before rpc is released below.
        nettest::Server server(handler.get(), "/rpc/");
        Answer a = httpCall(server.port,
                            "GET /rpc/json/echo?text=a HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n");
        EXPECT_EQ(a.status, 500);
        EXPECT_NE(a.body.find("\"ecode\": 606"), std::string::npos) << a.body;
    }
    rpc->dnref();
}

TEST(KTRPCServer, ACurrentContextIsMadeOnceAndOnlyWhenAskedFor) {
    struct Maker {
        int made = 0;
        static int make(void* arg, IKTRPCContext** out) {
            ++static_cast<Maker*>(arg)->made;
            KTRPCContext* context = nullptr;
            const int rc = KTRPCContext__new(&context, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             7, nullptr);
            *out = context;
            return rc;
        }
    } maker;
    // Registering a maker runs nothing yet. Setting the current context, even to null, drops the
    // maker too, so the first getCurrent finds neither and made stays 0.
    KTRPCContext__setCurrentMaker(&Maker::make, &maker);
    KTRPCContext__setCurrent(nullptr);
    IKTRPCContext* context = nullptr;
    EXPECT_EQ(KTRPCContext__getCurrent(&context), ZR_ENOENT);
    EXPECT_EQ(maker.made, 0);
    KTRPCContext__setCurrentMaker(&Maker::make, &maker);
    // The first getCurrent calls the maker and the second gets the context that was kept, which is
    // why made ends at 1. Each getCurrent hands out a reference that the caller gives back with
    // dnref.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(KTRPCContext__getCurrent(&context), 0);
        EXPECT_EQ(context->getFlags(), 7u);
        context->dnref();
    }
    EXPECT_EQ(maker.made, 1);
    KTRPCContext__setCurrent(nullptr);
    EXPECT_EQ(KTRPCContext__getCurrent(&context), ZR_ENOENT);
}

// A connection's two ends, as the HTTP server hands them to the access rules.
class Ends : public KTObjImpl<IKTHTTPServerClient> {
  public:
    Ends(const zrsockaddr_s& peer, const zrsockaddr_s& local) : peer_(peer), local_(local) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERCLIENT)
            return KTObj__answer(static_cast<IKTHTTPServerClient*>(this), out);
        return ZR_ENOENT;
    }
    int getPeerAddress(zrsockaddr_s* address, int* length) override {
        *address = peer_;
        *length = ZRSOCKADDR_LEN;
        return 0;
    }
    int getLocalAddress(zrsockaddr_s* address, int* length) override {
        *address = local_;
        *length = ZRSOCKADDR_LEN;
        return 0;
    }
    int setFlags(int, int) override { return 0; }
    int getTimeouts(int*, int*) override { return 0; }
    int setTimeouts(int, int) override { return 0; }
    int getAccessLogLevel() override { return 0; }

  private:
    zrsockaddr_s peer_, local_;
};

// The ends of the next connection a listener accepts.
KTRef<Ends> acceptEnds(zrsocket_t listener, zrsocket_t* accepted) {
    zrsockaddr_s peer{}, local{};
    int n = ZRSOCKADDR_LEN;
    *accepted = zrsocket_accept(listener, &peer, &n);
    EXPECT_NE(*accepted, ZRSOCKET_INVALID);
    // n is passed by address to accept as well, so it is set to the full size again before the
    // next call reads it.
    n = ZRSOCKADDR_LEN;
    zrsocket_getsockname(*accepted, &local, &n);
    return KTRef<Ends>(new Ends(peer, local));
}

TEST(KTRPCServer, LocalPeersArePipesAndLoopbackSocketsOfOurUser) {
    zrsocket_t listener = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    zrsockaddr_s at{};
    int n = ZRSOCKADDR_LEN;
    // Port 0 lets the system choose; getsockname then puts the real address into at, which the
    // client socket connects to.
    zrsocket_strtoaddr("127.0.0.1:0", &at, &n);
    ASSERT_EQ(zrsocket_bind(listener, &at, n), 0);
    ASSERT_EQ(zrsocket_listen(listener, 4), 0);
    ASSERT_EQ(zrsocket_getsockname(listener, &at, &n), 0);

    zrsocket_t mine = zrsocket_socket(ZRSOCKET_FAMILY_IPV4, ZRSOCKET_STREAM, 0);
    ASSERT_EQ(zrsocket_connect(mine, &at, n), 0);
    zrsocket_t accepted = ZRSOCKET_INVALID;
    KTRef<Ends> own = acceptEnds(listener, &accepted);
    EXPECT_EQ(KTRPC__isLocalPeer(own.get()), 1) << "a loopback socket of our own uid";
    zrsocket_close(accepted);
    zrsocket_close(mine);

    zrsockaddr_s pipe{}, lan{};
    pipe.family = ZRSOCKET_FAMILY_PIPE;
    zrsocket_strtoaddr("192.168.1.7:80", &lan, &n);
    EXPECT_EQ(KTRPC__isLocalPeer(KTRef<Ends>(new Ends(pipe, pipe)).get()), 1);
    // The peer decides: a LAN peer is not local even though the near end is loopback.
    EXPECT_EQ(KTRPC__isLocalPeer(KTRef<Ends>(new Ends(lan, at)).get()), 0);
    EXPECT_EQ(KTRPC__isLocalPeer(nullptr), 0);
    // A loopback address alone proves nothing: no socket of ours stands behind this one.
    EXPECT_EQ(KTRPC__isLocalPeer(KTRef<Ends>(new Ends(at, at)).get()), 0);

    // The checks above need no special rights, so they come first and run even where the rest is
    // skipped. The listener is closed here because GTEST_SKIP returns from the test.
    if (!qbtest::canActAsOtherUser()) {
        zrsocket_close(listener);
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // The port lies in the address high byte first: bytes 1F and 90 give 0x1F90, which is 8080.
    qbtest::OtherUserConnection other(int((at.data[0] << 8) | at.data[1]), "");
    ASSERT_TRUE(other.connected());
    KTRef<Ends> foreign = acceptEnds(listener, &accepted);
    qbtest::LogCapture log(ZRLOG_ACCESS);
    EXPECT_EQ(KTRPC__isLocalPeer(foreign.get()), 0) << "a loopback socket of another user";
    // 0 alone could also mean that no socket was found. The log line shows that the owner was
    // looked up and is another user.
    EXPECT_TRUE(log.saw("belongs to uid 65534: not local")) << log.text();
    zrsocket_close(accepted);
    zrsocket_close(listener);
}

}  // namespace
