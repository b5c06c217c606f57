/*
 * Checks the rule by which record writers read field texts: a field reports the full length of its
 * text even when the buffer is too small, and the reader then asks again with enough room. A
 * record of two fields answers through the IKTRPCSerializable interface, and a helper plays the
 * writer's part. The test walks the field table and then reads both texts through the helper.
 */
#include "core/ktrpcserial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ktstr.h"

namespace {

// A record as the writers see it: a table of fields, texts copied out at full length.
class Record : public KTObjImpl<IKTRPCSerializable> {
  public:
    explicit Record(std::string name) : name_(std::move(name)) {}
    int getifc(unsigned iid, void** out) override {
        if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCSERIALIZABLE)
            return KTObj__answer(static_cast<IKTRPCSerializable*>(this), out);
        return ZR_ENOENT;
    }
    const char* getRPCTypeName() override { return "file"; }
    const KTRPCField* getRPCFields(IKTRPCPath*) override {
        static const KTRPCField fields[] = {
            {"name", KTTYPE_STRING}, {"size", KTTYPE_STRING}, {nullptr, 0}};
        return fields;
    }
    int getRPCObjectField(int, unsigned*, void**) override { return ZR_ENOENT; }
    int getRPCFieldText(int index, char* buffer, int size) override {
        if (index == 0) return KTStr__copyOut(buffer, size, name_.c_str(), -1);
        return KTStr__formatInt(buffer, size, 1234);
    }

  private:
    std::string name_;
};

// How a writer reads a field: an answer >= size means "too small, ask again with answer + 1".
std::string fieldText(IKTRPCSerializable* record, int index) {
    // Eight bytes are enough for 1234 but not for the 603-character name. The first call for that
    // returns 603, the buffer grows to 604 for the text and its ending zero, and the second call
    // fills it.
    std::vector<char> buf(8);
    int n = record->getRPCFieldText(index, buf.data(), (int)buf.size());
    if (n >= (int)buf.size()) {
        buf.resize(n + 1);
        n = record->getRPCFieldText(index, buf.data(), (int)buf.size());
    }
    return n > 0 ? std::string(buf.data(), n) : std::string();
}

}  // namespace

TEST(KTRPCSerializable, LongFieldTextIsNeverCut) {
    KTRef<Record> record(new Record(std::string(600, 'n') + "end"));
    const KTRPCField* fields = record->getRPCFields(nullptr);
    std::vector<std::string> names;
    for (const KTRPCField* f = fields; f->name; ++f) names.push_back(f->name);
    EXPECT_EQ(names, (std::vector<std::string>{"name", "size"}));
    EXPECT_EQ(fieldText(record.get(), 0), std::string(600, 'n') + "end");
    EXPECT_EQ(fieldText(record.get(), 1), "1234");
}
