// ktlogdump: writes an object tree (maps, list iterators, strings, nested) into the log, one
//   line per entry, indented three spaces per level; the RPC server logs request arguments and
//   the event bus posted values with it at verbose levels.
// Threads: any thread, under the rules of the objects dumped (maps and iterators have no lock:
//   the caller keeps others away while they are dumped).
// Ownership: the objects are borrowed for the call. A list iterator is read to its end and
//   rewound afterwards.
// Errors: none; nothing is formatted when the level is not wanted.
// Why values are masked here too: the log sink masks "password" and "valtoken", but dumps also
//   carry OAuth secrets; the values of keys naming a password, token or secret show as
//   "XXXXXXXXXXXX" before any sink sees them.
#pragma once

#include "core/ktiter.h"
#include "core/ktmap.h"
#include "core/ktobj.h"

// Maps answering the KTMap class id (entries read directly), list iterators, strings, other
// IKTMap objects (entries through the interface); anything else logs "{UNKNOWN-IKTOBJ}". Trees
// deeper than 32 levels are cut with a "(too deep)" line.
void ktlog__dumpObj(const char* tag, int level, IKTObj* object);
void ktlog__dumpMap(const char* tag, int level, KTMap* map);
void ktlog__dumpIter(const char* tag, int level, KTListIterator* iter);
