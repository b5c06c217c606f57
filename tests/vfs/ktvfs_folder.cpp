// The plain-folder VFS of the tests.
#include "tests/vfs/ktvfs_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/ktfilestream.h"
#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "runtime/zrwin32.h"
#include "vfs/ktvfsbase.h"

namespace fs = std::filesystem;

namespace {

// Folder directly below the root that holds the variants of the files, as
// ".xjdata/<kind>/<flattened path>". Ids that lead into it are refused, the listing of the root
// leaves it out, and createObject and moveObject do not give its name away, so clients reach it
// only by asking a file for a variant.
const char* const kVariantFolder = ".xjdata";

// One name: not empty, not "." or "..", no "/", "\" or control character.
bool nameOk(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Read as unsigned, so the bytes of UTF-8 names, 0x80 and up, are not taken for control
    // characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

// An id ("0", or components joined by "/") to the path relative to the root ("" for the root).
int idToRelative(const char* id, std::string* relative) {
    if (!id || !*id) return ZR_EINVAL;
    // Only the whole id "0" means the root; in "a/0" the last part is an ordinary name.
    if (std::string(id) == "0") {
        relative->clear();
        return 0;
    }
    std::string rest(id);
    size_t start = 0;
    for (;;) {
        const size_t slash = rest.find('/', start);
        // Every component has to pass, which keeps ".." from leading out of the root. "/a", "a//b"
        // and "a/" fail as well, because each of them has an empty component.
        if (!nameOk(rest.substr(start, slash == std::string::npos ? slash : slash - start)))
            return ZR_EINVAL;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Looks at the start of the path only, so a folder called ".xjdata" further down, as in
    // "a/.xjdata", is an ordinary one.
    if (rest.rfind(kVariantFolder, 0) == 0) return ZR_EACCES;
    *relative = rest;
    return 0;
}

// Gives an id and not a relative path: "a/b/c" gives "a/b", and "a" gives "0". The root has no
// parent, so loadMetadata handles it before calling this.
std::string parentOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "0" : relative.substr(0, slash);
}

std::string nameOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// A stream info that is not the plain record, as a store's own would be.
class FolderStreamInfo : public KTObjImpl<IKTMetadataFileStreamInfo> {
  public:
    // A null type is kept as an empty text, since a std::string cannot be made from null.
    FolderStreamInfo(int kind, const char* mime, int64_t size, int64_t mtime)
        : kind_(kind), mime_(mime ? mime : ""), size_(size), mtime_(mtime) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTMetadataFileStreamInfo*>(this), out);
        return ZR_ENOENT;
    }
    int getResourceType() override { return kind_; }
    const char* getMimeType() override { return mime_.c_str(); }
    int64_t getSize() override { return size_; }
    // Only the modification time is stored, and it answers for both times.
    int64_t getCreationTime() override { return mtime_; }
    int64_t getModifiedTime() override { return mtime_; }

  private:
    int kind_;
    std::string mime_;
    int64_t size_;
    int64_t mtime_;
};

}  // namespace

