/*
 * Exercises the service table through its public calls: node ids map to UDP addresses, tunnel
 * addresses and expiry times, and the fixture gives each test a fresh table that already holds its
 * own node. The tests add entries, look them up by id or tunnel address, then check what expiry,
 * removal and refused calls leave behind. Later tests run lookups against a concurrent writer, and
 * drive the diagnostics output first directly and then over HTTP. Expected tunnel addresses depend
 * on the order of addEntry calls, since addresses are handed out by a running counter.
 */
#include "net/ktsvctable.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/logcapture.h"
#include "net/ktdiag.h"
#include "runtime/zrcodec.h"
#include "runtime/zrlog.h"
#include "tests/net/http_exchange.h"

namespace {

// A 16-byte node id filled with one value, so a test can name nodes by a small number. Two values
// are special here: 0x55 is the fixture's own node and 0 is the service's entry.
struct Id {
    uint8_t b[16];
    explicit Id(uint8_t v) { memset(b, v, 16); }
};

// Parses "a.b.c.d:port", or a bare address, into a socket address. The check is EXPECT because
// ASSERT returns without a value and so works only in functions returning void; a bad literal
// therefore fails the test but still returns.
zrsockaddr_s udp(const char* text) {
    zrsockaddr_s a;
    int len = ZRSOCKADDR_LEN;
    EXPECT_EQ(zrsocket_strtoaddr(text, &a, &len), 0);
    return a;
}

std::string text(const zrsockaddr_s& a) {
    char buf[32];
    zrsocket_addrtostr(&a, 0, buf, sizeof(buf));
    return buf;
}

uint32_t host(const char* dotted) {
    zrsockaddr_s a = udp(dotted);
    return uint32_t(a.data[2]) << 24 | uint32_t(a.data[3]) << 16 | uint32_t(a.data[4]) << 8 |
           a.data[5];
}

class KTSVCTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zrsockaddr_s own = udp("192.168.1.5:4000");
        ASSERT_EQ(KTSVCTable__new(&table_, self_.b, &own, ZRSOCKADDR_LEN, 0, 0), 0);
    }
    void TearDown() override { KTSVCTable__destroy(table_); }
    Id self_{0x55};
    KTSVCTable* table_ = nullptr;
};

TEST_F(KTSVCTableTest, HandsOutTunnelAddressesAndFindsEntriesBothWays) {
    KTSVCTableEntry e;
    ASSERT_EQ(table_->lookupByNodeID(self_.b, &e), 0);
    EXPECT_EQ(text(e.tunnelAddress), "10.67.101.1");
    EXPECT_EQ(e.expiry, KTSVCTABLE_PERMANENT);

    zrsockaddr_s a = udp("203.0.113.7:5000");
    ASSERT_EQ(table_->addEntry(Id(1).b, &a, ZRSOCKADDR_LEN, &e), 0);
    EXPECT_EQ(text(e.tunnelAddress), "10.67.101.2");
    EXPECT_EQ(e.expiry, KTSVCTABLE_DUE);
    // Two nodes may share one UDP address, so entries are told apart by id and tunnel address, not
    // by where they send from.
    ASSERT_EQ(table_->addEntry(Id(2).b, &a, ZRSOCKADDR_LEN, &e), 0);
    EXPECT_EQ(text(e.tunnelAddress), "10.67.101.3");

    ASSERT_EQ(table_->lookupByAddress(host("10.67.101.3"), &e), 0);
    EXPECT_EQ(memcmp(e.nodeId, Id(2).b, 16), 0);
    EXPECT_EQ(text(e.udpAddress), "203.0.113.7:5000");

    qbtest::LogCapture log(ZRLOG_VERBOSE3);
    EXPECT_EQ(table_->lookupByAddress(host("10.67.102.5"), &e), ZR_ENOENT);
    EXPECT_TRUE(log.saw("IP Not in our Network: 0xa436605")) << log.text();
    EXPECT_EQ(table_->lookupByAddress(host("10.67.101.77"), &e), ZR_ENOENT);
    EXPECT_TRUE(log.saw("IP Not in our table: 0xa43654d")) << log.text();

    zrsockaddr_s moved = udp("203.0.113.9:6000");
    ASSERT_EQ(table_->setAddress(Id(2).b, &moved, ZRSOCKADDR_LEN), 0);
    ASSERT_EQ(table_->lookupByNodeID(Id(2).b, &e), 0);
    EXPECT_EQ(text(e.udpAddress), "203.0.113.9:6000");
    // A known id is refused even with a different address; moving a node goes through setAddress.
    // The null last argument shows that the caller need not take a copy of the entry.
    EXPECT_EQ(table_->addEntry(Id(2).b, &a, ZRSOCKADDR_LEN, nullptr), ZR_EEXIST);
    EXPECT_EQ(table_->removeEntry(Id(2).b), 0);
    EXPECT_EQ(table_->removeEntry(Id(2).b), ZR_ENOENT);
}

