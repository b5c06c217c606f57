// The content directory over a real catalogue: Browse and Search answers, windowing, faults and
// escaping. Every Result is parsed by python3's strict XML parser, an independent reader.
#include "media/ktupnpmscds.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/catalogue/catvfs_testutil.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// One line per object of a DIDL-Lite text:
// tag|id|parentID|searchable|title|class|artist|album|genre|track|res(protocolInfo size url;...)
const char kDidlReader[] = R"PY(
import sys, xml.etree.ElementTree as ET
ns = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/",
      "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/"}
root = ET.fromstring(sys.stdin.buffer.read())
assert root.tag == "{%s}DIDL-Lite" % ns["d"], root.tag
for o in root:
    tag = o.tag.split("}")[1]
    assert tag in ("item", "container"), tag
    kids = [c.tag.split("}")[1] for c in o]
    allowed = {"title", "class", "artist", "album", "genre", "originalTrackNumber", "date", "res"}
    assert set(kids) <= allowed, kids
    t = lambda p: (o.find(p, ns).text or "") if o.find(p, ns) is not None else "-"
    res = ";".join("%s %s %s" % (r.get("protocolInfo"), r.get("size", "-"), r.text)
                   for r in o.findall("d:res", ns))
    print("|".join([tag, o.get("id"), o.get("parentID"), o.get("searchable", "0"),
                    t("dc:title"), t("upnp:class"), t("upnp:artist"), t("upnp:album"),
                    t("upnp:genre"), t("upnp:originalTrackNumber"), res]))
print("END")
)PY";

// One line printed by the reader, its eleven fields in the printed order. A missing element comes
// as "-" and an empty one as "", so a test can tell the two apart; a missing searchable attribute
// comes as "0".
struct Object {
    std::string tag, id, parentId, searchable, title, cls, artist, album, genre, track, res;
};

using Args = std::map<std::string, std::string>;

// Passed to the factory as the host of the request. It comes back in the resource URLs, so the
// expected URLs below repeat it.
const char kHost[] = "127.0.0.1:1234";
// Holds an ampersand, both angle brackets and both kinds of quote. Written unescaped it would
// break the XML; after parsing it must compare equal to this text.
const char kHostileTitle[] = "Rock & <Roll> \"live\" 'now'";
// Written raw, this would close its own element and add a second res. The tests expect it back as
// plain text in the track field, next to a single real resource.
const char kHostileTrack[] = "1</upnp:originalTrackNumber><res>http://elsewhere/x</res><x>";

// gtest builds a new fixture for each test, so every test starts from its own catalogue and
// factory and may change files without affecting the others.
class ContentDirectory : public ::testing::Test {
  protected:
    // The order matters: folders before the files in them, files before their records are tagged,
    // and the factory before the drive is added, which yields the number that driveId() needs.
    // a.mp3 carries the hostile texts, b.mp3 plain ones and no title, and the third song no tags
    // at all.
    void SetUp() override {
        ASSERT_EQ(cat.rcNew, 0);
        for (const char* dir : {"Music/Live", "Photos", "Videos"})
            std::filesystem::create_directories(cat.path(dir));
        file("Music/a.mp3", "audio/mpeg");
        file("Music/b.mp3", "audio/mpeg");
        file("Music/a&b<c>.mp3", "audio/mpeg");
        file("Photos/p.jpg", "image/jpeg");
        file("Photos/q.png", "image/png");
        file("Videos/v.mp4", "video/mp4");
        auto song = cat.byPath("Music/a.mp3");
        ASSERT_TRUE(song);
        song->setProperty("title", kHostileTitle);
        song->setProperty("artist", "Ann & \"Bo\"");
        song->setProperty("album", "<Best>");
        song->setProperty("genre", "R&B");
        song->setProperty("originalTrackNumber", kHostileTrack);
        ASSERT_EQ(song->commitChanges(0), 0);
        auto other = cat.byPath("Music/b.mp3");
        ASSERT_TRUE(other);
        other->setProperty("artist", "Cy");
        other->setProperty("album", "Tour");
        ASSERT_EQ(other->commitChanges(0), 0);
        ASSERT_EQ(KTUPNPMSFeatureFactory__new(factory.put()), 0);
        ASSERT_EQ(factory->addLocalDrive("Share & <Co>", cat.vfs(), &drive), 0);
    }
    // The content is 100 bytes of filler, no real media, so the MIME type is set on the record by
    // hand. The size matters: the resource check expects 100. A failed ASSERT leaves this helper
    // but not its caller.
    void file(const std::string& rel, const char* mime) {
        qbtest::writeFile(cat.path(rel), std::string(100, 'x'));
        auto f = cat.byPath(rel);
        ASSERT_TRUE(f) << rel;
        f->setMimeType(mime);
        ASSERT_EQ(f->commitChanges(0), 0);
    }
    // Valid once SetUp has added the drive. With drive number 7 the id is "XXJL.7", and objects on
    // the drive add a dot and their catalogue id.
    std::string driveId() { return "XXJL." + std::to_string(drive); }
    // The path must already exist in the catalogue, because the record found is used at once.
    std::string objectId(const std::string& rel) {
        return driveId() + "." + cat.byPath(rel)->getID();
    }

