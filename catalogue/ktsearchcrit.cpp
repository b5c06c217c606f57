/*
 * Turns a search string into a tree of relations (key, operator, value) joined by "and" and "or",
 * and builds, names, dumps and frees such trees. ktsp__parse runs a Parser, which pulls tokens
 * from a Scanner one at a time and keeps one Frame for each open level of parentheses, so nesting
 * grows a vector and not the call stack. A relation or a closed group becomes a term of the
 * innermost frame, where "and" binds tighter than "or". Nodes are heap blocks with a single owner:
 * joining takes both sides over, and ktsp__freeTree releases a whole tree.
 */
#include "catalogue/ktsearchcrit.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"

namespace {

const char kTag[] = "KTSP";

// Indexed by the KTSP_OP_ value, so a new operator needs its name at the matching position; an
// entry left out at the end would be a null pointer.
const char* const kOpNames[KTSP_OP_COUNT] = {"<none>",
                                             "=",
                                             "<",
                                             ">",
                                             "<=",
                                             ">=",
                                             "!=",
                                             "exists",
                                             "contains",
                                             "doesNotContain",
                                             "derivedfrom",
                                             "containedBy",
                                             "containsPrefix",
                                             "doesNotContainPrefix",
                                             "containsSuffix",
                                             "doesNotContainSuffix"};

// The string's terminator counts neither as a blank nor as a word character, which is what stops
// the scanner's loops at the end of the text.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// A dot, a dash or a non-ASCII byte ends a word. In name = report.txt the value is "report", and
// the dot after it is a syntax error unless the value is quoted.
bool isWordChar(char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '@';
}

enum TokenKind { T_END, T_OR, T_AND, T_OP, T_QUOTED, T_WORD, T_LPAREN, T_RPAREN, T_BAD };

struct Token {
    TokenKind kind = T_END;
    int op = 0;
    // Points into the caller's string and has no terminator of its own, so it is used with length
    // and copied before it goes into a node.
    const char* text = nullptr;  // the word, or the value between the quotes
    size_t length = 0;
};

// The words that count only with exactly one blank on each side; the blanks belong to them.
struct Keyword {
    const char* word;
    // Must equal the length of word: it places the test for the closing blank and the jump past
    // the keyword.
    size_t length;
    TokenKind kind;
    int op;
};
// The match is case sensitive. The order of the entries does not matter, since the blank required
// after the word keeps "contains" from matching the start of "containsPrefix".
const Keyword kKeywords[] = {
    {"or", 2, T_OR, 0},
    {"and", 3, T_AND, 0},
    {"contains", 8, T_OP, KTSP_OP_CONTAINS},
    {"containsPrefix", 14, T_OP, KTSP_OP_CONTAINSPREFIX},
    {"containsSuffix", 14, T_OP, KTSP_OP_CONTAINSSUFFIX},
    {"containedBy", 11, T_OP, KTSP_OP_CONTAINEDBY},
    {"doesNotContain", 14, T_OP, KTSP_OP_DOESNOTCONTAIN},
    {"doesNotContainPrefix", 20, T_OP, KTSP_OP_DOESNOTCONTAINPREFIX},
    {"doesNotContainSuffix", 20, T_OP, KTSP_OP_DOESNOTCONTAINSUFFIX},
    {"derivedfrom", 11, T_OP, KTSP_OP_DERIVEDFROM},
    {"exists", 6, T_OP, KTSP_OP_EXISTS},
};

// Reads one token at *pos by longest match, the earlier rule winning a tie. A blank can start a
// keyword (blank, word, blank) or a run of blanks; the keyword's second character is a letter,
// so the run is never the longer one.
class Scanner {
  public:
    explicit Scanner(const char* text) : p_(text) {}

