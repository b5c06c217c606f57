#include "catalogue/ktvfs_fsdbsearch.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/ktvfs_fsdb.h"
#include "catalogue/ktvfs_fsdb_int.h"
#include "catalogue/ktvfs_fsdbmeta.h"
#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "runtime/zrstring.h"
#include "runtime/zrthread.h"
#include "runtime/zrwin32.h"
#include "vfs/ktvfs.h"

namespace {

const char kTag[] = "FSDBAS";
const char kHolder[] = "KTVFSDB__advSearchPerform";

// ---- Settings ----

zrmutex_s* settingsLock() {
    static zrmutex_s* lock = [] {
        zrmutex_s* m = nullptr;
        zrmutex__new(&m);
        return m;
    }();
    return lock;
}
KTVFSFSDBSearchSettings& settingsStore() {
    static KTVFSFSDBSearchSettings settings;
    return settings;
}
KTVFSFSDBSearchSettings currentSettings() {
    ZRMutexLock hold(settingsLock());
    return settingsStore();
}

// ---- Keys ----

enum KeyType { K_STRING, K_INT, K_INT64 };

struct KeyDef {
    const char* name;
    const char* column;  // null: read from the record (disk status)
    int rowColumn;       // its position in KTVFSFSDB_ROW_SELECT
    KeyType type;
    bool real;  // a REAL column: criteria texts that read as numbers compare as numbers
};

// The key's number is its place here.
const KeyDef kKeys[] = {
    {"name", "f_name", 4, K_STRING, false},
    {"type", "f_type", 1, K_INT, false},
    {"ctime", "f_creation", 6, K_INT64, false},
    {"origtime", "f_origtime", 8, K_INT64, false},
    {"mimetype", "f_mtype", 3, K_STRING, false},
    {"parentid", "f_parentid", 2, K_STRING, false},
    {"mtime", nullptr, -1, K_INT64, false},
    {"size", nullptr, -1, K_INT64, false},
    {"origin", "f_origin", 12, K_STRING, false},
    {"latitude", "f_latitude", 13, K_STRING, true},
    {"longitude", "f_longitude", 14, K_STRING, true},
    {"ownerid", "f_ownerid", 15, K_STRING, false},
    {"dbctime", "f_dbctime", 16, K_INT64, false},
    {"dbmtime", "f_dbmtime", 17, K_INT64, false},
    {"description", "f_description", 18, K_STRING, false},
    {"tnstamp", "f_tnstamp", 7, K_INT64, false},
    {"mdstamp", "f_mdstamp", 9, K_INT64, false},
    {"xcstamp", "f_xcstamp", 10, K_INT64, false},
    {"private", "f_private", 19, K_INT, false},
    {"favorite", "f_favorite", 20, K_INT, false},
    {"importance", "f_importance", 21, K_INT, false},
    {"childcount", "f_childcount", 22, K_INT, false},
};
const int kKeyCount = int(sizeof kKeys / sizeof kKeys[0]);
enum { KEY_NAME = 0, KEY_MTIME = 6, KEY_SIZE = 7, KEY_OWNERID = 11 };
enum { ROW_ID = 0, ROW_PATH = 5 };

int findKey(const char* name, bool caseless) {
    for (int i = 0; i < kKeyCount; ++i) {
        if (caseless ? zrstrcasecmp(kKeys[i].name, name) == 0 : strcmp(kKeys[i].name, name) == 0)
            return i;
    }
    return -1;
}

bool isStringOp(int op) {
    return op == KTSP_OP_CONTAINS || op == KTSP_OP_DOESNOTCONTAIN || op == KTSP_OP_CONTAINSPREFIX ||
           op == KTSP_OP_DOESNOTCONTAINPREFIX || op == KTSP_OP_CONTAINSSUFFIX ||
           op == KTSP_OP_DOESNOTCONTAINSUFFIX;
}
bool isNegatedStringOp(int op) {
    return op == KTSP_OP_DOESNOTCONTAIN || op == KTSP_OP_DOESNOTCONTAINPREFIX ||
           op == KTSP_OP_DOESNOTCONTAINSUFFIX;
}
bool isNeverOp(int op) {
    return op == KTSP_OP_EXISTS || op == KTSP_OP_DERIVEDFROM || op == KTSP_OP_CONTAINEDBY;
}

// Whether text reads as a number the way SQLite's numeric affinity reads it (blanks around it
// allowed): then *value is the number.
bool readsAsNumber(const char* text, double* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) return false;
    char* end = nullptr;
    errno = 0;
    double d = strtod(p, &end);
    if (end == p) return false;
    // strtod also takes "inf", "nan" and hexadecimal forms, which SQLite does not.
    for (const char* q = p; q < end; ++q) {
        if (!strchr("0123456789+-.eE", *q)) return false;
    }
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end) return false;
    *value = d;
    return true;
}

// ---- Compiled criteria ----

// One node of the criteria in postfix order: a relation, or a logical node that joins the two
// results before it.
struct Cond {
    bool logical = false;
    int logicalOp = 0;
    int key = -1;
    int op = 0;
    std::string value;
    int64_t number = 0;         // numeric keys: the value read as a number
    bool valueNumeric = false;  // REAL keys: the value reads as a number (valueReal)
    double valueReal = 0;
    bool orNull = false;  // a NULL column also matches (the signed-in user's own ownerid)
    std::string like;     // string operators: the LIKE pattern with its wildcards escaped
};

struct Param {
    bool isInt;
    int64_t i;
    std::string s;
};

struct Fragment {
    enum Kind { EMPTY, ATOM, OR, AND };
    Kind kind = EMPTY;
    std::string sql;
    std::vector<Param> params;
};

bool parseInteger(const std::string& text, KeyType type, int64_t* out) {
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 0);
    if (end == p || *end || errno == ERANGE) {
        zrlog__print(kTag, ZRLOG_WARNING, "  -- Failed to parse integer '%s' at '%s'\n", p,
                     end ? end : p);
        return false;
    }
    if (type == K_INT && (v < INT32_MIN || v > INT32_MAX)) {
        zrlog__print(kTag, ZRLOG_WARNING, "  -- Failed to parse integer '%s' at '%s'\n", p, p);
        return false;
    }
    *out = v;
    return true;
}

std::string likePattern(int op, const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size() + 2);
    for (char c : value) {
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    switch (op) {
        case KTSP_OP_CONTAINS:
        case KTSP_OP_DOESNOTCONTAIN:
            return "%" + escaped + "%";
        case KTSP_OP_CONTAINSPREFIX:
        case KTSP_OP_DOESNOTCONTAINPREFIX:
            return escaped + "%";
        default:
            return "%" + escaped;
    }
}

// The state of one search.
enum : unsigned {
    STATE_SQL_SORTS = 1,
    STATE_SQL_WINDOW = 2,
    STATE_POST_FILTER = 4,
    STATE_NO_CAP = 8,
};

struct SortKey {
    int key;
    bool descending;
};

struct Plan {
    std::vector<Cond> conds;  // postfix; empty: no criteria
    unsigned state = 0;
    std::string where;
    std::vector<Param> params;
    std::string sql;
    std::vector<SortKey> memorySort;
    int sqlOffset = 0;
    int memoryOffset = 0;
    int count = 0;
    std::string signedInUserId;
};

// Turns the tree into postfix conditions; -6 for an unknown key, an operator the key cannot take
// or a number that does not parse.
int compile(const KTSearchNode* tree, Plan* plan) {
    if (!tree) return 0;
    struct Visit {
        const KTSearchNode* node;
        bool expanded;
    };
    std::vector<Visit> stack{{tree, false}};
    while (!stack.empty()) {
        Visit v = stack.back();
        stack.pop_back();
        const KTSearchNode* n = v.node;
        if (n->kind == KTSP_NODE_LOGICAL) {
            if (v.expanded) {
                Cond c;
                c.logical = true;
                c.logicalOp = n->logicalOp;
                plan->conds.push_back(std::move(c));
                continue;
            }
            if (!n->left || !n->right) return ZR_EINVAL;
            stack.push_back({n, true});
            stack.push_back({n->right, false});
            stack.push_back({n->left, false});
            continue;
        }
        Cond c;
        const char* key = n->key ? n->key : "";
        c.op = n->op;
        c.value = n->value ? n->value : "";
        if (strcmp(key, "mediatype") == 0 && c.op == KTSP_OP_EQ) {
            key = "mimetype";
            c.op = KTSP_OP_CONTAINSPREFIX;
        }
        c.key = findKey(key, false);
        if (c.key < 0) {
            zrlog__print(kTag, ZRLOG_WARNING, "  -- Invalid search property key '%s'\n", key);
            return ZR_EINVAL;
        }
        const KeyDef& k = kKeys[c.key];
        if (c.op <= KTSP_OP_NONE || c.op >= KTSP_OP_COUNT) return ZR_EINVAL;
        if (isStringOp(c.op)) {
            if (k.type != K_STRING && k.column) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "  -- String operator %s on non-string key '%s'\n", ktsp__opName(c.op),
                             key);
                return ZR_EINVAL;
            }
            c.like = likePattern(c.op, c.value);
        } else if (!isNeverOp(c.op)) {
            if (k.type != K_STRING) {
                if (!parseInteger(c.value, k.type, &c.number)) return ZR_EINVAL;
            } else if (k.real) {
                c.valueNumeric = readsAsNumber(c.value.c_str(), &c.valueReal);
            }
            if (c.key == KEY_OWNERID && !plan->signedInUserId.empty() &&
                zrstrcasecmp(plan->signedInUserId.c_str(), c.value.c_str()) == 0) {
                c.orNull = true;
            }
        }
        plan->conds.push_back(std::move(c));
    }
    return 0;
}

const char* sqlOperator(int op) {
    return ktsp__opName(op);
}

Fragment relationSQL(const Cond& c, Plan* plan) {
    Fragment f;
    const KeyDef& k = kKeys[c.key];
    if (!k.column || isNeverOp(c.op)) {
        zrlog__print(kTag, ZRLOG_INFO,
                     "  -- Forcing post-select filter for non-db filter '%s' %s \"%s\"\n", k.name,
                     ktsp__opName(c.op), c.value.c_str());
        plan->state |= STATE_POST_FILTER;
        return f;
    }
    f.kind = Fragment::ATOM;
    if (isStringOp(c.op)) {
        f.sql = std::string(k.column) + (isNegatedStringOp(c.op) ? " NOT LIKE ?" : " LIKE ?") +
                " ESCAPE '\\'";
        f.params.push_back({false, 0, c.like});
        return f;
    }
    std::string test = std::string(k.column) + " " + sqlOperator(c.op) + " ?";
    if (k.type == K_STRING) {
        f.params.push_back({false, 0, c.value});
    } else {
        f.params.push_back({true, c.number, std::string()});
    }
    f.sql = c.orNull ? "(" + test + " OR " + k.column + " IS NULL)" : test;
    return f;
}

