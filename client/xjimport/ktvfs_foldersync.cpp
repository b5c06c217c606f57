// The older folder-sync engine's settings file: packet message in, packet message out.
#include "client/xjimport/ktvfs_foldersync.h"

#include <fcntl.h>

#include <cstring>

#include "core/ktobj.h"
#include "core/ktpktmessage.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Loads and stores a list of folder syncs as one packet message, whose field 0 repeats with one
// child message per sync. Reading takes the whole file into memory, checks its shape and only then
// turns the children into records. Writing fills one child per record, serialises the whole
// message and puts it in place through a temporary file. Both directions use the same field
// numbers, and nothing is kept between calls.
const char kTag[] = "FSYNC";
const char kRelativePath[] = ".xjdata/xjfoldersync";
constexpr int64_t kFileMax = 16 << 20;  // far above any real set of syncs; bounds the read

// These numbers are the file format, so changing one makes existing files read wrongly. kSyncs and
// kId are both 0 because they belong to different messages, the root and a child. kInterval to
// kStopWeekday must stay consecutive, as recordOf() reaches them by adding an index.
enum : int {
    kSyncs = 0,
    kId = 0,
    kSrc = 1,
    kDst = 2,
    kDstDevice = 3,
    kDstService = 4,
    kEnabled = 5,
    kSubDev = 6,
    kInterval = 7,
    kStartHour = 8,
    kStopHour = 9,
    kStartMin = 10,
    kStopMin = 11,
    kStartWeekday = 12,
    kStopWeekday = 13,
};

// No bytes, or a length of zero or below, gives an empty text, so a record does not show whether
// the field was empty or could not be read.
std::string textOf(KTPKTMessage* m, int id) {
    const char* bytes = nullptr;
    const int n = m->getString(id, &bytes);
    return n > 0 && bytes ? std::string(bytes, size_t(n)) : std::string();
}

KTVFSFolderSyncRecord recordOf(KTPKTMessage* m) {
    KTVFSFolderSyncRecord r;
    r.syncId = textOf(m, kId);
    r.srcFileId = textOf(m, kSrc);
    r.dstFileId = textOf(m, kDst);
    r.dstDeviceId = textOf(m, kDstDevice);
    r.dstServiceId = textOf(m, kDstService);
    // A negative type answer counts as enabled; otherwise the sync is disabled when the number
    // read is 0.
    r.enabled = m->getTypeAt(kEnabled, 0) < 0 || m->getSInt(kEnabled) != 0;
    r.subDevId = textOf(m, kSubDev);
    // The order must follow the field numbers: i = 2 reads field 7 + 2 = 9, kStopHour, into
    // stopHour. A field that is not a signed number leaves the record's default in place.
    int* numbers[] = {&r.interval, &r.startHour,    &r.stopHour,   &r.startMin,
                      &r.stopMin,  &r.startWeekday, &r.stopWeekday};
    for (int i = 0; i < 7; ++i)
        if (m->getTypeAt(kInterval + i, 0) == KTPKT_TYPE_SINT)
            *numbers[i] = int(m->getSInt(kInterval + i));
    return r;
}

// The first error sticks: each later set is skipped and that error is returned. Empty texts are
// written too, so a full child carries all 14 fields.
int fillChild(KTPKTMessage* m, const KTVFSFolderSyncRecord& r) {
    const std::pair<int, const std::string*> texts[] = {{kId, &r.syncId},
                                                        {kSrc, &r.srcFileId},
                                                        {kDst, &r.dstFileId},
                                                        {kDstDevice, &r.dstDeviceId},
                                                        {kDstService, &r.dstServiceId},
                                                        {kSubDev, &r.subDevId}};
    int rc = 0;
    for (const auto& [id, text] : texts)
        if (rc == 0) rc = m->setString(id, text->data(), int(text->size()));
    const std::pair<int, int> numbers[] = {
        {kEnabled, r.enabled ? 1 : 0},   {kInterval, r.interval},      {kStartHour, r.startHour},
        {kStopHour, r.stopHour},         {kStartMin, r.startMin},      {kStopMin, r.stopMin},
        {kStartWeekday, r.startWeekday}, {kStopWeekday, r.stopWeekday}};
    for (const auto& [id, value] : numbers)
        if (rc == 0) rc = m->setSInt(id, value);
    return rc;
}

// The whole file into *out; the open or read error.
int slurp(const std::string& path, std::string* out) {
    const int fd = KTFile__open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return fd;
    char chunk[65536];
    int rc = 0;
    for (;;) {
        const int n = KTFile__read(fd, chunk, sizeof chunk);
        // A read of 0 is the end of the file and becomes the success answer; a negative one is
        // passed on as the error.
        if (n <= 0) {
            rc = n;
            break;
        }
        out->append(chunk, size_t(n));
        // Checked after each chunk, so the buffer passes the limit by at most one chunk of 65536
        // bytes before the read is given up.
        if (int64_t(out->size()) > kFileMax) {
            rc = ZR_EIO;
            break;
        }
    }
    KTFile__close(fd);
    return rc;
}

// Goes on after a short write: of 10 bytes with 4 taken, the next call offers the remaining 6. A
// write of 0 bytes becomes an error, since the loop would otherwise never end.
int writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = KTFile__write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) return n;
        if (n == 0) return ZR_EIO;
        done += size_t(n);
    }
    return 0;
}

}  // namespace

