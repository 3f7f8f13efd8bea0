// The categorical-pair challenger of vector-leaf nodes: the guards, the exact stage against
// every bipartition, the bucket maps, and its place as the node search's last challenger.
#include "tree/algorithms/vector_cat_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "split_fixtures.h"
#include "tree/algorithms/vector_split_search.h"
#include "tree/node_ops.h"
#include "vector_split_fixtures.h"

namespace ornavex {
namespace {

using split_test::FeatureShape;

// The negative of this marks a search that found no split: expect_empty looks for it, and
// reference_gain returns it for a division that breaks the child weight limit.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A root-like node over random data. The members depend on each other: g and h are the per-class
// sums of a over rows, so a test that rewrites gradients has to sum them again before it calls
// find. Settings and jit are read at the time of the call and may be changed freely between calls.
struct PairFixture {
    BinnedData binned;
    vector_test::ClassArrays a;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> features;
    std::vector<double> g, h;
    VectorSplitSettings settings{.lambda_reg = 1.0, .min_child_weight = 1.0, .cat_smooth = 1.0};
    // These values let the 400-row default node through: 400 rows against a minimum of 50, and
    // depth 1 against a limit of 2. The guard test moves one of them at a time across its
    // boundary.
    JitCatPairConfig jit{.top_k = 4, .k_buckets = 3, .min_node_rows = 50, .max_node_depth = 2,
                         .gain_margin = 1.05, .enabled = true};

    PairFixture(const std::vector<FeatureShape>& shapes, uint64_t k, uint64_t seed, uint64_t n_rows = 400) {
        binned = split_test::random_binned(n_rows, shapes, seed);
        a = vector_test::random_class_arrays(n_rows, k, seed + 1, &binned, 1.5);
        rows = split_test::all_rows(n_rows);
        for (uint64_t f = 0; f < shapes.size(); ++f) features.push_back(f);
        // Both vectors need one slot per class before the sums are written into them.
        g.assign(k, 0.0);
        h.assign(k, 0.0);
        sum_vector_stats(a.data(), rows, g, h);
    }