// The folder's state shared with its files: the root and how to reach paths below it.
class KTVFSFolderLoader : public KTObjImpl<IKTVFSMetadataLoader> {
  public:
    explicit KTVFSFolderLoader(std::string root) : root_(std::move(root)) {
        // Without a kept root (a relative path) every open opens the root by its path.
        KTFileRoot__new(&kept_, root_.c_str());
    }
    ~KTVFSFolderLoader() override { KTFileRoot__free(kept_); }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ)
            return KTObj__answer(static_cast<IKTVFSMetadataLoader*>(this), out);
        return ZR_ENOENT;
    }
    const std::string& root() const { return root_; }
    // The path on disk: the root itself for "", otherwise root, "/" and the relative path. Expects
    // a path that idToRelative or variantRelative made, as nothing is checked here.
    std::string full(const std::string& relative) const {
        if (relative.empty()) return root_;
        std::string path;
        path.reserve(root_.size() + 1 + relative.size());
        return path.append(root_).append(1, '/').append(relative);
    }
    // Every component must exist and none may be a symbolic link. 0, -3 or -17; *stat gets the
    // status of the last (times in ms, the creation time the modification time where the file
    // system keeps none), *identity its identity.
    int check(const std::string& relative, bool* isDir, zrfile_stat_s* stat = nullptr,
              KTFile_identity_s* identity = nullptr) const {
        // Grows by one component per round. For "a/b/c" the loop looks at root/a, root/a/b and
        // root/a/b/c; for "" it looks at the root once.
        std::string path;
        path.reserve(root_.size() + 1 + relative.size());
        path = root_;
        size_t start = 0;
        struct statx sx {};
        for (;;) {
            const size_t slash = relative.find('/', start);
            if (!relative.empty())
                path.append(1, '/').append(relative, start,
                                           slash == std::string::npos ? slash : slash - start);
            // Not following links: a link anywhere on the way is refused, not resolved.
            const bool last = relative.empty() || slash == std::string::npos;
            // Folders on the way are asked for their type only, the last component for everything.
            // Any failure counts as not found, also a plain file in the middle of the path or a
            // folder that may not be searched.
            if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                      last ? STATX_BASIC_STATS | STATX_BTIME : STATX_TYPE, &sx) != 0)
                return ZR_ENOENT;
            if (S_ISLNK(sx.stx_mode)) return ZR_EACCES;
            if (last) break;
            start = slash + 1;
        }
        // sx still holds the last component here, because the loop ends right after looking at it.
        if (isDir) *isDir = S_ISDIR(sx.stx_mode);
        if (stat) {
            auto ms = [](const statx_timestamp& t) {
                // Whole milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345.
                return t.tv_sec * 1000 + t.tv_nsec / 1000000;
            };
            stat->mode = sx.stx_mode;
            stat->size = int64_t(sx.stx_size);
            stat->mtime = ms(sx.stx_mtime);
            // The mask tells whether the file system really filled in the creation time.
            stat->ctime = (sx.stx_mask & STATX_BTIME) ? ms(sx.stx_btime) : stat->mtime;
            stat->flags = 0;
        }
        if (identity) KTFile__identityOf(&sx, identity);
        return 0;
    }
    // Opens a path below the root; no symbolic link is followed on the way (-17), as check
    // refuses them. `seen`: the path's identity from a check just made, or null.
    int open(const std::string& relative, unsigned flags, IKTStream** out,
             const KTFile_identity_s* seen = nullptr) const {
        const std::string path = full(relative);
        // Without a kept root the opening starts from the root's path, and the identity in `seen`
        // is not used.
        if (!kept_) return KTFile__openStreamBeneath(out, root_.c_str(), path.c_str(), 0, flags);
        return KTStreamWin32__openBeneathRoot(out, kept_, relative.c_str(), path.c_str(), flags,
                                              KTFILE_BENEATH_NO_LINKS, seen);
    }
    // The path was removed or renamed: its kept descriptor, if any, goes.
    void forget(const std::string& relative) const {
        // Has to run before the path is unlinked or renamed, so that a later open of the same path
        // does not get the descriptor of the old file.
        if (kept_) KTFileRoot__forget(kept_, relative.c_str());
    }
    // Flattens the path, so one folder per kind is enough: "a/b.jpg" becomes
    // ".xjdata/<kind>/a|b.jpg", and no subfolders have to be made or cleared away.
    std::string variantRelative(int kind, const std::string& relative) const {
        std::string flat = relative;
        for (char& c : flat)
            if (c == '/') c = '|';
        return std::string(kVariantFolder) + "/" + std::to_string(kind) + "/" + flat;
    }
    // found: the status check gave as the file was looked up (its metadata then needs no look
    // of its own), or null.
    int newFile(const std::string& relative, IKTMetadataFile** out,
                const zrfile_stat_s* found = nullptr, const KTFile_identity_s* identity = nullptr);
    // The property map of one file, shared by every object of that file.
    KTRef<KTMap> propertiesOf(const std::string& relative) {
        std::lock_guard<std::mutex> lock(propertiesMutex_);
        // The entry is made at the first request and stays as long as the loader, so properties
        // outlive the file object that set them. The reference into the map is used, and the
        // returned copy made, while the lock is held.
        KTRef<KTMap>& map = properties_[relative];
        if (!map) map.reset(KTMap__new(nullptr, 256, 1024, nullptr));
        return map;
    }

    int listChildren(IKTIter** out, const char* id, unsigned, const char*, const char*, int offset,
                     int count) override;
    int loadMetadata(KTVFSMetadata* file) override;
    // The variants under ".xjdata", looked for only when one is asked for.
    int loadVariants(KTVFSMetadata* file) override;

  private:
    std::string root_;
    KTFileRoot_s* kept_ = nullptr;  // the root kept open for opens below it; null: none
    std::mutex propertiesMutex_;
    // Keyed by the relative path, with "" for the root.
    std::map<std::string, KTRef<KTMap>> properties_;  // guarded by propertiesMutex_
};

