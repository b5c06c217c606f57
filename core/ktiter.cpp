// List, object and windowed iterators and the object manager.
#include "core/ktiter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

// Hands out an object item by the iterator contract: the item itself for KTTYPE_ANY (already
// replaced by the item's tag, so `any` tells), else the face the caller asked for.
int handOutObject(void* item, bool any, unsigned requested, void** value) {
    // Tested first, since a null item can be neither referenced nor asked for a face. It counts as
    // an item, not as the end.
    if (!item) {
        *value = nullptr;
        return 0;
    }
    auto* obj = static_cast<IKTObj*>(item);
    if (any) {
        // The caller gets a reference of its own and has to dnref it; the list keeps its own.
        obj->upref();
        *value = obj;
        return 0;
    }
    return obj->getifc(requested, value);
}

}  // namespace

int KTIter__getNextN(IKTIter* iter, unsigned* kttypes, void** values, int n) {
    return KTIter__nextBatch(iter, kttypes, values, n);
}

int KTIter__nextBatch(IKTIter* iter, unsigned* kttypes, void** values, int n) {
    if (n < 1) return ZR_ERANGE;
    if (!iter) return ZR_EINVAL;
    int got = 0;
    for (; got < n; ++got) {
        // kttypes entries are input as well as output: the caller sets each to the wanted type or
        // KTTYPE_ANY before the call. With both arrays null, items are only stepped over.
        int rc = iter->getNext(kttypes ? &kttypes[got] : nullptr, values ? &values[got] : nullptr);
        // A failure after some items is hidden behind their count. With 3 items left and n = 5
        // this returns 3, and the next call reports ZR_ERANGE.
        if (rc != 0) return got > 0 ? got : rc;
    }
    return got;
}

KTListIterator::KTListIterator(zrlist_s* list, unsigned itemTag, unsigned flags, const char* name)
    : itemTag_(itemTag), flags_(flags) {
    if (name) name_ = strdup(name);
    if (list && (flags_ & KTLISTITER_COPY)) {
        // A copy has to own its items, and only objects can be shared by taking a reference, so
        // another tag aborts the process.
        if (!KTTYPE__isObject(itemTag_)) zrabort(__FILE__, __LINE__);  // copying inline items
        zrlist__new(&list_);
        // The test of list_ covers a failed allocation. If an append fails, the loop stops and the
        // iterator keeps the items copied so far.
        for (zrlistnode_s* node = list->head; list_ && node; node = node->next) {
            if (zrlist__append(list_, node->value) < 0) {
                zrlog__print("KTITER", ZRLOG_ERROR, "Out of memory copying a list\n");
                break;
            }
            if (node->value) static_cast<IKTObj*>(node->value)->upref();
        }
        flags_ |= KTLISTITER_OWNLIST;
    } else if (list) {
        // The caller's list is used in place. Unless the flags include KTLISTITER_OWNLIST, it
        // stays the caller's and must outlive this iterator.
        list_ = list;
    } else {
        // Without a list the iterator owns an empty one, which append can fill.
        zrlist__new(&list_);
        flags_ |= KTLISTITER_OWNLIST;
    }
}

KTListIterator::~KTListIterator() {
    // A borrowed list and its items are left alone. For an owned one the tag decides how items are
    // let go: objects lose a reference, other values are freed only on request.
    if ((flags_ & KTLISTITER_OWNLIST) && list_) {
        for (zrlistnode_s* node = list_->head; node; node = node->next) {
            if (!node->value) continue;
            if (KTTYPE__isObject(itemTag_)) {
                static_cast<IKTObj*>(node->value)->dnref();
            } else if (flags_ & KTLISTITER_FREEVALUES) {
                free(node->value);
            }
        }
        zrlist__destroy(list_);
    }
    free(name_);
}

