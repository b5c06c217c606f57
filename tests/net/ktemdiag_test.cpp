/*
 * A diagnostics page for the server's own event loop is registered on a site bound to that server,
 * fetched over HTTP and searched for its event table. A timer with markup in its name and an open
 * client connection are put in place first, so that the table has both to show.
 */
#include "net/ktemdiag.h"

#include <gtest/gtest.h>

#include <string>

#include "net/ktdiag.h"
#include "tests/net/http_exchange.h"

namespace {

TEST(EventManagerPage, ListsTheListenerAndTimerEventsWithTheirFlags) {
    nettest::Server server(nullptr, "/");
    KTDiagSettings s;
    s.diagauth = "ZW06ZGlhZw==";
    ASSERT_EQ(KTDiag__bindHTTPServer(server.http, "/wvdiag/", &s, nullptr), 0);
    zrevent_s* timer = nullptr;
    ASSERT_EQ(
        zrem__newEvent(
            server.loop_.em, &timer, "T<imer>", ZREVENT_TYPE_TIMER, ZREVENT_TIME, 60000,
            ZRSOCKET_INVALID, [](zrevent_s*, int, uint32_t, int, void*) { return 0; }, nullptr),
        0);
    KTRef<IKTDiagWebUI> em;
    ASSERT_EQ(KTEMDiag__new(em.put(), server.loop_.em, "EM-MAIN"), 0);
    ASSERT_EQ(KTDiag__registerWebUI(em.get()), 0);

    // A kept-alive connection, so that its client event is in the table too.
    int idle = nettest::connectTo(server.port);
    auto r = nettest::httpExchange(server.port, "GET", "/wvdiag/EM-MAIN",
                                   {"Authorization: Basic ZW06ZGlhZw=="});
    EXPECT_EQ(r.status, 200);
    for (const char* expected :
         {"In Dispatch?", "Max Events:", "Empty:", "Pending Add:", "Pending Cleanup:",
          "<b>Max Latency</b>", "TCP-S: ", "S(0x", "T&lt;imer&gt;", ">TIME<", "60000 ("})
        EXPECT_NE(r.body.find(expected), std::string::npos) << expected;
    EXPECT_EQ(r.body.find("T<imer>"), std::string::npos);
    // Closed only after the page was fetched, since its event would otherwise leave the table.
    close(idle);

    // The event is taken out of the loop before the test drops its own reference.
    zrem__removeEvent(timer, ZREVENT_REMOVE_WAIT);
    zrevent__dnref(timer);
    KTDiag__shutdown(server.http);
}

}  // namespace
