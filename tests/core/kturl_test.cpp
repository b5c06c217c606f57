#include "core/kturl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/ktproperties_posix.h"
#include "runtime/ktfile.h"
#include "tests/support/testutil.h"

namespace {

KTRef<KTURL> parse(const char* text) {
    KTURL* url = nullptr;
    KTURL__newFromString(&url, text);
    return KTRef<KTURL>(url);
}

std::string print(KTURL* url) {
    char buf[512];
    int rc = url->toString(buf, sizeof buf);
    return rc < 0 ? "<" + std::to_string(rc) + ">" : std::string(buf);
}

std::string orEmpty(const char* text) {
    return text ? text : "(null)";
}

TEST(KTURLTest, ParseTable) {
    struct {
        const char* text;
        const char* scheme;
        const char* host;
        unsigned port;
        const char* path;
        const char* user;
        const char* password;
        const char* printed;  // null: the text itself
    } cases[] = {
        {"http://example.com/a/b", "http", "example.com", 80, "/a/b", "(null)", "(null)", nullptr},
        {"https://me:secret@host:8443/x", "https", "host", 8443, "/x", "me", "secret", nullptr},
        {"https://me:secret@host:443/x", "https", "host", 443, "/x", "me", "secret",
         "https://me:secret@host/x"},
        {"http://h", "http", "h", 80, "(null)", "(null)", "(null)", "http://h/"},
        {"ftp://h:2121/f", "ftp", "h", 2121, "/f", "(null)", "(null)", "ftp://h/f"},
        {"file:///C:/My%20Folder/f.txt", "file", "(null)", 0, "C:/My Folder/f.txt", "(null)",
         "(null)", nullptr},
        {"file:///home/u/a%20b+c", "file", "(null)", 0, "/home/u/a b+c", "(null)", "(null)",
         "file:///home/u/a%20b%2bc"},
        {"http://u@h:81/p?q=1", "http", "h", 81, "/p?q=1", "u", "(null)", nullptr},
        {"http://u:@h/", "http", "h", 80, "/", "u", "(null)", "http://u@h/"},
        {"http://[::1]:8080/x", "http", "[::1]", 8080, "/x", "(null)", "(null)", nullptr},
        {"HTTP://h:80/", "HTTP", "h", 80, "/", "(null)", "(null)", "HTTP://h/"},
        {"xxjl://xxjlxxjktcore/svc/ktremote", "xxjl", "xxjlxxjktcore", 0, "/svc/ktremote", "(null)",
         "(null)", nullptr},
    };
    for (const auto& c : cases) {
        KTRef<KTURL> url = parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_STREQ(url->getScheme(), c.scheme) << c.text;
        EXPECT_EQ(orEmpty(url->getHost()), c.host) << c.text;
        EXPECT_EQ(url->getPort(), c.port) << c.text;
        EXPECT_EQ(orEmpty(url->getPath()), c.path) << c.text;
        EXPECT_EQ(orEmpty(url->getUser()), c.user) << c.text;
        EXPECT_EQ(orEmpty(url->getPassword()), c.password) << c.text;
        EXPECT_EQ(print(url.get()), c.printed ? c.printed : c.text) << c.text;
    }
}

TEST(KTURLTest, BadTextIsRefused) {
    const char* bad[] = {
        "no scheme here",  "://h/",         "http://h:/x",
        "http://h:99999/", "http://h:8o/",  "http://[::1/x",
        "file:///a%2",     "file:///a%00b", "averyveryveryveryverylongschemename://h/",
    };
    for (const char* text : bad) {
        KTURL* url = reinterpret_cast<KTURL*>(0x1);
        EXPECT_EQ(KTURL__newFromString(&url, text), -1) << text;
        EXPECT_EQ(url, nullptr) << text;
    }
}

TEST(KTURLTest, EscapesSurviveAndDecodedBytesCannotChangeTheRequestLine) {
    KTRef<KTURL> url = parse("http://h/dir%2Fx/a%3Fb?q=%26x%3D1%0D%0AHost:%20evil");
    ASSERT_TRUE(url);
    EXPECT_STREQ(url->getPath(), "/dir%2Fx/a%3Fb?q=%26x%3D1%0D%0AHost:%20evil");
    EXPECT_EQ(print(url.get()), "http://h/dir%2Fx/a%3Fb?q=%26x%3D1%0D%0AHost:%20evil");

    url->setPath("/a b\r\nX-Injected: 1\x01\xC3\xA4#f");
    std::string printed = print(url.get());
    EXPECT_EQ(printed, "http://h/a%20b%0D%0AX-Injected:%201%01%C3%A4%23f");
    EXPECT_EQ(printed.find_first_of(" \r\n"), std::string::npos);
    url->setHost("h\r\nX: 1");
    url->setUser("u v");
    EXPECT_EQ(print(url.get()),
              "http://u%20v@h%0D%0AX:%201/a%20b%0D%0AX-Injected:%201%01%C3%A4%23f");
}

TEST(KTURLTest, SettersCopyToStringObjectAndSmallBuffers) {
    KTURL* raw = nullptr;
    ASSERT_EQ(KTURL__newFromPath(&raw, "/srv/a b"), 0);
    KTRef<KTURL> url(raw);
    EXPECT_EQ(print(url.get()), "file:///srv/a%20b");
    url->setScheme("http");
    url->setHost("h");
    url->setPort(8080);
    url->setUser("u");
    url->setPassword("p");
    url->setPath(nullptr);
    EXPECT_EQ(print(url.get()), "http://u:p@h:8080/");
    char small[8];
    EXPECT_EQ(url->toString(small, sizeof small), ZR_ENOSPC);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(url->toString(nullptr, 0), 18);
    IKTStr* str = url->toStringObject();
    ASSERT_NE(str, nullptr);
    EXPECT_STREQ(str->getString(), "http://u:p@h:8080/");
    str->dnref();
    url->setScheme("a-scheme-that-is-longer-than-thirty-one");
    EXPECT_EQ(strlen(url->getScheme()), 31u);

    IKTURI* uri = nullptr;
    ASSERT_EQ(url->getifc(KTTYPE_IID_IKTURI, reinterpret_cast<void**>(&uri)), 0);
    uri->dnref();
    EXPECT_EQ(url->getifc(KTTYPE_IID_IKTSTR, reinterpret_cast<void**>(&uri)), ZR_ENOENT);

    EXPECT_EQ(KTURL__newFromPath(&raw, "relative/x"), ZR_EINVAL);
    ASSERT_EQ(KTURL__newFromPath(&raw, "file:///x"), 0);
    raw->dnref();
}

TEST(KTURLTest, SiblingBuilders) {
    struct {
        int (*build)(const char*, KTURL**);
        const char* path;
        const char* result;
    } cases[] = {
        {KTURL__newFilesURL, "/svc/abc/api", "/svc/abc/files"},
        {KTURL__newFilesURL, "/svc/abc/xconnect/", "/svc/abc/files"},
        {KTURL__newFilesURL, "/api", "/api"},
        {KTURL__newFilesURL, "/svc/myapi", "/svc/myapi"},
        {KTURL__newAPIURL, "/svc/abc/files", "/svc/abc/files"},
        {KTURL__newAPIURL, "/svc/abc/xconnect", "/svc/abc/api"},
        {KTURL__newXConnectURL, "/svc/abc/api/", "/svc/abc/xconnect"},
        {KTURL__newXConnectURL, "/svc/abc/files", "/svc/abc/files"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("https://cloud.quillbox.example") + c.path;
        KTURL* url = nullptr;
        ASSERT_EQ(c.build(text.c_str(), &url), 0) << c.path;
        EXPECT_STREQ(url->getPath(), c.result) << c.path;
        url->dnref();
    }
    KTURL* url = nullptr;
    ASSERT_EQ(KTURL__newFilesURL("https://h", &url), 0);
    EXPECT_EQ(url->getPath(), nullptr);
    url->dnref();
    EXPECT_EQ(KTURL__newAPIURL("nonsense", &url), -1);
}

TEST(KTURLTest, CompareOrdersByPartsWithNullFirst) {
    KTRef<KTURL> noHost = parse("file:///a");
    KTRef<KTURL> withHost = parse("file://h/a");
    KTRef<KTURL> a = parse("http://h/a");
    KTRef<KTURL> b = parse("http://h/b");
    KTRef<KTURL> a81 = parse("http://h:81/a");
    KTRef<KTURL> aUser = parse("http://u@h/a");
    EXPECT_EQ(KTURL__compare(noHost.get(), withHost.get()), -1);
    EXPECT_EQ(KTURL__compare(withHost.get(), noHost.get()), 1);
    EXPECT_EQ(KTURL__compare(a.get(), b.get()), -1);
    EXPECT_EQ(KTURL__compare(a.get(), a81.get()), -1);
    EXPECT_EQ(KTURL__compare(a.get(), aUser.get()), -1);
    EXPECT_EQ(KTURL__compare(a.get(), a.get()), 0);
    KTURL* copy = nullptr;
    ASSERT_EQ(KTURL__newCopy(&copy, aUser.get()), 0);
    EXPECT_EQ(KTURL__compare(copy, aUser.get()), 0);
    copy->dnref();
}

TEST(KTURLTest, VirtualDriveMarkerAtTheVolumeRoot) {
    // Without the marker at the root of the volume holding /tmp the answer is 0.
    qbtest::TempDir tmp("kturl");
    std::string file = tmp / "f.txt";
    std::ofstream(file) << "x";
    KTURL* url = nullptr;
    ASSERT_EQ(KTURL__newFromPath(&url, file.c_str()), 0);
    KTURLSettings settings;
    EXPECT_EQ(KTURL__isOnVirtualDrive(url, settings), 0);

    // With the marker (named by the settings) at the volume's root, as df names that root.
    std::string root;
    FILE* df =
        popen((std::string("df --output=target '") + tmp.path() + "' | tail -1").c_str(), "r");
    ASSERT_NE(df, nullptr);
    char line[512] = {};
    if (fgets(line, sizeof line, df)) root = std::string(line, strcspn(line, "\n"));
    pclose(df);
    std::string marker = ".kturl-test-" + std::to_string(getpid());
    std::string entry = root + (root == "/" ? "" : "/") + marker;
    if (!root.empty() && mkdir(entry.c_str(), 0700) == 0) {
        snprintf(settings.virtualDriveMarker, sizeof settings.virtualDriveMarker, "%s",
                 marker.c_str());
        EXPECT_EQ(KTURL__isOnVirtualDrive(url, settings), 1) << entry;
        settings.virtualDriveMarker[0] = '\0';
        EXPECT_EQ(KTURL__isOnVirtualDrive(url, settings), 0);
        rmdir(entry.c_str());
    }
    url->dnref();
    KTRef<KTURL> http = parse("http://h/x");
    EXPECT_EQ(KTURL__isOnVirtualDrive(http.get(), KTURLSettings{}), 0);
}

}  // namespace
