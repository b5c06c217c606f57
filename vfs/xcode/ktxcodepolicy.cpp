// The pure half of the media-task policy and the media settings.
#include "vfs/xcode/ktxcodepolicy.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "VFSDB";

bool startsWith(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// One row per kind: the flag that asks for it, the priorities, and the flag noted when kept.
struct KindRow {
    KTVFSBGXcodeKind kind;
    uint32_t wantedBy;  // besides KTVFSBGXCODE_KEEP, which considers every kind
    uint32_t userPriority, autoPriority;
    uint32_t noted;
};
// Each automatic priority is the user one plus 100000. The transcode row has no flag of its own,
// so only KTVFSBGXCODE_KEEP makes the matcher consider it, and keeping it notes nothing.
const KindRow kKinds[] = {
    {KTVFSBGXCODE_KIND_METADATA, KTVFSBGXCODE_METADATA, 700, 100700, KTVFSBGXCODE_METADATA},
    {KTVFSBGXCODE_KIND_THUMBNAIL, KTVFSBGXCODE_THUMBNAIL, 1000, 101000, KTVFSBGXCODE_THUMBNAIL},
    {KTVFSBGXCODE_KIND_TRANSCODE, 0, 5000, 105000, 0},
};

const KindRow* rowOf(KTVFSBGXcodeKind kind) {
    for (const KindRow& r : kKinds)
        if (r.kind == kind) return &r;
    return nullptr;
}

}  // namespace

int KTXcodePolicy__parseMode(const char* text) {
    // The test is case-sensitive: "never" gives never, but "Never" falls through to always.
    switch (text ? text[0] : '\0') {
        case 'i':
            return KTVFSBGXCODE_MODE_IO;
        case 'n':
            return KTVFSBGXCODE_MODE_NEVER;
        case 'r':
            return KTVFSBGXCODE_MODE_REMOTE;
        default:
            return KTVFSBGXCODE_MODE_ALWAYS;
    }
}

const char* KTXcodePolicy__modeName(int mode) {
    static const char* const kNames[] = {"never", "always", "io", "remote"};
    return mode >= 0 && mode <= 3 ? kNames[mode] : nullptr;
}

int KTXcodePolicy__getAutoTaskFlags(const KTVFSBGXcodeFile& f, const KTVFSBGXcodeSettings& s) {
    if (f.type != 0 || f.size <= 0 || !f.name || f.name[0] == '.') return 0;
    const char* mime = f.mimeType ? f.mimeType : "";
    const char* id = f.id ? f.id : "";
    int flags = 0;
    bool image = startsWith(mime, "image/"), video = startsWith(mime, "video/");
    // Work is due only when the file is newer than its stamp: modified 5000 with mdstamp 5000 asks
    // for nothing, with 4999 it asks again. A mdstamp of -1 gets no special treatment here, unlike
    // the thumbnail stamp below. The io and remote modes count like always.
    if (f.modified > f.mdstamp &&
        (strcmp(mime, "image/jpeg") == 0 || startsWith(mime, "audio/") || video) &&
        s.metadata != KTVFSBGXCODE_MODE_NEVER)
        flags |= KTVFSBGXCODE_METADATA;
    if (f.modified > f.tnstamp && (image || video)) {
        // This is tested before the mode, so the warning appears even when thumbnails are set to
        // never.
        if (f.tnstamp == -1)
            zrlog__print(kTag, ZRLOG_WARNING,
                         "[%s] DB is marked as trying TN, don't auto add task\n", id);
        else if (s.thumbnail != KTVFSBGXCODE_MODE_NEVER)
            flags |= KTVFSBGXCODE_THUMBNAIL;
    }
    // A transcode is never asked for automatically; a stuck attempt is only reported.
    if (video && f.xcstamp == -1 && f.modified > f.xcstamp)
        zrlog__print(kTag, ZRLOG_WARNING, "[%s] DB is marked as trying XC, don't auto add task\n",
                     id);
    return flags;
}

int KTXcodePolicy__streamMode(int mode) {
    if (mode == KTVFSBGXCODE_MODE_NEVER) return 0;
    if (mode == KTVFSBGXCODE_MODE_REMOTE) return 2;
    return 1;
}

