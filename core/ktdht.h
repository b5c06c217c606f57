// ktdht: canonical names of files and their hashed ids, the short URL-safe ids by which the
//   catalogue names every object that has a path.
// Threads: pure functions; any thread.
// Ownership: the caller owns every buffer.
// Errors: -12 (ZR_ENOSPC) when a buffer is too small (nothing is written then); -1 when the
//   digest cannot be computed.
// Why the hash keeps its own alphabet: ids travel in URLs and file names, and every peer of the
//   system encodes 62 as '_' and 63 as '-' (the reverse of RFC 4648's URL alphabet).
#pragma once

#include <cstddef>

// The canonical name of a file: "FILE:[space][parent]name", "FILE:[parent]name" with a null
// space, "FILE:name" with neither. With a null buffer answers the room needed (terminator
// included: the name's length plus 6, plus each given hash's length plus 2). Answers the
// characters written; -12 when size is below the room needed.
int KTDHT__formatFileCName(char* buffer, size_t size, const char* spaceHash, const char* parentHash,
                           const char* name);

// The hashed id of a canonical name (length -1: up to the terminator): SHA-1 of its bytes in the
// system's base64, 27 characters when unpadded, else 28 ending in '='. With a null buffer answers
// 32. Else size below 32 answers -12; the buffer is zeroed over its size, receives the id, and the
// answer is 32 (the room an id takes, not its length).
int KTDHT__hashCName(const char* text, ptrdiff_t length, char* buffer, size_t size, int unpadded);
