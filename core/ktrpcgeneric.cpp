// The RPC client object: one endpoint, the last call's result and its fault fields.
#include "core/ktrpcgeneric.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/ktrpcencoding.h"
#include "runtime/zrlog.h"

namespace {
const char* kTag = "KTRPC";

// Null when the map cannot be made. The constructor cannot report that, so start and complete
// check result_ and answer ZR_EINVAL.
KTMap* newResultMap() {
    KTMap* map = KTMap__new(nullptr, 4096, 4096, nullptr);
    if (map) map->setFlags(KTMAP_ORDERED);
    return map;
}
}  // namespace

KTRPCGeneric::KTRPCGeneric(IKTURL* url, int async, const char* basic, IKTHTTPConnPool* pool,
                           int flags)
    : pool_(KTRef<IKTHTTPConnPool>::retain(pool)),
      result_(newResultMap()),
      basic_(basic ? strdup(basic) : nullptr),
      flags_(flags) {
    if (async)
        zrlog__print(kTag, ZRLOG_WARNING, "Asynchronous calls are not offered; calls block\n");
    // Runs in the body because setURL hands basic_, pool_ and flags_ to the new KTSoap, so they
    // must be set first. With a null url it changes nothing: soap_ stays null and start answers
    // ZR_EINVAL until a later setURL succeeds.
    setURL(url);
}

// Delegates with a null IKTURL, the cast picking the other constructor, then sets the endpoint
// only if the text parses. A text that does not parse leaves an object without an endpoint, whose
// calls answer ZR_EINVAL.
KTRPCGeneric::KTRPCGeneric(const char* url, int async, const char* basic, IKTHTTPConnPool* pool,
                           int flags)
    : KTRPCGeneric(static_cast<IKTURL*>(nullptr), async, basic, pool, flags) {
    KTRef<KTURL> parsed;
    if (KTURL__newFromString(parsed.put(), url) == 0) setURL(parsed.get());
}

KTRPCGeneric::~KTRPCGeneric() {
    // strdup allocated it, so it goes back with free, which accepts null.
    free(basic_);
}

int KTRPCGeneric__new(IKTURL* url, KTRPCGeneric** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!url) return ZR_EINVAL;
    KTRef<IKTHTTPConnPool> pool;
    // A missing pool is no failure: the object is then built with a null pool.
    if (KTHTTPConnPool__getInstance(pool.put()) != 0)
        zrlog__print(kTag, ZRLOG_WARNING, "No Connection Pool Implementation Registered!");
    *out = new (std::nothrow) KTRPCGeneric(url, 0, nullptr, pool.get(), 0);
    return *out ? 0 : ZR_ENOMEM;
}

int KTRPCGeneric::getifc(unsigned, void**) {
    return ZR_EUNSPEC;
}

// Leaves status and fault alone; complete sets both from what KTSoap::complete answers.
int KTRPCGeneric::onSoapComplete(KTSoap*, const char*, int) {
    return 0;
}

int KTRPCGeneric::setURL(IKTURL* url) {
    if (!url) return ZR_EINVAL;
    // Set before soap_, so a non-null soap_ implies a non-null url_; the fault log in complete
    // relies on that.
    url_ = KTRef<IKTURL>::retain(url);
    // A started call belongs to the KTSoap replaced here, so change the endpoint only between
    // calls: complete would ask the new one.
    soap_.reset(new (std::nothrow) KTSoap(url, 0, basic_, pool_.get(), flags_));
    return soap_ ? 0 : ZR_ENOMEM;
}

// Keeps only the pointer, which must stay valid for every later start. A call already started is
// not affected.
int KTRPCGeneric::setSoapType(const KTSoapType_s* hints) {
    hints_ = hints;
    return 0;
}

int KTRPCGeneric::invoke(const char* method, int count, const KTRPCTypedArgument* arguments,
                         const char* const* pairs) {
    // A call that fails before its answer leaves no result of an earlier call to be read.
    if (result_) result_->reset();
    int rc = start(method, count, arguments, pairs);
    return rc < 0 ? rc : complete();
}

