// The media server over real sockets: its HTTP face on loopback (descriptions, SOAP control,
// downloads, event subscriptions with a real callback listener), and, inside a network namespace
// of its own, discovery (announcements, search answers, the LAN rule) and a real control point
// that finds the server and browses and downloads through it.
#include "media/ktupnpms.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/zrcrypto_openssl.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/media/upnp_testutil.h"
#include "tests/support/nethelp.h"
#include "tests/support/testutil.h"

namespace upnpmstest {

using namespace upnptest;

// Its presence in the environment, whatever the value, tells this program that it is running
// inside the test's own network namespace.
const char kNetnsEnv[] = "QB_UPNPMS_NETNS";
// The device id given to the servers made here. The UDN is derived from it together with a key in
// the settings, so servers sharing both answer with the same UDN.
const char kDeviceId[] = "AAAABBBBCCCCDDDDEEEEFFFF22223333";

// Builds a complete Browse request. The id and flag are pasted in without escaping, so callers
// pass text free of XML's special characters. A RequestedCount of 0 asks for all the entries, so a
// listing is not cut into pages.
std::string soapBrowse(const std::string& id, const std::string& flag) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
           "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
           id + "</ObjectID><BrowseFlag>" + flag +
           "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
           "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse>"
           "</s:Body></s:Envelope>";
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Turns the 20 digest bytes into 40 hex digits. The control point script prints its own digest of
// the downloaded file, and the two texts are compared as they stand, so both must use the same
// letter case.
std::string sha1Hex(const std::string& data) {
    uint8_t digest[20];
    zrcrypto__sha1(data.data(), data.size(), digest, sizeof digest);
    return qbtest::toHex(digest, sizeof digest);
}

// Checks a document with python3's XML parser: prints "ok" and the texts the script asks for.
const char kDescriptionReader[] = R"PY(
import sys, xml.etree.ElementTree as ET
kind = sys.argv[1] if len(sys.argv) > 1 else ""
root = ET.fromstring(sys.stdin.buffer.read())
d = "{urn:schemas-upnp-org:device-1-0}"
s = "{urn:schemas-upnp-org:service-1-0}"
if root.tag == d + "root":
    dev = root.find(d + "device")
    for tag in ("UDN", "friendlyName", "deviceType", "manufacturer", "modelName",
                "modelDescription", "modelNumber"):
        print(tag + "=" + (dev.find(d + tag).text or ""))
    print("dlna=" + dev.find("{urn:schemas-dlna-org:device-1-0}X_DLNADOC").text)
    print("icon=" + dev.find(d + "iconList/" + d + "icon/" + d + "url").text)
    for sv in dev.find(d + "serviceList"):
        print("service=" + "|".join(sv.find(d + t).text for t in
              ("serviceType", "serviceId", "controlURL", "eventSubURL", "SCPDURL")))
else:
    assert root.tag == s + "scpd", root.tag
    print("actions=" + ",".join(a.find(s + "name").text for a in root.iter(s + "action")))
    print("evented=" + ",".join(v.find(s + "name").text for v in root.iter(s + "stateVariable")
                                if v.get("sendEvents") == "yes"))
print("ok")
)PY";

