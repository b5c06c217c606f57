// One import of a local folder into a service of another node (bench/import_vs_curl.sh runs it
// beside curl -T): the import task with its counting and copying walks, each file created with
// "createFile" and sent with a PUT over the process's connection pool.
// Usage: import_bench API_URL DEVICE_ID SERVICE_ID FOLDER_ID SOURCE_FOLDER [FLAGS] [VERSION]
// Prints "SECONDS FILES ERRORS".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/xjimport/xjclienttaskimport.h"
#include "net/kthttpconnpool.h"

namespace {

class Services : public IXJImportServices {
  public:
    Services(std::string api, std::string version)
        : api_(std::move(api)), version_(std::move(version)) {}
    std::string getServiceVersion(const char*, const char*) override { return version_; }
    std::string getAPIURL(const char*, const char*) override { return api_; }
    int64_t getSpace(const char*, const char*) override { return 1LL << 60; }
    void useSpace(const char*, const char*, int64_t) override {}
    void updateService(const char*, const char*) override {}
    std::string getValtoken() override { return "bench"; }

  private:
    std::string api_, version_;
};

class NoVFS : public IXJImportVFSOpener {
  public:
    int openVFS(const char*, const char*, const char*, IKTVFS** out) override {
        *out = nullptr;
        return -3;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr,
                "usage: %s API_URL DEVICE_ID SERVICE_ID FOLDER_ID SOURCE_FOLDER [FLAGS] "
                "[VERSION]\n",
                argv[0]);
        return 2;
    }
    const unsigned flags = argc > 6 ? unsigned(strtoul(argv[6], nullptr, 0)) : 0x1;
    Services services(argv[1], argc > 7 ? argv[7] : "3.1.0.0");
    NoVFS opener;
    KTRef<KTHTTPConnPool> pool;
    if (KTHTTPConnPool__new(pool.put(), nullptr, -1, 64) == 0)
        KTHTTPConnPool__setInstance(pool.get());

    KTRef<XJClientTaskReference> source;
    XJClientTaskReference::create(source.put(), nullptr, "bench", nullptr, 0);
    KTRef<KTURL> folder;
    KTURL__newFromPath(folder.put(), argv[5]);
    source->appendURI(folder.get());
    KTRef<KTQBURI> dest;
    KTQBURI__newForFile(dest.put(), argv[2], argv[3], argv[4]);
    KTRef<XJClientImportTask> task;
    XJClientImportTask::create(task.put(), nullptr, XJTASK_USER, flags, source.get(), dest.get(),
                               XJClientTaskSettings{}, XJImportSettings{}, &services, &opener);

    const auto start = std::chrono::steady_clock::now();
    task->runTask("bench");
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.3f %d %d\n", secs, task->getCurrentFileIndex(), task->getErrorCount());
    KTHTTPConnPool__setInstance(nullptr);
    return task->getErrorCount() == 0 ? 0 : 1;
}
