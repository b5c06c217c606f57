/*
 * Tests OAuth 1.0 request signing, what signing and token parsing write to the log, the token
 * parser, and the HTTP request function with its retries. Signatures are compared with those of a
 * small Python signer that gets the same inputs as JSON lines. Requests go to a Python HTTP server
 * run as a child process on the loopback address, which counts the calls per path. Both helpers
 * need python3.
 */
#include "core/ktoauth.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/childpeer.h"
#include "../support/logcapture.h"
#include "../support/testutil.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// An independent signer from the RFC 5849 rules (urllib's quote, hmac, base64). Each input
// line is a JSON record {method, url, consumerSecret, tokenSecret, params}; each output line
// the signature. The first line it prints signs the RFC's own token-request example, so the
// reference itself is checked against the published value.
const char* const kSigner = R"PY(
import sys, json, hmac, hashlib, base64, urllib.parse as u
def enc(s): return u.quote(s, safe='~-._')
def sign(method, url, params, cs, ts):
    p = sorted((enc(k), enc(v)) for k, v in params)
    norm = '&'.join(k + '=' + v for k, v in p)
    base = method + '&' + enc(url) + '&' + enc(norm)
    key = enc(cs) + '&' + enc(ts)
    return base64.b64encode(hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()).decode()
print(sign('POST', 'https://photos.example.net/token',
           [('oauth_consumer_key', 'dpf43f3p2l4k3l03'), ('oauth_token', 'hh5s93j4hdidpola'),
            ('oauth_signature_method', 'HMAC-SHA1'), ('oauth_timestamp', '137131201'),
            ('oauth_nonce', 'walatlh'), ('oauth_verifier', 'hfdp7dh39dks9884')],
           'kd94hf93k423kf44', 'hdhd0244k9j7ao03'))
for line in sys.stdin:
    r = json.loads(line)
    print(sign(r['method'], r['url'], r['params'], r['cs'], r['ts']))
)PY";

// The secure, port and path fields go to the code under test, while url goes to the reference
// signer, so they must agree. The url leaves out the default ports 443 and 80 but carries others,
// as in :8080.
struct Row {
    const char* method;
    int secure;
    int port;
    const char* url;  // the base URL the reference signs
    const char* path;
    const char* token;
    const char* tokenSecret;
    const char* verifier;
    const char* extraName;
    const char* extraValue;
    const char* expectedStart;  // what the output begins with
};

// Quotes a string for the signer's input. Only quotes and backslashes are escaped, so the rows
// must not contain control characters.
std::string json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns the signature with its percent escapes undone. It is the last parameter, so the value
// runs to the end of the output.
std::string decodeSignature(const std::string& out) {
    size_t at = out.rfind("&oauth_signature=");
    // 17 is the length of "&oauth_signature=".
    std::string enc = out.substr(at + 17), plain;
    for (size_t i = 0; i < enc.size(); i++) {
        if (enc[i] == '%') {
            // Two hex digits make one byte: %2B becomes 0x2B, a plus sign. Adding 2 here and 1 in
            // the loop header steps over the whole escape.
            plain += char(stoi(enc.substr(i + 1, 2), 0, 16));
            i += 2;
        } else {
            plain += enc[i];
        }
    }
    return plain;
}

