// The HTTP server over real loopback sockets and a local pipe, against curl, python3's
// http.client and raw sockets.
#include "net/kthttpserver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

using nettest::connectTo;
using nettest::readAll;
using nettest::run;
using nettest::sendAll;

namespace {

using nettest::writeAll;

std::string query(IKTHTTPServerRequest* rq, const char* key) {
    std::string p = rq->getPath();
    size_t q = p.find(std::string(key) + "=");
    if (q == std::string::npos) return "";
    size_t e = p.find('&', q);
    return p.substr(q + strlen(key) + 1, e == std::string::npos ? e : e - q - strlen(key) - 1);
}

// The system interpreter starts faster than a version-manager shim.
std::string py() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The handler behind "/t/": the path picks the behaviour.
// The byte at `offset` of a patterned body: a misplaced, lost or repeated piece shows.
char patternByte(long long offset) {
    return char((offset * 131 + (offset >> 16)) & 0xff);
}

// What a handler keeps with an exchange, in these tests.
class Kept : public KTObjImpl<IKTObj> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
};

class TestHandler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTHTTPSERVERHANDLER)
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        return ZR_ENOENT;
    }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq) override {
        std::string p = rq->getPath();
        IKTHTTPServerRequest* cur = nullptr;
        if (KTHTTPServer__getCurrentRequest(nullptr, &cur, nullptr) == 0) {
            currentSeen = cur == rq;
            cur->dnref();
        }
        if (p.rfind("/t/forbid", 0) == 0) return ZR_EACCES;
        if (p.rfind("/t/checkfail", 0) == 0) return ZR_EIO;
        return 0;
    }
    int handle(IKTHTTPServerClientExt* c, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        std::string p = rq->getPath();
        if (p.rfind("/t/hello", 0) == 0) {
            rs->setHeader("Content-Length", "5");
            return writeAll(rs, "hello");
        }
        if (p.rfind("/t/slow", 0) == 0) {
            slowEntered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            rs->setHeader("Content-Length", "5");
            return writeAll(rs, "later");
        }
        if (p.rfind("/t/echo", 0) == 0) {
            std::string body;
            char buf[8192];
            for (;;) {
                int n = rq->read(buf, sizeof buf);
                if (n < 0) return n;
                if (n == 0) break;
                body.append(buf, size_t(n));
            }
            rs->setHeader("Content-Type", "application/octet-stream");
            rs->setHeader("Content-Length", std::to_string(body.size()).c_str());
            return writeAll(rs, body);
        }
        if (p.rfind("/t/readtwice", 0) == 0) {
            // Reads until a read fails, then once more: what a copy that retries would see.
            char buf[8192];
            int n;
            while ((n = rq->read(buf, sizeof buf)) > 0) {
            }
            firstFailure = n;
            laterFailure = rq->read(buf, sizeof buf);
            return n;
        }
        if (p.rfind("/t/chunked", 0) == 0) {
            rs->setHeader("Transfer-Encoding", "chunked");
            int rc = writeAll(rs, std::string(10, 'a'));
            if (rc == 0) rc = writeAll(rs, std::string(20, 'b'));
            return rc;
        }
        if (p.rfind("/t/headers", 0) == 0) {
            // Refused: a name or value that would end the line, a length that is no number.
            const int refused[] = {
                rs->setHeader("X-Bad", "a\r\nInjected: 1"), rs->setHeader("X-Bad:Name", "v"),
                rs->setHeader("X-Bad\nName", "v"), rs->setHeader("content-LENGTH", "12x")};
            std::string out;
            for (int rc : refused) out += std::to_string(rc) + ";";
            // The names the writer acts on, in any case.
            rs->setHeader("SERVER", "mine");
            rs->setHeader("dAtE", "Mon, 01 Jan 2024 00:00:00 GMT");
            rs->setHeader("CONTENT-length", std::to_string(out.size()).c_str());
            return writeAll(rs, out);
        }
        if (p.rfind("/t/framing/", 0) == 0) {
            // Framing headers set over each other, as a handler that changes its mind does.
            const std::string shape = p.substr(strlen("/t/framing/"));
            if (shape == "twice") {
                rs->setHeader("Content-Length", "30");
                rs->setHeader("content-length", "5");
                return writeAll(rs, "hello");
            }
            if (shape == "notfound") {
                rs->setHeader("Content-Length", "30");
                rs->setHeader("X-Kept", "1");
                rs->setStatus(404, nullptr);
                rs->setHeader("Content-Length", "0");
                return 0;
            }
            if (shape == "thenchunked") {
                rs->setHeader("Content-Length", "30");
                rs->setHeader("Transfer-Encoding", "chunked");
                return writeAll(rs, "hello");
            }
            if (shape == "chunkedthen") {
                rs->setHeader("Transfer-Encoding", "chunked");
                rs->setHeader("Content-Length", "30");
                return writeAll(rs, "hello");
            }
        }
        if (p.rfind("/t/secret/", 0) == 0) {
            // The handler names the secret its path carries, as it read it: decoded.
            char secret[256];
            if (KTURL__decodePath(query(rq, "is").c_str(), secret, sizeof secret) < 0)
                return ZR_EINVAL;
            if (KTHTTPServer__maskInLog(rs, secret) != 0) return ZR_EIO;
            rs->setStatus(302, nullptr);
            rs->setHeader("Location", ("/elsewhere/" + std::string(secret) + "/x").c_str());
            rs->setHeader("Content-Length", "0");
            return 0;
        }
        if (p.rfind("/t/nolen", 0) == 0) return writeAll(rs, "unframed");
        if (p.rfind("/t/unknown", 0) == 0) {
            // A patterned body of unknown length in uneven pieces, as a stream copy gives it.
            const long long size = atoll(query(rq, "size").c_str());
            std::string piece;
            for (long long at = 0; at < size; at += (long long)piece.size()) {
                piece.clear();
                for (long long i = at; i < size && i < at + 1021; ++i) piece += patternByte(i);
                int rc = writeAll(rs, piece);
                if (rc != 0) return rc;
            }
            return 0;
        }
        if (p.rfind("/t/cut", 0) == 0) {
            // A stream that fails after part of its body went out.
            int rc = writeAll(rs, "partial");
            return rc != 0 ? rc : ZR_EIO;
        }
        if (p.rfind("/t/empty", 0) == 0) return 0;
        if (p.rfind("/t/fail", 0) == 0) return ZR_EIO;
        if (p.rfind("/t/lenfail", 0) == 0) {
            rs->setHeader("Content-Length", "100");
            return ZR_EIO;
        }
        if (p.rfind("/t/headfile", 0) == 0) {
            // A 64 MiB file; the bytes this thread reads meanwhile tell whether it was read.
            char path[] = "/tmp/qbhttpheadXXXXXX";
            int fd = mkstemp(path);
            if (fd < 0) return ZR_EIO;
            unlink(path);
            if (ftruncate(fd, 67108864) != 0) {
                close(fd);
                return ZR_EIO;
            }
            long long before = threadReadBytes();
            rs->setHeader("Content-Length", "67108864");
            int64_t n = KTHTTPServer__sendFile(rs, fd, 0, 67108864);
            headRead = threadReadBytes() - before;
            close(fd);
            return n == 67108864 ? 0 : ZR_EIO;
        }
        if (p.rfind("/t/handled", 0) == 0) {
            rs->setStatus(202, nullptr);
            rs->finish();
            return ZR_EHANDLED;
        }
        if (p.rfind("/t/where", 0) == 0) {
            // Answers where it ran, whether the exchange came with something kept, and the
            // body it read; "decline" gives the loop up after setting a header, keeping an
            // object with the exchange and reading nothing.
            const bool onLoop = KTHTTPServer__isOnLoop(rs) == 1;
            if (onLoop && p.find("decline") != std::string::npos) {
                rs->setStatus(299, nullptr);
                rs->setHeader("X-Set-On-Loop", "1");
                KTRef<Kept> kept(new Kept);
                if (rq->keep(KTHTTP_KEPT_FOUND, kept.get()) != 0) return ZR_EINVAL;
                return ZR_EAGAIN;
            }
            std::string body = onLoop ? "loop:" : "pool:";
            if (rq->kept(KTHTTP_KEPT_FOUND)) body += "kept:";
            char buf[512];
            int n;
            while ((n = rq->read(buf, sizeof buf)) > 0) body.append(buf, size_t(n));
            body += ";";
            rs->setHeader("Content-Length", std::to_string(body.size()).c_str());
            return writeAll(rs, body);
        }
        if (p.rfind("/t/cookie", 0) == 0) {
            char v[256];
            int n = rq->getCookie("valtoken", v, sizeof v);
            std::string out = n > 0 ? std::string(v) : std::string("none");
            rs->setHeader("Content-Length", std::to_string(out.size()).c_str());
            return writeAll(rs, out);
        }
        if (p.rfind("/t/host", 0) == 0) {
            const char* h = rq->getHeader("host");
            std::string out = h ? h : "none";
            rs->setHeader("Content-Length", std::to_string(out.size()).c_str());
            return writeAll(rs, out);
        }
        if (p.rfind("/t/current", 0) == 0) {
            IKTHTTPServerClient* cc = nullptr;
            int rc = KTHTTPServer__getCurrentRequest(&cc, nullptr, nullptr);
            std::string out = rc == 0 && cc == c && currentSeen ? "same" : "other";
            if (cc) cc->dnref();
            rs->setHeader("Content-Length", std::to_string(out.size()).c_str());
            return writeAll(rs, out);
        }
        if (p.rfind("/t/file", 0) == 0)
            return serveBytes(rs, atoll(query(rq, "size").c_str()), false);
        if (p.rfind("/t/corked", 0) == 0) {
            // "1" when the connection's socket still holds back partial segments (TCP_CORK).
            rs->setHeader("Content-Length", "1");
            IKTSocketStream* ss = nullptr;
            if (rs->getifc(KTTYPE_IID_IKTSOCKETSTREAM, reinterpret_cast<void**>(&ss)) != 0)
                return ZR_EIO;
            int64_t limit = 0;
            zrsocket_t s = ss->lendSocket(&limit);
            int on = -1;
            socklen_t len = sizeof on;
            if (s != ZRSOCKET_INVALID) {
                getsockopt(zrsocket_getHandle(s), IPPROTO_TCP, TCP_CORK, &on, &len);
                ss->socketReturned(s, 0);
            }
            ss->dnref();
            return writeAll(rs, on == 0 ? "0" : "1");
        }
        if (p.rfind("/t/pattern", 0) == 0)
            return serveBytes(rs, atoll(query(rq, "size").c_str()), true);
        if (p.rfind("/t/big", 0) == 0) {
            // Written in 16 KiB pieces: byte i is i % 251.
            long long size = atoll(query(rq, "size").c_str());
            rs->setHeader("Content-Length", std::to_string(size).c_str());
            std::string cycle;
            for (int i = 0; i < 16384 + 251; ++i) cycle += char(i % 251);
            for (long long at = 0; at < size; at += 16384) {
                long long n = size - at < 16384 ? size - at : 16384;
                int rc = writeAll(rs, cycle.substr(size_t(at % 251), size_t(n)));
                if (rc != 0) return rc;
            }
            return 0;
        }
        if (p.rfind("/t/release", 0) == 0) {
            IKTHTTPServerRequestExt* hrq = nullptr;
            IKTHTTPServerResponseExt* hrs = nullptr;
            int rc = c->releaseHTTPThread(&hrq, &hrs);
            if (rc != 0) return rc;
            c->upref();
            std::thread([c, hrq, hrs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                hrs->setHeader("Content-Length", "8");
                writeAll(hrs, "released");
                hrq->dnref();
                hrs->dnref();
                c->returnHTTPThread();
                c->dnref();
            }).detach();
            return 0;
        }
        if (p.rfind("/t/addr", 0) == 0) {
            zrsockaddr_s a{};
            int n = ZRSOCKADDR_LEN;
            char text[64] = "none", base[128] = "none";
            if (KTHTTPServer__getClientAddress(c, rq, &a, &n) == 0)
                zrsocket_addrtostr(&a, 0, text, sizeof text);
            KTHTTPServer__getBaseURL(c, rq, base, sizeof base);
            std::string out = std::string(text).substr(0, std::string(text).find(':')) + "|" +
                              std::to_string(KTHTTPServer__isLANClient(c, 1, 0)) + "|" + base;
            rs->setHeader("Content-Length", std::to_string(out.size()).c_str());
            return writeAll(rs, out);
        }
        if (p.rfind("/t/longpoll", 0) == 0) {
            IKTHTTPServerRequestExt* hrq = nullptr;
            IKTHTTPServerResponseExt* hrs = nullptr;
            int rc = c->releaseHTTPThread(&hrq, &hrs);
            if (rc != 0) return rc;
            c->upref();
            std::thread([this, c, hrq, hrs] {
                int first = c->hasConnectionDied();
                longpollLooked = true;
                int died = 0;
                for (int i = 0; i < 200 && !died; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    died = c->hasConnectionDied();
                }
                hrq->dnref();
                hrs->dnref();
                c->returnHTTPThread();
                c->dnref();
                longpoll = first * 10 + died;
            }).detach();
            return 0;
        }
        if (p.rfind("/t/take", 0) == 0) {
            zrsocket_t s = ZRSOCKET_INVALID;
            int rc = c->takeSocket(nullptr, &s);
            if (rc != 0) return rc;
            const char text[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ntaken";
            zrsocket_send(s, text, sizeof text - 1, 0);
            zrsocket_close(s);
            return 0;
        }
        rs->setStatus(404, nullptr);
        return 0;
    }

    // A body of `size` bytes from a temporary file: sendfile through the lent socket. Sparse
    // (zeros, no disk) unless `patterned`: then real bytes that tell their own offsets.
    static int serveBytes(IKTHTTPServerResponseExt* rs, long long size, bool patterned) {
        char path[] = "/tmp/qbhttpfileXXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return ZR_EIO;
        unlink(path);
        bool ok = ftruncate(fd, off_t(size)) == 0;
        std::string block(patterned ? 1 << 20 : 0, '\0');
        for (long long at = 0; ok && patterned && at < size; at += (long long)block.size()) {
            size_t n = size_t(std::min<long long>((long long)block.size(), size - at));
            for (size_t i = 0; i < n; ++i) block[i] = patternByte(at + (long long)i);
            ok = pwrite(fd, block.data(), n, off_t(at)) == ssize_t(n);
        }
        if (!ok) {
            close(fd);
            return ZR_EIO;
        }
        rs->setHeader("Content-Length", std::to_string(size).c_str());
        int64_t n = KTHTTPServer__sendFile(rs, fd, 0, size);
        close(fd);
        return n == size ? 0 : ZR_EIO;
    }

    // Bytes the calling thread has read through system calls so far.
    static long long threadReadBytes() {
        FILE* f = fopen("/proc/thread-self/io", "r");
        if (!f) return -1;
        long long rchar = -1;
        if (fscanf(f, "rchar: %lld", &rchar) != 1) rchar = -1;
        fclose(f);
        return rchar;
    }

    std::atomic<long long> headRead{-1};
    std::atomic<bool> currentSeen{false};
    std::atomic<int> longpoll{-1};
    std::atomic<bool> longpollLooked{false};  // the first look is taken: the peer may go
    std::atomic<bool> slowEntered{false};
    std::atomic<int> firstFailure{0}, laterFailure{0};
};

