// The lookahead judges a split by its children's next splits, so it only runs where the tree may
// still grow below the node's children.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "grow_fixtures.h"
#include "tree/grow/depthwise_grower.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

// Three balanced bits per row. Feature 2 alone gains slightly more than feature 0 alone, but the
// children of a split on feature 0 split again on feature 1 (an exclusive-or) with a large gain.
struct XorFixture {
    BinnedData binned;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows;
    std::vector<uint8_t> mask{1, 1, 1};
};

XorFixture xor_fixture() {
    XorFixture f;
    std::vector<std::vector<double>> rows;
    for (uint32_t r = 0; r < 400; ++r) {
        const double bit0 = r & 1, bit1 = (r >> 1) & 1, bit2 = (r >> 2) & 1;
        rows.push_back({bit0, bit1, bit2});
        f.grad.push_back(1.1 * (2.0 * bit2 - 1.0) + (2.0 * bit0 - 1.0) + 3.0 * (bit0 != bit1 ? 1.0 : -1.0));
        f.hess.push_back(1.0);
        f.rows.push_back(r);
    }
    const tree_test::TestFeature bit{{0.0, 1.0}};
    f.binned = tree_test::binned_rows({bit, bit, bit}, rows);
    return f;
}

uint32_t root_feature(const XorFixture& f, uint64_t max_depth, double lookahead_alpha) {
    TreeBuildParams p;
    p.gradients = f.grad;
    p.hessians = f.hess;
    p.rows = f.rows;
    p.feature_mask = f.mask;
    p.seed = 42;
    p.settings.lambda_reg = 1.0;
    p.settings.min_child_weight = 1.0;
    p.settings.max_depth = max_depth;
    p.settings.lookahead_alpha = lookahead_alpha;
    return grow_depthwise(f.binned, p).split_features[0];
}

TEST(LookaheadDepth, RunsOnlyWhereTheChildrenMaySplitAgain) {
    const XorFixture f = xor_fixture();
    // The fixture is one where looking ahead changes the root.
    EXPECT_EQ(root_feature(f, 2, 0.0), 2u);
    EXPECT_EQ(root_feature(f, 2, 1.0), 0u);
    // A depth limit of 1: the root's children are leaves, and the root keeps the plain choice.
    EXPECT_EQ(root_feature(f, 1, 1.0), 2u);
}

}  // namespace
}  // namespace ornavex
