// ktvfs_foldersync: the settings file of the older folder-sync engine (".xjdata/xjfoldersync" in
//   a shared folder, log tag "FSYNC"): one packet message whose field 0 repeats a child message
//   per folder sync. The current folder-sync feature reads it once and deletes it.
// Threads: the calls keep no state; two writers of one path must be serialised by their owner.
// Ownership: records are plain values.
// Errors: 0 on success; readFile -3 (ZR_ENOENT) when the file is missing, -8 (ZR_EIO) when it
//   does not parse in full, the open or read error otherwise; writeFile the open, write, sync
//   or rename error (the file then still holds what it held before).
// Why a write goes to a temporary file that is synced and renamed over the old one: a kill or a
//   power loss mid-write must leave the old settings or the new, never a mix that parses as
//   neither and loses every sync.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One folder sync as the file keeps it (field numbers of its child message in the comments).
struct KTVFSFolderSyncRecord {
    std::string syncId;        // 0
    std::string srcFileId;     // 1: source folder
    std::string dstFileId;     // 2: destination folder
    std::string dstDeviceId;   // 3
    std::string dstServiceId;  // 4
    bool enabled = true;       // 5
    std::string subDevId;      // 6: empty when none
    int interval = 0;          // 7: 0 none, 1 daily, 2 weekly
    int startHour = 0;         // 8
    int stopHour = 0;          // 9
    int startMin = 0;          // 10
    int stopMin = 0;           // 11
    int startWeekday = 0;      // 12: 0 Sunday
    int stopWeekday = 0;       // 13
};

// The file's path below a shared folder's base directory.
std::string KTVFSFolderSync__pathFor(const std::string& baseDir);

// Reads the file's records in file order into *out (emptied first). A child missing where the
// count says one is logs "DataMgr fetch didn't find sync packet where expected!" and is skipped.
// Failures log the engine's own lines ("Failed to fetch folder syncs from disk!! ...").
int KTVFSFolderSync__readFile(const std::string& path, std::vector<KTVFSFolderSyncRecord>* out);

// Writes the records whole (atomically: temporary file, sync, rename, sync of the folder).
// Failures log "Failed to store Folder Syncs to disk!! ...".
int KTVFSFolderSync__writeFile(const std::string& path,
                               const std::vector<KTVFSFolderSyncRecord>& records);
