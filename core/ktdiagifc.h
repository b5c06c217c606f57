// ktdiagifc: the faces of the diagnostics pages: a page provider (IKTDiagWebUI), the page frame
//   every provider draws through (IKTDiag), the page data of one request, the action table of
//   the action pages, and the escaping writers every provider uses for text.
// Threads: a provider renders on the pool thread of its request, several at once; it must be
//   safe while its component runs. The page data belongs to that one request.
// Ownership: page data fields are borrowed for the request; providers are referenced by the
//   site (net/ktdiag) while registered.
// Errors: 0 or the first write error of the output stream.
// Why here and not beside the site: components of the object model (the activity monitor) are
//   page providers, and must not link the network servers to be one.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/kthttpifc.h"
#include "core/ktobj.h"
#include "core/ktrpcserver.h"
#include "core/ktstream.h"

class IKTDiag;

// One diagnostics request, handed to the provider.
struct KTDiagWebData_s {
    IKTDiag* diag;
    IKTHTTPServerClientExt* client;
    IKTHTTPServerRequestExt* request;
    IKTHTTPServerResponseExt* response;
    // The page output: a write-through memory stream (4096-byte buffer) into the response.
    IKTMemStream* out;
    // The path after the site's prefix: the provider name, maybe followed by "?" and a query.
    const char* page;
    int64_t start;  // zrtime__getTicks() when the request began
    char scratch[128];
};

// A provider of one page (KTTYPE_IID_IKTDIAGWEBUI).
class IKTDiagWebUI : public IKTObj {
  public:
    // The page name: the key of the site's provider map and the navigation label. Borrowed.
    virtual const char* getName() = 0;
    // Writes the whole page through the frame and data->out. 0 or an error (500 when nothing
    // was sent yet).
    virtual int render(KTDiagWebData_s* data) = 0;
};

// The page frame (KTTYPE_IID_IKTDIAG). Every text given to these calls is HTML-escaped.
class IKTDiag : public IKTObj {
  public:
    // "X-WVDiagURLBase" of the request when present (relayed requests), else the site prefix.
    // Borrowed for the request.
    virtual const char* getURLBase(KTDiagWebData_s* data) = 0;
    // Status, headers, and (unless HEAD) the head, logo, navigation and the open content cell.
    virtual int beginPage(KTDiagWebData_s* data, const char* title) = 0;
    virtual int endPage(KTDiagWebData_s* data) = 0;
    virtual int beginSection(KTDiagWebData_s* data, const char* title) = 0;
    virtual int endSection(KTDiagWebData_s* data) = 0;
    // Column titles follow, ending with null; none: no header row.
    virtual int beginTable(KTDiagWebData_s* data, ...) = 0;
    virtual int endTable(KTDiagWebData_s* data) = 0;
    virtual int rowLabel(KTDiagWebData_s* data, const char* text) = 0;
    virtual int rowValue(KTDiagWebData_s* data, const char* text, int endRow) = 0;
};

// One entry of an action table; a table ends with an entry whose name is null.
struct KTDiagAction_s;
typedef int (*KTDiagAction_fn)(const KTDiagAction_s* entry, IKTDiagWebUI* provider,
                               KTDiagWebData_s* data, IKTRPCEnvelope* query);
struct KTDiagAction_s {
    const char* name;        // the value of the "action" query argument that selects it
    const char* title;       // the section heading; null: the name
    KTDiagAction_fn render;  // writes the section body; may be null
    KTDiagAction_fn action;  // changes state; run for POST requests only; may be null
};

// Writes raw markup (trusted, fixed texts only). 0 or the write error.
inline int KTDiagWeb__raw(KTDiagWebData_s* data, const char* markup) {
    int rc = data->out->writeString(markup);
    return rc < 0 ? rc : 0;
}

// Writes text HTML-escaped (& < > " ' and control bytes), safe in element text and in quoted
// attribute values. Null writes "(NULL)". 0 or the write error.
int KTDiagWeb__text(KTDiagWebData_s* data, const char* text);

// Formats into data->scratch (cut to fit) and writes the result escaped.
int KTDiagWeb__textf(KTDiagWebData_s* data, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