int KTListIterator::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTITER:
        case KTTYPE_CID_KTLISTITERATOR:
            return KTObj__answer(static_cast<IKTIter*>(this), out);
        case KTTYPE_IID_IKTNAMEDARGUMENT:
            // The named-argument face exists only for an iterator that was given a name.
            if (!name_) return ZR_ENOENT;
            return KTObj__answer(static_cast<IKTNamedArgument*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

int KTListIterator::getNext(unsigned* kttype, void** value) {
    // last_ is the item handed out last, null before the first. The successor is looked up on each
    // call, so an item appended after the end was reached is still found.
    zrlistnode_s* node = !list_ ? nullptr : last_ ? last_->next : list_->head;
    if (!node) return ZR_ERANGE;
    // The step is taken before the type is checked, so a mismatch below uses up the item.
    last_ = node;
    // Without kttype no value is handed out, even if value is given; the call only steps forward.
    if (!kttype) return 0;
    // Noted before *kttype is overwritten with the tag, as handOutObject needs to know what was
    // asked.
    bool any = *kttype == KTTYPE_ANY;
    if (any) *kttype = itemTag_;
    if (!value) return 0;
    if (!KTTYPE__isObject(itemTag_)) {
        if (*kttype != itemTag_) return ZR_EINVAL;
        *value = node->value;
        return 0;
    }
    return handOutObject(node->value, any, *kttype, value);
}

int KTListIterator::getNextN(unsigned* kttypes, void** values, int n) {
    return KTIter__getNextN(this, kttypes, values, n);
}

int KTListIterator::rewind() {
    last_ = nullptr;
    return 0;
}

int KTListIterator::append(IKTObj* object) {
    // A borrowed list isn't changed, and inline items can't be added since the destructor's rule
    // for them depends on the flags.
    if (!(flags_ & KTLISTITER_OWNLIST) || !list_ || !KTTYPE__isObject(itemTag_)) return ZR_EINVAL;
    if (zrlist__append(list_, object) < 0) return ZR_ENOMEM;
    // The reference is taken only once the list holds the object, so a failed append leaves the
    // count as it was.
    if (object) object->upref();
    return 0;
}

KTObjIter::~KTObjIter() {
    for (zrlistnode_s* node = list_->head; node; node = node->next) {
        if (!node->value) continue;
        // Strings here are the iterator's own heap copies or came with an adopted list; other
        // items hold one reference each.
        if (tag_ == KTTYPE_STRING) {
            free(node->value);
        } else {
            static_cast<IKTObj*>(node->value)->dnref();
        }
    }
    zrlist__destroy(list_);
}

int KTObjIter::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTITER)
        return KTObj__answer(static_cast<IKTIter*>(this), out);
    return ZR_ENOENT;
}

int KTObjIter::getNext(unsigned* kttype, void** value) {
    zrlistnode_s* node = last_ ? last_->next : list_->head;
    if (!node) return ZR_ERANGE;
    // The type must be the tag itself; no other face is looked up. The check comes before last_
    // moves, so after a mismatch the same item can be asked for again.
    if (kttype && *kttype != KTTYPE_ANY && *kttype != tag_) {
        zrlog__print("OBJITR", ZRLOG_WARNING, "Asked for invalid type %d!=%d\n", (int)*kttype,
                     (int)tag_);
        return ZR_EINVAL;
    }
    last_ = node;
    if (kttype) *kttype = tag_;
    if (!value) return 0;
    if (tag_ == KTTYPE_STRING) {
        *value = node->value;  // borrowed from the iterator
        return 0;
    }
    // The type was settled above, so handOutObject is told "any" and just adds a reference.
    return handOutObject(node->value, true, tag_, value);
}

int KTObjIter::getNextN(unsigned* kttypes, void** values, int n) {
    return KTIter__getNextN(this, kttypes, values, n);
}

namespace {

// Appends a copy of one item: objects referenced, strings duplicated. -16 for a tag this
// iterator cannot hold (logged), -19 out of memory.
int appendCopy(zrlist_s* list, unsigned tag, void* item) {
    if (tag == KTTYPE_STRING) {
        char* copy = nullptr;
        // A null string is stored as a null item, so only a failed strdup counts as out of memory.
        if (item && !(copy = strdup(static_cast<const char*>(item)))) return ZR_ENOMEM;
        if (zrlist__append(list, copy) < 0) {
            free(copy);
            return ZR_ENOMEM;
        }
        return 0;
    }
    if (!KTTYPE__isObject(tag)) {
        zrlog__print("OBJITR", ZRLOG_ERROR, "Unsupported object-iterator kttype: %d\n", (int)tag);
        return ZR_EUNSUPP;
    }
    // Append first, then reference: a failure leaves nothing to undo.
    if (zrlist__append(list, item) < 0) return ZR_ENOMEM;
    if (item) static_cast<IKTObj*>(item)->upref();
    return 0;
}

}  // namespace

