// kthelper's entry: "--install" and "--uninstall" manage its systemd unit, "--run" serves in the
// console until Ctrl+C, and no option serves as the service (SIGTERM stops it). Only arguments
// that begin with "--" or "/-" are looked at, and they must equal an option exactly.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/kthelper/kthelper.h"
#include "runtime/zrchild.h"
#include "runtime/zrsignal.h"

namespace {

// SIGTERM from the service manager (and Ctrl+C, Ctrl+Break in the console) stops the server.
void kthelper__serviceCtrlHandler(int) {
    kthelper__stop();
}

}  // namespace

int main(int argc, char** argv) {
    bool install = false, uninstall = false, run = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "--", 2) != 0 && strncmp(arg, "/-", 2) != 0) continue;
        const char* option = arg + 2;
        if (strcmp(option, "install") == 0) install = true;
        if (strcmp(option, "uninstall") == 0) uninstall = true;
        if (strcmp(option, "run") == 0) run = true;
    }
    char folder[4096] = "";
    zrchild__getProgramDir(folder, sizeof folder);
    KTHelperSettings settings;
    kthelper__initSettings(getenv(KTHELPER_ROOT_ENV), folder, &settings);
    if (install) {
        kthelper__installService(settings, (std::string(folder) + "/kthelper").c_str());
        return 0;
    }
    if (uninstall) {
        kthelper__uninstallService(settings);
        return 0;
    }
    zrsignal__install(SIGTERM, kthelper__serviceCtrlHandler);
    zrsignal__install(SIGINT, kthelper__serviceCtrlHandler);
    if (run) zrsignal__install(SIGQUIT, kthelper__serviceCtrlHandler);
    kthelper__serverThread(settings, run);
    return 0;
}
