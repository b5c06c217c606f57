// ktsearchcrit: the search criteria language of the catalogue: its scanner, a hand-written parser
//   and the search trees it builds (relations of a property word, an operator and a value, joined
//   by "and" and "or").
// Threads: every function may run on any thread at once: the parser keeps no state outside its
//   call. A tree belongs to its caller and has no lock.
// Ownership: ktsp__parse and the two constructors hand out trees the caller frees with
//   ktsp__freeTree; a logical node owns both subtrees.
// Errors: 0 on success; -6 (ZR_EINVAL) for criteria that do not parse or are too large (one log
//   line "Search String Parse Error: %s\n" with "syntax error" or "memory exhausted"); -19
//   (ZR_ENOMEM) when a constructor cannot allocate.
// Why an explicit stack: criteria come from the network; nesting is kept in a bounded vector and
//   every walk over a tree is a loop, so no input can exhaust a thread's stack.
#pragma once

#include <cstdint>

// Relational operator codes.
enum KTSPOperator {
    KTSP_OP_NONE = 0,
    KTSP_OP_EQ = 1,
    KTSP_OP_LT = 2,
    KTSP_OP_GT = 3,
    KTSP_OP_LE = 4,
    KTSP_OP_GE = 5,
    KTSP_OP_NE = 6,
    KTSP_OP_EXISTS = 7,
    KTSP_OP_CONTAINS = 8,
    KTSP_OP_DOESNOTCONTAIN = 9,
    KTSP_OP_DERIVEDFROM = 10,
    KTSP_OP_CONTAINEDBY = 11,
    KTSP_OP_CONTAINSPREFIX = 12,
    KTSP_OP_DOESNOTCONTAINPREFIX = 13,
    KTSP_OP_CONTAINSSUFFIX = 14,
    KTSP_OP_DOESNOTCONTAINSUFFIX = 15,
    KTSP_OP_COUNT = 16,
};

enum { KTSP_NODE_RELATIONAL = 1, KTSP_NODE_LOGICAL = 2 };
enum { KTSP_LOGICAL_NONE = 0, KTSP_LOGICAL_OR = 1, KTSP_LOGICAL_AND = 2 };

enum {
    // Parentheses nested deeper than this fail with "memory exhausted" (1,000 always parse).
    KTSP_MAX_NESTING = 4000,
    // A parse that builds more nodes than this fails the same way: it bounds the depth of the
    // left-grouped "and"/"or" chains, which nest one level per term.
    KTSP_MAX_NODES = 10000,
};

// One node of a search tree. Relational: key, op and value are set (texts NUL-terminated,
// allocated with the node). Logical: left, logicalOp and right.
struct KTSearchNode {
    uint32_t kind;
    char* key;
    int op;
    char* value;
    KTSearchNode* left;
    int logicalOp;
    KTSearchNode* right;
};

// Parses criteria text (a C string; null reads as empty). 0 with *out the tree, or null for
// criteria without any expression (empty, blanks, a lone "()"); -6 (ZR_EINVAL) with *out null.
int ktsp__parse(const char* criteria, KTSearchNode** out);
// Frees a whole tree; null is a no-op. 0.
int ktsp__freeTree(KTSearchNode* tree);
// The operator's name ("=", "contains", ...); "<none>" for 0 and unknown codes.
const char* ktsp__opName(int op);
// "<or>", "<and>", else "<none>".
const char* ktsp__logicalName(int op);
// Logs the tree, one line per node above depth 25, under the tag and level.
void ktsp__dumpTree(const char* tag, int level, const KTSearchNode* tree);

// Trees built in code (never by formatting text around a caller's criteria, so no value can
// change the shape of the tree). The texts are copied. 0 and *out; -19 (ZR_ENOMEM); -6 (ZR_EINVAL)
// for a null text or an operator out of range.
int ktsp__newRelation(const char* key, int op, const char* value, KTSearchNode** out);
// Takes both subtrees (also on failure, when they are freed). A null side gives the other side
// without a new node.
int ktsp__newLogical(KTSearchNode* left, int logicalOp, KTSearchNode* right, KTSearchNode** out);
