// ktcmdparser: the streaming XML reader that turns a SOAP response (RPC client) or the argument
//   part of a SOAP request (RPC server) into a KTMap of texts, maps and lists.
// Threads: a parser belongs to one caller at a time; callbacks run inside feed.
// Ownership: initParser references the result map; end (or destruction) drops it. Maps and
//   lists made during the parse are owned by the result map.
// Errors: feed and finish answer 0, -6 (ZR_EINVAL) for refused markup (document type or entity
//   declarations, CDATA sections, unknown entity references, an end tag that does not close the
//   open element, a document left unclosed), -19 (ZR_ENOMEM) for elements nested deeper than 32
//   levels, -16 (ZR_EUNSUPP) for input that is not XML. After an error the parser stays failed
//   until end.
// Why refuse instead of skip: input comes from peers; a declaration could expand entities and
//   an unclosed document is a truncated answer, and both must not pass as a complete one.
#pragma once

#include <cstddef>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "runtime/zrxml.h"

// Response-shape hint: an element listed with isList 1 holds a list of its children even with
// a single child. Arrays end with a null name.
struct KTSoapType_s {
    const char* name;
    int isList;
};

class KTCommandParserCore;
// Stores a text for the open element (what the parser does without a filter).
typedef int (*KTCommandParserStore_fn)(KTCommandParserCore* parser, const char* text,
                                       size_t length);
// Receives every text before it is stored; it may call store itself.
struct KTCommandParserDataFilter_s {
    int (*callback)(KTCommandParserCore* parser, const char* text, size_t length,
                    KTCommandParserStore_fn store, void* context);
    void* context;
};

enum {
    KTCMDPARSER_MAX_DEPTH = 32,
    KTCMDPARSER_METHOD_MAX = 127,
};

class KTCommandParserCore {
  public:
    KTCommandParserCore();
    ~KTCommandParserCore();
    KTCommandParserCore(const KTCommandParserCore&) = delete;
    KTCommandParserCore& operator=(const KTCommandParserCore&) = delete;

    // Starts a parse into `result` (referenced). With a method name only that method's response
    // element ("<method>", "<method>Response", "<method>Result", case ignored after the name) and
    // fault elements ("XJError", "MiskeltError") are read; without one everything is. hints and
    // filter may be null; both are borrowed for the parse. -5 (ZR_EBADSTATE) while a parse runs.
    int initParser(const char* method, KTMap* result, const KTSoapType_s* hints,
                   const KTCommandParserDataFilter_s* filter);
    // Trace levels of element events (default 19) and values (default 16).
    void setTraceLevels(int elementLevel, int valueLevel);

    // Tokenizes *pending bytes; the unconsumed rest is moved to the front and *pending set to
    // its length. 0 or a failure code (see the header).
    int feed(char* bytes, size_t* pending);
    // The same with the caller's tokenizer callbacks (which forward to the on* handlers): the
    // RPC server's SOAP reader filters envelope elements this way.
    int feedWith(char* bytes, size_t* pending, const zrxmlcallbacks_s* callbacks, void* user);
    // After the last byte: 0 when the document was complete and nothing was refused, else the
    // failure code (-6 (ZR_EINVAL) for an unclosed document).
    int finish();
    // Logs the parsed map (at the value level, "valtoken" masked) and releases the result. 0.
    int end();

    // Element handling, for feedWith's callbacks. Names may carry a prefix (dropped).
    void onStartElement(const char* name, const char** attributes);
    void onEndElement(const char* name);
    void onCharacters(const char* text, size_t length);
    // The store function handed to a data filter.
    static int storeText(KTCommandParserCore* parser, const char* text, size_t length);

    int getError() const { return error_; }
    bool isFault() const { return sawFault_; }

  private:
    struct Element {
        char* name;            // heap copy
        KTMap* map;            // referenced, made when the first child element starts
        KTListIterator* list;  // referenced
        unsigned flags;        // 0x1 has content, 0x2 xsi:type="xsd:string"
    };
    enum { HAS_CONTENT = 0x1, XSD_STRING = 0x2 };

    void fail(int code, const char* why);
    bool isListElement(const char* name, const char** how) const;
    bool matchesResponse(const char* name) const;
    int giveMap(int index);
    KTMap* entryMapOf(int index);
    int convertParentToList(int parentIndex, unsigned oldTag, void* oldValue);
    int storeForOpen(const char* text);
    void popElement();
    void dumpMap(IKTMap* map, int level);

    zrxmlparser_s xml_;
    KTMap* result_ = nullptr;
    const KTSoapType_s* hints_ = nullptr;
    const KTCommandParserDataFilter_s* filter_ = nullptr;
    char method_[KTCMDPARSER_METHOD_MAX + 1];
    size_t methodLength_ = 0;
    bool running_ = false;
    bool inResponse_ = false;
    bool inFault_ = false;
    bool sawFault_ = false;
    bool done_ = false;
    int error_ = 0;
    int elementLevel_ = 19;
    int valueLevel_ = 16;
    Element stack_[KTCMDPARSER_MAX_DEPTH];
    int depth_ = 0;
};

// Whether every reference in the text is one the parser accepts: the five predefined ones and
// numeric ones; a text with any other '&' is refused.
bool KTCommandParser__referencesAreKnown(const char* text, size_t length);
