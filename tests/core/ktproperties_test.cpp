/*
 * Checks what the property base class builds on a store that supplies only getString and
 * setString: number parsing and printing, the process-wide slot and the search of a defaults
 * table. Texts are put straight into an in-memory map, read back as numbers through the base
 * class, and the other way round. The slot test needs the slot empty at its start and empties it
 * again at its end.
 */
#include "core/ktproperties.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/ktstr.h"

namespace {

// The smallest store: a map in memory.
class MemoryStore : public KTObjImpl<KTProperties> {
  public:
    int getifc(unsigned iid, void** out) override {
        return iid == KTTYPE_IID_IKTOBJ ? KTObj__answer(this, out) : ZR_ENOENT;
    }
    // Gives the text's length, 4 for "0x20", and ZR_ENOENT for an unset name, which getInt passes
    // on to its caller.
    int getString(const char* name, char* buf, int len) override {
        auto it = values.find(name);
        if (it == values.end()) return ZR_ENOENT;
        return KTStr__copyOut(buf, len, it->second.c_str(), -1);
    }
    // A null value removes the name; removing one that is not there succeeds too.
    int setString(const char* name, const char* value) override {
        if (value) {
            values[name] = value;
        } else {
            values.erase(name);
        }
        return 0;
    }
    std::map<std::string, std::string> values;
};

// The prefix picks the base: "0x10" is 16 and "010" is octal 8, so "09" is invalid because 9 is no
// octal digit. Blanks around a number are accepted, letters after it are not.
TEST(KTPropertiesTest, IntegerTextsTable) {
    KTRef<MemoryStore> store(new MemoryStore);
    struct {
        const char* text;
        int rc;
        int value;
    } cases[] = {
        {"0x10", 0, 16},
        {"010", 0, 8},
        {"0", 0, 0},
        {"-42", 0, -42},
        {"  7 ", 0, 7},
        {"+3", 0, 3},
        {"0X1f", 0, 31},
        {"2147483647", 0, INT32_MAX},
        {"-2147483648", 0, INT32_MIN},
        {"2147483648", ZR_ERANGE, 5},
        {"12abc", ZR_EINVAL, 5},
        {"", ZR_EINVAL, 5},
        {"abc", ZR_EINVAL, 5},
        {"09", ZR_EINVAL, 5},
    };
    for (const auto& c : cases) {
        store->values["n"] = c.text;
        // Set afresh for each row, so the 5 expected in the failing rows proves that an error
        // leaves the output untouched.
        int v = 5;
        EXPECT_EQ(store->getInt("n", &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    store->values["n"] = "0x7fffffffffffffff";
    int64_t big = 0;
    EXPECT_EQ(store->getInt64("n", &big), 0);
    EXPECT_EQ(big, INT64_MAX);
    // Forty digits are a well-formed number, only too large for 64 bits, hence ZR_ERANGE and not
    // ZR_EINVAL.
    store->values["n"] = std::string(40, '1');
    EXPECT_EQ(store->getInt64("n", &big), ZR_ERANGE);
    EXPECT_EQ(store->getInt("absent", nullptr), ZR_ENOENT);

    EXPECT_EQ(store->setInt("i", -17), 0);
    EXPECT_EQ(store->values["i"], "-17");
    // The value lies outside the 32-bit range, so a narrowing on the way to the text would show.
    EXPECT_EQ(store->setInt64("j", -(int64_t{1} << 50)), 0);
    EXPECT_EQ(store->values["j"], "-1125899906842624");
}

TEST(KTPropertiesTest, ProcessWideSlotHoldsItsOwnReference) {
    EXPECT_EQ(KTProperties__getString("x", nullptr, 0), ZR_ENOENT);
    EXPECT_EQ(KTProperties__getInt("x", 9), 9);
    EXPECT_EQ(KTProperties__getInt64("x", -9), -9);
    KTProperties* out = nullptr;
    EXPECT_EQ(KTProperties__getInstance(&out), ZR_ENOENT);

    KTRef<MemoryStore> store(new MemoryStore);
    store->values["x"] = "0x20";
    store->values["bad"] = "x1";
    ASSERT_EQ(KTProperties__setInstance(store.get()), 0);
    EXPECT_EQ(store->TEST_refCount(), 2);
    EXPECT_EQ(KTProperties__getInt("x", 9), 32);
    EXPECT_EQ(KTProperties__getInt("bad", 9), 9);
    EXPECT_EQ(KTProperties__getInt64("x", 9), 32);
    char buf[8];
    EXPECT_EQ(KTProperties__getString("x", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "0x20");
    ASSERT_EQ(KTProperties__getInstance(&out), 0);
    EXPECT_EQ(out, store.get());
    // getInstance hands out a reference of its own; if it were kept, the last count would be 2
    // instead of 1.
    out->dnref();
    ASSERT_EQ(KTProperties__setInstance(nullptr), 0);
    EXPECT_EQ(store->TEST_refCount(), 1);
}

TEST(KTPropertiesTest, DefaultsTableComparesExactly) {
    const KTPropertyDefault defaults[] = {{"a", "1"}, {"B", "2"}, {nullptr, nullptr}};
    EXPECT_STREQ(KTProperties__findDefault(defaults, "a"), "1");
    EXPECT_STREQ(KTProperties__findDefault(defaults, "B"), "2");
    EXPECT_EQ(KTProperties__findDefault(defaults, "b"), nullptr);
    EXPECT_EQ(KTProperties__findDefault(nullptr, "a"), nullptr);
    EXPECT_EQ(KTProperties__findDefault(defaults, nullptr), nullptr);
    // Without an event bus a change is still a change: nothing fails.
    KTRef<MemoryStore> store(new MemoryStore);
    KTProperties__postChanged(store.get(), "a");
}

}  // namespace
