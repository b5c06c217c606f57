// The request bodies of one RPC call in the server's encodings (query text, SOAP envelope,
// packet message), for tests that speak to an RPC server over a real socket.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/ktobj.h"
#include "core/ktpktconv.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcencoding.h"

namespace rpctest {

using Args = std::vector<std::pair<std::string, std::string>>;

// Every byte that isalnum rejects is escaped, so a space becomes %20 and not a plus sign, and
// UTF-8 text is escaped byte by byte: "é" gives %C3%A9. The unsigned char keeps bytes above 127 in
// the range isalnum accepts.
inline std::string percent(const std::string& s) {
    std::string out;
    // Room for the percent sign, two hex digits and the terminating NUL.
    char t[4];
    for (unsigned char c : s) {
        if (isalnum(c)) {
            out += char(c);
        } else {
            snprintf(t, sizeof(t), "%%%02X", c);
            out += t;
        }
    }
    return out;
}

inline std::string soapBody(const std::string& method, const Args& args) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><" +
        method + ">";
    for (auto& a : args) {
        body += "<" + a.first + " xsi:type=\"xsd:string\">";
        // Only the value goes through the XML writer; method and argument names are pasted in as
        // they are and must already be valid element names.
        KTRPCXML__writeText(&body, a.second.c_str());
        body += "</" + a.first + ">";
    }
    return body + "</" + method + "></soapenv:Body></soapenv:Envelope>";
}

inline std::string pktmBody(const Args& args) {
    std::vector<const char*> pairs;
    // The list borrows pointers from args and ends with a null pointer, so an empty value does not
    // end it early.
    for (auto& a : args) {
        pairs.push_back(a.first.c_str());
        pairs.push_back(a.second.c_str());
    }
    pairs.push_back(nullptr);
    KTRef<KTPKTMessage> m(KTPKTMessage__new(nullptr));
    KTPKTConv__fromPairs(pairs.data(), m.get());
    // The first call, with no buffer, gives the length that sizes the string; the second fills it.
    std::string out(size_t(m->serialize(nullptr, 0)), '\0');
    m->serialize(out.data(), int64_t(out.size()));
    return out;
}

}  // namespace rpctest
