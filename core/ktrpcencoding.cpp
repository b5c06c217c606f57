// JSON and XML writers for RPC values.
#include "core/ktrpcencoding.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// ---- JSON ----------------------------------------------------------------------------------

void jsonObject(std::string* out, IKTObj* object, int level);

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
    for (;;) {
        unsigned kt = KTTYPE_ANY;
        void* value = nullptr;
        if (iter->getNext(&kt, &value) != 0) break;
        KTRef<IKTObj> held(KTTYPE__isObject(kt) ? static_cast<IKTObj*>(value) : nullptr);
        std::string item;
        if (kt == KTTYPE_STRING) {
            KTRPCJSON__writeString(&item, static_cast<const char*>(value));
        } else if (KTTYPE__isObject(kt)) {
            jsonObject(&item, held.get(), level + 1);
        }
        if (item.empty()) continue;
        if (!first) *out += ",";
        first = false;
        *out += item;
    }
    *out += "]";
}

void jsonRecord(std::string* out, IKTRPCSerializable* record, int level) {
    *out += "{";
    KTRef<KTPKTConvRPCPath> path(new (std::nothrow) KTPKTConvRPCPath(record, nullptr));
    const KTRPCField* fields = record->getRPCFields(path.get());
    bool first = true;
    for (int i = 0; fields && fields[i].name; ++i) {
        std::string member;
        KTRPCJSON__writeString(&member, fields[i].name);
        member += ":";
        const unsigned kt = fields[i].kttype;
        if (kt == KTTYPE_STRING) {
            std::string text;
            if (!KTRPCSerializable__fieldText(record, i, &text)) continue;
            KTRPCJSON__writeString(&member, text.c_str());
        } else if (!KTTYPE__isObject(kt)) {
            member += "\"___UNSUPPORTED_TYPE___\"";
        } else {
            unsigned tag = kt;
            void* value = nullptr;
            if (record->getRPCObjectField(i, &tag, &value) != 0) continue;
            KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
            const size_t before = member.size();
            if (tag == KTTYPE_STRING) {
                KTRPCJSON__writeString(&member, static_cast<const char*>(value));
            } else {
                jsonObject(&member, held.get(), level + 1);
            }
            if (member.size() == before) continue;
        }
        if (!first) *out += ",";
        first = false;
        *out += member;
    }
    *out += "}";
}