// Runs the reader script and splits each line at its first '='. A line without one becomes a name
// with a single empty value, so "ok" is a mark to look for. Repeated names, such as service, keep
// their values in document order. The script prints "ok" last, so its presence proves that parsing
// went through; tests assert it before they take element [0] of a field, which would not exist
// after a parse error.
std::map<std::string, std::vector<std::string>> readDocument(const std::string& body) {
    std::map<std::string, std::vector<std::string>> fields;
    for (const std::string& line : qbtest::runPython(kDescriptionReader, body)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            fields[line].push_back("");
        else
            fields[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return fields;
}

// A shared folder with a song, a photo and a hostile name, served by a media server.
class MediaServerFixture {
  public:
    explicit MediaServerFixture(const std::string& deviceName = "Den PC") {
        for (const char* dir : {"Music", "Photos"})
            std::filesystem::create_directories(cat.path(dir));
        // The body runs through the values 0 to 250 in a scattered order (0, 138, 25 and so on),
        // so lost, repeated or swapped blocks change its digest. At 20,000 bytes it is also far
        // longer than a usual network packet.
        for (int i = 0; i < 20000; ++i) song += char((i * 7919) % 251);
        file("Music/a&b <c>.mp3", song, "audio/mpeg");
        file("Photos/p.jpg", std::string(300, 'j'), "image/jpeg");
        settings.deviceName = deviceName;
    }
    // Writes the file and sets its MIME type in the catalogue. The lookup has to come after the
    // write, because byPath is expected to find the file, and the type counts only once
    // commitChanges has stored it. The method returns void because ASSERT leaves it with a plain
    // return.
    void file(const std::string& rel, const std::string& body, const char* mime) {
        qbtest::writeFile(cat.path(rel), body);
        auto f = cat.byPath(rel);
        ASSERT_TRUE(f) << rel;
        f->setMimeType(mime);
        ASSERT_EQ(f->commitChanges(0), 0);
    }
    // Creates the media server on the test's listener, HTTP server and loop. It hands back the
    // code instead of asserting, so that the caller can stop its own test; an ASSERT here would
    // only leave this method.
    int make(nettest::Server& server) {
        return KTUPNPMSServer__new(media.put(), server.tcp, server.http, server.loop_.em, kDeviceId,
                                   settings);
    }

    cattest::Catalogue cat;
    std::string song;
    KTUPNPMSSettings settings;
    KTRef<KTUPNPMSServer> media;
};

// The HTTP face without discovery: the handler bound by the test, the share added as a drive.
class MediaServerHTTP : public ::testing::Test, public MediaServerFixture {
  protected:
    // No folder is activated here, so no interface is bound and no announcement goes out. That is
    // why the handler is registered by hand, which the discovery tests do not do. The checks run
    // from the catalogue to the listener to the media server, since each step uses the ones before
    // it.
    void SetUp() override {
        ASSERT_EQ(cat.rcNew, 0);
        ASSERT_EQ(server.rcListen, 0);
        ASSERT_EQ(make(server), 0);
        ASSERT_EQ(server.http->registerHandler("/upnpms/", media.get()), 0);
        // The call fills in drive, and "XXJL." followed by that number is the object id under
        // which the share can be browsed.
        ASSERT_EQ(media->getContentDirectory()->addLocalDrive("Share", cat.vfs(), &drive), 0);
        // Event messages go out from the default pool, as in the engine.
        zrtp__setDefault(server.pool);
    }
    void TearDown() override {
        // The default pool is cleared first, since it belongs to the server member that goes away
        // with this test. Then the handler is unbound, so no new request reaches the media server,
        // and only then is it shut down. This has to happen here: server is a member of the
        // derived class and is destroyed before media in the base.
        zrtp__setDefault(nullptr);
        server.http->unregisterHandler("/upnpms/", media.get());
        media->shutdown();
    }
    Reply get(const std::string& path) { return httpExchange(server.port, request("GET", path)); }
    // A subscription's request to evt_<service>.
    Reply subscribe(const std::string& service, const std::string& headers,
                    const std::string& method = "SUBSCRIBE") {
        // The headers are raw lines, each ending in CRLF, and are passed on as given, so a test
        // can leave out or misspell whatever it wants refused.
        return httpExchange(server.port, request(method, "/upnpms/evt_" + service, headers));
    }

    nettest::Server server{nullptr, "/upnpms/"};
    int drive = 0;
};

TEST_F(MediaServerHTTP, DescriptionsParseWithTheirRequiredElements) {
    Reply dev = get("/upnpms/dev");
    ASSERT_EQ(dev.status, 200);
    EXPECT_EQ(dev.headers["content-type"], "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(dev.headers["server"], "XXJ/4.5.5.26 UPnP/1.0 Quillbox/4.5.5.26");
    auto d = readDocument(dev.body);
    // The texts below are read with [0], so this check is fatal: without the closing "ok" the
    // fields may be missing.
    ASSERT_EQ(d.count("ok"), 1u) << dev.body;
    EXPECT_EQ(d["UDN"][0], std::string("uuid:") + media->getUDN());
    EXPECT_EQ(d["friendlyName"][0], "Quillbox: Den PC");
    EXPECT_EQ(d["deviceType"][0], "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(d["modelName"][0], "Windows Media Connect Compatible (Quillbox: Den PC)");
    EXPECT_EQ(d["modelDescription"][0], "Quillbox: Den PC : UPnP Media Server");
    EXPECT_EQ(d["dlna"][0], "DMS-1.50");
    EXPECT_EQ(d["icon"][0], "/upnpms/icon");
    const std::vector<std::string> services = {
        "urn:schemas-upnp-org:service:ConnectionManager:1|urn:upnp-org:serviceId:"
        "ConnectionManager|/upnpms/svc_cm|/upnpms/evt_cm|/upnpms/scpd_cm",
        "urn:schemas-upnp-org:service:ContentDirectory:1|urn:upnp-org:serviceId:"
        "ContentDirectory|/upnpms/svc_cds|/upnpms/evt_cds|/upnpms/scpd_cds",
        "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1|urn:microsoft.com:serviceId:"
        "X_MS_MediaReceiverRegistrar|/upnpms/svc_mrr|/upnpms/evt_mrr|/upnpms/scpd_mrr"};
    // The whole list is compared, so an extra service, a missing one or a changed order fails as
    // well as a wrong URL.
    EXPECT_EQ(d["service"], services);

    const struct {
        const char* path;
        const char* actions;
        const char* evented;
    } kScpds[] = {
        {"/upnpms/scpd_cm", "GetProtocolInfo,GetCurrentConnectionIDs,GetCurrentConnectionInfo",
         "SourceProtocolInfo,SinkProtocolInfo,CurrentConnectionIDs"},
        {"/upnpms/scpd_cds",
         "GetSearchCapabilities,GetSortCapabilities,GetSystemUpdateID,Browse,Search",
         "SystemUpdateID"},
        {"/upnpms/scpd_mrr", "IsAuthorized,RegisterDevice,IsValidated", ""},
    };
    // The registrar has no evented variables, yet the script still prints "evented=" for it, so
    // the field exists with an empty value and [0] can be read.
    for (const auto& c : kScpds) {
        Reply r = get(c.path);
        ASSERT_EQ(r.status, 200) << c.path;
        auto s = readDocument(r.body);
        ASSERT_EQ(s.count("ok"), 1u) << r.body;
        EXPECT_EQ(s["actions"][0], c.actions) << c.path;
        EXPECT_EQ(s["evented"][0], c.evented) << c.path;
    }

    Reply icon = get("/upnpms/icon");
    ASSERT_EQ(icon.status, 200);
    EXPECT_EQ(icon.headers["content-type"], "image/png");
    // The header chunk's data starts at byte 16, after 8 bytes of signature, 4 of length and 4 of
    // chunk type. The ten bytes compared below read as width 00000080 (128), height 00000080
    // (128), bit depth 08 and colour type 02, which is RGB.
    ASSERT_GT(icon.body.size(), 24u);
    EXPECT_EQ(icon.body.substr(1, 3), "PNG");
    // Width and height in the header chunk, 8-bit RGB.
    EXPECT_EQ(qbtest::toHex(reinterpret_cast<const uint8_t*>(icon.body.data()) + 16, 10),
              "00000080000000800802");
}

// The rows also fix how paths are matched: /upnpms/devextra/more is served like /upnpms/dev, so
// the start of the path is what counts. A known path with a wrong method gives 405, an unknown
// path 404, and a file id that leads nowhere 500, whatever the method.
TEST_F(MediaServerHTTP, PathsAndMethodsAnswerAsTheTableSays) {
    const struct {
        const char* method;
        const char* path;
        int status;
    } kCases[] = {
        {"GET", "/upnpms/dev", 200},      {"GET", "/upnpms/devextra/more", 200},
        {"HEAD", "/upnpms/dev", 200},     {"POST", "/upnpms/dev", 405},
        {"POST", "/upnpms/icon", 405},    {"DELETE", "/upnpms/scpd_cds", 405},
        {"GET", "/upnpms/evt_cds", 405},  {"GET", "/upnpms/nothing", 404},
        {"GET", "/upnpms/", 404},         {"GET", "/upnpms/xfiles/XXJL.999.none", 500},
        {"GET", "/upnpms/xfiles/0", 500}, {"POST", "/upnpms/xfiles/XXJL.1.x", 500},
    };
    for (const auto& c : kCases) {
        Reply r = httpExchange(server.port, request(c.method, c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        // The server header is compared only for the statuses 200, 404 and 405; the 500 rows are
        // checked for their status alone.
        if (r.status == 200 || r.status == 404 || r.status == 405) {
            EXPECT_EQ(r.headers["server"], "XXJ/4.5.5.26 UPnP/1.0 Quillbox/4.5.5.26") << c.path;
        }
        // HEAD answers 200 as GET does but must carry no body, or a client would take those bytes
        // for the start of the next answer.
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(r.body, "") << c.path;
        }
    }
}

TEST_F(MediaServerHTTP, NamesInTheDescriptionAreEscapedAndCutOnACharacter) {
    const struct {
        std::string name;
        std::string friendly;
    } kCases[] = {
        {"A&B <x> \"q\"", "Quillbox: A&B <x> \"q\""},
        // "Quillbox: " and 54 two-byte characters make 118 bytes; the 55th would end at 120.
        {repeat("\xc3\xa9", 60), "Quillbox: " + repeat("\xc3\xa9", 54)},
    };
    for (const auto& c : kCases) {
        // The name is set before the server is created, because the new server takes its settings
        // at that point. The fixture's own server was made earlier and keeps "Den PC".
        settings.deviceName = c.name;
        KTRef<KTUPNPMSServer> other;
        ASSERT_EQ(KTUPNPMSServer__new(other.put(), server.tcp, server.http, server.loop_.em,
                                      kDeviceId, settings),
                  0);
        // Both servers want the same path prefix, so the fixture's handler steps aside for the one
        // request and then returns.
        server.http->unregisterHandler("/upnpms/", media.get());
        ASSERT_EQ(server.http->registerHandler("/upnpms/", other.get()), 0);
        Reply dev = get("/upnpms/dev");
        server.http->unregisterHandler("/upnpms/", other.get());
        // The fixture's handler goes back before the fatal check on the answer below. If that
        // check ends the test, TearDown still finds the handler it is going to unregister.
        server.http->registerHandler("/upnpms/", media.get());
        auto d = readDocument(dev.body);
        ASSERT_EQ(d.count("ok"), 1u) << dev.body;
        // The parser undoes the escaping, so the plain name is expected here. An unescaped & or <
        // would have stopped the parser before its "ok".
        EXPECT_EQ(d["friendlyName"][0], c.friendly);
        // Only the friendly name is held to its length; the suffix is added to the name already
        // cut, so the description is longer than the cut name by the whole suffix.
        EXPECT_EQ(d["modelDescription"][0], c.friendly + " : UPnP Media Server");
        other->shutdown();
    }
}

TEST_F(MediaServerHTTP, TheUDNFollowsTheDeviceIdAndKey) {
    const struct {
        const char* id;
        const char* key;
        bool same;
    } kCases[] = {
        {kDeviceId, nullptr, true},
        {"ANOTHERDEVICEID", nullptr, false},
        {kDeviceId, "OTHERKEY", false},
    };
    for (const auto& c : kCases) {
        // A copy, so that the key set for one row does not carry over into the next or into the
        // fixture's settings.
        KTUPNPMSSettings s = settings;
        if (c.key) s.udnKey = c.key;
        KTRef<KTUPNPMSServer> other;
        ASSERT_EQ(
            KTUPNPMSServer__new(other.put(), server.tcp, server.http, server.loop_.em, c.id, s), 0);
        // The first row repeats the fixture's id and key and must give its UDN again, so a
        // restarted server is recognised as the same device. Changing either the id or the key
        // must give another one.
        EXPECT_EQ(std::string(other->getUDN()) == media->getUDN(), c.same) << c.id;
        std::string udn = other->getUDN();
        // A UDN has 32 hex digits and 4 hyphens, 36 characters in all. The hyphens at 8, 13, 18
        // and 23 split it into groups of 8, 4, 4, 4 and 12.
        ASSERT_EQ(udn.size(), 36u);
        for (size_t i = 0; i < udn.size(); ++i)
            EXPECT_TRUE((i == 8 || i == 13 || i == 18 || i == 23) ? udn[i] == '-'
                                                                  : isxdigit(udn[i]) != 0)
                << udn;
        other->shutdown();
    }
    // A missing place for the result and an empty device id are both refused with ZR_EINVAL; in
    // the second case the caller's reference stays empty.
    EXPECT_EQ(
        KTUPNPMSServer__new(nullptr, server.tcp, server.http, server.loop_.em, kDeviceId, settings),
        ZR_EINVAL);
    KTRef<KTUPNPMSServer> none;
    EXPECT_EQ(
        KTUPNPMSServer__new(none.put(), server.tcp, server.http, server.loop_.em, "", settings),
        ZR_EINVAL);
    EXPECT_FALSE(none);
}

// The control point of tests/media/upnp_controlpoint.py, given the description's URL.
TEST_F(MediaServerHTTP, SoapBrowseListsTheShareAndItsFileDownloadsWhole) {
    Reply r = httpExchange(
        server.port, request("POST", "/upnpms/svc_cds",
                             "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
                             "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n",
                             soapBrowse("XXJL." + std::to_string(drive), "BrowseDirectChildren")));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Music"), std::string::npos) << r.body;
    // The listing is an XML text carried as the value of an argument in another XML document, so
    // its own tags arrive escaped and the raw body holds "&lt;" where the listing has "<".
    EXPECT_NE(r.body.find("&lt;DIDL-Lite"), std::string::npos) << r.body;

    // The script is given the description's URL here, so this test covers browsing and downloading
    // alone; the discovery test lets the script find the server.
    std::string location = server.url("/upnpms/dev");
    auto lines =
        qbtest::runPython(qbtest::readFile(QB_UPNP_CONTROL_POINT), "location " + location + "\n");
    std::map<std::string, std::string> seen;
    for (auto& line : lines) {
        // Lines without '=' are left out of the map. The closing "END" is one of them and is
        // looked for in the list of lines itself.
        size_t eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(seen["friendlyName"], "Quillbox: Den PC");
    EXPECT_EQ(seen["path"], "Local Drives/Share/Music/a&b <c>.mp3");
    EXPECT_EQ(seen["sha1"], sha1Hex(song));
    EXPECT_EQ(seen["results"], seen["parsed"]);
    // Both counts would be equal, and empty, if the script had printed neither. This check makes
    // sure that there was something to compare.
    EXPECT_NE(seen["results"], "");
    // The script prints END as its last line, so a script that stopped half way fails here even if
    // the values seen so far were right.
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "END");
}

TEST_F(MediaServerHTTP, SoapFaultsForBadArgumentsUnknownObjectsAndConnections) {
    const struct {
        const char* service;
        const char* action;
        const char* arguments;
        const char* code;
    } kCases[] = {
        {"cds", "Browse", "<ObjectID>0</ObjectID><BrowseFlag>Sideways</BrowseFlag>", "402"},
        {"cds", "Browse", "<ObjectID>no-such</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>",
         "701"},
        {"cm", "GetCurrentConnectionInfo", "<ConnectionID>7</ConnectionID>", "706"},
    };
    for (const auto& c : kCases) {
        std::string type =
            std::string("urn:schemas-upnp-org:service:") +
            (std::string(c.service) == "cds" ? "ContentDirectory:1" : "ConnectionManager:1");
        std::string body =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\"><s:Body><u:" +
            std::string(c.action) + " xmlns:u=\"" + type + "\">" + c.arguments + "</u:" + c.action +
            "></s:Body></s:Envelope>";
        Reply r = httpExchange(server.port, request("POST", std::string("/upnpms/svc_") + c.service,
                                                    "Content-Type: text/xml\r\nSOAPACTION: \"" +
                                                        type + "#" + c.action + "\"\r\n",
                                                    body));
        // The code is looked for between '>' and '<', so it matches only as the whole text of an
        // element; a 402 inside a longer number or a message would not count.
        EXPECT_NE(r.body.find(std::string(">") + c.code + "<"), std::string::npos)
            << c.action << ": " << r.body;
    }
}

// Reads a SOAP answer with python3's XML parser: the envelope's encoding style, the body's
// children, and the first child's arguments in their order ("fault=" and the code for a fault).
const char kSoapReader[] = R"PY(
import sys, xml.etree.ElementTree as ET
s = "{http://schemas.xmlsoap.org/soap/envelope/}"
root = ET.fromstring(sys.stdin.buffer.read())
assert root.tag == s + "Envelope", root.tag
print("style=" + (root.get(s + "encodingStyle") or "-"))
body = root.find(s + "Body")
print("children=%d" % len(body))
answer = body[0]
print("element=" + answer.tag)
if answer.tag == s + "Fault":
    print("fault=" + next(e.text for e in answer.iter() if e.tag.endswith("errorCode")))
else:
    for a in answer:
        print("arg=" + a.tag + "=" + (a.text or ""))
print("END")
)PY";

// Every action of the three services, as a control point calls it: an answer in the UPnP form
// (the response element in the service type's namespace, the arguments in their order), the
// registrar's in the RPC server's own form, a fault with its code.
TEST_F(MediaServerHTTP, EveryActionAnswersInItsServicesForm) {
    const std::string cds = KTUPNPMS_cdsType, cm = KTUPNPMS_cmType, mrr = KTUPNPMS_mrrType;
    const std::string browse =
        "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
        "<StartingIndex>0</StartingIndex><RequestedCount>2</RequestedCount>";
    const std::vector<std::string> listing = {"Result", "NumberReturned", "TotalMatches",
                                              "UpdateID"};
    // A row takes one of three forms. With a fault code, only the code is compared and outputs is
    // ignored. With outputs and no fault, the answer must have the UPnP form with exactly those
    // names in that order. With neither, the RPC server's own empty success is expected.
    const struct {
        const char* service;
        std::string type;
        const char* action;
        std::string arguments;
        std::vector<std::string> outputs;  // empty: the RPC server's empty success
        const char* fault;                 // null: none
    } kCases[] = {
        {"cds", cds, "GetSearchCapabilities", "", {"SearchCaps"}, nullptr},
        {"cds", cds, "GetSortCapabilities", "", {"SortCaps"}, nullptr},
        {"cds", cds, "GetSystemUpdateID", "", {"Id"}, nullptr},
        {"cds", cds, "Browse", browse, listing, nullptr},
        {"cds", cds, "Search", "<ContainerID>0</ContainerID><SearchCriteria>*</SearchCriteria>",
         listing, nullptr},
        {"cm", cm, "GetProtocolInfo", "", {"Source", "Sink"}, nullptr},
        {"cm", cm, "GetCurrentConnectionIDs", "", {"ConnectionIDs"}, nullptr},
        {"cm",
         cm,
         "GetCurrentConnectionInfo",
         "<ConnectionID>0</ConnectionID>",
         {"RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager", "PeerConnectionID",
          "Direction", "Status"},
         nullptr},
        {"mrr", mrr, "IsAuthorized", "<DeviceID></DeviceID>", {}, nullptr},
        {"mrr", mrr, "RegisterDevice", "<RegistrationReqMsg></RegistrationReqMsg>", {}, nullptr},
        {"mrr", mrr, "IsValidated", "<DeviceID></DeviceID>", {}, nullptr},
        {"cds", cds, "Browse", "<ObjectID>0</ObjectID>", {}, "402"},
        {"cds",
         cds,
         "Browse",
         "<ObjectID>0</ObjectID><BrowseFlag>Sideways</BrowseFlag>",
         {},
         "402"},
        {"cds",
         cds,
         "Browse",
         "<ObjectID>no-such</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>",
         {},
         "701"},
        {"cds", cds, "Search", "<SearchCriteria>*</SearchCriteria>", {}, "402"},
        {"cm", cm, "GetCurrentConnectionInfo", "", {}, "402"},
        {"cm", cm, "GetCurrentConnectionInfo", "<ConnectionID></ConnectionID>", {}, "402"},
        {"cm", cm, "GetCurrentConnectionInfo", "<ConnectionID>1</ConnectionID>", {}, "706"},
        {"cm", cm, "GetCurrentConnectionInfo", "<ConnectionID>00</ConnectionID>", {}, "706"},
    };
    for (const auto& c : kCases) {
        // The action and its arguments are added to any failure below, which tells apart the
        // several rows that call the same action.
        SCOPED_TRACE(std::string(c.action) + " " + c.arguments);
        std::string body =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\"><s:Body><u:" +
            std::string(c.action) + " xmlns:u=\"" + c.type + "\">" + c.arguments +
            "</u:" + c.action + "></s:Body></s:Envelope>";
        Reply r = httpExchange(server.port, request("POST", std::string("/upnpms/svc_") + c.service,
                                                    "Content-Type: text/xml\r\nSOAPACTION: \"" +
                                                        c.type + "#" + c.action + "\"\r\n",
                                                    body));
        EXPECT_EQ(r.headers["server"], "XXJ/4.5.5.26 UPnP/1.0 Quillbox/4.5.5.26");
        // The map finds a value by its name, while the vector keeps the order in which the
        // arguments came. Order is part of what is checked, and a map would lose it.
        std::map<std::string, std::string> seen;
        std::vector<std::string> args;
        for (const std::string& line : qbtest::runPython(kSoapReader, r.body)) {
            if (line.rfind("arg=", 0) == 0) {
                // The search starts at 4 to pass the '=' of "arg=" itself. For "arg=Id=0" it finds
                // position 6, so the name is the 2 characters from 4, "Id", and the value starts
                // at 7, "0". A further '=' in the value stays part of it.
                args.push_back(line.substr(4, line.find('=', 4) - 4));
                seen[args.back()] = line.substr(line.find('=', 4) + 1);
                continue;
            }
            size_t eq = line.find('=');
            seen[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
        // Without END the answer was not XML or lacked a part the script reads, and the checks
        // below would compare empty texts. The raw body is printed, since the parsed form is then
        // of no use.
        ASSERT_TRUE(seen.count("END")) << r.body;
        EXPECT_EQ(seen["children"], "1");
        if (c.fault) {
            EXPECT_EQ(seen["fault"], c.fault) << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 200) << r.body;
        if (c.outputs.empty()) {
            // The RPC server's own empty success, as it answers its other users.
            EXPECT_EQ(r.headers["content-type"], "text/xml;charset=utf-8");
            // ElementTree writes a tag as the namespace in braces followed by the name. Searching
            // backwards from position 0 succeeds only when the text starts with the given prefix;
            // the element's own name is left open.
            EXPECT_EQ(seen["element"].rfind("{urn:quillbox:xj:1}", 0), 0u) << r.body;
            EXPECT_TRUE(args.empty()) << r.body;
            continue;
        }
        EXPECT_EQ(r.headers["content-type"], "text/xml; charset=\"utf-8\"");
        // The raw text is examined here because the parser drops the XML declaration and the
        // prefixes. Control points that compare text instead of parsing depend on "s:" and "u:" as
        // written.
        EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope ", 0), 0u)
            << r.body;
        EXPECT_NE(r.body.find("<u:" + std::string(c.action) + "Response xmlns:u=\"" + c.type),
                  std::string::npos)
            << r.body;
        EXPECT_EQ(seen["style"], "http://schemas.xmlsoap.org/soap/encoding/");
        EXPECT_EQ(seen["element"], "{" + c.type + "}" + c.action + "Response");
        // Comparing the whole vector checks the names, their number and their order in one step.
        EXPECT_EQ(args, c.outputs) << r.body;
    }
}

// The fixed answers' values, as a control point decodes them.
TEST_F(MediaServerHTTP, ConnectionManagerAndCapabilitiesAnswerTheirFixedValues) {
    // Calls one action and returns its output arguments by name. A fault prints no "arg=" lines,
    // so it comes back as an empty map and the value checks then fail. Unlike the table test, this
    // request carries no Content-Type, so the action has to be recognised without one.
    auto call = [&](const char* service, const std::string& type, const char* action,
                    const std::string& arguments) {
        std::string body =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\"><s:Body><u:" +
            std::string(action) + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action +
            "></s:Body></s:Envelope>";
        Reply r = httpExchange(server.port,
                               request("POST", std::string("/upnpms/svc_") + service,
                                       "SOAPACTION: \"" + type + "#" + action + "\"\r\n", body));
        std::map<std::string, std::string> values;
        for (const std::string& line : qbtest::runPython(kSoapReader, r.body)) {
            if (line.rfind("arg=", 0) != 0) continue;
            size_t eq = line.find('=', 4);
            values[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
        return values;
    };
    auto info =
        call("cm", KTUPNPMS_cmType, "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>");
    // The map is compared as a whole, so an argument too many fails as well as a wrong or missing
    // one.
    const std::map<std::string, std::string> expected = {{"RcsID", "-1"},
                                                         {"AVTransportID", "-1"},
                                                         {"ProtocolInfo", ""},
                                                         {"PeerConnectionManager", ""},
                                                         {"PeerConnectionID", "-1"},
                                                         {"Direction", "Input"},
                                                         {"Status", "OK"}};
    EXPECT_EQ(info, expected);
    auto protocols = call("cm", KTUPNPMS_cmType, "GetProtocolInfo", "");
    EXPECT_EQ(protocols["Source"], KTUPNPMS_sourceProtocolInfo);
    EXPECT_EQ(protocols["Sink"], "");
    const std::string& list = protocols["Source"];
    EXPECT_EQ(list.rfind("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN,", 0), 0u);
    const std::string last = ",http-get:*:video/avi:*,http-get:*:video/x-ms-wmv:*";
    // The subtraction below is on unsigned sizes: with a list shorter than the expected ending it
    // would wrap round and substr would throw.
    ASSERT_GT(list.size(), last.size());
    EXPECT_EQ(list.substr(list.size() - last.size()), last);
    // The commas stand between entries, so 23 of them make 24 entries. Adding a format to the list
    // changes this number.
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 23);
    EXPECT_EQ(call("cm", KTUPNPMS_cmType, "GetCurrentConnectionIDs", "")["ConnectionIDs"], "0");
    EXPECT_EQ(call("cds", KTUPNPMS_cdsType, "GetSearchCapabilities", "")["SearchCaps"],
              "dc:title,dc:date");
    EXPECT_EQ(call("cds", KTUPNPMS_cdsType, "GetSortCapabilities", "")["SortCaps"],
              "dc:title,upnp:genre,upnp:album,upnp:originalTrackNumber,upnp:artist,dc:date");
    // Adding the share as a drive in SetUp has not advanced the id, so a fresh server still
    // answers 0.
    EXPECT_EQ(call("cds", KTUPNPMS_cdsType, "GetSystemUpdateID", "")["Id"], "0");
}

// A loopback listener that takes one event message and answers it.
struct CallbackListener {
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. The socket listens before a test subscribes, so an event sent at once waits
    // in the backlog until take is called.
    CallbackListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~CallbackListener() { close(fd); }
    // The message that arrives within `ms` ("" when none), answered 200.
    std::string take(int ms) {
        // Waiting in poll first keeps accept from blocking for good when no event comes; the
        // caller then gets "" and fails with its own message.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return "";
        int c = accept(fd, nullptr, nullptr);
        // Reading goes on to the closing tag of the property set, because headers and body may
        // arrive in several pieces.
        std::string got = nettest::readUntil(c, "</e:propertyset>", 1, 20000);
        nettest::sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        close(c);
        return got;
    }
    // The angle brackets belong to the CALLBACK header's syntax; the same URL without them is one
    // of the refused cases below.
    std::string callback(const std::string& path = "/ev") const {
        return "<http://127.0.0.1:" + std::to_string(port) + path + ">";
    }
    int fd = -1;
    int port = 0;
};

TEST_F(MediaServerHTTP, SubscriptionGetsASidAndItsFirstEventAtTheCallback) {
    const struct {
        const char* service;
        std::vector<std::string> variables;
    } kCases[] = {
        {"cds", {"<SystemUpdateID>0</SystemUpdateID>"}},
        {"cm",
         {"<SourceProtocolInfo>http-get:*:image/jpeg:", "<SinkProtocolInfo></SinkProtocolInfo>",
          "<CurrentConnectionIDs>0</CurrentConnectionIDs>"}},
    };
    for (const auto& c : kCases) {
        // A new listener, and so a new port, for each service: an event still on its way from the
        // previous subscription cannot be taken for this one's.
        CallbackListener listener;
        Reply r = subscribe(c.service, "CALLBACK: " + listener.callback() +
                                           "\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n");
        ASSERT_EQ(r.status, 200) << c.service;
        const std::string sid = r.headers["sid"];
        EXPECT_EQ(sid.compare(0, 5, "uuid:"), 0) << sid;
        // The 5 characters of "uuid:" and 36 of the identifier make 41.
        EXPECT_EQ(sid.size(), 41u) << sid;
        // The subscriber asked for 300 seconds, yet the answer is 1800. The server grants its own
        // time, and the subscriber must renew by what the answer says.
        EXPECT_EQ(r.headers["timeout"], "Second-1800");

        std::string event = listener.take(20000);
        ASSERT_NE(event, "") << c.service;
        EXPECT_EQ(event.rfind("NOTIFY /ev HTTP/1.1\r\n", 0), 0u) << event;
        // parseReply reads answers, but an event is a request. Its first line is replaced by a
        // made-up status line, and everything from the first CRLF on, headers and body, is parsed
        // as it came.
        Reply head = parseReply("HTTP/1.1 200 X" + event.substr(event.find("\r\n")));
        EXPECT_EQ(head.headers["nt"], "upnp:event");
        EXPECT_EQ(head.headers["nts"], "upnp:propchange");
        EXPECT_EQ(head.headers["sid"], sid);
        // The first event of a subscription carries the number 0, which tells the subscriber that
        // it holds the full starting state.
        EXPECT_EQ(head.headers["seq"], "0");
        for (const auto& v : c.variables) EXPECT_NE(event.find(v), std::string::npos) << event;
        auto parsed = qbtest::runPython(
            "import sys, xml.etree.ElementTree as ET\n"
            "ET.fromstring(sys.stdin.buffer.read()); print('ok')\n",
            head.body);
        EXPECT_EQ(parsed, std::vector<std::string>{"ok"}) << head.body;

        // Renewal, cancellation, and what is refused around them.
        const struct {
            const char* method;
            std::string headers;
            int status;
        } kSteps[] = {
            {"SUBSCRIBE", "SID: " + sid + "\r\n", 200},
            {"SUBSCRIBE", "SID: " + sid + "\r\nNT: upnp:event\r\n", 400},
            {"SUBSCRIBE", "SID: uuid:00000000-0000-0000-0000-000000000000\r\n", 412},
            {"UNSUBSCRIBE", "SID: " + sid + "\r\n", 200},
            {"UNSUBSCRIBE", "SID: " + sid + "\r\n", 412},
            {"SUBSCRIBE", "SID: " + sid + "\r\n", 412},
        };
        // The rows run in order on one subscription. It can be renewed while it lives, and a
        // renewal that also carries NT is malformed (400) but does not end it, since the
        // cancellation two rows later still succeeds. Once cancelled, its SID is as unknown as a
        // made-up one: cancelling or renewing it again gives 412.
        for (const auto& step : kSteps) {
            Reply s = subscribe(c.service, step.headers, step.method);
            EXPECT_EQ(s.status, step.status) << step.method << " " << step.headers;
            if (step.status == 200 && std::string(step.method) == "SUBSCRIBE") {
                EXPECT_EQ(s.headers["sid"], sid);
                EXPECT_EQ(s.headers["timeout"], "Second-1800");
            }
        }
    }
}

TEST_F(MediaServerHTTP, SubscriptionsThatCannotBeDeliveredToTheSubscriberAreRefused) {
    // The listener is really there, so a subscription accepted by mistake would deliver its event
    // to it and be noticed at the end.
    CallbackListener listener;
    const std::string port = std::to_string(listener.port);
    const struct {
        std::string headers;
        int status;
    } kCases[] = {
        {"CALLBACK: " + listener.callback() + "\r\n", 412},                    // no NT
        {"CALLBACK: " + listener.callback() + "\r\nNT: upnp:other\r\n", 412},  // wrong NT
        {"NT: upnp:event\r\n", 412},                                           // no callback
        {"CALLBACK: <https://127.0.0.1:" + port + "/ev>\r\nNT: upnp:event\r\n", 412},
        {"CALLBACK: <http://192.0.2.7:" + port + "/ev>\r\nNT: upnp:event\r\n", 412},
        {"CALLBACK: <http://localhost:" + port + "/ev>\r\nNT: upnp:event\r\n", 412},
        {"CALLBACK: http://127.0.0.1:" + port + "/ev\r\nNT: upnp:event\r\n", 412},
    };
    for (const auto& c : kCases) {
        // Besides the missing parts, the rows offer a callback with another scheme, at an address
        // other than the subscriber's own, under a host name instead of an address, and without
        // the angle brackets. Each gives 412 and no SID.
        Reply r = subscribe("cds", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers;
        EXPECT_EQ(r.headers.count("sid"), 0u) << c.headers;
    }
    // None of them reached the listener: a good subscription's event is the first to arrive.
    Reply good =
        subscribe("cds", "CALLBACK: " + listener.callback("/good") + "\r\nNT: upnp:event\r\n");
    ASSERT_EQ(good.status, 200);
    // The good subscription uses the path /good and the refused ones /ev, so the request line
    // tells which subscription an arriving event belongs to.
    EXPECT_EQ(listener.take(20000).rfind("NOTIFY /good HTTP/1.1\r\n", 0), 0u);
}

// A subscriber's listener on one loopback address that takes connections but answers none until
// told: each message the server sends it hangs there for the server's whole wait.
struct SilentListener {
    explicit SilentListener(const char* address = "127.0.0.1") : address(address) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
        // The backlog holds connections that were made but not yet taken, so the server can
        // connect while the test is busy elsewhere.
        listen(fd, 64);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() {
        // Closing the taken connections also ends messages that are still waiting for an answer on
        // the server's side.
        for (auto& c : taken) close(c.fd);
        close(fd);
    }
    std::string callback() const {
        return "<http://" + std::string(address) + ":" + std::to_string(port) + "/ev>";
    }
    // Takes what is waiting (within `ms` until `atLeast` are taken in all); each message is read
    // whole. The number taken so far.
    size_t take(size_t atLeast = 0, int ms = 20000) {
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            // While fewer than atLeast are taken, each wait lasts up to ms; after that the wait is
            // 0, which only collects what is already there. With atLeast 2 and nothing taken, it
            // waits for a first and a second message, then takes any others without waiting. The
            // time applies to each message and not to the whole call.
            if (poll(&p, 1, taken.size() < atLeast ? ms : 0) <= 0) return taken.size();
            Taken t;
            t.fd = accept(fd, nullptr, nullptr);
            std::string got = nettest::readUntil(t.fd, "</e:propertyset>", 1, 20000);
            // The SID is kept so that a test can tell which subscription a message was sent for,
            // and so in which order the server sent them.
            t.sid = field(got, "SID");
            taken.push_back(t);
        }
    }
    // Whether the server closed the connection of message `i` (nothing more is sent on it).
    bool closedByServer(size_t i) {
        char c;
        // recv gives 0 when the other side has closed, and -1 when nothing has arrived on an open
        // connection. MSG_DONTWAIT makes the second case return at once instead of blocking the
        // test.
        return recv(taken[i].fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    // Messages taken whose connection the server still holds open: those under way.
    size_t open() {
        // Waiting connections are taken first, so that a message the server has begun but the test
        // has not yet accepted is counted too. The count describes this moment only; it changes as
        // the server cuts or starts messages.
        take();
        size_t n = 0;
        for (size_t i = 0; i < taken.size(); ++i) n += closedByServer(i) ? 0 : 1;
        return n;
    }
    bool closedWithin(size_t i, int ms) {
        pollfd p = {taken[i].fd, POLLIN, 0};
        // poll reports a closed connection as readable, so this wakes as soon as the server hangs
        // up. The second check tells a close from arriving data.
        return poll(&p, 1, ms) == 1 && closedByServer(i);
    }
    void answer(size_t i) {
        nettest::sendAll(taken[i].fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
    struct Taken {
        int fd = -1;
        std::string sid;
    };
    const char* address;
    int fd = -1;
    int port = 0;
    std::vector<Taken> taken;
};

// Subscribers that never answer hold the media server's own senders, a bounded few of them,
// never the threads that serve HTTP; a subscription that ends takes its message with it, whether
// it waits or is under way. What is counted is the connections the server holds open at once, so
// a message that reaches its time-out on a stalled machine changes no count.
TEST_F(MediaServerHTTP, EventMessagesToSilentSubscribersNeverHoldThePool) {
    // The text starts with CRLF because it is appended straight to the callback's value and has to
    // end that header line first.
    const std::string subscribeHeaders = "\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n";
    // Churn: each subscription ends right after it began. Every message that got under way is
    // cut by the end of its subscription.
    SilentListener churned;
    for (int i = 0; i < 24; ++i) {
        Reply r = subscribe("cds", "CALLBACK: " + churned.callback() + subscribeHeaders);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(subscribe("cds", "SID: " + r.headers["sid"] + "\r\n", "UNSUBSCRIBE").status, 200);
    }
    EXPECT_EQ(get("/upnpms/dev").status, 200);
    // The count is 0 with no waiting beforehand, so ending a subscription must cut its message by
    // the time the UNSUBSCRIBE and the one plain request after it have been answered.
    EXPECT_EQ(churned.open(), 0u);

    // More subscriptions than the pool has threads, none answered: a plain request is served
    // while messages hang, and no more than the bound's worth is under way.
    SilentListener silent;
    std::vector<std::string> sids;
    for (int i = 0; i < 10; ++i) {
        Reply r = subscribe("cds", "CALLBACK: " + silent.callback() + subscribeHeaders);
        ASSERT_EQ(r.status, 200) << i;
        sids.push_back(r.headers["sid"]);
    }
    // Waits until the server has as many messages under way to this subscriber as one peer may
    // have. From here on the other subscriptions' messages are waiting behind these.
    ASSERT_EQ(silent.take(KTUPNPMS_EVENTS_PER_PEER), size_t(KTUPNPMS_EVENTS_PER_PEER));
    // The time is taken after the hanging messages have arrived, so they have been waiting a
    // little longer than it shows. The limit below uses two thirds of the wait, which leaves room
    // for that.
    const auto hanging = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/upnpms/dev").status, 200);
    EXPECT_LE(silent.open(), size_t(KTUPNPMS_EVENTS_PER_PEER));
    // The first messages belong to the first subscriptions, so waiting messages go out in the
    // order of subscribing. The check on the last subscription further down builds on this.
    EXPECT_EQ(silent.taken[0].sid, sids[0]);
    EXPECT_EQ(silent.taken[1].sid, sids[1]);
    // The waiting ones but the last end, then the second message under way: that one is cut at
    // once, while the first still hangs, and the next to go is the last subscription's. Only
    // while the first message is well inside its wait can the order tell a cut from a time-out;
    // a machine that stalled longer is not judged on it.
    for (int i = 2; i < 9; ++i)
        EXPECT_EQ(subscribe("cds", "SID: " + sids[i] + "\r\n", "UNSUBSCRIBE").status, 200);
    EXPECT_EQ(subscribe("cds", "SID: " + sids[1] + "\r\n", "UNSUBSCRIBE").status, 200);
    // Waiting for the close is not enough to prove a cut, since a time-out closes the connection
    // as well. The check that message 0 is still open tells the two apart.
    EXPECT_TRUE(silent.closedWithin(1, 20000));
    const bool judged = std::chrono::steady_clock::now() - hanging <
                        std::chrono::milliseconds(KTUPNPMS_NOTIFY_WAIT_MS * 2 / 3);
    if (judged) {
        EXPECT_FALSE(silent.closedByServer(0));
        // Of the ten, 0 still hangs, 1 was cut and 2 to 8 ended while waiting, so only 9 is left
        // to use the freed place. It arrives as the third message in all, at index 2.
        ASSERT_EQ(silent.take(3), 3u);
        EXPECT_EQ(silent.taken[2].sid, sids[9]);
    }
    // Answering lets the messages that still hang finish, instead of leaving them to run out their
    // wait during TearDown.
    for (size_t i = 0; i < silent.taken.size(); ++i) silent.answer(i);
}

// Subscribers on three addresses, three subscriptions each, none answered: the bound of
// messages under way holds across subscribers too.
TEST_F(MediaServerHTTP, EventMessagesUnderWayAreBoundedOverall) {
    // The listeners are held by pointer because each closes its sockets in its destructor. Stored
    // by value, they would be copied when the vector grows, and destroying the old copies would
    // close sockets still in use.
    std::vector<std::unique_ptr<SilentListener>> listeners;
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        listeners.push_back(std::make_unique<SilentListener>(address));
        for (int i = 0; i < 3; ++i) {
            // The request is sent from the listener's own address, given last, because a callback
            // at an address other than the subscriber's is refused. To the server these are three
            // separate peers.
            Reply r = httpExchange(
                server.port,
                request("SUBSCRIBE", "/upnpms/evt_cds",
                        "CALLBACK: " + listeners.back()->callback() + "\r\nNT: upnp:event\r\n"),
                "127.0.0.1", address);
            ASSERT_EQ(r.status, 200) << address;
        }
    }
    auto underWay = [&] {
        size_t n = 0;
        for (auto& l : listeners) n += l->open();
        return n;
    };
    // Waits up to 2000 steps of 10 ms, about 20 seconds, for the server to reach its overall
    // bound, and stops as soon as it does. Reaching it is not required: the checks below only
    // demand that it is not exceeded, so a slow machine does not fail the test.
    for (int i = 0; i < 2000 && underWay() < size_t(KTUPNPMS_EVENT_SENDERS); ++i) usleep(10000);
    EXPECT_EQ(get("/upnpms/dev").status, 200);
    EXPECT_LE(underWay(), size_t(KTUPNPMS_EVENT_SENDERS));
    for (auto& l : listeners) {
        // The limit for one subscriber is checked along with the overall one, since keeping to the
        // total could still leave a single address with too many.
        EXPECT_LE(l->open(), size_t(KTUPNPMS_EVENTS_PER_PEER)) << l->address;
        for (size_t i = 0; i < l->taken.size(); ++i) l->answer(i);
    }
}

// How a search datagram is read: its target, and the seconds its answers may be spread over.
TEST(MediaServerSearch, TargetAndSpreadAreReadFromTheDatagram) {
    // The rows show the rules. A number is taken up to 5, so 120 and a value too large for an
    // integer both give 5, and 0 stays 0. Text that is no plain number, such as "2x", "-1" or
    // nothing, counts as 1, and so does a missing MX. Header names match in any letter case, with
    // blanks and tabs trimmed, while the request line must be in capitals. An empty ST still makes
    // a search; a missing one does not.
    const struct {
        std::string datagram;
        bool search;
        const char* target;
        int mx;
    } kCases[] = {
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "3"), true, "ssdp:all", 3},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "0"), true, "ssdp:all", 0},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "5"), true, "ssdp:all", 5},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "120"), true, "ssdp:all", 5},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "99999999999999999999"), true,
         "ssdp:all", 5},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "2x"), true, "ssdp:all", 1},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", ""), true, "ssdp:all", 1},
        {search("ssdp:all", "M-SEARCH * HTTP/1.1", "ST: ", "-1"), true, "ssdp:all", 1},
        {"M-SEARCH * HTTP/1.1\r\nmx:\t 4 \r\nsT:\t upnp:rootdevice\r\n\r\n", true,
         "upnp:rootdevice", 4},
        {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", true, "upnp:rootdevice", 1},
        {"M-SEARCH * HTTP/1.1\r\nMX: 2\r\nST:", true, "", 2},
        {"M-SEARCH * HTTP/1.1\r\nMX: 2\r\n\r\n", false, "", 0},
        {search("ssdp:all", "m-search * HTTP/1.1"), false, "", 0},
        {"NOTIFY * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", false, "", 0},
        {"M-SEARCH", false, "", 0},
    };
    for (const auto& c : kCases) {
        // Both outputs start with values that no row expects, so a reader that returned true
        // without setting them would fail.
        std::string target = "unchanged";
        int mx = -7;
        // The length is passed along because a datagram has no closing NUL; the reader must stay
        // within it, as the rows ending in "ST:" and "M-SEARCH" test.
        EXPECT_EQ(KTUPNPMS__readSearch(c.datagram.data(), c.datagram.size(), &target, &mx),
                  c.search)
            << c.datagram;
        if (!c.search) continue;
        EXPECT_EQ(target, c.target) << c.datagram;
        EXPECT_EQ(mx, c.mx) << c.datagram;
    }
    // A null datagram is refused even with a length given, and the call must then leave the null
    // outputs alone.
    EXPECT_FALSE(KTUPNPMS__readSearch(nullptr, 40, nullptr, nullptr));
}

