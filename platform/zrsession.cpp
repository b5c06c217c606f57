// The desktop session: elevation, the desktop user, the display, starting as the user.
#include "platform/zrsession.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Looks up the account behind an elevated process and starts programs under a chosen account. The
// uid and gid from zrsession__findDesktopUser are in the form zrsession__startAs takes; that one
// forks twice and learns of a failed start through a pipe. Nothing is kept between calls.
const char* const kTag = "ZRSESSION";

bool parseUid(const char* text, uid_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // strtoul skips leading blanks and accepts a sign, so the first character must be a digit:
    // "1000" passes, "-1" and " 1000" do not, and "1000x" fails because end stops at the x.
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' || v > 0x7fffffffUL)
        return false;
    *out = static_cast<uid_t>(v);
    return true;
}

}  // namespace

bool zrsession__isElevated() {
    return geteuid() == 0;
}

int zrsession__findDesktopUser(uid_t* uid, gid_t* gid) {
    if (!uid || !gid) return ZR_EINVAL;
    for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
        uid_t candidate;
        if (!parseUid(getenv(var), &candidate) || candidate == 0) continue;
        struct passwd pw, *found = nullptr;
        char buf[4096];
        // An unknown uid answers 0 with found still null, so both are tested; the loop then tries
        // the next variable.
        if (getpwuid_r(candidate, &pw, buf, sizeof(buf), &found) != 0 || !found) continue;
        *uid = candidate;
        *gid = found->pw_gid;
        return 0;
    }
    return ZR_ENOENT;
}

bool zrsession__hasDisplay() {
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

int zrsession__startAs(const char* const* argv, uid_t uid, gid_t gid) {
    if (!argv || !argv[0] || argv[0][0] != '/') return ZR_EINVAL;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) != 0 || !found) return ZR_ENOENT;
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::string home = std::string("HOME=") + found->pw_dir;
    std::string user = std::string("USER=") + found->pw_name;
    std::string logname = std::string("LOGNAME=") + found->pw_name;
    gid_t groups[256];
    int ngroups = 256;
    // With more than 256 groups the call fails; the count 0 then makes setgroups clear the list
    // instead of keeping this process's own groups.
    if (getgrouplist(found->pw_name, gid, groups, &ngroups) < 0) ngroups = 0;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return zrerror__fromErrno(errno);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        return zrerror__fromErrno(err);
    }
    if (pid == 0) {
        // A middle process that ends at once: the program is nobody's child and leaves no zombie.
        close(report[0]);
        setsid();
        if (fork() != 0) _exit(0);
        int err = 0;
        // Groups and gid change first because setuid gives up the right to change them. The final
        // setuid(0) must fail: if root can be regained, the program is not started.
        if (setgroups(static_cast<size_t>(ngroups), groups) != 0 || setgid(gid) != 0 ||
            setuid(uid) != 0 || (uid != 0 && setuid(0) == 0)) {
            err = errno ? errno : EPERM;
        } else {
            putenv(const_cast<char*>(home.c_str()));
            putenv(const_cast<char*>(user.c_str()));
            putenv(const_cast<char*>(logname.c_str()));
            execv(argv[0], const_cast<char* const*>(argv));
            err = errno;
        }
        (void)!write(report[1], &err, sizeof(err));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // While the parent holds a write end, the read below can never see end of file. A successful
    // exec closes the child's end (O_CLOEXEC) and read gives 0; a failed step sends its errno.
    close(report[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = read(report[0], &childErr, sizeof(childErr));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof(childErr))) {
        zrlog__print(kTag, ZRLOG_ERROR, "cannot start '%s' as uid %u: %s\n", argv[0],
                     static_cast<unsigned>(uid), strerror(childErr));
        return ZR_EUNSPEC;
    }
    return 0;
}
