#include "tree/grow/untaken_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "helpers/pools.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/honest_splits.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/predict/routing.h"
#include "tree/decision_tree.h"
#include "tree/node_ops.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

constexpr uint16_t M = kMissingBin;

// A matrix of hand-written code columns: `levels` > 0 makes a categorical feature of that many
// levels (codes 0 .. levels, the last the other bin), else a numeric one of four bins.
BinnedData matrix(const std::vector<std::vector<uint16_t>>& columns, const std::vector<uint16_t>& levels) {
    BinnedData b;
    b.n_rows = columns.front().size();
    b.n_features = columns.size();
    b.n_raw_features = columns.size();
    for (std::size_t f = 0; f < columns.size(); ++f) {
        const bool categorical = levels[f] > 0;
        b.bin_edges.push_back(std::vector<double>(categorical ? levels[f] : 4, 0.0));
        for (std::size_t e = 0; e < b.bin_edges.back().size(); ++e) b.bin_edges.back()[e] = static_cast<double>(e);
        b.is_categorical.push_back(categorical);
        b.feature_has_missing.push_back(1);
        b.bin_indices.insert(b.bin_indices.end(), columns[f].begin(), columns[f].end());
    }
    return b;
}

std::vector<uint32_t> every_row(const BinnedData& b) {
    std::vector<uint32_t> rows(b.n_rows);
    for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
    return rows;
}

SplitCandidate threshold(uint16_t bin, bool missing_left) {
    SplitCandidate c;
    c.feature = 0;
    c.split_bin = bin;
    c.missing_goes_left = missing_left;
    return c;
}

SplitCandidate subset(uint64_t feature, std::vector<uint64_t> mask, bool missing_left) {
    SplitCandidate c;
    c.feature = feature;
    c.is_cat_split = true;
    c.cat_left_mask = std::move(mask);
    c.missing_goes_left = missing_left;
    return c;
}

