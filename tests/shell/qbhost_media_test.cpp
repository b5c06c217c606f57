// The real qbhost sharing a folder of media files made by independent tools (exiftool for EXIF
// and GPS, python3-mutagen for ID3 2.3/2.4 and MP4 tags, ffmpeg for the audio, video and
// pictures, python for what those cannot write: ID3 2.2 and the MP4 "gnre" box): after the
// share's scan the catalogue, read with the sqlite3 program, holds exactly the tags the tools
// wrote. Hostile files among them (truncated, garbage, impossible sizes) leave qbhost up, the
// queue reaches its end and every file has its metadata stamp.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shell/qbhost_fixture.h"

namespace {

namespace fs = std::filesystem;

// Writes the share's files into argv[1] (scratch files into argv[2]) and prints what the
// catalogue must hold, one "name<TAB>key<TAB>value" line each: "f_origtime", "latitude" and
// "longitude" (4 decimals) are columns, other keys properties.
const char* const kMakeShare = R"PY(
import base64, calendar, hashlib, os, random, struct, subprocess, sys, time
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TRCK, TCON, COMM, APIC
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm

share, scratch = sys.argv[1], sys.argv[2]
def at(name): return os.path.join(share, name)
def run(*args): subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def expect(name, key, value): print('%s\t%s\t%s' % (name, key, value))
# The SHA-1 of the text in unpadded Base64 of the system's URL alphabet: RFC 4648's with 62 and
# 63 exchanged ('_' and '-').
def album_id(text):
    digest = base64.urlsafe_b64encode(hashlib.sha1(text.encode()).digest()).decode()
    return digest.rstrip('=').translate(str.maketrans('-_', '_-'))
ffmpeg = ['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i']

cover_path = os.path.join(scratch, 'cover.jpg')
run(*ffmpeg, 'color=c=red:s=32x24', '-frames:v', '1', cover_path)
cover = open(cover_path, 'rb').read()

photos = [('north.jpg', '2012:03:04 05:06:07', 48.8582, 'N', 2.2945, 'W', 6, 'Acme', 'Snap 7'),
          ('south.jpg', '1999:12:31 23:59:59', 33.8688, 'S', 151.2093, 'E', 3, 'Other Co', 'Z1')]
for name, when, lat, lat_ref, lon, lon_ref, orientation, make, model in photos:
    run(*ffmpeg, 'testsrc=s=64x48', '-frames:v', '1', at(name))
    run('exiftool', '-q', '-overwrite_original', '-DateTimeOriginal=' + when, '-Make=' + make,
        '-Model=' + model, '-Orientation#=%d' % orientation, '-GPSLatitude=%s' % lat,
        '-GPSLatitudeRef=' + lat_ref, '-GPSLongitude=%s' % lon, '-GPSLongitudeRef=' + lon_ref,
        at(name))
    expect(name, 'f_origtime', calendar.timegm(time.strptime(when, '%Y:%m:%d %H:%M:%S')) * 1000)
    expect(name, 'latitude', '%.4f' % (lat if lat_ref == 'N' else -lat))
    expect(name, 'longitude', '%.4f' % (lon if lon_ref == 'E' else -lon))
    expect(name, 'EXIF-Make', make)
    expect(name, 'EXIF-Model', model)

tone = os.path.join(scratch, 'tone.mp3')
run(*ffmpeg, 'sine=frequency=440:duration=1', '-c:a', 'libmp3lame', '-b:a', '32k',
    '-id3v2_version', '0', '-write_xing', '0', '-map_metadata', '-1', tone)
audio = open(tone, 'rb').read()

# ID3 2.3 and 2.4 by mutagen: 0 ISO-8859-1, 1 UTF-16 with a byte-order mark, 2 UTF-16 BE,
# 3 UTF-8 (2 and 3 exist in 2.4 only).
songs = [
    ('v23.mp3', 3, [TIT2(encoding=1, text='Café del Mar ♪'), TPE1(encoding=0, text='Motörhead'),
                    TALB(encoding=1, text='Ace of Spades'), TRCK(encoding=0, text='3/12'),
                    TCON(encoding=0, text='(17)'),
                    COMM(encoding=1, lang='eng', desc='iTunes_CDDB_1', text='A1B2C3D4+1234'),
                    APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=cover)],
     {'title': 'Café del Mar ♪', 'artist': 'Motörhead', 'album': 'Ace of Spades',
      'originalTrackNumber': '3/12', 'genre': 'Rock', 'xxj-UniqueAlbumID': album_id('A1B2C3D4+1234')}),
    ('v24.mp3', 4, [TIT2(encoding=2, text='Ünïcödé Nights'), TPE1(encoding=3, text='Björk'),
                    TALB(encoding=2, text='Homogenic'), TRCK(encoding=3, text='7'),
                    TCON(encoding=3, text='Trip-Hop'),
                    COMM(encoding=0, lang='eng', desc='iTunes_CDDB_IDs', text='X9+Y8'),
                    APIC(encoding=3, mime='image/jpeg', type=3, desc='Front', data=cover)],
     {'title': 'Ünïcödé Nights', 'artist': 'Björk', 'album': 'Homogenic',
      'originalTrackNumber': '7', 'genre': 'Trip-Hop', 'xxj-UniqueAlbumID': album_id('X9+Y8')}),
    ('minus_genre.mp3', 3, [TIT2(encoding=0, text='No Genre'), TCON(encoding=0, text='(-1)')],
     {'title': 'No Genre', 'genre': 'Unknown'}),
]
for name, version, frames, expected in songs:
    open(at(name), 'wb').write(audio)
    tags = ID3()
    for frame in frames:
        tags.add(frame)
    tags.save(at(name), v2_version=version)
    for key, value in expected.items():
        expect(name, key, value)

