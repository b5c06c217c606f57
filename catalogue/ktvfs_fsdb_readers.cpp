// The catalogue's no-wait readers: the connections an event loop's lookups take without the
// pool's lock, and the rows they keep for lookups by id.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "runtime/zrthread.h"

namespace {
thread_local int t_lastReader = 0;
}  // namespace

using KTVFSFSDBInt::NoWaitHold;
using KTVFSFSDBInt::t_hold;

KTVFSFSDB::RowPart& KTVFSFSDB::rowPartOf(std::string_view id) {
    static_assert(kRowParts == 16, "the part is the top four bits of the mixed hash");
    const uint64_t mixed = uint64_t(RowKeyHash()(id)) * 0x9E3779B97F4A7C15ull;
    return rowParts_[mixed >> 60];
}

std::shared_ptr<const KTVFSFSDBRow> KTVFSFSDB::rowCacheFind(const char* id, uint64_t generation) {
    RowPart& part = rowPartOf(id);
    std::shared_ptr<const KTVFSFSDBRow> row;
    {
        std::lock_guard<std::mutex> lock(part.lock);
        if (part.generation != generation) return nullptr;
        auto found = part.rows.find(std::string_view(id));
        if (found == part.rows.end()) return nullptr;
        row = found->second;
    }
    LoopReader& reader = readers_[t_hold.reader];
    reader.rowHits.store(reader.rowHits.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    return row;
}

void KTVFSFSDB::rowCacheKeep(const char* id, uint64_t generation,
                             std::shared_ptr<const KTVFSFSDBRow> row) {
    RowPart& part = rowPartOf(id);
    // Rows of an older count are let go after the lock: the last hold frees a row.
    std::unordered_map<std::string, std::shared_ptr<const KTVFSFSDBRow>, RowKeyHash,
                       std::equal_to<>>
        stale;
    std::shared_ptr<const KTVFSFSDBRow> displaced;
    std::lock_guard<std::mutex> lock(part.lock);
    // Another lookup kept a newer row meanwhile: this one is of no use after it.
    if (generation < part.generation) return;
    if (generation != part.generation) {
        stale.swap(part.rows);
        part.generation = generation;
    }
    if (part.rows.size() >= KTVFSFSDB_ROWS_KEPT / kRowParts &&
        part.rows.find(std::string_view(id)) == part.rows.end()) {
        displaced = std::move(part.rows.begin()->second);
        part.rows.erase(part.rows.begin());
    }
    part.rows.insert_or_assign(std::string(id), std::move(row));
}

uint64_t KTVFSFSDB::TEST_rowCacheHits() const {
    uint64_t hits = 0;
    for (const LoopReader& reader : readers_) hits += reader.rowHits.load();
    return hits;
}

int KTVFSFSDB::beginNoWaitReads() {
    if (t_hold.db == this) {
        ++t_hold.begins;
        return 0;
    }
    if (!readersOpen_.load() || shuttingDown_.load()) return ZR_EBUSY;
    // A thread tries the reader it had last first: the loops then keep to readers of their own
    // (and their page caches) instead of all trying the first one.
    const int first = t_lastReader;
    for (int n = 0; n < kLoopReaders; ++n) {
        const int i = (first + n) % kLoopReaders;
        LoopReader& reader = readers_[i];
        bool idle = false;
        if (!reader.busy.compare_exchange_strong(idle, true)) continue;
        // Taken; a close that began meanwhile waits for this flag, so it is looked at again.
        if (!readersOpen_.load()) {
            reader.busy.store(false);
            return ZR_EBUSY;
        }
        if (!reader.conn) {
            char path[4200];
            dbPath(path, sizeof path);
            if (openConn(path, &reader.conn) != SQLITE_OK) {
                reader.conn = nullptr;
                reader.busy.store(false);
                return ZR_EBUSY;
            }
            // A write a lookup makes in its hold (a purge, a new row) fails at once where
            // another writer has the lock, instead of waiting on the event loop for it.
            sqlite3_busy_timeout(reader.conn, 0);
        }
        t_hold = NoWaitHold{this, reader.conn, 1, 0, i};
        t_lastReader = i;
        return 0;
    }
    return ZR_EBUSY;
}

void KTVFSFSDB::endNoWaitReads() {
    if (t_hold.db != this) return;
    if (--t_hold.begins > 0) return;
    const int reader = t_hold.reader;
    t_hold = NoWaitHold();
    readers_[reader].busy.store(false);
}

void KTVFSFSDB::closeReadersLocked() {
    // Closed readers stay busy: only open ones have holds to wait for.
    if (!readersOpen_.exchange(false)) return;
    for (LoopReader& reader : readers_) {
        // A hold ends with its request, which never waits: this wait is short.
        for (bool idle = false; !reader.busy.compare_exchange_strong(idle, true); idle = false)
            zrtime__sleep(1);
        for (auto& kept : reader.stmts) sqlite3_finalize(kept->stmt);
        reader.stmts.clear();
        closeConn(reader.conn);
        reader.conn = nullptr;
    }
    for (RowPart& part : rowParts_) {
        std::lock_guard<std::mutex> lock(part.lock);
        part.rows.clear();
        part.generation = 0;
    }
}

void KTVFSFSDB::openReadersLocked() {
    if (!walMode_ || readOnly_ || closed_) return;
    for (LoopReader& reader : readers_) reader.busy.store(false);
    readersOpen_.store(true);
}
