// ktxcodepolicy: the pure half of the media-task policy: which media work (metadata extraction,
//   thumbnail) a changed catalogue file needs, given its facts and the media modes; the media
//   modes and their names; which queued media task a new request replaces, keeps or removes;
//   the version each kind of work is done at; and the media settings with their table and the
//   fill call the composition root uses.
// Threads: every function is pure (it reads its arguments only), any thread. The settings are a
//   plain value, copied by their holders.
// Ownership: texts are borrowed for the call; mode names are static.
// Errors: the functions answer flag words, modes and counts; a mode text that does not parse
//   counts as "always". The fill call answers 0, or -6 (ZR_EINVAL) for a null out.
// Why below the catalogue: the catalogue and the VFS name the task flags and ask these
//   decisions; the half bound to the background queue creates media tasks that read and write
//   catalogue records, so it lives in media above the catalogue (media/ktvfs_xcodebg.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/ktproperties.h"
#include "runtime/zrsettings.h"

// The media modes of "xcode.metadata", "xcode.thumbnail" and "xcode.stream".
enum KTVFSBGXcodeMode : int {
    KTVFSBGXCODE_MODE_NEVER = 0,
    KTVFSBGXCODE_MODE_ALWAYS = 1,
    KTVFSBGXCODE_MODE_IO = 2,
    KTVFSBGXCODE_MODE_REMOTE = 3,
};

// Task-request flags.
enum : uint32_t {
    KTVFSBGXCODE_USER = 0x100,          // user request: the user priorities, kept in the task
    KTVFSBGXCODE_REPLACE = 0x200,       // look at queued tasks of the file and replace matches
    KTVFSBGXCODE_REPRIORITY = 0x400,    // keep user-priority or running matches, replace others
    KTVFSBGXCODE_REMOVEALL = 0x800,     // remove every task of the file or VFS
    KTVFSBGXCODE_KEEP = 0x1000,         // every match stays unchanged
    KTVFSBGXCODE_METADATA = 0x2000,     // a metadata task is wanted
    KTVFSBGXCODE_THUMBNAIL = 0x4000,    // a thumbnail task is wanted
    KTVFSBGXCODE_RESTART = 0x10000000,  // with REPRIORITY or KEEP: a running match is replaced
};

// Class ids the media tasks answer, by which the queue's entries are told apart.
enum : uint32_t {
    KTTYPE_CID_KTVFSBGXCODETASK = 0x38032001u,       // any media or catalogue task
    KTTYPE_CID_KTVFSBGXCODEDATA = 0x38032002u,       // metadata
    KTTYPE_CID_KTVFSBGXCODETHUMBNAIL = 0x38032003u,  // thumbnail
    KTTYPE_CID_KTVFSBGXCODETRANSCODE = 0x38032004u,  // transcode
};

inline constexpr ZRSettingRow KTSETTINGS_MEDIA[] = {
    {"xcode.metadata", "always", "never, always, io or remote (first letter)",
     "whether changed audio, video and JPEG files get a metadata task"},
    {"xcode.thumbnail", "always", "never, always, io or remote (first letter)",
     "whether changed images and videos get a thumbnail task"},
    {"xcode.stream", "always", "never, always, io or remote (first letter)",
     "who may stream a video: never nobody, remote only callers outside the LAN, else anyone"},
    {"xcode.quality", "low", "low, medium or high, 20 characters",
     "the quality a video transcode asks for"},
    {"xcode2.targetbitrate", "384000", "bits per second, decimal",
     "the target bit rate the queue commands report and store"},
    {"xcode2.livehangms", "60000", "milliseconds, decimal",
     "a live transcode whose output has not changed for this long is killed"},
};

// The media settings, filled by the composition root (KTXcodePolicy__fillSettings) and handed to
// the media-task policy, its command faces and the transcode task; a change of one of
// KTSETTINGS_MEDIA re-applies them whole.
struct KTVFSBGXcodeSettings {
    int metadata = KTVFSBGXCODE_MODE_ALWAYS;   // "xcode.metadata"
    int thumbnail = KTVFSBGXCODE_MODE_ALWAYS;  // "xcode.thumbnail"
    int stream = KTVFSBGXCODE_MODE_ALWAYS;     // "xcode.stream"
    std::string quality = "low";               // "xcode.quality", at most 20 characters
    std::string targetBitrate = "384000";      // "xcode2.targetbitrate", at most 127 characters
};

