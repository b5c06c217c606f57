// Virtual folders, child counts and children listings of catalogue records, over a real catalogue
// in a temporary folder.
#include "catalogue/ktvfs_fsdbvfolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "catalogue/ktvfs_fsdbsearch.h"
#include "core/ktmap.h"
#include "core/ktrpcencoding.h"
#include "runtime/ktfile.h"
#include "runtime/zrerror.h"
#include "tests/catalogue/catvfs_testutil.h"
#include "vfs/ktvfsdownloadifc.h"

namespace {

using cattest::Catalogue;
using cattest::idOf;
using cattest::Names;

struct Listing {
    int rc = 0;
    Names names;
    std::string total;
};

Listing list(IKTMetadataFile* object, unsigned flags, const char* sort, const char* filter,
             int offset, int count) {
    Listing out;
    KTRef<IKTIter> iter;
    out.rc = object->iterateChildren(iter.put(), flags, sort, filter, offset, count);
    if (out.rc == 0) {
        out.names = cattest::drainNames(iter.get());
        out.total = cattest::windowTotal(iter.get());
    }
    return out;
}

void writeFile(const std::string& path, const std::string& content = "") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Sets the local time zone of this process for one scope (POSIX form, such as "CET-1").
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

class VFoldersTest : public ::testing::Test {
  protected:
    // The file's record, its row made.
    KTRef<IKTMetadataFile> file(const std::string& rel, const std::string& content = "x") {
        writeFile(c.path(rel), content);
        int rc = 0;
        KTRef<IKTMetadataFile> object = c.byPath(rel, &rc);
        EXPECT_EQ(rc, 0) << rel;
        return object;
    }
    KTRef<IKTMetadataFile> folder(const std::string& rel) {
        std::filesystem::create_directories(c.path(rel));
        return c.byPath(rel);
    }
    // A picture with its content time (ms), committed: the commit files it.
    KTRef<IKTMetadataFile> photo(const std::string& rel, long long ms) {
        KTRef<IKTMetadataFile> object = file(rel);
        std::string text = std::to_string(ms);
        Catalogue::record(object.get())
            ->setProperty("origtime", KTTYPE_STRING, static_cast<const void*>(text.c_str()));
        EXPECT_EQ(object->commitChanges(0), 0);
        return object;
    }
    KTRef<IKTMetadataFile> byId(const std::string& id) { return c.byId(id); }

    Catalogue c;
};

// ---- Listings ----

TEST_F(VFoldersTest, DiskListingLeavesOutTheDataFolderAndDotNamesOnRequest) {
    file("a.txt");
    file(".profile");
    folder("sub");
    KTRef<IKTMetadataFile> root = byId("0");
    ASSERT_TRUE(root);
    ASSERT_TRUE(exists(c.path(".xjdata")));
    Listing all = list(root.get(), 0, "name", nullptr, 0, -1);
    ASSERT_EQ(all.rc, 0);
    EXPECT_EQ(all.names, (Names{".profile", "a.txt", "sub"}));
    EXPECT_EQ(all.total, "3");
    Listing visible = list(root.get(), KTVFSFSDB_LIST_HIDE_DOT, "name", nullptr, 0, -1);
    EXPECT_EQ(visible.names, (Names{"a.txt", "sub"}));
}

TEST_F(VFoldersTest, UnsortedDiskWindowsAreSlicesOfTheWholeListingInFolderOrder) {
    for (const char* name : {"a.txt", "b.txt", ".hidden", "c.txt", "d.txt", "e.txt"}) file(name);
    folder("sub");
    file("sub/inner.txt");  // one level only: never listed from the top
    KTRef<IKTMetadataFile> root = byId("0");
    ASSERT_TRUE(root);
    for (unsigned flags : {0u, unsigned(KTVFSFSDB_LIST_HIDE_DOT)}) {
        Listing whole = list(root.get(), flags, nullptr, nullptr, 0, -1);
        ASSERT_EQ(whole.rc, 0);
        const size_t n = flags ? 6u : 7u;
        ASSERT_EQ(whole.names.size(), n);
        EXPECT_EQ(whole.total, std::to_string(n));
        Names sorted = whole.names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted,
                  flags ? (Names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "sub"})
                        : (Names{".hidden", "a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "sub"}));
        struct Window {
            int offset, count;
        };
        for (Window w : {Window{0, 1}, Window{0, 3}, Window{2, 2}, Window{5, 10}, Window{6, 1},
                         Window{7, 5}, Window{20, 5}}) {
            SCOPED_TRACE(testing::Message()
                         << "flags " << flags << " window " << w.offset << "+" << w.count);
            Listing part = list(root.get(), flags, nullptr, nullptr, w.offset, w.count);
            ASSERT_EQ(part.rc, 0);
            const size_t from = std::min(size_t(w.offset), n);
            const size_t to = std::min(from + size_t(w.count), n);
            EXPECT_EQ(part.names,
                      Names(whole.names.begin() + long(from), whole.names.begin() + long(to)));
            EXPECT_EQ(part.total, std::to_string(n));
        }
    }
}

// Makes the folder look unchanged for a minute, as a folder that is paged through usually is.
void settle(const std::string& path) {
    struct timeval past[2];
    gettimeofday(&past[0], nullptr);
    past[0].tv_sec -= 60;
    past[1] = past[0];
    ASSERT_EQ(utimes(path.c_str(), past), 0);
}

TEST_F(VFoldersTest, SortedDiskPagesAreSlicesOfTheWholeListingAcrossChanges) {
    const int kFiles = 23;
    KTRef<IKTMetadataFile> pages = folder("pages");
    ASSERT_TRUE(pages);
    Names names;
    for (int i = 0; i < kFiles; ++i) {
        // Sizes run against names, so that each sort gives its own order.
        std::string name = "p" + std::to_string(100 + i) + ".txt";
        file("pages/" + name, std::string(size_t(kFiles - i), 'x'));
        names.push_back(name);
    }
    Names reversed(names.rbegin(), names.rend());
    struct Order {
        const char* sort;
        Names expected;
    };
    const Order orders[] = {
        {"name", names}, {"-name", reversed}, {"size", reversed}, {"-size", names}};
    settle(c.path("pages"));
    for (const Order& order : orders) {
        for (int pageSize : {1, 5, 50}) {
            SCOPED_TRACE(testing::Message() << order.sort << " pages of " << pageSize);
            for (int offset = 0; offset <= kFiles; offset += pageSize) {
                Listing page = list(pages.get(), 0, order.sort, nullptr, offset, pageSize);
                ASSERT_EQ(page.rc, 0);
                const size_t from = std::min(size_t(offset), names.size());
                const size_t to = std::min(from + size_t(pageSize), names.size());
                EXPECT_EQ(page.names, Names(order.expected.begin() + long(from),
                                            order.expected.begin() + long(to)));
                EXPECT_EQ(page.total, std::to_string(kFiles));
            }
        }
    }
    EXPECT_GT(KTVFSFSDB__cachedListings(), 0u);

    // A name added or removed between pages shows in the next page, as in a first listing.
    struct Change {
        const char* what;
        std::string added, removed;
    };
    for (const Change& change :
         {Change{"added first", "p000.txt", ""}, Change{"removed first", "", "p000.txt"},
          Change{"removed inside", "", "p105.txt"}, Change{"added last", "p999.txt", ""}}) {
        SCOPED_TRACE(change.what);
        settle(c.path("pages"));
        Listing first = list(pages.get(), 0, "name", nullptr, 0, 4);
        ASSERT_EQ(first.rc, 0);
        if (!change.added.empty()) {
            writeFile(c.path("pages/" + change.added), "x");
            names.push_back(change.added);
        } else {
            ASSERT_EQ(unlink(c.path("pages/" + change.removed).c_str()), 0);
            std::erase(names, change.removed);
        }
        std::sort(names.begin(), names.end());
        Listing next = list(pages.get(), 0, "name", nullptr, 4, 4);
        ASSERT_EQ(next.rc, 0);
        EXPECT_EQ(next.names, Names(names.begin() + 4, names.begin() + 8));
        EXPECT_EQ(next.total, std::to_string(names.size()));
        // The next listing is taken again and reused in turn.
        settle(c.path("pages"));
        EXPECT_EQ(list(pages.get(), 0, "name", nullptr, 0, -1).names, names);
        EXPECT_EQ(list(pages.get(), 0, "name", nullptr, 1, 2).names,
                  Names(names.begin() + 1, names.begin() + 3));
    }
}

// Pages of an unsorted listing of a settled folder come from one walk of it: together they are
// the whole listing, each with the exact total, also past the window where a plain walk stops
// counting; a change between pages shows in the next page.
TEST_F(VFoldersTest, UnsortedDiskPagesOfASettledFolderAreSlicesOfOneCountedListing) {
    const int kFiles = KTVFSFSDB_LIST_COUNT_PAST + 200;
    KTRef<IKTMetadataFile> flat = folder("flat");
    ASSERT_TRUE(flat);
    for (int i = 0; i < kFiles; ++i) writeFile(c.path("flat/u" + std::to_string(i)));
    settle(c.path("flat"));
    const size_t before = KTVFSFSDB__cachedListings();
    for (int pageSize : {1, 50, 500}) {
        SCOPED_TRACE(testing::Message() << "pages of " << pageSize);
        Names joined;
        // Page 1 lists the folder; the later single-entry pages are sampled, not all 1,200.
        for (int offset = 0; offset < kFiles; offset += pageSize == 1 ? 97 : pageSize) {
            Listing page = list(flat.get(), 0, nullptr, nullptr, offset, pageSize);
            ASSERT_EQ(page.rc, 0);
            EXPECT_EQ(page.total, std::to_string(kFiles)) << "offset " << offset;
            joined.insert(joined.end(), page.names.begin(), page.names.end());
        }
        if (pageSize == 1) continue;
        Names expected = list(flat.get(), 0, nullptr, nullptr, 0, -1).names;
        EXPECT_EQ(joined, expected);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(expected.size(), size_t(kFiles));
    }
    EXPECT_GT(KTVFSFSDB__cachedListings(), before);

    struct Change {
        const char* what;
        bool add;
        int index;  // of the name removed, in the listing's order
    };
    for (const Change& change :
         {Change{"removed in the next page", false, 60},
          Change{"removed in the first page", false, 10}, Change{"added", true, 0}}) {
        SCOPED_TRACE(change.what);
        settle(c.path("flat"));
        Listing first = list(flat.get(), 0, nullptr, nullptr, 0, 50);
        ASSERT_EQ(first.rc, 0);
        std::string name = "added" + std::to_string(change.index);
        if (change.add) {
            writeFile(c.path("flat/" + name));
        } else {
            name = list(flat.get(), 0, nullptr, nullptr, change.index, 1).names.at(0);
            ASSERT_EQ(unlink(c.path("flat/" + name).c_str()), 0);
        }
        Listing next = list(flat.get(), 0, nullptr, nullptr, 50, 50);
        ASSERT_EQ(next.rc, 0);
        const Names whole = list(flat.get(), 0, nullptr, nullptr, 0, -1).names;
        EXPECT_EQ(next.names, Names(whole.begin() + 50, whole.begin() + 100));
        EXPECT_EQ(std::count(whole.begin(), whole.end(), name), change.add ? 1 : 0);
    }
}

// What a listed record answers, in one line.
std::string describeRecord(IKTMetadataFile* file) {
    KTVFSFSDBMetadata* record = Catalogue::record(file);
    auto text = [](const char* value) { return std::string(value ? value : "(null)"); };
    return text(file->getID()) + " " + text(file->getName()) + " " +
           text(record ? record->getPath() : nullptr) + " parent " + text(file->getParentID()) +
           " " + text(file->getMimeType()) + " type " + std::to_string(file->getFileType()) +
           " size " + std::to_string(file->getFileSize()) + " created " +
           std::to_string(file->getCreationTime()) + " modified " +
           std::to_string(file->getModifiedTime());
}

// The record as an answer of the file API carries it: its fields, properties included.
std::string recordAsWritten(IKTMetadataFile* file) {
    KTRef<KTMap> map(KTMap__new(nullptr, 4, 4, nullptr));
    EXPECT_EQ(map->setAtKey("file", KTTYPE_IID_IKTMETADATAFILE, file, 0), 0);
    std::string out;
    KTRPCXML__writeMapContent(&out, map.get());
    return out;
}

Names drainRecords(IKTIter* iter) {
    Names out;
    for (;;) {
        unsigned tag = KTTYPE_ANY;
        void* value = nullptr;
        if (iter->getNext(&tag, &value) < 0) break;
        auto* file = static_cast<IKTMetadataFile*>(value);
        out.push_back(describeRecord(file) + "\n" + recordAsWritten(file));
        file->dnref();
    }
    return out;
}

// A drained record's description, its first line, without the record as written.
std::string described(const std::string& record) {
    return record.substr(0, record.find('\n'));
}

Names described(const Names& records) {
    Names out;
    for (const std::string& r : records) out.push_back(described(r));
    return out;
}

// The records of paths added one at a time to a list, the road a kept listing took before its
// rows were read together.
// *writing: the statements their writing ran.
Names recordsOneByOne(KTVFSFSDB* db, const Names& paths, uint64_t* writing) {
    KTRef<IKTIter> list;
    EXPECT_EQ(KTVFSFSDBAdvSearchIterator__newList(db, nullptr, list.put()), 0);
    for (const std::string& path : paths)
        EXPECT_EQ(KTVFSFSDBAdvSearchIterator__addPath(list.get(), path.c_str()), 1) << path;
    EXPECT_EQ(KTVFSFSDBAdvSearchIterator__finishList(list.get(), 0, 0, -1), 0);
    const uint64_t before = db->TEST_statements();
    Names records = drainRecords(list.get());
    *writing = db->TEST_statements() - before;
    return records;
}

// A page of a kept listing gives the records one lookup per entry gives (files, a folder, a dot
// name, a file not yet in the catalogue), written as an answer writes them, properties included;
// and it costs a fixed number of statements whatever the page's size, its writing none.
TEST_F(VFoldersTest, KeptListingPagesGiveTheRecordsOfOneByOneLookupsInAFewStatements) {
    const int kFiles = 600;
    KTRef<IKTMetadataFile> kept = folder("kept");
    ASSERT_TRUE(kept);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "k" + std::to_string(i) + (i % 3 ? ".jpg" : ".txt");
        file("kept/" + name, std::string(size_t(i % 17), 'z'));
    }
    ASSERT_TRUE(folder("kept/sub"));
    ASSERT_TRUE(file("kept/.dot"));
    // Known to the disk only: its row is made when it is first listed.
    writeFile(c.path("kept/unknown.txt"), "u");
    settle(c.path("kept"));
    // Property rows on every seventh file, texts that need escaping among them.
    for (int i = 0; i < kFiles; i += 7) {
        const std::string name = "k" + std::to_string(i) + (i % 3 ? ".jpg" : ".txt");
        KTRef<IKTMetadataFile> one = file("kept/" + name);
        KTVFSFSDBMetadata* record = Catalogue::record(one.get());
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->setPropertyText("title", ("t<" + std::to_string(i) + "> & 'q'").c_str()),
                  0);
        if (i % 2) {
            ASSERT_EQ(record->setPropertyText("artist", "caf\xc3\xa9"), 0);
        }
        ASSERT_EQ(record->commitChanges(), 0);
    }
    const Listing whole = list(kept.get(), 0, nullptr, nullptr, 0, -1);
    ASSERT_EQ(whole.rc, 0);
    ASSERT_EQ(whole.names.size(), size_t(kFiles + 3));
    for (int pageSize : {1, 50, 500}) {
        SCOPED_TRACE(testing::Message() << "pages of " << pageSize);
        for (int offset = 0; offset < int(whole.names.size());
             offset += pageSize == 1 ? 101 : pageSize) {
            // The listing is kept for a few seconds: it is taken again right before the page, so
            // that a slow comparison of the last page does not outlast it. A new stamp makes that
            // a fresh walk: a kept listing reused here would keep its first age. On a loaded
            // machine it may still run out before the page, which is then asked for again.
            uint64_t statements = 0;
            KTRef<IKTIter> page;
            for (int attempt = 0; attempt < 3; ++attempt) {
                settle(c.path("kept"));
                ASSERT_EQ(list(kept.get(), 0, nullptr, nullptr, 0, -1).names, whole.names);
                const uint64_t before = c.db->TEST_statements();
                ASSERT_EQ(kept->iterateChildren(page.put(), 0, nullptr, nullptr, offset, pageSize),
                          0);
                statements = c.db->TEST_statements() - before;
                if (statements <= 5) break;
            }
            EXPECT_EQ(cattest::windowTotal(page.get()), std::to_string(whole.names.size()));
            const uint64_t beforeWriting = c.db->TEST_statements();
            const Names records = drainRecords(page.get());
            const uint64_t writing = c.db->TEST_statements() - beforeWriting;
            // The folder's own lookups, the rows and properties of the page, and nothing per
            // entry; writing the records reads no property row either, where a record looked up
            // on its own reads its own.
            EXPECT_LE(statements, 5u) << "offset " << offset;
            const size_t to = std::min(whole.names.size(), size_t(offset + pageSize));
            Names paths;
            for (size_t i = size_t(offset); i < to; ++i) paths.push_back("kept/" + whole.names[i]);
            uint64_t writingOneByOne = 0;
            EXPECT_EQ(records, recordsOneByOne(c.db.get(), paths, &writingOneByOne))
                << "offset " << offset;
            EXPECT_LE(writing + records.size(), writingOneByOne) << "offset " << offset;
        }
    }
    EXPECT_GT(KTVFSFSDB__cachedListings(), 0u);
}

