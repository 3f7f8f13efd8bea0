// The per-feature scan of a vector-leaf node and the ordered categorical cut scan: worked
// values, and every threshold, direction and bipartition against a brute-force enumeration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "split_fixtures.h"
#include "tree/algorithms/vector_categorical_scan.h"
#include "tree/algorithms/vector_feature_scan.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/node_ops.h"
#include "tree_fixtures.h"
#include "vector_split_fixtures.h"

namespace ornavex {
namespace {

using vector_test::ClassArrays;
using vector_test::ReferenceTerms;
using vector_test::SideSums;

// Negated, this is the gain of a scan that found no legal split, and the starting value for the
// brute-force maximum.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The worked categorical example: K = 2, categories a, b, c in bins 0, 1, 2.
struct WorkedCategories {
    // The histogram is laid out class by class with three bins each: class 0 holds 1, -1, 0 for a,
    // b, c and class 1 holds zeros. Only class 0 therefore adds to a gain.
    std::vector<double> grad_hist = {1.0, -1.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<double> hess_hist = std::vector<double>(6, 1.0);
    std::vector<double> keys = {0.0, 0.0, 0.0};
    std::vector<double> node_grad = {0.0, 0.0};
    // Must equal the histogram totals: three bins of hessian 1 in each class.
    std::vector<double> node_hess = {3.0, 3.0};
    std::vector<double> zeros = {0.0, 0.0};
    BinnedData binned;

    // Builds a fresh context with no best split yet, so each scan in a test can start clean or
    // continue from an earlier one. The context points at this object's binned, so the fixture
    // must outlive it.
    VectorCategoricalContext context(double min_child_weight) {
        binned.n_features = 1;
        VectorCategoricalContext c;
        c.n_classes = 2;
        c.grad_hist = grad_hist;
        c.hess_hist = hess_hist;
        // Distance between two classes in the histograms: class k, bin b is at k * 3 + b.
        c.stride = 3;
        c.order_key = keys;
        c.binned = &binned;
        c.node_grad = node_grad;
        c.node_hess = node_hess;
        c.missing_grad = zeros;
        c.missing_hess = zeros;
        c.lambda_reg = 1.0;
        c.min_child_weight = min_child_weight;
        return c;
    }
};

TEST(VectorCategoricalScan, WorkedExample) {
    WorkedCategories w;
    const std::vector<uint64_t> order = {0, 1, 2};
    VectorCategoricalContext c = w.context(1.0);
    best_vector_split_on_categorical_feature(c, order);
    EXPECT_NEAR(c.best_gain, 0.41667, 5e-6);
    // The cut after a leaves gradient 1 and hessian 1 on the left, giving 1 / (1 + 1), and
    // gradient -1 and hessian 2 on the right, giving 1 / (2 + 1). The node's own term is 0 because
    // its gradients cancel.
    EXPECT_DOUBLE_EQ(c.best_gain, 0.5 * (1.0 / 2.0 + 1.0 / 3.0));
    EXPECT_TRUE(c.best_missing_goes_left) << "missing-right ties and does not replace";
    EXPECT_TRUE(c.best_is_cat_split);
    // The position counts within the order and names the last category sent left, so 0 means that
    // only a goes left.
    EXPECT_EQ(c.best_cut_position, 0u);
    EXPECT_EQ(c.best_order, order) << "the whole order of the winning scan";

    // An equal gain from a later order does not replace the running best.
    const std::vector<uint64_t> other = {0, 2, 1};
    best_vector_split_on_categorical_feature(c, other);
    EXPECT_EQ(c.best_order, order);

    // Each category weighs 2 over both classes. The cut after a leaves 2 on the left and the cut
    // after b leaves 2 on the right; both are below 2.5, so no cut is legal.
    VectorCategoricalContext heavy = w.context(2.5);
    best_vector_split_on_categorical_feature(heavy, order);
    EXPECT_EQ(heavy.best_gain, -kInf);
    EXPECT_FALSE(heavy.best_is_cat_split);

    // The cut after b (left a, b) has gain 0: alone it is found with gain 0.
    VectorCategoricalContext tail = w.context(1.0);
    // In the reversed order the cut after c gains 0, and the cut after b separates c and b from a.
    // That is the first example's division with its sides exchanged, so the gain is the same.
    best_vector_split_on_categorical_feature(tail, std::vector<uint64_t>{2, 1, 0});
    EXPECT_DOUBLE_EQ(tail.best_gain, 0.5 * (1.0 / 2.0 + 1.0 / 3.0)) << "c | b, a: the cut after b sends a right";
    VectorCategoricalContext one = w.context(1.0);
    best_vector_split_on_categorical_feature(one, std::vector<uint64_t>{1});
    EXPECT_EQ(one.best_gain, -kInf) << "one category evaluates nothing";
}

TEST(VectorCategoricalScan, NoiseAndPessimismOnlyTouchPositiveGains) {
    WorkedCategories w;
    // Set on the shared binned data, which the context reaches through its pointer, while gamma
    // and the noise strength belong to the context.
    w.binned.split_pessimism = 0.5;
    VectorCategoricalContext c = w.context(1.0);
    c.gamma = 1.0;  // every gain negative
    c.random_strength = 0.9;
    best_vector_split_on_categorical_feature(c, std::vector<uint64_t>{0, 1, 2});
    // The best cut gives 0.41667 - 1 = -0.58333, and the other cut gives -1. The exact value shows
    // that neither the noise nor the pessimism altered it, and that a negative gain is still
    // recorded as the best.
    EXPECT_DOUBLE_EQ(c.best_gain, 0.5 * (1.0 / 2.0 + 1.0 / 3.0) - 1.0);
}

// A node of one numeric feature with two rows, one per bin.
struct WorkedNumeric {
    // With edges 1.0 and 2.0, the value 0.5 falls into bin 0 and 1.5 into bin 1.
    BinnedData binned = tree_test::binned_rows({{{1.0, 2.0}, false}}, {{0.5}, {1.5}});
    // Class 0 has gradients 1 and -1 and class 1 has zeros, with hessian 1 throughout. The node
    // sums below have to agree with these.
    ClassArrays a{{1.0, -1.0, 0.0, 0.0}, {1.0, 1.0, 1.0, 1.0}, {}, 2, 2};
    std::vector<uint32_t> rows = {0, 1};
    std::vector<double> g = {0.0, 0.0};
    std::vector<double> h = {2.0, 2.0};
    // The node gradients are zero and give no Newton step, so a unit vector is supplied by hand.
    std::vector<double> direction = {1.0 / std::sqrt(2.0), -1.0 / std::sqrt(2.0)};

