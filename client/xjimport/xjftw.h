// xjftw: tree walks over folders elsewhere in the personal cloud, one callback per entry, as the
//   runtime's zrftw walks a local tree: xjvfsftw through the VFS of an exported service (log tag
//   "VFSFTW"), xjrpcftw through a device's "getFile" and "listFiles" calls in pages of 500 (log
//   tags "RPCFTW" and "FTW").
// Threads: a walk runs on the calling thread and blocks for every listing; the callback runs on
//   it too. Walks share nothing but the service cache.
// Ownership: the entry and URI handed to the callback are borrowed for the call (it takes its own
//   reference to keep one); the path text too.
// Errors: a walk answers 0, the callback's stopping answer (1), or a negative code: the VFS's or
//   start entry's error (xjvfsftw); the negated fault code or the transport's code of the first
//   "getFile" (xjrpcftw); -3 (ZR_ENOENT) the service cache knows no such service (xjrpcftw) or
//   the answer holds no "file"; -6 (ZR_EINVAL) a start entry without a type; a failed folder
//   listing's code (the walk ends there unless an after-contents call answers for the folder).
// Why a failed, empty or short page ends a folder's listing, and a page of entries all listed
//   before (or a folder past the listing bound) ends it with -14 (ZR_ETOOMANY): a peer that
//   answers so would otherwise be asked for the next page for ever. An entry whose id is not one
//   part of a path is passed over with an error line. Why a folder that lists one of
//   its own ancestors is not entered: a peer's listing could otherwise lead the walk in a circle
//   until the stack runs out.
#pragma once

#include <string>

#include "core/ktobj.h"
#include "core/ktqburi.h"
#include "vfs/ktmetaapi.h"

// Walk flag and record flag: every folder is reported before its contents (with this flag in the
// record) and after them (without).
constexpr unsigned XJFTW_PRE = 0x1000;

// The callback's answers.
enum : int {
    XJFTW_CONTINUE = 0,
    XJFTW_STOP = 1,        // ends the whole walk (the walk answers 1)
    XJFTW_SKIP = 2,        // before contents: do not enter this folder
    XJFTW_STOPFOLDER = 3,  // stop listing the current folder and go on with its parent
};

// Kinds handed to the callback.
enum : int { XJFTW_FILE = 0, XJFTW_FOLDER = 1 };

// Per entry: where the entry's name begins in the path text, its level (0 the start entry, one
// more per folder descended), and XJFTW_PRE during a before-contents visit.
struct XJFTWRecord {
    int nameOffset;
    int level;
    unsigned flags;
};

// Path text bytes handed to callbacks at most; longer paths are cut.
constexpr int XJFTW_PATH_MAX = 4095;

// The path (names from the start entry down, joined by "/"); the entry: the VFS's file
// (IKTVFSFile) for xjvfsftw, the entry's record (IKTMap) of the device's answer for xjrpcftw;
// the qb:// URI of the entry's id in the start URI's device and service.
using XJFTWCallback = int (*)(const char* path, IKTObj* entry, IKTQBURI* uri, int kind,
                              const XJFTWRecord* record, void* data);

// The name a walk shows for its start entry `id` named `name`: at a service's top folder (id "0",
// name ".") the service's name (the service cache's, else the running multiplexer's; empty when
// neither knows it), else `name`.
std::string xjftw__rootName(IKTQBURI* start, const char* id, const char* name);

// Walks `start` (device, service, file id) through the VFS `manager` hands out for its device
// and service with `valtoken`. maxDepth 0 or below: no limit; flags: XJFTW_PRE.
int xjvfsftw(IKTVFSManager* manager, const char* valtoken, IKTQBURI* start, XJFTWCallback callback,
             int maxDepth, unsigned flags, void* data);

// Walks `start` on its device through the API URL the service cache gives for its device and
// service, sending `valtoken`.
int xjrpcftw(const char* valtoken, IKTQBURI* start, XJFTWCallback callback, int maxDepth,
             unsigned flags, void* data);