int KTObjIter__new(KTObjIter** out, unsigned tag, void* item, unsigned flags) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    zrlist_s* list = nullptr;
    if (zrlist__new(&list) < 0) return ZR_ENOMEM;
    // From here on the iterator owns the list, so later failures drop the iterator and don't
    // destroy the list themselves.
    auto* iter = new (std::nothrow) KTObjIter(tag, list);
    if (!iter) {
        zrlist__destroy(list);
        return ZR_ENOMEM;
    }
    // Adopting applies to objects: the caller's reference moves into the list without an extra
    // upref. A string is duplicated even with the flag set.
    if (KTTYPE__isObject(tag) && (flags & KTOBJITER_ADOPT)) {
        if (zrlist__append(list, item) < 0) {
            iter->dnref();
            if (item) static_cast<IKTObj*>(item)->dnref();  // adopted: not leaked
            return ZR_ENOMEM;
        }
    } else if (appendCopy(list, tag, item) == ZR_ENOMEM) {
        iter->dnref();
        return ZR_ENOMEM;
    }
    *out = iter;
    return 0;
}

int KTObjIter__newFromList(KTObjIter** out, unsigned tag, zrlist_s* list, unsigned flags) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    zrlist_s* mine = nullptr;
    if (list && (flags & KTOBJITER_ADOPT)) {
        // The list and the references its items hold become the iterator's as they are, with no
        // copying.
        mine = list;
    } else if (zrlist__new(&mine) < 0) {
        return ZR_ENOMEM;
    }
    auto* iter = new (std::nothrow) KTObjIter(tag, mine);
    if (!iter) {
        // An adopted list stays with the caller when this fails; only a list made here is
        // destroyed.
        if (mine != list) zrlist__destroy(mine);
        return ZR_ENOMEM;
    }
    if (mine != list && list) {
        for (zrlistnode_s* node = list->head; node; node = node->next) {
            int rc = appendCopy(mine, tag, node->value);
            if (rc == ZR_ENOMEM) {
                // Dropping the iterator also lets go of the items copied so far.
                iter->dnref();
                return rc;
            }
            if (rc < 0) break;  // an unsupported tag stops the copy
        }
    }
    *out = iter;
    return 0;
}

KTObjMgr::KTObjMgr() {
    zrlist__new(&list_);
}

KTObjMgr::~KTObjMgr() {
    clear();
    zrlist__destroy(list_);
}

int KTObjMgr::manage(IKTObj* object) {
    // Tries again if the constructor couldn't make the list.
    if (!list_ && zrlist__new(&list_) < 0) list_ = nullptr;
    // Takes over the caller's reference. Prepending makes releases run in reverse order, so the
    // object managed last goes first.
    if (!list_ || zrlist__prepend(list_, object) < 0) {
        zrlog__print("OBJMGR", ZRLOG_ERROR, "Out of memory: releasing the object at once\n");
        // The reference is used up even on failure, so the caller may touch the object afterwards
        // only through another reference.
        if (object) object->dnref();
        return ZR_ENOMEM;
    }
    return 0;
}

int KTObjMgr::add(IKTObj* object) {
    // The extra reference is the one manage takes over, or drops on failure; the caller's own is
    // untouched either way.
    if (object) object->upref();
    return manage(object);
}

int KTObjMgr::releaseFirst() {
    // The empty list is told apart by its head, because a stored null object would also pop as
    // null.
    if (!list_ || !list_->head) return ZR_ENOENT;
    auto* object = static_cast<IKTObj*>(zrlist__popFront(list_));
    if (object) object->dnref();
    return 0;
}

