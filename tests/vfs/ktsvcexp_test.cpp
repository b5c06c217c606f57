/*
 * Checks the record that describes an exported service, the queue of messages it carries, and the
 * WebDAV variant whose answers are fixed. The helpers read messages the way other code does,
 * through the record's iterator and the RPC field interface, so order and fallback texts are
 * tested from outside. Two tests go further: one starts a service node and waits until a peer has
 * received the WebDAV record in a ping, the other sends messages through five RPC encodings and
 * compares what arrives.
 */
#include "vfs/ktsvcexp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/ktstr.h"
#include "runtime/zrthreadpool.h"
#include "tests/support/clouddouble.h"
#include "tests/support/nethelp.h"
#include "tests/support/recordforms.h"

namespace {

// Collects the codes in queue order until getNext returns something other than 0. The checks are
// EXPECT because ASSERT can't be used in a function that returns a value.
std::vector<int> codes(KTSVCExpDetails* record) {
    KTRef<IKTIter> messages;
    EXPECT_EQ(record->getMessages(messages.put()), 0);
    std::vector<int> out;
    for (;;) {
        // Set anew in each round, since getNext gets its address and could change it.
        unsigned tag = KTTYPE_IID_IKTEXPORTEDSERVICEMESSAGE;
        void* item = nullptr;
        if (messages->getNext(&tag, &item) != 0) break;
        KTRef<IKTExportedServiceMessage> message(static_cast<IKTExportedServiceMessage*>(item));
        out.push_back(message->getCode());
    }
    return out;
}

// Reads field 1 of the RPC form, not getDescription: the field falls back to a text for the code
// when the message has no description, while getDescription answers ZR_ENOENT.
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
    // The pointer in before was taken ahead of this call, so the record must neither free nor
    // overwrite a replaced name while a reader may still hold it.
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
    // With a null result pointer getifc only tells whether the interface is supported.
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTEXPORTEDSERVICE, nullptr), 0);
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTMAP, nullptr), ZR_ENOENT);
}

// Messages keep the order in which they were added, whatever their codes, and are removed by their
// current position.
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
    // The references keep the messages usable after the loop, where their texts and details are
    // checked one by one.
    std::vector<KTRef<IKTExportedServiceMessage>> held;
    for (;;) {
        unsigned tag = KTTYPE_ANY;
        void* item = nullptr;
        if (messages->getNext(&tag, &item) != 0) break;
        held.emplace_back(static_cast<IKTExportedServiceMessage*>(item));
    }
    ASSERT_EQ(held.size(), 3u);
    // The three cases of the text: a known code without a description, an unknown code, and a
    // description of its own, which wins over the code's text.
    EXPECT_EQ(description(held[0].get()), "Unsupported filesystem on disk");
    EXPECT_EQ(description(held[1].get()), "UNSPECIFIED KTERRCODE!");
    EXPECT_EQ(description(held[2].get()), "Disk gone");
    char text[8];
    EXPECT_EQ(held[0]->getDescription(text, sizeof(text)), ZR_ENOENT);
    // The return value is the full length, 9 for "Disk gone", even though 5 bytes hold only four
    // characters and the terminator. A caller can thus detect the cut.
    EXPECT_EQ(held[2]->getDescription(text, 5), 9);
    EXPECT_STREQ(text, "Disk");
    void* face = nullptr;
    EXPECT_EQ(held[0]->getDetails(KTTYPE_IID_IKTSTR, &face), 0);
    KTRef<IKTStr> str(static_cast<IKTStr*>(face));
    EXPECT_STREQ(str->getString(), "disk /dev/sdb1");
    // This message was added without details, so even a request for any type finds nothing.
    EXPECT_EQ(held[1]->getDetails(KTTYPE_ANY, &face), ZR_ENOENT);
    KTRef<IKTRPCSerializable> serial;
    ASSERT_EQ(serial.query(held[0].get(), KTTYPE_IID_IKTRPCSERIALIZABLE), 0);
    // The RPC form has two text fields, 0 for the code and 1 for the description, and no object
    // field at 0.
    EXPECT_EQ(serial->getRPCFieldText(2, text, sizeof(text)), ZR_EINVAL);
    unsigned tag = KTTYPE_ANY;
    EXPECT_EQ(serial->getRPCObjectField(0, &tag, &face), ZR_EINVAL);
    EXPECT_GT(serial->getRPCFieldText(0, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "1002");

    // Takes out code 5, and 1000 moves from index 2 to 1. Index 2 is then out of range, as is a
    // negative one.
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
    // The name is fixed: setName fails and the old answer stays.
    EXPECT_EQ(record->setName("x"), ZR_ENOENT);
    EXPECT_STREQ(record->getName(), "Tessmar");
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTOBJ, nullptr), 0);
    // Unlike KTSVCExpDetails, this record does not hand out the exported service interface,
    // although it answers the same getters.
    EXPECT_EQ(record->getifc(KTTYPE_IID_IKTEXPORTEDSERVICE, nullptr), ZR_ENOENT);
}