# ID3 2.2, which no tool at hand writes: three-letter frames, 24-bit sizes; a title in UTF-16
# with a big-endian byte-order mark.
def frame22(fid, body): return fid + struct.pack('>I', len(body))[1:] + body
def synchsafe(n): return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
body = (frame22(b'TT2', b'\x01' + 'Olé Olé'.encode('utf-16-be').join([b'\xfe\xff', b''])) +
        frame22(b'TP1', b'\x00' + 'Señor'.encode('latin-1')) + frame22(b'TAL', b'\x00Vinyl') +
        frame22(b'TRK', b'\x001/2') + frame22(b'TCO', b'\x00(8)') +
        frame22(b'COM', b'\x00eng' + b'iTunes_CDDB_1\x00V22ID') +
        frame22(b'PIC', b'\x00JPG\x03\x00' + cover))
open(at('v22.mp3'), 'wb').write(b'ID3\x02\x00\x00' + synchsafe(len(body)) + body + audio)
for key, value in {'title': 'Olé Olé', 'artist': 'Señor', 'album': 'Vinyl',
                   'originalTrackNumber': '1/2', 'genre': 'Jazz',
                   'xxj-UniqueAlbumID': album_id('V22ID')}.items():
    expect('v22.mp3', key, value)

# MP4: ffmpeg writes the movie (its header after the media) with a creation time, mutagen the
# tags; "gnre" is added by hand inside "ilst", which mutagen does not write.
def add_gnre(path, number):
    data = bytearray(open(path, 'rb').read())
    def find(start, end, kind):
        while start + 8 <= end:
            size, t = struct.unpack('>I4s', data[start:start + 8])
            if t == kind:
                return start, size
            start += size
        raise SystemExit('no box ' + kind.decode())
    moov = find(0, len(data), b'moov')
    if find(0, len(data), b'mdat')[0] > moov[0]:
        raise SystemExit('the movie header must follow the media')
    udta = find(moov[0] + 8, sum(moov), b'udta')
    meta = find(udta[0] + 8, sum(udta), b'meta')
    ilst = find(meta[0] + 12, sum(meta), b'ilst')
    box = struct.pack('>I4sI4sIIH', 26, b'gnre', 18, b'data', 0, 0, number)
    data[sum(ilst):sum(ilst)] = box
    for start, size in (moov, udta, meta, ilst):
        data[start:start + 4] = struct.pack('>I', size + len(box))
    open(path, 'wb').write(data)

