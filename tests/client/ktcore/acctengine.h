// What the tests of the engine's account features share: valtokens of made-up users, the device
// control RPC's "featureCommand" on the engine's road, and the records of its JSON answers.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runtime/zrcodec.h"
#include "tests/client/ktcore/xplengine.h"

namespace accttest {

// A well-formed valtoken naming the user `userHex` (32 hex digits): 52 bytes, kind 0x2F, the
// user id in bytes 8 to 23, in unpadded base64.
inline std::string tokenFor(const std::string& userHex) {
    uint8_t raw[52] = {0x2f};
    zrhex__decode(userHex.c_str(), raw + 8, 16);
    char text[80];
    const int n = zrbase64__encode(raw, sizeof raw, text, sizeof text, 0);
    std::string token(text, n > 0 ? size_t(n) : 0);
    while (!token.empty() && token.back() == '=') token.pop_back();
    return token;
}

// One command of feature `feature` on service `serviceId` ("" for the device command); more
// arguments in `args`.
inline nettest::HttpReply featureCommand(xpltest::Engine& engine, const std::string& feature,
                                         const std::string& serviceId, const xpltest::Args& args) {
    std::string path = "/svc/api/json/featureCommand?valtoken=v&deviceid=d&feature=" + feature;
    if (!serviceId.empty()) path += "&serviceid=" + serviceId;
    for (const auto& [name, value] : args) path += "&" + name + "=" + xpltest::percent(value);
    return engine.get(path);
}

// The flat objects of a JSON answer that hold the field `key`, each as its text fields.
inline std::vector<std::map<std::string, std::string>> recordsOf(const std::string& body,
                                                                 const std::string& key) {
    std::vector<std::map<std::string, std::string>> out;
    static const std::regex object("\\{[^{}]*\\}");
    static const std::regex field("\"([^\"]+)\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), object);
         it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        std::map<std::string, std::string> fields;
        for (auto f = std::sregex_iterator(text.begin(), text.end(), field);
             f != std::sregex_iterator(); ++f)
            fields[(*f)[1]] = (*f)[2];
        if (fields.count(key)) out.push_back(fields);
    }
    return out;
}

// The text field `key` of a JSON answer ("" when absent).
inline std::string fieldOf(const std::string& body, const std::string& key) {
    std::smatch m;
    const std::regex field("\"" + key + "\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");
    return std::regex_search(body, m, field) ? m[1].str() : "";
}

}  // namespace accttest
