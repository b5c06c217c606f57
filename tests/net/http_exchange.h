// One HTTP/1.1 exchange over a raw loopback socket ("Connection: close"), with the status, the
// header block and the body (chunked bodies decoded), for tests of handlers on the real server.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/nethelp.h"

namespace nettest {

struct HttpReply {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    bool hasHeader(const std::string& line) const { return head.find(line) != std::string::npos; }
};

inline std::string decodeChunked(const std::string& raw) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) return out;
        size_t n = strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (n == 0) return out;
        out += raw.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
}

// The exchange on a connected socket `fd` (closed here; -1 answers an empty reply).
inline HttpReply exchangeOn(int fd, int port, const std::string& method, const std::string& path,
                            const std::vector<std::string>& headers, const std::string& body,
                            int ms) {
    HttpReply reply;
    if (fd < 0) return reply;
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    bool hostGiven = false;
    for (const auto& h : headers) hostGiven = hostGiven || h.rfind("Host:", 0) == 0;
    if (!hostGiven) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    req += "Connection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    sendAll(fd, req);
    std::string raw = readAll(fd, ms);
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return reply;
    reply.status = atoi(raw.c_str() + 9);
    reply.head = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    if (reply.hasHeader("Transfer-Encoding: chunked")) reply.body = decodeChunked(reply.body);
    return reply;
}

inline HttpReply httpExchange(int port, const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers = {},
                              const std::string& body = "", int ms = 5000) {
    return exchangeOn(connectTo(port), port, method, path, headers, body, ms);
}

// The same with a server listening on `address`, an IPv4 address of this host: the connection
// comes from that address, so the server sees a peer that is not loopback.
inline HttpReply httpExchangeAt(const std::string& address, int port, const std::string& method,
                                const std::string& path,
                                const std::vector<std::string>& headers = {},
                                const std::string& body = "", int ms = 5000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (fd >= 0 && (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
        close(fd);
        fd = -1;
    }
    return exchangeOn(fd, port, method, path, headers, body, ms);
}

}  // namespace nettest
