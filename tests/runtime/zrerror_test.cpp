#include "runtime/zrerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(ZrError, TextsOfTableAndOutsideIt) {
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {5, "No Error"},
        {-1, "Unspecified Error"},
        {-11, "Timed Out"},
        {-19, "Not enough memory"},
        {-22, "Inprogress"},
        {-27, "Read-only"},
        {-32, "Skipped"},
        {-36, "Connection Aborted"},
        {-28, "Unknown Error"},
        {-29, "Unknown Error"},
        {-33, "Unknown Error"},
        {-37, "Unknown Error"},
        {-100000, "Unknown Error"},
    };
    for (auto& c : cases) EXPECT_STREQ(zrstrerror(c.code), c.text) << c.code;
}

TEST(ZrError, OsNumberMaps) {
    EXPECT_EQ(zrerror__fromWin32(5), ZR_EACCES);
    EXPECT_EQ(zrerror__fromWin32(2), ZR_ENOENT);
    EXPECT_EQ(zrerror__fromWin32(15), ZR_ENOENT);
    EXPECT_EQ(zrerror__fromWin32(109), ZR_ENOCONN);
    EXPECT_EQ(zrerror__fromWin32(232), ZR_ECONNRESET);
    EXPECT_EQ(zrerror__fromWin32(996), ZR_EAGAIN);
    EXPECT_EQ(zrerror__fromWin32(87), ZR_EUNSPEC);
    EXPECT_EQ(zrerror__fromWinsock(10035), ZR_ETIMEDOUT);  // would block is -11, never -2
    EXPECT_EQ(zrerror__fromWinsock(10054), ZR_ECONNRESET);
    EXPECT_EQ(zrerror__fromWinsock(10053), ZR_ECONNABORTED);
    EXPECT_EQ(zrerror__fromWinsock(10057), ZR_ENOCONN);
    EXPECT_EQ(zrerror__fromWinsock(1), ZR_EUNSPEC);
    struct {
        int e, code;
    } errnos[] = {
        {EAGAIN, -11}, {ETIMEDOUT, -11}, {ECONNABORTED, -36}, {ECONNRESET, -35},
        {EPIPE, -35},  {ENOTCONN, -10},  {EINTR, -21},        {ENOENT, -3},
        {ENOTDIR, -3}, {EACCES, -17},    {EPERM, -17},        {ENOSPC, -12},
        {EEXIST, -23}, {ENOTEMPTY, -34}, {ENOMEM, -19},       {EBADF, -1},
        {EDQUOT, -12}, {EIO, -8},        {ELOOP, -17},        {ENAMETOOLONG, -6},
    };
    for (auto& c : errnos) EXPECT_EQ(zrerror__fromErrno(c.e), c.code) << strerror(c.e);
}

TEST(ZRErrorTest, NamesComeFromTheSameTableAsTexts) {
    EXPECT_STREQ(zrerror__name(ZR_ENOSPC), "ZR_ENOSPC");
    EXPECT_STREQ(zrstrerror(ZR_ENOSPC), "No Space");
    EXPECT_STREQ(zrerror__name(0), "ZR_OK");
    EXPECT_STREQ(zrerror__name(-29), "ZR_ENULLVALUE");
    EXPECT_STREQ(zrstrerror(-29), "Unknown Error");
    EXPECT_EQ(zrerror__name(-28), nullptr);
}
