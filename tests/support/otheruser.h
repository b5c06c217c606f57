// A loopback TCP client of another local user: a forked child that becomes uid 65534 (nobody)
// before it makes its socket, connects to 127.0.0.1:port, sends a request and hands back what
// the server answered. Only root can switch users: tests skip without it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qbtest {

constexpr unsigned kOtherUid = 65534;

inline bool canActAsOtherUser() {
    return geteuid() == 0;
}

class OtherUserConnection {
  public:
    // Connects as the other user and sends `request` (may be empty). connected() tells whether
    // the connection was made; the child holds it until the server closes it or the object goes.
    OtherUserConnection(int port, const std::string& request) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent may run other threads.
            close(fds[0]);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char buffer[4096];
            int fd = -1;
            if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0 ||
                (fd = socket(AF_INET, SOCK_STREAM, 0)) < 0 ||
                connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                write(fds[1], "c", 1) != 1)
                _exit(1);
            if (!request.empty() &&
                write(fd, request.data(), request.size()) != ssize_t(request.size()))
                _exit(1);
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                if (write(fds[1], buffer, size_t(n)) != n) break;
            _exit(0);
        }
        close(fds[1]);
        out_ = fds[0];
        char c = 0;
        connected_ = pid_ > 0 && waitReadable() && read(out_, &c, 1) == 1 && c == 'c';
    }
    ~OtherUserConnection() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool connected() const { return connected_; }
    // Everything the server sent until it closed the connection (bounded: "" after 60 s).
    std::string answer() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while (waitReadable() && (n = read(out_, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(n));
        return text;
    }

  private:
    bool waitReadable() {
        pollfd p{out_, POLLIN, 0};
        return poll(&p, 1, 60000) == 1;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool connected_ = false;
};

}  // namespace qbtest
