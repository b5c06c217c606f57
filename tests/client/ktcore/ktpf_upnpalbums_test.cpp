// The media server's shared albums from the cloud: the owner's valtoken from getOwnerAuth over
// verified TLS (the cloud double), "listAlbums" and the albums' files on another device (the device
// double) through the remote VFS, every DIDL-Lite Result read by a strict XML parser. Refused,
// garbage and hostile answers leave the shown albums alone; a photo whose service the
// service-info cache knows without an API URL of its own goes out as its preview.
#include "client/ktcore/ktpf_upnpalbums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/xjimport/xjsvccache.h"
#include "core/ktrpcserver.h"
#include "core/ktstream.h"
#include "net/kthttpconnpool.h"
#include "tests/net/http_exchange.h"
#include "tests/support/childpeer.h"
#include "tests/support/devicecloud.h"
#include "tests/support/testutil.h"

namespace upnpalbumsourcetest {

// id|parentID|title|res protocolInfo=URL;... per object; "ok" last, so a document that does not
// parse shows as a missing "ok".
const char kReader[] = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
ns = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
assert root.tag == ns + "DIDL-Lite", root.tag
for o in root:
    res = ";".join(r.get("protocolInfo") + "=" + r.text for r in o.findall(ns + "res"))
    print("|".join([o.get("id"), o.get("parentID"),
                    o.find("{http://purl.org/dc/elements/1.1/}title").text, res]))
print("ok")
)PY";

struct Object {
    std::string id, parent, title, res;
};

// A minimal JPEG's first bytes: what a preview must start with.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "preview-bytes" + "\xFF\xD9";

