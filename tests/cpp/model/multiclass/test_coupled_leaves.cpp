/*
 * Checks the per-class steps that coupled_leaf_newton finds for the nodes of one small fixed tree.
 * The fixture supplies bins, labels and probabilities, run hands them over with a model and a
 * choice of rows, and the answer is a flat table indexed node * K + class beside a row count per
 * node. The cap test rebuilds the size of a step from raw gradients, so it does not lean on the
 * code it checks; one test also writes a single class of the table back into a tree.
 */
#include "model/multiclass/coupled_leaves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/model.h"
#include "refit_fixtures.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using namespace refit_test;

// Twenty rows on three_leaves (leaf 1: code 0, leaf 3: codes 1 and 2, leaf 4: code 3), K
// classes with label r mod K and probabilities that lean a little toward the row's label.
struct Fixture {
    std::size_t K;
    BinnedData binned = twenty_rows();
    DecisionTree tree = three_leaves();
    std::vector<double> labels;
    std::vector<double> probs;

    explicit Fixture(std::size_t k) : K(k) {
        for (std::size_t r = 0; r < 20; ++r) {
            labels.push_back(static_cast<double>(r % K));
            // Raw weights lie between 1 and 3, so dividing by the row's total gives strictly
            // positive probabilities that sum to 1. For K = 3 row 0 has weights 1, 3 and 2, a
            // total of 6.
            double total = 0.0;
            for (std::size_t c = 0; c < K; ++c) total += 1.0 + static_cast<double>((r + 2 * c) % 3);
            for (std::size_t c = 0; c < K; ++c) probs.push_back((1.0 + static_cast<double>((r + 2 * c) % 3)) / total);
        }
    }
    CoupledLeafSteps run(const OrnavexModel& m, std::span<const uint32_t> rows, double smooth = 0.0) const {
        return coupled_leaf_newton(m, tree, binned, labels, {}, smooth, probs, rows, K);
    }
};

OrnavexModel plain_model() { return new_model(ModelSettings{}); }

// -G . step at node u, with G summed over the rows through u (unsmoothed targets, weight 1).
double node_decrement(const Fixture& f, const CoupledLeafSteps& s, uint32_t u, std::span<const uint32_t> rows) {
    double d = 0.0;
    // The path is refilled for each row and holds the nodes it passes, so an inner node gathers
    // the gradients of the leaves below it.
    std::vector<uint32_t> path;
    for (std::size_t k = 0; k < f.K; ++k) {
        double g = 0.0;
        for (uint32_t r : rows) {
            path_to_leaf_binned(f.tree, f.binned, r, path);
            if (std::find(path.begin(), path.end(), u) == path.end()) continue;
            g += f.probs[r * f.K + k] - (static_cast<std::size_t>(f.labels[r]) == k ? 1.0 : 0.0);
        }
        d -= g * s.steps[u * f.K + k];
    }
    return d;
}

TEST(CoupledLeafNewton, StepsAreCentredCappedAndCounted) {
    // The cap scales a node's step by cap / sqrt(d), d = -G . step of the uncapped step, so its
    // quadratic decrement (scale^2 d) is at most cap^2; cap <= 0 means 1.
    for (std::size_t K : {2u, 3u, 5u}) {
        Fixture f(K);
        OrnavexModel m = plain_model();
        m.lambda_reg = 0.5;
        // A cap this large never binds, so this run gives the uncapped steps that the capped runs
        // are measured against.
        m.newton_decrement_cap = 1e9;
        const auto rows = first_rows(20);
        const CoupledLeafSteps free = f.run(m, rows);
        // Inner nodes count the rows passing through them: 20 = 5 + 15 at the root and 15 = 10 + 5
        // at node 2.
        ASSERT_EQ(free.counts, (std::vector<uint32_t>{20, 5, 15, 10, 5}));
        ASSERT_EQ(free.steps.size(), 5 * K);
        for (double cap : {0.0, -1.0, 0.05, 10.0}) {
            m.newton_decrement_cap = cap;
            const CoupledLeafSteps s = f.run(m, rows);
            const double limit = cap > 0.0 ? cap : 1.0;
            for (uint32_t u = 0; u < 5; ++u) {
                const double d = node_decrement(f, free, u, rows);
                // With d = 4 and limit 1 the scale is 1 / 2, and the scaled decrement is 0.25 * 4
                // = 1, right at the limit.
                const double scale = d > limit * limit ? limit / std::sqrt(d) : 1.0;
                EXPECT_LE(scale * scale * d, limit * limit * (1.0 + 1e-9));
                double sum = 0.0;
                for (std::size_t k = 0; k < K; ++k) {
                    EXPECT_NEAR(s.steps[u * K + k], free.steps[u * K + k] * scale, 1e-12);
                    sum += s.steps[u * K + k];
                }
                // Adding one constant to the margins of all classes leaves the softmax unchanged;
                // a zero sum pins that free direction, and scaling by the cap keeps it.
                EXPECT_NEAR(sum, 0.0, 1e-12) << "K " << K << " node " << u;
            }
        }
    }
}

