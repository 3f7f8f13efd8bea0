// One tree on many rows can take seconds (deep or many-leaf trees, lookup leaves, vector-leaf
// oblivious levels): every grower asks the host whether to stop between its nodes or levels, so
// Ctrl-C never waits for a whole tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "split_fixtures.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/honest_grower.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/grow/oblivious_grower.h"
#include "tree/grow/vector_oblivious_level_search.h"
#include "vector_grow_fixtures.h"

namespace ornavex {
namespace {

bool always_stop() { return true; }

const std::vector<split_test::FeatureShape> kShapes = {{8, false, 0.1}, {5, true, 0.0}, {12, false, 0.0}};
constexpr uint64_t kRows = 400;

struct Inputs {
    BinnedData binned = split_test::random_binned(kRows, kShapes, 3);
    split_test::GradHess gh = split_test::random_grad_hess(kRows, 4);
    std::vector<uint32_t> rows = split_test::all_rows(kRows);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kShapes.size(), 1);

    TreeBuildParams params(GrowthPolicy policy) const {
        TreeBuildParams p;
        p.settings.policy = policy;
        p.gradients = gh.grad;
        p.hessians = gh.hess;
        p.settings.lambda_reg = 1.0;
        p.settings.min_child_weight = 1.0;
        p.settings.max_depth = 4;
        p.settings.max_leaves = 8;
        p.rows = rows;
        p.feature_mask = mask;
        p.seed = 5;
        return p;
    }
};

// A fresh check for each grower: the host is asked at most once per interval.
template <class Grow>
void expect_stopped(Grow&& grow) {
    const ScopedInterruptCheck stop(always_stop);
    EXPECT_THROW(grow(), Interrupted);
}

TEST(GrowInterrupts, EveryGrowerAsksTheHostBeforeItsWork) {
    const Inputs in;
    expect_stopped([&] { grow_depthwise(in.binned, in.params(GrowthPolicy::Depthwise)); });
    expect_stopped([&] { grow_leafwise(in.binned, in.params(GrowthPolicy::Leafwise), nullptr); });
    expect_stopped([&] { grow_oblivious(in.binned, in.params(GrowthPolicy::Oblivious)); });

    HonestTreeParams honest;
    honest.tree = in.params(GrowthPolicy::Depthwise);
    const std::vector<uint32_t> structure(in.rows.begin(), in.rows.begin() + kRows / 2);
    const std::vector<uint32_t> estimation(in.rows.begin() + kRows / 2, in.rows.end());
    honest.tree.rows = structure;
    honest.tree.estimation_rows = estimation;
    honest.combine_mode = 1;
    expect_stopped([&] { grow_depthwise_honest(in.binned, honest); });

    vector_test::GrowFixture vector(kRows, kShapes, 3, 7);
    vector.p.settings.policy = GrowthPolicy::Oblivious;
    expect_stopped([&] { vector.grow(); });
}

int asks = 0;
bool stop_at_second_ask() { return ++asks >= 2; }

// A deep level of a vector-leaf oblivious tree: few rows, but 4096 nodes of two rows each and
// 255 bins per feature, so that a feature's scan weighs by its nodes, not its rows. The host is
// asked again between its features once the interval has passed, not only before the first.
TEST(GrowInterrupts, AVectorObliviousLevelOfManyNodesAsksBetweenItsFeatures) {
    constexpr uint64_t kNodes = 4096, kLevelRows = 2 * kNodes, kClasses = 3;
    const std::vector<split_test::FeatureShape> shapes(8, split_test::FeatureShape{.bins = 255});
    const BinnedData binned = split_test::random_binned(kLevelRows, shapes, 11);
    const vector_test::ClassArrays a = vector_test::random_class_arrays(kLevelRows, kClasses, 12);
    const std::vector<uint32_t> rows = split_test::all_rows(kLevelRows);
    const std::vector<uint64_t> features{0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<RowRange> ranges;
    std::vector<double> node_grad, node_hess, parent(kNodes, 0.0), level_grad(kClasses, 0.0), level_hess(kClasses, 0.0);
    for (uint64_t j = 0; j < kNodes; ++j) {
        ranges.push_back({2 * j, 2 * j + 2});
        for (uint64_t c = 0; c < kClasses; ++c) {
            const double g = a.grad[c * kLevelRows + 2 * j] + a.grad[c * kLevelRows + 2 * j + 1];
            const double h = a.hess[c * kLevelRows + 2 * j] + a.hess[c * kLevelRows + 2 * j + 1];
            node_grad.push_back(g);
            node_hess.push_back(h);
            level_grad[c] += g;
            level_hess[c] += h;
        }
    }
    const std::vector<double> direction = diagonal_newton_direction(level_grad, level_hess, 1.0);
    const VectorLevelContext context{.active_features = features,
                                     .binned = &binned,
                                     .n_classes = kClasses,
                                     .node_ranges = ranges,
                                     .rows = rows,
                                     .n_rows = kLevelRows,
                                     .hessians = a.hess,
                                     .level_grad = level_grad,
                                     .level_hess = level_hess,
                                     .direction = direction,
                                     .lambda_reg = 1.0,
                                     .node_grad = node_grad,
                                     .node_hess = node_hess,
                                     .node_prob = {},
                                     .node_prob_outer = {},
                                     .parent_score = parent};
    asks = 0;
    const ScopedInterruptCheck stop(stop_at_second_ask);
    EXPECT_THROW(TrainingPool(1).run([&] { find_best_vector_level_split(context, a.grad, a.probs); }), Interrupted);
}

}  // namespace
}  // namespace ornavex
