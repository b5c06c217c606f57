// JSON and XML writers for RPC values.
#include "core/ktrpcencoding.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ktiter.h"
#include "core/ktpktconv.h"
#include "core/ktrpcserial.h"
#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

const char kTag[] = "RPCENC";

bool tooDeep(int level) {
    if (level <= KTRPCENC_MAX_DEPTH) return false;
    zrlog__print(kTag, ZRLOG_ERROR, "Value nested deeper than %d levels left out",
                 KTRPCENC_MAX_DEPTH);
    return true;
}

// Calls emit(codePoint, bytes, length) for each character; invalid bytes come as U+FFFD.
template <class Emit>
void forEachChar(const char* text, Emit emit) {
    const size_t n = strlen(text);
    size_t i = 0;
    while (i < n) {
        uint32_t cp = 0;
        int len = zrutf8__decodeChar(text + i, int64_t(n - i), &cp);
        if (len <= 0) {
            emit(0xFFFDu, "\xEF\xBF\xBD", 3);
            ++i;
            continue;
        }
        emit(cp, text + i, size_t(len));
        i += size_t(len);
    }
}

// Bytes that stand in both outputs as they are: printable ASCII but the characters each escapes.
struct PlainBytes {
    bool xml[256] = {};
    bool json[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x7F; ++c) {
            xml[c] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
            json[c] = c != '"' && c != '\\';
        }
    }
};
constexpr PlainBytes kPlain;

// The run of plain bytes a text of n bytes (n < kFieldTextStack) begins with, for XML text and for
// JSON strings: where the first byte that needs an escape, or a NUL, stops it. A listing's texts
// are short and mostly plain: 16 bytes are looked at in one step, the last step reading up to 15
// bytes past n. Requires: kFieldTextStack bytes readable at text.
template <class Stops>
size_t plainRunOf(const char* text, size_t n, const bool* plain) {
#if defined(__SSE2__)
    (void)plain;
    for (size_t at = 0; at < n; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
        // Control characters and every byte from 0x80 on are below ' ' as signed bytes.
        __m128i stops = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)));
        stops = _mm_or_si128(stops, Stops::marks(block));
        const unsigned found = unsigned(_mm_movemask_epi8(stops));
        if (found) {
            const size_t run = at + size_t(__builtin_ctz(found));
            return run < n ? run : n;
        }
    }
    return n;
#else
    size_t run = 0;
    while (run < n && plain[static_cast<unsigned char>(text[run])]) ++run;
    return run;
#endif
}

#if defined(__SSE2__)
inline __m128i byteIs(__m128i block, char c) {
    return _mm_cmpeq_epi8(block, _mm_set1_epi8(c));
}
#endif

struct XmlPlain {
#if defined(__SSE2__)
    static __m128i marks(__m128i b) {
        return _mm_or_si128(_mm_or_si128(_mm_or_si128(byteIs(b, '&'), byteIs(b, '<')),
                                         _mm_or_si128(byteIs(b, '>'), byteIs(b, '"'))),
                            byteIs(b, '\''));
    }
#endif
    static size_t run(const char* text, size_t n) {
        return plainRunOf<XmlPlain>(text, n, kPlain.xml);
    }
};

struct JsonPlain {
#if defined(__SSE2__)
    static __m128i marks(__m128i b) {
        return _mm_or_si128(byteIs(b, '"'), byteIs(b, '\\'));
    }
#endif
    static size_t run(const char* text, size_t n) {
        return plainRunOf<JsonPlain>(text, n, kPlain.json);
    }
};

void appendXmlText(std::string* out, const char* text, size_t length);
void appendJsonEscaped(std::string* out, const char* text, size_t length);
void appendJsonString(std::string* out, const char* text, size_t length);

enum { kFieldTextStack = 512 };

// The text of a record's field `index` through append(out, text, length), up to its first NUL as
// a C string would end it: false (nothing appended) when the field has no value. Most texts fit
// the stack; a longer one is asked for again in full.
template <class Append>
bool appendFieldText(std::string* out, IKTRPCSerializable* record, int index, Append append) {
    char small[kFieldTextStack];
    const int n = record->getRPCFieldText(index, small, int(sizeof small));
    if (n <= 0) return false;
    if (n < int(sizeof small)) {
        append(out, small, strnlen(small, size_t(n)));
        return true;
    }
    std::string text;
    if (!KTRPCSerializable__fieldText(record, index, &text)) return false;
    append(out, text.c_str(), strlen(text.c_str()));
    return true;
}

