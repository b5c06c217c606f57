// zrdatadir: the per-user data folder that holds logs, the device key, the certificate and the
//   file maps: ${XDG_DATA_HOME:-$HOME/.local/share}/Quillbox/.
// Threads: any thread; the folder is created on demand and concurrent callers agree on it.
// Ownership: the caller owns the buffer; nothing is kept.
// Errors: 0 on success; -6 (ZR_EINVAL) no buffer; -12 (ZR_ENOSPC) the buffer cannot hold the whole
//   path (never cut); -3 (ZR_ENOENT) neither XDG_DATA_HOME nor a home folder is known; a mapped
//   errno (-17 (ZR_EACCES), -12 (ZR_ENOSPC), ...) when a folder cannot be created.
// Why one helper: every module that keeps per-user files must agree on one place and one mode
//   (0700), so the secrets in it are never readable by other users.
#pragma once

#include <cstddef>

// Writes the folder's path, ending in '/', to buffer and creates it (mode 0700, missing parents
// too) when absent. An existing folder keeps its mode. A relative XDG_DATA_HOME is ignored, as
// the XDG rules say. On failure the buffer holds an empty text when size allows.
int zrsys__getDataDir(char* buffer, size_t size);