// A side joined under `kind` keeps no parentheses of its own when it joins the same way: long
// chains then stay flat for SQLite's parser.
std::string side(const Fragment& f, Fragment::Kind kind) {
    return f.kind == kind ? f.sql : "(" + f.sql + ")";
}

// The WHERE text of the conditions: empty when SQL has no condition (all is left to the
// in-memory filter). -6 when it grows past KTVFSFSDB_SEARCH_WHERE_MAX bytes.
int KTVFSFSDB__buildSQLWhere(Plan* plan) {
    std::vector<Fragment> stack;
    for (const Cond& c : plan->conds) {
        if (!c.logical) {
            stack.push_back(relationSQL(c, plan));
        } else {
            if (stack.size() < 2) return ZR_EINVAL;
            Fragment right = std::move(stack.back());
            stack.pop_back();
            Fragment left = std::move(stack.back());
            stack.pop_back();
            Fragment joined;
            const bool isAnd = c.logicalOp == KTSP_LOGICAL_AND;
            if (isAnd && (left.kind == Fragment::EMPTY || right.kind == Fragment::EMPTY)) {
                joined = std::move(left.kind == Fragment::EMPTY ? right : left);
            } else if (!isAnd && (left.kind == Fragment::EMPTY || right.kind == Fragment::EMPTY)) {
                // The whole "or" is answered in memory.
            } else {
                joined.kind = isAnd ? Fragment::AND : Fragment::OR;
                joined.sql =
                    side(left, joined.kind) + (isAnd ? " AND " : " OR ") + side(right, joined.kind);
                joined.params = std::move(left.params);
                joined.params.insert(joined.params.end(), right.params.begin(), right.params.end());
            }
            stack.push_back(std::move(joined));
        }
        if (stack.back().sql.size() > KTVFSFSDB_SEARCH_WHERE_MAX) {
            zrlog__print(kTag, ZRLOG_WARNING, "  -- Search criteria too long for SQL (%d bytes)\n",
                         KTVFSFSDB_SEARCH_WHERE_MAX);
            return ZR_EINVAL;
        }
    }
    if (stack.size() > 1) return ZR_EINVAL;
    if (!stack.empty()) {
        plan->where = std::move(stack.back().sql);
        plan->params = std::move(stack.back().params);
    }
    return 0;
}

// Parses the sort text. sqlList receives the ORDER BY list of the keys up to the first one
// without a column (*complete false when such a key stopped it); memory the keys for the sort
// in memory.
void parseSort(const char* sort, std::string* sqlList, bool* complete, std::vector<SortKey>* memory,
               bool logMemory) {
    *complete = true;
    if (!sort || !*sort) return;
    if (logMemory) zrlog__print(kTag, ZRLOG_INFO, "Parsing sort criteria '%s'\n", sort);
    const char* p = sort;
    bool stopped = false;
    while (*p) {
        const char* comma = strchr(p, ',');
        size_t length = comma ? size_t(comma - p) : strlen(p);
        char item[64];
        size_t cut = std::min(length, sizeof item - 1);
        memcpy(item, p, cut);
        item[cut] = '\0';
        p += length + (comma ? 1 : 0);
        char* word = zrstrtrim(item);
        bool descending = false;
        if (*word == '+' || *word == '-') {
            descending = *word == '-';
            word = zrstrtrim(word + 1);
        }
        if (!*word) continue;
        int key = findKey(word, true);
        if (key < 0) {
            if (logMemory) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "Unknown field in sort criteria [%s] -- Ignoring\n", word);
            }
            continue;
        }
        if (logMemory) {
            zrlog__print(kTag, ZRLOG_INFO, "  -- field [%s] direction %d\n", word,
                         descending ? 1 : 0);
        }
        memory->push_back({key, descending});
        if (stopped) continue;
        if (!kKeys[key].column) {
            stopped = true;
            *complete = false;
            continue;
        }
        if (!sqlList->empty()) *sqlList += ", ";
        *sqlList += kKeys[key].column;
        if (descending) *sqlList += " DESC";
    }
}

// The catalogue's indexes on vfs_files, each as the set of search keys (1 << key number) whose
// columns it holds, besides the row id every index carries.
constexpr uint32_t keyBits(std::initializer_list<int> keys) {
    uint32_t bits = 0;
    for (int key : keys) bits |= 1u << key;
    return bits;
}
const uint32_t kIndexKeys[] = {
    keyBits({1, 0}),       // vfs_files_type (and vfs_files_name)
    keyBits({4}),          // vfs_files_mtype
    keyBits({1, 11, 3}),   // vfs_files_owneridorigtime (and vfs_files_ownerid, vfs_files_origtime)
    keyBits({1, 9, 10}),   // vfs_files_latlong
    keyBits({1, 8, 12}),   // vfs_files_origindbctime (and vfs_files_dbctime)
    keyBits({1, 19, 3}),   // vfs_files_favoriteorigtime
    keyBits({1, 18, 3}),   // vfs_files_privateorigtime
    keyBits({1, 19, 11}),  // vfs_files_favoriteownerid
    keyBits({1, 18, 11}),  // vfs_files_privateownerid
    keyBits({1, 20}),      // vfs_files_importance
};

// Whether the WHERE text is better tested on an index than on the table: every condition in it
// is a LIKE test (which no index can seek, so the plain statement reads the whole table in row
// id order) and one index holds all their columns. The index is then read instead of the far
// larger table, and only the rows that match are fetched, in the same row id order.
bool whereReadsIndexOnly(const Plan& plan) {
    uint32_t used = 0;
    for (const Cond& c : plan.conds) {
        if (c.logical) continue;
        const KeyDef& k = kKeys[c.key];
        if (!k.column || isNeverOp(c.op)) continue;  // answered in memory
        if (!isStringOp(c.op)) return false;
        used |= 1u << c.key;
    }
    if (!used) return false;
    for (uint32_t index : kIndexKeys) {
        if ((used & ~index) == 0) return true;
    }
    return false;
}

// Builds the statement of the plan. countOnly: SELECT COUNT(*).
int KTVFSFSDB__buildSQL(const KTSearchNode* tree, const char* sort, unsigned flags, int offset,
                        int count, bool countOnly, Plan* plan) {
    ktsp__dumpTree(kTag, ZRLOG_VERBOSE2, tree);
    int rc = compile(tree, plan);
    if (rc == 0) rc = KTVFSFSDB__buildSQLWhere(plan);
    if (rc < 0) return ZR_EINVAL;
    std::string sql = countOnly ? "SELECT COUNT(*) FROM vfs_files" : KTVFSFSDB_ROW_SELECT;
    // A statement that stops at a window reads the table only up to it: left as it is.
    const bool sqlWindow = !countOnly && !(plan->state & STATE_POST_FILTER) &&
                           (flags & (KTVFSFSDB_SEARCH_SQL_LIMIT | KTVFSFSDB_SEARCH_SQL_OFFSET));
    if (!plan->where.empty() && !countOnly && !sqlWindow && whereReadsIndexOnly(*plan)) {
        sql += " WHERE rowid IN (SELECT rowid FROM vfs_files WHERE " + plan->where + ")";
    } else if (!plan->where.empty()) {
        sql += " WHERE " + plan->where;
    }
    std::string orderBy;
    bool complete = true;
    std::vector<SortKey> memory;
    parseSort(sort, &orderBy, &complete, &memory, false);
    if (!countOnly && complete && !orderBy.empty()) {
        // Equal keys fall back to the id: windows read by separate statements then follow one
        // order (SQLite's top-N sort may otherwise order ties differently per LIMIT).
        sql += " ORDER BY " + orderBy + ", f_fileid";
        plan->state |= STATE_SQL_SORTS;
    }
    // The window goes into SQL only when no row can be filtered out after the statement: else
    // the statement's window would cut rows the filter has not seen yet.
    plan->count = count;
    plan->memoryOffset = offset > 0 ? offset : 0;
    if (sqlWindow) {
        plan->state |= STATE_SQL_WINDOW;
        if (flags & KTVFSFSDB_SEARCH_SQL_OFFSET) {
            plan->sqlOffset = plan->memoryOffset;
            plan->memoryOffset = 0;
        }
        char window[64];
        long long limit = -1;
        if ((flags & KTVFSFSDB_SEARCH_SQL_LIMIT) && count > 0)
            limit = (long long)count + plan->memoryOffset;
        snprintf(window, sizeof window, " LIMIT %lld", limit);
        if (limit >= 0 || plan->sqlOffset > 0) sql += window;
        if (plan->sqlOffset > 0) {
            snprintf(window, sizeof window, " OFFSET %d", plan->sqlOffset);
            sql += window;
        }
        if (limit >= 0) {
            zrlog__print(kTag, ZRLOG_INFO,
                         "  -- Result of prepare [LIMITED TO %u RESULT%s FROM %u]:\n",
                         unsigned(limit), "S", unsigned(plan->sqlOffset));
        } else {
            zrlog__print(kTag, ZRLOG_INFO, "  -- Result of prepare [FROM %u]:\n",
                         unsigned(plan->sqlOffset));
        }
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "  -- Result of prepare [FROM %u]:\n", 0u);
    }
    zrlog__print(kTag, ZRLOG_INFO, "      SQL EXP:   \"%s\"\n", plan->where.c_str());
    zrlog__print(kTag, ZRLOG_INFO, "      SQL:       %s\n", sql.c_str());
    zrlog__print(kTag, ZRLOG_INFO, "      Flags:     0x%04x\n", plan->state);
    plan->sql = std::move(sql);
    return 0;
}

int bindParams(sqlite3_stmt* stmt, const std::vector<Param>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        int rc = params[i].isInt ? sqlite3_bind_int64(stmt, int(i + 1), params[i].i)
                                 : sqlite3_bind_text(stmt, int(i + 1), params[i].s.c_str(),
                                                     int(params[i].s.size()), SQLITE_STATIC);
        if (rc != SQLITE_OK) return ZR_EUNSPEC;
    }
    return 0;
}

// ---- Values, as SQLite sees them ----

// A value of one key of one object: NULL, a number (integer or real), or text.
struct Value {
    enum Type { NUL, INT, REAL, TEXT };
    Type type = NUL;
    int64_t i = 0;
    double d = 0;
    const char* text = nullptr;  // TEXT: borrowed from the row or the search's allocator
    int length = 0;
};

