/*
 * Tests the depth-wise tree grower and the steps it uses to partition rows, reserve nodes and
 * count sampled features. A plain recursive construction and a one-pass swap partition serve as
 * references, and grown trees are compared with them node by node and row by row. Other tests
 * switch on one option at a time and recompute the seed, noise level or row hash the grower should
 * have used, so those formulas are fixed here as well. Node numbers matter throughout, because
 * children are numbered when their parent splits and the per-node seeds depend on that number.
 */
#include "tree/grow/depthwise_grower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/algorithms/extra_trees_splits.h"
#include "tree/grow/grow_steps.h"
#include "tree/node_ops.h"
#include "tree/algorithms/split_gain.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_values.h"
#include "grow_fixtures.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using grow_test::expect_same_tree;
using split_test::GradHess;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The case tables below fill this by position as lambda, l1, gamma, child weight, depth.
// Reordering the fields would change those cases without a compile error.
struct Settings {
    double lambda = 1.0;
    double l1 = 0.0;
    double gamma = 0.0;
    double mcw = 1.0;
    uint64_t depth = 3;
};

// Whatever Settings does not cover keeps its default, and tests change it on the returned object
// before growing.
TreeBuildParams params_of(const GradHess& gh, const std::vector<uint32_t>& rows, const std::vector<uint8_t>& mask,
                          const Settings& s) {
    TreeBuildParams p;
    p.gradients = gh.grad;
    p.hessians = gh.hess;
    p.settings.lambda_reg = s.lambda;
    p.settings.l1_reg = s.l1;
    p.settings.gamma = s.gamma;
    p.settings.min_child_weight = s.mcw;
    p.rows = rows;
    p.settings.max_depth = s.depth;
    p.feature_mask = mask;
    // Other tests spell this seed out: the held-out hash of the interval audit and the search
    // seeds of the extra-trees test both contain 42.
    p.seed = 42;
    return p;
}

// ---- A brute-force depth-wise construction ---------------------------------------------------

struct RefTree {
    // Parallel arrays indexed by node number, laid out like the arrays of DecisionTree so that
    // whole vectors can be compared.
    std::vector<uint32_t> feature, count, left, right;
    std::vector<uint16_t> bin;
    std::vector<double> value, hess;

    // A new node starts as a leaf with child links 0. It stays one unless ref_grow later
    // overwrites its feature, which is why leaves need no further step.
    uint32_t push() {
        feature.push_back(kLeafFeature);
        count.push_back(0);
        left.push_back(0);
        right.push_back(0);
        bin.push_back(0);
        value.push_back(0.0);
        hess.push_back(0.0);
        return static_cast<uint32_t>(feature.size() - 1);
    }
};

// Node by node, left subtree first: the first feature with the largest settled gain splits a
// node when that gain is above 0.
void ref_grow(const BinnedData& b, const GradHess& gh, const std::vector<uint8_t>& mask, const Settings& s,
              const std::vector<uint32_t>& rows, uint64_t depth, uint32_t node, RefTree& t) {
    double g = 0.0, h = 0.0;
    for (uint32_t r : rows) {
        g += gh.grad[r];
        h += gh.hess[r];
    }
    const std::size_t n = rows.size();
    // The value is damped by lambda plus lambda / sqrt(n), so small nodes shrink more. With g =
    // -6, h = 8, n = 16, lambda 1 and no l1 it is 6 / (8 + 0.25 + 1), about 0.649. The max keeps
    // an empty node from dividing by zero. The split scan below is given plain lambda.
    t.value[node] = -soft_threshold(g, s.l1) / (h + (s.lambda / std::sqrt(std::max<double>(n, 1)) + s.lambda));
    t.hess[node] = h;
    t.count[node] = static_cast<uint32_t>(n);
    // Value, hessian and count are stored before this return, so a node that stops here is already
    // a complete leaf. The floor of 1e-10 still stops nodes without hessian when the child weight
    // is 0.
    if (n < 2 || depth >= s.depth || h < std::max(s.mcw, 1e-10)) return;
    grow_test::RefSplit best;
    uint32_t best_f = 0;
    for (uint32_t f = 0; f < b.n_features; ++f) {
        // Only the value 1 allows a feature. The masked case uses a 2 to show that other nonzero
        // values count as off.
        if (mask[f] != 1) continue;
        const grow_test::RefSplit c =
            grow_test::scan_reference(b, gh, rows, f, g, h, s.lambda, s.l1, s.gamma, std::max(s.mcw, 1e-10));
        // The strict comparison leaves a tie with the lower feature index, which the grower has to
        // match for the trees to be equal.
        if (c.gain > best.gain) {
            best = c;
            best_f = f;
        }
    }
    if (!(best.gain > 0.0)) return;
    std::vector<uint32_t> left_rows, right_rows;
    // Rows keep their order and repeated rows go to the same side together. There is no branch for
    // missing values, so this reference suits only data without them, such as numeric_fixture
    // gives.
    for (uint32_t r : rows) {
        (b.bin_indices[best_f * b.n_rows + r] <= best.bin ? left_rows : right_rows).push_back(r);
    }
    // Both children get their numbers before either subtree grows, so siblings are adjacent and
    // the right child is the left one plus 1. Recursing between the two pushes would renumber the
    // tree.
    const uint32_t l = t.push();
    const uint32_t rt = t.push();
    t.feature[node] = best_f;
    t.bin[node] = best.bin;
    t.left[node] = l;
    t.right[node] = rt;
    ref_grow(b, gh, mask, s, left_rows, depth + 1, l, t);
    ref_grow(b, gh, mask, s, right_rows, depth + 1, rt, t);
}

struct Fixture {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
};

