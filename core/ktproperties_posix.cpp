// The text-file property store and the build version helpers.
#include "core/ktproperties_posix.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktfilestream.h"
#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "runtime/zrlog.h"

#define KTPROPS_STR2(x) #x
// The extra level lets __LINE__ expand to its number before # makes text of it; KTPROPS_STR2 alone
// would give the text "__LINE__".
#define KTPROPS_STR(x) KTPROPS_STR2(x)

#ifndef QB_BUILD_TEXT
#define QB_BUILD_TEXT "LINUX QUILLBOX - 0.1.0.0"
#endif

namespace {

const char kTag[] = "KTPROPS";
constexpr int64_t kMaxFileSize = 65536;
// Shared by all stores in the process, so two stores over one file still draw different temporary
// names.
std::atomic<unsigned> gTempCounter{0};

// Names with these prefixes stay out of the file: writeStoreLocked skips them and setString then
// drops them from the table. compare clips to the name's length, so a short name such as "BL"
// simply does not match. Case counts: "bl.x" is kept.
bool isDroppedOnWrite(const std::string& name) {
    return name.compare(0, 3, "BL.") == 0 || name.compare(0, 3, "FS.") == 0;
}

}  // namespace

KTPropertiesPOSIX::KTPropertiesPOSIX(const char* file, int argc, const char* const* argv,
                                     unsigned flags, const KTPropertyDefault* defaults)
    : argc_(argv ? argc : 0),
      argv_(argv),
      flags_(flags),
      defaults_(defaults),
      path_(file ? file : "") {
    zrmutex__new_named(&mutex_, "ktproperties_posix.cpp:" KTPROPS_STR(__LINE__));
    zrcond__new(&cond_);
}

KTPropertiesPOSIX::~KTPropertiesPOSIX() {
    zrcond__destroy(cond_);
    zrmutex__destroy(mutex_);
}

int KTPropertiesPOSIX::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_KTPROPERTIESPOSIX) {
        return KTObj__answer(static_cast<KTProperties*>(this), out);
    }
    return ZR_ENOENT;
}

// Waits until the flag is free, then takes it; the mutex covers only that change. The flag is not
// recursive: a thread that enters twice without leaveBusy waits for itself forever, which is why
// readStoreLocked and writeStoreLocked expect the caller to hold it already.
void KTPropertiesPOSIX::enterBusy() {
    zrmutex__lock(mutex_);
    while (busy_) zrcond__wait(cond_, mutex_);
    busy_ = true;
    zrmutex__unlock(mutex_);
}

void KTPropertiesPOSIX::leaveBusy() {
    zrmutex__lock(mutex_);
    busy_ = false;
    zrcond__signal(cond_);
    zrmutex__unlock(mutex_);
}

// Matches whole names only. For "port", the argument "port=80" gives "80" and a bare "port" gives
// an empty text, while "portable=1" passes strncmp but has 'a' at index 4 and is skipped. The
// first match wins, and the result points into argv.
const char* KTPropertiesPOSIX::fromArguments(const char* name) const {
    size_t n = strlen(name);
    for (int i = 1; i < argc_; ++i) {
        const char* arg = argv_[i];
        if (!arg || strncmp(arg, name, n) != 0) continue;
        if (arg[n] == '\0') return arg + n;
        if (arg[n] == '=') return arg + n + 1;
    }
    return nullptr;
}

