// ktrpcserial: what a value offers to travel in an RPC request, response or fault, in any
//   encoding: records describe themselves as named, typed fields; other values answer as a
//   typed argument value; a path object tells a record where in the output it stands.
// Threads: the writer calls a record on its own thread; records must answer from consistent
//   state while they are written (their classes say how they guard it).
// Ownership: getRPCObjectField, getRPCArgumentValue with an object tag, getCurrent and
//   getParent hand out a new reference; texts and field tables are borrowed from the object
//   and stay valid while the caller holds it.
// Errors: getRPCObjectField answers non-zero when the field has no object; getRPCFieldText
//   answers the text length, 0 or less for "no value".
// Why full lengths: a field text is never cut on the wire. A writer whose buffer was too small
//   (answer >= size) asks again with a buffer of answer + 1 bytes.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/ktobj.h"
#include "runtime/zrerror.h"

// Inside RPC maps and lists only strings (KTTYPE_STRING) and objects travel; numbers are
// stored as text.

// One row of a record's field table; a table ends with a row whose name is null. kttype is
// KTTYPE_STRING for a text field, or an interface id (KTTYPE_IID_IKTMAP, KTTYPE_IID_IKTITER,
// ...) for an object field.
struct KTRPCField {
    const char* name;
    unsigned kttype;
};

class IKTRPCPath;
// Who an answer is written for (core/ktrpcserver.h).
struct KTRPCCaller;

// A field's text as a record answers all its texts at once: `length` bytes at `text` (no NUL
// inside, none needed after), or no value when length is 0 or less (the code getRPCFieldText
// would answer).
struct KTRPCFieldText {
    const char* text;
    int length;
};

// Room for the texts a record makes while it answers all its texts at once (numbers, joined
// texts): blocks that never move, so every view handed out stays valid while the scratch lives.
// One writer's, on its own thread.
class KTRPCTextScratch {
  public:
    KTRPCTextScratch() = default;
    KTRPCTextScratch(const KTRPCTextScratch&) = delete;
    KTRPCTextScratch& operator=(const KTRPCTextScratch&) = delete;
    // n bytes, valid until the scratch is dropped; null when no memory is left.
    char* take(size_t n) {
        if (sizeof first_ - used_ >= n) {
            char* at = first_ + used_;
            used_ += n;
            return at;
        }
        more_.emplace_back(new (std::nothrow) char[n]);
        return more_.back().get();
    }
    // The texts (null ones left out) one after another, as one view.
    KTRPCFieldText join(const char* a, const char* b, const char* c = nullptr) {
        const size_t na = a ? strlen(a) : 0, nb = b ? strlen(b) : 0, nc = c ? strlen(c) : 0;
        char* at = take(na + nb + nc);
        if (!at) return {nullptr, ZR_ENOMEM};
        if (na) memcpy(at, a, na);
        if (nb) memcpy(at + na, b, nb);
        if (nc) memcpy(at + na + nb, c, nc);
        return {at, int(na + nb + nc)};
    }

  private:
    char first_[1024];
    size_t used_ = 0;
    std::vector<std::unique_ptr<char[]>> more_;
};

// Interface id KTTYPE_IID_IKTRPCSERIALIZABLE.
class IKTRPCSerializable : public IKTObj {
  public:
    // The record's type name ("file", "task", "message"): the XML element name when the record
    // has no other name. May be null.
    virtual const char* getRPCTypeName() = 0;
    // The field table for this position in the output; a record may answer different tables at
    // different places. Borrowed.
    virtual const KTRPCField* getRPCFields(IKTRPCPath* path) = 0;
    // The object of field `index` with a new reference, its tag in *kttype (in: the requested
    // tag, KTTYPE_ANY for the natural one). Non-zero when there is none; *value then untouched.
    virtual int getRPCObjectField(int index, unsigned* kttype, void** value) = 0;
    // The text of field `index` into buffer (size bytes, always terminated when size > 0);
    // answers the full text length, 0 or less when the field has no value.
    virtual int getRPCFieldText(int index, char* buffer, int size) = 0;
    // Every text field of `fields` (the table getRPCFields answered, `count` rows) at once, for
    // a writer that would otherwise ask field by field: texts[i] for each KTTYPE_STRING row i
    // (other rows untouched), the text getRPCFieldText answers up to its first NUL. Views point
    // into the record or into scratch and stay valid while the caller holds the record, also
    // across getRPCObjectField (a text that such a call may change goes into scratch). A view
    // without bytes is no value, so a record with a text that is a value yet ends at its first
    // byte does not offer it. false when the record does not offer it (the default): the
    // writer then asks getRPCFieldText. `reader` is whom the answer is written for (the path's
    // getReader; null: nobody in particular): a record may show a reader less than it shows the
    // system itself.
    virtual bool getRPCFieldTexts(const KTRPCField* fields, int count, KTRPCFieldText* texts,
                                  KTRPCTextScratch* scratch, const KTRPCCaller* reader) {
        (void)fields, (void)count, (void)texts, (void)scratch, (void)reader;
        return false;
    }
};