// One file or folder below the root, made by KTVFSFolderLoader::newFile. Operations on the disk
// work from the relative path and look again through the loader first, because the file may have
// changed or gone since the object was made.
class KTVFSFolderFile : public KTVFSMetadata {
  public:
    KTVFSFolderFile(KTVFSFolderLoader* loader, const char* id, std::string relative)
        : KTVFSMetadata(loader, id),
          folder_(loader),
          relative_(std::move(relative)),
          properties_(loader->propertiesOf(relative_)) {}

    int deleteMetadata(unsigned flags) override {
        bool isDir = false;
        // Looks first, so that a path which has become a link, or leads through one, is refused
        // instead of deleted.
        int rc = folder_->check(relative_, &isDir);
        if (rc != 0) return rc;
        if (relative_.empty()) return ZR_EACCES;  // the root stays
        const std::string path = folder_->full(relative_);
        folder_->forget(relative_);
        if (!isDir) return KTFile__unlink(path.c_str());
        // Without the recursive flag a folder that still has content is not emptied first.
        return KTFile__rmdir(path.c_str(),
                             (flags & KTVFS_DELETE_RECURSIVE) ? KTFILE_RMDIR_RECURSIVE : 0);
    }
    int getProperty(const char* name, unsigned* type, void** value) override {
        // Reads and writes go to the map shared by all objects of this path, so a value set
        // through one object is seen through the others.
        return properties_->get(name, type, value);
    }
    int setProperty(const char* name, const char* value) override {
        return properties_->setStringAtKey(name, value, 0);
    }
    int setProperty(const char* name, unsigned type, void* value) override {
        return properties_->setAtKey(name, type, value, 0);
    }
    int iteratePropKeys(IKTIter** out) override { return properties_->newIterator(out); }
    // loadMetadata prefers a type set here over the one it derives from the file's name.
    int setMimeType(const char* type) override { return mimeType_.set(type); }
    int setFileSize(int64_t size) override {
        bool isDir = false;
        int rc = folder_->check(relative_, &isDir);
        if (rc != 0) return rc;
        if (isDir || size < 0) return ZR_EINVAL;
        KTRef<IKTStream> stream;
        rc = folder_->open(relative_, KTSTREAM_O_WRITE, stream.put());
        if (rc != 0) return rc;
        KTRef<IKTStreamSpaceAlloc> space;
        // Reserving space is an interface of its own that the stream may not offer; the query's
        // error is then the result.
        rc = space.query(stream.get(), KTTYPE_IID_IKTSTREAMSPACEALLOC);
        if (rc == 0) rc = space->reserveSpace(size);
        // Closed whether or not the reservation worked, and size_ changes only after success, so a
        // failed call leaves the object's size as it was.
        stream->close();
        if (rc == 0) size_ = size;
        return rc;
    }
    int openMetadataFileStream(int kind, unsigned flags, IKTStream** out, const char* mimetype,
                               const char* options, IKTMetadataFileStreamInfo** info) override;

  private:
    friend class KTVFSFolderLoader;
    KTVFSFolderLoader* folder_;  // the loader_ of the base, borrowed
    std::string relative_;
    // Set by newFile when the caller already had the status; the first loadMetadata uses it up.
    bool found_ = false;  // foundStat_ holds the status from the lookup
    zrfile_stat_s foundStat_{};
    // Handed to the opening of the file's own content, never to that of a variant, which is a
    // different file.
    KTFile_identity_s seen_{};  // the file's identity from the last look
    KTRef<KTMap> properties_;
};

int KTVFSFolderLoader::newFile(const std::string& relative, IKTMetadataFile** out,
                               const zrfile_stat_s* found, const KTFile_identity_s* identity) {
    // The root is "" as a path but "0" as an id; for all others the two are the same.
    const std::string id = relative.empty() ? "0" : relative;
    KTVFSFolderFile* file = new (std::nothrow) KTVFSFolderFile(this, id.c_str(), relative);
    if (!file) return ZR_ENOMEM;
    // With a status from the lookup the first load needs no statx of its own. Without one, as for
    // the children of a listing, loadMetadata looks for itself.
    if (found) {
        file->found_ = true;
        file->foundStat_ = *found;
    }
    if (identity) file->seen_ = *identity;
    *out = file;
    return 0;
}