void jsonObject(std::string* out, IKTObj* object, int level) {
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
        return jsonRecord(out, record.get(), level);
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

void xmlElement(std::string* out, const char* name, IKTObj* object, int level);

void open(std::string* out, const std::string& name) {
    out->push_back('<');
    out->append(name);
    out->push_back('>');
}
void close(std::string* out, const std::string& name) {
    out->append("</", 2);
    out->append(name);
    out->push_back('>');
}

void xmlMapContent(std::string* out, IKTMap* map, int level) {
    if (tooDeep(level)) return;
    KTMap__forEach(map, [&](const char* key, unsigned kt, void* value) {
        if (kt == KTTYPE_STRING) {
            const std::string name = KTRPCXML__elementName(key);
            open(out, name);
            KTRPCXML__writeText(out, static_cast<const char*>(value));
            close(out, name);
        } else if (KTTYPE__isObject(kt)) {
            xmlElement(out, key, static_cast<IKTObj*>(value), level + 1);
        }
    });
}

// The tags of a record's text field at `index` of its table, made once per thread for each name:
// the records of a listing share one table, and each would otherwise work the same names out
// again. A name that changes at an index is worked out anew.
struct TextFieldTags {
    std::string field;  // the name the record gives
    std::string open;   // <element xsi:type="xsd:string">
    std::string close;  // </element>
};

const TextFieldTags& textFieldTags(int index, const char* field) {
    thread_local std::vector<TextFieldTags> cache;
    if (size_t(index) >= cache.size()) cache.resize(size_t(index) + 1);
    TextFieldTags& tags = cache[size_t(index)];
    // An empty name is worked out each time, so that each record logs it as before.
    if (!*field || strcmp(tags.field.c_str(), field) != 0) {
        const std::string name = KTRPCXML__elementName(field);
        tags.field = field;
        tags.open = "<" + name + " xsi:type=\"xsd:string\">";
        tags.close = "</" + name + ">";
    }
    return tags;
}

void xmlRecordFields(std::string* out, IKTRPCSerializable* record, int level) {
    KTRef<KTPKTConvRPCPath> path(new (std::nothrow) KTPKTConvRPCPath(record, nullptr));
    const KTRPCField* fields = record->getRPCFields(path.get());
    for (int i = 0; fields && fields[i].name; ++i) {
        const unsigned kt = fields[i].kttype;
        if (kt == KTTYPE_STRING) {
            const TextFieldTags& tags = textFieldTags(i, fields[i].name);
            out->append(tags.open);
            // Kept apart: the record's text might write records of its own on this thread.
            const std::string close = tags.close;
            // Most texts fit the stack: the record writes them there, and no string is made.
            char small[512];
            const int n = record->getRPCFieldText(i, small, int(sizeof small));
            if (n > 0 && n < int(sizeof small)) {
                KTRPCXML__writeText(out, small);
            } else if (n > 0) {
                std::string text;
                if (KTRPCSerializable__fieldText(record, i, &text))
                    KTRPCXML__writeText(out, text.c_str());
            }
            out->append(close);
            continue;
        }
        const std::string name = KTRPCXML__elementName(fields[i].name);
        if (!KTTYPE__isObject(kt)) {
            open(out, name);
            *out += "___UNSUPPORTED_TYPE___";
            close(out, name);
        } else {
            unsigned tag = kt;
            void* value = nullptr;
            if (record->getRPCObjectField(i, &tag, &value) != 0) continue;
            if (tag == KTTYPE_STRING) {
                open(out, name);
                KTRPCXML__writeText(out, static_cast<const char*>(value));
                close(out, name);
                continue;
            }
            KTRef<IKTObj> held(KTTYPE__isObject(tag) ? static_cast<IKTObj*>(value) : nullptr);
            xmlElement(out, fields[i].name, held.get(), level + 1);
        }
    }
}

void xmlElement(std::string* out, const char* givenName, IKTObj* object, int level) {
    if (tooDeep(level)) return;
    std::string name = givenName ? KTRPCXML__elementName(givenName) : std::string();
    if (!object) {
        *out += "<" + (name.empty() ? KTRPCXML__elementName(nullptr) : name) + "/>";
        return;
    }
    KTRef<IKTRPCSerializable> record;
    if (record.query(object, KTTYPE_IID_IKTRPCSERIALIZABLE) == 0) {
        if (name.empty()) name = KTRPCXML__elementName(record->getRPCTypeName());
        open(out, name);
        xmlRecordFields(out, record.get(), level);
        close(out, name);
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
        open(out, name);
        if (arg->getRPCArgumentValue(&tag, &value) != 0) {
            *out += "___AVERROR___";
        } else if (tag == KTTYPE_STRING) {
            KTRPCXML__writeText(out, static_cast<const char*>(value));
        } else if (KTTYPE__isObject(tag)) {
            KTRef<IKTObj> held(static_cast<IKTObj*>(value));
            xmlElement(out, nullptr, held.get(), level + 1);
        }
        close(out, name);
        return;
    }
    KTRef<IKTMap> map;
    if (map.query(object, KTTYPE_IID_IKTMAP) == 0) {
        open(out, name);
        xmlMapContent(out, map.get(), level + 1);
        close(out, name);
        return;
    }
    KTRef<IKTIter> iter;
    if (iter.query(object, KTTYPE_IID_IKTITER) == 0) {
        const char* listName = nullptr;
        KTRef<IKTNamedArgument> listNamed;
        if (listNamed.query(object, KTTYPE_IID_IKTNAMEDARGUMENT) == 0)
            listName = listNamed->getName();
        open(out, name);
        for (;;) {
            unsigned kt = KTTYPE_ANY;
            void* value = nullptr;
            if (iter->getNext(&kt, &value) != 0) break;
            if (kt == KTTYPE_STRING) {
                if (listName) {
                    const std::string itemName = KTRPCXML__elementName(listName);
                    open(out, itemName);
                    KTRPCXML__writeText(out, static_cast<const char*>(value));
                    close(out, itemName);
                } else {
                    KTRPCXML__writeText(out, static_cast<const char*>(value));
                }
            } else if (KTTYPE__isObject(kt)) {
                KTRef<IKTObj> held(static_cast<IKTObj*>(value));
                xmlElement(out, listName, held.get(), level + 1);
            }
        }
        close(out, name);
        return;
    }
    KTRef<IKTStr> str;
    open(out, name);
    if (str.query(object, KTTYPE_IID_IKTSTR) == 0) {
        KTRPCXML__writeText(out, str->getString());
    } else {
        *out += "___OPAQUE___";
    }
    close(out, name);
}

bool isNameStart(uint32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || cp >= 0xC0;
}
bool isNameChar(uint32_t cp) {
    return isNameStart(cp) || (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == 0xB7;
}

}  // namespace

void KTRPCJSON__writeString(std::string* out, const char* text) {
    if (!text) {
        *out += "null";
        return;
    }
    *out += '"';
    forEachChar(text, [out](uint32_t cp, const char* bytes, size_t len) {
        switch (cp) {
            case '"':
                *out += "\\\"";
                return;
            case '\\':
                *out += "\\\\";
                return;
            case '\n':
                *out += "\\n";
                return;
            case '\r':
                *out += "\\r";
                return;
            case '\t':
                *out += "\\t";
                return;
            case '\b':
                *out += "\\b";
                return;
            case '\f':
                *out += "\\f";
                return;
            default:
                break;
        }
        if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", unsigned(cp));
            *out += esc;
            return;
        }
        out->append(bytes, len);
    });
    *out += '"';
}

