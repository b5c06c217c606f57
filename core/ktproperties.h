// ktproperties: settings ("properties"), named text values read as text or integers, the
//   process-wide store, and the change event "core.property.changed" that stores post.
// Threads: store operations may run on any thread (each store says how it serialises). The
//   process-wide slot is set during start-up, before other threads run, and read afterwards.
// Ownership: stores start with one reference. KTProperties__getInstance hands out a new
//   reference; setInstance takes its own reference on the store given.
// Errors: -3 (ZR_ENOENT) a property that is not set anywhere (or no process-wide store), -27
//   (ZR_EROFS) a write to a read-only store, -6 (ZR_EINVAL) a name or value that cannot be stored
//   (see each store), -7 (ZR_ERANGE) an integer text that does not fit; store-specific write
//   errors.
// Why the integer readers are strict: a value like "12abc" is a broken setting; it is refused
//   with a log line, and the process-wide readers then fall back to the caller's default.
#pragma once

#include <cstdint>

#include "core/ktobj.h"

enum : unsigned {
    KTPROPERTIES_READONLY = 0x100,
    KTPROPERTIES_KEEP_ORDER = 0x200,  // text store: write lines in reading/setting order
};

// One row of a defaults table; a table ends with a row whose name is null.
struct KTPropertyDefault {
    const char* name;
    const char* value;
};

class KTProperties : public IKTObj {
  public:
    // Copies the value into buf (len bytes, cut to len - 1 and terminated); a null buf only
    // measures. Answers the value's length (see each store), negative when not set.
    virtual int getString(const char* name, char* buf, int len) = 0;
    // 0, or an error; a null value removes the property.
    virtual int setString(const char* name, const char* value) = 0;
    // Reads the text with base detection ("0x" hexadecimal, leading "0" octal, else decimal;
    // leading blanks and a sign allowed, nothing after the digits). 0, getString's error, -6
    // (ZR_EINVAL) for a text that is no number, -7 (ZR_ERANGE) for one out of range. *out is
    // unchanged on failure.
    virtual int getInt(const char* name, int* out);
    virtual int setInt(const char* name, int value);  // "%d"
    virtual int getInt64(const char* name, int64_t* out);
    virtual int setInt64(const char* name, int64_t value);  // "%lld"
};

// The value of `name` in a defaults table (may be null), or null.
const char* KTProperties__findDefault(const KTPropertyDefault* defaults, const char* name);

// Posts "core.property.changed" with the name (a string object) as value and the store as
// source. What the bus answers is ignored: a store without a bus still works.
void KTProperties__postChanged(KTProperties* store, const char* name);

// The process-wide store: releases the held store and holds `store` (null empties the slot).
int KTProperties__setInstance(KTProperties* store);
// The held store with a new reference; -3 (ZR_ENOENT) when none.
int KTProperties__getInstance(KTProperties** out);
// getString of the held store; -3 (ZR_ENOENT) when none.
int KTProperties__getString(const char* name, char* buf, int len);
// The value, or `defaultValue` when there is no store or the property is not set or no number.
int KTProperties__getInt(const char* name, int defaultValue);
int64_t KTProperties__getInt64(const char* name, int64_t defaultValue);
