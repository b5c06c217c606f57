/*
 * Keeps a walk's entries as one flat list, each folder directly before its contents, and walks
 * that list again from memory. note() appends entries and fills in `end` for the folders the walk
 * has left; replay() closes those still open and lets visit() recurse. Once drop() has set over_
 * nothing clears it, so a record is whole or unused.
 */
#include "client/qbmirror/walkrecord.h"

#include <cstring>

void WalkRecord::drop() {
    over_ = true;
    entries_.clear();
    names_.clear();
    // clear() would keep the vector's memory; the swap gives it back.
    std::vector<size_t>().swap(open_);
}

void WalkRecord::note(const char* path, const zrfile_stat_s* st, int type, const zrftw_s* state) {
    if (over_) return;
    const char* name = path + state->base;
    const size_t length = strlen(name);
    const size_t level = size_t(state->level);
    const size_t count = entries_.size();
    if (count == 0) {
        rootDir_.assign(path, size_t(state->base));
    } else {
        // The folders this entry is not inside are complete.
        while (open_.size() > level) {
            // For a, a/b, a/b/f, a/c at indexes 0 to 3: c comes at level 1 while a and b are open,
            // so b is closed with end 3.
            entries_[open_.back()].end = uint32_t(count);
            open_.pop_back();
        }
    }
    // A walk that does not nest as expected (a level skipped) is not replayed.
    const bool nests = count == 0 ? level == 0 : level == open_.size() && level > 0;
    bytes_ += sizeof(Entry) + length;
    if (!nests || bytes_ > budget_) {
        drop();
        return;
    }
    const char* kept = names_.keep(name, length);
    Entry* added = kept ? entries_.add() : nullptr;
    if (!added) {
        drop();
        return;
    }
    *added = Entry{};
    if (st) added->st = *st;
    added->name = kept;
    added->nameLength = uint32_t(length);
    // Right as it stands for a file or an empty folder; a folder with contents gets its real end
    // later.
    added->end = uint32_t(count + 1);
    added->level = int32_t(level);
    added->type = type;
    if (type == ZRFTW_D) open_.push_back(count);
}

int WalkRecord::replay(zrftw_fn fn, void* context) {
    if (!complete()) return 0;
    // No later entry closed these, so they reach to the end of the list.
    for (size_t folder : open_) entries_[folder].end = uint32_t(entries_.size());
    open_.clear();
    auto* state = new zrftw_s{};  // as the walk's, kept off the caller's stack
    state->flags = ZRFTW_DEPTH;
    state->options = ZRFTW_DEPTH | ZRFTW_PRE;
    state->depthLimit = -1;
    state->fn = fn;
    state->context = context;
    path_ = rootDir_;
    const int answer = visit(0, state);
    delete state;
    return answer == ZRFTW_STOP ? 1 : 0;
}

int WalkRecord::visit(size_t index, zrftw_s* state) {
    const Entry& entry = entries_[index];
    const size_t dirLength = path_.size();
    path_.append(entry.name, entry.nameLength);
    const size_t length = path_.size();
    state->level = entry.level;
    state->base = int(dirLength);
    auto call = [&](bool pre) {
        if (pre) state->flags |= ZRFTW_PRE;
        const int answer = state->fn(path_.c_str(), &entry.st, entry.type, state, state->context);
        state->flags &= ~ZRFTW_PRE;
        return answer;
    };
    int answer = 0;
    if (entry.type != ZRFTW_D) {
        answer = call(false);
    } else {
        answer = call(true);
        if (answer == ZRFTW_SKIP_SUBTREE) {
            answer = 0;
        } else if (answer != ZRFTW_STOP && answer != ZRFTW_SKIP_SIBLINGS) {
            // `end` leads past a child's whole subtree to its next sibling.
            for (size_t child = index + 1; child < entry.end; child = entries_[child].end) {
                path_.resize(length);
                path_ += '/';
                const int one = visit(child, state);
                if (one == ZRFTW_STOP) {
                    path_.resize(dirLength);
                    return ZRFTW_STOP;
                }
                // Leaves only the remaining children; the folder's own second call still follows.
                if (one == ZRFTW_SKIP_SIBLINGS) break;
            }
            path_.resize(length);
            // The children's visits wrote their own level and base into the shared state.
            state->level = entry.level;
            state->base = int(dirLength);
            answer = call(false);
        }
    }
    path_.resize(dirLength);
    return answer;
}
