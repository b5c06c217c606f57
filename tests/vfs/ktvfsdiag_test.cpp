#include "vfs/ktvfsdiag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "net/ktdiag.h"
#include "tests/net/http_exchange.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"

namespace {

const std::string kAuth = "Authorization: Basic dmZzOmRpYWc=";

bool has(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
}

class VfsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        KTDiagSettings s;
        s.diagauth = "dmZzOmRpYWc=";
        ASSERT_EQ(KTDiag__bindHTTPServer(server_.http, "/wvdiag/", &s, nullptr), 0);
        std::string root = dir_.path();
        mkdir((root + "/Sub Dir").c_str(), 0700);
        qbtest::writeFile(root + "/Sub Dir/inner.txt", "inner");
        qbtest::writeFile(root + "/<b>x&y.txt", "12345");
        qbtest::writeFile(root + "/QUJD", "abc");
        ASSERT_EQ(KTVFSFolder__new(vfs_.put(), root.c_str(), "svc"), 0);
    }
    void TearDown() override {
        if (page_) page_->unregister();
        KTDiag__shutdown(server_.http);
    }
    nettest::HttpReply get(const std::string& p, bool auth = true) {
        return nettest::httpExchange(
            server_.port, "GET", "/wvdiag/" + p,
            auth ? std::vector<std::string>{kAuth} : std::vector<std::string>{});
    }
    qbtest::TempDir dir_;
    nettest::Server server_{nullptr, "/"};
    KTRef<KTVFSFolder> vfs_;
    KTRef<KTVFSDiag> page_;
};

TEST_F(VfsPage, RootListsChildrenWithEscapedNamesAndLinks) {
    ASSERT_EQ(KTVFSDiag__new(page_.put(), vfs_.get(), nullptr, nullptr), 0);
    EXPECT_STREQ(page_->getName(), "VFS");
    EXPECT_EQ(get("VFS", false).head.substr(0, 12), "HTTP/1.1 401");

    std::string root = get("VFS").body;
    for (const char* expected : {"VFS Type:", ">FS<", "File Type:", ">Directory<",
                                 "Children:", "[0]", "Mime Type:", "Modified Time:"})
        EXPECT_TRUE(has(root, expected)) << expected;
    // A folder's link ends with "/", a file's does not; names are encoded in links and escaped
    // as text.
    EXPECT_TRUE(has(root, "href=\"/wvdiag/VFS/Sub%20Dir/\">Sub Dir</a>")) << root;
    EXPECT_TRUE(has(root, "href=\"/wvdiag/VFS/QUJD\">QUJD</a>"));
    EXPECT_TRUE(has(root, "&lt;b&gt;x&amp;y.txt</a>"));
    EXPECT_FALSE(has(root, "<b>x&y"));
    EXPECT_FALSE(has(root, "No Such File"));
    // The same page with a trailing "/" and a query.
    EXPECT_TRUE(has(get("VFS/?x=1").body, "href=\"/wvdiag/VFS/Sub%20Dir/\""));

    std::string sub = get("VFS/Sub%20Dir/").body;
    EXPECT_TRUE(has(sub, "href=\"/wvdiag/VFS/Sub%20Dir/inner.txt\">inner.txt</a>")) << sub;
}

TEST_F(VfsPage, FileRowsVariantsAndMissingObject) {
    ASSERT_EQ(KTVFSDiag__new(page_.put(), vfs_.get(), "Share", "Node"), 0);
    // A page of the same name cannot be registered twice.
    KTRef<KTVFSDiag> twin;
    EXPECT_EQ(KTVFSDiag__new(twin.put(), vfs_.get(), "Share", nullptr), ZR_EBUSY);

    std::string plain = get("Share/QUJD").body;
    EXPECT_TRUE(has(plain, ">File<"));
    EXPECT_TRUE(has(plain, ">3<"));  // size
    // The id "QUJD" is Base64 of "ABC": the node key is 'A' followed by those bytes, in hex.
    EXPECT_TRUE(has(plain, "href=\"/wvdiag/Node?nkey=41414243\">[QUJD]</a>")) << plain;
    for (const char* absent : {"Thumbnail:", "Preview:", "Stream:", "Children:"})
        EXPECT_FALSE(has(plain, absent)) << absent;

    {
        KTRef<IKTMetadataFile> file;
        ASSERT_EQ(vfs_->getFileByID(nullptr, "QUJD", 0, file.put()), 0);
        KTRef<IKTStream> tn;
        ASSERT_EQ(file->openMetadataFileStream(KTVFS_RES_TN, KTVFS_OPEN_WRITE_NEW, tn.put(),
                                               "image/jpeg", nullptr, nullptr),
                  0);
        ASSERT_EQ(tn->write("0123456789", 10), 10);
        tn->close();
    }
    std::string withTn = get("Share/QUJD").body;
    EXPECT_TRUE(has(withTn, "Thumbnail:")) << withTn;
    EXPECT_TRUE(has(withTn, ">10 bytes<"));
    EXPECT_FALSE(has(withTn, "Preview:"));

    // A missing object: the red row with the decoded, escaped path, and no children.
    std::string missing = get("Share/no%3Cpe%3E/x").body;
    EXPECT_TRUE(has(missing, "No Such File: /no&lt;pe&gt;/x")) << missing;
    EXPECT_FALSE(has(missing, "Children:"));
    // A path that tries to climb names nothing.
    EXPECT_TRUE(has(get("Share/..%2F..%2Fetc").body, "No Such File"));

    // Unregistered, the page is gone from the site.
    page_->unregister();
    EXPECT_FALSE(has(get("Share").body, "VFS Type:"));
}

}  // namespace