// ---- discovery, in a network namespace of the test's own ---------------------------------------

bool inNamespace() {
    return getenv(kNetnsEnv) != nullptr;
}

class MediaServerDiscovery : public ::testing::Test, public MediaServerFixture {
  protected:
    // Skips the test outside its network namespace or when the namespace cannot be made ready;
    // the caller goes on only when this neither skipped nor failed.
    void enter() {
        // GTEST_SKIP only returns from this method, as a failed ASSERT does. A test calling enter
        // therefore has to check IsSkipped and HasFatalFailure itself before it goes on.
        if (!inNamespace()) GTEST_SKIP() << "runs only inside its network namespace";
        std::string why;
        if (!prepareNamespace(&why)) GTEST_SKIP() << why;
        ASSERT_EQ(cat.rcNew, 0);
    }
};

TEST_F(MediaServerDiscovery, AnnouncesAnswersSearchesAndRefusesOutsiders) {
    // Each discovery test is a pair. This half runs in a normal test run and passes on the full
    // name of its DISABLED_ twin, which gtest leaves out unless asked for it. The name is plain
    // text, so renaming the twin means changing it here too.
    passesInNamespace(kNetnsEnv,
                      "MediaServerDiscovery.DISABLED_AnnouncesAnswersSearchesAndRefusesOutsiders");
}

