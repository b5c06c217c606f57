/*
 * Checks the iterators, the windowed view over an iterator and the object manager by what they
 * hand out, the codes they end with and the reference counts they leave behind. The lists hold
 * untyped pointers, and a kttype tag passed with each fetch says under which type or face an item
 * is asked for. The helpers build number sources, drain an iterator and read a count object as
 * text. Most steps depend on the position the step before left, so reordering calls inside a test
 * changes the expected values. Counts are compared exactly, since one reference too many or too
 * few is the error being looked for.
 */
#include "core/ktiter.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ktstr.h"
#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// Converts to the IKTStr base while the type is still known. The list keeps only a void pointer,
// and an object with several bases can have a different address for each, so storing the KTStrHeap
// pointer itself could make a later cast back to an interface wrong.
IKTStr* face(KTStrHeap* s) {
    return s;
}

}  // namespace

TEST(KTListIterator, HandsOutItemsByTheContract) {
    KTRef<KTStrHeap> a(new KTStrHeap("a"));
    KTRef<KTStrHeap> b(new KTStrHeap("b"));
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__new(&list), 0);
    zrlist__append(list, face(a.get()));
    zrlist__append(list, face(b.get()));
    // A copy references every object; the caller keeps its own list.
    KTRef<KTListIterator> it(new KTListIterator(list, KTTYPE_IID_IKTSTR, KTLISTITER_COPY, "files"));
    zrlist__destroy(list);
    // One reference is the test's own and one is the iterator's; destroying the list took none
    // away.
    EXPECT_EQ(a->TEST_refCount(), 2);

    KTRef<IKTNamedArgument> named;
    ASSERT_EQ(named.query(it.get(), KTTYPE_IID_IKTNAMEDARGUMENT), 0);
    EXPECT_STREQ(named->getName(), "files");
    // This face holds a reference to the iterator, so it is let go here; otherwise the later reset
    // of the iterator would not be its end and the final counts would stay too high.
    named.reset();

    // KTTYPE_ANY accepts whatever the iterator holds, and the call writes the real type back into
    // the tag. The tag is therefore both input and output and must be set before a fetch.
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    ASSERT_EQ(it->getNext(&tag, &value), 0);
    EXPECT_EQ(tag, KTTYPE_IID_IKTSTR);
    EXPECT_EQ(value, static_cast<void*>(face(a.get())));
    EXPECT_EQ(a->TEST_refCount(), 3);
    // A handed-out object carries a reference that belongs to the caller, here the third one, and
    // has to be given back.
    static_cast<IKTObj*>(value)->dnref();
    tag = KTTYPE_IID_IKTRPCARGUMENTVALUE;  // another face of the object
    ASSERT_EQ(it->getNext(&tag, &value), 0);
    // Takes over the handed-out reference without adding one: b is then held by the test, the
    // iterator and this pointer, which makes 3.
    KTRef<IKTRPCArgumentValue> arg(static_cast<IKTRPCArgumentValue*>(value));
    EXPECT_EQ(b->TEST_refCount(), 3);
    EXPECT_EQ(it->getNext(&tag, &value), ZR_ERANGE);

    // An owning iterator at its end continues with an appended object.
    KTRef<KTStrHeap> c(new KTStrHeap("c"));
    ASSERT_EQ(it->append(c->obj()), 0);
    tag = KTTYPE_ANY;
    ASSERT_EQ(it->getNext(&tag, nullptr), 0);  // skipped, nothing handed out
    EXPECT_EQ(c->TEST_refCount(), 2);
    // After the rewind the batch of 4 finds a, b and the appended c, so it answers 3 and not an
    // error. The null value array means no references are handed out.
    EXPECT_EQ(it->rewind(), 0);
    unsigned tags[4] = {KTTYPE_ANY, KTTYPE_ANY, KTTYPE_ANY, KTTYPE_ANY};
    EXPECT_EQ(it->getNextN(tags, nullptr, 4), 3);
    EXPECT_EQ(it->getNextN(tags, nullptr, 4), ZR_ERANGE);
    // A request for zero items answers ZR_ERANGE here, not a count of 0; the iterator already
    // stands at its end.
    EXPECT_EQ(it->getNextN(tags, nullptr, 0), ZR_ERANGE);
    it.reset();
    // The iterator is gone by now, but b lives on through this reference until it is dropped; only
    // then can its count be back at 1.
    arg.reset();
    EXPECT_EQ(a->TEST_refCount(), 1);
    EXPECT_EQ(b->TEST_refCount(), 1);
    EXPECT_EQ(c->TEST_refCount(), 1);
}