    // Runs an action; the fault code, and the response's arguments in `out`.
    int call(bool search, const Args& args, Args* out = nullptr) {
        // Both envelopes are new for each call, so no argument of an earlier request or answer can
        // leak into this one.
        KTRef<KTRPCEnvelope> rq, rs;
        EXPECT_EQ(KTRPCEnvelope__new(rq.put()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(rs.put()), 0);
        for (auto& [k, v] : args) rq->setString(k.c_str(), v.c_str());
        int rc = search ? factory->doSearch(rq.get(), rs.get(), kHost)
                        : factory->doBrowse(rq.get(), rs.get(), kHost);
        if (out) {
            for (const char* k : {"Result", "NumberReturned", "TotalMatches", "UpdateID"})
                (*out)[k] = rs->getArgument(k) ? rs->getArgument(k) : "<none>";
        }
        return rc;
    }
    // Browse or Search that must succeed; the parsed objects.
    std::vector<Object> objects(bool search, const Args& args, Args* out = nullptr) {
        // Stands in when the caller wants no answer, since the Result text is needed here either
        // way.
        Args local;
        Args& answer = out ? *out : local;
        EXPECT_EQ(call(search, args, &answer), 0);
        // The script prints END after its last object. A parse error or a failed assert stops it
        // earlier, so a last line other than END means the Result was not valid DIDL-Lite as the
        // reader demands.
        auto lines = qbtest::runPython(kDidlReader, answer["Result"]);
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(lines.empty() ? "" : lines.back(), "END") << answer["Result"];
        std::vector<Object> result;
        // Leaves out the closing END line. Writing it as i + 1 < size also copes with no lines at
        // all, where size() - 1 would wrap round.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            std::vector<std::string> f;
            std::string rest = lines[i];
            // Cuts off the text before each bar and erases it together with the bar. Empty fields
            // survive: "a||b" gives "a", "" and "b". The last field has no bar after it and is
            // added below the loop.
            for (size_t p; (p = rest.find('|')) != std::string::npos; rest.erase(0, p + 1))
                f.push_back(rest.substr(0, p));
            f.push_back(rest);
            // Ten bars make eleven fields. A bar or a line break inside a text would give another
            // number, which is reported as a failure instead of shifting the fields unnoticed.
            if (f.size() != 11) {
                ADD_FAILURE() << lines[i];
                continue;
            }
            result.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
        }
        return result;
    }
    // Sends no window arguments, so the answer is the whole listing. The paging tests take it as
    // the reference for their slices.
    std::vector<Object> children(const std::string& id, Args* out = nullptr) {
        return objects(false, {{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"}}, out);
    }
    // Start and count are strings so that a test can also send them empty.
    std::vector<Object> page(const std::string& id, const std::string& start,
                             const std::string& count, Args* out = nullptr) {
        return objects(false,
                       {{"ObjectID", id},
                        {"BrowseFlag", "BrowseDirectChildren"},
                        {"StartingIndex", start},
                        {"RequestedCount", count}},
                       out);
    }
    // Makes a folder look unchanged for a minute, as a folder paged through usually is: its
    // sorted listing is then kept for the next page.
    void settleFolder(const std::string& rel) {
        // utimes takes the access time first and the modification time second; both are set a
        // minute back. Adding or removing an entry renews a folder's modification time, so this
        // has to come after the last change to the folder.
        struct timeval past[2];
        gettimeofday(&past[0], nullptr);
        past[0].tv_sec -= 60;
        past[1] = past[0];
        ASSERT_EQ(utimes(cat.path(rel).c_str(), past), 0) << rel;
    }
    // "Paged": files f10 to f21 (every third a video) and the folders sub1 and sub2.
    void makePagedFolder() {
        // The folder ends up with 14 entries: 12 files and 2 folders. The tests below rely on that
        // number.
        for (const char* dir : {"Paged/sub1", "Paged/sub2"})
            std::filesystem::create_directories(cat.path(dir));
        for (int i = 0; i < 12; ++i) {
            // True for i = 0, 3, 6 and 9, so f10, f13, f16 and f19 are videos and the other eight
            // files are pictures. Starting at 10 keeps all numbers at two digits, so order by name
            // is order by number.
            const bool video = i % 3 == 0;
            file("Paged/f" + std::to_string(10 + i) + (video ? ".mp4" : ".jpg"),
                 video ? "video/mp4" : "image/jpeg");
        }
        settleFolder("Paged");
    }
    // Keeps the order of the list, so comparing the results checks the sequence as well as the
    // set.
    static std::vector<std::string> ids(const std::vector<Object>& list) {
        std::vector<std::string> out;
        for (auto& o : list) out.push_back(o.id);
        return out;
    }
    static std::vector<std::string> titles(const std::vector<Object>& list) {
        std::vector<std::string> out;
        for (auto& o : list) out.push_back(o.title);
        return out;
    }

    // Declared before the factory and therefore destroyed after it, as the factory was given this
    // catalogue's file system.
    cattest::Catalogue cat;
    KTRef<KTUPNPMSFeatureFactory> factory;
    int drive = 0;
};

TEST_F(ContentDirectory, RootListsTheFixedContainersUnderIt) {
    Args answer;
    auto list = children("0", &answer);
    // The comparison includes the order, which the windows of the next test depend on.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"1", "2", "3", "XXJL", "XXJS"}));
    for (auto& o : list) {
        EXPECT_EQ(o.parentId, "0");
        EXPECT_EQ(o.tag, "container");
    }
    EXPECT_EQ(answer["NumberReturned"], "5");
    EXPECT_EQ(answer["TotalMatches"], "5");
    EXPECT_EQ(answer["UpdateID"], "0");

    // BrowseMetadata answers with the object itself, not its children: one entry, whose parent is
    // "3" and not the id that was asked for.
    auto meta = objects(false, {{"ObjectID", "8"}, {"BrowseFlag", "BrowseMetadata"}}, &answer);
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].parentId, "3");
    EXPECT_EQ(meta[0].title, "All Pictures");
    EXPECT_EQ(answer["NumberReturned"], "1");
    // Some consoles name the object ContainerID.
    meta = objects(false, {{"ContainerID", "0"}, {"BrowseFlag", "BrowseMetadata"}});
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].parentId, "-1");
    EXPECT_EQ(meta[0].searchable, "1");
}