TEST_F(MediaServerDiscovery, DISABLED_AnnouncesAnswersSearchesAndRefusesOutsiders) {
    enter();
    if (IsSkipped() || HasFatalFailure()) return;
    nettest::Server server(nullptr, "/upnpms/");
    ASSERT_EQ(server.rcListen, 0);
    // A second listening address outside loopback, so that the same server can be asked by a peer
    // that belongs to none of the bound interface's subnets.
    const int outsidePort = nettest::listenAlsoOn(server, "10.77.0.1");
    ASSERT_NE(outsidePort, 0);
    ASSERT_EQ(make(server), 0);
    const std::string udn = media->getUDN();
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port) + "/upnpms/dev";
    // The order in which the server announces itself. The checks below refer to these by index: 0
    // the root device, 1 the bare uuid, 2 the device type, 3 to 5 the services.
    const std::vector<std::string> notifyOrder = {
        "upnp:rootdevice",
        "uuid:" + udn,
        "urn:schemas-upnp-org:device:MediaServer:1",
        "urn:schemas-upnp-org:service:ConnectionManager:1",
        "urn:schemas-upnp-org:service:ContentDirectory:1",
        "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"};

    // The group is joined before the folder is activated. Multicast messages are not kept for
    // those who join later, so the first announcements would otherwise be missed.
    int group = ssdpSocket("0.0.0.0", true);
    ASSERT_EQ(media->activateService("svc1", "Share", cat.vfs()), 0);
    EXPECT_EQ(media->getBoundInterfaceCount(), 1);
    auto announced = queued(group, true);
    // One interface sends six byebye messages and then six alive ones, clearing what listeners may
    // remember before announcing anew. So message 7 must be an alive message for target 1, the
    // uuid.
    ASSERT_EQ(announced.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        const auto& m = announced[i];
        EXPECT_EQ(m.compare(0, 19, "NOTIFY * HTTP/1.1\r\n"), 0) << m;
        EXPECT_EQ(field(m, "NT"), notifyOrder[i % 6]);
        EXPECT_EQ(field(m, "NTS"), i < 6 ? "ssdp:byebye" : "ssdp:alive");
        // The USN joins the uuid and the target with "::", except where the target is the uuid
        // itself, which would only repeat it.
        EXPECT_EQ(field(m, "USN"),
                  i % 6 == 1 ? "uuid:" + udn : "uuid:" + udn + "::" + notifyOrder[i % 6]);
        if (i >= 6) {
            EXPECT_EQ(field(m, "LOCATION"), location);
            EXPECT_EQ(field(m, "CACHE-CONTROL"), "max-age=1800");
        }
    }

    // Searches for everything are answered with the content directory (4) ahead of the connection
    // manager (3), the reverse of the announcements. The comparison is by order, so the two lists
    // cannot be shared.
    const std::vector<std::string> searchOrder = {notifyOrder[0], notifyOrder[1], notifyOrder[2],
                                                  notifyOrder[4], notifyOrder[3], notifyOrder[5]};
    const struct {
        std::string text;
        std::vector<std::string> answers;
    } kSearches[] = {
        {search("ssdp:all"), searchOrder},
        {search("upnp:rootdevice"), {notifyOrder[0]}},
        {search("uuid:" + udn), {notifyOrder[1]}},
        {search("uuid:00000000-1111-2222-3333-444444444444"), {}},
        {search(notifyOrder[2]), {notifyOrder[2]}},
        {search(notifyOrder[3]), {notifyOrder[3]}},
        {search(notifyOrder[4]), {notifyOrder[4]}},
        {search(notifyOrder[5]), {notifyOrder[5]}},
        {search("urn:schemas-upnp-org:service:AVTransport:1"), {}},
        {search("upnp:rootdevice", "m-search * HTTP/1.1"), {}},
        {search("upnp:rootdevice", "M-SEARCH * HTTP/1.1", "sT:\t "), {notifyOrder[0]}},
        {"NOTIFY * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", {}},
    };
    for (const auto& c : kSearches) {
        // Each row searches from a socket of its own. Answers to an earlier row cannot mix in, and
        // the limit on repeated searches by one searcher does not swallow a row.
        auto answers = answersTo(newSearcher(), c.text);
        EXPECT_EQ(sts(answers), c.answers) << c.text;
        for (auto& a : answers) {
            EXPECT_EQ(a.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << a;
            EXPECT_EQ(field(a, "LOCATION"), location);
            EXPECT_EQ(field(a, "EXT"), "");
            EXPECT_NE(field(a, "DATE"), "<none>");
            EXPECT_EQ(field(a, "SERVER"), "XXJ/4.5.5.26 UPnP/1.0 Quillbox/4.5.5.26");
        }
    }
    // A searcher outside the interface's subnet gets nothing; a loopback one, its answer.
    int outsider = ssdpSocket("10.77.0.5", false);
    EXPECT_EQ(answersTo(outsider, search("ssdp:all")).size(), 0u);
    close(outsider);
    // HTTP: loopback is served, a peer outside every subnet is refused.
    EXPECT_EQ(httpExchange(server.port, request("GET", "/upnpms/dev")).status, 200);
    EXPECT_EQ(
        httpExchange(outsidePort, request("GET", "/upnpms/dev"), "10.77.0.1", "10.77.0.5").status,
        403);
    EXPECT_EQ(
        httpExchange(outsidePort, request("GET", "/upnpms/dev"), "10.77.0.1", "127.0.0.1").status,
        200);

    // The real control point finds the server by itself, browses and downloads.
    auto lines = qbtest::runPython(qbtest::readFile(QB_UPNP_CONTROL_POINT), "discover\n");
    std::map<std::string, std::string> seen;
    for (auto& line : lines) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(seen["location"], location);
    EXPECT_EQ(seen["path"], "Local Drives/Share/Music/a&b <c>.mp3");
    EXPECT_EQ(seen["sha1"], sha1Hex(song));
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "END");

    // A second folder binds and announces nothing more; byebye goes out once, with the last.
    queued(group);
    KTRef<IKTVFS> same = KTRef<IKTVFS>::retain(cat.vfs());
    ASSERT_EQ(media->activateService("svc2", "Again", same.get()), 0);
    // The service id is what must be unique: the same folder was accepted under a second id, but a
    // second activation of svc2 is refused as busy.
    EXPECT_EQ(media->activateService("svc2", "Again", same.get()), ZR_EBUSY);
    EXPECT_EQ(queued(group, true).size(), 0u);
    ASSERT_EQ(media->deactivateService("svc1"), 0);
    // One folder is still shown, so nothing may be withdrawn yet, and the search that follows is
    // still answered.
    EXPECT_EQ(queued(group, true).size(), 0u);
    EXPECT_EQ(answersTo(newSearcher(), search("upnp:rootdevice")).size(), 1u);
    ASSERT_EQ(media->deactivateService("svc2"), 0);
    EXPECT_EQ(media->deactivateService("svc2"), ZR_ENOENT);
    auto withdrawn = queued(group, true);
    ASSERT_EQ(withdrawn.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(field(withdrawn[i], "NTS"), "ssdp:byebye");
        EXPECT_EQ(field(withdrawn[i], "NT"), notifyOrder[i]);
    }
    EXPECT_EQ(media->getBoundInterfaceCount(), 0);
    // With the last folder gone the HTTP side goes as well: the path is no longer served, which
    // gives 404 and not the 403 of a refused peer.
    EXPECT_EQ(httpExchange(server.port, request("GET", "/upnpms/dev")).status, 404);
    close(group);
    // The server is local to this test and media belongs to the fixture, so media is shut down
    // here, while the server it uses still exists.
    media->shutdown();
}

