/*
 * Drives the event bus from subscription to delivery and checks who is called, on which thread, in
 * what order and with which references held. Sinks write a line for each event into one global
 * journal, which the tests compare with the expected lines. Queued events are delivered on a
 * thread named "EVT", so a test first posts a fence event and waits for it before it reads the
 * journal. The fixture starts a bus and subscribes the fence before each test, and shuts the bus
 * down after it.
 */
#include "core/ktevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrlog.h"
#include "runtime/zrthread.h"
#include "tests/support/logcapture.h"

namespace {

// Everything the sinks saw, in the order they saw it.
struct Journal {
    // Guards `lines`, which the posting thread and "EVT" both append to; code that reads `lines`
    // directly has to hold it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;

    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
        cv.notify_all();
    }
    // Searches the whole journal, so a line added before the call counts too. Gives up after 20
    // seconds with false, which keeps a lost event from hanging the test.
    bool waitFor(const std::string& line) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& l : lines)
                if (l == line) return true;
            return false;
        });
    }
    // Moving the vector out leaves the journal empty, so each call returns just what came in since
    // the one before.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        return std::move(lines);
    }
};
Journal journal;

std::string threadName() {
    return zrthread__getName(zrthread__self());
}

// Writes "<name>:<domain>[:<value>]" and, with `withThread`, "@<thread>".
class Sink : public KTObjImpl<IKTEventSink> {
  public:
    explicit Sink(std::string name, bool withThread = false)
        : name_(std::move(name)), withThread_(withThread) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTEventSink*>(this), out);
        return ZR_ENOENT;
    }
    // The hook runs before the line is added, so whatever a hook writes to the journal stands
    // ahead of the sink's own line. A value that does not answer to IKTStr, or is null, adds no
    // ":<value>" part.
    int onEvent(unsigned, IKTStr* domain, IKTObj* value, IKTObj*) override {
        std::string line = name_ + ":" + (domain ? domain->getString() : "(null)");
        KTRef<IKTStr> str;
        if (str.query(value, KTTYPE_IID_IKTSTR) == 0) line += std::string(":") + str->getString();
        if (withThread_) line += "@" + threadName();
        if (hook) hook();
        journal.add(line);
        return 0;
    }
    // Runs on whichever thread delivers the event. It must be set before the sink is subscribed,
    // as nothing guards it.
    std::function<void()> hook;

  private:
    std::string name_;
    bool withThread_;
};

// A gate a sink waits at on "EVT" until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // The predicate covers a gate opened before the wait starts, and once open the gate stays open
    // for later callers.
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

static KTStrStatic fenceTopic("test.fence");

class KTEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The journal is global, so lines left by an earlier test are thrown away first.
        journal.take();
        ASSERT_EQ(KTEvent__init(), 0);
        ASSERT_EQ(KTEvent__init(), 0);  // a second init changes nothing
        fence_ = KTRef<Sink>(new Sink("fence"));
        ASSERT_EQ(KTEvent__subscribe(&fenceTopic, fence_.get(), 0), 0);
    }
    void TearDown() override { KTEvent__shutdown(); }

    // Returns once "EVT" has delivered everything posted before.
    void drain() {
        // The fence goes last in the queued list, so that every subscriber is done with the
        // fence event itself once the fence sees it.
        KTEvent__unsubscribeAll(fence_.get());
        // The assertion macros return from the function they stand in, which must be void; that is
        // why drain() returns nothing and drained() wraps it.
        ASSERT_EQ(KTEvent__subscribe(&fenceTopic, fence_.get(), 0), 0);
        int rc;
        while ((rc = KTEvent__post(0, &fenceTopic, nullptr, nullptr)) == ZR_EUNSPEC) {
            std::this_thread::yield();  // a full queue is being emptied
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(journal.waitFor("fence:test.fence"));
        // waitFor() looks at old lines too, so a fence line left here would let the next drain()
        // return before its own fence event had arrived.
        std::lock_guard<std::mutex> lock(journal.m);
        std::erase(journal.lines, "fence:test.fence");
    }
    std::vector<std::string> drained() {
        drain();
        return journal.take();
    }

    KTRef<Sink> fence_;
};

}  // namespace

