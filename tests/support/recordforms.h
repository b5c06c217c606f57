// One record served by a real RPC server on loopback in all five encodings (rest, json, soap,
// xml, pktm) and read back by the cloud double's independent reader
// (tests/fixtures/cloud/rpcanswer.py): what every encoding says the record holds.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/ktrpcserver.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/rpc_calls.h"

namespace rpctest {

using Records = std::vector<std::pair<std::string, IKTObj*>>;

// The records the method "getRecords" answers, each under its argument name.
inline Records*& servedRecords() {
    static Records* held = nullptr;
    return held;
}

inline int getRecordsHandler(const KTRPCMethod_s*, IKTRPCContext*, IKTRPCEnvelope*,
                             IKTRPCEnvelope* rs) {
    for (auto& [name, record] : *servedRecords()) {
        int rc = rs->setObject(name.c_str(), record);
        if (rc != 0) return rc;
    }
    return 0;
}

// "<encoding> <name>" -> that argument of the answer as sorted JSON (or "ERROR ..." /
// "MISSING"). One call, one run of the reader, for all records.
// Requires: one call at a time (the served records are process-wide for the call).
inline std::map<std::string, std::string> recordsInFiveEncodings(Records records) {
    static const KTRPCMethod_s kTable[] = {{"getRecords", 0, nullptr, getRecordsHandler},
                                           {nullptr, 0, nullptr, nullptr}};
    servedRecords() = &records;
    std::map<std::string, std::string> out;
    KTRef<KTRPCServer> rpc;
    if (KTRPCServer__new(rpc.put(), kTable, nullptr) != 0) return out;
    qbtest::TempDir dir("recforms");
    {
        nettest::Server server(static_cast<IKTHTTPServerHandler*>(rpc.get()), "/rpc/");
        callFiveWays(server.port, dir.path(), "r", "/rpc/", "getRecords", {});
    }
    const std::string script = R"(
import os, sys, json
sys.path.insert(0, sys.argv[1])
import rpcanswer as r
for n in sorted(os.listdir(sys.argv[2])):
    kind = n.rsplit('.', 1)[1]
    enc = n.split('_', 1)[1].rsplit('.', 1)[0]
    try:
        d = r.DECODERS[kind](open(os.path.join(sys.argv[2], n), 'rb').read())
    except Exception as e:
        d = {'': 'ERROR ' + repr(e)}
    for name in sys.argv[3:]:
        v = json.dumps(d[name], sort_keys=True) if name in d else d.get('', 'MISSING')
        print(enc + ' ' + name + '\t' + v)
)";
    std::vector<std::string> argv = {"python3", "-c", script, fixtures(), dir.path()};
    for (auto& [name, record] : records) argv.push_back(name);
    std::string text = qbtest::runChild(argv);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    servedRecords() = nullptr;
    return out;
}

}  // namespace rpctest