TEST_F(ContentDirectory, WindowOverTheRootAnnouncesAnotherPageWhenFull) {
    // The total is start plus returned, plus count once more if the page is full. Start 2 with
    // count 2 returns two objects: 2 + 2 + 2 = 6, though the root holds five. Start 4 returns one,
    // so the page is short and the total is 4 + 1 = 5. An empty or zero count means no limit, and
    // a start past the end gives an empty page with the start as total.
    struct Case {
        const char* start;
        const char* count;
        std::vector<std::string> ids;
        const char* total;
    } cases[] = {
        {"0", "2", {"1", "2"}, "4"},
        {"2", "2", {"3", "XXJL"}, "6"},
        {"4", "2", {"XXJS"}, "5"},
        {"", "", {"1", "2", "3", "XXJL", "XXJS"}, "5"},
        {"0", "0", {"1", "2", "3", "XXJL", "XXJS"}, "5"},
        {"5", "3", {}, "5"},
        {"9", "1", {}, "9"},
    };
    for (const Case& c : cases) {
        Args answer;
        auto list = objects(false,
                            {{"ObjectID", "0"},
                             {"BrowseFlag", "BrowseDirectChildren"},
                             {"StartingIndex", c.start},
                             {"RequestedCount", c.count}},
                            &answer);
        SCOPED_TRACE(std::string(c.start) + "/" + c.count);
        EXPECT_EQ(ids(list), c.ids);
        EXPECT_EQ(answer["NumberReturned"], std::to_string(c.ids.size()));
        EXPECT_EQ(answer["TotalMatches"], c.total);
    }
}