int KTObjMgr::clear() {
    int position = 1;
    while (list_ && list_->head) {
        // Each object leaves the list before it is released, so the list is already consistent if
        // the release leads back to this manager. The loop looks at the head anew and also clears
        // objects added meanwhile.
        auto* object = static_cast<IKTObj*>(zrlist__popFront(list_));
        if (object) {
            object->dnref();
        } else {
            zrlog__print("OBJMGR", ZRLOG_WARNING,
                         "KTObjMgr contained NULL ptr at position: %d in list!\n", position);
        }
        ++position;
    }
    return 0;
}

namespace {

// Lets go of an item a window does not hand out.
void releaseItem(unsigned tag, void* item) {
    // Inline items carry no reference, so there is nothing to drop.
    if (KTTYPE__isObject(tag) && item) static_cast<IKTObj*>(item)->dnref();
}

}  // namespace

KTWindowedIter::KTWindowedIter(IKTIter* source, IKTIterFilter* filter, int offset, int count,
                               int total)
    : remaining_(count > 0 ? count : -1),
      offset_(offset > 0 ? offset : 0),
      source_(KTRef<IKTIter>::retain(source)),
      filter_(KTRef<IKTIterFilter>::retain(filter)) {
    count_.iter_ = this;
    total_.iter_ = this;
    // A negative total means unknown: the total is then found by counting, and complete_ makes the
    // value wait until the source has been read to its end.
    total_.complete_ = total < 0;
    total_.count_ = total < 0 ? 0 : total;
}

int KTWindowedIter__new(KTWindowedIter** out, IKTIter* source, int offset, int count) {
    // -1 leaves the total to be counted.
    return KTWindowedIter__newWithTotal(out, source, nullptr, offset, count, -1);
}

int KTWindowedIter__newWithTotal(KTWindowedIter** out, IKTIter* source, IKTIterFilter* filter,
                                 int offset, int count, int total) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!source) return ZR_EINVAL;
    *out = new (std::nothrow) KTWindowedIter(source, filter, offset, count, total);
    return *out ? 0 : ZR_ENOMEM;
}

int KTWindowedIter::getifc(unsigned iid, void** out) {
    switch (iid) {
        case KTTYPE_IID_IKTOBJ:
        case KTTYPE_IID_IKTITER:
        case KTTYPE_IID_IKTWINDOWEDITERATOR:
            return KTObj__answer(static_cast<IKTWindowedIterator*>(this), out);
        default:
            return ZR_ENOENT;
    }
}

// Without a filter the offset is skipped in one call, without fetching values.
void KTWindowedIter::skipOffset() {
    if (filter_ || offset_ == 0 || ended_) return;
    // The source may skip fewer than asked. With offset 10 and 7 skipped, offset_ becomes 3 and
    // pull steps over the rest one by one. Skipped items still count toward the total.
    int skipped = source_->getNextN(nullptr, nullptr, offset_);
    if (skipped > 0) {
        offset_ -= skipped;
        total_.count_ += skipped;
        return;
    }
    if (skipped != ZR_ERANGE)
        zrlog__print("KTWITER", ZRLOG_WARNING, "Failed to skip offset %d\n", offset_);
    ended_ = true;
}

// Gets the next accepted item behind the offset, with the source's reference in *item. It leaves
// remaining_ alone, so the total's reader can also use it to count past the window.
int KTWindowedIter::pull(unsigned* tag, void** item) {
    skipOffset();
    for (;;) {
        if (ended_) return ZR_ERANGE;
        *tag = KTTYPE_ANY;
        *item = nullptr;
        int rc = source_->getNext(tag, item);
        if (rc < 0) {
            // An error ends the window just as the end of the source does: it is returned once,
            // and later calls answer ZR_ERANGE.
            ended_ = true;
            return rc;
        }
        // A nonzero answer rejects the item. The filter comes before the offset, so the offset
        // counts accepted items: with offset 2 and items A, B, C, D of which B is rejected, A and
        // C are passed over, D is returned and three are counted.
        if (filter_ && filter_->accept(*tag, *item) != 0) {
            releaseItem(*tag, *item);
            continue;
        }
        ++total_.count_;
        if (offset_ > 0) {
            --offset_;
            releaseItem(*tag, *item);
            continue;
        }
        return 0;
    }
}

