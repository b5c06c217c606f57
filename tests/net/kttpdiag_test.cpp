/*
 * Checks the thread pool's diagnostic page in its plain, in-use and queued views, fetched over
 * HTTP. A one-thread pool is brought to a known state: one item signals that it has started and
 * then holds the thread, so items added after it stay queued while the pages are read. The fixture
 * binds the diagnostic pages to its own HTTP server before the test and shuts them down after it.
 */
#include "net/kttpdiag.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "net/ktdiag.h"
#include "runtime/zrthreadpool.h"
#include "tests/net/http_exchange.h"

namespace {

const std::string kTpAuth = "Authorization: Basic dHA6ZGlhZw==";

// Shared with the pool thread: g_started tells the test that the item runs, g_release lets it end.
// A promise can be fulfilled only once, so the test assigns both anew before queueing the item.
std::promise<void> g_started;
std::shared_future<void> g_release;

int blockingItem(void*) {
    // Set before the start is signalled, so the in-use page fetched afterwards already finds the
    // text.
    zrtp__setActivity("held <item>");
    g_started.set_value();
    g_release.wait();
    return 0;
}
int quickItem(void*) {
    return 0;
}

class PoolPage : public ::testing::Test {
  protected:
    void SetUp() override {
        KTDiagSettings s;
        s.diagauth = "dHA6ZGlhZw==";
        ASSERT_EQ(KTDiag__bindHTTPServer(server_.http, "/wvdiag/", &s, nullptr), 0);
    }
    void TearDown() override { KTDiag__shutdown(server_.http); }
    std::string page(const std::string& p) {
        return nettest::httpExchange(server_.port, "GET", "/wvdiag/" + p, {kTpAuth}).body;
    }
    nettest::Server server_{nullptr, "/"};
};

TEST_F(PoolPage, StateRunningAndQueuedItems) {
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "TPQ", 1, 10), 0);
    KTRef<IKTDiagWebUI> tp;
    ASSERT_EQ(KTTPDiag__new(tp.put(), pool, "Threadpool"), 0);
    ASSERT_EQ(KTDiag__registerWebUI(tp.get()), 0);

    std::string empty = page("Threadpool?action=showqueued");
    EXPECT_NE(empty.find("Queued Work Items"), std::string::npos);
    EXPECT_NE(empty.find("<b>Thread Name</b>"), std::string::npos);
    EXPECT_EQ(empty.find("<td bgcolor=\"#ffffff\">"), std::string::npos);  // header row only

    g_started = std::promise<void>();
    std::promise<void> release;
    g_release = release.get_future().share();
    ASSERT_EQ(zrtp__dowork(pool, blockingItem, nullptr), 0);
    // Without this wait the held item could still be queued, and the page might count 3 items
    // instead of 2.
    g_started.get_future().wait();
    ASSERT_EQ(zrtp__dowork(pool, quickItem, nullptr), 0);
    ASSERT_EQ(zrtp__dowork(pool, quickItem, nullptr), 0);

    std::string state = page("Threadpool");
    for (const char* expected :
         {"Current State", "Num Threads",
          "Curr Queue</th><td valign=\"top\" bgcolor=\"#ffffff\">2<",
          "Max Queue</th><td valign=\"top\" bgcolor=\"#ffffff\">10<",
          "?action=showinuse\">Show Inuse Threads", "?action=showqueued\">Show Queued Work Items"})
        EXPECT_NE(state.find(expected), std::string::npos) << expected;
    std::string inuse = page("Threadpool?action=showinuse");
    EXPECT_NE(inuse.find("TPQ00"), std::string::npos);
    EXPECT_NE(inuse.find("held &lt;item&gt; @ 0x"), std::string::npos);
    std::string queued = page("Threadpool?action=showqueued");
    // The two quick items give one row each; the held one has already left the queue.
    size_t rows = 0;
    for (size_t at = queued.find("<tr><td bgcolor"); at != std::string::npos;
         at = queued.find("<tr><td bgcolor", at + 1))
        ++rows;
    EXPECT_EQ(rows, 2u);

    // The pool stops while the page is registered: the page still renders from its own
    // reference, and the pool goes with the page.
    release.set_value();
    zrtp__shutdown(pool, 1);
    EXPECT_NE(page("Threadpool").find("Num Idle"), std::string::npos);
    EXPECT_EQ(KTDiag__unregisterWebUI(tp.get()), 0);
}

}  // namespace