// SQLite's order of values: NULL, numbers (compared as numbers), then text (bytes).
int compareValues(const Value& a, const Value& b) {
    auto rank = [](const Value& v) {
        return v.type == Value::NUL ? 0 : v.type == Value::TEXT ? 2 : 1;
    };
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        if (a.type == Value::INT && b.type == Value::INT) return a.i < b.i ? -1 : a.i > b.i;
        double x = a.type == Value::INT ? double(a.i) : a.d;
        double y = b.type == Value::INT ? double(b.i) : b.d;
        return x < y ? -1 : x > y;
    }
    int n = memcmp(a.text, b.text, size_t(std::min(a.length, b.length)));
    if (n) return n < 0 ? -1 : 1;
    return a.length < b.length ? -1 : a.length > b.length;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalFolded(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// The literal test of a LIKE pattern built by likePattern: ASCII letters in either case.
bool likeMatches(int op, const char* text, size_t length, const std::string& value) {
    const size_t n = value.size();
    if (n > length) return false;
    switch (op) {
        case KTSP_OP_CONTAINSPREFIX:
        case KTSP_OP_DOESNOTCONTAINPREFIX:
            return equalFolded(text, value.data(), n);
        case KTSP_OP_CONTAINSSUFFIX:
        case KTSP_OP_DOESNOTCONTAINSUFFIX:
            return equalFolded(text + length - n, value.data(), n);
        default:
            for (size_t at = 0; at + n <= length; ++at) {
                if (equalFolded(text + at, value.data(), n)) return true;
            }
            return false;
    }
}

bool compareMatches(int op, int cmp) {
    switch (op) {
        case KTSP_OP_EQ:
            return cmp == 0;
        case KTSP_OP_LT:
            return cmp < 0;
        case KTSP_OP_GT:
            return cmp > 0;
        case KTSP_OP_LE:
            return cmp <= 0;
        case KTSP_OP_GE:
            return cmp >= 0;
        case KTSP_OP_NE:
            return cmp != 0;
        default:
            return false;
    }
}

}  // namespace

// ---- The result set ----

class KTVFSFSDBAdvSearchIterator : public KTObjImpl<IKTWindowedIterator> {
  public:
    enum TotalMode { COUNTING, ABSENT, FINAL };

    KTVFSFSDBAdvSearchIterator(KTVFSFSDB* db, bool lazy)
        : db_(KTRef<KTVFSFSDB>::retain(db)), lazy_(lazy), strings_(2048, 2048) {
        count_.iter_ = this;
        total_.iter_ = this;
        total_.isTotal_ = true;
    }

    int getifc(unsigned iid, void** out) override {
        switch (iid) {
            case KTTYPE_IID_IKTOBJ:
            case KTTYPE_IID_IKTITER:
            case KTTYPE_IID_IKTWINDOWEDITERATOR:
                return KTObj__answer(static_cast<IKTWindowedIterator*>(this), out);
            default:
                return ZR_ENOENT;
        }
    }

    int getNext(unsigned* kttype, void** value) override;
    int getNextN(unsigned* kttypes, void** values, int n) override {
        return KTIter__getNextN(this, kttypes, values, n);
    }
    int getCountArgument(IKTRPCArgumentValue** out) override {
        if (!out) return ZR_EINVAL;
        return KTObj__answer(static_cast<IKTRPCArgumentValue*>(&count_),
                             reinterpret_cast<void**>(out));
    }
    int getTotalCountArgument(IKTRPCArgumentValue** out) override {
        if (!out) return ZR_EINVAL;
        *out = nullptr;
        if (totalMode_ == ABSENT) return ZR_ENOENT;
        return KTObj__answer(static_cast<IKTRPCArgumentValue*>(&total_),
                             reinterpret_cast<void**>(out));
    }

    void setTotal(int64_t total) {
        if (total < 0) {
            totalMode_ = ABSENT;
        } else {
            totalMode_ = FINAL;
            finalTotal_ = total;
        }
    }

    // What a search puts in.
    struct Item {
        const char* id;
        const char* path;  // null for objects without one
        int row;
        KTVFSFSDBMetadata* record;  // one reference, or null until loaded
        Value* sortValues;          // one per memory sort key
    };

    // The running search (the plan and the counters of the read).
    struct Reader {
        Plan* plan;
        KTVFSFSDBAdvSearchIterator* iter;
        bool countOnly = false;
        unsigned looked = 0;
        unsigned kept = 0;
        unsigned instances = 0;
        sqlite3_stmt* row = nullptr;  // the statement while it stands on the item's row
    };

    int readStatement(Reader* r, sqlite3_stmt* stmt, sqlite3* conn);
    int walkFolder(Reader* r, const char* relStart, bool hideDot);
    // One entry of the walk (path below the base folder): false stops the walk (the cap).
    bool walkEntry(Reader* r, sqlite3* conn, const char* rel);
    // Entries of a list in order, as walkEntry each, until one is not kept: the number kept
    // before it, or below 0 when the rows could not be read.
    int walkEntries(Reader* r, sqlite3* conn, std::span<const std::string> rels);
    void offer(Reader* r, sqlite3_stmt* row, KTVFSFSDBMetadata* record);
    void sortItems();
    void setWindow(int offset, int count) {
        skip_ = offset > 0 ? offset : 0;
        remaining_ = count > 0 ? count : -1;
    }
    void setTotalMode(TotalMode mode) { totalMode_ = mode; }
    void setSortKeys(std::vector<SortKey> keys) { sortKeys_ = std::move(keys); }
    bool hasSortKeys() const { return !sortKeys_.empty(); }
    // Reads only the rows of the window (offset, count above 0) and the total with a count of its
    // own; a row whose file is gone when handed out gives way to the next row, as in a whole read.
    // The window's rows are counted into report.
    int readWindow(const Plan& plan, int offset, int count, Reader* report);
    // A list filled by its caller: a plan without criteria and without the read cap (the
    // caller keeps its own), and the reader that counts what was added. Hands out nothing before
    // endList.
    bool beginList() {
        listPlan_.reset(new (std::nothrow) Plan);
        listReader_.reset(new (std::nothrow) Reader);
        if (!listPlan_ || !listReader_) return false;
        listPlan_->state = STATE_NO_CAP;
        listReader_->plan = listPlan_.get();
        listReader_->iter = this;
        remaining_ = 0;
        return true;
    }
    Reader* listReader() const { return listReader_.get(); }
    void endList() {
        listReader_.reset();
        listPlan_.reset();
    }
    size_t itemCount() const { return items_.size(); }
    void itemRows(std::vector<unsigned>* out) const {
        out->clear();
        for (const Item& item : items_) out->push_back(unsigned(item.row));
    }
    size_t memoryUse() const { return strings_.getTotalSize(); }
    KTVFSFSDB* db() const { return db_.get(); }

  private:
    class KTVFSFSDBAdvSearchIterCount : public IKTRPCArgumentValue {
      public:
        int32_t upref() override { return iter_->upref(); }
        int32_t dnref() override { return iter_->dnref(); }
        int getifc(unsigned iid, void** out) override {
            if (iid == KTTYPE_IID_IKTOBJ || iid == KTTYPE_IID_IKTRPCARGUMENTVALUE)
                return KTObj__answer(static_cast<IKTRPCArgumentValue*>(this), out);
            return ZR_ENOENT;
        }
        int getRPCArgumentValue(unsigned* kttype, void** value) override {
            if (!kttype || !value) return ZR_EINVAL;
            if (*kttype != KTTYPE_ANY && *kttype != KTTYPE_STRING) return ZR_EINVAL;
            int64_t n = iter_->handedOut_;
            if (isTotal_) {
                if (iter_->totalMode_ == ABSENT) return ZR_ENOENT;
                n = iter_->totalMode_ == FINAL ? iter_->finalTotal_ : int64_t(iter_->kept_);
            }
            snprintf(text_, sizeof text_, "%" PRId64, n);
            *kttype = KTTYPE_STRING;
            *value = text_;
            return 0;
        }

        KTVFSFSDBAdvSearchIterator* iter_ = nullptr;
        bool isTotal_ = false;
        char text_[32] = {};
    };

    ~KTVFSFSDBAdvSearchIterator() override {
        for (Item& item : items_) {
            if (item.record) item.record->dnref();
        }
    }
    // Loads the item's record when it has none: 0, or a negative code (the item is skipped).
    int load(Item* item);
    Value readValue(Reader* r, int key, sqlite3_stmt* row, KTVFSFSDBMetadata** record,
                    const char* id, const char* path);
    bool matches(Reader* r, sqlite3_stmt* row, KTVFSFSDBMetadata** record, const char* id,
                 const char* path);
    KTVFSFSDBMetadata* loadFromRow(Reader* r, sqlite3_stmt* row, const char* id, const char* path,
                                   const char* purpose);
    int readRows(unsigned take, Reader* report = nullptr);
    bool readMoreRows();

    friend class KTVFSFSDBAdvSearchIterCount;
    KTRef<KTVFSFSDB> db_;
    bool lazy_;
    KTStringAllocator strings_;
    std::vector<Item> items_;
    std::vector<SortKey> sortKeys_;
    size_t next_ = 0;
    int skip_ = 0;
    int remaining_ = -1;
    int64_t handedOut_ = 0;
    size_t kept_ = 0;
    TotalMode totalMode_ = COUNTING;
    int64_t finalTotal_ = 0;
    KTVFSFSDBAdvSearchIterCount count_;
    KTVFSFSDBAdvSearchIterCount total_;
    std::unique_ptr<Plan> listPlan_;
    std::unique_ptr<Reader> listReader_;
    // A window read by rows: the plan of its statement, the row it starts at, the rows read from
    // there, and the end of the rows the window may reach (the cap, or the count).
    std::unique_ptr<Plan> rowsPlan_;
    unsigned windowStart_ = 0;
    unsigned rowsRead_ = 0;
    unsigned endRow_ = 0;
};

KTVFSFSDBMetadata* KTVFSFSDBAdvSearchIterator::loadFromRow(Reader* r, sqlite3_stmt* row,
                                                           const char* id, const char* path,
                                                           const char* purpose) {
    KTVFSFSDBMetadata* record = nullptr;
    int result = 0;
    KTVFSFSDBMetadata__newByID(&record, db_.get(), id, path, nullptr, nullptr, row, nullptr,
                               &result, false);
    ++r->instances;
    if (result < 0) {
        if (record) record->dnref();
        return nullptr;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE2, "  -- lazyLoadFile: Needed to load file for %s: [%s] '%s'\n",
                 purpose, id, path ? path : "");
    return record;
}