int KTRPCGeneric::start(const char* method, int count, const KTRPCTypedArgument* arguments,
                        const char* const* pairs) {
    // Cleared before any check, so after a failed start getErrorCode answers -1 and not the code
    // of an earlier fault.
    fault_ = false;
    status_ = 0;
    if (!soap_ || !result_) return ZR_EINVAL;
    // Handed over on every start because setURL may have made a new KTSoap that knows neither the
    // hints nor the reader.
    soap_->setSoapType(hints_);
    soap_->setBodyReader(bodyReader_);
    // Copied because the caller's text may be gone by the time complete logs it. Names over 127
    // characters are cut here, while the request below gets the full name.
    snprintf(method_, sizeof method_, "%s", method ? method : "");
    return soap_->start(method, count, arguments, pairs);
}

int KTRPCGeneric::complete() {
    if (!soap_ || !result_) return ZR_EINVAL;
    const char* method = method_;
    result_->reset();
    int status = soap_->complete(result_.get());
    // Stored even when negative, so getLastStatus then answers the transport code; fault_ stays
    // false.
    status_ = status;
    if (status < 0) return status;
    // Looked at before the status: a string errorCode makes the call a fault even with status 200.
    // One of another type is only logged, and the status decides.
    const KTMapEntry* code = result_->getEntry("errorCode");
    if (code && code->kttype == KTTYPE_STRING) {
        fault_ = true;
        zrlog__print(kTag, ZRLOG_VERBOSE, "Soap Fault on '%s':", method);
        zrlog__print(kTag, ZRLOG_VERBOSE, "   errorCode:        %s",
                     static_cast<const char*>(code->value));
        const char* d = result_->getString("errorDescription");
        const char* c = result_->getString("errorContext");
        zrlog__print(kTag, ZRLOG_VERBOSE, "   errorDescription: %s", d ? d : "");
        zrlog__print(kTag, ZRLOG_VERBOSE, "   errorContext: %s", c ? c : "");
        zrlog__print(kTag, ZRLOG_VERBOSE, "   URL: %s://%s:%u%s", url_->getScheme(),
                     url_->getHost(), unsigned(url_->getPort()),
                     url_->getPath() ? url_->getPath() : "");
        return ZR_EFAULT;
    }
    if (code)
        zrlog__print(kTag, ZRLOG_VERBOSE2, "RPC::getArgmentByName('%s') wasn't a string: 0x%x!",
                     "errorCode", code->kttype);
    if (status >= 200 && status <= 299) return 0;
    zrlog__print(kTag, ZRLOG_VERBOSE, "Soap Fault on '%s':", method);
    zrlog__print(kTag, ZRLOG_VERBOSE, "   URL: %s://%s:%u%s", url_->getScheme(), url_->getHost(),
                 unsigned(url_->getPort()), url_->getPath() ? url_->getPath() : "");
    // The map may hold no errorCode here: a plain 404 ends as a fault for which getErrorCode
    // answers 400.
    fault_ = true;
    return ZR_EFAULT;
}

int KTRPCGeneric::callWithArgs(const char* method, int count, const KTRPCTypedArgument* arguments) {
    return invoke(method, count, arguments, nullptr);
}

int KTRPCGeneric__call(KTRPCGeneric* rpc, const char* method, ...) {
    if (!rpc) return ZR_EINVAL;
    std::vector<const char*> pairs;
    va_list args;
    va_start(args, method);
    // Only a null in a name's place ends the list; a null value is passed on as it is. The
    // arguments "a", "1", nullptr become the array "a", "1", null. The end must be a null pointer,
    // since a plain 0 would travel as an int.
    for (;;) {
        const char* name = va_arg(args, const char*);
        if (!name) break;
        pairs.push_back(name);
        pairs.push_back(va_arg(args, const char*));
    }
    va_end(args);
    pairs.push_back(nullptr);
    return rpc->invoke(method, 0, nullptr, pairs.data());
}

const char* KTRPCGeneric::getArgmentByName(const char* name) {
    const KTMapEntry* e = result_ && name ? result_->getEntry(name) : nullptr;
    if (!e) return nullptr;
    if (e->kttype != KTTYPE_STRING) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "RPC::getArgmentByName('%s') wasn't a string: 0x%x!",
                     name, e->kttype);
        return nullptr;
    }
    return static_cast<const char*>(e->value);
}

// Narrows the 64-bit value, so "4294967297" comes back as 1; read large numbers with
// getArgmentInt64.
int KTRPCGeneric::getArgmentInt(const char* name) {
    return int(getArgmentInt64(name));
}

int64_t KTRPCGeneric::getArgmentInt64(const char* name) {
    const char* text = getArgmentByName(name);
    // Base 0 lets the prefix choose: "0x1F" gives 31, "010" gives 8. A missing entry, a non-string
    // and a text without a number all give 0, just like "0".
    return text ? strtoll(text, nullptr, 0) : 0;
}