// A page of a drive's folder is the slice of its whole listing a client expects, and makes
// records for its window alone (the catalogue reports each page it cuts from a kept listing).
TEST_F(ContentDirectory, PagesOfADriveFolderAreSlicesOfTheWholeListingAndCostTheirWindow) {
    makePagedFolder();
    const std::string paged = objectId("Paged");
    // Taken once with no view and no window; the expected pages of all cases are computed from it.
    const auto whole = children(paged);
    ASSERT_EQ(whole.size(), 14u);
    struct Case {
        const char* view;
        const char* start;
        const char* count;
        int records;  // made by the page from the kept listing of 14
    } cases[] = {
        {"", "0", "0", 14},
        {"", "", "", 14},
        {"", "0", "5", 5},
        {"", "5", "5", 5},
        {"", "10", "5", 4},
        {"", "12", "2", 2},
        {"", "13", "0", 1},
        {"", "14", "3", 0},
        {"", "99", "1", 0},
        // A view leaves objects out after the start: the page reads on to the folder's end.
        {"V.", "0", "2", 14},
        {"V.", "4", "3", 10},
        {"V.", "11", "0", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.view << " " << c.start << "/" << c.count);
        // Clamped to the listing so that the loop below stays in range: "99" becomes 14 and yields
        // nothing. An empty string gives 0 through atoi.
        const size_t start = std::min(size_t(atoi(c.start)), whole.size());
        const size_t count = size_t(atoi(c.count));
        std::vector<std::string> expected;
        // Start counts entries of the whole listing, hidden ones included, while count applies to
        // the entries shown. A count of 0 switches the second limit off.
        for (size_t i = start; i < whole.size() && (!count || expected.size() < count); ++i) {
            // With no view everything is shown. The "V." view shows containers and items whose
            // class begins with the video class, which rfind at position 0 tests as a prefix.
            const bool shown = !*c.view || whole[i].tag == "container" ||
                               whole[i].cls.rfind("object.item.videoItem", 0) == 0;
            // A view puts its prefix before the id, so the same object has one id in the plain
            // listing and another in the view.
            if (shown) expected.push_back(c.view + whole[i].id);
        }
        // Uses the start as sent, not the clamped one: "99" with nothing returned gives 99. "0"
        // with "5" gives 0 + 5 + 5 = 10, while "10" with "5" finds four and gives 10 + 4 = 14.
        const size_t total = size_t(atoi(c.start)) + expected.size() +
                             (count && expected.size() >= count ? count : 0);
        // The whole listing is listed again right before, so that the page finds it kept.
        ASSERT_EQ(call(false, {{"ObjectID", paged}, {"BrowseFlag", "BrowseDirectChildren"}}), 0);
        // Starts after the full listing above, so the message looked for below can come from the
        // page request alone.
        qbtest::LogCapture log(ZRLOG_INFO);
        Args answer;
        auto list = page(c.view + paged, c.start, c.count, &answer);
        log.stop();
        EXPECT_EQ(ids(list), expected);
        // The parent id carries the view's prefix too, so a client going up stays in the view.
        for (auto& o : list) EXPECT_EQ(o.parentId, c.view + paged);
        EXPECT_EQ(answer["NumberReturned"], std::to_string(expected.size()));
        EXPECT_EQ(answer["TotalMatches"], std::to_string(total));
        EXPECT_TRUE(log.saw("Kept listing: " + std::to_string(c.records) + " of 14 items"))
            << log.text();
    }

    // The drive's top folder pages the same way.
    settleFolder(".");
    // Four entries now: the three folders of SetUp and "Paged".
    const auto top = children(driveId());
    ASSERT_EQ(top.size(), 4u);
    // Runs one step past the last entry, where the page must be empty and still succeed.
    for (size_t i = 0; i <= top.size(); ++i) {
        Args answer;
        auto one = page(driveId(), std::to_string(i), "1", &answer);
        EXPECT_EQ(ids(one),
                  i < top.size() ? std::vector<std::string>{top[i].id} : std::vector<std::string>{})
            << i;
    }
}

