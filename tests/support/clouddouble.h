// Test helper: runs a program of the cloud-service double (tests/fixtures/cloud/) as a child
//   process on a loopback port of its own choosing, for tests of the node's cloud connection.
// The program's side: it listens on port 0 of 127.0.0.1, writes the port it got as the first line
//   of its standard output, and serves until it receives SIGTERM.
// Threads and ownership as ChildPeer: the child lives as long as the object.
#pragma once

#include <string>
#include <vector>

#include "tests/support/childpeer.h"

namespace qbtest {

class CloudDouble : public ChildPeer {
  public:
    // Starts `python3 tests/fixtures/cloud/<program> <args...>`; port() is 0 (and the test has
    // failed) when it could not start or wrote no port.
    explicit CloudDouble(const std::string& program, const std::vector<std::string>& args = {})
        : ChildPeer(argv(program, args)) {}

  private:
    static std::vector<std::string> argv(const std::string& program,
                                         const std::vector<std::string>& args) {
        std::vector<std::string> all = {"python3", "-u", fixturePath("cloud/" + program)};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

}  // namespace qbtest
