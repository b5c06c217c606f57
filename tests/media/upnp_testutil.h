// Test helper of the media server tests: HTTP exchanges over real sockets, the loopback of a
// network namespace made ready for multicast, and SSDP sockets that search and listen on it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/nethelp.h"
#include "tests/support/netns.h"

namespace upnptest {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

inline std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The status, headers and body of one HTTP answer (a chunked body decoded).
inline Reply parseReply(const std::string& raw) {
    Reply r;
    size_t head = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head == std::string::npos) return r;
    r.status = atoi(raw.c_str() + 9);
    size_t line = raw.find("\r\n") + 2;
    while (line < head) {
        size_t end = raw.find("\r\n", line);
        std::string h = raw.substr(line, end - line);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            size_t v = h.find_first_not_of(' ', colon + 1);
            r.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
        }
        line = end + 2;
    }
    std::string body = raw.substr(head + 4);
    if (lower(r.headers["transfer-encoding"]) == "chunked") {
        std::string out;
        for (size_t p = 0;;) {
            size_t eol = body.find("\r\n", p);
            if (eol == std::string::npos) break;
            size_t n = strtoul(body.c_str() + p, nullptr, 16);
            if (n == 0) break;
            out += body.substr(eol + 2, n);
            p = eol + 2 + n + 2;
        }
        body = out;
    }
    r.body = body;
    return r;
}

// One exchange on a new connection from `from` (null: the loopback default) to `to`:`port`.
inline Reply httpExchange(int port, const std::string& request, const char* to = "127.0.0.1",
                          const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from) {
        inet_pton(AF_INET, from, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
    }
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, to, &a.sin_addr);
    Reply r;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        nettest::sendAll(fd, request))
        r = parseReply(nettest::readAll(fd, 20000));
    close(fd);
    return r;
}

inline std::string request(const std::string& method, const std::string& path,
                           const std::string& headers = "", const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Loopback up with multicast, and 10.77.0.0/16 routed to it as local addresses that lie outside
// every interface's subnet.
inline bool prepareNamespace(std::string* why) {
    int status = 0;
    std::string out = nettest::run(
        "ip link set lo up 2>&1 && ip link set lo multicast on 2>&1 && "
        "ip route add local 10.77.0.0/16 dev lo 2>&1",
        &status);
    if (status != 0) *why = "the namespace's loopback cannot be set up: " + out;
    return status == 0;
}

// A UDP socket on `from`, sending to the SSDP group through loopback; with join, it also hears
// the group.
inline int ssdpSocket(const char* from, bool join) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Only the group's listeners share port 1900. A searcher must not ask to share: the kernel
    // may then give it an ephemeral port another searcher already holds, and the answers meant
    // for one would reach the other.
    int one = 1;
    if (join) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (join) {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(1900);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    if (join) {
        ip_mreq m{};
        inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        m.imr_interface = lo;
        EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    }
    return fd;
}

inline void sendSearch(int fd, const std::string& text) {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &g.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g);
}

// A search; MX 0 (the default) is answered at once, so answers arrive in order.
inline std::string search(const std::string& st, const std::string& line = "M-SEARCH * HTTP/1.1",
                          const std::string& header = "ST: ", const std::string& mx = "0") {
    return line + "\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " + mx + "\r\n" +
           header + st + "\r\n\r\n";
}

// Datagrams already queued on the socket (announcements are sent before the call that causes
// them returns, so they are queued by then); with notifiesOnly, only the announcements (the
// group also hears the tests' own searches).
inline std::vector<std::string> queued(int fd, bool notifiesOnly = false) {
    std::vector<std::string> out;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        if (!notifiesOnly || std::string(buf, size_t(n)).rfind("NOTIFY ", 0) == 0)
            out.emplace_back(buf, size_t(n));
    return out;
}

// The value of a header of an SSDP message.
inline std::string field(const std::string& message, const std::string& name) {
    size_t at = lower(message).find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return "<none>";
    size_t start = message.find_first_not_of(' ', at + name.size() + 3);
    return message.substr(start, message.find("\r\n", start) - start);
}

// A searcher of its own (address and port): the server answers one search per searcher and
// target within a window. It stays open for the program's life, so its port is not reused by a
// later searcher while a window of this one may still run.
inline int newSearcher(const char* from = "127.0.0.1") {
    return ssdpSocket(from, false);
}

// Sends `text` from `fd`, then a search for the root device from a new searcher, and waits for
// that answer: the server answers searches with MX 0 in order on one loop, so by then every
// answer to `text` is queued on `fd`. Those answers.
inline std::vector<std::string> answersTo(int fd, const std::string& text) {
    const int sentinel = newSearcher();
    queued(fd);
    sendSearch(fd, text);
    sendSearch(sentinel, search("upnp:rootdevice"));
    pollfd p = {sentinel, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1) << "no answer to the sentinel search";
    return queued(fd);
}

inline std::vector<std::string> sts(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (auto& m : messages)
        out.push_back(field(m, "ST") != "<none>" ? field(m, "ST") : field(m, "NT"));
    return out;
}

// Runs `test` ("Suite.DISABLED_Name") inside a network namespace of its own and reports its
// result as this test's: skipped, saying why, where the kernel refuses the namespace.
inline void passesInNamespace(const char* envName, const std::string& test) {
    auto run = qbtest::runInNetNamespace(envName, test);
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace upnptest
