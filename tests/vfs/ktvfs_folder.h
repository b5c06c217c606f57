// ktvfs_folder: a plain-folder VFS of the old generation for tests: it exports one real folder,
//   so that the VFS layers can be tested before the catalogue exists. File ids are the paths
//   relative to the root ("0" is the root itself); variants other than the primary content live
//   under ".xjdata/<kind>/" (a folder the listings never show); properties are kept in memory.
// Threads: as any VFS: the VFS from any thread, a file object by one thread at a time.
// Ownership: KTVFSFolder__new hands out one reference. Files hold the folder's loader, never
//   the VFS. The VFS owns an event manager and posts KTVFSEVENT_CREATED from createObject.
// Errors: -6 (ZR_EINVAL) a name or id with an empty, ".", ".." or "\" component or a control
//   character; -17 (ZR_EACCES) a symbolic link on the way (links are never listed or followed
//   out); -23 (ZR_EEXIST) an existing name; -3 (ZR_ENOENT) absent; -4 what it does not offer
//   (copy); a move renames within the root.
// Why confined opens: every open goes below the root kept open (KTFileRoot_s), refusing any link
//   on the way, so that even a link made between a check and an open cannot lead out of the
//   root; the kept root is re-opened when its path names another folder, so a renamed or
//   replaced share folder is never served in place of the one its path names.
#pragma once

#include <string>

#include "vfs/ktrssstreamer.h"
#include "vfs/ktvfs_em.h"
#include "vfs/ktvfsgeneric.h"

class KTVFSFolderLoader;

class KTVFSFolder : public KTVFSGeneric, public IKTVFSEMHolder, public IKTVFSOSDetails {
  public:
    // One count for all faces.
    int32_t upref() override { return KTVFSGeneric::upref(); }
    int32_t dnref() override { return KTVFSGeneric::dnref(); }
    // IKTObj, IKTVFS, IKTVFSEMHolder, IKTVFSOSDetails.
    int getifc(unsigned iid, void** out) override;

    const char* getVFSType() override { return "FS"; }
    const char* getVFSID() override { return serviceId_.c_str(); }
    int lookupPath(KTVFSContext* ctx, unsigned flags, char* missing, unsigned missinglen) override;
    int getFileByID(const char* valtoken, const char* id, unsigned flags,
                    IKTMetadataFile** out) override;
    // `name` must be one path component; type 0 makes an empty file, 1 a folder.
    int createObject(const char* valtoken, IKTMetadataFile* parent, const char* name, int type,
                     unsigned flags, IKTMap* properties, IKTMetadataFile** out) override;
    int copyObject(const char* valtoken, IKTMetadataFile* source,
                   IKTMetadataFile* destinationFolder, const char* name, unsigned flags,
                   IKTVFSProgressTracker* tracker, IKTMetadataFile** out) override;
    int moveObject(const char* valtoken, IKTMetadataFile* object, IKTMetadataFile* newParent,
                   const char* newName, unsigned flags, IKTVFSProgressTracker* tracker,
                   IKTMetadataFile** out) override;
    int openStream(IKTMetadataFile* file, unsigned flags, IKTStream** out) override;
    int statFS(KTVFSStatFS* out) override;
    int getEventManager(IKTVFSEventManager** out) override;
    int getRootPath(char* buf, unsigned len) override;

  private:
    friend int KTVFSFolder__new(KTVFSFolder** out, const char* root, const char* serviceId);
    KTVFSFolder() = default;
    ~KTVFSFolder() override = default;

    std::string serviceId_;
    KTRef<KTVFSFolderLoader> loader_;
    KTRef<KTVFSEventManager> events_;
};

// A VFS over the existing folder `root` (an absolute path). 0, -3 when it is not a folder.
int KTVFSFolder__new(KTVFSFolder** out, const char* root, const char* serviceId);

// Feeds the visible objects below `folder` (no dot-names) to `out` as the folder download's walk
// does, without begin and end: a folder's contents before the folder; `folder` itself only when
// it shows nothing. 0, or -1 when `out` refused an object or a folder could not be listed.
int KTVFSFolder__walk(IKTVFS* vfs, IKTMetadataFile* folder, IKTFileListStreamer* out);