// A tag the writers copy for every record: its text and, when it is short, the same bytes at the
// start of a block of kTagBlock bytes, copied whole (a few wide moves, not a copy of its length).
constexpr size_t kTagBlock = 64;
struct Tag {
    std::string text;
    char block[kTagBlock] = {};
    size_t roomTaken = kTagBlock;
    void set(std::string made) {
        text = std::move(made);
        if (inBlock()) memcpy(block, text.data(), text.size());
        roomTaken = inBlock() ? kTagBlock : text.size();
    }
    bool inBlock() const { return text.size() <= kTagBlock; }
    // The room putting it takes.
    size_t room() const { return roomTaken; }
};

// A record's bytes, gathered on the stack and added to the answer in a few large appends: each
// field's text is written by the record straight into it, and only a text with a byte that needs
// an escape is escaped, from the first such byte on. A listing's answer is mostly these records.
class RecordBytes {
  public:
    // The room a field's text takes here, with its NUL.
    static constexpr size_t kTextRoom = kFieldTextStack;
    // The most that can be reserved at once.
    static constexpr size_t kBytes = 8192;

    explicit RecordBytes(std::string* out) : out_(out) {}
    RecordBytes(const RecordBytes&) = delete;
    RecordBytes& operator=(const RecordBytes&) = delete;
    ~RecordBytes() { flush(); }

    // Makes room for n more bytes; false when n is more than the whole buffer.
    bool reserve(size_t n) {
        if (n > sizeof bytes_) return false;
        if (sizeof bytes_ - used_ < n) flush();
        return true;
    }
    // Requires: room reserved for the bytes.
    void put(const char* text, size_t length) {
        memcpy(bytes_ + used_, text, length);
        used_ += length;
    }
    // Requires: tag.room() reserved.
    void put(const Tag& tag) {
        if (!tag.inBlock()) return put(tag.text.data(), tag.text.size());
        memcpy(bytes_ + used_, tag.block, kTagBlock);
        used_ += tag.text.size();
    }
    void put(char c) { bytes_[used_++] = c; }
    // Where the next bytes go, and taking bytes written there as the record's.
    char* end() { return bytes_ + used_; }
    void advance(size_t n) { used_ += n; }
    // A place to go back to, valid while nothing is flushed in between (bytes reserved at once).
    size_t mark() const { return used_; }
    void rewind(size_t mark) { used_ = mark; }
    // The answer itself, with every gathered byte added to it: for the writers that append.
    std::string* out() {
        flush();
        return out_;
    }

  private:
    void flush() {
        out_->append(bytes_, used_);
        used_ = 0;
    }

    std::string* out_;
    size_t used_ = 0;
    char bytes_[kBytes];
};

// The text of a record's field `index`, as appendFieldText gives it, written at the end of
// `bytes` (which has kTextRoom reserved): plain bytes (Plain) as they are, the rest of a text from
// its first other byte through escape(out, text, length). False when the field has no value.
template <class Plain, class Escape>
bool writeFieldText(RecordBytes* bytes, IKTRPCSerializable* record, int index, Escape escape) {
    char* at = bytes->end();
    const int n = record->getRPCFieldText(index, at, int(RecordBytes::kTextRoom));
    if (n <= 0) return false;
    if (n < int(RecordBytes::kTextRoom)) {
        // NUL is no plain byte: a run of the whole length holds none, and a run up to a NUL is
        // the text as a C string ends it.
        const size_t run = Plain::run(at, size_t(n));
        if (run == size_t(n) || at[run] == '\0') {
            bytes->advance(run);
            return true;
        }
        const size_t length = run + strnlen(at + run, size_t(n) - run);
        char rest[RecordBytes::kTextRoom];
        memcpy(rest, at + run, length - run);
        bytes->advance(run);
        escape(bytes->out(), rest, length - run);
        return true;
    }
    std::string text;
    if (!KTRPCSerializable__fieldText(record, index, &text)) return false;
    escape(bytes->out(), text.c_str(), strlen(text.c_str()));
    return true;
}

// A text a record handed over as a view, written at the end of `bytes` as writeFieldText writes
// it: a short one copied in (kTextRoom reserved) and scanned there, where the scan may read past
// it; the rest from its first byte that needs an escape, and a long one, through escape.
template <class Plain, class Escape>
void writeViewText(RecordBytes* bytes, KTRPCFieldText text, Escape escape) {
    if (text.length <= 0) return;
    const size_t n = size_t(text.length);
    if (n < RecordBytes::kTextRoom) {
        char* at = bytes->end();
        memcpy(at, text.text, n);
        const size_t run = Plain::run(at, n);
        bytes->advance(run);
        if (run == n) return;
        escape(bytes->out(), text.text + run, n - run);
        return;
    }
    escape(bytes->out(), text.text, n);
}