// The caller holds the busy flag. The pointer goes into table_, so the next push_back or erase may
// invalidate it.
KTPropertiesPOSIX::Entry* KTPropertiesPOSIX::findEntry(const char* name) {
    for (Entry& e : table_) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

int KTPropertiesPOSIX::getString(const char* name, char* buf, int len) {
    if (!name || !*name) return ZR_EINVAL;
    const char* value = fromArguments(name);
    if (value) return KTStr__copyOut(buf, len, value, -1);

    std::string upper(name);
    // The cast is needed because toupper is undefined for negative char values. "log.level" asks
    // for "LOG.LEVEL".
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    value = getenv(upper.c_str());
    if (value) return KTStr__copyOut(buf, len, value, -1);

    // Arguments and environment are read without the flag, being no state of the store. The copy
    // from the table must finish before leaveBusy, since a setString on another thread may free
    // the text.
    enterBusy();
    int rc = ZR_ENOENT;
    if (const Entry* e = findEntry(name)) {
        rc = KTStr__copyOut(buf, len, e->value.c_str(), static_cast<int>(e->value.size()));
    }
    leaveBusy();
    if (rc >= 0) return rc;

    value = KTProperties__findDefault(defaults_, name);
    return value ? KTStr__copyOut(buf, len, value, -1) : ZR_ENOENT;
}

int KTPropertiesPOSIX::setString(const char* name, const char* value) {
    if (flags_ & KTPROPERTIES_READONLY) return ZR_EROFS;
    // These characters would change meaning when read back: name "a=b" with value "c" would be
    // written as "a=b=c" and read as name "a", value "b=c". A value may hold '=', because the
    // reader splits at the first one.
    if (!name || !*name || strpbrk(name, "=\r\n") || (value && strpbrk(value, "\r\n"))) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Refused property '%s': '=' in the name or a line break\n",
                     name ? name : "(null)");
        return ZR_EINVAL;
    }
    enterBusy();
    if (path_.empty()) {
        leaveBusy();
        return ZR_ENOENT;
    }
    // Taken before the edit so that a failed write can put the table back. nextSeq_ is not rolled
    // back; a gap in the numbers does not alter the order.
    std::vector<Entry> before = table_;
    bool changed = true;
    Entry* e = findEntry(name);
    int rc = 0;
    if (!value) {
        if (!e) {
            rc = ZR_ENOENT;
        } else {
            table_.erase(table_.begin() + (e - table_.data()));
        }
    } else if (e) {
        changed = e->value != value;
        e->value = value;
    } else {
        table_.push_back(Entry{nextSeq_++, name, value});
    }
    if (rc == 0) rc = writeStoreLocked();
    if (rc == 0) {
        // The table now matches the file as a fresh read would give it.
        table_.erase(std::remove_if(table_.begin(), table_.end(),
                                    [](const Entry& x) { return isDroppedOnWrite(x.name); }),
                     table_.end());
    } else {
        table_ = std::move(before);
    }
    leaveBusy();
    // Posted after leaveBusy: a listener calling getString or setString on this thread while the
    // flag was held could wait forever.
    if (rc == 0 && changed) KTProperties__postChanged(this, name);
    return rc;
}

int KTPropertiesPOSIX::readStore(const char* path) {
    if (!path) return ZR_EINVAL;
    enterBusy();
    int rc = readStoreLocked(path);
    leaveBusy();
    return rc;
}

