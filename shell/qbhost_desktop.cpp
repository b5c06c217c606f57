// Finds and maps the desktop module beside the program.
#include "shell/qbhost_desktop.h"

#include <cstring>

#include "platform/zrmodule.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

// Opens the module, looks up its entry by name, calls that for the table and checks the table
// before handing it out; each failure returns early with *out still null.
int qbhost_loadDesktop(const std::string& folder, const QBHostDesktopCalls** out) {
    *out = nullptr;
    const std::string path = folder + "/" QBHOST_DESKTOP_MODULE;
    zrmodule_s* module = nullptr;
    char why[512];
    int rc = zrmodule__open(path.c_str(), &module, why, sizeof why);
    // No module file is an expected case, so it returns before the error log below.
    if (rc == ZR_ENOFILE) return rc;
    if (rc != 0) {
        zrlog__print("QBSERVER", ZRLOG_ERROR, "The desktop layer %s does not load: %s\n",
                     path.c_str(), why);
        return rc;
    }
    void* entry = nullptr;
    rc = zrmodule__entry(module, QBHOST_DESKTOP_ENTRY, &entry);
    if (rc != 0) {
        zrlog__print("QBSERVER", ZRLOG_ERROR, "The desktop layer %s has no entry %s\n",
                     path.c_str(), QBHOST_DESKTOP_ENTRY);
        return rc;
    }
    // The lookup yields a bare void*, so the compiler cannot check this cast against the entry's
    // real signature.
    const QBHostDesktopCalls* calls = reinterpret_cast<const QBHostDesktopCalls* (*)()>(entry)();
    // Order matters: the call pointers are read only after the sizes match, which also catches a
    // layout changed under the same version string.
    if (!calls || !calls->version || strcmp(calls->version, QBHOST_VERSION) != 0 ||
        calls->setupSize != sizeof(QBHostDesktopSetup) ||
        calls->callsSize != sizeof(QBHostDesktopCalls) || !calls->open || !calls->show ||
        !calls->run || !calls->upgrade || !calls->close) {
        zrlog__print("QBSERVER", ZRLOG_ERROR,
                     "The desktop layer %s belongs to another version of qbhost\n", path.c_str());
        return ZR_EINVAL;
    }
    *out = calls;
    return 0;
}