// While an answer is written on this thread (AnswerScope): whom it is for, handed to every record
// through its path.
thread_local bool t_writing = false;
thread_local const KTRPCCaller* t_reader = nullptr;

// The texts of a record that hands them all over in one call, when it does: one call per record
// instead of one per field.
class RecordTexts {
  public:
    // The most rows taken this way; a larger table goes field by field.
    static constexpr int kMaxRows = 48;
    RecordTexts(IKTRPCSerializable* record, const KTRPCField* fields, size_t rows,
                IKTRPCPath* path) {
        if (fields && rows <= size_t(kMaxRows) &&
            record->getRPCFieldTexts(fields, int(rows), texts_, &scratch_,
                                     path ? path->getReader() : t_reader)) {
            rows_ = int(rows);
        }
    }
    // The view of row `index`, or null when the record is asked for it alone.
    const KTRPCFieldText* at(int index) const { return index < rows_ ? &texts_[index] : nullptr; }

  private:
    int rows_ = 0;
    KTRPCFieldText texts_[kMaxRows];
    KTRPCTextScratch scratch_;
};

// What the writers make of one field's name: its JSON key with the colon, its XML element name,
// and the element's tags for a text field.
struct FieldNames {
    const char* field = nullptr;  // the table's pointer to the name they were made from
    std::string name;             // that name
    Tag jsonKey;                  // "name":
    Tag jsonTextKey;              // "name":" (a text value's opening quote with its key)
    std::string element;          // empty while not made, and for an empty name
    Tag open;                     // <element xsi:type="xsd:string">
    Tag close;                    // </element>
    // The close tag of the text field before this one and this one's open tag, when both fit
    // one block: a record's text elements follow each other, and each pair goes in one copy.
    bool joinMade = false;
    Tag afterText;
    // A text field written in place: one with an element whose tags leave room for its text.
    bool inPlace = false;
};

// The names of one field table, made once per thread for each table: the records of a listing
// share one table, and each would otherwise work the same names out again. A table's entries
// are made when first written and never change after: a name that differs at an index makes a
// new set for the table, so that a writer still holding the old set (a record's text may write
// records of its own on this thread) keeps valid tags.
class TableNames {
  public:
    explicit TableNames(const KTRPCField* table) : table_(table) {
        while (table && table[count_].name) ++count_;
        fields_.resize(count_);
    }
    const KTRPCField* table() const { return table_; }
    // The rows of the table when the set was made.
    size_t count() const { return count_; }
    // The names of field `index` called `name` (made now when first asked for), or null when the
    // set holds another name there or the table has grown: the caller then makes a new set. An
    // empty name has no element here: it is worked out at each write, so that each logs.
    // Inlined: it is asked once per field of every record.
    [[gnu::always_inline]] const FieldNames* find(int index, const char* name) const {
        if (size_t(index) >= count_) return nullptr;
        FieldNames& f = fields_[size_t(index)];
        if (f.field == name) return &f;
        return make(&f, name);
    }
    // The joined tags of field `index` (found in this set) after `before`, the text element it
    // follows, or null when `before` is not the field before it in this set or the two tags do
    // not fit one block.
    [[gnu::always_inline]] const Tag* afterText(int index, const FieldNames* before) const {
        if (index == 0) return nullptr;
        FieldNames* f = &fields_[size_t(index)];
        if (before != f - 1) return nullptr;
        if (!f->joinMade) join(before, f);
        return f->afterText.text.empty() ? nullptr : &f->afterText;
    }

  private:
    [[gnu::noinline]] static void join(const FieldNames* before, FieldNames* field) {
        field->joinMade = true;
        if (before->close.text.size() + field->open.text.size() <= kTagBlock)
            field->afterText.set(before->close.text + field->open.text);
    }
    [[gnu::noinline]] static const FieldNames* make(FieldNames* field, const char* name) {
        FieldNames& f = *field;
        if (f.field) return f.name == name ? &f : nullptr;
        f.field = name;
        f.name = name;
        std::string key;
        KTRPCJSON__writeString(&key, name);
        f.jsonKey.set(key + ":");
        f.jsonTextKey.set(key + ":\"");
        if (*name) {
            f.element = KTRPCXML__elementName(name);
            f.open.set("<" + f.element + " xsi:type=\"xsd:string\">");
            f.close.set("</" + f.element + ">");
            f.inPlace =
                f.open.room() + RecordBytes::kTextRoom + f.close.room() <= RecordBytes::kBytes;
        }
        return &f;
    }

