// ktvfsdiag: the diagnostics page of one old-generation VFS: its type, the object at the path
//   that follows the page name in the URL (type, size, variant sizes, MIME type, times) and its
//   children, each name a link one level deeper. Read-only: the page changes nothing; it looks up
//   only what the VFS already records beneath its folder (KTVFS_LOOKUP_EXISTING), through names
//   a request may use (no "..", no ".xjdata", no ".xjid"), so looking records no object.
// Threads: renders on the request's pool thread; the VFS is called as any caller would.
// Ownership: the page does not reference the VFS: the VFS owns the page and calls unregister
//   (or drops its last reference) before it goes away. KTVFSDiag__new hands out one reference
//   and has registered the page with the diagnostics site.
// Errors: KTVFSDiag__new answers 0, -6 (ZR_EINVAL) without out or VFS, or the registration's
//   error (-9 (ZR_EBUSY) the page name is taken; no page is handed out then). render answers 0
//   or the output's write error.
// Why every name is escaped: file names are chosen by whoever can write into a shared folder.
#pragma once

#include "core/ktdiagifc.h"
#include "vfs/ktvfs.h"

class KTVFSDiag : public KTObjImpl<IKTDiagWebUI> {
  public:
    // IKTObj and IKTDiagWebUI; anything else -3 (ZR_ENOENT).
    int getifc(unsigned iid, void** out) override;
    const char* getName() override;
    int render(KTDiagWebData_s* data) override;
    // Removes the page from the site and forgets the VFS; a second call does nothing. Waits for
    // a page being rendered, so the VFS may go once it returns. 0.
    int unregister();

  private:
    friend int KTVFSDiag__new(KTVFSDiag** out, IKTVFS* vfs, const char* name,
                              const char* linkPrefix);
    KTVFSDiag() = default;
    ~KTVFSDiag() override;

    IKTVFS* vfs_ = nullptr;  // not referenced; null once unregistered
    zrmutex_s* mutex_ = nullptr;
    KTVFSText name_;
    KTVFSText linkPrefix_;
    bool registered_ = false;
};

// A page named `name` (null: "VFS") for `vfs`; with `linkPrefix` each object's id links to the
// diagnostics page at that prefix. Registers the page with the site.
int KTVFSDiag__new(KTVFSDiag** out, IKTVFS* vfs, const char* name, const char* linkPrefix);
