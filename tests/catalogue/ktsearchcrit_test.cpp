/*
 * Drives the search criteria parser with strings and compares the trees it builds, as text, with
 * the expected shape. The table test covers grammar and rejected input, and the later tests cover
 * the error message, the limits on nesting and size, the dump layout and trees assembled without
 * the parser. render() turns a tree into comparable text, while nested() and chain() generate
 * inputs too long to write out. A tree that was handed out is released once through ktsp__freeTree
 * at its root, which takes the children with it.
 */
#include "catalogue/ktsearchcrit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/zrerror.h"
#include "runtime/zrlog.h"
#include "tests/support/logcapture.h"

namespace {

// "or(and(name = a, size > 3), type = 0)": logical nodes by name, relations as key op value.
// A loop, since the trees of the size tests are thousands of levels deep.
std::string render(const KTSearchNode* tree) {
    // A null tree is a valid result, the one for blank criteria or "()", and "-" makes it visible
    // in the expected text.
    if (!tree) return "-";
    std::string out;
    // A pending piece of output: either a node still to be expanded or literal text to append. The
    // loop tests text first, so exactly one of the two is set.
    struct Item {
        const KTSearchNode* node;
        const char* text;
    };
    std::vector<Item> stack{{tree, nullptr}};
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        if (it.text) {
            out += it.text;
            continue;
        }
        const KTSearchNode* n = it.node;
        if (n->kind == KTSP_NODE_RELATIONAL) {
            out += std::string(n->key) + " " + ktsp__opName(n->op) + " " + n->value;
            continue;
        }
        // The stack is last in, first out, so the parts are pushed in reverse of the order they
        // print. For a = "1" or b = "2" this appends "or(", then pops the left relation, ", ", the
        // right relation and ")".
        out += n->logicalOp == KTSP_LOGICAL_OR ? "or(" : "and(";
        stack.push_back({nullptr, ")"});
        stack.push_back({n->right, nullptr});
        stack.push_back({nullptr, ", "});
        stack.push_back({n->left, nullptr});
    }
    return out;
}

// One row of the table. For a failing row tree is nullptr and is not compared, since the parser
// must then hand out no tree at all.
struct Case {
    const char* criteria;
    int rc;
    const char* tree;  // render() of the result when rc is 0
};