movies = [('tune.m4a', ['sine=frequency=330:duration=1', '-c:a', 'aac', '-b:a', '32k'],
           '2015-06-07T08:09:10Z', 1433664550000, 'Träumerei', 9, 'Jazz'),
          ('clip.mp4', ['testsrc=s=64x48:d=1', '-c:v', 'mpeg4'],
           '2020-01-02T03:04:05Z', 1577934245000, 'Test Card', 18, 'Rock')]
for name, source, created, ms, title, gnre, genre in movies:
    run(*ffmpeg, *source, '-metadata', 'creation_time=' + created, at(name))
    tags = MP4(at(name))
    tags['\xa9nam'] = [title]
    tags['\xa9ART'] = ['Schumann']
    tags['\xa9alb'] = ['Kinderszenen']
    tags['trkn'] = [(7, 13)]
    tags['covr'] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
    tags['----:com.apple.iTunes:iTunes_CDDB_IDs'] = [MP4FreeForm(b'13+ABCDEF+' + name.encode())]
    tags.save()
    add_gnre(at(name), gnre)
    for key, value in {'f_origtime': ms, 'title': title, 'artist': 'Schumann',
                       'album': 'Kinderszenen', 'originalTrackNumber': '7/13', 'genre': genre,
                       'xxj-UniqueAlbumID': album_id('13+ABCDEF+' + name)}.items():
        expect(name, key, value)

# Hostile files: each ends its parse with an error code or what it could read, and its stamp.
rng = random.Random(40)
for name in ('garbage.jpg', 'garbage.mp3', 'garbage.m4a', 'garbage.mp4'):
    open(at(name), 'wb').write(rng.randbytes(20000))
for name, source, keep in (('cut.jpg', 'north.jpg', 300), ('cut.mp3', 'v23.mp3', 200),
                           ('cut.m4a', 'tune.m4a', 900), ('cut_v22.mp3', 'v22.mp3', 60)):
    open(at(name), 'wb').write(open(at(source), 'rb').read()[:keep])
ftyp = struct.pack('>I4s4sI4s', 20, b'ftyp', b'M4A ', 0, b'M4A ')
open(at('huge_box.m4a'), 'wb').write(
    ftyp + struct.pack('>I4sQ', 1, b'moov', 0xFFFFFFFFFFFFFFFF) + struct.pack('>I4sQ', 1, b'udta', 0xFFFFFFFFFFFFFFFF) + bytes(64))
open(at('huge_mdat.mp4'), 'wb').write(
    ftyp + struct.pack('>I4sQ', 1, b'mdat', 0xFFFFFFFFFFFFFFFF) + bytes(4096))
# TIFF entries that claim 0x7FFFFFFF values: Make in IFD0, DateTimeOriginal in the EXIF IFD.
o = '<'
def entry(tag, kind, count, value): return struct.pack(o + 'HHII', tag, kind, count, value)
ifd0 = struct.pack(o + 'H', 3) + entry(0x010F, 2, 0x7FFFFFFF, 50) + entry(0x8769, 4, 1, 44) + entry(0x8825, 4, 1, 0x7FFFFFF0) + b'\0' * 4
exif = struct.pack(o + 'H', 1) + entry(0x9003, 2, 0x7FFFFFFF, 8) + b'\0' * 4
tiff = b'II' + struct.pack(o + 'HI', 42, 8) + ifd0 + exif + b'Acme\0'
open(at('tiff_counts.jpg'), 'wb').write(
    b'\xff\xd8\xff\xe1' + struct.pack('>H', 8 + len(tiff)) + b'Exif\0\0' + tiff + b'\xff\xd9')
# ID3 sizes past the end of the file: the tag's own, and a frame's inside a small tag.
open(at('id3_tag_size.mp3'), 'wb').write(b'ID3\x03\x00\x00' + synchsafe(0x0FFFFFFF) + b'TIT2' + bytes(30))
frame = b'TIT2' + struct.pack('>I', 0x7FFFFFF0) + b'\0\0' + b'\0Lost'
open(at('id3_frame_size.mp3'), 'wb').write(b'ID3\x03\x00\x00' + synchsafe(len(frame)) + frame + audio[:400])
)PY";