int KTVFSFSDBAdvSearchIterator::load(Item* item) {
    if (item->record) return 0;
    if (!item->id) {
        zrlog__print(kTag, ZRLOG_WARNING,
                     "  -- lazyLoadFile: Failed loading file for %s: No statement or id!\n",
                     "getNext");
        return ZR_EINVAL;
    }
    int result = 0;
    KTVFSFSDBMetadata__newByID(&item->record, db_.get(), item->id, item->path, nullptr, nullptr,
                               nullptr, nullptr, &result, false);
    if (result < 0 && item->record) {
        item->record->dnref();
        item->record = nullptr;
    }
    return item->record ? 0 : (result < 0 ? result : ZR_ENOENT);
}

int KTVFSFSDBAdvSearchIterator::getNext(unsigned* kttype, void** value) {
    for (;;) {
        if (next_ >= items_.size() && !readMoreRows()) return ZR_ERANGE;
        if (remaining_ == 0) return ZR_ERANGE;
        Item& item = items_[next_++];
        if (skip_ > 0) {
            --skip_;
            continue;
        }
        if (load(&item) < 0) continue;
        KTVFSFSDBMetadata* record = item.record;
        item.record = nullptr;  // the iterator's reference becomes the caller's
        if (remaining_ > 0) --remaining_;
        ++handedOut_;
        if (!kttype || *kttype == KTTYPE_ANY || *kttype == KTTYPE_IID_IKTMETADATAFILE) {
            if (kttype) *kttype = KTTYPE_IID_IKTMETADATAFILE;
            if (value) {
                *value = static_cast<IKTMetadataFile*>(record);
            } else {
                record->dnref();
            }
            return 0;
        }
        int rc = value ? record->getifc(*kttype, value) : 0;
        record->dnref();
        return rc;
    }
}

namespace {

// The value of key `key` of the current object: from the row for keys with a column, else from
// the record (loaded on demand).
Value rowValue(sqlite3_stmt* row, int column) {
    Value v;
    switch (sqlite3_column_type(row, column)) {
        case SQLITE_NULL:
            return v;
        case SQLITE_INTEGER:
            v.type = Value::INT;
            v.i = sqlite3_column_int64(row, column);
            return v;
        case SQLITE_FLOAT:
            v.type = Value::REAL;
            v.d = sqlite3_column_double(row, column);
            return v;
        default:
            v.type = Value::TEXT;
            v.text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
            v.length = sqlite3_column_bytes(row, column);
            if (!v.text) v.text = "";
            return v;
    }
}

// The criteria's value as SQLite compares it with a value of the key's column.
Value criteriaValue(const Cond& c) {
    Value v;
    const KeyDef& k = kKeys[c.key];
    if (k.type != K_STRING) {
        v.type = Value::INT;
        v.i = c.number;
    } else if (k.real && c.valueNumeric) {
        v.type = Value::REAL;
        v.d = c.valueReal;
    } else {
        v.type = Value::TEXT;
        v.text = c.value.c_str();
        v.length = int(c.value.size());
    }
    return v;
}

}  // namespace

Value KTVFSFSDBAdvSearchIterator::readValue(Reader* r, int key, sqlite3_stmt* row,
                                            KTVFSFSDBMetadata** record, const char* id,
                                            const char* path) {
    const KeyDef& k = kKeys[key];
    if (k.column) {
        if (row) return rowValue(row, k.rowColumn);
        return Value();
    }
    Value v;
    if (!*record) *record = loadFromRow(r, row, id, path, "NONDB FILTER");
    if (!*record) return v;
    v.type = Value::INT;
    v.i = key == KEY_MTIME ? (*record)->getModifiedTime() : (*record)->getFileSize();
    return v;
}

bool KTVFSFSDBAdvSearchIterator::matches(Reader* r, sqlite3_stmt* row, KTVFSFSDBMetadata** record,
                                         const char* id, const char* path) {
    // Postfix evaluation: a stack of answers, no recursion.
    std::vector<bool> stack;
    stack.reserve(16);
    const bool verbose = zrlog__wanted(ZRLOG_VERBOSE3);
    for (const Cond& c : r->plan->conds) {
        if (c.logical) {
            bool right = stack.back();
            stack.pop_back();
            bool left = stack.back();
            stack.back() = c.logicalOp == KTSP_LOGICAL_AND ? (left && right) : (left || right);
            continue;
        }
        if (verbose) {
            zrlog__print(kTag, ZRLOG_VERBOSE3,
                         "        -- advSearchMatch: checking match '%s %s \"%s\"'\n",
                         kKeys[c.key].name, ktsp__opName(c.op), c.value.c_str());
        }
        bool match = false;
        if (!isNeverOp(c.op)) {
            Value v = readValue(r, c.key, row, record, id, path);
            if (v.type == Value::NUL) {
                match = c.orNull && !isStringOp(c.op);
            } else if (isStringOp(c.op)) {
                // LIKE reads numbers as their text, as SQLite writes them.
                const char* text = v.text;
                size_t length = size_t(v.length);
                char number[64];
                if (v.type == Value::INT) {
                    length = size_t(snprintf(number, sizeof number, "%" PRId64, v.i));
                    text = number;
                } else if (v.type == Value::REAL) {
                    char* s = sqlite3_mprintf("%!.15g", v.d);
                    snprintf(number, sizeof number, "%s", s ? s : "");
                    sqlite3_free(s);
                    length = strlen(number);
                    text = number;
                }
                match = likeMatches(c.op, text, length, c.value);
                if (isNegatedStringOp(c.op)) match = !match;
            } else {
                match = compareMatches(c.op, compareValues(v, criteriaValue(c)));
            }
        }
        stack.push_back(match);
    }
    return stack.empty() || stack.back();
}

void KTVFSFSDBAdvSearchIterator::offer(Reader* r, sqlite3_stmt* row, KTVFSFSDBMetadata* record) {
    // record: the caller's reference, given to the item or dropped here.
    const char* id = row ? reinterpret_cast<const char*>(sqlite3_column_text(row, ROW_ID))
                         : (record ? record->getID() : nullptr);
    const char* path = row ? reinterpret_cast<const char*>(sqlite3_column_text(row, ROW_PATH))
                           : (record ? record->getPath() : nullptr);
    if (!id) id = "";
    if ((r->plan->state & STATE_POST_FILTER) && !matches(r, row, &record, id, path)) {
        zrlog__print(kTag, ZRLOG_VERBOSE3, "        -- advSearchMatch filtered this item [%s]\n",
                     id);
        if (record) record->dnref();
        return;
    }
    if (r->countOnly) {
        ++r->kept;
        if (record) record->dnref();
        return;
    }
    if (!lazy_ && !record) {
        record = loadFromRow(r, row, id, path, "NOLAZY");
        if (!record) return;
    }
    Item item{};
    item.id = strings_.allocString(id);
    item.path = path ? strings_.allocString(path) : nullptr;
    item.row = int(r->looked) - 1;
    item.record = record;
    if (!sortKeys_.empty()) {
        item.sortValues =
            static_cast<Value*>(strings_.allocMem(int64_t(sizeof(Value) * sortKeys_.size())));
        for (size_t i = 0; item.sortValues && i < sortKeys_.size(); ++i) {
            Value v = readValue(r, sortKeys_[i].key, row, &item.record, id, path);
            if (v.type == Value::NUL && !kKeys[sortKeys_[i].key].column) {
                zrlog__print(kTag, ZRLOG_WARNING,
                             "  -- Sorting [%s] on field %d [%s] -- no value!\n", id,
                             sortKeys_[i].key, kKeys[sortKeys_[i].key].name);
            }
            if (v.type == Value::TEXT) v.text = strings_.allocString(v.text, v.length);
            if (v.type == Value::TEXT && !v.text) v = Value();
            new (&item.sortValues[i]) Value(v);
        }
    }
    if (!item.id) {
        if (item.record) item.record->dnref();
        return;
    }
    zrlog__print(kTag, ZRLOG_VERBOSE4, "        -- adding item to result set [%s]\n", id);
    try {
        items_.push_back(item);
    } catch (const std::bad_alloc&) {
        if (item.record) item.record->dnref();
        return;
    }
    ++r->kept;
    kept_ = items_.size();
}

int KTVFSFSDBAdvSearchIterator::readStatement(Reader* r, sqlite3_stmt* stmt, sqlite3* conn) {
    const bool cap = !(r->plan->state & STATE_NO_CAP);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) {
            db_->dbLogError_(conn, kHolder, sqlite3_sql(stmt));
            return ZR_EUNSPEC;
        }
        if (cap && r->looked >= KTVFSFSDB_SEARCH_MAX_ROWS) {
            zrlog__print(kTag, ZRLOG_WARNING, "advSearch: MAX RESULT SET SIZE HIT!\n");
            totalMode_ = ABSENT;
            return 0;
        }
        ++r->looked;
        offer(r, stmt, nullptr);
    }
}

int KTVFSFSDBAdvSearchIterator::readWindow(const Plan& plan, int offset, int count,
                                           Reader* report) {
    rowsPlan_ = std::make_unique<Plan>(plan);
    // The reads of a window never meet the cap: the count has placed its end already.
    rowsPlan_->state |= STATE_NO_CAP;
    // The count stops one row past the cap: beyond it a whole read would have given no total.
    std::string sql = "SELECT COUNT(*) FROM (SELECT 1 FROM vfs_files";
    if (!plan.where.empty()) sql += " WHERE " + plan.where;
    sql += " LIMIT " + std::to_string(KTVFSFSDB_SEARCH_MAX_ROWS + 1) + ")";
    int64_t rows = 0;
    {
        KTVFSFSDBConn conn(db_.get(), kHolder);
        if (!conn) return ZR_ENOCONN;
        KTVFSFSDBStmt stmt;
        if (db_->dbPrepare_(kHolder, conn.get(), sql.c_str(), &stmt) < 0) return ZR_EUNSPEC;
        if (bindParams(stmt.get(), plan.params) < 0) return ZR_EUNSPEC;
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
            db_->dbLogError_(conn.get(), kHolder, sql.c_str());
            return ZR_EUNSPEC;
        }
        rows = sqlite3_column_int64(stmt.get(), 0);
    }
    if (rows > KTVFSFSDB_SEARCH_MAX_ROWS) {
        zrlog__print(kTag, ZRLOG_WARNING, "advSearch: MAX RESULT SET SIZE HIT!\n");
        setTotal(-1);
        rows = KTVFSFSDB_SEARCH_MAX_ROWS;
    } else {
        setTotal(rows);
    }
    endRow_ = unsigned(rows);
    windowStart_ = unsigned(offset > 0 ? offset : 0);
    rowsRead_ = 0;
    setWindow(0, count);
    if (windowStart_ >= endRow_) return 0;
    return readRows(std::min(unsigned(count), endRow_ - windowStart_), report);
}

