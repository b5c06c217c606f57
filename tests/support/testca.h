// A test certificate authority made with the openssl command at test time: ca.pem, and for each
// named server NAME.pem and NAME.key signed by it with the given subject alternative names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/testutil.h"

namespace qbtest {

// servers: {name, "DNS:localhost,IP:127.0.0.1"}, ... Files land in `dir`.
inline void makeTestCA(const std::string& dir,
                       const std::vector<std::pair<std::string, std::string>>& servers) {
    auto req = [](std::vector<std::string> args) {
        std::vector<std::string> all = {"openssl", "req",      "-newkey",
                                        "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
        all.insert(all.end(), args.begin(), args.end());
        runChild(all);
    };
    req({"-x509", "-days", "2", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-subj",
         "/CN=Quillbox Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    for (const auto& [name, names] : servers) {
        std::string base = dir + "/" + name;
        req({"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
        writeFile(base + ".ext", "subjectAltName=" + names);
        runChild({"openssl", "x509", "-req", "-days", "2", "-in", base + ".csr", "-CA",
                  dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out",
                  base + ".pem", "-extfile", base + ".ext"});
    }
}

}  // namespace qbtest