// A flood of searches draws bounded answers: one burst per searcher and target within its window
// however often it repeats, and no more datagrams in all than the answer budget allows for the
// time the flood took; searches with an MX are answered within it (at most five seconds).
TEST_F(MediaServerDiscovery, SearchFloodsDrawBoundedAnswers) {
    passesInNamespace(kNetnsEnv, "MediaServerDiscovery.DISABLED_SearchFloodsDrawBoundedAnswers");
}

TEST_F(MediaServerDiscovery, DISABLED_SearchFloodsDrawBoundedAnswers) {
    enter();
    if (IsSkipped() || HasFatalFailure()) return;
    nettest::Server server(nullptr, "/upnpms/");
    ASSERT_EQ(server.rcListen, 0);
    ASSERT_EQ(make(server), 0);
    ASSERT_EQ(media->activateService("svc1", "Share", cat.vfs()), 0);
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };

    // Answers spread over an MX come within it, five seconds at most however long it is; an
    // unreadable MX counts as a second.
    std::map<std::string, int> spread;
    // Each MX gets its own searcher, so that its single answer can be told from the others. They
    // are sent before the floods and collected at the very end, by which time even the longest
    // spread should be over.
    for (const char* mx : {"1", "3", "120", "soon"}) {
        spread[mx] = newSearcher();
        sendSearch(spread[mx], search("upnp:rootdevice", "M-SEARCH * HTTP/1.1", "ST: ", mx));
    }

    // Repeats: a window lasts a second at least, so the whole table goes out within one unless
    // the machine stalls; then each window may bring its burst again.
    const int one = newSearcher(), two = newSearcher();
    const struct {
        int searcher;
        const char* target;
        size_t burst;
    } kRepeats[] = {{one, "ssdp:all", 6}, {one, "upnp:rootdevice", 1}, {two, "ssdp:all", 6}};
    const auto repeatStart = Clock::now();
    for (int i = 0; i < 50; ++i)
        for (const auto& r : kRepeats) sendSearch(r.searcher, search(r.target));
    const double repeatTook = seconds(repeatStart);
    // The server takes datagrams in the order they came, so once this later search is answered the
    // repeated ones have been dealt with and their answers can be counted.
    answersTo(newSearcher(), search("upnp:rootdevice"));
    std::map<int, size_t> bursts;
    // Limits apply to a searcher and target together, so the bursts of one socket add up: the
    // first has 6 for everything and 1 for the root device, 7 in all, and the second has 6.
    for (const auto& r : kRepeats) bursts[r.searcher] += r.burst;
    // Sending within a second touches one window. Longer sending may begin and end inside a
    // window, so after 2.3 seconds the count is 2 + 2 = 4 windows, each of which may bring one
    // burst.
    const size_t windows = repeatTook < 1 ? 1 : size_t(repeatTook) + 2;
    for (auto& [fd, burst] : bursts) {
        const size_t answered = queued(fd).size();
        EXPECT_GE(answered, burst);
        EXPECT_LE(answered, burst * windows) << "in " << repeatTook << " s";
    }

    // 200 searchers asking for everything want 1,200 answers.
    std::vector<int> flood;
    // The searchers are all different, so the limit on repeats does not apply and only the overall
    // answer budget can hold the number down.
    for (int i = 0; i < 200; ++i) flood.push_back(newSearcher());
    const auto floodStart = Clock::now();
    for (int fd : flood) sendSearch(fd, search("ssdp:all"));
    // Once a later searcher is answered, every search of the flood has been taken.
    bool heard = false;
    // Up to 200 tries of 100 ms each, about 20 seconds. Each try uses a new socket, because a
    // search that found the budget spent may stay unanswered, and a repeat from the same socket
    // could fall under the limit on repeats.
    for (int tries = 0; tries < 200 && !heard; ++tries) {
        const int late = newSearcher();
        sendSearch(late, search("upnp:rootdevice"));
        pollfd p = {late, POLLIN, 0};
        heard = poll(&p, 1, 100) == 1;
    }
    ASSERT_TRUE(heard);
    const double floodTook = seconds(floodStart);
    size_t floodAnswers = 0;
    for (int fd : flood) floodAnswers += queued(fd).size();
    // At least one searcher must have received its full set of six; a server that answered nobody
    // would otherwise pass the upper bound.
    EXPECT_GE(floodAnswers, 6u);
    // The bound is one second's worth of answers in hand, another for each second the flood took,
    // and one burst of 6 over. A flood of half a second may thus draw one and a half times the
    // rate, plus 6.
    EXPECT_LE(double(floodAnswers),
              double(KTUPNPMS_SEARCH_ANSWERS_PER_SECOND) * (1 + floodTook) + 6)
        << "in " << floodTook << " s";

    // Taken before the flood spent the budget.
    for (auto& [mx, fd] : spread) {
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 20000), 1) << "MX " << mx;
        // The comparison is with a list of one, so a second answer to the same search fails as
        // well as a wrong target.
        EXPECT_EQ(sts(queued(fd)), std::vector<std::string>{"upnp:rootdevice"}) << "MX " << mx;
    }
    media->shutdown();
}

