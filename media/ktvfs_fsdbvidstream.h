// ktvfs_fsdbvidstream: the stream of a live-streaming answer (KTVFSFSDBVidStream): a file that
//   may still grow (reads wait for more until its "-DONE" marker), or a child's output (the
//   segmenter's, or ffmpeg's FLV with a feeder thread "FLVWR" piping the growing file to its
//   input); and the process-wide list of open ones, so that a transcode being replaced can stop
//   every reader of its file.
// Threads: one user reads and closes a stream; KTVFSFSDBVidStream__abortPath may come from any
//   thread at any time. A read of a growing file blocks up to the follow wait (60 s without data).
// Ownership: the __new calls hand out one reference; the stream holds its inner stream, child
//   and feeder thread, and closes, kills and joins them at its close (or its end).
// Errors: reads answer as the inner stream does, 0 at the end (the marker, an abort, the wait
//   over); __new -19 (ZR_ENOMEM), or the failed step's code.
// Why an abort only flags and kills: the reader may be inside the inner stream on a pool thread;
//   closing that stream from the aborting thread would pull it from under the reader. The flag
//   ends its wait, the kill ends the child's output, and the reader's own close releases them.
#pragma once

#include "core/ktfork2.h"
#include "core/ktstream.h"

enum { KTVIDSTREAM_FOLLOW_WAIT_MS = 60000, KTVIDSTREAM_POLL_MS = 50 };

// A stream over `inner` (referenced). path: the file read or written by the child (its marker
// is path + "-DONE"); follow: the file may still grow. child (may be null) is referenced, killed
// and waited for at the close.
int KTVFSFSDBVidStream__new(IKTStream** out, const char* path, IKTStream* inner, IKTFork2* child,
                            bool follow);
// The FLV stream of the (maybe growing) file `path`: argv is ffmpeg's command reading its
// standard input; the feeder thread pipes the file into it. 0, or the code of the failed step
// (all made so far undone, logged).
int KTVFSFSDBVidStream__newFLV(IKTStream** out, const char* path, const char* const* argv,
                               bool follow);
// Every open stream over `path` ends its reads and kills its child. The count of streams found.
int KTVFSFSDBVidStream__abortPath(const char* path);
// Open streams of the process (tests and diagnostics).
int KTVFSFSDBVidStream__count();
