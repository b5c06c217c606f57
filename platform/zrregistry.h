// zrregistry: the file-backed registry that stands in for the Windows one: keys of a hive
//   (HKCU, HKLM) hold named text values, one file per key of name=value lines.
// Threads: every call may come from any thread and from several processes at once; a writer
//   holds an exclusive lock on the key's lock file for its read-modify-write. Calls block on
//   file I/O.
// Ownership: zrregkey__open hands out a key the caller closes with zrregkey__close.
// Errors: 0 or a length on success; -3 (ZR_ENOENT) a missing key or value, -6 (ZR_EINVAL) a bad
//   hive, key path or name, -12 (ZR_ENOSPC) a value that does not fit the caller's buffer (or a
//   full disk on writing), -8 (ZR_EIO) a key file that cannot be read or written (the old file
//   stays as it was), -17 (ZR_EACCES) no permission.
// Why escapes and atomic replacement: names and values come from outside (device names, paths);
//   "\\", CR, LF (and "=" in names) are stored escaped so that no text can add a value, and the
//   file is replaced by rename after fsync so that a crash leaves the old or the new file.
#pragma once

#include <cstddef>

enum zrreg_hive_e {
    ZRREG_HKCU = 1,  // ${XDG_CONFIG_HOME:-~/.config}/quillbox/
    ZRREG_HKLM = 2,  // /etc/quillbox/
};

struct zrregkey_s;

// Replaces a hive's root folder (null: back to the default). For tests and installs. 0 or
// -6 (ZR_EINVAL).
int zrreg__setRoot(int hive, const char* folder);
// The hive's root folder with its trailing '/'. 0, -6 (ZR_EINVAL) for a bad hive, -12 (ZR_ENOSPC)
// when it does not fit.
int zrreg__getRoot(int hive, char* buf, size_t size);

// Opens the key at `path` ("SOFTWARE\Quillbox\ktcore"; '\' or '/' separate components; empty, "."
// and ".." components are refused with -6 (ZR_EINVAL)). With `create` the key's folders are made
// (0700) and a missing key is opened empty; without it a missing key answers -3 (ZR_ENOENT). *out
// is null after a failure.
int zrregkey__open(zrregkey_s** out, int hive, const char* path, int create);
// Null is a harmless no-op.
void zrregkey__close(zrregkey_s* key);

// Copies the value (UTF-8) with its terminator into buf and answers its length in bytes; a null buf
// only measures. -3 (ZR_ENOENT) when not set, -12 (ZR_ENOSPC) when buf is smaller than length + 1
// (buf then holds an empty text).
int zrregkey__getValue(zrregkey_s* key, const char* name, char* buf, size_t size);
// Sets the value (creating the key file, mode 0600). 0, or -8 (ZR_EIO)/-17 (ZR_EACCES) and nothing
// changed.
int zrregkey__setValue(zrregkey_s* key, const char* name, const char* value);
// Removes the value. 0, -3 (ZR_ENOENT) when it was not set.
int zrregkey__deleteValue(zrregkey_s* key, const char* name);
