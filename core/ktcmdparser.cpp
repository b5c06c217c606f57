// The XML command parser: regions, element stack, map and list placement, refused markup.
#include "core/ktcmdparser.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

const char kTag[] = "ZRCMND";
const char kTag2[] = "ZRCMD";

// Element and attribute names are compared without their namespace prefix: "SOAP-ENV:Body" becomes
// "Body". The result points into the argument, so it lives no longer than that.
const char* stripPrefix(const char* name) {
    const char* colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

bool isFaultName(const char* name) {
    return strcmp(name, "XJError") == 0 || strcmp(name, "MiskeltError") == 0;
}

// rest is what follows the method name. An empty rest counts, so the bare method name is accepted
// too.
bool isResponseWord(const char* rest) {
    return *rest == 0 || zrstrcasecmp(rest, "response") == 0 || zrstrcasecmp(rest, "result") == 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void onDocStart(zrxmlparser_s*, void* user) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "DOCUMENT-START");
    (void)user;
}
void onDocEnd(zrxmlparser_s*, void* user) {
    zrlog__print(kTag, ZRLOG_VERBOSE4, "DOCUMENT-END");
    (void)user;
}
void onStart(zrxmlparser_s*, const char* name, const char** attributes, void* user) {
    static_cast<KTCommandParserCore*>(user)->onStartElement(name, attributes);
}
void onEnd(zrxmlparser_s*, const char* name, void* user) {
    static_cast<KTCommandParserCore*>(user)->onEndElement(name);
}
void onText(zrxmlparser_s*, const char* text, size_t length, void* user) {
    static_cast<KTCommandParserCore*>(user)->onCharacters(text, length);
}
// The order must match the members of zrxmlcallbacks_s. feed passes the parser itself as user,
// which the casts above rely on.
const zrxmlcallbacks_s kCallbacks = {onDocStart, onDocEnd, onStart, onEnd, onText};

// -6 when the bytes hold markup the parser refuses: "<!" other than a comment whose first ">"
// closes it. An incomplete "<!" at the end waits for more bytes (the tokenizer keeps it too).
int checkMarkup(const char* bytes, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (bytes[i] != '<' || bytes[i + 1] != '!') continue;
        if (i + 4 > n) return 0;
        if (memcmp(bytes + i, "<!--", 4) != 0) return ZR_EINVAL;
        const void* gt = memchr(bytes + i + 4, '>', n - i - 4);
        if (!gt) return 0;
        const size_t at = size_t(static_cast<const char*>(gt) - bytes);
        // The shortest accepted comment is "<!---->", whose ">" sits at i + 6; "<!-->" and
        // "<!--->" would reuse the opening dashes. "<!-- a > b -->" is refused, because its first
        // ">" has no "--" in front.
        if (at < i + 6 || bytes[at - 1] != '-' || bytes[at - 2] != '-') return ZR_EINVAL;
        // Continues behind the comment, so a "<!" inside its text is not judged as markup of its
        // own.
        i = at;
    }
    return 0;
}

}  // namespace

KTCommandParserCore::KTCommandParserCore() {
    memset(stack_, 0, sizeof(stack_));
    method_[0] = 0;
    zrxml__parserInit(&xml_);
}

// Ends a parse that is still running, so the result reference and the open elements are released
// even when the caller never called end.
KTCommandParserCore::~KTCommandParserCore() {
    if (running_) end();
}

void KTCommandParserCore::setTraceLevels(int elementLevel, int valueLevel) {
    elementLevel_ = elementLevel;
    valueLevel_ = valueLevel;
}

// A parser can be used again after end: tokenizer state, regions, error and depth are reset here,
// while the trace levels stay. A method name is cut to 127 bytes, and an empty one means the same
// as null.
int KTCommandParserCore::initParser(const char* method, KTMap* result, const KTSoapType_s* hints,
                                    const KTCommandParserDataFilter_s* filter) {
    if (running_) return ZR_EBADSTATE;
    if (!result) return ZR_EINVAL;
    zrxml__parserInit(&xml_);
    result->upref();
    result_ = result;
    hints_ = hints;
    filter_ = filter;
    methodLength_ = 0;
    method_[0] = 0;
    if (method) {
        methodLength_ = strnlen(method, KTCMDPARSER_METHOD_MAX);
        memcpy(method_, method, methodLength_);
        method_[methodLength_] = 0;
    }
    running_ = true;
    // Without a method name the whole document counts as the response, so onStartElement stores
    // from the first element on and does not look for fault names.
    inResponse_ = methodLength_ == 0;
    inFault_ = sawFault_ = done_ = false;
    error_ = 0;
    depth_ = 0;
    return 0;
}