    // Scans feature 0 as an uncoupled node, with new buffers on each call so that nothing carries
    // over between scans.
    SplitCandidate scan(const VectorSplitSettings& s) {
        VectorScanBuffers buffers = vector_scan_buffers(2, 2, false);
        VectorNodeView node;
        node.rows = rows;
        node.grad_sums = g;
        node.hess_sums = h;
        node.direction = direction;
        return best_vector_split_on_feature(0, binned, a.data(false), s, node, buffers);
    }
};

TEST(VectorFeatureScan, WorkedNumericGains) {
    struct Case {
        std::string what;
        double gain_penalty;
        double pessimism;
        double want;
    };
    // Plain: each side adds 1 / (1 + 1) = 0.5 for class 0, and half of their sum is 0.5. A gain
    // penalty of 1 takes off 0.66667, so it is scaled before it is subtracted. The result is
    // negative but still returned, because this is the only threshold.
    for (const Case& c : std::vector<Case>{{"plain", 0.0, 0.0, 0.5},
                                           {"gain penalty 1", 1.0, 0.0, -0.16667},
                                           {"split pessimism 0.5", 0.0, 0.5, 0.34529}}) {
        WorkedNumeric w;
        w.binned.split_pessimism = c.pessimism;
        const SplitCandidate best =
            w.scan(VectorSplitSettings{.lambda_reg = 1.0, .min_child_weight = 1.0, .gain_penalty = c.gain_penalty});
        EXPECT_NEAR(best.gain, c.want, 5e-6) << c.what;
        // Split bin 0 sends codes up to and including 0 left, which separates the two rows.
        EXPECT_EQ(best.split_bin, 0) << c.what;
        // No row is missing, so both directions have the same gain and the left one is kept.
        EXPECT_TRUE(best.missing_goes_left) << c.what;
        EXPECT_FALSE(best.is_cat_split) << c.what;
    }
}

TEST(VectorFeatureScan, DegenerateFeaturesFindNothing) {
    // One bin edge: nothing to try.
    WorkedNumeric w;
    // Feature 0 has a single edge and feature 1 has the same category in both rows. There are
    // still two rows, so the class arrays and node sums remain valid.
    w.binned = tree_test::binned_rows({{{1.0}, false}, {{1.0, 2.0}, true}}, {{0.5, 1.0}, {0.7, 1.0}});
    // The helper scan handles feature 0 only, so the view and buffers are built here to reach both
    // features.
    VectorScanBuffers buffers = vector_scan_buffers(2, 3, false);
    VectorNodeView node;
    node.rows = w.rows;
    node.grad_sums = w.g;
    node.hess_sums = w.h;
    node.direction = w.direction;
    const VectorSplitSettings s{.lambda_reg = 1.0};
    for (uint64_t f : {0, 1}) {
        const SplitCandidate c = best_vector_split_on_feature(f, w.binned, w.a.data(false), s, node, buffers);
        EXPECT_EQ(c.gain, -kInf) << "feature " << f;
        // The feature is filled in even when no split was found, so a caller has to test the gain
        // and not the feature.
        EXPECT_EQ(c.feature, f);
        EXPECT_FALSE(c.is_cat_split) << "one populated category";
    }
    // Every row missing: one side is always empty.
    WorkedNumeric all_missing;
    all_missing.binned = tree_test::binned_rows({{{1.0, 2.0}, false}}, {{tree_test::nan}, {tree_test::nan}});
    // With all rows on one side the other has weight 0, below the minimum of 0.5, in both missing
    // directions.
    EXPECT_EQ(all_missing.scan(VectorSplitSettings{.lambda_reg = 1.0, .min_child_weight = 0.5}).gain, -kInf);
}

// ---- brute force ----------------------------------------------------------------------

struct BruteFixture {
    BinnedData binned;
    ClassArrays a;
    std::vector<uint32_t> rows;
    SideSums node;
    std::vector<double> direction;