TEST(KTListIterator, InlineItemsAndBorrowedLists) {
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__new(&list), 0);
    // The strings are heap copies because the last iterator of this test frees the values it
    // holds.
    zrlist__append(list, strdup("one"));
    zrlist__append(list, strdup("two"));
    {
        KTRef<KTListIterator> borrowed(new KTListIterator(list, KTTYPE_STRING, 0, nullptr));
        EXPECT_EQ(borrowed->append(nullptr), ZR_EINVAL);
        KTRef<IKTNamedArgument> named;
        // Without a name the iterator does not offer the named-argument face at all, so a caller
        // must expect the query to fail.
        EXPECT_EQ(named.query(borrowed.get(), KTTYPE_IID_IKTNAMEDARGUMENT), ZR_ENOENT);
        unsigned tag = KTTYPE_INT;
        void* value = nullptr;
        EXPECT_EQ(borrowed->getNext(&tag, &value), ZR_EINVAL);  // consumed anyway
        tag = KTTYPE_STRING;
        EXPECT_EQ(borrowed->getNext(&tag, &value), 0);
        EXPECT_STREQ(static_cast<const char*>(value), "two");
    }  // the list is still the caller's
    EXPECT_EQ(list->count, 2u);
    KTRef<KTListIterator> owner(new KTListIterator(
        list, KTTYPE_STRING, KTLISTITER_OWNLIST | KTLISTITER_FREEVALUES, nullptr));
    // Its end frees the strings and the list (the leak check sees it).
}

// Unlike the list iterator, KTObjIter keeps its item when it is asked for under a wrong tag, so
// the same item can still be fetched afterwards. A null tag pointer is allowed and takes the item
// under the iterator's own type.
TEST(KTObjIter, OneTagOnly) {
    KTRef<KTStrHeap> a(new KTStrHeap("a"));
    KTRef<KTObjIter> one;
    ASSERT_EQ(KTObjIter__new(one.put(), KTTYPE_IID_IKTSTR, face(a.get()), 0), 0);
    EXPECT_EQ(a->TEST_refCount(), 2);
    unsigned tag = KTTYPE_IID_IKTMAP;
    void* value = nullptr;
    qbtest::LogCapture log(ZRLOG_WARNING);
    EXPECT_EQ(one->getNext(&tag, &value), ZR_EINVAL);  // not consumed
    log.stop();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"OBJITR/2/Asked for invalid type 268435457!=268435464\n"});
    ASSERT_EQ(one->getNext(nullptr, &value), 0);
    EXPECT_EQ(value, static_cast<void*>(face(a.get())));
    static_cast<IKTObj*>(value)->dnref();
    EXPECT_EQ(one->getNext(nullptr, &value), ZR_ERANGE);
    one.reset();
    EXPECT_EQ(a->TEST_refCount(), 1);

    KTRef<KTStrHeap> adopted(new KTStrHeap("adopted"));
    adopted->upref();  // the reference the iterator adopts
    KTRef<KTObjIter> adopting;
    ASSERT_EQ(
        KTObjIter__new(adopting.put(), KTTYPE_IID_IKTSTR, face(adopted.get()), KTOBJITER_ADOPT), 0);
    // The test's own reference and the adopted one make 2. Without KTOBJITER_ADOPT the iterator
    // would add its own, as it did for the first object, and the extra upref would never be given
    // back.
    EXPECT_EQ(adopted->TEST_refCount(), 2);
    adopting.reset();
    EXPECT_EQ(adopted->TEST_refCount(), 1);

    zrlist_s* strings = nullptr;
    ASSERT_EQ(zrlist__new(&strings), 0);
    const char* texts[] = {"x", "y", "z"};
    // These are string literals, so the iterator is made without any flag and must never free
    // them.
    for (const char* t : texts) zrlist__append(strings, const_cast<char*>(t));
    KTRef<KTObjIter> three;
    ASSERT_EQ(KTObjIter__newFromList(three.put(), KTTYPE_STRING, strings, 0), 0);
    zrlist__destroy(strings);  // copied
    tag = KTTYPE_ANY;
    ASSERT_EQ(three->getNext(&tag, nullptr), 0);  // skips "x"
    unsigned tags[5] = {KTTYPE_ANY, KTTYPE_ANY, KTTYPE_ANY, KTTYPE_ANY, KTTYPE_ANY};
    void* values[5] = {};
    // With "x" skipped, "y" lands in slot 0 and "z" in slot 1; the batch of 5 ends short with 2.
    EXPECT_EQ(three->getNextN(tags, values, 5), 2);
    EXPECT_STREQ(static_cast<const char*>(values[1]), "z");

    KTRef<KTObjIter> empty;
    qbtest::LogCapture unsupported(ZRLOG_ERROR);
    // An unsupported type is not a creation error: the call logs it, answers 0 and gives an
    // iterator that is at its end from the start. A caller that looks only at the return code sees
    // an empty sequence.
    ASSERT_EQ(KTObjIter__new(empty.put(), KTTYPE_INT, nullptr, 0), 0);
    unsupported.stop();
    EXPECT_EQ(
        unsupported.lines(),
        std::vector<std::string>{"OBJITR/1/Unsupported object-iterator kttype: 1073790976\n"});
    EXPECT_EQ(empty->getNext(nullptr, nullptr), ZR_ERANGE);

    KTRef<KTObjIter> five;
    zrlist_s* objs = nullptr;
    ASSERT_EQ(zrlist__new(&objs), 0);
    for (int i = 0; i < 3; ++i) zrlist__append(objs, face(a.get()));
    ASSERT_EQ(KTObjIter__newFromList(five.put(), KTTYPE_IID_IKTSTR, objs, 0), 0);
    zrlist__destroy(objs);
    // The same object stands in the list three times and each entry holds its own reference: 1 + 3
    // = 4.
    EXPECT_EQ(a->TEST_refCount(), 4);
    EXPECT_EQ(five->getNextN(nullptr, nullptr, 5), 3);
    five.reset();
    EXPECT_EQ(a->TEST_refCount(), 1);
}

