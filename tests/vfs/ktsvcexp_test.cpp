#include "vfs/ktsvcexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ktstr.h"
#include "tests/support/recordforms.h"

namespace {

std::vector<int> codes(KTSVCExpDetails* record) {
    KTRef<IKTIter> messages;
    EXPECT_EQ(record->getMessages(messages.put()), 0);
    std::vector<int> out;
    for (;;) {
        unsigned tag = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
        void* item = nullptr;
        if (messages->getNext(&tag, &item) != 0) break;
        KTRef<IKTExportedServiceMessage> message(static_cast<IKTExportedServiceMessage*>(item));
        out.push_back(message->getCode());
    }
    return out;
}

std::string description(IKTExportedServiceMessage* message) {
    KTRef<IKTRPCSerializable> record;
    EXPECT_EQ(record.query(message, KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
    char text[128];
    EXPECT_GT(record->getRPCFieldText(1, text, sizeof(text)), 0);
    return text;
}

}  // namespace

TEST(KTSVCExpDetails, TextsNameAndFixedAnswers) {
    KTRef<KTSVCExpDetails> record;
    ASSERT_EQ(
        KTSVCExpDetails__new(record.put(), "xxj:plugfs", "svc1", nullptr, "/svc/xpl/svc1/api"), 0);
    EXPECT_STREQ(record->getType(), "xxj:plugfs");
    EXPECT_STREQ(record->getID(), "svc1");
    EXPECT_EQ(record->getName(), nullptr);
    const char* before = nullptr;
    EXPECT_EQ(record->setName("Music"), 0);
    before = record->getName();
    EXPECT_STREQ(before, "Music");
    EXPECT_EQ(record->setName("Songs"), 0);
    EXPECT_STREQ(record->getName(), "Songs");
    EXPECT_STREQ(before, "Music");  // a reader's old text stays readable
    EXPECT_EQ(record->setName(nullptr), 0);
    EXPECT_EQ(record->getName(), nullptr);
    EXPECT_EQ(record->getServiceClass(), 1u);
    EXPECT_STREQ(record->getVersion(), "4.5.5.26");
    EXPECT_EQ(record->getStatusRecord(nullptr), nullptr);
    KTRef<IKTIter> features;
    EXPECT_EQ(record->getFeatureNames(features.put()), ZR_ENOENT);
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTEXPORTEDSERVICE, nullptr), 0);
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTMAP, nullptr), ZR_ENOENT);
}

