// One RPC call sent in all five encodings over a real loopback socket, and the independent reader
// (tests/fixtures/cloud/rpcanswer.py) that turns every answer into neutral JSON.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/ktpktconv.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcencoding.h"
#include "tests/net/http_exchange.h"
#include "tests/support/rpcforms.h"
#include "tests/support/testutil.h"

namespace rpctest {

// (encoding, HTTP method, path, body, reader kind) of the five forms of one call below `prefix`.
struct Form {
    std::string encoding, method, path, body, kind;
};
inline std::vector<Form> fiveWays(const std::string& prefix, const std::string& method,
                                  const Args& args) {
    std::string query;
    for (auto& a : args) query += (query.empty() ? "" : "&") + a.first + "=" + percent(a.second);
    return {{"rest", "GET", prefix + "rest/" + method + "?" + query, "", "soap"},
            {"json", "GET", prefix + "json/" + method + "?" + query, "", "json"},
            {"soap", "POST", prefix + "soap/call", soapBody(method, args), "soap"},
            {"xml", "POST", prefix + "xml/call", soapBody(method, args), "soap"},
            {"pktm", "POST", prefix + "pktm/" + method, pktmBody(args), "pktm"}};
}

inline std::string fixtures() {
    return qbtest::fixturePath("cloud");
}

// Sends every form of the call and saves the answers as <name>_<encoding>.<kind> in `dir`.
inline void callFiveWays(int port, const std::string& dir, const std::string& name,
                         const std::string& prefix, const std::string& method, const Args& args) {
    for (const Form& f : fiveWays(prefix, method, args)) {
        nettest::HttpReply r = nettest::httpExchange(port, f.method, f.path, {}, f.body);
        qbtest::writeFile(dir + "/" + name + "_" + f.encoding + "." + f.kind, r.body);
    }
}

// Reads every saved answer with the independent reader and a summary per answer: "fault=N", or
// the sorted keys as key=value, lists of file records as their names, a record as its name.
inline std::map<std::string, std::string> summarise(const std::string& dir) {
    const std::string script = R"(
import os, sys, json
sys.path.insert(0, sys.argv[1])
import rpcanswer as r
def names(v):
    if isinstance(v, dict): v = [v]
    if not isinstance(v, list): return ''
    return ','.join(x.get('name', '?') if isinstance(x, dict) else str(x) for x in v)
for n in sorted(os.listdir(sys.argv[2])):
    kind = n.rsplit('.', 1)[1]
    try:
        d = r.DECODERS[kind](open(os.path.join(sys.argv[2], n), 'rb').read())
    except Exception as e:
        print(n + '\tERROR ' + repr(e)); continue
    if 'fault' in d:
        print(n + '\tfault=%d' % d['fault']); continue
    out = []
    raw = open(os.path.join(sys.argv[2], n), 'rb').read()
    for k in sorted(d):
        v = d[k]
        if k in ('files', 'path') and kind == 'soap':
            # SOAP lists name their items after the record: read the elements themselves.
            import xml.etree.ElementTree as ET
            lists = [e for e in ET.fromstring(raw).iter() if r.local(e.tag) == k]
            items = list(lists[0]) if lists else []
            out.append(k + '=' + ','.join(
                next((c.text or '' for c in i if r.local(c.tag) == 'name'), '?') for i in items))
        elif k in ('files', 'path'): out.append(k + '=' + names(v))
        elif k == 'file': out.append('file=' + (v.get('name', '?') if isinstance(v, dict) else '?'))
        elif k in ('builddate', 'progressid'): out.append(k + '#%d' % len(v))
        else: out.append(k + '=' + str(v))
    print(n + '\t' + ' '.join(out))
)";
    std::map<std::string, std::string> answers;
    std::string out = qbtest::runChild({"python3", "-c", script, fixtures(), dir});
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

inline std::string kindOf(const std::string& encoding) {
    return encoding == "json" ? "json" : encoding == "pktm" ? "pktm" : "soap";
}

}  // namespace rpctest
