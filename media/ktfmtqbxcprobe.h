// ktfmtqbxcprobe: the video probe implementation of the format parser front ("QBXCPROBE", fourth
//   in the probing order) for ".mov", ".mp4" and ".m4v" files: the recording date from the
//   install folder's probe program "vuzo_ruvar.exe" as "EXIF-DateTimeOriginal", and the cover
//   picture ("xxj-tn") of the MP4 box implementation run over the file; nothing else.
// Threads: an implementation serves one parser; the factory keeps nothing but the program
//   path, which ktmediaprog remembers under its lock.
// Ownership: the factory is never freed; a probe hands out a new implementation holding a
//   reference on the context's sink.
// Errors: the probe answers -6 (ZR_EINVAL) without the probe program or for another extension;
//   parseSlice answers -7 (KTFMT_DONE) on its first call, whatever came of it.
// Why a program: a phone's video keeps its recording time with its zone in metadata the box
//   parser does not read; the probe program gives it whole.
#pragma once

#include <cstdint>

#include "media/ktfmtparser.h"

// The factory named "QBXCPROBE".
IKTFormatImplFact* KTFmtImplFactQBXCProbe__get();

// Reads "YYYY-MM-DDTHH:MM:SS±HHMM" as the moment it names, in ms since 1970 (UTC). 0, or
// -6 (ZR_EINVAL) for a text without all seven numbers (a date without its zone included).
int KTFmtImplQBXCProbe__parseDate(const char* text, int64_t* ms);
