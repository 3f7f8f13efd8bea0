/*
 * Checks the split search of a whole node over several features, once scanning the rows and once
 * reading prebuilt histograms, against single-feature scans. tied_node plants a signal in two
 * identical features, while by_rows and histograms_of prepare the inputs of the two search forms.
 * expect_same then compares candidates without tolerance, so both forms and different thread
 * counts have to agree to the last bit. The later tests recompute the cross-fit audit by hand:
 * when it applies, which halves it refuses, how a held-out score arises and how it is blended into
 * the gain.
 */
#include "tree/algorithms/split_drivers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "tree/algorithms/split_scan.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::FeatureShape;
using split_test::GradHess;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The totals must cover exactly the rows that are searched, so a test that changes rows or
// gradients calls this again. The result starts from default settings, so other settings have to
// be assigned after the call.
SplitParams node_params(const GradHess& gh, const std::vector<uint32_t>& rows) {
    SplitParams p;
    for (const uint32_t r : rows) {
        p.grad_sum += gh.grad[r];
        p.hess_sum += gh.hess[r];
    }
    p.lambda_reg = 1.0;
    return p;
}

// Features 1 and 4 carry the signal; feature 4 repeats feature 1's codes, so they tie.
struct Node {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
    SplitParams p;
};

Node tied_node(uint64_t n, uint64_t seed) {
    Node node{split_test::random_binned(n, {{16}, {32}, {6, true}, {40, false, 0.2}, {32}, {9, true, 0.1}}, seed),
              split_test::random_grad_hess(n, seed + 1), split_test::row_subset(n, 0.8, seed + 2), {}};
    // The codes exist in two layouts, by column in bin_indices and by row in row_major_bins. Both
    // must receive feature 1's codes, or a reader of the other layout would see a different
    // feature 4 and the tie would be gone.
    for (uint64_t r = 0; r < n; ++r) {
        node.b.bin_indices[4 * n + r] = node.b.bin_indices[n + r];
        node.b.row_major_bins[r * node.b.n_features + 4] = node.b.bin_indices[n + r];
        if (node.b.bin_indices[n + r] < 10) node.gh.grad[r] -= 1.5;
    }
    // Summed last, because the loop above has lowered some gradients.
    node.p = node_params(node.gh, node.rows);
    return node;
}

const std::vector<uint64_t> kAll = {0, 1, 2, 3, 4, 5};

// The scratch buffers start at 3.0 while the single-feature reference passes zeros, so contents
// left over in a buffer would show up as a different candidate. Their length of 64 covers the
// widest feature, which has 40 bins.
SplitCandidate by_rows(const Node& n, const std::vector<uint64_t>& features) {
    std::vector<double> g(64, 3.0), h(64, 3.0);
    return find_best_split(n.b, n.gh.grad, n.gh.hess, n.p, n.rows, features, g, h);
}

// Slot i holds the histogram of set_features[i], not of feature i. The set is returned by value
// and is used after the local pool is gone.
HistogramSet histograms_of(const Node& n, const std::vector<uint64_t>& set_features) {
    HistogramPool pool{{}, set_features.size(), 64};
    HistogramSet set = take_histogram_set(pool);
    build_node_histograms(n.b, n.gh.grad, n.gh.hess, n.rows, set_features, set, SparseBlocks::Off);
    return set;
}

// Equality is exact on purpose of the comparison between drivers. NaN is unequal to itself, so a
// NaN left sum is read as 0 on both sides; without that, two matching no-split candidates would
// fail.
void expect_same(const SplitCandidate& a, const SplitCandidate& b, const std::string& what) {
    EXPECT_EQ(a.feature, b.feature) << what;
    EXPECT_EQ(a.gain, b.gain) << what;
    EXPECT_EQ(a.split_bin, b.split_bin) << what;
    EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << what;
    EXPECT_EQ(a.is_cat_split, b.is_cat_split) << what;
    EXPECT_EQ(a.cat_left_mask, b.cat_left_mask) << what;
    EXPECT_EQ(std::isnan(a.left_grad_sum) ? 0.0 : a.left_grad_sum, std::isnan(b.left_grad_sum) ? 0.0 : b.left_grad_sum)
        << what;
}

