// The event manager page.
#include "net/ktemdiag.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/ktdiag.h"
#include "runtime/zrevent.h"
#include "runtime/zrthread.h"

namespace {

// Draws the diagnostics page of one event manager. A request enters at render, which hands the
// action table to KTDiag__renderActionPage; the chosen entry's section runs renderState, which
// gets from the provider back to its manager through the class id. renderState copies the slot
// table into its own vector and writes the totals and one row per slot in use from that copy. The
// page holds the borrowed manager pointer and a name, both set at construction.
class KTEMDiag : public KTObjImpl<IKTDiagWebUI> {
  public:
    // The site registers a provider under this name, so pages for two managers need different
    // names: with both left at "EM", the second registration gets ZR_EBUSY.
    KTEMDiag(zrem_s* em, const char* name) : em_(em), name_(name ? name : "EM") {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI ||
            iid == KTTYPE_CID_KTEMDIAG)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return name_.c_str(); }
    int render(KTDiagWebData_s* data) override;
    zrem_s* manager() { return em_; }

  private:
    zrem_s* em_;  // borrowed
    std::string name_;
};

// Joins the names with " | ": an event with the read and time flags set but not the active one
// gives "DIN | TIME | UNREG". UNREG marks a missing bit, not a set one.
std::string flagNames(const zrevent_s& ev) {
    std::string out;
    auto add = [&](const std::string& name) { out += (out.empty() ? "" : " | ") + name; };
    if (ev.flags & ZREVENT_READ) add("DIN");
    if (ev.flags & ZREVENT_WRITE) add("DOUT");
    if (ev.flags & ZREVENT_TIME) add("TIME");
    if (ev.flags & ZREVENT_RDHUP) add("RDHUP");
    if (!(ev.flags & ZREVENT_ACTIVE)) add("UNREG");
    // Bits outside the mask appear as one hex number instead of being dropped, so an extra 0x20
    // adds "0x20". A new named flag needs its bit in the mask as well, or it shows up twice.
    uint32_t rest = ev.flags & ~uint32_t(0x1107);
    if (rest) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", rest);
        add(hex);
    }
    return out;
}

// The value spans 7 columns, which with the label makes the 8 columns of the event table below.
void labelValue(KTDiagWebData_s* data, const char* label, const std::string& value) {
    KTDiagWeb__raw(data, "<tr><td width=\"200\" bgcolor=\"#e9e9e9\">");
    KTDiagWeb__text(data, label);
    KTDiagWeb__raw(data, "</td><td width=\"600\" colspan=\"7\" bgcolor=\"#ffffff\">");
    KTDiagWeb__text(data, value.c_str());
    KTDiagWeb__raw(data, "</td></tr>\n");
}

int renderState(const KTDiagAction_s*, IKTDiagWebUI* provider, KTDiagWebData_s* data,
                IKTRPCEnvelope*) {
    KTRef<IKTObj> self;
    int rc = self.query(provider, KTTYPE_CID_KTEMDIAG);
    if (rc != 0) return rc;
    // getifc answers the class id with the IKTDiagWebUI pointer, so the cast has to go back
    // through that type.
    zrem_s* em = static_cast<KTEMDiag*>(static_cast<IKTDiagWebUI*>(self.get()))->manager();
    // The first call passes no array and only yields slotCount to size the vector; the second
    // fills it.
    zrem_snapshot_s snap{};
    if (zrem__snapshot(em, &snap, nullptr, 0) < 0) return ZR_EINVAL;
    std::vector<zrevent_s> slots(size_t(snap.slotCount));
    int n = zrem__snapshot(em, &snap, slots.data(), int(slots.size()));
    if (n < 0) return n;

    KTDiagWeb__raw(data, "<table bgcolor=\"#999999\" cellspacing=\"1\">\n");
    labelValue(data, "In Dispatch?", snap.dispatching ? "Yes" : "No");
    labelValue(data, "Max Events:", std::to_string(snap.slotCount));
    labelValue(data, "Empty:", std::to_string(snap.nFree));
    labelValue(data, "Pending Add:", std::to_string(snap.nPendingAdd));
    labelValue(data, "Pending Cleanup:", std::to_string(snap.nPendingRemove));
    KTDiagWeb__raw(data, "<tr bgcolor=\"#e9e9e9\">");
    for (const char* h :
         {"Name", "Type", "Flags", "Time", "# Calls", "Last Call", "Avg Freq", "Max Latency"}) {
        KTDiagWeb__raw(data, "<td><b>");
        KTDiagWeb__text(data, h);
        KTDiagWeb__raw(data, "</b></td>");
    }
    KTDiagWeb__raw(data, "</tr>\n");
    int64_t now = zrtime__getTicks();
    char buf[96];
    for (int i = 0; i < n; ++i) {
        const zrevent_s& ev = slots[size_t(i)];
        // A slot without references is free, so it gets no row.
        if (ev.refs == 0) continue;
        auto cell = [&](const std::string& text) {
            KTDiagWeb__raw(data, "<td bgcolor=\"#ffffff\">");
            KTDiagWeb__text(data, text.c_str());
            KTDiagWeb__raw(data, "</td>");
        };
        KTDiagWeb__raw(data, "<tr>");
        // The length is bounded by the array, since a name that fills it may have no terminating
        // NUL.
        std::string name(ev.name, strnlen(ev.name, sizeof ev.name));
        cell(name);
        if (ev.kind == ZREVENT_TYPE_TIMER)
            cell("TIME");
        else if (ev.kind == ZREVENT_TYPE_SOCKET)
            cell((snprintf(buf, sizeof buf, "S(%p)", (void*)ev.socket), buf));
        else
            cell(std::to_string(ev.kind));
        cell(flagNames(ev));
        // Shows the interval and, in brackets, the ticks until the next call: "1000 (250)" is due
        // in 250, and a negative number is overdue. Events other than timers show it only with a
        // time flag and an interval of 0 or more.
        if (ev.kind == ZREVENT_TYPE_TIMER || (ev.interval >= 0 && (ev.flags & ZREVENT_TIME)))
            cell((
                snprintf(buf, sizeof buf, "%d (%lld)", ev.interval, (long long)(ev.nextFire - now)),
                buf));
        else
            cell("");
        cell(std::to_string(ev.fireCount));
        // The average divides by the call count, so an event that was never called gets three
        // empty cells: a sum of 900 over 3 calls gives 300.
        if (ev.fireCount > 0) {
            cell(std::to_string(now - ev.lastFire));
            cell(std::to_string(ev.sumBetween / int64_t(ev.fireCount)));
            cell(std::to_string(ev.maxCallback));
        } else {
            cell("");
            cell("");
            cell("");
        }
        KTDiagWeb__raw(data, "</tr>\n");
    }
    KTDiagWeb__raw(data, "</table>\n");
    return 0;
}

// The first entry is also the page shown without an "action" argument; the row of nulls ends the
// table.
const KTDiagAction_s kActions[] = {
    {"getstate", "Current State", renderState, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

int KTEMDiag::render(KTDiagWebData_s* data) {
    return KTDiag__renderActionPage(kActions, data, this);
}

}  // namespace

int KTEMDiag__new(IKTDiagWebUI** out, zrem_s* manager, const char* name) {
    if (!out || !manager) return ZR_EINVAL;
    *out = new KTEMDiag(manager, name);
    return 0;
}
