// ktdiag: the process-wide diagnostics site: an HTTP handler at a path prefix ("/wvdiag/") that
//   serves a main page, the logo, and one page per registered provider, all behind an HTTP Basic
//   credential; plus the action-table helpers providers draw their pages with.
// Threads: every call may come from any thread; requests render on pool threads, several at
//   once. The provider map is guarded by the site's mutex; providers render outside it (the
//   navigation walk writes under it).
// Ownership: the one instance lives from the first registerWebUI/configure/bindHTTPServer to
//   KTDiag__shutdown. It references each registered provider. Page data is borrowed per request.
// Errors: -5 (ZR_EBADSTATE) no instance or no server, -9 (ZR_EBUSY) a provider of that name (any
//   case) is registered, -3 (ZR_ENOENT) a provider or action that is not there; a provider's render
//   error becomes 500.
// Why a constant-time compare and escaping everywhere: the pages are reachable from the LAN and
//   through the tunnel; a timing leak would reveal the credential and a provider's or file's
//   name could carry markup. State-changing requests must be POST, so a link cannot change state.
//   The built-in credential is no secret: while it is in use, remote callers get 403.
#pragma once

#include <string>

#include "core/ktdiagifc.h"
#include "core/ktrpcserver.h"
#include "net/kthttpserver.h"

// The built-in credential (Base64 of user name and password): the default of the setting
// "diagauth".
#define KTDIAG_DIAGAUTH_DEFAULT "Qk7xLw2mNp9rTs4v"

// What the site takes from the settings (filled by the composition root).
struct KTDiagSettings {
    // "diagauth": the Basic credential compared as text; empty: keep the current one.
    std::string diagauth = KTDIAG_DIAGAUTH_DEFAULT;
    // "trusted_subnet": while the credential is the built-in one, only local callers and this
    // subnet are answered (a built-in value is known to anyone who has the program).
    KTRPCSubnet trustedSubnet;
    // Unit details for the main page ("BL.xjsvcid", else "svcid"; "sku-id", "sku-name",
    // "sku-username", "BL.xjboardver", "BL.xjserialno", "FS.xjfsversion"); empty: absent.
    std::string svcid, skuId, skuName, skuUserName, boardVersion, serialNumber, fsVersion;
};

// Creates the instance when needed. A given credential replaces the stored one (empty: no
// authentication); a given prefix replaces the prefix; given settings are kept for the main page
// and their non-empty diagauth (at most 255 characters) replaces the credential. 0.
int KTDiag__configure(const char* prefix, const KTDiagSettings* settings, const char* credential);
// Configures, then binds the site: the default handler when the prefix is "/", else a handler
// at the prefix. -5 (ZR_EBADSTATE) without server; else the binding's result. Logs, when the
// credential is the built-in one, that only local and trusted-subnet callers will be answered.
int KTDiag__bindHTTPServer(IKTHTTPServer* server, const char* prefix,
                           const KTDiagSettings* settings, const char* credential);
// Removes the binding. -5 (ZR_EBADSTATE) without instance or server; else the removal's result.
int KTDiag__unbindHTTPServer(IKTHTTPServer* server);
// Unbinds (when a server is given), releases the instance and every provider. -5 (ZR_EBADSTATE)
// without one.
int KTDiag__shutdown(IKTHTTPServer* server);

// Registers a provider under its name (referenced). -9 (ZR_EBUSY) when that name (any case) is
// taken.
int KTDiag__registerWebUI(IKTDiagWebUI* provider);
// -5 (ZR_EBADSTATE) without instance; -3 (ZR_ENOENT) when the name is not registered for this very
// provider.
int KTDiag__unregisterWebUI(IKTDiagWebUI* provider);

// Finds the action of the page's "action" query argument (the first entry when there is none
// or it is empty). *query gets the parsed query with a new reference (null without a query);
// -3 (and no query) for an empty table or an action that matches no entry.
int KTDiag__findAction(KTDiagWebData_s* data, const KTDiagAction_s* table,
                       const KTDiagAction_s** entry, IKTRPCEnvelope** query);
// A section headed by the entry's title (or name) around its render function. 0 for no entry.
int KTDiag__renderSection(const KTDiagAction_s* entry, KTDiagWebData_s* data,
                          IKTDiagWebUI* provider, IKTRPCEnvelope* query);
// The whole page of an action table: the entry's action function runs first, on POST only
// (its non-zero answer ends the request: -25 (ZR_EHANDLED) means it answered itself and becomes 0);
// then the frame with the provider's name as title and the entry's section.
int KTDiag__renderActionPage(const KTDiagAction_s* table, KTDiagWebData_s* data,
                             IKTDiagWebUI* provider);

// 1 when the request changes state the way the pages allow: POST, and an "Origin" header, when
// sent, naming this host (a form on another site cannot post here). Else 0; the caller answers
// KTDiag__refuse.
int KTDiag__isStateChangeAllowed(KTDiagWebData_s* data);
// 1 when the "Authorization" value is "basic " (any case) followed by exactly `credential`,
// compared in constant time over the credential's length; else 0 (also for a null header).
int KTDiag__credentialMatches(const char* header, const char* credential);

// Answers 405 with "Allow: POST" (GET or HEAD) or 403 (a foreign origin). 0.
int KTDiag__refuse(KTDiagWebData_s* data);
