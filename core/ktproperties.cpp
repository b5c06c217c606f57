// The property store base: integer access, defaults lookup, change events, process-wide slot.
#include "core/ktproperties.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ktevent.h"
#include "core/ktstr.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTPROPS";
// The event domain shared by every post from KTProperties__postChanged; it is static, so its
// address stays valid after the call.
KTStrStatic gChangedDomain("core.property.changed");
KTProperties* gInstance = nullptr;  // set during start-up only

// Whole-text integer parse with base detection.
int parseInteger(const char* name, const char* text, long long min, long long max, long long* out) {
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would make a good
    // value fail below.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 0);
    if (end == text) {
        zrlog__print(kTag, ZRLOG_WARNING, "Property '%s' is not a number: '%s'\n", name, text);
        return ZR_EINVAL;
    }
    while (*end == ' ' || *end == '\t') ++end;
    // Trailing blanks were skipped above, so "12 " passes while "12abc" stops at "a" and is
    // refused.
    if (*end) {
        zrlog__print(kTag, ZRLOG_WARNING, "Property '%s' is not a number: '%s'\n", name, text);
        return ZR_EINVAL;
    }
    // On overflow strtoll clamps to the long long limits, which pass the 64-bit min and max; only
    // errno reveals that case.
    if (errno == ERANGE || value < min || value > max) {
        zrlog__print(kTag, ZRLOG_WARNING, "Property '%s' is out of range: '%s'\n", name, text);
        return ZR_ERANGE;
    }
    *out = value;
    return 0;
}

int readNumber(KTProperties* store, const char* name, long long min, long long max,
               long long* out) {
    char text[32];
    int rc = store->getString(name, text, sizeof text);
    if (rc < 0) return rc;
    // The store answers the full length even when it cut the text to 31 characters. Parsing the
    // cut text could yield a wrong but valid number, so a length of 32 or more is refused.
    if (rc >= static_cast<int>(sizeof text)) {
        zrlog__print(kTag, ZRLOG_WARNING, "Property '%s' is too long for a number\n", name);
        return ZR_ERANGE;
    }
    return parseInteger(name, text, min, max, out);
}

}  // namespace

int KTProperties::getInt(const char* name, int* out) {
    long long value = 0;
    int rc = readNumber(this, name, INT32_MIN, INT32_MAX, &value);
    if (rc == 0 && out) *out = static_cast<int>(value);
    return rc;
}

int KTProperties::setInt(const char* name, int value) {
    // The longest text, "-2147483648", needs 12 bytes with its terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return setString(name, text);
}

int KTProperties::getInt64(const char* name, int64_t* out) {
    long long value = 0;
    int rc = readNumber(this, name, INT64_MIN, INT64_MAX, &value);
    if (rc == 0 && out) *out = static_cast<int64_t>(value);
    return rc;
}

int KTProperties::setInt64(const char* name, int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return setString(name, text);
}

const char* KTProperties__findDefault(const KTPropertyDefault* defaults, const char* name) {
    if (!defaults || !name) return nullptr;
    for (const KTPropertyDefault* d = defaults; d->name; ++d) {
        if (strcmp(d->name, name) == 0) return d->value;
    }
    return nullptr;
}

void KTProperties__postChanged(KTProperties* store, const char* name) {
    // When memory runs out the event is still posted, with a null value instead of the name.
    auto* value = new (std::nothrow) KTStrHeap(name);
    KTEvent__post(0, &gChangedDomain, value ? value->obj() : nullptr, store);
    if (value) value->dnref();
}

int KTProperties__setInstance(KTProperties* store) {
    // Taking the new reference before dropping the old one keeps the store alive when the same
    // store is set again and the slot holds its last reference.
    if (store) store->upref();
    KTProperties* old = gInstance;
    gInstance = store;
    if (old) old->dnref();
    return 0;
}

int KTProperties__getInstance(KTProperties** out) {
    if (!out) return ZR_EINVAL;
    if (!gInstance) return ZR_ENOENT;
    gInstance->upref();
    *out = gInstance;
    return 0;
}

int KTProperties__getString(const char* name, char* buf, int len) {
    // Uses the slot without taking a reference, which relies on the store not being replaced
    // during the call.
    return gInstance ? gInstance->getString(name, buf, len) : ZR_ENOENT;
}

int KTProperties__getInt(const char* name, int defaultValue) {
    int value = defaultValue;
    // An unset, malformed or out-of-range property gives the default, so callers cannot tell these
    // cases apart.
    if (!gInstance || gInstance->getInt(name, &value) < 0) return defaultValue;
    return value;
}

int64_t KTProperties__getInt64(const char* name, int64_t defaultValue) {
    int64_t value = defaultValue;
    if (!gInstance || gInstance->getInt64(name, &value) < 0) return defaultValue;
    return value;
}