int KTWindowedIter::getNext(unsigned* kttype, void** value) {
    // 0 means the window is used up, -1 that it has no limit. The source isn't read here once the
    // count is reached, so its end may still be undiscovered.
    if (remaining_ == 0) return ZR_ERANGE;
    if (ended_) return ZR_ERANGE;
    unsigned tag;
    void* item;
    int rc = pull(&tag, &item);
    if (rc < 0) return rc;
    // Counted before the type is settled, so an item whose type doesn't match still uses up a
    // place in the window.
    if (remaining_ > 0) --remaining_;
    ++count_.count_;
    bool any = !kttype || *kttype == KTTYPE_ANY;
    if (kttype && any) *kttype = tag;
    if (!value) {
        // Nobody takes the item, so the reference that came from the source is dropped.
        releaseItem(tag, item);
        return 0;
    }
    if (!KTTYPE__isObject(tag)) {
        if (!any && *kttype != tag) return ZR_EUNSUPP;
        *value = item;
        return 0;
    }
    if (any || *kttype == tag || !item) {
        *value = item;  // the source's reference becomes the caller's
        return 0;
    }
    rc = static_cast<IKTObj*>(item)->getifc(*kttype, value);
    // The source's reference goes whether or not the object has the requested face; the caller
    // holds only what getifc gave.
    releaseItem(tag, item);
    return rc;
}

int KTWindowedIter::getNextN(unsigned* kttypes, void** values, int n) {
    skipOffset();
    return KTIter__getNextN(this, kttypes, values, n);
}

int KTWindowedIter::getCountArgument(IKTRPCArgumentValue** out) {
    if (!out) return ZR_EINVAL;
    // The argument is a member of this iterator and reports the count as it stands when asked, so
    // it is worth reading after the items.
    return KTObj__answer(static_cast<IKTRPCArgumentValue*>(&count_), reinterpret_cast<void**>(out));
}

int KTWindowedIter::getTotalCountArgument(IKTRPCArgumentValue** out) {
    if (!out) return ZR_EINVAL;
    return KTObj__answer(static_cast<IKTRPCArgumentValue*>(&total_), reinterpret_cast<void**>(out));
}

int KTWindowedIter::KTWindowedIterCount::getifc(unsigned iid, void** out) {
    if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCARGUMENTVALUE)
        return KTObj__answer(static_cast<IKTRPCArgumentValue*>(this), out);
    return ZR_ENOENT;
}

int KTWindowedIter::KTWindowedIterCount::getRPCArgumentValue(unsigned* kttype, void** value) {
    if (!kttype || !value) return ZR_EINVAL;
    if (*kttype == KTTYPE_ANY) *kttype = KTTYPE_STRING;
    if (*kttype != KTTYPE_STRING && *kttype != KTTYPE_INT) return ZR_EINVAL;
    if (complete_ && !iter_->ended_) {
        // Also true for an unlimited window, whose remaining_ is -1; there the source has to be
        // read to its end first.
        if (iter_->remaining_ != 0) {
            // Asked too early: the window still has items to hand out. No value, no abort.
            zrlog__print("WITER", ZRLOG_WARNING,
                         " --- TOTCOUNT ASKED FOR BEFORE EOF or COUNT HIT!\n");
            text_[0] = '\0';
            return 0;
        }
        // Two batches of 64 at most are read past the window to find the end.
        for (int i = 0; i < 2 * 64 && !iter_->ended_; ++i) {
            unsigned tag;
            void* item;
            // Items found here are dropped, which loses nothing as the window is already used up.
            // With a window of 10 over 50 items, 40 more are pulled and the next pull finds the
            // end, for a total of 50.
            if (iter_->pull(&tag, &item) == 0) releaseItem(tag, item);
        }
        if (!iter_->ended_) {
            // Still no end after 128 pulls, so *value is left unset although the call returns 0.
            // Asking again counts on from here.
            text_[0] = '\0';
            return 0;
        }
    }
    // An int travels in the pointer itself, so there is nothing to free.
    if (*kttype == KTTYPE_INT) {
        *value = reinterpret_cast<void*>((intptr_t)count_);
    } else {
        // The text lives in this object and is overwritten by the next request for it, so a caller
        // that keeps it must copy it.
        snprintf(text_, sizeof text_, "%d", count_);
        *value = text_;
    }
    return 0;
}
