// ktcore_diag: the engine's small platform pieces: its diagnostics page "KTCore", the hooks
//   that bracket every write of persistent settings, the network manager and hot-plug source
//   that this platform does not have, and the hot-plug rescan request.
// Threads: any thread. The page renders on the pool thread of its request.
// Ownership: KTCoreDiag__register creates the one page object and the diagnostics site holds
//   it while registered; KTCoreDiag__unregister releases it. KTHotPlugNOOP__new hands out one
//   reference.
// Errors: KTCoreNetMgr__new always -16 (ZR_EUNSUPP); the hot-plug source answers -4
//   (ZR_ENOTIMPL) for what it cannot do; the rest answer 0.
// Why fixed answers: the engine keeps the structure it has where these pieces do more; here a
//   settings write needs no bracket, and disks and networks come and go without notice.
#pragma once

#include "core/ktdiagifc.h"
#include "core/ktobj.h"
#include "runtime/zrevent.h"
#include "runtime/zrthreadpool.h"

// The engine's page: "KTCore", only over TLS. A query with action=command shows the command
// form and echoes a given command (escaped); no command is ever run.
class KTCoreDiag : public KTObjImpl<IKTDiagWebUI> {
  public:
    // IKTObj and IKTDiagWebUI; -16 (ZR_EUNSUPP) otherwise.
    int getifc(unsigned iid, void** out) override;
    const char* getName() override { return "KTCore"; }
    int render(KTDiagWebData_s* data) override;

  private:
    friend void KTCoreDiag__register();
    KTCoreDiag() = default;
    ~KTCoreDiag() override = default;
};

// Creates the page and registers it with the diagnostics site (a second call replaces nothing).
void KTCoreDiag__register();
// Unregisters and releases the page. 0.
int KTCoreDiag__unregister();

// Bracket every write of persistent settings or key files by the engine, its features, the
// control RPCs and the shell. 0.
int KTCore__beginConfigWrite();
int KTCore__endConfigWrite();

// No network manager exists on this platform: -16 (ZR_EUNSUPP), *out null.
int KTCoreNetMgr__new(IKTObj** out, void* reserved, IKTObj* multiplexer, zrem_s* em, zrtp_s* pool);

// Logs "NOT Rescanning hotplug devices..." (tag "KTCORE", level 2). 0.
int KTCore__rescanHotPlug();

// A source of disk arrivals and removals.
class IKTHotPlug : public IKTObj {
  public:
    virtual int start() = 0;
    virtual int addSink(IKTObj* sink) = 0;
    virtual int removeSink(IKTObj* sink) = 0;
    virtual int stop() = 0;
    virtual int eject(const char* disk, unsigned flags) = 0;
};

// The empty source: getifc -3 (ZR_ENOENT), start and stop 0, the sink operations and eject
//   -4 (ZR_ENOTIMPL).
class KTHotPlugNOOP : public KTObjImpl<IKTHotPlug> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int start() override { return 0; }
    int addSink(IKTObj*) override { return ZR_ENOTIMPL; }
    int removeSink(IKTObj*) override { return ZR_ENOTIMPL; }
    int stop() override { return 0; }
    int eject(const char*, unsigned) override { return ZR_ENOTIMPL; }

  private:
    friend int KTHotPlugNOOP__new(KTHotPlugNOOP** out);
    KTHotPlugNOOP() = default;
    ~KTHotPlugNOOP() override = default;
};

// 0 and a new empty source; -6 (ZR_EINVAL) without out.
int KTHotPlugNOOP__new(KTHotPlugNOOP** out);
