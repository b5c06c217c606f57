// The media-task policy.
#include "media/ktvfs_xcodebg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

const char kApiTag[] = "XCBG";
const char kNoInternal[] =
    "VFS doesn't support IKTVFSInternal interface!  Metadata may not work in all cases!\n";

bool isDigits(const char* text, size_t maxLength) {
    size_t n = text ? strlen(text) : 0;
    if (n == 0 || n > maxLength) return false;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

int KTVFSBGXcode::createAPI(KTProperties* store, const KTVFSBGXcodeSettings& settings,
                            KTVFSBGXcodeAPI** out) {
    if (!out) return ZR_EINVAL;
    auto* api = new KTVFSBGXcodeAPI();
    api->store_ = KTRef<KTProperties>::retain(store);
    api->reloadModes(nullptr, settings);
    api->subscribe();
    *out = api;
    return 0;
}

void KTVFSBGXcodeAPI::subscribe() {
    if (KTEvent__subscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, this, 0) == 0) subscribed_ = true;
}

int KTVFSBGXcodeAPI::shutdown() {
    if (subscribed_.exchange(false)) KTEvent__unsubscribe(&KTEVENT_TOPIC_PROPERTY_CHANGED, this);
    return 0;
}

int KTVFSBGXcodeAPI::onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) {
    if (!domain || !value || !store_ ||
        strcmp(domain->getString(), KTEVENT_TOPIC_PROPERTY_CHANGED.getString()) != 0)
        return 0;
    KTRef<IKTStr> name;
    if (name.query(value, KTTYPE_IID_IKTSTR) != 0 || !name->getString() ||
        strncmp(name->getString(), "xcode.", 6) != 0)
        return 0;
    char text[256];
    KTVFSBGXcodeSettings settings;
    bool known = store_->getString(name->getString(), text, sizeof text) >= 0;
    settings.metadata = settings.thumbnail = settings.stream = known ? text : nullptr;
    reloadModes(name->getString(), settings);
    return 0;
}

int KTVFSBGXcodeAPI::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTVFSBACKGROUNDQUEUEAPIHOOKS)
        return KTObj__answer(static_cast<IKTVFSBackgroundQueueAPIHooks*>(this), out);
    return ZR_ENOENT;
}

void KTVFSBGXcodeAPI::reloadModes(const char* name, const KTVFSBGXcodeSettings& s) {
    if (!name || strcmp(name, "xcode.metadata") == 0)
        metadata_ = KTVFSBGXcode::parseMode(s.metadata);
    if (!name || strcmp(name, "xcode.thumbnail") == 0)
        thumbnail_ = KTVFSBGXcode::parseMode(s.thumbnail);
    if (!name || strcmp(name, "xcode.stream") == 0) stream_ = KTVFSBGXcode::parseMode(s.stream);
}

int KTVFSBGXcodeAPI::noInternal() {
    zrlog__print(kApiTag, ZRLOG_WARNING, kNoInternal);
    return KTVFSBGXCODE_FAULT_NOINTERNAL;
}

int KTVFSBGXcodeAPI::queueScan() {
    return noInternal();
}

int KTVFSBGXcodeAPI::dropQueuedWork() {
    return noInternal();
}

int KTVFSBGXcodeAPI::addFileWork(const char*, const char*, const char*, uint32_t) {
    // Without a VFS no file can be looked up.
    return KTVFSBGXCODE_FAULT_NOFILE;
}

int KTVFSBGXcodeAPI::removeFileWork(const char*, const char*, const char* taskType) {
    // "sync" removes the file's tasks of this VFS: without a VFS there are none.
    return strcmp(taskType, "sync") == 0 ? 0 : KTVFSBGXCODE_FAULT_NOFILE;
}

int KTVFSBGXcodeAPI::getMode(IKTRPCEnvelope*, IKTRPCEnvelope* result) {
    zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- GET BG MODE --\n");
    result->setString("metadata", KTVFSBGXcode::modeName(metadata_));
    result->setString("thumbnail", KTVFSBGXcode::modeName(thumbnail_));
    result->setString("stream", KTVFSBGXcode::modeName(stream_));
    if (store_) {
        char rate[128];
        if (store_->getString("xcode2.targetbitrate", rate, sizeof rate) < 0)
            strcpy(rate, "384000");
        result->setString("targetbitrate", rate);
    }
    return 0;
}