    const KTRPCField* table_;
    size_t count_ = 0;
    mutable std::vector<FieldNames> fields_;
};

// The last few tables' names of this thread.
std::shared_ptr<const TableNames>* keptTableNames() {
    thread_local std::shared_ptr<const TableNames> kept[8];
    return kept;
}
std::shared_ptr<const TableNames> remadeTableNames(const KTRPCField* table) {
    thread_local unsigned next = 0;
    std::shared_ptr<const TableNames>* kept = keptTableNames();
    auto made = std::make_shared<const TableNames>(table);
    for (int i = 0; i < 8; ++i) {
        if (kept[i] && kept[i]->table() == table) {
            kept[i] = made;
            return made;
        }
    }
    kept[next++ % 8] = made;
    return made;
}
std::shared_ptr<const TableNames> tableNames(const KTRPCField* table) {
    std::shared_ptr<const TableNames>* kept = keptTableNames();
    for (int i = 0; i < 8; ++i)
        if (kept[i] && kept[i]->table() == table) return kept[i];
    return remadeTableNames(table);
}

// What the items of one list share, made once for all of them: the path handed to each record
// (one path moved from record to record, a new one only when a record kept the last) and, in
// XML, the element name made from the list's name. A listing answer is a list of records.
class ListItems {
  public:
    // The path at `record` (null when out of memory), valid until the next call.
    IKTRPCPath* pathTo(IKTObj* record) {
        if (!path_ || !path_->moveTo(record))
            path_.reset(new (std::nothrow) KTPKTConvRPCPath(record, nullptr, t_reader));
        return path_.get();
    }
    // The element name of a list with a name; empty for one without (worked out per item,
    // so that each item logs it as before).
    std::string name;
    // The element name of an unnamed record of type `type`, remade only when the type changes
    // (an empty or absent one is worked out each time, so that each logs).
    std::string typeElement(const char* type) {
        if (!type || !*type) return KTRPCXML__elementName(type);
        if (type_ != type) {
            type_ = type;
            typeElement_ = KTRPCXML__elementName(type);
        }
        return typeElement_;
    }

  private:
    KTRef<KTPKTConvRPCPath> path_;
    std::string type_;
    std::string typeElement_;
};

// The path a record's table is asked for with: the list's, or one of its own when it stands
// alone.
IKTRPCPath* recordPath(IKTObj* record, ListItems* items, KTRef<KTPKTConvRPCPath>* own) {
    if (items) return items->pathTo(record);
    own->reset(new (std::nothrow) KTPKTConvRPCPath(record, nullptr, t_reader));
    return own->get();
}

// ---- JSON ----------------------------------------------------------------------------------

void jsonObject(std::string* out, IKTObj* object, int level, ListItems* items = nullptr);

void jsonMap(std::string* out, IKTMap* map, int level) {
    *out += "{";
    bool first = true;
    if (!tooDeep(level)) {
        KTMap__forEach(map, [&](const char* key, unsigned kt, void* value) {
            std::string member;
            KTRPCJSON__writeString(&member, key);
            member += ":";
            if (kt == KTTYPE_STRING) {
                KTRPCJSON__writeString(&member, static_cast<const char*>(value));
            } else if (KTTYPE__isObject(kt)) {
                const size_t before = member.size();
                jsonObject(&member, static_cast<IKTObj*>(value), level + 1);
                if (member.size() == before) return;  // an argument value without value
            } else {
                return;
            }
            if (!first) *out += ",";
            first = false;
            *out += member;
        });
    }
    *out += "}";
}

void jsonList(std::string* out, IKTIter* iter, int level) {
    *out += "[";
    bool first = true;
    ListItems items;
    for (;;) {
        unsigned kt = KTTYPE_ANY;
        void* value = nullptr;
        if (iter->getNext(&kt, &value) != 0) break;
        KTRef<IKTObj> held(KTTYPE__isObject(kt) ? static_cast<IKTObj*>(value) : nullptr);
        std::string item;
        if (kt == KTTYPE_STRING) {
            KTRPCJSON__writeString(&item, static_cast<const char*>(value));
        } else if (KTTYPE__isObject(kt)) {
            jsonObject(&item, held.get(), level + 1, &items);
        }
        if (item.empty()) continue;
        if (!first) *out += ",";
        first = false;
        *out += item;
    }
    *out += "]";
}