class AlbumSource : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(device_.port(), 0);
        cloud_.request("POST", "/__control/services", R"({"ownertoken": "owner-tok"})");
        XJSVCCache__setSettings({cloud_.endpoint(), ""});
        const std::string base = "http://127.0.0.1:" + std::to_string(device_.port());
        control(R"({"records": [
            {"fileid": "a1", "parentid": "0", "filename": "Trip", "type": "1"},
            {"fileid": "p1", "parentid": "a1", "filename": "beach.jpg", "type": "0",
             "mimetype": "image/jpeg", "preview": "1"},
            {"fileid": "XXJPV-p1", "parentid": "derived", "filename": "beach.jpg", "type": "0",
             "mimetype": "image/jpeg"},
            {"fileid": "n1", "parentid": "a1", "filename": "a&b <c>.txt", "type": "0",
             "mimetype": "text/plain"},
            {"fileid": "a2", "parentid": "0", "filename": "Party", "type": "1"}]})");
        put("XXJPV-p1", kJpeg);
        put("p1", std::string(5000, 'P'));
        albums(R"([)" + album("A1", "a1", "Trip") + "," + album("A2", "a2", "Party") + "]");
        ASSERT_EQ(KTHTTPConnPool__new(pool_.put(), nullptr, -1, 8), 0);
        KTPFUPNPAlbumSettings settings;
        settings.apiUrl = base + "/svc/api";
        settings.fileUrl = base + "/svc/files";
        settings.storedValtoken = [] { return std::string("stored-tok"); };
        ASSERT_EQ(KTPFUPNPAlbumSource__new(source_.put(), settings, pool_.get()), 0);
        ASSERT_EQ(KTUPNPMSFeatureFactory__new(factory_.put()), 0);
        factory_->setAlbumSource(source_.get());
    }
    void TearDown() override { XJSVCCache__flush(); }

    // An album record; `extra` goes into its root record.
    static std::string album(const std::string& id, const std::string& root,
                             const std::string& name, const std::string& extra = "") {
        return R"({"albumid": ")" + id + R"(", "deviceid": "dev1", "serviceid": "svc1",
                   "root": {"fileid": ")" +
               root + R"(", "filename": ")" + name + R"(", "type": "1")" + extra + "}}";
    }
    // The listed object titled `title`.
    static Object byTitle(const std::vector<Object>& objects, const std::string& title) {
        for (const Object& o : objects)
            if (o.title == title) return o;
        ADD_FAILURE() << "no object " << title;
        return {};
    }
    void control(const std::string& json) {
        ASSERT_EQ(nettest::httpExchange(device_.port(), "POST", "/__control", {}, json).status, 200)
            << json;
    }
    // What listAlbums answers from now on (a JSON value for "albums").
    void albums(const std::string& json) {
        control(R"({"answers": {"listAlbums": {"albums": )" + json + "}}}");
    }
    void put(const std::string& fileId, const std::string& bytes) {
        ASSERT_EQ(nettest::httpExchange(device_.port(), "PUT", "/svc/files/dev1/svc1/" + fileId, {},
                                        bytes)
                      .status,
                  200);
    }
    // The children of `id` (parent checked), and the UpdateID.
    std::vector<Object> children(const std::string& id, std::string* updateId = nullptr) {
        KTRef<KTRPCEnvelope> rq, rs;
        EXPECT_EQ(KTRPCEnvelope__new(rq.put()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(rs.put()), 0);
        rq->setString("ObjectID", id.c_str());
        rq->setString("BrowseFlag", "BrowseDirectChildren");
        EXPECT_EQ(factory_->doBrowse(rq.get(), rs.get(), "127.0.0.1:1"), 0) << id;
        if (updateId) *updateId = rs->getArgument("UpdateID");
        std::vector<std::string> lines = qbtest::runPython(kReader, rs->getArgument("Result"));
        EXPECT_TRUE(!lines.empty() && lines.back() == "ok") << rs->getArgument("Result");
        std::vector<Object> out;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            std::vector<std::string> f;
            for (size_t at = 0;;) {
                size_t bar = lines[i].find('|', at);
                f.push_back(lines[i].substr(at, bar - at));
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
            EXPECT_EQ(f.size(), 4u) << lines[i];
            if (f.size() != 4) continue;
            EXPECT_EQ(f[1], id) << lines[i];
            out.push_back({f[0], f[1], f[2], f[3]});
        }
        return out;
    }
    std::vector<std::string> titles(const std::string& id, std::string* updateId = nullptr) {
        std::vector<std::string> out;
        for (const Object& o : children(id, updateId)) out.push_back(o.title);
        return out;
    }
    std::string lastListAlbumsArg(const std::string& name) {
        std::string state = nettest::httpExchange(device_.port(), "GET", "/__control").body;
        return qbtest::runChild({"python3", "-c",
                                 "import json,sys; s=json.load(sys.stdin); sys.stdout.write("
                                 "[c for c in s['calls'] if c['method']=='listAlbums'][-1]"
                                 "['args'].get('" +
                                     name + "', '<none>'))"},
                                state);
    }
    // The device double's listFiles calls of folder `parent` so far, as "offset/maxcount".
    std::vector<std::string> albumListings(const std::string& parent) {
        std::string state = nettest::httpExchange(device_.port(), "GET", "/__control").body;
        return qbtest::runPython(
            "import json, sys\n"
            "for c in json.load(sys.stdin)['calls']:\n"
            "    a = c['args']\n"
            "    if c['method'] == 'listFiles' and a.get('parentid') == '" +
                parent +
                "':\n"
                "        print('%s/%s' % (a.get('offset'), a.get('maxcount')))\n",
            state);
    }
    // The bytes an object id of the tree serves.
    std::string download(const std::string& id) {
        KTRef<IKTVFS> vfs;
        KTRef<IKTMetadataFile> object;
        if (factory_->openObject(id.c_str(), vfs.put(), object.put()) != 0) return "<none>";
        KTRef<IKTStream> in;
        if (vfs->openStream(object.get(), KTVFS_OPEN_READ, in.put()) != 0) return "<unopened>";
        std::string out;
        char buf[4096];
        for (int n; (n = in->read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        in->close();
        return out;
    }

    qbtest::TempDir dir_{"upnpalbums"};
    qbtest::DeviceCloud cloud_{dir_};
    qbtest::ChildPeer device_{{"python3", "-u", qbtest::fixturePath("device.py")}};
    KTRef<KTHTTPConnPool> pool_;
    KTRef<IKTUPNPMSAlbumSource> source_;
    KTRef<KTUPNPMSFeatureFactory> factory_;
};

TEST_F(AlbumSource, SharedWithMeListsTheCloudsAlbumsAndTheirFiles) {
    std::string updateId;
    EXPECT_EQ(titles("XXJS", &updateId), (std::vector<std::string>{"Trip", "Party"}));
    EXPECT_EQ(updateId, "1");
    // The owner's token came from getOwnerAuth, not from the stored setting.
    EXPECT_EQ(lastListAlbumsArg("valtoken"), "owner-tok");
    EXPECT_EQ(lastListAlbumsArg("shared"), "1");

    std::vector<Object> shown = children("XXJS");
    ASSERT_EQ(shown.size(), 2u);
    const std::string trip = shown[0].id;
    const std::string prefix = trip.substr(0, trip.rfind('.') + 1);  // "XXJS.<n>."
    EXPECT_EQ(trip, prefix + "a1");
    std::vector<Object> files = children(trip);
    ASSERT_EQ(files.size(), 2u);
    // The album's service has no API URL of its own: the photo goes out as its preview; the
    // hostile name comes back as stored.
    const std::string base = "http://127.0.0.1:1/upnpms/xfiles/";
    // (A preview also stands in for a missing thumbnail.)
    const std::string dlna = ";DLNA.ORG_OP=01;DLNA.ORG_CI=1=";
    EXPECT_EQ(byTitle(files, "beach.jpg").res,
              "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM" + dlna + base + prefix +
                  "XXJPV-p1;http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN" + dlna + base + prefix +
                  "XXJTN-p1");
    EXPECT_EQ(byTitle(files, "a&b <c>.txt").res, "http-get:*:text/plain:*=" + base + prefix + "n1");
    // The preview's URL serves the JPEG, the file's its own bytes.
    EXPECT_EQ(download(prefix + "XXJPV-p1"), kJpeg);
    EXPECT_EQ(download(prefix + "p1"), std::string(5000, 'P'));
}

// A page of a large album asks the other device for that window only: the listing's calls start
// at StartingIndex and ask for no more than RequestedCount, and the page is the same as the
// whole listing's slice.
TEST_F(AlbumSource, APageOfAnAlbumAsksTheOtherDeviceForItsWindowOnly) {
    const int kFiles = 130;
    std::string records = R"({"records": [{"fileid": "b1", "parentid": "0", "filename": "Big",
                                          "type": "1"})";
    for (int i = 0; i < kFiles; ++i) {
        char rec[200];
        snprintf(rec, sizeof rec,
                 R"(, {"fileid": "r%03d", "parentid": "b1", "filename": "n%03d", "type": "0",
                       "mimetype": "text/plain"})",
                 i, i);
        records += rec;
    }
    control(records + "]}");
    albums("[" + album("A3", "b1", "Big") + "]");
    std::vector<Object> shown = children("XXJS");
    ASSERT_EQ(shown.size(), 1u);
    const std::string big = shown[0].id;

    const struct {
        unsigned start, count;
        int first, returned;  // the page: n<first> ... n<first + returned - 1>
        unsigned total;
        std::vector<std::string> calls;  // listFiles of the album: "offset/maxcount"
    } kCases[] = {
        {0, 10, 0, 10, 20, {"0/10"}},
        {60, 10, 60, 10, 80, {"60/10"}},
        // A page shorter than asked for is the last: nothing is asked for after it.
        {125, 10, 125, 5, 130, {"125/10"}},
        {130, 5, 0, 0, 130, {"130/5"}},
        {40, 0, 40, 90, 130, {"40/50", "90/50"}},
        {0, 0, 0, 130, 130, {"0/50", "50/50", "100/50"}},
    };
    for (const auto& c : kCases) {
        const std::string what = std::to_string(c.start) + "+" + std::to_string(c.count);
        const size_t before = albumListings("b1").size();
        KTRef<KTRPCEnvelope> rq, rs;
        ASSERT_EQ(KTRPCEnvelope__new(rq.put()), 0);
        ASSERT_EQ(KTRPCEnvelope__new(rs.put()), 0);
        rq->setString("ObjectID", big.c_str());
        rq->setString("BrowseFlag", "BrowseDirectChildren");
        rq->setString("StartingIndex", std::to_string(c.start).c_str());
        rq->setString("RequestedCount", std::to_string(c.count).c_str());
        ASSERT_EQ(factory_->doBrowse(rq.get(), rs.get(), "127.0.0.1:1"), 0) << what;
        std::vector<std::string> expected;
        for (int i = c.first; i < c.first + c.returned; ++i) {
            char name[8];
            snprintf(name, sizeof name, "n%03d", i);
            expected.push_back(name);
        }
        std::vector<std::string> page;
        std::vector<std::string> lines = qbtest::runPython(kReader, rs->getArgument("Result"));
        ASSERT_TRUE(!lines.empty() && lines.back() == "ok") << what;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            const size_t a = lines[i].find('|'), b = lines[i].find('|', a + 1);
            page.push_back(lines[i].substr(b + 1, lines[i].find('|', b + 1) - b - 1));
        }
        EXPECT_EQ(page, expected) << what;
        EXPECT_EQ(std::string(rs->getArgument("NumberReturned")), std::to_string(c.returned))
            << what;
        EXPECT_EQ(std::string(rs->getArgument("TotalMatches")), std::to_string(c.total)) << what;
        std::vector<std::string> calls = albumListings("b1");
        calls.erase(calls.begin(), calls.begin() + long(std::min(before, calls.size())));
        EXPECT_EQ(calls, c.calls) << what;
    }
}

