// Search criteria parser under arbitrary text: it answers 0 or -6, never crashes or runs out of
// stack, hands out a tree only on 0, and every tree it hands out is whole and within the node
// limit (counted in a loop, since trees may be thousands of levels deep).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/ktsearchcrit.h"
#include "runtime/zrlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zrlog__setLevel(0);
    if (size > 256 * 1024) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as C text is
    KTSearchNode* tree = nullptr;
    int rc = ktsp__parse(text.c_str(), &tree);
    if (rc != 0 && rc != -6) abort();
    if (rc != 0 && tree) abort();
    int nodes = 0;
    std::vector<const KTSearchNode*> stack;
    if (tree) stack.push_back(tree);
    while (!stack.empty()) {
        const KTSearchNode* n = stack.back();
        stack.pop_back();
        ++nodes;
        if (n->kind == KTSP_NODE_RELATIONAL) {
            if (!n->key || !n->value || n->op <= 0 || n->op >= KTSP_OP_COUNT) abort();
        } else if (n->kind == KTSP_NODE_LOGICAL) {
            if (!n->left || !n->right) abort();
            stack.push_back(n->left);
            stack.push_back(n->right);
        } else {
            abort();
        }
    }
    if (nodes > KTSP_MAX_NODES) abort();
    ktsp__dumpTree("KTSP", 17, tree);
    ktsp__freeTree(tree);
    return 0;
}