TEST(KTEventDomain, MatchesEqualOrDottedPrefixOnly) {
    struct Case {
        const char* subscribed;
        const char* domain;
        bool match;
    };
    // A prefix counts only where the domain ends or goes on with a dot: "ktcore.status" is
    // followed by 'x' in "ktcore.statusx" and so fails. A null subscription takes everything,
    // while a null domain is matched by a null subscription alone.
    const Case cases[] = {
        {"ktcore", "ktcore", true},
        {"ktcore", "ktcore.status.change", true},
        {"ktcore.status", "ktcore.status.change", true},
        {"ktcore.status", "ktcore.statusx", false},
        {"ktcore.status", "ktcore.stat", false},
        {"ktcore.status.change", "ktcore", false},
        {"ktcore", "ktcorex.status", false},
        {nullptr, "anything", true},
        {nullptr, nullptr, true},
        {"ktcore", nullptr, false},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined, hence the "(null)" text for both sides.
        EXPECT_EQ(KTEvent__domainMatches(c.subscribed, c.domain), c.match)
            << (c.subscribed ? c.subscribed : "(null)") << " / "
            << (c.domain ? c.domain : "(null)");
    }
}

// KTEVENT_SYNC has two meanings here: on a subscription it asks for delivery in the posting
// thread, on a post it sends even those subscribers through the queue.
TEST_F(KTEventTest, SynchronousSubscribersRunInPosterUnlessFlagged) {
    KTRef<Sink> sync(new Sink("sync", true));
    KTRef<Sink> queued(new Sink("queued", true));
    static KTStrStatic ktcore("ktcore");
    static KTStrStatic change("ktcore.status.change");
    ASSERT_EQ(KTEvent__subscribe(&ktcore, sync.get(), KTEVENT_SYNC), 0);
    ASSERT_EQ(KTEvent__subscribe(&ktcore, queued.get(), 0), 0);

    ASSERT_EQ(KTEvent__post(0, &change, nullptr, nullptr), 0);
    {
        // "EVT" may be adding the queued sink's line at this moment, so the lock is needed and the
        // size is checked as at least one, not exactly one.
        std::lock_guard<std::mutex> lock(journal.m);
        ASSERT_GE(journal.lines.size(), 1u);  // already there when post returned
        EXPECT_EQ(journal.lines[0], "sync:ktcore.status.change@" + threadName());
    }
    EXPECT_EQ(drained(), (std::vector<std::string>{"sync:ktcore.status.change@" + threadName(),
                                                   "queued:ktcore.status.change@EVT"}));

    // With the flag on the post, the synchronous sink's line now ends in "@EVT" instead of the
    // test thread's name.
    ASSERT_EQ(KTEvent__post(KTEVENT_SYNC, &change, nullptr, nullptr), 0);
    EXPECT_EQ(drained(), (std::vector<std::string>{"sync:ktcore.status.change@EVT",
                                                   "queued:ktcore.status.change@EVT"}));
}

TEST_F(KTEventTest, OnlySynchronousRecipientsQueueNothingAndSaySo) {
    KTRef<Sink> sync(new Sink("sync"));
    static KTStrStatic domain("ktcore.disk.full");
    KTRef<KTStrHeap> value(new KTStrHeap("disk7"));
    ASSERT_EQ(KTEvent__subscribe(&domain, sync.get(), KTEVENT_SYNC), 0);
    qbtest::LogCapture log(ZRLOG_VERBOSE3);
    EXPECT_EQ(KTEvent__post(0, &domain, value->obj(), nullptr), 0);
    log.stop();
    // No drain is needed before reading: the only matching sink has already run inside the post.
    EXPECT_EQ(journal.take(), std::vector<std::string>{"sync:ktcore.disk.full:disk7"});
    ASSERT_GE(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "KTEVT/18/>>> EVENT-POST Ignoring (no recipients)...\n");
    EXPECT_EQ(log.lines()[1], "KTEVT/18/>>> EVENT-POST     domain: ktcore.disk.full\n");
    EXPECT_EQ(log.lines()[2], "KTEVT/18/>>> EVENT-POST     value: \n");
    // The one reference left is the test's own.
    EXPECT_EQ(value->TEST_refCount(), 1);  // nothing queued holds it
    EXPECT_EQ(drained(), std::vector<std::string>{});
}

// Events keep their posting order, and within one event the sinks are called in the order they
// subscribed, so the lines run a:0, b:0, a:1, b:1 and so on.
TEST_F(KTEventTest, QueuedEventsArriveInPostingThenSubscriptionOrder) {
    KTRef<Sink> a(new Sink("a"));
    KTRef<Sink> b(new Sink("b"));
    static KTStrStatic domain("core.property.changed");
    ASSERT_EQ(KTEvent__subscribe(&domain, a.get(), 0), 0);
    ASSERT_EQ(KTEvent__subscribeAll(b.get(), 0), 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        // The local reference ends with each pass, so a queued event has to hold its value itself
        // until it is delivered.
        KTRef<KTStrHeap> value(new KTStrHeap(std::to_string(i).c_str()));
        // These posts are not retried when refused, so their number has to stay within
        // KTEVENT_QUEUE_SIZE however slowly "EVT" runs.
        ASSERT_EQ(KTEvent__post(0, &domain, value->obj(), nullptr), 0);
        expected.push_back("a:core.property.changed:" + std::to_string(i));
        expected.push_back("b:core.property.changed:" + std::to_string(i));
    }
    expected.push_back("b:test.fence");  // b listens to every domain
    auto lines = drained();
    EXPECT_EQ(lines, expected);
}