TEST(SplitDrivers, BestFeatureWinsAndTheEarlierOfTwoEqualFeatures) {
    // 300 rows stay sequential; 30000 rows x 6 features go parallel.
    for (const uint64_t n : {300u, 30000u}) {
        const Node node = tied_node(n, 1);
        SplitCandidate expected;
        for (const uint64_t f : kAll) {
            std::vector<double> g(64), h(64);
            const SplitCandidate c = find_best_split_for_feature(f, node.b, node.gh.grad, node.gh.hess, node.p,
                                                                 node.rows, g, h, 0);
            // The strict comparison keeps the first of equal gains: feature 4 reaches feature 1's
            // gain later in the loop and does not replace it.
            if (c.gain > expected.gain) expected = c;
        }
        // If the planted signal did not win, the tie between features 1 and 4 would not be
        // exercised by the checks below.
        ASSERT_EQ(expected.feature, 1u);
        TrainingPool pool(4);
        const SplitCandidate rows_driver = pool.run([&] { return by_rows(node, kAll); });
        expect_same(rows_driver, expected, "rows " + std::to_string(n));
        // Feature 4 ahead of feature 1 in the list takes the tie.
        EXPECT_EQ(pool.run([&] { return by_rows(node, {4, 3, 2, 1, 0}); }).feature, 4u);

        // Built from kAll, so slot and feature numbers coincide here. The search below gets no
        // audit inputs and no weights, which leaves the plain gains to compare.
        const HistogramSet set = histograms_of(node, kAll);
        const SplitCandidate hist_driver = pool.run(
            [&] { return find_best_split_from_histograms(node.b, set, kAll, kAll, node.p, std::nullopt, {}); });
        expect_same(hist_driver, expected, "histograms " + std::to_string(n));
    }
}

TEST(SplitDrivers, HistogramDriverFindsSlotsAndSkipsFeaturesWithout) {
    const Node node = tied_node(500, 2);
    const std::vector<uint64_t> set_features = {5, 3, 0};  // slot order differs from feature order
    const HistogramSet set = histograms_of(node, set_features);
    const std::vector<uint64_t> candidates = {0, 1, 3, 5, 99};  // 1 has no slot, 99 no feature
    const SplitCandidate c =
        find_best_split_from_histograms(node.b, set, set_features, candidates, node.p, std::nullopt, {});
    // Feature 0 sits in slot 2, feature 3 in slot 1 and feature 5 in slot 0. Using the feature
    // number or the position in the candidate list as the slot would read the wrong bins and miss
    // the row result.
    expect_same(c, by_rows(node, {0, 3, 5}), "slots");

    // With no candidates the result is the no-split value. Its feature is 0, which is also a valid
    // feature number, so only the gain of minus infinity tells the two apart.
    const SplitCandidate none = find_best_split_from_histograms(node.b, set, set_features, {}, node.p, std::nullopt, {});
    EXPECT_EQ(none.gain, kNegInf);
    EXPECT_EQ(none.feature, 0u);
    EXPECT_EQ(by_rows(node, {}).feature, 0u);
    EXPECT_EQ(by_rows(node, {}).gain, kNegInf);
}

TEST(SplitDrivers, FeatureGainWeightsCompareWeightedButReturnTheGain) {
    const Node node = tied_node(500, 3);
    const HistogramSet set = histograms_of(node, kAll);
    const auto scan = [&](const std::vector<uint64_t>& features, const std::vector<double>& weights) {
        return find_best_split_from_histograms(node.b, set, kAll, features, node.p, std::nullopt, weights);
    };
    const double g0 = scan({0}, {}).gain;
    const double g1 = scan({1}, {}).gain;
    // The weight below divides by g0 and relies on feature 1 winning unweighted, so both
    // conditions are asserted first.
    ASSERT_GT(g1, g0);
    ASSERT_GT(g0, 0.0);
    // Weight 2 g1 / g0 on feature 0 (feature 1 beyond the list weighs 1) makes feature 0 win.
    const SplitCandidate weighted = scan({0, 1}, {2.0 * g1 / g0});
    // With g0 = 4 and g1 = 10 the weight is 5: feature 0 compares as 20 against 10 and wins, yet
    // the gain handed back is still 4.
    EXPECT_EQ(weighted.feature, 0u);
    EXPECT_EQ(weighted.gain, g0);
    // A zero weight still beats the starting no-split value.
    const SplitCandidate zero = scan({0}, {0.0});
    EXPECT_EQ(zero.feature, 0u);
    EXPECT_EQ(zero.gain, g0);
}

TEST(SplitDrivers, SameCandidatesOnOneTwoAndEightThreads) {
    Node node = tied_node(40000, 4);
    node.b.split_pessimism = 0.1;  // audits every feature's winner
    node.b.split_contrast_penalty = 0.01;
    node.p.random_strength = 0.3;
    node.p.seed = 17;
    node.p.interval_splits = true;
    // The list is shorter than the six features; the one nonzero entry constrains feature 3 to the
    // decreasing direction.
    node.p.monotone_constraints = {0, 0, 0, -1};
    const AuditInputs audit{node.gh.grad, node.gh.hess, node.rows};
    // The histograms are built inside the pool as well, so the comparison covers building and
    // searching. A floating-point sum whose order changed with the number of threads could differ
    // in its last bits and fail.
    const auto both = [&](unsigned threads) {
        TrainingPool pool(threads);
        return pool.run([&] {
            const HistogramSet set = histograms_of(node, kAll);
            return std::make_pair(by_rows(node, kAll),
                                  find_best_split_from_histograms(node.b, set, kAll, kAll, node.p, audit, {}));
        });
    };
    const auto one = both(1);
    for (const unsigned threads : {2u, 8u}) {
        const auto many = both(threads);
        expect_same(many.first, one.first, "rows " + std::to_string(threads));
        expect_same(many.second, one.second, "histograms " + std::to_string(threads));
    }
}