// Reads the next rows of the window, up to take. The statement is read again from the window's
// start: a record that could not be loaded may have taken its row away, so rows read already are
// known by their id, not by their place.
int KTVFSFSDBAdvSearchIterator::readRows(unsigned take, Reader* report) {
    Reader reader;
    reader.plan = rowsPlan_.get();
    reader.iter = this;
    auto counted = [&](int rc) {
        if (report) {
            report->looked += reader.looked;
            report->kept += reader.kept;
            report->instances += reader.instances;
        }
        return rc;
    };
    std::unordered_set<std::string_view> seen;
    for (const Item& item : items_) seen.insert(item.id);
    // The statement orders every row (ties by id) or reads the table in its own order, which a
    // window of it keeps.
    std::string sql = rowsPlan_->sql + " LIMIT " + std::to_string(rowsRead_ + take) + " OFFSET " +
                      std::to_string(windowStart_);
    KTVFSFSDBConn conn(db_.get(), kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBStmt stmt;
    if (db_->dbPrepare_(kHolder, conn.get(), sql.c_str(), &stmt) < 0) return ZR_EUNSPEC;
    if (bindParams(stmt.get(), rowsPlan_->params) < 0) return ZR_EUNSPEC;
    for (unsigned taken = 0; taken < take;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) {
            // Rows went since the count: none follow.
            endRow_ = windowStart_ + rowsRead_;
            return counted(0);
        }
        if (rc != SQLITE_ROW) {
            db_->dbLogError_(conn.get(), kHolder, sql.c_str());
            return ZR_EUNSPEC;
        }
        const char* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), ROW_ID));
        if (id && seen.count(id)) continue;
        ++reader.looked;
        ++rowsRead_;
        ++taken;
        offer(&reader, stmt.get(), nullptr);
    }
    return counted(0);
}

// The rows after a window whose records could not all be loaded. False when none follow.
bool KTVFSFSDBAdvSearchIterator::readMoreRows() {
    if (!rowsPlan_ || remaining_ == 0 || windowStart_ + rowsRead_ >= endRow_) return false;
    const size_t before = items_.size();
    const unsigned left = endRow_ - windowStart_ - rowsRead_;
    const unsigned wanted = remaining_ > 0 ? unsigned(remaining_) : left;
    if (readRows(std::min(wanted, left)) < 0) return false;
    return items_.size() > before;
}

void KTVFSFSDBAdvSearchIterator::sortItems() {
    if (sortKeys_.empty()) return;
    std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
        if (a.sortValues && b.sortValues) {
            for (size_t i = 0; i < sortKeys_.size(); ++i) {
                int cmp = compareValues(a.sortValues[i], b.sortValues[i]);
                if (cmp) return sortKeys_[i].descending ? cmp > 0 : cmp < 0;
            }
        }
        return a.row < b.row;
    });
}

namespace {

bool capReached(KTVFSFSDBAdvSearchIterator::Reader* r, unsigned state) {
    if (!(state & STATE_NO_CAP) && r->looked >= KTVFSFSDB_SEARCH_MAX_ROWS) {
        zrlog__print(kTag, ZRLOG_WARNING, "advSearch: MAX RESULT SET SIZE HIT!\n");
        return true;
    }
    return false;
}

}  // namespace

bool KTVFSFSDBAdvSearchIterator::walkEntry(Reader* r, sqlite3* conn, const char* rel) {
    if (capReached(r, r->plan->state)) {
        totalMode_ = ABSENT;
        return false;
    }
    ++r->looked;
    // The entry's record, with its row made when the catalogue does not know it yet.
    KTVFSFSDBMetadata* record = nullptr;
    int result = 0;
    KTVFSFSDBMetadata__newByID(&record, db_.get(), nullptr, rel, nullptr, nullptr, nullptr, nullptr,
                               &result, false);
    ++r->instances;
    if (result < 0 || !record) {
        if (record) record->dnref();
        return true;
    }
    KTVFSFSDBCachedStmt stmt;
    if (db_->dbPrepareCached_(kHolder, conn, KTVFSFSDB_ROW_SELECT " WHERE f_fileid=?", &stmt) ==
            0 &&
        sqlite3_bind_text(stmt.get(), 1, record->getID(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt.get()) == SQLITE_ROW) {
        offer(r, stmt.get(), record);
    } else {
        offer(r, nullptr, record);
    }
    return true;
}

namespace {

// Ids per read: a page is one read; a whole listing is read in slices of this many.
constexpr size_t kListSlice = 256;

// Listed rows (a row with its shared count, about 1 KiB) come from the thread's kept blocks.
template <class T>
struct RowBlockAllocator {
    using value_type = T;
    RowBlockAllocator() = default;
    template <class U>
    explicit RowBlockAllocator(const RowBlockAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n == 1) {
            if (void* block = KTVFSFSDBKeptBlocks<sizeof(T)>::take()) return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n == 1 && KTVFSFSDBKeptBlocks<sizeof(T)>::give(p)) return;
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const RowBlockAllocator<U>&) const {
        return true;
    }
};

// A page's reads are padded to this many ids, a slice's to kListSlice: the padding is NULL,
// which matches no id, and each statement is parsed once per connection and kept, not once per
// page.
constexpr size_t kPageIds = 64;

// `column` equal to one of the ids bound as ?first, ?first+1, ... (count of them, padded):
// equalities joined by OR are one seek of the column's index each, where an IN list builds a
// temporary index of its values every time the statement runs.
std::string anyIdCondition(const char* column, size_t count, size_t first = 1) {
    const size_t slots = count <= kPageIds ? kPageIds : kListSlice;
    std::string sql = "(";
    for (size_t i = first; i < first + slots; ++i) {
        if (i > first) sql += " OR ";
        sql += column;
        sql += "=?";
        sql += std::to_string(i);
    }
    sql += ")";
    return sql;
}

constexpr int kRowColumns = [] {
    int n = 1;
    for (const char* c = KTVFSFSDB_ROW_COLUMNS; *c; ++c) n += *c == ',';
    return n;
}();

// The rows of a slice's ids and their property rows, in one statement and so one read
// transaction: the rows first, then each property row as its file id in column 0, NULL in
// column 1 (a file's row never has a NULL type), its key and value in columns 2 and 3.
const std::string& sliceStatement(size_t count) {
    static const auto make = [](size_t slots) {
        std::string sql = KTVFSFSDB_ROW_SELECT " WHERE " + anyIdCondition("f_fileid", slots);
        sql += " UNION ALL SELECT pr_fileid, NULL, pr_key, pr_value";
        for (int c = 4; c < kRowColumns; ++c) sql += ", NULL";
        sql += " FROM vfs_property WHERE " + anyIdCondition("pr_fileid", slots);
        return sql;
    };
    static const std::string page = make(kPageIds);
    static const std::string slice = make(kListSlice);
    return count <= kPageIds ? page : slice;
}

// Rows past a run's first one that a run read may take without being asked for.
constexpr int kRunSlack = 8;

// The property rows of a slice's ids (bound as ?3, ?4, ..., padded), shaped as sliceStatement's
// are, then the rows of vfs_files from the row of the id bound as ?1 to ?2 rows past it. A
// folder's rows are written in the order its walk meets its entries, and a listing walks them in
// that same order: a page's rows then lie side by side in the table and are read in one pass,
// where a read by id seeks the id index (at random places: ids are hashes) and then the table,
// for every row. The property rows come first, so that a reader may stop in the run.
const std::string& runStatement(size_t count) {
    static const auto make = [](size_t slots) {
        std::string sql = "SELECT pr_fileid, NULL, pr_key, pr_value";
        for (int c = 4; c < kRowColumns; ++c) sql += ", NULL";
        sql += " FROM vfs_property WHERE " + anyIdCondition("pr_fileid", slots, 3);
        sql += " UNION ALL " KTVFSFSDB_ROW_SELECT
               " WHERE rowid BETWEEN (SELECT rowid FROM vfs_files WHERE f_fileid=?1)"
               " AND (SELECT rowid FROM vfs_files WHERE f_fileid=?1) + ?2";
        return sql;
    };
    static const std::string page = make(kPageIds);
    static const std::string slice = make(kListSlice);
    return count <= kPageIds ? page : slice;
}

using ListedProperties =
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Orders a slice's (id, entry) pairs by id, and finds an id among them.
struct IdOrder {
    bool operator()(const std::pair<std::string_view, size_t>& a, std::string_view b) const {
        return a.first < b;
    }
    bool operator()(std::string_view a, const std::pair<std::string_view, size_t>& b) const {
        return a < b.first;
    }
};

// The id of an entry whose record its row alone can make, or false: a marker of the music index
// names another object, and a derived resource has a row of its own kind; both are made by their
// records alone.
// With `folderId` (the id of rel's folder), only the entry's own name is hashed onto it: an id
// chains one hash per component of its path, so the answer is the same.
bool rowEntryId(const std::string& rel, const char* folderId, unsigned flags,
                char (&id)[KTVFSFSDB_ID_SIZE]) {
    const char* slash = strrchr(rel.c_str(), '/');
    const char* name = slash ? slash + 1 : rel.c_str();
    char scratch[KTVFSFSDB_CNAME_SIZE];
    const bool onFolder = folderId && slash;
    return strncmp(name, KTVFSFSDB_PREFIX_MARKER, strlen(KTVFSFSDB_PREFIX_MARKER)) != 0 &&
           KTVFSFSDBMetadata__getIDFromPath(onFolder ? name : rel.c_str(),
                                            onFolder ? folderId : nullptr, flags, id, sizeof id,
                                            scratch, sizeof scratch) == 0 &&
           KTVFSFSDBMetadata__resourceKind(id) == 0;
}

}  // namespace

// ---- Runs of listed entries in one folder ----

const char* KTVFSFSDBFolderIds::of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == rel.size()) return nullptr;
    if (!known_ || folder_.size() != slash || rel.compare(0, slash, folder_) != 0) {
        folder_.assign(rel, 0, slash);
        known_ = true;
        char id[KTVFSFSDB_ID_SIZE];
        char scratch[KTVFSFSDB_CNAME_SIZE];
        if (KTVFSFSDBMetadata__getIDFromPath(folder_.c_str(), nullptr, flags_, id, sizeof id,
                                             scratch, sizeof scratch) == 0) {
            folderId_ = id;
        } else {
            folderId_.clear();
        }
    }
    return folderId_.empty() ? nullptr : folderId_.c_str();
}

