// ktpf_accounting: the access accounting feature (log tags "ACCT", "PFACCT"): who downloaded,
//   viewed, streamed or uploaded which file of a shared folder, kept in the SQLite file
//   ".xjdata/xjacct" of the folder (the newest rowLimit rows), with per-user counts and access
//   histories answered through the feature's commands.
// Threads: VFS events arrive on the threads that serve HTTP and RPC calls and never wait for the
//   database (a busy mutex drops the record); the "ACCT" timer runs on the event manager's
//   thread and only queues the flush, which runs on the pool, one at a time. Commands run on the
//   RPC pool threads. Pending closes lie in shards by thread, each under its own lock (a busy one
//   drops the close); one mutex guards the counts cache and the database.
// Ownership: the factory's __new hands out one reference. While active, a feature is held by
//   its VFS listener (which the VFS's event manager holds) and by its timer; deactivation (the
//   multiplexer's tear-down included) lets both go. Records handed out are new references.
// Errors: commands answer 0, 806 (KTFAULT_NOT_AVAILABLE) while inactive or without "command",
//   600 (KTFAULT_INVALID_ARGUMENT) for a filter that is no number, 602 (KTFAULT_NOT_IMPLEMENTED)
//   for an unknown command; setActive answers -6 (ZR_EINVAL) when the feature ends up inactive;
//   createFeature -16 (ZR_EUNSUPP) for a service that is no shared folder.
// Why the user comes from the admission rule: a record names the user the request was admitted
//   as (the user id of the valtoken the rule accepted), so a forged token never gets a row. The
//   caller is the one the event names, as its endpoint admitted it: a download makes no RPC
//   context and asks the rule once.
#pragma once

#include <cstdint>

#include "client/ktcore/ktsvc_plex.h"
#include "core/ktrpcserver.h"
#include "runtime/zrevent.h"
#include "runtime/zrthreadpool.h"

enum : int {
    KTPFACCT_ROW_LIMIT = 100000,  // rows kept in one database
    KTPFACCT_DELAY_MS = 30000,    // quiet time after a file's last close before it is written
    KTPFACCT_CACHE_IDS = 128,     // files and folders whose counts are kept
    KTPFACCT_WALK_QUEUE = 512,    // folders a tree walk holds at once
    KTPFACCT_PAGE = 50,           // records of a details answer without "maxcount"
};

// Actions of a row.
enum : int {
    KTPFACCT_DOWNLOAD = 1,
    KTPFACCT_VIEW = 2,
    KTPFACCT_STREAM = 3,
    KTPFACCT_UPLOAD = 4,
};

// Filled by the composition root (tests shorten the times).
struct KTPFAccountingSettings {
    KTRPCAccess access;                   // the admission rule's settings
    int64_t delayMs = KTPFACCT_DELAY_MS;  // a close older than this is written at the next tick
    int timerMs = KTPFACCT_DELAY_MS;      // interval of the "ACCT" timer
    int rowLimit = KTPFACCT_ROW_LIMIT;
};

// The factory "acct" with one reference in *out: features for services whose type begins with
// "xxj:plugfs". The HTTP server (may be null) is kept for the features; the event manager (may
// be null: no "ACCT" timer, nothing is flushed but by KTPFAccounting__TEST_flush) and the pool
// are borrowed and must outlive every feature. 0, -6 (ZR_EINVAL) without out or pool, -19
// (ZR_ENOMEM).
int KTPFAccountingFeatureFactory__new(IKTSVCFeatureFactory** out, IKTHTTPServer* http, zrem_s* em,
                                      zrtp_s* pool, const KTPFAccountingSettings& settings);

// Test hooks of a feature found through its service entry ("acct").
// Runs the flush now on the calling thread (records whose last access is old enough). 0, or -3
// (ZR_ENOENT) when the feature is not accounting.
int KTPFAccounting__TEST_flush(IKTSVCFeature* feature);
// The database file of the feature ("" when it has none).
int KTPFAccounting__TEST_databasePath(IKTSVCFeature* feature, char* buf, size_t size);