void jsonRecord(std::string* out, IKTRPCSerializable* record, int level, ListItems* items) {
    RecordBytes bytes(out);
    bytes.reserve(1);
    bytes.put('{');
    KTRef<KTPKTConvRPCPath> ownPath;
    IKTRPCPath* path = recordPath(record, items, &ownPath);
    const KTRPCField* fields = record->getRPCFields(path);
    std::shared_ptr<const TableNames> names = tableNames(fields);
    const RecordTexts texts(record, fields, names->count(), path);
    bool first = true;
    for (int i = 0; fields && fields[i].name; ++i) {
        const FieldNames* field = names->find(i, fields[i].name);
        if (!field) field = (names = remadeTableNames(fields))->find(i, fields[i].name);
        const unsigned kt = fields[i].kttype;
        // A text field is written in place; without a value its key is taken back out.
        if (kt == KTTYPE_STRING &&
            bytes.reserve(1 + field->jsonTextKey.room() + RecordBytes::kTextRoom + 1)) {
            if (const KTRPCFieldText* text = texts.at(i)) {
                if (text->length <= 0) continue;
                if (!first) bytes.put(',');
                bytes.put(field->jsonTextKey);
                writeViewText<JsonPlain>(&bytes, *text, appendJsonEscaped);
                bytes.reserve(1);
                bytes.put('"');
                first = false;
                continue;
            }
            const size_t start = bytes.mark();
            if (!first) bytes.put(',');
            bytes.put(field->jsonTextKey);
            if (!writeFieldText<JsonPlain>(&bytes, record, i, appendJsonEscaped)) {
                bytes.rewind(start);
                continue;
            }
            bytes.reserve(1);
            bytes.put('"');
            first = false;
            continue;
        }
        // A record's object fields mostly have no object: asked before the gathered bytes go.
        unsigned tag = kt;
        void* value = nullptr;
        if (KTTYPE__isObject(kt) && record->getRPCObjectField(i, &tag, &value) != 0) continue;
        // Other fields are rare: written on the answer itself.
        std::string* direct = bytes.out();
        const size_t start = direct->size();
        if (!first) *direct += ",";
        direct->append(field->jsonKey.text);
        const size_t before = direct->size();
        if (kt == KTTYPE_STRING) {
            if (!appendFieldText(direct, record, i, appendJsonString)) {
                direct->resize(start);
                continue;
            }
        } else if (!KTTYPE__isObject(kt)) {
            *direct += "\"___UNSUPPORTED_TYPE___\"";
        } else {
            KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
            if (tag == KTTYPE_STRING) {
                KTRPCJSON__writeString(direct, static_cast<const char*>(value));
            } else {
                jsonObject(direct, held.get(), level + 1);
            }
            if (direct->size() == before) {
                direct->resize(start);
                continue;
            }
        }
        first = false;
    }
    bytes.reserve(1);
    bytes.put('}');
}

void jsonObject(std::string* out, IKTObj* object, int level, ListItems* items) {
    if (!object) {
        *out += "null";
        return;
    }
    if (tooDeep(level)) {
        *out += "null";
        return;
    }
    KTRef<IKTRPCSerializable> record;
    if (record.query(object, KTTYPE_IID_IKTRPCSERIALIZABLE) == 0)
        return jsonRecord(out, record.get(), level, items);
    KTRef<IKTRPCArgumentValue> arg;
    if (arg.query(object, KTTYPE_IID_IKTRPCARGUMENTVALUE) == 0) {
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        if (arg->getRPCArgumentValue(&tag, &value) != 0) return;  // omitted with its key
        if (tag == KTTYPE_STRING) {
            if (value) KTRPCJSON__writeString(out, static_cast<const char*>(value));
            return;
        }
        if (KTTYPE__isObject(tag)) {
            KTRef<IKTObj> held(static_cast<IKTObj*>(value));
            return jsonObject(out, held.get(), level + 1);
        }
        return;
    }
    KTRef<IKTStr> str;
    if (str.query(object, KTTYPE_IID_IKTSTR) == 0)
        return KTRPCJSON__writeString(out, str->getString());
    KTRef<IKTMap> map;
    if (map.query(object, KTTYPE_IID_IKTMAP) == 0) return jsonMap(out, map.get(), level);
    KTRef<IKTIter> iter;
    if (iter.query(object, KTTYPE_IID_IKTITER) == 0) return jsonList(out, iter.get(), level);
    *out += "\"___OPAQUE___\"";
}

// ---- XML -----------------------------------------------------------------------------------

void xmlElement(std::string* out, const char* name, IKTObj* object, int level,
                ListItems* items = nullptr);

void openTag(std::string* out, const std::string& name) {
    out->push_back('<');
    out->append(name);
    out->push_back('>');
}
void closeTag(std::string* out, const std::string& name) {
    out->append("</", 2);
    out->append(name);
    out->push_back('>');
}

