// walkrecord: the entries pass 1's walk met, kept so that pass 2 walks them again from memory
//   instead of reading every folder and stating every entry a second time. Pass 2 then decides
//   from the sizes and times pass 1 saw: the tree as the run found it when it counted. A file that
//   changes after that is decided at the next run; one that is sent is read as it is when it is
//   sent (the sender states the open file itself).
// Threads: one user (the walk's thread).
// Bounds: the record stops at `budgetBytes` of entries and names; a tree past it is walked from
//   the disk again (complete() false), as it would be without a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/zrblocks.h"
#include "runtime/zrwin32.h"

class WalkRecord {
  public:
    explicit WalkRecord(size_t budgetBytes) : budget_(budgetBytes) {}

    // One call of pass 1's callback (a walk without ZRFTW_DEPTH), with the callback's arguments:
    // every entry the walk visits, in its order.
    void note(const char* path, const zrfile_stat_s* st, int type, const zrftw_s* state);
    // Whether every entry of pass 1 is held.
    bool complete() const { return !over_ && entries_.size() != 0; }
    // Calls `fn` as zrftw(root, fn, -1, ZRFTW_DEPTH | ZRFTW_PRE, context) would over the tree as
    // noted: a folder before its contents (ZRFTW_PRE set) and after them, with the same paths,
    // levels, name offsets and answers (skip the subtree, skip the siblings, stop). A folder's
    // call after its contents carries its status as noted. 1 when stopped, else 0.
    int replay(zrftw_fn fn, void* context);

  private:
    struct Entry {
        zrfile_stat_s st;
        const char* name;  // in names_
        uint32_t nameLength;
        uint32_t end;  // a folder: the index after its last descendant
        int32_t level;
        int32_t type;
    };
    // Gives every entry back and no longer notes.
    void drop();

    int visit(size_t index, zrftw_s* state);

    size_t budget_;
    bool over_ = false;
    size_t bytes_ = 0;  // entries and names held, against the budget
    // In blocks that never move: a record of many entries grows without copying what it holds,
    // and touches each page of its memory once.
    ZRBlockList<Entry, 4096> entries_;
    ZRTextBlocks<65536> names_;
    // The start's path up to its name (the first entry's name is its last component).
    std::string rootDir_;
    // Folders whose entries are still being noted, by level.
    std::vector<size_t> open_;
    // The path of the entry replayed now.
    std::string path_;
};
