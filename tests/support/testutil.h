// Shared helpers of the test programs: temporary folders, small files, child programs as
// independent references (python3, openssl), hex text.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qbtest {

// A fresh folder under /tmp, removed with everything in it (permissions restored first) when
// the object goes.
class TempDir {
  public:
    explicit TempDir(const char* prefix = "qbtest") {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        const char* made = mkdtemp(buf.data());
        EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
        path_ = made ? made : "";
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // Tests take permissions away from folders; give them back so the removal can enter.
        for (auto it = fs::recursive_directory_iterator(
                 path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
        if (ec) ADD_FAILURE() << "cleanup of " << path_ << ": " << ec.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// A file under tests/fixtures/ ("cloud/pktm.py"): the build names the tests folder.
inline std::string fixturePath(const std::string& relative) {
    return std::string(QB_TESTS_DIR) + "/fixtures/" + relative;
}

inline void writeFile(const std::string& path, const std::string& body = "x") {
    std::ofstream(path, std::ios::binary) << body;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Threads of this process whose name (as `ps -L` shows it) is `name`.
inline int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        n += std::getline(comm, line) && line == name;
    }
    return n;
}

// threadsNamed(name) once it is `count`, else what it is after a minute (the bound only keeps a
// broken build from hanging). The count read at once may be on its way: a thread names itself
// once it runs, and one that ended leaves /proc/self/task a moment after its join has returned.
inline int threadsNamedOnceAt(const std::string& name, int count) {
    int n = threadsNamed(name);
    for (int i = 0; i < 6000 && n != count; ++i) {
        usleep(10000);
        n = threadsNamed(name);
    }
    return n;
}

// The command line of an independent archive reader (unzip, 7z, bsdtar) in a UTF-8 locale:
// under an account without one (the POSIX locale) they refuse or mangle names beyond ASCII.
inline std::vector<std::string> inUtf8Locale(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8"});
    return argv;
}

// Runs a program found on PATH with `input` on its stdin; answers its stdout. A program that
// cannot start or exits non-zero fails the current test.
inline std::string runChild(const std::vector<std::string>& args, const std::string& input = "") {
    char path[] = "/tmp/qbtest_stdin_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    close(fd);
    EXPECT_EQ(rc, 0) << args[0] << " could not be started";
    std::string output;
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) output.append(buf, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    EXPECT_TRUE(rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed";
    return output;
}

// The first IPv4 address of this host that is not a loopback address, or "": a server listening
// there sees callers from it as peers outside loopback.
inline std::string outsideAddress() {
    std::istringstream words(runChild({"hostname", "-I"}));
    std::string word;
    while (words >> word)
        if (word.find('.') != std::string::npos && word.rfind("127.", 0) != 0) return word;
    return "";
}

// python3 -c script with input on stdin; answers stdout split into lines.
inline std::vector<std::string> runPython(const std::string& script, const std::string& input) {
    std::vector<std::string> lines;
    std::istringstream in(runChild({"python3", "-c", script}, input));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One HTTP exchange over the AF_UNIX socket at `path` ("GET <target>", the connection closed
// after it): the whole answer, "" when nobody answered or the connection was refused.
inline std::string pipeGet(const std::string& path, const std::string& target) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
        }
    }
    close(fd);
    return answer;
}

inline std::string toHex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.size());
}

}  // namespace qbtest