// Rows and property rows removed from the catalogue between the pages of a kept listing (the
// folder's stamp stays as it was): each page still gives the records one lookup per entry gives,
// the removed rows made again and no property taken from a neighbour's rows, whether the removed
// rows are scattered through the page, are all of it, or the page runs past the folder's end.
TEST_F(VFoldersTest, KeptListingPagesMakeRowsRemovedBetweenPages) {
    const int kFiles = 150;
    KTRef<IKTMetadataFile> gone = folder("gone");
    ASSERT_TRUE(gone);
    for (int i = 0; i < kFiles; ++i) {
        KTRef<IKTMetadataFile> one = file("gone/g" + std::to_string(i) + ".txt", "g");
        if (i % 2 == 0) {
            KTVFSFSDBMetadata* record = Catalogue::record(one.get());
            ASSERT_NE(record, nullptr);
            ASSERT_EQ(record->setPropertyText("title", ("g" + std::to_string(i)).c_str()), 0);
            ASSERT_EQ(record->commitChanges(), 0);
        }
    }
    settle(c.path("gone"));
    const Listing whole = list(gone.get(), 0, nullptr, nullptr, 0, -1);
    ASSERT_EQ(whole.names.size(), size_t(kFiles));
    struct Case {
        int offset, count;
        int everyNth;  // the rows of every nth entry of the page are removed
    };
    const Case cases[] = {{0, 50, 3}, {50, 60, 1}, {110, 100, 7}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "page " << k.offset << "+" << k.count);
        const size_t to = std::min(whole.names.size(), size_t(k.offset + k.count));
        Names paths;
        for (size_t i = size_t(k.offset); i < to; ++i) paths.push_back("gone/" + whole.names[i]);
        // The listing is kept afresh (with every row) right before the rows go.
        settle(c.path("gone"));
        ASSERT_EQ(list(gone.get(), 0, nullptr, nullptr, 0, -1).names, whole.names);
        for (size_t i = 0; i < paths.size(); i += size_t(k.everyNth)) {
            c.exec("DELETE FROM vfs_files WHERE f_fileid='" + idOf(paths[i]) + "'");
            c.exec("DELETE FROM vfs_property WHERE pr_fileid='" + idOf(paths[i]) + "'");
        }
        // A row kept without its property rows.
        if (k.everyNth > 1)
            c.exec("DELETE FROM vfs_property WHERE pr_fileid='" + idOf(paths[2]) + "'");
        KTRef<IKTIter> page;
        ASSERT_EQ(gone->iterateChildren(page.put(), 0, nullptr, nullptr, k.offset, k.count), 0);
        const Names records = drainRecords(page.get());
        ASSERT_EQ(records.size(), paths.size());
        uint64_t ignored = 0;
        const Names oneByOne = recordsOneByOne(c.db.get(), paths, &ignored);
        ASSERT_EQ(oneByOne.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(c.query("SELECT count(*) FROM vfs_files WHERE f_fileid=?", idOf(paths[i])),
                      "1")
                << paths[i];
            // A record that made its row answers a thumbnail stamp the row then holds as 0: only
            // its description is compared.
            if (i % size_t(k.everyNth) == 0) {
                EXPECT_EQ(records[i].substr(0, records[i].find('\n')),
                          oneByOne[i].substr(0, oneByOne[i].find('\n')))
                    << paths[i];
            } else {
                EXPECT_EQ(records[i], oneByOne[i]) << paths[i];
            }
        }
    }
}

