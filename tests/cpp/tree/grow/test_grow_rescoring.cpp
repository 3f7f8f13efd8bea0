/*
 * Checks how a split's raw gain is corrected before splits are compared, one safeguard at a time.
 * A small node with a known even split is built, its inputs are filled with the safeguards off,
 * and a test then switches on the setting it studies. Expected values come from calling the
 * underlying audit functions directly or from a separate reference of the null partition test. A
 * result of minus infinity means that the split is rejected.
 */
#include "tree/grow/split_rescoring.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/grow/split_audits.h"
#include "tree/algorithms/split_drivers.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::GradHess;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Feature 0 splits the rows by parity (an even split), feature 1 is noise; unit hessians.
struct Node {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> features{0, 1};
    SplitCandidate split;
    // Sums over rows, which must be kept in step with the gradients and hessians, since the inputs
    // pass them on as the node totals.
    double grad = 0.0;
    double hess = 0.0;
};

Node parity_node(uint32_t n, uint64_t seed, double signal = 0.5) {
    Node node;
    node.b = split_test::random_binned(n, {{2}, {4}}, seed);
    node.gh = split_test::random_grad_hess(n, seed + 1);
    for (uint32_t r = 0; r < n; ++r) {
        // Feature 0 fills the first n entries of bin_indices, so r alone addresses it. Even rows
        // get code 0 and odd rows code 1.
        node.b.bin_indices[r] = r % 2;
        node.gh.hess[r] = 1.0;
        node.gh.grad[r] += r % 2 == 0 ? -signal : signal;
    }
    node.rows = split_test::all_rows(n);
    for (uint32_t r : node.rows) {
        node.grad += node.gh.grad[r];
        node.hess += node.gh.hess[r];
    }
    node.split.feature = 0;
    // Codes up to 0 go left, so the even rows form the left child and the odd rows the right one.
    node.split.split_bin = 0;
    return node;
}

// The root hessian equals the node's own, so the node counts as the whole root whatever its depth.
RescoreInputs inputs_of(const Node& node, uint64_t depth = 0) {
    return RescoreInputs{.grad_sum = node.grad,
                         .hess_sum = node.hess,
                         .lambda_reg = 1.0,
                         .min_child_weight = 1.0,
                         .root_hess = node.hess,
                         .rows = node.rows,
                         .depth = depth,
                         .max_depth = 6,
                         .features = node.features,
                         .seed = 9,
                         .node = 3};
}

double rescore(const Node& node, const RescoreInputs& in, double gain) {
    // The gain is set on a copy, so one node can be rescored with many gains.
    SplitCandidate c = node.split;
    c.gain = gain;
    return rescore_split_candidate(node.b, node.gh.grad, node.gh.hess, in, c);
}

// The null partition test's P, from the hashing rule: two passes of 32 buckets, 31 cuts each.
double reference_null_gain(const Node& node, const RescoreInputs& in) {
    const uint64_t key = (in.depth * 0x9fb21c651e98df25ULL) ^ (uint64_t{in.rows.size()} * 0xbf58476d1ce4e5b9ULL) ^
                         (in.node * 0xa24baed4963ee407ULL) ^ in.seed;
    double best = 0.0;
    // The second key differs by a fixed mask, which gives a second, different partition of the
    // same rows.
    for (const uint64_t k : {key, uint64_t{key ^ 0x9e3779b97f4a7c15ULL}}) {
        std::array<double, 32> g{}, h{};
        for (uint32_t r : in.rows) {
            // Buckets depend on the row id and the key, not on the row's position, so reordering
            // the rows moves none of them. The low five bits give a bucket from 0 to 31.
            uint64_t x = (uint64_t{r} * 0xd6e8fd9d50d51735ULL) ^ k;
            x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
            const std::size_t b = (x ^ (x >> 33)) & 31;
            g[b] += node.gh.grad[r];
            h[b] += node.gh.hess[r];
        }
        double gl = 0.0, hl = 0.0;
        // A cut after the last bucket would leave the right side empty, so 32 buckets give 31
        // cuts.
        for (std::size_t j = 0; j < 31; ++j) {
            gl += g[j];
            hl += h[j];
            if (hl < in.min_child_weight || in.hess_sum - hl < in.min_child_weight) continue;
            const double gr = in.grad_sum - gl;
            const double lam = in.lambda_reg;
            const double gain = 0.5 * (gl * gl / (hl + lam) + gr * gr / (in.hess_sum - hl + lam) -
                                       in.grad_sum * in.grad_sum / (in.hess_sum + lam));
            // Starting from 0, the result is the best gain over both passes and is never negative,
            // even when each cut is too light or loses.
            if (gain > best) best = gain;
        }
    }
    return best;
}

