// ktasn1: a small ASN.1 value tree (INTEGER, OCTET STRING, NULL, OBJECT IDENTIFIER, UTF8String
//   and constructed values) and its BER encoder and decoder, as the SNMP client needs them.
// Threads: an object or converter has no lock; one thread builds or reads it at a time.
// Ownership: objects and converters start with one reference. addChild takes a reference on
//   the child; decode hands out a new tree. Texts and arc bytes from getValue and getName are
//   borrowed and live as long as the object.
// Errors: -6 (ZR_EINVAL) for malformed input, a short buffer, an unknown type or missing rules;
//   -16 (ZR_EUNSUPP) for encoding rules other than BER; -3 (ZR_ENOENT) for a value of another
//   type or an object without children; -19 (ZR_ENOMEM) when memory runs out.
// Why every length is checked against the bytes left: decode reads peer datagrams, so nested
//   lengths, long-form lengths and nesting depth are all bounded before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ktiter.h"
#include "core/ktobj.h"

enum : uint8_t {
    KTASN1_CONSTRUCTED = 0x20,
    KTASN1_TYPE_MASK = 0x1f,
    KTASN1_INTEGER = 0x02,
    KTASN1_OCTET_STRING = 0x04,
    KTASN1_NULL = 0x05,
    KTASN1_OBJECT_IDENTIFIER = 0x06,
    KTASN1_UTF8STRING = 0x0c,
    KTASN1_SEQUENCE = 0x30,  // SEQUENCE with the constructed bit
};

enum {
    KTASN1_MAX_DEPTH = 16,  // nesting levels decode accepts
    KTASN1_MAX_ARCS = 128,  // arcs of one object identifier
};

// Encoding rules of a converter.
enum {
    KTASN1_RULES_NONE = -1,
    KTASN1_RULES_BER = 0,  // the only supported value; 1 to 5 are known and refused
    KTASN1_RULES_LAST_KNOWN = 5,
};

// Interface id KTTYPE_IID_IKTASN1OBJECT.
class IKTASN1Object : public IKTObj {
  public:
    // The name given at creation, or null.
    virtual const char* getName() = 0;
    virtual uint8_t getTag() = 0;
    // Text length, arc count, 4 for an integer, 0 otherwise.
    virtual int getLength() = 0;
    // *tag the tag; *value the integer (as intptr_t), the text, null for NULL, the arc bytes;
    // -3 (logged) for constructed and other types.
    virtual int getValue(uint8_t* tag, void** value) = 0;
    // Appends a child with a new reference on it; -6 (ZR_EINVAL) for a null child or a primitive
    // parent.
    virtual int addChild(IKTASN1Object* child) = 0;
    // A new iterator over the children (items of tag KTTYPE_IID_IKTASN1OBJECT); -3 (ZR_ENOENT)
    // without any.
    virtual int newChildIterator(IKTIter** out) = 0;
};

// Factories: 0 with *out holding a new object, else the error and *out null. The name is copied
// (null allowed). A NULL or constructed object takes its tag; the others take the tag given
// (the caller may pass a context tag for an implicit type).
int KTASN1Object__new(IKTASN1Object** out, uint8_t tag, const char* name);
// length -1: up to the terminator.
int KTASN1Object__newText(IKTASN1Object** out, const char* text, int length, uint8_t tag,
                          const char* name);
// -6 (ZR_EINVAL) for a count of 0 or above KTASN1_MAX_ARCS, or first arcs that no encoding holds
// (first above 2, second above 39 under 0 or 1).
int KTASN1Object__newOID(IKTASN1Object** out, const uint8_t* arcs, int count, uint8_t tag,
                         const char* name);
int KTASN1Object__newInteger(IKTASN1Object** out, int32_t value, uint8_t tag, const char* name);

class IKTASN1Converter : public IKTObj {
  public:
    // Bytes written; -6 (ZR_EINVAL) without rules, with a buffer smaller than calculateSize, or for
    // an object of unknown type.
    virtual int encode(void* buffer, size_t size, IKTASN1Object* object) = 0;
    // Bytes consumed, *out the decoded tree (a new reference); -6 (ZR_EINVAL) without rules, for a
    // null buffer or malformed input (*out null then).
    virtual int decode(IKTASN1Object** out, const void* bytes, size_t length) = 0;
    // The encoded size; -6 (ZR_EINVAL) for an object of unknown type.
    virtual int calculateSize(IKTASN1Object* object) = 0;
    // 0; -16 (ZR_EUNSUPP) for the known rules other than BER; -6 (ZR_EINVAL) for unknown values.
    virtual int setEncodingRules(int rules) = 0;
};

// BER (X.690) with single-byte tags and definite lengths (short form, or up to 4 length
// bytes). INTEGER contents are the minimal two's complement of the 32-bit value (1 to 4 bytes);
// decode also takes 5 bytes led by 0x00 (an unsigned 32-bit value, as counters are sent). Arcs
// above 127 take two base-128 bytes; an arc that does not fit one byte is refused on decode.
class KTASN1BERConverter {
  public:
    static int calculateSize(IKTASN1Object* object);
    static int encode(uint8_t* buffer, size_t size, IKTASN1Object* object);
    static int decode(IKTASN1Object** out, const uint8_t* bytes, size_t length, int depth);
};

// A converter with the given rules (see setEncodingRules); on a refused rule *out is null and
// the error is answered.
int KTASN1Converter__new(IKTASN1Converter** out, int rules);