    BruteFixture(std::vector<split_test::FeatureShape> shapes, uint64_t k, uint64_t seed) {
        binned = split_test::random_binned(160, shapes, seed);
        a = vector_test::random_class_arrays(160, k, seed + 1, &binned, 1.5);
        // The node holds a sample of the 160 rows, so code that read the whole matrix instead of
        // the row list would disagree with the reference.
        rows = split_test::row_subset(160, 0.8, seed + 2);
        // The node totals come from the same helper as the sides, with a predicate that accepts
        // each row.
        node = vector_test::side_sums(a, rows, [](uint32_t) { return true; });
    }

    SplitCandidate scan(uint64_t f, const VectorSplitSettings& s, bool coupled) {
        // Room for 12 bins covers the widest feature in these tests.
        VectorScanBuffers buffers = vector_scan_buffers(a.k, 12, coupled);
        VectorNodeView view;
        view.rows = rows;
        view.grad_sums = node.g;
        view.hess_sums = node.h;
        view.prob_sums = node.p;
        view.cross_sums = node.pp;
        view.coupled = coupled;
        // Only the coupled score needs the parent's value handed in; a diagonal node gets 0.
        view.parent_score = coupled ? vector_test::newton_score(node, s.lambda_reg) : 0.0;
        // The coupled direction is solved from the probability and cross sums, the diagonal one
        // from the hessian sums. It must be set before the scan because the view refers to it.
        direction = coupled ? coupled_newton_direction(node.g, node.p, node.pp, s.lambda_reg)
                            : diagonal_newton_direction(node.g, node.h, s.lambda_reg);
        view.direction = direction;
        return best_vector_split_on_feature(f, binned, a.data(), s, view, buffers);
    }

    // Codes are stored feature by feature: feature 1, row 5 of 160 rows is at 165.
    uint16_t code(uint64_t f, uint32_t r) const { return binned.bin_indices[f * binned.n_rows + r]; }