// A file added and one removed between two pages: the next page is cut from the folder as it is
// now, not from the listing kept for the first.
TEST_F(ContentDirectory, AFolderChangedBetweenPagesIsPagedAsItIsNow) {
    makePagedFolder();
    const std::string paged = objectId("Paged");
    const auto before = children(paged);
    ASSERT_EQ(before.size(), 14u);
    // Makes the listing be kept for the folder, which is the state the change below has to
    // invalidate.
    auto first = page(paged, "0", "5");
    EXPECT_EQ(ids(first), ids(std::vector<Object>(before.begin(), before.begin() + 5)));

    // Index 7 lies among the twelve files, which come before the folders. These files have no
    // title of their own, so the title is the file name and can be used as a path.
    const std::string removed = before[7].title;
    // The file is removed and the other one written directly on disk, without going through the
    // catalogue. The number of entries stays 14, so a check by count alone would miss the change.
    ASSERT_EQ(unlink(cat.path("Paged/" + removed).c_str()), 0);
    qbtest::writeFile(cat.path("Paged/f00.jpg"), "x");
    Args answer;
    // In name order the new f00.jpg moves everything up by one and f17 is gone, so the page is
    // f14, f15, f16, f18 and f19. Cut from the old listing it would be f15 to f19.
    auto second = page(paged, "5", "5", &answer);
    const auto now = children(paged);
    ASSERT_EQ(now.size(), 14u);
    auto names = titles(now);
    EXPECT_EQ(std::count(names.begin(), names.end(), "f00.jpg"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), removed), 0);
    EXPECT_EQ(ids(second), ids(std::vector<Object>(now.begin() + 5, now.begin() + 10)));
    // A full page again: 5 + 5 + 5 = 15, one more than the folder holds.
    EXPECT_EQ(answer["TotalMatches"], "15");
}

TEST_F(ContentDirectory, DriveFoldersAndFilesWithHostileTextsStayEscaped) {
    auto drives = children("XXJL");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].id, driveId());
    EXPECT_EQ(drives[0].parentId, "XXJL");
    EXPECT_EQ(drives[0].title, "Share & <Co>");
    EXPECT_EQ(drives[0].cls, "object.container.storageFolder");
    EXPECT_EQ(drives[0].searchable, "1");

    auto top = children(driveId());
    auto names = titles(top);
    // Sorted because the order of the top folder is not the point here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Music", "Photos", "Videos"}));
    for (auto& o : top) EXPECT_EQ(o.parentId, driveId());

    std::string music = objectId("Music");
    auto songs = children(music);
    ASSERT_EQ(songs.size(), 4u);
    EXPECT_EQ(songs[3].tag, "container");  // "+type": files (0) before folders (1)
    EXPECT_EQ(songs[3].title, "Live");
    // The songs are looked up by id because their order is not checked. An id that is missing
    // gives an empty Object, so the checks on it fail instead of crashing.
    std::map<std::string, Object> byId;
    for (auto& o : songs) {
        EXPECT_EQ(o.parentId, music);
        byId[o.id] = o;
    }
    const Object& a = byId[objectId("Music/a.mp3")];
    EXPECT_EQ(a.tag, "item");
    EXPECT_EQ(a.title, kHostileTitle);
    EXPECT_EQ(a.artist, "Ann & \"Bo\"");
    EXPECT_EQ(a.album, "<Best>");
    EXPECT_EQ(a.genre, "R&B");
    EXPECT_EQ(a.track, kHostileTrack);
    EXPECT_EQ(a.cls, "object.item.audioItem.musicTrack");
    // One resource: the file itself, no injected one.
    EXPECT_EQ(a.res, "http-get:*:audio/mpeg:* 100 http://127.0.0.1:1234/upnpms/xfiles/" +
                         objectId("Music/a.mp3"));
    const Object& odd = byId[objectId("Music/a&b<c>.mp3")];
    // Without a title property the file name serves as title, and it needs escaping just as a tag
    // does.
    EXPECT_EQ(odd.title, "a&b<c>.mp3");
    // "-" shows that the artist element is left out altogether, not written empty.
    EXPECT_EQ(odd.artist, "-");

    auto photos = children(objectId("Photos"));
    std::map<std::string, std::string> classes;
    // JPEG gets the photo class and PNG the general image class. The "P." view of the next test
    // lists the first and not the second.
    for (auto& o : photos) classes[o.title] = o.cls;
    EXPECT_EQ(classes["p.jpg"], "object.item.imageItem.photo");
    EXPECT_EQ(classes["q.png"], "object.item.imageItem");

    // The object's own metadata names its folder as parent.
    auto meta =
        objects(false, {{"ObjectID", objectId("Music/b.mp3")}, {"BrowseFlag", "BrowseMetadata"}});
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].parentId, music);
    meta = objects(false, {{"ObjectID", music}, {"BrowseFlag", "BrowseMetadata"}});
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].parentId, driveId());
}