// The caller holds the busy flag. A missing file leaves table, path and unreadable_ as they were;
// for an existing one the table is emptied even when the open fails, but path_ moves to it only
// after a successful open.
int KTPropertiesPOSIX::readStoreLocked(const char* path) {
    KTFile_stat_s st;
    if (KTFile__stat(path, &st) < 0) return ZR_ENOENT;
    IKTStream* raw = nullptr;
    int rc = KTFile__openStream(&raw, path, 0, KTSTREAM_O_READ);
    table_.clear();
    if (rc < 0) {
        unreadable_ = true;
        return rc;
    }
    KTRef<IKTStream> stream(raw);
    path_ = path;
    unreadable_ = false;
    // Checked before the buffer is allocated; exactly 65536 bytes still pass. unreadable_ then
    // keeps writeStoreLocked from replacing the file with the emptied table.
    if (st.size > kMaxFileSize) {
        zrlog__print(kTag, ZRLOG_ERROR, "Property file '%s' is too large (%lld bytes)\n", path,
                     static_cast<long long>(st.size));
        unreadable_ = true;
        stream->close();
        return ZR_ENOMEM;
    }
    std::string text(static_cast<size_t>(st.size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        int n = stream->read(text.data() + got, static_cast<int>(text.size() - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    stream->close();
    // A file of size 0 is no failure and gives an empty table.
    if (got == 0 && !text.empty()) {
        unreadable_ = true;
        return ZR_EIO;
    }
    text.resize(got);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        size_t eq = text.find('=', start);
        // The search for '=' may run past this line, so the comparison ties it to the line; npos
        // is the largest value, so text without '=' fails too. "a=b=c" gives "a" and "b=c". With
        // CR LF, the LF ends an empty line, which is skipped here as well.
        if (eq < end) {
            std::string name = text.substr(start, eq - start);
            std::string value = text.substr(eq + 1, end - eq - 1);
            // For a repeated name the last value wins, but the entry keeps its first sequence
            // number and so its place under KTPROPERTIES_KEEP_ORDER.
            if (Entry* e = findEntry(name.c_str())) {
                e->value = value;
            } else {
                table_.push_back(Entry{nextSeq_++, name, value});
            }
        }
        start = end + 1;
    }
    return 0;
}

int KTPropertiesPOSIX::writeStore() {
    enterBusy();
    int rc = writeStoreLocked();
    leaveBusy();
    return rc;
}

int KTPropertiesPOSIX::writeStoreLocked() {
    if (path_.empty()) return ZR_ENOENT;
    if (unreadable_) {
        zrlog__print(kTag, ZRLOG_ERROR, "Not replacing '%s': it could not be read\n",
                     path_.c_str());
        return ZR_EBADSTATE;
    }
    std::vector<const Entry*> order;
    for (const Entry& e : table_) {
        if (!isDroppedOnWrite(e.name)) order.push_back(&e);
    }
    bool bySeq = flags_ & KTPROPERTIES_KEEP_ORDER;
    std::sort(order.begin(), order.end(), [bySeq](const Entry* a, const Entry* b) {
        // Sequence numbers follow the file's lines on reading and the order of insertion
        // afterwards. Without the flag, entries sort by name.
        if (bySeq && a->seq != b->seq) return a->seq < b->seq;
        if (a->name != b->name) return a->name < b->name;
        return a->value < b->value;
    });
    std::string text;
    for (const Entry* e : order) text += e->name + "=" + e->value + "\n";

    // A new file beside the old one, renamed over it once complete and on the disk.
    std::string temp;
    IKTStream* raw = nullptr;
    int rc = -1;
    for (int attempt = 0; attempt < 16 && rc < 0; ++attempt) {
        // The temporary name lies in the target's own folder, so the rename stays within one file
        // system and can replace the old file in one step.
        temp = path_ + ".tmp-" + std::to_string(getpid()) + "-" +
               std::to_string(gTempCounter.fetch_add(1));
        rc = KTFile__openStream(&raw, temp.c_str(), 0,
                                KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_EXCL |
                                    KTSTREAM_O_HIDDEN | KTSTREAM_O_MODE(0600));
        if (rc != ZR_EEXIST) break;  // the name is taken (left by a crash): try the next
    }
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot create the property file '%s': %d\n", temp.c_str(),
                     rc);
        return ZR_EINVAL;
    }
    KTRef<IKTStream> stream(raw);
    rc = KTStream__writeAll(stream.get(), text);  // a full disk stays -12 (ZR_ENOSPC)
    if (rc == 0) rc = stream->sync();
    stream->close();
    if (rc == 0) rc = KTFile__rename(temp.c_str(), path_.c_str());
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Cannot write the property file '%s': %d\n", path_.c_str(),
                     rc);
        KTFile__unlink(temp.c_str());
        return rc == ZR_ENOSPC ? ZR_ENOSPC : ZR_EIO;
    }
    return 0;
}

// Only the file goes: table_ keeps its entries, so getString still answers from them and a later
// write can put them into a new file.
int KTPropertiesPOSIX::deleteStore() {
    enterBusy();
    int rc = path_.empty() ? ZR_ENOFILE : KTFile__unlink(path_.c_str());
    leaveBusy();
    return rc;
}