// The catalogue writes a scanned folder's rows in the order the listing walks the folder, and
// pages read such rows together; rows written in another order are read by their ids. Whatever
// the order, every page (the folder's first and the kept listing's) gives the records one lookup
// per entry gives, property rows and the disk's size and time included: rows in walk order, with
// rows removed among them, with another folder's rows between them, in reverse order, and with
// the first entry of each page not yet in the catalogue.
TEST_F(VFoldersTest, PagesGiveTheRecordsOfOneByOneLookupsWhateverOrderTheirRowsWereWrittenIn) {
    const int kFiles = 60;
    enum Order { WALK, REVERSE };
    struct Case {
        const char* what;
        Order order;
        int removedEvery;      // the rows of every nth entry are removed (0: none)
        int otherEvery;        // another folder's row is written after every nth (0: none)
        bool pageFirstUnknown;  // the rows of each page's first entry are never written
    };
    const Case cases[] = {
        {"walk order", WALK, 0, 0, false},
        {"rows removed", WALK, 7, 0, false},
        {"another folder's rows between", WALK, 0, 10, false},
        {"reverse order", REVERSE, 0, 0, false},
        {"first entries unknown", WALK, 0, 0, true},
    };
    const int kPage = 25;
    // The statements of each case's pages.
    std::map<std::string, std::vector<uint64_t>> statements;
    int folderNumber = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = "order" + std::to_string(folderNumber++);
        KTRef<IKTMetadataFile> listed = folder(name);
        ASSERT_TRUE(listed);
        for (int i = 0; i < kFiles; ++i)
            writeFile(c.path(name + "/r" + std::to_string(i) + ".txt"), std::string(size_t(i), 'r'));
        Names walked;
        ASSERT_EQ(KTFile__listNames(c.path(name).c_str(), &walked), 0);
        ASSERT_EQ(walked.size(), size_t(kFiles));
        Names written;
        for (size_t i = 0; i < walked.size(); ++i) {
            if (!(k.pageFirstUnknown && i % kPage == 0)) written.push_back(walked[i]);
        }
        if (k.order == REVERSE) std::reverse(written.begin(), written.end());
        for (size_t i = 0; i < written.size(); ++i) {
            KTRef<IKTMetadataFile> one = c.byPath(name + "/" + written[i]);
            ASSERT_TRUE(one) << written[i];
            if (i % 3 == 0) {
                KTVFSFSDBMetadata* record = Catalogue::record(one.get());
                ASSERT_NE(record, nullptr);
                ASSERT_EQ(record->setPropertyText("title", ("t" + written[i]).c_str()), 0);
                ASSERT_EQ(record->commitChanges(), 0);
            }
            if (k.otherEvery && i % size_t(k.otherEvery) == 0) {
                ASSERT_TRUE(file(name + "-other/o" + std::to_string(i)));
            }
        }
        for (size_t i = 0; k.removedEvery && i < walked.size(); i += size_t(k.removedEvery))
            c.exec("DELETE FROM vfs_files WHERE f_fileid='" + idOf(name + "/" + walked[i]) + "'");
        // Changed after its row was written: the page shows the disk's size.
        std::ofstream(c.path(name + "/" + walked[kPage + 1]), std::ios::app) << "grown";
        settle(c.path(name));
        for (int offset = 0; offset < kFiles; offset += kPage) {
            SCOPED_TRACE(testing::Message() << "page at " << offset);
            KTRef<IKTIter> page;
            const uint64_t before = c.db->TEST_statements();
            ASSERT_EQ(listed->iterateChildren(page.put(), 0, nullptr, nullptr, offset, kPage), 0);
            statements[k.what].push_back(c.db->TEST_statements() - before);
            const Names records = drainRecords(page.get());
            Names paths;
            for (size_t i = size_t(offset); i < std::min(walked.size(), size_t(offset + kPage)); ++i)
                paths.push_back(name + "/" + walked[i]);
            ASSERT_EQ(records.size(), paths.size());
            uint64_t ignored = 0;
            const Names oneByOne = recordsOneByOne(c.db.get(), paths, &ignored);
            ASSERT_EQ(oneByOne.size(), paths.size());
            for (size_t i = 0; i < paths.size(); ++i) {
                // A record that made its row answers a thumbnail stamp the row then holds as 0:
                // only its description is compared.
                // The grown file's record writes its new size into its row, with a new row time.
                const bool wroteItsRow =
                    (k.pageFirstUnknown && i == 0) ||
                    (k.removedEvery && (size_t(offset) + i) % size_t(k.removedEvery) == 0) ||
                    size_t(offset) + i == size_t(kPage + 1);
                if (wroteItsRow) {
                    EXPECT_EQ(described(records[i]), described(oneByOne[i])) << paths[i];
                } else {
                    EXPECT_EQ(records[i], oneByOne[i]) << paths[i];
                }
            }
            if (offset == 0) continue;
            // "r<n>.txt" held n bytes.
            const std::string& grownName = walked[kPage + 1];
            const std::string grownSize =
                " size " + std::to_string(std::stoi(grownName.substr(1)) + 5) + " ";
            const size_t grown = size_t(kPage + 1 - offset);
            if (grown < records.size()) {
                EXPECT_NE(records[grown].find(grownSize), std::string::npos) << records[grown];
            }
        }
    }
    // Rows side by side are read in one pass: fewer statements than the same pages read by id.
    for (const char* sideBySide : {"walk order", "another folder's rows between"}) {
        for (size_t page = 0; page < statements["reverse order"].size(); ++page) {
            EXPECT_LT(statements[sideBySide].at(page), statements["reverse order"][page])
                << sideBySide << ", page " << page;
        }
    }
}

// A page of a kept listing shows each entry as the disk holds it now: a file rewritten or given
// another time since the listing was kept (which leaves its folder's stamp as it was) has its new
// size and time, as one lookup per entry gives them.
TEST_F(VFoldersTest, KeptListingPagesShowEachEntryAsTheDiskHoldsItNow) {
    KTRef<IKTMetadataFile> now = folder("now");
    ASSERT_TRUE(now);
    const Names names = {"grown.txt", "shrunk.txt", "older.txt", "same.txt", "sub"};
    for (const std::string& name : names) {
        if (name == "sub") {
            ASSERT_TRUE(folder("now/" + name));
        } else {
            ASSERT_TRUE(file("now/" + name, "12345"));
        }
    }
    settle(c.path("now"));
    const Listing whole = list(now.get(), 0, nullptr, nullptr, 0, -1);
    ASSERT_EQ(whole.rc, 0);
    ASSERT_EQ(whole.names.size(), names.size());
    std::ofstream(c.path("now/grown.txt"), std::ios::app) << "6789";
    std::ofstream(c.path("now/shrunk.txt"), std::ios::trunc) << "1";
    struct timeval past[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(c.path("now/older.txt").c_str(), past), 0);
    KTRef<IKTIter> page;
    ASSERT_EQ(now->iterateChildren(page.put(), 0, nullptr, nullptr, 0, 50), 0);
    const Names records = drainRecords(page.get());
    Names paths;
    for (const std::string& name : whole.names) paths.push_back("now/" + name);
    // Their descriptions: the page's records wrote the changes into the rows (a new row time).
    uint64_t ignored = 0;
    EXPECT_EQ(described(records), described(recordsOneByOne(c.db.get(), paths, &ignored)));
    struct Expected {
        const char* name;
        const char* shown;
    };
    const Expected expected[] = {{"grown.txt", " size 9 "},
                                 {"shrunk.txt", " size 1 "},
                                 {"older.txt", " modified 1600000000000"},
                                 {"same.txt", " size 5 "},
                                 {"sub", " type 1 "}};
    for (const Expected& e : expected) {
        const std::string name = std::string(" ") + e.name + " now/" + e.name + " ";
        auto found = std::find_if(records.begin(), records.end(), [&](const std::string& r) {
            return r.find(name) != std::string::npos;
        });
        ASSERT_NE(found, records.end()) << e.name;
        EXPECT_NE(found->find(e.shown), std::string::npos) << *found;
    }
}

