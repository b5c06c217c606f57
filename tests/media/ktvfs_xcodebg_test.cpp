/*
 * Checks the rules that decide which background media work a file gets, without a catalogue or a
 * queue: each test calls static functions of KTVFSBGXcode with plain values. The first asks which
 * tasks a file is due from its type, stamps and settings, the second how mode words and priorities
 * are read. The last covers what happens to a task already queued when the same work is asked for
 * again. The cases are tables, and each row's label is printed when it fails.
 */
#include "media/ktvfs_xcodebg.h"

#include <gtest/gtest.h>

namespace {

const int MD = KTVFSBGXCODE_METADATA, TN = KTVFSBGXCODE_THUMBNAIL;

// A file that passes the basic checks: its size is not zero and its stamps stay at their defaults,
// so a JPEG is due both metadata and a thumbnail. Rows change one property at a time from here.
KTVFSBGXcodeFile file(const char* name, const char* mime) {
    KTVFSBGXcodeFile f;
    f.id = name;
    f.name = name;
    f.mimeType = mime;
    f.size = 100;
    // Milliseconds since 1970. Stamps equal to this value count as current, so the row that copies
    // it into both expects no work.
    f.modified = 1700000000000;
    return f;
}

// A stamp of -1 holds its work back as a current one does: the JPEG with tnstamp -1 is asked for
// metadata only.
TEST(MediaPolicy, WorkPerFileTypeStampsAndModes) {
    KTVFSBGXcodeSettings defaults;
    KTVFSBGXcodeSettings noThumbs;
    noThumbs.thumbnail = "never";
    KTVFSBGXcodeSettings nMeta;
    nMeta.metadata = "nope";  // the first letter decides
    KTVFSBGXcodeSettings otherLetter;
    otherLetter.metadata = "whatever";
    otherLetter.thumbnail = "io";

    // Takes the file by value, so the change touches a copy and a row can be built in one
    // expression.
    auto with = [](KTVFSBGXcodeFile f, auto change) {
        change(f);
        return f;
    };
    const struct {
        const char* what;
        KTVFSBGXcodeFile f;
        const KTVFSBGXcodeSettings& s;
        int flags;
    } cases[] = {
        {"new jpeg", file("a.jpg", "image/jpeg"), defaults, MD | TN},
        {"png", file("a.png", "image/png"), defaults, TN},
        {"mp3", file("a.mp3", "audio/mpeg"), defaults, MD},
        {"video", file("a.mp4", "video/mp4"), defaults, MD | TN},
        {"text", file("a.txt", "text/plain"), defaults, 0},
        {"dot name jpeg", file(".a.jpg", "image/jpeg"), defaults, 0},
        {"folder", with(file("d", "image/jpeg"), [](auto& f) { f.type = 1; }), defaults, 0},
        {"empty file", with(file("e.jpg", "image/jpeg"), [](auto& f) { f.size = 0; }), defaults, 0},
        {"thumbnails never", file("a.jpg", "image/jpeg"), noThumbs, MD},
        {"metadata n-word", file("a.mp3", "audio/mpeg"), nMeta, 0},
        {"other letters always", file("a.jpg", "image/jpeg"), otherLetter, MD | TN},
        {"stamps current",
         with(file("a.jpg", "image/jpeg"), [](auto& f) { f.mdstamp = f.tnstamp = f.modified; }),
         defaults, 0},
        {"thumbnail attempt stuck",
         with(file("a.jpg", "image/jpeg"), [](auto& f) { f.tnstamp = -1; }), defaults, MD},
        {"transcode never asked",
         with(file("a.mp4", "video/mp4"),
              [](auto& f) { f.mdstamp = f.tnstamp = f.modified, f.xcstamp = -1; }),
         defaults, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KTVFSBGXcode::getAutoTaskFlags(c.f, c.s), c.flags) << c.what;
}

TEST(MediaPolicy, ModesReadByFirstLetterAndNamed) {
    const struct {
        const char* text;
        // The stream column folds modes together: always and io both give 1, and remote, mode 3,
        // gives 2. Null, empty and unknown words fall back to always.
        int mode, stream;
    } cases[] = {{"never", 0, 0},   {"always", 1, 1}, {"io", 2, 1},    {"remote", 3, 2},
                 {"nothing", 0, 0}, {"x", 1, 1},      {nullptr, 1, 1}, {"", 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(KTVFSBGXcode::parseMode(c.text), c.mode) << (c.text ? c.text : "(null)");
        EXPECT_EQ(KTVFSBGXcode::getStreamMode(c.text), c.stream);
    }
    EXPECT_STREQ(KTVFSBGXcode::modeName(2), "io");
    // 4 is one past the last mode, remote at 3; numbers outside the range give null.
    EXPECT_EQ(KTVFSBGXcode::modeName(4), nullptr);
    EXPECT_EQ(KTVFSBGXcode::modeName(-1), nullptr);
    EXPECT_EQ(KTVFSBGXcode::taskPriority(KTVFSBGXCODE_KIND_METADATA, KTVFSBGXCODE_USER), 700u);
    // Without the user flag 100000 is added: a user's metadata task has 700, an automatic one
    // 100700.
    EXPECT_EQ(KTVFSBGXcode::taskPriority(KTVFSBGXCODE_KIND_THUMBNAIL, 0), 101000u);
}

TEST(MediaPolicy, MatcherReplacesKeepsOrRemoves) {
    // 0x10000000 makes a request replace a running task: the close rows carry it and remove one,
    // while the scan row without it keeps its running thumbnail.
    const uint32_t kClose = 0x10001000, kScan = 0x1000, kUser = 0x500, kAddQueueMd = 0x2300;
    const struct {
        const char* what;
        uint32_t flags;
        KTVFSBGXcodeKind kind;
        int running;
        uint32_t priority;
        int removed;
        // The kind's bit when a task of that kind stays. Both this and removed are 0 when the
        // request does not concern the task's kind.
        uint32_t kept;
    } cases[] = {
        // Stream close: waiting tasks stay (one task, not two); a running one is replaced.
        {"close, md waiting", kClose, KTVFSBGXCODE_KIND_METADATA, 0, 100700, 0, MD},
        {"close, md running", kClose, KTVFSBGXCODE_KIND_METADATA, 1, 100700, 1, 0},
        {"scan, tn running", kScan, KTVFSBGXCODE_KIND_THUMBNAIL, 1, 101000, 0, TN},
        {"scan, transcode", kScan, KTVFSBGXCODE_KIND_TRANSCODE, 0, 105000, 0, 0},
        {"scan, catalogue task", kScan, KTVFSBGXCODE_KIND_OTHER, 0, 100900, 0, 0},
        // addQueue metadata: an automatic-priority task is replaced, a user one stays.
        {"addQueue md auto", kAddQueueMd, KTVFSBGXCODE_KIND_METADATA, 0, 100700, 1, 0},
        {"reprioritise, user priority stays", kAddQueueMd | 0x400, KTVFSBGXCODE_KIND_METADATA, 0,
         700, 0, MD},
        {"addQueue, tn untouched", kAddQueueMd, KTVFSBGXCODE_KIND_THUMBNAIL, 0, 101000, 0, 0},
        {"user request md auto", kUser | MD, KTVFSBGXCODE_KIND_METADATA, 0, 100700, 1, 0},
        {"user request md running", kUser | MD, KTVFSBGXCODE_KIND_METADATA, 1, 100700, 0, MD},
        {"commit reset running", 0x10000500 | TN, KTVFSBGXCODE_KIND_THUMBNAIL, 1, 1000, 1, 0},
        {"remove all", 0x800, KTVFSBGXCODE_KIND_OTHER, 1, 500, 1, 0},
        {"stream names no kind", 0x300, KTVFSBGXCODE_KIND_TRANSCODE, 0, 5000, 0, 0},
    };
    for (const auto& c : cases) {
        // A new match for each row, because matchTask writes its results into it.
        KTVFSBGXcodeMatch m;
        m.fileId = "f";
        m.flags = c.flags;
        EXPECT_EQ(KTVFSBGXcode::matchTask(&m, c.kind, c.running, c.priority), c.removed) << c.what;
        EXPECT_EQ(m.kept, c.kept) << c.what;
        // The task is counted even when it is neither removed nor kept.
        EXPECT_EQ(m.matches, 1) << c.what;
    }
}

}  // namespace