    // At the end of the text this returns T_END without moving, so asking again is harmless.
    Token next() {
        Token t;
        for (;;) {
            char c = *p_;
            if (c == '\0') return t;
            if (!isBlank(c)) break;
            // With two blanks before it, "and" is no keyword: the run of blanks is skipped and
            // "and" is read as an ordinary word, so a = x  and b = y fails as a syntax error.
            for (const Keyword& k : kKeywords) {
                // A match proves that the word's characters are all there, so the index after them
                // is at most the terminator.
                if (strncmp(p_ + 1, k.word, k.length) == 0 && isBlank(p_[1 + k.length])) {
                    t.kind = k.kind;
                    t.op = k.op;
                    t.text = p_ + 1;
                    t.length = k.length;
                    // Both blanks are consumed. In a contains or, the blank before "or" already
                    // belongs to "contains", so "or" becomes the value.
                    p_ += k.length + 2;
                    return t;
                }
            }
            while (isBlank(*p_)) ++p_;
        }
        const char* start = p_;
        char c = *p_;
        if (c == '"') return quoted();
        // A word cannot start with a digit, so a number must be quoted: size = 5 is refused, size
        // = "5" is accepted.
        if (isLetter(c) || c == '@') {
            ++p_;
            while (isWordChar(*p_)) ++p_;
            t.kind = T_WORD;
            t.text = start;
            t.length = size_t(p_ - start);
            return t;
        }
        // Stepping past the character first lets the cases below look at *p_ for the second half
        // of "<=", ">=" and "!=".
        ++p_;
        t.text = start;
        t.length = 1;
        switch (c) {
            case '(':
                t.kind = T_LPAREN;
                return t;
            case ')':
                t.kind = T_RPAREN;
                return t;
            case '=':
                return symbol(t, KTSP_OP_EQ);
            case '<':
                return *p_ == '=' ? (++p_, symbol(t, KTSP_OP_LE)) : symbol(t, KTSP_OP_LT);
            case '>':
                return *p_ == '=' ? (++p_, symbol(t, KTSP_OP_GE)) : symbol(t, KTSP_OP_GT);
            case '!':
                // A "!" without "=" falls through to T_BAD.
                if (*p_ == '=') {
                    ++p_;
                    return symbol(t, KTSP_OP_NE);
                }
                break;
            default:
                break;
        }
        t.kind = T_BAD;
        return t;
    }

  private:
    static Token symbol(Token t, int op) {
        t.kind = T_OP;
        t.op = op;
        return t;
    }

    // A double quote, then characters other than a double quote or a backslash-quote pair, then a
    // double quote. A quote inside the value must follow a backslash; the longest such value wins.
    Token quoted() {
        Token t;
        const char* open = p_;
        const char* end = nullptr;  // the closing quote of the longest value found
        // Remembers each quote but stops at the first without a backslash before it. The text
        // "a\"b" gives the four characters a\"b, backslash included. If only escaped quotes
        // remain, the last one closes the value: "a\" gives a\. For "" the character before the
        // closing quote is the opening one, so the value is empty.
        for (const char* q = open + 1; *q; ++q) {
            if (*q != '"') continue;
            end = q;
            if (q[-1] != '\\') break;
        }
        if (!end) {
            // A lone double quote is a character of its own, which no rule accepts.
            ++p_;
            t.kind = T_BAD;
            t.text = open;
            t.length = 1;
            return t;
        }
        t.kind = T_QUOTED;
        t.text = open + 1;
        t.length = size_t(end - open - 1);
        p_ = end + 1;
        return t;
    }

