// ktiter: sequences of typed values handed out one at a time (listings, RPC list arguments,
//   search results, map keys): the iterator interfaces, the list iterator, the object
//   iterator, the windowed iterator with its count objects, and KTObjMgr.
// Threads: iterators have no lock; one thread uses an iterator at a time.
// Ownership: getNext hands out an object item with a new reference (through getifc of the
//   requested face, or the object itself for KTTYPE_ANY); inline items are borrowed from the
//   iterator or its source. An iterator that owns its list drops its objects' references and
//   frees the list at its end.
// Errors: -7 (ZR_ERANGE) at the end (nothing changes); -6 (ZR_EINVAL) an inline item asked under
//   another tag (list and object iterators; -16 (ZR_EUNSUPP) in windowed and map iterators); -6
//   (ZR_EINVAL) append to a list not owned; -19 (ZR_ENOMEM) out of memory.
// Why the end is -7 (ZR_ERANGE) and not 0: 0 means "an item was consumed", also when it was
// skipped.
#pragma once

#include <cstdint>

#include "core/ktobj.h"
#include "core/ktrpcserial.h"
#include "runtime/zrhash.h"

// Interface id KTTYPE_IID_IKTITER.
class IKTIter : public IKTObj {
  public:
    // Consumes one item. *kttype in: the requested tag (KTTYPE_ANY: the item's, written back);
    // a null value consumes the item after the tag is reported. -7 (ZR_ERANGE) at the end.
    virtual int getNext(unsigned* kttype, void** value) = 0;
    // Up to n items into the arrays (either may be null); kttypes[i] is in/out as for getNext.
    // The number fetched, or when none, the first getNext's error; n below 1: -7 (ZR_ERANGE).
    virtual int getNextN(unsigned* kttypes, void** values, int n) = 0;
};

// getNextN as repeated getNext, for classes with nothing faster (KTIter__nextBatch).
int KTIter__getNextN(IKTIter* iter, unsigned* kttypes, void** values, int n);

// Calls iter's getNext up to n times, filling the i-th slot of kttypes (in/out, as getNext's
// tag) and of values; either array may be null to skip it. Stops at the first non-zero
// answer. The number fetched; when nothing was fetched, that answer (-7 (ZR_ERANGE) at the
// end). -7 (ZR_ERANGE) for n below 1, -6 (ZR_EINVAL) without an iterator.
int KTIter__nextBatch(IKTIter* iter, unsigned* kttypes, void** values, int n);

// Interface id KTTYPE_IID_IKTWINDOWEDITERATOR: a window over another iterator whose count and
// total travel as RPC argument values.
class IKTWindowedIterator : public IKTIter {
  public:
    // The count object (items handed out) with a new reference (on the iterator).
    virtual int getCountArgument(IKTRPCArgumentValue** out) = 0;
    // The total object (accepted items of the source) with a new reference.
    virtual int getTotalCountArgument(IKTRPCArgumentValue** out) = 0;
};

// A filter of a windowed iterator: answers 0 to accept an item (borrowed for the call).
class IKTIterFilter : public IKTObj {
  public:
    virtual int accept(unsigned kttype, void* value) = 0;
};

// A window (offset, count) over the accepted items of a source iterator, with the count handed out
// and the total of accepted items as RPC argument values. Answers IKTObj, IKTIter and
// IKTWindowedIterator. getNext: -7 (ZR_ERANGE) once the window is full; a source error (its end
// included) ends the window for good and is returned; an inline item asked under another tag is
// -16 (ZR_EUNSUPP). The total is final only once the source has ended; a total that completes
// itself reads at most 128 items past the window, else it gives no value.
class KTWindowedIter : public KTObjImpl<IKTWindowedIterator> {
  public:
    int getifc(unsigned iid, void** out) override;
    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override;
    int getCountArgument(IKTRPCArgumentValue** out) override;
    int getTotalCountArgument(IKTRPCArgumentValue** out) override;

  private:
    // A face of its iterator: counts with it, answers IKTObj and IKTRPCArgumentValue. Tag
    // KTTYPE_ANY or KTTYPE_STRING gives the number as text ("%d", borrowed from the object),
    // KTTYPE_INT the number itself; other tags -6 (ZR_EINVAL).
    class KTWindowedIterCount : public IKTRPCArgumentValue {
      public:
        int32_t upref() override { return iter_->upref(); }
        int32_t dnref() override { return iter_->dnref(); }
        int getifc(unsigned iid, void** out) override;
        int getRPCArgumentValue(unsigned* kttype, void** value) override;

        KTWindowedIter* iter_ = nullptr;
        bool complete_ = false;  // complete the total by reading to the end
        int count_ = 0;
        char text_[32] = {};
    };

    friend int KTWindowedIter__newWithTotal(KTWindowedIter** out, IKTIter* source,
                                            IKTIterFilter* filter, int offset, int count,
                                            int total);
    KTWindowedIter(IKTIter* source, IKTIterFilter* filter, int offset, int count, int total);
    ~KTWindowedIter() override = default;
    // The next accepted item past the offset, counted into the total; the source's error at
    // its end (the window then stays ended).
    int pull(unsigned* tag, void** item);
    void skipOffset();