TEST(CoupledLeafNewton, OneClassGivesZeroSteps) {
    // With K = 1 the sole probability is 1 and each label is 0, so the gradient 1 - 1 is exactly
    // 0.
    Fixture f(1);
    const CoupledLeafSteps s = f.run(plain_model(), first_rows(20));
    for (double v : s.steps) EXPECT_EQ(v, 0.0);
}

TEST(CoupledLeafNewton, SmoothedTargetsAreTheFixedPoint) {
    // With p equal to the smoothed targets 0.925 / 0.025 the gradient vanishes: every step is 0.
    Fixture f(4);
    // Smoothing 0.1 over four classes gives 0.9 + 0.1 / 4 = 0.925 for the label and 0.1 / 4 =
    // 0.025 for the others.
    for (std::size_t r = 0; r < 20; ++r) {
        for (std::size_t k = 0; k < 4; ++k) f.probs[r * 4 + k] = r % 4 == k ? 0.925 : 0.025;
    }
    const auto rows = first_rows(20);
    for (double v : f.run(plain_model(), rows, 0.1).steps) EXPECT_NEAR(v, 0.0, 1e-12);
    // Unsmoothed, the root's gradients still cancel (5 * -0.075 + 15 * 0.025 = 0 per class), but
    // the five rows of leaf 1 share label 0 and sum to -0.375 there, so the total over nodes is
    // what must move.
    double moved = 0.0;
    for (double v : f.run(plain_model(), rows, 0.0).steps) moved += std::abs(v);
    EXPECT_GT(moved, 0.0);
}

TEST(CoupledLeafNewton, ClassWeightsApplyOnlyWithOneEntryPerClass) {
    Fixture f(3);
    const auto rows = first_rows(20);
    const CoupledLeafSteps plain = f.run(plain_model(), rows);
    OrnavexModel wrong = plain_model();
    wrong.class_weights = {3.0, 3.0};
    EXPECT_EQ(f.run(wrong, rows).steps, plain.steps);
    OrnavexModel weighted = plain_model();
    weighted.class_weights = {3.0, 1.0, 1.0};
    EXPECT_NE(f.run(weighted, rows).steps, plain.steps);
}

TEST(CoupledLeafNewton, UnreachedNodesKeepTheirRefitValues) {
    Fixture f(3);
    const std::vector<uint32_t> code_zero{0, 4, 8, 12, 16};  // all reach leaf 1
    const CoupledLeafSteps s = f.run(plain_model(), code_zero);
    EXPECT_EQ(s.counts, (std::vector<uint32_t>{5, 5, 0, 0, 0}));
    DecisionTree copy = f.tree;
    // Writes class 1 of 3 into the copy. Nodes with a count of 0 are skipped; storing their zero
    // steps instead would wipe the values they had.
    apply_coupled_steps(copy, s, 1, 3);
    EXPECT_EQ(copy.values[0], s.steps[0 * 3 + 1]);
    EXPECT_EQ(copy.values[1], s.steps[1 * 3 + 1]);
    for (uint32_t u : {2u, 3u, 4u}) {
        EXPECT_EQ(copy.values[u], f.tree.values[u]);
        EXPECT_EQ(s.steps[u * 3], 0.0);
    }
    EXPECT_EQ(copy.node_h_sum, f.tree.node_h_sum);
}

TEST(CoupledLeafNewton, OddLabelsAndOneClassRootStayFinite) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Covers not-a-number, a negative, a value too large for an index, 3 as the first index past
    // three classes, and a root where all rows share class 0.
    for (double label : {nan, -1.0, 1e300, 3.0, 0.0}) {
        Fixture f(3);
        for (double& y : f.labels) y = label;
        for (double v : f.run(plain_model(), first_rows(20)).steps) EXPECT_TRUE(std::isfinite(v)) << label;
    }
}

TEST(CoupledLeafNewton, RowsBeyondTheLabelsAreRefused) {
    Fixture f(3);
    // The labels cover rows 0 to 19, so 20 is the first row without one.
    const std::vector<uint32_t> rows{20};
    EXPECT_THROW(f.run(plain_model(), rows), InternalFailure);
}

}  // namespace
}  // namespace ornavex
