// SOAP and packet-message calls over the HTTP client.
#include "core/ktsoap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/kthttpstream.h"
#include "core/ktpktmessage.h"
#include "core/ktrpcencoding.h"
#include "runtime/zrlog.h"

namespace {

// A fixed length, so the log does not show how long the hidden value is.
const char* kMask = "XXXXXXXXXXXX";
const size_t kMaxToken = 1 << 20;         // longest XML token accepted
const int64_t kMaxPktm = 16 << 20;        // longest packet-message answer accepted
const size_t kMaxWholeBody = 16 << 20;    // longest answer read whole for a body reader
const size_t kMaxLoggedBody = 64 * 1024;  // body bytes of a 4xx answer written to the log

// An XML element name as it stands: a letter or '_' first, then letters, digits, "-._".
bool isElementName(const char* s) {
    if (!s || !*s) return false;
    auto alpha = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // "Get-Item.2" passes, "2Get" does not, and neither does "ns:Get", as a colon is not accepted.
    // Names are written into the XML and the request path as they stand, so this check has to come
    // before any such use.
    if (!alpha(static_cast<unsigned char>(*s))) return false;
    for (++s; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return true;
}

// When one token fills the buffer, grows it rather than lose the token's text. 0 or -12.
int makeRoom(std::vector<char>* buffer, size_t pending) {
    if (pending < buffer->size()) return 0;
    // A buffer that starts at 4096 bytes doubles eight times to reach 1048576, the limit; when
    // that is full too, the read is given up.
    if (buffer->size() >= kMaxToken) {
        zrlog__print("SOAP-A", ZRLOG_WARNING, "+++ No Space to put data -- token past %zu bytes",
                     kMaxToken);
        return ZR_ENOSPC;
    }
    buffer->resize(buffer->size() * 2);
    return 0;
}

// What a failed read of an answer's body gives its caller: a wait is passed on to be retried,
// anything else is logged and becomes an I/O error.
int receiveFailure(const char* method, int n) {
    if (n == ZR_EAGAIN || n == ZR_ETIMEDOUT) return n;
    zrlog__print("SOAP-A", ZRLOG_WARNING, "  [%s] Request Read Fail: (%d: %s)", method, n,
                 zrstrerror(n));
    return ZR_EIO;
}

// The mask is chosen by the argument's name and affects the log only; the request still carries
// the real value.
void logArgument(const char* name, const char* value) {
    zrlog__print("SOAP", ZRLOG_VERBOSE, "      '%s' -> '%s'", name,
                 zrlog__isSecretName(name) ? kMask : (value ? value : ""));
}

}  // namespace

KTSoap::KTSoap(IKTURL* url, int async, const char* basic, IKTHTTPConnPool* pool, int flags)
    : url_(KTRef<IKTURL>::retain(url)),
      pool_(KTRef<IKTHTTPConnPool>::retain(pool)),
      basic_(basic ? strdup(basic) : nullptr),
      flags_(flags),
      async_(async != 0) {}

// The cast picks the other constructor, as a bare nullptr would fit both. If the text does not
// parse, url_ stays null and start and callAsync answer ZR_EINVAL.
KTSoap::KTSoap(const char* url, int async, const char* basic, IKTHTTPConnPool* pool, int flags)
    : KTSoap(static_cast<IKTURL*>(nullptr), async, basic, pool, flags) {
    KTRef<KTURL> parsed;
    if (KTURL__newFromString(parsed.put(), url) == 0) url_.reset(parsed.release());
}

KTSoap::~KTSoap() {
    // Runs before the members are freed: it ends an unfinished call and hands a pooled blocking
    // connection back. What is still in connection_ afterwards belongs to this object and is
    // destroyed below.
    finish();
    if (connection_) {
        if (pool_ && !async_)
            pool_->releaseConnection(url_.get(), connection_);
        else
            ZRHTTPConnection__destroy(connection_);
    }
    free(basic_);
    free(soapActionFormat_);
}

int KTSoap::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
    return ZR_ENOENT;
}

// The values are only stored. connect() uses them when it opens a connection without a pool, so a
// connection that is already open keeps its old ones.
int KTSoap::setTimeouts(int connectMs, int writeMs, int readMs) {
    connectMs_ = connectMs;
    writeMs_ = writeMs;
    readMs_ = readMs;
    return 0;
}

// The format is given to snprintf with the method name as its one argument, so it may hold a
// single %s and no other conversion. Null goes back to the bare method name.
int KTSoap::setSoapActionFormat(const char* format) {
    free(soapActionFormat_);
    soapActionFormat_ = format ? strdup(format) : nullptr;
    return 0;
}