TEST_F(ContentDirectory, ViewsPrefixIdsAndLeaveOutWhatTheyDoNotShow) {
    // The plain id "15" and the prefixed "V.15" open the same view, and both answers carry
    // prefixed ids, so a client that starts from the plain id continues inside the view.
    for (const char* id : {"15", "V.15"}) {
        auto list = children(id);
        EXPECT_EQ(ids(list), (std::vector<std::string>{"V.18", "V.XXJS"})) << id;
        for (auto& o : list) EXPECT_EQ(o.parentId, "V.15");
    }
    auto videos = children("V." + objectId("Videos"));
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos[0].title, "v.mp4");
    EXPECT_EQ(videos[0].id, "V." + objectId("Videos/v.mp4"));
    // A folder with nothing to show in the view is a successful empty answer, not a fault.
    EXPECT_TRUE(children("V." + objectId("Photos")).empty());
    auto photos = children("P." + objectId("Photos"));
    EXPECT_EQ(titles(photos), (std::vector<std::string>{"p.jpg"}));
}

TEST_F(ContentDirectory, SearchShapesPickWhatIsListed) {
    std::string music = objectId("Music");
    auto files =
        objects(true, {{"ContainerID", music},
                       {"SearchCriteria", "upnp:class derivedfrom \"object.item.audioItem\""}});
    // The criteria ask for items, so the folder "Live" is left out and the three songs remain.
    EXPECT_EQ(files.size(), 3u);
    for (auto& o : files) EXPECT_EQ(o.tag, "item");
    // A condition of another kind, an empty one and a malformed one are all answered with the
    // whole folder: three songs and "Live".
    for (const char* other : {"dc:title contains \"a\"", "", "((("}) {
        auto all = objects(true, {{"ContainerID", music}, {"SearchCriteria", other}});
        EXPECT_EQ(all.size(), 4u) << other;
    }
}

TEST_F(ContentDirectory, AlbumsOfAnArtistComeFromTheArtistFolder) {
    // Shared front part of the queries; each one adds its own artist condition.
    const std::string albums = "(upnp:class = \"object.container.album.musicAlbum\") and ";
    auto cy = objects(
        true, {{"ContainerID", "7"}, {"SearchCriteria", albums + "(upnp:artist = \"Cy\")"}});
    // b.mp3 is the one song by this artist, and its album tag "Tour" becomes the single album
    // listed.
    ASSERT_EQ(cy.size(), 1u);
    EXPECT_EQ(cy[0].title, "Tour");
    EXPECT_EQ(cy[0].cls, "object.container.album.musicAlbum");
    EXPECT_EQ(cy[0].parentId, "7");
    // An artist that tries to close its value and add a relation stays one value.
    const std::string breakout = "(upnp:artist = \"Cy\\\") or (type=\\\"10\")";
    EXPECT_EQ(call(true, {{"ContainerID", "7"}, {"SearchCriteria", albums + breakout}}), 708);
    // An artist name of 600 characters must end in the same fault as an unknown one.
    EXPECT_EQ(call(true, {{"ContainerID", "7"},
                          {"SearchCriteria",
                           albums + "(upnp:artist = \"" + std::string(600, 'c') + "\")"}}),
              708);
    EXPECT_EQ(call(true, {{"ContainerID", "7"},
                          {"SearchCriteria", albums + "(upnp:artist = \"Nobody\")"}}),
              708);
}

