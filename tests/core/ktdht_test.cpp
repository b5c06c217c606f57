#include "core/ktdht.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/testutil.h"
#include "runtime/zrerror.h"

namespace {

TEST(KTDHT, FormattersWriteTheNameAndAskForTheirRoom) {
    struct Row {
        std::string expected;
        int need;
        int (*format)(char*, size_t);
    } rows[] = {
        {"FILE:[0][AbC]photo.jpg", 23,
         [](char* b, size_t s) { return KTDHT__formatFileCName(b, s, "0", "AbC", "photo.jpg"); }},
        {"FILE:[0]photo.jpg", 18,
         [](char* b, size_t s) { return KTDHT__formatFileCName(b, s, "0", nullptr, "photo.jpg"); }},
        {"FILE:[AbC]photo.jpg", 20,
         [](char* b, size_t s) {
             return KTDHT__formatFileCName(b, s, nullptr, "AbC", "photo.jpg");
         }},
        {"FILE:photo.jpg", 15,
         [](char* b, size_t s) {
             return KTDHT__formatFileCName(b, s, nullptr, nullptr, "photo.jpg");
         }},
        {"PATH:[0]/a/b", 13,
         [](char* b, size_t s) { return KTDHT__formatPathCName(b, s, "0", "/a/b"); }},
        {"USER:k1", 8, [](char* b, size_t s) { return KTDHT__formatUserCName(b, s, "k1"); }},
        {"SPACE:s", 10, [](char* b, size_t s) { return KTDHT__formatSpaceCName(b, s, "s"); }},
        {"NODE:n", 10, [](char* b, size_t s) { return KTDHT__formatNodeCName(b, s, "n"); }},
        {"NGROUP:g", 10, [](char* b, size_t s) { return KTDHT__formatGroupCName(b, s, "g"); }},
        {"NDISK:d", 8, [](char* b, size_t s) { return KTDHT__formatDiskCName(b, s, "d"); }},
        {"RULE:r", 7, [](char* b, size_t s) { return KTDHT__formatRuleCName(b, s, "r"); }},
        {"MAP:m", 7, [](char* b, size_t s) { return KTDHT__formatMapCName(b, s, "m"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(row.format(nullptr, 0), row.need);
        std::vector<char> small(size_t(row.need - 1), 'z');
        EXPECT_EQ(row.format(small.data(), small.size()), ZR_ENOSPC);
        std::vector<char> buffer(size_t(row.need));
        EXPECT_EQ(row.format(buffer.data(), buffer.size()), int(row.expected.size()));
        EXPECT_EQ(std::string(buffer.data()), row.expected);
    }
}

TEST(KTDHT, ParseTable) {
    struct Row {
        const char* text;
        int answer;  // the size asked for, or the error
        int kind;
        const char* first;   // space hash or text
        const char* second;  // parent hash
        const char* third;   // name or path
    } rows[] = {
        {"FILE:[0]photo.jpg", 129 + 9, KTDHT_CNAME_FILE, "0", "", "photo.jpg"},
        {"FILE:[0][AbC]x", 129 + 1, KTDHT_CNAME_FILE, "0", "AbC", "x"},
        {"FILE:[0][AbC", ZR_EINVAL, 0, nullptr, nullptr, nullptr},
        {"FILE:photo.jpg", ZR_EINVAL, 0, nullptr, nullptr, nullptr},
        {"PATH:[sp]/a/b", 57 + 4, KTDHT_CNAME_PATH, "sp", nullptr, "/a/b"},
        {"PATH:sp]/a", ZR_EINVAL, 0, nullptr, nullptr, nullptr},
        {"SPACE:home", 264, KTDHT_CNAME_SPACE, "home", nullptr, nullptr},
        {"USER:k", 264, KTDHT_CNAME_USER, "k", nullptr, nullptr},
        {"MAP:m1", 264, KTDHT_CNAME_MAP, "m1", nullptr, nullptr},
        {"NODE:abc", 56, KTDHT_CNAME_NODE, "abc", nullptr, nullptr},
        {"NGROUP:g", 56, KTDHT_CNAME_NGROUP, "g", nullptr, nullptr},
        {"NDISK:d", 56, KTDHT_CNAME_NDISK, "d", nullptr, nullptr},
        {"RULE:r", 56, KTDHT_CNAME_RULE, "r", nullptr, nullptr},
        {"CHUNK:c", ZR_EINVAL, 0, nullptr, nullptr, nullptr},
        {"file:[0]x", ZR_EINVAL, 0, nullptr, nullptr, nullptr},
        {"MAP:", ZR_EINVAL, 0, nullptr, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        int need = KTDHT__parseCName(nullptr, 0, row.text, -1);
        EXPECT_EQ(need, row.answer);
        if (need < 0) continue;
        EXPECT_EQ(KTDHT__cnameKind(row.text, -1), row.kind);
        std::vector<char> memory(size_t(need) + 8);
        auto* record = reinterpret_cast<KTDHT_cname_s*>(memory.data());
        EXPECT_EQ(KTDHT__parseCName(record, size_t(need) - 1, row.text, -1), ZR_ENOSPC);
        ASSERT_EQ(KTDHT__parseCName(record, size_t(need), row.text, -1), 0);
        EXPECT_EQ(int(record->kind), row.kind);
        if (row.kind == KTDHT_CNAME_FILE || row.kind == KTDHT_CNAME_PATH) {
            EXPECT_STREQ(KTDHT_cname__spaceHash(record), row.first);
            EXPECT_STREQ(KTDHT_cname__name(record), row.third);
            if (row.second) {
                EXPECT_STREQ(KTDHT_cname__parentHash(record), row.second);
            }
        } else {
            EXPECT_STREQ(KTDHT_cname__text(record), row.first);
        }
    }
    // Long fields are cut at their limit.
    std::string longId = "NODE:" + std::string(100, 'n');
    KTDHT_cname_s record;
    ASSERT_EQ(KTDHT__parseCName(&record, sizeof(record), longId.c_str(), -1), 0);
    EXPECT_EQ(std::string(KTDHT_cname__text(&record)), std::string(47, 'n'));
}

TEST(KTDHT, HashMatchesAnIndependentSha1AndAlphabet) {
    std::vector<std::string> names = {"FILE:[0][AbC]photo.jpg", "", "NODE:x",
                                      std::string(300, '\xfe')};
    std::string input;
    for (const auto& n : names)
        input += qbtest::toHex(reinterpret_cast<const uint8_t*>(n.data()), n.size()) + "\n";
    // Standard Base64 with "_" and "-" swapped in for "+" and "/".
    auto expected = qbtest::runPython(
        "import sys,hashlib,base64\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    d = base64.b64encode(hashlib.sha1(bytes.fromhex(line)).digest()).decode()\n"
        "    print(d.replace('+', '_').replace('/', '-'))\n",
        input);
    ASSERT_EQ(expected.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        char padded[32], unpadded[32];
        EXPECT_EQ(KTDHT__hashCName(names[i].data(), ptrdiff_t(names[i].size()), padded,
                                   sizeof(padded), 0),
                  32);
        EXPECT_EQ(std::string(padded), expected[i]);
        EXPECT_EQ(KTDHT__hashCName(names[i].data(), ptrdiff_t(names[i].size()), unpadded,
                                   sizeof(unpadded), 1),
                  32);
        EXPECT_EQ(strlen(unpadded), 27u);
        EXPECT_EQ(std::string(unpadded), expected[i].substr(0, 27));
    }
    char small[31];
    EXPECT_EQ(KTDHT__hashCName("x", -1, small, sizeof(small), 1), ZR_ENOSPC);
    EXPECT_EQ(KTDHT__hashCName("x", -1, nullptr, 0, 1), 32);
}

TEST(KTDHT, LowerCasingTouchesOnlyAsciiLetters) {
    char text[] = "AbC-\xc3\x84Z[";
    EXPECT_EQ(KTStr__toLowerInPlace(text, -1), 8);
    EXPECT_STREQ(text, "abc-\xc3\x84z[");
    char part[] = "ABCD";
    EXPECT_EQ(KTStr__toLowerInPlace(part, 2), 2);
    EXPECT_STREQ(part, "abCD");
}

}  // namespace
