// Test helper: a Python program that writes a tagged photo and song, for the tests that check
// what the metadata task reads from a file's content.
#pragma once

namespace mediatest {

// Writes a JPEG whose EXIF says 2010-07-04 12:30:00 at 48.858222 N, 2.2945 W (argv[1]) and an
// MP3 whose ID3 title is "Night Song" (argv[2]).
inline const char* const kTaggedWriter = R"PY(
import struct, sys
o = "<"
def e(t, ty, c, v): return struct.pack(o + "HHI", t, ty, c) + v
date = b"2010:07:04 12:30:00\0"
rat = struct.pack(o + "6I", 48, 1, 51, 1, 296, 10) + struct.pack(o + "6I", 2, 1, 17, 1, 402, 10)
ifd0 = struct.pack(o + "H", 2) + e(0x8769, 4, 1, struct.pack(o + "I", 38)) + e(0x8825, 4, 1, struct.pack(o + "I", 56)) + b"\0" * 4
exif = struct.pack(o + "H", 1) + e(0x9003, 2, 20, struct.pack(o + "I", 110)) + b"\0" * 4
gps = struct.pack(o + "H", 4) + e(1, 2, 2, b"N\0\0\0") + e(2, 5, 3, struct.pack(o + "I", 130)) + e(3, 2, 2, b"W\0\0\0") + e(4, 5, 3, struct.pack(o + "I", 154)) + b"\0" * 4
tiff = b"II" + struct.pack(o + "HI", 42, 8) + ifd0 + exif + gps + date + rat
app1 = b"\xff\xe1" + struct.pack(">H", 8 + len(tiff)) + b"Exif\0\0" + tiff
open(sys.argv[1], "wb").write(b"\xff\xd8" + app1 + b"\xff\xd9")
frame = b"\0Night Song"
tag = b"TIT2" + struct.pack(">I", len(frame)) + b"\0\0" + frame
open(sys.argv[2], "wb").write(b"ID3\3\0\0\0\0\0" + bytes([len(tag)]) + tag + b"\xff\xfb\x90\x64" + bytes(400))
)PY";

}  // namespace mediatest
