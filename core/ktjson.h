// ktjson: the JSON reader: objects become KTMaps (insertion order), arrays list iterators of
//   objects, and every scalar (string, number, true, false, null) a text. A byte-driven state
//   machine that may stop inside a token and resume when more input arrives.
// Threads: a parser belongs to one caller at a time.
// Ownership: the parse functions hand out the top map with a new reference; a parser holds the
//   partial result until it is destroyed or the result is taken.
// Errors: -2 (ZR_EAGAIN) the input ends inside a token or string (feed: more input wanted), -6
//   (ZR_EINVAL) an unexpected character or a malformed escape, -19 (ZR_ENOMEM) nested deeper than
//   32 levels, -5 (ZR_EBADSTATE) more than white space after the top object, -12 (ZR_ENOSPC) a
//   single token too long for parseStream's buffer.
// Why bounded: the level stack is a fixed array of KTJSON_MAX_LEVELS, so hostile nesting is
//   refused instead of growing the stack; parseStream's buffer stops doubling below 4 MiB.
#pragma once

#include <cstdint>

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktstream.h"

enum {
    KTJSON_MAX_LEVELS = 32,  // the top object and every open object, array, key or scalar
    KTJSON_STREAM_BUFFER = 4096,
    KTJSON_STREAM_BUFFER_LIMIT = 4194304,
};

enum KTJSONState_e {
    KTJSON_TOP = 0,
    KTJSON_MAPSTART = 1,
    KTJSON_MAPKEY = 2,
    KTJSON_MAPKEYSEP = 3,
    KTJSON_MAPVAL = 4,
    KTJSON_MAPSEP = 5,
    KTJSON_ARRAYSTART = 6,
    KTJSON_ARRAYVAL = 7,
    KTJSON_ARRAYSEP = 8,
    KTJSON_TOKEN = 9,
    KTJSON_TOKENVAL = 10,
    KTJSON_QSTRING = 11,
    KTJSON_FINISHED = 12,
};

class KTJSONParser {
  public:
    KTJSONParser();
    ~KTJSONParser();
    KTJSONParser(const KTJSONParser&) = delete;
    KTJSONParser& operator=(const KTJSONParser&) = delete;

    // Runs the state machine over *count bytes. On return *count holds the bytes not consumed (the
    // start of an unfinished token), moved to the front of the buffer: call again with them
    // followed by more input. 0, -2 (ZR_EAGAIN) (ended inside a token), or a failure code (the
    // parser is then spent and every later call answers that code).
    int feed(char* bytes, int* count);
    // Closes the innermost level and hands its value to the level above. 0, or -5 (ZR_EBADSTATE)
    // when no level is open.
    int popState();
    // True once the top object has been closed.
    bool isFinished() const { return levels_[0].state == KTJSON_FINISHED && depth_ == 0; }
    // The top map (new reference) or null when no "{" was read; the parser keeps its own.
    KTMap* getMap();

    // The text of a state value ("UNKNOWN" for others).
    static const char* stateName(int state);

  private:
    struct Level {
        int state;
        unsigned kttype;  // KTTYPE_IID_IKTMAP, KTTYPE_IID_IKTITER or KTTYPE_STRING
        bool isKey;
        KTMap* map;            // referenced
        KTListIterator* list;  // referenced
        char* text;            // a scalar's text, in allocator_
        char* key;             // a map's pending key, in allocator_
    };

    int step(char* bytes, int count, int* consumed);
    int push(int state, unsigned kttype, char c, int64_t offset);
    int fail(int rc, const char* what, char c, int64_t offset);
    int finishToken(char* bytes, int start, int end, bool quoted);

    Level levels_[KTJSON_MAX_LEVELS];
    int depth_ = -1;  // index of the innermost open level; -1 before the top "{"
    char quote_ = 0;
    int failed_ = 0;
    int64_t offset_ = 0;  // bytes consumed by earlier calls
    KTMap* top_ = nullptr;
    KTStringAllocator* allocator_ = nullptr;
};

// Parses a whole document of `length` bytes (-1: up to the terminator). Answers the bytes
// consumed with the top map in *out (new reference), or a negative code with *out null. A
// document that ends with objects still open is accepted ({"a":"b" gives a = "b").
int KTJSONParser__parseString(KTMap** out, const char* text, int length);
// Reads the stream to its end and parses it: 0 with the map, or the parse's or the stream's
// negative code with *out null.
int KTJSONParser__parseStream(KTMap** out, IKTStream* stream);