TEST(KTObjMgr, ReleasesNewestFirst) {
    std::vector<std::string> order;
    // Writes its name to the shared vector when its last reference goes, which makes the release
    // order visible. The vector is declared before the manager so that it outlives every probe.
    struct Probe : public KTObjImpl<IKTObj> {
        Probe(std::vector<std::string>* order, std::string name) : order_(order), name_(name) {}
        ~Probe() override { order_->push_back(name_); }
        int getifc(unsigned, void**) override { return ZR_ENOENT; }
        std::vector<std::string>* order_;
        std::string name_;
    };
    {
        KTObjMgr mgr;
        // manage() takes over the creator's reference, so the new object needs no dnref here.
        EXPECT_EQ(mgr.manage(new Probe(&order, "A")), 0);
        auto* b = new Probe(&order, "B");
        EXPECT_EQ(mgr.add(b), 0);
        // add() takes a reference of its own, unlike manage(), so the creator's must be dropped;
        // otherwise B would outlive clear().
        b->dnref();
        EXPECT_EQ(mgr.manage(new Probe(&order, "C")), 0);
        EXPECT_EQ(mgr.releaseFirst(), 0);
        EXPECT_EQ(order, std::vector<std::string>{"C"});
        // A null pointer is accepted and takes a place in the list; it only shows up as a warning
        // when clear() walks over it, and the objects around it are still released.
        EXPECT_EQ(mgr.manage(nullptr), 0);
        qbtest::LogCapture log(ZRLOG_WARNING);
        EXPECT_EQ(mgr.clear(), 0);
        log.stop();
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "OBJMGR/2/KTObjMgr contained NULL ptr at position: 1 in list!\n"});
        EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
        EXPECT_EQ(mgr.releaseFirst(), ZR_ENOENT);
        // The manager can be used again after clear(). Nothing releases D by hand, so its entry in
        // the vector proves that the manager's destructor does.
        EXPECT_EQ(mgr.manage(new Probe(&order, "D")), 0);
    }
    EXPECT_EQ(order.back(), "D");
}

namespace {

// A source of the numbers 1..n as inline KTTYPE_INT items.
KTRef<IKTIter> numbers(int n) {
    zrlist_s* list = nullptr;
    zrlist__new(&list);
    // The number itself is stored in the pointer slot, not an address. That is why the iterator
    // owns the list but is not told to free the values.
    for (intptr_t i = 1; i <= n; ++i) zrlist__append(list, reinterpret_cast<void*>(i));
    return KTRef<IKTIter>(new KTListIterator(list, KTTYPE_INT, KTLISTITER_OWNLIST, nullptr));
}

// Collects items until the first nonzero code and passes that code out, so a caller can tell the
// normal end, ZR_ERANGE, from a failure.
std::vector<int> drain(IKTIter* it, int* last) {
    std::vector<int> got;
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    while ((*last = it->getNext(&tag, &value)) == 0) got.push_back((int)(intptr_t)value);
    return got;
}

std::string argText(IKTRPCArgumentValue* arg) {
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    EXPECT_EQ(arg->getRPCArgumentValue(&tag, &value), 0);
    EXPECT_EQ(tag, KTTYPE_STRING);
    // A successful call can still give a null value, meaning the number is not known; the text
    // "(none)" stands for that in the tables.
    return value ? static_cast<const char*>(value) : "(none)";
}

class EvenOnly : public KTObjImpl<IKTIterFilter> {
  public:
    int getifc(unsigned, void**) override { return ZR_ENOENT; }
    // Zero accepts an item and nonzero drops it, the reverse of a boolean.
    int accept(unsigned, void* value) override { return ((intptr_t)value % 2 == 0) ? 0 : 1; }
};

}  // namespace

