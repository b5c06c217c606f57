#include "client/qbmirror/walkrecord.h"

#include <cstring>

void WalkRecord::note(const char* path, const zrfile_stat_s* st, int type, const zrftw_s* state) {
    if (over_) return;
    const char* name = path + state->base;
    const size_t length = strlen(name);
    const size_t level = size_t(state->level);
    if (entries_.empty()) {
        rootDir_.assign(path, size_t(state->base));
    } else {
        // The folders this entry is not inside are complete.
        while (open_.size() > level) {
            entries_[open_.back()].end = uint32_t(entries_.size());
            open_.pop_back();
        }
    }
    // A walk that does not nest as expected (a level skipped) is not replayed.
    const bool nests = entries_.empty() ? level == 0 : level == open_.size() && level > 0;
    if (!nests || (entries_.size() + 1) * sizeof(Entry) + names_.size() + length > budget_) {
        over_ = true;
        std::vector<Entry>().swap(entries_);
        std::string().swap(names_);
        std::vector<size_t>().swap(open_);
        return;
    }
    Entry entry{};
    if (st) entry.st = *st;
    entry.nameAt = uint32_t(names_.size());
    entry.nameLength = uint32_t(length);
    entry.end = uint32_t(entries_.size() + 1);
    entry.level = int32_t(level);
    entry.type = type;
    names_.append(name, length);
    if (type == ZRFTW_D) open_.push_back(entries_.size());
    entries_.push_back(entry);
}

int WalkRecord::replay(zrftw_fn fn, void* context) {
    if (!complete()) return 0;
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
    path_.append(names_, entry.nameAt, entry.nameLength);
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
            for (size_t child = index + 1; child < entry.end; child = entries_[child].end) {
                path_.resize(length);
                path_ += '/';
                const int one = visit(child, state);
                if (one == ZRFTW_STOP) {
                    path_.resize(dirLength);
                    return ZRFTW_STOP;
                }
                if (one == ZRFTW_SKIP_SIBLINGS) break;
            }
            path_.resize(length);
            state->level = entry.level;
            state->base = int(dirLength);
            answer = call(false);
        }
    }
    path_.resize(dirLength);
    return answer;
}