int KTPropertiesPOSIX__newForFile(KTPropertiesPOSIX** out, const char* file, unsigned flags,
                                  const KTPropertyDefault* defaults) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTPropertiesPOSIX(file, 0, nullptr, flags, defaults);
    if (!*out) return ZR_ENOMEM;
    if (file) {
        int rc = (*out)->readStore(file);
        // A missing file is normal for a new store and is not logged. Other failures are logged,
        // yet the call still answers 0 with a usable *out.
        if (rc < 0 && rc != ZR_ENOENT) {
            zrlog__print(kTag, ZRLOG_ERROR, "Property file '%s' could not be read: %d\n", file, rc);
        }
    }
    return 0;
}

int KTPropertiesPOSIX__newAndInstall(KTPropertiesPOSIX** out, int argc, const char* const* argv,
                                     unsigned flags, const KTPropertyDefault* defaults) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    auto* store = new (std::nothrow) KTPropertiesPOSIX(nullptr, argc, argv, flags, defaults);
    if (!store) return ZR_ENOMEM;

    std::string base = "ktsrvc.conf";
    const char* arg0 = (argv && argc > 0) ? argv[0] : nullptr;
    if (arg0) {
        const char* slash = strrchr(arg0, '/');
        base = std::string(slash ? slash + 1 : arg0) + ".conf";
        if (base.size() > 63) base.resize(63);
    }
    std::vector<std::string> candidates;
    char cwd[512];
    bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (haveCwd) {
        candidates.push_back(std::string(cwd) + "/" + base);
        candidates.push_back(std::string(cwd) + "/." + base);
    }
    if (const char* home = getenv("HOME")) {
        candidates.push_back(std::string(home) + "/" + base);
        candidates.push_back(std::string(home) + "/." + base);
    }
    candidates.push_back("/etc/" + base);
    candidates.push_back("/etc/." + base);
    if (arg0 && strchr(arg0, '/')) {
        std::string folder(arg0, static_cast<size_t>(strrchr(arg0, '/') - arg0 + 1));
        candidates.push_back(folder + base);
        candidates.push_back(folder + "." + base);
    }
    if (haveCwd) candidates.push_back(std::string(cwd) + "/" + base);

    bool found = false;
    for (const std::string& path : candidates) {
        // The first file that loads wins. One that exists but fails is passed over; the
        // unreadable_ mark it leaves is cleared by a later success or worked out afresh below.
        if (store->readStore(path.c_str()) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        store->enterBusy();
        store->path_ = base;
        store->table_.clear();
        // A file of that name that exists but could not be read is never replaced.
        store->unreadable_ = KTFile__stat(base.c_str(), nullptr) == 0;
        store->leaveBusy();
    }
    KTProperties__setInstance(store);
    *out = store;
    return 0;
}

const char* KTVersion__getBuildText() {
    return QB_BUILD_TEXT;
}

int KTVersion__isReleaseBuild() {
    const char* text = KTVersion__getBuildText();
    return (strstr(text, "_pre") || strstr(text, "_DEBUG")) ? 0 : 1;
}

int KTVersion__parse(const char* text, unsigned out[4]) {
    if (!text || !out) return ZR_EINVAL;
    const char* blank = strrchr(text, ' ');
    const char* p = blank ? blank + 1 : text;
    const char* start = p;
    out[0] = out[1] = out[2] = out[3] = 0;
    int index = 0;
    int rc = 0;
    while (*p && index < 4) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            unsigned long long value = 0;
            while (isdigit(static_cast<unsigned char>(*p))) {
                value = value * 10 + static_cast<unsigned>(*p - '0');
                // Clamping at each digit keeps the next step at or below UINT_MAX * 10 + 9, which
                // fits the wider type, so a long run of digits cannot wrap.
                if (value > UINT_MAX) value = UINT_MAX;
                ++p;
            }
            out[index] = static_cast<unsigned>(value);
        } else if (*p == '.' || *p == '_') {
            ++index;
            ++p;
        } else {
            zrlog__print("IMPORT", ZRLOG_WARNING, "Invalid character in version '%s': '%s'\n",
                         start, p);
            rc = ZR_EINVAL;
            break;
        }
    }
    zrlog__print("IMPORT", ZRLOG_INFO, "Parsed Version '%s': [%u.%u.%u.%u]\n", start, out[0],
                 out[1], out[2], out[3]);
    return rc;
}