int KTVFSFolderLoader::listChildren(IKTIter** out, const char* id, unsigned, const char*,
                                    const char*, int offset, int count) {
    std::string relative;
    int rc = idToRelative(id, &relative);
    bool isDir = false;
    // Goes through the same check as a lookup, so a folder reached through a link is not listed
    // either.
    if (rc == 0) rc = check(relative, &isDir);
    if (rc != 0) return rc;
    if (!isDir) return ZR_ENOENT;
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder cannot be opened, the iterator is at its end at once, the loop does not run
    // and ec leads to ZR_EIO below.
    for (const auto& entry : fs::directory_iterator(full(relative), ec)) {
        const std::string name = entry.path().filename().string();
        // Links are left out because check would refuse them anyway, and a listed child should be
        // one that can be looked up. The variants' folder is hidden in the root only.
        if (entry.is_symlink(ec) || (relative.empty() && name == kVariantFolder)) continue;
        names.push_back(name);
    }
    if (ec) return ZR_EIO;
    // The directory gives its entries in no fixed order, so paging by offset and count needs a
    // sorted list. The order is by bytes: "B" comes before "a".
    std::sort(names.begin(), names.end());
    KTRef<KTListIterator> list(new (std::nothrow) KTListIterator(
        nullptr, KTTYPE_IID_IKTMETADATAFILE, KTLISTITER_OWNLIST, nullptr));
    if (!list) return ZR_ENOMEM;
    for (size_t i = size_t(offset > 0 ? offset : 0); i < names.size(); ++i) {
        // A negative count means no limit. With offset 2 and count 3 the entries 2, 3 and 4 are
        // taken, and the loop ends at 5, as 5 - 2 reaches the count.
        if (count >= 0 && int(i) - offset >= count) break;
        KTRef<IKTMetadataFile> child;
        rc = newFile(relative.empty() ? names[i] : relative + "/" + names[i], child.put());
        if (rc != 0) return rc;
        // The list holds a reference of its own; the one in child ends with this round.
        list->append(child.get());
    }
    *out = list.release();
    return 0;
}

int KTVFSFolderLoader::loadMetadata(KTVFSMetadata* metadata) {
    // Holds because newFile, which makes the files of this loader, creates only this class.
    auto* file = static_cast<KTVFSFolderFile*>(metadata);
    zrfile_stat_s st = file->foundStat_;
    // Any failure becomes ZR_ENOENT here, also the refusal of a link. The look also renews seen_,
    // so the next opening compares with the file as it is now.
    if (!file->found_ && check(file->relative_, nullptr, &st, &file->seen_) != 0) return ZR_ENOENT;
    file->found_ = false;  // a later load looks again
    const bool isDir = S_ISDIR(st.mode);
    file->name_.set(file->relative_.empty() ? fs::path(root_).filename().c_str()
                                            : nameOf(file->relative_).c_str());
    // The null parent marks the root, where a walk up the folders ends. A file directly below it
    // gets "0".
    file->parentId_.set(file->relative_.empty() ? nullptr : parentOf(file->relative_).c_str());
    file->type_ = isDir ? KTVFS_TYPE_DIRECTORY : KTVFS_TYPE_FILE;
    // Folders have no size, which -1 stands for.
    file->size_ = isDir ? -1 : st.size;
    file->ctime_ = st.ctime;
    file->mtime_ = st.mtime;
    // A folder has no content to open, so no primary resource is made for it.
    if (isDir) return 0;
    const char* mime = file->mimeType_.get() ? file->mimeType_.get()
                                             : zrmime__typeForPath(file->relative_.c_str());
    KTVFSResource__new(file->primary_.put(), mime, full(file->relative_).c_str());
    return 0;
}

int KTVFSFolderLoader::loadVariants(KTVFSMetadata* metadata) {
    auto* file = static_cast<KTVFSFolderFile*>(metadata);
    if (file->type_ == KTVFS_TYPE_DIRECTORY) return 0;
    // Without the variants' folder no file has a variant: one look instead of one per kind.
    zrfile_stat_s st{};
    if (zrfile__statMs(full(kVariantFolder).c_str(), &st) != 0) return 0;
    const int kinds[] = {KTVFS_RES_TN, KTVFS_RES_PV, KTVFS_RES_ST};
    // In the same order as kinds, so that index i names the kind and the slot it fills. A slot
    // whose file is missing stays as it is.
    KTRef<KTVFSResource>* slots[] = {&file->thumbnail_, &file->preview_, &file->stream_};
    for (int i = 0; i < 3; ++i) {
        const std::string path = full(variantRelative(kinds[i], file->relative_));
        if (zrfile__statMs(path.c_str(), &st) == 0)
            KTVFSResource__new(slots[i]->put(),
                               kinds[i] == KTVFS_RES_ST ? "video/mp4" : "image/jpeg", path.c_str());
    }
    return 0;
}

