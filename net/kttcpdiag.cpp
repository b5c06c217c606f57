// The TCP server page.
#include "net/kttcpdiag.h"

#include <cstdio>
#include <memory>
#include <string>

#include "net/ktdiag.h"
#include "net/kttcpserver.h"
#include "runtime/zrerror.h"

namespace {

// Renders an HTML status page for one TCP server. The constructor takes a reference on the server
// and fixes the page name once. Each render then copies the server's state into a fresh view and
// writes two tables from that copy: the configuration, then one row per connection. Nothing of the
// view is kept between renders, so the name is the only server data that can grow stale.
class KTTCPDiag : public KTObjImpl<IKTDiagWebUI> {
  public:
    explicit KTTCPDiag(IKTTCPServer* server) : server_(KTRef<IKTTCPServer>::retain(server)) {
        auto v = std::make_unique<KTTCPServerView>();
        // The result can be ignored: on failure the value-initialised view keeps an empty name,
        // and the fallback below applies.
        KTTCPServer__describe(server, v.get());
        name_ = v->name[0] ? v->name : "TCP-SERVER";
    }
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI)
            return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
        return ZR_ENOENT;
    }
    const char* getName() override { return name_.c_str(); }
    int render(KTDiagWebData_s* data) override;

  private:
    KTRef<IKTTCPServer> server_;
    std::string name_;
};

void cell(KTDiagWebData_s* data, const char* text) {
    KTDiagWeb__raw(data, "<td bgcolor=\"#ffffff\">");
    KTDiagWeb__text(data, text);
    KTDiagWeb__raw(data, "</td>");
}

int KTTCPDiag::render(KTDiagWebData_s* data) {
    auto v = std::make_unique<KTTCPServerView>();
    // Runs before beginPage, so a failure returns its code with no page begun.
    int rc = KTTCPServer__describe(server_.get(), v.get());
    if (rc != 0) return rc;
    IKTDiag* d = data->diag;
    rc = d->beginPage(data, name_.c_str());
    // A HEAD request stops here with rc 0, skipping the tables and endPage.
    if (rc != 0 || data->request->getMethod() == KTHTTP_HEAD) return rc;

    d->beginSection(data, "Current Configuration");
    KTDiagWeb__raw(data, "<table width=\"600\" bgcolor=\"#999999\" cellspacing=\"1\">\n");
    d->rowLabel(data, "Listeners");
    KTDiagWeb__raw(data, "<td valign=\"top\" bgcolor=\"#ffffff\">");
    for (int i = 0; i < v->listenerCount; ++i) {
        if (i) KTDiagWeb__raw(data, "<br />");
        KTDiagWeb__textf(data, "%s (%u)", v->listeners[i].address, v->listeners[i].socket);
    }
    KTDiagWeb__raw(data, "</td></tr>\n");
    d->rowLabel(data, "Factories");
    KTDiagWeb__raw(data, "<td valign=\"top\" bgcolor=\"#ffffff\">");
    for (int i = 0; i < v->factoryCount; ++i) {
        if (i) KTDiagWeb__raw(data, "<br />");
        KTDiagWeb__text(data, v->factories[i]);
    }
    KTDiagWeb__raw(data, "</td></tr>\n");
    d->rowLabel(data, "Clients");
    snprintf(data->scratch, sizeof data->scratch, "%d of %d", v->clientCount, v->recordCount);
    d->rowValue(data, data->scratch, 1);
    d->endTable(data);
    d->endSection(data);

    d->beginSection(data, "Client Details");
    KTDiagWeb__raw(data, "<table width=\"600\" bgcolor=\"#999999\" cellspacing=\"1\">\n");
    KTDiagWeb__raw(data, "<tr bgcolor=\"#e9e9e9\">");
    for (const char* h : {"Client Address", "Type", "Socket", "On Thread"}) {
        KTDiagWeb__raw(data, "<td><b>");
        KTDiagWeb__text(data, h);
        KTDiagWeb__raw(data, "</b></td>");
    }
    KTDiagWeb__raw(data, "</tr>\n");
    // clientCount also counts connections that did not fit in the view's array, so it cannot bound
    // the loop. With 300 connections the Clients row says 300, but only 256 rows follow.
    int shown = v->clientCount < 256 ? v->clientCount : 256;
    for (int i = 0; i < shown; ++i) {
        const auto& c = v->clients[i];
        char buf[16];
        KTDiagWeb__raw(data, "<tr>");
        cell(data, c.peer);
        cell(data, c.type);
        snprintf(buf, sizeof buf, "%u", c.socket);
        cell(data, buf);
        // 1 while a loop or pool thread held the record at the time of the copy, 0 when it was
        // idle.
        snprintf(buf, sizeof buf, "%d", c.onThread);
        cell(data, buf);
        KTDiagWeb__raw(data, "</tr>\n");
    }
    d->endTable(data);
    d->endSection(data);
    return d->endPage(data);
}

}  // namespace

int KTTCPDiag__new(IKTDiagWebUI** out, IKTTCPServer* server) {
    // On failure *out is left unwritten, so callers must check the result before using it.
    if (!out || !server) return ZR_EINVAL;
    *out = new KTTCPDiag(server);
    return 0;
}