TEST(KTWindowedIter, WindowCountAndTotal) {
    struct Case {
        int sourceSize;
        int offset;
        int count;
        bool evenOnly;
        std::vector<int> items;
        int last;
        const char* total;
    };
    // In the first row the offset drops 1 and 2, the window gives 3, 4, 5, and the total still
    // counts all 10. A count of 0 means no limit. With the filter, 20 numbers leave 2, 4, ... 20:
    // the offset drops 2, the window gives 4, 6, 8, and the total is the 10 accepted ones.
    const Case cases[] = {
        {10, 2, 3, false, {3, 4, 5}, ZR_ERANGE, "10"},
        {4, 2, 3, false, {3, 4}, ZR_ERANGE, "4"},
        {10, 0, 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ZR_ERANGE, "10"},
        {20, 1, 3, true, {4, 6, 8}, ZR_ERANGE, "10"},     // offset and count over accepted items
        {300, 0, 2, false, {1, 2}, ZR_ERANGE, "(none)"},  // the end is too far to find
    };
    for (const Case& c : cases) {
        KTRef<IKTIter> source = numbers(c.sourceSize);
        KTRef<EvenOnly> filter(c.evenOnly ? new EvenOnly : nullptr);
        KTRef<KTWindowedIter> w;
        ASSERT_EQ(KTWindowedIter__newWithTotal(w.put(), source.get(), filter.get(), c.offset,
                                               c.count, -1),
                  0);
        int last = 0;
        EXPECT_EQ(drain(w.get(), &last), c.items) << c.sourceSize;
        EXPECT_EQ(last, c.last);
        KTRef<IKTRPCArgumentValue> count, total;
        // The counts are asked for after the drain, because the total has no value while the
        // window is still open.
        ASSERT_EQ(w->getCountArgument(count.put()), 0);
        ASSERT_EQ(w->getTotalCountArgument(total.put()), 0);
        EXPECT_EQ(argText(count.get()), std::to_string(c.items.size()));
        void* value = nullptr;
        unsigned tag = KTTYPE_ANY;
        ASSERT_EQ(total->getRPCArgumentValue(&tag, &value), 0);
        EXPECT_STREQ(value ? static_cast<const char*>(value) : "(none)", c.total);
        tag = KTTYPE_INT;
        EXPECT_EQ(count->getRPCArgumentValue(&tag, &value), 0);
        EXPECT_EQ((int)(intptr_t)value, (int)c.items.size());
        tag = KTTYPE_UINT;
        EXPECT_EQ(count->getRPCArgumentValue(&tag, &value), ZR_EINVAL);
        // The iterator and its two count objects share one reference count, so holding a count
        // object keeps the whole iterator alive.
        EXPECT_EQ(w->TEST_refCount(), 3);  // the count objects count with the iterator
    }
}

TEST(KTWindowedIter, TotalAskedTooEarlyGivesNoValue) {
    KTRef<IKTIter> source = numbers(10);
    KTRef<KTWindowedIter> w;
    ASSERT_EQ(KTWindowedIter__new(w.put(), source.get(), 0, 5), 0);
    unsigned tag = KTTYPE_ANY;
    void* value = nullptr;
    ASSERT_EQ(w->getNext(&tag, &value), 0);
    KTRef<IKTRPCArgumentValue> total;
    ASSERT_EQ(w->getTotalCountArgument(total.put()), 0);
    qbtest::LogCapture log(ZRLOG_WARNING);
    // The fetch above left the number 1 in this variable; it is cleared so that the null check
    // below says something about the total.
    value = nullptr;
    EXPECT_EQ(total->getRPCArgumentValue(&tag, &value), 0);
    log.stop();
    EXPECT_EQ(value, nullptr);  // no total handed out
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WITER/2/ --- TOTCOUNT ASKED FOR BEFORE EOF or COUNT HIT!\n"});
    unsigned tags[8];
    for (unsigned& t : tags) t = KTTYPE_ANY;
    // One item of the window of 5 is already taken, so 4 remain although 8 are asked for.
    EXPECT_EQ(w->getNextN(tags, nullptr, 8), 4);  // the rest of the window
    // The same object that had no value before now answers, so the total is worked out when it is
    // asked for and not when the object is made.
    EXPECT_EQ(argText(total.get()), "10");
}

