/*
 * Tests three checks on a chosen split: a factor that discounts its gain for gradient noise, a
 * shrinkage when two hashed halves of the rows disagree on the split's effect, and a gain measured
 * on rows left out of the fit. The expected numbers are either worked out by hand or rebuilt by
 * small reference functions. Those references repeat the row hashes of the code under test, so a
 * change to a hash, its constants or its key has to be made in both places. The remaining cases
 * sit on both sides of the limits where a check declines or leaves the gain as it was.
 */
#include "tree/grow/split_audits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/algorithms/split_gain.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::GradHess;

// ---- gain_ratio_factor ----------------------------------------------------------------

// Left part: mean 1.2 with variance 10; right part: mean -0.4 with variance 0.84; λ = 1.
const PartSums kLeft{6.0, 5.0, 57.2, 5.0};
const PartSums kRight{-2.0, 5.0, 5.0, 5.0};
// The node is the sum of its parts field by field: 6 - 2 = 4, 5 + 5 = 10, 57.2 + 5 = 62.2. A
// change to one part has to be carried over here, or the three no longer describe one split.
const PartSums kNode{4.0, 10.0, 62.2, 10.0};

TEST(SplitAuditGainRatio, ShrinksByTheNoiseOfEachPart) {
    // Hand-computed: B = 0.5 (36/6 + 4/6 - 16/11) and F from the reliability weights.
    struct Case {
        double power;
        double factor;
    };
    // A larger power shrinks more, but the factors are not powers of one another: 0.752 squared is
    // about 0.566, not 0.398. Each therefore needs its own hand-computed value.
    for (const Case& c : {Case{1.0, 0.7519905434202555}, Case{2.0, 0.3978984095981989}, Case{0.5, 0.9271936793499588}}) {
        const GainFactor f = gain_ratio_factor(kNode, kLeft, kRight, 1.0, 0.0, 1.0, c.power);
        EXPECT_TRUE(f.ok) << c.power;
        EXPECT_NEAR(f.factor, c.factor, 1e-13) << c.power;
    }
}

TEST(SplitAuditGainRatio, APartOfEqualGradientsKeepsItsFullWeight) {
    // Left: 4 rows of gradient 0.5 (weight 1); right: mean -0.2 with variance 4 (weight about
    // 0.093); node: weight about 0.088. Hand-computed factor.
    const PartSums left{2.0, 4.0, 1.0, 4.0};
    // The variances follow from the third field: 20.2 / 5 - 0.2² = 4 here, and 1 / 4 - 0.5² = 0 on
    // the left.
    const PartSums right{-1.0, 5.0, 20.2, 5.0};
    const PartSums node{1.0, 9.0, 21.2, 9.0};
    const GainFactor f = gain_ratio_factor(node, left, right, 1.0, 0.0, 1.0, 1.0);
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(f.factor, 0.9307450534779296, 1e-13);
}

