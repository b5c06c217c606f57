// The media-task policy.
#include "media/ktvfs_xcodebg.h"

#include <cstring>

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

int KTVFSBGXcode::parseMode(const char* text) {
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

const char* KTVFSBGXcode::modeName(int mode) {
    static const char* const kNames[] = {"never", "always", "io", "remote"};
    return mode >= 0 && mode <= 3 ? kNames[mode] : nullptr;
}

int KTVFSBGXcode::getAutoTaskFlags(const KTVFSBGXcodeFile& f, const KTVFSBGXcodeSettings& s) {
    if (f.type != 0 || f.size <= 0 || !f.name || f.name[0] == '.') return 0;
    const char* mime = f.mimeType ? f.mimeType : "";
    const char* id = f.id ? f.id : "";
    int flags = 0;
    bool image = startsWith(mime, "image/"), video = startsWith(mime, "video/");
    if (f.modified > f.mdstamp &&
        (strcmp(mime, "image/jpeg") == 0 || startsWith(mime, "audio/") || video) &&
        parseMode(s.metadata) != KTVFSBGXCODE_MODE_NEVER)
        flags |= KTVFSBGXCODE_METADATA;
    if (f.modified > f.tnstamp && (image || video)) {
        if (f.tnstamp == -1)
            zrlog__print(kTag, ZRLOG_WARNING,
                         "[%s] DB is marked as trying TN, don't auto add task\n", id);
        else if (parseMode(s.thumbnail) != KTVFSBGXCODE_MODE_NEVER)
            flags |= KTVFSBGXCODE_THUMBNAIL;
    }
    // A transcode is never asked for automatically; a stuck attempt is only reported.
    if (video && f.xcstamp == -1 && f.modified > f.xcstamp)
        zrlog__print(kTag, ZRLOG_WARNING, "[%s] DB is marked as trying XC, don't auto add task\n",
                     id);
    return flags;
}

int KTVFSBGXcode::getStreamMode(const char* setting) {
    int mode = parseMode(setting);
    if (mode == KTVFSBGXCODE_MODE_NEVER) return 0;
    if (mode == KTVFSBGXCODE_MODE_REMOTE) return 2;
    return 1;
}

uint32_t KTVFSBGXcode::taskPriority(KTVFSBGXcodeKind kind, uint32_t flags) {
    const KindRow* r = rowOf(kind);
    if (!r) return 0;
    return (flags & KTVFSBGXCODE_USER) ? r->userPriority : r->autoPriority;
}

int KTVFSBGXcode::matchTask(KTVFSBGXcodeMatch* m, KTVFSBGXcodeKind kind, int running,
                            uint32_t taskPriority) {
    ++m->matches;
    if (m->flags & KTVFSBGXCODE_REMOVEALL) return 1;
    const KindRow* r = rowOf(kind);
    if (!r || !(m->flags & (r->wantedBy | KTVFSBGXCODE_KEEP))) return 0;
    if (m->flags & KTVFSBGXCODE_KEEP) {
        if (running && (m->flags & KTVFSBGXCODE_RESTART)) return 1;
        m->kept |= r->noted;
        return 0;
    }
    if (!(m->flags & KTVFSBGXCODE_REPRIORITY)) return 1;
    bool keepable = m->priority == taskPriority ||
                    (m->priority == 0 && taskPriority == r->userPriority) || running;
    if (!keepable) return 1;
    const char* id = m->fileId ? m->fileId : "";
    if ((m->flags & KTVFSBGXCODE_RESTART) && running) {
        zrlog__print(kTag, ZRLOG_VERBOSE, " -- PRIORITIZATION CHANGE: '%s' 0x%x %d -> %d\n", id,
                     m->flags, (int)taskPriority, (int)m->priority);
        return 1;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE, " -- PRIORITIZATION THE SAME: '%s' 0x%x\n", id, m->flags);
    m->kept |= r->noted;
    return 0;
}