bool pinned_missing_left(SplitCandidate c, const BinnedData& b, const std::vector<double>& hess,
                         RouteWeighing weighing) {
    pin_untaken_routes(c, b, single_output_weights(hess, weighing), every_row(b));
    return c.missing_goes_left;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr RouteWeight kHessian = RouteWeight::Hessian;
constexpr RouteWeight kSampleWeight = RouteWeight::SampleWeight;

// The missing rule of a threshold: weighted missing rows keep it, otherwise it points to the
// side whose fitted rows (hessian above 0) hold more hessian, or more sample weight where the
// routes are weighed by it (left on a tie); the sample weights are then all that is read.
TEST(UntakenRoutes, MissingRuleOfAThreshold) {
    const BinnedData b = matrix({{0, 0, 1, 2, 3, 3, M}}, {0});  // rows 0-2 left of bin 1, 3-5 right
    struct Case {
        std::string name;
        std::vector<double> hess;
        RouteWeight by;
        std::vector<double> sample_weights;
        bool missing_left;
        bool expected;
    };
    const std::vector<Case> cases{
        {"by hessian: more hessian left, more rows right", {9, 9, 0, 1, 1, 1, 0}, kHessian, {}, false, true},
        {"by hessian: more hessian right", {1, 1, 1, 1, 1, 3, 0}, kHessian, {}, true, false},
        {"by hessian: a tie goes left", {1, 2, 1, 2, 1, 1, 0}, kHessian, {}, false, true},
        {"by hessian: sample weights unread", {4, 4, 4, 1, 1, 1, 0}, kHessian, {1, 1, 1, 2, 2, 2, 1}, false, true},
        {"by weight: more rows right, more hessian left", {9, 9, 0, 1, 1, 1, 0}, kSampleWeight, {}, true, false},
        {"by weight: a tie of rows goes left", {1, 1, 1, 9, 9, 9, 0}, kSampleWeight, {}, false, true},
        {"by weight: not hessians or row counts", {4, 4, 4, 1, 1, 1, 0}, kSampleWeight, {1, 1, 1, 2, 2, 2, 1}, true,
         false},
        {"by weight: three light rows against two heavy ones", {1, 1, 1, 1, 1, 0, 0}, kSampleWeight,
         {1, 1, 1, 2, 2, 9, 1}, true, false},
        {"by weight: no hessian, no weight", {0, 1, 1, 1, 1, 1, 0}, kSampleWeight, {9, 1, 1, 1, 1, 1, 1}, true, false},
        {"by weight: a weight the loss cannot use counts nothing", {1, 1, 1, 1, 1, 1, 0}, kSampleWeight,
         {kInf, 1, 1, -5, 0.5, 0.5, 1}, false, true},
        {"a weighted missing row keeps the rule", {1, 1, 1, 1, 1, 1, 0.5}, kHessian, {}, true, true},
        {"a weighted missing row keeps the right rule", {5, 1, 1, 1, 1, 1, 0.5}, kSampleWeight, {}, false, false},
        {"no weight anywhere leaves it", {0, 0, 0, 0, 0, 0, 0}, kSampleWeight, {}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pinned_missing_left(threshold(1, c.missing_left), b, c.hess, {c.by, c.sample_weights}), c.expected)
            << c.name;
    }
}

// A row listed several times (a bootstrap draw) weighs each time.
TEST(UntakenRoutes, RepeatedRowsWeighEachTime) {
    const BinnedData b = matrix({{0, 3, 3}}, {0});
    const std::vector<double> hess{1, 1, 1};
    for (const auto& [rows, left] : std::vector<std::pair<std::vector<uint32_t>, bool>>{
             {{0, 0, 0, 1, 2}, true}, {{0, 0, 1, 1, 2}, false}}) {
        SplitCandidate c = threshold(1, !left);
        pin_untaken_routes(c, b, single_output_weights(hess, {}), rows);
        EXPECT_EQ(c.missing_goes_left, left);
    }
}

// Rows outside the node's list pin nothing, whatever their weight.
TEST(UntakenRoutes, OnlyTheNodesRowsPin) {
    const BinnedData b = matrix({{0, 3, 3, M}}, {0});
    SplitCandidate c = threshold(1, true);
    const std::vector<double> hess{1, 1, 1, 9};
    pin_untaken_routes(c, b, single_output_weights(hess, {}), std::vector<uint32_t>{0, 1, 2});
    EXPECT_FALSE(c.missing_goes_left);
}

// A categorical subset: levels the weighted rows held keep their side; every other bin (levels
// never seen at the node, the other bin, bins beyond the mask's words) and the missing rule go
// to the heavier side.
TEST(UntakenRoutes, CategoryBinsTheNodeDidNotHold) {
    // 70 levels, so the mask needs two words to cover the feature's 71 bins.
    const BinnedData b = matrix({{0, 0, 0, 1, 2, 5, 66}}, {70});
    const std::vector<double> hess{1, 1, 1, 1, 1, 0, 1};  // row 5, level 5, is not fitted
    const std::vector<double> left_heavy{2, 1, 1, 1, 1, 9, 1};
    SplitCandidate c = subset(0, {uint64_t{1}}, false);  // level 0 left
    pin_untaken_routes(c, b, single_output_weights(hess, {kSampleWeight, left_heavy}), every_row(b));
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(slot_bin_count(b, 0), 71u);
    for (uint64_t bin = 0; bin < 71; ++bin) {
        const bool held_right = bin == 1 || bin == 2 || bin == 66;
        EXPECT_EQ(mask_sends_left(c.cat_left_mask, bin), !held_right) << "bin " << bin;
    }

    const std::vector<double> right_heavy{1, 1, 1, 4, 1, 0, 1};
    SplitCandidate d = subset(0, {uint64_t{1} | (uint64_t{1} << 7), uint64_t{1} << 3}, true);  // 0, 7, 67 left
    pin_untaken_routes(d, b, single_output_weights(hess, {kSampleWeight, right_heavy}), every_row(b));
    EXPECT_FALSE(d.missing_goes_left);
    for (uint64_t bin = 0; bin < 80; ++bin) EXPECT_EQ(mask_sends_left(d.cat_left_mask, bin), bin == 0) << "bin " << bin;
}

// An interval of a numeric feature keeps its bins: only its missing rule is pinned.
TEST(UntakenRoutes, IntervalKeepsItsBins) {
    const BinnedData b = matrix({{1, 1, 1, 3}}, {0});
    SplitCandidate c = subset(0, {uint64_t{0b0110}}, false);
    pin_untaken_routes(c, b, single_output_weights(std::vector<double>{1, 1, 1, 1}, {}), every_row(b));
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{0b0110});
}

// A categorical pair: cells no weighted row held go to the heavier side, as do rows the cells
// cannot place when none of them carried weight.
TEST(UntakenRoutes, PairCellsTheNodeDidNotHold) {
    const BinnedData b = matrix({{0, 0, 1, 1, 1, M}, {0, 1, 0, 0, 0, 1}}, {2, 2});
    SplitCandidate c;
    c.feature = 0;
    c.is_cat_pair_split = true;
    c.cat_pair_feat2 = 1;
    c.cat_pair_k_buckets = 2;
    c.cat_pair_bucket_map_a = {0, 1, 1};
    c.cat_pair_bucket_map_b = {0, 1, 1};
    c.cat_pair_cell_mask = 0b0001;  // cell (0, 0) left; rows hold cells 0, 1 and 2
    c.missing_goes_left = true;
    const std::vector<double> hess{1, 1, 1, 1, 1, 0};
    pin_untaken_routes(c, b, single_output_weights(hess, {}), every_row(b));
    EXPECT_EQ(c.cat_pair_cell_mask, uint64_t{0b0001});  // cell 3 goes right with the heavier side
    EXPECT_FALSE(c.missing_goes_left);
}

// An oblique split's missing rule, over rows of several outputs: a row is fitted when its
// hessian summed over them is above 0, and then weighs that sum or its sample weight.
TEST(UntakenRoutes, ObliqueMissingRuleOverOutputs) {
    const BinnedData b = matrix({{0, 0, 3, 3}, {0, M, 3, 3}}, {0, 0});
    SplitCandidate c;
    c.feature = 0;
    c.is_oblique_split = true;
    c.oblique_features = {0, 1};
    c.oblique_weights = {1.0f, 1.0f};
    c.oblique_threshold = 1.0f;
    c.missing_goes_left = false;
    // Output-major: row 1 (missing) has no hessian in either output, row 0 only in the second;
    // row 0 goes left, rows 2 and 3 right.
    const std::vector<double> hess{0, 0, 1, 1, 0.5, 0, 4, 4};
    SplitCandidate unweighted = c;
    pin_untaken_routes(unweighted, b, RowWeights{hess, {}, 4, 2}, every_row(b));
    EXPECT_FALSE(unweighted.missing_goes_left);
    const std::vector<double> sample_weights{3, 1, 1, 1};
    pin_untaken_routes(c, b, RowWeights{hess, {kSampleWeight, sample_weights}, 4, 2}, every_row(b));
    EXPECT_TRUE(c.missing_goes_left);
}

// Hessian or sample weight (1 without) of the listed rows whose hessian is above 0.
double fitted_weight(const RowWeights& w, std::span<const uint32_t> rows) {
    const std::span<const double> weights = w.weighing.sample_weights;
    double total = 0.0;
    for (const uint32_t r : rows) {
        if (!(w.hessians[r] > 0.0)) continue;
        if (w.weighing.by == kHessian) {
            total += w.hessians[r];
        } else {
            total += weights.empty() ? 1.0 : weights[r];
        }
    }
    return total;
}

SplitCandidate on_feature(SplitCandidate c, uint64_t feature) {
    c.feature = feature;
    return c;
}