uint32_t KTXcodePolicy__taskPriority(KTVFSBGXcodeKind kind, uint32_t flags) {
    const KindRow* r = rowOf(kind);
    if (!r) return 0;
    return (flags & KTVFSBGXCODE_USER) ? r->userPriority : r->autoPriority;
}

int KTXcodePolicy__matchTask(KTVFSBGXcodeMatch* m, KTVFSBGXcodeKind kind, int running,
                             uint32_t taskPriority) {
    // Counted before any decision, so tasks that stay and kinds without a row are included.
    ++m->matches;
    // Tested before the row lookup, so that kinds without a row are removed too.
    if (m->flags & KTVFSBGXCODE_REMOVEALL) return 1;
    const KindRow* r = rowOf(kind);
    if (!r || !(m->flags & (r->wantedBy | KTVFSBGXCODE_KEEP))) return 0;
    // KEEP is settled before REPRIORITY is looked at, so it prevails when both are set.
    if (m->flags & KTVFSBGXCODE_KEEP) {
        if (running && (m->flags & KTVFSBGXCODE_RESTART)) return 1;
        m->kept |= r->noted;
        return 0;
    }
    // A plain request replaces each wanted match, running or not.
    if (!(m->flags & KTVFSBGXCODE_REPRIORITY)) return 1;
    // A requested priority of 0 stands for the kind's user priority: a queued thumbnail task at
    // 1000 may stay, one at 101000 is replaced unless it is running.
    bool keepable = m->priority == taskPriority ||
                    (m->priority == 0 && taskPriority == r->userPriority) || running;
    if (!keepable) return 1;
    const char* id = m->fileId ? m->fileId : "";
    // RESTART overrides the keeping of a running task, even when its priority already equals the
    // requested one.
    if ((m->flags & KTVFSBGXCODE_RESTART) && running) {
        zrlog__print(kTag, ZRLOG_VERBOSE, " -- PRIORITIZATION CHANGE: '%s' 0x%x %d -> %d\n", id,
                     m->flags, (int)taskPriority, (int)m->priority);
        return 1;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, " -- PRIORITIZATION THE SAME: '%s' 0x%x\n", id, m->flags);
    m->kept |= r->noted;
    return 0;
}

namespace {

// The stored text of `name` into *text, cut to `room` - 1 characters; false when it is not set.
bool readSetting(KTProperties* store, const char* name, size_t room, std::string* text) {
    if (!store) return false;
    // The first call passes no buffer and only asks for the length, where a negative answer means
    // there is no value; the second fetches the text into a buffer with one byte more for the NUL.
    int length = store->getString(name, nullptr, 0);
    if (length < 0) return false;
    std::string value(size_t(length) + 1, '\0');
    if (store->getString(name, value.data(), int(value.size())) < 0) return false;
    // Trims the string to the text before its first NUL, so the terminator does not count towards
    // the length checked next.
    value.resize(strnlen(value.c_str(), value.size()));
    if (value.size() > room - 1) value.resize(room - 1);
    *text = std::move(value);
    return true;
}

}  // namespace

int KTXcodePolicy__fillSettings(KTProperties* store, KTVFSBGXcodeSettings* out) {
    if (!out) return ZR_EINVAL;
    // The values are gathered in a local that starts with the defaults and is moved to *out at the
    // end. The table below points into it, so it must stay in place until the loop is done.
    KTVFSBGXcodeSettings s;
    struct Mode {
        const char* name;
        int* slot;
    };
    const Mode modes[] = {{"xcode.metadata", &s.metadata},
                          {"xcode.thumbnail", &s.thumbnail},
                          {"xcode.stream", &s.stream}};
    std::string text;
    for (const Mode& m : modes)
        if (readSetting(store, m.name, 256, &text))
            *m.slot = KTXcodePolicy__parseMode(text.c_str());
    // The result can be ignored because a failed read leaves the default untouched. A setting
    // stored as empty text does replace it. The room of 21 leaves 20 characters.
    readSetting(store, "xcode.quality", 21, &s.quality);
    readSetting(store, "xcode2.targetbitrate", 128, &s.targetBitrate);
    *out = std::move(s);
    return 0;
}
