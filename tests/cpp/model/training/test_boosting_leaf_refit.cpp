/*
 * Fits each leaf setting three times: with the setting at 1 thread, with it at 8 threads, and
 * without it at 1 thread. The first two must agree tree by tree, which shows that threading has no
 * effect; the first and third must differ somewhere, which shows that the setting reaches the leaf
 * values at all. A table of cases supplies the rows and the functions that configure the model,
 * and one lambda does all the fits, building its own model and bins each time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boosting_fixtures.h"
#include "grow_fixtures.h"
#include "helpers/pools.h"
#include "model/training/boosting_loop.h"

namespace ornavex {
namespace {

using namespace boosting_test;
using grow_test::expect_same_tree;

// Every leaf post-step setting trains through the loop, changes the trees against a fit
// without it, and gives the same model at 1 and 8 threads (6000 rows, so the row work runs in
// parallel chunks).
TEST(BoostingLeafSteps, EverySettingTrainsTheSameAtOneAndEightThreads) {
    const Rows regression = make_rows("regression", 6000, 41);
    const Rows binary = make_rows("binary", 6000, 42);
    struct Case {
        const char* what;
        // Must point at one of the two row sets above, because the task is chosen by comparing
        // this address; other rows would be trained as regression.
        const Rows* rows;
        std::function<void(OrnavexModel&)> set;
        // Configures the fit without the setting. A case gives its own when its setting is
        // combined with another: stein_levels is compared with stein_leaves alone, so a difference
        // cannot come from stein_leaves.
        std::function<void(OrnavexModel&)> base = [](OrnavexModel&) {};
    };
    const std::vector<Case> cases = {
        {"stein_leaves", &regression, [](OrnavexModel& m) { m.stein_leaves = true; }},
        {"stein_levels", &binary,
         [](OrnavexModel& m) {
             m.stein_leaves = true;
             m.stein_levels = true;
         },
         [](OrnavexModel& m) { m.stein_leaves = true; }},
        {"leaf_trim_pct", &regression, [](OrnavexModel& m) { m.leaf_trim_pct = 0.2; }},
        {"leaf_median", &regression, [](OrnavexModel& m) { m.leaf_median = true; }},
        {"leaf_median_blend", &regression, [](OrnavexModel& m) { m.leaf_median_blend = 0.5; }},
        {"leaf_mad_clip", &regression, [](OrnavexModel& m) { m.leaf_mad_clip = 1.0; }},
        {"leaf_adaptive_blend_kappa", &regression, [](OrnavexModel& m) { m.leaf_adaptive_blend_kappa = 1.0; }},
        {"hierarchical_shrinkage", &regression, [](OrnavexModel& m) { m.hierarchical_shrinkage = 5.0; }},
        {"leaf_eb", &regression,
         [](OrnavexModel& m) {
             m.leaf_eb = true;
             m.leaf_eb_min_trees = 5;
         }},
        {"leaf_sibling_smooth", &regression, [](OrnavexModel& m) { m.leaf_sibling_smooth = 0.3; }},
        {"sign_confidence_gamma", &binary, [](OrnavexModel& m) { m.sign_confidence_gamma = 1.0; }},
        {"newton_decrement_cap", &regression, [](OrnavexModel& m) { m.newton_decrement_cap = 0.5; }},
        {"leaf_var_shrink", &binary,
         [](OrnavexModel& m) {
             // Also set in the base below, so that only leaf_var_shrink separates the two fits.
             m.leaf_correction = 1;
             m.leaf_var_shrink = 1.0;
         },
         [](OrnavexModel& m) { m.leaf_correction = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string task = c.rows == &binary ? "binary" : "regression";
        auto run = [&](unsigned threads, bool with_setting) {
            OrnavexModel m = model_for(task);
            (with_setting ? c.set : c.base)(m);
            BinnedData b = bin_rows(*c.rows);
            TrainingPool(threads).run([&] { fit(m, b, *c.rows, {.rounds = 8}); });
            return m;
        };
        const OrnavexModel one = run(1, true);
        const OrnavexModel eight = run(8, true);
        // Both sizes are asserted first because the loop indexes the two ensembles with the same
        // t.
        ASSERT_EQ(one.trees.size(), 8u);
        ASSERT_EQ(eight.trees.size(), 8u);
        for (std::size_t t = 0; t < one.trees.size(); ++t) {
            expect_same_tree(one.trees[t], eight.trees[t], "tree " + std::to_string(t));
        }
        const OrnavexModel plain = run(1, false);
        // One tree with different node values is enough, and the comparison is exact, so this
        // shows an effect but not its size or direction.
        bool changed = false;
        for (std::size_t t = 0; t < plain.trees.size(); ++t) {
            changed = changed || plain.trees[t].values != one.trees[t].values;
        }
        EXPECT_TRUE(changed);
    }
}

}  // namespace
}  // namespace ornavex
