/*
 * Crosses four tree growers with six model settings and fits each of the 24 pairs twice, at 1 and
 * at 8 threads, to check that the thread count leaves the model unchanged. Both lists hold
 * functions that write fields of a model, so a pair is made by calling the grower's function and
 * then the setting's. The pairs share one constant row set, while the model and bins are built
 * anew for each fit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boosting_fixtures.h"
#include "helpers/pools.h"
#include "model/training/boosting_loop.h"

namespace ornavex {
namespace {

using namespace boosting_test;

// Each challenger and leaf-model setting trains under each grower and gives the same model at 1
// and 8 threads (6000 rows, so the row work runs in parallel chunks).
TEST(BoostingChallengers, EverySettingTrainsTheSameAtOneAndEightThreads) {
    const Rows rows = with_categories(make_rows("regression", 6000, 51), 12, 52);
    // One flag per column, in column order: the two categorical columns are the last of the six.
    const std::vector<bool> categorical{false, false, false, false, true, true};
    using Set = std::function<void(OrnavexModel&)>;
    const std::vector<std::pair<const char*, Set>> settings = {
        {"categorical pairs",
         [](OrnavexModel& m) {
             m.jit_catpair_enabled = true;
             m.jit_catpair_min_node_rows = 64;
         }},
        {"lookahead", [](OrnavexModel& m) { m.lookahead_alpha = 0.5; }},
        {"lookup smoothing", [](OrnavexModel& m) { m.cat_lookup_smooth = 10.0; }},
        {"lookahead over leaf models",
         [](OrnavexModel& m) {
             m.lookahead_alpha = 0.5;
             m.cat_lookup_smooth = 10.0;
         }},
        {"interval splits", [](OrnavexModel& m) { m.interval_splits = true; }},
        {"leaf experts",
         [](OrnavexModel& m) {
             m.adaptive_leaf_experts = true;
             m.cat_lookup_smooth = 10.0;
         }},
    };
    const std::vector<std::pair<const char*, Set>> growers = {
        {"depthwise", [](OrnavexModel&) {}},
        {"honest", [](OrnavexModel& m) { m.honest = true; }},
        {"leafwise",
         [](OrnavexModel& m) {
             m.grow_policy = "leafwise";
             m.max_leaves = 12;
         }},
        {"extra trees", [](OrnavexModel& m) { m.extra_trees = true; }},
    };
    for (const auto& [grower, set_grower] : growers) {
        for (const auto& [setting, set] : settings) {
            const std::string what = std::string(grower) + ", " + setting;
            SCOPED_TRACE(what);
            auto run = [&](unsigned threads) {
                OrnavexModel m = model_for("regression");
                set_grower(m);
                set(m);
                // fit can change the bins it is given, so each run bins the rows again and nothing
                // carries over from the 1-thread fit to the 8-thread one.
                BinnedData b = bin_rows(rows, categorical);
                TrainingPool(threads).run([&] { fit(m, b, rows, {.rounds = 4}); });
                return m;
            };
            const OrnavexModel one = run(1);
            // Without this count, two fits that both stopped short could still compare equal.
            ASSERT_EQ(one.trees.size(), 4u);
            expect_same_fit(one, run(8));
        }
    }
}

}  // namespace
}  // namespace ornavex