// Keeps the first error only. The handlers return nothing to the tokenizer, so they leave their
// code in error_; later element and text handlers then return at once, and feedWith hands the code
// to the caller.
void KTCommandParserCore::fail(int code, const char* why) {
    if (!error_) {
        zrlog__print(kTag, ZRLOG_WARNING, "XML refused: %s", why);
        error_ = code;
    }
}

bool KTCommandParserCore::matchesResponse(const char* name) const {
    if (methodLength_ == 0)
        return zrstrcasecmp(name, "response") == 0 || zrstrcasecmp(name, "result") == 0;
    // For method "GetItem", "GetItem" and "GetItemRESULT" match; "getItemResult" fails the
    // case-sensitive first part, and "GetItems" leaves the rest "s". Equality in strncmp also
    // proves that name is at least methodLength_ long, so the offset stays inside it.
    return strncmp(name, method_, methodLength_) == 0 && isResponseWord(name + methodLength_);
}

// A hint table replaces the built-in names altogether: with hints, "messages" is a list only when
// the table says so. how receives a log format for one int and two strings, which giveMap must
// supply.
bool KTCommandParserCore::isListElement(const char* name, const char** how) const {
    if (hints_) {
        for (const KTSoapType_s* h = hints_; h->name; ++h) {
            if (h->isList == 1 && strcmp(h->name, name) == 0) {
                *how = "  -- SPECIAL LIST-CONVERT: %d %s {%s}";
                return true;
            }
        }
        return false;
    }
    *how = "  -- SPECIAL LIST-CONVERT: %d %s [%s]";
    return strcmp(name, "messages") == 0 || strcmp(name, "features") == 0;
}

// The map that holds element `index`'s own entry: the result map at depth 1, else the parent's
// map (null when the parent keeps a list instead).
KTMap* KTCommandParserCore::entryMapOf(int index) {
    if (index == 0) return result_;
    Element& parent = stack_[index - 1];
    return parent.list ? nullptr : parent.map;
}

// The parent at parentIndex turns into a list holding its earlier child value; its entry in the
// map above becomes that list and its own map goes.
int KTCommandParserCore::convertParentToList(int parentIndex, unsigned oldTag, void* oldValue) {
    // Called when an entry name is already taken in the parent's map. The earlier value goes into
    // the list first and the caller appends the new one, which keeps document order. The stack
    // entry changes only after the list is filled, so ZR_ENOMEM leaves the parent with its map.
    Element& parent = stack_[parentIndex];
    KTRef<KTListIterator> list(new (std::nothrow) KTListIterator(nullptr, KTTYPE_IID_IKTOBJ,
                                                                 KTLISTITER_OWNLIST, parent.name));
    if (!list) return ZR_ENOMEM;
    if (oldTag == KTTYPE_STRING) {
        // The text gets an object of its own, so the list does not depend on the parent's map,
        // which is dropped below.
        KTRef<KTStrHeap> s(new (std::nothrow) KTStrHeap(static_cast<const char*>(oldValue)));
        if (!s || list->append(static_cast<IKTStr*>(s.get())) != 0) return ZR_ENOMEM;
    } else if (oldValue) {
        if (list->append(static_cast<IKTObj*>(oldValue)) != 0) return ZR_ENOMEM;
    }
    if (KTMap* holder = entryMapOf(parentIndex)) {
        unsigned tag = KTTYPE_ANY;
        if (holder->get(parent.name, &tag, nullptr) == 0 && tag == KTTYPE_STRING) {
            zrlog__print(kTag2, ZRLOG_WARNING,
                         "\n\nFound Primitive at %d: %s, Is this bad XML?\n\n\n", parentIndex + 1,
                         parent.name);
        } else {
            holder->setAtKey(parent.name, KTTYPE_IID_IKTITER, static_cast<IKTIter*>(list.get()), 0);
        }
    }
    if (parent.map) parent.map->dnref();
    parent.map = nullptr;
    // The list's reference passes to the stack entry; popElement drops it.
    parent.list = list.release();
    return 0;
}