int KTSoap::setSoapType(const KTSoapType_s* hints) {
    // The pointer is kept, not a copy of what it points to: the hints must outlive every call that
    // parses an answer with them. The same holds for the filter below.
    hints_ = hints;
    return 0;
}

int KTSoap::setDataFilter(const KTCommandParserDataFilter_s* filter) {
    filter_ = filter;
    return 0;
}

int KTSoap::connect() {
    // Without a pool, the connection of the previous call is used again.
    if (connection_) return 0;
    zrlog__print("KTSOAP", ZRLOG_VERBOSE2, "Connecting to '%s://%s:%u'...", url_->getScheme(),
                 url_->getHost(), unsigned(url_->getPort()));
    int rc = pool_ ? pool_->getConnection(url_.get(), &connection_)
                   : ZRHTTPConnection__new(&connection_, url_->getScheme(), url_->getHost(),
                                           url_->getPort(), 0, connectMs_, readMs_, writeMs_);
    if (rc < 0) {
        zrlog__print("KTSOAP", ZRLOG_VERBOSE2, "Connection failed: %d", rc);
        // Left null after a failure, so that the next call tries again and the destructor has
        // nothing to destroy.
        connection_ = nullptr;
        return rc;
    }
    zrlog__print("KTSOAP", ZRLOG_VERBOSE3, "Connection successful");
    return 0;
}

// A non-null request_ is what marks the object as busy, so clearing it lets the next call start.
// It may run twice for one call, from asyncComplete and again from finish.
void KTSoap::closeRequest() {
    if (request_) ZRHTTPRequest__destroy(request_);
    request_ = nullptr;
}

// Puts the object back to idle whatever state the call was in, which is why error paths and the
// destructor can all use it. It does not tell the sink anything; asyncComplete does that.
int KTSoap::finish() {
    // A nested call, made while the outer one is still clearing members, does nothing.
    if (finishing_) return 0;
    finishing_ = true;
    sink_.reset();
    pending_ = false;
    body_.clear();
    closeRequest();
    method_[0] = '\0';
    // The parser is ended while result_ still holds the map; only then is the reference dropped.
    if (result_) {
        end();
        result_.reset();
    }
    // Only blocking calls take connections from the pool, so only they give them back, and the
    // next call fetches one anew.
    if (pool_ && connection_ && !async_) {
        pool_->releaseConnection(url_.get(), connection_);
        connection_ = nullptr;
    }
    finishing_ = false;
    return 0;
}

int KTSoap::writeBody(const char* data, size_t length) {
    // Pieces of 4096 bytes: each becomes one chunk. The last goes out with the body's end: a call
    // whose answer is read later (start, then complete) is then whole at the server at once, and
    // no server thread waits on the rest of it meanwhile.
    for (size_t at = 0; at < length;) {
        // 10000 bytes go out as 4096, 4096 and 1808. The last piece is the one where at + n
        // reaches length, so an exact multiple such as 8192 ends with a full piece and needs no
        // empty one.
        const size_t n = length - at < 4096 ? length - at : 4096;
        const int rc = at + n == length
                           ? ZRHTTPRequest__writeLastRequestBody(request_, data + at, n)
                           : ZRHTTPRequest__writeRequestBody(request_, data + at, n);
        if (rc < 0) return rc;
        // Moves on by what was written, which may be less than the piece offered.
        at += size_t(rc);
    }
    return 0;
}

// In asynchronous mode the request carries this object as the user pointer, and its events come
// back through onRequestEvent.
int KTSoap::newRequest(const char* path) {
    if (async_)
        return ZRHTTPConnection__newRequestAsync(connection_, &request_, onRequestEvent, this,
                                                 "POST", path, "HTTP/1.1");
    return ZRHTTPConnection__newRequest(connection_, &request_, "POST", path, "HTTP/1.1");
}

// A blocking call writes the body now; an asynchronous one keeps it until it is connected.
int KTSoap::emitBody(const char* data, size_t length, bool chunked) {
    if (async_) {
        // Copied, because the caller's text or bytes are local and gone once sendSoap or sendPktm
        // returns.
        body_.assign(data ? data : "", length);
        return 0;
    }
    // With no body there is no chunk to write, so the request is sent as headers alone.
    if (!chunked || length == 0) return ZRHTTPRequest__sendRequest(request_);
    return writeBody(data, length);
}

