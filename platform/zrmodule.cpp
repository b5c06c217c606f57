// Loadable modules over the dynamic linker.
#include "platform/zrmodule.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>

#include "runtime/zrerror.h"

namespace {

// Maps shared objects into the process and looks up their entry points, handing the linker's own
// handle out as a zrmodule_s. Reasons for a failed open pass through tell, which does nothing
// without a buffer and otherwise cuts the text to fit.
void tell(char* why, size_t whySize, const char* text) {
    if (why && whySize > 0) snprintf(why, whySize, "%s", text ? text : "");
}

}  // namespace

int zrmodule__open(const char* path, zrmodule_s** out, char* why, size_t whySize) {
    if (out) *out = nullptr;
    tell(why, whySize, "");
    if (!path || path[0] != '/' || !out) {
        tell(why, whySize, "not an absolute path");
        return ZR_EINVAL;
    }
    struct stat st;
    // Checked first because dlopen fails alike for a missing file and an unloadable one, while
    // callers get different codes.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        tell(why, whySize, "no such file");
        return ZR_ENOFILE;
    }
    // Local: the module's own symbols never stand in for the program's or another module's.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        tell(why, whySize, dlerror());
        return ZR_EINVAL;
    }
    *out = static_cast<zrmodule_s*>(handle);
    return 0;
}

int zrmodule__entry(zrmodule_s* module, const char* name, void** out) {
    if (out) *out = nullptr;
    if (!module || !name || !out) return ZR_EINVAL;
    dlerror();
    void* address = dlsym(module, name);
    // A symbol that resolves to a null address counts as absent too.
    if (!address) return ZR_ENOENT;
    *out = address;
    return 0;
}