// Both topics are prefixes of the posted domain. Each subscription is delivered on its own, with
// no merging by sink.
TEST_F(KTEventTest, SinkSubscribedTwiceReceivesTwice) {
    KTRef<Sink> sink(new Sink("s"));
    static KTStrStatic ktcore("ktcore");
    static KTStrStatic status("ktcore.status");
    ASSERT_EQ(KTEvent__subscribe(&ktcore, sink.get(), 0), 0);
    ASSERT_EQ(KTEvent__subscribe(&status, sink.get(), 0), 0);
    static KTStrStatic change("ktcore.status.change");
    ASSERT_EQ(KTEvent__post(0, &change, nullptr, nullptr), 0);
    EXPECT_EQ(drained(),
              (std::vector<std::string>{"s:ktcore.status.change", "s:ktcore.status.change"}));
}

TEST_F(KTEventTest, FullQueueRefusesThe129thEvent) {
    Gate gate;
    KTRef<Sink> slow(new Sink("slow"));
    std::atomic<bool> first{true};
    slow->hook = [&] {
        // exchange() returns true for the first call alone, so that one blocks "EVT" and the later
        // deliveries pass straight through.
        if (!first.exchange(false)) return;
        journal.add("entered");
        gate.wait();
    };
    static KTStrStatic domain("ktcore.registered");
    ASSERT_EQ(KTEvent__subscribe(&domain, slow.get(), 0), 0);
    // This event carries no value, which keeps it out of the reference count checked below.
    ASSERT_EQ(KTEvent__post(0, &domain, nullptr, nullptr), 0);
    ASSERT_TRUE(journal.waitFor("entered"));  // "EVT" holds the first event
    KTRef<KTStrHeap> value(new KTStrHeap("v"));
    // The event being delivered no longer takes up a place, so a full KTEVENT_QUEUE_SIZE more fit
    // behind it.
    for (int i = 0; i < KTEVENT_QUEUE_SIZE; ++i)
        ASSERT_EQ(KTEvent__post(0, &domain, value->obj(), nullptr), 0) << i;
    qbtest::LogCapture log(ZRLOG_WARNING);
    EXPECT_EQ(KTEvent__post(0, &domain, value->obj(), nullptr), ZR_EUNSPEC);
    log.stop();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"KTEVENT/2/--- EVENT QUEUE OVERFLOW! ---\n"});
    EXPECT_EQ(value->TEST_refCount(), 1 + KTEVENT_QUEUE_SIZE);  // the refused one holds nothing
    gate.release();
    // The fence may itself be refused while the queue is still full, which drain() answers by
    // trying again. Once it arrives, the events before it have given up their values.
    drain();
    EXPECT_EQ(value->TEST_refCount(), 1);
}

TEST_F(KTEventTest, UnsubscribeRemovesByTextAndDropsReferences) {
    KTRef<Sink> sink(new Sink("s"));
    static KTStrStatic ktcore("ktcore");
    static KTStrStatic vfs("vfs");
    ASSERT_EQ(KTEvent__subscribe(&ktcore, sink.get(), 0), 0);
    ASSERT_EQ(KTEvent__subscribe(&vfs, sink.get(), KTEVENT_SYNC), 0);
    ASSERT_EQ(KTEvent__subscribeAll(sink.get(), 0), 0);
    // One reference is the test's, and each of the three subscriptions holds another.
    EXPECT_EQ(sink->TEST_refCount(), 4);

    KTRef<KTStrHeap> sameText(new KTStrHeap("ktcore"));  // another object, same topic
    EXPECT_EQ(KTEvent__unsubscribe(sameText.get(), sink.get()), 0);
    EXPECT_EQ(sink->TEST_refCount(), 3);
    EXPECT_EQ(KTEvent__unsubscribe(sameText.get(), sink.get()), ZR_ENOENT);
    // A null topic removes only the subscription made by KTEvent__subscribeAll; the one for "vfs"
    // stays, which leaves two references.
    EXPECT_EQ(KTEvent__unsubscribe(nullptr, sink.get()), 0);  // the every-domain one
    EXPECT_EQ(sink->TEST_refCount(), 2);
    static KTStrStatic status("ktcore.status");
    // "vfs" does not match this domain, so silence shows that both the "ktcore" and the
    // every-domain subscription are gone.
    ASSERT_EQ(KTEvent__post(0, &status, nullptr, nullptr), 0);
    EXPECT_EQ(drained(), std::vector<std::string>{});

    static KTStrStatic file("vfs.file.created");
    ASSERT_EQ(KTEvent__post(0, &file, nullptr, nullptr), 0);
    EXPECT_EQ(drained(), std::vector<std::string>{"s:vfs.file.created"});
    EXPECT_EQ(KTEvent__unsubscribeAll(sink.get()), 0);
    EXPECT_EQ(KTEvent__unsubscribeAll(sink.get()), ZR_ENOENT);
    EXPECT_EQ(sink->TEST_refCount(), 1);
    ASSERT_EQ(KTEvent__post(0, &file, nullptr, nullptr), 0);
    EXPECT_EQ(drained(), std::vector<std::string>{});
}