TEST(KTWindowedIter, ObjectItemsKeepExactCounts) {
    KTRef<KTStrHeap> a(new KTStrHeap("a"));
    zrlist_s* list = nullptr;
    ASSERT_EQ(zrlist__new(&list), 0);
    for (int i = 0; i < 6; ++i) zrlist__append(list, face(a.get()));
    KTRef<IKTIter> source(new KTListIterator(list, KTTYPE_IID_IKTSTR, KTLISTITER_COPY, nullptr));
    zrlist__destroy(list);
    KTRef<KTWindowedIter> w;
    ASSERT_EQ(KTWindowedIter__new(w.put(), source.get(), 2, 2), 0);
    // The first item is asked for under another face, the second without a value pointer, so both
    // ways of passing an item on are counted.
    unsigned tag = KTTYPE_IID_IKTRPCARGUMENTVALUE;
    void* value = nullptr;
    ASSERT_EQ(w->getNext(&tag, &value), 0);
    static_cast<IKTObj*>(value)->dnref();
    tag = KTTYPE_ANY;
    ASSERT_EQ(w->getNext(&tag, nullptr), 0);
    EXPECT_EQ(w->getNext(&tag, &value), ZR_ERANGE);
    // The test holds 1 reference and the copied list 6, one for each entry, which makes 7.
    EXPECT_EQ(a->TEST_refCount(), 7);  // skipped and handed-out items were all let go
    KTRef<IKTRPCArgumentValue> total;
    ASSERT_EQ(w->getTotalCountArgument(total.put()), 0);
    // The total takes in the 2 skipped items, the 2 of the window and the 2 behind it.
    EXPECT_EQ(argText(total.get()), "6");
    source.reset();
    w.reset();
    // The count object still holds the windowed iterator after w is reset, so it must go too
    // before the references to a can fall back to 1.
    total.reset();
    EXPECT_EQ(a->TEST_refCount(), 1);
}

// A batch stops at the end or at the first refused item and reports what it fetched; only a
// batch that fetched nothing reports the refusal itself.
TEST(KTIterNextBatch, FetchesUpToNAndStopsAtTheFirstRefusal) {
    const char* words[] = {"one", "two", "three"};
    auto listOf = [&] {
        zrlist_s* list = nullptr;
        EXPECT_EQ(zrlist__new(&list), 0);
        for (const char* w : words) zrlist__append(list, const_cast<char*>(w));
        // The words are literals, so the iterator owns the list but must not free the values.
        return KTRef<KTListIterator>(
            new KTListIterator(list, KTTYPE_STRING, KTLISTITER_OWNLIST, nullptr));
    };

    KTRef<KTListIterator> it = listOf();
    unsigned tags[3] = {KTTYPE_ANY, KTTYPE_ANY, KTTYPE_ANY};
    void* values[3] = {};
    EXPECT_EQ(KTIter__nextBatch(it.get(), tags, values, 2), 2);
    EXPECT_EQ(tags[0], unsigned(KTTYPE_STRING));
    EXPECT_STREQ(static_cast<const char*>(values[0]), "one");
    EXPECT_STREQ(static_cast<const char*>(values[1]), "two");
    EXPECT_EQ(KTIter__nextBatch(it.get(), tags, values, 3), 1);
    EXPECT_STREQ(static_cast<const char*>(values[0]), "three");
    EXPECT_EQ(KTIter__nextBatch(it.get(), tags, values, 3), ZR_ERANGE);

    // Without arrays the items are only consumed.
    it = listOf();
    EXPECT_EQ(KTIter__nextBatch(it.get(), nullptr, nullptr, 5), 3);

    // The second item is asked under another tag: the batch ends after the first.
    it = listOf();
    unsigned mixed[3] = {KTTYPE_STRING, KTTYPE_INT, KTTYPE_STRING};
    EXPECT_EQ(KTIter__nextBatch(it.get(), mixed, values, 3), 1);
    unsigned wrong[1] = {KTTYPE_INT};
    EXPECT_EQ(KTIter__nextBatch(it.get(), wrong, values, 1), ZR_EINVAL);

    // An empty batch is reported as ZR_ERANGE and not as 0, so a result of 0 is not what a caller
    // should test for.
    EXPECT_EQ(KTIter__nextBatch(it.get(), tags, values, 0), ZR_ERANGE);
    EXPECT_EQ(KTIter__nextBatch(nullptr, tags, values, 1), ZR_EINVAL);
}