    // The missing cost depends on which rows lack this feature, so terms must be built anew for
    // each feature. Pessimism is left at its default and a test that uses it has to set it.
    ReferenceTerms terms(uint64_t f, const VectorSplitSettings& s, bool coupled) const {
        const SideSums missing = vector_test::side_sums(a, rows, [&](uint32_t r) { return code(f, r) == kMissingBin; });
        return ReferenceTerms{.lambda = s.lambda_reg,
                              .gamma = s.gamma,
                              .gain_penalty = s.gain_penalty,
                              .missing_cost = vector_test::reference_missing_cost(node, missing),
                              .min_child_weight = s.min_child_weight,
                              .coupled = coupled};
    }

    // Both sides are summed from the rows, the right one through the negated predicate, so the
    // reference does not rely on subtraction from the node totals.
    double partition_gain(const ReferenceTerms& t, const std::function<bool(uint32_t)>& left) const {
        return vector_test::reference_gain(node, vector_test::side_sums(a, rows, left),
                                           vector_test::side_sums(a, rows, [&](uint32_t r) { return !left(r); }), t);
    }
};

// The best reference gain over every threshold (numeric) or every category set (categorical)
// with both missing directions.
double brute_best(const BruteFixture& fx, uint64_t f, const ReferenceTerms& t) {
    double best = -kInf;
    // A categorical feature has one bin more than its edges; for a numeric feature the number of
    // edges is used as the number of bins.
    const uint64_t n_bins = fx.binned.bin_edges[f].size() + (fx.binned.is_categorical[f] ? 1 : 0);
    // Only categories present in the node count. An absent one changes no sum, so listing it would
    // only repeat divisions and double the work each time.
    std::vector<uint64_t> populated;
    for (uint64_t b = 0; b < n_bins; ++b) {
        for (uint32_t r : fx.rows) {
            if (fx.code(f, r) == b) {
                populated.push_back(b);
                break;
            }
        }
    }
    const bool categorical = fx.binned.is_categorical[f];
    // For three populated categories the bound is 7, so sets 1 to 6 are tried and the empty and
    // full sets are left out. Numeric thresholds run from 0 to n_bins - 2, since the last bin
    // would send all present rows left.
    const uint64_t sets = categorical ? (uint64_t{1} << populated.size()) - 1 : n_bins - 1;
    for (uint64_t m = categorical ? 1 : 0; m < sets; ++m) {
        for (bool missing_left : {true, false}) {
            best = std::max(best, fx.partition_gain(t, [&](uint32_t r) {
                const uint16_t c = fx.code(f, r);
                if (c == kMissingBin) return missing_left;
                if (!categorical) return c <= m;
                for (std::size_t i = 0; i < populated.size(); ++i) {
                    // Bit i stands for the i-th populated category, not for bin i. With bins 0, 2
                    // and 5 populated, m = 5 sends bins 0 and 5 left.
                    if (populated[i] == c) return ((m >> i) & 1) != 0;
                }
                return false;
            }));
        }
    }
    return best;
}

TEST(VectorFeatureScan, MatchesBruteForceOnSmallFixtures) {
    const std::vector<split_test::FeatureShape> shapes = {
        {.bins = 7, .categorical = false, .missing_share = 0.2},
        {.bins = 6, .categorical = true, .missing_share = 0.15},
        {.bins = 9, .categorical = true, .missing_share = 0.0},
    };
    // The second entry turns on gamma, smoothing and the gain penalty together with a higher
    // weight limit, so errors in how they combine show up.
    const std::vector<VectorSplitSettings> settings = {
        {.lambda_reg = 1.0, .min_child_weight = 1.0},
        {.lambda_reg = 0.5, .gamma = 0.2, .min_child_weight = 3.0, .cat_smooth = 4.0, .gain_penalty = 0.3},
    };
    for (uint64_t seed : {11, 12, 13}) {
        for (bool coupled : {false, true}) {
            for (std::size_t si = 0; si < settings.size(); ++si) {
                BruteFixture fx(shapes, 3, seed);
                for (uint64_t f = 0; f < shapes.size(); ++f) {
                    const std::string what = "seed " + std::to_string(seed) + (coupled ? " coupled" : " diagonal") +
                                             " settings " + std::to_string(si) + " feature " + std::to_string(f);
                    const SplitCandidate c = fx.scan(f, settings[si], coupled);
                    const ReferenceTerms t = fx.terms(f, settings[si], coupled);
                    const double want = brute_best(fx, f, t);
                    // Requires at least one legal division; comparing two infinities below would
                    // say nothing about the scan.
                    ASSERT_TRUE(std::isfinite(want)) << what;
                    // The tolerance is absolute for gains up to 1 and relative above that.
                    EXPECT_NEAR(c.gain, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
                    EXPECT_EQ(c.is_cat_split, bool(fx.binned.is_categorical[f])) << what;
                    // Routes the rows with the returned candidate and scores that division, which
                    // catches a right gain stored with a wrong threshold, category set or missing
                    // direction.
                    const double own = fx.partition_gain(t, [&](uint32_t r) { return candidate_goes_left(c, fx.binned, r); });
                    EXPECT_NEAR(own, c.gain, 1e-9 * std::max(1.0, std::fabs(want))) << what << ": the returned partition";
                }
            }
        }
    }
}

TEST(VectorFeatureScan, NumericPessimismMatchesBruteForce) {
    BruteFixture fx({{.bins = 7, .categorical = false, .missing_share = 0.2}}, 3, 5);
    fx.binned.split_pessimism = 0.3;
    const VectorSplitSettings s{.lambda_reg = 1.0, .min_child_weight = 1.0};
    ReferenceTerms t = fx.terms(0, s, false);
    // Seven bins give six thresholds on one feature, so the term is 0.3 * ln 6, about 0.5375. It
    // has to be added here because terms does not read the pessimism from binned.
    t.pessimism = 0.3 * std::log(6.0);  // C = (bins - 1) x features
    const SplitCandidate c = fx.scan(0, s, false);
    EXPECT_NEAR(c.gain, brute_best(fx, 0, t), 1e-9);
}

TEST(VectorFeatureScan, ManyCategoriesGiveAConsistentCut) {
    // Beyond 8 categories only ordered prefixes are tried; the winner's gain is its own partition's.
    BruteFixture fx({{.bins = 12, .categorical = true, .missing_share = 0.1}}, 4, 21);
    const VectorSplitSettings s{.lambda_reg = 1.0, .min_child_weight = 1.0, .cat_smooth = 2.0};
    for (bool coupled : {false, true}) {
        const SplitCandidate c = fx.scan(0, s, coupled);
        ASSERT_TRUE(c.is_cat_split);
        const double own = fx.partition_gain(fx.terms(0, s, coupled),
                                             [&](uint32_t r) { return candidate_goes_left(c, fx.binned, r); });
        EXPECT_NEAR(own, c.gain, 1e-9) << coupled;
        // An upper bound and not an equality: the best set of categories need not be a prefix of
        // the order, but no prefix can beat the full enumeration.
        EXPECT_LE(c.gain, brute_best(fx, 0, fx.terms(0, s, coupled)) + 1e-9) << coupled;
    }
}

TEST(VectorFeatureScan, NoiseIsKeyedBySeedFeatureAndCandidate) {
    BruteFixture fx({{.bins = 7, .categorical = false, .missing_share = 0.0}}, 3, 8);
    const VectorSplitSettings quiet{.lambda_reg = 1.0, .min_child_weight = 1.0};
    VectorSplitSettings noisy = quiet;
    noisy.random_strength = 0.5;
    const SplitCandidate plain = fx.scan(0, quiet, false);
    EXPECT_TRUE(plain.missing_goes_left) << "without missing rows both directions tie";
    const SplitCandidate a = fx.scan(0, noisy, false);
    const SplitCandidate b = fx.scan(0, noisy, false);
    // Two scans of the same input must agree to the last bit, so the noise cannot depend on state
    // that moves on between calls.
    EXPECT_EQ(a.gain, b.gain);
    EXPECT_EQ(a.split_bin, b.split_bin);
    // A strength of 0.5 can raise a gain by at most half, so the best noisy gain stays within 1.5
    // times the best quiet one; the small addend absorbs rounding.
    EXPECT_LE(a.gain, 1.5 * plain.gain + 1e-12);
    // Shows that the noise was applied at all, since the checks above would also pass without it.
    EXPECT_NE(a.gain, plain.gain);
}

}  // namespace
}  // namespace ornavex