TEST_F(AlbumSource, PhotoOfAServiceWithItsOwnAPIURLGoesOutWhole) {
    const std::string base = "http://127.0.0.1:" + std::to_string(device_.port());
    albums("[" + album("A1", "a1", "Trip", R"(, "apiurl": ")" + base + R"(/svc/api")") + "]");
    std::vector<Object> shown = children("XXJS");
    ASSERT_EQ(shown.size(), 1u);
    const std::string prefix = shown[0].id.substr(0, shown[0].id.rfind('.') + 1);
    const std::string photo = byTitle(children(shown[0].id), "beach.jpg").res;
    EXPECT_EQ(photo.substr(0, photo.find(';')),
              "http-get:*:image/jpeg:*=http://127.0.0.1:1/upnpms/xfiles/" + prefix + "p1");
}

TEST_F(AlbumSource, RefusedGarbageAndHostileAnswersLeaveTheShownAlbums) {
    ASSERT_EQ(titles("XXJS"), (std::vector<std::string>{"Trip", "Party"}));
    const struct {
        const char* what;
        std::string control;  // the device double's /__control change
        std::vector<std::string> shown;
        const char* updateId;
    } kCases[] = {
        {"refused", R"({"faults": {"listAlbums": {"errorCode": "606"}}})", {"Trip", "Party"}, "1"},
        {"no album list",
         R"({"faults": {"listAlbums": {}}, "answers": {"listAlbums": {"other": "1"}}})",
         {"Trip", "Party"},
         "1"},
        {"albums as text",
         R"({"answers": {"listAlbums": {"albums": "garbage"}}})",
         {"Trip", "Party"},
         "1"},
        // Records without id, device, service or a usable root are skipped; the rest stays.
        {"hostile records",
         R"({"answers": {"listAlbums": {"albums": [
              {"deviceid": "dev1", "serviceid": "svc1", "root": {"fileid": "a2"}},
              {"albumid": "X1", "serviceid": "svc1", "root": {"fileid": "a2"}},
              {"albumid": "X2", "deviceid": "dev1", "serviceid": "svc1"},
              {"albumid": "X3", "deviceid": "dev1", "serviceid": "svc1", "root": "text"},
              {"albumid": "X4", "deviceid": "dev1", "serviceid": "svc1",
               "root": {"filename": "no id"}},
              )" +
             album("A1", "a1", "Trip") + "," + album("A2", "a2", "Party") + "]}}}",
         {"Trip", "Party"},
         "1"},
        {"empty list", R"({"answers": {"listAlbums": {"albums": []}}})", {}, "2"},
    };
    for (const auto& c : kCases) {
        control(c.control);
        factory_->TEST_expireAlbums();
        std::string updateId;
        EXPECT_EQ(titles("XXJS", &updateId), c.shown) << c.what;
        EXPECT_EQ(updateId, c.updateId) << c.what;
    }
}

}  // namespace upnpalbumsourcetest
