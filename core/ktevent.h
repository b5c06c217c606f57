// ktevent: the process-wide publish/subscribe bus. An event is a dotted domain, an optional
//   value object and a source object; it reaches every subscription whose domain equals the
//   event's or is a dotted prefix of it ("ktcore" receives "ktcore.status.change").
// Threads: any call from any thread. Synchronous subscriptions (flag KTEVENT_SYNC) run in the
//   poster's thread; the others run one event at a time, in posting order, on the bus thread
//   "EVT". Within one list, subscribers are called in subscription order. No bus lock is held
//   while a sink runs, so a sink may post, subscribe or unsubscribe.
// Ownership: a subscription holds references on its domain and sink until it is removed; a
//   queued event holds references on its domain, value and source until delivered.
// Errors: -5 before KTEvent__init (and after KTEvent__shutdown); -1 when the queue (128
//   events) is full; unsubscribe -3 when nothing matched.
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

// A subscriber of the bus.
class IKTEventSink : public IKTObj {
  public:
    // One event: the poster's flags unchanged, the domain, the value and source (borrowed for
    // the call, each may be null). The answer is not looked at.
    virtual int onEvent(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source) = 0;
};

// Creates the bus and its thread "EVT" once; later calls do nothing. 0, or -1 when the thread
// cannot start.
int KTEvent__init();

// Subscribes `sink` to `domain` (null: every domain). flags KTEVENT_SYNC puts it on the
// synchronous list. A sink subscribed twice to matching domains receives an event twice. 0.
int KTEvent__subscribe(IKTStr* domain, IKTEventSink* sink, unsigned flags);
int KTEvent__subscribeAll(IKTEventSink* sink, unsigned flags);

// Removes the sink's subscriptions to `domain` (compared by text; null: the subscriptions to
// every domain) or, for unsubscribeAll, all of the sink's subscriptions, and drops their
// references. Returns only when no other thread is delivering to a removed subscription (a
// sink may unsubscribe itself from onEvent). 0, or -3 when the sink had no such subscription.
// Requires: the caller holds no lock that the sink's onEvent takes.
int KTEvent__unsubscribe(IKTStr* domain, IKTEventSink* sink);
int KTEvent__unsubscribeAll(IKTEventSink* sink);

// Posts an event. Without KTEVENT_SYNC in flags the synchronous subscribers are called before
// this returns; everything else is queued for "EVT" without waiting. 0 (also when nobody
// receives it), or -1 when the queue is full (the event is lost for queued subscribers).
int KTEvent__post(unsigned flags, IKTStr* domain, IKTObj* value, IKTObj* source);

// Tears the bus down: drops every subscription, lets "EVT" deliver what is queued, stops and
// joins it. Posts racing with it reach nobody. 0, or -5 without a bus.
int KTEvent__shutdown();

// True when a subscription to `subscribed` (null: every domain) receives an event of `domain`
// (null reaches only the subscriptions to every domain).
bool KTEvent__domainMatches(const char* subscribed, const char* domain);
