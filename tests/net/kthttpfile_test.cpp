// The entity tag and its match against If-None-Match; the answers built from them (conditions,
// ranges) are tested on both file servers over loopback in tests/client/ktcore/ktrest_test.cpp.
#include "net/kthttpfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The validator is "%llx-%llx" of time and size, whole or cut to the caller's room.
TEST(HttpFileEtag, IsTimeAndSizeInHexAsPrintfWritesThem) {
    const int64_t values[] = {0, 1, 15, 16, 255, 0x1000, 0x18c2f3a9b10, INT64_MAX, -1};
    for (int64_t time : values) {
        for (int64_t size : values) {
            char expected[64], got[64];
            const int n = snprintf(expected, sizeof expected, "%llx-%llx", (unsigned long long)time,
                                   (unsigned long long)size);
            EXPECT_EQ(KTHTTPFile__formatEtag(time, size, got, sizeof got), n);
            EXPECT_STREQ(got, expected);
            for (size_t room : {size_t(1), size_t(5), size_t(n), size_t(n) + 1}) {
                char cut[64];
                EXPECT_EQ(KTHTTPFile__formatEtag(time, size, cut, room), n);
                EXPECT_EQ(std::string(cut), std::string(expected, std::min(size_t(n), room - 1)));
            }
        }
    }
    EXPECT_EQ(KTHTTPFile__formatEtag(1, 1, nullptr, 0), 3);
}

TEST(HttpFileEtag, MatchesOneWholeMemberOfIfNoneMatch) {
    struct Case {
        const char* header;
        int matches;
    } cases[] = {
        {"3e8-1f4", 1},
        {"\"3e8-1f4\"", 1},
        {"W/\"3e8-1f4\"", 1},
        {"\"x\", \"3e8-1f4\"", 1},
        {" \t\"3e8-1f4\" \t, \"x\"", 1},
        {"\"x\",,\"3e8-1f4\"", 1},
        {"*", 1},
        {"\"x\", *", 1},
        {"\"3e8-1f40\"", 0},
        {"\"13e8-1f4\"", 0},
        {"\"3e8-1f4", 0},
        {"3e8", 0},
        {"", 0},
        {",", 0},
        {"\"\"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTHTTPFile__etagMatches(c.header, "3e8-1f4"), c.matches) << c.header;
    EXPECT_EQ(KTHTTPFile__etagMatches(nullptr, "3e8-1f4"), 0);
    EXPECT_EQ(KTHTTPFile__etagMatches("*", nullptr), 0);
}

}  // namespace