// Needs at least 11 sampled rows, because rows 3 and 10 of the sample are repeated below. The
// gradients are derived from the binned data, so real splits exist to be found.
Fixture numeric_fixture(uint64_t n, uint64_t seed) {
    Fixture f{split_test::random_binned(n, {{5}, {9}, {12}, {3}}, seed), {}, split_test::row_subset(n, 0.9, seed + 1)};
    f.gh = grow_test::signal_grad_hess(f.b, seed + 2);
    // Repeated rows count twice, as a sample with replacement would.
    f.rows.push_back(f.rows[3]);
    f.rows.push_back(f.rows[10]);
    return f;
}

TEST(GrowDepthwise, MatchesABruteForceConstruction) {
    struct Case {
        const char* what;
        Settings s;
        std::vector<uint8_t> mask;
    };
    // The second case puts l1, gamma and the child weight to work together, and the third relies
    // on the 1e-10 floor in place of a child weight.
    const Case cases[] = {
        {"plain", {1.0, 0.0, 0.0, 1.0, 3}, {1, 1, 1, 1}},
        {"l1, gamma and a heavier child weight", {0.5, 0.4, 0.3, 4.0, 4}, {1, 1, 1, 1}},
        {"deep, no child weight", {2.0, 0.0, 0.0, 0.0, 6}, {1, 1, 1, 1}},
        {"masked features", {1.0, 0.0, 0.0, 1.0, 4}, {1, 0, 2, 1}},
    };
    for (const Case& c : cases) {
        const Fixture f = numeric_fixture(300, 7);
        const DecisionTree tree = grow_depthwise(f.b, params_of(f.gh, f.rows, c.mask, c.s));
        RefTree ref;
        // ref_grow writes into an existing node, so the root has to be pushed first.
        ref.push();
        ref_grow(f.b, f.gh, c.mask, c.s, f.rows, 0, 0, ref);
        // A tree of one or two splits would agree too easily, so the reference has to have more
        // than five nodes before the comparison counts.
        ASSERT_GT(ref.feature.size(), 5u) << c.what;
        ASSERT_EQ(tree.split_features.size(), ref.feature.size()) << c.what;
        EXPECT_EQ(tree.split_features, ref.feature) << c.what;
        EXPECT_EQ(tree.left_children, ref.left) << c.what;
        EXPECT_EQ(tree.right_children, ref.right) << c.what;
        EXPECT_EQ(tree.node_count, ref.count) << c.what;
        for (std::size_t i = 0; i < ref.feature.size(); ++i) {
            // The bin is compared at split nodes only, since it has no meaning in a leaf.
            if (ref.feature[i] != kLeafFeature) {
                EXPECT_EQ(tree.split_bins[i], ref.bin[i]) << c.what << " node " << i;
            }
            // The grower may add the same gradients in another order, so values agree to rounding,
            // with a tolerance that grows with the size of the value.
            EXPECT_NEAR(tree.values[i], ref.value[i], 1e-12 * (1.0 + std::fabs(ref.value[i]))) << c.what;
            EXPECT_NEAR(tree.node_h_sum[i], ref.hess[i], 1e-10) << c.what;
        }
        // A fresh tree carries no linear terms.
        EXPECT_TRUE(tree.ramp_slopes.empty() && tree.quad_pairs.empty()) << c.what;
        EXPECT_EQ(tree.ramp_k, 1u);
    }
}

TEST(GrowDepthwise, NodesAreNumberedInSplitOrder) {
    const Fixture f = numeric_fixture(400, 8);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const DecisionTree t = grow_depthwise(f.b, params_of(f.gh, f.rows, mask, {1.0, 0.0, 0.0, 1.0, 2}));
    // Seven nodes are a full tree of depth 2, which the fixed child numbers below depend on. At
    // this depth numbering by level would look the same; the deeper trees of the brute-force test
    // tell it apart from growing the left subtree first.
    ASSERT_EQ(t.split_features.size(), 7u);
    EXPECT_EQ(t.left_children[0], 1u);
    EXPECT_EQ(t.right_children[0], 2u);
    EXPECT_EQ(t.left_children[1], 3u);
    EXPECT_EQ(t.right_children[1], 4u);
    EXPECT_EQ(t.left_children[2], 5u);
    EXPECT_EQ(t.right_children[2], 6u);
}

TEST(GrowDepthwise, OneLeafTrees) {
    const Fixture f = numeric_fixture(200, 9);
    const std::vector<uint8_t> all{1, 1, 1, 1};
    const std::vector<uint8_t> none{0, 0, 0, 0};
    const std::vector<uint32_t> one_row{f.rows[0]};
    struct Case {
        const char* what;
        Settings s;
        const std::vector<uint32_t>* rows;
        const std::vector<uint8_t>* mask;
    };
    // Each case blocks the root in a different way: by depth, by row count, by a child weight far
    // above the total hessian, and by an empty choice of features.
    const Case cases[] = {
        {"depth limit 0", {1.0, 0.0, 0.0, 1.0, 0}, &f.rows, &all},
        {"a single row", {1.0, 0.0, 0.0, 1.0, 3}, &one_row, &all},
        {"root hessian below the child weight", {1.0, 0.0, 0.0, 1e6, 3}, &f.rows, &all},
        {"no allowed feature", {1.0, 0.0, 0.0, 1.0, 3}, &f.rows, &none},
    };
    for (const Case& c : cases) {
        const DecisionTree t = grow_depthwise(f.b, params_of(f.gh, *c.rows, *c.mask, c.s));
        ASSERT_EQ(t.split_features.size(), 1u) << c.what;
        EXPECT_EQ(t.split_features[0], kLeafFeature) << c.what;
        double g = 0.0, h = 0.0;
        for (uint32_t r : *c.rows) {
            g += f.gh.grad[r];
            h += f.gh.hess[r];
        }
        const double n = static_cast<double>(c.rows->size());
        // This is the node value for lambda 1 and no l1. For the single row sqrt(n) is 1, so the
        // denominator is h + 2.
        EXPECT_NEAR(t.values[0], -g / (h + (1.0 / std::sqrt(n) + 1.0)), 1e-12) << c.what;
        EXPECT_EQ(t.node_count[0], c.rows->size()) << c.what;
    }
}

