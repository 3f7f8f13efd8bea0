// One tree on many rows can take seconds (deep or many-leaf trees, lookup leaves, vector-leaf
// oblivious levels): every grower asks the host whether to stop between its nodes or levels, so
// Ctrl-C never waits for a whole tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "helpers/interrupts.h"
#include "split_fixtures.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/honest_grower.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/grow/oblivious_grower.h"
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

}  // namespace
}  // namespace ornavex
