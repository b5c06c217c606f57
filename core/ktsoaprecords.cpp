// The record-page reader: a scan that only notes positions, so that a declined body stays as it
// came, then the terminators and replaced references written in place. Where the command parser
// would do anything but store a text (a fault, a list conversion, a refusal), the page declines.
#include "core/ktsoaprecords.h"

#include <cstdint>
#include <cstring>

#include "core/ktcmdparser.h"
#include "runtime/zrerror.h"
#include "runtime/zrstring.h"
#include "runtime/zrxml.h"

namespace {

char kEmptyText[1] = "";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool allBlank(const char* b, size_t at, size_t end) {
    for (; at < end; ++at)
        if (!isBlank(b[at])) return false;
    return true;
}

enum TagKind { TAG_START, TAG_EMPTY, TAG_END, TAG_OTHER };

// One piece of markup at a '<', as the tokenizer splits it.
struct Tag {
    TagKind kind;
    size_t nameAt;            // the name with its prefix (start and end tags)
    size_t localAt, nameEnd;  // the name after its prefix
    bool typed;               // an attribute "[prefix:]type" whose value begins "xsd:string"
    size_t next;              // the index after its '>'
};

// The name's part after its first ':' (the command parser's prefix rule).
size_t localStart(const char* b, size_t at, size_t end) {
    const void* colon = memchr(b + at, ':', end - at);
    return colon ? size_t(static_cast<const char*>(colon) - b) + 1 : at;
}

// The bytes that end a tag's name (blanks, '>' and '/') and ':', which ends its prefix.
struct NameStops {
    bool at[256] = {};
    constexpr NameStops() {
        for (unsigned char c : {' ', '\t', '\r', '\n', '>', '/', ':'}) at[c] = true;
    }
};
constexpr NameStops kNameStops;

// A tag's name from b[j]: its end (a blank, '>', '/' or n); *localAt where it goes on after its
// first ':' (j without one).
size_t scanName(const char* b, size_t j, size_t n, size_t* localAt) {
    *localAt = j;
    bool prefixed = false;
    for (; j < n; ++j) {
        const unsigned char c = static_cast<unsigned char>(b[j]);
        if (!kNameStops.at[c]) continue;
        if (c != ':') break;
        if (!prefixed) *localAt = j + 1;
        prefixed = true;
    }
    return j;
}

size_t skipBlank(const char* b, size_t i, size_t n) {
    while (i < n && isBlank(b[i])) ++i;
    return i;
}

// The markup at b[i] == '<'. False for what the page declines: "<!", an unclosed tag, a start
// tag without a name or with an attribute that is not name="value".
bool scanTag(const char* b, size_t n, size_t i, Tag* t) {
    if (i + 1 >= n || b[i + 1] == '!') return false;
    if (b[i + 1] == '/') {
        // The usual end tag, a name and '>' at once: as the search below would read it.
        size_t localAt;
        const size_t end = scanName(b, i + 2, n, &localAt);
        if (end < n && b[end] == '>' && end > i + 2) {
            t->kind = TAG_END;
            t->nameAt = i + 2;
            t->nameEnd = end;
            t->localAt = localAt;
            t->next = end + 1;
            return true;
        }
    }
    if (b[i + 1] == '?' || b[i + 1] == '/') {
        const void* gt = memchr(b + i + 2, '>', n - i - 2);
        if (!gt) return false;
        t->next = size_t(static_cast<const char*>(gt) - b) + 1;
        if (b[i + 1] == '?') {
            t->kind = TAG_OTHER;
            return true;
        }
        size_t end = t->next - 1;
        while (end > i + 2 && isBlank(b[end - 1])) --end;
        t->kind = TAG_END;
        t->nameAt = i + 2;
        t->nameEnd = end;
        t->localAt = localStart(b, i + 2, end);
        return true;
    }
    size_t j = scanName(b, i + 1, n, &t->localAt);
    if (j == i + 1) return false;
    t->nameAt = i + 1;
    t->nameEnd = j;
    // The one attribute a typed text carries, as the writers of the system and of its peers put
    // it: what the loop below would make of it, without its steps.
    static const char kTyped[] = " xsi:type=\"xsd:string\">";
    if (n - j >= sizeof kTyped - 1 && memcmp(b + j, kTyped, sizeof kTyped - 1) == 0) {
        t->kind = TAG_START;
        t->typed = true;
        t->next = j + sizeof kTyped - 1;
        return true;
    }
    t->typed = false;
    for (int count = 0;; ++count) {
        j = skipBlank(b, j, n);
        if (j >= n) return false;
        if (b[j] == '>' || b[j] == '/') {
            if (b[j] == '/' && (j + 1 >= n || b[j + 1] != '>')) return false;
            t->kind = b[j] == '>' ? TAG_START : TAG_EMPTY;
            t->next = j + (b[j] == '>' ? 1 : 2);
            return true;
        }
        // The tokenizer reports at most this many attributes: a type past them is not seen.
        if (count == ZRXML_ATTRIBUTES_MAX) return false;
        const size_t nameAt = j;
        while (j < n && !isBlank(b[j]) && b[j] != '=' && b[j] != '>' && b[j] != '/') ++j;
        const size_t nameEnd = j;
        j = skipBlank(b, j, n);
        if (j >= n || b[j] != '=') return false;
        j = skipBlank(b, j + 1, n);
        if (j >= n || (b[j] != '"' && b[j] != '\'')) return false;
        const void* quote = memchr(b + j + 1, b[j], n - j - 1);
        if (!quote) return false;
        const size_t value = j + 1, valueEnd = size_t(static_cast<const char*>(quote) - b);
        const size_t local = localStart(b, nameAt, nameEnd);
        if (nameEnd - local == 4 && memcmp(b + local, "type", 4) == 0 && valueEnd - value >= 10 &&
            memcmp(b + value, "xsd:string", 10) == 0)
            t->typed = true;
        j = valueEnd + 1;
    }
}

// Whether a[0..n) equals b[0..n): eight bytes a step, for the short names and markup of a
// field, where a call to memcmp would cost more than the comparison.
inline bool sameBytes(const char* a, const char* b, size_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

bool sameName(const char* b, const Tag& x, size_t localAt, size_t nameEnd) {
    return x.nameEnd - x.localAt == nameEnd - localAt &&
           memcmp(b + x.localAt, b + localAt, nameEnd - localAt) == 0;
}

bool isFaultName(const char* b, const Tag& t) {
    const size_t len = t.nameEnd - t.localAt;
    return (len == 7 && memcmp(b + t.localAt, "XJError", 7) == 0) ||
           (len == 12 && memcmp(b + t.localAt, "MiskeltError", 12) == 0);
}

// "<method>", "<method>Response" or "<method>Result", case ignored after the method's name.
bool isResponse(const char* b, const Tag& t, const char* method) {
    const size_t m = strlen(method), len = t.nameEnd - t.localAt;
    if (len < m || memcmp(b + t.localAt, method, m) != 0) return false;
    const size_t rest = len - m;
    return rest == 0 || (rest == 8 && zrstrncasecmp(b + t.localAt + m, "response", 8) == 0) ||
           (rest == 6 && zrstrncasecmp(b + t.localAt + m, "result", 6) == 0);
}

// A text element noted during the scan.
struct Noted {
    size_t nameAt, nameEnd;
    size_t at, end;  // the text, trimmed unless typed; at == end: empty
    bool reference;
};

// What a scan notes.
struct Notes {
    std::vector<Noted> texts;    // the response's own texts
    std::vector<Noted> fields;   // every record's fields, in order
    std::vector<size_t> starts;  // record i: fields[starts[i]] up to fields[starts[i + 1]]

    void clear() {
        texts.clear();
        fields.clear();
        starts.clear();
    }
};

class Scan {
  public:
    // Notes into `notes`, which must be empty.
    Scan(const char* b, size_t n, const char* method, const std::string& list, Notes* notes)
        : texts(notes->texts),
          fields(notes->fields),
          starts(notes->starts),
          b_(b),
          n_(n),
          method_(method),
          list_(list) {}

    // False when the page declines the body.
    bool run();

    std::vector<Noted>& texts;
    std::vector<Noted>& fields;
    std::vector<size_t>& starts;

  private:
    // The next markup from i on; the text before it in [*textAt, tag start).
    bool nextTag(size_t i, size_t* textAt, size_t* lt, Tag* t) {
        *textAt = i;
        // Between a record's fields the next tag follows at once.
        const void* at = i >= n_ ? nullptr : b_[i] == '<' ? b_ + i : memchr(b_ + i, '<', n_ - i);
        if (!at) return false;
        *lt = size_t(static_cast<const char*>(at) - b_);
        return scanTag(b_, n_, *lt, t);
    }
    // The text element opened by `open`: its text and the end tag that must follow.
    bool textElement(const Tag& open, Noted* out, size_t* next);
    // The usual field at b_[i] == '<', "<name xsi:type="xsd:string">text</name>" with a name
    // without prefix and a text without references, read as nextTag and textElement would read
    // it; false for anything else, which they then read.
    bool typedField(size_t i, Noted* out, size_t* next) const;
    bool record(const Tag& open, size_t* next);
    bool list(const Tag& open, size_t* next);
    bool response(size_t i, size_t* next);
    bool isList(const Tag& t) const {
        return t.nameEnd - t.localAt == list_.size() &&
               memcmp(b_ + t.localAt, list_.data(), list_.size()) == 0;
    }
    uint64_t nameBit(const Noted& field) const {
        const size_t len = field.nameEnd - field.nameAt;
        return uint64_t(1) << ((len * 7 + size_t(b_[field.nameAt])) & 63);
    }

    const char* b_;
    size_t n_;
    const char* method_;
    const std::string& list_;
};

bool Scan::textElement(const Tag& open, Noted* out, size_t* next) {
    out->nameAt = open.localAt;
    out->nameEnd = open.nameEnd;
    out->at = out->end = open.next;
    out->reference = false;
    if (open.kind == TAG_EMPTY) {
        *next = open.next;
        return true;
    }
    const void* found = open.next < n_ ? memchr(b_ + open.next, '<', n_ - open.next) : nullptr;
    if (!found) return false;
    const size_t lt = size_t(static_cast<const char*>(found) - b_);
    // The usual end, "</", the name as the start tag has it, and '>': the tag the scan below
    // would find, read without its steps.
    const size_t len = open.nameEnd - open.nameAt;
    size_t closeNext = lt + 3 + len;
    if (closeNext > n_ || b_[lt + 1] != '/' || memcmp(b_ + lt + 2, b_ + open.nameAt, len) != 0 ||
        b_[lt + 2 + len] != '>') {
        Tag close;
        if (!scanTag(b_, n_, lt, &close) || close.kind != TAG_END ||
            !sameName(b_, close, open.localAt, open.nameEnd))
            return false;
        closeNext = close.next;
    }
    size_t at = open.next, end = lt;
    if (!open.typed) {
        while (at < end && isBlank(b_[at])) ++at;
        while (end > at && isBlank(b_[end - 1])) --end;
    }
    out->reference = memchr(b_ + at, '&', end - at) != nullptr;
    if (out->reference && !KTCommandParser__referencesAreKnown(b_ + at, end - at)) return false;
    out->at = at;
    out->end = end;
    *next = closeNext;
    return true;
}

bool Scan::typedField(size_t i, Noted* out, size_t* next) const {
    static const char kTyped[] = " xsi:type=\"xsd:string\">";
    constexpr size_t kTypedLength = sizeof kTyped - 1;
    const char* b = b_;
    const size_t n = n_;
    size_t j = i + 1;
    while (j < n && !kNameStops.at[static_cast<unsigned char>(b[j])]) ++j;
    const size_t nameLength = j - i - 1;
    if (nameLength == 0 || b[i + 1] == '!' || b[i + 1] == '?' || n - j <= kTypedLength ||
        !sameBytes(b + j, kTyped, kTypedLength))
        return false;
    const size_t at = j + kTypedLength;
    size_t lt = at;
    while (lt < n && b[lt] != '<' && b[lt] != '&') ++lt;
    if (lt + 3 + nameLength > n || b[lt] != '<' || b[lt + 1] != '/' ||
        b[lt + 2 + nameLength] != '>' || !sameBytes(b + lt + 2, b + i + 1, nameLength))
        return false;
    out->nameAt = i + 1;
    out->nameEnd = j;
    out->at = at;
    out->end = lt;
    out->reference = false;
    *next = lt + 3 + nameLength;
    return true;
}

bool Scan::record(const Tag& open, size_t* next) {
    // A record named like the list would become a list itself; an empty one is a text.
    if (open.kind != TAG_START || isList(open)) return false;
    const size_t first = fields.size();
    // The record before in the list, told free of repeats: while this one's names follow it
    // field by field, none repeats either. Past that, a bit per name hash, so that repeats are
    // looked for only on a clash.
    const size_t before = starts.size() >= 2 ? starts[starts.size() - 2] : first;
    bool following = before < first;
    uint64_t seen = 0;
    size_t i = open.next;
    for (;;) {
        Noted field;
        if (i >= n_ || b_[i] != '<' || !typedField(i, &field, &i)) {
            size_t textAt, lt;
            Tag t;
            if (!nextTag(i, &textAt, &lt, &t)) return false;
            // Text beside the fields would be stored as the record's own (a typed record keeps
            // even blanks).
            if (open.typed ? lt != textAt : !allBlank(b_, textAt, lt)) return false;
            if (t.kind == TAG_END) {
                if (!sameName(b_, t, open.localAt, open.nameEnd) || fields.size() == first)
                    return false;
                *next = t.next;
                return true;
            }
            if (t.kind == TAG_OTHER) return false;
            if (!textElement(t, &field, &i)) return false;
        }
        const size_t len = field.nameEnd - field.nameAt;
        if (following) {
            const size_t k = before + (fields.size() - first);
            if (k < first && fields[k].nameEnd - fields[k].nameAt == len &&
                sameBytes(b_ + fields[k].nameAt, b_ + field.nameAt, len)) {
                fields.push_back(field);
                continue;
            }
            following = false;
            for (size_t m = first; m < fields.size(); ++m) seen |= nameBit(fields[m]);
        }
        const uint64_t bit = nameBit(field);
        if (seen & bit) {
            for (size_t k = first; k < fields.size(); ++k) {
                const Noted& other = fields[k];
                if (other.nameEnd - other.nameAt == len &&
                    memcmp(b_ + other.nameAt, b_ + field.nameAt, len) == 0)
                    return false;  // a repeated field turns the record into a list
            }
        }
        seen |= bit;
        fields.push_back(field);
    }
}

bool Scan::list(const Tag& open, size_t* next) {
    size_t i = open.next;
    for (;;) {
        size_t textAt, lt;
        Tag t;
        if (!nextTag(i, &textAt, &lt, &t)) return false;
        if (open.typed ? lt != textAt : !allBlank(b_, textAt, lt)) return false;
        if (t.kind == TAG_END) {
            // A list without records is a text.
            if (!sameName(b_, t, open.localAt, open.nameEnd) || starts.empty()) return false;
            starts.push_back(fields.size());
            *next = t.next;
            return true;
        }
        if (t.kind == TAG_OTHER) return false;
        starts.push_back(fields.size());
        if (!record(t, &i)) return false;
    }
}

// The response's children from i, up to and including its end tag.
bool Scan::response(size_t i, size_t* next) {
    bool listSeen = false;
    for (;;) {
        size_t textAt, lt;
        Tag t;
        // Text directly inside the response is not read.
        if (!nextTag(i, &textAt, &lt, &t)) return false;
        if (t.kind == TAG_END) {
            if (!isResponse(b_, t, method_)) return false;
            *next = t.next;
            return true;
        }
        if (t.kind == TAG_OTHER) return false;
        const bool repeated = (listSeen && isList(t)) || [&] {
            for (const Noted& text : texts)
                if (sameName(b_, t, text.nameAt, text.nameEnd)) return true;
            return false;
        }();
        if (repeated) return false;
        if (isList(t)) {
            if (t.kind == TAG_EMPTY || !list(t, &i)) return false;
            listSeen = true;
            continue;
        }
        Noted text;
        if (!textElement(t, &text, &i)) return false;
        texts.push_back(text);
    }
}

bool Scan::run() {
    int open = 0;  // elements open around the response
    size_t i = 0;
    bool answered = false;
    for (;;) {
        size_t textAt, lt;
        Tag t;
        const bool more = nextTag(i, &textAt, &lt, &t);
        const size_t textEnd = more ? lt : n_;
        if (!allBlank(b_, textAt, textEnd)) return false;
        if (!more) {
            // The whole document, with the response and every element around it closed.
            return answered && open == 0 && memchr(b_ + i, '<', n_ - i) == nullptr;
        }
        if (t.kind == TAG_OTHER) {
            if (open > 0 || answered) return false;  // only a declaration before the root
            i = t.next;
            continue;
        }
        if (t.kind == TAG_END) {
            if (--open < 0) return false;
            i = t.next;
            continue;
        }
        if (answered || isFaultName(b_, t)) return false;
        if (isResponse(b_, t, method_)) {
            if (t.kind == TAG_EMPTY || !response(t.next, &i) || open == 0) return false;
            answered = true;
            continue;
        }
        if (t.kind == TAG_EMPTY) return false;
        ++open;
        i = t.next;
    }
}

// Terminates a noted text in place, replacing its references: its value.
const char* settle(char* b, const Noted& noted) {
    if (noted.at == noted.end) return kEmptyText;
    size_t length = noted.end - noted.at;
    if (noted.reference)
        zrxml__unescape(b + noted.at, &length);  // writes its terminator inside the text
    else
        b[noted.end] = '\0';  // the '<' of the end tag
    return b + noted.at;
}

}  // namespace

struct KTSoapRecordPage::Scratch : Notes {};

namespace {
// The body buffer of the thread's last page, for its next: readBody hands the client a buffer of
// a page's size in exchange for the body it takes, so that a new page (a new listing) does not
// make the client allocate and clear a fresh one.
thread_local std::vector<char> t_spareBody;
}  // namespace

KTSoapRecordPage::KTSoapRecordPage(const char* listName)
    : listName_(listName), scratch_(std::make_unique<Scratch>()) {
    body_.swap(t_spareBody);
}

KTSoapRecordPage::~KTSoapRecordPage() {
    if (body_.size() > t_spareBody.size()) body_.swap(t_spareBody);
}

void KTSoapRecordPage::clear() {
    taken_ = false;
    fields_.clear();
    starts_.clear();
}

int KTSoapRecordPage::readBody(const char* method, std::vector<char>* body, size_t length,
                               KTMap* result) {
    clear();
    if (!method || !body || !result || length > body->size()) return ZR_EUNSUPP;
    Notes& notes = *scratch_;
    notes.clear();
    Scan scan(body->data(), length, method, listName_, &notes);
    if (!scan.run()) return ZR_EUNSUPP;
    body_.swap(*body);
    char* b = body_.data();
    // Values first: a name's terminator lands on the blank or '>' after it, never in a text.
    fields_.resize(notes.fields.size());
    for (size_t k = 0; k < notes.fields.size(); ++k) fields_[k].value = settle(b, notes.fields[k]);
    for (size_t k = 0; k < notes.fields.size(); ++k) {
        b[notes.fields[k].nameEnd] = '\0';
        fields_[k].name = b + notes.fields[k].nameAt;
    }
    for (const Noted& text : notes.texts) {
        const char* value = settle(b, text);
        b[text.nameEnd] = '\0';
        if (result->setStringAtKey(b + text.nameAt, value, 0) != 0) return ZR_ENOMEM;
    }
    starts_.swap(notes.starts);
    taken_ = true;
    return 0;
}