// Every case runs twice: on one loop that hands each request to the pool, and on three epoll
// loops of the server's own with the handler as a loop handler (requests that are all there
// run on the loop that gathered them).
class HttpTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { handler = new TestHandler(); }
    void TearDown() override {
        server.reset();
        handler->dnref();
    }
    void start(nettest::ServerOptions o = {}) {
        if (o.eventLoops == -1) o.eventLoops = GetParam();
        server = std::make_unique<nettest::Server>(handler, "/t/", o);
        ASSERT_EQ(server->rcListen, 0);
    }
    // One raw exchange: the bytes the server sent and whether it closed within `ms`.
    std::string raw(const std::string& req, bool* closed, int ms = 2000) {
        int fd = connectTo(server->port);
        EXPECT_GE(fd, 0);
        sendAll(fd, req);
        std::string out = readAll(fd, ms, closed);
        close(fd);
        return out;
    }
    TestHandler* handler = nullptr;
    std::unique_ptr<nettest::Server> server;
};

TEST_P(HttpTest, CurlReusesKeepAliveConnection) {
    start();
    std::string u = server->url("/t/hello");
    std::string out = run("curl -s -w '[%{num_connects}]' '" + u + "' '" + u + "'");
    EXPECT_EQ(out, "hello[1]hello[0]");
}

TEST_P(HttpTest, CurlHttp10GetsCloseAndBody) {
    start();
    std::string out = run("curl -s -i --http1.0 '" + server->url("/t/hello") + "'");
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos);
}

TEST_P(HttpTest, CurlExpectContinueAndChunkedUpload) {
    start();
    char path[] = "/tmp/qbhttpXXXXXX";
    int fd = mkstemp(path);
    std::string body(100000, 'q');
    for (size_t i = 0; i < body.size(); i += 7) body[i] = char('a' + i % 26);
    ASSERT_EQ(write(fd, body.data(), body.size()), ssize_t(body.size()));
    close(fd);
    std::string u = server->url("/t/echo");
    std::string a = run("curl -s -H 'Expect: 100-continue' --data-binary @" + std::string(path) +
                        " '" + u + "'");
    EXPECT_EQ(a, body);
    std::string b = run("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" +
                        std::string(path) + " '" + u + "'");
    EXPECT_EQ(b, body);
    unlink(path);
}