// Both sides of the test meet in one text form. The Python script prints its expectations as
// tab-separated name, key and value, and query() returns catalogue rows in the same form, so whole
// lines can be compared without parsing. The catalogue is read through the separate sqlite3
// program while qbhost is still running, which is why query() has to cope with locks.
class QbhostMediaScan : public qbhosttest::QbhostEngine {
  protected:
    // The independent tools the fixtures need; empty when all are there.
    static std::string missingTools() {
        // Each tool that is not found is appended with a leading space, so the result can follow
        // the colon of the skip message directly. Without exiftool and sqlite3 it is " exiftool
        // (libimage-exiftool-perl) sqlite3".
        std::string missing;
        // Each pair holds a shell command that succeeds when the tool is there, and the name to
        // show when it fails. Mutagen is a Python module rather than a program, so it is tested by
        // importing it; that check also fails when python3 itself is absent.
        const char* checks[][2] = {{"command -v exiftool", "exiftool (libimage-exiftool-perl)"},
                                   {"command -v ffmpeg", "ffmpeg"},
                                   {"command -v sqlite3", "sqlite3"},
                                   {"python3 -c 'import mutagen'", "python3-mutagen"}};
        // The loop does not stop at the first failure, so one skipped run names everything that
        // still has to be installed.
        for (const auto& check : checks) {
            // The redirection keeps the probes' paths and Python's import traceback out of the
            // test output; only the exit status matters.
            std::string command = std::string(check[0]) + " >/dev/null 2>&1";
            // system() runs the text through a shell, which "command -v" needs because it is a
            // shell builtin. Any non-zero result counts as missing, including the -1 returned when
            // no child could be started.
            if (system(command.c_str()) != 0) missing += std::string(" ") + check[1];
        }
        return missing;
    }
    // The database lies inside the shared folder itself, under .xjdata, and this only builds its
    // path. The file need not exist yet, so the polling loop tests for it before the first query.
    std::string catalogue() { return dir_ / "shared/.xjdata/xjdb"; }
    // One query through the sqlite3 program: its output lines (tab-separated columns).
    std::vector<std::string> query(const std::string& sql) {
        // The tab separator has to match the '\t' in the script's expect(), or no row would equal
        // an expected line. The .timeout command runs before the SQL and makes sqlite3 wait up to
        // 10000 ms for a lock held by qbhost instead of failing at once with a busy error.
        std::istringstream in(qbtest::runChild(
            {"sqlite3", "-batch", "-separator", "\t", "-cmd", ".timeout 10000", catalogue(), sql}));
        std::vector<std::string> lines;
        // Rows are split at newlines, so a stored value containing one would come back as two
        // lines. A query that prints nothing yields an empty vector, which the polling loop treats
        // as "not ready" because it differs from a one-element vector.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The order matters: the files are made and counted first, then qbhost scans them, then the test
// waits for the stamps and the idle queue, and only after that compares tags. Stopping qbhost
// comes last, so its exit status and complete output cover the hostile files as well.
TEST_F(QbhostMediaScan, TagsOfIndependentToolsComeBackAndHostileFilesLeaveItUpStamped) {
    const std::string missing = missingTools();
    // This must come before the script runs, since the script calls these tools and stops at the
    // first one that fails. A machine without them reports a skip, not a failure.
    if (!missing.empty())
        GTEST_SKIP() << "not installed (scripts/setup.sh installs them):" << missing;
    // The scratch folder sits beside the share, not inside it, so the helper files cover.jpg and
    // tone.mp3 are neither scanned nor included in the file count below.
    fs::create_directories(dir_ / "scratch");
    // The script finishes before qbhost is started. It rewrites several files in place, adding
    // tags with exiftool and mutagen and then the "gnre" box, and a scan running at the same time
    // could record a half-made file.
    std::istringstream printed(
        qbtest::runChild({"python3", "-c", kMakeShare, dir_ / "shared", dir_ / "scratch"}));
    // The order in which rows come out of the catalogue does not matter to the comparison, so the
    // expected lines are kept as a set.
    std::set<std::string> expected;
    for (std::string line; std::getline(printed, line);) expected.insert(line);
    // Without this check a script that died early would leave few or no expectations, and the
    // final loop would pass without testing anything. A full run prints 44 lines: 10 for the
    // photos, 14 for the mutagen songs, 6 for the ID3 2.2 file and 14 for the two MP4 files.
    // Losing the photos alone would leave 34 and fail here.
    ASSERT_GT(expected.size(), 40u);
    // The count is taken from the folder, so adding a file to the script needs no change here; the
    // script currently writes 21. The rules must agree with the "stamped" query: a.txt is left out
    // of both, and subfolders are not entered. If the two differed, the wait below could never
    // succeed.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "shared"))
        if (entry.is_regular_file() && entry.path().filename() != "a.txt") ++files;

    // From here on qbhost may read the share at any moment, so nothing below writes into it.
    startAndShare();
    // Every media file recorded and stamped, and the queue then idle: bounded, so that a stuck
    // engine fails here with its log.
    const std::string stamped =
        "SELECT count(*) FROM vfs_files WHERE f_type = 0 AND f_name <> 'a.txt' AND "
        "coalesce(f_mdstamp, 0) <> 0";
    // This turns true only when a single pass sees both the full stamp count and the idle message
    // in the log.
    bool done = false;
    // With 100 ms between passes the sleeps add up to at most 120 s, plus the time the queries
    // take. The pid_ test ends the wait early when there is no longer a qbhost to wait for.
    for (int i = 0; i < 1200 && !done && pid_ > 0; ++i) {
        // The existence check comes first because sqlite3 treats a missing path as a new database
        // and could create an empty file where qbhost keeps its own. The count is compared as
        // text, for instance "21", and the log is searched only once it matches, so an idle
        // message alone does not end the wait.
        if (fs::exists(catalogue()) &&
            query(stamped) == std::vector<std::string>{std::to_string(files)})
            done = log().find("All Work items done") != std::string::npos;
        // The argument is in microseconds, so this is 100 ms; the pass that succeeds does not
        // sleep.
        if (!done) usleep(100000);
    }
    // This is fatal because the comparisons below would otherwise run on a half-filled catalogue
    // and bury the real cause under many missing tags.
    ASSERT_TRUE(done) << "not every file was stamped; the log:\n" << log() << output();
    // A stamped catalogue does not show that the program still answers, so a control request is
    // made after the hostile files have been processed.
    EXPECT_TRUE(ok(control("listServices"))) << "qbhost is down:\n" << output();

    // Columns and properties are brought into the one name, key, value form by giving each column
    // its key as a literal. Coordinates are rounded to four decimals on both sides, which hides
    // small differences from how EXIF and the database store them: 2.2945 west is expected as
    // "-2.2945". The NULL tests leave out files that have no such value.
    const std::vector<std::string> rows = query(
        "SELECT f_name, 'f_origtime', f_origtime FROM vfs_files WHERE f_origtime IS NOT NULL "
        "UNION ALL SELECT f_name, 'latitude', printf('%.4f', f_latitude) FROM vfs_files "
        "WHERE f_latitude IS NOT NULL "
        "UNION ALL SELECT f_name, 'longitude', printf('%.4f', f_longitude) FROM vfs_files "
        "WHERE f_longitude IS NOT NULL "
        "UNION ALL SELECT f_name, pr_key, pr_value FROM vfs_files JOIN vfs_property "
        "ON pr_fileid = f_fileid");
    // Whole lines serve as keys, so a wrong value and an absent one look the same: the expected
    // line is not found.
    const std::set<std::string> stored(rows.begin(), rows.end());
    // The comparison runs one way. Each expected line must be stored, while further rows, such as
    // whatever was read from a truncated file, do not fail the test. EXPECT lets the loop go on,
    // so one run lists every missing tag.
    for (const std::string& want : expected)
        EXPECT_TRUE(stored.count(want)) << "missing from the catalogue: " << want;

    // SIGTERM asks for an orderly stop, and the process must still be running at this point for
    // the exit status below to mean anything.
    kill(pid_, SIGTERM);
    // The call without arguments is the fixture's own wait(), not the POSIX function. A result of
    // 0 is required, so a crash or an error exit during shutdown fails here.
    EXPECT_EQ(wait(), 0) << output();
    // The output is searched after the process has ended, so that a memory error reported during
    // shutdown is caught too.
    EXPECT_EQ(output().find("ERROR: AddressSanitizer"), std::string::npos) << output();
}

}  // namespace
