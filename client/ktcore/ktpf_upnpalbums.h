// ktpf_upnpalbums: where the media server's "Shared With Me" comes from: the owner's valtoken
//   (getOwnerAuth, else the stored one), "listAlbums" from the cloud, one remote VFS per album
//   whose root object the album's "root" record gives, and the service-info cache that holds each
//   album's service record. Log tag "KTUPNPMS".
// Threads: listAlbums runs on the content directory's refresh (one at a time) and blocks for the
//   cloud calls; previewFirst may run on any pool thread at once. A mutex guards the valtoken
//   and the cache, never held across a call.
// Ownership: KTPFUPNPAlbumSource__new hands out one reference; the source holds the pool and, once
//   a valtoken is known, one service-info cache for its life. Albums handed out hold their VFS
//   and root object.
// Errors: listAlbums answers 0, -17 (ZR_EACCES) when no valtoken can be had, or the failed call's
//   code (a fault as -15 (ZR_EFAULT)), -6 (ZR_EINVAL) for an answer that holds no album list; the
//   shown albums then stay as they are. A record that cannot be used is skipped, never fatal.
// Why the shown albums are not asked again: an album keeps its node, and with it its object ids,
//   for as long as the cloud lists it, so a control point's bookmarks stay valid.
#pragma once

#include <functional>
#include <string>

#include "core/kthttpconnpoolifc.h"
#include "media/ktupnpmscds.h"

// Filled by the composition root.
struct KTPFUPNPAlbumSettings {
    // The device API URL ("svcapiurl", else derived from "svcurl"): where listAlbums goes, the
    // API URL of each album's VFS and of the service-info cache.
    std::string apiUrl;
    // The device file URL ("svcfileurl", else derived from "svcurl").
    std::string fileUrl;
    // The stored "valtoken", used when getOwnerAuth hands out none; may be empty.
    std::function<std::string()> storedValtoken;
};

// 0 and a source in *out (null after a failure): -6 (ZR_EINVAL) without out, API URL or pool
// (referenced: the calls, the remote VFSs and the service-info cache share it), -19 (ZR_ENOMEM).
int KTPFUPNPAlbumSource__new(IKTUPNPMSAlbumSource** out, const KTPFUPNPAlbumSettings& settings,
                             IKTHTTPConnPool* pool);
