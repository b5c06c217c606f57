// A file server over the TCP and HTTP servers, for side-by-side runs against other servers
// (bench/http_vs_nginx.sh). Usage: http_bench_server PORT ROOT [THREADS]. Serves ROOT/<name>
// for GET and HEAD of "/<name>" (one path component) until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "net/kthttpserver.h"
#include "net/kttcpserver.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"

namespace {

class FileHandler : public KTObjImpl<IKTHTTPServerHandler> {
  public:
    explicit FileHandler(std::string root) : root_(std::move(root)) {}
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int check(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt*) override { return 0; }
    int handle(IKTHTTPServerClientExt*, IKTHTTPServerRequestExt* rq,
               IKTHTTPServerResponseExt* rs) override {
        if (rq->getMethod() != KTHTTP_GET && rq->getMethod() != KTHTTP_HEAD) {
            rs->setStatus(405, nullptr);
            return 0;
        }
        std::string name = rq->getPath() + 1;
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            rs->setStatus(404, nullptr);
            return 0;
        }
        int fd = open((root_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            rs->setStatus(404, nullptr);
            return 0;
        }
        rs->setHeader("Content-Length", std::to_string(st.st_size).c_str());
        rs->setHeader("Content-Type", "application/octet-stream");
        int64_t n = KTHTTPServer__sendFile(rs, fd, 0, st.st_size);
        close(fd);
        return n == st.st_size ? 0 : ZR_EIO;
    }

  private:
    std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT ROOT [THREADS]\n", argv[0]);
        return 2;
    }
    zrlog__setLevel(ZRLOG_ERROR);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::promise<zrem_s*> ready;
    std::thread loop([&ready] {
        zrem_s* m = nullptr;
        zrem__new(&m, 2048, "generic");
        ready.set_value(m);
        zrem__run(m);
        zrem__destroy(m);
    });
    zrem_s* em = ready.get_future().get();
    zrtp_s* pool = nullptr;
    zrtp__new(&pool, "BENCH", argc > 3 ? atoi(argv[3]) : 16, -1);
    IKTTCPServerExt* tcp = nullptr;
    KTTCPServer__new(&tcp, em, pool, "BENCH", 1024, 60000);
    IKTHTTPServerExt* http = nullptr;
    KTHTTPServer__new(&http);
    http->setAccessLogLevel(ZRLOG_DEBUG5);
    auto* handler = new FileHandler(argv[2]);
    http->registerHandler("/", handler);
    tcp->addFactory(http, 0);
    zrsockaddr_s a{};
    int n = ZRSOCKADDR_LEN;
    std::string addr = std::string("127.0.0.1:") + argv[1];
    zrsocket_strtoaddr(addr.c_str(), &a, &n);
    if (tcp->addListener(&a, n, 1024) != 0) {
        fprintf(stderr, "cannot listen on %s\n", addr.c_str());
        return 1;
    }
    tcp->start();
    int sig = 0;
    sigwait(&set, &sig);
    tcp->stop();
    zrtp__shutdown(pool, 1);
    zrem__stop(em, 0);
    loop.join();
    tcp->dnref();
    http->dnref();
    handler->dnref();
    return 0;
}
