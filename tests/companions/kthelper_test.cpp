// kthelper, the real program under a root folder the test makes (KTHELPER_ROOT): its method
// table and argument checks over its pipe; the pipe's peer check against callers of another uid;
// the feature pack, fetched from a loopback server, that runs only when its digest and signature
// hold; initTunnel in a user and network namespace giving a real TUN interface its address; the
// systemd unit installed and removed twice over, and accepted by systemd-analyze. Every child
// the helper starts is a program of its own, never a shell.
#include "client/kthelper/kthelper.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/zrtun.h"
#include "tests/companions/companions.h"
#include "tests/support/childpeer.h"
#include "tests/support/devicecloud.h"
#include "tests/support/netns.h"
#include "tests/support/otheruser.h"
#include "tests/support/qbhosthome.h"
#include "tests/support/rpcforms.h"

namespace {

namespace fs = std::filesystem;

const char kInstalled[] = "installed";

// A file server on loopback for the feature pack: serves `folder` and prints its port.
const char kFileServer[] =
    "import http.server,os,sys\n"
    "os.chdir(sys.argv[1])\n"
    "class H(http.server.SimpleHTTPRequestHandler):\n"
    "    def log_message(self,*a): pass\n"
    "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),H)\n"
    "print(s.server_address[1],flush=True)\n"
    "s.serve_forever()\n";

class KthelperRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "etc/quillbox/SOFTWARE/Quillbox");
        fs::create_directories(root_ / "install");
        settings_["installdir"] = root_ / "install";
    }
    // Writes the settings and starts the helper in the console; waits until it answers.
    void start(bool traced = false) {
        std::string text;
        for (const auto& [name, value] : settings_) text += name + "=" + value + "\n";
        qbtest::writeFile(root_ / "etc/quillbox/SOFTWARE/Quillbox/kthelper.key", text);
        std::vector<std::string> argv = {KTHELPER_PROGRAM, "--run"};
        if (traced) argv = companions::straced(root_ / "trace", argv);
        traced_ = traced;
        helper_.reset();
        helper_ = std::make_unique<companions::Program>(
            argv, std::vector<std::string>{std::string(KTHELPER_ROOT_ENV "=") + root_.path()},
            root_ / "out");
        ASSERT_TRUE(companions::kthelperAnswers(socketPath())) << output();
    }
    std::string socketPath() { return root_ / "run/quillbox/" KTHELPER_PIPE_NAME; }
    std::string call(const std::string& method, const std::string& query = "") {
        return qbtest::pipeGet(socketPath(),
                               "/svc/kthelper/json/" + method + (query.empty() ? "" : "?" + query));
    }
    // The helper's console, also after it ended (until the next start).
    std::string output() { return qbtest::readFile(root_ / "out"); }
    // kthelper writes its log through a writer thread: a line may come after the answer.
    bool outputHas(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (output().find(text) != std::string::npos) return true;
            zrtime__sleep(20);
        }
        return false;
    }
    // The fault code of an answer, 0 for a success, -1 for no answer.
    static int fault(const std::string& answer) {
        if (answer.empty()) return -1;
        size_t at = answer.find("\"ecode\"");
        if (at == std::string::npos) return 0;
        at = answer.find_first_of("0123456789", at + 7);
        return at == std::string::npos ? -1 : atoi(answer.c_str() + at);
    }
    // getVersion over the pipe from a forked child that became uid and gid 65534 (holding
    // `extraGroup` as a supplementary group when not 0): the whole answer, "" when refused.
    std::string callAsNobody(gid_t extraGroup) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
        const std::string path = socketPath();
        const std::string request =
            "GET /svc/kthelper/json/getVersion HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        pid_t pid = fork();
        if (pid == 0) {
            // Only system calls from here on: the parent may run other threads.
            close(fds[0]);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            int fd = -1;
            if (setgroups(extraGroup ? 1 : 0, &extraGroup) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0 || (fd = socket(AF_UNIX, SOCK_STREAM, 0)) < 0 ||
                connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                write(fd, request.data(), request.size()) != ssize_t(request.size()))
                _exit(1);
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                if (write(fds[1], buffer, size_t(n)) != n) break;
            _exit(0);
        }
        close(fds[1]);
        std::string answer;
        char buffer[4096];
        pollfd p{fds[0], POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 60000) == 1 && (n = read(fds[0], buffer, sizeof buffer)) > 0)
            answer.append(buffer, size_t(n));
        close(fds[0]);
        if (pid > 0) waitpid(pid, nullptr, 0);
        return answer;
    }
    void stop() {
        if (!helper_) return;
        if (!traced_ || !helper_->signalTraced(SIGTERM)) helper_->signal(SIGTERM);
        EXPECT_EQ(helper_->wait(), 0) << output();
        helper_.reset();
    }

    qbtest::TempDir root_{"kthelper"};
    std::map<std::string, std::string> settings_;
    std::unique_ptr<companions::Program> helper_;
    bool traced_ = false;
};