    // The direction is derived from the current g, h and lambda on each call, so changes made to
    // the fixture take effect. It stays in a local that outlives the search. The defaults describe
    // a node that passes the depth guard and a baseline of 0.
    SplitCandidate find(uint64_t depth = 1, double baseline = 0.0) const {
        const std::vector<double> direction = diagonal_newton_direction(g, h, settings.lambda_reg);
        const VectorCatPairNode node{.rows = rows, .features = features, .grad_sums = g, .hess_sums = h,
                                     .direction = direction, .baseline_gain = baseline, .smooth = 1.0,
                                     .depth = depth};
        return find_best_cat_pair_split_vector(binned, a.data(), settings, node, jit);
    }
};

// Checks the other fields as well as the gain, because a guard that returned a half-filled
// candidate could be mistaken for a pair split later. NaN in left_grad_sum means that no side sums
// were computed.
void expect_empty(const SplitCandidate& c, const char* what) {
    EXPECT_EQ(c.gain, -kInf) << what;
    EXPECT_FALSE(c.is_cat_pair_split) << what;
    EXPECT_EQ(c.feature, 0u) << what;
    EXPECT_EQ(c.cat_pair_feat2, kNoFeature) << what;
    EXPECT_EQ(c.cat_pair_k_buckets, 0u) << what;
    EXPECT_TRUE(c.missing_goes_left) << what;
    EXPECT_TRUE(c.cat_pair_bucket_map_a.empty() && c.cat_pair_bucket_map_b.empty()) << what;
    EXPECT_TRUE(std::isnan(c.left_grad_sum)) << what;
}

// The plain Newton gain of a division of the node's rows, from the per-class sums of the rows
// `left` sends left (no shrinks: pessimism and audit are 0 in these matrices).
double reference_gain(const PairFixture& f, const std::function<bool(uint32_t)>& left) {
    const uint64_t K = f.a.k;
    std::vector<double> gl(K), hl(K);
    for (uint32_t r : f.rows) {
        if (!left(r)) continue;
        for (uint64_t k = 0; k < K; ++k) {
            // Class arrays are stored one class after another, so class 2 of row 5 with 400 rows
            // is at 2 * 400 + 5 = 805.
            gl[k] += f.a.grad[k * f.a.n_rows + r];
            hl[k] += f.a.hess[k * f.a.n_rows + r];
        }
    }
    double tl = 0.0, tr = 0.0, s = 0.0;
    const double lambda = f.settings.lambda_reg;
    for (uint64_t k = 0; k < K; ++k) {
        // The right side is the node total minus the left side, which is why f.g and f.h must
        // match the current arrays.
        const double gr = f.g[k] - gl[k], hr = f.h[k] - hl[k];
        tl += hl[k];
        tr += hr;
        s += gl[k] * gl[k] / (hl[k] + lambda) + gr * gr / (hr + lambda) - f.g[k] * f.g[k] / (f.h[k] + lambda);
    }
    // The weight limit applies to the hessian summed over the classes, not to each class. An empty
    // side has weight 0 and is rejected here, so callers may pass predicates that send all rows
    // one way.
    if (tl < f.settings.min_child_weight || tr < f.settings.min_child_weight) return -kInf;
    return 0.5 * s;
}

TEST(VectorCatPair, GuardsReturnTheEmptyCandidate) {
    const std::vector<FeatureShape> shapes{{.bins = 3, .categorical = true}, {.bins = 5, .categorical = true}};
    const PairFixture base(shapes, 3, 11);
    // Proves that the unchanged fixture yields a pair. Without this, the empty results below could
    // come from the data instead of from the changed setting.
    ASSERT_TRUE(base.find().is_cat_pair_split);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(PairFixture&);
        bool runs;
    };
    // Limits are tested on both sides where they have an edge: 8 buckets run and 9 do not, a
    // minimum of 400 rows admits the 400-row node and 401 does not, and a depth limit of 1 admits
    // depth 1 while 0 does not.
    const std::vector<Case> cases{
        {"disabled", [](PairFixture& f) { f.jit.enabled = false; }, false},
        {"k_buckets 0", [](PairFixture& f) { f.jit.k_buckets = 0; }, false},
        {"k_buckets 9", [](PairFixture& f) { f.jit.k_buckets = 9; }, false},
        {"k_buckets 8", [](PairFixture& f) { f.jit.k_buckets = 8; }, true},
        {"top_k 0", [](PairFixture& f) { f.jit.top_k = 0; }, false},
        {"top_k 1", [](PairFixture& f) { f.jit.top_k = 1; }, false},
        {"rows one short", [](PairFixture& f) { f.jit.min_node_rows = 401; }, false},
        {"rows exactly", [](PairFixture& f) { f.jit.min_node_rows = 400; }, true},
        {"depth at the limit", [](PairFixture& f) { f.jit.max_node_depth = 1; }, true},
        {"depth beyond", [](PairFixture& f) { f.jit.max_node_depth = 0; }, false},
        {"one categorical", [](PairFixture& f) { f.binned.is_categorical[1] = false; }, false},
        {"no features", [](PairFixture& f) { f.features.clear(); }, false},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so one change cannot leak into the next case.
        PairFixture f = base;
        c.change(f);
        const SplitCandidate found = f.find();
        if (c.runs) {
            EXPECT_TRUE(found.is_cat_pair_split) << c.what;
        } else {
            expect_empty(found, c.what);
        }
    }
    // The class count shapes the arrays at construction, so this guard needs a new fixture instead
    // of a table entry.
    expect_empty(PairFixture(shapes, 1, 11).find(), "K = 1");
}

TEST(VectorCatPair, ExactStageFindsTheBestBipartition) {
    for (uint64_t seed : {3u, 4u, 5u}) {
        // 3 x 4 codes: 12 cells, identity maps and k = 4, so bins (2, 1) are cell 9.
        PairFixture f({{.bins = 3, .categorical = true, .missing_share = 0.1},
                       {.bins = 4, .categorical = true, .missing_share = 0.1}},
                      3, seed);
        const SplitCandidate c = f.find();
        ASSERT_TRUE(c.is_cat_pair_split);
        // The configured k_buckets is 3, yet the candidate reports 4: the exact stage needs a
        // bucket for each bin of the wider feature.
        EXPECT_EQ(c.cat_pair_k_buckets, 4u);
        const uint64_t a = c.feature, b = c.cat_pair_feat2;
        EXPECT_EQ(c.cat_pair_bucket_map_a.size(), f.binned.bin_edges[a].size() + 1);
        for (std::size_t i = 0; i < c.cat_pair_bucket_map_a.size(); ++i) EXPECT_EQ(c.cat_pair_bucket_map_a[i], i);
        for (std::size_t i = 0; i < c.cat_pair_bucket_map_b.size(); ++i) EXPECT_EQ(c.cat_pair_bucket_map_b[i], i);
        const auto code = [&](uint64_t feature, uint32_t r) { return f.binned.bin_indices[feature * f.a.n_rows + r]; };
        // A categorical feature has one more bin than it has edges. This count is also the stride
        // of the cell number x * n_b + y.
        const uint64_t n_b = f.binned.bin_edges[b].size() + 1;
        double best = -kInf;
        // Masks run from 1 to 4094. Mask 0 and mask 4095 would put all cells on one side. With
        // both missing directions this gives 4094 * 2 = 8188 divisions.
        for (uint64_t mask = 1; mask + 1 < (uint64_t{1} << 12); ++mask) {
            for (bool missing_left : {true, false}) {
                best = std::max(best, reference_gain(f, [&](uint32_t r) {
                                    const uint16_t x = code(a, r), y = code(b, r);
                                    // A row that lacks either code belongs to no cell, so it
                                    // follows the missing direction even when the other code is
                                    // known.
                                    if (x == kMissingBin || y == kMissingBin) return missing_left;
                                    return ((mask >> (x * n_b + y)) & 1) != 0;
                                }));
            }
        }
        EXPECT_NEAR(c.gain, best, 1e-9 * std::abs(best)) << seed;
        // Ties the stored cell mask to the routing of real rows. Rows with a missing code are
        // skipped because no mask bit describes them.
        for (uint32_t r : f.rows) {
            const uint16_t x = code(a, r), y = code(b, r);
            if (x == kMissingBin || y == kMissingBin) continue;
            EXPECT_EQ(candidate_goes_left(c, f.binned, r), ((c.cat_pair_cell_mask >> (x * n_b + y)) & 1) != 0);
        }
        // A correct gain could still come with a wrong mask or missing direction, so the gain is
        // computed again from where the candidate sends the rows.
        EXPECT_NEAR(reference_gain(f, [&](uint32_t r) { return candidate_goes_left(c, f.binned, r); }), c.gain,
                    1e-9 * std::abs(c.gain));
    }
}

TEST(VectorCatPair, BucketMapsSpreadTheOrderedBinsEvenly) {
    // 5 x 5 codes (25 cells) only take the bucketed stage: with k = 3 the five ordered bins of
    // each feature fall into buckets 0, 0, 1, 1, 2.
    PairFixture f({{.bins = 5, .categorical = true}, {.bins = 5, .categorical = true}}, 3, 21);
    const SplitCandidate c = f.find();
    ASSERT_TRUE(c.is_cat_pair_split);
    EXPECT_EQ(c.cat_pair_k_buckets, 3u);
    // Which bin lands in which bucket depends on the data, so a copy of each map is sorted and
    // only the bucket sizes are compared. They agree with floor(i * 3 / 5) for positions 0 to 4.
    for (auto map : {c.cat_pair_bucket_map_a, c.cat_pair_bucket_map_b}) {
        std::sort(map.begin(), map.end());
        EXPECT_EQ(map, (std::vector<uint8_t>{0, 0, 1, 1, 2}));
    }
    EXPECT_NEAR(reference_gain(f, [&](uint32_t r) { return candidate_goes_left(c, f.binned, r); }), c.gain,
                1e-9 * std::abs(c.gain));
    // The baseline must be beaten by the margin.
    expect_empty(f.find(1, c.gain / f.jit.gain_margin * 1.0000001), "baseline above");
    // Here baseline times margin is just under the pair's gain, so the pair wins; the check above
    // sits just over it.
    EXPECT_TRUE(f.find(1, c.gain / f.jit.gain_margin * 0.9999999).is_cat_pair_split);
    // Negative, infinite and NaN baselines set no bar. An infinite one taken literally would
    // reject any pair, but the result equals the one for baseline 0.
    for (double baseline : {-1.0, kInf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(f.find(1, baseline).gain, c.gain);
    }
}

TEST(VectorCatPair, NodeSearchTakesThePairOnlyWhenStrictlyBetter) {
    // An interaction of two categorical features that neither shows alone.
    PairFixture f({{.bins = 4, .categorical = true}, {.bins = 4, .categorical = true}}, 2, 31, 600);
    for (uint32_t r : f.rows) {
        const int x = f.binned.bin_indices[r], y = f.binned.bin_indices[600 + r];
        // The sign follows the parity of x + y. For a fixed x, half of the four y codes pull up
        // and half pull down, so the effects largely cancel in a view of one feature.
        const double pull = (x + y) % 2 == 0 ? 0.4 : -0.4;
        f.a.grad[r] = pull;
        f.a.grad[600 + r] = -pull;
        f.a.hess[r] = f.a.hess[600 + r] = 0.25;
    }
    // The gradients were replaced, so the sums from the constructor no longer describe this node.
    sum_vector_stats(f.a.data(), f.rows, f.g, f.h);
    VectorNodeSearch search{.rows = f.rows, .features = f.features, .grad_sums = f.g, .hess_sums = f.h,
                            .node_seed = 3, .depth = 1};
    VectorScanBuffers buffers = vector_scan_buffers(2, 8, false);
    // search.cat_pair still has its default here, which gives the result without the challenger as
    // the reference.
    const SplitCandidate plain = find_best_vector_split(f.binned, f.a.data(), f.settings, search, buffers);
    EXPECT_FALSE(plain.is_cat_pair_split);
    search.cat_pair = f.jit;
    const SplitCandidate challenged = find_best_vector_split(f.binned, f.a.data(), f.settings, search, buffers);
    ASSERT_TRUE(challenged.is_cat_pair_split);
    EXPECT_GT(challenged.gain, plain.gain * f.jit.gain_margin);
    // One row more than the node's 600 shuts the challenger out, and the search must fall back to
    // exactly the plain gain, even with buffers that earlier searches have used.
    search.cat_pair.min_node_rows = 601;
    EXPECT_EQ(find_best_vector_split(f.binned, f.a.data(), f.settings, search, buffers).gain, plain.gain);
}

}  // namespace
}  // namespace ornavex
