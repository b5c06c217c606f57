// The RPC server: envelopes, contexts, request readers, dispatch, response and fault writers,
// CORS, the log capture of "includelog" and the access log.
#include "core/ktrpcserver.h"

#include <zlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "core/ktcmdparser.h"
#include "core/ktlogdump.h"
#include "core/ktpktconv.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcencoding.h"
#include "core/ktstr.h"
#include "core/ktstream.h"
#include "runtime/zrhttputil.h"
#include "runtime/zrlog.h"
#include "runtime/zrnetif.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "runtime/zrthreadpool.h"

namespace {

// Tag under which this server's own log lines are printed; captureSink pads or cuts tags to six
// characters, which this one fills exactly.
const char kTag[] = "RPCSRV";
// Stands in for secret values in captured logs and for the valtoken in the cross-origin log line.
// Its fixed width keeps a secret's length from showing.
const char kMask[] = "XXXXXXXXXXXX";
const char kSoapEnvNS[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kXsdNS[] = "http://www.w3.org/2001/XMLSchema";
const char kXsiNS[] = "http://www.w3.org/2001/XMLSchema-instance";
// The system's own schema namespace, the same in every response and fault.
const char kXjNS[] = "urn:quillbox:xj:1";

// The XML declaration and the envelope's start tag of every SOAP answer; a fault also declares
// the system's namespace there, a response on its method element.
std::string soapEnvelopeStart(bool withXjNamespace) {
    // The start tag is left open while the optional namespace is added, and the final return
    // closes it with ">". Callers append the Body element straight after the returned text.
    std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") +
                       "<soapenv:Envelope xmlns:soapenv=\"" + kSoapEnvNS + "\" xmlns:xsd=\"" +
                       kXsdNS + "\" xmlns:xsi=\"" + kXsiNS + "\"";
    if (withXjNamespace) text += std::string(" xmlns:xj=\"") + kXjNS + "\"";
    return text + ">";
}

// The context that KTRPCContext__getCurrent hands out on this thread. The slot holds its own
// reference, so it must be cleared with KTRPCContext__setCurrent(nullptr) or the context outlives
// its request.
thread_local KTRef<IKTRPCContext> tCurrent;
// Set while the current context is still to be made by its maker.
thread_local KTRPCContext_make_fn tMake = nullptr;
// Passed back untouched to tMake. It is a bare pointer, so whoever installs the maker must keep it
// valid until the maker has run or has been replaced.
thread_local void* tMakeArg = nullptr;

// ---- includelog capture ----------------------------------------------------------------------

struct LogCapture {
    // Finished lines, each ending in a newline, in the order they were logged on the thread.
    std::string text;
    // Upper bound for the captured lines in bytes. It has no default, so it must be set before the
    // sink is installed; the closing marker line may go past it.
    size_t limit;
    // Once set, captureSink drops what follows, so the marker appears one time and a later short
    // line can't slip in after it.
    bool full = false;
};

// Log sink that dispatch installs for its own thread, with a LogCapture as context. It formats a
// line such as "[142030.123][worker][RPCSRV][07] text": local time, then thread and tag each
// padded or cut to six characters, then the low byte of the level in hex.
void captureSink(void* context, const char* tag, int level, const char* format, va_list args) {
    auto* capture = static_cast<LogCapture*>(context);
    if (capture->full) return;
    char message[2048];
    vsnprintf(message, sizeof(message), format, args);
    const int64_t nowMs = zrtime__getTimeMs();
    const time_t nowSec = static_cast<time_t>(nowMs / 1000);
    struct tm local;
    localtime_r(&nowSec, &local);
    const char* thread = zrthread__getName(zrthread__self());
    char line[2200];
    const int n = snprintf(line, sizeof(line), "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s",
                           local.tm_hour, local.tm_min, local.tm_sec, unsigned(nowMs % 1000),
                           thread ? thread : "", tag ? tag : "", unsigned(level) & 0xff, message);
    if (n <= 0) return;
    // snprintf returns the length it wanted, which can exceed the buffer, so the length is cut to
    // what was really written. The cut leaves index 2199 at most for the newline added next. That
    // newline may overwrite the terminator, which is fine because the line is appended by length.
    size_t len = size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1;
    if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
    // A line is taken whole or not at all. With a limit of 1000 and 980 bytes held, a 30-byte line
    // is dropped, the marker is written and the capture closes.
    if (capture->text.size() + len > capture->limit) {
        capture->text += "[log capture limit reached]\n";
        capture->full = true;
        return;
    }
    capture->text.append(line, len);
}

// Secret argument values must not come back through the captured log.
void maskSecrets(std::string* text, IKTMap* arguments) {
    KTRef<IKTIter> keys;
    if (!arguments || arguments->newIterator(keys.put()) != 0 || !keys) return;
    for (;;) {
        unsigned tag = KTTYPE_STRING;
        void* key = nullptr;
        if (keys->getNext(&tag, &key) != 0) break;
        if (!zrlog__isSecretName(static_cast<const char*>(key))) continue;
        const char* value = arguments->getString(static_cast<const char*>(key));
        // Searching for an empty string would match at every position, so missing and empty values
        // are passed over.
        if (!value || !*value) continue;
        // The value is copied because its length and text are needed throughout the replace loop,
        // independent of the map's own storage.
        const std::string v = value;
        for (size_t at = text->find(v); at != std::string::npos; at = text->find(v, at)) {
            text->replace(at, v.size(), kMask);
            // The search resumes behind the inserted mask, 12 characters on. Without this step a
            // value such as "X" would be found again inside its own mask and the loop would not
            // end.
            at += sizeof(kMask) - 1;
        }
    }
}

// ---- Small helpers -----------------------------------------------------------------------------

void setCacheHeaders(IKTHTTPServerRequest* request, IKTHTTPServerResponse* response) {
    const char* agent = request->getHeader("user-agent");
    if (agent && strstr(agent, "MSIE")) {
        response->setHeader("Cache-Control", "no-store");
    } else {
        response->setHeader("Cache-Control", "no-cache");
        response->setHeader("Pragma", "no-cache");
    }
}

// Leaves a terminated string in every case: "pipe" for a pipe peer, the printed address otherwise,
// and an empty string when there is no client or the address can't be had. The size must be at
// least 1, since the first byte is written before anything else.
void peerText(IKTHTTPServerClient* client, char* out, size_t size) {
    out[0] = 0;
    zrsockaddr_s address{};
    int length = ZRSOCKADDR_LEN;
    if (!client || client->getPeerAddress(&address, &length) != 0) return;
    if (address.family == ZRSOCKET_FAMILY_PIPE) {
        snprintf(out, size, "pipe");
        return;
    }
    if (zrsocket_addrtostr(&address, 0, out, size) < 0) out[0] = 0;
}

// Reads the whole body up to `limit` bytes: 0 and the bytes, -12 when it is longer, or the
// stream's error.
int readBody(IKTStream* stream, int64_t limit, std::string* body) {
    char buffer[8192];
    for (;;) {
        const int n = stream->read(buffer, sizeof(buffer));
        if (n < 0) return n;
        if (n == 0) return 0;
        // The test comes before the append, so the body never grows past the limit, and a body of
        // exactly the limit is accepted. On refusal the chunks read so far stay in the string.
        if (int64_t(body->size()) + n > limit) return ZR_ENOSPC;
        body->append(buffer, size_t(n));
    }
}

// State shared by the three XML callbacks during one parse. Both pointers are borrowed from
// readRequest, whose parser core and envelope outlive the parse.
struct SoapReader {
    KTCommandParserCore* core;
    KTRPCEnvelope* envelope;
    std::string envPrefix;  // "<prefix>:" bound to the SOAP envelope namespace
};

// Sorts start tags into three kinds. Envelope elements are skipped, the first element outside the
// envelope namespace names the method, and the elements after it go to the parser core as
// arguments. For <soapenv:Body><xj:getList><count> the method becomes "getList" and <count>
// reaches the core.
void soapStart(zrxmlparser_s*, const char* name, const char** attributes, void* user) {
    auto* r = static_cast<SoapReader*>(user);
    zrlog__print(kTag, ZRLOG_VERBOSE4, "SOAPPARSER: START-ELEMENT: <%s>", name);
    // Namespace declarations are read before the prefix test because the Envelope element usually
    // declares its own prefix. With <e:Envelope xmlns:e="..."> bound to the SOAP namespace, "e:"
    // is already known when the same tag is tested below. The attributes come as name and value
    // pairs, hence the step of two.
    for (int i = 0; attributes && attributes[i]; i += 2) {
        const char* a = attributes[i];
        if (strncmp(a, "xmlns", 5) == 0 && a[5] == ':' && attributes[i + 1] &&
            strcmp(attributes[i + 1], kSoapEnvNS) == 0 && strlen(a + 6) <= 62)
            r->envPrefix = std::string(a + 6) + ":";
    }
    if (strncmp(name, "soapenv:", 8) == 0 ||
        (!r->envPrefix.empty() && strncmp(name, r->envPrefix.c_str(), r->envPrefix.size()) == 0))
        return;
    // An empty method name means that the method element hasn't been seen yet. Its prefix is cut
    // off, and its attributes are not passed on.
    if (!r->envelope->getMethodName()[0]) {
        const char* colon = strchr(name, ':');
        r->envelope->setMethodName(colon ? colon + 1 : name);
        zrlog__print(kTag, ZRLOG_VERBOSE3, "SOAPPARSER:   -- SET METHOD: %s",
                     r->envelope->getMethodName());
        return;
    }
    r->core->onStartElement(name, attributes);
}

// Uses the same prefix test as soapStart, so that an envelope element skipped at its start is
// skipped at its end too. A change to one test must be made in the other.
void soapEnd(zrxmlparser_s*, const char* name, void* user) {
    auto* r = static_cast<SoapReader*>(user);
    if (strncmp(name, "soapenv:", 8) == 0 ||
        (!r->envPrefix.empty() && strncmp(name, r->envPrefix.c_str(), r->envPrefix.size()) == 0))
        return;
    r->core->onEndElement(name);
}

void soapText(zrxmlparser_s*, const char* text, size_t length, void* user) {
    static_cast<SoapReader*>(user)->core->onCharacters(text, length);
}

// The body as a gzip member; false when zlib refuses (the body then goes out plain).
bool gzipBody(const std::string& body, std::string* out) {
    // Window bits 15 + 16 ask zlib for a gzip header and trailer instead of the zlib wrapper,
    // which is what "Content-Encoding: gzip" promises. The zeroed stream makes zlib use its
    // default allocator.
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The whole body is compressed in one deflate call, so the output must have room for the worst
    // case up front; deflateBound gives that size.
    out->resize(deflateBound(&z, uLong(body.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = uInt(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = uInt(out->size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out is read before deflateEnd releases the stream, and cuts the buffer to the bytes
    // really produced. Any result but Z_STREAM_END means that the output is incomplete, and the
    // caller then sends the plain body.
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Accepts either a calendar date or a plain number. "2024-03-05 10:20:30" is taken as local
// standard time and returned in milliseconds since the epoch; the separator before the hour may be
// a space, "-" or ":". Text that doesn't fit, such as "1709634030000", is read as a number and
// returned unscaled.
int64_t parseDate(const char* text) {
    unsigned y, mo, d, h, mi, s;
    char c1, c2, c3, c4, c5;
    if (sscanf(text, "%u%c%u%c%u%c%u%c%u%c%u", &y, &c1, &mo, &c2, &d, &c3, &h, &c4, &mi, &c5, &s) ==
            11 &&
        c1 == '-' && c2 == '-' && (c3 == ' ' || c3 == '-' || c3 == ':')) {
        struct tm t {};
        // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
        t.tm_year = int(y) - 1900;
        t.tm_mon = int(mo) - 1;
        t.tm_mday = int(d);
        t.tm_hour = int(h);
        t.tm_min = int(mi);
        t.tm_sec = int(s);
        t.tm_isdst = 0;
        return int64_t(mktime(&t)) * 1000;
    }
    return zrstrtoll(text, nullptr, 0);
}

}  // namespace

// ---- Envelope
// ------------------------------------------------------------------------------------

int KTRPCEnvelope__new(KTRPCEnvelope** out) {
    // Creates an empty envelope whose argument map keeps its entries in order. The caller owns the
    // reference stored in the out pointer, which is null after an allocation failure.
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    auto* e = new (std::nothrow) KTRPCEnvelope();
    if (!e) return ZR_ENOMEM;
    e->map_.reset(KTMap__new(nullptr, 1024, 1024, nullptr));
    if (!e->map_) {
        // The half-built envelope is given back through its reference count, like any other
        // envelope, rather than deleted directly.
        e->dnref();
        return ZR_ENOMEM;
    }
    e->map_->setFlags(KTMAP_ORDERED);
    *out = e;
    return 0;
}

// Splits "a=1+2&b&a=%41" into parts. The first sets a to "1 2", "b" is skipped because it has no
// "=", and the last replaces a with "A", since setString keeps the latest value. Names are stored
// as written; only values are decoded. A null text gives an empty envelope.
int KTRPCEnvelope__newFromQueryString(KTRPCEnvelope** out, const char* text) {
    int rc = KTRPCEnvelope__new(out);
    if (rc != 0 || !text) return rc;
    std::string query = text;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(start, end - start);
        // When no further "&" is found, end is the query's size, so start becomes size + 1 and the
        // loop ends after this part.
        start = end + 1;
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string name = part.substr(0, eq);
        std::string raw = part.substr(eq + 1);
        // "+" is turned into a space before the percent decoding, so that an encoded plus, "%2B",
        // still comes out as "+". The untouched raw text is kept as the fallback.
        std::string plus = raw;
        for (char& c : plus) {
            if (c == '+') c = ' ';
        }
        // Decoding never lengthens a value, so a buffer of its own length holds all of it.
        std::vector<char> decoded(plus.size() + 1);
        const int n =
            KTURL__decodePathN(plus.c_str(), int(plus.size()), decoded.data(), decoded.size());
        // The decoded length must equal the string length. A value with "%00" in it would be cut
        // short at the zero byte, so it fails this test and is stored raw, as is a value the
        // decoder rejects.
        const bool ok = n > 0 && size_t(n) == strlen(decoded.data());
        (*out)->setString(name.c_str(), ok ? decoded.data() : raw.c_str());
    }
    return 0;
}

// Both interface ids are answered with the same IKTRPCEnvelope pointer, so an envelope can be used
// wherever a map is asked for.
int KTRPCEnvelope::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTMAP)
        return KTObj__answer(static_cast<IKTRPCEnvelope*>(this), out);
    return ZR_ENOENT;
}

int KTRPCEnvelope::get(const char* key, unsigned* kttype, void** value) {
    return map_->get(key, kttype, value);
}

// Returns the map entry's own pointer, not a copy, and null when the name is absent or holds
// something other than a string. The pointer is good only while that entry stays in the map.
const char* KTRPCEnvelope::getArgument(const char* name) {
    const KTMapEntry* e = map_->getEntry(name);
    return e && e->kttype == KTTYPE_STRING ? static_cast<const char*>(e->value) : nullptr;
}

// Gives -1 for a missing, empty or non-numeric value, so a caller can't tell these from an
// argument of "-1". dispatch relies on this when it tests for a level above 0. Digits followed by
// other text are accepted up to that text.
int KTRPCEnvelope::getInt(const char* name) {
    const char* text = getArgument(name);
    if (!text || !*text) return -1;
    const char* end = nullptr;
    const int32_t v = zrstrtol(text, &end, 0);
    return end == text ? -1 : int(v);
}

int64_t KTRPCEnvelope::getInt64(const char* name) {
    const char* text = getArgument(name);
    if (!text || !*text) return -1;
    const char* end = nullptr;
    const int64_t v = zrstrtoll(text, &end, 0);
    return end == text ? -1 : v;
}

// A missing argument gives 0 here, unlike the -1 of getInt and getInt64.
int64_t KTRPCEnvelope::getDate(const char* name) {
    const char* text = getArgument(name);
    return text ? parseDate(text) : 0;
}

// The entry's type is checked first, so a string or number stored under the name gives null rather
// than a conversion.
IKTObj* KTRPCEnvelope::getObject(const char* name) {
    unsigned tag = KTTYPE_IID_IKTOBJ;
    void* value = nullptr;
    const KTMapEntry* e = map_->getEntry(name);
    if (!e || !KTTYPE__isObject(e->kttype)) return nullptr;
    if (map_->get(name, &tag, &value) != 0) return nullptr;
    return static_cast<IKTObj*>(value);
}

int KTRPCEnvelope::setObject(const char* name, IKTObj* object) {
    if (!name) return ZR_EINVAL;
    // The old entry goes first, so that a name has one value, the one set last, whatever type it
    // had before.
    map_->removeKey(name);
    return map_->setAtKey(name, KTTYPE_IID_IKTOBJ, object, 0);
}

// Replaces an existing value and stores null as an empty string. The text must not come from
// getArgument of the same name, because the old entry is removed before the new text is stored.
int KTRPCEnvelope::setString(const char* name, const char* text) {
    if (!name) return ZR_EINVAL;
    map_->removeKey(name);
    return map_->setStringAtKey(name, text ? text : "", 0);
}

int KTRPCEnvelope::replaceString(const char* name, const char* text) {
    return setString(name, text);
}

// Adds a reference that the caller must give back; sendResponse does so by putting the result into
// a KTRef. Code that works on the map only briefly uses argumentMap, which dispatch and
// readRequest call without releasing anything.
IKTMap* KTRPCEnvelope::getMap() {
    map_->upref();
    return static_cast<IKTMap*>(map_.get());
}

// Copies into a fixed buffer and cuts a longer name to fit. Null clears the name, which the
// readers treat as "no method found yet".
void KTRPCEnvelope::setMethodName(const char* name) {
    snprintf(method_, sizeof(method_), "%s", name ? name : "");
}

// ---- Context
// -------------------------------------------------------------------------------------

int KTRPCContext__new(KTRPCContext** out, IKTHTTPServerClient* client,
                      IKTHTTPServerRequest* request, IKTHTTPServerResponse* response,
                      IKTRPCEnvelope* requestEnvelope, IKTRPCEnvelope* responseEnvelope,
                      uint32_t flags, IKTObj* serverObject) {
    if (!out) return ZR_EINVAL;
    auto* c = new (std::nothrow) KTRPCContext();
    *out = c;
    if (!c) return ZR_ENOMEM;
    // The context holds references to all objects passed in, each of which may be null.
    // handleRequest passes null envelopes, and dispatch fills them in once the arguments have been
    // checked.
    c->client_ = KTRef<IKTHTTPServerClient>::retain(client);
    c->request_ = KTRef<IKTHTTPServerRequest>::retain(request);
    c->response_ = KTRef<IKTHTTPServerResponse>::retain(response);
    c->requestEnvelope_ = KTRef<IKTRPCEnvelope>::retain(requestEnvelope);
    c->responseEnvelope_ = KTRef<IKTRPCEnvelope>::retain(responseEnvelope);
    c->serverObject_ = KTRef<IKTObj>::retain(serverObject);
    c->attributes_.reset(KTMap__new(nullptr, 128, 1024, nullptr));
    c->flags_ = flags;
    // The caller record holds bare pointers. Client and request are kept alive by the references
    // above, and the two argument strings point into the request envelope's map.
    KTRPCCaller& caller = c->caller_;
    caller.client = client;
    caller.request = request;
    if (requestEnvelope) {
        const char* named = requestEnvelope->getArgument("valtoken");
        // An empty valtoken counts as none, so that code testing this field for null treats both
        // alike.
        caller.named = named && *named ? named : nullptr;
        caller.subdevice = requestEnvelope->getArgument("subdevid");
    }
    return 0;
}

int KTRPCContext::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTRPCContext*>(this), out);
    return ZR_ENOENT;
}

int KTRPCContext::getRequestEnvelope(IKTRPCEnvelope** out) {
    if (!requestEnvelope_) return ZR_ENOENT;
    // The result carries its own reference, to be released by the caller. Before an envelope is
    // set, the answer is ZR_ENOENT and the out pointer is left untouched.
    requestEnvelope_->upref();
    *out = requestEnvelope_.get();
    return 0;
}

int KTRPCContext::getResponseEnvelope(IKTRPCEnvelope** out) {
    if (!responseEnvelope_) return ZR_ENOENT;
    responseEnvelope_->upref();
    *out = responseEnvelope_.get();
    return 0;
}

int KTRPCContext::getAttribute(const char* name, unsigned* kttype, void** value) {
    // The attribute map may be missing, because KTRPCContext__new succeeds even when its
    // allocation fails. Reads then report "not found" and writes report "out of memory".
    return attributes_ ? attributes_->get(name, kttype, value) : ZR_ENOENT;
}

int KTRPCContext::setAttribute(const char* name, unsigned kttype, void* value) {
    return attributes_ ? attributes_->setAtKey(name, kttype, value, 0) : ZR_ENOMEM;
}

int KTRPCContext::getPeerAddress(zrsockaddr_s* address, int* length) {
    if (!client_) return ZR_ENOENT;
    return client_->getPeerAddress(address, length);
}

IKTObj* KTRPCContext::getServerObject() {
    // The returned pointer is null when no server object was set; otherwise it carries a reference
    // that the caller must release.
    if (serverObject_) serverObject_->upref();
    return serverObject_.get();
}

// Also drops a pending maker, which would otherwise replace this context at the next
// KTRPCContext__getCurrent. Passing null clears the slot; dispatch does that at its end.
int KTRPCContext__setCurrent(IKTRPCContext* context) {
    tMake = nullptr;
    tMakeArg = nullptr;
    tCurrent = KTRef<IKTRPCContext>::retain(context);
    return 0;
}

// Installs a function that builds the context only when someone asks for it. The previous context
// is released at once, so that it can't be handed out if the maker later fails.
int KTRPCContext__setCurrentMaker(KTRPCContext_make_fn make, void* arg) {
    tCurrent.reset();
    tMake = make;
    tMakeArg = arg;
    return 0;
}

// Returns the thread's context with a reference for the caller, making it first if a maker is
// pending. If the maker fails there is no context, and later calls return ZR_ENOENT without trying
// again.
int KTRPCContext__getCurrent(IKTRPCContext** out) {
    if (!out) return ZR_EINVAL;
    if (tMake) {
        // Once: the maker is dropped before it runs, so that a make that asks for the current
        // context finds none instead of recursing.
        const KTRPCContext_make_fn make = tMake;
        void* const arg = tMakeArg;
        tMake = nullptr;
        tMakeArg = nullptr;
        IKTRPCContext* made = nullptr;
        // The slot takes over the reference that the maker returned, so none is added here; the
        // one for the caller is added below.
        if (make(arg, &made) == 0) tCurrent.reset(made);
    }
    if (!tCurrent) return ZR_ENOENT;
    tCurrent->upref();
    *out = tCurrent.get();
    return 0;
}

// Default rule of an access list: only local peers are admitted without further proof. dispatch
// compares the result with 1 to fill the caller's trusted field.
int IKTRPCACL::admitsPeer(IKTRPCContext* context) {
    return context ? KTRPC__isLocalPeer(context->getClient()) : 0;
}

// A pipe peer is local. An IPv4 peer is local when its address starts with 127 and the connection
// belongs to a user that zrsocket_isOwnUser accepts, since any account on the machine can connect
// over loopback. Other address families, a missing client and every failed lookup count as not
// local.
int KTRPC__isLocalPeer(IKTHTTPServerClient* client) {
    zrsockaddr_s peer{};
    int peerLength = ZRSOCKADDR_LEN;
    if (!client || client->getPeerAddress(&peer, &peerLength) != 0) return 0;
    if (peer.family == ZRSOCKET_FAMILY_PIPE) return 1;
    // The four address bytes are data[2] to data[5], so data[2] is the first number of the dotted
    // address, 127 for the whole loopback range.
    if (peer.family != ZRSOCKET_FAMILY_IPV4 || peerLength < ZRSOCKADDR_LEN || peer.data[2] != 127)
        return 0;
    unsigned uid = 0;
    if (client->getPeerUid(&uid) != 0) return 0;
    if (zrsocket_isOwnUser(uid)) return 1;
    char text[32] = "?";
    zrsocket_addrtostr(&peer, 0, text, sizeof text);
    zrlog__print(kTag, ZRLOG_ACCESS, "Loopback peer %s belongs to uid %u: not local\n", text, uid);
    return 0;
}

namespace {

// Every file request may ask whether its client is on the local network, while interfaces
// change rarely: one snapshot of them serves for a second instead of a netlink dump per request.
int lanInterfaces(zrnetif_s* out, int capacity) {
    static std::mutex mutex;
    static int64_t takenAt = 0;
    static int count = 0;
    static zrnetif_s snapshot[8];
    // The lock covers both the refresh and the copying, so a thread can't read the snapshot while
    // another one is rewriting it.
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t now = zrtime__getTicks();
    // An empty or failed snapshot is not kept for the second: with count at 0 or below, the next
    // call asks the system again.
    if (count <= 0 || now - takenAt >= 1000) {
        count = zrnetif__getInterfaces(snapshot, 8);
        if (count > 8) count = 8;
        takenAt = now;
    }
    // A failed query leaves count negative. The copy loop then does nothing and the negative
    // number is returned, so callers must loop with "i < n" and not use the result as a size.
    const int n = count < capacity ? count : capacity;
    for (int i = 0; i < n; ++i) out[i] = snapshot[i];
    return n;
}

}  // namespace

// Compares subnets. With anyInterface set, the peer may be in the network of any interface that
// isn't excluded. Without it, the first such interface whose network contains the connection's
// local address decides alone. Returns 0 whenever an address is missing or isn't IPv4.
int KTRPC__isLANPeer(IKTHTTPServerClient* client, int anyInterface, int excludedFlags) {
    if (!client) return 0;
    zrsockaddr_s peer{}, local{};
    int pl = ZRSOCKADDR_LEN, ll = ZRSOCKADDR_LEN;
    if (client->getPeerAddress(&peer, &pl) != 0 || client->getLocalAddress(&local, &ll) != 0)
        return 0;
    if (peer.family != ZRSOCKET_FAMILY_IPV4 || local.family != ZRSOCKET_FAMILY_IPV4) return 0;
    zrnetif_s ifs[8];
    int k = lanInterfaces(ifs, 8);
    auto inNet = [](const zrsockaddr_s& a, const zrnetif_s& i) {
        for (int b = 2; b < 6; ++b)
            if ((a.data[b] & i.netmask.data[b]) != (i.address.data[b] & i.netmask.data[b]))
                return false;
        return true;
    };
    for (int i = 0; i < k; ++i) {
        if (ifs[i].flags & uint32_t(excludedFlags)) continue;
        if (!anyInterface && !inNet(local, ifs[i])) continue;
        if (inNet(peer, ifs[i])) {
            if (zrlog__wanted(ZRLOG_VERBOSE2)) {
                char t[32];
                zrsocket_addrtostr(&peer, 0, t, sizeof t);
                zrlog__print("FSHTTP", ZRLOG_VERBOSE2, "LAN client [%s] on ifc [%s]", t,
                             ifs[i].name);
            }
            return 1;
        }
        // The interface that carries the connection was found and the peer is outside its network,
        // so the other interfaces are not tried.
        if (!anyInterface) return 0;
    }
    return 0;
}

// Parses "a.b.c.d/n". The result is cleared first, and a zero mask means that no peer matches, so
// empty and malformed text both leave nobody trusted; only the malformed text returns an error.
int KTRPCSubnet__parse(const char* text, KTRPCSubnet* out) {
    if (!out) return ZR_EINVAL;
    *out = KTRPCSubnet{};
    if (!text || !*text) return 0;
    unsigned a, b, c, d, n;
    char tail;
    if (strlen(text) > 127 || sscanf(text, "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &n, &tail) != 5 ||
        a > 255 || b > 255 || c > 255 || d > 255 || n < 1 || n > 32) {
        zrlog__print(kTag, ZRLOG_WARNING, "Malformed trusted_subnet '%s': nobody is trusted", text);
        return ZR_EINVAL;
    }
    const uint32_t address = (a << 24) | (b << 16) | (c << 8) | d;
    out->mask = n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
    out->address = address & out->mask;
    return 0;
}

int KTRPC__isTrustedPeer(const zrsockaddr_s* address, int length, const KTRPCSubnet& subnet) {
    if (!subnet.mask || !address || address->family != ZRSOCKET_FAMILY_IPV4 ||
        length != ZRSOCKADDR_LEN)
        return 0;
    // Builds the address with its first number in the top byte, the same layout KTRPCSubnet__parse
    // uses. The stored subnet address is already masked, so only the peer's side needs masking in
    // the comparison.
    const uint32_t peer = (uint32_t(address->data[2]) << 24) | (uint32_t(address->data[3]) << 16) |
                          (uint32_t(address->data[4]) << 8) | address->data[5];
    return (peer & subnet.mask) == subnet.address ? 1 : 0;
}

// Looks for the token in the named argument, then the X-XJVALTOKEN header, then the cookie, and
// takes the first that isn't empty. The result may point into the cookie buffer passed in, so that
// buffer must live as long as the token is used. Returns null when there is none.
const char* KTRPC__valtoken(IKTHTTPServerRequest* request, const char* named,
                            char (&cookie)[KTRPC_VALTOKEN_MAX + 1]) {
    cookie[0] = '\0';
    if (named && *named) return named;
    if (!request) return nullptr;
    const char* header = request->getHeader("X-XJVALTOKEN");
    if (header && *header) return header;
    if (request->getCookie("valtoken", cookie, sizeof cookie) > 0 && cookie[0]) return cookie;
    return nullptr;
}

// Decides by the connection alone, with no token involved: the peer is local or inside the
// configured subnet. A client whose address can't be read is not admitted.
int KTRPC__admitPeer(IKTHTTPServerClient* client, const KTRPCAccess& access) {
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    if (!client || client->getPeerAddress(&peer, &length) != 0) return 0;
    return KTRPC__isLocalPeer(client) || KTRPC__isTrustedPeer(&peer, length, access.trustedSubnet);
}

// Lets local and trusted-subnet peers through as owner without looking at a token. Others need the
// validator to accept their token, and it decides between owner and user. Without a validator they
// are refused. The validator also gets called with a null token and must cope with that.
int KTRPC__admit(IKTHTTPServerClient* client, IKTHTTPServerRequest* request, const char* named,
                 const KTRPCAccess& access, const char* what) {
    if (KTRPC__admitPeer(client, access)) return KTRPC_ADMIT_OWNER;
    char cookie[KTRPC_VALTOKEN_MAX + 1];
    const char* token = KTRPC__valtoken(request, named, cookie);
    const int verdict = access.validateValtoken
                            ? access.validateValtoken(token, access.validatorContext)
                            : int(ZR_EACCES);
    // Only the two known verdicts pass. Any other number the validator returns, 0 or positive ones
    // included, ends in a logged refusal with ZR_EACCES. The log says whether a token was given
    // but not what it was.
    if (verdict == KTRPC_ADMIT_OWNER || verdict == KTRPC_ADMIT_USER) return verdict;
    zrsockaddr_s peer{};
    int length = ZRSOCKADDR_LEN;
    char address[64] = "?";
    if (client && client->getPeerAddress(&peer, &length) == 0)
        zrsocket_addrtostr(&peer, 0, address, sizeof address);
    zrlog__print(kTag, ZRLOG_ACCESS, "Refused %s to %s: %s\n", what ? what : "?", address,
                 token ? "valtoken XXXXXXXXXXXX not accepted" : "not local and no valtoken");
    return ZR_EACCES;
}

// ---- Server
// --------------------------------------------------------------------------------------

int KTRPCServer__new(KTRPCServer** out, const KTRPCMethod_s* table, IKTRPCACL* acl) {
    if (!out) return ZR_EINVAL;
    auto* s = new (std::nothrow) KTRPCServer();
    *out = s;
    if (!s) return ZR_ENOMEM;
    // The method table is kept by pointer, not copied, so it must outlive the server. It has to
    // end with a row whose name is null, which is where findMethod stops.
    s->table_ = table;
    s->acl_ = KTRef<IKTRPCACL>::retain(acl);
    return 0;
}

int KTRPCServer::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTRPCSERVER:
            // The two cases cast to different base classes, whose pointers may differ, so each
            // interface id must get the pointer of its own base.
            return KTObj__answer(static_cast<IKTRPCServer*>(this), out);
        case KTTYPE_IID_IKTHTTPSERVERHANDLER:
            return KTObj__answer(static_cast<IKTHTTPServerHandler*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

// handleRequest gives this object to each context it makes, where it can be fetched with
// getServerObject.
int KTRPCServer::setContextObject(IKTObj* object) {
    contextObject_ = KTRef<IKTObj>::retain(object);
    return 0;
}

IKTObj* KTRPCServer::getContextObject() {
    if (contextObject_) contextObject_->upref();
    return contextObject_.get();
}

int KTRPCServer::setAccessRecorder(IKTRPCAccessRecorder* recorder) {
    recorder_ = KTRef<IKTRPCAccessRecorder>::retain(recorder);
    return 0;
}

// Reads the format from the directory part of the path: "/json/getList" gives JSON output. The
// text behind the last "/" isn't tested, since it is where the method name stands. The first
// matching segment decides, and the fallback applies when none matches. "rest" sets no output bit,
// so its answers take the XML branch of sendResponse.
uint32_t KTRPCServer::getEncoding(const char* uri, uint32_t fallback) {
    static const struct {
        const char* keyword;
        uint32_t flags;
    } kKeywords[] = {{"rest", KTRPC_IN_QUERY},
                     {"json", KTRPC_OUT_JSON},
                     {"soap", KTRPC_OUT_SOAP},
                     {"xml", KTRPC_OUT_XML},
                     {"pktm", KTRPC_OUT_PKTM | KTRPC_IN_PKTM}};
    if (!uri) return fallback;
    // The empty text before an absolute path's first "/" is not a segment.
    const char* segment = uri[0] == '/' ? uri + 1 : uri;
    for (const char* slash = strchr(segment, '/'); slash; slash = strchr(segment, '/')) {
        const size_t length = size_t(slash - segment);
        for (const auto& k : kKeywords) {
            // A segment matches when it is a keyword or the beginning of one, in upper or lower
            // case, so "js" selects JSON as well.
            if (length <= strlen(k.keyword) && zrstrncasecmp(segment, k.keyword, length) == 0)
                return k.flags;
        }
        segment = slash + 1;
    }
    return fallback;
}

// The scan runs to the end of the table instead of stopping at the first hit. A null table gives
// null, which dispatch answers as "not implemented".
const KTRPCMethod_s* KTRPCServer::findMethod(const char* name) const {
    const KTRPCMethod_s* found = nullptr;
    for (const KTRPCMethod_s* m = table_; m && m->name; ++m) {
        if (strcmp(m->name, name) == 0) found = m;  // a later row replaces an earlier one
    }
    return found;
}

// Publishes a complete new copy in one atomic step. A request that already fetched the old
// settings keeps them through its shared pointer, so it doesn't see half-changed values.
void KTRPCServer::setSettings(const KTRPCServerSettings& settings) {
    settings_.store(std::make_shared<const KTRPCServerSettings>(settings));
}

std::shared_ptr<const KTRPCServerSettings> KTRPCServer::settings() const {
    return settings_.load();
}

// Fills an envelope from the query string, a packet message or a SOAP body, depending on the
// context's flags. The out pointer matters on failure too: when it is set along with an error,
// handleRequest answers with a fault, and when it is null the bare error goes back to its caller.
int KTRPCServer::readRequest(KTRPCContext* context, KTRPCEnvelope** out) {
    *out = nullptr;
    IKTHTTPServerRequest* request = context->request_.get();
    const char* uri = request->getPath();
    const uint32_t flags = context->flags_;
    if (flags & KTRPC_IN_QUERY) {
        const char* q = strchr(uri, '?');
        KTRef<KTRPCEnvelope> envelope;
        int rc = KTRPCEnvelope__newFromQueryString(envelope.put(), q ? q + 1 : nullptr);
        if (rc != 0) return rc;
        std::string path(uri, q ? size_t(q - uri) : strlen(uri));
        // The last part named "method", "operation" or "op" names the method; it is not an
        // argument.
        std::string method;
        const std::string query = q ? q + 1 : "";
        for (size_t start = 0; start < query.size();) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            const std::string part = query.substr(start, end - start);
            start = end + 1;
            for (const char* key : {"method=", "operation=", "op="}) {
                // The value is taken as written, without decoding. In "/json/x?op=a&method=b&n=1"
                // the later part wins, so the method is "b" and n is the only argument left.
                if (part.rfind(key, 0) == 0) method = part.substr(strlen(key));
            }
        }
        for (const char* key : {"method", "operation", "op"})
            envelope->argumentMap()->removeKey(key);
        // Without a method parameter the last path segment names the method, so
        // "/json/getList?n=1" calls "getList".
        if (!method.empty()) {
            envelope->setMethodName(method.c_str());
        } else {
            const size_t slash = path.rfind('/');
            envelope->setMethodName(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
        }
        if (!envelope->getMethodName()[0]) return ZR_EINVAL;
        zrlog__print(kTag, ZRLOG_VERBOSE2, "METHOD '%s'", envelope->getMethodName());
        *out = envelope.release();
        return 0;
    }
    KTRef<KTRPCEnvelope> envelope;
    int rc = KTRPCEnvelope__new(envelope.put());
    if (rc != 0) return rc;
    const int64_t maxBodyBytes = settings()->maxBodyBytes;
    const char* length = request->getHeader("Content-Length");
    // A declared length over the limit is refused before any of the body is read. A missing or
    // understated length isn't enough to get past, because readBody counts the bytes itself. The
    // empty envelope is handed out so that the caller can answer with a fault.
    if (length && zrstrtoll(length, nullptr, 10) > maxBodyBytes) {
        zrlog__print(kTag, ZRLOG_WARNING, "Request body of %s bytes refused", length);
        *out = envelope.release();
        return ZR_ENOSPC;
    }
    std::string body;
    rc = readBody(request, maxBodyBytes, &body);
    // A read error is not returned right away: first the method name is set and the envelope
    // handed out, so that the fault and its access log line can name the method.
    if (flags & KTRPC_IN_PKTM) {
        const char* slash = strrchr(uri, '/');
        envelope->setMethodName(slash ? slash + 1 : uri);
        zrlog__print(kTag, ZRLOG_VERBOSE2, "METHOD '%s'", envelope->getMethodName());
        *out = envelope.release();
        if (rc != 0) return rc;
        if (body.empty()) return 0;
        int64_t consumed = 0;
        KTRef<KTPKTMessage> message(
            KTPKTMessage__newFromBytes(body.data(), int64_t(body.size()), 0, &consumed));
        if (!message) return ZR_ENOMEM;
        // The message must account for the whole body. Leftover or missing bytes make it
        // malformed, and none of its fields reach the argument map.
        if (consumed != int64_t(body.size())) {
            zrlog__print(kTag, ZRLOG_WARNING, "Malformed packet message (%lld of %zu bytes read)",
                         (long long)consumed, body.size());
            return ZR_EINVAL;
        }
        message->dump(kTag, ZRLOG_VERBOSE2);
        return KTPKTConv__toMap(message.get(), (*out)->argumentMap());
    }
    const char* type = request->getHeader("Content-Type");
    if (type && zrstrcasecmp(type, "multipart/form-data") == 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "Can't handle multipart/form-data with xml parser!");
        return ZR_EUNSUPP;
    }
    *out = envelope.release();
    if (rc != 0) return rc;
    KTCommandParserCore core;
    core.setTraceLevels(20, 17);
    core.initParser(nullptr, (*out)->argumentMap(), nullptr, nullptr);
    SoapReader reader{&core, *out, std::string()};
    static const zrxmlcallbacks_s kCallbacks = {nullptr, nullptr, soapStart, soapEnd, soapText};
    size_t pending = body.size();
    // feedWith drives the callbacks above, which set the method name and fill the argument map.
    // finish is called only after a successful feed, but end runs in both cases. A well-formed
    // document without a method element is refused just below.
    rc = core.feedWith(body.data(), &pending, &kCallbacks, &reader);
    if (rc == 0) rc = core.finish();
    core.end();
    if (rc != 0) return ZR_EINVAL;
    if (!(*out)->getMethodName()[0]) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_VERBOSE2, "METHOD '%s'", (*out)->getMethodName());
    return 0;
}

// Builds the whole body in memory before writing, since Content-Length must be known first. The
// output flags choose JSON, a packet message or, when neither is set, a SOAP envelope around the
// method's response element.
int KTRPCServer::sendResponse(KTRPCContext* context, IKTRPCEnvelope* response) {
    IKTHTTPServerRequest* request = context->request_.get();
    IKTHTTPServerResponse* http = context->response_.get();
    const uint32_t flags = context->flags_;
    // A listing's answer is larger than what malloc keeps at the top of a heap: built in a fresh
    // string each time, its release gave the memory back to the system and the next answer
    // faulted it in again. Each thread keeps its buffer unless an answer grew it past 1 MiB.
    constexpr size_t kKeptBodyBytes = size_t(1) << 20;
    thread_local std::string t_body;
    std::string& body = t_body;
    // The buffer still holds the previous answer given on this thread, so it must be emptied
    // before anything is appended.
    body.clear();
    KTRef<IKTMap> arguments(response->getMap());
    http->setStatus(200, "OK");
    setCacheHeaders(request, http);
    if (flags & KTRPC_OUT_JSON) {
        http->setHeader("Content-Type", "application/x-javascript;charset=utf-8");
        KTRPCJSON__writeMap(&body, arguments.get(), &context->caller_);
        body += "\n";
    } else if (flags & KTRPC_OUT_PKTM) {
        http->setHeader("Content-Type", "application/octet-stream");
        KTRef<KTPKTMessage> message(KTPKTMessage__new(nullptr));
        if (!message) return ZR_ENOMEM;
        KTPKTConv__fromMap(arguments.get(), message.get(), &context->caller_);
        message->dump(kTag, ZRLOG_VERBOSE2);
        // The first call, without a buffer, only reports the size; the second writes into the body
        // resized to it.
        body.resize(size_t(message->serialize(nullptr, 0)));
        message->serialize(body.data(), int64_t(body.size()));
    } else {
        http->setHeader("Content-Type", "text/xml;charset=utf-8");
        body += soapEnvelopeStart(false);
        body += "<soapenv:Body>";
        const std::string name = KTRPCXML__elementName(response->getMethodName());
        body += "<xj:" + name + " xmlns:xj=\"" + kXjNS + "\">";
        KTRPCXML__writeMapContent(&body, arguments.get(), &context->caller_);
        body += "</xj:" + name + "></soapenv:Body></soapenv:Envelope>\n";
    }
    const char* accept = request->getHeader("accept-encoding");
    std::string packed;
    // Packet messages go out uncompressed. If gzipBody fails, neither the header nor the body has
    // been touched and the plain text is sent.
    if (!(flags & KTRPC_OUT_PKTM) && accept && strstr(accept, "gzip") && gzipBody(body, &packed)) {
        zrlog__print(kTag, ZRLOG_INFO, "Serializing Response With GZIP encoding '%s' ...", accept);
        http->setHeader("Content-Encoding", "gzip");
        body.swap(packed);
    }
    // Must come after the compression, because the length counts the bytes that are really sent.
    http->setHeader("Content-Length", std::to_string(body.size()).c_str());
    KTStream__writeAll(http, body);
    // Assigning or clearing would keep the memory, so the string is swapped with an empty
    // temporary, which frees the large block at once.
    if (body.capacity() > kKeptBodyBytes) std::string().swap(body);
    logAccess(context, context->requestEnvelope_.get(), response, 200, 0, nullptr);
    return 0;
}

// Answers with an error in the same format the caller chose for output. The code is first mapped
// by ktfault__fromResult, so internal result codes and fault codes can both be passed. The
// optional log text is included in JSON and XML faults, while a packet fault carries just the code
// and message.
int KTRPCServer::sendFault(KTRPCContext* context, IKTRPCEnvelope* request, int code, int status,
                           const char* log) {
    if (!context || !request) return 0;
    code = ktfault__fromResult(code);
    const char* text = kterrcode__toString(code);
    IKTHTTPServerResponse* http = context->response_.get();
    const uint32_t flags = context->flags_;
    http->setStatus(status, status == 200 ? "OK" : nullptr);
    setCacheHeaders(context->request_.get(), http);
    std::string body;
    const std::string ecode = std::to_string(code);
    if (flags & KTRPC_OUT_JSON) {
        http->setHeader("Content-Type", "application/x-javascript;charset=utf-8");
        body = "{\"KT-EXCEPTION\": {\"ecode\": " + ecode + ", \"message\": ";
        KTRPCJSON__writeString(&body, text);
        if (log) {
            body += ", \"rpclog\": ";
            KTRPCJSON__writeString(&body, log);
        }
        body += "}}\n";
    } else if (flags & KTRPC_OUT_PKTM) {
        const char* pairs[] = {"ecode", ecode.c_str(), "message", text, nullptr};
        KTRef<KTPKTMessage> message(KTPKTMessage__new(nullptr));
        if (message) {
            KTPKTConv__fromPairs(pairs, message.get());
            body.resize(size_t(message->serialize(nullptr, 0)));
            message->serialize(body.data(), int64_t(body.size()));
        }
    } else {
        http->setHeader("Content-Type", "text/xml;charset=utf-8");
        body = soapEnvelopeStart(true) +
               "<soapenv:Body><soapenv:Fault><faultcode>xj:Client</faultcode><faultstring>"
               "XJError</faultstring><faultactor></faultactor><detail><xj:XJError><xj:errorCode>" +
               ecode + "</xj:errorCode><xj:errorDescription>";
        KTRPCXML__writeText(&body, text);
        body += "</xj:errorDescription>";
        if (log) {
            body += "<xj:rpclog>";
            KTRPCXML__writeText(&body, log);
            body += "</xj:rpclog>";
        }
        body += "</xj:XJError></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>\n";
    }
    http->setHeader("Content-Length", std::to_string(body.size()).c_str());
    KTStream__writeAll(http, body);
    // A request refused before dispatch has no envelope in its context yet. It is set here so that
    // an access recorder finds it through the context too.
    if (!context->requestEnvelope_)
        context->requestEnvelope_ = KTRef<IKTRPCEnvelope>::retain(request);
    logAccess(context, request, nullptr, status, code, text);
    return 0;
}

// Called after the answer has been written, so the latency includes building and sending it. An
// access recorder gets the details first, and the text line is printed unless the recorder reports
// ZR_EHANDLED. If the record can't be allocated, the text line is still printed.
void KTRPCServer::logAccess(KTRPCContext* context, IKTRPCEnvelope* request,
                            IKTRPCEnvelope* response, int status, int faultCode,
                            const char* faultText) {
    IKTHTTPServerRequest* http = context->request_.get();
    const char* referer = http->getHeader("referer");
    const char* agent = http->getHeader("user-agent");
    char peer[64];
    peerText(context->client_.get(), peer, sizeof(peer));
    // The path only: a query may carry a valtoken or a password.
    std::string path = http->getPath();
    const size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    const long long latency =
        context->response_ ? (long long)(zrtime__getTicks() - context->response_->getStartTime())
                           : 0;
    const uint32_t flags = context->flags_;
    if (recorder_) {
        KTRef<KTMap> record(KTMap__new(nullptr, 2048, 1024, nullptr));
        if (record) {
            record->setStringAtKey("source_ip", peer, 0);
            record->setStringAtKey("latency", std::to_string(latency).c_str(), 0);
            const char* thread = zrthread__getName(zrthread__self());
            record->setStringAtKey("thread", thread ? thread : "", 0);
            const int64_t nowMs = zrtime__getTimeMs();
            const time_t nowSec = static_cast<time_t>(nowMs / 1000);
            struct tm t;
            localtime_r(&nowSec, &t);
            char stamp[40];
            snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d.%03llu", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     (unsigned long long)(nowMs % 1000));
            record->setStringAtKey("timestamp", stamp, 0);
            record->setStringAtKey("http_method", http->getMethodName(), 0);
            const char* host = http->getHeader("Host");
            record->setStringAtKey("http_host", host ? host : "", 0);
            record->setStringAtKey("http_path", path.c_str(), 0);
            record->setStringAtKey("http_respcode", std::to_string(status).c_str(), 0);
            if (referer) record->setStringAtKey("http_referer", referer, 0);
            if (agent) record->setStringAtKey("http_useragent", agent, 0);
            record->setStringAtKey("rpc_method", request ? request->getMethodName() : "", 0);
            record->setStringAtKey("rpc_intype",
                                   (flags & KTRPC_IN_QUERY)  ? "QS"
                                   : (flags & KTRPC_IN_PKTM) ? "PKTMSG"
                                                             : "SOAP",
                                   0);
            record->setStringAtKey("rpc_outtype",
                                   (flags & KTRPC_OUT_JSON)   ? "JSON"
                                   : (flags & KTRPC_OUT_PKTM) ? "PKTMSG"
                                   : (flags & KTRPC_OUT_XML)  ? "XML"
                                                              : "SOAP",
                                   0);
            // The two error fields exist only for faults, so a recorder can tell success from
            // failure by the presence of rpc_ecode.
            if (faultCode) {
                record->setStringAtKey("rpc_ecode", std::to_string(faultCode).c_str(), 0);
                if (faultText) record->setStringAtKey("rpc_emsg", faultText, 0);
            }
            if (recorder_->record(context, request, response, static_cast<IKTMap*>(record.get())) ==
                ZR_EHANDLED)
                return;
        }
    }
    const int level = context->client_ ? context->client_->getAccessLogLevel() : ZRLOG_ACCESS;
    const char* method = request ? request->getMethodName() : "";
    const char* in = (flags & KTRPC_IN_QUERY) ? "QS" : "SOAP";
    if (faultCode) {
        zrlog__print(kTag, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"%d %s\" \"%s\" \"%s\"\n",
                     latency, peer, http->getMethodName(), path.c_str(), in, method, status, -1,
                     faultCode, faultText ? faultText : "", referer ? referer : "",
                     agent ? agent : "");
    } else {
        zrlog__print(kTag, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"\" \"%s\" \"%s\"\n",
                     latency, peer, http->getMethodName(), path.c_str(), in, method, status, -1,
                     referer ? referer : "", agent ? agent : "");
    }
}

// Checks the arguments, fills in the context, runs the access check, watcher and handler, and
// sends the answer on success. An error is returned for handleRequest to turn into a fault, except
// while a log is being captured. Returns before setCurrent need no cleanup; from there on the code
// must reach the end, where the sink and the current context are cleared.
int KTRPCServer::dispatch(KTRPCContext* context, KTRPCEnvelope* request, IKTRPCWatcher* watcher,
                          const char* valtokenHeader) {
    const KTRPCMethod_s* method = findMethod(request->getMethodName());
    if (!method || !method->handler) return KTFAULT_NOT_IMPLEMENTED;
    for (const KTRPCArgument_s* a = method->arguments; a && a->name; ++a) {
        // A value sent in the request wins over header and cookie. Only arguments flagged
        // KTRPCARG_FROMHEADER are looked up there, and what is found is written into the request
        // envelope, so validators, the access check and the handler read it like any other
        // argument.
        bool present = request->argumentMap()->getEntry(a->name) != nullptr;
        if (!present && (a->flags & KTRPCARG_FROMHEADER)) {
            if (valtokenHeader && strcmp(a->name, "valtoken") == 0) {
                request->setString(a->name, valtokenHeader);
                present = true;
            } else {
                char cookie[161];
                auto* http = context->request_.get();
                if (http->getCookie(a->name, cookie, sizeof(cookie)) > 0) {
                    request->setString(a->name, cookie);
                    present = true;
                }
            }
        }
        // Tested before the default is applied, so a default on a required argument has no effect:
        // the call fails if the value is absent.
        if (!present && (a->flags & KTRPCARG_REQUIRED)) return KTFAULT_INVALID_ARGUMENT;
        if (!present && a->defaultValue) {
            request->setString(a->name, a->defaultValue);
            present = true;
        }
        // Optional arguments that are absent and have no default skip their validator. An entry
        // that exists but isn't a string gives a null value here and is refused. A validator's
        // non-zero result ends the call unchanged.
        if (a->validator && ((a->flags & KTRPCARG_REQUIRED) || present)) {
            const char* value = request->getArgument(a->name);
            if (!value) return KTFAULT_INVALID_ARGUMENT;
            int rc = a->validator(method, a, context, request, value);
            if (rc != 0) return rc;
        }
    }
    KTRef<KTRPCEnvelope> response;
    if (KTRPCEnvelope__new(response.put()) != 0) return ZR_ENOMEM;
    std::string responseName = std::string(request->getMethodName()) + "Response";
    response->setMethodName(responseName.c_str());
    context->method_ = method;
    context->requestEnvelope_ = KTRef<IKTRPCEnvelope>::retain(request);
    context->responseEnvelope_ = KTRef<IKTRPCEnvelope>::retain(response.get());
    // Who calls, read once for everything below that asks (the access check, the handler and
    // what it calls, the answer's records).
    KTRPCCaller& caller = context->caller_;
    caller = KTRPCCaller{};
    caller.client = context->client_.get();
    caller.request = context->request_.get();
    caller.method = method->name;
    // These two strings point into the request's argument map, so a handler must not replace
    // "valtoken" or "subdevid" while the caller record is in use.
    const char* named = request->getArgument("valtoken");
    caller.named = named && *named ? named : nullptr;
    caller.subdevice = request->getArgument("subdevid");
    caller.clientType = caller.request ? caller.request->getHeader("X-WVClientType") : nullptr;
    // Set last, so that an access list's admitsPeer already finds the other caller fields filled
    // in.
    caller.trusted = (acl_ ? acl_->admitsPeer(context) : KTRPC__isLocalPeer(caller.client)) == 1;
    KTRPCContext__setCurrent(context);

    // "includelog" hands the call's log lines to the caller: only to local peers, capped.
    LogCapture capture;
    bool capturing = false;
    // A missing or unreadable argument gives -1 and 0 is no level either, so both leave the
    // capture off.
    const int includeLevel = request->getInt("includelog");
    if (includeLevel > 0) {
        const bool local = KTRPC__isLocalPeer(context->getClient()) == 1;
        const std::shared_ptr<const KTRPCServerSettings> now = settings();
        if (local && now->includeLogForLocal) {
            capture.limit = size_t(now->logCaptureMaxBytes);
            // The sink holds a pointer to a local variable and therefore must be removed before
            // this function returns. It is installed ahead of the access check, so the lines of
            // that check are captured too.
            zrlog__setThreadSink(captureSink, includeLevel, &capture, nullptr);
            capturing = true;
        } else {
            zrlog__print(kTag, ZRLOG_WARNING, "includelog ignored for a caller that is not local");
        }
    }

    int rc;
    if (acl_ && !(method->flags & KTRPCMETHOD_NOACL)) {
        zrlog__print(kTag, ZRLOG_VERBOSE, " +++ ACL Check '%s'", method->name);
        rc = acl_->check(method, context, request, response.get());
        if (rc != 0) {
            zrlog__print(kTag, ZRLOG_VERBOSE, "Access denied to method: %s", method->name);
            // A negative result is an internal error code and is reported as "not authorized". A
            // positive one is kept, which lets an access list choose its own fault.
            rc = rc < 0 ? KTFAULT_NOT_AUTHORIZED : rc;
        }
    } else {
        rc = 0;
    }
    if (rc == 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE, " +++ Invoking  '%s'", method->name);
        if (zrlog__getLevel() > ZRLOG_VERBOSE)
            ktlog__dumpMap(kTag, ZRLOG_VERBOSE2, request->argumentMap());
        if (watcher) {
            rc = watcher->beforeInvoke(method, context, request, response.get());
            // Follows the same rule as the access check: negative becomes "not authorized", and
            // any other non-zero value is kept. Either way the handler is skipped.
            if (rc < 0) rc = KTFAULT_NOT_AUTHORIZED;
        }
        if (rc == 0) rc = method->handler(method, context, request, response.get());
        zrlog__print(kTag, ZRLOG_VERBOSE, " --- Invoked   '%s'", method->name);
    }
    if (capturing) {
        // The sink is removed before masking and sending, so no line can be added after the
        // secrets were replaced and the writing of the answer isn't part of the log.
        zrlog__setThreadSink(nullptr, 0, nullptr, nullptr);
        maskSecrets(&capture.text, request->argumentMap());
    }
    if (rc == 0) {
        if (capturing) response->setString("rpclog", capture.text.c_str());
        const int64_t start = zrtime__getTicks();
        sendResponse(context, response.get());
        const int64_t spent = zrtime__getTicks() - start;
        if (spent > 100)
            zrlog__print("LISTFL", ZRLOG_WARNING, "   -- Serialize Response Latency: %lld ms",
                         (long long)spent);
    } else if (capturing && rc != ZR_EHANDLED) {
        sendFault(context, request, rc, (context->flags_ & KTRPC_OUT_XML) ? 200 : 500,
                  capture.text.c_str());
        rc = 0;
    }
    KTRPCContext__setCurrent(nullptr);
    return rc;
}

// Entry point for one HTTP request. HEAD, cross-origin preflights and unsupported verbs are
// answered here; GET and POST go through readRequest and dispatch. Returns 0 once an answer was
// given, ZR_EHANDLED when a handler took the request over, and another error when no envelope or
// context could be made.
int KTRPCServer::handleRequest(IKTHTTPServerClientExt* client, IKTHTTPServerRequestExt* request,
                               IKTHTTPServerResponseExt* response, IKTRPCWatcher* watcher) {
    client->setFlags(KTHTTP_FLAG_NO_ACCESS_LINE, KTHTTP_FLAG_NO_ACCESS_LINE);
    const int verb = request->getMethod();
    const char* uri = request->getPath();
    const char* origin = request->getHeader("Origin");
    // One snapshot serves both origin checks below, even if the settings are replaced in the
    // meantime.
    const std::shared_ptr<const KTRPCServerSettings> now = settings();
    auto originAllowed = [&now](const char* text) {
        for (const std::string& allowed : now->allowedOrigins) {
            if (allowed == text) return true;
        }
        return false;
    };
    if (verb == KTHTTP_HEAD) {
        response->setStatus(200, "OK");
        return 0;
    }
    // An OPTIONS request without an Origin header is not a preflight and falls through to the 405
    // answer.
    if (verb == KTHTTP_OPTIONS && origin) {
        const char* wantMethod = request->getHeader("Access-Control-Request-Method");
        const char* wantHeaders = request->getHeader("Access-Control-Request-Headers");
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     "OPTIONS request -- origin: '%s' method: '%s' headers: '%s'", origin,
                     wantMethod ? wantMethod : "", wantHeaders ? wantHeaders : "");
        // A preflight that isn't acceptable gets no Access-Control headers, and without them a
        // browser doesn't send the real request.
        if (!wantMethod || !wantHeaders || !originAllowed(origin) ||
            (strcmp(wantMethod, "POST") != 0 && strcmp(wantMethod, "GET") != 0))
            return 0;
        response->setStatus(200, "OK");
        response->setHeader("Access-Control-Allow-Origin", origin);
        // The allowed origin is echoed per request, so caches must be told that the answer differs
        // by Origin.
        response->setHeader("Vary", "Origin");
        response->setHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
        response->setHeader("Access-Control-Allow-Headers", wantHeaders);
        response->setHeader("Content-Length", "0");
        return 0;
    }
    if (verb != KTHTTP_GET && verb != KTHTTP_POST) {
        response->setStatus(405, nullptr);
        response->setHeader("Content-Length", "0");
        return 0;
    }
    const bool post = verb == KTHTTP_POST;
    const char* valtoken = request->getHeader("X-XJVALTOKEN");
    bool foreignOrigin = false;
    if (origin) {
        zrlog__print(kTag, ZRLOG_VERBOSE,
                     "CROSS_DOMAIN %s request -- origin: '%s' X-XJVALTOKEN: '%s'",
                     post ? "POST" : "GET", origin, valtoken ? kMask : "");
        if (originAllowed(origin)) {
            response->setHeader("Access-Control-Allow-Origin", origin);
            response->setHeader("Vary", "Origin");
        } else {
            // Only noted here. The request is still read first, so that the refusal can be a fault
            // in the caller's format with the method name in the log; dispatch isn't reached.
            foreignOrigin = true;
        }
    }
    zrtp__setActivity(post ? "RPC-PARSE-SOAP" : "RPC-PARSE-QS");
    // When the path names no format, POST answers in SOAP and GET in JSON.
    const uint32_t encoding = getEncoding(uri, post ? KTRPC_OUT_SOAP : KTRPC_OUT_JSON);
    uint32_t flags =
        post ? (encoding | KTRPC_IN_BODY) : ((encoding & ~KTRPC_IN_PKTM) | KTRPC_IN_QUERY);
    KTRef<KTRPCContext> context;
    int rc = KTRPCContext__new(context.put(), client, request, response, nullptr, nullptr, flags,
                               contextObject_.get());
    if (rc != 0) return rc;
    KTRef<KTRPCEnvelope> envelope;
    rc = readRequest(context.get(), envelope.put());
    // Callers using the "xml" path get faults with status 200 and must look into the body; the
    // others get 500.
    const int faultStatus = (flags & KTRPC_OUT_XML) ? 200 : 500;
    if (rc != 0) {
        if (!envelope) return rc;
        // A request that could not be read in full is refused, never dispatched.
        const int status = rc == ZR_ENOSPC ? 413 : faultStatus;
        sendFault(context.get(), envelope.get(), KTFAULT_INVALID_ARGUMENT, status, nullptr);
        return 0;
    }
    if (foreignOrigin) {
        zrlog__print(kTag, ZRLOG_WARNING, "Request from origin '%s' refused", origin);
        sendFault(context.get(), envelope.get(), KTFAULT_NOT_AUTHORIZED, faultStatus, nullptr);
        return 0;
    }
    rc = dispatch(context.get(), envelope.get(), watcher, valtoken);
    // ZR_EHANDLED is passed up unchanged so that the HTTP layer learns that the request was taken
    // over, and no fault is written on top.
    if (rc == 0 || rc == ZR_EHANDLED) return rc == ZR_EHANDLED ? ZR_EHANDLED : 0;
    sendFault(context.get(), envelope.get(), rc, faultStatus, nullptr);
    return 0;
}