int KTVFSBGXcodeAPI::setMode(IKTRPCEnvelope* args) {
    const char* taskType = args->getArgument("tasktype");
    const char* value = args->getArgument("value");
    int rc = KTVFSBGXCODE_FAULT_ARGUMENT;
    if (taskType && value) {
        zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- SET BG MODE [%s] -> [%s] --\n", taskType, value);
        int mode;
        switch (value[0]) {
            case 'a':
                mode = KTVFSBGXCODE_MODE_ALWAYS;
                break;
            case 'i':
                mode = KTVFSBGXCODE_MODE_IO;
                break;
            case 'n':
                mode = KTVFSBGXCODE_MODE_NEVER;
                break;
            case 'r':
                mode = KTVFSBGXCODE_MODE_REMOTE;
                break;
            default:
                return KTVFSBGXCODE_FAULT_ARGUMENT;
        }
        struct Held {
            std::atomic<int>* slot;
            const char* setting;
            unsigned classId;
        };
        const Held held[] = {{&metadata_, "xcode.metadata", KTTYPE_CID_KTVFSBGXCODEDATA},
                             {&stream_, "xcode.stream", KTTYPE_CID_KTVFSBGXCODETRANSCODE},
                             {&thumbnail_, "xcode.thumbnail", KTTYPE_CID_KTVFSBGXCODETHUMBNAIL}};
        int index = taskType[0] == 'm' ? 0 : taskType[0] == 's' ? 1 : taskType[0] == 't' ? 2 : -1;
        if (index >= 0) {
            const Held& h = held[index];
            // Back from "never": files passed over meanwhile are found by a catalogue scan.
            if (*h.slot == KTVFSBGXCODE_MODE_NEVER && mode != KTVFSBGXCODE_MODE_NEVER)
                queueScan();
            else if (*h.slot != KTVFSBGXCODE_MODE_NEVER && mode == KTVFSBGXCODE_MODE_NEVER)
                dropKind(h.classId);
            *h.slot = mode;
            if (store_) store_->setString(h.setting, KTVFSBGXcode::modeName(mode));
            rc = 0;
        }
    }
    if (const char* rate = args->getArgument("targetbitrate"); rate && store_) {
        // The store is shared by the whole process: only a plain number goes into it.
        if (!isDigits(rate, 10)) {
            zrlog__print(kApiTag, ZRLOG_WARNING, "Refused target bit rate [%s]\n", rate);
            return KTVFSBGXCODE_FAULT_ARGUMENT;
        }
        store_->setString("xcode2.targetbitrate", rate);
        rc = 0;
    }
    return rc;
}

int KTVFSBGXcodeAPI::addQueue(IKTRPCEnvelope* args) {
    const char* fileId = args->getArgument("fileid");
    const char* taskType = args->getArgument("tasktype");
    zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- ADD QUEUE [%s] -- [%s] --\n", fileId ? fileId : "",
                 taskType ? taskType : "");
    if (!taskType) return KTVFSBGXCODE_FAULT_ARGUMENT;
    if (strcmp(taskType, "scan") == 0) return queueScan();
    if (!fileId) return KTVFSBGXCODE_FAULT_ARGUMENT;
    uint32_t priority = 0;
    if (const char* text = args->getArgument("priority"); text && *text) {
        // A priority that is not a plain number is refused, not read as 0.
        if (!isDigits(text, 10)) return KTVFSBGXCODE_FAULT_ARGUMENT;
        unsigned long value = strtoul(text, nullptr, 10);
        if (value > UINT32_MAX) return KTVFSBGXCODE_FAULT_ARGUMENT;
        priority = uint32_t(value);
    }
    return addFileWork(args->getArgument("valtoken"), fileId, taskType, priority);
}

int KTVFSBGXcodeAPI::removeQueue(IKTRPCEnvelope* args) {
    const char* fileId = args->getArgument("fileid");
    const char* taskType = args->getArgument("tasktype");
    zrlog__print(kApiTag, ZRLOG_VERBOSE, "-- REMOVE QUEUE [%s] -- [%s] --\n", fileId ? fileId : "",
                 taskType ? taskType : "");
    if (!taskType) return KTVFSBGXCODE_FAULT_ARGUMENT;
    if (strcmp(taskType, "scan") == 0) return dropQueuedWork();
    if (!fileId) return KTVFSBGXCODE_FAULT_ARGUMENT;
    return removeFileWork(args->getArgument("valtoken"), fileId, taskType);
}
