// The shared albums of the content directory: what the album source answers becomes the
// children of "XXJS", asked again only after the refresh time; albums come and go by their ids,
// each change advancing the system update id, and a failed answer changes nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/ktupnpmscds.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "tests/support/testutil.h"

namespace upnpalbumstest {

// Albums of a real catalogue standing in for the remote services: id -> root folder.
class Source : public KTObjImpl<IKTUPNPMSAlbumSource> {
  public:
    explicit Source(cattest::Catalogue& cat) : cat_(cat) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int listAlbums(std::vector<KTUPNPMSAlbum>* out, const std::set<std::string>& known) override {
        ++calls;
        lastKnown = known;
        if (fail) return ZR_EIO;
        for (auto& [id, folder] : albums) {
            KTUPNPMSAlbum album;
            album.albumId = id;
            if (!known.count(id)) {
                album.vfs = KTRef<IKTVFS>::retain(cat_.vfs());
                album.root = cat_.byPath(folder);
            }
            out->push_back(std::move(album));
        }
        return 0;
    }
    int previewFirst(IKTMetadataFile*) override { return 0; }
    std::map<std::string, std::string> albums;
    std::set<std::string> lastKnown;
    bool fail = false;
    int calls = 0;

  private:
    cattest::Catalogue& cat_;
};

// id|parentID|title per object of a DIDL-Lite text.
const char kReader[] = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
for o in root:
    print("|".join([o.get("id"), o.get("parentID"),
                    o.find("{http://purl.org/dc/elements/1.1/}title").text]))
)PY";

class SharedAlbums : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(cat.rcNew, 0);
        for (const char* dir : {"Trip", "Party", "Beach"})
            std::filesystem::create_directories(cat.path(dir));
        for (const char* f : {"Trip/a.jpg", "Trip/b.jpg", "Party/c.jpg", "Beach/d.jpg"})
            qbtest::writeFile(cat.path(f), "jpeg");
        for (const char* f : {"Trip/a.jpg", "Trip/b.jpg", "Party/c.jpg", "Beach/d.jpg"})
            ASSERT_TRUE(cat.byPath(f)) << f;
        ASSERT_EQ(KTUPNPMSFeatureFactory__new(factory.put()), 0);
        factory->setAlbumSource(source.get());
    }
    // The children of `id` as "title" (parent checked to be `id`), and the UpdateID.
    std::vector<std::string> children(const std::string& id, std::string* updateId = nullptr) {
        KTRef<KTRPCEnvelope> rq, rs;
        EXPECT_EQ(KTRPCEnvelope__new(rq.put()), 0);
        EXPECT_EQ(KTRPCEnvelope__new(rs.put()), 0);
        rq->setString("ObjectID", id.c_str());
        rq->setString("BrowseFlag", "BrowseDirectChildren");
        EXPECT_EQ(factory->doBrowse(rq.get(), rs.get(), "127.0.0.1:1"), 0) << id;
        if (updateId) *updateId = rs->getArgument("UpdateID");
        std::vector<std::string> titles;
        for (const std::string& line : qbtest::runPython(kReader, rs->getArgument("Result"))) {
            size_t a = line.find('|'), b = line.find('|', a + 1);
            EXPECT_EQ(line.substr(a + 1, b - a - 1), id) << line;
            titles.push_back(line.substr(b + 1));
            ids[line.substr(b + 1)] = line.substr(0, a);
        }
        return titles;
    }

    cattest::Catalogue cat;
    KTRef<Source> source{new Source(cat)};
    KTRef<KTUPNPMSFeatureFactory> factory;
    std::map<std::string, std::string> ids;  // title -> object id, as last listed
};

TEST_F(SharedAlbums, AlbumsFollowTheSourceByIdAndRefreshOnlyWhenDue) {
    using Titles = std::vector<std::string>;
    const struct {
        std::map<std::string, std::string> albums;  // what the source answers
        bool fail;
        bool expire;  // the refresh time has passed before the browse
        Titles shown;
        std::set<std::string> known;  // what the source was told it shows
        const char* updateId;
        int calls;
    } kSteps[] = {
        {{{"A", "Trip"}, {"B", "Party"}}, false, false, {"Trip", "Party"}, {}, "1", 1},
        {{{"C", "Beach"}}, false, false, {"Trip", "Party"}, {}, "1", 1},  // not due yet
        {{{"B", "Party"}, {"C", "Beach"}}, false, true, {"Party", "Beach"}, {"A", "B"}, "2", 2},
        {{}, true, true, {"Party", "Beach"}, {"B", "C"}, "2", 3},  // failed: unchanged
        {{{"B", "Party"}, {"C", "Beach"}}, false, true, {"Party", "Beach"}, {"B", "C"}, "2", 4},
    };
    std::string partyId;
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const auto& step = kSteps[i];
        source->albums = step.albums;
        source->fail = step.fail;
        if (step.expire) factory->TEST_expireAlbums();
        std::string updateId;
        EXPECT_EQ(children("XXJS", &updateId), step.shown) << "step " << i;
        EXPECT_EQ(updateId, step.updateId) << "step " << i;
        EXPECT_EQ(source->calls, step.calls) << "step " << i;
        if (step.calls > 1) {
            EXPECT_EQ(source->lastKnown, step.known) << "step " << i;
        }
        // An album that stays keeps its id.
        if (partyId.empty()) partyId = ids["Party"];
        EXPECT_EQ(ids["Party"], partyId) << "step " << i;
    }
    // An album's folder lists the files of its root, with the album as parent.
    EXPECT_EQ(children(ids["Party"]), std::vector<std::string>{"c.jpg"});
    factory->clearAlbums();
    EXPECT_EQ(children("XXJS"), (std::vector<std::string>{"Party", "Beach"}));
    EXPECT_EQ(source->calls, 5);
}

}  // namespace upnpalbumstest