// Creates the request, adds its headers, builds the envelope in memory and hands it to emitBody.
// An early return leaves the half-built request in request_; start and callAsync clean it up with
// finish().
int KTSoap::sendSoap(const KTRPCTypedArgument* arguments, int count, const char* const* pairs) {
    const char* path = url_->getPath() && *url_->getPath() ? url_->getPath() : "/";
    int rc = newRequest(path);
    if (rc < 0) return rc;
    if (basic_) {
        std::string value = std::string("Basic ") + basic_;
        rc = ZRHTTPRequest__addRequestHeader(request_, "Authorization", value.c_str());
        if (rc < 0) return rc;
    }
    char action[256];
    // The flag wins over a format, and a format over the plain method name. Text past 255
    // characters is cut.
    if (flags_ & KTSOAP_EMPTY_SOAPACTION)
        snprintf(action, sizeof action, "\"\"");
    else if (soapActionFormat_)
        snprintf(action, sizeof action, soapActionFormat_, method_);
    else
        snprintf(action, sizeof action, "%s", method_);
    if ((rc = ZRHTTPRequest__addRequestHeader(request_, "SoapAction", action)) < 0 ||
        (rc = ZRHTTPRequest__addRequestHeader(request_, "Content-Type",
                                              "text/xml; charset=\"utf-8\"")) < 0 ||
        (rc = ZRHTTPRequest__addRequestHeader(request_, "Transfer-Encoding", "chunked")) < 0)
        return rc;
    zrlog__print("SOAP", ZRLOG_VERBOSE, ">>> SOAP-METHOD (%s)", method_);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><";
    xml += method_;
    xml += " soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
    // A null value gives an element with no text. The name goes in unescaped, so both loops below
    // check it with isElementName first.
    auto text = [&](const char* name, const char* value) {
        logArgument(name, value);
        xml += "<";
        xml += name;
        xml += " xsi:type=\"xsd:string\">";
        if (value) KTRPCXML__writeText(&xml, value);
        xml += "</";
        xml += name;
        xml += ">";
    };
    for (int i = 0; arguments && i < count; ++i) {
        const KTRPCTypedArgument& a = arguments[i];
        if (!isElementName(a.name)) return ZR_EINVAL;
        // Type 0 counts as a string, so its value must then be a C string or null.
        if (a.kttype == 0 || a.kttype == KTTYPE_STRING) {
            text(a.name, static_cast<const char*>(a.value));
        } else if (a.kttype == KTTYPE_IID_IKTMAP || a.kttype == KTTYPE_IID_IKTITER) {
            // The map writer frames a value with its name, lists as items.
            KTRef<KTMap> holder(KTMap__new(nullptr, 256, 256, nullptr));
            if (!holder) return ZR_ENOMEM;
            holder->setAtKey(a.name, a.kttype, const_cast<void*>(a.value), 0);
            KTRPCXML__writeMapContent(&xml, holder.get());
        }
    }
    // Names and values alternate, and only a null in a name's place ends the list. With "A", "1",
    // "B", null, null the second element is an empty B, and the loop stops at index 4.
    for (int i = 0; pairs && pairs[i]; i += 2) {
        if (!isElementName(pairs[i])) return ZR_EINVAL;
        text(pairs[i], pairs[i + 1]);
    }
    xml += "</";
    xml += method_;
    xml += "></soapenv:Body></soapenv:Envelope>";
    return emitBody(xml.data(), xml.size(), true);
}

