// ktevent: the process-wide publish/subscribe bus. An event is a dotted domain, an optional
//   value object and a source object; it reaches every subscription whose domain equals the
//   event's or is a dotted prefix of it ("ktcore" receives "ktcore.status.change").
// Threads: any call from any thread. Synchronous subscriptions (flag KTEVENT_SYNC) run in the
//   poster's thread; the others run one event at a time, in posting order, on the bus thread
//   "EVT". Within one list, subscribers are called in subscription order. No bus lock is held
//   while a sink runs, so a sink may post, subscribe or unsubscribe.
// Ownership: a subscription holds references on its domain and sink until it is removed; a
//   queued event holds references on its domain, value and source until delivered.
// Errors: -5 (ZR_EBADSTATE) before KTEvent__init (and after KTEvent__shutdown); -1 (ZR_EUNSPEC)
//   when the queue (128 events) is full; unsubscribe -3 (ZR_ENOENT) when nothing matched.
// Why unsubscribe waits: a component that unsubscribes while tearing down must never be called
//   afterwards, so unsubscribe returns only when no other thread is inside that sink.
#pragma once

#include "core/ktobj.h"
#include "core/ktstr.h"

enum {
    // Subscribe: join the synchronous list. Post: deliver to synchronous subscribers on "EVT"
    // too, instead of in the posting thread.
    KTEVENT_SYNC = 0x1,
    KTEVENT_QUEUE_SIZE = 128,
};

// Topics as static string objects (never counted, made before main). Subscribers match by
// text, so a module may also keep its own object for the same topic. "core.property.changed"
// carries the property name as an IKTStr value and the store as its source; the vfs topics
// are defined for listeners but nobody posts them.
extern KTStrStatic KTEVENT_TOPIC_KTCORE;               // "ktcore"
extern KTStrStatic KTEVENT_TOPIC_STATUS_CHANGE;        // "ktcore.status.change"
extern KTStrStatic KTEVENT_TOPIC_STATUS_ERROR;         // "ktcore.status.error"
extern KTStrStatic KTEVENT_TOPIC_REGISTERED;           // "ktcore.registered"
extern KTStrStatic KTEVENT_TOPIC_STATUS_OWNER;         // "ktcore.status.owner"
extern KTStrStatic KTEVENT_TOPIC_SETTINGS_RESET;       // "ktcore.settings.reset"
extern KTStrStatic KTEVENT_TOPIC_DISK_FULL;            // "ktcore.disk.full"
extern KTStrStatic KTEVENT_TOPIC_DISK_ERROR;           // "ktcore.disk.error"
extern KTStrStatic KTEVENT_TOPIC_BGQ_WORK_START;       // "ktcore.feature.bgq.work.start"
extern KTStrStatic KTEVENT_TOPIC_BGQ_WORK_DONE;        // "ktcore.feature.bgq.work.done"
extern KTStrStatic KTEVENT_TOPIC_SERVICE_ADD;          // "ktcore.service.add"
extern KTStrStatic KTEVENT_TOPIC_SERVICE_REMOVE;       // "ktcore.service.remove"
extern KTStrStatic KTEVENT_TOPIC_SLEEP_NOTIFYUSER;     // "ktcore.sleep.notifyuser"
extern KTStrStatic KTEVENT_TOPIC_XCODE_SCAN_START;     // "ktcore.feature.xcode.scan.start"
extern KTStrStatic KTEVENT_TOPIC_XCODE_SCAN_STOP;      // "ktcore.feature.xcode.scan.stop"
extern KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_PENDING;   // "ktcore.feature.foldersync.state.pending"
extern KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_SYNCING;   // "ktcore.feature.foldersync.state.syncing"
extern KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_UPTODATE;  // "ktcore.feature.foldersync.state.uptodate"
extern KTStrStatic KTEVENT_TOPIC_FOLDERSYNC_ERROR;     // "ktcore.feature.foldersync.state.error"
extern KTStrStatic
    KTEVENT_TOPIC_FOLDERSYNC_PENDINGRETRY;  // "ktcore.feature.foldersync.state.pendingretry"
extern KTStrStatic KTEVENT_TOPIC_PROPERTY_CHANGED;      // "core.property.changed"
extern KTStrStatic KTEVENT_TOPIC_VFS_FILE_CREATED;      // "vfs.file.created"
extern KTStrStatic KTEVENT_TOPIC_VFS_FILE_UPDATED;      // "vfs.file.updated"
extern KTStrStatic KTEVENT_TOPIC_VFS_FILE_DELETED;      // "vfs.file.deleted"
extern KTStrStatic KTEVENT_TOPIC_VFS_RESOURCE_CREATED;  // "vfs.resource.created"
extern KTStrStatic KTEVENT_TOPIC_VFS_RESOURCE_UPDATED;  // "vfs.resource.updated"
extern KTStrStatic KTEVENT_TOPIC_VFS_RESOURCE_DELETED;  // "vfs.resource.deleted"

// A subscriber of the bus.
class IKTEventSink : public IKTObj {
  public:
    // One event: the poster's flags unchanged, the domain, the value and source (borrowed for
    // the call, each may be null). The answer is not looked at.
    virtual int onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) = 0;
};

// Creates the bus and its thread "EVT" once; later calls do nothing. 0, or -1 (ZR_EUNSPEC) when the
// thread cannot start.
int KTEvent__init();

// Subscribes `sink` to `domain` (null: every domain). flags KTEVENT_SYNC puts it on the
// synchronous list. A sink subscribed twice to matching domains receives an event twice. 0.
int KTEvent__subscribe(IKTStr* domain, IKTEventSink* sink, unsigned flags);
int KTEvent__subscribeAll(IKTEventSink* sink, unsigned flags);

// Removes the sink's subscriptions to `domain` (compared by text; null: the subscriptions to every
// domain) or, for unsubscribeAll, all of the sink's subscriptions, and drops their references.
// Returns only when no other thread is delivering to a removed subscription (a sink may unsubscribe
// itself from onEvent). 0, or -3 (ZR_ENOENT) when the sink had no such subscription.
// Requires: the caller holds no lock that the sink's onEvent takes.
int KTEvent__unsubscribe(IKTStr* domain, IKTEventSink* sink);
int KTEvent__unsubscribeAll(IKTEventSink* sink);

// Posts an event. Without KTEVENT_SYNC in flags the synchronous subscribers are called before this
// returns; everything else is queued for "EVT" without waiting. 0 (also when nobody receives it),
// or -1 (ZR_EUNSPEC) when the queue is full (the event is lost for queued subscribers).
int KTEvent__post(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source);

// Tears the bus down: drops every subscription, lets "EVT" deliver what is queued, stops and
// joins it. Posts racing with it reach nobody. 0, or -5 (ZR_EBADSTATE) without a bus.
int KTEvent__shutdown();

// True when a subscription to `subscribed` (null: every domain) receives an event of `domain`
// (null reaches only the subscriptions to every domain).
bool KTEvent__domainMatches(const char* subscribed, const char* domain);