void KTRPCJSON__writeMap(std::string* out, IKTMap* map) {
    if (!map) {
        *out += "{}";
        return;
    }
    jsonMap(out, map, 1);
}

void KTRPCJSON__writeObject(std::string* out, IKTObj* object) {
    jsonObject(out, object, 1);
}

void KTRPCXML__writeText(std::string* out, const char* text) {
    if (!text) return;
    // Printable ASCII that needs no escape goes out in runs; each other character on its own, and
    // the next run after it: a document carried as text (a DIDL-Lite Result) is mostly runs
    // between its markup characters.
    auto plain = [](unsigned char c) {
        return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
    };
    const char* end = text + strlen(text);
    while (text < end) {
        const char* run = text;
        while (plain(static_cast<unsigned char>(*run))) ++run;
        out->append(text, size_t(run - text));
        if (run == end) return;
        uint32_t cp = 0;
        const int len = zrutf8__decodeChar(run, int64_t(end - run), &cp);
        text = run + (len > 0 ? len : 1);
        if (len <= 0) {
            *out += "\xEF\xBF\xBD";
            continue;
        }
        switch (cp) {
            case '&':
                *out += "&amp;";
                continue;
            case '<':
                *out += "&lt;";
                continue;
            case '>':
                *out += "&gt;";
                continue;
            case '"':
                *out += "&quot;";
                continue;
            case '\'':
                *out += "&#x27;";
                continue;
            case '\r':
                *out += "&#13;";
                continue;
            case '\t':
            case '\n':
                out->append(run, size_t(len));
                continue;
            default:
                break;
        }
        // XML 1.0 cannot carry other control characters or U+FFFE/U+FFFF.
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
            *out += "\xEF\xBF\xBD";
            continue;
        }
        out->append(run, size_t(len));
    }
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

void KTRPCXML__writeMapContent(std::string* out, IKTMap* map) {
    if (map) xmlMapContent(out, map, 1);
}