TEST(SplitDrivers, AuditBlendsFromNinetySixRowsWhenPessimismIsOn) {
    struct Case {
        std::size_t rows;
        double pessimism;
        std::optional<double> weight;  // none: not audited
    };
    const std::vector<Case> cases = {{95, 0.2, std::nullopt}, {96, 0.0, std::nullopt}, {96, 0.2, 0.32},
                                     {200, 0.05, 0.2}};
    int lowered = 0;
    for (uint64_t seed = 5; seed < 25; ++seed) {
        for (const auto& c : cases) {
            Node node = tied_node(400, seed);
            // Keeps the first c.rows entries of the subset. The totals from tied_node cover the
            // longer list, hence the new node_params call below and the seed assigned after it.
            node.rows.resize(c.rows);
            node.b.split_pessimism = c.pessimism;
            node.p = node_params(node.gh, node.rows);
            node.p.seed = seed;
            std::vector<double> g(64), h(64);
            const SplitCandidate plain =
                find_best_split_for_feature(0, node.b, node.gh.grad, node.gh.hess, node.p, node.rows, g, h, 0);
            double expected = plain.gain;
            // With weight 0.32, a plain gain of 10 and half scores of 1 and 2, the blend is 0.32 *
            // 3 + 0.68 * 10 = 7.76. The minimum means an audit can lower a gain but not raise it,
            // and a refused audit leaves it unchanged.
            if (c.weight && plain.gain > 0.0) {
                // Feature 0's audit seed: 0 * golden ratio xor the node's seed.
                const AuditScores s = cross_fit_audit(node.b, node.gh.grad, node.gh.hess, node.p.grad_sum,
                                                      node.p.hess_sum, 1.0, 0.0, 0.0, node.rows, plain, seed);
                if (s.ok) expected = std::min(plain.gain, *c.weight * (s.score_a + s.score_b) + (1.0 - *c.weight) * plain.gain);
                lowered += expected < plain.gain ? 1 : 0;
            }
            EXPECT_EQ(by_rows(node, {0}).gain, expected) << c.rows << " rows";
            const HistogramSet set = histograms_of(node, kAll);
            // Histograms hold sums per bin only, so the audit of the histogram form needs the
            // gradients, hessians and rows passed beside them.
            const AuditInputs audit{node.gh.grad, node.gh.hess, node.rows};
            const std::vector<uint64_t> only_0 = {0};
            EXPECT_EQ(find_best_split_from_histograms(node.b, set, kAll, only_0, node.p, audit, {}).gain, expected);
        }
    }
    // Feature 0 carries no signal: held out, its splits often do worse, and the audit bites.
    EXPECT_GT(lowered, 0);
}

// Recomputes the half a row belongs to from the seed and the row number alone. It has to match the
// assignment used by the audit, or the seed found below would not give the uneven halves the test
// needs.
bool in_half_b(uint64_t seed, uint32_t r) {
    uint64_t x = seed ^ (static_cast<uint64_t>(r) * 0xD6E8FD9D50D51735ULL);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    return ((x ^ (x >> 33)) & 1) != 0;
}

TEST(CrossFitAudit, RefusesSmallOrLightHalves) {
    const Node node = tied_node(200, 6);
    const SplitCandidate c = by_rows(node, {1});
    // Totals are recomputed for the rows passed in, while the audited candidate stays the one
    // found on the whole node.
    const auto audit = [&](const std::vector<uint32_t>& rows, uint64_t seed, double mcw) {
        const SplitParams p = node_params(node.gh, rows);
        return cross_fit_audit(node.b, node.gh.grad, node.gh.hess, p.grad_sum, p.hess_sum, 1.0, 0.0, mcw, rows, c, seed);
    };
    const auto first = [](uint32_t n) { return split_test::all_rows(n); };
    EXPECT_FALSE(audit(first(63), 0, 0.0).ok);
    uint64_t lopsided = 0;
    // Tries seeds in turn until the 64 rows fall into halves of 23 and 41, which the audit must
    // refuse although the total is large enough to get that far.
    for (;; ++lopsided) {
        int b = 0;
        for (uint32_t r = 0; r < 64; ++r) b += in_half_b(lopsided, r) ? 1 : 0;
        if (b == 23 || b == 41) break;
    }
    EXPECT_FALSE(audit(first(64), lopsided, 0.0).ok);
    // The same rows and seed pass below with a required weight of 0, so the refusal here comes
    // from the child weight alone.
    EXPECT_FALSE(audit(first(200), 0, 1e6).ok);
    const AuditScores fine = audit(first(200), 0, 0.0);
    EXPECT_TRUE(fine.ok);
    EXPECT_TRUE(std::isfinite(fine.score_a) && std::isfinite(fine.score_b));
}