const KTFile_stat_s* KTVFSFSDBFolderStats::of(const std::string& rel, KTFile_stat_s* out) {
    const size_t slash = rel.rfind('/');
    const size_t folderLength = slash == std::string::npos ? 0 : slash;
    if (!opened_ || folder_.size() != folderLength || rel.compare(0, folderLength, folder_) != 0) {
        closeFolder();
        opened_ = true;
        folder_.assign(rel, 0, folderLength);
        std::string path = base_;
        if (!folder_.empty()) path += "/" + folder_;
        fd_ = KTFile__open(path.c_str(), O_PATH | O_DIRECTORY, 0);
    }
    const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (fd_ < 0 || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return nullptr;
    return KTFile__statAt(fd_, name, out) == 0 ? out : nullptr;
}

void KTVFSFSDBFolderStats::closeFolder() {
    if (fd_ >= 0) KTFile__close(fd_);
    fd_ = -1;
}

namespace {

// One entry's id in a slice of a listing ("" when its row alone cannot make its record).
struct SliceId {
    char text[KTVFSFSDB_ID_SIZE];
};

// readSliceRows' answer when the statement fails (logged).
constexpr size_t kReadFailed = size_t(-1);

// Reads the rows of the slice's ids not yet found (`bound` of them) with `sql`, a runStatement
// (`run`) or a sliceStatement, into rows and found (by the ids' places, through byId) and their
// property rows into properties. A run stops early when it meets more rows of other entries than
// of the slice's (their rows are then not side by side), and once it holds every row asked for.
// The number of ids still not found.
size_t readSliceRows(KTVFSFSDB* db, sqlite3* conn, const std::string& sql, bool run, size_t bound,
                     std::span<const SliceId> ids,
                     const std::vector<std::pair<std::string_view, size_t>>& byId,
                     std::vector<std::shared_ptr<const KTVFSFSDBRow>>* rows,
                     std::vector<char>* found, ListedProperties* properties) {
    KTVFSFSDBCachedStmt stmt;
    if (db->dbPrepareCached_(kHolder, conn, sql.c_str(), &stmt) != 0) return kReadFailed;
    int column = run ? 3 : 1;
    const char* first = nullptr;
    for (size_t k = 0; k < ids.size(); ++k) {
        if (!ids[k].text[0] || (*found)[k]) continue;
        if (!first) first = ids[k].text;
        if (!run) {
            // Read again with their rows, in the same read.
            auto listed = properties->find(std::string(ids[k].text));
            if (listed != properties->end()) properties->erase(listed);
        }
        sqlite3_bind_text(stmt.get(), column++, ids[k].text, -1, SQLITE_STATIC);
    }
    if (run) {
        sqlite3_bind_text(stmt.get(), 1, first, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt.get(), 2, int64_t(bound) - 1 + kRunSlack);
    }
    auto text = [&](int c) {
        const unsigned char* t = sqlite3_column_text(stmt.get(), c);
        return t ? reinterpret_cast<const char*>(t) : "";
    };
    size_t taken = 0, passed = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt.get(), 1) == SQLITE_NULL) {
            (*properties)[text(0)].emplace_back(text(2), text(3));
            continue;
        }
        const unsigned char* id = sqlite3_column_text(stmt.get(), ROW_ID);
        auto [from, to] =
            id ? std::equal_range(byId.begin(), byId.end(),
                                  std::string_view(reinterpret_cast<const char*>(id)), IdOrder())
               : std::pair(byId.end(), byId.end());
        if (from == to || (*found)[from->second]) {
            if (run && ++passed > size_t(kRunSlack) / 2 && passed > taken) break;
            continue;
        }
        auto row = std::allocate_shared<KTVFSFSDBRow>(RowBlockAllocator<KTVFSFSDBRow>());
        row->capture(stmt.get());
        (*rows)[from->second] = std::move(row);
        for (auto it = from; it != to; ++it) (*found)[it->second] = 1;
        // The rows past the last one asked for are other entries'.
        if (++taken == bound && run) break;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        db->dbLogError_(conn, kHolder, sql.c_str());
        return kReadFailed;
    }
    size_t left = 0;
    for (size_t k = 0; k < ids.size(); ++k) left += ids[k].text[0] && !(*found)[k];
    return left;
}

}  // namespace

int KTVFSFSDBAdvSearchIterator::walkEntries(Reader* r, sqlite3* conn,
                                            std::span<const std::string> rels) {
    // A filter or a sort reads the entry's row from a statement: those entries go one by one.
    const bool fromRows = !(r->plan->state & STATE_POST_FILTER) && sortKeys_.empty();
    int taken = 0;
    // Per entry of a slice: its id ("" when its row cannot make its record), the row read for it,
    // and whether its id was among the rows read. Ids are looked up in `byId`, sorted, so that a
    // slice's rows take no allocation beyond their own.
    std::vector<SliceId> ids(std::min(rels.size(), kListSlice));
    std::vector<std::shared_ptr<const KTVFSFSDBRow>> rows(ids.size());
    std::vector<char> found(ids.size());
    std::vector<std::pair<std::string_view, size_t>> byId;
    byId.reserve(ids.size());
    ListedProperties properties;
    KTVFSFSDBFolderStats stats(db_->getBasePath());
    // The folder of the entries, whose id each record would make again from its path.
    KTVFSFSDBFolderIds folderIds(db_->getFlags());
    for (size_t from = 0; from < rels.size(); from += kListSlice) {
        const size_t to = std::min(rels.size(), from + kListSlice);
        for (size_t k = 0; k < to - from; ++k) {
            ids[k].text[0] = '\0';
            rows[k].reset();
            found[k] = 0;
        }
        byId.clear();
        properties.clear();
        if (fromRows) {
            size_t bound = 0;
            for (size_t i = from; i < to; ++i) {
                // Those its row cannot make are walked on their own.
                SliceId& id = ids[i - from];
                if (!rowEntryId(rels[i], folderIds.of(rels[i]), db_->getFlags(), id.text)) {
                    id.text[0] = '\0';
                    continue;
                }
                byId.emplace_back(std::string_view(id.text), i - from);
                ++bound;
            }
            // Equal ids keep walk order: the first entry of an id takes its row.
            std::sort(byId.begin(), byId.end());
            // The slice's rows as a run from its first id's row, then by id those the run did
            // not hold (a folder's rows written apart, an entry without a row). Each statement
            // ends before any record's own work (a stat, a write) begins: a write never runs
            // inside these reads.
            if (bound > 0) {
                const size_t left = readSliceRows(db_.get(), conn, runStatement(bound), true, bound,
                                                  std::span(ids.data(), to - from), byId, &rows,
                                                  &found, &properties);
                if (left == kReadFailed) return ZR_EUNSPEC;
                if (left > 0 &&
                    readSliceRows(db_.get(), conn, sliceStatement(left), false, left,
                                  std::span(ids.data(), to - from), byId, &rows, &found,
                                  &properties) == kReadFailed)
                    return ZR_EUNSPEC;
            }
        }
        for (size_t i = from; i < to; ++i) {
            const unsigned before = r->kept;
            const size_t k = i - from;
            if (!ids[k].text[0] || !found[k]) {
                // Unknown to the catalogue (its row is made), or not read above.
                walkEntry(r, conn, rels[i].c_str());
            } else if (capReached(r, r->plan->state)) {
                totalMode_ = ABSENT;
            } else {
                ++r->looked;
                KTVFSFSDBMetadata* record = nullptr;
                int result = 0;
                KTFile_stat_s st;
                KTVFSFSDBMetadata__newByPathRow(&record, db_.get(), rels[i].c_str(), ids[k].text,
                                                folderIds.of(rels[i]), std::move(rows[k]),
                                                stats.of(rels[i], &st), &result);
                ++r->instances;
                if (result < 0 || !record) {
                    if (record) record->dnref();
                } else {
                    auto listed = properties.empty() ? properties.end()
                                                     : properties.find(std::string(ids[k].text));
                    record->takeListedProperties(listed == properties.end() ? nullptr
                                                                            : &listed->second);
                    offer(r, nullptr, record);
                }
            }
            if (r->kept == before) return taken;
            ++taken;
        }
    }
    return taken;
}

namespace {

struct WalkContext {
    KTVFSFSDBAdvSearchIterator::Reader* reader;
    KTVFSFSDBAdvSearchIterator* iter;
    sqlite3* conn;
    const char* base;
    size_t baseLength;
    bool hideDot;
};

int walkVisit(const char* path, const zrfile_stat_s*, int type, zrftw_s* state, void* arg) {
    auto* w = static_cast<WalkContext*>(arg);
    if (state->level == 0) return ZRFTW_CONTINUE;  // the start folder itself
    if (type != ZRFTW_F && type != ZRFTW_D) return ZRFTW_CONTINUE;
    const char* name = path + state->base;
    if (w->hideDot && name[0] == '.') return type == ZRFTW_D ? ZRFTW_SKIP_SUBTREE : ZRFTW_CONTINUE;
    if (strncmp(path, w->base, w->baseLength) != 0 || path[w->baseLength] != '/') {
        zrlog__print(kTag, ZRLOG_ERROR, "Failed NFTW: '%s' not in '%s'\n", path, w->base);
        return ZRFTW_CONTINUE;
    }
    const char* rel = path + w->baseLength + 1;
    // The catalogue's own folder holds its database and derived media, never results.
    if (strcmp(rel, ".xjdata") == 0) return ZRFTW_SKIP_SUBTREE;
    return w->iter->walkEntry(w->reader, w->conn, rel) ? ZRFTW_CONTINUE : ZRFTW_STOP;
}

}  // namespace

int KTVFSFSDBAdvSearchIterator::walkFolder(Reader* r, const char* relStart, bool hideDot) {
    KTVFSFSDBConn conn(db_.get(), kHolder);
    if (!conn) return ZR_ENOCONN;
    zrlog__print(kTag, ZRLOG_INFO, "  -- Requested search can't be fullfilled on the database\n");
    zrlog__print(kTag, ZRLOG_INFO,
                 "  -- We need to implement this search against the file system\n");
    std::string start = std::string(db_->getBasePath()) + "/" + relStart;
    WalkContext w{r, this, conn.get(), db_->getBasePath(), strlen(db_->getBasePath()), hideDot};
    errno = 0;
    int rc = zrftw(start.c_str(), walkVisit, KTVFSFSDB_SEARCH_WALK_DEPTH, 0x2010, &w);
    if (rc < 0) {
        int e = errno;
        zrlog__print(kTag, ZRLOG_ERROR, "Failed NFTW: %d %s\n", e, strerror(e));
        return ZR_EFAULT;
    }
    return 0;
}