TEST_F(ContentDirectory, FaultsForBadArgumentsAndUnknownObjects) {
    std::string item = objectId("Music/a.mp3");
    // Fault 402 stands for arguments that are missing, malformed or do not fit the object, such as
    // asking for the children of a file; 701 is for ids that lead to no object. The flag is
    // compared with case, and the window arguments are checked even for BrowseMetadata, which
    // returns a single object.
    struct Case {
        bool search;
        Args args;
        int fault;
    } cases[] = {
        {false, {{"ObjectID", "0"}}, 402},
        {false, {{"ObjectID", "0"}, {"BrowseFlag", "browsemetadata"}}, 402},
        {false, {{"ObjectID", ""}, {"BrowseFlag", "BrowseMetadata"}}, 402},
        {false, {{"BrowseFlag", "BrowseMetadata"}}, 402},
        {false,
         {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}, {"StartingIndex", "-1"}},
         402},
        {false,
         {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}, {"RequestedCount", "2x"}},
         402},
        {false, {{"ObjectID", item}, {"BrowseFlag", "BrowseDirectChildren"}}, 402},
        {false, {{"ObjectID", "nope"}, {"BrowseFlag", "BrowseMetadata"}}, 701},
        {false, {{"ObjectID", "XXJL.99999"}, {"BrowseFlag", "BrowseMetadata"}}, 701},
        {false, {{"ObjectID", driveId() + ".nosuchid"}, {"BrowseFlag", "BrowseMetadata"}}, 701},
        {false, {{"ObjectID", "XXJL.x"}, {"BrowseFlag", "BrowseMetadata"}}, 701},
        {true, {{"SearchCriteria", "*"}}, 402},
        {true, {{"ContainerID", "nope"}}, 701},
        {true, {{"ContainerID", item}}, 402},
    };
    for (const Case& c : cases) {
        std::string trace;
        // Spells out the arguments, as the fault code alone would not tell which case failed.
        for (auto& [k, v] : c.args) trace += k + "=" + v + " ";
        EXPECT_EQ(call(c.search, c.args), c.fault) << trace;
    }
}

// Photos go out by their preview first, as for a service without an address of its own.
class PreviewFirstSource : public KTObjImpl<IKTUPNPMSAlbumSource> {
  public:
    // Offers no further interface, and listAlbums adds nothing, so previewFirst is the one answer
    // in which this source has a say.
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    int listAlbums(std::vector<KTUPNPMSAlbum>*, const std::set<std::string>&) override { return 0; }
    int previewFirst(IKTMetadataFile*) override { return 1; }
};