// The first page of a folder (its walk) makes its window's records from their rows read in a few
// statements, not a lookup per entry: a file changed on disk since its row was written lists
// with the disk's size and time, as one lookup per entry gives it. A link to nothing lists as it
// always did on both pages: without a row it is an empty file and its row is made; with a row
// the first page drops the row and the next entry takes its place, and a kept listing's page
// meets it gone, walks the folder again and so makes its row.
TEST_F(VFoldersTest, FirstPagesReadTheirRowsTogetherAndKeepHowALinkToNothingLists) {
    const int kFiles = 30;
    KTRef<IKTMetadataFile> first = folder("first");
    ASSERT_TRUE(first);
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(file("first/f" + std::to_string(i), "12345"));
    settle(c.path("first"));
    // Changed after their rows were written; a file's change leaves its folder's stamp alone.
    std::ofstream(c.path("first/f3"), std::ios::app) << "6789";
    struct timeval past[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(c.path("first/f4").c_str(), past), 0);
    std::vector<std::string> order;
    ASSERT_EQ(KTFile__listNames(c.path("first").c_str(), &order), 0);

    const uint64_t before = c.db->TEST_statements();
    KTRef<IKTIter> page;
    ASSERT_EQ(first->iterateChildren(page.put(), 0, nullptr, nullptr, 0, 20), 0);
    const uint64_t statements = c.db->TEST_statements() - before;
    const Names records = drainRecords(page.get());
    EXPECT_LE(statements, 10u);
    Names paths;
    for (size_t i = 0; i < 20; ++i) paths.push_back("first/" + order[i]);
    uint64_t ignored = 0;
    EXPECT_EQ(described(records), described(recordsOneByOne(c.db.get(), paths, &ignored)));
    EXPECT_EQ(cattest::windowTotal(page.get()), std::to_string(kFiles));
    for (const std::string& r : described(records)) {
        if (r.find(" first/f3 ") != std::string::npos) {
            EXPECT_NE(r.find(" size 9 "), r.npos) << r;
        }
        if (r.find(" first/f4 ") != std::string::npos) {
            EXPECT_NE(r.find(" modified 1600000000000"), r.npos) << r;
        }
    }

    ASSERT_EQ(symlink("nowhere", c.path("first/dangling").c_str()), 0);
    order.clear();
    ASSERT_EQ(KTFile__listNames(c.path("first").c_str(), &order), 0);
    const size_t at = size_t(std::find(order.begin(), order.end(), "dangling") - order.begin());
    ASSERT_LT(at, order.size());
    const std::string linkId = idOf("first/dangling");
    auto rows = [&] {
        return c.query("SELECT count(*) FROM vfs_files WHERE f_fileid=?", linkId);
    };
    // The window of 5 from the link on, with or without it.
    auto windowFromLink = [&](bool withLink) {
        Names out;
        for (size_t i = at; i < order.size() && out.size() < 5; ++i) {
            if (withLink || order[i] != "dangling") out.push_back(order[i]);
        }
        return out;
    };
    struct Case {
        const char* what;
        bool row;   // the link has a row before the page
        bool kept;  // the page comes from a kept listing
        bool listed;
    };
    const Case cases[] = {{"no row, first page", false, false, true},
                          {"a row, first page", true, false, false},
                          {"a row, kept listing's page", true, true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        settle(c.path("first"));
        if (!k.row) c.exec("DELETE FROM vfs_files WHERE f_fileid='" + linkId + "'");
        if (k.kept) {
            // A first page without the link keeps the listing.
            const int other = at >= 5 ? 0 : int(at) + 1;
            ASSERT_EQ(list(first.get(), 0, nullptr, nullptr, other, 5).rc, 0);
        }
        if (k.row && rows() != "1") {
            // The case before dropped the row; a lookup of the path alone makes it again.
            KTRef<IKTIter> again;
            ASSERT_EQ(KTVFSFSDBAdvSearchIterator__newList(c.db.get(), nullptr, again.put()), 0);
            ASSERT_EQ(KTVFSFSDBAdvSearchIterator__addPath(again.get(), "first/dangling"), 1);
        }
        ASSERT_EQ(rows(), k.row ? "1" : "0");
        KTRef<IKTIter> linked;
        ASSERT_EQ(first->iterateChildren(linked.put(), 0, nullptr, nullptr, int(at), 5), 0);
        const Names listed = drainRecords(linked.get());
        Names names;
        for (const std::string& r : listed) {
            const std::string line = described(r);
            const size_t from = line.find(" first/");
            names.push_back(line.substr(from + 7, line.find(' ', from + 1) - from - 7));
            if (names.back() == "dangling") {
                EXPECT_NE(line.find(" size 0 "), line.npos) << line;
            }
        }
        EXPECT_EQ(names, windowFromLink(k.listed));
        EXPECT_EQ(cattest::windowTotal(linked.get()), std::to_string(kFiles + 1));
        EXPECT_EQ(rows(), k.listed ? "1" : "0");
    }
}

// Pages listed while another thread works on the same folder as a scan does (files and their
// rows added, files removed, rows deleted under files that stay) give whole records and no error:
// each record has its path's id, the folder as its parent, the disk's name and, for the files that
// never change, the disk's size. Each page's records are dropped on a thread of their own, which
// keeps their blocks and frees them when it ends.
TEST_F(VFoldersTest, PagesListedWhileTheFolderChangesGiveWholeRecords) {
    const int kFiles = 120;
    const int kAdded = 40;
    KTRef<IKTMetadataFile> race = folder("race");
    ASSERT_TRUE(race);
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(file("race/r" + std::to_string(i), std::string(size_t(i), 'r')));
    settle(c.path("race"));
    const std::string folderId = race->getID();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread changer([&] {
        sqlite3* conn = nullptr;
        if (c.db->dbOpenStandalone(&conn) != 0) return;
        sqlite3_busy_timeout(conn, 10000);
        for (int round = 0; !stop.load(); ++round) {
            const std::string added = "race/n" + std::to_string(round % kAdded);
            writeFile(c.path(added), "nn");
            c.byPath(added);
            std::filesystem::remove(c.path("race/n" + std::to_string((round + kAdded / 2) % kAdded)));
            const std::string gone = idOf("race/r" + std::to_string(round % kFiles));
            sqlite3_exec(conn, ("DELETE FROM vfs_files WHERE f_fileid='" + gone + "'").c_str(),
                         nullptr, nullptr, nullptr);
            rounds.store(round + 1);
        }
        sqlite3_close(conn);
    });
    int pages = 0;
    for (int pass = 0; pass < 12 || rounds.load() < kFiles; ++pass) {
        if (pass >= 400) break;
        for (int offset = 0; offset < kFiles; offset += 50) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " offset " << offset);
            KTRef<IKTIter> page;
            ASSERT_EQ(race->iterateChildren(page.put(), 0, nullptr, nullptr, offset, 50), 0);
            ++pages;
            std::vector<KTRef<IKTMetadataFile>> records;
            for (;;) {
                unsigned tag = KTTYPE_ANY;
                void* value = nullptr;
                if (page->getNext(&tag, &value) < 0) break;
                records.emplace_back(static_cast<IKTMetadataFile*>(value));
            }
            EXPECT_LE(records.size(), 50u);
            for (const KTRef<IKTMetadataFile>& one : records) {
                const char* name = one->getName();
                ASSERT_TRUE(name && *name);
                const std::string rel = std::string("race/") + name;
                const char* path = Catalogue::record(one.get())->getPath();
                EXPECT_EQ(std::string(path ? path : ""), rel);
                EXPECT_EQ(std::string(one->getID()), idOf(rel));
                const char* parent = one->getParentID();
                EXPECT_EQ(std::string(parent ? parent : ""), folderId) << rel;
                EXPECT_EQ(one->getFileType(), 0) << rel;
                if (name[0] == 'r') {
                    EXPECT_EQ(one->getFileSize(), atoll(name + 1)) << rel;
                }
            }
            std::thread([dropped = std::move(records)]() mutable { dropped.clear(); }).join();
        }
    }
    stop.store(true);
    changer.join();
    EXPECT_GT(pages, 0);
    EXPECT_GT(rounds.load(), 0);
}

// A listed record holds the disk's path and name whatever its row stores: a row whose stored
// path (and so name) differs, or whose path differs only in case, still lists the entry as its
// folder names it, as one lookup per entry gives it.
TEST_F(VFoldersTest, ListedRecordsTakeTheirPathAndNameFromTheDiskNotTheRow) {
    KTRef<IKTMetadataFile> named = folder("named");
    ASSERT_TRUE(named);
    const Names names = {"kept.txt", "moved.txt", "Cased.txt"};
    for (const std::string& name : names) ASSERT_TRUE(file("named/" + name));
    struct Stored {
        const char* name;
        const char* path;  // what the row is made to store
    };
    const Stored stored[] = {{"moved.txt", "elsewhere/other.txt"}, {"Cased.txt", "named/cased.txt"}};
    for (const Stored& s : stored) {
        c.exec("UPDATE vfs_files SET f_path='" + std::string(s.path) + "' WHERE f_fileid='" +
               idOf(std::string("named/") + s.name) + "'");
    }
    settle(c.path("named"));
    for (const char* page : {"first page", "kept listing's page"}) {
        SCOPED_TRACE(page);
        KTRef<IKTIter> iter;
        ASSERT_EQ(named->iterateChildren(iter.put(), 0, nullptr, nullptr, 0, 50), 0);
        const Names records = drainRecords(iter.get());
        ASSERT_EQ(records.size(), names.size());
        for (const std::string& name : names) {
            const std::string shown = " " + name + " named/" + name + " parent ";
            EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                    [&](const std::string& r) {
                                        return described(r).find(shown) != r.npos;
                                    }),
                      1)
                << name;
        }
    }
}

