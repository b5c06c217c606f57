#include "catalogue/ktvfs_fsdbmeta.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

std::string idOf(const std::string& path, unsigned flags = 0, const char* start = nullptr) {
    char id[KTVFSFSDB_ID_SIZE];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    EXPECT_EQ(KTVFSFSDBMetadata__getIDFromPath(path.c_str(), start, flags, id, sizeof id, scratch,
                                               sizeof scratch),
              0);
    return id;
}

TEST(KTVFSFSDBIdTest, KnownIdsAndEquivalentForms) {
    const std::string abc = "3iDEIT5ni1m9RVMDuTjlO7bFdN8";
    for (unsigned flags : {0u, 1u}) {
        EXPECT_EQ(idOf("abc", flags), abc);
        EXPECT_EQ(idOf("abc/abc", flags), "RxI1X6eaXQaHBxvSgY_otgZ4Bdk");
        for (const char* same : {"./abc", "/abc/", "abc//", "abc/.", "//./abc/./"}) {
            EXPECT_EQ(idOf(same, flags), abc) << same;
        }
        for (const char* root : {"", "/", "///", ".", "./."}) EXPECT_EQ(idOf(root, flags), "0");
    }
    char origin[256];
    ASSERT_EQ(KTVFSFSDBMetadata__makeOriginID("abc", origin, sizeof origin), 0);
    EXPECT_STREQ(origin, "o.qZk_NkcGgWq6PiVxeFDCbJzQ2J0");
}

TEST(KTVFSFSDBIdTest, CaseLengthDotsAndStartObject) {
    EXPECT_EQ(idOf("ABC", 1), idOf("abc", 1));
    EXPECT_NE(idOf("ABC", 0), idOf("abc", 0));
    // Bytes above 0x7F are never touched by lower-casing.
    EXPECT_EQ(idOf("\xc3\x84rger", 1), idOf("\xc3\x84rger", 0));
    EXPECT_EQ(idOf("\xc3\x84RGER", 1), idOf("\xc3\x84rger", 0));
    std::string long400(400, 'q');
    EXPECT_EQ(idOf(long400), idOf(long400.substr(0, 383)));
    EXPECT_NE(idOf(long400.substr(0, 383)), idOf(long400.substr(0, 382)));
    EXPECT_NE(idOf("a/../b"), idOf("b"));
    std::string x = idOf("x");
    EXPECT_EQ(idOf("c", 0, x.c_str()), idOf("x/c"));
    EXPECT_EQ(idOf("", 0, x.c_str()), x);
}

TEST(KTVFSFSDBIdTest, CutOutputAndSmallScratch) {
    char id[10];
    char scratch[KTVFSFSDB_CNAME_SIZE];
    ASSERT_EQ(
        KTVFSFSDBMetadata__getIDFromPath("abc", nullptr, 0, id, sizeof id, scratch, sizeof scratch),
        0);
    EXPECT_STREQ(id, "3iDEIT5ni");
    char small[12];
    char full[KTVFSFSDB_ID_SIZE];
    EXPECT_EQ(
        KTVFSFSDBMetadata__getIDFromPath("abc", nullptr, 0, full, sizeof full, small, sizeof small),
        -12);
    EXPECT_STREQ(full, "");
    EXPECT_EQ(KTVFSFSDBMetadata__getIDFromPath(nullptr, nullptr, 0, full, sizeof full, scratch,
                                               sizeof scratch),
              -6);
}

// Ids recomputed by python's hashlib and base64 from their own walk of each path.
TEST(KTVFSFSDBIdTest, IdsMatchIndependentReference) {
    std::vector<std::string> paths = {
        "Music/Artist/Album/01 Track.mp3",
        "./Photos//2024/./IMG_0001.JPG",
        "Dokumente/\xc3\x9c"
        "bersicht \xe2\x82\xac.pdf",
        "/a//b/.",
        std::string("deep/") + std::string(500, 'z') + "/f",
        "a/../b",
        "Name With Spaces/ and:colons;[brackets]",
    };
    std::string input;
    for (const auto& p : paths) input += p + "\n";
    auto expected = qbtest::runPython(
        "import sys,hashlib,base64\n"
        "def h(p,c):\n"
        "  d=hashlib.sha1(b'FILE:[0]['+p+b']'+c).digest()\n"
        "  return base64.b64encode(d,b'_-').rstrip(b'=')\n"
        "def ident(path,lower):\n"
        "  cur=b'0'\n"
        "  for c in path.split(b'/'):\n"
        "    if c in (b'',b'.'): continue\n"
        "    c=c[:383]\n"
        "    if lower: c=bytes(b+32 if 65<=b<=90 else b for b in c)\n"
        "    cur=h(cur,c)\n"
        "  return cur.decode()\n"
        "for l in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "  print(ident(l,False), ident(l,True))\n",
        input);
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(idOf(paths[i], 0) + " " + idOf(paths[i], 1), expected[i]) << paths[i];
    }
}

TEST(KTVFSFSDBIdTest, RandomIdsAndResourceKinds) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        char id[KTVFSFSDB_ID_SIZE];
        ASSERT_EQ(KTVFSFSDBMetadata__makeRandomID(id, sizeof id), 0);
        ASSERT_EQ(strlen(id), 22u);
        EXPECT_EQ(strspn(id, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
                  22u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 4u);
    char tiny[22];
    EXPECT_EQ(KTVFSFSDBMetadata__makeRandomID(tiny, sizeof tiny), -12);

    struct {
        const char* id;
        int kind;
    } kinds[] = {{"XXJTN-abc", 1}, {"XXJPV-abc", 2}, {"XXJST-abc", 4}, {"XXJID-abc", 0},
                 {"xxjtn-abc", 0}, {"XXJTN", 0},     {nullptr, 0}};
    for (const auto& k : kinds) EXPECT_EQ(KTVFSFSDBMetadata__resourceKind(k.id), k.kind);
}

}  // namespace