TEST(RescorePlain, WithEverySafeguardOffTheGainPassesThrough) {
    const Node node = parity_node(200, 1);
    const RescoreInputs in = inputs_of(node);
    struct Case {
        double gain;
        double expected;
    };
    // Finite gains come back unchanged, negative ones included. Infinity and NaN turn into minus
    // infinity, so a broken gain cannot win a comparison.
    for (const Case& c : {Case{2.5, 2.5}, Case{-1.0, -1.0}, Case{0.0, 0.0}, Case{kInf, -kInf}, Case{kNaN, -kInf}}) {
        EXPECT_EQ(rescore(node, in, c.gain), c.expected) << c.gain;
    }
}

TEST(RescorePlain, GainRatioFactorFromTheRoutedSums) {
    // A weak signal under noise: the children's mean gradients are unreliable.
    const Node node = parity_node(40, 2, 0.15);
    RescoreInputs in = inputs_of(node);
    in.leaf_var_shrink = 1.5;
    // The fields are gradient sum, hessian sum, squared gradient sum and row count; the third
    // starts at 0 and is filled in the loop.
    PartSums all{node.grad, node.hess, 0.0, 40.0};
    PartSums left;
    for (uint32_t r : node.rows) {
        const double g = node.gh.grad[r];
        all.sq_grad += g * g;
        if (r % 2 != 0) continue;
        left.grad += g;
        left.hess += 1.0;
        left.sq_grad += g * g;
        left.count += 1.0;
    }
    const PartSums right{all.grad - left.grad, all.hess - left.hess, all.sq_grad - left.sq_grad,
                         all.count - left.count};
    const GainFactor f = gain_ratio_factor(all, left, right, 1.0, 0.0, 1.0, 1.5);
    ASSERT_TRUE(f.ok);
    // A factor of 1 would make the next check pass without any shrinking.
    ASSERT_LT(f.factor, 1.0);
    EXPECT_DOUBLE_EQ(rescore(node, in, 3.0), 3.0 * f.factor);
    EXPECT_EQ(rescore(node, in, -3.0), -3.0);  // only positive gains shrink
    // With only 7 rows the factor is not applied and the gain returns as it came.
    in.rows = std::span(node.rows).first(7);
    EXPECT_EQ(rescore(node, in, 3.0), 3.0);
}

TEST(RescorePlain, NullPartitionTestTakesItsShareOfTheRandomCutGain) {
    Node node = parity_node(200, 3);
    node.b.split_pessimism = 0.05;  // share min(0.6, 5 s) = 0.25
    RescoreInputs in = inputs_of(node);
    const double p = reference_null_gain(node, in);
    ASSERT_GT(p, 0.0);
    // A gain far above P: the node is balanced and shallow, so no audit follows.
    EXPECT_DOUBLE_EQ(rescore(node, in, 1000.0), 1000.0 - 0.25 * p);
    // The reduction never exceeds 0.8 K.
    node.b.split_pessimism = 0.5;
    // The share is now min(0.6, 5 * 0.5) = 0.6, and 0.6 P is six times this gain of 0.1 P. The cap
    // limits the loss to 0.08 P, which leaves 0.02 P; the check is an upper bound because audits
    // may lower that further.
    const double small = 0.1 * p;
    const double k = rescore(node, in, small);
    EXPECT_TRUE(k <= 0.2 * small + 1e-15) << k;
    // 63 rows: no null test and no audit.
    node.b.split_pessimism = 0.05;
    in.rows = std::span(node.rows).first(63);
    EXPECT_EQ(rescore(node, in, 1000.0), 1000.0);
}

TEST(RescorePlain, DeepNodesRunSignStabilityAndTheCrossFitBlend) {
    Node node = parity_node(256, 4);
    node.b.split_pessimism = 0.1;
    const RescoreInputs in = inputs_of(node, 2);
    const double p = reference_null_gain(node, in);
    // The safeguards run in this order: null test, sign stability, cross-fit blend. The null share
    // is 5 * 0.1 = 0.5, and 800 is the cap of 0.8 times the gain of 1000.
    const double k1 = 1000.0 - std::min(0.5 * p, 800.0);
    const double k2 = split_sign_stability(node.b, node.gh.grad, node.gh.hess, node.rows, k1, 1.0, 0.0, 1.0,
                                           node.split, 2, 9, 3, true);
    const CrossFitGain cf = cross_fit_split_gain(node.b, node.gh.grad, node.gh.hess, node.rows, node.grad, node.hess,
                                                 1.0, 0.0, 1.0, node.split, 9, 3, 2);
    ASSERT_TRUE(cf.ok);
    // Hessians are 1, so counting the 128 even rows gives the left child's hessian sum.
    double left = 0.0;
    for (uint32_t r : node.rows) left += r % 2 == 0 ? 1.0 : 0.0;
    const double w0 = audit_blend_weight(2, 6, node.split, node.hess, node.hess, left, node.hess - left);
    // The cross-fit share runs from 0.15 at a weight of 0 up to 0.35, reached at a weight of about
    // 0.44. The minimum with k2 below means that the blend can lower the gain but not raise it.
    const double x = std::min(0.35, 0.15 + 0.45 * w0);
    EXPECT_DOUBLE_EQ(rescore(node, in, 1000.0), std::min(k2, x * cf.value + (1.0 - x) * k2));
    // The same split at depth 1 is balanced and numeric: P / gain is small, so no audit runs.
    const RescoreInputs shallow = inputs_of(node, 1);
    // The null gain is computed anew because the depth is part of its hash key.
    EXPECT_DOUBLE_EQ(rescore(node, shallow, 1000.0), 1000.0 - std::min(0.5 * reference_null_gain(node, shallow), 800.0));
}