TEST(OAuth, SignaturesMatchAnIndependentSignerOnTheRfcExampleCredentials) {
    const Row rows[] = {
        {"POST", 1, 443, "https://photos.example.net/token", "/token", "hh5s93j4hdidpola",
         "hdhd0244k9j7ao03", "hfdp7dh39dks9884", "", "", "oauth_consumer_key=dpx95u4j0o4d8s18&"},
        {"GET", 0, 80, "http://photos.example.net/photos", "/photos", "nnch734d00sl2jdk",
         "pfkkdhi9sl3r4s00", "", "file", "vacation.jpg",
         "/photos?file=vacation.jpg&oauth_consumer_key="},
        {"GET", 0, 8080, "http://photos.example.net:8080/photos", "/photos", "", "", "", "a b",
         "~/x y", "/photos?a%20b=~%2Fx%20y&oauth_consumer_key="},
        {"PUT", 1, 8443, "https://photos.example.net:8443/s", "/s", "t", "ts", "", "status",
         "hello world", "/s?oauth_consumer_key="},
    };
    std::string input;
    std::vector<std::string> outputs;
    for (const Row& row : rows) {
        char out[2048];
        // The timestamp and nonce at the end of the call are fixed, so that both signers work on
        // the same input and the result can be repeated.
        int n = genSignatureWith(row.method, row.secure, "photos.example.net", row.port, row.path,
                                 "dpx95u4j0o4d8s18", "kd24iq12o263ja94", row.token, row.tokenSecret,
                                 row.verifier, out, sizeof(out), row.extraName, row.extraValue,
                                 "137131201", "walatlh");
        ASSERT_GT(n, 0);
        outputs.push_back(out);
        // The order of these pairs does not matter, because the signer sorts them. Token and
        // verifier are listed even when empty, so an empty value must be part of the signed text
        // too.
        std::string params =
            "[[\"oauth_version\",\"1.0\"],[\"oauth_nonce\",\"walatlh\"],"
            "[\"oauth_timestamp\",\"137131201\"],"
            "[\"oauth_signature_method\",\"HMAC-SHA1\"],"
            "[\"oauth_consumer_key\",\"dpx95u4j0o4d8s18\"],"
            "[\"oauth_token\"," +
            json(row.token) +
            "],"
            "[\"oauth_verifier\"," +
            json(row.verifier) + "]";
        // An extra parameter takes part in the signature only if it has a name. That holds for the
        // PUT row too, although its output leaves the parameter out.
        if (*row.extraName) {
            params += ",[" + json(row.extraName) + "," + json(row.extraValue) + "]";
        }
        // The signer reads one record per line, so the line break at the end is required.
        input += "{\"method\":" + json(row.method) + ",\"url\":" + json(row.url) +
                 ",\"cs\":\"kd24iq12o263ja94\",\"ts\":" + json(row.tokenSecret) +
                 ",\"params\":" + params + "]}\n";
    }
    auto expected = qbtest::runPython(kSigner, input);
    // One line is the signer's own example and the rest are one per row, which is why the loop
    // below compares outputs[i] with expected[i + 1].
    ASSERT_EQ(expected.size(), 1 + std::size(rows));
    EXPECT_EQ(expected[0], "gKgrFCywp7rO0OXSjdot/IHF7IU=");  // RFC 5849, section 1.2
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].url);
        EXPECT_EQ(outputs[i].rfind(rows[i].expectedStart, 0), 0u) << outputs[i];
        EXPECT_EQ(decodeSignature(outputs[i]), expected[i + 1]);
    }
    // The POST form body and the PUT query (its extra parameter goes in the body).
    EXPECT_EQ(outputs[0].find("oauth_verifier=hfdp7dh39dks9884&oauth_version=1.0&oauth_signature="),
              outputs[0].rfind("oauth_verifier="));
    // The PUT output must not contain the extra parameter, though the signature covers it; the
    // caller has to send it in the body.
    EXPECT_EQ(outputs[3].find("status="), std::string::npos);
}

TEST(OAuth, SecretsNeverReachTheLogAndShortBuffersFail) {
    // Captures down to ZRLOG_DEBUG5, so that the detailed signing lines are included in the
    // search.
    qbtest::LogCapture log(ZRLOG_DEBUG5);
    char out[2048];
    ASSERT_GT(
        genSignature("POST", 0, "api.example", 80, "/oauth/request_token", "ck",
                     "consumer-SECRET-1", "tok", "token-SECRET-2", "", out, sizeof(out), "", "", 0),
        0);
    EXPECT_TRUE(log.saw("genSignature: Encoding Key: XXXXXXXXXXXX"));
    // This line must be present; otherwise an empty log would pass the search for leaked values
    // below.
    EXPECT_NE(log.text().find("genSignature: Signature: POST&http%3A%2F%2Fapi.example%2Foauth"),
              std::string::npos);
    // The planted values share one capitalised word, so a single search covers the consumer and
    // the token value.
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos);

    char answer[64];
    // Covers the failure path: a name that is not found must not cause the searched answer to be
    // logged.
    EXPECT_EQ(parseToken(answer, sizeof(answer), "oauth_token_secret=SECRET-3&x=1", "nope="),
              ZR_ENOENT);
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
    // 8 is the length of the value found, and success must keep it out of the log as well.
    EXPECT_EQ(
        parseToken(answer, sizeof(answer), "oauth_token_secret=SECRET-4", "oauth_token_secret="),
        8);
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();

    // 40 bytes cannot hold the signed query. The call must fail and leave an empty string, not a
    // cut-off query that might be sent.
    char small[40];
    EXPECT_EQ(genSignature("GET", 0, "h", 80, "/p", "k", "s", "", "", "", small, sizeof(small), "",
                           "", 0),
              ZR_ENOSPC);
    EXPECT_STREQ(small, "");
}