// Pinning while partitioning sends every route and every row where pinning before the partition
// does, whether the sides are weighed by their lengths (every row of the tree weighs 1) or by a
// pass over their rows: with sample weights, and with rows of hessian 0, the lighter side by
// row count is the heavier by weight; and by hessian. On a feature no row misses and on one that
// some rows miss.
TEST(UntakenRoutes, PinAndPartitionAgreesWithPinThenPartition) {
    const BinnedData b = split_test::random_binned(3000, {{8, false, 0.0}, {8, false, 0.1}, {12, true, 0.0}}, 11);
    const split_test::GradHess gh = split_test::random_grad_hess(3000, 12);
    std::vector<double> weights(3000, 1.0);
    std::vector<double> unfitted = gh.hess;
    std::vector<double> quarters(3000);  // hessians whose sums are exact in any order
    for (uint32_t r = 0; r < 3000; ++r) {
        const bool low = b.bin_indices[r] <= 2;  // feature 0
        weights[r] = low ? 3.0 : 1.0;
        if (!low && r % 2 == 0) unfitted[r] = 0.0;
        quarters[r] = unfitted[r] > 0.0 ? (low ? 1.5 : 0.25 * (1 + r % 2)) : 0.0;
    }
    std::vector<uint32_t> rows;  // with repeats, as a bootstrap draw lists them
    for (uint32_t r = 0; r < 3000; ++r) rows.insert(rows.end(), 1 + r % 3, r);
    struct Case {
        std::string name;
        RowWeights weights;
        bool weigh_one;
        bool low_heavier;  // the side left of bin 2 on feature 0
    };
    const std::vector<Case> cases{
        {"unit weights", single_output_weights(gh.hess, {kSampleWeight, {}}), true, false},
        {"sample weights", single_output_weights(gh.hess, {kSampleWeight, weights}), false, true},
        {"rows of hessian 0", single_output_weights(unfitted, {kSampleWeight, {}}), false, true},
        {"hessians", single_output_weights(quarters, {kHessian, weights}), false, true},
    };
    const std::vector<SplitCandidate> candidates{
        on_feature(threshold(2, true), 0), on_feature(threshold(2, false), 0), on_feature(threshold(5, true), 0),
        on_feature(threshold(2, true), 1), subset(1, {0b0110}, true), subset(2, {0b101}, false)};
    for (const Case& k : cases) {
        const RowWeights w = with_tree_rows(k.weights, rows);
        EXPECT_EQ(w.rows_weigh_one, k.weigh_one) << k.name;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            SplitCandidate before = candidates[i];
            SplitCandidate during = candidates[i];
            std::vector<uint32_t> rows_before = rows;
            std::vector<uint32_t> rows_during = rows;
            pin_untaken_routes(before, b, w, rows_before);
            const std::size_t mid_before = partition_rows(b, before, rows_before);
            const PartitionedRows parts = pin_and_partition(during, b, w, rows_during);
            const std::string what = k.name + ", candidate " + std::to_string(i);
            EXPECT_EQ(parts.left_rows, mid_before) << what;
            EXPECT_EQ(during.missing_goes_left, before.missing_goes_left) << what;
            EXPECT_EQ(during.cat_left_mask, before.cat_left_mask) << what;
            EXPECT_EQ(rows_during, rows_before) << what;
            EXPECT_EQ(parts.left_weight, fitted_weight(k.weights, std::span(rows_before).first(mid_before))) << what;
            EXPECT_EQ(parts.right_weight, fitted_weight(k.weights, std::span(rows_before).subspan(mid_before))) << what;
            // Given the node's weight, a pass over the shorter part gives the same.
            SplitCandidate known = candidates[i];
            std::vector<uint32_t> rows_known = rows;
            const PartitionedRows again =
                pin_and_partition(known, b, w, rows_known, {}, parts.left_weight + parts.right_weight);
            EXPECT_EQ(again.left_weight, parts.left_weight) << what;
            EXPECT_EQ(again.right_weight, parts.right_weight) << what;
            EXPECT_EQ(known.missing_goes_left, during.missing_goes_left) << what;
            // Weighed by the hessian, the left sum the search took stands in for a pass over rows.
            SplitCandidate searched = candidates[i];
            searched.left_hess_sum = parts.left_weight;
            std::vector<uint32_t> rows_searched = rows;
            const PartitionedRows by_search =
                pin_and_partition(searched, b, w, rows_searched, {}, parts.left_weight + parts.right_weight);
            EXPECT_EQ(by_search.left_rows, parts.left_rows) << what;
            EXPECT_EQ(searched.missing_goes_left, during.missing_goes_left) << what;
        }
        // Left of bin 2 on feature 0 lies under half the rows but, except with unit weights, over
        // half the fitted weight.
        SplitCandidate low = on_feature(threshold(2, false), 0);
        std::vector<uint32_t> scratch = rows;
        pin_and_partition(low, b, w, scratch);
        EXPECT_EQ(low.missing_goes_left, k.low_heavier) << k.name;
    }
}

// The marks a tree's root sums take on the way equal a pass of with_tree_rows over the rows, and
// the sums are sum_node_gradients' bits, for hessians all 1, above 0, with a 0, a NaN or a
// negative one, under every weighing (sample weights take the pass itself).
TEST(UntakenRoutes, RootSumsMarkTheRowsAsTheirOwnPassDoes) {
    const split_test::GradHess gh = split_test::random_grad_hess(403, 31);
    std::vector<uint32_t> rows;  // with repeats and a tail beyond the sums' four lanes
    for (uint32_t r = 0; r < 403; ++r) rows.insert(rows.end(), 1 + r % 2, r);
    const std::vector<double> sample_weights(403, 2.0);
    const auto with = [&](double value, std::size_t at) {
        std::vector<double> h(403, 1.0);
        h[at] = value;
        return h;
    };
    const std::vector<std::vector<double>> hessian_sets{with(1.0, 0), gh.hess, with(0.0, 401),
                                                        with(std::numeric_limits<double>::quiet_NaN(), 7),
                                                        with(-0.5, 200)};
    for (std::size_t k = 0; k < hessian_sets.size(); ++k) {
        const std::vector<double>& h = hessian_sets[k];
        for (const RowWeights& weights : {single_output_weights(h, {kHessian, {}}),
                                          single_output_weights(h, {kSampleWeight, {}}),
                                          single_output_weights(h, {kSampleWeight, sample_weights})}) {
            const std::string what = "hessians " + std::to_string(k) + ", weighing " +
                                     std::to_string(static_cast<int>(weights.weighing.by)) +
                                     (weights.weighing.sample_weights.empty() ? "" : " with sample weights");
            const RowWeights passed = with_tree_rows(weights, rows);
            const WeighedTreeRows summed = weigh_and_sum_tree_rows(weights, gh.grad, rows);
            EXPECT_EQ(summed.weights.rows_weigh_one, passed.rows_weigh_one) << what;
            EXPECT_EQ(summed.weights.rows_weigh_above_0, passed.rows_weigh_above_0) << what;
            const GradHessSum plain = sum_node_gradients(gh.grad, weights.hessians, rows);
            EXPECT_EQ(summed.root.grad, plain.grad) << what;
            EXPECT_TRUE(summed.root.hess == plain.hess || (std::isnan(summed.root.hess) && std::isnan(plain.hess)))
                << what;
        }
    }
}