// Here the method travels in the path rather than in the body: with path "/pktm" + "/x" and method
// "Get", the request goes to "/pktm/x/Get". The arguments are packed into one binary message.
int KTSoap::sendPktm(const KTRPCTypedArgument* arguments, int count, const char* const* pairs) {
    std::string path = url_->getPath() ? url_->getPath() : "/";
    // Limits path, slash and method together to 126 characters: with a method of 10 letters, a
    // path of 115 passes and one of 116 is refused.
    if (path.size() >= 126 - strlen(method_)) {
        zrlog__print("PKT-S", ZRLOG_ERROR, "Trying to connect to path: %s too long!", path.c_str());
        return ZR_ENOSPC;
    }
    if (path.empty() || path.back() != '/') path += "/";
    path += method_;
    int rc = newRequest(path.c_str());
    if (rc < 0) return rc;
    if (basic_) {
        std::string value = std::string("Basic ") + basic_;
        if ((rc = ZRHTTPRequest__addRequestHeader(request_, "Authorization", value.c_str())) < 0)
            return rc;
    }
    if ((rc = ZRHTTPRequest__addRequestHeader(request_, "Content-Type",
                                              "application/octet-stream")) < 0)
        return rc;
    zrlog__print("SOAP", ZRLOG_VERBOSE, ">>> PKT-METHOD (%s)", method_);
    KTPKTMessage* message = KTPKTMessage__new(nullptr);
    if (!message) return ZR_ENOMEM;
    // The holder owns the message from here on, so every return below releases it.
    KTRef<KTPKTMessage> holder(message);
    if (arguments && count > 0) rc = KTPKTConv__fromArguments(arguments, count, message);
    if (rc == 0 && pairs) {
        // Pairs after typed arguments share one message: convert them into a second message's
        // layout only when there are no typed arguments.
        if (!(arguments && count > 0)) rc = KTPKTConv__fromPairs(pairs, message);
    }
    if (rc < 0) return rc;
    if (zrlog__wanted(17)) message->dump("PKT-S", 17);
    // The first call, without a buffer, gives the size; the second fills the bytes and must report
    // the same size, or nothing is sent.
    int64_t size = message->serialize(nullptr, 0);
    if (size <= 0) {
        // An empty message is announced by a length of 0 instead of chunked encoding, which
        // matches emitBody sending headers alone.
        if ((rc = ZRHTTPRequest__addRequestHeader(request_, "Content-Length", "0")) < 0) return rc;
        return emitBody(nullptr, 0, false);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (message->serialize(bytes.data(), size) != size) return ZR_EIO;
    if ((rc = ZRHTTPRequest__addRequestHeader(request_, "Transfer-Encoding", "chunked")) < 0)
        return rc;
    return emitBody(reinterpret_cast<const char*>(bytes.data()), bytes.size(), true);
}

// Checks result before anything is sent, since the answer would have nowhere to go. The return is
// a negative error or the HTTP status, so a 404 comes back as 404 and the caller must test for it.
int KTSoap::call(const char* method, KTMap* result, int count, const KTRPCTypedArgument* arguments,
                 const char* const* pairs) {
    if (!result) return ZR_EINVAL;
    int rc = start(method, count, arguments, pairs);
    return rc < 0 ? rc : complete(result);
}

// Sends a blocking call's request and returns without reading the answer. Each successful start
// has to be followed by complete, or request_ stays set and the next start answers ZR_EBUSY.
int KTSoap::start(const char* method, int count, const KTRPCTypedArgument* arguments,
                  const char* const* pairs) {
    // isElementName also refuses a null method, so it has to stand before strlen. The length must
    // be below the size of method_ to leave room for the terminator.
    if (!url_ || !isElementName(method) || strlen(method) >= sizeof method_) return ZR_EINVAL;
    if (request_) {
        zrlog__print("SOAP-S", ZRLOG_WARNING,
                     "Failed to perform SYNC operation -- ASYNC operation still inflight!");
        return ZR_EBUSY;
    }
    if (async_) return ZR_EBADSTATE;
    int rc = connect();
    if (rc < 0) return rc;
    snprintf(method_, sizeof method_, "%s", method);
    // The URL's path selects the format: "/a/pktm/b" means packet messages, while "/a/pktm" lacks
    // the closing slash and means SOAP.
    pktm_ = url_->getPath() && strstr(url_->getPath(), "/pktm/");
    rc = pktm_ ? sendPktm(arguments, count, pairs) : sendSoap(arguments, count, pairs);
    if (rc < 0) {
        zrlog__print("SOAP", ZRLOG_WARNING, "Failed to create POST request: %d", rc);
        // Without this the failed request would keep the object busy, and a pooled connection
        // would not go back.
        finish();
        return rc;
    }
    return 0;
}

// Second half of a blocking call: reads status and body, fills result, and leaves the object idle
// on every path past the first check.
int KTSoap::complete(KTMap* result) {
    if (!request_ || async_) return ZR_EBADSTATE;
    if (!result) {
        // Gives up the started call, so that the object does not stay busy.
        finish();
        return ZR_EINVAL;
    }
    int status = ZRHTTPRequest__receiveResponseHeader(request_, nullptr, 0, nullptr, 0);
    // A negative status means no header arrived; the body is then skipped and the error itself
    // becomes the outcome.
    if (status >= 0) {
        // asyncRead and pktRead write into result_; finish() drops the reference at the end.
        result_ = KTRef<KTMap>::retain(result);
        int r = pktm_ ? pktRead(status) : asyncRead(status);
        if (r < 0) {
            if (pktm_)
                zrlog__print("PKT-S", ZRLOG_ERROR, "Some kind of IO or data format error!");
            else
                zrlog__print("SOAP-S", ZRLOG_ERROR, "asyncRead returned (%d)!", r);
            // A success whose answer did not arrive or parse in full is no success; other
            // statuses stand (the caller reads them as failures anyway).
            if (status >= 200 && status <= 299) status = r;
        }
    }
    return asyncComplete(status);
}

// The common end of blocking and asynchronous calls. The sink is moved out first because finish()
// would drop it; a blocking call has none, so only the cleanup and the status remain.
int KTSoap::asyncComplete(int status) {
    // Without a pool the connection stays for the next call (which reconnects it if closed).
    KTRef<IKTSoapComplete> sink = std::move(sink_);
    // Copied because finish() empties method_ before the sink is told its name.
    std::string method = method_;
    closeRequest();
    finish();
    // After the reset, so that the sink may start the next call.
    if (sink) sink->onSoapComplete(this, method.c_str(), status);
    return status;
}

// Reads a SOAP answer for a blocking call. Returns the status once the answer is dealt with, or a
// negative error if reading or parsing fails.
int KTSoap::asyncRead(int status) {
    // Server errors are parsed as well, since SOAP 1.1 sends its faults with status 500.
    bool parse = (status >= 200 && status <= 299) || (status >= 500 && status <= 599);
    if (!parse) {
        if (status >= 400 && status <= 499)
            zrlog__print("SOAP-A", ZRLOG_WARNING,
                         "  -- [%s] Client level error [%d] -- Likely just a 404...", method_,
                         status);
        else
            zrlog__print("SOAP-A", ZRLOG_WARNING,
                         "  -- [%s] Unhandled Response [%d]... What to do?", method_, status);
        // Reads at most 1022 bytes at a time, leaving one for the terminator that the log's %s
        // needs.
        char piece[1023];
        size_t logged = 0;
        int n;
        while (logged < kMaxLoggedBody &&
               (n = ZRHTTPRequest__receiveResponseBody(request_, piece, sizeof piece - 1)) > 0) {
            piece[n] = '\0';
            if (status >= 400 && status <= 499) zrlog__print("KTSOAP", ZRLOG_WARNING, "%s", piece);
            logged += size_t(n);
        }
        return status;
    }
    // A reader of the answer's shape gets the whole body first; what it declines, the command
    // parser reads from the same bytes, in the pieces the connection would have given.
    const bool whole = bodyReader_ && status >= 200 && status <= 299;
    size_t length = 0;
    int rc = 0;
    if (whole) {
        if ((rc = readWholeBody(&length)) < 0) return rc;
        rc = bodyReader_->readBody(method_, &whole_, length, result_.get());
        // ZR_EUNSUPP is the reader declining; any other answer settles the call and the parser is
        // not run.
        if (rc != ZR_EUNSUPP) return rc < 0 ? rc : status;
    }
    rc = initParser(method_, result_.get(), hints_, filter_);
    if (rc < 0) return rc;
    std::vector<char> buffer(4096);
    size_t pending = 0, fed = 0;
    for (;;) {
        if ((rc = makeRoom(&buffer, pending)) < 0) return rc;
        // pending counts the bytes at the front that feed has not used up yet, such as half a tag;
        // new data is appended after them.
        const size_t room = buffer.size() - pending;
        int n;
        if (whole) {
            n = int(std::min(room, length - fed));
            memcpy(buffer.data() + pending, whole_.data() + fed, size_t(n));
            fed += size_t(n);
        } else {
            n = ZRHTTPRequest__receiveResponseBody(request_, buffer.data() + pending, room);
        }
        // Zero ends both sources: the connection at the end of the body, and the copy once fed has
        // reached length.
        if (n == 0) break;
        if (n < 0) return receiveFailure(method_, n);
        pending += size_t(n);
        rc = feed(buffer.data(), &pending);
        if (rc < 0) return rc;
    }
    zrlog__print("SOAP-A", ZRLOG_VERBOSE3, "  [%s] Request EOF...", method_);
    // A document that did not close is a truncated answer, never a complete one.
    rc = KTCommandParserCore::finish();
    // A failed finish replaces the status here, and complete then decides whether it counts.
    return rc < 0 ? rc : status;
}

// whole_ keeps its size from call to call, so *length, not whole_.size(), tells how many bytes
// belong to this answer. It is set only on success.
int KTSoap::readWholeBody(size_t* length) {
    // Room for a listing page of records at once.
    if (whole_.size() < 128 * 1024) whole_.resize(128 * 1024);
    size_t have = 0;
    for (;;) {
        if (have == whole_.size()) {
            if (whole_.size() >= kMaxWholeBody) {
                zrlog__print("SOAP-A", ZRLOG_WARNING, "  [%s] Answer past %zu bytes", method_,
                             kMaxWholeBody);
                return ZR_ENOSPC;
            }
            // From 128 KiB, seven doublings reach the limit of 16 MiB.
            whole_.resize(std::min(whole_.size() * 2, kMaxWholeBody));
        }
        int n = ZRHTTPRequest__receiveResponseBody(request_, whole_.data() + have,
                                                   whole_.size() - have);
        if (n == 0) break;
        if (n < 0) return receiveFailure(method_, n);
        have += size_t(n);
    }
    *length = have;
    return 0;
}

// Collects the whole body before decoding it. Any failure is negative, including a status that is
// not parsed; complete reports it in place of the status only for a 2xx.
int KTSoap::pktRead(int status) {
    if (!((status >= 200 && status <= 299) || (status >= 500 && status <= 599))) return -1;
    std::vector<uint8_t> body;
    uint8_t piece[4096];
    int n;
    while ((n = ZRHTTPRequest__receiveResponseBody(request_, piece, sizeof piece)) > 0) {
        // Tested before the piece is added, so the body never grows past the limit.
        if (int64_t(body.size()) + n > kMaxPktm) return ZR_ENOSPC;
        body.insert(body.end(), piece, piece + n);
    }
    if (n < 0) return n == ZR_EAGAIN || n == ZR_ETIMEDOUT ? n : ZR_EIO;
    // A packet answer has to hold a message; an empty body is a failure even with status 200.
    if (body.empty()) return -1;
    int64_t consumed = 0;
    KTRef<KTPKTMessage> message(
        KTPKTMessage__newFromBytes(body.data(), int64_t(body.size()), 0, &consumed));
    if (!message) return ZR_ENOMEM;
    // The message must account for every byte, so trailing data makes the answer invalid.
    if (consumed != int64_t(body.size())) return ZR_EINVAL;
    if (zrlog__wanted(17)) message->dump("PKT-S", 17);
    return KTPKTConv__toMap(message.get(), result_.get());
}

// ---- Asynchronous mode -------------------------------------------------------------------------

int KTSoap::setEventManager(zrem_s* em) {
    // Must be set before the first callAsync. It is handed over when the connection is created, so
    // a later change does not reach an existing connection.
    em_ = em;
    return 0;
}

// A negative return means the call did not start, and the sink is not told. After 0 the outcome
// comes through onSoapComplete, once the events have carried the request and its answer.
int KTSoap::callAsync(const char* method, KTMap* result, int count,
                      const KTRPCTypedArgument* arguments, const char* const* pairs,
                      IKTSoapComplete* sink) {
    if (!url_ || !result || !sink || !isElementName(method) || strlen(method) >= sizeof method_)
        return ZR_EINVAL;
    if (request_) {
        zrlog__print("SOAP-A", ZRLOG_WARNING,
                     "Failed to perform ASYNC operation -- operation still inflight!");
        return ZR_EBUSY;
    }
    if (!async_ || !em_) return ZR_EBADSTATE;
    int rc = 0;
    if (!connection_) {
        zrlog__print("KTSOAP", ZRLOG_VERBOSE2, "Connecting to '%s://%s:%u'...", url_->getScheme(),
                     url_->getHost(), unsigned(url_->getPort()));
        rc = ZRHTTPConnection__newAsync(&connection_, url_->getScheme(), url_->getHost(),
                                        url_->getPort(), 0, em_, onConnectionEvent, this);
    } else if (!ZRHTTPConnection__isConnected(connection_)) {
        // The connection from an earlier call was closed, so the same object is connected again.
        rc = ZRHTTPConnection__connect(connection_);
    }
    if (rc < 0) {
        zrlog__print("KTSOAP", ZRLOG_VERBOSE2, "Connection failed: %d", rc);
        return rc;
    }
    snprintf(method_, sizeof method_, "%s", method);
    pktm_ = url_->getPath() && strstr(url_->getPath(), "/pktm/");
    // Clears what the previous answer left behind, above all readError_, which would otherwise
    // make this call fail.
    status_ = 0;
    readError_ = 0;
    rpending_ = 0;
    logged_ = 0;
    pktBody_.clear();
    // In asynchronous mode this only creates the request and stores its body in body_; sendPending
    // writes it.
    rc = pktm_ ? sendPktm(arguments, count, pairs) : sendSoap(arguments, count, pairs);
    if (rc < 0) {
        zrlog__print("SOAP", ZRLOG_WARNING, "Failed to create POST request: %d", rc);
        finish();
        return rc;
    }
    result_ = KTRef<KTMap>::retain(result);
    sink_ = KTRef<IKTSoapComplete>::retain(sink);
    pending_ = true;
    // A connection that is up takes the request now; a new one when it completes.
    if (connection_->evt_state == ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) {
        rc = sendPending();
        if (rc < 0) {
            // The caller learns of this failure from the return value, so the sink is dropped
            // unused.
            sink_.reset();
            finish();
            return rc;
        }
    }
    return 0;
}

int KTSoap::sendPending() {
    // Cleared before writing, so that another connection event cannot send the request twice. It
    // also tells onConnectionEvent whether a failure came before or after sending.
    pending_ = false;
    int rc = body_.empty() ? ZRHTTPRequest__sendRequest(request_)
                           : writeBody(body_.data(), body_.size());
    body_.clear();
    if (rc < 0)
        zrlog__print("SOAP-A", ZRLOG_WARNING, "  -- [%s] ERROR sending request %d", method_, rc);
    return rc;
}

// Everything the socket holds now (-2/-11 end the firing, not the call).
int KTSoap::readAvailable() {
    bool parse = (status_ >= 200 && status_ <= 299) || (status_ >= 500 && status_ <= 599);
    for (;;) {
        // Packet bytes are collected for endAsyncResponse, and bodies that are not parsed are read
        // and dropped, the first part of a 4xx going to the log.
        if (!parse || pktm_) {
            uint8_t piece[1023];
            int n = ZRHTTPRequest__receiveResponseBody(request_, piece, sizeof piece - 1);
            if (n <= 0) return n;
            if (pktm_ && parse) {
                if (int64_t(pktBody_.size()) + n > kMaxPktm) return ZR_ENOSPC;
                pktBody_.insert(pktBody_.end(), piece, piece + n);
            } else if (status_ >= 400 && status_ <= 499 && logged_ < kMaxLoggedBody) {
                piece[n] = '\0';
                zrlog__print("KTSOAP", ZRLOG_WARNING, "%s", reinterpret_cast<char*>(piece));
                logged_ += size_t(n);
            }
            continue;
        }
        // Unlike asyncRead, the buffer and its unused bytes are members, because a token may be
        // split between two firings.
        int rc = makeRoom(&rbuf_, rpending_);
        if (rc < 0) return rc;
        int n = ZRHTTPRequest__receiveResponseBody(request_, rbuf_.data() + rpending_,
                                                   rbuf_.size() - rpending_);
        if (n <= 0) return n;
        rpending_ += size_t(n);
        rc = feed(rbuf_.data(), &rpending_);
        if (rc < 0) return rc;
    }
}

// The whole answer is in: the call's outcome as call would answer it.
int KTSoap::endAsyncResponse() {
    bool parse = (status_ >= 200 && status_ <= 299) || (status_ >= 500 && status_ <= 599);
    int r = 0;
    // An earlier read error comes first: what was collected or parsed after it is incomplete.
    if (readError_ < 0) {
        r = readError_;
    } else if (pktm_) {
        if (!parse || pktBody_.empty()) {
            r = -1;
        } else {
            int64_t consumed = 0;
            KTRef<KTPKTMessage> message(KTPKTMessage__newFromBytes(
                pktBody_.data(), int64_t(pktBody_.size()), 0, &consumed));
            if (!message)
                r = ZR_ENOMEM;
            else if (consumed != int64_t(pktBody_.size()))
                r = ZR_EINVAL;
            else
                r = KTPKTConv__toMap(message.get(), result_.get());
        }
    } else if (parse) {
        zrlog__print("SOAP-A", ZRLOG_VERBOSE3, "  [%s] Request EOF...", method_);
        // The qualified name is needed: plain finish() is this class's own and would drop the
        // request and result_ instead of checking that the document closed.
        r = KTCommandParserCore::finish();
    }
    if (r < 0) {
        if (pktm_)
            zrlog__print("PKT-S", ZRLOG_ERROR, "Some kind of IO or data format error!");
        else
            zrlog__print("SOAP-S", ZRLOG_ERROR, "asyncRead returned (%d)!", r);
        // As for a blocking call: only a success needs its whole answer.
        if (status_ >= 200 && status_ <= 299) return r;
    }
    // A 404 or 500 is returned as it is, even if its body failed to parse.
    return status_;
}

int KTSoap::onRequestEvent(ZRHTTPConnection_s*, ZRHTTPRequest_s* request, int event, void* user) {
    auto* self = static_cast<KTSoap*>(user);
    // An event for a request that is no longer the current one must not touch the present call.
    if (request != self->request_) return 0;
    // Keeps the object alive until the return, as the sink may release the last reference from
    // inside asyncComplete.
    KTRef<KTSoap> hold = KTRef<KTSoap>::retain(self);
    if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE) {
        self->status_ = ZRHTTPRequest__getResponseStatus(request, nullptr, 0, nullptr, 0);
        bool parse = (self->status_ >= 200 && self->status_ <= 299) ||
                     (self->status_ >= 500 && self->status_ <= 599);
        if (self->status_ >= 400 && self->status_ <= 499)
            zrlog__print("SOAP-A", ZRLOG_WARNING,
                         "  -- [%s] Client level error [%d] -- Likely just a 404...", self->method_,
                         self->status_);
        else if (!parse)
            zrlog__print("SOAP-A", ZRLOG_WARNING,
                         "  -- [%s] Unhandled Response [%d]... What to do?", self->method_,
                         self->status_);
        if (parse && !self->pktm_) {
            // The buffer must not be empty when readAvailable runs, because makeRoom grows it by
            // doubling and twice zero is still zero.
            self->rbuf_.assign(4096, 0);
            self->rpending_ = 0;
            int rc =
                self->initParser(self->method_, self->result_.get(), self->hints_, self->filter_);
            // Not reported yet: the rest of the body is dropped, and the error becomes the outcome
            // when the answer is done.
            if (rc < 0) self->readError_ = rc;
        }
    } else if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_READ) {
        if (self->readError_ < 0) {
            ZRHTTPRequest__receiveResponseBody(request, nullptr, 1 << 20);  // drop the rest
            return 0;
        }
        int n = self->readAvailable();
        // Zero and the two waiting codes only end this firing; anything else is kept and fails the
        // call at the end.
        if (n < 0 && n != ZR_EAGAIN && n != ZR_ETIMEDOUT) {
            if (n != ZR_ENOSPC && n != ZR_EINVAL)
                zrlog__print("SOAP-A", ZRLOG_WARNING, "  [%s] Request Read Fail: (%d: %s)",
                             self->method_, n, zrstrerror(n));
            // Limit and format errors keep their own code, and the rest become ZR_EIO, as in the
            // blocking path.
            self->readError_ = n == ZR_ENOSPC || n == ZR_EINVAL ? n : ZR_EIO;
        }
    } else if (event == ZRHTTP_ASYNC_EVENT_RESPONSE_DONE) {
        // Runs even after a read error, so the sink is told once, at the end of the answer.
        self->asyncComplete(self->endAsyncResponse());
    }
    return 0;
}