TEST_F(KTEventTest, UnsubscribeWaitsForTheRunningDelivery) {
    Gate gate;
    KTRef<Sink> slow(new Sink("slow"));
    slow->hook = [&] {
        journal.add("entered");
        gate.wait();
        journal.add("leaving");
    };
    static KTStrStatic domain("ktcore");
    ASSERT_EQ(KTEvent__subscribe(&domain, slow.get(), 0), 0);
    ASSERT_EQ(KTEvent__post(0, &domain, nullptr, nullptr), 0);
    ASSERT_TRUE(journal.waitFor("entered"));
    // The call needs a thread of its own: it blocks until the sink returns, and the sink waits for
    // the gate that this thread opens.
    std::thread leaver([&] {
        EXPECT_EQ(KTEvent__unsubscribeAll(slow.get()), 0);
        journal.add("unsubscribed");
    });
    // Gives the leaver time to reach the call while the sink is still held. An unsubscribe that
    // did not wait would then write "unsubscribed" ahead of "leaving"; one that waits gives the
    // expected order even if the leaver starts late.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
    leaver.join();
    auto lines = drained();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"entered", "leaving", "slow:ktcore", "unsubscribed"}));
}

// Covers both delivery paths. Unsubscribing from inside a delivery must not wait for that same
// delivery, or the calling thread would block on itself.
TEST_F(KTEventTest, SinkMayUnsubscribeItselfWhileCalled) {
    for (unsigned flags : {0u, unsigned(KTEVENT_SYNC)}) {
        KTRef<Sink> once(new Sink("once"));
        Sink* raw = once.get();
        // The hook captures a bare pointer because a KTRef stored in the sink would make the sink
        // hold itself, and the count of 1 below would never be reached.
        once->hook = [raw] { KTEvent__unsubscribeAll(raw); };
        static KTStrStatic domain("ktcore");
        ASSERT_EQ(KTEvent__subscribe(&domain, once.get(), flags), 0);
        ASSERT_EQ(KTEvent__post(0, &domain, nullptr, nullptr), 0);
        // The second event finds no subscriber, even if it was queued before the first one was
        // delivered.
        ASSERT_EQ(KTEvent__post(0, &domain, nullptr, nullptr), 0);
        EXPECT_EQ(drained(), std::vector<std::string>{"once:ktcore"}) << flags;
        EXPECT_EQ(once->TEST_refCount(), 1);
    }
}

TEST_F(KTEventTest, ShutdownDropsSubscriptionsAndLaterCallsAreBadState) {
    KTRef<Sink> sink(new Sink("s"));
    static KTStrStatic domain("ktcore");
    ASSERT_EQ(KTEvent__subscribe(&domain, sink.get(), KTEVENT_SYNC), 0);
    EXPECT_EQ(sink->TEST_refCount(), 2);
    qbtest::LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(KTEvent__shutdown(), 0);
    log.stop();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"KTEVT/8/>>> Telling thread to shutdown...\n",
                                        "KTEVT/8/>>> Waiting for thread to shutdown...\n",
                                        "KTEVT/8/>>> Thread fully shutdown\n"}));
    EXPECT_EQ(sink->TEST_refCount(), 1);
    // The fixture's fence loses its subscription as well, which leaves only the reference in
    // `fence_`.
    EXPECT_EQ(fence_->TEST_refCount(), 1);
    EXPECT_EQ(KTEvent__subscribe(&domain, sink.get(), 0), ZR_EBADSTATE);
    EXPECT_EQ(KTEvent__subscribeAll(sink.get(), 0), ZR_EBADSTATE);
    EXPECT_EQ(KTEvent__unsubscribe(&domain, sink.get()), ZR_EBADSTATE);
    EXPECT_EQ(KTEvent__unsubscribeAll(sink.get()), ZR_EBADSTATE);
    EXPECT_EQ(KTEvent__post(0, &domain, nullptr, nullptr), ZR_EBADSTATE);
    EXPECT_EQ(KTEvent__shutdown(), ZR_EBADSTATE);
    // Also gives TearDown() a running bus to shut down.
    EXPECT_EQ(KTEvent__init(), 0);  // a new bus may be made
}