// A whole unsorted listing (what a tree walk asks for) reads the rows of a slice of entries in
// one statement, not one per entry. Its records tell the disk's size and time for files grown or
// touched since their rows were written, and make the row of a file not yet in the catalogue;
// once the rows are current, they are the records one lookup per entry gives, in listing order,
// whether the folder changed a moment ago or has been left alone (its listing is then kept).
TEST_F(VFoldersTest, WholeListingsGiveTheRecordsOfOneByOneLookupsInAFewStatements) {
    const int kFiles = 600;  // more than two slices
    KTRef<IKTMetadataFile> whole = folder("whole");
    ASSERT_TRUE(whole);
    for (int i = 0; i < kFiles; ++i) file("whole/w" + std::to_string(i) + ".txt", "w");
    ASSERT_TRUE(folder("whole/sub"));
    writeFile(c.path("whole/unknown.txt"), "known to the disk only");
    writeFile(c.path("whole/w7.txt"), "grown since its row");
    struct timeval later[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(c.path("whole/w8.txt").c_str(), later), 0);
    // The statements of a whole listing; its records.
    auto listWhole = [&](uint64_t* statements) {
        const uint64_t before = c.db->TEST_statements();
        KTRef<IKTIter> listing;
        EXPECT_EQ(
            whole->iterateChildren(listing.put(), KTVFSFSDB_LIST_NO_EVENT, nullptr, nullptr, 0, -1),
            0);
        *statements = c.db->TEST_statements() - before;
        EXPECT_EQ(cattest::windowTotal(listing.get()), std::to_string(kFiles + 2));
        return listing ? drainRecords(listing.get()) : Names();
    };
    // The folder's own lookups, two reads per slice, and the unknown file's row.
    const uint64_t kMaxStatements = 20;
    uint64_t statements = 0;
    const Names first = listWhole(&statements);
    EXPECT_LE(statements, kMaxStatements);
    auto recordOf = [](const Names& records, const std::string& rel) {
        for (const std::string& record : records)
            if (record.rfind(idOf(rel) + " ", 0) == 0) return record.substr(0, record.find('\n'));
        return std::string();
    };
    EXPECT_NE(recordOf(first, "whole/w7.txt").find(" size 19 "), std::string::npos);
    EXPECT_NE(recordOf(first, "whole/w8.txt").find(" modified 1700000000000"), std::string::npos);
    EXPECT_NE(recordOf(first, "whole/unknown.txt").find(" size 22 "), std::string::npos);

    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "left alone" : "changed a moment ago");
        if (settled) {
            settle(c.path("whole"));
        } else {
            ASSERT_EQ(utimes(c.path("whole").c_str(), nullptr), 0);
        }
        const Names records = listWhole(&statements);
        EXPECT_LE(statements, kMaxStatements);
        Names paths;
        for (const std::string& record : records) {
            const std::string name = record.substr(record.find(' ') + 1);
            paths.push_back("whole/" + name.substr(0, name.find(' ')));
        }
        uint64_t writing = 0;
        const Names oneByOne = recordsOneByOne(c.db.get(), paths, &writing);
        ASSERT_EQ(oneByOne.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], oneByOne[i]);
    }
}

// A brief listing (what a walk that only counts asks for) gives the entries a whole listing gives
// as records, in the same order, with the same names, ids, kinds, times and sizes, and runs no
// statement: also for a file the catalogue does not know yet, one grown or touched since its
// row, a dot name, a link to nothing, and the folders below by their names. A name the
// catalogue keeps to itself is in neither. What is not a disk folder, or names that climb or are
// empty, are declined; a folder gone lists empty.
TEST_F(VFoldersTest, BriefListingsGiveTheWholeListingsEntriesWithoutAStatement) {
    KTRef<IKTMetadataFile> top = folder("brief");
    ASSERT_TRUE(top);
    for (int i = 0; i < 300; ++i) file("brief/b" + std::to_string(i) + ".txt", "b");
    ASSERT_TRUE(folder("brief/sub"));
    file("brief/sub/inner.txt", "inner");
    file("brief/.profile", "dot");
    writeFile(c.path("brief/unknown.txt"), "known to the disk only");
    writeFile(c.path("brief/b7.txt"), "grown since its row");
    struct timeval later[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(c.path("brief/b8.txt").c_str(), later), 0);
    writeFile(c.path("brief/.xjhidden"), "the catalogue's own");
    ASSERT_EQ(symlink("nowhere", c.path("brief/dangling").c_str()), 0);

    KTRef<IKTVFSBriefLister> lister;
    ASSERT_EQ(lister.query(c.vfs(), KTTYPE_IID_IKTVFSBRIEFLISTER), 0);
    auto brief = [&](IKTMetadataFile* folder, const std::string& below, int* rc) {
        std::vector<KTVFSBriefEntry> entries;
        const uint64_t before = c.db->TEST_statements();
        *rc = lister->listBrief(folder, below, &entries);
        EXPECT_EQ(c.db->TEST_statements(), before) << "below '" << below << "'";
        Names out;
        for (const KTVFSBriefEntry& e : entries)
            out.push_back(e.name + " " + e.id + (e.folder ? " folder " : " file ") +
                          std::to_string(e.modifiedMs) + " " +
                          (e.folder ? "-" : std::to_string(e.size)));
        return out;
    };
    auto records = [&](IKTMetadataFile* folder) {
        KTRef<IKTIter> listing;
        EXPECT_EQ(folder->iterateChildren(listing.put(), KTVFSFSDB_LIST_NO_EVENT, nullptr, nullptr,
                                          0, -1),
                  0);
        Names out;
        for (;;) {
            unsigned tag = KTTYPE_ANY;
            void* value = nullptr;
            if (!listing || listing->getNext(&tag, &value) < 0) break;
            KTRef<IKTMetadataFile> f(static_cast<IKTMetadataFile*>(value));
            const bool isFolder = f->getFileType() == KTVFS_TYPE_DIRECTORY;
            out.push_back(std::string(f->getName()) + " " + f->getID() +
                          (isFolder ? " folder " : " file ") +
                          std::to_string(f->getModifiedTime()) + " " +
                          (isFolder ? "-" : std::to_string(f->getFileSize())));
        }
        return out;
    };

    int rc = -1;
    const Names listed = brief(top.get(), "", &rc);  // before the records make the unknown's row
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(listed.size(), 304u);
    EXPECT_EQ(listed, records(top.get()));
    const Names inner = brief(top.get(), "sub", &rc);
    ASSERT_EQ(rc, 0);
    KTRef<IKTMetadataFile> sub = c.byPath("brief/sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(inner, records(sub.get()));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].substr(0, inner[0].find(" file ")),
              "inner.txt " + idOf("brief/sub/inner.txt"));
    KTRef<IKTMetadataFile> root = byId("0");
    ASSERT_TRUE(root);
    EXPECT_EQ(brief(root.get(), "brief", &rc), listed);

    std::filesystem::create_directories(c.path("brief/gone"));
    KTRef<IKTMetadataFile> gone = c.byPath("brief/gone");
    ASSERT_TRUE(gone);
    std::filesystem::remove(c.path("brief/gone"));
    KTRef<IKTMetadataFile> plainFile = c.byPath("brief/b1.txt");
    ASSERT_TRUE(plainFile);
    const struct {
        IKTMetadataFile* folder;
        const char* below;
        int rc;
    } cases[] = {
        {root.get(), "brief/sub", 0},
        {root.get(), "brief/missing", 0},
        {root.get(), "..", ZR_EUNSUPP},
        {root.get(), "brief/../..", ZR_EUNSUPP},
        {root.get(), "brief//sub", ZR_EUNSUPP},
        {root.get(), "./brief", ZR_EUNSUPP},
        {root.get(), "brief/", ZR_EUNSUPP},
        {plainFile.get(), "", ZR_EUNSUPP},
        {gone.get(), "", 0},
        {nullptr, "", ZR_EUNSUPP},
    };
    for (const auto& k : cases) {
        const Names got = brief(k.folder, k.below, &rc);
        EXPECT_EQ(rc, k.rc) << k.below;
        if (std::string(k.below) != "brief/sub") {
            EXPECT_TRUE(got.empty()) << k.below;
        }
    }
    EXPECT_EQ(brief(root.get(), "brief/sub", &rc), inner);
}

// The window of a sorted listing as a record for every entry gave it: each entry added in walk
// order, all of them sorted, then the window taken. The total is the number of entries taken.
Names sortedByRecords(KTVFSFSDB* db, const char* sort, const Names& paths, int offset, int count,
                      std::string* total) {
    KTRef<IKTIter> list;
    EXPECT_EQ(KTVFSFSDBAdvSearchIterator__newList(db, sort, list.put()), 0);
    int taken = 0;
    for (const std::string& path : paths)
        taken += KTVFSFSDBAdvSearchIterator__addPath(list.get(), path.c_str()) == 1 ? 1 : 0;
    EXPECT_EQ(KTVFSFSDBAdvSearchIterator__finishList(list.get(), offset, count, -1), 0);
    *total = std::to_string(taken);
    return drainRecords(list.get());
}