// What the policy needs of one catalogue object. Times and stamps are ms since 1970; an absent
// stamp is 0, a stamp of -1 marks an attempt that began and never finished.
struct KTVFSBGXcodeFile {
    const char* id = nullptr;
    const char* name = nullptr;
    const char* mimeType = nullptr;
    int type = 0;  // 0 a plain file; anything else needs nothing
    int64_t size = 0;
    int64_t modified = 0;
    int64_t mdstamp = 0, tnstamp = 0, xcstamp = 0;
};

// The version each kind of media work is done at. A catalogue keeps the version each kind was
// last done at; at its open, a kind whose version here is higher has its stamps cleared once, so
// the policy asks for that work again on every file an earlier build already stamped. Raise a
// kind's version when a change makes what earlier builds left incomplete (a new parser, a better
// scaler). Kinds that share a stamp are redone together.
struct KTVFSBGXcodeWorkVersion {
    const char* kind;   // the name the catalogue keeps the version under
    const char* stamp;  // the record's stamp the work sets: "mdstamp" or "tnstamp"
    int version;        // 0 is what builds before this table did
};
inline constexpr KTVFSBGXcodeWorkVersion KTXCODE_WORK_VERSIONS[] = {
    {"metadata", "mdstamp", 1},   // 1: photo (EXIF), ID3 and MP4 tags are read
    {"thumbnail", "tnstamp", 1},  // 1: photos and cover pictures are scaled to JPEGs
    {"preview", "tnstamp", 1},
};

// The kinds of a queued task the matcher tells apart.
enum KTVFSBGXcodeKind : int {
    KTVFSBGXCODE_KIND_OTHER = 0,  // a catalogue task or another media task
    KTVFSBGXCODE_KIND_METADATA,
    KTVFSBGXCODE_KIND_THUMBNAIL,
    KTVFSBGXCODE_KIND_TRANSCODE,
};

// The matcher's state over one walk of the queue.
struct KTVFSBGXcodeMatch {
    const char* fileId = nullptr;  // for the log lines; null: the whole VFS
    uint32_t flags = 0;
    uint32_t priority = 0;  // the requested priority (0: each kind's user priority counts)
    int matches = 0;        // media tasks of this VFS (and file) seen
    uint32_t kept = 0;      // KTVFSBGXCODE_METADATA / _THUMBNAIL of matches left in place
};

// Fills *out from `store` (null: the defaults of KTSETTINGS_MEDIA); a missing setting keeps its
// default. Texts longer than their field are cut.
int KTXcodePolicy__fillSettings(KTProperties* store, KTVFSBGXcodeSettings* out);
// A stored mode text by its first letter: "i" io, "n" never, "r" remote, else (and null) always.
int KTXcodePolicy__parseMode(const char* text);
// "never", "always", "io", "remote"; null outside 0-3.
const char* KTXcodePolicy__modeName(int mode);
// The media work `file` needs: 0, KTVFSBGXCODE_METADATA, KTVFSBGXCODE_THUMBNAIL or both.
// Logs (tag "VFSDB", level 2) when a stamp of -1 holds back an automatic request.
int KTXcodePolicy__getAutoTaskFlags(const KTVFSBGXcodeFile& file, const KTVFSBGXcodeSettings& s);
// The stream mode folded: 0 never, 2 remote, 1 anything else.
int KTXcodePolicy__streamMode(int mode);
// Whether a queued media task of this VFS (and file, when the walk names one) is removed (1) or
// stays (0) for a request of m->flags; counts it and notes the kinds kept.
int KTXcodePolicy__matchTask(KTVFSBGXcodeMatch* m, KTVFSBGXcodeKind kind, int running,
                             uint32_t taskPriority);
// The priority a new task of `kind` gets: the user one with KTVFSBGXCODE_USER, else the
// automatic one; 0 for kinds without a task.
uint32_t KTXcodePolicy__taskPriority(KTVFSBGXcodeKind kind, uint32_t flags);
