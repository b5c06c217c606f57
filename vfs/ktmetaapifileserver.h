// ktmetaapifileserver: the file server of one exported VFS service: the HTTP handler behind a
//   service's "/files" URL prefix (downloads, uploads, folder feeds and zips of the VFS's
//   objects), sharing the service's progress tracker with its file API.
// Threads: the handler serves any number of requests at once on the HTTP server's threads.
// Ownership: KTMetaApiFileServer__create hands out the handler with one reference; it holds the
//   VFS and the tracker.
// Errors: -4 (ZR_ENOTIMPL) while this build has no file server; -6 (ZR_EINVAL) bad arguments.
#pragma once

#include "core/kthttpifc.h"
#include "vfs/ktprogresstracker.h"
#include "vfs/ktvfs.h"

// A file server for `vfs` answering requests below `prefix` (for example
// "/svc/xpl/<service id>/files"). 0, or an error with *out null.
int KTMetaApiFileServer__create(IKTHTTPServerHandler** out, IKTVFS* vfs,
                                IKTVFSProgressTracker* tracker, const char* prefix);
