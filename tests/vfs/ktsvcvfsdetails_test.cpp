// The details record of a VFS service over a real folder: the status record carries the
// folder's statistics, a VFS without statistics gives none, features come from the accessor.
#include "vfs/ktsvcvfsdetails.h"

#include <gtest/gtest.h>

#include "core/ktpktmessage.h"
#include "core/ktstr.h"
#include "tests/support/testutil.h"
#include "tests/vfs/ktvfs_folder.h"
#include "vfs/ktvfsadapter.h"

namespace {

// Answers feature names for one service only: a details object whose id is "svc1" gets a list with
// the single string "upnp", any other id gets ZR_ENOENT. The test asks before it is installed,
// while it is installed and after it is taken out again, so the answer can only have come from
// here.
class Accessor : public KTObjImpl<IKTSVCVFSFeaturesAccessor> {
  public:
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ) return KTObj__answer(static_cast<IKTObj*>(this), out);
        return ZR_ENOENT;
    }
    int getFeatureNames(KTSVCVFSDetails* details, IKTVFS*, IKTIter** out) override {
        if (strcmp(details->getID(), "svc1") != 0) return ZR_ENOENT;
        auto* list = new KTListIterator(nullptr, KTTYPE_IID_IKTSTR, KTLISTITER_OWNLIST, nullptr);
        // The local reference ends with this method, so the string reaches the caller only through
        // the list's own hold on it.
        KTRef<KTStrHeap> name(new KTStrHeap("upnp"));
        list->append(name->obj());
        *out = list;
        return 0;
    }
};

TEST(KTSVCVFSDetails, StatusRecordAndFeatures) {
    qbtest::TempDir root("svcdet");
    KTRef<KTVFSFolder> vfs;
    ASSERT_EQ(KTVFSFolder__new(vfs.put(), root.path().c_str(), "svc1"), 0);
    KTRef<KTSVCVFSDetails> details;
    ASSERT_EQ(KTSVCVFSDetails__create(details.put(), "xxj:fs", "svc1", "Music", "/svc/xpl/svc1/api",
                                      vfs.get()),
              0);
    EXPECT_STREQ(details->getAPIPath(), "/svc/xpl/svc1/api");
    KTVFSStatFS st{};
    // Read straight from the VFS as the values to compare with. Free block counts are left out of
    // the comparison, since they can change between two calls.
    ASSERT_EQ(vfs->statFS(&st), 0);
    KTRef<KTPKTMessage> parent(KTPKTMessage__new(nullptr));
    KTRef<KTPKTMessage> status(details->getStatusRecord(parent.get()));
    ASSERT_TRUE(status);
    KTRef<KTPKTMessage> fields(status->getMessage(0));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->getUInt(3), st.bsize);
    // The fixed name length that KTVFSFolder::statFS reports for every folder.
    EXPECT_EQ(fields->getUInt(4), 255u);
    EXPECT_EQ(fields->getUInt(5), st.blocks);
    const char* volume = nullptr;
    EXPECT_EQ(fields->getString(0, &volume), 16);

    // Features: none before an accessor is installed, then the accessor's answer.
    KTRef<IKTIter> features;
    EXPECT_EQ(details->getFeatureNames(features.put()), ZR_ENOENT);
    KTRef<Accessor> accessor(new Accessor());
    // Set through a free function and not on the details object, so it stays in force until the
    // null further down clears it, before the local accessor goes away.
    KTSVCVFSDetails__setFeaturesAccessor(accessor.get());
    ASSERT_EQ(details->getFeatureNames(features.put()), 0);
    unsigned tag = KTTYPE_IID_IKTSTR;
    void* value = nullptr;
    ASSERT_EQ(features->getNext(&tag, &value), 0);
    // Takes over the reference that came with the item.
    KTRef<IKTStr> name(static_cast<IKTStr*>(value));
    EXPECT_STREQ(name->getString(), "upnp");
    KTSVCVFSDetails__setFeaturesAccessor(nullptr);
    EXPECT_EQ(details->getFeatureNames(features.put()), ZR_ENOENT);

    // A VFS that cannot answer statistics reports no status record.
    KTRef<KTVFSBaseRevAdapter> rev;
    ASSERT_EQ(KTVFSBaseRevAdapter__new(rev.put(), nullptr, vfs.get()), 0);
    KTRef<KTVFSBaseAdapter> round;
    ASSERT_EQ(KTVFSBaseAdapter__new(round.put(), rev.get()), 0);
    KTRef<KTSVCVFSDetails> blind;
    // The details object sees only the outer of the two adapters around the folder. The null name
    // and API path must not make the creation fail.
    ASSERT_EQ(KTSVCVFSDetails__create(blind.put(), "xxj:fs", "svc2", nullptr, nullptr, round.get()),
              0);
    EXPECT_EQ(blind->getStatusRecord(parent.get()), nullptr);
}

}  // namespace
