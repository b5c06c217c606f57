// A file server over the TCP and HTTP servers, for side-by-side runs against other servers
// (bench/http_vs_nginx.sh). Usage: http_bench_server PORT ROOT [THREADS [LOOPS [BACKEND]]]: pool
// threads and event loops (default: the number of cores each), the loops' backend ("epoll" by
// default). Serves ROOT/<name> for GET and HEAD of "/<name>" (one path component) until SIGINT or
// SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "net/kthttpserver.h"
#include "net/kttcpserver.h"
#include "runtime/zrerror.h"
#include "runtime/zrevent.h"
#include "runtime/zrlog.h"
#include "runtime/zrthreadpool.h"

namespace {

// Open files kept between requests. An entry is served only while a stat of its path still
// shows the same file (device, inode, size, change time), so a replaced or rewritten file is
// opened afresh: one stat per request instead of open, fstat and close.
class OpenFileCache {
  public:
    struct File {
        int fd = -1;
        struct stat st {};
        ~File() {
            if (fd >= 0) close(fd);
        }
    };
    std::shared_ptr<File> get(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = files_.find(path);
            if (it != files_.end() && same(it->second->st, st)) return it->second;
        }
        auto f = std::make_shared<File>();
        f->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f->fd < 0 || fstat(f->fd, &f->st) != 0) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (files_.size() > 1024) files_.clear();
        files_[path] = f;
        return f;
    }

  private:
    static bool same(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<File>> files_;
};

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
        std::shared_ptr<OpenFileCache::File> f = cache_.get(root_ + "/" + name);
        if (!f) {
            rs->setStatus(404, nullptr);
            return 0;
        }
        rs->setHeader("Content-Length", std::to_string(f->st.st_size).c_str());
        rs->setHeader("Content-Type", "application/octet-stream");
        int64_t n = KTHTTPServer__sendFile(rs, f->fd, 0, f->st.st_size);
        return n == f->st.st_size ? 0 : ZR_EIO;
    }

  private:
    std::string root_;
    OpenFileCache cache_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT ROOT [THREADS]\n", argv[0]);
        return 2;
    }
    zrlog__setLevel(getenv("QB_BENCH_LOG") ? atoi(getenv("QB_BENCH_LOG")) : ZRLOG_ERROR);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    zrtp_s* pool = nullptr;
    // About one pool thread per core: more only queue on the same locks.
    int threads = argc > 3 ? atoi(argv[3]) : int(std::thread::hardware_concurrency());
    if (threads < 2) threads = 2;
    zrtp__new(&pool, "BENCH", threads, -1);
    IKTTCPServerExt* tcp = nullptr;
    KTTCPServerSettings tcpSettings;
    tcpSettings.clientCount = 1024;
    tcpSettings.eventLoops = argc > 4 ? atoi(argv[4]) : 0;
    tcpSettings.lowHandler = argc > 5 ? argv[5] : "epoll";
    if (KTTCPServer__newWithSettings(&tcp, pool, "BENCH", &tcpSettings) != 0) {
        fprintf(stderr, "cannot start the event loops\n");
        return 1;
    }
    IKTHTTPServerExt* http = nullptr;
    KTHTTPServerSettings settings;
    settings.maxWaitingThreads = threads / 2;
    KTHTTPServer__new(&http, &settings);
    http->setAccessLogLevel(ZRLOG_DEBUG5);
    auto* handler = new FileHandler(argv[2]);
    // It never waits on anything but the page cache: its requests are served on the loops.
    http->registerLoopHandler("/", handler);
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
    tcp->dnref();
    http->dnref();
    handler->dnref();
    return 0;
}