TEST(GrowDepthwise, NodeWithoutGradientOrCurvatureGetsValueZero) {
    // lambda 0: an empty tree (0/0) and rows of zero gradient and hessian are worth 0.0;
    // a gradient without curvature still gives an infinite value, stored as it is.
    const Fixture f = numeric_fixture(50, 10);
    GradHess flat{std::vector<double>(50, 0.0), std::vector<double>(50, 0.0)};
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const std::vector<uint32_t> no_rows;
    // With lambda 0 nothing is added to the hessian, so a zero hessian reaches the division as it
    // is. The child weight of 1 also keeps such a root from splitting, so values[0] is the value
    // of the whole tree.
    const Settings s{0.0, 0.0, 0.0, 1.0, 3};
    const DecisionTree empty = grow_depthwise(f.b, params_of(flat, no_rows, mask, s));
    EXPECT_EQ(empty.values[0], 0.0);
    const DecisionTree zeros = grow_depthwise(f.b, params_of(flat, f.rows, mask, s));
    EXPECT_EQ(zeros.values[0], 0.0);
    // Now g is 0.5 per row over a hessian of 0, and -g / 0 is minus infinity.
    flat.grad.assign(50, 0.5);
    const DecisionTree steep = grow_depthwise(f.b, params_of(flat, f.rows, mask, s));
    EXPECT_EQ(steep.values[0], -kInf);
}

TEST(GrowDepthwise, ForcedRootFeature) {
    const Fixture f = numeric_fixture(300, 11);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    TreeBuildParams p = params_of(f.gh, f.rows, mask, {});
    const DecisionTree free_tree = grow_depthwise(f.b, p);
    // If the free tree chose feature 2 by itself, the forced tree below would prove nothing.
    ASSERT_NE(free_tree.split_features[0], 2u);
    p.forced_root_feature = 2;
    const DecisionTree forced = grow_depthwise(f.b, p);
    EXPECT_EQ(forced.split_features[0], 2u);
    const std::vector<uint8_t> masked{1, 1, 0, 1};
    TreeBuildParams q = params_of(f.gh, f.rows, masked, {});
    const DecisionTree masked_free = grow_depthwise(f.b, q);
    // The fixture has features 0 to 3, so 4 is the first index past the end. Both requests have to
    // give the tree grown without one.
    for (const uint64_t ignored : {uint64_t{2}, uint64_t{4}}) {
        q.forced_root_feature = ignored;  // masked out, or beyond the features
        expect_same_tree(grow_depthwise(f.b, q), masked_free, "ignored forced feature");
    }
}

TEST(GrowDepthwise, ColumnSamplingPerNodeFollowsTheNodeSeed) {
    const Fixture f = numeric_fixture(400, 12);
    const std::vector<uint8_t> mask{1, 1, 0, 1};
    TreeBuildParams p = params_of(f.gh, f.rows, mask, {1.0, 0.0, 0.0, 1.0, 4});
    p.settings.colsample_bylevel = 0.0;  // exactly one feature per node
    const DecisionTree t = grow_depthwise(f.b, p);
    const auto depth = grow_test::node_depths(t);
    int splits = 0;
    for (uint32_t node = 0; node < t.split_features.size(); ++node) {
        if (t.split_features[node] == kLeafFeature) continue;
        // The shuffle starts from the allowed features in ascending order, with the masked feature
        // 2 already gone. Another starting order would give another pick from the same seed.
        std::vector<uint64_t> allowed{0, 1, 3};
        // The seed mixes depth, tree seed and node number. The root uses 42 · 2654435761 =
        // 111486301962, and node 3 at depth 2 adds 2000006 + 3 to that. Renumbering nodes would
        // therefore change which features they may use.
        Rng(depth[node] * 1000003ULL + p.seed * 2654435761ULL + node).shuffle(allowed);
        EXPECT_EQ(t.split_features[node], allowed[0]) << "node " << node;
        ++splits;
    }
    // Makes sure the loop has checked several nodes and did not pass over a tree of leaves.
    EXPECT_GT(splits, 3);
    // A fraction of 1 or more, or NaN, samples nothing away.
    p.settings.colsample_bylevel = 1.0;
    const DecisionTree full = grow_depthwise(f.b, p);
    p.settings.colsample_bylevel = std::numeric_limits<double>::quiet_NaN();
    expect_same_tree(grow_depthwise(f.b, p), full, "NaN fraction");
    p.settings.colsample_bylevel = 0.7;  // 2 of 3 features
    const DecisionTree sampled = grow_depthwise(f.b, p);
    const auto sampled_depth = grow_test::node_depths(sampled);
    for (uint32_t node = 0; node < sampled.split_features.size(); ++node) {
        if (sampled.split_features[node] == kLeafFeature) continue;
        std::vector<uint64_t> allowed{0, 1, 3};
        Rng(sampled_depth[node] * 1000003ULL + p.seed * 2654435761ULL + node).shuffle(allowed);
        // 0.7 of 3 features is 2.1, cut to 2, so the first two of the shuffled list are searched
        // and the third must not appear in a split.
        EXPECT_NE(sampled.split_features[node], allowed[2]) << "node " << node;
    }
}

