/*
 * Checks a property store kept in a registry key, with the registry root moved to a temporary
 * directory. The fixture starts the event bus, subscribes a recorder to property changes and
 * installs the store in the process-wide slot. The tests write through the store, read back
 * through it or the slot, and compare the names the recorder gathered with the writes made.
 */
#include "core/ktproperties_reg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ktevent.h"
#include "core/ktstr.h"
#include "runtime/ktfile.h"
#include "tests/support/eventrecorder.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

// The null name ends the table. "0x50" reads as 5 * 16 = 80, which differs from the fallback 1 the
// tests pass, so an 80 can only come from this default.
const KTPropertyDefault kRegDefaults[] = {{"port", "0x50"}, {"shared", "dflt"}, {nullptr, nullptr}};

class RegistryStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root has to move before the key is opened, or the key would be opened under the
        // former root.
        ASSERT_EQ(zrreg__setRoot(ZRREG_HKCU, dir_.c_str()), 0);
        ASSERT_EQ(zrregkey__open(&key_, ZRREG_HKCU, "SOFTWARE\\Quillbox\\ktcore", 1), 0);
        ASSERT_EQ(KTEvent__init(), 0);
        sink_.reset(new qbtest::EventRecorder);
        static KTStrStatic domain("core.property.changed");
        ASSERT_EQ(KTEvent__subscribe(&domain, sink_.get(), KTEVENT_SYNC), 0);
        KTPropertiesWIN32* s = nullptr;
        ASSERT_EQ(KTPropertiesWIN32__newAndInstall(&s, key_, 0, kRegDefaults), 0);
        store_.reset(s);
    }
    // Lets go in order of use: the slot and store_ drop the store before its key is closed, and
    // the recorder is unsubscribed while the bus still runs.
    void TearDown() override {
        KTProperties__setInstance(nullptr);
        store_.reset();
        zrregkey__close(key_);
        KTEvent__unsubscribeAll(sink_.get());
        KTEvent__shutdown();
        zrreg__setRoot(ZRREG_HKCU, nullptr);
    }
    // dir_ is initialised from tmp_, so tmp_ must stay declared before it.
    qbtest::TempDir tmp_{"ktpropsreg"};
    std::string dir_ = tmp_.path();
    zrregkey_s* key_ = nullptr;
    KTRef<qbtest::EventRecorder> sink_;
    KTRef<KTPropertiesWIN32> store_;
};

TEST_F(RegistryStoreTest, ValuesDefaultsAndUtf16Lengths) {
    char buf[600];
    EXPECT_EQ(store_->getString("shared", buf, sizeof buf), 4);  // the default: its length
    EXPECT_STREQ(buf, "dflt");
    ASSERT_EQ(store_->setString("shared", "v\xC3\xA4lue"), 0);
    EXPECT_EQ(store_->getString("shared", buf, sizeof buf), 6);  // 5 units and the terminator
    EXPECT_STREQ(buf, "v\xC3\xA4lue");
    EXPECT_EQ(store_->getString("shared", nullptr, 0), 6);
    char small[3];
    // The result stays the full 6 although only two bytes fit beside the terminator. The cut falls
    // inside the two-byte \xC3\xA4, so a short buffer can end in half a character.
    EXPECT_EQ(store_->getString("shared", small, sizeof small), 6);
    EXPECT_STREQ(small, "v\xC3");
    EXPECT_EQ(store_->getString("missing", buf, sizeof buf), ZR_ENOENT);
    EXPECT_EQ(KTProperties__getInt("port", 1), 80);

    // A value over 512 units read with a small buffer counts as not set: the default answers.
    ASSERT_EQ(store_->setString("shared", std::string(600, 'x').c_str()), 0);
    char hundred[100];
    EXPECT_EQ(store_->getString("shared", hundred, sizeof hundred), 4);
    EXPECT_STREQ(hundred, "dflt");
    std::vector<char> large(1024);
    EXPECT_EQ(store_->getString("shared", large.data(), 1024), 601);

    std::string longName(64, 'n');
    EXPECT_EQ(store_->setString(longName.c_str(), "x"), 0);
    EXPECT_EQ(store_->getString(longName.c_str(), buf, sizeof buf), ZR_ENOENT);
}

TEST_F(RegistryStoreTest, WritesPostEvenUnchangedAndRemovingAnAbsentValueIsQuiet) {
    qbtest::LogCapture log(ZRLOG_INFO);
    EXPECT_EQ(store_->setString("a", "1"), 0);
    EXPECT_EQ(store_->setString("a", "1"), 0);
    EXPECT_EQ(store_->setInt("n", 0x10), 0);
    int n = 0;
    EXPECT_EQ(store_->getInt("n", &n), 0);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(store_->setString("a", nullptr), 0);
    EXPECT_EQ(store_->setString("a", nullptr), 0);  // nothing to remove: no fault, no event
    EXPECT_EQ(store_->setString("never", nullptr), 0);
    EXPECT_EQ(log.text(), "");
    // A value with a line break stays one value.
    EXPECT_EQ(store_->setString("dev", "x\nport=1"), 0);
    // Had the line break split the value, port would now read as 1.
    EXPECT_EQ(KTProperties__getInt("port", 1), 80);
    // Seven calls give five names: the repeated "1" counts, and so does the one removal that found
    // a value.
    EXPECT_EQ(sink_->values(), (std::vector<std::string>{"a", "a", "n", "a", "dev"}));

    KTPropertiesWIN32* ro = nullptr;
    ASSERT_EQ(KTPropertiesWIN32__newAndInstall(&ro, key_, KTPROPERTIES_READONLY, nullptr), 0);
    KTRef<KTPropertiesWIN32> readOnly(ro);
    EXPECT_EQ(ro->setString("a", "2"), ZR_EROFS);
    KTProperties* held = nullptr;
    ASSERT_EQ(KTProperties__getInstance(&held), 0);
    EXPECT_EQ(held, static_cast<KTProperties*>(store_.get()));  // the first one stays
    held->dnref();
    void* face = nullptr;
    EXPECT_EQ(ro->getifc(KTTYPE_IID_IKTOBJ, &face), -1);
}

}  // namespace