TEST(RescoreSignalGate, RejectsASplitThatShuffledGradientsMatch) {
    Node node = parity_node(100, 5);
    RescoreInputs in = inputs_of(node);
    node.b.signal_gate = 1e9;  // any positive shuffled gain beats the split
    EXPECT_EQ(rescore(node, in, 2.0), -kInf);
    EXPECT_EQ(rescore(node, in, -2.0), -2.0);  // only positive gains are gated
    // The same split passes once the shuffled gains are scaled down to almost nothing, so the
    // rejection above came from the gate.
    node.b.signal_gate = 1e-9;
    EXPECT_EQ(rescore(node, in, 2.0), 2.0);
    node.b.signal_gate = 1e9;
    // Without features there is nothing to compare the split against, and with 15 rows the node is
    // too small; in both cases the gate is skipped.
    in.features = {};
    EXPECT_EQ(rescore(node, in, 2.0), 2.0);
    in = inputs_of(node);
    in.rows = std::span(node.rows).first(15);
    EXPECT_EQ(rescore(node, in, 2.0), 2.0);
}

TEST(RescoreAdaptive, SubtractsTheComplexityPenaltyAndRejectsLightChildren) {
    const Node node = parity_node(200, 6);
    RescoreInputs in = inputs_of(node, 0);
    in.adaptive = true;
    const double left = 100.0;  // the even rows
    const double penalty =
        split_complexity_penalty(0, 6, 200, 2, node.split, node.hess, node.hess, left, node.hess - left, 0.0);
    ASSERT_GT(penalty, 0.0);
    EXPECT_DOUBLE_EQ(rescore(node, in, 2.0), 2.0 - penalty);
    in.pressure = 2.0;
    // Pressure divides the penalty by 1 + 0.22 * pressure, here 1 + 0.44 = 1.44, so a feature
    // under pressure pays less.
    EXPECT_DOUBLE_EQ(rescore(node, in, 2.0), 2.0 - penalty / 1.44);
    // Each child has a hessian sum of 100, below the new minimum of 150, so the split is rejected
    // outright.
    in.min_child_weight = 150.0;
    EXPECT_EQ(rescore(node, in, 2.0), -kInf);
}

TEST(RescoreComplexityPenalty, HandComputedCases) {
    SplitCandidate numeric;
    SplitCandidate categorical;
    categorical.is_cat_split = true;
    struct Case {
        const char* what;
        uint64_t depth, max_depth;
        const SplitCandidate* c;
        double h, root_h, hl, hr, pressure, expected;
    };
    // The first three rows share a base of about 0.10362: times 1.32 it gives 0.13677, over 1 +
    // 0.22 * 0.15 = 1.033 it gives 0.10031, and over 1 + 0.22 * 4 = 1.88 it gives 0.05512. An
    // empty child costs infinity, and a max_depth of 0 means no penalty.
    const Case cases[] = {
        {"depth 3, no pressure: x1.32", 3, 6, &numeric, 50, 50, 25, 25, 0.0, 0.13677355452384635},
        {"pressure 0.15: divided, no depth factor", 3, 6, &numeric, 50, 50, 25, 25, 0.15, 0.10030622379935342},
        {"pressure capped at 4", 3, 6, &numeric, 50, 50, 25, 25, 10.0, 0.05511506871528302},
        {"unbalanced children", 1, 6, &numeric, 50, 50, 5, 45, 0.0, 0.08462000216753118},
        {"categorical, a quarter of the root", 1, 6, &categorical, 20, 80, 10, 10, 0.0, 0.19583486215914364},
        {"empty child", 1, 6, &numeric, 50, 50, 0, 50, 0.0, kInf},
        {"no depth limit", 1, 0, &numeric, 50, 50, 25, 25, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const double got = split_complexity_penalty(c.depth, c.max_depth, 100, 10, *c.c, c.h, c.root_h, c.hl, c.hr,
                                                    c.pressure);
        // Infinity minus infinity is NaN, which fails a tolerance check, so infinite results are
        // compared for equality.
        if (std::isinf(c.expected)) {
            EXPECT_EQ(got, c.expected) << c.what;
        } else {
            EXPECT_NEAR(got, c.expected, 1e-15) << c.what;
        }
    }
}

}  // namespace
}  // namespace ornavex