TEST(GrowDepthwise, HonestCheckOnEstimationRows) {
    // Rows 0..199 grow the tree; rows 200..215 carry no gradient, so on them no split gains.
    Fixture f = numeric_fixture(216, 13);
    // Replaces the sampled rows, repeats included, by exactly rows 0 to 199, so that the zeroed
    // rows stay out of growth.
    f.rows = split_test::all_rows(200);
    for (uint32_t r = 200; r < 216; ++r) f.gh.grad[r] = 0.0;
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    TreeBuildParams p = params_of(f.gh, f.rows, mask, {});
    const DecisionTree unchecked = grow_depthwise(f.b, p);
    ASSERT_GT(unchecked.split_features.size(), 1u);
    // Eight rows are the fewest that switch the check on. Seven, further down, have to give the
    // unchecked tree.
    std::vector<uint32_t> held(8);
    for (uint32_t i = 0; i < 8; ++i) held[i] = 200 + i;
    p.estimation_rows = held;
    const DecisionTree checked = grow_depthwise(f.b, p);
    EXPECT_EQ(checked.split_features.size(), 1u);
    p.estimation_rows = std::span(held).first(7);  // too few: no check anywhere
    expect_same_tree(grow_depthwise(f.b, p), unchecked, "7 estimation rows");
    // Held-out rows with the same signal pass the check at the root.
    std::vector<uint32_t> echo;
    // Every third growing row, 67 in all, so the signal of the fit is surely present in the rows
    // that check it.
    for (uint32_t r = 0; r < 200; r += 3) echo.push_back(r);
    p.estimation_rows = echo;
    EXPECT_GT(grow_depthwise(f.b, p).split_features.size(), 1u);
}

TEST(GrowDepthwise, ThermalScheduleSetsTheRootNoise) {
    const Fixture f = numeric_fixture(300, 14);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    // With a depth limit of 1 only the root is searched, so the one noise level computed below is
    // enough to reproduce the whole tree.
    TreeBuildParams p = params_of(f.gh, f.rows, mask, {1.0, 0.0, 0.0, 1.0, 1});
    const DecisionTree quiet = grow_depthwise(f.b, p);
    p.settings.thermal = 3.0;
    p.settings.thermal_n_exp = 0.4;
    p.settings.thermal_depth_gamma = 0.5;
    const DecisionTree thermal = grow_depthwise(f.b, p);
    ASSERT_NE(thermal.split_bins[0], quiet.split_bins[0]);  // the noise matters here
    // At the root: min(3, sqrt(2 ln(64 k)) * thermal * gamma^0 / n^exp), k = 4 candidates.
    const double n = static_cast<double>(f.rows.size());
    // With n = 270 the root noise is about 9.99 / 9.39 = 1.06, below the cap of 3. The depth
    // factor is 0.5 to the power 0, which is 1, so it is left out. Given directly as
    // random_strength, the same number has to give the same tree.
    p.settings.random_strength = std::min(3.0, std::sqrt(2.0 * std::log(64.0 * 4.0)) * 3.0 / std::pow(n, 0.4));
    p.settings.thermal = 0.0;
    expect_same_tree(grow_depthwise(f.b, p), thermal, "thermal root noise");
}

TEST(GrowDepthwise, HugeDepthLimitIsBoundedByTheData) {
    const Fixture f = numeric_fixture(60, 15);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    // A split sends at least one row to each side, so a path cannot be longer than the number of
    // rows. The fixture has at most 62, so a limit of 70 already never binds, and 1000 must change
    // nothing.
    const DecisionTree deep = grow_depthwise(f.b, params_of(f.gh, f.rows, mask, {1.0, 0.0, 0.0, 0.0, 1000}));
    const DecisionTree bounded = grow_depthwise(f.b, params_of(f.gh, f.rows, mask, {1.0, 0.0, 0.0, 0.0, 70}));
    expect_same_tree(deep, bounded, "depth 1000 vs 70");
    // With no empty leaf there are at most as many leaves as rows, and a binary tree with L leaves
    // has 2L - 1 nodes.
    EXPECT_LT(deep.split_features.size(), 2 * f.rows.size());
}

TEST(GrowDepthwise, MaskShorterThanTheFeaturesIsAnInternalFailure) {
    const Fixture f = numeric_fixture(50, 16);
    // One entry short for the four features of the fixture.
    const std::vector<uint8_t> mask{1, 1, 1};
    grow_test::expect_internal_failure([&] { grow_depthwise(f.b, params_of(f.gh, f.rows, mask, {})); },
                                       "feature mask", "short mask");
}

// Challengers whose data is absent (no categorical feature, no lookup column) leave growth to
// the plain search.
TEST(GrowDepthwise, ChallengersWithoutTheirDataGrow) {
    Fixture f = numeric_fixture(300, 17);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    // Plain function pointers are enough because these lambdas capture nothing.
    const std::pair<const char*, void (*)(TreeBuildParams&)> cases[] = {
        {"categorical pairs", [](TreeBuildParams& p) { p.settings.jit.enabled = true; }},
        {"lookahead", [](TreeBuildParams& p) { p.settings.lookahead_alpha = 0.5; }},
        {"lookahead over leaf models",
         [](TreeBuildParams& p) {
             p.settings.lookahead_alpha = 0.5;
             p.settings.leaf_statistics = true;
         }},
        {"lookup leaves", [](TreeBuildParams& p) { p.settings.cat_lookup_smooth = 1.0; }},
    };
    for (const auto& [what, set] : cases) {
        TreeBuildParams p = params_of(f.gh, f.rows, mask, {});
        set(p);
        // Asks only that growth still splits the root, not that the tree equals the one grown
        // without the option.
        EXPECT_GT(grow_depthwise(f.b, p).split_features.size(), 1u) << what;
    }
}