// Makes a container of the element at index. onStartElement calls it only when a first child
// starts, since until then the element may turn out to be a plain text. The stack entry keeps the
// new map's reference, and the map is also entered in the result map, the parent's list or the
// parent's map.
int KTCommandParserCore::giveMap(int index) {
    Element& e = stack_[index];
    KTMap* map = KTMap__new(e.name, 256, 1024, nullptr);
    if (!map) return ZR_ENOMEM;
    map->setFlags(KTMAP_ORDERED);
    e.map = map;
    int rc = 0;
    if (index == 0) {
        zrlog__print(kTag, elementLevel_, "  -- ADD MAP: %d %s -> %d %s", 1, e.name, 0, "ROOT");
        rc = result_->setAtKey(e.name, KTTYPE_IID_IKTMAP, static_cast<IKTMap*>(map), 0);
    } else {
        Element& parent = stack_[index - 1];
        if (parent.list) {
            zrlog__print(kTag, elementLevel_, "  -- ADD MAP: %d %s -> LIST: %d %s", index + 1,
                         e.name, index, parent.name);
            rc = parent.list->append(static_cast<IKTMap*>(map));
        } else if (parent.map) {
            unsigned tag = KTTYPE_ANY;
            void* old = nullptr;
            if (parent.map->get(e.name, &tag, &old) != 0) {
                zrlog__print(kTag, elementLevel_, "  -- ADD MAP: %d %s -> %d %s", index + 1, e.name,
                             index, parent.name);
                rc = parent.map->setAtKey(e.name, KTTYPE_IID_IKTMAP, static_cast<IKTMap*>(map), 0);
            } else if (tag == KTTYPE_IID_IKTMAP) {
                // get handed out a reference on the stored object; held gives it back at the end
                // of this block.
                KTRef<IKTObj> held(static_cast<IKTObj*>(old));
                zrlog__print(kTag, ZRLOG_VERBOSE2, "  -- ADD MAP: %d %s -> LIST-CONVERT: %d %s",
                             index + 1, e.name, index, parent.name);
                // In "<items><item><a>1</a></item><item><a>2</a></item></items>" the second item
                // finds the first one's map under "item": items becomes a list holding that map,
                // and the second map is appended. A third item takes the list branch above.
                rc = convertParentToList(index - 1, tag, old);
                if (rc == 0) rc = stack_[index - 1].list->append(static_cast<IKTMap*>(map));
            } else {
                // Reached, for example, by "<a>hi<b>1</b></a>" below another element: "hi" is
                // already stored under "a" when b starts. The new map is held by the stack entry
                // only, rc stays 0 and the parse goes on.
                if (tag != KTTYPE_STRING && old) static_cast<IKTObj*>(old)->dnref();
                zrlog__print(kTag, ZRLOG_ERROR, "At Key[%s] Not a Map!", e.name);
            }
        }
    }
    const char* how = nullptr;
    // The list exists before the first child is stored, so even a single child lands in it. From
    // here on list takes precedence over map wherever the parent is consulted.
    if (rc == 0 && isListElement(e.name, &how)) {
        zrlog__print(kTag, ZRLOG_VERBOSE2, how, index + 1, e.name, e.name);
        e.list = new (std::nothrow)
            KTListIterator(nullptr, KTTYPE_IID_IKTOBJ, KTLISTITER_OWNLIST, e.name);
        if (!e.list) return ZR_ENOMEM;
        if (KTMap* holder = entryMapOf(index)) {
            zrlog__print(kTag, ZRLOG_VERBOSE2, "  -- LIST-CONV INISDE: %d %s", index + 1, e.name);
            holder->setAtKey(e.name, KTTYPE_IID_IKTITER, static_cast<IKTIter*>(e.list), 0);
        }
    }
    return rc;
}

