// Test harness shared by the tests of the network servers and of what runs over them: an
// event-manager thread, a pool, the TCP server with the HTTP server on a loopback port (and
// optionally a local pipe), and raw socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "net/kthttpserver.h"
#include "net/kttcpserver.h"
#include "runtime/zrevent.h"
#include "runtime/zrthreadpool.h"

namespace nettest {

struct ServerOptions {
    int records = 64;
    int clientTimeoutMs = 5000;
    int readMs = 5000;
    int writeMs = 5000;
    const char* pipeName = nullptr;
    int threads = 8;
    // -1: one loop of the harness serves the TCP server; else the server runs this many loops
    // of its own (KTTCPServer__newWithSettings, epoll; 0: one per core) and the handler is a
    // loop handler unless handlerOnLoop is false (then its passes go to the pool, as the
    // engine's handlers do).
    int eventLoops = -1;
    bool handlerOnLoop = true;
    // false: the TCP server has no listener on loopback until the test adds one (listenAlsoOn).
    bool listen = true;
    // The rest of the HTTP server's settings; readMs and writeMs above win.
    KTHTTPServerSettings http = [] {
        KTHTTPServerSettings s;
        s.maxWaitingThreads = 4;
        return s;
    }();
};

class Loop {
  public:
    explicit Loop(int slots = 700) {
        std::promise<zrem_s*> ready;
        auto fut = ready.get_future();
        thread_ = std::thread([this, slots, &ready] {
            zrem_s* m = nullptr;
            zrem__new(&m, slots, "generic");
            ready.set_value(m);
            zrem__run(m);
            zrem__destroy(m);
        });
        em = fut.get();
    }
    ~Loop() {
        zrem__stop(em, 0);
        thread_.join();
    }
    zrem_s* em = nullptr;

  private:
    std::thread thread_;
};

class Server {
  public:
    Server(IKTHTTPServerHandler* handler, const char* prefix, const ServerOptions& o = {})
        : loop_(o.records * 2 + 64) {
        zrtp__new(&pool, "NETT", o.threads, -1);
        if (o.eventLoops >= 0) {
            KTTCPServerSettings ts;
            ts.clientCount = o.records;
            ts.clientTimeoutMs = o.clientTimeoutMs;
            ts.eventLoops = o.eventLoops;
            KTTCPServer__newWithSettings(&tcp, pool, "TEST", &ts);
        } else {
            KTTCPServer__new(&tcp, loop_.em, pool, "TEST", o.records, o.clientTimeoutMs);
        }
        KTHTTPServerSettings settings = o.http;
        settings.readMs = o.readMs;
        settings.writeMs = o.writeMs;
        KTHTTPServer__new(&http, &settings);
        if (handler && o.eventLoops >= 0 && o.handlerOnLoop) {
            http->registerLoopHandler(prefix, handler);
        } else if (handler) {
            http->registerHandler(prefix, handler);
        }
        tcp->addFactory(http, 0);
        zrsockaddr_s a{};
        int n = ZRSOCKADDR_LEN;
        zrsocket_strtoaddr("127.0.0.1:0", &a, &n);
        rcListen = o.listen ? tcp->addListener(&a, n, 128) : 0;
        port = (a.data[0] << 8) | a.data[1];
        if (o.pipeName) {
            zrsockaddr_s p{};
            p.family = ZRSOCKET_FAMILY_PIPE;
            snprintf(reinterpret_cast<char*>(p.data), sizeof p.data, "%s", o.pipeName);
            rcPipe = tcp->addListener(&p, ZRSOCKADDR_LEN, 20);
            char path[512];
            zrsocket_pipePath(o.pipeName, path, sizeof path);
            pipePath = path;
        }
        tcp->start();
    }
    ~Server() {
        tcp->stop();
        zrtp__shutdown(pool, 1);
        tcp->stop();
        // Queued event removals are applied before the loop stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tcp->dnref();
        http->dnref();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    Loop loop_;
    zrtp_s* pool = nullptr;
    IKTTCPServerExt* tcp = nullptr;
    IKTHTTPServerExt* http = nullptr;
    int port = 0;
    int rcListen = -1;
    int rcPipe = -1;
    std::string pipePath;
};

// Makes `server` listen on `address` (an IPv4 address of this host) as well, on a port of its
// own: that port, or 0 when it cannot.
inline int listenAlsoOn(Server& server, const std::string& address) {
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    if (zrsocket_strtoaddr((address + ":0").c_str(), &a, &n) != 0 ||
        server.tcp->addListener(&a, n, 16) != 0)
        return 0;
    return (a.data[0] << 8) | a.data[1];
}

// Writes all of text to a server-side stream: 0, or the stream's failure (ZR_EIO when it took
// nothing).
inline int writeAll(IKTStream* s, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        int n = s->write(text.data() + off, int(text.size() - off));
        if (n <= 0) return n < 0 ? n : ZR_EIO;
        off += size_t(n);
    }
    return 0;
}

inline int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// Reads until the peer closes or `ms` pass without data. closed tells which.
inline std::string readAll(int fd, int ms, bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    if (closed) *closed = false;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return out;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, size_t(n));
    }
}

// Reads until `count` occurrences of `needle` arrived, the peer closed, or `ms` passed in all.
inline std::string readUntil(int fd, const std::string& needle, int count, int ms,
                             bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (closed) *closed = false;
    auto seen = [&] {
        int n = 0;
        for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
        return n;
    };
    while (seen() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

// Runs a shell command; its standard output.
// The body of a chunked message (what follows its head) as a peer reads it, extensions and
// trailers dropped. False when the framing is broken or ends before its last chunk.
inline bool dechunk(const std::string& framed, std::string* body) {
    body->clear();
    size_t at = 0;
    for (;;) {
        const size_t eol = framed.find("\r\n", at);
        if (eol == std::string::npos) return false;
        size_t size = 0, digits = 0;
        for (size_t i = at; i < eol && isxdigit(static_cast<unsigned char>(framed[i])); ++i) {
            size = size * 16 +
                   size_t(isdigit(static_cast<unsigned char>(framed[i]))
                              ? framed[i] - '0'
                              : (tolower(static_cast<unsigned char>(framed[i])) - 'a' + 10));
            if (++digits > 15) return false;
        }
        if (digits == 0) return false;
        at = eol + 2;
        if (size == 0) return true;
        if (framed.size() < at + size + 2 || framed.compare(at + size, 2, "\r\n") != 0)
            return false;
        body->append(framed, at, size);
        at += size + 2;
    }
}

inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (status) *status = st;
    return out;
}

}  // namespace nettest