// Whether the root of a stump grown on feature 2 alone, interval splits on, is an interval split.
bool root_keeps_interval(const Fixture& f) {
    // Leaving only feature 2 open keeps a split on another feature from hiding the choice between
    // interval and threshold.
    const std::vector<uint8_t> band_only{0, 0, 1, 0};
    TreeBuildParams p = params_of(f.gh, f.rows, band_only, {});
    p.settings.interval_splits = true;
    p.settings.max_depth = 1;
    const DecisionTree t = grow_depthwise(f.b, p);
    // An interval is stored as a bin mask, in the same form as a categorical split. Feature 2 is
    // numeric, so the flag can only mean an interval here.
    return t.split_features[0] == 2 && t.is_cat_split[0];
}

TEST(GrowDepthwise, IntervalAuditKeepsABandThatHoldsUpOnHeldOutRows) {
    Fixture f = numeric_fixture(300, 17);
    // A band of bins 4..6 of feature 2 carries the whole signal.
    for (uint32_t r = 0; r < f.b.n_rows; ++r) {
        const uint16_t code = f.b.bin_indices[2 * f.b.n_rows + r];
        // With the pull in the middle of 12 bins, a single threshold always leaves some outside
        // bins on the side of the band, so the interval has the larger gain.
        f.gh.grad[r] = code >= 4 && code <= 6 ? -2.0 : 1.0;
    }
    EXPECT_TRUE(root_keeps_interval(f));
    // The band on the fitted rows only, none on the held-out ones: in-sample it still wins,
    // out of sample it gains nothing and the ordinary split replaces it.
    for (uint32_t r = 0; r < f.b.n_rows; ++r) {
        // The row hash of the cross-fit folds at the root: with node 0 and depth 0 the key is just
        // the seed 42. Rows whose top bit is clear are the held-out fold.
        const bool held_out = ((uint64_t{r} * 0xd6e8fd9d50d51735ULL + 42) >> 63) == 0;
        if (held_out) f.gh.grad[r] = 1.0;
    }
    EXPECT_FALSE(root_keeps_interval(f));
}

// The rows of `rows` that reach each node of a tree of numeric splits.
std::vector<std::vector<uint32_t>> rows_per_node(const DecisionTree& t, const BinnedData& b,
                                                 const std::vector<uint32_t>& rows) {
    // A row is added to each node on its path, root and leaf included, so the list of a split node
    // holds the rows its search saw. Repeated rows are walked and listed once per repeat.
    std::vector<std::vector<uint32_t>> out(t.split_features.size());
    for (uint32_t r : rows) {
        uint32_t node = 0;
        for (;;) {
            out[node].push_back(r);
            const uint32_t f = t.split_features[node];
            if (f == kLeafFeature) break;
            const uint16_t code = b.bin_indices[f * b.n_rows + r];
            // The missing bin is tested first because its code is no position on the scale of bins
            // and must not be compared with the threshold.
            const bool left = code == kMissingBin ? bool(t.missing_goes_left[node]) : code <= t.split_bins[node];
            node = left ? t.left_children[node] : t.right_children[node];
        }
    }
    return out;
}

TEST(GrowDepthwise, ExtraTreesLoopSeedsEverySearchWithDepthAndNode) {
    const Fixture f = numeric_fixture(400, 23);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    TreeBuildParams p = params_of(f.gh, f.rows, mask, {});
    p.settings.extra_trees = true;
    p.settings.sparse_oblique_splits = true;  // no effect on the extra-trees search
    p.settings.random_strength = 0.5;
    const DecisionTree t = grow_depthwise(f.b, p);
    ASSERT_GE(t.split_features.size(), 5u);
    const auto node_rows = rows_per_node(t, f.b, f.rows);
    const auto depth = grow_test::node_depths(t);
    // The search takes feature numbers, not a mask, so this list has to stand for the mask of four
    // ones above.
    const std::vector<uint64_t> all{0, 1, 2, 3};
    // Working space for the bin sums of one feature at a time; 16 entries cover the widest
    // feature, which has 12 bins.
    std::vector<double> sg(16), sh(16);
    for (uint32_t node = 0; node < t.split_features.size(); ++node) {
        if (t.split_features[node] == kLeafFeature) continue;
        double g = 0.0, h = 0.0;
        for (uint32_t r : node_rows[node]) {
            g += f.gh.grad[r];
            h += f.gh.hess[r];
        }
        // The seed of a search is the tree seed plus depth plus node, so node 4 at depth 2
        // searches with 48. Lambda, gamma and child weight repeat the Settings defaults. The
        // random_strength of 0.5 is not passed on, so a match also shows that it leaves this
        // search alone.
        const RowSplitParams e{.grad_sum = g, .hess_sum = h, .lambda_reg = 1.0, .gamma = 0.0,
                                 .min_child_weight = 1.0, .seed = 42 + depth[node] + node, .monotone_signs = {}};
        const SplitCandidate c =
            find_best_split_extra_trees(f.b, f.gh.grad, f.gh.hess, e, node_rows[node], all, sg, sh);
        EXPECT_EQ(t.split_features[node], c.feature) << node;
        EXPECT_EQ(t.split_bins[node], c.split_bin) << node;
    }
    // Without extra trees the same data grows another tree.
    p.settings.extra_trees = false;
    p.settings.sparse_oblique_splits = false;
    // Guards against the option being ignored, in which case the two growths would give equal
    // bins.
    EXPECT_NE(grow_depthwise(f.b, p).split_bins, t.split_bins);
}