IKTIter* KTRPCGeneric::getArgmentIterator(const char* name) {
    const KTMapEntry* e = result_ && name ? result_->getEntry(name) : nullptr;
    if (!e) return nullptr;
    void* value = nullptr;
    unsigned tag = KTTYPE_IID_IKTITER;
    // The stored tag is compared first, so get is asked only for an entry that already is an
    // iterator.
    if (e->kttype != KTTYPE_IID_IKTITER || result_->get(name, &tag, &value) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE2,
                     "RPC::getArgmentIterator('%s') wasn't an iterator: 0x%x!", name, e->kttype);
        return nullptr;
    }
    return static_cast<IKTIter*>(value);
}

IKTMap* KTRPCGeneric::getArgmentMap(const char* name) {
    const KTMapEntry* e = result_ && name ? result_->getEntry(name) : nullptr;
    if (!e) return nullptr;
    void* value = nullptr;
    unsigned tag = KTTYPE_IID_IKTMAP;
    if (e->kttype != KTTYPE_IID_IKTMAP || result_->get(name, &tag, &value) != 0) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, "RPC::getArgmentMap('%s') wasn't a map: 0x%x!", name,
                     e->kttype);
        return nullptr;
    }
    return static_cast<IKTMap*>(value);
}

// Hands out the live map, not a copy: the next call's reset empties it for every holder, so take
// out what you need before calling again.
IKTMap* KTRPCGeneric::getResultMap() {
    if (!result_) return nullptr;
    result_->upref();
    return result_.get();
}

int KTRPCGeneric::getErrorCode() {
    // fault_ is set only in complete, after its check of result_, so the map needs no null check
    // past this point. The same holds in logFault and formatErrorXML.
    if (!fault_) return -1;
    const KTMapEntry* e = result_->getEntry("errorCode");
    if (!e || e->kttype != KTTYPE_STRING) return 400;
    return int(strtol(static_cast<const char*>(e->value), nullptr, 0));
}

void KTRPCGeneric::logFault(const char* tag, int level, const char* text) {
    // Also usable after a transport failure: without a fault it logs code -1 and "Unknown Error"
    // and skips the context line.
    const char* d = fault_ ? result_->getString("errorDescription") : nullptr;
    if (!d) d = "Unknown Error";
    if (text)
        zrlog__print(tag, level, "FAILED %s RPC: %d '%s'", text, getErrorCode(), d);
    else
        zrlog__print(tag, level, "FAILED RPC: %d '%s'", getErrorCode(), d);
    const char* c = fault_ ? result_->getString("errorContext") : nullptr;
    if (c) zrlog__print(tag, level, "   Context:     %s", c);
}

int KTRPCGeneric::formatErrorXML(char* buffer, size_t size, const char* extra) {
    if (!fault_) return -1;
    const char* d = result_->getString("errorDescription");
    const char* c = result_->getString("errorContext");
    // The remote texts are escaped: they must not add elements or break the document.
    std::string description, context, more;
    KTRPCXML__writeText(&description, d ? d : "Unknown Error");
    KTRPCXML__writeText(&context, c ? c : "");
    // extra follows the context inside the same element with no separator, so the caller supplies
    // any space it wants.
    KTRPCXML__writeText(&more, extra ? extra : "");
    // clang-format off
    const char* format = "<XJError><errorCode>%d</errorCode><errorDescription>%s</errorDescription><errorContext>%s%s</errorContext></XJError>";
    // clang-format on
    int length = snprintf(nullptr, 0, format, getErrorCode(), description.c_str(), context.c_str(),
                          more.c_str());
    if (length < 0) return ZR_EINVAL;
    // The first snprintf only measured. The extra byte is for the terminator the second one
    // writes, and the resize below removes it again.
    std::string xml(size_t(length) + 1, '\0');
    snprintf(xml.data(), xml.size(), format, getErrorCode(), description.c_str(), context.c_str(),
             more.c_str());
    xml.resize(size_t(length));
    // The terminator must fit too: 120 characters need a size of at least 121. When they do not
    // fit, the buffer is left untouched, never filled with a cut element.
    if (!buffer || xml.size() >= size) return ZR_ENOSPC;
    memcpy(buffer, xml.c_str(), xml.size() + 1);
    return int(xml.size());
}