void xmlMapContent(std::string* out, IKTMap* map, int level) {
    if (tooDeep(level)) return;
    KTMap__forEach(map, [&](const char* key, unsigned kt, void* value) {
        if (kt == KTTYPE_STRING) {
            const std::string name = KTRPCXML__elementName(key);
            openTag(out, name);
            KTRPCXML__writeText(out, static_cast<const char*>(value));
            closeTag(out, name);
        } else if (KTTYPE__isObject(kt)) {
            xmlElement(out, key, static_cast<IKTObj*>(value), level + 1);
        }
    });
}

void xmlRecordFields(std::string* out, IKTRPCSerializable* record, int level, ListItems* items) {
    RecordBytes bytes(out);
    KTRef<KTPKTConvRPCPath> ownPath;
    IKTRPCPath* path = recordPath(record, items, &ownPath);
    const KTRPCField* fields = record->getRPCFields(path);
    std::shared_ptr<const TableNames> names = tableNames(fields);
    const RecordTexts texts(record, fields, names->count(), path);
    // The text element written last, its close tag not yet put: it goes with the next open tag.
    const FieldNames* unclosed = nullptr;
    auto closeText = [&bytes, &unclosed] {
        if (!unclosed) return;
        bytes.reserve(unclosed->close.room());
        bytes.put(unclosed->close);
        unclosed = nullptr;
    };
    for (int i = 0; fields && fields[i].name; ++i) {
        const FieldNames* field = names->find(i, fields[i].name);
        if (!field) {
            closeText();  // its tags belong to the set being replaced
            field = (names = remadeTableNames(fields))->find(i, fields[i].name);
        }
        const unsigned kt = fields[i].kttype;
        if (kt == KTTYPE_STRING && field->inPlace) {
            const Tag* opening = unclosed ? names->afterText(i, unclosed) : nullptr;
            if (!opening) {
                closeText();
                opening = &field->open;
            }
            bytes.reserve(opening->room() + RecordBytes::kTextRoom);
            bytes.put(*opening);
            if (const KTRPCFieldText* text = texts.at(i)) {
                writeViewText<XmlPlain>(&bytes, *text, appendXmlText);
            } else {
                writeFieldText<XmlPlain>(&bytes, record, i, appendXmlText);
            }
            unclosed = field;
            continue;
        }
        closeText();
        // An empty name is worked out each time, so that each record logs it as before.
        const std::string unnamed =
            field->element.empty() ? KTRPCXML__elementName(fields[i].name) : std::string();
        const std::string& name = field->element.empty() ? unnamed : field->element;
        // A record's object fields mostly have no object: asked before the gathered bytes go.
        unsigned tag = kt;
        void* value = nullptr;
        if (KTTYPE__isObject(kt) && record->getRPCObjectField(i, &tag, &value) != 0) continue;
        // Other fields are rare: written on the answer itself.
        std::string* direct = bytes.out();
        if (kt == KTTYPE_STRING) {
            if (field->element.empty()) {
                direct->append("<" + name + " xsi:type=\"xsd:string\">");
            } else {
                direct->append(field->open.text);
            }
            appendFieldText(direct, record, i, appendXmlText);
            if (field->element.empty()) {
                closeTag(direct, name);
            } else {
                direct->append(field->close.text);
            }
            continue;
        }
        if (!KTTYPE__isObject(kt)) {
            openTag(direct, name);
            *direct += "___UNSUPPORTED_TYPE___";
            closeTag(direct, name);
        } else {
            if (tag == KTTYPE_STRING) {
                openTag(direct, name);
                KTRPCXML__writeText(direct, static_cast<const char*>(value));
                closeTag(direct, name);
                continue;
            }
            KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
            xmlElement(direct, fields[i].name, held.get(), level + 1);
        }
    }
    closeText();
}