TEST_P(HttpTest, FileBodyGoesThroughTheLentSocket) {
    start();
    std::string u = server->url("/t/file?size=3000000");
    std::string out = run("curl -s -w '[%{size_download}][%{num_connects}]' '" + u + "' '" + u +
                          "' -o /dev/null -o /dev/null");
    EXPECT_EQ(out, "[3000000][1][3000000][0]");
    std::string small = server->url("/t/file?size=1000");
    EXPECT_EQ(run("curl -s -w '[%{size_download}]' -o /dev/null '" + small + "' -o /dev/null '" +
                  small + "'"),
              "[1000][1000]");
    std::string head = run("curl -s -I '" + u + "'");
    EXPECT_NE(head.find("Content-Length: 3000000"), std::string::npos) << head;
}

// Reads one 200 answer whose body is `size` bytes, handing each piece of the body to `visit`
// with its offset. Answers the body bytes that arrived (more than `size` when the peer sent more),
// -1 when the head is not 200 or the peer stalls or stops first.
long long readSizedAnswer(
    int fd, long long size,
    const std::function<void(const char*, size_t, long long)>& visit = nullptr) {
    std::string head;
    long long body = 0;
    char buf[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return -1;
        ssize_t n = recv(fd, buf, std::min<long long>(sizeof buf, size - body + 4096), 0);
        if (n <= 0) return -1;
        size_t at = 0;
        if (head.find("\r\n\r\n") == std::string::npos) {
            size_t before = head.size();
            head.append(buf, size_t(n));
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (head.rfind("HTTP/1.1 200", 0) != 0) return -1;
            at = end + 4 - before;
        }
        if (visit) visit(buf + at, size_t(n) - at, body);
        body += n - ssize_t(at);
        if (body >= size) return body;
    }
}

// A file answer larger than the loop sends per write readiness, to a reader whose small
// receive buffer makes the socket full again and again: every byte arrives once and in order,
// and the connection then answers its next request.
TEST_P(HttpTest, LargeFileReachesASlowReaderWholeAndInOrder) {
    start();
    const long long kSize = 20 << 20;
    int fd = connectTo(server->port);
    ASSERT_GE(fd, 0);
    // A window below the largest loopback segment: the server's socket fills many times over,
    // and only segments smaller than the maximum get through.
    int window = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sendAll(fd, "GET /t/pattern?size=" + std::to_string(kSize) + " HTTP/1.1\r\n\r\n");
    long long wrong = -1;
    long long got = readSizedAnswer(fd, kSize, [&](const char* piece, size_t n, long long at) {
        for (size_t i = 0; i < n && wrong < 0; ++i)
            if (piece[i] != patternByte(at + (long long)i)) wrong = at + (long long)i;
    });
    EXPECT_EQ(got, kSize) << "stalled, cut, or bytes past the announced length";
    EXPECT_EQ(wrong, -1) << "first wrong byte at " << wrong;
    // Nothing beyond the announced length: the next answer starts right after it.
    sendAll(fd, "GET /t/hello HTTP/1.1\r\n\r\n");
    std::string next = nettest::readUntil(fd, "hello", 1, 5000);
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 200);
    EXPECT_NE(next.find("\r\n\r\nhello"), std::string::npos);
    // The body left corked; once it is out nothing holds back the connection's next segments.
    sendAll(fd, "GET /t/corked HTTP/1.1\r\n\r\n");
    std::string corked = nettest::readUntil(fd, "\r\n\r\n", 1, 5000);
    if (corked.size() == corked.find("\r\n\r\n") + 4)
        corked += nettest::readUntil(fd, "0", 1, 5000);  // the body, when it came on its own
    EXPECT_NE(corked.find("\r\n\r\n0"), std::string::npos) << corked.substr(0, 200);
    close(fd);
}

TEST_P(HttpTest, CurlHeadAndChunkedResponse) {
    start();
    std::string head = run("curl -s -I '" + server->url("/t/hello") + "'");
    EXPECT_NE(head.find("Content-Length: 5"), std::string::npos) << head;
    EXPECT_EQ(head.find("hello"), std::string::npos);
    EXPECT_EQ(run("curl -s '" + server->url("/t/chunked") + "'"),
              std::string(10, 'a') + std::string(20, 'b'));
}

TEST_P(HttpTest, PythonClientSeesStatusesOnOneConnection) {
    start();
    std::string script =
        "import http.client,sys\n"
        "c=http.client.HTTPConnection('127.0.0.1'," +
        std::to_string(server->port) +
        ")\n"
        "out=[]\n"
        "for p in "
        "['/t/hello','/nothing','/t/forbid','/t/fail','/t/empty','/t/chunked','/t/handled']:\n"
        "  c.request('GET',p); r=c.getresponse(); b=r.read()\n"
        "  out.append('%d %s %d' % (r.status, r.reason, len(b)))\n"
        "c.request('POST','/t/echo',body=b'x'*3000,headers={'Content-Type':'a/b'})\n"
        "r=c.getresponse(); out.append('%d %d' % (r.status, len(r.read())))\n"
        "print('|'.join(out))\n";
    char path[] = "/tmp/qbhttppyXXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
    close(fd);
    std::string out = run(py() + " " + std::string(path));
    unlink(path);
    EXPECT_EQ(out,
              "200 OK 5|404 Not Found 0|403 Not Authorized 0|500 Server Error 0|200 OK 0|"
              "200 OK 30|202 Accepted 0|200 3000\n");
}