// Whole answers (the SOAP text of every output argument) over hostile names, tags and MIME types,
// variants of every kind, views, windows and searches stay byte for byte what they were: the
// fixture file holds the answers the first writer gave (the drive's number written as "#").
TEST_F(ContentDirectory, WholeAnswersStayByteForByteWhatTheyWere) {
    makePagedFolder();
    // Apostrophe, quotes, ampersand and brackets in a file name, and in the next line in a MIME
    // type, which ends up inside an attribute of the resource.
    file("Photos/o'k \"x\" & <y>.jpg", "image/jpeg");
    file("Music/odd.mp3", "audio/x-<odd>&'q'");
    auto photo = cat.byPath("Photos/p.jpg");
    ASSERT_TRUE(photo);
    photo->setProperty("title", "Sea 'n' \"sun\" & <sky>");
    // Milliseconds since 1970, in UTC. The fixed year 2010 also marks this date as one to keep
    // when the other dates are blanked out below.
    int64_t taken = 1262347445000;  // 2010-01-01T12:04:05
    ASSERT_EQ(photo->setProperty("origtime", KTTYPE_INT64, &taken), 0);
    ASSERT_EQ(photo->commitChanges(0), 0);
    struct Variant {
        const char* rel;
        int kind;
    } variants[] = {{"Photos/p.jpg", KTVFS_RES_TN},
                    {"Photos/p.jpg", KTVFS_RES_PV},
                    {"Photos/q.png", KTVFS_RES_TN},
                    {"Videos/v.mp4", KTVFS_RES_ST},
                    {"Videos/v.mp4", KTVFS_RES_TN}};
    // Writes a small stream for each pair, so that the answers have variants to list beside the
    // files themselves. It is closed before the first request is made.
    for (const Variant& v : variants) {
        KTRef<IKTStream> out;
        ASSERT_EQ(cat.byPath(v.rel)->openMetadataFileStream(v.kind, KTVFS_OPEN_WRITE_NEW, out.put(),
                                                            "image/jpeg", nullptr, nullptr),
                  0)
            << v.rel << " " << v.kind;
        ASSERT_EQ(out->write("variant", 7), 7);
        out->close();
    }
    KTRef<PreviewFirstSource> judge(new PreviewFirstSource);

    const std::string music = objectId("Music"), photos = objectId("Photos"),
                      videos = objectId("Videos"), paged = objectId("Paged");
    const std::string audio = "upnp:class derivedfrom \"object.item.audioItem\"";
    // The answers are joined in the order of the cases, so adding, moving or removing one changes
    // the text compared with the fixture. The Photos folder is browsed twice, the second time with
    // previews first.
    struct Case {
        bool search;
        Args args;
        bool previews = false;
    } cases[] = {
        {false, {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", "XXJL"}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", driveId()}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", music}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", photos}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", photos}, {"BrowseFlag", "BrowseDirectChildren"}}, true},
        {false, {{"ObjectID", videos}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false,
         {{"ObjectID", paged},
          {"BrowseFlag", "BrowseDirectChildren"},
          {"StartingIndex", "3"},
          {"RequestedCount", "5"}}},
        {false,
         {{"ObjectID", music},
          {"BrowseFlag", "BrowseDirectChildren"},
          {"StartingIndex", "1"},
          {"RequestedCount", "2"}}},
        {false, {{"ObjectID", "V." + paged}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", "P." + photos}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", "16"}, {"BrowseFlag", "BrowseDirectChildren"}}},
        {false, {{"ObjectID", objectId("Music/a.mp3")}, {"BrowseFlag", "BrowseMetadata"}}},
        {false, {{"ObjectID", objectId("Photos/p.jpg")}, {"BrowseFlag", "BrowseMetadata"}}},
        {false, {{"ObjectID", driveId()}, {"BrowseFlag", "BrowseMetadata"}}},
        {false, {{"ObjectID", "8"}, {"BrowseFlag", "BrowseMetadata"}}},
        {true, {{"ContainerID", music}, {"SearchCriteria", audio}}},
        {true, {{"ContainerID", music}, {"SearchCriteria", "dc:title contains \"a\""}}},
    };
    std::string text;
    for (const Case& c : cases) {
        // Set anew for each case, so the preview source of one case does not carry over to the
        // next.
        factory->setAlbumSource(c.previews ? judge.get() : nullptr);
        // Done here and not through call(), because the SOAP text needs the whole response
        // envelope and not just the four arguments copied there.
        KTRef<KTRPCEnvelope> rq, rs;
        ASSERT_EQ(KTRPCEnvelope__new(rq.put()), 0);
        ASSERT_EQ(KTRPCEnvelope__new(rs.put()), 0);
        for (auto& [k, v] : c.args) rq->setString(k.c_str(), v.c_str());
        ASSERT_EQ(c.search ? factory->doSearch(rq.get(), rs.get(), kHost)
                           : factory->doBrowse(rq.get(), rs.get(), kHost),
                  0);
        text +=
            KTUPNPMS__soapAnswer(KTUPNPMS_cdsType, c.search ? "Search" : "Browse", rs.get()) + "\n";
    }
    // The factory belongs to the fixture and outlives judge, so the source is taken away before
    // this test ends.
    factory->setAlbumSource(nullptr);
    // Drive number 12 turns "XXJL.12." into "XXJL.#.", which no longer matches, so the loop ends.
    // The dot in the search keeps drive 1 from matching the start of "XXJL.12".
    for (size_t at; (at = text.find(driveId() + ".")) != std::string::npos;)
        text.replace(at, driveId().size(), "XXJL.#");
    // The drive's own id has no dot after it. What follows is the markup of the Result, escaped
    // once more in the SOAP text and so beginning with "&".
    for (size_t at; (at = text.find(driveId() + "&")) != std::string::npos;)
        text.replace(at, driveId().size(), "XXJL.#");
    // The files' own times are the test's: written as "(now)".
    const std::string date = "&lt;dc:date&gt;";
    // Goes on after each marker found, so the search moves forward even where a date is kept. A
    // date such as 2010-01-01T12:04:05 has 19 characters, which is the length replaced.
    for (size_t at = 0; (at = text.find(date, at)) != std::string::npos; at += date.size()) {
        if (text.compare(at + date.size(), 4, "2010") != 0)
            text.replace(at + date.size(), 19, "(now)");
    }
    const std::string expected = qbtest::readFile(qbtest::fixturePath("upnp/answers.txt"));
    const std::string actual = std::filesystem::current_path().string() + "/upnp_answers.txt";
    // Written on a mismatch alone, for comparison with the fixture. The check compares with ==
    // inside EXPECT_TRUE, so the message names this file instead of printing both long texts.
    if (text != expected) qbtest::writeFile(actual, text);
    EXPECT_TRUE(text == expected) << "the answers differ from the fixture's; they are in "
                                  << actual;
}

}  // namespace
