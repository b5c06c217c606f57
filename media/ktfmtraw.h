// ktfmtraw: the camera raw implementation of the format parser front ("RAW", first in the
//   probing order): the JPEG preview a raw file embeds, extracted by the install folder's
//   "dcraw.exe" and reported as "xxj-tn" ("image/jpeg"), and for TIFF-based raw formats the
//   camera and GPS items of the TIFF implementation run over the file.
// Threads: an implementation serves one parser; the factory keeps nothing but the program
//   path, which ktmediaprog remembers under its lock.
// Ownership: the factory is never freed; a probe hands out a new implementation holding a
//   reference on the context's sink.
// Errors: the probe answers -6 (ZR_EINVAL) without "dcraw.exe" or for a name whose extension is
//   not a raw one; parseSlice answers -7 (KTFMT_DONE) on its first call, whatever came of it.
// Why by the name and not the bytes: raw formats are TIFF or vendor containers that the other
//   implementations would half-read; the extension tells which camera format it is.
#pragma once

#include "media/ktfmtparser.h"

// The factory named "RAW".
IKTFormatImplFact* KTFmtImplFactRaw__get();
