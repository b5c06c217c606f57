// ktstr: text as an object (event domains, RPC arguments, map values, kept names) and the
//   bounded copy and format helpers that records use to turn fields into text.
// Threads: a KTStr never changes its text after construction; every operation is read-only
//   and may run on any thread. The count is atomic.
// Ownership: objects start with one reference (KTStrStatic: never counted, never destroyed by
//   dnref). KTStr borrows its text (the text must outlive it), KTStrHeap owns a heap copy and
//   frees it with the object, KTStrSA keeps its string allocator alive. getString and
//   getRPCArgumentValue hand out borrowed text.
// Errors: getRPCArgumentValue answers -6 (ZR_EINVAL) for a tag other than KTTYPE_ANY or
//   KTTYPE_STRING; getifc -3 (ZR_ENOENT) for any face but IKTObj, IKTStr and IKTRPCArgumentValue.
// Why copyOut always terminates inside the buffer: callers hand the buffer on as a C string, so
//   a cut text must still end there; the full length returned tells them it was cut.
// Out-parameters: getRPCArgumentValue leaves both unchanged after a failure.
#pragma once

#include <cstdint>

#include "core/ktobj.h"
#include "core/ktrpcserial.h"
#include "runtime/zrstring.h"

// Interface id KTTYPE_IID_IKTSTR.
class IKTStr : public IKTObj {
  public:
    // The NUL-terminated UTF-8 text; borrowed, valid while the object lives; may be null.
    virtual const char* getString() = 0;
};

// A string object that borrows its text. Answers IKTObj and IKTStr (the primary face) and
// IKTRPCArgumentValue as an argument value of kind string.
class KTStr : public KTObjImpl<IKTStr, IKTRPCArgumentValue> {
  public:
    constexpr KTStr() = default;
    constexpr explicit KTStr(const char* text) : text_(text) {}

    int getifc(unsigned iid, void** out) override;
    const char* getString() override { return text_; }
    // KTTYPE_ANY becomes KTTYPE_STRING; then *value receives the borrowed text (null allowed).
    int getRPCArgumentValue(unsigned* kttype, void** value) override;

  protected:
    ~KTStr() override = default;
    const char* text_ = nullptr;
};

// A string object with static storage over a literal: upref and dnref change nothing and
// answer 1. Topic objects are made before main runs; subscribers match topics by text.
class KTStrStatic : public KTStr {
  public:
    constexpr explicit KTStrStatic(const char* text) : KTStr(text) {}
    ~KTStrStatic() override = default;
    int32_t upref() override { return 1; }
    int32_t dnref() override { return 1; }
};

// A string object over its own heap copy of the text (null stays null); the last dnref frees
// it. If the copy cannot be made the object has null text and the failure is logged.
class KTStrHeap : public KTStr {
  public:
    explicit KTStrHeap(const char* text);

  private:
    struct Adopt {};
    KTStrHeap(char* heapText, Adopt) : KTStr(heapText) {}
    ~KTStrHeap() override;
    friend KTStrHeap* KTStrHeap__adopt(char* text);
};

// A string object over a copy made in a string allocator, of which it holds a reference: the
// allocator and all its strings live at least as long as the object. A null text makes an
// object with null text that holds no allocator; so does a copy that does not fit (logged).
// Requires: an allocator that may be counted (not a KTStringAllocatorOnStack).
class KTStrSA : public KTStr {
  public:
    KTStrSA(KTStringAllocator* allocator, const char* text, int length);

  private:
    ~KTStrSA() override;
    KTStringAllocator* allocator_ = nullptr;
};

// A new KTStrHeap that takes over `text`, a block from malloc, without copying. Null when
// memory runs out; the text then stays the caller's.
KTStrHeap* KTStrHeap__adopt(char* text);

// Copies `text` (textLength bytes, -1: up to its terminator) into buf of len bytes. The copy
// is always terminated inside the buffer when len > 0: a text of len bytes or more is cut to
// len - 1 bytes. Null text answers 0 and writes nothing; null buf answers the length only.
// Answers the full text length: an answer >= len means the text was cut.
int KTStr__copyOut(char* buf, int len, const char* text, int textLength);

// printf into buf (len bytes). A null buf formats into a 256-byte scratch buffer (to measure short
// texts). Answers the number of characters written, or -1 (ZR_EUNSPEC) when the text did not fit (a
// buffer is then left holding the terminated beginning).
int KTStr__format(char* buf, int len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int KTStr__formatInt(char* buf, int len, int value);
int KTStr__formatUInt(char* buf, int len, unsigned value);
int KTStr__formatInt64(char* buf, int len, int64_t value);
int KTStr__formatUInt64(char* buf, int len, uint64_t value);
int KTStr__formatDouble(char* buf, int len, double value);
// 16 bytes as 32 lower-case hex digits.
int KTStr__formatHex16(char* buf, int len, const unsigned char* bytes);
