/*
 * Pins both directions of the media type lookup, path to type and type to extension, with
 * fallbacks and near misses.
 */
#include "runtime/zrmime.h"

#include <gtest/gtest.h>

namespace {

TEST(ZrMime, TypesByPathAndExtension) {
    // Matching ignores case, and a dot inside a folder name does not disturb it: /a/b.c/movie.MkV
    // is looked up by MkV.
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"IMG_0001.JPG", "image/jpeg"},
        {"song.aac", "audio/mp4a-latm"},
        {"README", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"/a/b.c/movie.MkV", "video/x-matroska"},
        {"x.ts", "video/MP2T"},
        {"list.m3u8", "application/vnd.apple.mpegurl"},
        {"", "application/octet-stream"},
        {"raw.cr2", "image/x-canon-cr2"},
        // The first row, the last, the first of two rows with one extension, and names that
        // share only a first letter with rows.
        {"song.MP3", "audio/mpeg"},
        {"pic.RAF", "image/x-fuji-raf"},
        {"photo.jpeg", "image/jpeg"},
        {"a.m", "application/octet-stream"},
        {"a.mp", "application/octet-stream"},
        {"a.rafx", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_STREQ(zrmime__typeForPath(c.path), c.type) << c.path;
    EXPECT_STREQ(zrmime__typeForPath(nullptr), "application/octet-stream");
    EXPECT_STREQ(zrmime__extensionForType("video/mpeg"), "mpg");
    // The reverse lookup also knows image/jpg, although the path lookup answers image/jpeg for
    // such files.
    EXPECT_STREQ(zrmime__extensionForType("image/jpg"), "jpg");
    EXPECT_STREQ(zrmime__extensionForType("audio/mp4"), "m4a");
    // An unknown type answers null, where the path lookup falls back to a default, so callers must
    // check.
    EXPECT_EQ(zrmime__extensionForType("application/x-nothing"), nullptr);
}

}  // namespace