// The engine binds its listener after the shares come up: an interface bound before it says
// goodbye at once and announces itself, with the listener's port, once the listener is there.
TEST_F(MediaServerDiscovery, AnInterfaceBoundBeforeTheListenerAnnouncesOnceItIsThere) {
    passesInNamespace(
        kNetnsEnv,
        "MediaServerDiscovery.DISABLED_AnInterfaceBoundBeforeTheListenerAnnouncesOnceItIsThere");
}

TEST_F(MediaServerDiscovery, DISABLED_AnInterfaceBoundBeforeTheListenerAnnouncesOnceItIsThere) {
    enter();
    if (IsSkipped() || HasFatalFailure()) return;
    nettest::ServerOptions options;
    // With listen off the server has no port yet, and so there is no address that an alive message
    // could give as its LOCATION.
    options.listen = false;
    nettest::Server server(nullptr, "/upnpms/", options);
    ASSERT_EQ(make(server), 0);
    const int group = ssdpSocket("0.0.0.0", true);
    ASSERT_EQ(media->activateService("svc1", "Share", cat.vfs()), 0);
    ASSERT_EQ(media->getBoundInterfaceCount(), 1);
    std::vector<std::string> announced = queued(group, true);
    usleep(300 * 1000);  // three looks for the port, none finding it
    // What came during the pause is added to the first batch, so the count of six covers the whole
    // time without a port: the byebye messages once, and no alive message.
    for (std::string& m : queued(group, true)) announced.push_back(std::move(m));
    ASSERT_EQ(announced.size(), 6u);
    for (const auto& m : announced) EXPECT_EQ(field(m, "NTS"), "ssdp:byebye");

    const int port = nettest::listenAlsoOn(server, "127.0.0.1");
    ASSERT_NE(port, 0);
    announced.clear();
    // Looks up to 500 times at 10 ms, about 5 seconds, and gathers what has come so far, since the
    // six messages may arrive in several batches.
    for (int i = 0; i < 500 && announced.size() < 6; ++i) {
        usleep(10 * 1000);
        for (std::string& m : queued(group, true)) announced.push_back(std::move(m));
    }
    ASSERT_EQ(announced.size(), 6u);
    for (const auto& m : announced) {
        EXPECT_EQ(field(m, "NTS"), "ssdp:alive");
        // The port is the one the listener was given after the interface was bound, so it must
        // have been looked up when announcing and not when binding.
        EXPECT_EQ(field(m, "LOCATION"), "http://127.0.0.1:" + std::to_string(port) + "/upnpms/dev");
    }
    usleep(300 * 1000);  // announced once: the looks ended
    EXPECT_EQ(queued(group, true).size(), 0u);
    ASSERT_EQ(media->deactivateService("svc1"), 0);
}