// A view's text into buffer (size bytes, terminated when size > 0) as getRPCFieldText answers
// it: the full length; a view without text leaves the buffer alone and answers its length (0 or
// a negative code).
inline int KTRPCFieldText__copyOut(KTRPCFieldText text, char* buffer, int size) {
    if (!text.text || text.length < 0) return text.length;
    if (buffer && size > 0) {
        const int n = text.length < size ? text.length : size - 1;
        memcpy(buffer, text.text, size_t(n));
        buffer[n] = '\0';
    }
    return text.length;
}

// Interface id KTTYPE_IID_IKTRPCARGUMENTVALUE. Writers ask with *kttype = KTTYPE_ANY and every
// implementation then answers a string: the tag becomes KTTYPE_STRING and *value the borrowed
// text. A tag the value cannot give answers -6 (ZR_EINVAL) and leaves *value alone.
class IKTRPCArgumentValue : public IKTObj {
  public:
    virtual int getRPCArgumentValue(unsigned* kttype, void** value) = 0;
};

// Interface id KTTYPE_IID_IKTNAMEDARGUMENT: the name of a map or list, answered only while the
// object has one.
class IKTNamedArgument : public IKTObj {
  public:
    // Borrowed; valid while the object lives.
    virtual const char* getName() = 0;
};

// The position of the value being written or read (no id: writers hand it in directly).
class IKTRPCPath : public IKTObj {
  public:
    // The object at this level, with a new reference.
    virtual IKTObj* getCurrent() = 0;
    // The path of the level above with a new reference; null at the top.
    virtual IKTRPCPath* getParent() = 0;
    // Whom the answer is written for, as its endpoint admitted the caller (borrowed while the
    // answer is written); null for an answer written for nobody in particular.
    virtual const KTRPCCaller* getReader() { return nullptr; }
};

// The text of a record's field `index` in full into *text, asking again with room for all of it
// when the first buffer was too small. false when the field has no value (*text unchanged).
inline bool KTRPCSerializable__fieldText(IKTRPCSerializable* record, int index, std::string* text) {
    char small[512];
    int n = record->getRPCFieldText(index, small, sizeof(small));
    if (n <= 0) return false;
    if (n < int(sizeof(small))) {
        text->assign(small, size_t(n));
        return true;
    }
    std::vector<char> large(size_t(n) + 1);
    int again = record->getRPCFieldText(index, large.data(), n + 1);
    if (again <= 0) return false;
    text->assign(large.data(), size_t(again < n ? again : n));
    return true;
}

// A record of texts under a fixed field table (borrowed: a static table). Answers IKTObj and
// IKTRPCSerializable, else -3 (ZR_ENOENT); it has no object fields (-6 (ZR_EINVAL)). A field
// past the values has no value.
class KTRPCTextRecord : public KTObjImpl<IKTRPCSerializable> {
  public:
    KTRPCTextRecord(const char* type, const KTRPCField* fields, std::vector<std::string> values)
        : type_(type), fields_(fields), values_(std::move(values)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return type_; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override { return fields_; }
    int getRPCObjectField(int, unsigned*, void**) override { return ZR_EINVAL; }
    int getRPCFieldText(int index, char* buffer, int size) override {
        if (index < 0 || size_t(index) >= values_.size()) return 0;
        const std::string& value = values_[size_t(index)];
        if (buffer && size > 0) {
            const size_t n = value.size() < size_t(size) ? value.size() : size_t(size) - 1;
            memcpy(buffer, value.data(), n);
            buffer[n] = '\0';
        }
        return int(value.size());
    }

  private:
    const char* type_;
    const KTRPCField* fields_;
    std::vector<std::string> values_;
};