// The node variant with the WebDAV record announces that record in its heartbeat: the double's
// UDP peer (the service address given at creation) sees it as the ping's one service entry.
TEST(KTSVCWebDavDetails, NodeVariantAnnouncesTheRecordInItsPing) {
    qbtest::CloudDouble peer("udppeer.py");
    // Returns the whole HTTP answer, or an empty string when the connection fails, so the polling
    // loop below simply tries again.
    auto state = [&] {
        int fd = nettest::connectTo(peer.port());
        if (fd < 0) return std::string();
        nettest::sendAll(fd, "GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer = nettest::readAll(fd, 10000);
        close(fd);
        return answer;
    };
    std::string first = state();
    size_t at = first.find("\"udp\": ");
    ASSERT_NE(at, std::string::npos) << first;
    // Skips the 7 characters of the key up to the number; atoi stops at the first character that
    // is not a digit.
    std::string service = "127.0.0.1:" + std::to_string(atoi(first.c_str() + at + 7));

    nettest::Loop loop;
    zrtp_s* pool = nullptr;
    ASSERT_EQ(zrtp__new(&pool, "WDAV", 1, -1), 0);
    KTSVCNodeSettings settings;
    // A short timer, so that the test does not wait long for the first ping.
    settings.timerMs = 10;
    settings.tunnel.tunifname = "no tun!";  // no device is opened
    KTRef<IKTSVCNode> node;
    ASSERT_EQ(
        KTSVCWebDavDetails__newServiceNode(node.put(), nullptr, nullptr, nullptr, loop.em, pool,
                                           "http://127.0.0.1:9/svc/api", service.c_str(), settings),
        0);
    zrsockaddr_s any{};
    int n = ZRSOCKADDR_LEN;
    // Port 0 lets the system choose a free port.
    zrsocket_strtoaddr("127.0.0.1:0", &any, &n);
    ASSERT_EQ(node->bindUDP(&any, n), 0);
    std::string seen;
    // Polls until the record's type shows up, for 3000 rounds of 10 ms, about 30 s plus the time
    // of the requests.
    for (int i = 0; i < 3000 && seen.find("xxj:webdav") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = state();
    }
    // Cuts off what comes before the ping, so the fields can't match there.
    std::string ping = seen.substr(seen.find("\"ping\""));
    // These are the type, ID, name and API path that ConstantAnswers expects from the record.
    for (const char* field : {"\"1\": [\"xxj:webdav\"]", "\"2\": [\"0\"]", "\"3\": [\"Tessmar\"]",
                              "\"5\": [\"/svc/api\"]"})
        EXPECT_NE(ping.find(field), std::string::npos) << field << " in " << ping;
    EXPECT_NE(ping.find("\"9\": [\"xxj:unknown\"]"), std::string::npos) << "no device type";
    // The node works with the pool and the loop, so it goes first. The pool is shut down only at
    // the end because the calls below still pass it.
    node.reset();

    KTRef<IKTSVCNode> bad;
    // An invalid ID is refused and leaves the reference empty; a null result pointer is refused as
    // well.
    EXPECT_EQ(KTSVCWebDavDetails__newServiceNode(bad.put(), "not an id!", nullptr, nullptr, loop.em,
                                                 pool, nullptr, nullptr, settings),
              ZR_EINVAL);
    EXPECT_EQ(bad.get(), nullptr);
    EXPECT_EQ(KTSVCWebDavDetails__newServiceNode(nullptr, nullptr, nullptr, nullptr, loop.em, pool,
                                                 nullptr, nullptr, settings),
              ZR_EINVAL);
    zrtp__shutdown(pool, 1);
}

// The message record as a peer reads it in every RPC encoding: its field names, the code as an
// unsigned number and the code's text when there is no description.
TEST(KTSVCExpDetails, MessageRecordInEveryEncoding) {
    KTRef<KTSVCExpDetails> record;
    ASSERT_EQ(KTSVCExpDetails__new(record.put(), "xxj:plugfs", "svc1", "Disk", "/svc/api"), 0);
    ASSERT_EQ(record->addMessage(1002, nullptr, nullptr), 0);
    // The markup and quotes have to survive the escaping of each encoding. The code -5 arrives as
    // 4294967296 - 5 = 4294967291.
    ASSERT_EQ(record->addMessage(-5, "Disk <gone> & \"away\"", nullptr), 0);
    KTRef<IKTIter> messages;
    ASSERT_EQ(record->getMessages(messages.put()), 0);
    // Keeps the messages alive while served holds only plain pointers to them.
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
    // Two records in five encodings, stored under keys such as "json first".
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
