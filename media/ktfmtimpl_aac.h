// ktfmtimpl_aac: the MP4 box implementation of the format parser front (MP4, M4A and QuickTime
//   files): "EXIF-DateTimeOriginal" from the movie header's creation time, the tags under
//   moov/udta/meta/ilst ("title", "artist", "album", "genre", "originalTrackNumber",
//   "xxj-UniqueAlbumID") and the first cover picture as "xxj-tn".
// Threads: an implementation serves one parser; the factory is immutable.
// Ownership: the factory is never freed; a probe hands out a new implementation holding a
//   reference on the context's sink.
// Errors: the probe answers -6 (ZR_EINVAL) without "ftyp" in bytes 4 to 7; parseSlice -3
//   (ZR_ENOENT) when a box at the file level is inconsistent (a size below its header, or one
//   that does not fit 64 bits).
// Why offsets are asked for: a box that is not wanted (the media data, usually) is skipped by
//   asking the front for its end, so a moov after gigabytes of media costs a seek, not the reads.
#pragma once

#include "media/ktfmtparser.h"

// The factory named "AAC" (last in the probing table).
IKTFormatImplFact* KTFmtImplFactAac__get();