TEST(GrowDepthwise, ObliqueChallengerReplacesAWeakerAxisSplit) {
    BinnedData b = split_test::random_binned(800, {{16}, {16}}, 31);
    GradHess gh = split_test::random_grad_hess(800, 32);
    for (uint32_t r = 0; r < 800; ++r) {
        // The sign depends on the sum of both codes: 6 + 9 = 15 gives -1 and 7 + 9 = 16 gives +1.
        // No threshold on one feature can follow that diagonal, while equal weights on both can.
        gh.grad[r] = 0.2 * gh.grad[r] + (b.bin_indices[r] + b.bin_indices[800 + r] > 15 ? 1.0 : -1.0);
    }
    const std::vector<uint32_t> rows = split_test::all_rows(800);
    const std::vector<uint8_t> mask{1, 1};
    TreeBuildParams p = params_of(gh, rows, mask, Settings{.depth = 1});
    const DecisionTree axis = grow_depthwise(b, p);
    EXPECT_FALSE(axis.is_oblique_split[0]);
    p.settings.sparse_oblique_splits = true;
    const DecisionTree oblique = grow_depthwise(b, p);
    ASSERT_TRUE(oblique.is_oblique_split[0]);
    EXPECT_EQ(oblique.split_features.size(), 3u);
    // Leaf values come from the rows the stored weights route.
    double gl = 0.0, hl = 0.0;
    std::size_t nl = 0;
    for (uint32_t r : rows) {
        // The weighted sum is taken over bin codes, not raw values. The root is the only split, so
        // its two weights and features are the first two entries of the stored arrays.
        const double s = oblique.oblique_weights[0] * static_cast<double>(b.bin_indices[oblique.oblique_features[0] * 800 + r]) +
                         oblique.oblique_weights[1] * static_cast<double>(b.bin_indices[oblique.oblique_features[1] * 800 + r]);
        // A sum equal to the threshold goes left; only a larger one goes right.
        if (s > oblique.oblique_thresholds[0]) continue;
        gl += gh.grad[r];
        hl += gh.hess[r];
        ++nl;
    }
    EXPECT_EQ(oblique.node_count[oblique.left_children[0]], nl);
    EXPECT_NEAR(oblique.node_h_sum[oblique.left_children[0]], hl, 1e-9);
}

// The cached leaf of a tree row is the walk's leaf for every split family the grower can make;
// rows outside the tree have none.
TEST(GrowDepthwise, LeafCacheHoldsTheWalkedLeafOfEveryTreeRow) {
    const uint64_t n = 3000;
    const BinnedData b = split_test::random_binned(
        n, {{16}, {40}, {7, true}, {64, false, 0.15}, {12}, {30, true, 0.05}}, 61);
    const GradHess gh = grow_test::signal_grad_hess(b, 62, 0.5);
    std::vector<uint32_t> rows = split_test::row_subset(n, 0.8, 63);
    // Both occurrences end in the same leaf, so a repeat must not disturb the cache entry, which
    // is kept per row number.
    rows.push_back(rows[5]);  // a repeated row
    std::vector<uint32_t> held;
    for (uint32_t r = 0; r < n; r += 5) held.push_back(r);
    const std::vector<uint8_t> mask{1, 1, 1, 1, 1, 1};
    struct Case {
        const char* what;
        // A std::function is needed because the honest case captures the held rows.
        std::function<void(TreeBuildParams&)> set;
    };
    const Case cases[] = {
        {"plain", [](TreeBuildParams&) {}},
        {"oblique", [](TreeBuildParams& p) { p.settings.sparse_oblique_splits = true; }},
        {"extra trees", [](TreeBuildParams& p) { p.settings.extra_trees = true; }},
        {"interval splits", [](TreeBuildParams& p) { p.settings.interval_splits = true; }},
        {"honest check", [&](TreeBuildParams& p) { p.estimation_rows = held; }},
    };
    for (const Case& c : cases) {
        TreeBuildParams p = params_of(gh, rows, mask, {1.0, 0.0, 0.0, 2.0, 6});
        c.set(p);
        // Starts with the wrong size and stale content, so the test shows that the grower resizes
        // and refills the cache instead of adding to it.
        std::vector<uint32_t> cache{7, 7};  // replaced
        const DecisionTree t = grow_depthwise(b, p, &cache);
        EXPECT_GT(t.split_features.size(), 9u) << c.what;
        ASSERT_EQ(cache.size(), n) << c.what;
        std::vector<uint8_t> in_tree(n, 0);
        for (const uint32_t r : rows) in_tree[r] = 1;
        for (uint32_t r = 0; r < n; ++r) {
            // Estimation rows take part in the check but not in the tree, so those outside the
            // sample also expect kNoCachedLeaf.
            const uint32_t expected = in_tree[r] ? leaf_index_binned(t, b, r) : kNoCachedLeaf;
            ASSERT_EQ(cache[r], expected) << c.what << ", row " << r;
        }
    }
}

TEST(GrowDepthwise, SameTreeOnOneAndEightThreads) {
    const uint64_t n = 30000;
    const BinnedData b = split_test::random_binned(
        n, {{16}, {40}, {7, true}, {64, false, 0.15}, {12}, {30, true, 0.05}, {255}, {9}}, 21);
    // A copy with the pessimism and the signal gate switched on, so the data of the plain case
    // stays as it was.
    BinnedData audited = b;
    audited.split_pessimism = 0.05;
    audited.signal_gate = 0.2;
    const GradHess gh = grow_test::signal_grad_hess(b, 22, 0.5);
    const auto rows = split_test::row_subset(n, 0.85, 23);
    std::vector<uint32_t> held;
    for (uint32_t r = 0; r < n; ++r) {
        if (r % 7 == 0) held.push_back(r);
    }
    const std::vector<uint8_t> mask{1, 1, 1, 1, 1, 1, 1, 1};
    // Shorter than the eight features on purpose of coverage: signs are given for the first four
    // only, with a constraint on features 0 and 3.
    const std::vector<int8_t> monotone{1, 0, 0, -1};
    struct Case {
        const char* what;
        const BinnedData* b;
        bool adaptive;
    };
    for (const Case& c : {Case{"plain", &b, false}, Case{"audited", &audited, false}, Case{"adaptive", &audited, true}}) {
        TreeBuildParams p = params_of(gh, rows, mask, {1.0, 0.1, 0.05, 2.0, 6});
        // Many options are on at once because each is another place where the order of work could
        // leak into sums or random draws. The sample is large enough for the root to take the
        // pooled partition.
        p.settings.colsample_bylevel = 0.8;
        p.settings.random_strength = 0.3;
        p.settings.cat_smooth = 5.0;
        p.settings.gain_penalty = 0.5;
        p.settings.leaf_var_shrink = 1.0;
        p.monotone_signs = monotone;
        p.estimation_rows = held;
        p.settings.policy = c.adaptive ? GrowthPolicy::Adaptive : GrowthPolicy::Depthwise;
        const auto grow = [&](unsigned threads) {
            return TrainingPool(threads).run([&] { return grow_depthwise(*c.b, p); });
        };
        const DecisionTree one = grow(1);
        EXPECT_GT(one.split_features.size(), 15u) << c.what;
        // The single-threaded tree is the reference, so a difference means that the result depends
        // on how the work was divided.
        expect_same_tree(grow(8), one, c.what);
    }
}