// Stores a text for the innermost open element, so depth_ must be above zero. HAS_CONTENT is set
// first, which keeps onEndElement from adding an empty value as well.
int KTCommandParserCore::storeForOpen(const char* text) {
    const int index = depth_ - 1;
    Element& e = stack_[index];
    e.flags |= HAS_CONTENT;
    if (index > 0 && stack_[index - 1].list) {
        KTRef<KTStrHeap> s(new (std::nothrow) KTStrHeap(text));
        return s ? stack_[index - 1].list->append(static_cast<IKTStr*>(s.get())) : ZR_ENOMEM;
    }
    if (index == 0) {
        zrlog__print(kTag, ZRLOG_DEBUG, "    -- '%s' -> '%s'", e.name,
                     zrlog__isSecretName(e.name) ? "XXXXXXXXXXXX" : text);
        return result_->setStringAtKey(e.name, text, 0);
    }
    Element& parent = stack_[index - 1];
    if (!parent.map) return 0;
    unsigned tag = KTTYPE_ANY;
    void* old = nullptr;
    if (parent.map->get(e.name, &tag, &old) != 0)
        return parent.map->setStringAtKey(e.name, text, 0);
    // For an object, get returned a reference that held releases on every way out; a text has none
    // to release.
    KTRef<IKTObj> held(tag == KTTYPE_STRING ? nullptr : static_cast<IKTObj*>(old));
    // Repeated texts do not turn a depth 1 element into a list: with r at depth 1,
    // "<r><a>1</a><a>2</a></r>" keeps "1" and drops "2" with a warning. One level deeper the same
    // input gives the list "1", "2".
    if (index - 1 == 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "  -- ADD VALUE: %d %s -> ROOT CAN'T BE LIST", index + 1,
                     e.name);
        return 0;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE2, "  -- ADD VALUE: %d %s -> LIST-CONVERT: %d %s", index + 1,
                 e.name, index, parent.name);
    int rc = convertParentToList(index - 1, tag, old);
    if (rc != 0) return rc;
    KTRef<KTStrHeap> s(new (std::nothrow) KTStrHeap(text));
    return s ? stack_[index - 1].list->append(static_cast<IKTStr*>(s.get())) : ZR_ENOMEM;
}

int KTCommandParserCore::storeText(KTCommandParserCore* parser, const char* text, size_t length) {
    // A filter may pass a slice of a larger buffer; the copy gives storeForOpen a terminated
    // string.
    std::string copy(text, length);
    return parser->storeForOpen(copy.c_str());
}

void KTCommandParserCore::onStartElement(const char* rawName, const char** attributes) {
    if (!running_ || error_ || done_) return;
    const char* name = stripPrefix(rawName);
    zrlog__print(kTag, elementLevel_, "START-ELEMENT: <%s>", name);
    // Outside a region, elements are only watched for a name that opens one. The opening element
    // is not pushed, so its children sit at depth 1 and go straight into the result map.
    if (!inResponse_ && !inFault_) {
        if (isFaultName(name)) {
            inFault_ = sawFault_ = true;
        } else if (methodLength_ > 0 && matchesResponse(name)) {
            inResponse_ = true;
        }
        return;
    }
    if (depth_ >= KTCMDPARSER_MAX_DEPTH) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "WOW That is a deeply nested xml fragment. You will need to increase the "
                     "size of the names array");
        fail(ZR_ENOMEM, "nested too deep");
        return;
    }
    if (depth_ > 0) {
        Element& parent = stack_[depth_ - 1];
        // A child counts as content, so the end tag of a container does not store an empty value.
        parent.flags |= HAS_CONTENT;
        if (!parent.map && !parent.list) {
            if (int rc = giveMap(depth_ - 1); rc != 0) return fail(rc, "out of memory");
        }
    }
    Element& e = stack_[depth_];
    // Null map and list mark an element without children, which the test above relies on for the
    // next level.
    memset(&e, 0, sizeof(e));
    e.name = strdup(name);
    if (!e.name) return fail(ZR_ENOMEM, "out of memory");
    // attributes alternates names and values and ends with a null name. The flag makes
    // onCharacters keep surrounding blanks; the value is compared with its prefix, so another
    // prefix than "xsd" does not count.
    for (int i = 0; attributes && attributes[i]; i += 2) {
        if (strcmp(stripPrefix(attributes[i]), "type") == 0 && attributes[i + 1] &&
            strncmp(attributes[i + 1], "xsd:string", 10) == 0)
            e.flags |= XSD_STRING;
    }
    // Counted only once the name is owned, so a failed strdup leaves nothing for popElement.
    ++depth_;
    zrlog__print(kTag, elementLevel_, "  -- ADD NAME[%d]: %s", depth_, name);
}