// ---- Entry points ----

void KTVFSFSDBSearch__applySettings(const KTVFSFSDBSearchSettings& settings) {
    ZRMutexLock hold(settingsLock());
    settingsStore() = settings;
}

int KTVFSFSDBAdvSearchIterator__newList(KTVFSFSDB* db, const char* sort, IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!db) return ZR_EINVAL;
    KTRef<KTVFSFSDBAdvSearchIterator> iter(new (std::nothrow)
                                               KTVFSFSDBAdvSearchIterator(db, false));
    if (!iter || !iter->beginList()) return ZR_ENOMEM;
    if (sort && *sort) {
        std::string ignored;
        bool complete = true;
        std::vector<SortKey> keys;
        parseSort(sort, &ignored, &complete, &keys, true);
        iter->setSortKeys(std::move(keys));
    }
    *out = static_cast<IKTWindowedIterator*>(iter.release());
    return 0;
}

int KTVFSFSDBAdvSearchIterator__addPath(IKTIter* list, const char* relPath) {
    auto* iter = dynamic_cast<KTVFSFSDBAdvSearchIterator*>(list);
    if (!iter || !relPath || !iter->listReader()) return ZR_EINVAL;
    KTVFSFSDBConn conn(iter->db(), kHolder);
    if (!conn) return ZR_ENOCONN;
    KTVFSFSDBAdvSearchIterator::Reader* reader = iter->listReader();
    unsigned before = reader->kept;
    iter->walkEntry(reader, conn.get(), relPath);
    return reader->kept > before ? 1 : 0;
}

int KTVFSFSDBAdvSearchIterator__addPaths(IKTIter* list, std::span<const std::string> relPaths) {
    auto* iter = dynamic_cast<KTVFSFSDBAdvSearchIterator*>(list);
    if (!iter || !iter->listReader()) return ZR_EINVAL;
    KTVFSFSDBConn conn(iter->db(), kHolder);
    if (!conn) return ZR_ENOCONN;
    return iter->walkEntries(iter->listReader(), conn.get(), relPaths);
}

int KTVFSFSDBAdvSearchIterator__listStats(IKTIter* list, unsigned* instances, size_t* bytes) {
    auto* iter = dynamic_cast<KTVFSFSDBAdvSearchIterator*>(list);
    if (!iter || !iter->listReader() || !instances || !bytes) return ZR_EINVAL;
    *instances = iter->listReader()->instances;
    *bytes = iter->memoryUse();
    return 0;
}

int KTVFSFSDBAdvSearchIterator__listOrder(IKTIter* list, std::vector<unsigned>* out) {
    auto* iter = dynamic_cast<KTVFSFSDBAdvSearchIterator*>(list);
    if (!iter || !out) return ZR_EINVAL;
    iter->itemRows(out);
    return 0;
}

int KTVFSFSDBAdvSearchIterator__finishList(IKTIter* list, int offset, int count, int64_t total) {
    auto* iter = dynamic_cast<KTVFSFSDBAdvSearchIterator*>(list);
    if (!iter || !iter->listReader()) return ZR_EINVAL;
    iter->sortItems();
    iter->setWindow(offset, count);
    iter->setTotal(total);
    iter->endList();
    return 0;
}

namespace {

// The sort keys of one entry, read from its row.
struct KeyedEntry {
    std::string id;
    bool found = false;
};

// Whether a sort on these keys can be answered from the rows as they are: every key has a
// column, and none is one the making of a record may write (a record whose file changed since
// its row was written commits a new f_dbmtime).
bool keysReadFromRows(const std::vector<SortKey>& keys) {
    for (const SortKey& key : keys) {
        if (!kKeys[key.key].column || strcmp(kKeys[key.key].name, "dbmtime") == 0) return false;
    }
    return true;
}

}  // namespace

int KTVFSFSDB__listOrderFromRows(KTVFSFSDB* db, const char* sort,
                                 const std::vector<std::string>& relPaths,
                                 std::vector<unsigned>* order) {
    static const char kRowsHolder[] = "KTVFSFSDB__listOrderFromRows";
    if (!db || !order) return ZR_EINVAL;
    order->clear();
    std::string ignored;
    bool complete = true;
    std::vector<SortKey> keys;
    parseSort(sort, &ignored, &complete, &keys, false);
    if (!keysReadFromRows(keys)) return 0;

    const size_t n = relPaths.size();
    std::vector<KeyedEntry> entries(n);
    std::unordered_map<std::string_view, unsigned> byId;
    byId.reserve(n);
    KTVFSFSDBFolderIds folderIds(db->getFlags());
    for (size_t i = 0; i < n; ++i) {
        char id[KTVFSFSDB_ID_SIZE];
        if (!rowEntryId(relPaths[i], folderIds.of(relPaths[i]), db->getFlags(), id)) return 0;
        entries[i].id = id;
    }
    // Two names of one id (a catalogue that folds case) are two records of one row: left to them.
    for (size_t i = 0; i < n; ++i) {
        if (!byId.emplace(entries[i].id, unsigned(i)).second) return 0;
    }

    // The keys of entry i are values[i * keys.size() + k]; texts are kept in one buffer (their
    // places fixed once all rows are in, as the buffer may move while it grows).
    const size_t width = keys.size();
    std::vector<Value> values(n * width);
    std::string texts;
    std::string columns = "f_fileid";
    for (const SortKey& key : keys) {
        columns += ", ";
        columns += kKeys[key.key].column;
    }
    {
        KTVFSFSDBConn conn(db, kRowsHolder);
        if (!conn) return ZR_ENOCONN;
        // Slices of kListSlice ids, bound (never formatted into the text) and padded as a page's
        // reads are: the statement of a sort is parsed once per connection, where one statement
        // of a whole folder's ids was parsed anew for every first page.
        const std::string sql =
            "SELECT " + columns + " FROM vfs_files WHERE " + anyIdCondition("f_fileid", kListSlice);
        KTVFSFSDBCachedStmt stmt;
        if (db->dbPrepareCached_(kRowsHolder, conn.get(), sql.c_str(), &stmt) != 0)
            return ZR_EUNSPEC;
        for (size_t from = 0; from < n; from += kListSlice) {
            const size_t to = std::min(n, from + kListSlice);
            // The last slice's padding stays NULL.
            sqlite3_reset(stmt.get());
            sqlite3_clear_bindings(stmt.get());
            for (size_t i = from; i < to; ++i)
                sqlite3_bind_text(stmt.get(), int(i - from + 1), entries[i].id.c_str(), -1,
                                  SQLITE_STATIC);
            int rc;
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                const char* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
                auto found = id ? byId.find(id) : byId.end();
                if (found == byId.end()) continue;
                entries[found->second].found = true;
                for (size_t k = 0; k < width; ++k) {
                    Value v = rowValue(stmt.get(), int(k + 1));
                    if (v.type == Value::TEXT) {
                        v.i = int64_t(texts.size());
                        texts.append(v.text, size_t(v.length));
                        v.text = nullptr;
                    }
                    values[found->second * width + k] = v;
                }
            }
            if (rc != SQLITE_DONE) {
                db->dbLogError_(conn.get(), kRowsHolder, sql.c_str());
                return ZR_EUNSPEC;
            }
        }
    }
    // An entry without a row gets it from its record: the whole listing is left to records.
    for (const KeyedEntry& entry : entries) {
        if (!entry.found) return 0;
    }
    for (Value& v : values) {
        if (v.type == Value::TEXT) v.text = texts.data() + v.i;
    }
    order->resize(n);
    for (size_t i = 0; i < n; ++i) (*order)[i] = unsigned(i);
    // As a sorted list orders its items: by the keys, equal keys in the order of adding.
    std::sort(order->begin(), order->end(), [&](unsigned a, unsigned b) {
        for (size_t k = 0; k < width; ++k) {
            int cmp = compareValues(values[a * width + k], values[b * width + k]);
            if (cmp) return keys[k].descending ? cmp > 0 : cmp < 0;
        }
        return a < b;
    });
    return 1;
}

int KTVFSFSDBAdvSearchIterator__setTotal(IKTIter* iter, int64_t total) {
    auto* search = dynamic_cast<KTVFSFSDBAdvSearchIterator*>(iter);
    if (!search) return ZR_EINVAL;
    search->setTotal(total);
    return 0;
}