TEST(CrossFitAudit, OutOfSampleScoreIsTheHeldOutLossReduction) {
    // One feature of 4 bins; split at bin 1. Fit rows 0-3: left (-1, -1), right (1, 1), so with
    // lambda 1 the leaf values are 2/3, 0 and -2/3. Evaluation rows 4-7: left row 4 (g -2),
    // right rows 5-7 (g 1 each): 0 - (-4/3 + 2/9) - (-2 + 2/3) = 22/9.
    BinnedData b = split_test::random_binned(8, {{4}}, 1);
    // Bins 0 and 2 lie on either side of the split at bin 1, so code 0 goes left and code 2 goes
    // right.
    b.bin_indices = {0, 0, 2, 2, 0, 2, 2, 2};
    const std::vector<double> g = {-1, -1, 1, 1, -2, 1, 1, 1};
    const std::vector<double> h(8, 1.0);
    SplitCandidate c;
    c.feature = 0;
    c.split_bin = 1;
    c.gain = 1.0;
    const std::vector<uint32_t> fit = {0, 1, 2, 3}, eval = {4, 5, 6, 7};
    // The literals are sums over the rows: 0.0 is -1 - 1 + 1 + 1 for the fit rows, and 1.0 and 4.0
    // are -2 + 1 + 1 + 1 and four unit hessians for the evaluation rows.
    const auto score = [&](const std::vector<uint32_t>& e, double fit_hess, double mcw) {
        return score_split_out_of_sample(b, g, h, fit, 0.0, fit_hess, e, 1.0, 4.0, 1.0, 0.0, mcw, c);
    };
    EXPECT_NEAR(score(eval, 4.0, 0.0), 22.0 / 9.0, 1e-12);
    EXPECT_EQ(score({}, 4.0, 0.0), kNegInf);
    EXPECT_EQ(score(eval, 4.0, 5.0), kNegInf);  // the fit rows are too light
    EXPECT_EQ(score(eval, 4.0, 2.5), kNegInf);  // each fitted child holds only 2
}

// The two-feature candidates blend 0.55 : 0.45, the 0.45 exact (1 - 0.55 is one bit below).
TEST(AuditedGainBlend, TakesTheWrittenWeights) {
    // The first argument carries 0.55 and the second 0.45, so arguments 1 and 3 give 0.55 + 1.35 =
    // 1.9.
    EXPECT_EQ(audited_gain_blend(0.0, 1.0), 0.45);
    EXPECT_EQ(audited_gain_blend(2.0, 0.0), 1.1);
    EXPECT_EQ(audited_gain_blend(1.0, 3.0), 0.55 + 0.45 * 3.0);
}

TEST(AuditBlendWeight, HandComputedCases) {
    SplitCandidate numeric, pair, oblique;
    pair.is_cat_pair_split = true;
    oblique.is_oblique_split = true;
    struct Case {
        const char* name;
        uint64_t depth, limit;
        // A reference, so the three candidates declared above must outlive the case list.
        const SplitCandidate& candidate;
        double node, reference, left, right, expected;
    };
    const std::vector<Case> cases = {
        // balance 1, size 1: only the depth term and the base.
        {"shallow balanced numeric", 0, 6, numeric, 100, 100, 50, 50, 0.25 / 6 + 0.0225},
        // depth 1, size sqrt(0.25) = 0.5, balance sqrt(4 * 0.8 * 0.2) = 0.8.
        {"deep small pair", 5, 6, pair, 25, 100, 5, 20, 0.25 + 0.125 + 0.2 * (1 - 0.8) + 0.11249999999999999},
        {"capped", 10, 2, oblique, 1, 1e6, 0, 1, 0.6},
    };
    // The pair case adds 0.25 for depth, 0.25 * (1 - 0.5) = 0.125 for size, 0.2 * (1 - 0.8) = 0.04
    // for balance and 0.1125 as its base: 0.5275, just under the cap of 0.6 that the last case
    // reaches.
    for (const auto& c : cases) {
        EXPECT_NEAR(audit_blend_weight(c.depth, c.limit, c.candidate, c.node, c.reference, c.left, c.right), c.expected,
                    1e-15)
            << c.name;
    }
}

}  // namespace
}  // namespace ornavex