    const char* p_;
};

// Copies the bytes as they stand, with no unescaping. A length of 0 still gives an allocated empty
// string, so null means only that memory ran out.
char* copyText(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Zeroed memory leaves the key, value and both sides null, so a half-built node can go straight to
// ktsp__freeTree.
KTSearchNode* newNode() {
    return static_cast<KTSearchNode*>(calloc(1, sizeof(KTSearchNode)));
}

bool debugOn() {
    return zrlog__getLevel() >= ZRLOG_DEBUG;
}

// One level of parentheses (the first is the whole text): the tree of its last complete
// expression, and the expression being read: the "or" part so far and the current conjunction.
struct Frame {
    // START: nothing read yet. NEED_TERM: a connective was read and its right side must follow.
    // AFTER_TERM: a term is held, so a connective, another expression or the end may come.
    enum State { START, NEED_TERM, AFTER_TERM };
    State state = START;
    int pending = KTSP_LOGICAL_NONE;  // the connective read in NEED_TERM
    // Frames own their trees but have no destructor, so the vector can copy the pointers when it
    // grows; popping a frame frees nothing, and its trees must be moved out first.
    KTSearchNode* result = nullptr;
    // Holds what stands left of the latest "or". For a = x or b = y and c = z it is a = x while
    // conj grows to (b and c), which gives a or (b and c).
    KTSearchNode* orPart = nullptr;
    KTSearchNode* conj = nullptr;  // null in AFTER_TERM: an empty group
};

class Parser {
  public:
    explicit Parser(const char* text) : scanner_(text) {}
    // Frees whatever an abandoned parse left in the open frames. This works only because every
    // pointer handed on elsewhere is set to null in its frame.
    ~Parser() {
        for (Frame& f : frames_) {
            ktsp__freeTree(f.result);
            ktsp__freeTree(f.orPart);
            ktsp__freeTree(f.conj);
        }
    }

    // Writes to out only on success. Text with no terms succeeds with a null tree.
    int run(KTSearchNode** out) {
        frames_.emplace_back();
        for (;;) {
            Token t = scanner_.next();
            const char* error = step(t);
            if (error) {
                zrlog__print(kTag, ZRLOG_ERROR, "Search String Parse Error: %s\n", error);
                return ZR_EINVAL;
            }
            if (t.kind == T_END) break;
        }
        *out = frames_[0].result;
        // The tree now belongs to the caller; without this the destructor would free it too.
        frames_[0].result = nullptr;
        return 0;
    }

  private:
    static constexpr const char* kSyntax = "syntax error";
    static constexpr const char* kExhausted = "memory exhausted";

    // Feeds one token; an error text, or null.
    const char* step(const Token& t) {
        Frame& f = frames_.back();
        switch (t.kind) {
            case T_END:
                // Refuses a parenthesis left open and a connective with nothing after it.
                if (frames_.size() != 1 || f.state == Frame::NEED_TERM) return kSyntax;
                if (f.state == Frame::AFTER_TERM) return finishExpression(f);
                return nullptr;
            case T_LPAREN:
                // The outermost frame is counted in size(), so KTSP_MAX_NESTING groups may be open
                // at once and the next one is refused.
                if (frames_.size() > KTSP_MAX_NESTING) return kExhausted;
                // Growing the vector can move the frames, so f must not be used after this call.
                if (!pushFrame()) return kExhausted;
                return nullptr;
            case T_RPAREN: {
                // Refuses a closing parenthesis without an opening one, and a group that ends in a
                // connective.
                if (frames_.size() == 1 || f.state == Frame::NEED_TERM) return kSyntax;
                if (f.state == Frame::AFTER_TERM) {
                    if (const char* e = finishExpression(f)) return e;
                }
                KTSearchNode* tree = f.result;
                // The tree is taken out before pop_back, after which f no longer refers to a
                // frame. An empty group "()" gives a null tree here.
                f.result = nullptr;
                frames_.pop_back();
                if (debugOn()) {
                    zrlog__print(kTag, ZRLOG_DEBUG, "FOUND A PARENEXP - %p %p %p - %p\n",
                                 static_cast<void*>(nullptr), static_cast<void*>(tree),
                                 static_cast<void*>(nullptr), static_cast<void*>(tree));
                }
                return addTerm(frames_.back(), tree);
            }
            case T_OR:
            case T_AND:
                // A null conj in AFTER_TERM means an empty group on the left, which is refused
                // just as addTerm refuses one on the right.
                if (f.state != Frame::AFTER_TERM || !f.conj) return kSyntax;
                if (t.kind == T_OR) {
                    if (f.orPart) {
                        KTSearchNode* joined = nullptr;
                        KTSearchNode* left = f.orPart;
                        KTSearchNode* right = f.conj;
                        // Cleared before the call because join frees both sides when it fails, and
                        // the destructor would free them a second time.
                        f.orPart = f.conj = nullptr;
                        if (const char* e = join(left, KTSP_LOGICAL_OR, right, &joined)) return e;
                        f.orPart = joined;
                    } else {
                        // The first "or" of an expression only moves the conjunction over. Later
                        // ones join as they come, so a or b or c becomes ((a or b) or c).
                        f.orPart = f.conj;
                    }
                    f.conj = nullptr;
                    f.pending = KTSP_LOGICAL_OR;
                } else {
                    f.pending = KTSP_LOGICAL_AND;
                }
                f.state = Frame::NEED_TERM;
                return nullptr;
            case T_WORD:
                return relation(t);
            default:
                // Operators and quoted values land here when they stand where a term should start;
                // inside a relation they are read by relation() and never reach this switch.
                return kSyntax;
        }
    }

    bool pushFrame() {
        try {
            frames_.emplace_back();
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Reads the operator and the value straight from the scanner, so step sees only the first word
    // of a relation. Every operator needs a value, "exists" included.
    const char* relation(const Token& word) {
        Token op = scanner_.next();
        if (op.kind != T_OP) return kSyntax;
        Token value = scanner_.next();
        if (value.kind != T_QUOTED && value.kind != T_WORD) return kSyntax;
        if (++nodes_ > KTSP_MAX_NODES) return kExhausted;
        KTSearchNode* node = newNode();
        if (!node) return kExhausted;
        node->kind = KTSP_NODE_RELATIONAL;
        node->op = op.op;
        node->key = copyText(word.text, word.length);
        node->value = copyText(value.text, value.length);
        if (!node->key || !node->value) {
            ktsp__freeTree(node);
            return kExhausted;
        }
        if (debugOn()) {
            zrlog__print(kTag, ZRLOG_DEBUG, "FOUND A RELEXP %s %p %s @ %p\n", node->key,
                         reinterpret_cast<void*>(intptr_t(node->op)), node->value,
                         static_cast<void*>(node));
        }
        return addTerm(frames_.back(), node);
    }

    // A term (a relation, or a group's tree: null for an empty group) in frame f.
    const char* addTerm(Frame& f, KTSearchNode* term) {
        switch (f.state) {
            case Frame::NEED_TERM:
                // An empty group cannot stand beside "and" or "or": the result would miss a side.
                if (!term) return kSyntax;
                // The left side is present: step accepts "and" only when conj is set.
                if (f.pending == KTSP_LOGICAL_AND) {
                    KTSearchNode* joined = nullptr;
                    KTSearchNode* left = f.conj;
                    f.conj = nullptr;
                    if (const char* e = join(left, KTSP_LOGICAL_AND, term, &joined)) return e;
                    f.conj = joined;
                } else {
                    f.conj = term;
                }
                break;
            case Frame::AFTER_TERM:
                // Expressions side by side: the earlier one is complete and the later wins.
                if (const char* e = finishExpression(f)) {
                    ktsp__freeTree(term);
                    return e;
                }
                f.conj = term;
                break;
            case Frame::START:
                f.conj = term;
                break;
        }
        f.state = Frame::AFTER_TERM;
        f.pending = KTSP_LOGICAL_NONE;
        return nullptr;
    }

    // Closes the expression being read: joins the "or" part with the last conjunction and puts the
    // outcome in place of the frame's earlier result, which is freed.
    const char* finishExpression(Frame& f) {
        KTSearchNode* tree = f.conj;
        f.conj = nullptr;
        if (f.orPart) {
            if (!tree) {
                ktsp__freeTree(f.orPart);
                f.orPart = nullptr;
                return kSyntax;
            }
            KTSearchNode* joined = nullptr;
            const char* e = join(f.orPart, KTSP_LOGICAL_OR, tree, &joined);
            // join has either put this side into the new node or freed it, so the frame must drop
            // it before the error is looked at.
            f.orPart = nullptr;
            if (e) return e;
            tree = joined;
        }
        if (debugOn()) {
            zrlog__print(kTag, ZRLOG_DEBUG, "Search Parse: IN SEARCHEXP %p %p %p\n",
                         static_cast<void*>(f.result), static_cast<void*>(tree),
                         static_cast<void*>(tree));
        }
        ktsp__freeTree(f.result);
        f.result = tree;
        f.state = Frame::START;
        return nullptr;
    }

    // Takes both sides; on failure they are freed. Both sides are present here: the parser
    // refuses an empty group beside a connective before it joins.
    const char* join(KTSearchNode* left, int logicalOp, KTSearchNode* right, KTSearchNode** out) {
        KTSearchNode* node = nullptr;
        // Connectives count as nodes too, so n joined relations use 2n - 1 of the limit: three
        // relations and two connectives make five.
        if (++nodes_ > KTSP_MAX_NODES) {
            ktsp__freeTree(left);
            ktsp__freeTree(right);
            return kExhausted;
        }
        // ktsp__newLogical has already freed both sides if it fails, so nothing is released here.
        if (ktsp__newLogical(left, logicalOp, right, &node) < 0) return kExhausted;
        if (debugOn()) {
            zrlog__print(
                kTag, ZRLOG_DEBUG,
                logicalOp == KTSP_LOGICAL_OR ? "Search Parse: FOUND AN OREXP %p or %p @ %p\n"
                                             : "Search Parse: FOUND AN ANDEXP %p and %p @ %p\n",
                static_cast<void*>(left), static_cast<void*>(right), static_cast<void*>(node));
        }
        *out = node;
        return nullptr;
    }

    Scanner scanner_;
    std::vector<Frame> frames_;
    // Counts the nodes made during the whole parse and never goes down, even when a later
    // expression replaces an earlier one.
    int nodes_ = 0;
};

}  // namespace

// The caller owns the tree and releases it with ktsp__freeTree. Null criteria are read as empty
// text, so 0 with a null tree means "no condition" and must be expected.
int ktsp__parse(const char* criteria, KTSearchNode** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    // The first frame is added outside pushFrame, so its std::bad_alloc arrives here; the parser's
    // destructor has run by then.
    try {
        Parser parser(criteria ? criteria : "");
        return parser.run(out);
    } catch (const std::bad_alloc&) {
        zrlog__print(kTag, ZRLOG_ERROR, "Search String Parse Error: %s\n", "memory exhausted");
        // Exceeded limits and lack of memory return the same code as a syntax error; only the log
        // text tells them apart.
        return ZR_EINVAL;
    }
}

// Accepts null and returns 0 in every case.
int ktsp__freeTree(KTSearchNode* tree) {
    // Each logical node is unlinked into its left side's place: a loop with no stack at all.
    while (tree) {
        if (tree->kind == KTSP_NODE_LOGICAL && tree->left) {
            KTSearchNode* left = tree->left;
            // For ((a or b) or c) the inner node moves to the top: the outer one takes b as its
            // left side and becomes the inner one's right side. Then a, the inner node, b, the
            // outer node and c are freed in that order.
            tree->left = left->kind == KTSP_NODE_LOGICAL ? left->right : nullptr;
            if (left->kind == KTSP_NODE_LOGICAL) {
                // Rotate: left takes tree as its right side, so tree is visited again later.
                left->right = tree;
                tree = left;
            } else {
                ktsp__freeTree(left);  // a relation: no recursion beyond one level
            }
            continue;
        }
        // Reached only when no left side remains, so the right side is the only link to save
        // before the node is freed.
        KTSearchNode* next = tree->kind == KTSP_NODE_LOGICAL ? tree->right : nullptr;
        free(tree->key);
        free(tree->value);
        free(tree);
        tree = next;
    }
    return 0;
}

const char* ktsp__opName(int op) {
    return op > 0 && op < KTSP_OP_COUNT ? kOpNames[op] : kOpNames[0];
}

const char* ktsp__logicalName(int op) {
    return op == KTSP_LOGICAL_OR ? "<or>" : op == KTSP_LOGICAL_AND ? "<and>" : "<none>";
}

// Walks the tree depth first with its own stack, so a deep tree cannot exhaust the call stack. For
// a or b the lines start with "-+" for the "or" and " |--" for each side.
void ktsp__dumpTree(const char* tag, int level, const KTSearchNode* tree) {
    if (!tree || zrlog__getLevel() < level) return;
    // Nodes at depth 25 and below are visited but not printed. The deepest one shown, 24, touches
    // prefix[48] at most, within the 64 bytes.
    enum { kMaxDepth = 25 };
    char prefix[64] = {0};
    struct Visit {
        const KTSearchNode* node;
        int depth;
        bool done;  // the node's subtrees have been dumped
    };
    std::vector<Visit> stack;
    try {
        stack.push_back({tree, 1, false});
        while (!stack.empty()) {
            Visit v = stack.back();
            stack.pop_back();
            const int d = v.depth;
            const bool shown = d < kMaxDepth;
            if (v.done) {
                // Cuts the prefix back to the parent's width, so that the next sibling starts from
                // the same indent.
                if (shown) prefix[2 * (d - 1)] = prefix[2 * (d - 1) + 1] = prefix[2 * d] = 0;
                continue;
            }
            const KTSearchNode* n = v.node;
            const bool logical = n->kind == KTSP_NODE_LOGICAL;
            if (shown) {
                prefix[2 * (d - 1)] = '-';
                prefix[2 * (d - 1) + 1] = logical ? '+' : '-';
                if (logical) {
                    zrlog__print(tag, level, "SEARCHTREE: %s %p %s\n", prefix,
                                 static_cast<const void*>(n), ktsp__logicalName(n->logicalOp));
                    // Once the node's own line is out, its two columns turn into the bar under
                    // which its children are drawn.
                    prefix[2 * (d - 1)] = ' ';
                    prefix[2 * (d - 1) + 1] = '|';
                } else {
                    zrlog__print(tag, level, "SEARCHTREE: %s %p '%s' %s '%s'\n", prefix,
                                 static_cast<const void*>(n), n->key ? n->key : "",
                                 ktsp__opName(n->op), n->value ? n->value : "");
                }
            }
            // The closing visit goes in first and the left side last, so the pops run left, right,
            // then the cleanup of this node's columns.
            stack.push_back({n, d, true});
            if (logical) {
                if (n->right) stack.push_back({n->right, d + 1, false});
                if (n->left) stack.push_back({n->left, d + 1, false});
            }
        }
    } catch (const std::bad_alloc&) {
        zrlog__print(tag, ZRLOG_ERROR, "SEARCHTREE: out of memory\n");
    }
}

// Copies both strings, so the caller keeps its own. Except when out itself is null, a failure
// leaves null in it.
int ktsp__newRelation(const char* key, int op, const char* value, KTSearchNode** out) {
    if (!out) return ZR_EINVAL;
    *out = nullptr;
    if (!key || !value || op <= KTSP_OP_NONE || op >= KTSP_OP_COUNT) return ZR_EINVAL;
    KTSearchNode* node = newNode();
    if (!node) return ZR_ENOMEM;
    node->kind = KTSP_NODE_RELATIONAL;
    node->op = op;
    node->key = copyText(key, strlen(key));
    node->value = copyText(value, strlen(value));
    if (!node->key || !node->value) {
        // One of the two copies may have succeeded; freeing the node releases it as well.
        ktsp__freeTree(node);
        return ZR_ENOMEM;
    }
    *out = node;
    return 0;
}

// Takes both sides over on every path, errors included, so the caller must not use or free them
// after a failure.
int ktsp__newLogical(KTSearchNode* left, int logicalOp, KTSearchNode* right, KTSearchNode** out) {
    if (!out || (logicalOp != KTSP_LOGICAL_OR && logicalOp != KTSP_LOGICAL_AND)) {
        ktsp__freeTree(left);
        ktsp__freeTree(right);
        if (out) *out = nullptr;
        return ZR_EINVAL;
    }
    // With one side missing no node is made and the other side is returned as it is; with both
    // missing the result is null and still 0. This lets a caller build up a condition starting
    // from null.
    if (!left || !right) {
        *out = left ? left : right;
        return 0;
    }
    KTSearchNode* node = newNode();
    if (!node) {
        ktsp__freeTree(left);
        ktsp__freeTree(right);
        *out = nullptr;
        return ZR_ENOMEM;
    }
    node->kind = KTSP_NODE_LOGICAL;
    node->left = left;
    node->logicalOp = logicalOp;
    node->right = right;
    *out = node;
    return 0;
}
