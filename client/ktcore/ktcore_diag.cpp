// The engine's diagnostics page and platform hooks.
#include "client/ktcore/ktcore_diag.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/ktrpcserver.h"
#include "net/ktdiag.h"
#include "net/ktsslserver.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTCORE";

std::mutex gPageMutex;
KTCoreDiag* gPage = nullptr;  // guarded by gPageMutex; one reference

}  // namespace

int KTCoreDiag::getifc(unsigned iid, void** out) {
    // Both ids are answered with the same IKTDiagWebUI pointer; any other id gets ZR_EUNSUPP.
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTDIAGWEBUI)
        return KTObj__answer(static_cast<IKTDiagWebUI*>(this), out);
    return ZR_EUNSUPP;
}

int KTCoreDiag::render(KTDiagWebData_s* data) {
    IKTDiag* d = data->diag;
    int rc = d->beginPage(data, "KTCore");
    if (rc == 0) rc = d->beginSection(data, "KTCore Diagnostics");
    // A failure while opening the page or section returns at once, without the closing calls
    // further down.
    if (rc != 0) return rc;
    IKTSSLContext* tls = nullptr;
    // Without a current TLS context only the red notice is written, and the section and page are
    // still closed normally.
    if (KTSSLServer__getCurrentContext(&tls) != 0) {
        rc = KTDiagWeb__raw(data,
                            "<font color=\"red\">Diagnostics only available over HTTPS</font>\n");
    } else {
        const char* query = data->page ? strchr(data->page, '?') : nullptr;
        KTRef<KTRPCEnvelope> args;
        // A query that cannot be parsed is treated like a missing one, leaving an empty section.
        if (query && KTRPCEnvelope__newFromQueryString(args.put(), query + 1) != 0) args = {};
        const char* action = args ? args->getArgument("action") : nullptr;
        // For example, "KTCore?action=command&command=dir" yields the form followed by a block
        // showing "dir"; without the command argument only the form appears.
        if (action && strcmp(action, "command") == 0) {
            rc = KTDiagWeb__raw(data, "<form method=\"post\" action=\"");
            if (rc == 0) rc = KTDiagWeb__text(data, d->getURLBase(data));
            if (rc == 0)
                rc = KTDiagWeb__raw(
                    data,
                    "KTCore?action=command\"><input type=\"hidden\" name=\"action\" "
                    "value=\"command\"><input type=\"text\" name=\"command\" size=\"80\" "
                    "value=\"\"><input type=\"submit\" value=\"Execute Command\"></form>\n");
            const char* command = args->getArgument("command");
            if (rc == 0 && command) {
                // The command is shown, never run: the text is the requester's, so escaped.
                rc = KTDiagWeb__raw(data,
                                    "<pre style=\"background-color: white\"><b>&gt;&gt;&gt;</b> ");
                if (rc == 0) rc = KTDiagWeb__text(data, command);
                if (rc == 0) rc = KTDiagWeb__raw(data, "<br><br></pre>\n");
                for (int i = 0; i < 3; ++i)
                    zrlog__print(kTag, ZRLOG_ERROR, "IMPLEMENT POPEN/PCLOSE ON WINDOWS!!!\n");
            }
        }
    }
    // From here on the first error is kept and the remaining output is skipped.
    if (rc == 0) rc = d->endSection(data);
    if (rc == 0) rc = d->endPage(data);
    return rc;
}

void KTCoreDiag__register() {
    std::lock_guard<std::mutex> lock(gPageMutex);
    // A repeated call changes nothing, so the page is registered once until it is unregistered.
    if (gPage) return;
    gPage = new KTCoreDiag();
    KTDiag__registerWebUI(gPage);
}

int KTCoreDiag__unregister() {
    KTCoreDiag* page;
    {
        std::lock_guard<std::mutex> lock(gPageMutex);
        page = gPage;
        // Clearing the pointer under the lock lets just one of several concurrent callers take the
        // page, so its reference is dropped once.
        gPage = nullptr;
    }
    if (!page) return 0;
    // Comes before dnref so that the page still holds its reference while it is being taken off
    // the diagnostics list.
    KTDiag__unregisterWebUI(page);
    page->dnref();
    return 0;
}

// Config writes need no preparation here: this and its closing counterpart do nothing and report
// success.
int KTCore__beginConfigWrite() {
    return 0;
}

int KTCore__endConfigWrite() {
    return 0;
}

int KTCoreNetMgr__new(IKTObj** out, void*, IKTObj*, zrem_s*, zrtp_s*) {
    // The output is nulled before the refusal, so a caller that ignores the error does not pick up
    // a stale pointer.
    if (out) *out = nullptr;
    return ZR_EUNSUPP;
}

int KTCore__rescanHotPlug() {
    zrlog__print(kTag, ZRLOG_WARNING, "NOT Rescanning hotplug devices...\n");
    // Reports success although nothing was scanned, so callers do not see the missing rescan as an
    // error.
    return 0;
}

int KTHotPlugNOOP__new(KTHotPlugNOOP** out) {
    if (!out) return ZR_EINVAL;
    *out = new KTHotPlugNOOP();
    return 0;
}