// A split weighed in its partition pass (every row of the tree weighs above 0) gives the bits a
// pass over the node's rows before the partition gives (taken when a row of weight 0 lies
// elsewhere in the tree's list): the sides' weights, the pins and the order of the rows, for a
// node of more rows than a chunk of the pass whose hessians sum inexactly, on one thread and on
// a pool that partitions in parallel; estimation rows (some of hessian 0) read by id or from
// copies of their hessians and codes alike. Given copies, a split whose every route the node's
// rows took leaves the parts' weights unknown.
TEST(UntakenRoutes, WeighingInThePartitionGivesTheSameBits) {
    constexpr uint32_t n = 40000;  // row n, of weight 0, is the tree's alone
    const BinnedData b = split_test::random_binned(n + 1, {{8, false, 0.05}, {40, true, 0.0}, {40, true, 0.02}, {8, false, 0.05}}, 21);
    split_test::GradHess gh = split_test::random_grad_hess(n + 1, 22);
    gh.hess[n] = 0.0;
    for (uint32_t r = 0; r < n; r += 25) gh.hess[r] = 0.0;  // estimation rows alone
    std::vector<double> sample_weights(n + 1);
    for (uint32_t r = 0; r <= n; ++r) sample_weights[r] = 0.3 + gh.grad[r] * gh.grad[r];
    std::vector<uint32_t> tree_rows;  // with repeats, as a bootstrap draw lists them
    std::vector<uint32_t> node_rows;  // rows no level from 30 of feature 1 or missing value of feature 0
    std::vector<uint32_t> estimation;  // such rows held out of the tree's list, as an audited tree holds them
    for (uint32_t r = 0; r < n; ++r) {
        const bool in_node = b.bin_indices[r] != kMissingBin && b.bin_indices[n + 1 + r] < 30;
        if (r % 5 == 0) {
            if (in_node) estimation.push_back(r);
            continue;
        }
        tree_rows.insert(tree_rows.end(), 1 + r % 2, r);
        if (in_node) node_rows.insert(node_rows.end(), 1 + r % 2, r);
    }
    ASSERT_GT(node_rows.size(), 2 * (std::size_t{1} << 14));
    std::vector<uint32_t> tree_rows_and_unweighted = tree_rows;
    tree_rows_and_unweighted.push_back(n);
    const std::vector<SplitCandidate> candidates{on_feature(threshold(3, true), 0), subset(1, {0b1011}, true),
                                                 subset(2, {0xF0F0F0F0F0}, false), on_feature(threshold(4, false), 3)};
    for (const RouteWeighing weighing : {RouteWeighing{kHessian, {}}, RouteWeighing{kSampleWeight, sample_weights},
                                         RouteWeighing{kSampleWeight, {}}}) {
        const RowWeights in_partition = with_tree_rows(single_output_weights(gh.hess, weighing), tree_rows);
        const RowWeights before = with_tree_rows(single_output_weights(gh.hess, weighing), tree_rows_and_unweighted);
        ASSERT_TRUE(in_partition.rows_weigh_above_0);
        ASSERT_FALSE(before.rows_weigh_above_0);
        for (const auto& [threads, held_out, copied, weighed] :
             {std::tuple{1u, false, false, false}, std::tuple{8u, false, false, false},
              std::tuple{8u, true, false, false}, std::tuple{1u, true, true, false}, std::tuple{8u, true, true, false},
              std::tuple{1u, true, true, true}, std::tuple{8u, true, true, true}}) {
            // `weighed`: the estimation rows of weight above 0 alone, whose sides the tally writes.
            std::vector<uint32_t> held;
            std::vector<double> estimation_hessians;
            for (const uint32_t r : estimation) {
                if (weighed && !(gh.hess[r] > 0.0)) continue;
                held.push_back(r);
                estimation_hessians.push_back(gh.hess[r]);
            }
            const ListWeighs held_weigh = copies_weigh(in_partition, held, estimation_hessians);
            ASSERT_EQ(held_weigh.above_0, weighed);
            // Unit weights weigh the estimation rows of hessian above 0 by their count.
            ASSERT_EQ(held_weigh.one, weighed && weighing.by == kSampleWeight && weighing.sample_weights.empty());
            const std::span<const uint32_t> estimation_rows = held_out ? std::span(held) : std::span<uint32_t>{};
            TrainingPool(threads).run([&] {
                for (std::size_t i = 0; i < candidates.size(); ++i) {
                    const std::span<const uint16_t> column = feature_column(b, candidates[i].feature);
                    std::vector<uint16_t> estimation_codes;
                    for (const uint32_t r : held) estimation_codes.push_back(column[r]);
                    std::vector<uint8_t> sides(held.size(), 2);
                    const EstimationRows fused_estimation =
                        copied ? EstimationRows{estimation_rows, estimation_hessians, estimation_codes,
                                                held_weigh.above_0, held_weigh.one, sides}
                               : EstimationRows{estimation_rows, {}, {}};
                    SplitCandidate fused = candidates[i];
                    SplitCandidate passed = candidates[i];
                    std::vector<uint32_t> rows_fused = node_rows;
                    std::vector<uint32_t> rows_passed = node_rows;
                    const PartitionedRows a = pin_and_partition(fused, b, in_partition, rows_fused, fused_estimation);
                    const PartitionedRows c = pin_and_partition(passed, b, before, rows_passed, {estimation_rows, {}, {}});
                    const std::string what = std::to_string(threads) + " threads, candidate " + std::to_string(i) +
                                             (in_partition.rows_weigh_one ? ", unit weights" : "") +
                                             (held_out ? ", estimation rows" : "") + (copied ? " copied" : "") +
                                             (weighed ? " of weight" : "");
                    EXPECT_EQ(a.left_rows, c.left_rows) << what;
                    if (copied && i >= 2) {  // the node's rows hold every bin and missing values of 2 and 3
                        EXPECT_TRUE(std::isnan(a.left_weight) && std::isnan(a.right_weight)) << what;
                    } else {
                        EXPECT_EQ(a.left_weight, c.left_weight) << what;
                        EXPECT_EQ(a.right_weight, c.right_weight) << what;
                    }
                    EXPECT_EQ(fused.missing_goes_left, passed.missing_goes_left) << what;
                    EXPECT_EQ(fused.cat_left_mask, passed.cat_left_mask) << what;
                    EXPECT_EQ(rows_fused, rows_passed) << what;
                    // Sides by the pinned split, as the grower would find them after the pins.
                    EXPECT_EQ(a.estimation_sides, weighed) << what;
                    for (std::size_t j = 0; j < held.size() && weighed; ++j) {
                        ASSERT_EQ(sides[j], bin_goes_left(passed, estimation_codes[j]) ? 1 : 0) << what << ", row " << j;
                    }
                }
            });
        }
    }
}

