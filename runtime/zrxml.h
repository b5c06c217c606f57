// zrxml: XML escaping for the documents the system writes, reference replacement for received
//   text, and a small event-driven tokenizer (element start, element end, text) that works in
//   place on a buffer and can be fed a document in pieces.
// Threads: reentrant; a parser state belongs to one caller at a time; callbacks run on the
//   caller's thread, inside zrxml__parse.
// Ownership: names, attributes and texts handed to callbacks point into the input buffer and are
//   valid only during the callback. zrxml__parseStream frees the buffer it allocated itself.
// Errors: escaping answers -1 (ZR_EUNSPEC) for a null text or a full buffer; the tokenizer answers
//   -16 (ZR_EUNSUPP) (ZR_EUNSUPP) for input that does not start with an element and -12 (ZR_ENOSPC)
//   when one tag or text run does not fit the stream buffer.
// Why the tokenizer never consumes a partial tag or text run: a document split at any byte then
//   produces exactly the callbacks of the whole document.
#pragma once

#include <cstddef>

enum {
    ZRXML_NAME_MAX = 49,         // characters of the root element's name kept in the state
    ZRXML_ATTRIBUTES_MAX = 49,   // attributes reported per element; further ones are dropped
    ZRXML_STREAM_BUFFER = 4096,  // bytes of the buffer zrxml__parseStream allocates
};

struct zrxmlparser_s {
    int rootSeen;  // set at the root's start tag
    char rootName[ZRXML_NAME_MAX + 1];
    int callerBuffer;  // when set, zrxml__parseStream uses buffer/bufferSize
    char* buffer;
    size_t bufferSize;
    size_t held;  // bytes held in buffer by zrxml__parseStream
    int depth;    // open elements; the document ends when it returns to 0
    int ended;    // the root's end tag was seen; nothing more is read
};

struct zrxmlcallbacks_s {
    void (*documentStart)(zrxmlparser_s* parser, void* user);
    void (*documentEnd)(zrxmlparser_s* parser, void* user);
    // attributes: name, value, name, value, ..., null. A valueless attribute has "" as value.
    void (*elementStart)(zrxmlparser_s* parser, const char* name, const char** attributes,
                         void* user);
    void (*elementEnd)(zrxmlparser_s* parser, const char* name, void* user);
    // Raw text between tags (white space included, references not replaced), terminated.
    void (*text)(zrxmlparser_s* parser, const char* text, size_t length, void* user);
};

// Receives escaped output; a negative result stops the escaping and is passed back.
typedef int (*zrxml_writer_fn)(void* context, const char* bytes, size_t length);
// Fills up to room bytes: answers the count, 0 at the end, negative on error.
typedef int (*zrxml_reader_fn)(void* context, char* buffer, size_t room);

// Text mode: & < > " ' become &amp; &lt; &gt; &quot; &#x27;; LF, CR, 0x20-0x7F and bytes from
// 0x80 pass; other control bytes (tab included) become '_'. Each byte or entity goes to the
// writer as its own piece. 0, -1 (ZR_EUNSPEC) for a null text, or the writer's negative result.
int zrxml__escapeTo(const char* text, zrxml_writer_fn writer, void* context);
// Name mode: as text mode, and blank and tab become '_'.
int zrxml__escapeNameTo(const char* text, zrxml_writer_fn writer, void* context);
// Into out with a terminator: the length written, or -1 (ZR_EUNSPEC) for a null text or when it
// does not fit (out then holds a terminated partial text if room >= 1).
int zrxml__escape(const char* text, char* out, size_t room);
int zrxml__escapeName(const char* text, char* out, size_t room);

// Replaces &amp; &apos; &quot; &lt; &gt; and numeric references (&#N; &#xH;, as UTF-8, up to
// U+10FFFF; 0, surrogates and larger numbers become U+FFFD) in place over *length bytes; other
// references are removed and logged; a reference cut off by the end is dropped. Terminates the text
// and updates *length. 0, or -1 (ZR_EUNSPEC) when a blank, tab, CR or LF comes before a reference's
// ';' (replacement stops there; the rest of the text is kept unchanged).
// Requires: buffer has room for *length + 1 bytes.
int zrxml__unescape(char* buffer, size_t* length);

// Zeroes the state. 0.
int zrxml__parserInit(zrxmlparser_s* parser);

// Tokenizes the *length bytes held in input (modified in place) and sets *length to the bytes
// consumed: the caller keeps the rest and calls again with it followed by more input. Stops after
// the root element's end tag; later calls consume nothing. 0, or -16 (ZR_EUNSUPP) for input that
// does not start with an element. Callbacks may be null.
int zrxml__parse(zrxmlparser_s* parser, char* input, size_t* length,
                 const zrxmlcallbacks_s* callbacks, void* user);

// Reads the document through reader and tokenizes it, using parser->buffer when callerBuffer is set
// (-1 (ZR_EUNSPEC) when that buffer is missing), else a 4096-byte buffer of its own. Answers the
// last zrxml__parse result, the reader's negative result, or -12 (ZR_ENOSPC) when a single tag or
// text run does not fit the buffer.
int zrxml__parseStream(zrxmlparser_s* parser, zrxml_reader_fn reader, void* readerContext,
                       const zrxmlcallbacks_s* callbacks, void* user);