void KTCommandParserCore::popElement() {
    Element& e = stack_[depth_ - 1];
    if (e.list) {
        // The result may keep this list; rewinding leaves its cursor at the first entry for the
        // next reader.
        e.list->rewind();
        e.list->dnref();
    }
    if (e.map) e.map->dnref();
    free(e.name);
    memset(&e, 0, sizeof(e));
    --depth_;
}

void KTCommandParserCore::onEndElement(const char* rawName) {
    if (!running_ || error_ || done_) return;
    const char* name = stripPrefix(rawName);
    zrlog__print(kTag, elementLevel_, "END-ELEMENT:   <%s>", name);
    if (depth_ == 0) {
        if (inFault_ && isFaultName(name)) {
            inFault_ = false;
        } else if (inResponse_ && !inFault_ && matchesResponse(name)) {
            // With a method name, closing the region lets a later response or fault element open
            // another one.
            if (methodLength_ > 0) {
                inResponse_ = false;
            } else {
                done_ = true;
            }
        }
        return;
    }
    Element& e = stack_[depth_ - 1];
    if (strcmp(e.name, name) != 0) {
        zrlog__print(kTag, ZRLOG_WARNING, " -- ACK We are in element: <%s> but end tag is <%s>",
                     e.name, name);
        return fail(ZR_EINVAL, "mismatched end tag");
    }
    // "<a></a>" and "<a>  </a>" both get here without content, the second because onCharacters
    // drops blank text. This must precede popElement, as storeForOpen works on the open element.
    if (!(e.flags & HAS_CONTENT)) {
        zrlog__print(kTag, elementLevel_, "  -- ADD EMPTY VALUE");
        if (int rc = storeForOpen(""); rc != 0) return fail(rc, "out of memory");
    }
    popElement();
    // Without a method name, the end of a response or result element at whatever depth stops the
    // storing. The tokenizer still runs on, so finish can check the end of the document.
    if (!inFault_ && methodLength_ == 0 && matchesResponse(name)) done_ = true;
}

void KTCommandParserCore::onCharacters(const char* text, size_t length) {
    if (!running_ || error_ || done_ || depth_ == 0) return;
    if (!inResponse_ && !inFault_) return;
    const Element& e = stack_[depth_ - 1];
    // Trimming comes before unescaping, so a blank written as "&#32;" is kept while plain
    // indentation goes.
    if (!(e.flags & XSD_STRING)) {
        while (length > 0 && isBlank(text[0])) {
            ++text;
            --length;
        }
        while (length > 0 && isBlank(text[length - 1])) --length;
    }
    if (length == 0) return;
    if (!KTCommandParser__referencesAreKnown(text, length))
        return fail(ZR_EINVAL, "unknown entity reference");
    std::string copy(text, length);
    copy.push_back(0);
    size_t n = length;
    zrxml__unescape(copy.data(), &n);
    zrlog__print(kTag, elementLevel_, "CHARACTERS:      '%s'",
                 zrlog__isSecretName(e.name) ? "XXXXXXXXXXXX" : copy.c_str());
    int rc = filter_ && filter_->callback
                 ? filter_->callback(this, copy.c_str(), n, storeText, filter_->context)
                 : storeText(this, copy.c_str(), n);
    // Only a negative answer from the filter or the store counts as a failure.
    if (rc < 0) fail(rc, "text not stored");
}

bool KTCommandParser__referencesAreKnown(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '&') continue;
        const char* p = text + i + 1;
        const size_t left = length - i - 1;
        static const char* const kNamed[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
        bool ok = false;
        for (const char* n : kNamed) {
            if (left >= strlen(n) && memcmp(p, n, strlen(n)) == 0) ok = true;
        }
        // The shortest form is "#1;", hence three characters. For "&#x41;" j starts at 2, stops at
        // 4 on the ";" and passes; "&#x;" has no digit and fails. The bound of 12 allows 11
        // decimal or 10 hexadecimal digits; the number itself is not checked.
        if (!ok && left >= 3 && p[0] == '#') {
            size_t j = 1;
            const bool hex = p[1] == 'x' || p[1] == 'X';
            if (hex) ++j;
            const size_t start = j;
            while (j < left && j < 12 &&
                   (hex ? isxdigit(static_cast<unsigned char>(p[j]))
                        : isdigit(static_cast<unsigned char>(p[j]))))
                ++j;
            ok = j > start && j < left && p[j] == ';';
        }
        if (!ok) return false;
    }
    return true;
}

