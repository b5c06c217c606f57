// ktsysfp: the system fingerprint (log tag "SYSFP"): 28 characters, the Base64 of the SHA-1 of
//   "uuid:productid:model:manufacturer:name:serial" built from the machine's identity values
//   (platform/zrsysid), with "(null)" for each value the machine does not give. It stays the same
//   across reinstalls of the program, so the cloud service hands the PC the same device id.
// Threads: any thread (the start-up thread, the sign-in thread, the UI thread); the process-wide
//   cache and the settings are guarded by one mutex.
// Ownership: callers own the buffers; nothing is handed out.
// Errors: -6 (ZR_EINVAL) a null buffer or size 0; -12 (ZR_ENOSPC) a buffer below 29 bytes
//   for the computed value. A machine without identity values is no error.
// Why a cache that keeps its first value: a fingerprint that changes during a run (a DMI file
//   becoming readable) must not change the identity the engine already registered with.
#pragma once

#include <cstddef>
#include <string>

// Filled by the composition root from the property store.
struct KTSysFPSettings {
    std::string sysfp;  // forces the fingerprint (31 characters at most; longer is cut)
};

// Replaces the settings. The cache keeps its value.
void KTSysFP__setSettings(const KTSysFPSettings& settings);

// Computes the fingerprint into buffer (29 bytes hold it). 0, -6 (ZR_EINVAL), -12 (ZR_ENOSPC).
int KTSysFP__compute(char* buffer, size_t size);

// Computes the fingerprint; the first success fills the process-wide cache (a forced sysfp
// replaces the cache each time), and a later different value is logged and ignored. Copies the
// cache (cut to size) into buffer whenever it is not empty, and answers the computation's status:
// callers treat a negative answer as failure even when the buffer holds a forced value.
int KTSysFP__get(char* buffer, size_t size);

// Test hooks: read the identity files below `root` (null: the real system); empty the cache.
void KTSysFP__TEST_setRoot(const char* root);
void KTSysFP__TEST_clearCache();
