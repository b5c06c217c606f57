// zrmodule: a shared object of this program's own, mapped into the process only when a caller
//   needs it, and the entry points it exports.
// Threads: any thread; the dynamic linker serialises opens.
// Ownership: an opened module stays mapped until the process ends; there is no close. A layer
//   that registers types, atexit hooks and threads (a desktop toolkit) cannot be unmapped
//   safely, and the one caller opens it once.
// Errors: 0 on success, else -20 (ZR_ENOFILE) no file at the path; -6 (ZR_EINVAL) a bad
//   argument, or a file that is no loadable module for this program (not a shared object,
//   another architecture, a symbol it needs that the program lacks); -3 (ZR_ENOENT) the module
//   has no such entry. The dynamic linker's reason goes to `why`.
// Why every symbol is bound at the open: a module built against another version of the program
//   fails there, with its reason, instead of in the middle of a call.
#pragma once

#include <cstddef>

struct zrmodule_s;

// Maps the shared object at `path` (absolute). On failure *out is null and `why` (when given)
// holds the reason, cut to whySize.
int zrmodule__open(const char* path, zrmodule_s** out, char* why = nullptr, size_t whySize = 0);
// The address of the entry `name` of an opened module in *out (null after a failure): 0, -6
// (ZR_EINVAL), -3 (ZR_ENOENT).
int zrmodule__entry(zrmodule_s* module, const char* name, void** out);