TEST(SplitAuditGainRatio, NotOkCases) {
    struct Case {
        const char* what;
        PartSums node, left, right;
        double mcw, power;
    };
    // Each row spoils one input of a split that is otherwise accepted. The light case asks for 5.5
    // where the parts hold a hessian of 5, and the last has zero gradient sums, so there is no
    // gain to take a ratio of.
    const Case cases[] = {
        {"power 0", kNode, kLeft, kRight, 1.0, 0.0},
        {"fewer than 8 rows", {4.0, 10.0, 62.2, 7.0}, kLeft, kRight, 1.0, 1.0},
        {"light left part", kNode, kLeft, kRight, 5.5, 1.0},
        {"empty right part", kNode, kLeft, {-2.0, 5.0, 5.0, 0.0}, 1.0, 1.0},
        {"no gain", {0.0, 10.0, 10.0, 10.0}, {0.0, 5.0, 5.0, 5.0}, {0.0, 5.0, 5.0, 5.0}, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(gain_ratio_factor(c.node, c.left, c.right, 1.0, 0.0, c.mcw, c.power).ok) << c.what;
    }
}

// ---- split_sign_stability ----------------------------------------------------------------

int half_of(uint32_t r, uint64_t depth, uint64_t seed, uint64_t node) {
    // Has to give the same half as the hash inside split_sign_stability. If the two drift apart,
    // each half mixes both gradient scales and the expected factors no longer hold.
    const uint64_t key = (depth * 0x94d049bb133111ebULL) ^ seed ^ (node * 0xd2b74407b1ce6e93ULL);
    const uint64_t x = uint64_t{r} * 0xd6e8fd9d50d51735ULL + key;
    return static_cast<int>((x ^ (x >> 32)) & 1);
}

// One feature of 2 bins, bin = row parity; numeric split at bin 0. With λ = 0 and unit
// hessians the leaf difference of a half is exactly 2 · (its gradient scale) · direction.
struct HalvesFixture {
    BinnedData b;
    GradHess gh;
    SplitCandidate split;
};

// The depth, seed and node given here must be the ones later passed to split_sign_stability, since
// they decide which rows get half1_scale.
HalvesFixture halves_fixture(uint32_t n, double half1_scale, uint64_t depth, uint64_t seed, uint64_t node) {
    HalvesFixture f;
    f.b = split_test::random_binned(n, {{2}}, 1);
    for (uint32_t r = 0; r < n; ++r) {
        const bool left = r % 2 == 0;
        f.b.bin_indices[r] = left ? 0 : 1;
        const double scale = half_of(r, depth, seed, node) == 0 ? 1.0 : half1_scale;
        f.gh.grad.push_back((left ? -1.0 : 1.0) * scale);
        f.gh.hess.push_back(1.0);
    }
    f.split.feature = 0;
    f.split.split_bin = 0;
    return f;
}

TEST(SplitAuditSignStability, ShrinksByTheHalvesDisagreement) {
    struct Case {
        const char* what;
        double half1_scale;
        double pessimism;
        double factor;
    };
    // The factors fit 1 - min(0.45, 4 · pessimism · J). Opposite halves have J = 1, so pessimism
    // 0.1 takes off 0.4, while 0.2 would take off 0.8 and meets the cap. With J = 0.5, pessimism
    // 0.1 takes off 0.2.
    const Case cases[] = {
        {"opposite directions", -1.0, 0.1, 0.6},  // 1 - min(0.45, 0.4)
        {"opposite, strong pessimism", -1.0, 0.2, 0.55},
        {"identical differences", 1.0, 0.1, 1.0},
        {"half the difference", 0.5, 0.1, 0.8},  // J = 0.5
    };
    for (const Case& c : cases) {
        HalvesFixture f = halves_fixture(256, c.half1_scale, 2, 77, 5);
        f.b.split_pessimism = c.pessimism;
        const auto rows = split_test::all_rows(256);
        const double out = split_sign_stability(f.b, f.gh.grad, f.gh.hess, rows, 10.0, 0.0, 0.0, 1.0, f.split, 2, 77,
                                                5, true);
        EXPECT_NEAR(out, 10.0 * c.factor, 1e-12) << c.what;
    }
}

TEST(SplitAuditSignStability, GuardsLeaveTheGainUnchanged) {
    HalvesFixture f = halves_fixture(256, -1.0, 0, 3, 0);
    f.b.split_pessimism = 0.1;
    const auto rows = split_test::all_rows(256);
    const auto run = [&](std::span<const uint32_t> r, double gain, bool enabled, double mcw) {
        return split_sign_stability(f.b, f.gh.grad, f.gh.hess, r, gain, 0.0, 0.0, mcw, f.split, 0, 3, 0, enabled);
    };
    // The guards are compared exactly because the gain has to come back untouched, not recomputed.
    // The halves point in opposite directions, so a guard that failed to act would show up as 6
    // instead of 10.
    EXPECT_EQ(run(rows, 10.0, false, 1.0), 10.0);
    // 63 rows are too few for the check and 64 are enough.
    EXPECT_EQ(run(std::span(rows).first(63), 10.0, true, 1.0), 10.0);
    EXPECT_NEAR(run(std::span(rows).first(64), 10.0, true, 1.0), 6.0, 1e-12);
    EXPECT_EQ(run(rows, -2.0, true, 1.0), -2.0);
    EXPECT_EQ(run(rows, 10.0, true, 1000.0), 10.0);  // children too light in a half
    f.b.split_pessimism = 0.0;
    EXPECT_EQ(run(rows, 10.0, true, 1.0), 10.0);
}

// ---- cross_fit_split_gain ----------------------------------------------------------------

bool in_fold_a(uint32_t r, uint64_t seed, uint64_t node, uint64_t depth) {
    // The top bit of the hash picks the fold. The arguments run seed, node, depth, while half_of
    // takes depth, seed, node; all are plain integers, so a swapped pair compiles silently.
    const uint64_t key = seed ^ (node * 0xbf58476d1ce4e5b9ULL) ^ (depth * 0x9e3779b97f4a7c15ULL);
    return static_cast<int64_t>(uint64_t{r} * 0xd6e8fd9d50d51735ULL + key) < 0;
}

// Fit parent and children on one fold, score the second-order loss on the other.
double reference_out_of_sample(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& fit,
                               const std::vector<uint32_t>& test, double lambda, double l1) {
    const auto sums = [&](const std::vector<uint32_t>& rows, bool left_only) {
        double g = 0.0, h = 0.0;
        for (uint32_t r : rows) {
            // Bin 3 is fixed here and has to match the split_bin of the test. The column offset is
            // left out because the data has a single feature.
            if (left_only && b.bin_indices[r] > 3) continue;
            g += gh.grad[r];
            h += gh.hess[r];
        }
        return std::pair{g, h};
    };
    const auto [gf, hf] = sums(fit, false);
    const auto [glf, hlf] = sums(fit, true);
    const auto [gt, ht] = sums(test, false);
    const auto [glt, hlt] = sums(test, true);
    // Lambda and l1 shape only the fitted value and stay out of the loss. With lambda 1 and l1 0,
    // a fit of g = -4, h = 3 gives w = 1, and test sums g = -2, h = 2 then score -2 + 1 = -1.
    const auto value = [&](double g, double h) { return -soft_threshold(g, l1) / (h + lambda); };
    const auto loss = [](double g, double h, double w) { return g * w + 0.5 * h * w * w; };
    return loss(gt, ht, value(gf, hf)) - loss(glt, hlt, value(glf, hlf)) -
           loss(gt - glt, ht - hlt, value(gf - glf, hf - hlf));
}

TEST(SplitAuditCrossFit, SumsBothFoldsOutOfSampleReductions) {
    const BinnedData b = split_test::random_binned(150, {{8}}, 11);
    const GradHess gh = split_test::random_grad_hess(150, 12);
    const auto rows = split_test::row_subset(150, 0.8, 13);
    SplitCandidate split;
    split.split_bin = 3;
    double g = 0.0, h = 0.0;
    std::vector<uint32_t> a, bf;
    for (uint32_t r : rows) {
        g += gh.grad[r];
        h += gh.hess[r];
        (in_fold_a(r, 21, 4, 2) ? a : bf).push_back(r);
    }
    const CrossFitGain out = cross_fit_split_gain(b, gh.grad, gh.hess, rows, g, h, 0.7, 0.05, 0.5, split, 21, 4, 2);
    ASSERT_TRUE(out.ok);
    // Each fold serves once as fit and once as test, so the reference is called twice with the
    // folds exchanged.
    const double expected =
        reference_out_of_sample(b, gh, a, bf, 0.7, 0.05) + reference_out_of_sample(b, gh, bf, a, 0.7, 0.05);
    EXPECT_NEAR(out.value, expected, 1e-12);
}

TEST(SplitAuditCrossFit, NotOkCases) {
    const BinnedData b = split_test::random_binned(400, {{8}}, 11);
    const GradHess gh = split_test::random_grad_hess(400, 12);
    SplitCandidate split;
    split.split_bin = 3;
    const auto run = [&](const std::vector<uint32_t>& rows, double mcw) {
        double g = 0.0, h = 0.0;
        for (uint32_t r : rows) {
            g += gh.grad[r];
            h += gh.hess[r];
        }
        return cross_fit_split_gain(b, gh.grad, gh.hess, rows, g, h, 1.0, 0.0, mcw, split, 5, 1, 1);
    };
    const auto rows = split_test::all_rows(400);
    EXPECT_TRUE(run(std::vector<uint32_t>(rows.begin(), rows.begin() + 48), 0.1).ok);
    EXPECT_FALSE(run(std::vector<uint32_t>(rows.begin(), rows.begin() + 47), 0.1).ok);
    EXPECT_FALSE(run(rows, 1000.0).ok);
    // 48 rows that all hash into fold A leave fold B empty.
    std::vector<uint32_t> one_fold;
    for (uint32_t r = 0; r < 400 && one_fold.size() < 48; ++r) {
        if (in_fold_a(r, 5, 1, 1)) one_fold.push_back(r);
    }
    // Without the full 48 rows the call below would be refused for its row count, and the empty
    // fold would go untested.
    ASSERT_EQ(one_fold.size(), 48u);
    EXPECT_FALSE(run(one_fold, 0.1).ok);
}

}  // namespace
}  // namespace ornavex