// ---- Shared steps ------------------------------------------------------------------------

// The swap pass written plainly: scanning in order, a left row is swapped to the next front slot.
std::size_t reference_swap_partition(const BinnedData& b, const SplitCandidate& c, std::vector<uint32_t>& rows) {
    // Before each step, slots 0 to front - 1 hold the left rows in their first order and slots
    // front to i - 1 hold the right rows met so far. A left row trades places with the first of
    // those right rows, which is how right rows lose their order.
    std::size_t front = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (candidate_goes_left(c, b, rows[i])) std::swap(rows[i], rows[front++]);
    }
    return front;
}

// Partitions a random node by three kinds of split and checks it against the plain swap pass.
void partition_case(uint64_t n) {
    const BinnedData b = split_test::random_binned(n, {{10, false, 0.2}, {6, true, 0.1}, {8}}, 31);
    std::vector<uint32_t> rows = split_test::row_subset(n, 0.6, 32);
    // Reversed, so a partition that quietly relied on ascending row numbers would fail.
    std::reverse(rows.begin(), rows.end());  // any order survives
    SplitCandidate numeric;
    numeric.feature = 0;
    numeric.split_bin = 4;
    // A fifth of feature 0 is missing, so this rule decides the side of many rows and not just of
    // a rare one.
    numeric.missing_goes_left = false;
    SplitCandidate mask;
    mask.feature = 1;
    mask.is_cat_split = true;
    // Bits 0, 2 and 5 are set, so those three bins go left.
    mask.cat_left_mask = {0b100101};
    SplitCandidate oblique;
    oblique.feature = 0;
    oblique.is_oblique_split = true;
    // The weights differ in sign, so the second feature pulls rows back to the left. Codes 5 and 6
    // weigh 5 - 3 = 2, right at the threshold.
    oblique.oblique_features = {0, 2};
    oblique.oblique_weights = {1.0f, -0.5f};
    oblique.oblique_threshold = 2.0f;
    for (const SplitCandidate* c : {&numeric, &mask, &oblique}) {
        std::vector<uint32_t> expected = rows;
        const std::size_t expected_left = reference_swap_partition(b, *c, expected);
        std::vector<uint32_t> work = rows;
        const std::size_t n_left = TrainingPool(8).run([&] { return partition_rows(b, *c, work); });
        ASSERT_EQ(n_left, expected_left) << n;
        // The whole permutation is compared, not just the two sets, so the order inside each side
        // is part of the contract.
        EXPECT_EQ(work, expected) << n;
    }
}

TEST(GrowPartition, IsTheOnePassSwapAndAgreesWithTheRouting) {
    // After sampling 0.6 of the rows, the first size stays far below the 16384 rows where the pool
    // takes over and the second lies well above it.
    for (const uint64_t n : {uint64_t{500}, uint64_t{60000}}) {
        partition_case(n);
    }
}

// Nodes from 16384 rows compute the permutation on the pool: patterns that make long chains
// of swaps, and none at all, against the plain pass.
TEST(GrowPartition, LargeNodesGiveThePlainPassPermutationForEveryPattern) {
    constexpr uint32_t n = 40000;
    // The patterns are functions of the row number. In the first one, row 0 is the only right row
    // and comes first, so each later left row swaps with it and it travels through the whole array
    // to the end.
    const std::pair<const char*, std::function<bool(uint32_t)>> patterns[] = {
        {"one right, then left", [](uint32_t i) { return i > 0; }},
        {"left, then right", [](uint32_t i) { return i < n / 2; }},
        {"right, then left", [](uint32_t i) { return i >= n / 3; }},
        {"alternating", [](uint32_t i) { return i % 2 == 0; }},
        {"all left", [](uint32_t) { return true; }},
        {"all right", [](uint32_t) { return false; }},
        {"hashed", [](uint32_t i) { return ((i * 2654435761u) >> 7) % 3 != 0; }},
    };
    for (const auto& [name, goes_left] : patterns) {
        BinnedData b;
        b.n_features = 1;
        b.n_rows = n;
        b.bin_edges = {{0.5, 1.5}};
        b.is_categorical = {0};
        // Code 0 goes left and code 1 goes right under the split at bin 0, so the pattern fully
        // decides the routing.
        for (uint32_t r = 0; r < n; ++r) b.bin_indices.push_back(goes_left(r) ? 0 : 1);
        SplitCandidate c;
        c.feature = 0;
        c.split_bin = 0;
        std::vector<uint32_t> rows(n);
        // 7919 shares no factor with 40000, so this visits each row exactly once. Row 0 stays
        // first, and because 7919 is odd and n even, the alternating pattern still alternates.
        for (uint32_t i = 0; i < n; ++i) rows[i] = (i * 7919u) % n;  // a node's rows in any order
        std::vector<uint32_t> expected = rows;
        const std::size_t expected_left = reference_swap_partition(b, c, expected);
        // One thread and eight have to match the same reference, so the result may not depend on
        // how the pool cuts the rows.
        for (const unsigned threads : {1u, 8u}) {
            std::vector<uint32_t> work = rows;
            EXPECT_EQ(TrainingPool(threads).run([&] { return partition_rows(b, c, work); }), expected_left) << name;
            EXPECT_EQ(work, expected) << name << ", " << threads << " threads";
        }
    }
}