TEST(KTSearchCritTest, ExamplesAndErrors) {
    // The rows fix that "and" binds tighter than "or" and that equal connectives group to the
    // left: a or b and c gives or(a, and(b, c)), but a or b or c gives or(or(a, b), c). Keywords
    // are case-sensitive. Two spaces before "and" are an error, while two after it are accepted. A
    // backslash before a quote stays in the value.
    const Case cases[] = {
        {"", 0, "-"},
        {"   \t\r\n ", 0, "-"},
        {"name = \"a\" and size > \"3\" or type = \"0\"", 0,
         "or(and(name = a, size > 3), type = 0)"},
        {"name = \"a\" and (size > \"3\" or type = \"0\")", 0,
         "and(name = a, or(size > 3, type = 0))"},
        {"a = \"1\" or b = \"2\" or c = \"3\"", 0, "or(or(a = 1, b = 2), c = 3)"},
        {"a = \"1\" and b = \"2\" and c = \"3\"", 0, "and(and(a = 1, b = 2), c = 3)"},
        {"a = \"1\" or b = \"2\" and c = \"3\"", 0, "or(a = 1, and(b = 2, c = 3))"},
        {"name = \"x\"  and type = \"0\"", ZR_EINVAL, nullptr},
        {"name = \"x\" and  type = \"0\"", 0, "and(name = x, type = 0)"},
        {"name = \"x\" AND type = \"0\"", ZR_EINVAL, nullptr},
        {"name Contains \"x\"", ZR_EINVAL, nullptr},
        {"name = \"x\"and type = \"0\"", ZR_EINVAL, nullptr},
        {"name=\"x\" and type=\"0\"", 0, "and(name = x, type = 0)"},
        {"name = \"a\\\"b\"", 0, "name = a\\\"b"},
        {"name = \"a\\\"", 0, "name = a\\"},
        // Longest match: the value ends at the first quote that follows no backslash.
        {"name = \"a\\\" or b = \"2\"", ZR_EINVAL, nullptr},
        {"name = \"a\\\" b\" or c = \"1\"", 0, "or(name = a\\\" b, c = 1)"},
        {"@refID exists false", 0, "@refID exists false"},
        {"upnp:class derivedfrom \"object.item.audioItem\"", 0,
         "upnp:class derivedfrom object.item.audioItem"},
        {"type = 0", ZR_EINVAL, nullptr},
        {"type = \"0\"", 0, "type = 0"},
        {"a = \"1\" b = \"2\"", 0, "b = 2"},
        {"(a = \"1\" b = \"2\")", 0, "b = 2"},
        {"*", ZR_EINVAL, nullptr},
        {"\"x\"", ZR_EINVAL, nullptr},
        {"\"x\" = name", ZR_EINVAL, nullptr},
        {"(a = \"1\"", ZR_EINVAL, nullptr},
        {"a = \"1\")", ZR_EINVAL, nullptr},
        {"a = \"1\" and", ZR_EINVAL, nullptr},
        {"a = \"1\" and ", ZR_EINVAL, nullptr},
        {"a = \"1\" or ", ZR_EINVAL, nullptr},
        {"a = \"1\" and(b = \"2\")", ZR_EINVAL, nullptr},
        {"a = \"1\" and (b = \"2\")", 0, "and(a = 1, b = 2)"},
        {"a = \"x\ny\"", 0, "a = x\ny"},
        {"a = \"\"", 0, "a = "},
        {"a <= \"1\" or b >= \"2\" or c != \"3\" or d < \"4\" or e > \"5\"", 0,
         "or(or(or(or(a <= 1, b >= 2), c != 3), d < 4), e > 5)"},
        {"n contains \"a\" and n doesNotContain \"b\" and n containsPrefix \"c\"", 0,
         "and(and(n contains a, n doesNotContain b), n containsPrefix c)"},
        {"n doesNotContainPrefix \".\" or n containsSuffix \"d\" or n doesNotContainSuffix "
         "\"e\" or n containedBy \"f\"",
         0,
         "or(or(or(n doesNotContainPrefix ., n containsSuffix d), n doesNotContainSuffix e), n "
         "containedBy f)"},
        {"n containsX \"a\"", ZR_EINVAL, nullptr},
        {"n  contains \"a\"", ZR_EINVAL, nullptr},
        {"n\tcontains\t\"a\"", 0, "n contains a"},
        {"a = b", 0, "a = b"},
        {"a = \"1\" or", ZR_EINVAL, nullptr},
        {"a = \"1\" and ()", ZR_EINVAL, nullptr},
        {"() and a = \"1\"", ZR_EINVAL, nullptr},
        {"()", 0, "-"},
        {"(())", 0, "-"},
        {"() a = \"1\"", 0, "a = 1"},
        {"a = \"1\" ()", 0, "-"},
        {"a = -1", ZR_EINVAL, nullptr},
        {"a = \"1\" . ", ZR_EINVAL, nullptr},
        {"a = \xc3\xa4", ZR_EINVAL, nullptr},
        {"a = \"\xc3\xa4\"", 0, "a = \xc3\xa4"},
        {"a ! \"1\"", ZR_EINVAL, nullptr},
        {"a = =", ZR_EINVAL, nullptr},
        {"= \"1\"", ZR_EINVAL, nullptr},
        {"a", ZR_EINVAL, nullptr},
        {"a =", ZR_EINVAL, nullptr},
        {"_a = \"1\"", ZR_EINVAL, nullptr},
        {"@a_1:b@ = \"1\"", 0, "@a_1:b@ = 1"},
    };
    for (const Case& c : cases) {
        // Starts from a non-null dummy so that the nullptr check below proves the parser wrote the
        // output itself. With nullptr here, a parser that left it untouched on failure would still
        // pass.
        KTSearchNode* tree = reinterpret_cast<KTSearchNode*>(1);
        EXPECT_EQ(ktsp__parse(c.criteria, &tree), c.rc) << c.criteria;
        if (c.rc == 0) {
            EXPECT_EQ(render(tree), c.tree) << c.criteria;
        } else {
            EXPECT_EQ(tree, nullptr) << c.criteria;
        }
        // Also reached with a null tree, after failures and blank criteria, so ktsp__freeTree has
        // to accept null.
        ktsp__freeTree(tree);
    }
}

TEST(KTSearchCritTest, FailureLogsOneLine) {
    qbtest::LogCapture log(ZRLOG_ERROR);
    KTSearchNode* tree = nullptr;
    // The text stops after the connective, where a right-hand operand is still due.
    EXPECT_EQ(ktsp__parse("a = \"1\" and", &tree), ZR_EINVAL);
    EXPECT_TRUE(log.saw("Search String Parse Error: syntax error")) << log.text();
}

// Wraps one relation in depth pairs of parentheses: nested(2) is ((a = "1")).
std::string nested(int depth) {
    return std::string(size_t(depth), '(') + "a = \"1\"" + std::string(size_t(depth), ')');
}

// Joins terms copies of one relation without parentheses: chain(3, " or ") has three relations and
// two connectives. The connective must bring its own spaces.
std::string chain(int terms, const char* connective) {
    std::string text = "a = \"1\"";
    // A relation is 7 characters and the longest connective used, " and ", is 5, so 13 per term
    // covers the whole text without regrowth.
    text.reserve(size_t(terms) * 13);
    for (int i = 1; i < terms; ++i) {
        text += connective;
        text += "a = \"1\"";
    }
    return text;
}