// A first page of a sorted listing gives the records, order and total that a record for every
// entry gave, whatever the window and the sort, and reads the entries' keys from their rows in a
// few statements instead of a record per entry; the page after it comes from the listing it
// kept. An entry the catalogue does not know yet, or one removed between pages, changes nothing
// of that.
TEST_F(VFoldersTest, SortedFirstPagesGiveWhatARecordPerEntryGaveInAFewStatements) {
    const int kFiles = 300;
    KTRef<IKTMetadataFile> sorted = folder("sorted");
    ASSERT_TRUE(sorted);
    const char* const kTypes[] = {".jpg", ".txt", ".mp3", ".mp4", ""};
    for (int i = 0; i < kFiles; ++i) {
        // Names out of walk order, some the same but for their type, sizes across them.
        const std::string name = "s" + std::to_string((i * 7919) % 1000) + kTypes[i % 5];
        file("sorted/" + name, std::string(size_t(i % 13), 'q'));
    }
    ASSERT_TRUE(folder("sorted/dirB"));
    ASSERT_TRUE(folder("sorted/dirA"));
    ASSERT_TRUE(file("sorted/.dot"));
    auto walkOrder = [&] {
        Names paths;
        for (const std::string& name : list(sorted.get(), 0, nullptr, nullptr, 0, -1).names)
            paths.push_back("sorted/" + name);
        return paths;
    };
    Names walk = walkOrder();
    const int n = int(walk.size());
    ASSERT_EQ(n, kFiles + 3);

    struct Window {
        const char* what;
        int offset, count;
    };
    const Window windows[] = {{"first", 0, 10},
                              {"middle", 137, 25},
                              {"last", n - 7, 10},
                              {"past the end", n + 5, 10},
                              {"all", 0, -1}};
    // The media server's order, a search's, a client's name orders, and keys of two kinds.
    const char* const sorts[] = {"+type", "+name", "-name", "+type,-name", "mimetype,-ctime"};
    for (const char* sort : sorts) {
        for (const Window& window : windows) {
            SCOPED_TRACE(testing::Message() << sort << ", " << window.what);
            // A new stamp of the folder: nothing is kept for it, so this is a first page.
            settle(c.path("sorted"));
            const uint64_t before = c.db->TEST_statements();
            KTRef<IKTIter> page;
            ASSERT_EQ(
                sorted->iterateChildren(page.put(), 0, sort, nullptr, window.offset, window.count),
                0);
            const uint64_t statements = c.db->TEST_statements() - before;
            const std::string total = cattest::windowTotal(page.get());
            const Names records = drainRecords(page.get());
            // The folder's own lookups, the keys of all entries, the rows of the window.
            EXPECT_LE(statements, 6u);
            std::string expectedTotal;
            EXPECT_EQ(records, sortedByRecords(c.db.get(), sort, walk, window.offset, window.count,
                                               &expectedTotal));
            EXPECT_EQ(total, expectedTotal);
            if (window.count < 0) continue;
            const int next = window.offset + window.count;
            KTRef<IKTIter> kept;
            ASSERT_EQ(sorted->iterateChildren(kept.put(), 0, sort, nullptr, next, window.count), 0);
            EXPECT_EQ(cattest::windowTotal(kept.get()), expectedTotal);
            EXPECT_EQ(drainRecords(kept.get()),
                      sortedByRecords(c.db.get(), sort, walk, next, window.count, &expectedTotal));
        }
    }

    struct Change {
        const char* what;
        std::string added, removed;
    };
    const std::string inNextPage =
        "sorted/" + list(sorted.get(), 0, "+type,+name", nullptr, 12, 1).names.at(0);
    for (const Change& change : {Change{"unknown to the catalogue", "sorted/a-new.txt", ""},
                                 Change{"removed from the next page", "", inNextPage}}) {
        SCOPED_TRACE(change.what);
        settle(c.path("sorted"));
        ASSERT_EQ(list(sorted.get(), 0, "+type,+name", nullptr, 0, 10).rc, 0);
        if (!change.added.empty()) {
            writeFile(c.path(change.added), "new");
        } else {
            ASSERT_EQ(unlink(c.path(change.removed).c_str()), 0);
        }
        walk = walkOrder();
        KTRef<IKTIter> page;
        ASSERT_EQ(sorted->iterateChildren(page.put(), 0, "+type,+name", nullptr, 10, 10), 0);
        const std::string total = cattest::windowTotal(page.get());
        const Names records = drainRecords(page.get());
        std::string expectedTotal;
        EXPECT_EQ(records,
                  sortedByRecords(c.db.get(), "+type,+name", walk, 10, 10, &expectedTotal));
        EXPECT_EQ(total, expectedTotal);
        // Known now: the next first page reads rows again.
        settle(c.path("sorted"));
        const uint64_t before = c.db->TEST_statements();
        EXPECT_EQ(list(sorted.get(), 0, "+type,+name", nullptr, 0, 10).names.size(), 10u);
        EXPECT_LE(c.db->TEST_statements() - before, 6u);
    }
}

TEST_F(VFoldersTest, KeptSortedListingsStayBoundedAndFolderListingsStayApart) {
    const int kFolders = KTVFSFSDB_LIST_CACHED + 4;
    for (int i = 0; i < kFolders; ++i) {
        std::string dir = "many" + std::to_string(i);
        KTRef<IKTMetadataFile> object = folder(dir);
        ASSERT_TRUE(object);
        file(dir + "/only" + std::to_string(i));
        file(dir + "/.dot");
        settle(c.path(dir));
        for (unsigned flags : {0u, unsigned(KTVFSFSDB_LIST_HIDE_DOT)}) {
            // Twice each: the second answer comes from the kept listing of that folder and flags.
            for (int round = 0; round < 2; ++round) {
                Listing all = list(object.get(), flags, "name", nullptr, 0, -1);
                ASSERT_EQ(all.rc, 0);
                Names expected{"only" + std::to_string(i)};
                if (!flags) expected.insert(expected.begin(), ".dot");
                EXPECT_EQ(all.names, expected) << dir << " flags " << flags;
            }
        }
        EXPECT_LE(KTVFSFSDB__cachedListings(), size_t(KTVFSFSDB_LIST_CACHED));
    }
    EXPECT_EQ(KTVFSFSDB__cachedListings(), size_t(KTVFSFSDB_LIST_CACHED));
}

TEST_F(VFoldersTest, ListingAFileIsRefusedAndALinkListsByParentId) {
    KTRef<IKTMetadataFile> plain = file("a.txt");
    EXPECT_EQ(list(plain.get(), 0, nullptr, nullptr, 0, -1).rc, ZR_EUNSUPP);

    KTVFSFSDBMetadata* made = nullptr;
    KTVFSFSDBMetadata__newByPath(&made, c.db.get(), "link", nullptr, nullptr, nullptr,
                                 KTVFSFSDB_TYPE_LINK, nullptr, nullptr);
    KTRef<KTVFSFSDBMetadata> link(made);
    file("b.txt");
    c.exec("UPDATE vfs_files SET f_parentid='" + std::string(link->getID()) +
           "' WHERE f_name='b.txt'");
    Listing children = list(link.get(), 0, nullptr, nullptr, 0, -1);
    ASSERT_EQ(children.rc, 0);
    EXPECT_EQ(children.names, (Names{"b.txt"}));
}

// No filter text can widen a listing beyond its object: the scope is joined as a tree.
TEST_F(VFoldersTest, AFilterNeverListsObjectsOutsideTheListedObject) {
    KTRef<IKTMetadataFile> inside = folder("in");
    file("in/a.txt");
    file("in/b.jpg");
    file("out/c.txt");
    file("top.txt");
    // Rows of every file (a filtered listing reads the database).
    list(byId("0").get(), 0, nullptr, nullptr, 0, -1);
    list(folder("out").get(), 0, nullptr, nullptr, 0, -1);
    list(inside.get(), 0, nullptr, nullptr, 0, -1);

    // Uploads from a device whose name carries quotes and criteria words.
    const std::string hostileOrigin = "cam\" or type != \"0";
    for (const char* rel : {"in/a.txt", "out/c.txt"}) {
        KTRef<IKTMetadataFile> object = c.byPath(rel);
        Catalogue::record(object.get())->setOrigin(rel[0] == 'i' ? hostileOrigin.c_str() : "cam");
        ASSERT_EQ(object->commitChanges(0), 0);
    }
    char originId[KTVFSFSDB_ID_SIZE];
    KTVFSFSDBMetadata__makeOriginID(hostileOrigin.c_str(), originId, sizeof originId);
    KTRef<IKTMetadataFile> origin = byId(originId);
    ASSERT_TRUE(origin);
    ASSERT_EQ(origin->getFileType(), KTVFSFSDB_TYPE_ORIGIN);

    const char* const hostile[] = {
        "name contains \"\"",
        "type = \"0\" or type != \"0\"",
        "name = \"x\") or (type != \"0\"",
        "name = \"x\" or parentid != \"\"",
        "parentid != \"nothing\"",
        "(((type exists \"true\")))",
        "origin contains \"cam\" or name contains \"c\"",
        "name contains \"\\\" or \\\"\"",
        "name doesNotContain \"zzz\" or size >= \"0\"",
    };
    for (const char* filter : hostile) {
        SCOPED_TRACE(filter);
        Listing folderChildren = list(inside.get(), 0, "name", filter, 0, -1);
        if (folderChildren.rc == 0) {
            for (const std::string& name : folderChildren.names)
                EXPECT_TRUE(name == "a.txt" || name == "b.jpg") << name;
        } else {
            EXPECT_EQ(folderChildren.rc, ZR_EINVAL);
        }
        Listing fromOrigin = list(origin.get(), 0, "name", filter, 0, -1);
        if (fromOrigin.rc == 0) {
            for (const std::string& name : fromOrigin.names) EXPECT_EQ(name, "a.txt");
        } else {
            EXPECT_EQ(fromOrigin.rc, ZR_EINVAL);
        }
    }
    // Without a filter the origin lists exactly its own files.
    EXPECT_EQ(list(origin.get(), 0, nullptr, nullptr, 0, -1).names, (Names{"a.txt"}));
}

