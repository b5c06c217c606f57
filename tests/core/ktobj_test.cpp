/*
 * Exercises the reference count behind the interface objects and the KTRef holder built on it. A
 * test class with two interface bases counts its live instances in a global, so a test can tell
 * real destruction from a mere decrement. The tests compare the numbers that upref and dnref
 * return, look at the counted pointers getifc hands out, run several threads against one object,
 * and then follow KTRef through copy, move, query and release. The live count is shared between
 * tests, so a test that leaked an object would upset the ones after it.
 */
#include "core/ktobj.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// Two faces on one count, as every class with several interfaces has them.
class IFront : public IKTObj {
  public:
    virtual int front() = 0;
};
class IBack : public IKTObj {
  public:
    virtual int back() = 0;
};
constexpr unsigned kFrontId = KTTYPE_IID_IKTSTR;
constexpr unsigned kBackId = KTTYPE_IID_IKTRPCARGUMENTVALUE;

int liveObjects = 0;

class TwoFaced : public KTObjImpl<IFront, IBack> {
  public:
    TwoFaced() { ++liveObjects; }
    ~TwoFaced() override { --liveObjects; }
    int front() override { return 1; }
    int back() override { return 2; }
    // The casts are needed because the two interface bases sit at different addresses within the
    // object and a void* cannot be adjusted later. The base id shares a case with the front id, so
    // the object has one identity pointer whichever face is asked.
    int getifc(unsigned iid, void** out) override {
        switch (iid) {
            case KTTYPE_IID_IKTOBJ:
            case kFrontId:
                return KTObj__answer(static_cast<IFront*>(this), out);
            case kBackId:
                return KTObj__answer(static_cast<IBack*>(this), out);
            default:
                return ZR_ENOENT;
        }
    }
};

// An object whose drop to 0 does not free it, so that an extra drop can be watched safely.
class Kept : public KTObjImpl<IFront> {
  public:
    int front() override { return 0; }
    int getifc(unsigned, void**) override { return ZR_ENOENT; }

  protected:
    // The test keeps its Kept on the stack, so reaching 0 must not delete it.
    void destroyAtZero() override {}
};

}  // namespace

TEST(KTObj, BornWithOneReferenceAndFreedAtZero) {
    auto* obj = new TwoFaced;
    EXPECT_EQ(liveObjects, 1);
    EXPECT_EQ(obj->upref(), 2);
    EXPECT_EQ(obj->dnref(), 1);
    EXPECT_EQ(liveObjects, 1);
    EXPECT_EQ(obj->dnref(), 0);
    EXPECT_EQ(liveObjects, 0);
}

TEST(KTObj, EveryFaceAnswersTheSameIdsOnOneCount) {
    auto* obj = new TwoFaced;
    IFront* front = obj;
    void* out = nullptr;
    ASSERT_EQ(front->getifc(kBackId, &out), 0);
    auto* back = static_cast<IBack*>(out);
    EXPECT_EQ(back->back(), 2);
    EXPECT_EQ(obj->TEST_refCount(), 2);

    // The base id on the second face gives the primary face and adds a reference.
    out = nullptr;
    ASSERT_EQ(back->getifc(KTTYPE_IID_IKTOBJ, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(front));
    EXPECT_EQ(static_cast<IFront*>(out)->front(), 1);
    // The count was 3 before this call: one from new and one from each of the two getifc answers.
    EXPECT_EQ(back->upref(), 4);  // both faces report the one count
    EXPECT_EQ(front->dnref(), 3);
    EXPECT_EQ(back->dnref(), 2);
    EXPECT_EQ(static_cast<IFront*>(out)->dnref(), 1);
    // The last drop goes through the second face and still has to destroy the whole object.
    EXPECT_EQ(back->dnref(), 0);
    EXPECT_EQ(liveObjects, 0);
}

TEST(KTObj, UnknownFaceAnswersNoEntryAndLeavesOutAlone) {
    KTRef<TwoFaced> obj(new TwoFaced);
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(obj->getifc(KTTYPE_IID_IKTMAP, &out), ZR_ENOENT);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(obj->TEST_refCount(), 1);
}

TEST(KTObj, DropPastZeroIsReportedLoudly) {
    Kept kept;
    qbtest::LogCapture log(ZRLOG_ERROR);
    EXPECT_EQ(kept.dnref(), 0);
    EXPECT_TRUE(log.lines().empty());
#ifdef NDEBUG
    EXPECT_EQ(kept.dnref(), -1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("KTOBJ/1/dnref past zero", 0), 0u) << log.text();
#else
    // EXPECT_DEATH runs the call in a child process, so the abort ends that child and not the test
    // run.
    EXPECT_DEATH(kept.dnref(), "dnref past zero");
#endif
}

TEST(KTObj, CountsExactlyUnderConcurrentUse) {
    auto* obj = new TwoFaced;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([obj] {
            // Each thread raises the count before lowering it, so it stays at or above the 1 held
            // by the test and the object cannot be freed while threads still use it.
            for (int i = 0; i < 20000; ++i) {
                obj->upref();
                obj->dnref();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(obj->TEST_refCount(), 1);
    obj->dnref();
    EXPECT_EQ(liveObjects, 0);
}

TEST(KTRef, HoldsAndDropsExactlyOnce) {
    {
        KTRef<TwoFaced> a(new TwoFaced);
        KTRef<TwoFaced> b = a;  // copy takes a reference
        EXPECT_EQ(a->TEST_refCount(), 2);
        KTRef<TwoFaced> c = std::move(b);  // move takes none
        EXPECT_FALSE(b);
        EXPECT_EQ(c->TEST_refCount(), 2);
        c = a;  // self-family assignment keeps the count exact
        EXPECT_EQ(a->TEST_refCount(), 2);
        KTRef<IBack> back;
        ASSERT_EQ(back.query(a.get(), kBackId), 0);
        EXPECT_EQ(a->TEST_refCount(), 3);
        // A failed query also lets go of what the holder had, so the count falls from 3 to 2.
        EXPECT_EQ(back.query(a.get(), KTTYPE_IID_IKTMAP), ZR_ENOENT);
        EXPECT_FALSE(back);
        EXPECT_EQ(a->TEST_refCount(), 2);
        EXPECT_EQ(back.query(static_cast<IKTObj*>(nullptr), kBackId), ZR_ENOENT);
    }
    EXPECT_EQ(liveObjects, 0);

    KTRef<TwoFaced> retained;
    auto* raw = new TwoFaced;
    // retain adds a reference of its own, while the constructor takes over the caller's; hence the
    // count of 2 and the separate dnref on raw.
    retained = KTRef<TwoFaced>::retain(raw);
    EXPECT_EQ(raw->TEST_refCount(), 2);
    raw->dnref();
    // release hands the reference over without dropping it, so the dnref that follows is the one
    // that reaches 0.
    TwoFaced* released = retained.release();
    EXPECT_EQ(released->dnref(), 0);
    EXPECT_EQ(liveObjects, 0);

    KTRef<IFront> slot;
    *slot.put() = new TwoFaced;
    EXPECT_EQ(liveObjects, 1);
    *slot.put() = nullptr;  // put drops what was held
    EXPECT_EQ(liveObjects, 0);
}
