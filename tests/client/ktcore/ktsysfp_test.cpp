// The system fingerprint over identity files under a fake root, checked against the digest
// computed by the openssl command.
#include "client/ktcore/ktsysfp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

class SysFP : public ::testing::Test {
  protected:
    // The getter keeps the first value it returned, so without clearing the cache a test could see
    // a fingerprint from an earlier test. Empty settings also drop a forced value.
    void SetUp() override {
        KTSysFP__TEST_setRoot(dir_.path().c_str());
        KTSysFP__TEST_clearCache();
        KTSysFP__setSettings({});
    }
    void TearDown() override { KTSysFP__TEST_setRoot(nullptr); }
    // Parent directories are created first because the identity files lie several levels below the
    // empty root.
    void put(const std::string& path, const std::string& body) {
        std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
        qbtest::writeFile(dir_ / path, body);
    }
    // Base64 of the SHA-1 of the text, by the openssl command.
    static std::string expected(const std::string& text) {
        // With no file named, openssl reads the text from standard input. The raw digest goes into
        // the second call, where -A keeps the result on one line without a newline.
        std::string digest = qbtest::runChild({"openssl", "dgst", "-sha1", "-binary"}, text);
        std::string b64 = qbtest::runChild({"openssl", "base64", "-A"}, digest);
        return b64;
    }
    qbtest::TempDir dir_{"ktsysfp"};
};

TEST_F(SysFP, DigestOfTheSixFieldsWithNullForWhatTheMachineLacks) {
    char fp[64];
    qbtest::LogCapture log(ZRLOG_VERBOSE2);
    ASSERT_EQ(KTSysFP__compute(fp, sizeof fp), 0);  // no identity at all is no failure
    EXPECT_EQ(std::string(fp), expected("(null):(null):(null):(null):(null):(null)"));
    EXPECT_TRUE(log.saw("Sys FP String: '(null):(null):(null):(null):(null):(null)'"));

    put("etc/machine-id", "0123abcd\n");
    put("sys/class/dmi/id/product_uuid", "UU-ID\n");
    put("sys/class/dmi/id/board_vendor", "Maker\n");
    put("sys/class/dmi/id/board_name", "Board\n");
    ASSERT_EQ(KTSysFP__compute(fp, sizeof fp), 0);
    // A SHA-1 digest has 20 bytes. Base64 turns them into seven groups of four characters, so 28
    // plus the terminator needs a buffer of 29.
    EXPECT_EQ(strlen(fp), 28u);
    // Each file's trailing newline is dropped, and a field without a file stays (null) in its
    // place.
    EXPECT_EQ(std::string(fp), expected("UU-ID:0123abcd:(null):Maker:Board:(null)"));
    EXPECT_EQ(KTSysFP__compute(fp, 28), -12);  // no room for the terminator
}

TEST_F(SysFP, TheFirstValueStaysAndAForcedOneWins) {
    put("etc/machine-id", "first\n");
    char a[64], b[64];
    ASSERT_EQ(KTSysFP__get(a, sizeof a), 0);
    put("etc/machine-id", "second\n");
    {
        qbtest::LogCapture log(ZRLOG_WARNING);
        ASSERT_EQ(KTSysFP__get(b, sizeof b), 0);
        EXPECT_TRUE(log.saw("ACK: Sys FP Changed"));
    }
    EXPECT_STREQ(a, b);

    // The cache is not cleared here, so the forced value has to win over one already cached.
    KTSysFP__setSettings({"forced-fingerprint-value-that-is-longer-than-31"});
    qbtest::LogCapture log(ZRLOG_WARNING);
    ASSERT_EQ(KTSysFP__get(b, sizeof b), 0);
    EXPECT_STREQ(b, "forced-fingerprint-value-that-i");  // 31 characters
    EXPECT_TRUE(log.saw("FORCING SYSTEM FINGERPRINT: 'forced-fingerprint-value-that-i'"));
    char small[8];
    // Seven characters and the terminator fill the buffer, and the shortening is still a success.
    ASSERT_EQ(KTSysFP__get(small, sizeof small), 0);
    EXPECT_STREQ(small, "forced-");  // cut to the caller's size
}

}  // namespace
