// ktvfs_xcodebgsettings: the stored texts of the three media modes, as the composition root hands
//   them to the media-task policy and to the catalogue that asks it.
// Threads: a plain value; copied by its holders.
// Ownership: the texts are borrowed from the settings store's values for the holder's lifetime.
// Why apart: the catalogue keeps these settings, while the policy's own header builds on the
//   catalogue's hooks face; this header lets both include it without a cycle.
#pragma once

// The stored texts of the mode settings (filled by the composition root); null when absent.
struct KTVFSBGXcodeSettings {
    const char* metadata = nullptr;   // "xcode.metadata"
    const char* thumbnail = nullptr;  // "xcode.thumbnail"
    const char* stream = nullptr;     // "xcode.stream"
};