namespace {

// The path of a start folder below the base folder; null (and a log line) when the object is
// no catalogue folder. "" for the base folder itself, which needs no walk.
int startFolderPath(IKTMetadataFile* folder, std::string* out) {
    out->clear();
    if (!folder || !folder->getID() || strcmp(folder->getID(), "0") == 0) return 0;
    KTRef<KTVFSFSDBMetadata> record;
    if (record.query(folder, KTVFSFSDB_CID_METADATA) != 0 || !record->getPath() ||
        !*record->getPath()) {
        zrlog__print(kTag, ZRLOG_WARNING, "  -- Search start folder [%s] is no catalogue folder\n",
                     folder->getID());
        return ZR_EINVAL;
    }
    *out = record->getPath();
    return 0;
}

// Runs a plan: the statement, or the walk of the start folder when one is given.
int perform(KTVFSFSDB* db, const KTSearchNode* tree, const std::string& startPath, const char* sort,
            int offset, int count, unsigned flags, IKTIter** out) {
    const int64_t started = zrtime__getTicks();
    KTVFSFSDBSearchSettings settings = currentSettings();
    const bool countOnly = (flags & KTVFSFSDB_SEARCH_COUNT_ONLY) != 0;
    Plan plan;
    plan.signedInUserId = settings.signedInUserId;
    int rc = KTVFSFSDB__buildSQL(tree, sort, startPath.empty() ? flags : 0, offset, count,
                                 countOnly, &plan);
    if (rc < 0) return rc;
    const bool walk = !startPath.empty();
    if (walk) {
        plan.state = (plan.state | STATE_POST_FILTER) & ~(STATE_SQL_SORTS | STATE_SQL_WINDOW);
        plan.sql.clear();
    }
    KTRef<KTVFSFSDBAdvSearchIterator> iter(new (std::nothrow)
                                               KTVFSFSDBAdvSearchIterator(db, settings.lazyLoad));
    if (!iter) return ZR_ENOMEM;
    if (!(plan.state & STATE_SQL_SORTS) && sort && *sort && !countOnly) {
        std::string ignored;
        bool complete = true;
        std::vector<SortKey> keys;
        parseSort(sort, &ignored, &complete, &keys, true);
        iter->setSortKeys(std::move(keys));
    }
    // An order that SQL gives alone: only the window's rows are read, and a count of its own
    // gives the total. Eager records are then made for the window's rows only, never for every
    // row of the answer.
    const bool byWindow = !walk && !countOnly && count > 0 &&
                          !(plan.state & (STATE_POST_FILTER | STATE_SQL_WINDOW)) &&
                          !iter->hasSortKeys();
    zrlog__print(kTag, ZRLOG_VERBOSE3, "  -- Building result set: \n");
    KTVFSFSDBAdvSearchIterator::Reader reader;
    reader.plan = &plan;
    reader.iter = iter.get();
    // A count that the statement cannot give alone is counted by reading rows, without the cap.
    reader.countOnly = countOnly;
    if (countOnly && (walk || (plan.state & STATE_POST_FILTER))) plan.state |= STATE_NO_CAP;
    if (countOnly && !walk && !(plan.state & STATE_POST_FILTER)) {
        KTVFSFSDBConn conn(db, kHolder);
        if (!conn) return ZR_ENOCONN;
        KTVFSFSDBStmt stmt;
        if (db->dbPrepare_(kHolder, conn.get(), plan.sql.c_str(), &stmt) < 0) return ZR_EUNSPEC;
        if (bindParams(stmt.get(), plan.params) < 0) return ZR_EUNSPEC;
        if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
            db->dbLogError_(conn.get(), kHolder, plan.sql.c_str());
            return ZR_EUNSPEC;
        }
        reader.kept = unsigned(sqlite3_column_int64(stmt.get(), 0));
    } else if (byWindow) {
        rc = iter->readWindow(plan, plan.memoryOffset, count, &reader);
    } else if (walk) {
        rc = iter->walkFolder(&reader, startPath.c_str(), (flags & KTVFSFSDB_SEARCH_HIDE_DOT) != 0);
    } else {
        std::string sql = countOnly ? KTVFSFSDB_ROW_SELECT : plan.sql;
        if (countOnly && !plan.where.empty()) sql += " WHERE " + plan.where;
        KTVFSFSDBConn conn(db, kHolder);
        if (!conn) return ZR_ENOCONN;
        KTVFSFSDBStmt stmt;
        if (db->dbPrepare_(kHolder, conn.get(), sql.c_str(), &stmt) < 0) return ZR_EUNSPEC;
        if (bindParams(stmt.get(), plan.params) < 0) return ZR_EUNSPEC;
        rc = iter->readStatement(&reader, stmt.get(), conn.get());
    }
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_INFO, "      Failed:    %s\n", zrerror__name(rc));
        return rc;
    }
    iter->sortItems();
    zrlog__print(kTag, ZRLOG_INFO, "      Looked at: %u items\n", reader.looked);
    zrlog__print(kTag, ZRLOG_INFO, "      Kept:      %u items\n", reader.kept);
    zrlog__print(kTag, ZRLOG_INFO, "      Instances: %u\n", reader.instances);
    zrlog__print(kTag, ZRLOG_INFO, "      Memory:    %u bytes\n", unsigned(iter->memoryUse()));
    zrlog__print(kTag, ZRLOG_INFO, "      Time:      %lld ms\n",
                 (long long)(zrtime__getTicks() - started));
    if (countOnly) {
        iter->setTotal(reader.kept);
    } else if (byWindow) {
        zrlog__print(kTag, ZRLOG_INFO, "      Windowing: %d - %d [SQL]\n", plan.memoryOffset,
                     plan.memoryOffset + count);
    } else if (plan.state & STATE_SQL_WINDOW) {
        iter->setTotalMode(KTVFSFSDBAdvSearchIterator::ABSENT);
        iter->setWindow(plan.memoryOffset, count);
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "      Windowing: %d - %d\n", plan.memoryOffset,
                     count > 0 ? plan.memoryOffset + count : count);
        iter->setWindow(plan.memoryOffset, count);
    }
    *out = static_cast<IKTWindowedIterator*>(iter.release());
    return 0;
}

KTSearchNode* hiddenNameTest() {
    KTSearchNode* node = nullptr;
    ktsp__newRelation("name", KTSP_OP_DOESNOTCONTAINPREFIX, ".", &node);
    return node;
}

}  // namespace

int KTVFSFSDB__advSearchTree(KTVFSFSDB* db, IKTMetadataFile* startFolder, const KTSearchNode* tree,
                             const char* sort, int offset, int count, unsigned flags,
                             IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!db) return ZR_EINVAL;
    std::string startPath;
    int rc = startFolderPath(startFolder, &startPath);
    if (rc < 0) return rc;
    return perform(db, tree, startPath, sort, offset, count, flags, out);
}

int KTVFSFSDB__advSearchFiles(KTVFSFSDB* db, KTVFSContext* ctx, const char* criteria,
                              const char* sort, int offset, int count, unsigned flags,
                              IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!db) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_INFO, "Parsing Search Criteria: '%s'\n", criteria ? criteria : "");
    KTSearchNode* parsed = nullptr;
    int rc = ktsp__parse(criteria, &parsed);
    if (rc < 0) return rc;
    KTSearchNode* tree = parsed;
    if (flags & KTVFSFSDB_SEARCH_HIDE_DOT) {
        KTSearchNode* hidden = hiddenNameTest();
        if (!hidden) {
            ktsp__freeTree(parsed);
            return ZR_ENOMEM;
        }
        rc = ktsp__newLogical(hidden, KTSP_LOGICAL_AND, parsed, &tree);
        if (rc < 0) return rc;
    }
    rc = KTVFSFSDB__advSearchTree(db, ctx ? ctx->folder : nullptr, tree, sort, offset, count, flags,
                                  out);
    ktsp__freeTree(tree);
    return rc;
}

int KTVFSFSDB__advSearchChildren(KTVFSFSDB* db, IKTMetadataFile* folder, const char* criteria,
                                 const char* sort, int offset, int count, unsigned flags,
                                 IKTIter** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!db) return ZR_EINVAL;
    const char* folderId = folder && folder->getID() ? folder->getID() : "0";
    zrlog__print(kTag, ZRLOG_INFO, "Parsing Search Criteria: 'parentid = \"%s\"%s%s%s'\n", folderId,
                 (flags & KTVFSFSDB_SEARCH_HIDE_DOT) ? " and name doesNotContainPrefix \".\"" : "",
                 criteria && *criteria ? " and " : "", criteria ? criteria : "");
    // The caller's criteria are parsed alone; the folder test joins them as a node, so whatever
    // they say stays inside the folder.
    KTSearchNode* user = nullptr;
    int rc = ktsp__parse(criteria, &user);
    if (rc < 0) return rc;
    KTSearchNode* tree = nullptr;
    rc = ktsp__newRelation("parentid", KTSP_OP_EQ, folderId, &tree);
    if (rc == 0 && (flags & KTVFSFSDB_SEARCH_HIDE_DOT)) {
        KTSearchNode* hidden = hiddenNameTest();
        rc = hidden ? ktsp__newLogical(tree, KTSP_LOGICAL_AND, hidden, &tree) : ZR_ENOMEM;
    }
    if (rc == 0) {
        rc = ktsp__newLogical(tree, KTSP_LOGICAL_AND, user, &tree);
        user = nullptr;
    }
    if (rc < 0) {
        ktsp__freeTree(tree);
        ktsp__freeTree(user);
        return rc;
    }
    rc = perform(db, tree, std::string(), sort, offset, count,
                 flags & ~KTVFSFSDB_SEARCH_SQL_LIMIT & ~KTVFSFSDB_SEARCH_SQL_OFFSET, out);
    ktsp__freeTree(tree);
    return rc;
}

int KTVFSFSDB__advSearchTreeIsEmpty(KTVFSFSDB* db, const KTSearchNode* tree) {
    if (!db) return ZR_EINVAL;
    const int64_t started = zrtime__getTicks();
    Plan plan;
    plan.signedInUserId = currentSettings().signedInUserId;
    int rc = KTVFSFSDB__buildSQL(tree, nullptr, KTVFSFSDB_SEARCH_SQL_LIMIT, 0, 1, false, &plan);
    if (rc == 0) {
        KTVFSFSDBConn conn(db, "KTVFSFSDB__advSearchFilesIsEmpty");
        KTVFSFSDBStmt stmt;
        if (!conn) {
            rc = ZR_ENOCONN;
        } else if (db->dbPrepare_("KTVFSFSDB__advSearchFilesIsEmpty", conn.get(), plan.sql.c_str(),
                                  &stmt) < 0 ||
                   bindParams(stmt.get(), plan.params) < 0) {
            rc = ZR_EUNSPEC;
        } else {
            int step = sqlite3_step(stmt.get());
            if (step == SQLITE_ROW) {
                rc = 0;
            } else if (step == SQLITE_DONE) {
                rc = 1;
            } else {
                db->dbLogError_(conn.get(), "KTVFSFSDB__advSearchFilesIsEmpty", plan.sql.c_str());
                rc = ZR_EUNSPEC;
            }
        }
    }
    zrlog__print(kTag, ZRLOG_INFO, "[ISEMPTY]      Time:      %lld ms\n",
                 (long long)(zrtime__getTicks() - started));
    if (rc < 0) {
        zrlog__print(kTag, ZRLOG_INFO, "[ISEMPTY]      Failed:    %s\n", zrerror__name(rc));
    } else {
        zrlog__print(kTag, ZRLOG_INFO, "[ISEMPTY]      Is Empty:  %s\n",
                     rc == 1 ? "TRUE" : "FALSE");
    }
    return rc;
}

int KTVFSFSDB__advSearchFilesIsEmpty(KTVFSFSDB* db, KTVFSContext* ctx, const char* criteria) {
    if (!db) return ZR_EINVAL;
    zrlog__print(kTag, ZRLOG_INFO, "[ISEMPTY] Parsing Search Criteria: '%s'\n",
                 criteria ? criteria : "");
    KTSearchNode* tree = nullptr;
    int rc = ktsp__parse(criteria, &tree);
    if (rc < 0) return rc;
    if (ctx && ctx->folder && ctx->folder->getID() && strcmp(ctx->folder->getID(), "0") != 0) {
        zrlog__print(kTag, ZRLOG_ERROR, "[ISEMPTY] Non-DB search not supported\n");
        ktsp__freeTree(tree);
        return ZR_EUNSUPP;
    }
    rc = KTVFSFSDB__advSearchTreeIsEmpty(db, tree);
    ktsp__freeTree(tree);
    return rc;
}

int KTVFSFSDB::advSearchFiles(KTVFSContext* ctx, const char* criteria, const char* sort, int offset,
                              int count, unsigned flags, IKTIter** out) {
    return KTVFSFSDB__advSearchFiles(this, ctx, criteria, sort, offset, count, flags, out);
}
