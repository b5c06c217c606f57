#include "runtime/zrerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// Every code from 0 down past the last row: the name and the text a log line or a peer shows.
// Codes without a row have no name; codes with a row but no text of their own read
// "Unknown Error" like codes outside the table.
TEST(ZrError, EveryCodeHasItsNameAndText) {
    struct {
        int code;
        const char* name;  // null: no row
        const char* text;
    } cases[] = {
        {5, "ZR_OK", "No Error"},
        {0, "ZR_OK", "No Error"},
        {-1, "ZR_EUNSPEC", "Unspecified Error"},
        {-2, "ZR_EAGAIN", "Try Again"},
        {-3, "ZR_ENOENT", "No Entry"},
        {-4, "ZR_ENOTIMPL", "Not Implemented"},
        {-5, "ZR_EBADSTATE", "Bad State"},
        {-6, "ZR_EINVAL", "Invalid Argument"},
        {-7, "ZR_ERANGE", "Out Of Range"},
        {-8, "ZR_EIO", "I/O Error"},
        {-9, "ZR_EBUSY", "Key or Service Busy"},
        {-10, "ZR_ENOCONN", "No Connection"},
        {-11, "ZR_ETIMEDOUT", "Timed Out"},
        {-12, "ZR_ENOSPC", "No Space"},
        {-13, "ZR_ETOOFEW", "Too Few"},
        {-14, "ZR_ETOOMANY", "Too Many"},
        {-15, "ZR_EFAULT", "Fault"},
        {-16, "ZR_EUNSUPP", "Unsupported"},
        {-17, "ZR_EACCES", "Not Authorized"},
        {-18, "ZR_ECANCELED", "Operation Canceled"},
        {-19, "ZR_ENOMEM", "Not enough memory"},
        {-20, "ZR_ENOFILE", "No Such File"},
        {-21, "ZR_EINTR", "Interrupted"},
        {-22, "ZR_EINPROGRESS", "Inprogress"},
        {-23, "ZR_EEXIST", "Exists"},
        {-24, "ZR_EOF", "EOF"},
        {-25, "ZR_EHANDLED", "Already Handled"},
        {-26, "ZR_EEXPIRED", "Expired"},
        {-27, "ZR_EROFS", "Read-only"},
        // The catalogue's answer to a name that would make too long a path, which the file API
        // turns into fault 812: it crosses components with a row but no text of its own.
        {-28, "ZR_ENAMETOOLONG", "Unknown Error"},
        {-29, "ZR_ENULLVALUE", "Unknown Error"},
        {-30, "ZR_EWRITE1", "Unknown Error"},
        {-31, "ZR_EWRITE2", "Unknown Error"},
        {-32, "ZR_ESKIPPED", "Skipped"},
        {-33, nullptr, "Unknown Error"},
        {-34, "ZR_ENOTEMPTY", "Not Empty"},
        {-35, "ZR_ECONNRESET", "Connection Reset"},
        {-36, "ZR_ECONNABORTED", "Connection Aborted"},
        {-37, nullptr, "Unknown Error"},
        {-802, nullptr, "Unknown Error"},
        {-100000, nullptr, "Unknown Error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(zrstrerror(c.code), c.text);
        if (c.name) {
            EXPECT_STREQ(zrerror__name(c.code), c.name);
        } else {
            EXPECT_EQ(zrerror__name(c.code), nullptr);
        }
    }
    EXPECT_EQ(ZR_ENAMETOOLONG, -28);
}

// A bare negative number that a function answers, compares against or switches on is a result
// code; each must be a code of the table, or it reaches a log line or a peer with no name.
TEST(ZrError, EveryBareCodeInTheTreeHasARow) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(QB_TESTS_DIR).parent_path();
    const std::regex bare(R"((?:\breturn\s+|[=!]=\s*|\bcase\s+)-(\d+)\b(?!\s*[*/+<>.-]))");
    std::set<int> seen;
    std::string orphans;
    int files = 0;
    for (const char* folder :
         {"runtime", "platform", "core", "net", "vfs", "catalogue", "client", "media", "shell"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            files++;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); number++) {
                const std::string code = line.substr(0, line.find("//"));
                if (code.find('-') == std::string::npos) continue;
                for (std::sregex_iterator m(code.begin(), code.end(), bare), end; m != end; ++m) {
                    const int value = -std::stoi((*m)[1].str());
                    seen.insert(value);
                    if (!zrerror__name(value)) {
                        orphans += fs::relative(entry.path(), root).string() + ":" +
                                   std::to_string(number) + ": " + line + "\n";
                    }
                }
            }
        }
    }
    ASSERT_GT(files, 100) << "the sources were not found under " << root;
    EXPECT_TRUE(seen.count(-1)) << "the scan no longer finds the commonest bare code";
    EXPECT_EQ(orphans, "");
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

}  // namespace