void xmlElement(std::string* out, const char* givenName, IKTObj* object, int level,
                ListItems* items) {
    if (tooDeep(level)) return;
    std::string name = items && !items->name.empty() ? items->name
                       : givenName                   ? KTRPCXML__elementName(givenName)
                                                     : std::string();
    if (!object) {
        *out += "<" + (name.empty() ? KTRPCXML__elementName(nullptr) : name) + "/>";
        return;
    }
    KTRef<IKTRPCSerializable> record;
    if (record.query(object, KTTYPE_IID_IKTRPCSERIALIZABLE) == 0) {
        if (name.empty()) {
            name = items ? items->typeElement(record->getRPCTypeName())
                         : KTRPCXML__elementName(record->getRPCTypeName());
        }
        openTag(out, name);
        xmlRecordFields(out, record.get(), level, items);
        closeTag(out, name);
        return;
    }
    KTRef<IKTNamedArgument> named;
    if (name.empty() && named.query(object, KTTYPE_IID_IKTNAMEDARGUMENT) == 0)
        name = KTRPCXML__elementName(named->getName());
    if (name.empty()) name = KTRPCXML__elementName(nullptr);
    KTRef<IKTRPCArgumentValue> arg;
    if (arg.query(object, KTTYPE_IID_IKTRPCARGUMENTVALUE) == 0) {
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        openTag(out, name);
        if (arg->getRPCArgumentValue(&tag, &value) != 0) {
            *out += "___AVERROR___";
        } else if (tag == KTTYPE_STRING) {
            KTRPCXML__writeText(out, static_cast<const char*>(value));
        } else if (KTTYPE__isObject(tag)) {
            KTRef<IKTObj> held(static_cast<IKTObj*>(value));
            xmlElement(out, nullptr, held.get(), level + 1);
        }
        closeTag(out, name);
        return;
    }
    KTRef<IKTMap> map;
    if (map.query(object, KTTYPE_IID_IKTMAP) == 0) {
        openTag(out, name);
        xmlMapContent(out, map.get(), level + 1);
        closeTag(out, name);
        return;
    }
    KTRef<IKTIter> iter;
    if (iter.query(object, KTTYPE_IID_IKTITER) == 0) {
        const char* listName = nullptr;
        KTRef<IKTNamedArgument> listNamed;
        if (listNamed.query(object, KTTYPE_IID_IKTNAMEDARGUMENT) == 0)
            listName = listNamed->getName();
        ListItems items;
        if (listName && *listName) items.name = KTRPCXML__elementName(listName);
        openTag(out, name);
        for (;;) {
            unsigned kt = KTTYPE_ANY;
            void* value = nullptr;
            if (iter->getNext(&kt, &value) != 0) break;
            if (kt == KTTYPE_STRING) {
                if (listName) {
                    const std::string itemName =
                        items.name.empty() ? KTRPCXML__elementName(listName) : items.name;
                    openTag(out, itemName);
                    KTRPCXML__writeText(out, static_cast<const char*>(value));
                    closeTag(out, itemName);
                } else {
                    KTRPCXML__writeText(out, static_cast<const char*>(value));
                }
            } else if (KTTYPE__isObject(kt)) {
                KTRef<IKTObj> held(static_cast<IKTObj*>(value));
                xmlElement(out, listName, held.get(), level + 1, &items);
            }
        }
        closeTag(out, name);
        return;
    }
    KTRef<IKTStr> str;
    openTag(out, name);
    if (str.query(object, KTTYPE_IID_IKTSTR) == 0) {
        KTRPCXML__writeText(out, str->getString());
    } else {
        *out += "___OPAQUE___";
    }
    closeTag(out, name);
}

// Printable ASCII that needs no escape (plain[byte]) goes out in runs; each other character goes
// to escape(out, codePoint, bytes, length) on its own, an invalid byte as U+FFFD, and the next run
// after it: a document carried as text (a DIDL-Lite Result) is mostly runs between its markup
// characters.
template <class Escape>
void appendEscaped(std::string* out, const char* text, size_t length, const bool* plain,
                   Escape escape) {
    const char* end = text + length;
    while (text < end) {
        const char* run = text;
        while (run < end && plain[static_cast<unsigned char>(*run)]) ++run;
        out->append(text, size_t(run - text));
        if (run == end) return;
        uint32_t cp = 0;
        const int len = zrutf8__decodeChar(run, int64_t(end - run), &cp);
        text = run + (len > 0 ? len : 1);
        if (len <= 0) {
            *out += "\xEF\xBF\xBD";
            continue;
        }
        escape(out, cp, run, size_t(len));
    }
}

void appendXmlText(std::string* out, const char* text, size_t length) {
    appendEscaped(out, text, length, kPlain.xml,
                  [](std::string* into, uint32_t cp, const char* bytes, size_t len) {
                      switch (cp) {
                          case '&':
                              *into += "&amp;";
                              return;
                          case '<':
                              *into += "&lt;";
                              return;
                          case '>':
                              *into += "&gt;";
                              return;
                          case '"':
                              *into += "&quot;";
                              return;
                          case '\'':
                              *into += "&#x27;";
                              return;
                          case '\r':
                              *into += "&#13;";
                              return;
                          default:
                              break;
                      }
                      // XML 1.0 cannot carry other control characters (tab and LF it can) or
                      // U+FFFE/U+FFFF.
                      if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF) {
                          *into += "\xEF\xBF\xBD";
                          return;
                      }
                      into->append(bytes, len);
                  });
}

