// kthelper: the systemd unit that runs the helper as a service, written and enabled by
// --install, disabled and removed by --uninstall. Below a root (KTHELPER_ROOT) only the files
// and the offline enablement change: no running service manager is asked.
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/kthelper/kthelper.h"
#include "core/ktfork2.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTADM";

// The leading words are inserted back to front, which gives for example systemctl, --root=/image,
// enable, unit name; args is a copy for that reason. A nonzero result becomes ZR_EUNSPEC, and the
// number itself only reaches the log.
int systemctl(const KTHelperSettings& settings, std::vector<std::string> args) {
    if (!settings.root.empty()) args.insert(args.begin(), "--root=" + settings.root);
    args.insert(args.begin(), "systemctl");
    std::vector<const char*> argv;
    // argv borrows the strings in args, so args must not change from here until the run is over.
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int code = KTFork2__run(KTFORK2_RUN_STDOUT | KTFORK2_RUN_STDERR, argv.data(), nullptr);
    if (code != 0) zrlog__print(kTag, ZRLOG_ERROR, "systemctl %s: %d\n", args.back().c_str(), code);
    return code == 0 ? 0 : ZR_EUNSPEC;
}

// Without a root, a service manager must be running to take the unit.
bool managerRuns(const KTHelperSettings& settings) {
    KTFile_stat_s st{};
    // This directory exists only where systemd is the running init. With a root the stat is
    // skipped and the answer is true.
    return !settings.root.empty() || KTFile__stat("/run/systemd/system", &st) == 0;
}

// Writes beside the target and renames over it, so a reader finds the old unit or the new one, not
// a half-written file. O_TRUNC empties a .new file left by an interrupted run.
int writeWhole(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    int fd = KTFile__open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return fd;
    // The sync comes before the rename so that after a power loss the final name does not stand
    // for missing data.
    bool ok = KTFile__write(fd, text.data(), text.size()) == static_cast<int>(text.size()) &&
              KTFile__sync(fd) == 0;
    KTFile__close(fd);
    if (!ok || KTFile__rename(temporary.c_str(), path.c_str()) != 0) {
        KTFile__unlink(temporary.c_str());
        return ZR_EIO;
    }
    return 0;
}

// The empty marker that tells the installer a restart is needed.
void writeMarker(const KTHelperSettings& settings, const char* name) {
    std::string path = settings.installdir + "/" + name;
    int fd = KTFile__open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0)
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot write the marker %s: %d\n", path.c_str(), fd);
    KTFile__close(fd);
}

}  // namespace

std::string kthelper__unitText(const char* programPath) {
    return std::string(
               "[Unit]\n"
               "Description=KTHelper\n"
               "After=network.target\n"
               "\n"
               "[Service]\n"
               "Type=simple\n"
               "ExecStart=") +
           programPath +
           "\n"
           "Restart=no\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Each step runs only while rc is 0, so the first failure is the one returned, after the restart
// marker has been tried.
int kthelper__installService(const KTHelperSettings& settings, const char* programPath) {
    int rc = managerRuns(settings) ? 0 : ZR_ENOENT;
    if (rc != 0) zrlog__print(kTag, ZRLOG_ERROR, "No running service manager: not installed\n");
    std::string folder = settings.unitFile.substr(0, settings.unitFile.rfind('/'));
    if (rc == 0 && KTFile__mkdirs(folder.c_str(), 0755) != 0) rc = ZR_EIO;
    if (rc == 0) rc = writeWhole(settings.unitFile, kthelper__unitText(programPath));
    // The manager must read the new unit before it can enable and start it. Below a root there is
    // no reload and no --now.
    if (rc == 0 && settings.root.empty()) rc = systemctl(settings, {"daemon-reload"});
    if (rc == 0)
        rc = settings.root.empty() ? systemctl(settings, {"enable", "--now", KTHELPER_UNIT_NAME})
                                   : systemctl(settings, {"enable", KTHELPER_UNIT_NAME});
    if (rc != 0) writeMarker(settings, ".kthelper_install_reboot");
    return rc;
}

int kthelper__uninstallService(const KTHelperSettings& settings) {
    KTFile_stat_s st{};
    // No unit file means nothing to undo: 0 and no marker.
    if (KTFile__stat(settings.unitFile.c_str(), &st) != 0) return 0;
    int rc = managerRuns(settings) ? 0 : ZR_ENOENT;
    // Disabled while the unit file is still there, since systemctl works from it; if that fails
    // the file stays and a later uninstall can try again.
    if (rc == 0)
        rc = settings.root.empty() ? systemctl(settings, {"disable", "--now", KTHELPER_UNIT_NAME})
                                   : systemctl(settings, {"disable", KTHELPER_UNIT_NAME});
    if (rc == 0 && KTFile__unlink(settings.unitFile.c_str()) != 0) rc = ZR_EIO;
    if (rc == 0 && settings.root.empty()) rc = systemctl(settings, {"daemon-reload"});
    if (rc != 0) writeMarker(settings, ".kthelper_uninstall_reboot");
    return rc;
}
