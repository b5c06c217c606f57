// The registry property store.
#include "core/ktproperties_reg.h"

#include <cstring>
#include <new>
#include <string>

#include "core/ktstr.h"
#include "runtime/zrlog.h"

namespace {

constexpr int kNameUnits = 63;
constexpr int kValueUnits = 512;

// Counts without converting: each byte that does not continue a UTF-8 sequence starts a character,
// worth one unit, or two (a surrogate pair) when that byte is 0xF0 or more. The bytes C3 A9 count
// 1, F0 9F 98 80 count 2.
int utf16Units(const char* text, size_t length) {
    int units = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace

KTPropertiesWIN32::KTPropertiesWIN32(zrregkey_s* key, unsigned flags,
                                     const KTPropertyDefault* defaults)
    : key_(key), flags_(flags), defaults_(defaults) {}

int KTPropertiesWIN32::getifc(unsigned, void**) {
    return -1;
}

int KTPropertiesWIN32::getString(const char* name, char* buf, int len) {
    if (!name || !*name) return ZR_EINVAL;
    if (key_ && utf16Units(name, strlen(name)) <= kNameUnits) {
        int size = zrregkey__getValue(key_, name, nullptr, 0);
        if (size >= 0) {
            std::string value(static_cast<size_t>(size) + 1, '\0');
            // The first call only measured. If the length differs now, the value changed in
            // between, and the lookup goes on to the defaults.
            if (zrregkey__getValue(key_, name, value.data(), value.size()) == size) {
                int units = utf16Units(value.data(), static_cast<size_t>(size)) + 1;
                // The limit never drops below 512. With len 16, a value of 511 units plus
                // terminator still passes and is cut to fit, while 512 units plus terminator fall
                // through to the defaults.
                int room = len > kValueUnits ? len : kValueUnits;
                if (!buf) return units;
                if (units <= room) {
                    KTStr__copyOut(buf, len, value.data(), size);
                    return units;
                }
            }
        }
    }
    const char* fallback = KTProperties__findDefault(defaults_, name);
    return fallback ? KTStr__copyOut(buf, len, fallback, -1) : ZR_ENOENT;
}

int KTPropertiesWIN32::setString(const char* name, const char* value) {
    if (flags_ & KTPROPERTIES_READONLY) return ZR_EROFS;
    if (!key_ || !name || !*name) return -1;
    int rc = value ? zrregkey__setValue(key_, name, value) : zrregkey__deleteValue(key_, name);
    // Removing what is not there leaves the key as asked: nothing changed, nothing to report.
    if (!value && rc == ZR_ENOENT) return 0;
    if (rc < 0) {
        zrlog__print("KTPROPS", ZRLOG_WARNING, "Registry %s of '%s' failed: %d\n",
                     value ? "write" : "removal", name, rc);
        return -1;
    }
    KTProperties__postChanged(this, name);
    return 0;
}

int KTPropertiesWIN32__newAndInstall(KTPropertiesWIN32** out, zrregkey_s* key, unsigned flags,
                                     const KTPropertyDefault* defaults) {
    if (!out) return ZR_EINVAL;
    *out = new (std::nothrow) KTPropertiesWIN32(key, flags, defaults);
    if (!*out) return ZR_ENOMEM;
    KTProperties* installed = nullptr;
    // Asked only to learn whether the slot is taken, so the reference it hands out is given back
    // at once. The answer is 0 either way; *out need not be the installed store.
    if (KTProperties__getInstance(&installed) == 0) {
        installed->dnref();
    } else {
        KTProperties__setInstance(*out);
    }
    return 0;
}