int KTSoap::onConnectionEvent(ZRHTTPConnection_s*, ZRHTTPRequest_s*, int event, void* user) {
    auto* self = static_cast<KTSoap*>(user);
    // finish() clears both, so an event on an idle connection, such as the peer closing it between
    // calls, is ignored.
    if (!self->request_ || !self->sink_) return 0;  // no call of ours in progress
    KTRef<KTSoap> hold = KTRef<KTSoap>::retain(self);
    int rc = 0;
    switch (event) {
        case ZRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE:
            // False if callAsync has already sent the request on a connection that was up.
            if (self->pending_) rc = self->sendPending();
            break;
        case ZRHTTP_ASYNC_EVENT_CONNECTION_FAIL:
        case ZRHTTP_ASYNC_EVENT_ERROR:
            zrlog__print("KTSOAP", ZRLOG_VERBOSE2, "Connection failed: %d", ZR_ENOCONN);
            // ZR_ENOCONN means the request was never sent; ZR_EOF means the connection broke after
            // sending had begun, so the server may have acted on it.
            rc = self->pending_ ? ZR_ENOCONN : ZR_EOF;
            break;
        case ZRHTTP_ASYNC_EVENT_CONNECTION_LOST:
        case ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSE:
        case ZRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY:
            zrlog__print("SOAP-A", ZRLOG_WARNING, "  -- [%s] ERROR receiving response %d",
                         self->method_, ZR_EOF);
            rc = ZR_EOF;
            break;
        default:
            break;
    }
    // An error found earlier while reading says more than the lost connection, so it is the one
    // reported.
    if (rc < 0) self->asyncComplete(self->readError_ < 0 ? self->readError_ : rc);
    return 0;
}