TEST(GrowPartition, RightRowsTakeTheOrderTheSwapsLeave) {
    // Rows 0..5 with codes 0 1 0 1 1 0 split at bin 0: left a c f, right d e b (not b d e).
    BinnedData b;
    b.n_features = 1;
    b.n_rows = 6;
    b.bin_indices = {0, 1, 0, 1, 1, 0};
    b.bin_edges = {{0.5, 1.5}};
    b.is_categorical = {0};
    SplitCandidate c;
    c.feature = 0;
    c.split_bin = 0;
    std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(partition_rows(b, c, rows), 3u);
    // Row 2 trades places with row 1, giving 0 2 1 3 4 5, and then row 5 trades with row 1 again,
    // giving 0 2 5 3 4 1. Row 1 therefore ends up last.
    EXPECT_EQ(rows, (std::vector<uint32_t>{0, 2, 5, 3, 4, 1}));
}

TEST(GrowSteps, NodeReservationIsBoundedByDepthAndData) {
    struct Case {
        uint64_t depth;
        std::size_t rows;
        std::size_t expected;
    };
    // The expected counts are the smallest of 2^(depth + 1), 2 · rows - 1 and 65536, and at least
    // 1. Depth 3 gives 16, and 100 rows cap a deep tree at 199. The largest depth checks that
    // depth + 1 does not wrap, and 0 rows that 2 · rows - 1 does not.
    const Case cases[] = {{0, 100, 2},       {3, 100, 16},        {1000, 100, 199},
                          {1000, 1000000, 65536}, {UINT64_MAX, 7, 13}, {5, 0, 1}};
    for (const Case& c : cases) EXPECT_EQ(node_reservation(c.depth, c.rows), c.expected) << c.depth << " " << c.rows;
}

TEST(GrowSteps, FeaturesPerNode) {
    struct Case {
        double fraction;
        std::size_t allowed;
        uint64_t expected;
    };
    // A result of 0 means no sampling, for fractions of 1 or more and for NaN. Otherwise the
    // product is cut down and kept at 1 or above: 0.35 of 10 is 3.5 and gives 3, while 0, a
    // negative fraction and an empty choice give 1.
    const Case cases[] = {{1.0, 10, 0}, {2.5, 10, 0}, {std::numeric_limits<double>::quiet_NaN(), 10, 0},
                          {0.35, 10, 3}, {0.0, 10, 1}, {-3.0, 10, 1}, {0.5, 0, 1}};
    for (const Case& c : cases) EXPECT_EQ(features_per_node(c.fraction, c.allowed), c.expected) << c.fraction;
}

// Re-valuing a grown tree at its own gradients gives back the grower's values (sums in another
// order, so to rounding); at other gradients every node, split nodes too, takes node_value of
// the rows below it, repeated rows counted twice as the grower counts them.
TEST(GrowDepthwise, GrownNodeValuesAtOtherGradients) {
    const Fixture f = numeric_fixture(300, 11);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const Settings s{2.0, 0.5, 0.0, 1.0, 3};
    const DecisionTree grown = grow_depthwise(f.b, params_of(f.gh, f.rows, mask, s));
    ASSERT_GT(grown.split_features.size(), 5u);
    // One leaf per row of the data. This says nothing about repeats, so f.rows is passed along as
    // well for the counting.
    const std::vector<uint32_t> leaves = training_row_leaves(grown, f.b, f.b.n_rows);
    DecisionTree same = grown;
    set_grown_node_values(same, leaves, f.gh.grad, f.gh.hess, s.lambda, s.l1, f.rows);
    for (std::size_t j = 0; j < grown.values.size(); ++j) {
        EXPECT_NEAR(same.values[j], grown.values[j], 1e-12 * (1.0 + std::fabs(grown.values[j]))) << j;
        EXPECT_NEAR(same.node_h_sum[j], grown.node_h_sum[j], 1e-9) << j;
    }
    std::vector<double> other(f.gh.grad.size());
    // Gradients unrelated to the ones that shaped the tree, so values merely left over from growth
    // could not pass.
    for (std::size_t r = 0; r < other.size(); ++r) other[r] = std::sin(static_cast<double>(r));
    DecisionTree moved = grown;
    set_grown_node_values(moved, leaves, other, f.gh.hess, s.lambda, s.l1, f.rows);
    std::vector<double> g(grown.values.size(), 0.0), h(g.size(), 0.0);
    std::vector<std::size_t> n(g.size(), 0);
    std::vector<uint32_t> path;
    // Runs over the sampled list and not over distinct rows, so the two repeated rows add to g, h
    // and n twice.
    for (const uint32_t r : f.rows) {
        path_to_leaf_binned(grown, f.b, r, path);
        // The path includes the split nodes above the leaf, so inner nodes collect the sums of the
        // rows below them too.
        for (const uint32_t u : path) {
            g[u] += other[r];
            h[u] += f.gh.hess[r];
            ++n[u];
        }
    }
    for (std::size_t j = 0; j < g.size(); ++j) {
        EXPECT_NEAR(moved.values[j], node_value(g[j], h[j], n[j], s.lambda, s.l1), 1e-12) << j;
    }
    // Only values may move: the structure and the row counts have to survive the new gradients.
    EXPECT_EQ(moved.split_features, grown.split_features);
    EXPECT_EQ(moved.node_count, grown.node_count);
}

}  // namespace
}  // namespace ornavex
