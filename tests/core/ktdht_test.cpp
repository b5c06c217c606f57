/*
 * Pins the text that KTDHT__formatFileCName builds from a name with optional space and parent
 * parts, and the base64 SHA-1 that KTDHT__hashCName makes of a text. Both functions take a null
 * buffer of size 0 as a question for the room needed, and answer -12 when the buffer given is too
 * small.
 */
#include "core/ktdht.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/testutil.h"

namespace {

TEST(KTDHTTest, FileCNameForms) {
    struct {
        const char* space;
        const char* parent;
        const char* name;
        const char* text;
    } cases[] = {
        {"0", "AbC", "photo.jpg", "FILE:[0][AbC]photo.jpg"},
        {nullptr, "AbC", "photo.jpg", "FILE:[AbC]photo.jpg"},
        {"0", nullptr, "photo.jpg", "FILE:[0]photo.jpg"},
        {nullptr, nullptr, "photo.jpg", "FILE:photo.jpg"},
    };
    for (const auto& c : cases) {
        // The size asked for counts the terminator, a successful call's result does not:
        // "FILE:photo.jpg" needs 15 and then returns 14.
        int needed = KTDHT__formatFileCName(nullptr, 0, c.space, c.parent, c.name);
        EXPECT_EQ(needed, int(strlen(c.text)) + 1) << c.text;
        char buf[64];
        EXPECT_EQ(KTDHT__formatFileCName(buf, size_t(needed) - 1, c.space, c.parent, c.name), -12);
        EXPECT_EQ(KTDHT__formatFileCName(buf, size_t(needed), c.space, c.parent, c.name),
                  needed - 1);
        EXPECT_STREQ(buf, c.text);
    }
}

// The hash is checked against python's hashlib and base64, an implementation of its own.
TEST(KTDHTTest, HashMatchesIndependentReference) {
    const char* names[] = {"FILE:[0][0]abc", "FILE:[0][0]\xc3\x84rger", "", "x"};
    std::string input;
    for (const char* n : names) input += std::string(n) + "\n";
    // b'_-' puts '_' for '+' and '-' for '/', the reverse of the usual URL-safe alphabet, so a
    // stock URL-safe encoder would not match.
    auto expected = qbtest::runPython(
        "import sys,hashlib,base64\n"
        "for l in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "  d=base64.b64encode(hashlib.sha1(l).digest(),b'_-').decode()\n"
        "  print(d.rstrip('='), d)\n",
        input);
    ASSERT_EQ(expected.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        char unpadded[32], padded[40];
        // A 20-byte digest makes 28 base64 characters, the last a '=', so 27 remain unpadded; the
        // result is 32 either way.
        EXPECT_EQ(KTDHT__hashCName(names[i], -1, unpadded, sizeof unpadded, 1), 32);
        EXPECT_EQ(KTDHT__hashCName(names[i], -1, padded, sizeof padded, 0), 32);
        EXPECT_EQ(strlen(unpadded), 27u);
        EXPECT_EQ(std::string(unpadded) + " " + padded, expected[i]) << names[i];
    }
    char small[31];
    EXPECT_EQ(KTDHT__hashCName("x", -1, small, sizeof small, 1), -12);
    EXPECT_EQ(KTDHT__hashCName("x", -1, nullptr, 0, 1), 32);
}

}  // namespace