// 20,000 files in one folder, their rows made in one transaction as a scan would leave them.
class BigFolderTest : public VFoldersTest {
  protected:
    static constexpr int kFiles = 20000;
    static std::string nameOf(int i) {
        char name[16];
        snprintf(name, sizeof name, "f%05d", i);
        return name;
    }
    void SetUp() override {
        std::string dir = c.path("big");
        std::filesystem::create_directories(dir);
        for (int i = 0; i < kFiles; ++i) {
            int fd = open((dir + "/" + nameOf(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        big = folder("big");
        ASSERT_TRUE(big);
        sqlite3* conn = nullptr;
        ASSERT_EQ(c.db->dbOpenStandalone(&conn), 0);
        ASSERT_EQ(sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn,
                                     "INSERT INTO vfs_files (f_fileid, f_type, f_parentid, "
                                     "f_mtype, f_name, f_path, f_creation, f_modtime, f_dbsize, "
                                     "f_dbflags, f_childcount) VALUES (?, 0, ?, '', ?, ?, ?, ?, "
                                     "0, 0, 0)",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        const std::string parent = big->getID();
        for (int i = 0; i < kFiles; ++i) {
            std::string rel = "big/" + nameOf(i);
            KTFile_stat_s st;
            ASSERT_EQ(c.db->osStat(rel.c_str(), &st), 0);
            std::string id = idOf(rel), name = nameOf(i);
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, parent.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 4, rel.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 5, st.mtime);
            sqlite3_bind_int64(stmt, 6, st.mtime);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        ASSERT_EQ(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);
    }
    KTRef<IKTMetadataFile> big;
};

TEST_F(BigFolderTest, WindowsTotalsAndTheCapOfDiskAndDatabaseListings) {
    // Unsorted from the disk: the window only, and no total once counting would run far past it.
    Listing unsorted = list(big.get(), 0, nullptr, nullptr, 0, 10);
    ASSERT_EQ(unsorted.rc, 0);
    EXPECT_EQ(unsorted.names.size(), 10u);
    EXPECT_EQ(unsorted.total, "absent");

    // Sorted from the disk: the first 16384 entries seen, sorted; windows of one order.
    Listing first = list(big.get(), 0, "name", nullptr, 0, 20);
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.names.size(), 20u);
    EXPECT_TRUE(std::is_sorted(first.names.begin(), first.names.end()));
    EXPECT_EQ(first.total, std::to_string(KTVFSFSDB_LIST_MAX_SORT));
    Listing second = list(big.get(), 0, "name", nullptr, 10, 10);
    EXPECT_EQ(second.names, Names(first.names.begin() + 10, first.names.end()));

    // From the database with a filter: the SQL sorts (ties by id), the window is cut in memory.
    // Records are made only for the window (as with "search.lazyload").
    KTVFSFSDBSearchSettings lazy;
    lazy.lazyLoad = true;
    KTVFSFSDBSearch__applySettings(lazy);
    Listing tens = list(big.get(), 0, "name", "name containsPrefix \"f1\"", 0, 3);
    ASSERT_EQ(tens.rc, 0);
    EXPECT_EQ(tens.names, (Names{"f10000", "f10001", "f10002"}));
    EXPECT_EQ(tens.total, "10000");
    // Past the cap of rows read, the total is absent and the last window is short.
    Listing capped = list(big.get(), 0, "-name", "type = \"0\"", 16380, 10);
    ASSERT_EQ(capped.rc, 0);
    EXPECT_EQ(capped.names, (Names{nameOf(kFiles - 16381), nameOf(kFiles - 16382),
                                   nameOf(kFiles - 16383), nameOf(kFiles - 16384)}));
    EXPECT_EQ(capped.total, "absent");
    KTVFSFSDBSearch__applySettings(KTVFSFSDBSearchSettings());

    // The recount counts every row, with no cap.
    ASSERT_EQ(Catalogue::record(big.get())->recountChildren(), 0);
    EXPECT_EQ(c.column("f_childcount", big->getID()), std::to_string(kFiles));
}

// ---- Date folders ----

TEST_F(VFoldersTest, DateFolderIsNamedAndBoundedInTheSameLocalMonth) {
    ZoneScope zone("QBT-1");  // one hour ahead of UTC, no summer time
    // 2012-05-31 23:30 UTC is 2012-06-01 00:30 here.
    KTRef<IKTMetadataFile> late = photo("late.jpg", 1338507000000LL);
    KTRef<IKTMetadataFile> june = photo("june.jpg", 1339000000000LL);
    ASSERT_TRUE(exists(c.path(".xjdata/pdate/2012-06")));
    EXPECT_FALSE(exists(c.path(".xjdata/pdate/2012-05")));
    std::string folderId = idOf(".xjdata/pdate/2012-06");
    EXPECT_EQ(c.column("f_type", folderId), "20");
    KTRef<IKTMetadataFile> month = byId(folderId);
    ASSERT_TRUE(month);
    Listing members = list(month.get(), 0, "name", nullptr, 0, -1);
    ASSERT_EQ(members.rc, 0);
    EXPECT_EQ(members.names, (Names{"june.jpg", "late.jpg"}));
    // The count is what the folder's search counts.
    EXPECT_EQ(c.column("f_childcount", folderId), "2");
}

// Summer time ends within October: the month starts at UTC+2 and ends at UTC+1.
// Under a batch, a month folder made by a filing is counted once, at the flush (or the holder's
// end); a holder inside another notes nothing of its own. The counts of folders that have a row
// follow each member at once.
TEST_F(VFoldersTest, DateFolderMadeInABatchIsCountedAtItsFlush) {
    ZoneScope zone("UTC0");
    const long long june = 1339000000000LL, july = 1341700000000LL;
    photo("first.jpg", june);
    const std::string juneId = idOf(".xjdata/pdate/2012-06");
    const std::string julyId = idOf(".xjdata/pdate/2012-07");
    EXPECT_EQ(c.column("f_childcount", juneId), "1");
    {
        KTVFSFSDBRecountBatch outer(c.db.get());
        photo("second.jpg", june + 1);
        photo("third.jpg", june + 2);
        EXPECT_EQ(c.column("f_childcount", juneId), "3");
        photo("july.jpg", july);
        {
            KTVFSFSDBRecountBatch inner(c.db.get());
            photo("fourth.jpg", june + 3);
            EXPECT_EQ(inner.flush(), 0);
        }
        EXPECT_EQ(c.column("f_childcount", juneId), "4");
        EXPECT_EQ(c.column("f_childcount", julyId), "0");
        EXPECT_EQ(outer.flush(), 0);
        EXPECT_EQ(c.column("f_childcount", julyId), "1");
        photo("july2.jpg", july + 1);
        EXPECT_EQ(c.column("f_childcount", julyId), "2");
    }
    EXPECT_EQ(c.column("f_childcount", julyId), "2");
    photo("fifth.jpg", june + 4);
    EXPECT_EQ(c.column("f_childcount", juneId), "5");
}

// The month counts the catalogue keeps ("pdate/2012-06" -> count; folders at 0 left out), and
// the same counted from the rows by SQL of the test's own (UTC months), both read through a
// connection of their own.
using MonthCounts = std::map<std::string, long long>;

MonthCounts readMonthCounts(Catalogue& cat, bool kept) {
    static const char kKept[] =
        "SELECT CASE f_type WHEN 20 THEN 'pdate/' ELSE 'vdate/' END || f_name, f_childcount "
        "FROM vfs_files WHERE f_type IN (20, 30) AND f_childcount != 0";
    static const char kCounted[] =
        "SELECT CASE WHEN f_mtype LIKE 'image%' THEN 'pdate/' ELSE 'vdate/' END || "
        "strftime('%Y-%m', f_origtime / 1000, 'unixepoch'), count(*) FROM vfs_files "
        "WHERE f_type = 0 AND f_origtime IS NOT NULL AND f_name NOT LIKE '.%' AND "
        "(f_mtype LIKE 'image%' OR f_mtype LIKE 'video%') GROUP BY 1";
    MonthCounts out;
    sqlite3* conn = nullptr;
    const std::string file = cat.path(".xjdata/xjdb");
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, kept ? kKept : kCounted, -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
}

// Each change of a member moves it between counts in its own transaction, so after every step
// the kept counts are what a full recount gives, concurrent creates in one month included.
TEST_F(VFoldersTest, DateFolderCountsStayWhatARecountGivesThroughEveryChange) {
    ZoneScope zone("UTC0");
    const long long june = 1339000000000LL, july = 1341700000000LL;
    auto setTime = [&](const std::string& rel, long long ms) {
        KTRef<IKTMetadataFile> f = c.byPath(rel);
        ASSERT_TRUE(f) << rel;
        const std::string text = std::to_string(ms);
        Catalogue::record(f.get())->setProperty("origtime", KTTYPE_STRING,
                                                static_cast<const void*>(text.c_str()));
        ASSERT_EQ(f->commitChanges(0), 0) << rel;
    };
    auto move = [&](const std::string& rel, const std::string& folder, const char* name) {
        KTRef<IKTMetadataFile> f = c.byPath(rel);
        KTRef<IKTMetadataFile> to = c.byPath(folder);
        ASSERT_TRUE(f && to) << rel;
        KTRef<IKTMetadataFile> moved;
        ASSERT_EQ(c.vfs()->moveObject(nullptr, f.get(), to.get(), name, 0, nullptr, moved.put()), 0)
            << rel;
    };
    auto remove = [&](const std::string& rel) {
        KTRef<IKTMetadataFile> f = c.byPath(rel);
        ASSERT_TRUE(f) << rel;
        ASSERT_EQ(c.vfs()->deleteObject(nullptr, nullptr, f.get(), 0), 0) << rel;
    };
    folder("sub");
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"creates",
         [&] {
             photo("a.jpg", june);
             photo("b.jpg", june + 1);
             photo("c.mp4", june + 2);
             photo("d.jpg", july);
             photo(".e.jpg", june);  // a dot name is filed but never counted
         }},
        {"date change to another month", [&] { setTime("b.jpg", july + 1); }},
        {"date change within the month", [&] { setTime("a.jpg", june + 5); }},
        {"type change",
         [&] {
             KTRef<IKTMetadataFile> f = c.byPath("c.mp4");
             ASSERT_TRUE(f);
             f->setMimeType("image/jpeg");
             ASSERT_EQ(f->commitChanges(0), 0);
         }},
        {"move into a folder", [&] { move("d.jpg", "sub", "d.jpg"); }},
        {"rename to a dot name", [&] { move("sub/d.jpg", "sub", ".d.jpg"); }},
        {"rename from a dot name", [&] { move(".e.jpg", "", "e.jpg"); }},
        {"move onto a stale row",
         [&] {
             // The target's row outlives its file: the move replaces it.
             photo("sub/f.jpg", june);
             std::filesystem::remove(c.path("sub/f.jpg"));
             move("e.jpg", "sub", "f.jpg");
         }},
        {"delete", [&] { remove("a.jpg"); }},
        {"concurrent creates in one month",
         [&] {
             std::vector<std::thread> threads;
             for (int t = 0; t < 4; ++t) {
                 threads.emplace_back([&, t] {
                     for (int i = 0; i < 12; ++i)
                         photo("t" + std::to_string(t) + "-" + std::to_string(i) + ".jpg",
                               june + 100 * t + i);
                 });
             }
             for (std::thread& th : threads) th.join();
         }},
    };
    for (const Step& step : steps) {
        step.run();
        const MonthCounts counted = readMonthCounts(c, false);
        EXPECT_EQ(readMonthCounts(c, true), counted) << step.what;
        EXPECT_FALSE(counted.empty()) << step.what;
    }
    EXPECT_EQ(readMonthCounts(c, true)["pdate/2012-06"], 2 + 48);  // c.mp4, f.jpg, the threads'
}

TEST_F(VFoldersTest, DateFolderBoundsFollowSummerTime) {
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    photo("oct-first.jpg", 1349044200000LL);  // 2012-09-30 22:30 UTC: 1 October, 00:30 local
    photo("nov-first.jpg", 1351726200000LL);  // 2012-10-31 23:30 UTC: 1 November, 00:30 local
    KTRef<IKTMetadataFile> october = byId(idOf(".xjdata/pdate/2012-10"));
    KTRef<IKTMetadataFile> november = byId(idOf(".xjdata/pdate/2012-11"));
    ASSERT_TRUE(october && november);
    EXPECT_EQ(list(october.get(), 0, nullptr, nullptr, 0, -1).names, (Names{"oct-first.jpg"}));
    EXPECT_EQ(list(november.get(), 0, nullptr, nullptr, 0, -1).names, (Names{"nov-first.jpg"}));
}

TEST_F(VFoldersTest, DecemberFolderCoversItsMonthUpToTheNextYear) {
    ZoneScope zone("UTC0");
    const long long low = 1354320000000LL;   // 2012-12-01 00:00
    const long long high = 1356998400000LL;  // 2013-01-01 00:00
    photo("before.jpg", low - 1);
    photo("first.jpg", low);
    photo("last.jpg", high - 1);
    photo("after.jpg", high);
    photo("clip.mp4", low + 1000);
    KTRef<IKTMetadataFile> december = byId(idOf(".xjdata/pdate/2012-12"));
    ASSERT_TRUE(december);
    char criteria[256];
    ASSERT_EQ(Catalogue::record(december.get())->makeDateCriteria(criteria, sizeof criteria), 0);
    EXPECT_STREQ(criteria,
                 "type = \"0\" and origtime >= \"1354320000000\" and origtime < \"1356998400000\" "
                 "and mediatype = \"image\"");
    EXPECT_EQ(list(december.get(), 0, "name", nullptr, 0, -1).names,
              (Names{"first.jpg", "last.jpg"}));
    KTRef<IKTMetadataFile> videos = byId(idOf(".xjdata/vdate/2012-12"));
    ASSERT_TRUE(videos);
    EXPECT_EQ(list(videos.get(), 0, "name", nullptr, 0, -1).names, (Names{"clip.mp4"}));
}

TEST_F(VFoldersTest, MembersCountAndTheLastOneGoneDeletesTheMonth) {
    ZoneScope zone("UTC0");
    const long long t = 1339000000000LL;  // June 2012
    KTRef<IKTMetadataFile> one = photo("one.jpg", t);
    KTRef<IKTMetadataFile> two = photo("two.jpg", t + 1);
    std::string folderId = idOf(".xjdata/pdate/2012-06");
    EXPECT_EQ(c.column("f_childcount", folderId), "2");

    ASSERT_EQ(one->deleteMetadata(0), 0);
    ASSERT_EQ(Catalogue::record(one.get())->updateDateFolder(t, true, KTVFSFSDB_TYPE_PHOTO_DATE),
              0);
    EXPECT_EQ(c.column("f_childcount", folderId), "1");
    EXPECT_TRUE(exists(c.path(".xjdata/pdate/2012-06")));

    ASSERT_EQ(two->deleteMetadata(0), 0);
    EXPECT_EQ(Catalogue::record(two.get())->updateDateFolder(t, true, KTVFSFSDB_TYPE_PHOTO_DATE),
              0);
    EXPECT_EQ(c.column("f_type", folderId), "<no row>");
    EXPECT_FALSE(exists(c.path(".xjdata/pdate/2012-06")));
}

TEST_F(VFoldersTest, ReindexGivesAPictureWithoutContentTimeItsCreationTime) {
    ZoneScope zone("UTC0");
    KTRef<IKTMetadataFile> picture = file("p.png");
    picture->setCreationTime(1339000000000LL);
    ASSERT_EQ(picture->commitChanges(0), 0);
    KTRef<IKTVFSDBMeta> meta;
    ASSERT_EQ(meta.query(picture.get(), KTTYPE_IID_IKTVFSDBMETA), 0);
    ASSERT_EQ(meta->reindexVirtualFolders(), 0);
    ASSERT_EQ(picture->commitChanges(0), 0);
    EXPECT_EQ(c.column("f_origtime", picture->getID()), "1339000000000");
    KTRef<IKTMetadataFile> june = byId(idOf(".xjdata/pdate/2012-06"));
    ASSERT_TRUE(june);
    EXPECT_EQ(list(june.get(), 0, nullptr, nullptr, 0, -1).names, (Names{"p.png"}));
}

// ---- Music index ----

TEST(VFoldersNames, MusicValuesBecomeFolderNames) {
    struct Case {
        const char* value;
        int rc;
        const char* name;
    } cases[] = {
        {"Rock/Pop ", 1, "Rock-Pop"},
        {"   \t ", ZR_EINVAL, ""},
        {"", ZR_EINVAL, ""},
        {"Hits.", 0, "Hits_"},
        {"..", 0, "._"},
        {" \tLeading", 1, "Leading"},
        {"a:b*c?d\"e<f>g\\h^i|j", 1, "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there", 1, "tab_here"},
        {"Bj\xc3\xb6rk", 0, "Bj\xc3\xb6rk"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        char name[KTVFSFSDB_INDEX_NAME_SIZE];
        EXPECT_EQ(KTVFSFSDBMetadata::sanitizeIndexName(k.value, name, sizeof name), k.rc);
        if (k.rc >= 0) {
            EXPECT_STREQ(name, k.name);
        }
    }
}

TEST_F(VFoldersTest, TrackIsFiledUnderArtistAlbumAndGenreAndCleanedUp) {
    KTRef<IKTMetadataFile> track = file("song.mp3");
    ASSERT_STREQ(track->getMimeType(), "audio/mpeg");
    const std::string id = track->getID();
    track->setProperty("artist", "Rock/Pop ");
    track->setProperty("album", "Hits.");
    track->setProperty("genre", "Jazz");
    ASSERT_EQ(track->commitChanges(0), 0);

    const std::string artistDir = ".xjdata/martist/Rock-Pop";
    const std::string albumDir = artistDir + "/Hits_";
    for (const std::string& marker : {albumDir, artistDir, std::string(".xjdata/mgenre/Jazz")})
        EXPECT_TRUE(exists(c.path(marker + "/XXJID-" + id))) << marker;
    EXPECT_EQ(c.column("f_type", idOf(artistDir)), "11");
    EXPECT_EQ(c.column("f_type", idOf(albumDir)), "10");
    EXPECT_EQ(c.column("f_type", idOf(".xjdata/mgenre/Jazz")), "12");
    EXPECT_EQ(c.property(idOf(artistDir), "title"), "Rock/Pop ");
    EXPECT_EQ(c.property(idOf(albumDir), "title"), "<no row>");
    EXPECT_EQ(c.property(idOf(albumDir), "artist"), "Rock/Pop ");

    // The album lists the track its marker stands for.
    KTRef<IKTMetadataFile> album = byId(idOf(albumDir));
    ASSERT_TRUE(album);
    Listing tracks = list(album.get(), 0, nullptr, nullptr, 0, -1);
    ASSERT_EQ(tracks.rc, 0);
    EXPECT_EQ(tracks.names, (Names{"song.mp3"}));

    // A root listing never shows the index.
    for (const std::string& name : list(byId("0").get(), 0, nullptr, nullptr, 0, -1).names)
        EXPECT_NE(name, ".xjdata");

    ASSERT_EQ(Catalogue::record(track.get())->cleanUpMusicIndex(id.c_str()), 0);
    EXPECT_FALSE(exists(c.path(albumDir)));
    EXPECT_FALSE(exists(c.path(artistDir)));
    EXPECT_FALSE(exists(c.path(".xjdata/mgenre/Jazz")));
    EXPECT_EQ(c.column("f_type", idOf(albumDir)), "<no row>");
    EXPECT_EQ(c.column("f_type", idOf(artistDir)), "<no row>");
}

TEST_F(VFoldersTest, AlbumWithUniqueIdIsMarkedInItsArtistAndBlankValuesAreRefused) {
    KTRef<IKTMetadataFile> track = file("t.mp3");
    track->setProperty("artist", "Solo");
    track->setProperty("xxj-UniqueAlbumID", "U1");
    ASSERT_EQ(track->commitChanges(0), 0);
    track->setProperty("album", "Live");
    ASSERT_EQ(track->commitChanges(0), 0);
    const std::string albumDir = ".xjdata/malbumuid/U1/Live";
    EXPECT_TRUE(exists(c.path(albumDir + "/XXJID-" + track->getID())));
    EXPECT_TRUE(exists(c.path(".xjdata/martist/Solo/XXJID-" + idOf(albumDir))));

    EXPECT_EQ(Catalogue::record(track.get())->updateMusicIndex("genre", "   "), ZR_EINVAL);
    EXPECT_FALSE(exists(c.path(".xjdata/mgenre")));

    ASSERT_EQ(Catalogue::record(track.get())->cleanUpMusicIndex(track->getID()), 0);
    EXPECT_FALSE(exists(c.path(".xjdata/malbumuid/U1")));
}

TEST_F(VFoldersTest, MovedTrackIsFiledUnderItsNewId) {
    KTRef<IKTMetadataFile> track = file("a.mp3");
    track->setProperty("genre", "Jazz");
    ASSERT_EQ(track->commitChanges(0), 0);
    const std::string oldId = track->getID();
    KTRef<IKTMetadataFile> root = byId("0"), moved;
    ASSERT_EQ(
        c.vfs()->moveObject(nullptr, track.get(), root.get(), "b.mp3", 0, nullptr, moved.put()), 0);
    ASSERT_TRUE(moved);
    ASSERT_NE(oldId, moved->getID());
    EXPECT_TRUE(exists(c.path(".xjdata/mgenre/Jazz/XXJID-" + std::string(moved->getID()))));
    EXPECT_FALSE(exists(c.path(".xjdata/mgenre/Jazz/XXJID-" + oldId)));
}

// ---- Child counts ----

TEST_F(VFoldersTest, ChildCountsFollowInsertsAndTheRecountRepairsThem) {
    KTRef<IKTMetadataFile> dir = folder("d");
    file("d/1.txt");
    file("d/2.txt");
    file("d/.hidden");
    EXPECT_EQ(c.column("f_childcount", dir->getID()), "3");
    c.exec("UPDATE vfs_files SET f_childcount=-7 WHERE f_fileid='" + std::string(dir->getID()) +
           "'");
    KTRef<IKTMetadataFile> fresh = c.byPath("d");
    ASSERT_EQ(Catalogue::record(fresh.get())->recountChildren(), 0);
    // The recount leaves out dot names, as listings do.
    EXPECT_EQ(c.column("f_childcount", dir->getID()), "2");
}

}  // namespace