int KTCommandParserCore::feedWith(char* bytes, size_t* pending, const zrxmlcallbacks_s* callbacks,
                                  void* user) {
    if (!running_ || !pending || (*pending > 0 && !bytes)) return ZR_EBADSTATE;
    if (error_) return error_;
    // The whole buffer is checked before tokenizing, so elements in front of refused markup in the
    // same buffer are not handled either.
    if (checkMarkup(bytes, *pending) != 0) {
        fail(ZR_EINVAL, "markup declaration, CDATA section or malformed comment");
        return error_;
    }
    size_t consumed = *pending;
    int rc = zrxml__parse(&xml_, bytes, &consumed, callbacks, user);
    if (rc != 0) {
        fail(rc, "not XML");
        return error_;
    }
    // An incomplete tail moves to the front, where the caller can append the next bytes. The
    // ranges may overlap, hence memmove.
    const size_t rest = *pending - consumed;
    if (consumed > 0 && rest > 0) memmove(bytes, bytes + consumed, rest);
    *pending = rest;
    // Handlers report through error_, so a 0 from the tokenizer alone does not mean success.
    return error_;
}

int KTCommandParserCore::feed(char* bytes, size_t* pending) {
    return feedWith(bytes, pending, &kCallbacks, this);
}

int KTCommandParserCore::finish() {
    if (error_) return error_;
    if (!xml_.ended) {
        fail(ZR_EINVAL, "document not closed");
        return error_;
    }
    return 0;
}

// Calls itself for values that answer as a map; other objects get only their tag and pointer.
// Levels 0 to 8 are logged with three blanks each, so level 8 uses 24 of the 32 prefix bytes.
void KTCommandParserCore::dumpMap(IKTMap* map, int level) {
    if (level > 8) return;
    char prefix[32];
    const int indent = level * 3 < 30 ? level * 3 : 30;
    memset(prefix, ' ', size_t(indent));
    prefix[indent] = 0;
    KTRef<IKTIter> keys;
    if (map->newIterator(keys.put()) != 0 || !keys) return;
    for (;;) {
        unsigned tag = KTTYPE_STRING;
        void* key = nullptr;
        if (keys->getNext(&tag, &key) != 0) break;
        const char* k = static_cast<const char*>(key);
        unsigned kt = KTTYPE_ANY;
        void* v = nullptr;
        if (map->get(k, &kt, &v) != 0) continue;
        if (kt == KTTYPE_STRING) {
            if (zrlog__isSecretName(k)) {
                zrlog__print(kTag, valueLevel_, "%s  -- [%s] -> XXXXXXXXXXXX", prefix, k);
            } else {
                zrlog__print(kTag, valueLevel_, "%s  -- [%s] -> [%s]", prefix, k,
                             v ? static_cast<const char*>(v) : "");
            }
            continue;
        }
        if (!KTTYPE__isObject(kt)) {
            zrlog__print(kTag, valueLevel_, "%s  -- [%s] -> {0x%x}", prefix, k, kt);
            continue;
        }
        KTRef<IKTObj> held(static_cast<IKTObj*>(v));
        if (!v) {
            zrlog__print(kTag, valueLevel_, "%s  -- [%s] -> NULL", prefix, k);
            continue;
        }
        zrlog__print(kTag, valueLevel_, "%s  -- [%s] -> {0x%x} %p", prefix, k, kt, v);
        KTRef<IKTMap> child;
        if (child.query(held.get(), KTTYPE_IID_IKTMAP) == 0) dumpMap(child.get(), level + 1);
    }
}

// Also cleans up after a failed or truncated parse by popping the elements still open. error_ and
// sawFault_ are left alone, so getError and isFault still answer afterwards.
int KTCommandParserCore::end() {
    if (!running_) return 0;
    zrlog__print(kTag, valueLevel_, "Full Response Arguments (MAP-MODE):");
    // Must run before the release below, which may drop the last reference; the level tests spare
    // the walk when nothing would be logged.
    if (zrlog__getLevel() >= 16 && zrlog__wanted(valueLevel_) && result_) dumpMap(result_, 0);
    while (depth_ > 0) popElement();
    if (result_) result_->dnref();
    result_ = nullptr;
    running_ = false;
    return 0;
}
