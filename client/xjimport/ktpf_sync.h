// ktpf_sync: the folder-sync feature (log tag "SYNC"): a folder of an exported shared folder kept
//   copied into a folder of another device's service. A folder sync is an automatic-import task
//   of the engine's client task queue; the feature of each "xxj:plugfs" service creates,
//   changes, lists and removes them through its service commands, saves them in the service's
//   settings store ("autoimports"), brings over the older engine's settings file once, and the
//   factory restarts finished syncs when the device is registered ("ktcore.registered") and
//   shows the diagnostics page "SYNC".
// Threads: service commands on pool threads, the registration event on "EVT", construction and
//   destruction on the engine's threads. The factory mutex guards the feature tree and every
//   feature's task list; queue calls are made outside it. A feature's saves are serialised by
//   its own save lock, held across the copy of the list and the write.
// Ownership: KTPFSyncFeatureFactory__new hands out the factory with one reference; the queue and
//   the import's seams are borrowed from the engine's import bundle, which stops the queue after
//   KTPFSyncFeatureFactory__shutdown and frees it after the multiplexer. A feature holds the
//   factory, its service entry and the entry's settings store; the factory's tree holds its
//   features borrowed (a feature leaves it when destroyed).
// Errors: service commands answer RPC faults: 600 (KTFAULT_INVALID_ARGUMENT) a missing argument
//   of createFolderSync or a sync that could not be made, 602 (KTFAULT_NOT_IMPLEMENTED) any other
//   failure or an unknown command, 806 (KTFAULT_NOT_AVAILABLE) while the feature is not active.
// Why the caller is not checked here: featureCommand reaches a feature only through the device
//   control RPC's admission rule (local callers, the trusted subnet or the owner's valtoken), so
//   a stranger cannot create, redirect or delete syncs that run with the owner's credential.
// A sync of a share's top folder ("0") makes a folder named after the share in the destination
//   (the import names a service's top folder so), as a sync of any other folder makes one of
//   that folder's name.
#pragma once

#include "client/xjimport/xjclienttaskaimport.h"
#include "vfs/ktsvcfeatureifc.h"
#include "vfs/ktsvcmuxifc.h"

struct KTPFSyncSettings {
    IKTSVCMuxDirectory* multiplexer = nullptr;  // borrowed: this device's id; must outlive it
    // Borrowed: the client task queue and the import's seams every sync is made with (the
    // engine's import bundle, which also starts the service cache); must outlive the factory.
    const XJAutoImportContext* context = nullptr;
};
// The factory (faces IKTSVCFeatureFactory and the event sink of "ktcore.registered"), subscribed
// to that event, with its page "SYNC" registered on the diagnostics site. The context's queue
// must be made with XJTASKQ_NOSELFSAVE (the features save per service) and with the automatic-
// import maker of this context (its syncs are made through the queue). 0; -6 (ZR_EINVAL)
// without out, multiplexer or a context with queue, services and opener; -19 (ZR_ENOMEM).
int KTPFSyncFeatureFactory__new(IKTSVCFeatureFactory** out, const KTPFSyncSettings& settings);

// Unsubscribes the factory and takes its page off the site (the engine's tear-down, before the
// multiplexer goes; the queue's owner stops the queue). Idempotent; null is a no-op.
void KTPFSyncFeatureFactory__shutdown(IKTSVCFeatureFactory* factory);

// Test hook: `hook(context)` runs in every save between the copy of the list and its write (null
// removes it). Tests use it to make two saves meet there.
void KTPFSync__TEST_setSaveHook(void (*hook)(void*), void* context);