// A category mask's missing rule, pinned in the partition pass, stays where a weighted row of the
// node, or an estimation row read from its copies, holds a missing value, and is pinned to the
// heavier side where none does, as pinning before the partition finds; whether the weights are
// row counts or hessians.
TEST(UntakenRoutes, MissingValueAmongTrackedCategoryBins) {
    // Rows 0-4 and 5 (missing) may be the node's; rows 6 and 7 (missing) its estimation rows.
    const BinnedData b = matrix({{0, 0, 0, 1, 2, M, 3, M}}, {6});
    for (const std::vector<double>& hess :
         {std::vector<double>(8, 1.0), std::vector<double>{3, 3, 3, 1, 1, 0.5, 2, 0.25}}) {
        for (const auto& [node_missing, estimation_missing] :
             {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
            std::vector<uint32_t> node{0, 1, 2, 3, 4};
            if (node_missing) node.push_back(5);
            const std::vector<uint32_t> estimation = estimation_missing ? std::vector<uint32_t>{6, 7}
                                                                        : std::vector<uint32_t>{6};
            std::vector<double> copied_hess;
            std::vector<uint16_t> copied_codes;
            for (const uint32_t r : estimation) {
                copied_hess.push_back(hess[r]);
                copied_codes.push_back(b.bin_indices[r]);
            }
            const RowWeights w = with_tree_rows(single_output_weights(hess, {kHessian, {}}), node);
            ASSERT_TRUE(w.rows_weigh_above_0);
            const ListWeighs copies = copies_weigh(w, estimation, copied_hess);
            SplitCandidate fused = subset(0, {uint64_t{1}}, false);  // level 0 left, the heavier side
            SplitCandidate expected = fused;
            pin_untaken_routes(expected, b, w, node, estimation);
            std::vector<uint32_t> rows = node;
            pin_and_partition(fused, b, w, rows,
                              EstimationRows{estimation, copied_hess, copied_codes, copies.above_0, copies.one});
            const std::string what = std::string(w.rows_weigh_one ? "unit" : "hessian") + " weights" +
                                     (node_missing ? ", node missing" : "") +
                                     (estimation_missing ? ", estimation missing" : "");
            EXPECT_EQ(expected.missing_goes_left, !(node_missing || estimation_missing)) << what;
            EXPECT_EQ(fused.missing_goes_left, expected.missing_goes_left) << what;
            EXPECT_EQ(fused.cat_left_mask, expected.cat_left_mask) << what;
        }
    }
}

// A grower's leaf cache (what training margins take) agrees with a walk of the stored tree
// (what prediction takes) on every row of the tree, rows of weight 0 with missing values and
// levels no weighted row held included; and every split's missing rule points to the child
// holding more hessian, or more sample weight, wherever no weighted row was missing.
TEST(UntakenRoutes, GrowersRouteAsTheStoredTreeDoes) {
    const BinnedData b = split_test::random_binned(
        600, {{8, false, 0.0}, {12, true, 0.0}, {8, false, 0.0}}, 5);
    BinnedData with_nan = b;
    split_test::GradHess gh = split_test::random_grad_hess(600, 6);
    for (uint32_t r = 0; r < 600; r += 5) {
        gh.hess[r] = 0.0;  // weight 0: a missing value in feature 0 and rare level 11 of feature 1
        with_nan.bin_indices[r] = kMissingBin;
        with_nan.bin_indices[600 + r] = r % 2 == 0 ? 11 : with_nan.bin_indices[600 + r];
    }
    with_nan.feature_has_missing[0] = 1;
    // Sums exact in any order; the heavy rows have the small hessians, as a loss whose curvature
    // falls where the weights rise would give them.
    std::vector<double> sample_weights(600);
    for (uint32_t r = 0; r < 600; ++r) {
        sample_weights[r] = 0.5 + r % 4;
        gh.hess[r] /= sample_weights[r];
    }
    const std::vector<uint32_t> rows = split_test::all_rows(600);
    const std::vector<uint8_t> mask(3, 1);
    for (const auto& [policy, by] : {std::pair{GrowthPolicy::Depthwise, kHessian},
                                     std::pair{GrowthPolicy::Depthwise, kSampleWeight},
                                     std::pair{GrowthPolicy::Leafwise, kHessian},
                                     std::pair{GrowthPolicy::Leafwise, kSampleWeight}}) {
        TreeBuildParams p;
        p.settings.policy = policy;
        p.settings.lambda_reg = 1.0;
        p.settings.min_child_weight = 1.0;
        p.settings.max_depth = 5;
        p.settings.max_leaves = 24;
        p.gradients = gh.grad;
        p.hessians = gh.hess;
        p.routes = {by, sample_weights};
        p.rows = rows;
        p.feature_mask = mask;
        p.seed = 3;
        std::vector<uint32_t> cache;
        const DecisionTree tree = policy == GrowthPolicy::Depthwise ? grow_depthwise(with_nan, p, &cache)
                                                                    : grow_leafwise(with_nan, p, &cache);
        ASSERT_GT(tree.split_features.size(), 3u);
        std::vector<double> below(tree.split_features.size(), 0.0);  // fitted weight under each node
        for (const uint32_t r : rows) {
            ASSERT_EQ(cache[r], leaf_index_binned(tree, with_nan, r)) << "row " << r;
            if (gh.hess[r] > 0.0) below[cache[r]] += by == kHessian ? gh.hess[r] : sample_weights[r];
        }
        // Children are appended after their parent.
        for (std::size_t node = below.size(); node-- > 0;) {
            if (tree.split_features[node] == kLeafFeature) continue;
            const double left = below[tree.left_children[node]];
            const double right = below[tree.right_children[node]];
            below[node] = left + right;
            EXPECT_EQ(bool(tree.missing_goes_left[node]), left >= right) << "node " << node;
        }
    }
}

}  // namespace
}  // namespace ornavex
