// Helpers shared by the catalogue tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <string>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "runtime/zrthreadpool.h"

namespace qbtest {

// Waits until every job queued on the pool so far (a catalogue's data migration) has run: a pool
// of one thread runs them in order, so a marker queued last runs after them.
inline void drainPool(zrtp_s* pool) {
    std::promise<void> done;
    auto mark = [](void* arg) {
        static_cast<std::promise<void>*>(arg)->set_value();
        return 0;
    };
    ASSERT_EQ(zrtp__dowork(pool, mark, &done), 0);
    done.get_future().wait();
}


// The first column of the first row of `sql` with `arg` bound to its one parameter, read by
// SQLite itself on a connection of its own: "<no row>" when there is none, "NULL" for null.
inline std::string queryOne(KTVFSFSDB* db, const std::string& sql, const std::string& arg) {
    sqlite3* conn = nullptr;
    EXPECT_EQ(db->dbOpenStandalone(&conn), 0);
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<no row>";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            value = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return value;
}

}  // namespace qbtest