int KTVFSFolderFile::openMetadataFileStream(int kind, unsigned flags, IKTStream** out,
                                            const char* mimetype, const char*,
                                            IKTMetadataFileStreamInfo** info) {
    // Kinds other than these four have no place in this store.
    if (kind != KTVFS_RES_PRIMARY && kind != KTVFS_RES_TN && kind != KTVFS_RES_PV &&
        kind != KTVFS_RES_ST)
        return ZR_ENOENT;
    int rc = 0;
    if (kind == KTVFS_RES_PRIMARY && out) {
        // The open itself refuses a link on the way and finds a missing file; the type comes
        // from this object's own look (a folder that took the file's place since then fails its
        // first read).
        if (getFileType() == KTVFS_TYPE_DIRECTORY) return ZR_ENOENT;
    } else {
        bool isDir = false;
        // For a variant, or when only the info is wanted, nothing has opened the file itself, so
        // it is looked at here. A variant left behind by a deleted file is therefore not handed
        // out.
        rc = folder_->check(relative_, &isDir);
        if (rc != 0) return rc;
        if (isDir) return ZR_ENOENT;
    }
    std::string relative = relative_;
    // The variant takes the file's place from here on, both for the opening and for the status.
    if (kind != KTVFS_RES_PRIMARY) {
        relative = folder_->variantRelative(kind, relative_);
        if (flags & KTSTREAM_O_WRITE) {
            // Cuts off the flattened name and leaves ".xjdata/<kind>". The folder is made at the
            // first write; if that fails, the opening below reports it.
            const std::string folder = folder_->full(relative.substr(0, relative.rfind('/')));
            KTFile__mkdirs(folder.c_str(), 0700);
        }
    }
    const std::string path = folder_->full(relative);
    if (out) {
        rc = folder_->open(relative, flags, out, kind == KTVFS_RES_PRIMARY ? &seen_ : nullptr);
        if (rc != 0) return rc;
    }
    if (info) {
        zrfile_stat_s st{};
        // Taken after the opening, so a file that the flags have just created is found too. If the
        // status cannot be had, an opened stream is still a success.
        if (zrfile__statMs(path.c_str(), &st) == 0) {
            const char* mime = kind == KTVFS_RES_PRIMARY ? getMimeType()
                               : kind == KTVFS_RES_ST    ? "video/mp4"
                                                         : "image/jpeg";
            *info = new (std::nothrow) FolderStreamInfo(kind, mime, st.size, st.mtime);
        }
    }
    // *info is written only when the status was found, so a caller that wants only the info must
    // set it to null beforehand; otherwise a missing file does not show. With neither a stream nor
    // an info asked for, the answer is ZR_ENOENT as well.
    if (!out && !(info && *info)) return ZR_ENOENT;
    return 0;
}

// ---- KTVFSFolder
// ---------------------------------------------------------------------------------

int KTVFSFolder__new(KTVFSFolder** out, const char* root, const char* serviceId) {
    *out = nullptr;
    std::error_code ec;
    // symlink_status does not follow links, so the root must itself be a folder and not a link to
    // one, the same rule check keeps below it.
    if (!root || !fs::is_directory(fs::symlink_status(root, ec))) return ZR_ENOENT;
    // Held by a KTRef, so the early returns below free what has been built; *out stays null until
    // everything is there.
    KTRef<KTVFSFolder> vfs(new (std::nothrow) KTVFSFolder());
    if (!vfs) return ZR_ENOMEM;
    vfs->serviceId_ = serviceId ? serviceId : "";
    vfs->loader_.reset(new (std::nothrow) KTVFSFolderLoader(root));
    if (!vfs->loader_) return ZR_ENOMEM;
    int rc = KTVFSEventManager__create(vfs->events_.put());
    if (rc != 0) return rc;
    *out = vfs.release();
    return 0;
}

