// ktvfs_fsdbmeta_hls: live streaming of a catalogued video: the "als." sub-resources (master and
//   segment playlists, MPEG-TS segments cut by the install folder's "qbvseg", the whole TS, an
//   FLV stream), the one live transcode of the process (ffmpeg on the "XC" thread writing the
//   video's "TS" derived file), its hang check and its replacement by another video's.
// Threads: openResource runs on pool threads and may block: it runs the probe program
//   "vuzo_ruvar.exe" for a new transcode (bounded by the pipe time-out). The live-stream lock
//   serialises starting, replacing and inspecting the transcode; the "XC" thread runs it;
//   stopTranscode and a replacement join that thread. configure runs at start-up before any open.
// Ownership: openResource hands out a new stream and a new stream description; the current task
//   holds one reference on its catalogue until it is replaced or stopped.
// Errors: -16 (ZR_EUNSUPP) a name that is not "als." or an object without a local path (the
//   catalogue then serves its ordinary resources); -3 (ZR_ENOENT) a segment name whose start or
//   length passes the longest video (KTMEDIAPROG_MAX_SECONDS); -1 (ZR_EUNSPEC) every other
//   refusal (not a video, a video the probe does not read or that lasts longer than that, a
//   segment of a video not being transcoded, a missing TS file, a source without a picture size,
//   a segment or the FLV stream of a stored stream resource); -19 (ZR_ENOMEM); or the failed
//   step's code.
// Why only the transcode's own output is cut or remuxed: the segmenter and the FLV remux then
//   read files this engine wrote; a stored stream resource may have been uploaded by anyone who
//   may write the file, and is served only whole.
// Why the description comes from the probe's JSON: ffmpeg's text echoes the file's name and its
//   tags, so a name holding a newline and a "Duration:" line would be read as the description.
// Why a transcode is told apart by catalogue and file id together: ids derive from paths, so two
//   shared folders holding the same relative path give equal ids.
// Why a transcode that failed is started again: a truncated TS would otherwise be served for
//   that video until another one replaced it.
// Why the transcode is paced: a player needs the video only as fast as it plays it, and a
//   transcode running flat out takes CPU from every other download. Its child is stopped while
//   ffmpeg's progress is 20 s of video ahead of where the player plays (12 s as a player starts,
//   growing to 20 over its first two segments), or more than three segments past the newest
//   segment asked for, and goes on when the player comes within that or asks for more; while
//   it is well ahead of where the player plays (the video's seconds since the segment the
//   player started from was made), it takes only CPU time nobody else wants; the hang check
//   counts only the time it runs. A reader of the whole TS or the FLV stream, which tells
//   nobody how far it has come, lets it run free. Where this process may not lower a
//   child's nice value again (a user's default RLIMIT_NICE), the transcode keeps the nice value
//   that keeps a player's pace, and is stopped where it would be made nicer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IKTStream;
class IKTMetadataFileStreamInfo;
class KTVFSFSDB;
class KTVFSFSDBBGTask;
class KTVFSFSDBMetadata;

// The live-stream settings, filled by the engine root.
struct KTLiveStreamSettings {
    std::string installDir;  // where "ffmpeg", "qbvseg" and the "xxj.*.ffpreset" files are
    // "xcode2.livehangms": a transcode whose output has not changed for this long is killed;
    // a new value applies to the running transcode at its next check.
    int hangMs = 60000;
    // The current "xcode2.targetbitrate" text, asked when a transcode starts (may be empty).
    std::function<std::string()> targetBitrate;
};

// What "ffmpeg -i" tells of a source.
struct KTVFSFSDBVideoInfo {
    int32_t duration = -1;  // whole seconds, at most KTMEDIAPROG_MAX_SECONDS; -1 unknown
    int32_t width = 0, height = 0;
    std::string container, videoCodec, audioCodec;  // at most 31 characters each
    int32_t highQuality = 0;                        // set for clients on the local network
};

// The kinds of "als." names.
enum KTLiveNameKind { KTLIVE_SEGMENT, KTLIVE_PLAYLIST, KTLIVE_FLV, KTLIVE_MASTER };

struct KTLiveName {
    KTLiveNameKind kind = KTLIVE_MASTER;
    std::string profile;  // at most two characters
    int offset = 0;       // segment start, seconds
    int length = 0;       // segment length, seconds; 0 the whole TS
};

// Classifies a sub-resource name. 0, -16 (ZR_EUNSUPP) when it does not begin with "als.", or -7
// (ZR_ERANGE) for a segment whose offset or length (digits alone) passes KTMEDIAPROG_MAX_SECONDS.
// Segments are "als." P "." O "_" L "." E or "als." P "." E with E "ts" (or "aac", the
// extension the "ao" playlist gives its entries); P and E at most two characters, compared
// without regard to case.
int ktvfs_fsdbmeta_hls__parseName(const char* name, KTLiveName* out);
// The segment playlist of `profile` for `duration` seconds (10-second entries; none for a
// duration below 0 or past KTMEDIAPROG_MAX_SECONDS), and the one-entry playlist of the profile
// "xx".
std::string ktvfs_fsdbmeta_hls__writeSegmentPlaylist(int duration, const std::string& profile);
std::string ktvfs_fsdbmeta_hls__writeSinglePlaylist(int duration);
// Reads the probe program's JSON answer (`length` bytes; "format" with "format_name" and
// "duration", "streams" with "codec_type", "codec_name", "width", "height",
// "display_aspect_ratio" and "duration") into *info, which is reset first: the first video and
// audio streams, the width made the one shown at the display aspect, sides past 32768 taken as
// unknown. 0; -7 (ZR_ERANGE) for a duration past KTMEDIAPROG_MAX_SECONDS (*info then reset);
// -3 (ZR_ENOENT) without "streams"; -6 (ZR_EINVAL) for a text that is not such JSON or is
// longer than 1 MiB.
int ktvfs_fsdbmeta_hls__readProbe(const char* text, size_t length, KTVFSFSDBVideoInfo* info);
// The preset quality: "high" for high-quality; else by the target bit rate text ("low" when it
// is not a number).
const char* ktvfs_fsdbmeta_hls__quality(bool highQuality, const char* targetBitrate);
// The transcode's picture size: the source scaled into 640 x 480, each side made even upwards.
// 0, or -6 (ZR_EINVAL) for a source without a size.
int ktvfs_fsdbmeta_hls__scaledSize(int width, int height, int* outWidth, int* outHeight);
// The argument vectors of the children (argv[0] in the install folder).
std::vector<std::string> ktvfs_fsdbmeta_hls__transcodeArgs(const std::string& installDir,
                                                           const std::string& source,
                                                           const KTVFSFSDBVideoInfo& info,
                                                           const char* quality,
                                                           const std::string& output);
std::vector<std::string> ktvfs_fsdbmeta_hls__segmentArgs(const std::string& installDir,
                                                         const std::string& tsPath, bool follow,
                                                         const KTLiveName& name);

// Applies the settings (start-up; again after a change).
void ktvfs_fsdbmeta_hls__configure(const KTLiveStreamSettings& settings);
// Makes the catalogues offer their "als." opens here and stop the transcode at their shutdown.
void ktvfs_fsdbmeta_hls__install();

// Opens the sub-resource `name` of the catalogue object (see the header's Errors). kind 0 the
// video itself, 4 its stored stream resource; flags bit 0x10000000 a client on the local
// network. *out and *info get new references on success, null otherwise.
int ktvfs_fsdbmeta_hls__openResource(KTVFSFSDB* db, KTVFSFSDBMetadata* object, int kind,
                                     unsigned flags, IKTStream** out, const char* name,
                                     IKTMetadataFileStreamInfo** info);
// Kills the current transcode (its child, its thread, its files) when it is of a video of the
// catalogue db (of any catalogue for null). The catalogue's shutdown calls it with itself.
void ktvfs_fsdbmeta_hls__stopTranscode(KTVFSFSDB* db);
// The current transcode, a catalogue task of type "ffxc" (not queued: the "XC" thread runs it;
// its cancel kills ffmpeg), with a new reference. 0, or -3 (ZR_ENOENT) and null when there is
// none; -6 (ZR_EINVAL) without `out`.
int ktvfs_fsdbmeta_hls__getCurrentTask(KTVFSFSDBBGTask** out);
// Test hook: the clock (milliseconds, as zrtime__getTicks) that the pacing and the hang check
// read, so that a test sets where a player plays whatever CPU time the transcode gets; null
// gives back the real one. Call it while no transcode runs.
void ktvfs_fsdbmeta_hls__TEST_setClock(int64_t (*clock)());
// Reads the description of the video at `path` with the install folder's probe program. 0, or
// -1 (ZR_EUNSPEC), logged (no probe program, a file it does not read, a duration out of range).
int ktvfs_fsdbmeta_hls__getVideoInfo(const char* path, KTVFSFSDBVideoInfo* info);