TEST(KTSVCExpDetails, MessagesQueueInOrderAndLeaveByIndex) {
    KTRef<KTSVCExpDetails> record;
    ASSERT_EQ(KTSVCExpDetails__new(record.put(), nullptr, nullptr, nullptr, nullptr), 0);
    KTRef<KTStrHeap> details(new KTStrHeap("disk /dev/sdb1"));
    EXPECT_EQ(record->addMessage(1002, nullptr, static_cast<IKTStr*>(details.get())), 0);
    EXPECT_EQ(record->addMessage(5, nullptr, nullptr), 0);
    EXPECT_EQ(record->addMessage(1000, "Disk gone", nullptr), 0);
    EXPECT_EQ(record->getMessageCount(), 3);
    EXPECT_EQ(codes(record.get()), (std::vector<int>{1002, 5, 1000}));

    KTRef<IKTIter> messages;
    ASSERT_EQ(record->getMessages(messages.put()), 0);
    std::vector<KTRef<IKTExportedServiceMessage>> held;
    for (;;) {
        unsigned tag = KTTYPE_ANY;
        void* item = nullptr;
        if (messages->getNext(&tag, &item) != 0) break;
        held.emplace_back(static_cast<IKTExportedServiceMessage*>(item));
    }
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(description(held[0].get()), "Unsupported filesystem on disk");
    EXPECT_EQ(description(held[1].get()), "UNSPECIFIED KTERRCODE!");
    EXPECT_EQ(description(held[2].get()), "Disk gone");
    char text[8];
    EXPECT_EQ(held[0]->getDescription(text, sizeof(text)), ZR_ENOENT);
    EXPECT_EQ(held[2]->getDescription(text, 5), 9);
    EXPECT_STREQ(text, "Disk");
    void* face = nullptr;
    EXPECT_EQ(held[0]->getDetails(KTTYPE_IID_IKTSTR, &face), 0);
    KTRef<IKTStr> str(static_cast<IKTStr*>(face));
    EXPECT_STREQ(str->getString(), "disk /dev/sdb1");
    EXPECT_EQ(held[1]->getDetails(KTTYPE_ANY, &face), ZR_ENOENT);
    KTRef<IKTRPCSerializable> serial;
    ASSERT_EQ(serial.query(held[0].get(), KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
    EXPECT_EQ(serial->getRPCFieldText(2, text, sizeof(text)), ZR_EINVAL);
    unsigned tag = KTTYPE_ANY;
    EXPECT_EQ(serial->getRPCObjectField(0, &tag, &face), ZR_EINVAL);
    EXPECT_GT(serial->getRPCFieldText(0, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "1002");

    EXPECT_EQ(record->removeMessage(1), 0);
    EXPECT_EQ(codes(record.get()), (std::vector<int>{1002, 1000}));
    EXPECT_EQ(record->removeMessage(2), ZR_ENOENT);
    EXPECT_EQ(record->removeMessage(-1), ZR_ENOENT);
    EXPECT_EQ(record->getMessageCount(), 2);
}

TEST(KTSVCWebDavDetails, ConstantAnswers) {
    KTRef<KTSVCWebDavDetails> record;
    ASSERT_EQ(KTSVCWebDavDetails__new(record.put()), 0);
    EXPECT_STREQ(record->getType(), "xxj:webdav");
    EXPECT_STREQ(record->getID(), "0");
    EXPECT_STREQ(record->getName(), "Tessmar");
    EXPECT_STREQ(record->getVersion(), "4.5.5.26");
    EXPECT_STREQ(record->getAPIPath(), "/svc/api");
    EXPECT_EQ(record->getServiceClass(), 1u);
    EXPECT_EQ(record->getMessageCount(), 0);
    KTRef<IKTIter> none;
    EXPECT_EQ(record->getMessages(none.put()), ZR_ENOENT);
    EXPECT_EQ(record->removeMessage(0), ZR_ENOENT);
    EXPECT_EQ(record->setName("x"), ZR_ENOENT);
    EXPECT_STREQ(record->getName(), "Tessmar");
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTOBJ, nullptr), 0);
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTEXPORTEDSERVICE, nullptr), ZR_ENOENT);
}

// The message record as a peer reads it in every RPC encoding: its field names, the code as an
// unsigned number and the code's text when there is no description.
TEST(KTSVCExpDetails, MessageRecordInEveryEncoding) {
    KTRef<KTSVCExpDetails> record;
    ASSERT_EQ(KTSVCExpDetails__new(record.put(), "xxj:plugfs", "svc1", "Disk", "/svc/api"), 0);
    ASSERT_EQ(record->addMessage(1002, nullptr, nullptr), 0);
    ASSERT_EQ(record->addMessage(-5, "Disk <gone> & \"away\"", nullptr), 0);
    KTRef<IKTIter> messages;
    ASSERT_EQ(record->getMessages(messages.put()), 0);
    std::vector<KTRef<IKTExportedServiceMessage>> held;
    rpctest::Records served;
    for (const char* name : {"first", "second"}) {
        unsigned tag = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
        void* item = nullptr;
        ASSERT_EQ(messages->getNext(&tag, &item), 0);
        held.emplace_back(static_cast<IKTExportedServiceMessage*>(item));
        served.push_back({name, held.back().get()});
    }
    auto answers = rpctest::recordsInFiveEncodings(served);
    ASSERT_EQ(answers.size(), 10u);
    for (const char* encoding : {"rest", "json", "soap", "xml", "pktm"}) {
        EXPECT_EQ(answers[std::string(encoding) + " first"],
                  R"({"description": "Unsupported filesystem on disk", "msgcode": "1002"})")
            << encoding;
        EXPECT_EQ(answers[std::string(encoding) + " second"],
                  R"({"description": "Disk <gone> & \"away\"", "msgcode": "4294967291"})")
            << encoding;
    }
}
