// kttranscode_ffmpeg_win32: KTXCodeFFMPEGWin32, the video transcoder on the runtime's child
//   processes: ffmpeg gets its argv as it stands, in a process group of its own, and a kill
//   ends the whole group (a wrapper and the ffmpeg it runs die together).
// Threads: as KTXCodeFFMPEG (media/kttranscode_ffmpeg.h).
// Ownership: the create call hands out one reference; the child object lives from the start of
//   ffmpeg until a wait saw its end.
// Errors: create 0, -6 (ZR_EINVAL) without out, -19 (ZR_ENOMEM); a start with a source stream
//   on standard input is refused with -16 (ZR_EUNSUPP).
// Why no standard input: a source without a file name would need a feeder thread, and every
//   source the node serves is a file.
#pragma once

#include "media/kttranscode_ffmpeg.h"

// A transcoder with one reference in *out, made for `params`, with the process-wide media
// program settings as they are now (KTMediaProg__settings: install folder, "datadir",
// "accelmpeg", time-outs). The source path is the stream's file name when it has one, else
// params.sourcePath; the stream (may be null) is held only when it has no file name.
int KTXCodeFFMPEGWin32__create(IKTTranscode** out, const KTXCodeFFMPEGParams& params,
                               IKTStream* source);