TEST(KTSearchCritTest, DepthAndSizeLimits) {
    KTSearchNode* tree = nullptr;
    ASSERT_EQ(ktsp__parse(nested(1000).c_str(), &tree), 0);
    // Parentheses leave no node behind, so 1000 levels still give a single relation.
    EXPECT_EQ(render(tree), "a = 1");
    ktsp__freeTree(tree);

    for (int depth : {5000, 100000}) {
        // A fresh capture for each depth keeps the message of one round from satisfying the check
        // of the next.
        qbtest::LogCapture log(ZRLOG_ERROR);
        EXPECT_EQ(ktsp__parse(nested(depth).c_str(), &tree), ZR_EINVAL) << depth;
        EXPECT_EQ(tree, nullptr);
        EXPECT_TRUE(log.saw("Search String Parse Error: memory exhausted")) << depth;
    }
    // These inputs have no parentheses, so it is the number of terms alone that makes them fail,
    // for either connective.
    for (const char* connective : {" or ", " and "}) {
        qbtest::LogCapture log(ZRLOG_ERROR);
        EXPECT_EQ(ktsp__parse(chain(100000, connective).c_str(), &tree), ZR_EINVAL);
        EXPECT_EQ(tree, nullptr);
        EXPECT_TRUE(log.saw("Search String Parse Error: memory exhausted"));
    }
    // A long chain below the node limit parses into a deep tree that frees and dumps in loops.
    ASSERT_EQ(ktsp__parse(chain(4000, " or ").c_str(), &tree), 0);
    int depth = 0;
    // Left grouping puts every logical node on the left spine: 4000 terms need 3999 connectives,
    // so the walk counts 3999 before it meets the first relation.
    for (const KTSearchNode* n = tree; n->kind == KTSP_NODE_LOGICAL; n = n->left) ++depth;
    EXPECT_EQ(depth, 3999);
    {
        qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
        ktsp__dumpTree("FSDBAS", ZRLOG_VERBOSE2, tree);
        EXPECT_TRUE(log.saw("SEARCHTREE: -+")) << log.text();
    }
    ktsp__freeTree(tree);
}

// The root "and" has a relation on its left and an "or" on its right. In the dump "-+" marks a
// logical node and "--" a relation, and each level down adds one " |" column, so b and c appear
// behind " | |-- ".
TEST(KTSearchCritTest, DumpShowsShapeToDepth25) {
    KTSearchNode* tree = nullptr;
    ASSERT_EQ(ktsp__parse("a = \"1\" and (b = \"2\" or c = \"3\")", &tree), 0);
    qbtest::LogCapture log(ZRLOG_VERBOSE2, qbtest::LogCapture::kAllThreads);
    ktsp__dumpTree("FSDBAS", ZRLOG_VERBOSE2, tree);
    log.stop();
    EXPECT_TRUE(log.saw("SEARCHTREE: -+ ")) << log.text();
    EXPECT_TRUE(log.saw("SEARCHTREE:  |-- ")) << log.text();
    EXPECT_TRUE(log.saw("'a' = '1'")) << log.text();
    EXPECT_TRUE(log.saw("SEARCHTREE:  |-+ ")) << log.text();
    EXPECT_TRUE(log.saw("SEARCHTREE:  | |-- ")) << log.text();
    EXPECT_TRUE(log.saw("'c' = '3'")) << log.text();
    ktsp__freeTree(tree);
}

TEST(KTSearchCritTest, TreesBuiltInCode) {
    KTSearchNode* a = nullptr;
    KTSearchNode* b = nullptr;
    // The value holds a quote, parentheses and an operator. Built directly, it never passes
    // through the parser, so it must stay one plain value and not alter the tree, as the rendered
    // text confirms.
    ASSERT_EQ(ktsp__newRelation("parentid", KTSP_OP_EQ, "x\") or (type != \"0", &a), 0);
    ASSERT_EQ(ktsp__newRelation("name", KTSP_OP_DOESNOTCONTAINPREFIX, ".", &b), 0);
    KTSearchNode* both = nullptr;
    ASSERT_EQ(ktsp__newLogical(a, KTSP_LOGICAL_AND, b, &both), 0);
    EXPECT_EQ(render(both), "and(parentid = x\") or (type != \"0, name doesNotContainPrefix .)");
    KTSearchNode* same = nullptr;
    // With no right side there is nothing to combine, so the left tree itself comes back instead
    // of a new node. same and both are then one tree, which is why only one of them is freed.
    ASSERT_EQ(ktsp__newLogical(both, KTSP_LOGICAL_OR, nullptr, &same), 0);
    EXPECT_EQ(same, both);
    ktsp__freeTree(same);
    // 99 is no known operator: building a relation with it is refused, while asking for its name
    // yields a printable placeholder instead of null.
    EXPECT_EQ(ktsp__newRelation("k", 99, "v", &a), ZR_EINVAL);
    EXPECT_STREQ(ktsp__opName(99), "<none>");
    EXPECT_STREQ(ktsp__opName(KTSP_OP_DOESNOTCONTAINSUFFIX), "doesNotContainSuffix");
}

}  // namespace
