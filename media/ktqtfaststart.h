// ktqtfaststart: the MP4 fast-start rewriter: copies an MP4 whose index atom ("moov") ends the
//   file into one ordered "ftyp", "moov", then the rest, with the chunk offsets moved to match.
// Threads: any thread; blocks on the file system. Nothing is shared between calls.
// Ownership: the caller owns the argument vector; the files are opened and closed here.
// Errors: 0 on success and also when there is nothing to do (a file whose last top-level atom is
//   not "moov", or one that is not a QuickTime file: no output is written); 1 on any failure
//   (the output may then be incomplete). Every message goes to the log, tag "QTFS", level 8.
// Why the calling convention of a command-line tool: the transcoder calls it as it would call a
//   program, with an input path and an output path, and serves its input when it answers 1.
#pragma once

// argv[1] the input file, argv[2] the output file; a count other than 3 logs the usage line and
// answers 0.
int qtfaststart__main(int argc, const char* const* argv);
