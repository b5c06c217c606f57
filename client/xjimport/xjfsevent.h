// xjfsevent: what the file-system eventers share: the change event, the sink face an automatic
//   import implements, the eventer base (its sinks), the eventers' clock, and the factory that
//   picks the eventer for a source URI (a local folder: xjfsevent_win; a folder of an exported
//   service: xjfsevent_vfs).
// Threads: every method may run on any thread. An eventer's mutex guards its sinks; sinks are
//   called outside every mutex, on the eventer kind's thread "FSEVENT".
// Ownership: objects start with one reference. An eventer holds one reference per sink; a sink
//   must remove itself (removeSink) before it goes. getEventURI hands out a new reference.
// Errors: addSink -6 (ZR_EINVAL) for null; removeSink -3 (ZR_ENOENT) when absent; notifySinks
//   0 when every sink took the events, the sink's answer with one sink, -1 (ZR_EUNSPEC) when one
//   of several failed; a sink answers -22 (ZR_EINPROGRESS) when busy, and the eventer offers
//   the same changes again later. XJFSEventer__newForURI -16 (ZR_EUNSUPP) for a URI no eventer
//   watches.
// Why a clock of their own: the eventers wait for a source to be quiet for tens of seconds;
//   tests step this clock instead of waiting in real time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/xjimport/xjeventloop.h"
#include "core/ktiter.h"
#include "core/ktobj.h"
#include "core/kturl.h"
#include "runtime/zrthread.h"

enum : unsigned {
    XJTASK_IID_IXJFSEVENT = 0x30020106u,  // IXJFSEvent (family of the client tasks)
};

enum : int {
    XJFSEVENT_KIND_FILE = 0,  // this file or folder changed
    XJFSEVENT_KIND_TREE = 1,  // something changed below the watched folder
};

enum : unsigned {
    XJFSEVENT_FLAG_FOLDER = 0x1,  // the URI names a folder
};

// One change. getifc answers IKTObj and XJTASK_IID_IXJFSEVENT.
class IXJFSEvent : public IKTObj {
  public:
    virtual int getEventKind() = 0;
    // New reference (null when the event has none).
    virtual IKTURI* getEventURI() = 0;
    virtual unsigned getEventFlags() = 0;
};

class XJFSEvent : public KTObjImpl<IXJFSEvent> {
  public:
    // The URI is held with a new reference.
    XJFSEvent(int kind, IKTURI* uri, unsigned flags);
    int getifc(unsigned iid, void** out) override;
    int getEventKind() override { return kind_; }
    IKTURI* getEventURI() override;
    unsigned getEventFlags() override { return flags_; }

  private:
    ~XJFSEvent() override = default;
    int kind_;
    KTRef<IKTURI> uri_;
    unsigned flags_;
};

// Hears batches of changes. The iterator yields IXJFSEvent objects and is the sink's for the
// call. 0 when taken; -22 (ZR_EINPROGRESS) busy (offered again after another quiet period); any
// other failure makes the eventer report the whole watched folder instead.
class IXJFSEventSink : public IKTObj {
  public:
    virtual int onFSEvents(IKTIter* events) = 0;
};

class IXJFSEventer : public IKTObj {
  public:
    // `number` has no effect.
    virtual int addSink(IXJFSEventSink* sink, int number) = 0;
    virtual int removeSink(IXJFSEventSink* sink) = 0;
    // Reads the events out of the iterator and hands every sink an iterator over them.
    virtual int notifySinks(IKTIter* events) = 0;
    virtual int notifyEvent(IXJFSEvent* event) = 0;
};

// The sinks and the watched URI of every file-system eventer.
class XJFSEventer : public KTObjImpl<IXJFSEventer> {
  public:
    int getifc(unsigned iid, void** out) override;
    int addSink(IXJFSEventSink* sink, int number) override;
    int removeSink(IXJFSEventSink* sink) override;
    int notifySinks(IKTIter* events) override;
    int notifyEvent(IXJFSEvent* event) override;
    // What notifySinks does, for a batch the eventer keeps.
    int notifyBatch(const std::vector<KTRef<IXJFSEvent>>& events);
    // Borrowed while the eventer lives.
    IKTURI* getWatchedURI() const { return uri_.get(); }
    // The printed watched URI.
    const std::string& getWatchedText() const { return text_; }

  protected:
    XJFSEventer(IKTURI* uri, unsigned flags);
    ~XJFSEventer() override;

    zrmutex_s* mutex_ = nullptr;  // guards sinks_ and the subclass's change state

  private:
    KTRef<IKTURI> uri_;
    std::string text_;
    unsigned flags_;  // kept; no effect
    XJEventSinks<IXJFSEventSink> sinks_;
};

// A "file" URL with a local path gets a local-folder eventer, an "xxjqb" URI (a KTQBURI) an
// eventer of the exported service's folder; -16 (ZR_EUNSUPP) for anything else. A new reference
// in *out; null after a failure.
int XJFSEventer__newForURI(IXJFSEventer** out, IKTURI* uri, unsigned flags);

// Stops and joins the threads of every eventer kind (the engine's shut-down): none may run while
// the process's static objects go. Eventers that remain stay silent. Idempotent.
void XJEventers__shutdown();

// The eventers' clock: monotonic milliseconds (zrtime__getTicks unless a test set another).
int64_t XJEventClock__now();
// Test hook: replaces the clock (null: the real one again). Set it before any eventer exists.
void XJEventClock__TEST_set(int64_t (*clock)());