TEST_F(KTSVCTableTest, AddressesWrapSkipTakenOnesAndRunOut) {
    zrsockaddr_s a = udp("203.0.113.7:5000");
    KTSVCTableEntry e;
    std::vector<std::string> given;
    // 253 nodes fill .2 to .254, as .1 belongs to the table itself. Counting starts at 1 because
    // an id of all zeros would be the service's.
    for (int i = 1; i <= 253; i++) {
        Id id(0);
        id.b[0] = uint8_t(i);
        id.b[1] = uint8_t(i >> 8);
        ASSERT_EQ(table_->addEntry(id.b, &a, ZRSOCKADDR_LEN, &e), 0) << i;
        given.push_back(text(e.tunnelAddress));
    }
    EXPECT_EQ(given.front(), "10.67.101.2");
    EXPECT_EQ(given.back(), "10.67.101.254");  // .255 is the broadcast address
    // Every usable address is taken: the budget runs out.
    Id more(0xEE);
    EXPECT_EQ(table_->addEntry(more.b, &a, ZRSOCKADDR_LEN, &e), ZR_ENOSPC);
    // A freed address is found again once the counter comes round.
    Id first(0);
    first.b[0] = 1;
    ASSERT_EQ(table_->removeEntry(first.b), 0);
    int rc = ZR_ENOSPC;
    // One call examines a limited number of candidates, so it can report ZR_ENOSPC although .2 is
    // free. Repeated calls carry the search on from where the counter stopped; 40 is the upper
    // limit for reaching .2.
    for (int tries = 0; tries < 40 && rc == ZR_ENOSPC; tries++) {
        rc = table_->addEntry(more.b, &a, ZRSOCKADDR_LEN, &e);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(text(e.tunnelAddress), "10.67.101.2");
}

TEST_F(KTSVCTableTest, ExpiryRemovesDueEntriesAndHandsThemOver) {
    zrsockaddr_s a = udp("203.0.113.7:5000");
    zrsockaddr_s service = udp("198.51.100.1:7000");
    // This also creates the entry under the all-zero id that is looked up after the expiry.
    ASSERT_EQ(table_->setServiceAddress(&service, ZRSOCKADDR_LEN), 0);
    ASSERT_EQ(table_->addEntry(Id(1).b, &a, ZRSOCKADDR_LEN, nullptr), 0);  // expiry 0
    ASSERT_EQ(table_->addEntry(Id(2).b, &a, ZRSOCKADDR_LEN, nullptr), 0);
    // The TTL is in milliseconds, so this entry has an hour left and survives the expiry below.
    ASSERT_EQ(table_->setTTL(Id(2).b, 3600 * 1000), 0);

    std::vector<std::string> expired;
    // The lambda captures nothing so that it can convert to a plain function pointer; the result
    // vector travels through the data argument instead.
    auto collect = [](const KTSVCTableEntry* e, void* data) {
        char id[32];
        zrbase32__encode(e->nodeId, 16, id, sizeof(id));
        static_cast<std::vector<std::string>*>(data)->push_back(id);
    };
    qbtest::LogCapture log(ZRLOG_INFO);
    ASSERT_EQ(table_->expire(collect, &expired), 0);
    ASSERT_EQ(expired.size(), 1u);
    char one[32];
    zrbase32__encode(Id(1).b, 16, one, sizeof(one));
    EXPECT_EQ(expired[0], one);
    // The number after "<" depends on the clock, so the match stops just before it. The 0 is the
    // entry's unset expiry.
    EXPECT_NE(log.text().find(std::string("   ++ Expiring TTL: [") + one + "] 0 < "),
              std::string::npos);
    KTSVCTableEntry e;
    EXPECT_EQ(table_->lookupByNodeID(Id(1).b, &e), ZR_ENOENT);
    EXPECT_EQ(table_->lookupByNodeID(Id(2).b, &e), 0);
    EXPECT_EQ(table_->lookupByNodeID(Id(0).b, &e), 0);  // the service's entry never expires
    EXPECT_EQ(e.expiry, KTSVCTABLE_PERMANENT);
    EXPECT_EQ(table_->lookupByNodeID(self_.b, &e), 0);
}

TEST_F(KTSVCTableTest, OnlyTheServiceAndKnownSendersAreBelieved) {
    zrsockaddr_s service = udp("198.51.100.1:7000");
    zrsockaddr_s peer = udp("203.0.113.7:5000");
    zrsockaddr_s stranger = udp("203.0.113.66:5000");
    EXPECT_FALSE(table_->isFromService(&service, ZRSOCKADDR_LEN));  // no check-in yet
    ASSERT_EQ(table_->setServiceAddress(&service, ZRSOCKADDR_LEN), 0);
    ASSERT_EQ(table_->addEntry(Id(1).b, &peer, ZRSOCKADDR_LEN, nullptr), 0);

    EXPECT_TRUE(table_->isFromService(&service, ZRSOCKADDR_LEN));
    zrsockaddr_s otherPort = udp("198.51.100.1:7001");
    // The port counts as well as the host: the service's host on 7001 is not the service.
    EXPECT_FALSE(table_->isFromService(&otherPort, ZRSOCKADDR_LEN));
    EXPECT_FALSE(table_->isFromService(&peer, ZRSOCKADDR_LEN));

    // Acceptance needs three things together: a sender id in the table, this node as destination,
    // and a source that is either the sender's recorded address or the service. Each rejected row
    // breaks one of them.
    struct Row {
        const char* what;
        uint8_t sender, destination;
        const zrsockaddr_s* from;
        bool accepted;
    } rows[] = {
        {"known peer from its address", 1, 0x55, &peer, true},
        {"known peer relayed by the service", 1, 0x55, &service, true},
        {"known id from a stranger", 1, 0x55, &stranger, false},
        {"unknown id", 9, 0x55, &peer, false},
        {"meant for another node", 1, 0x66, &peer, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(table_->acceptsTunnelData(Id(row.sender).b, Id(row.destination).b, row.from,
                                            ZRSOCKADDR_LEN),
                  row.accepted);
    }

    // Announcements cannot take over the service's or the own entry.
    EXPECT_EQ(table_->addEntry(Id(0).b, &stranger, ZRSOCKADDR_LEN, nullptr), ZR_EACCES);
    EXPECT_EQ(table_->addEntry(self_.b, &stranger, ZRSOCKADDR_LEN, nullptr), ZR_EACCES);
    EXPECT_EQ(table_->setAddress(Id(0).b, &stranger, ZRSOCKADDR_LEN), ZR_EACCES);
    EXPECT_EQ(table_->setAddress(self_.b, &stranger, ZRSOCKADDR_LEN), ZR_EACCES);
    EXPECT_EQ(table_->setTTL(Id(0).b, 1), ZR_EACCES);
    EXPECT_EQ(table_->removeEntry(self_.b), ZR_EACCES);
    // The refused calls must also have left the service's address untouched, not just returned an
    // error.
    EXPECT_TRUE(table_->isFromService(&service, ZRSOCKADDR_LEN));
}

// Lookups hand out copies: removals and expiry on other threads cannot pull an entry away from
// under a reader (run under the address sanitizer). Every answer is either "absent" or the whole
// entry as it was announced, and the table ends as the writer's last step left it.
TEST_F(KTSVCTableTest, LookupsStaySoundWhileOtherThreadsChangeTheTable) {
    zrsockaddr_s a = udp("203.0.113.7:5000");
    std::thread writer([&] {
        // A new entry is due at once, so the expire call in the same round removes it. The reader
        // thus sees the entry come and go, and the last round ends with it absent.
        for (int round = 0; round < 300; round++) {
            table_->addEntry(Id(1).b, &a, ZRSOCKADDR_LEN, nullptr);
            table_->expire(nullptr, nullptr);
        }
    });
    // The first bad answer is recorded and ends the loop instead of asserting there: leaving the
    // test before join() would destroy a running thread object and terminate the program.
    std::string torn;
    for (int i = 0; i < 3000 && torn.empty(); i++) {
        KTSVCTableEntry e;
        const int rc = table_->lookupByNodeID(Id(1).b, &e);
        if (rc == ZR_ENOENT) continue;
        const std::string tunnel = rc == 0 ? text(e.tunnelAddress) : "";
        // The tunnel address changes from round to round as the counter advances, so only its
        // network prefix is checked, and that it is not the table's own .1.
        if (rc != 0 || memcmp(e.nodeId, Id(1).b, 16) != 0 ||
            text(e.udpAddress) != "203.0.113.7:5000" || e.expiry != KTSVCTABLE_DUE ||
            tunnel.rfind("10.67.101.", 0) != 0 || tunnel == "10.67.101.1") {
            torn =
                "lookup " + std::to_string(i) + ": rc " + std::to_string(rc) + ", tunnel " + tunnel;
        }
    }
    writer.join();
    EXPECT_EQ(torn, "");
    KTSVCTableEntry e;
    EXPECT_EQ(table_->lookupByNodeID(Id(1).b, &e), ZR_ENOENT) << "the last expiry removed it";
    ASSERT_EQ(table_->lookupByNodeID(self_.b, &e), 0);
    EXPECT_EQ(text(e.tunnelAddress), "10.67.101.1");
    EXPECT_EQ(e.expiry, KTSVCTABLE_PERMANENT);
}

TEST_F(KTSVCTableTest, DiagnosticsRowsAndRemoveRequests) {
    zrsockaddr_s a = udp("203.0.113.7:5000");
    ASSERT_EQ(table_->addEntry(Id(1).b, &a, ZRSOCKADDR_LEN, nullptr), 0);
    ASSERT_EQ(table_->addEntry(Id(2).b, &a, ZRSOCKADDR_LEN, nullptr), 0);
    ASSERT_EQ(table_->setTTL(Id(2).b, 3600 * 1000), 0);
    // The stream starts at 1024 bytes and may grow, so a longer page is not cut off.
    KTMemStream page(
        KTMEMSTREAM_WRITE | KTMEMSTREAM_GROWABLE | KTMEMSTREAM_OWNBUFFER | KTMEMSTREAM_ALLOCATE,
        nullptr, 1024, nullptr);
    ASSERT_EQ(table_->writeDiagTable(&page, "SVCTable"), 0);
    void* buffer = nullptr;
    int length = 0;
    page.getBuffer(&buffer, &length);
    std::string html(static_cast<char*>(buffer), size_t(length));
    char one[32];
    zrbase32__encode(Id(1).b, 16, one, sizeof(one));
    EXPECT_NE(html.find("Service Remote Table"), std::string::npos);
    // The permanent row closes right after its expiry cell, without the remove link that the other
    // rows carry.
    EXPECT_NE(html.find("<td align=\"center\">10.67.101.1</td><td align=\"center\">192.168.1.5:4000"
                        "</td><td align=\"center\">PERMANENT</td></tr>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(std::string("EXPIRED<span style=\"color:#999999;font-family:monospace;"
                                    "white-space: nowrap\"><a href=\"/wvdiag/SVCTable/"
                                    "RemoveEntry?deviceid=") +
                        one + "\">(remove)</a></span></td></tr>"),
              std::string::npos)
        << html;
    // The entry with an hour left shows its time in milliseconds, followed by a remove link; the
    // exact number varies, so only its surroundings are matched.
    EXPECT_NE(html.find(" ms<span"), std::string::npos);

    // The result tells whether the path was a remove request, not whether something was removed:
    // the plain page gives 0, and an undecodable id gives 1 while leaving the entries alone.
    EXPECT_EQ(table_->applyDiagRequest("/wvdiag/SVCTable"), 0);
    EXPECT_EQ(table_->applyDiagRequest("/wvdiag/SVCTable/RemoveEntry?deviceid=NOTBASE32!"), 1);
    KTSVCTableEntry e;
    EXPECT_EQ(table_->lookupByNodeID(Id(1).b, &e), 0);
    std::string remove = std::string("/wvdiag/SVCTable/RemoveEntry?deviceid=") + one;
    EXPECT_EQ(table_->applyDiagRequest(remove.c_str()), 1);
    EXPECT_EQ(table_->lookupByNodeID(Id(1).b, &e), ZR_ENOENT);

    // The alternative name is chosen when the given host is the table's own address, 10.67.101.1.
    // Another address, null or a host name gets the ordinary one.
    EXPECT_STREQ(KTSVCTable__diagPageName("10.67.101.1", KTSVCTABLE_DEFAULT_ADDRESS),
                 "SVCTableAlt");
    EXPECT_STREQ(KTSVCTable__diagPageName("10.67.101.9", KTSVCTABLE_DEFAULT_ADDRESS), "SVCTable");
    EXPECT_STREQ(KTSVCTable__diagPageName(nullptr, KTSVCTABLE_DEFAULT_ADDRESS), "SVCTable");
    EXPECT_STREQ(KTSVCTable__diagPageName("host.example", KTSVCTABLE_DEFAULT_ADDRESS), "SVCTable");
}

TEST_F(KTSVCTableTest, ThePageShowsTheTableAndRemovesOnlyByPost) {
    nettest::Server server(nullptr, "/");
    KTDiagSettings settings;
    settings.diagauth = "c3ZjOnRhYmxl";
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &settings, nullptr), 0);
    const std::string auth = "Authorization: Basic c3ZjOnRhYmxl";
    zrsockaddr_s a = udp("203.0.113.7:5000");
    ASSERT_EQ(table_->addEntry(Id(1).b, &a, ZRSOCKADDR_LEN, nullptr), 0);
    ASSERT_EQ(table_->showDiagPage("10.67.101.9"), 0);
    // Null also maps to the name SVCTable, so this second registration collides with the page just
    // shown.
    EXPECT_EQ(table_->showDiagPage(nullptr), ZR_EEXIST);

    nettest::HttpReply page = nettest::httpExchange(server.port, "GET", "/wvdiag/SVCTable", {auth});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Service Remote Table"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("203.0.113.7:5000"), std::string::npos);

    char one[32];
    zrbase32__encode(Id(1).b, 16, one, sizeof(one));
    std::string remove = std::string("/wvdiag/SVCTable/RemoveEntry?deviceid=") + one;
    KTSVCTableEntry e;
    // Removal changes state, so GET is answered with 405 and the entry stays. The same URL sent as
    // POST removes it and redirects to the table page.
    EXPECT_EQ(nettest::httpExchange(server.port, "GET", remove, {auth}).status, 405);
    ASSERT_EQ(table_->lookupByNodeID(Id(1).b, &e), 0) << "a link changes nothing";
    nettest::HttpReply removed = nettest::httpExchange(server.port, "POST", remove, {auth});
    EXPECT_EQ(removed.status, 302);
    EXPECT_TRUE(removed.hasHeader("Location: /wvdiag/SVCTable\r\n")) << removed.head;
    EXPECT_EQ(table_->lookupByNodeID(Id(1).b, &e), ZR_ENOENT);

    // The destroyed table takes its page with it.
    KTSVCTable__destroy(table_);
    // Cleared so that TearDown does not destroy the same table a second time.
    table_ = nullptr;
    page = nettest::httpExchange(server.port, "GET", "/wvdiag/SVCTable", {auth});
    // The server is still running here, so the request gets an answer; what matters is that the
    // table's content is gone from it, whatever the status.
    EXPECT_EQ(page.body.find("Service Remote Table"), std::string::npos) << page.body;
    KTDiag__shutdown(server.http);
}

}  // namespace
