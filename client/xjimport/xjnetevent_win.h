// xjnetevent_win: the network eventer: a routing-socket subscription (zrnetwatch) to interface,
//   IPv4 address and route changes; once they have been quiet for more than 10 s, its sinks get
//   one event saying whether a network is available at that moment. All instances share the
//   thread "NETEVENT".
// Threads: any thread creates, refreshes and releases; the thread drains the subscriptions and
//   calls the sinks outside every mutex. XJNetEventerWin__shutdown stops and joins the thread.
// Ownership: objects start with one reference; an eventer holds one reference per sink; the
//   thread's table holds eventers without one (an eventer leaves it in its destructor).
// Errors: addSink -6 (ZR_EINVAL) null; removeSink -3 (ZR_ENOENT) absent; XJNetEventer__new -1
//   (ZR_EUNSPEC) when the kernel refuses the subscription.
// Why "available" means a running non-loopback interface with an IPv4 address: loopback and the
//   system's own tunnel device exist without any network; the tunnel rides on another one.
#pragma once

#include "client/xjimport/xjeventloop.h"
#include "core/ktobj.h"

enum : int {
    XJNETEVENT_KIND_CHANGED = 1,    // the addresses changed
    XJNETEVENTER_QUIET_MS = 10000,  // quiet time before a change is reported
};

class IXJNetEvent : public IKTObj {
  public:
    virtual int getEventKind() = 0;
    virtual int isAvailable() = 0;  // 1 when a network is available, else 0
};

class XJNetEvent : public KTObjImpl<IXJNetEvent> {
  public:
    XJNetEvent(int kind, int available) : kind_(kind), available_(available) {}
    int getifc(unsigned iid, void** out) override;
    int getEventKind() override { return kind_; }
    int isAvailable() override { return available_; }

  private:
    ~XJNetEvent() override = default;
    int kind_;
    int available_;
};

// Hears one event (borrowed for the call); the answer is not looked at.
class IXJNetEventSink : public IKTObj {
  public:
    virtual int onNetEvent(IXJNetEvent* event) = 0;
};

class IXJNetEventer : public IKTObj {
  public:
    // 1 when a network is available now, else 0.
    virtual int refresh() = 0;
    virtual int addSink(IXJNetEventSink* sink, int number) = 0;
    virtual int removeSink(IXJNetEventSink* sink) = 0;
    // Calls every sink. 0.
    virtual int notifySinks(IXJNetEvent* event) = 0;
};

// A new reference in *out; null after a failure. The flags are kept and have no effect.
int XJNetEventer__new(IXJNetEventer** out, unsigned flags);
// 1 when an interface other than loopback and the system's tunnel is up and running with an
// IPv4 address, else 0.
int XJNetEventer__isNetworkAvailable();
// Stops the shared thread and waits for its end. Idempotent.
void XJNetEventerWin__shutdown();
// Test hook: see XJEventLoop::TEST_settle.
bool XJNetEventerWin__TEST_settle();