int KTVFSFolder::getifc(unsigned iid, void** out) {
    // The two interfaces this class adds are answered here, the others by the base.
    if (iid == KTTYPE_IID_IKTVFSEMHOLDER)
        return KTObj__answer(static_cast<IKTVFSEMHolder*>(this), out);
    if (iid == KTTYPE_IID_IKTVFSOSDETAILS)
        return KTObj__answer(static_cast<IKTVFSOSDetails*>(this), out);
    return KTVFSGeneric::getifc(iid, out);
}

int KTVFSFolder::lookupPath(KTVFSContext* ctx, unsigned flags, char* missing, unsigned missinglen) {
    return KTVFS__lookupPathByListing(this, ctx, flags, missing, missinglen);
}

int KTVFSFolder::getFileByID(const char*, const char* id, unsigned, IKTMetadataFile** out) {
    std::string relative;
    int rc = idToRelative(id, &relative);
    zrfile_stat_s st{};
    KTFile_identity_s seen{};
    // Status and identity come from this one look and go along with the new file, so its metadata
    // needs no second look.
    if (rc == 0) rc = loader_->check(relative, nullptr, &st, &seen);
    if (rc != 0) return rc;
    // A null out turns the call into a test of whether the id exists.
    if (!out) return 0;
    return loader_->newFile(relative, out, &st, &seen);
}

int KTVFSFolder::createObject(const char*, IKTMetadataFile* parent, const char* name, int type,
                              unsigned, IKTMap* properties, IKTMetadataFile** out) {
    if (!name || !nameOk(name)) return ZR_EINVAL;
    if (type != KTVFS_TYPE_FILE && type != KTVFS_TYPE_DIRECTORY) return ZR_EINVAL;
    std::string parentRelative;
    // No parent means the root.
    const char* parentId = parent ? parent->getID() : "0";
    int rc = idToRelative(parentId, &parentRelative);
    bool isDir = false;
    if (rc == 0) rc = loader_->check(parentRelative, &isDir);
    if (rc != 0) return rc;
    if (!isDir) return ZR_EINVAL;
    if (parentRelative.empty() && std::string(name) == kVariantFolder) return ZR_EACCES;
    const std::string relative = parentRelative.empty() ? name : parentRelative + "/" + name;
    const std::string path = loader_->full(relative);
    // Anything but "not found" means that the name is taken. That includes a link, which check
    // answers with ZR_EACCES.
    if (loader_->check(relative, nullptr) != ZR_ENOENT) return ZR_EEXIST;
    if (type == KTVFS_TYPE_DIRECTORY) {
        if (KTFile__mkdirs(path.c_str(), 0700) != 0) return ZR_EIO;
    } else {
        KTRef<IKTStream> stream;
        // The exclusive flag covers the time since the check: if another process makes the file in
        // between, the opening fails instead of taking that file over.
        rc = loader_->open(relative, KTSTREAM_O_WRITE | KTSTREAM_O_CREATE | KTSTREAM_O_EXCL,
                           stream.put());
        if (rc != 0) return rc;
        stream->close();
    }
    KTRef<IKTMetadataFile> created;
    rc = loader_->newFile(relative, created.put());
    if (rc != 0) return rc;
    // Set before the event goes out, so a listener that looks the new file up finds its
    // properties.
    if (properties) created->setProperties(properties);
    // Posted with this VFS, so listeners on the folders further up are reached too. It runs before
    // the caller gets the new object.
    events_->postEvent(this, parentRelative.empty() ? "0" : parentRelative.c_str(),
                       relative.c_str(), KTVFSEVENT_CREATED);
    if (out) *out = created.release();
    return 0;
}

int KTVFSFolder::copyObject(const char*, IKTMetadataFile*, IKTMetadataFile*, const char*, unsigned,
                            IKTVFSProgressTracker*, IKTMetadataFile**) {
    return ZR_ENOTIMPL;
}

