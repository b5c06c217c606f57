// ktproperties_posix: the property store of a name=value text file ("ktsrvc.conf"), with the
//   program's arguments and the environment in front of the file and a defaults table behind it;
//   and the build version helpers.
// Threads: any thread. Table and file work is serialised by a busy flag under a mutex, so file
//   operations never run in parallel and the mutex is never held during file I/O.
// Ownership: the constructors hand out a new store with one reference; newAndInstall also puts
//   it in the process-wide slot. argv and the defaults table are borrowed for the store's life.
// Errors: -3 (ZR_ENOENT) not set / no file to write / removing what is not held, -27 (ZR_EROFS)
//   read-only, -6 (ZR_EINVAL) a name holding "=", CR or LF (or empty) or a value holding CR or LF,
//   -19 (ZR_ENOMEM) a file over 65536 bytes, -6 (ZR_EINVAL) a file that cannot be created, -12
//   (ZR_ENOSPC) a full disk, -8 (ZR_EIO) a file that cannot be written otherwise, -5 (ZR_EBADSTATE)
//   (ZR_EBADSTATE) a write to a store whose existing file could not be read (it is never replaced),
//   -20 (ZR_ENOFILE) deleteStore without a file.
// Why the file is replaced and never rewritten in place: a new file is written beside it,
//   synced and renamed over it, so a crash or a full disk leaves the old or the new settings,
//   never a truncated file, and a failed write keeps the old table and reports the error.
#pragma once

#include <string>
#include <vector>

#include "core/ktproperties.h"
#include "runtime/zrthread.h"

class KTPropertiesPOSIX : public KTObjImpl<KTProperties> {
  public:
    // `file` may be null (no file until newAndInstall's search sets one).
    KTPropertiesPOSIX(const char* file, int argc, const char* const* argv, unsigned flags,
                      const KTPropertyDefault* defaults);

    // IKTObj and the store's own face KTTYPE_IID_KTPROPERTIESPOSIX.
    int getifc(unsigned iid, void** out) override;
    // The first of: an argument from argv[1] on that is the name (empty value) or begins with
    // name "="; the environment variable of the upper-cased name; the file; the defaults.
    // The value's length, or -3 (ZR_ENOENT).
    int getString(const char* name, char* buf, int len) override;
    // Replaces the whole file (see Why above); posts the change event when the value changed.
    int setString(const char* name, const char* value) override;

    // Loads `path` into the table (and keeps it as the store's file): 0; -3 (ZR_ENOENT) when it
    // does not exist; -19 (ZR_ENOMEM) when it is over 65536 bytes and -8 (ZR_EIO) when it cannot be
    // read (table emptied).
    int readStore(const char* path);
    // Writes the table to the store's file. 0, -3 (ZR_ENOENT) without a file, -6 (ZR_EINVAL)/-12
    // (ZR_ENOSPC)/-8 (ZR_EIO) as above; after a failure the old file is untouched and no temporary
    // file is left.
    int writeStore();
    // Deletes the file. 0, -20 (ZR_ENOFILE) without a file, else KTFile__unlink's error.
    int deleteStore();

    // The store's file path (borrowed; empty when none). For tests and diagnosis.
    const char* getFilePath() const { return path_.c_str(); }

  private:
    friend int KTPropertiesPOSIX__newAndInstall(KTPropertiesPOSIX** out, int argc,
                                                const char* const* argv, unsigned flags,
                                                const KTPropertyDefault* defaults);
    struct Entry {
        unsigned seq;
        std::string name;
        std::string value;
    };
    ~KTPropertiesPOSIX() override;
    void enterBusy();
    void leaveBusy();
    int readStoreLocked(const char* path);
    int writeStoreLocked();
    Entry* findEntry(const char* name);
    const char* fromArguments(const char* name) const;

    int argc_;
    const char* const* argv_;
    unsigned flags_;
    const KTPropertyDefault* defaults_;
    zrmutex_s* mutex_ = nullptr;
    zrcond_s* cond_ = nullptr;
    bool busy_ = false;        // guarded by mutex_
    bool unreadable_ = false;  // the file exists but could not be read: never replace it
    std::string path_;         // guarded by the busy flag, as is everything below
    std::vector<Entry> table_;
    unsigned nextSeq_ = 0;
};

// A store over `file` (read now; when it cannot be read the name is kept all the same). 0.
int KTPropertiesPOSIX__newForFile(KTPropertiesPOSIX** out, const char* file, unsigned flags,
                                  const KTPropertyDefault* defaults);
// Finds the file (base name "ktsrvc.conf", or argv[0]'s last component + ".conf", cut to 63
// characters) in the working folder, $HOME, /etc (each as name and ".name"), then argv[0]'s
// folder, and installs the store as the process-wide store (replacing any). When none can be
// read the base name is kept, so the first write creates it in the working folder. 0.
// Requires: a privileged program passes a fixed path to newForFile instead, since users can
// plant files in the working folder and $HOME.
int KTPropertiesPOSIX__newAndInstall(KTPropertiesPOSIX** out, int argc, const char* const* argv,
                                     unsigned flags, const KTPropertyDefault* defaults);

// The build text of this program ("LINUX QUILLBOX - 4.5.5.26"; QB_BUILD_TEXT at compile time).
const char* KTVersion__getBuildText();
// 1 unless the build text contains "_pre" or "_DEBUG".
int KTVersion__isReleaseBuild();
// Reads up to four numbers separated by "." or "_" from the part after the text's last blank into
// out (missing ones 0); any other character stops with the log line "Invalid character in version
// '%s': '%s'\n" and answers -6 (ZR_EINVAL) (the numbers read so far are kept). 0; -6 (ZR_EINVAL)
// for null arguments.
int KTVersion__parse(const char* text, unsigned out[4]);
