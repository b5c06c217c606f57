// ktfmtimpl_id3: the ID3v2 tag implementation of the format parser front (versions 2.2, 2.3 and
//   2.4 at the start of audio files): "title", "artist", "album", "genre",
//   "originalTrackNumber", "xxj-UniqueAlbumID" and the first picture as "xxj-tn". Also the
//   pieces the MP4 box implementation shares: genre names, the album identifier digest and the
//   picture collector.
// Threads: an implementation serves one parser; the factory and the genre table are immutable.
// Ownership: the factory is never freed; a probe hands out a new implementation holding a
//   reference on the context's sink.
// Errors: the probe answers -6 (ZR_EINVAL) for data that are not an ID3v2 tag of a version it
//   reads; parseSlice -3 (ZR_ENOENT) for a malformed tag header. Malformed frames are skipped.
// Why whole frames are fetched again: a text frame longer than the front's carry that straddles a
//   read is asked for from its start (frames up to 4096 bytes); longer ones are skipped, so the
//   frames after them, usually the picture, are still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ktstream.h"
#include "media/ktfmtparser.h"

// The factory named "ID3" (in the probing table).
IKTFormatImplFact* KTFmtImplFactId3__get();

// The name of genre number n of the ID3v1 list with its common extensions (0 to 147);
// "Unknown" for any other number.
const char* KTFmtImplId3__genreName(long n);

// The album identifier of `length` bytes: their SHA-1 in unpadded URL-safe Base64 (27
// characters). 0, or -1 (ZR_EUNSPEC) when no digest can be made.
int KTFmtImplId3__albumId(const void* data, size_t length, std::string* out);

// Collects an embedded picture as it flows by and reports it as "xxj-tn" once whole.
class KTFmtPictureCollector {
  public:
    // Starts a picture of `expected` bytes (the first buffer's size, capped) and `mimeType`.
    void start(const char* mimeType, int64_t expected);
    bool active() const { return bool(stream_); }
    // Appends bytes; false when memory runs out (the picture is dropped).
    bool append(const uint8_t* data, int length);
    // Wraps what was collected with its MIME type and reports it to `sink`. 0, or the error.
    int finish(IKTFormatImplSink* sink);
    void drop() { stream_.reset(); }

  private:
    KTRef<IKTStream> stream_;
    std::string mimeType_;
};
