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

inline HttpReply httpExchange(int port, const std::string& method, const std::string& path,
                              const std::vector<std::string>& headers = {},
                              const std::string& body = "", int ms = 5000) {
    HttpReply reply;
    int fd = connectTo(port);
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

}  // namespace nettest
