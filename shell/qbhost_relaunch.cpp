// The non-elevated relaunch.
#include "shell/qbhost_relaunch.h"

#include "platform/zrsession.h"
#include "runtime/zrchild.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {
const char* const kTag = "QBSERVER";
}

// The checks run in order of precedence. Without elevation the default plan stands, a plain child,
// and the other facts are ignored. When both the user and the display are missing, the missing
// user is reported.
QBRelaunchPlan qbhost_planRelaunch(bool elevated, bool userFound, uid_t uid, gid_t gid,
                                   bool display) {
    QBRelaunchPlan plan;
    if (!elevated) return plan;
    if (!userFound) {
        plan.answer = QBHOST_RELAUNCH_NO_USER;
    } else if (!display) {
        plan.answer = QBHOST_RELAUNCH_NO_SHELL;
    } else {
        plan.asUser = true;
        plan.uid = uid;
        plan.gid = gid;
    }
    return plan;
}

int qbhost_runNonElevated(const char* applicationPath, const char* commandLine) {
    if (!applicationPath || applicationPath[0] != '/' || commandLine) return ZR_EINVAL;
    uid_t uid = 0;
    gid_t gid = 0;
    bool elevated = zrsession__isElevated();
    // The user lookup runs only when elevated. If it is skipped or fails, uid and gid are of no
    // consequence, since the plan copies them only when userFound is true.
    bool userFound = elevated && zrsession__findDesktopUser(&uid, &gid) == 0;
    QBRelaunchPlan plan =
        qbhost_planRelaunch(elevated, userFound, uid, gid, zrsession__hasDisplay());
    const char* argv[] = {applicationPath, nullptr};
    if (plan.answer != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Relaunch as the desktop user not possible: %d\n",
                     plan.answer);
        return plan.answer;
    }
    // Not elevated means the current identity is already the right one, so an ordinary spawn
    // follows.
    if (plan.asUser) return zrsession__startAs(argv, plan.uid, plan.gid);
    int pid = 0;
    int fds[3];
    return zrchild__spawn(argv, 0, &pid, fds);
}