    int remaining_;  // -1: unlimited
    int offset_;
    bool ended_ = false;
    KTRef<IKTIter> source_;
    KTRef<IKTIterFilter> filter_;
    KTWindowedIterCount count_;
    KTWindowedIterCount total_;
};

// A window without filter whose total completes itself; count 0: unlimited. The source is
// referenced. 0, or -19 (ZR_ENOMEM) (*out null).
int KTWindowedIter__new(KTWindowedIter** out, IKTIter* source, int offset, int count);
// With an optional filter and a start value for the total (-1: start at 0 and complete it by
// reading to the end).
int KTWindowedIter__newWithTotal(KTWindowedIter** out, IKTIter* source, IKTIterFilter* filter,
                                 int offset, int count, int total);

// KTListIterator flags.
enum : unsigned {
    KTLISTITER_OWNLIST = 0x1,     // the iterator frees the list (and drops object items)
    KTLISTITER_FREEVALUES = 0x2,  // inline items are heap blocks freed with the list
    KTLISTITER_COPY = 0x4,        // copy the given list, referencing every object
};

// Iterates a list whose values are the items, all of one tag. Answers IKTObj, IKTIter and the
// class id KTTYPE_CID_KTLISTITERATOR on the primary face, and IKTNamedArgument only when it
// has a name. getNext with a null tag pointer consumes the item and answers 0.
class KTListIterator : public KTObjImpl<IKTIter, IKTNamedArgument> {
  public:
    // list null: a new empty owned list. KTLISTITER_COPY is allowed for object tags only (an
    // inline tag stops the process: a usage error). The name is copied (null allowed).
    KTListIterator(zrlist_s* list, unsigned itemTag, unsigned flags, const char* name);

    int getifc(unsigned iid, void** out) override;
    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override;
    const char* getName() override { return name_; }
    // Back to the first item. 0.
    int rewind();
    // Appends an object with a new reference; an iterator at its end continues with it. -6
    // (ZR_EINVAL) when the iterator does not own its list or its items are inline; -19 (ZR_ENOMEM)
    // out of memory.
    int append(IKTObj* object);

  private:
    ~KTListIterator() override;

    zrlist_s* list_ = nullptr;
    char* name_ = nullptr;
    zrlistnode_s* last_ = nullptr;  // the last node handed out; null before the first
    unsigned itemTag_;
    unsigned flags_;
};

// An iterator over objects or strings of one tag that always owns its list. getNext: a requested
// tag other than KTTYPE_ANY and the iterator's logs "Asked for invalid type" and answers -6
// (ZR_EINVAL) without consuming; a null tag pointer hands out under the iterator's tag.
class KTObjIter : public KTObjImpl<IKTIter> {
  public:
    int getifc(unsigned iid, void** out) override;
    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override;

  private:
    friend int KTObjIter__new(KTObjIter** out, unsigned tag, void* item, unsigned flags);
    friend int KTObjIter__newFromList(KTObjIter** out, unsigned tag, zrlist_s* list,
                                      unsigned flags);
    KTObjIter(unsigned tag, zrlist_s* list) : tag_(tag), list_(list) {}
    ~KTObjIter() override;

    unsigned tag_;
    zrlist_s* list_;
    zrlistnode_s* last_ = nullptr;  // the last node handed out
};

// KTObjIter flags.
enum : unsigned { KTOBJITER_ADOPT = 0x1 };

// An iterator over one item: an object of interface tag `tag` (a new reference, or the caller's
// with KTOBJITER_ADOPT) or a string (KTTYPE_STRING, copied). Other inline tags log "Unsupported
// object-iterator kttype" and give an empty iterator. 0 (*out null and -19 (ZR_ENOMEM) when memory
// runs out).
int KTObjIter__new(KTObjIter** out, unsigned tag, void* item, unsigned flags);
// Over a list: KTOBJITER_ADOPT takes the caller's list as it is (its objects' references and
// heap strings included); otherwise objects are referenced and strings copied.
int KTObjIter__newFromList(KTObjIter** out, unsigned tag, zrlist_s* list, unsigned flags);

// Releases a set of objects together when a piece of work ends; kept on its user's stack.
class KTObjMgr {
  public:
    KTObjMgr();
    ~KTObjMgr();
    KTObjMgr(const KTObjMgr&) = delete;
    KTObjMgr& operator=(const KTObjMgr&) = delete;

    // Takes over the caller's reference; the newest object is first. 0, or -19 (ZR_ENOMEM) (the
    // reference is then dropped at once, so nothing leaks).
    int manage(IKTObj* object);
    // The same with a new reference.
    int add(IKTObj* object);
    // Releases the newest object; -3 (ZR_ENOENT) when empty.
    int releaseFirst();
    // Releases all, newest first; a null entry is logged. 0.
    int clear();

  private:
    zrlist_s* list_ = nullptr;
};