// A body of unknown length, read by an independent client: chunked and whole on a kept
// connection for HTTP/1.1, read to the close for HTTP/1.0, and a body cut short is seen as cut.
TEST_P(HttpTest, UnknownLengthIsChunkedForHttp11AndEndsWithTheConnectionFor10) {
    start();
    std::string script =
        "import http.client,sys\n"
        "def pattern(n):\n"
        "  return bytes(((i*131+(i>>16))&0xff) for i in range(n))\n"
        "out=[]\n"
        "for vsn in (11,10):\n"
        "  c=http.client.HTTPConnection('127.0.0.1'," +
        std::to_string(server->port) +
        ")\n"
        "  if vsn==10: c._http_vsn=10; c._http_vsn_str='HTTP/1.0'\n"
        "  for size in (0,1,1021,300000):\n"
        "    c.request('GET','/t/unknown?size=%d' % size); r=c.getresponse(); b=r.read()\n"
        "    out.append('%d %s %s %s' % (vsn, r.getheader('Transfer-Encoding'),\n"
        "               b==pattern(size), r.will_close))\n"
        "    if vsn==10: c.close()\n"
        "  c.request('GET','/t/hello'); r=c.getresponse(); out.append(r.read().decode())\n"
        "  c.close()\n"
        "c=http.client.HTTPConnection('127.0.0.1'," +
        std::to_string(server->port) +
        ")\n"
        "c.request('GET','/t/cut'); r=c.getresponse()\n"
        "try:\n"
        "  r.read(); out.append('whole')\n"
        "except http.client.IncompleteRead as e:\n"
        "  out.append('cut after %r' % e.partial)\n"
        "print('|'.join(out))\n";
    char path[] = "/tmp/qbhttppyXXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(write(fd, script.data(), script.size()), ssize_t(script.size()));
    close(fd);
    std::string out = run(py() + " " + std::string(path) + " 2>&1");
    unlink(path);
    EXPECT_EQ(out,
              "11 None True False|11 chunked True False|11 chunked True False|"
              "11 chunked True False|hello|"
              "10 None True True|10 None True True|10 None True True|10 None True True|hello|"
              "cut after b'partial'\n");
    // curl too reads the chunked body whole, and calls the cut one partial (exit code 18).
    EXPECT_EQ(run("curl -s '" + server->url("/t/unknown?size=70000") + "' | md5sum"),
              run(py() + " -c 'import sys; sys.stdout.buffer.write(bytes(((i*131+(i>>16))&0xff) "
                         "for i in range(70000)))' | md5sum"));
    int status = 0;
    run("curl -s -o /dev/null '" + server->url("/t/cut") + "'", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status;
}

struct RawCase {
    const char* name;
    std::string request;
    const char* statusPrefix;  // "" when no response is expected
    bool closes;
};

TEST_P(HttpTest, MalformedInputGetsStatusAndCloses) {
    nettest::ServerOptions o;
    o.readMs = 300;
    start(o);
    const RawCase cases[] = {
        {"no protocol", "GET /t/hello\r\n\r\n", "HTTP/1.1 400", true},
        {"no blank after method", "GET\r\nHost: x\r\n\r\n", "", true},
        {"bad url", "GET xyz HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
        {"unknown method", "BREW /t/hello HTTP/1.1\r\n\r\n", "", true},
        {"line over buffer", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400",
         true},
        {"header over buffer", "GET /t/hello HTTP/1.1\r\nX: " + std::string(5000, 'b') + "\r\n\r\n",
         "HTTP/1.1 400", true},
        {"many headers",
         "GET /t/hello HTTP/1.1\r\n" +
             [] {
                 std::string s;
                 for (int i = 0; i < 3000; ++i)
                     s += "X-" + std::to_string(i) + ": vvvvvvvvvvvvvvvvvvvvv\r\n";
                 return s;
             }() +
             "\r\n",
         "HTTP/1.1 400", true},
        {"negative length", "POST /t/echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400",
         true},
        {"garbage length", "POST /t/echo HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400",
         true},
        {"huge length", "POST /t/echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 400", true},
        {"two lengths", "POST /t/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400", true},
        {"unknown coding", "POST /t/echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501", true},
        {"length with chunked",
         "POST /t/echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "HTTP/1.1 200", true},
        {"bad chunk size",
         "POST /t/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabcd\r\n0\r\n\r\n",
         "HTTP/1.1 400", true},
        {"chunk extension ignored",
         "POST /t/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n4;x=y\r\nabcd\r\n0\r\n\r\n",
         "HTTP/1.1 200", true},
        {"huge chunk size",
         "POST /t/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nab",
         "HTTP/1.1 400", true},
        {"short body", "POST /t/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", "HTTP/1.1 408",
         true},
        {"body left unread", "POST /t/hello HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc",
         "HTTP/1.1 200", true},
        {"http/1.0 default close", "GET /t/hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200", true},
        {"1.1 connection close", "GET /t/hello HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200", true},
        {"unframed response to 1.0 closes",
         "GET /t/nolen HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200", true},
        {"body cut short closes", "GET /t/cut HTTP/1.1\r\n\r\n", "HTTP/1.1 200", true},
        {"binary garbage", std::string("\x16\x03\x01\x00\xff\x01\x00\x00\x00\x00\x00", 11), "",
         true},
    };
    for (const auto& c : cases) {
        bool closed = false;
        std::string out = raw(c.request, &closed, 3000);
        EXPECT_EQ(out.rfind(c.statusPrefix, 0), 0u) << c.name << ": " << out;
        EXPECT_EQ(closed, c.closes) << c.name;
    }
}

// Whatever a handler set, a head carries one Content-Length, the one that frames what was sent,
// and none beside chunked framing; the connection then serves the next request.
TEST_P(HttpTest, HeadCarriesOneLengthThatFramesTheBody) {
    start();
    const struct {
        const char* request;
        const char* status;
        const char* lengths;  // every Content-Length value of the head, in order
        bool chunked;
        const char* body;  // as the peer reads it (chunked framing included)
    } cases[] = {
        {"GET /t/framing/twice", "200", "5;", false, "hello"},
        {"HEAD /t/framing/twice", "200", "5;", false, ""},
        {"GET /t/framing/notfound", "404", "0;", false, ""},
        {"GET /t/framing/thenchunked", "200", "", true, "5\r\nhello\r\n0\r\n\r\n"},
        {"GET /t/framing/chunkedthen", "200", "", true, "5\r\nhello\r\n0\r\n\r\n"},
        {"GET /t/nolen", "200", "", true, "8\r\nunframed\r\n0\r\n\r\n"},
        {"HEAD /t/nolen", "200", "", false, ""},
    };
    for (const auto& c : cases) {
        int fd = connectTo(server->port);
        ASSERT_GE(fd, 0);
        sendAll(fd, std::string(c.request) +
                        " HTTP/1.1\r\n\r\nGET /t/host HTTP/1.1\r\nHost: next.example\r\n\r\n");
        bool closed = false;
        const std::string out = nettest::readUntil(fd, "next.example", 1, 10000, &closed);
        close(fd);
        const size_t end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.request << ": " << out;
        std::string head = out.substr(0, end + 2);
        EXPECT_EQ(head.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.request << head;
        std::string lower = head;
        for (char& ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
        std::string lengths;
        for (size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos;
             at = lower.find("\r\ncontent-length: ", at + 1)) {
            const size_t from = at + strlen("\r\ncontent-length: ");
            lengths += head.substr(from, head.find("\r\n", from) - from) + ";";
        }
        EXPECT_EQ(lengths, c.lengths) << c.request << ": " << head;
        EXPECT_EQ(lower.find("transfer-encoding: chunked") != std::string::npos, c.chunked)
            << c.request << ": " << head;
        // The next answer starts right after the body: the framing told the peer where it ends.
        const std::string rest = out.substr(end + 4);
        EXPECT_EQ(rest.substr(0, rest.find("HTTP/1.1 200")), c.body) << c.request << ": " << out;
        EXPECT_NE(rest.find("HTTP/1.1 200"), std::string::npos) << c.request << ": " << out;
    }
}

TEST_P(HttpTest, KeepAliveServesPipelinedRequestsAndCarriesBodies) {
    start();
    int fd = connectTo(server->port);
    sendAll(fd,
            "GET /t/hello HTTP/1.1\r\n\r\nPOST /t/echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
            "POST /t/hello HTTP/1.1\r\nContent-Length: 100\r\n\r\n" +
                std::string(100, 'z') +
                "GET /t/hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                "GET http://example.test:81/t/host HTTP/1.1\r\n\r\n");
    bool closed = false;
    std::string out = nettest::readUntil(fd, "example.test:81", 1, 10000, &closed);
    EXPECT_FALSE(closed);
    std::string more = readAll(fd, 100, &closed);
    EXPECT_FALSE(closed);  // still open after the last answer
    close(fd);
    EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\nxyz"), std::string::npos);
    EXPECT_NE(out.find("Connection: keep-alive"), std::string::npos);
    size_t n = 0;
    for (size_t p = out.find("HTTP/1.1 200"); p != std::string::npos;
         p = out.find("HTTP/1.1 200", p + 1))
        ++n;
    EXPECT_EQ(n, 5u) << out;
}

// A loop handler's request is served on the loop unless the handler declines it there; a
// declined one is served from the start by a pool thread (its body intact, nothing the loop
// set on its answer, what the loop kept with the exchange there for it), and the connection's
// next requests go back to the loop, with nothing kept.
TEST_P(HttpTest, DeclinedLoopRequestsAreServedAgainOnThePool) {
    start();
    const bool loops = GetParam() >= 0;
    const std::string declined = loops ? "pool:kept:" : "pool:";
    struct Case {
        const char* request;
        std::string body;
    } const cases[] = {
        {"GET /t/where HTTP/1.1\r\n\r\n", loops ? "loop:" : "pool:"},
        {"POST /t/where/decline HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", declined + "body"},
        {"GET /t/where HTTP/1.1\r\n\r\n", loops ? "loop:" : "pool:"},
        {"HEAD /t/where/decline HTTP/1.1\r\n\r\n", ""},
        {"POST /t/where HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", loops ? "loop:ok" : "pool:ok"},
    };
    // One keep-alive connection, one request at a time, then two pairs sent at once: behind a
    // loop request, and behind a declined one (which the pool thread serves on).
    int fd = connectTo(server->port);
    for (const Case& c : cases) {
        sendAll(fd, c.request);
        bool closed = false;
        std::string out =
            nettest::readUntil(fd, c.body.empty() ? "\r\n\r\n" : ";", 1, 10000, &closed);
        EXPECT_FALSE(closed) << c.request;
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
        EXPECT_EQ(out.find("X-Set-On-Loop"), std::string::npos) << out;
        const size_t at = out.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at + 4, c.body.empty() ? 0 : out.find(';', at) - at - 4), c.body)
            << c.request;
        if (c.body.empty()) {
            // The length of the body a GET would have had: "pool:" or "pool:kept:", and ";".
            const std::string length = std::to_string(declined.size() + 1);
            EXPECT_NE(out.find("Content-Length: " + length), std::string::npos) << out;
        }
    }
    const struct {
        const char* requests;
        std::string first, second;
    } pairs[] = {
        {"GET /t/where HTTP/1.1\r\n\r\nGET /t/where/decline HTTP/1.1\r\n\r\n",
         loops ? "loop:" : "pool:", declined},
        {"POST /t/where/decline HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
         "GET /t/where/decline?again HTTP/1.1\r\n\r\n",
         declined + "x", declined},
    };
    for (const auto& pair : pairs) {
        sendAll(fd, pair.requests);
        const std::string out = nettest::readUntil(fd, ";", 2, 10000);
        std::vector<std::string> bodies;
        for (size_t at = out.find("\r\n\r\n"); at != std::string::npos;
             at = out.find("\r\n\r\n", at + 4))
            bodies.push_back(out.substr(at + 4, out.find(';', at) - at - 4));
        EXPECT_EQ(bodies, (std::vector<std::string>{pair.first, pair.second})) << out;
        EXPECT_EQ(out.find("X-Set-On-Loop"), std::string::npos) << out;
    }
    close(fd);
}

TEST_P(HttpTest, RequestFollowedByEndOfStreamIsStillAnswered) {
    start();
    int fd = connectTo(server->port);
    sendAll(fd, "GET /t/hello HTTP/1.1\r\n\r\n");
    shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string out = readAll(fd, 2000, &closed);
    close(fd);
    EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out;
    EXPECT_TRUE(closed);
}

TEST_P(HttpTest, StopLetsTheRunningPassAnswerThenCloses) {
    start();
    int fd = connectTo(server->port);
    sendAll(fd, "GET /t/slow HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && !handler->slowEntered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->tcp->stop();
    bool closed = false;
    std::string out = readAll(fd, 5000, &closed);
    close(fd);
    EXPECT_NE(out.find("\r\n\r\nlater"), std::string::npos) << out;
    EXPECT_TRUE(closed);
    EXPECT_EQ(connectTo(server->port), -1);  // the listener is gone
}

TEST_P(HttpTest, CookieMatchesWholeNameOnly) {
    start();
    bool closed;
    std::string out =
        raw("GET /t/cookie HTTP/1.1\r\nCookie: myvaltoken=A; valtoken=B%20C\r\nConnection: "
            "close\r\n\r\n",
            &closed);
    EXPECT_NE(out.find("\r\n\r\nB C"), std::string::npos) << out;
    out =
        raw("GET /t/cookie HTTP/1.1\r\nCookie: myvaltoken=A\r\nConnection: close\r\n\r\n", &closed);
    EXPECT_NE(out.find("\r\n\r\nnone"), std::string::npos) << out;
}

TEST_P(HttpTest, CurrentExchangeIsVisibleInsideHandlerOnly) {
    start();
    IKTHTTPServerRequest* rq = nullptr;
    EXPECT_EQ(KTHTTPServer__getCurrentRequest(nullptr, &rq, nullptr), ZR_ENOENT);
    EXPECT_EQ(run("curl -s '" + server->url("/t/current") + "'"), "same");
}

TEST_P(HttpTest, ReleasedExchangeAnswersLaterAndConnectionServesAgain) {
    start();
    std::string u = server->url("/t/release");
    std::string out =
        run("curl -s -w '[%{num_connects}]' '" + u + "' '" + server->url("/t/hello") + "'");
    EXPECT_EQ(out, "released[1]hello[0]");
    EXPECT_EQ(run("curl -s '" + server->url("/t/take") + "'"), "taken");
}

TEST_P(HttpTest, CredentialsAndCookiesNeverReachTheHeaderLog) {
    start();
    qbtest::LogCapture log(ZRLOG_VERBOSE3, qbtest::LogCapture::kAllThreads);
    std::string out =
        run("curl -s -H 'Authorization: Basic c2VjcmV0OnB3' -H 'Cookie: sid=abc123' "
            "-H 'X-Other: visible' '" +
            server->url("/t/hello") + "'");
    log.stop();
    EXPECT_EQ(out, "hello");
    const std::string text = log.text();
    EXPECT_NE(text.find("HEADER: Authorization: XXXXXXXXXXXX"), std::string::npos) << text;
    EXPECT_NE(text.find("HEADER: X-Other: visible"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
}

TEST_P(HttpTest, HeaderNamesAreKnownInAnyCaseAndBrokenHeadersRefused) {
    start();
    bool closed = false;
    // The second request is answered in place only when the first body was framed by the length
    // its handler set under a mixed-case name.
    const std::string out =
        raw("GET /t/headers HTTP/1.1\r\nhOsT: x\r\n\r\n"
            "GET /t/host HTTP/1.1\r\nHOST: second\r\nConnection: close\r\n\r\n",
            &closed);
    EXPECT_TRUE(closed);
    const size_t body = out.find("\r\n\r\n-6;-6;-6;-6;HTTP/1.1 200 OK\r\n");
    ASSERT_NE(body, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "second");
    std::string head = out.substr(0, body + 2);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = head.find(part); at != std::string::npos; at = head.find(part, at + 1))
            ++n;
        return n;
    };
    // The server adds neither its own name nor a date where the handler set them.
    EXPECT_EQ(count("\r\nserver:"), 1u) << head;
    EXPECT_EQ(count("\r\nserver: mine\r\n"), 1u) << head;
    EXPECT_EQ(count("\r\ndate:"), 1u) << head;
    EXPECT_EQ(count("injected"), 0u) << head;
    EXPECT_EQ(count("x-bad"), 0u) << head;
}

TEST_P(HttpTest, AccessLineIsLoggedAtItsLevelOnly) {
    start();
    const std::string curl = "curl -s -A 'agent/1' -e 'http://ref.example/' '" +
                             server->url("/t/hello?valtoken=tok123&x=1") + "'";
    {
        qbtest::LogCapture log(ZRLOG_ACCESS, qbtest::LogCapture::kAllThreads);
        EXPECT_EQ(run(curl), "hello");
        // The line follows the answer's bytes: curl may have them before it is written.
        const std::string line =
            "GET \"/t/hello?valtoken=XXXXXXXXXXXX&x=1\" 200 5 \"\" \"http://ref.example/\" "
            "\"agent/1\"";
        for (int i = 0; i < 500 && !log.saw(line); ++i) usleep(10000);
        log.stop();
        EXPECT_TRUE(log.saw(line)) << log.text();
        EXPECT_FALSE(log.saw("tok123"));
    }
    {
        qbtest::LogCapture log(ZRLOG_WARNING, qbtest::LogCapture::kAllThreads);
        EXPECT_EQ(run(curl), "hello");
        log.stop();
        EXPECT_FALSE(log.saw("/t/hello")) << log.text();
    }
}

// A secret the handler names shows masked in the exchange's access line and response head,
// wherever and however escaped the peer sent it; the rest of the line stays as it was.
TEST_P(HttpTest, ASecretTheHandlerNamesIsMaskedInTheExchangesLines) {
    start();
    const struct {
        const char* path;  // "is" gives the secret as the handler read it
        const char* referer;
        const char* logged;  // the path as the access line shows it
    } cases[] = {
        {"/t/secret/tok123/x?is=tok123", "", "/t/secret/XXXXXXXXXXXX/x?is=XXXXXXXXXXXX"},
        {"/t/secret/t%6Fk%31%323/x?is=tok123", "", "/t/secret/XXXXXXXXXXXX/x?is=XXXXXXXXXXXX"},
        {"/t/secret/a+b/x?is=a%20b", "/t/secret/a%20b/",
         "/t/secret/XXXXXXXXXXXX/x?is=XXXXXXXXXXXX"},
        {"/t/secret/x?is=tok123", "http://r.example/files/tok123/", "/t/secret/x?is=XXXXXXXXXXXX"},
        {"/t/secret/tok/x?is=tok123", "", "/t/secret/tok/x?is=XXXXXXXXXXXX"},
    };
    for (const auto& c : cases) {
        qbtest::LogCapture log(ZRLOG_VERBOSE3, qbtest::LogCapture::kAllThreads);
        bool closed = false;
        std::string head =
            raw(std::string("GET ") + c.path + " HTTP/1.1\r\nConnection: close\r\n" +
                    (*c.referer ? std::string("Referer: ") + c.referer + "\r\n" : "") + "\r\n",
                &closed);
        log.stop();
        EXPECT_EQ(head.rfind("HTTP/1.1 302", 0), 0u) << c.path << ": " << head;
        std::string access, response;
        for (const std::string& line : log.lines()) {
            if (line.find(" 302 0 ") != std::string::npos) access = line;
            if (line.find("RESPONSE HEADER") != std::string::npos) response = line;
        }
        EXPECT_NE(access.find(std::string("GET \"") + c.logged + "\" 302 0"), std::string::npos)
            << c.path << ": " << access;
        EXPECT_NE(response.find("Location: /elsewhere/XXXXXXXXXXXX/x"), std::string::npos)
            << c.path << ": " << response;
        if (*c.referer) {
            std::string masked = c.referer;
            masked.replace(masked.rfind('/', masked.size() - 2) + 1,
                           masked.size() - 2 - masked.rfind('/', masked.size() - 2),
                           "XXXXXXXXXXXX");
            EXPECT_NE(access.find("\"" + masked + "\""), std::string::npos) << access;
        }
    }
}

TEST_P(HttpTest, ClientAddressIgnoresForwardingHeaderOnDirectConnections) {
    start();
    std::string out =
        run("curl -s -H 'X-XJFORWARDED-FOR: 10.9.8.7' '" + server->url("/t/addr") + "'");
    EXPECT_EQ(out, "127.0.0.1|1|http://127.0.0.1:" + std::to_string(server->port) + "/");
}

TEST_P(HttpTest, LongPollSeesThePeerGo) {
    start();
    int fd = connectTo(server->port);
    sendAll(fd, "GET /t/longpoll HTTP/1.1\r\n\r\n");
    // The peer goes only once the handler has seen it there, however late its thread runs.
    for (int i = 0; i < 1000 && !handler->longpollLooked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
    for (int i = 0; i < 300 && handler->longpoll < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handler->longpoll.load(), 1);  // silent at first, then gone
}

TEST_P(HttpTest, SyntheticClientWritesAResponse) {
    start();
    zrsocket_t pair[2];
    ASSERT_EQ(zrsocket_socketpair(pair), 0);
    IKTHTTPServerClientExt* c = nullptr;
    IKTHTTPServerResponseExt* r = nullptr;
    ASSERT_EQ(server->http->newSyntheticClient(pair[0], &c, &r), 0);
    r->setStatus(503, nullptr);
    r->setHeader("Content-Length", "4");
    EXPECT_EQ(r->write("busy", 4), 4);
    EXPECT_EQ(r->finish(), 0);
    r->dnref();
    c->dnref();
    char buf[512] = {};
    int n = 0;
    for (int i = 0; i < 50 && n <= 0; ++i) {
        n = zrsocket_recv(pair[1], buf, sizeof buf - 1, 0);
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out(buf, n > 0 ? size_t(n) : 0);
    EXPECT_EQ(out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nbusy"), std::string::npos);
    zrsocket_close(pair[0]);
    zrsocket_close(pair[1]);
}

TEST_P(HttpTest, SlowHeaderTimesOutAndFreesTheRecord) {
    nettest::ServerOptions o;
    o.readMs = 400;
    o.clientTimeoutMs = 400;
    start(o);
    int fd = connectTo(server->port);
    std::string req = "GET /t/hello HTTP/1.1\r\nX-Slow: 123456789012345678901234567890\r\n\r\n";
    bool closed = false;
    std::string out;
    for (char ch : req) {
        if (!sendAll(fd, std::string(1, ch))) break;
        out += readAll(fd, 100, &closed);
        if (closed) break;
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 408", 0), 0u) << out;
    for (int i = 0; i < 100 && server->tcp->getClientCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server->tcp->getClientCount(), 0);
}

// Silent sockets fill the table: new clients still get records, taken first from the oldest
// idle keep-alive connection, then from the oldest connection that never completed a head.
TEST_P(HttpTest, FullTableEvictsOldestIdleThenOldestSilentSocket) {
    nettest::ServerOptions o;
    o.records = 16;
    o.clientTimeoutMs = 30000;
    o.readMs = 30000;
    // Loops accept in parallel, in no order the client can see: "oldest" is one loop's order.
    o.eventLoops = GetParam() < 0 ? -1 : 1;
    start(o);
    auto isClosed = [](int fd, int ms) {
        bool closed = false;
        readAll(fd, ms, &closed);
        return closed;
    };
    // A socket that sends nothing is handed to the server only after the listener's one-second
    // hold, and those of one moment in no set order: the waits allow for the hold, and the first
    // silent socket is there before the others come, so that it is the oldest one.
    auto waitCount = [this](int n) {
        for (int i = 0; i < 600 && server->tcp->getClientCount() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    std::vector<int> silent;
    silent.push_back(connectTo(server->port));
    waitCount(1);
    for (int i = 1; i < 15; ++i) silent.push_back(connectTo(server->port));
    waitCount(15);
    int idle = connectTo(server->port);
    sendAll(idle, "GET /t/hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(nettest::readUntil(idle, "hello", 1, 3000).find("hello"), std::string::npos);
    EXPECT_EQ(server->tcp->getClientCount(), 16);
    // The answer leaves before its pass ends; a connection still on its thread is never evicted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The table is full: the idle keep-alive connection goes first, though younger.
    int next = connectTo(server->port);
    sendAll(next, "GET /t/hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(nettest::readUntil(next, "hello", 1, 3000).find("hello"), std::string::npos);
    EXPECT_TRUE(isClosed(idle, 2000));
    EXPECT_FALSE(isClosed(silent[0], 50));
    // With no idle keep-alive connection left, the oldest silent socket goes.
    close(next);
    waitCount(15);
    int young = connectTo(server->port);
    waitCount(16);
    EXPECT_EQ(run("curl -s '" + server->url("/t/hello") + "'"), "hello");
    EXPECT_TRUE(isClosed(silent[0], 2000));
    EXPECT_FALSE(isClosed(silent[1], 50));
    EXPECT_FALSE(isClosed(young, 50));
    EXPECT_LE(server->tcp->getClientCount(), 16);
    close(young);
    for (int fd : silent) close(fd);
    close(idle);
}

TEST_P(HttpTest, PipeListenerServesCurl) {
    nettest::ServerOptions o;
    char name[64];
    snprintf(name, sizeof name, "qbhttptest%d", int(getpid()));
    o.pipeName = name;
    // A runtime folder of this test's own: a shared one (/tmp/quillbox) may belong to another
    // account that ran the tests before.
    qbtest::TempDir runtime("qbhttppipe");
    const char* old = getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    start(o);
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(server->rcPipe, 0);
    std::string out =
        run("curl -s --unix-socket '" + server->pipePath + "' http://x/t/hello http://x/t/chunked");
    EXPECT_EQ(out, "hello" + std::string(10, 'a') + std::string(20, 'b'));
}

TEST_P(HttpTest, StreamClientServesEveryRequestOfItsBuffer) {
    start();
    // A stream that yields a request text and swallows the response.
    struct Src : KTObjImpl<IKTStream> {
        std::string in, out;
        size_t pos = 0;
        int getifc(unsigned, void**) override { return ZR_ENOENT; }
        int read(void* b, int n) override {
            size_t k = std::min(size_t(n), in.size() - pos);
            memcpy(b, in.data() + pos, k);
            pos += k;
            return int(k);
        }
        int write(const void* b, int n) override {
            out.append(static_cast<const char*>(b), size_t(n));
            return n;
        }
        int64_t seek(int64_t, int) override { return ZR_EUNSUPP; }
        int sync() override { return 0; }
        int close() override { return 0; }
        int64_t sendTo(IKTStream*, int64_t) override { return ZR_EUNSUPP; }
    } src;
    src.in =
        "GET /t/hello HTTP/1.1\r\n\r\nPOST /t/echo HTTP/1.1\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    IKTTCPServerClient* c = nullptr;
    EXPECT_EQ(server->tcp->createClientFromStream(&c, ZRSOCKET_INVALID, &src), 0);
    if (c) c->dnref();
    EXPECT_NE(src.out.find("\r\n\r\nhello"), std::string::npos) << src.out;
    EXPECT_NE(src.out.find("\r\n\r\nabc"), std::string::npos) << src.out;
}

// ---- hostile clients ----------------------------------------------------------------------------

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Framing a front proxy could read differently: refused, or framed strictly, and never a hidden
// second request served from a body or a trailer.
TEST_P(HttpTest, SmugglingShapesAreRefusedOrFramedStrictly) {
    start();
    static const char kNul[] = "GET /t/hello HTTP/1.1\r\nX-A: a\0b\r\n\r\n";
    struct {
        const char* name;
        std::string request;
        const char* statusPrefix;
        int answers;       // responses on the wire
        const char* body;  // a text the answers must hold ("" none)
    } cases[] = {
        {"blank before colon",
         "POST /t/echo HTTP/1.1\r\nContent-Length : 27\r\n\r\nGET /t/hello HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400", 1, ""},
        {"tab before colon",
         "POST /t/echo HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n"
         "GET /t/hello HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400", 1, ""},
        {"length and chunked close whatever follows",
         "POST /t/echo HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n"
         "Connection: keep-alive\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /t/hello HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200", 1, "abc"},
        {"trailers are consumed",
         "POST /t/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
         "X-Sum: GET /t/forbid HTTP/1.1\r\n\r\nGET /t/hello HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200", 2, "hello"},
        {"chunk extensions are ignored",
         "POST /t/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3;name=\"v\"\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200", 1, "abc"},
        {"NUL in a value", std::string(kNul, sizeof kNul - 1), "HTTP/1.1 400", 1, ""},
        {"unknown version", "GET /t/hello HTTP/9.9\r\n\r\n", "HTTP/1.1 505", 1, ""},
        {"a HEAD body is a body",
         "HEAD /t/hello HTTP/1.1\r\nContent-Length: 26\r\n\r\nGET /t/forbid HTTP/1.1\r\n\r\n"
         "GET /t/hello HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200", 2, "hello"},
    };
    for (const auto& c : cases) {
        bool closed = false;
        std::string out = raw(c.request, &closed, 3000);
        EXPECT_EQ(out.rfind(c.statusPrefix, 0), 0u) << c.name << ": " << out;
        EXPECT_EQ(countOf(out, "HTTP/1.1 "), c.answers) << c.name << ": " << out;
        EXPECT_NE(out.find(c.body), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(closed) << c.name;
    }
}

// Requests the old connection dropped: each must be answered in full.
TEST_P(HttpTest, EveryRequestThatArrivedIsAnswered) {
    start();
    {
        // Small pieces with pauses: many reads that end no line.
        int fd = connectTo(server->port);
        std::string req = "GET /t/hello HTTP/1.1\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
        for (size_t i = 0; i < req.size(); i += 3) {
            sendAll(fd, req.substr(i, 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        std::string out = nettest::readUntil(fd, "hello", 1, 3000);
        EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << "small pieces: " << out;
        close(fd);
    }
    {
        // Pipelined requests, then a half-close: all are answered, then the server closes.
        int fd = connectTo(server->port);
        sendAll(fd,
                "GET /t/hello HTTP/1.1\r\n\r\nPOST /t/echo HTTP/1.1\r\nContent-Length: 3\r\n\r\n"
                "xyzGET /t/hello HTTP/1.1\r\n\r\n");
        shutdown(fd, SHUT_WR);
        bool closed = false;
        std::string out = readAll(fd, 3000, &closed);
        EXPECT_EQ(countOf(out, "HTTP/1.1 200"), 3) << "half-close: " << out;
        EXPECT_NE(out.find("\r\n\r\nxyz"), std::string::npos) << out;
        EXPECT_TRUE(closed);
        close(fd);
    }
    {
        // An over-long line with much more behind it: the 400 arrives, and the connection ends
        // in order, not with a reset that could destroy the answer.
        int fd = connectTo(server->port);
        sendAll(fd, "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string out;
        ssize_t last = 0;
        int lastErrno = 0;
        for (;;) {
            pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 3000) <= 0) break;
            char buf[4096];
            last = recv(fd, buf, sizeof buf, 0);
            lastErrno = errno;
            if (last <= 0) break;
            out.append(buf, size_t(last));
        }
        EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << "over-long line: " << out.substr(0, 100);
        EXPECT_EQ(last, 0) << "over-long line ended by " << strerror(lastErrno);
        close(fd);
    }
    {
        // A handler that set a length and failed: a 500 framed on its own, and the connection
        // serves the next request.
        int fd = connectTo(server->port);
        sendAll(fd, "GET /t/lenfail HTTP/1.1\r\n\r\nGET /t/hello HTTP/1.1\r\n\r\n");
        std::string out = nettest::readUntil(fd, "hello", 1, 3000);
        EXPECT_EQ(out.rfind("HTTP/1.1 500 Server Error\r\n", 0), 0u) << out;
        EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Content-Length: 100"), std::string::npos) << out;
        EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out;
        close(fd);
    }
    {
        // HEAD of a large file: answered from its length, not a byte of it read.
        bool closed = false;
        std::string out = raw("HEAD /t/headfile HTTP/1.1\r\nConnection: close\r\n\r\n", &closed);
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << "HEAD: " << out;
        EXPECT_NE(out.find("Content-Length: 67108864"), std::string::npos) << out;
        EXPECT_GE(handler->headRead.load(), 0);
        EXPECT_LT(handler->headRead.load(), 1 << 20) << "HEAD read the file";
    }
}

// As many stalled clients of each kind as the pool has threads, plus one: a normal client is
// still served at once, and the stalled ones are cut off. Downloads nobody reads hold no thread
// (more of them than the pool has threads, beyond the waiters' bound) and are not cut: the loop
// sends them whenever their readers come back.
TEST_P(HttpTest, StalledClientsDoNotStarveShortRequests) {
    nettest::ServerOptions o;
    o.threads = 3;
    o.readMs = 20000;
    o.writeMs = 20000;
    o.clientTimeoutMs = 20000;
    o.http.maxWaitingThreads = 2;
    o.http.minDataRate = 1000;
    o.http.minRateWindowMs = 1500;
    start(o);
    const char* stalls[] = {
        // A body announced and never sent.
        "POST /t/echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\nab",
        // "100 Continue" asked for, then nothing.
        "PUT /t/echo HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
    };
    const long long kSize = 67108864;
    auto open = [&](const char* request, bool smallBuffer) {
        int fd = connectTo(server->port);
        int small = 4096;
        if (smallBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sendAll(fd, request);
        return fd;
    };
    std::vector<int> fds, downloads;
    for (const char* stall : stalls)
        for (int i = 0; i < o.threads + 1; ++i) fds.push_back(open(stall, true));
    for (int i = 0; i < o.threads + 1; ++i)
        downloads.push_back(open("GET /t/file?size=67108864 HTTP/1.1\r\n\r\n", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int fd = connectTo(server->port);
    sendAll(fd, "GET /t/hello HTTP/1.1\r\n\r\n");
    std::string out = nettest::readUntil(fd, "hello", 1, 1000);
    EXPECT_NE(out.find("\r\n\r\nhello"), std::string::npos) << out;
    close(fd);
    // The stalled ones do not keep their threads or records: each is answered or closed. The
    // downloads stay, owed by the loop.
    int expected = int(downloads.size());
    for (int i = 0; i < 1000 && server->tcp->getClientCount() > expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server->tcp->getClientCount(), expected);
    for (int s : fds) close(s);
    for (int s : downloads) {
        EXPECT_EQ(readSizedAnswer(s, kSize), kSize);
        // Once the answer is out, the connection reads its next request.
        sendAll(s, "GET /t/hello HTTP/1.1\r\n\r\n");
        EXPECT_NE(nettest::readUntil(s, "hello", 1, 5000).find("hello"), std::string::npos);
        close(s);
    }
}

// An answer the socket cannot take at once: another client is served meanwhile (on the same
// single loop when the handler runs there); with pool passes the stalled reader later gets every
// byte in order, while on the loop the answer is kept only up to 256 KiB past what the kernel
// holds and then cut, its bytes up to the cut in order.
TEST_P(HttpTest, AnswersOwedToAStalledReaderHoldNoThread) {
    nettest::ServerOptions o;
    o.eventLoops = GetParam() < 0 ? -1 : 1;
    start(o);
    const size_t kSize = 16u << 20;  // past any kernel buffering of loopback sockets
    int fd = connectTo(server->port);
    sendAll(fd, "GET /t/big?size=" + std::to_string(kSize) + " HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int other = connectTo(server->port);
    sendAll(other, "GET /t/hello HTTP/1.1\r\n\r\n");
    EXPECT_NE(nettest::readUntil(other, "hello", 1, 2000).find("\r\n\r\nhello"), std::string::npos);
    close(other);
    std::string got;
    size_t at = std::string::npos;
    bool closed = false;
    while (!closed && (at == std::string::npos || got.size() - at - 4 < kSize)) {
        std::string more = readAll(fd, 500, &closed);
        if (more.empty()) break;
        got += more;
        if (at == std::string::npos) at = got.find("\r\n\r\n");
    }
    close(fd);
    ASSERT_NE(at, std::string::npos);
    std::string body = got.substr(at + 4);
    bool inOrder = true;
    for (size_t i = 0; i < body.size() && inOrder; ++i) inOrder = body[i] == char(i % 251);
    EXPECT_TRUE(inOrder);
    if (GetParam() < 0) {
        EXPECT_EQ(body.size(), kSize);
    } else {
        EXPECT_TRUE(closed);
        EXPECT_GT(body.size(), 256u * 1024);
        EXPECT_LT(body.size(), kSize);
    }
}

// A body whose wait is refused (no waiter place), below the minimum rate or past its time-out
// ends for good: the read and every later one answer the same error at once, never one that a
// copy takes for "try again", and the client gets 408.
TEST_P(HttpTest, RefusedOrTimedOutBodyReadsEndTheBodyForGood) {
    struct Case {
        const char* what;
        int maxWaiting, windowMs, readMs;
    } cases[] = {
        {"no waiter place", 0, 0, 20000},
        {"below the minimum rate", 4, 200, 20000},
        {"read time-out", 4, 0, 200},
    };
    for (const Case& c : cases) {
        nettest::ServerOptions o;
        o.readMs = c.readMs;
        o.http.maxWaitingThreads = c.maxWaiting;
        o.http.minDataRate = 1000;
        o.http.minRateWindowMs = c.windowMs;
        start(o);
        handler->firstFailure = 0;
        handler->laterFailure = 0;
        bool closed = false;
        std::string out =
            raw("POST /t/readtwice HTTP/1.1\r\nContent-Length: 100000\r\n\r\nab", &closed, 5000);
        EXPECT_EQ(out.rfind("HTTP/1.1 408", 0), 0u) << c.what << ": " << out;
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ(handler->firstFailure.load(), ZR_ECONNABORTED) << c.what;
        EXPECT_EQ(handler->laterFailure.load(), ZR_ECONNABORTED) << c.what;
        server.reset();
    }
}

// A small body sent after "100 Continue" is gathered by the event loop, so no thread waits for it
// and no waiter place is taken: with none to take, more prompt uploaders than the pool has
// threads, each waiting for "100 Continue" before its body, are all served, with the same bytes.
// A body that stops short is still bounded, by the minimum rate over its window or by the read
// time-out, and answered 408.
TEST_P(HttpTest, BodyAfterContinueIsAwaitedWithoutAThread) {
    struct Case {
        const char* what;
        size_t sent;  // bytes of the 4096-byte body sent after "100 Continue"
        int readMs, windowMs;
        const char* status;
    } cases[] = {
        {"whole body", 4096, 20000, 1500, "HTTP/1.1 200 OK\r\n"},
        {"body stops short, below the minimum rate", 100, 20000, 300, "HTTP/1.1 408"},
        {"body stops short, past the read time-out", 100, 300, 0, "HTTP/1.1 408"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nettest::ServerOptions o;
        o.threads = 2;
        o.readMs = c.readMs;
        o.http.maxWaitingThreads = 0;
        o.http.minDataRate = 1000;
        o.http.minRateWindowMs = c.windowMs;
        start(o);
        std::string body(4096, 'b');
        for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 23);
        const std::string head =
            "PUT /t/echo HTTP/1.1\r\nContent-Length: 4096\r\nExpect: 100-continue\r\n\r\n";
        std::vector<int> fds;
        for (int i = 0; i < 2 * o.threads + 1; ++i) {
            fds.push_back(connectTo(server->port));
            sendAll(fds.back(), head);
        }
        for (int fd : fds) {
            std::string cont = nettest::readUntil(fd, "\r\n\r\n", 1, 5000);
            EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        for (int fd : fds) sendAll(fd, body.substr(0, c.sent));
        for (int fd : fds) {
            bool closed = false;
            std::string out = c.sent == body.size() ? nettest::readUntil(fd, body, 1, 5000)
                                                    : readAll(fd, 5000, &closed);
            EXPECT_EQ(out.rfind(c.status, 0), 0u) << out.substr(0, 200);
            if (c.sent == body.size()) {
                EXPECT_NE(out.find("\r\nContent-Length: 4096\r\n"), std::string::npos);
                ASSERT_GT(out.size(), body.size() + 4);
                EXPECT_TRUE(out.compare(out.size() - body.size() - 4, std::string::npos,
                                        "\r\n\r\n" + body) == 0);
                // The connection serves its next request.
                sendAll(fd, "GET /t/hello HTTP/1.1\r\n\r\n");
                std::string next = nettest::readUntil(fd, "hello", 1, 5000);
                EXPECT_NE(next.find("\r\n\r\nhello"), std::string::npos) << next;
            } else {
                EXPECT_TRUE(closed);
            }
            close(fd);
        }
        server.reset();
    }
}

// A trickle re-arms no time-out: the client is cut off at the minimum rate over the window.
TEST_P(HttpTest, TrickledBodyIsCutAtTheMinimumRate) {
    nettest::ServerOptions o;
    o.readMs = 20000;
    o.http.minDataRate = 1000;
    o.http.minRateWindowMs = 300;
    start(o);
    int fd = connectTo(server->port);
    sendAll(fd, "POST /t/echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    bool closed = false;
    std::string out;
    for (int i = 0; i < 100 && !closed; ++i) {
        if (!sendAll(fd, "x")) break;
        out += readAll(fd, 30, &closed);
    }
    out += readAll(fd, 1000, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 408", 0), 0u) << out;
    EXPECT_TRUE(closed);
    close(fd);
}

// The segments this side of a connection took in so far (tcpi_segs_in, at its fixed place in
// the kernel's tcp_info, which the C library's older copy of the struct lacks); -1 when unknown.
long long segmentsIn(int fd) {
    unsigned char info[256] = {};
    socklen_t len = sizeof info;
    const size_t at = 140;
    uint32_t n = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < at + sizeof n) return -1;
    memcpy(&n, info + at, sizeof n);
    return n;
}

// One answer as its peer frames it: its head, then Content-Length bytes or chunks up to the last,
// read until they are there, the peer closes or 5 s pass.
std::string readAnswer(int fd, bool* closed) {
    const auto whole = [](const std::string& out) {
        const size_t head = out.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const size_t at = out.find("Content-Length: ");
        if (at != std::string::npos && at < head)
            return out.size() - (head + 4) >= size_t(atoll(out.c_str() + at + 16));
        return out.find("\r\n0\r\n\r\n", head) != std::string::npos;
    };
    std::string out;
    *closed = false;
    while (!whole(out) && !*closed) out += nettest::readUntil(fd, "\r\n", 1, 5000, closed);
    return out;
}

// When the peer asked for the close, the answer's last bytes wait for it and the FIN leaves in
// their segment: the peer takes as many segments as for the same answer on a connection it
// keeps, where the answer is never held. Both come whole; the closing one with the end of the
// stream right after it, the kept one with the connection still open.
TEST_P(HttpTest, ClosingAnswerCarriesTheFinInItsLastSegment) {
    start();
    const struct {
        const char* name;
        std::string closing;
        std::string kept;  // the same answer on a connection that stays open
    } cases[] = {
        {"1.1 close", "GET /t/hello HTTP/1.1\r\nConnection: close\r\n\r\n",
         "GET /t/hello HTTP/1.1\r\n\r\n"},
        {"1.0", "GET /t/hello HTTP/1.0\r\n\r\n",
         "GET /t/hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
        {"chunked", "GET /t/chunked HTTP/1.1\r\nConnection: close\r\n\r\n",
         "GET /t/chunked HTTP/1.1\r\n\r\n"},
        {"small file", "GET /t/pattern?size=3000 HTTP/1.1\r\nConnection: close\r\n\r\n",
         "GET /t/pattern?size=3000 HTTP/1.1\r\n\r\n"},
        {"body read", "POST /t/echo HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz",
         "POST /t/echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"},
    };
    for (const auto& c : cases) {
        long long segments[2] = {-1, -1};
        std::string answers[2];
        for (int kept = 0; kept < 2; ++kept) {
            int fd = connectTo(server->port);
            ASSERT_GE(fd, 0);
            sendAll(fd, kept ? c.kept : c.closing);
            bool closed = false;
            answers[kept] = readAnswer(fd, &closed);
            if (kept) {
                EXPECT_EQ(readAll(fd, 100, &closed), "") << c.name;
            } else if (!closed) {
                readAll(fd, 5000, &closed);  // the end follows the answer
            }
            EXPECT_EQ(closed, !kept) << c.name << (kept ? " kept" : " closing");
            segments[kept] = segmentsIn(fd);
            close(fd);
        }
        const size_t body[2] = {answers[0].find("\r\n\r\n"), answers[1].find("\r\n\r\n")};
        ASSERT_NE(body[0], std::string::npos) << c.name << ": " << answers[0];
        ASSERT_NE(body[1], std::string::npos) << c.name << ": " << answers[1];
        EXPECT_EQ(answers[0].substr(body[0]), answers[1].substr(body[1])) << c.name;
        EXPECT_EQ(answers[0].rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << answers[0];
        EXPECT_GT(segments[1], 0) << c.name;
        EXPECT_EQ(segments[0], segments[1]) << c.name;
    }
}

// Bytes a peer sends past the request it asked to close with turn the close into a reset: the
// answer is then never left waiting for that close, and still arrives whole, whether the bytes
// came with the request or while its handler ran.
TEST_P(HttpTest, AnswerToAPeerThatSendsPastItsCloseIsNotHeld) {
    start();
    for (bool late : {false, true}) {
        handler->slowEntered = false;
        int fd = connectTo(server->port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /t/slow HTTP/1.1\r\nConnection: close\r\n\r\n";
        const std::string past = "GET /t/hello HTTP/1.1\r\n\r\n";
        if (late) {
            sendAll(fd, request);
            for (int i = 0; i < 500 && !handler->slowEntered; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sendAll(fd, past);
        } else {
            sendAll(fd, request + past);
        }
        bool closed = false;
        std::string out = readAnswer(fd, &closed);
        close(fd);
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << late << ": " << out;
        EXPECT_TRUE(out.size() > 9 && out.substr(out.size() - 9) == "\r\n\r\nlater")
            << late << ": " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, HttpTest, ::testing::Values(-1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param < 0 ? "PoolPasses" : "OwnLoops");
                         });

TEST(HttpStatusText, TableRowsAndFallback) {
    EXPECT_STREQ(KTHTTPServer__statusText(404), "Not Found");
    EXPECT_STREQ(KTHTTPServer__statusText(411), "Length Requrired");
    EXPECT_STREQ(KTHTTPServer__statusText(500), "Internal Server Error");
    EXPECT_STREQ(KTHTTPServer__statusText(599), "Server Error");
}

}  // namespace
namespace {
struct LogEnv : ::testing::Environment {
    void SetUp() override {
        if (getenv("QB_NET_LOG")) {
            zrlog__setLevel(atoi(getenv("QB_NET_LOG")));
            zrlog__setSink(
                [](void*, const char* tag, int level, const char* fmt, va_list ap) {
                    fprintf(stderr, "[%s %d] ", tag, level);
                    vfprintf(stderr, fmt, ap);
                    fputc('\n', stderr);
                },
                nullptr);
        }
    }
};
const auto* kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnv);
}  // namespace
