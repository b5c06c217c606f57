// ktremote, the real program: its options and their exit codes and texts, a failed connection
// when no engine runs, and every method of the engine's control RPC called on a real qbhost (with
// its engine, headless, against the cloud double) over the engine's pipe, ending with "shutdown".
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client/ktcore/ktcore_ctrlrpc.h"
#include "tests/companions/companions.h"
#include "tests/support/devicecloud.h"
#include "tests/support/qbhosthome.h"

namespace {

namespace fs = std::filesystem;

struct RemoteRun {
    int exitCode;
    std::string out;
    std::string err;
};

class KtremoteProgram : public ::testing::Test {
  protected:
    RemoteRun ktremote(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KTREMOTE_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        companions::Program p(argv, {"XDG_RUNTIME_DIR=" + (dir_ / "run")}, dir_ / "remote.out",
                              dir_ / "remote.err");
        int code = p.wait();
        return {code, qbtest::readFile(dir_ / "remote.out"), qbtest::readFile(dir_ / "remote.err")};
    }
    qbtest::TempDir dir_{"ktremote"};
};

TEST_F(KtremoteProgram, OptionsExitCodesAndTexts) {
    const std::string usage =
        "Usage:\n   ktctrl [flags] [method=<methodname> [<argname>=<argvalue> ... ]]\n";
    std::vector<std::string> tooMany;
    for (int i = 0; i < 65; ++i) tooMany.push_back("a" + std::to_string(i) + "=v");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string outPrefix;
        std::string errPrefix;
    } cases[] = {
        {"version", {"--version"}, 0, "WIN32 RARAZUV - 4.5.5.26\n", ""},
        {"numeric version", {"--ver"}, 0, "4.5.5.26\n", ""},
        {"sku", {"--sku"}, 0, "RARAZUV\n", ""},
        {"build date", {"--build-date"}, 0, "Feb 11 2015 15:07:09\n", ""},
        {"compiler", {"--compiler"}, 0, "GNU C++ ", ""},
        {"help", {"--help"}, 0, "", usage},
        {"-h", {"-h"}, 0, "", usage},
        {"-? and more", {"-?x"}, 0, "", usage},
        {"first option decides", {"--sku", "plainword"}, 0, "RARAZUV\n", ""},
        {"plain word",
         {"method=getStatus", "plainword"},
         1,
         "",
         "ERROR: Invalid Argument: 'plainword'\n" + usage},
        {"65 arguments", tooMany, 1, "", "ERROR: Too many arguments!\n"},
        {"no engine", {}, 1, "", "FAILED RPC Client Error: -"},
        {"ignored options", {"--xml", "--json", "--other"}, 1, "", "FAILED RPC Client Error: -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteRun r = ktremote(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out.rfind(c.outPrefix, 0), 0u) << r.out;
        EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << r.err;
        if (c.outPrefix.empty()) {
            EXPECT_EQ(r.out, "");
        }
        if (c.errPrefix.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// A real qbhost with its engine, as the engine's own program tests start it.
class KtremoteEngine : public KtremoteProgram {
  protected:
    void SetUp() override {
        qbtest::prepareQbhostHome(dir_, cloud_, "ktremotetest");
        qbhost_ = std::make_unique<companions::Program>(std::vector<std::string>{QBHOST_PROGRAM},
                                                        qbtest::qbhostEnvironment(dir_.path()),
                                                        dir_ / "qbhost.out");
    }
    std::string log() { return qbtest::readFile(dir_ / "data/Quillbox/qbhost.log"); }

    qbtest::DeviceCloud cloud_{dir_};
    std::unique_ptr<companions::Program> qbhost_;
};

TEST_F(KtremoteEngine, EveryControlMethodIsReachableAndShutdownEndsTheEngine) {
    RemoteRun status;
    ASSERT_TRUE(companions::waitUntil([&] {
        status = ktremote({});
        return status.err.empty();
    })) << status.err
        << log();
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out.rfind("getStatus = {\n  ", 0), 0u) << status.out;
    EXPECT_EQ(status.out.substr(status.out.size() - 3), "};\n") << status.out;

    struct Case {
        std::vector<std::string> args;
        std::string out;  // a part of the standard output
        std::string err;  // the start of the standard error
    } cases[] = {
        {{"method=getVersion"}, "getVersion = {\n  version = 'WIN32 RARAZUV - 4.5.5.26';\n", ""},
        {{"method=setDeviceName", "name=Den"}, "setDeviceName = {\n", ""},
        {{"method=getDeviceName"}, "= 'Den';\n", ""},
        {{"--svcurl", "http://xxjlxxjktcore/svc/ktremote", "method=addService", "name=Shared",
          "path=" + (dir_ / "shared")},
         "addService = {\n",
         ""},
        {{"method=listServices"}, "  services = {\n    service = {\n      deviceid = '", ""},
        {{"method=removeService", "serviceid=nope"}, "", "FAILED RPC: 802\nFAILED RPC: <"},
        {{"method=addService"}, "", "FAILED RPC: 600\n"},
        {{"method=noSuchMethod"}, "", "FAILED RPC: 602\n"},
        {{"--svcurl", "http://xxjlxxjktcore/svc/nothing"}, "", "FAILED RPC: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RemoteRun r = ktremote(c.args);
        // A fault of the engine is a failed call: exit 1, as a client-side error.
        EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
    // Every method of the table is reached: the engine answers each, never "unknown method"
    // (602). Required arguments get a value the engine refuses where one would change the
    // device's state (which restarts the engine); "shutdown" ends the run.
    for (const KTRPCMethod_s* m = KTCoreCtrlRPC__methods; m->name; ++m) {
        if (strcmp(m->name, "shutdown") == 0) continue;
        SCOPED_TRACE(m->name);
        std::vector<std::string> args = {std::string("method=") + m->name};
        for (const KTRPCArgument_s* a = m->arguments; a && a->name; ++a)
            if (a->flags & KTRPCARG_REQUIRED)
                args.push_back(std::string(a->name) +
                               (strcmp(a->name, "enabled") ? "=nope" : "=1"));
        RemoteRun r = ktremote(args);
        EXPECT_EQ(r.exitCode, r.err.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.err.find("FAILED RPC: 602"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Client Error"), std::string::npos) << r.err;
        if (r.err.empty()) {
            EXPECT_EQ(r.out.rfind(std::string(m->name) + " = {\n", 0), 0u) << r.out;
        }
    }
    RemoteRun shutdown = ktremote({"method=shutdown"});
    EXPECT_EQ(shutdown.exitCode, 0) << shutdown.err;
    EXPECT_EQ(qbhost_->wait(), 123) << log();
}

}  // namespace
