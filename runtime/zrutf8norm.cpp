// zrutf8norm: decomposition and composition over the frozen tables of zrutf8norm_table.inc.
#include "runtime/zrutf8norm.h"

#include <algorithm>
#include <utility>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"

namespace {

#include "runtime/zrutf8norm_table.inc"

// Turns UTF-8 text into decomposed code points and recombines them into the output in a single
// pass. zrutf8__normalize decodes one character at a time and hands it to a Composer, which
// expands it recursively and gathers a starter with its marks in a small run. A run is composed
// only when the next starter, a full buffer or the end of the text closes it, so the last one
// needs an explicit flush. Results go to a Sink that keeps counting after the room runs out. The
// lookups are binary searches and rely on sorted tables.
const char kTag[] = "UTF8";

const size_t kRunMax = 16;  // code points composed per run
const int kDepthMax = 8;    // table chains are at most 3 deep; more would be a broken table

// Output of one normalisation: writes while the text and its terminator fit, counts always.
struct Sink {
    char* out;
    size_t room;
    size_t length = 0;
    bool fits = true;

    void put(uint32_t cp) {
        int n = zrutf8__encodeChar(0, nullptr, cp);
        if (n <= 0) return;  // U+FEFF: byte-order marks are dropped, as the encoder drops them
        size_t len = static_cast<size_t>(n);
        // Strictly less, so one byte stays free for the terminator: with room 4, a 3-byte
        // character fits at length 0, but a further 1-byte one does not.
        if (out && fits && length + len < room) {
            zrutf8__encodeChar(room - length, out + length, cp);
        } else {
            // Stays false from here on, so a shorter character later cannot be written after a
            // gap. A null output also ends up here.
            fits = false;
        }
        length += len;
    }
};

struct Composer {
    explicit Composer(Sink s) : sink(s) {}

    Sink sink;
    uint32_t run[kRunMax] = {};
    size_t runLength = 0;
    bool spilling = false;  // the open run passed kRunMax: its further marks go out unchanged

    // Writes the open run and empties it; an empty run writes nothing. While a run is open, run[0]
    // is its starter.
    void flushRun() {
        size_t i = 1;
        while (i < runLength) {
            uint32_t composed;
            if (zrutf8norm__compose(run[0], run[i], &composed) == 0) {
                run[0] = composed;
                std::copy(run + i + 1, run + runLength, run + i);
                --runLength;
                // The new starter may pair with a mark the old one passed over, so the search
                // starts again. Each restart follows a removal, which bounds the loop.
                i = 1;
            } else {
                ++i;
            }
        }
        for (size_t k = 0; k < runLength; ++k) sink.put(run[k]);
        runLength = 0;
    }

    void push(uint32_t cp) {
        if (zrutf8norm__combiningClass(cp) == 0) {
            flushRun();
            spilling = false;
            run[runLength++] = cp;
        } else if (spilling || runLength == 0) {
            sink.put(cp);  // a mark before the first starter, or past the run limit
        } else if (runLength == kRunMax) {
            // The 17th code point closes the run: the composed 16 must go out before this mark to
            // keep the text in order.
            flushRun();
            spilling = true;
            sink.put(cp);
        } else {
            run[runLength++] = cp;
        }
    }

    void decompose(uint32_t cp, int depth) {
        uint32_t first, second;
        if (depth < kDepthMax && zrutf8norm__decompose(cp, &first, &second) == 0) {
            // A zero first element is no character, so it must not reach push. U+01D5 becomes
            // U+00DC and U+0304, then U+00DC becomes U and U+0308, giving U, U+0308, U+0304.
            if (first) decompose(first, depth + 1);
            decompose(second, depth + 1);
        } else {
            push(cp);
        }
    }
};

}  // namespace

int64_t zrutf8__normalize(const char* text, int64_t length, char* out, size_t room) {
    if (!text || length < -1) return ZR_EINVAL;
    Composer c(Sink{out, out ? room : 0});
    int64_t i = 0;
    while ((length < 0 || i < length) && text[i] != 0) {
        uint32_t cp;
        int n = zrutf8__decodeChar(text + i, length < 0 ? -1 : length - i, &cp);
        if (n <= 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "Invalid UTF-8 Sequence at offset 0x%llx -- 0x%x!\n",
                         static_cast<unsigned long long>(i),
                         static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            // Earlier runs may already be in the buffer, so the partial text is cut to an empty
            // one.
            if (out && room > 0) out[0] = '\0';
            return ZR_EINVAL;
        }
        c.decompose(cp, 0);
        i += n;
    }
    c.flushRun();
    // Must come before the fits test, since counting without a buffer clears that flag.
    if (!out) return static_cast<int64_t>(c.sink.length);
    if (!c.sink.fits || room == 0) {
        zrlog__print(kTag, ZRLOG_WARNING, "No room for the normalised text: %zu bytes in %zu\n",
                     c.sink.length + 1, room);
        if (room > 0) out[0] = '\0';
        return ZR_ENOSPC;
    }
    out[c.sink.length] = '\0';
    return static_cast<int64_t>(c.sink.length);
}

int zrutf8norm__combiningClass(uint32_t codePoint) {
    const zrutf8norm_class_s* end = kClasses + sizeof(kClasses) / sizeof(kClasses[0]);
    const zrutf8norm_class_s* it =
        std::lower_bound(kClasses, end, codePoint,
                         [](const zrutf8norm_class_s& e, uint32_t cp) { return e.codePoint < cp; });
    // The search gives the first entry not below the code point, possibly the end, so the bound is
    // checked before the entry is read. An unlisted code point counts as a starter.
    return it != end && it->codePoint == codePoint ? static_cast<int>(it->combiningClass) : 0;
}

int zrutf8norm__decompose(uint32_t codePoint, uint32_t* first, uint32_t* second) {
    const zrutf8norm_entry_s* end = kDecomp + sizeof(kDecomp) / sizeof(kDecomp[0]);
    const zrutf8norm_entry_s* it =
        std::lower_bound(kDecomp, end, codePoint,
                         [](const zrutf8norm_entry_s& e, uint32_t cp) { return e.composed < cp; });
    if (it == end || it->composed != codePoint) return ZR_ENOENT;
    if (first) *first = it->first;
    if (second) *second = it->second;
    return ZR_OK;
}

int zrutf8norm__compose(uint32_t first, uint32_t second, uint32_t* composed) {
    if (first == 0) return ZR_ENOENT;  // one-element mappings never compose
    const zrutf8norm_entry_s* end = kCompose + sizeof(kCompose) / sizeof(kCompose[0]);
    // Needs kCompose ordered by first, then second, unlike kDecomp, which is searched by the
    // composed code point.
    const zrutf8norm_entry_s* it = std::lower_bound(
        kCompose, end, std::make_pair(first, second),
        [](const zrutf8norm_entry_s& e, const std::pair<uint32_t, uint32_t>& k) {
            return e.first < k.first || (e.first == k.first && e.second < k.second);
        });
    if (it == end || it->first != first || it->second != second) return ZR_ENOENT;
    if (composed) *composed = it->composed;
    return ZR_OK;
}

const zrutf8norm_entry_s* zrutf8norm__table(size_t* count) {
    if (count) *count = sizeof(kDecomp) / sizeof(kDecomp[0]);
    return kDecomp;
}

const zrutf8norm_class_s* zrutf8norm__classes(size_t* count) {
    if (count) *count = sizeof(kClasses) / sizeof(kClasses[0]);
    return kClasses;
}