// "/data" and "/data/" both give "/data/.xjdata/xjfoldersync".
std::string KTVFSFolderSync__pathFor(const std::string& baseDir) {
    std::string path = baseDir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + kRelativePath;
}

int KTVFSFolderSync__readFile(const std::string& path, std::vector<KTVFSFolderSyncRecord>* out) {
    if (!out) return ZR_EINVAL;
    // Cleared before any check on the file, and filled only after all of them, so every error
    // leaves the caller an empty list.
    out->clear();
    // Kept apart from the other errors: ZR_ENOENT means no file was found, while an empty file
    // answers 0 with no records.
    if (KTFile__stat(path.c_str(), nullptr) != 0) {
        zrlog__print(kTag, ZRLOG_INFO,
                     "Failed to fetch folder syncs from disk!! .xjfoldersync doesn't exist!\n");
        return ZR_ENOENT;
    }
    std::string bytes;
    int rc = slurp(path, &bytes);
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Failed to fetch folder syncs from disk!! Couldn't create file stream! "
                     "Result :%d\n",
                     rc);
        return rc;
    }
    int64_t consumed = 0;
    KTRef<KTPKTMessage> root(
        KTPKTMessage__newFromBytes(bytes.data(), int64_t(bytes.size()), 0, &consumed));
    if (!root) return ZR_ENOMEM;
    // A record message always holds field 0; a file that is not one whole message is refused
    // instead of being read as fewer syncs than it holds.
    const int count = root->getValueCount(kSyncs);
    // An empty file is an empty list (what a write of no syncs leaves).
    bool wellFormed =
        consumed == int64_t(bytes.size()) &&
        (bytes.empty() || (root->getFieldCount() == 1 && root->getFieldIdAt(0) == kSyncs));
    // Stops at the first value that is not a message; one such value refuses the whole file. With
    // a count of 0 the result above stands.
    for (int i = 0; wellFormed && i < count; ++i)
        wellFormed = root->getTypeAt(kSyncs, i) == KTPKT_TYPE_MESSAGE;
    if (!wellFormed) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Failed to fetch folder syncs from disk!! Couldn't parse file stream! "
                     "Result :%d\n",
                     ZR_EIO);
        return ZR_EIO;
    }
    for (int i = 0; i < count; ++i) {
        KTRef<KTPKTMessage> child(root->getMessageAt(kSyncs, i));
        if (!child) {
            zrlog__print(kTag, ZRLOG_WARNING,
                         "DataMgr fetch didn't find sync packet where expected!\n");
            continue;
        }
        out->push_back(recordOf(child.get()));
    }
    return 0;
}

int KTVFSFolderSync__writeFile(const std::string& path,
                               const std::vector<KTVFSFolderSyncRecord>& records) {
    KTRef<KTPKTMessage> root(KTPKTMessage__new(nullptr));
    if (!root) {
        zrlog__print(kTag, ZRLOG_ERROR,
                     "Failed to store Folder Syncs to disk!! Couldn't create parent packet!\n");
        return ZR_EINVAL;
    }
    for (const KTVFSFolderSyncRecord& r : records) {
        KTRef<KTPKTMessage> child(KTPKTMessage__new(root.get()));
        // A failure here returns before anything on disk is touched, so the stored list stays as
        // it was.
        if (!child || fillChild(child.get(), r) != 0 ||
            root->addMessage(kSyncs, child.get()) != 0) {
            zrlog__print(kTag, ZRLOG_ERROR,
                         "Failed to store Folder Syncs to disk!! Couldn't create sync packet!\n");
            return ZR_EINVAL;
        }
    }
    // The first call, without a buffer, gives the size and the second fills it; a different count
    // the second time is an error. With nothing to serialise the second call is skipped and an
    // empty file is written.
    std::string bytes(size_t(root->serialize(nullptr, 0)), '\0');
    if (!bytes.empty() &&
        root->serialize(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size()))
        return ZR_EIO;

    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // The result is not looked at, because a folder that could not be made shows up as the open
    // error below.
    KTFile__mkdirs(folder.c_str(), 0700);
    // The temporary file sits beside the target, so the rename stays in one folder and replaces
    // the old list in a single step. O_TRUNC drops what an interrupted write may have left there.
    const std::string temp = path + ".tmp";
    int fd = KTFile__open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Failed to store Folder Syncs to disk!! Couldn't create file stream! "
                     "Result :%d\n",
                     fd);
        return fd;
    }
    int rc = writeAll(fd, bytes);
    // The bytes are synced before the rename; the other order could leave the final name on
    // incomplete content after a crash.
    if (rc == 0) rc = KTFile__sync(fd);
    KTFile__close(fd);
    if (rc == 0) rc = KTFile__rename(temp.c_str(), path.c_str());
    // Covers the write, the sync and the rename alike: the temporary file is removed and the
    // earlier list remains under its name.
    if (rc != 0) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "Failed to store Folder Syncs to disk!! Couldn't serialize stream! Result: "
                     "%d\n",
                     rc);
        KTFile__unlink(temp.c_str());
        return rc;
    }
    // The rename itself must reach the disk before the caller counts the change as kept.
    fd = KTFile__open(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) {
        KTFile__sync(fd);
        KTFile__close(fd);
    }
    return 0;
}