// The text with every control character escaped, without its quotes.
void appendJsonEscaped(std::string* out, const char* text, size_t length) {
    appendEscaped(out, text, length, kPlain.json,
                  [](std::string* into, uint32_t cp, const char* bytes, size_t len) {
                      switch (cp) {
                          case '"':
                              *into += "\\\"";
                              return;
                          case '\\':
                              *into += "\\\\";
                              return;
                          case '\n':
                              *into += "\\n";
                              return;
                          case '\r':
                              *into += "\\r";
                              return;
                          case '\t':
                              *into += "\\t";
                              return;
                          case '\b':
                              *into += "\\b";
                              return;
                          case '\f':
                              *into += "\\f";
                              return;
                          default:
                              break;
                      }
                      if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
                          static const char kHex[] = "0123456789abcdef";
                          const char escaped[6] = {'\\',
                                                   'u',
                                                   kHex[(cp >> 12) & 0xF],
                                                   kHex[(cp >> 8) & 0xF],
                                                   kHex[(cp >> 4) & 0xF],
                                                   kHex[cp & 0xF]};
                          into->append(escaped, sizeof escaped);
                          return;
                      }
                      into->append(bytes, len);
                  });
}

// The text quoted, every control character escaped.
void appendJsonString(std::string* out, const char* text, size_t length) {
    *out += '"';
    appendJsonEscaped(out, text, length);
    *out += '"';
}

bool isNameStart(uint32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || cp >= 0xC0;
}
bool isNameChar(uint32_t cp) {
    return isNameStart(cp) || (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == 0xB7;
}

// One answer's writing on this thread: the outermost scope names whom the answer is for, and
// a value written inside another is written for the outer one's reader.
class AnswerScope {
  public:
    explicit AnswerScope(const KTRPCCaller* reader) : outer_(!t_writing) {
        if (!outer_) return;
        t_writing = true;
        t_reader = reader;
    }
    ~AnswerScope() {
        if (!outer_) return;
        t_writing = false;
        t_reader = nullptr;
    }
    AnswerScope(const AnswerScope&) = delete;
    AnswerScope& operator=(const AnswerScope&) = delete;

  private:
    bool outer_;
};

}  // namespace

void KTRPCJSON__writeString(std::string* out, const char* text) {
    if (!text) {
        *out += "null";
        return;
    }
    appendJsonString(out, text, strlen(text));
}

void KTRPCJSON__writeMap(std::string* out, IKTMap* map, const KTRPCCaller* reader) {
    if (!map) {
        *out += "{}";
        return;
    }
    AnswerScope scope(reader);
    jsonMap(out, map, 1);
}

void KTRPCJSON__writeObject(std::string* out, IKTObj* object, const KTRPCCaller* reader) {
    AnswerScope scope(reader);
    jsonObject(out, object, 1);
}

void KTRPCXML__writeText(std::string* out, const char* text) {
    if (text) appendXmlText(out, text, strlen(text));
}

std::string KTRPCXML__elementName(const char* name) {
    if (!name || !*name) {
        zrlog__print(kTag, ZRLOG_WARNING, "XML TAG WITHOUT NAME -- USING 'item'");
        return "item";
    }
    // The usual name, ASCII letters, digits and "_-." after a letter or "_" and not beginning
    // with "xml", stands as it is.
    size_t plain = 0;
    for (;; ++plain) {
        const unsigned char c = static_cast<unsigned char>(name[plain]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!(letter || (plain > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.')))) break;
    }
    if (!name[plain] && !(plain >= 3 && zrstrncasecmp(name, "xml", 3) == 0))
        return std::string(name, plain);
    std::string out;
    forEachChar(name, [&out](uint32_t cp, const char* bytes, size_t len) {
        const bool ok = out.empty() ? isNameStart(cp) : isNameChar(cp);
        if (out.empty() && !ok && isNameChar(cp)) {
            out += '_';  // a name may not start with a digit, "-" or "."
            out.append(bytes, len);
        } else if (ok && cp != 0xFFFD) {
            out.append(bytes, len);
        } else {
            out += '_';
        }
    });
    // Names beginning with "xml" are reserved.
    if (out.size() >= 3 && zrstrncasecmp(out.c_str(), "xml", 3) == 0) out.insert(0, "_");
    return out;
}

void KTRPCXML__writeMapContent(std::string* out, IKTMap* map, const KTRPCCaller* reader) {
    if (!map) return;
    AnswerScope scope(reader);
    xmlMapContent(out, map, 1);
}
