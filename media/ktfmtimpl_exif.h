// ktfmtimpl_exif: the photo metadata implementations of the format parser front. EXIF
//   recognises a JPEG's APP1 Exif segment and runs TIFF over it; TIFF walks the directories of
//   TIFF data (EXIF segments, camera raw files) and reports "EXIF-Make", "EXIF-Model",
//   "EXIF-DateTimeOriginal" (ms since 1970, the stored time taken as UTC) and
//   "EXIF-GPSCoordinates" ("%lf,%lf", signed decimal degrees).
// Threads: an implementation serves one parser; the factories are process-wide and stateless.
// Ownership: the factories are never freed; a probe hands out a new implementation, which holds
//   a reference on the context's sink.
// Errors: probes answer -6 (ZR_EINVAL) for data that are not theirs. TIFF's parseSlice answers -3
//   (ZR_ENOENT) for a malformed TIFF header; EXIF's -3 when its file cannot be opened.
// Why EXIF opens the file again: TIFF offsets reach back and forth inside the segment, and a
//   second parser over a stream of its own reads the segment from its start whatever the caller's
//   reads do.
#pragma once

#include "media/ktfmtparser.h"

// The factory named "EXIF" (in the probing table).
IKTFormatImplFact* KTFmtImplFactExif__get();
// The factory named "TIFF" (not in the probing table: EXIF and camera raw files use it directly).
IKTFormatImplFact* KTFmtImplFactTiff__get();