TEST(OAuth, ParseTokenTable) {
    // The result is the length of the decoded value: ab%2Bc becomes ab+c, so 4. The name includes
    // its equals sign, which keeps oauth_token= from matching oauth_token_secret=, and it must
    // start a parameter, so xoauth_token= does not match. An empty value answers 0, unlike a
    // missing name.
    struct Row {
        const char* answer;
        const char* name;
        int result;
        const char* value;
    } rows[] = {
        {"oauth_token=ab%2Bc&oauth_token_secret=zz", "oauth_token=", 4, "ab+c"},
        {"oauth_token_secret=zz&oauth_token=t1", "oauth_token=", 2, "t1"},
        {"xoauth_token=no", "oauth_token=", ZR_ENOENT, ""},
        {"a=1&user_id=42", "user_id=", 2, "42"},
        {"a=1&user_id=", "user_id=", 0, ""},
        {"a=%zz", "a=", ZR_EINVAL, ""},
        {"a=0123456789", "a=", ZR_ENOSPC, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // The buffer starts with other text, so the rows that expect an empty string prove that
        // failures clear it. Its 8 bytes are too few for the ten digits of the last row, which is
        // an error and not a shortened value.
        char out[8] = "junk";
        EXPECT_EQ(parseToken(out, sizeof(out), row.answer, row.name), row.result);
        EXPECT_STREQ(out, row.value);
    }
}

// A plain HTTP peer for makeRequest: /status/N answers N, /meta a page that asks for a refresh,
// /echo the request head and body; /count/PATH how often PATH was asked (not counted itself).
const char* const kPeer = R"PY(
import http.server, sys, threading, os
COUNTS = {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self, status, body):
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if self.path.startswith('/count/'):
            return self.answer(200, str(COUNTS.get(self.path[6:], 0)).encode())
        COUNTS[self.path] = COUNTS.get(self.path, 0) + 1
        if self.path.startswith('/status/'):
            return self.answer(int(self.path[8:]), b'status')
        if self.path == '/meta':
            return self.answer(200, b'<html><META HTTP-EQUIV="Refresh" CONTENT="1"></html>')
        self.answer(200, str(self.headers).encode() + b'\n' + body)
    do_GET = do_POST = handle_any
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
s.serve_forever()
)PY";

TEST(OAuthRequest, AnswersStatusAndBodyAndRetriesOnlyServerTrouble) {
    // The server binds to port 0, so the system picks a free port, and prints the number as its
    // first line. It exits when its standard input ends.
    qbtest::ChildPeer peer({"python3", "-c", kPeer});
    ASSERT_GT(peer.port(), 0);
    char answer[2048];
    ASSERT_EQ(makeRequest("POST", "http", "127.0.0.1", peer.port(), "/echo", "a=1&b=%20", answer,
                          sizeof answer, 3),
              200);
    std::string echoed = answer;
    EXPECT_NE(echoed.find("Content-type: application/x-www-form-urlencoded"), std::string::npos)
        << echoed;
    // 9 is the length of a=1&b=%20, so the body goes out as given, with its escape neither decoded
    // nor encoded again.
    EXPECT_NE(echoed.find("Content-Length: 9"), std::string::npos);
    EXPECT_NE(echoed.find("\na=1&b=%20"), std::string::npos);

    struct Case {
        const char* path;
        int retries;
        int status;
        int tries;
    };
    // When the trouble repeats, the tries are one more than the retries: 503 with 2 retries makes
    // 3 requests. A 404 is final after one. A 200 page with a refresh tag also counts as trouble
    // and is asked for again, yet 200 is still the answer.
    for (const Case& c : {Case{"/status/503", 2, 503, 3}, Case{"/status/404", 2, 404, 1},
                          Case{"/status/408", 1, 408, 2}, Case{"/meta", 1, 200, 2},
                          Case{"/status/500", 0, 500, 1}}) {
        EXPECT_EQ(makeRequest("GET", "http", "127.0.0.1", peer.port(), c.path, nullptr, answer,
                              sizeof answer, c.retries),
                  c.status)
            << c.path;
        // The server cuts "/count" off the front and looks up the rest, so /count/status/503 tells
        // how often /status/503 was asked. Each path appears in one case only, so the numbers do
        // not mix.
        char count[32];
        ASSERT_EQ(
            makeRequest("GET", "http", "127.0.0.1", peer.port(),
                        (std::string("/count") + c.path).c_str(), nullptr, count, sizeof count, 0),
            200);
        EXPECT_EQ(atoi(count), c.tries) << c.path;
    }
    // A small buffer keeps a terminated beginning.
    char small[8];
    EXPECT_EQ(makeRequest("GET", "http", "127.0.0.1", peer.port(), "/meta", nullptr, small,
                          sizeof small, 0),
              200);
    // Seven characters and the terminator fill the 8 bytes. Unlike parseToken, makeRequest does
    // not treat a short buffer as an error; the status is still 200.
    EXPECT_STREQ(small, "<html><");
    // A path with a blank is refused with a negative answer. The null buffer of size 0 is how a
    // caller says that it does not want the body.
    EXPECT_LT(
        makeRequest("GET", "http", "127.0.0.1", peer.port(), "/bad path", nullptr, nullptr, 0, 0),
        0);
    EXPECT_EQ(makeRequest(nullptr, "http", "127.0.0.1", peer.port(), "/", nullptr, nullptr, 0, 0),
              ZR_EINVAL);
}

}  // namespace
