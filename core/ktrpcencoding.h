// ktrpcencoding: the RPC response writers: RPC values (maps, lists, records, argument values,
//   string objects) as JSON and as SOAP-shaped XML, and the text escapes they use.
// Threads: no state; values are read on the caller's thread and must stay still meanwhile.
// Ownership: writers append to the caller's string; they drop every reference they fetch.
// Errors: none; unknown objects are written as "___OPAQUE___", failing argument values as
//   "___AVERROR___", unsupported record fields as "___UNSUPPORTED_TYPE___", and values nested
//   deeper than KTRPCENC_MAX_DEPTH (a map may hold itself) are left out (logged).
// Why our own escapes: every output must parse whatever bytes a value holds: JSON escapes every
//   control character, XML drops characters XML 1.0 cannot hold, and invalid UTF-8 becomes
//   U+FFFD in both, so that a file name with a tab or a stray byte never breaks a listing.
#pragma once

#include <cstdint>
#include <string>

#include "core/ktmap.h"

enum { KTRPCENC_MAX_DEPTH = 32 };

// A JSON string (quoted), or null for a null text.
void KTRPCJSON__writeString(std::string* out, const char* text);
// Whom an answer is written for (core/ktrpcserver.h): every writer below takes it as `reader`
// (borrowed for the call; null: nobody in particular) and hands it to the records it writes
// (IKTRPCPath::getReader, IKTRPCSerializable::getRPCFieldTexts). A value written inside another
// answer's writing is written for that answer's reader.
struct KTRPCCaller;

// The map as a JSON object ("{}" when its keys cannot be listed).
void KTRPCJSON__writeMap(std::string* out, IKTMap* map, const KTRPCCaller* reader = nullptr);
// Any RPC value object as JSON ("null" for null).
void KTRPCJSON__writeObject(std::string* out, IKTObj* object, const KTRPCCaller* reader = nullptr);

// XML text content (escaped, always valid UTF-8 and XML 1.0 characters).
void KTRPCXML__writeText(std::string* out, const char* text);
// A valid XML element name made from `name` ("item" for none, logged).
std::string KTRPCXML__elementName(const char* name);
// The map's entries as elements.
void KTRPCXML__writeMapContent(std::string* out, IKTMap* map, const KTRPCCaller* reader = nullptr);
