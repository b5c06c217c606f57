// zrutf8norm: the canonical composer applied to file names that arrive from other devices.
// Threads: pure functions over constant tables; any thread.
// Ownership: the caller owns input and output; the tables are static.
// Errors: -6 (ZR_EINVAL) for malformed UTF-8 input (or a bad argument), -12 (ZR_ENOSPC) when the
//   result and its terminator do not fit the room; lookups answer -3 (ZR_ENOENT) when the table has
//   no entry.
// Why not standard NFC: names must compose exactly as the peers that share them do, so the
//   tables are frozen (decompositions as of Unicode 6.0 for U+00C0..U+FB4E without Hangul,
//   combining classes of 53 marks) and composition has no exclusions and no blocking test.
#pragma once

#include <cstddef>
#include <cstdint>

struct zrutf8norm_entry_s {
    uint32_t composed;
    uint32_t first;   // 0 for a one-element decomposition
    uint32_t second;  // the single element of a one-element decomposition
};

struct zrutf8norm_class_s {
    uint32_t codePoint;
    uint32_t combiningClass;
};

// Decomposes every code point fully (first element, then second, recursively; marks are not
// reordered), then composes each run of a starter and the marks after it: the starter absorbs the
// first mark it has a pair with, and the search restarts, until no mark combines. Marks before the
// first starter stay as they are; a run longer than 16 code points composes its first 16 and
// keeps the rest unchanged. The input ends at its length or a zero byte (length -1: at the
// terminator). Answers the output length, written with a terminator; with out null, the length
// the result needs. On -12 (ZR_ENOSPC) the output holds an empty text when room > 0.
int64_t zrutf8__normalize(const char* text, int64_t length, char* out, size_t room);

// The canonical combining class the normaliser uses (0 for a starter).
int zrutf8norm__combiningClass(uint32_t codePoint);
// One table entry: 0 and the decomposition (first 0 for a one-element mapping), or -3 (ZR_ENOENT).
int zrutf8norm__decompose(uint32_t codePoint, uint32_t* first, uint32_t* second);
// The code point the pair composes to: 0, or -3 (ZR_ENOENT) when the table has no such pair.
int zrutf8norm__compose(uint32_t first, uint32_t second, uint32_t* composed);
// The decomposition table in code-point order, and its entry count.
const zrutf8norm_entry_s* zrutf8norm__table(size_t* count);
// The combining-class table in code-point order, and its entry count.
const zrutf8norm_class_s* zrutf8norm__classes(size_t* count);