// What a network manager would tell the server: an interface down is withdrawn (byebye) and
// unbound, one up is bound and announced again (byebye, then alive) and answers searches; events
// of another type, unknown names, repeats and events while no folder is shown change nothing.
TEST_F(MediaServerDiscovery, InterfaceChangesUnbindAndBindAgain) {
    passesInNamespace(kNetnsEnv,
                      "MediaServerDiscovery.DISABLED_InterfaceChangesUnbindAndBindAgain");
}

TEST_F(MediaServerDiscovery, DISABLED_InterfaceChangesUnbindAndBindAgain) {
    enter();
    if (IsSkipped() || HasFatalFailure()) return;
    nettest::Server server(nullptr, "/upnpms/");
    ASSERT_EQ(server.rcListen, 0);
    ASSERT_EQ(make(server), 0);
    KTRef<IKTCoreNetMgrListener> listener;
    // The server is reached through the listener interface that a network manager would call, so
    // the events take the same way in as real ones.
    ASSERT_EQ(
        media->getifc(KTTYPE_IID_IKTCORENETMGRLISTENER, reinterpret_cast<void**>(listener.put())),
        0);
    const int group = ssdpSocket("0.0.0.0", true);
    // The interface exists, but no folder is shown yet, so the event is accepted with 0 and still
    // binds and sends nothing.
    EXPECT_EQ(listener->onInterfaceEvent(KTCORENETMGR_INTERFACE_UP, KTTYPE_STRING, "lo"), 0);
    EXPECT_EQ(media->getBoundInterfaceCount(), 0);
    EXPECT_EQ(queued(group, true).size(), 0u);
    ASSERT_EQ(media->activateService("svc1", "Share", cat.vfs()), 0);
    ASSERT_EQ(media->getBoundInterfaceCount(), 1);
    // Takes away the announcements of the activation, so that the first row below counts only what
    // its own event sent.
    queued(group);

    const std::vector<std::string> byebye(6, "ssdp:byebye");
    // An interface that comes up is announced as at activation: six byebye messages and then six
    // alive ones, in that order.
    std::vector<std::string> again = byebye;
    again.insert(again.end(), 6, "ssdp:alive");
    const struct {
        const char* what;
        int kind;
        unsigned type;
        const char* name;
        int rc, bound;
        std::vector<std::string> sent;
    } kEvents[] = {
        {"not text", KTCORENETMGR_INTERFACE_DOWN, KTTYPE_IID_IKTOBJ, "lo", 0, 1, {}},
        {"unknown name", KTCORENETMGR_INTERFACE_DOWN, KTTYPE_STRING, "nosuch9", 0, 1, {}},
        {"text without its text",
         KTCORENETMGR_INTERFACE_DOWN,
         KTTYPE_STRING,
         nullptr,
         ZR_EINVAL,
         1,
         {}},
        {"another kind", 7, KTTYPE_STRING, "lo", 0, 1, {}},
        {"down", KTCORENETMGR_INTERFACE_DOWN, KTTYPE_STRING, "lo", 0, 0, byebye},
        {"down again", KTCORENETMGR_INTERFACE_DOWN, KTTYPE_STRING, "lo", 0, 0, {}},
        {"up", KTCORENETMGR_INTERFACE_UP, KTTYPE_STRING, "lo", 0, 1, again},
        {"up again", KTCORENETMGR_INTERFACE_UP, KTTYPE_STRING, "lo", 0, 1, {}},
    };
    // The rows build on one another, since the binding left by one is where the next begins. The
    // first four must leave the interface bound, "down" takes the count from 1 to 0, and "up"
    // brings it back. The repeated events send nothing, so only a real change of state is
    // announced.
    for (const auto& e : kEvents) {
        SCOPED_TRACE(e.what);
        // Events that do not apply still return 0; only a text event without its text is an error,
        // ZR_EINVAL.
        EXPECT_EQ(listener->onInterfaceEvent(e.kind, e.type, e.name), e.rc);
        EXPECT_EQ(media->getBoundInterfaceCount(), e.bound);
        std::vector<std::string> sent;
        for (const std::string& m : queued(group, true)) sent.push_back(field(m, "NTS"));
        EXPECT_EQ(sent, e.sent);
    }
    // One answer shows that the interface bound again takes part in searches, and that it was not
    // bound twice, which could have answered twice.
    EXPECT_EQ(answersTo(newSearcher(), search("upnp:rootdevice")).size(), 1u);
    ASSERT_EQ(media->deactivateService("svc1"), 0);
    EXPECT_EQ(media->getBoundInterfaceCount(), 0);
    // Withdrawing the last folder sends one set of six byebye messages, so the earlier down and up
    // left no second binding behind.
    EXPECT_EQ(queued(group, true).size(), 6u);
    close(group);
    media->shutdown();
}

}  // namespace upnpmstest
