/*
 * A single forward pass fills the table: each split writes its own feature at the front of both
 * children's rows and its own row, shifted one place, behind it.
 */
#include "tree/node_ancestors.h"

#include "helpers/failure.h"
#include "helpers/saturating.h"

namespace ornavex {

std::vector<uint32_t> ancestor_split_features(const DecisionTree& tree, std::size_t k) {
    const std::size_t nodes = tree.split_features.size();
    std::vector<uint32_t> table(checked_mul_size(nodes, k), kNoFeature);
    if (k == 0) return table;
    for (std::size_t i = 0; i < nodes; ++i) {
        if (tree.split_features[i] == kLeafFeature) continue;
        for (const auto* children : {&tree.left_children, &tree.right_children}) {
            const std::size_t c = tree_entry(*children, i);
            // A parent's row must be complete before its children copy it.
            internal_check(c < nodes && c > i, "child index outside the tree or before its parent");
            table[c * k] = tree.split_features[i];
            // With k = 2, a root split on 7 whose left child splits on 3 gives that child's
            // children the row 3, 7; the parent's last entry drops off.
            for (std::size_t s = 1; s < k; ++s) table[c * k + s] = table[i * k + s - 1];
        }
    }
    return table;
}

}  // namespace ornavex