int KTVFSFolder::moveObject(const char*, IKTMetadataFile* object, IKTMetadataFile* newParent,
                            const char* newName, unsigned, IKTVFSProgressTracker*,
                            IKTMetadataFile** out) {
    if (!object) return ZR_EINVAL;
    std::string from, parentRelative;
    int rc = idToRelative(object->getID(), &from);
    if (rc == 0) rc = idToRelative(newParent ? newParent->getID() : "0", &parentRelative);
    if (rc != 0) return rc;
    // The root cannot be moved.
    if (from.empty()) return ZR_EINVAL;
    // Without a new name the old one is kept. For a path without "/" rfind gives npos, and npos +
    // 1 wraps to 0, so the whole path is the name.
    const std::string name = newName ? newName : from.substr(from.rfind('/') + 1);
    if (!nameOk(name) || (parentRelative.empty() && name == kVariantFolder)) return ZR_EINVAL;
    bool isDir = false;
    if ((rc = loader_->check(from, nullptr)) != 0) return rc;
    if ((rc = loader_->check(parentRelative, &isDir)) != 0) return rc;
    if (!isDir) return ZR_EINVAL;
    const std::string to = parentRelative.empty() ? name : parentRelative + "/" + name;
    // Looked at beforehand, because a plain rename would replace an existing file without a word.
    if (loader_->check(to, nullptr) != ZR_ENOENT) return ZR_EEXIST;
    loader_->forget(from);
    rc = KTFile__rename(loader_->full(from).c_str(), loader_->full(to).c_str());
    if (rc != 0) return rc;
    return out ? loader_->newFile(to, out) : 0;
}

int KTVFSFolder::openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) {
    if (!file) return ZR_EINVAL;
    // Only the file's own content, without an info.
    return file->openMetadataFileStream(KTVFS_RES_PRIMARY, flags, out, nullptr, nullptr, nullptr);
}

int KTVFSFolder::statFS(KTVFSStatFS* out) {
    if (!out) return ZR_EINVAL;
    KTFile_statvfs_s st{};
    int rc = KTFile__statvfs(loader_->root().c_str(), &st);
    // On failure *out is left as it was.
    if (rc != 0) return rc;
    *out = KTVFSStatFS{};
    out->bsize = st.blockSize;
    out->namelen = 255;
    out->blocks = st.totalBlocks;
    out->bfree = st.freeBlocks;
    out->bavail = st.availBlocks;
    return 0;
}

int KTVFSFolder::getEventManager(IKTVFSEventManager** out) {
    if (!out) return ZR_EINVAL;
    // The cast to the interface comes first, so that the address written through the void pointer
    // is the one the caller's IKTVFSEventManager pointer needs; with several bases it can differ
    // from that of the object.
    return KTObj__answer(static_cast<IKTVFSEventManager*>(events_.get()),
                         reinterpret_cast<void**>(out));
}

int KTVFSFolder::getRootPath(char* buf, unsigned len) {
    return KTStr__copyOut(buf, int(len), loader_->root().c_str(), -1);
}

namespace {

// Adds the files below a folder, depth first, and returns the number of failures. A failure does
// not stop the walk: a folder that cannot be listed counts as one and its siblings are still
// visited.
int walkBelow(IKTVFS* vfs, IKTMetadataFile* folder, IKTFileListStreamer* out, bool top) {
    KTRef<IKTIter> children;
    if (folder->iterateChildren(children.put(), 0, nullptr, nullptr, 0, -1) != 0) return 1;
    int visible = 0;
    int failures = 0;
    for (;;) {
        // Both are passed by address and may be changed by getNext, so they are set anew in each
        // round.
        unsigned tag = KTTYPE_IID_IKTMETADATAFILE;
        void* item = nullptr;
        if (children->getNext(&tag, &item) != 0) break;
        KTRef<IKTMetadataFile> child(static_cast<IKTMetadataFile*>(item));
        // Names with a leading dot are skipped with everything below them.
        if (child->getName()[0] == '.') continue;
        ++visible;
        // A folder is not added itself, only what is in it, so an empty subfolder leaves no trace
        // in the output.
        if (child->getFileType() == KTVFS_TYPE_DIRECTORY)
            failures += walkBelow(vfs, child.get(), out, false);
        // The comparison gives 0 or 1, so each refused file counts once whatever its error code
        // is.
        failures += out->addFile(vfs, child.get()) != 0;
    }
    // Only the starting folder can be added itself, when it has nothing visible. Subfolders count
    // as visible, so a folder that holds just an empty subfolder adds nothing at all.
    if (top && visible == 0) failures += out->addFile(vfs, folder) != 0;
    return failures;
}

}  // namespace

int KTVFSFolder__walk(IKTVFS* vfs, IKTMetadataFile* folder, IKTFileListStreamer* out) {
    // The number of failures is reduced to 0 or -1. After a -1 the streamer may still have
    // received the other files.
    return walkBelow(vfs, folder, out, true) ? -1 : 0;
}