TEST_F(KthelperRoot, MethodsAndTheirArgumentChecks) {
    settings_["pipegroup"] = "";
    start();
    const std::string version = call("getVersion");
    for (const char* field : {"\"version\":\"WIN32 RARAZUV - 4.5.5.26\"", "\"vernum\":\"4.5.5.26\"",
                              "\"builddate\":\"Feb 11 2015 15:07:09\"", "\"swsku\":\"RARAZUV\""})
        EXPECT_NE(version.find(field), std::string::npos) << field << " in " << version;
    struct Case {
        const char* method;
        std::string query;
        int fault;
    } cases[] = {
        {"initTunnel", "", 600},
        {"initTunnel", "ifname=lo&ipaddr=10.1.2.3&nmask=255.255.255.0", 600},
        {"initTunnel", "ifname=no-such-if0", 600},
        {"initTunnel", "ifname=..%2Fetc&ipaddr=10.1.2.3&nmask=255.255.255.0", 600},
        {"initTunnel", "ifname=qb0%20x%22y", 600},
        {"downloadFeaturePack", "", 600},
        {"downloadFeaturePack", "installdir=%2Ftmp", 600},
        {"downloadFeaturePack", "installdir=" + rpctest::percent(root_ / "install/.."), 600},
        {"noSuchMethod", "", 602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + "?" + c.query);
        EXPECT_EQ(fault(call(c.method, c.query)), c.fault);
    }
    EXPECT_EQ(output().find("Downloading feature set"), std::string::npos) << output();
    struct stat st {};
    ASSERT_EQ(stat(socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "no group of that name: the helper's user alone";
    stop();
    EXPECT_NE(output().find("KTHelper: Stop admin service"), std::string::npos) << output();
}

// The pipe admits root, the helper's own user and members of the configured group; a caller of
// another uid outside it is refused, also when it can reach the socket file.
TEST_F(KthelperRoot, CallersOfAnotherUidAreAdmittedOnlyThroughTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    group* nogroup = getgrnam("nogroup");
    if (nogroup == nullptr) GTEST_SKIP() << "no group 'nogroup' here";
    const gid_t outside = 4242;  // a group no user belongs to
    ASSERT_EQ(getgrgid(outside), nullptr);
    fs::permissions(root_.path(), fs::perms::others_exec, fs::perm_options::add);
    struct Case {
        const char* name;
        std::string group;
        gid_t callerExtraGroup;  // reaches the 0750 folder and the 0660 socket; 0: none
        bool admitted;
        bool refusedByPeerCheck;  // else the socket file's permissions keep the caller out
    } cases[] = {
        {"member of the group", "nogroup", 0, true, false},
        {"reaches the socket, not a member", std::to_string(outside), outside, false, true},
        {"no group configured", "", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_["pipegroup"] = c.group;
        start();
        fs::permissions(root_ / "run", fs::perms::others_exec, fs::perm_options::add);
        const std::string answer = callAsNobody(c.callerExtraGroup);
        if (c.admitted)
            EXPECT_NE(answer.find("\"vernum\":\"4.5.5.26\""), std::string::npos) << answer;
        else
            EXPECT_EQ(answer, "");
        EXPECT_EQ(call("getVersion").rfind("HTTP/1.1 200 OK", 0), 0u) << "the helper's own user";
        const char* refusal = "refused pipe peer uid 65534";
        if (c.refusedByPeerCheck)
            EXPECT_TRUE(companions::waitUntil([&] {
                return output().find(refusal) != std::string::npos;
            })) << output();
        else
            EXPECT_EQ(output().find(refusal), std::string::npos) << output();
        stop();
    }
}

// ---- the feature pack

struct PackCase {
    const char* name;
    const char* keyType;    // the signer's key: "EC" or "ED25519"
    bool signedByOtherKey;  // signed, but not by the configured key
    bool signsOtherBytes;   // the signature is over other content
    bool pinWrongDigest;    // "featurepacksha256" set to another digest
    bool pinRightDigest;    // "featurepacksha256" set to the pack's digest
    bool servePack;
    bool serveSignature;
    bool runs;
    const char* logLine;
};

class KthelperFeaturePack : public KthelperRoot, public ::testing::WithParamInterface<PackCase> {
  protected:
    void makeKey(const std::string& name, const char* type) {
        std::vector<std::string> gen = {"openssl", "genpkey", "-algorithm", type};
        if (std::string(type) == "EC")
            gen.insert(gen.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
        gen.insert(gen.end(), {"-out", keys_ / (name + ".key")});
        qbtest::runChild(gen);
        qbtest::runChild({"openssl", "pkey", "-in", keys_ / (name + ".key"), "-pubout", "-out",
                          keys_ / (name + ".pem")});
    }
    void sign(const std::string& key, const char* type, const std::string& file,
              const std::string& out) {
        if (std::string(type) == "ED25519")
            qbtest::runChild({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                              keys_ / (key + ".key"), "-in", file, "-out", out});
        else
            qbtest::runChild(
                {"openssl", "dgst", "-sha256", "-sign", keys_ / (key + ".key"), "-out", out, file});
    }
    static std::string sha256(const std::string& file) {
        std::string out = qbtest::runChild({"openssl", "dgst", "-sha256", "-r", file});
        return out.substr(0, 64);
    }

    qbtest::TempDir keys_{"ktkeys"};
};

TEST_P(KthelperFeaturePack, RunsOnlyWhenDigestAndSignatureHold) {
    const PackCase& c = GetParam();
    const std::string www = keys_ / "www";
    fs::create_directories(www + "/svc/upgrade");
    const std::string pack = www + "/svc/upgrade/xj_qbpc_featurepack.exe";
    const std::string other = keys_ / "other";
    qbtest::writeFile(pack,
                      "#!/usr/bin/python3\nimport sys\n"
                      "open(sys.argv[1] + '/installed', 'w').write(' '.join(sys.argv[1:]))\n");
    qbtest::writeFile(other, "#!/usr/bin/python3\nprint('not the pack')\n");
    makeKey("trusted", c.keyType);
    makeKey("stranger", c.keyType);
    sign(c.signedByOtherKey ? "stranger" : "trusted", c.keyType, c.signsOtherBytes ? other : pack,
         pack + ".sig");
    if (c.pinWrongDigest) settings_["featurepacksha256"] = sha256(other);
    if (c.pinRightDigest) settings_["featurepacksha256"] = sha256(pack);
    if (!c.servePack) fs::remove(pack);
    if (!c.serveSignature) fs::remove(pack + ".sig");
    fs::create_directories(root_ / "etc/quillbox");
    fs::copy_file(keys_ / "trusted.pem", root_ / "etc/quillbox/featurepack.pem");

    qbtest::ChildPeer server({"python3", "-u", "-c", kFileServer, www});
    settings_["upgradeurl"] = "http://127.0.0.1:" + std::to_string(server.port()) +
                              "/svc/upgrade/xj_qbpc_featurepack.exe";
    const bool traced = companions::straceWorks();
    start(traced);
    EXPECT_EQ(
        fault(call("downloadFeaturePack", "installdir=" + rpctest::percent(root_ / "install"))), 0);
    ASSERT_TRUE(companions::waitUntil([&] {
        const std::string out = output();
        for (const char* end :
             {"Install successful", "Install failure", "Verification failed", "Download failed"})
            if (out.find(end) != std::string::npos) return true;
        return false;
    })) << output();
    EXPECT_NE(output().find(c.logLine), std::string::npos) << output();
    EXPECT_EQ(output().find("Downloading to: ") != std::string::npos, c.servePack) << output();
    const std::string installed = root_ / (std::string("install/") + kInstalled);
    EXPECT_EQ(fs::exists(installed), c.runs) << output();
    if (c.runs) {
        EXPECT_EQ(qbtest::readFile(installed), root_ / "install");
    }
    // Nothing stays in the private download folder, and no one else may enter it.
    if (fs::exists(root_ / "var/cache/kthelper")) {
        // The download is removed just after its outcome is logged.
        companions::waitUntil([&] { return fs::is_empty(root_ / "var/cache/kthelper"); });
        EXPECT_TRUE(fs::is_empty(root_ / "var/cache/kthelper"));
        EXPECT_EQ(fs::status(root_ / "var/cache/kthelper").permissions() & fs::perms::all,
                  fs::perms::owner_all);
    }
    stop();
    if (traced) {
        for (const std::string& program : companions::startedPrograms(root_ / "trace"))
            EXPECT_FALSE(companions::isShell(program)) << program;
    }
}

const PackCase kPackCases[] = {
    {"SignedPackRuns", "EC", false, false, false, false, true, true, true, "Install successful"},
    {"Ed25519SignedPackRuns", "ED25519", false, false, false, false, true, true, true,
     "Install successful"},
    {"PinnedDigestAndSignatureRun", "EC", false, false, false, true, true, true, true,
     "Install successful"},
    {"WrongPinnedDigestNeverRuns", "EC", false, false, true, false, true, true, false,
     "Verification failed: SHA-256 "},
    {"SignatureOfOtherBytesNeverRuns", "EC", false, true, false, false, true, true, false,
     "Verification failed: the signature does not hold"},
    {"SignatureOfAnotherKeyNeverRuns", "ED25519", true, false, false, false, true, true, false,
     "Verification failed: the signature does not hold"},
    {"MissingSignatureNeverRuns", "EC", false, false, false, false, true, false, false,
     "Verification failed: no signature (404)"},
    {"MissingPackWritesNothing", "EC", false, false, false, false, false, true, false,
     "Response from server 404 ["},
};
INSTANTIATE_TEST_SUITE_P(Cases, KthelperFeaturePack, ::testing::ValuesIn(kPackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the systemd unit

TEST_F(KthelperRoot, UnitInstallAndUninstallAreIdempotent) {
    if (system("systemctl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemctl is not installed";
    const std::string unit = root_ / "etc/systemd/system/kthelper.service";
    const std::string wants = root_ / "etc/systemd/system/multi-user.target.wants/kthelper.service";
    qbtest::writeFile(root_ / "etc/quillbox/SOFTWARE/Quillbox/kthelper.key",
                      "installdir=" + (root_ / "install") + "\n");
    auto run = [&](const char* option) {
        companions::Program p({KTHELPER_PROGRAM, option},
                              {std::string(KTHELPER_ROOT_ENV "=") + root_.path()}, root_ / "out");
        EXPECT_EQ(p.wait(), 0) << option << ": " << p.output();
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        run("--install");
        EXPECT_EQ(
            qbtest::readFile(unit),
            kthelper__unitText((fs::path(KTHELPER_PROGRAM).parent_path() / "kthelper").c_str()));
        EXPECT_TRUE(fs::is_symlink(wants));
    }
    if (system("systemd-analyze --version >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "systemd-analyze is missing beside systemctl";
    } else {
        std::string verify = qbtest::runChild({"systemd-analyze", "verify", unit});
        EXPECT_EQ(verify, "");
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        run("--uninstall");
        EXPECT_FALSE(fs::exists(unit));
        EXPECT_FALSE(fs::is_symlink(wants));
    }
    EXPECT_FALSE(fs::exists(root_ / "install/.kthelper_install_reboot"));
    EXPECT_FALSE(fs::exists(root_ / "install/.kthelper_uninstall_reboot"));
}

// An installed helper, started as the service manager starts its unit (root, the unit's command
// line, a clean environment, "/" as the working folder), is reached over its one pipe by the
// clients of an ordinary user: ktremote's call and qbhost's feature pack request. The machine's
// folders are staged below a root of the test's own, for the helper and its clients alike.
TEST_F(KthelperRoot, OrdinaryUsersClientsReachTheInstalledService) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the service runs as root and its clients as another user";
    group* nogroup = getgrnam("nogroup");
    if (nogroup == nullptr || nogroup->gr_gid != qbtest::kOtherUid)
        GTEST_SKIP() << "no group 'nogroup' of gid 65534 here";
    // The staged root stands in for "/": it and its "run" are open to everyone, as they are.
    fs::permissions(root_.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms(0755));
    const std::string staged = std::string(KTHELPER_ROOT_ENV "=") + root_.path();
    std::vector<std::string> sanitizers;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || strncmp(*e, "UBSAN_OPTIONS=", 14) == 0)
            sanitizers.push_back(*e);
    // The user's home, with qbhost's settings: the cloud double is served as root.
    qbtest::TempDir home("qbuser");
    qbtest::DeviceCloud cloud(home);
    qbtest::prepareQbhostHome(home, cloud, "kthelperuser");
    settings_["installdir"] = home / "bin";
    settings_["pipegroup"] = "nogroup";
    settings_["upgradeurl"] = "http://127.0.0.1:9/svc/upgrade/pack";
    std::string text;
    for (const auto& [name, value] : settings_) text += name + "=" + value + "\n";
    qbtest::writeFile(root_ / "etc/quillbox/SOFTWARE/Quillbox/kthelper.key", text);

    {
        companions::Program install({KTHELPER_PROGRAM, "--install"}, {staged},
                                    root_ / "install.out");
        install.wait();
    }
    const std::string unit = qbtest::readFile(root_ / "etc/systemd/system/" KTHELPER_UNIT_NAME);
    const size_t at = unit.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << unit;
    const size_t from = at + 11;
    std::vector<std::string> argv = {
        "env", "-i", "-C", "/", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", staged};
    argv.insert(argv.end(), sanitizers.begin(), sanitizers.end());
    argv.push_back(unit.substr(from, unit.find('\n', from) - from));
    companions::Program service(argv, {}, root_ / "out");
    ASSERT_TRUE(companions::kthelperAnswers(socketPath())) << output();

    // The user's programs: their own folders, the staged root, nothing else of ours.
    qbtest::runChild({"chown", "-R", "65534:65534", home.path()});
    fs::permissions(home.path(), fs::perms::others_exec, fs::perm_options::add);
    auto asUser = [&](std::vector<std::string> command) {
        std::vector<std::string> argv = {
            "setpriv", "--reuid=65534",      "--regid=65534", "--clear-groups", "env",
            "-i",      "PATH=/usr/bin:/bin", staged};
        for (const std::string& e : qbtest::qbhostEnvironment(home.path())) argv.push_back(e);
        argv.insert(argv.end(), sanitizers.begin(), sanitizers.end());
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    };
    {
        companions::Program remote(
            asUser({KTREMOTE_PROGRAM, "--svcurl",
                    "http://xxjl" KTHELPER_PIPE_NAME KTHELPER_RPC_PATH, "method=getVersion"}),
            {}, root_ / "remote.out");
        EXPECT_EQ(remote.wait(), 0) << remote.output();
        EXPECT_NE(remote.output().find("version = 'WIN32 RARAZUV - 4.5.5.26';"), std::string::npos)
            << remote.output();
    }
    companions::Program qbhost(asUser({QBHOST_PROGRAM}), {}, home / "qbhost.out");
    // A service has no console: what it did is in its log.
    const std::string log = root_ / "var/log/kthelper.log";
    EXPECT_TRUE(companions::waitUntil([&] {
        return qbtest::readFile(log).find("SOAP(downloadFeaturePack)\" 200") != std::string::npos;
    })) << qbtest::readFile(log)
        << qbtest::readFile(home / "data/Quillbox/qbhost.log");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << output();
}

// ---- the tunnel interface, in a namespace of the test's own

const char kNamespaceEnv[] = "QB_KTHELPER_NAMESPACE";

// The IPv4 address and prefix of an interface, "" when it has none.
std::string addressOf(const char* ifname) {
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || strcmp(a->ifa_name, ifname))
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        found = std::string(text) + "/" + std::to_string(__builtin_popcount(mask));
    }
    freeifaddrs(list);
    return found;
}

// Runs inside the namespace made by KthelperTunnel.InitTunnelAddressesATunInterface only.
TEST_F(KthelperRoot, DISABLED_InsideTheNamespace) {
    if (!getenv(kNamespaceEnv)) GTEST_SKIP() << "runs only inside the test's network namespace";
    zrtun_s* tun = nullptr;
    if (zrtun__open(&tun, "qbtun0") != 0) GTEST_SKIP() << "the kernel refuses a TUN interface here";
    const bool traced = companions::straceWorks();
    start(traced);
    struct Case {
        const char* query;
        int fault;
        const char* exitCode;  // the answer's exitCode, null: none
    } cases[] = {
        {"ifname=qbtun0&ipaddr=10.66.0.300&nmask=255.255.255.0", 600, nullptr},
        {"ifname=qbtun0&ipaddr=10.66.0.1&nmask=255.0.255.0", 600, nullptr},
        {"ifname=qbtun0&ipaddr=10.66.0.1&nmask=mask", 600, nullptr},
        {"ifname=lo&ipaddr=10.66.0.1&nmask=255.255.255.0", 600, nullptr},
        {"ifname=qbtun0", 0, nullptr},
        {"ifname=qbtun0&ipaddr=10.66.0.1&nmask=255.255.255.0", 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string answer = call("initTunnel", c.query);
        EXPECT_EQ(fault(answer), c.fault) << answer;
        if (c.exitCode) {
            EXPECT_NE(answer.find(std::string("\"exitCode\":\"") + c.exitCode + "\""),
                      std::string::npos)
                << answer;
        } else {
            EXPECT_EQ(answer.find("exitCode"), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(addressOf("qbtun0"), "10.66.0.1/24");
    EXPECT_EQ(addressOf("lo").find("10.66."), std::string::npos);
    EXPECT_TRUE(outputHas("initTunnel: 'qbtun0' ipaddr('10.66.0.1') netmask('255.255.255.0')"))
        << output();
    EXPECT_TRUE(outputHas("initTunnel: 'qbtun0' [UPDATE]")) << output();
    stop();
    if (traced) {
        std::vector<std::string> started = companions::startedPrograms(root_ / "trace");
        size_t ip = 0;
        for (const std::string& program : started) {
            EXPECT_FALSE(companions::isShell(program)) << program;
            if (program.size() >= 3 && program.compare(program.size() - 3, 3, "/ip") == 0) ++ip;
        }
        EXPECT_EQ(ip, 2u) << "address and link, for the one full call";
    }
    zrtun__close(tun);
}

TEST(KthelperTunnel, InitTunnelAddressesATunInterface) {
    qbtest::NamespaceRun run =
        qbtest::runInNetNamespace(kNamespaceEnv, "KthelperRoot.DISABLED_InsideTheNamespace");
    if (run.skipped) GTEST_SKIP() << run.why;
    EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace
