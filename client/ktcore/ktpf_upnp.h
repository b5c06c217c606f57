// ktpf_upnp: the feature "upnp" that shows an exported folder in the media server: one feature
//   per folder service, active when the setting "upnpms.mode" (else "sku-upnpms.mode") begins
//   with "1", read from the folder's own store and, where it is not set there, from the engine's
//   (the catalogue's settings store, else the process-wide one): the engine-wide value switches
//   every folder on or off, a folder's own switch (set-enabled) overrides it for that folder.
//   Activating it adds the folder to the server as a local drive, and the first active folder
//   starts the server's discovery and HTTP handler.
// Threads: features are made and switched on any thread but the event manager's (activation
//   binds sockets and waits for the loop); the server serialises activations.
// Ownership: KTUPNPMSFeatureFactory__create and KTPFUPNPFeatureFactory__new hand out one
//   reference; the factory and every feature hold the server. The composition root calls the
//   server's shutdown at the engine's tear-down, after the multiplexer let its features go.
// Errors: createFeature -16 (ZR_EUNSUPP) for a service that is no shared folder; the commands
//   answer 602 (KTFAULT_NOT_IMPLEMENTED).
// Why the wish is read once: the setting is the feature's own store of its switch (setActive
//   writes it to the folder's own store), so it is read when the feature is made and written
//   when it is switched.
#pragma once

#include "client/ktcore/ktpf_upnpalbums.h"
#include "client/ktcore/ktsvc_plex.h"
#include "media/ktupnpms.h"

// 0 and the factory "upnp" in *out (null after a failure): -6 (ZR_EINVAL) without out or
// server, -19 (ZR_ENOMEM). With album settings and a pool, the server's content directory shows
// the albums shared with the owner (KTPFUPNPAlbumSource__new); a source that cannot be made is
// logged and the folders are shown all the same.
int KTPFUPNPFeatureFactory__new(IKTSVCFeatureFactory** out, KTUPNPMSServer* server,
                                const KTPFUPNPAlbumSettings* albums = nullptr,
                                IKTHTTPConnPool* pool = nullptr);

// The factory "upnp" as the engine's start-up makes it: its media server made over the engine's
// TCP server, HTTP server, event manager and device id (KTUPNPMSServer__new), then the factory
// around it (KTPFUPNPFeatureFactory__new with albums and pool). 0 with the factory in *out and,
// when server is not null, a new reference to its server in *server (the engine shuts it down
// at its tear-down); after a failure both are null and the server made, if any, is shut down:
// -6 (ZR_EINVAL) without out, TCP server, HTTP server, event manager or device id; -19
// (ZR_ENOMEM). The factory answers KTTYPE_IID_IKTCORENETMGRLISTENER with its server's listener
// face.
int KTUPNPMSFeatureFactory__create(IKTSVCFeatureFactory** out, IKTTCPServer* tcp,
                                   IKTHTTPServer* http, zrem_s* em, const char* deviceId,
                                   const KTUPNPMSSettings& settings,
                                   const KTPFUPNPAlbumSettings* albums = nullptr,
                                   IKTHTTPConnPool* pool = nullptr,
                                   KTUPNPMSServer** server = nullptr);
