// kttranscode: the process-wide registry of transcoder factories: a caller describes what it has
//   (a source stream and source options) and what it wants (destination options); the first
//   registered factory that accepts hands back a transcoder, itself a readable stream whose
//   bytes are the converted result once it has run. This module holds the registry and the
//   transcoder faces only; the transcoders themselves register at engine start-up.
// Threads: factories register on the engine thread during start-up, before any search; searches
//   then run on any thread and only read the table (no lock). A transcoder is driven by one
//   thread at a time; only cancel may come from another.
// Ownership: kttranscode__findTranscode hands out a new reference; factories get borrowed
//   request, source and previous face for the call. The source stream stays the caller's.
// Errors: register 0 or -12 (ZR_ENOSPC) when all 20 slots are taken; find 0 or -3 (ZR_ENOENT)
//   when no factory accepts (whatever codes the factories gave), -6 (ZR_EINVAL) bad arguments.
// Why option lists are NUL-separated: they travel unchanged from the media tasks to the
//   factories, which read them without parsing a syntax of their own.
#pragma once

#include <cstdint>

#include "core/ktstream.h"

class IKTTranscode;
class IKTTranscodeImpl;

enum {
    KTTRANSCODE_MAX_FACTORIES = 20,
    KTTRANSCODE_HINT_MAX = 128,
    KTTRANSCODE_SRC_OPTIONS_MAX = 1000,  // bytes of a source option list, both NULs included
};

// What a factory is asked. Option lists: "name=value" texts, each NUL-terminated, the list
// ended by an empty text. Source options: "url=", "mimetype=", "duration="; destination
// options: "mimetype=", "width=", "height=", "crop=", "quality=".
struct KTTranscodeRequest {
    const char* srcOptions;
    const char*
        srcMimeType;      // from "mimetype=" (wins), else from the "url=" extension; may be null
    const uint8_t* hint;  // the first bytes of the source, or null
    int hintLength;       // 0 to KTTRANSCODE_HINT_MAX
    const char* dstOptions;
    const char* workFolder;  // where a transcoder may write temporary files; may be null
};

// 0 with a new transcoder (one reference) in *out when the factory accepts; else a negative code
// (-6 (ZR_EINVAL) for a request it cannot serve). previous is the face of an earlier transcoder, or
// null.
typedef int (*kttranscode_factory_t)(IKTTranscode** out, IKTTranscodeImpl* previous,
                                     const KTTranscodeRequest* request, IKTStream* source);

// Progress of a running conversion: two words that are always 1, the source duration and the
// position reached, in seconds.
struct KTTranscodeProgress {
    int32_t one1;
    int32_t one2;
    int32_t durationSeconds;
    int32_t positionSeconds;
};

class IKTTranscodeEventSink {
  public:
    virtual int started(IKTTranscode* transcoder) = 0;
    // A non-zero answer asks the transcoder to stop.
    virtual int progress(IKTTranscode* transcoder, const KTTranscodeProgress* progress) = 0;
    virtual int finished(IKTTranscode* transcoder) = 0;
    virtual int failed(IKTTranscode* transcoder) = 0;

  protected:
    ~IKTTranscodeEventSink() = default;
};

// Interface id KTTYPE_IID_IKTTRANSCODE. read yields the result; write and sync are unsupported;
// close drops the result (a later run makes it again).
class IKTTranscode : public IKTStream {
  public:
    // Final values as text ("width", "height", "size", "mimetype", "url"); the full length,
    // -2 (ZR_EAGAIN) while not yet known, -3 (ZR_ENOENT) for another name.
    virtual int getProperty(const char* name, char* buffer, int length) = 0;
    // Settles the output geometry; -16 (ZR_EUNSUPP) when there is nothing to prepare.
    virtual int prepare() = 0;
    // Does the conversion; sink and output may be null (with an output the whole result is also
    // sent to it).
    virtual int run(IKTTranscodeEventSink* sink, IKTStream* output) = 0;
    // Asks a running conversion to stop (any thread). 0.
    virtual int cancel() = 0;
};

// Interface id KTTYPE_IID_IKTTRANSCODEIMPL: lets a factory recognise a transcoder of its own.
class IKTTranscodeImpl : public IKTTranscode {
  public:
    virtual kttranscode_factory_t getFactory() = 0;
};

// Stores the factory in the first empty slot. 0, or -12 (ZR_ENOSPC) when all 20 are taken.
int kttranscode__registerTranscode(kttranscode_factory_t factory);

// Asks the factories in registration order. The source must be open; its first bytes (from
// offset 0) become the hint and its position is restored afterwards, found or not. previous
// and workFolder may be null. 0 with a new reference in *out, or -3 (ZR_ENOENT).
int kttranscode__findTranscode(IKTTranscode** out, IKTTranscode* previous, const char* srcOptions,
                               const char* dstOptions, IKTStream* source, const char* workFolder);

// The typed file open: kind 0 the plain file; 1 a JPEG fitted into 640 x 480; 2 a JPEG thumbnail
// of 160 x 160, cropped; 3 an MP4 version (returned without running). Kinds 1 and 2 run at once:
// the caller reads the JPEG bytes. The source list names the whole path ("url=") and, so that a
// path cut to the list's size keeps its type, "mimetype=" from the path's extension. A new
// reference in *out; the open's code, the search's -3 (ZR_ENOENT), the run's code; -1
// (ZR_EUNSPEC) for another kind, without opening the file.
int kttranscode__openStream(IKTStream** out, const char* path, int kind, unsigned flags,
                            const char* displayName);
// Makes the file layer's open of kinds 1 to 3 (ktfile__openStream) come here, with `videoQuality`
// (the setting "VIDEO_QUALITY"; null or empty: "low") for kind 3. Called by the engine root at
// start-up, after the factories registered.
void kttranscode__installTypedOpen(const char* videoQuality);
