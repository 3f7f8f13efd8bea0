/*
 * Checks the per-feature starting effects that vertical_init fits before boosting. A call to fit
 * wraps the vectors as TrainingRows, stores a mean, the bin edges and one effect per slot in the
 * model's vertical_prior, and returns a starting margin for each row. vertical_prior_value must
 * rebuild those margins from the stored prior and raw values alone. Where the prior does not
 * apply, fit returns nothing and the stored prior must be empty, so the return value and the model
 * state are checked together.
 */
#include "model/vertical_prior_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ornavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

OrnavexModel prior_model(const std::string& task) {
    OrnavexModel m;
    m.vertical_init = true;
    m.task = task;
    return m;
}

// The row count is taken from y, so x must hold y.size() * n_cols values, row after row.
std::optional<std::vector<double>> fit(OrnavexModel& m, const std::vector<double>& x, const std::vector<double>& y,
                                       uint64_t n_cols, const std::optional<std::vector<double>>& w = std::nullopt) {
    const TrainingRows rows{x, y, y.size(), n_cols, 1};
    return fit_vertical_prior(m, rows, w);
}

TEST(VerticalPrior, SlotsCountEdgesStrictlyBelowAndPutNonFiniteValuesLast) {
    const std::vector<double> edges{3.0, 6.0, 8.0};
    // With edges 3, 6 and 8, the value 6 has one edge strictly below it and gets slot 1, while 7
    // has two and gets slot 2. Finite values use slots 0 to 3, and slot 4, one past them, takes
    // NaN and both infinities.
    const std::vector<std::pair<double, std::size_t>> cases{
        {1.0, 0}, {3.0, 0}, {4.0, 1}, {6.0, 1}, {7.0, 2}, {8.0, 2}, {9.0, 3}, {kNaN, 4}, {kInf, 4}, {-kInf, 4}};
    for (const auto& [v, slot] : cases) EXPECT_EQ(prior_bin(edges, v), slot) << v;
}

TEST(VerticalPrior, TenRowsGetThreeQuantileEdges) {
    OrnavexModel m = prior_model("regression");
    std::vector<double> x, y;
    for (int i = 1; i <= 10; ++i) {
        x.push_back(i);
        y.push_back(i > 5 ? 1.0 : 0.0);
    }
    ASSERT_TRUE(fit(m, x, y, 1));
    EXPECT_EQ(m.vertical_prior.edges, (std::vector<std::vector<double>>{{3.0, 6.0, 8.0}}));
    // Three edges make four finite slots, and the slot for non-finite values is the fifth, present
    // even though no row here falls into it.
    EXPECT_EQ(m.vertical_prior.effects[0].size(), 5u);
}

TEST(VerticalPrior, FourRowRegressionMatchesTheWorkedCase) {
    OrnavexModel m = prior_model("regression");
    // Edges 2 and 3 put rows 1 and 2 in slot 0, row 3 in slot 1 and row 4 in slot 2. Against the
    // mean 0.5 the residual sums are -1, 0.5 and 0.5.
    const std::optional<std::vector<double>> margins = fit(m, {1, 2, 3, 4}, {0, 0, 1, 1}, 1);
    ASSERT_TRUE(margins);
    EXPECT_EQ(m.vertical_prior.mean, 0.5);
    EXPECT_EQ(m.vertical_prior.edges, (std::vector<std::vector<double>>{{2.0, 3.0}}));
    // Dividing each residual sum by its row count plus 2 gives -1/4, 1/6 and 1/6, and 0 for the
    // empty last slot. Their row-weighted mean is (2 * -1/4 + 1/6 + 1/6) / 4 = -1/24. Subtracting
    // it gives these four numbers, so the empty slot ends at 1/24 and not at 0.
    const std::vector<double> expected{-5.0 / 24, 5.0 / 24, 5.0 / 24, 1.0 / 24};
    ASSERT_EQ(m.vertical_prior.effects[0].size(), 4u);
    for (std::size_t b = 0; b < 4; ++b) EXPECT_NEAR(m.vertical_prior.effects[0][b], expected[b], 1e-15);
    // Mean plus effect: 12/24 - 5/24 = 7/24 for the two low rows and 12/24 + 5/24 = 17/24 for the
    // two high ones.
    const std::vector<double> want{7.0 / 24, 7.0 / 24, 17.0 / 24, 17.0 / 24};
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_NEAR((*margins)[r], want[r], 1e-15);
        const double row[] = {double(r + 1)};
        EXPECT_NEAR(vertical_prior_value(m.vertical_prior, row), want[r], 1e-15);
    }
}

TEST(VerticalPrior, StoresNothingWhereItDoesNotApplyOrFindsNoEffect) {
    struct Case {
        std::string name;
        std::string task;
        std::vector<double> x;
        std::vector<double> y;
        std::vector<bool> cat;
    };
    // The limits on data are approached from just below: regression gets three finite values where
    // four were enough above, and binary gets seven. The labels are otherwise ordinary, so each
    // case has one reason for being turned away.
    const std::vector<Case> cases{
        {"poisson", "poisson", {1, 2, 3, 4}, {0, 0, 1, 1}, {}},
        {"multiclass", "multiclass", {1, 2, 3, 4}, {0, 0, 1, 1}, {}},
        {"three finite values", "regression", {1, 2, 3, kNaN}, {0, 0, 1, 1}, {}},
        {"constant", "regression", {2, 2, 2, 2}, {0, 0, 1, 1}, {}},
        {"categorical", "regression", {1, 2, 3, 4}, {0, 0, 1, 1}, {true}},
        {"binary needs eight values", "binary", {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 1, 1, 1, 1}, {}},
        {"NaN label", "regression", {1, 2, 3, 4}, {0, kNaN, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrnavexModel m = prior_model(c.task);
        m.cat_features = c.cat;
        m.vertical_prior.effects = {{1.0, 2.0}};  // an earlier prior is always dropped
        EXPECT_FALSE(fit(m, c.x, c.y, 1));
        EXPECT_TRUE(m.vertical_prior.effects.empty());
        EXPECT_TRUE(m.vertical_prior.edges.empty());
    }
}

// Weights the base score ignores leave the prior as without weights; weights it counts change
// it. Rows 0 and 1 both sit in the lowest slot, so reweighting them moves that slot's effect.
TEST(VerticalPrior, CountsWeightsAsTheBaseScoreDoes) {
    std::vector<double> x, y;
    for (int i = 0; i < 16; ++i) {
        x.push_back(i);
        y.push_back(i % 3 == 0 || i > 10 ? 1.0 : 0.0);
    }
    // Each call starts from a fresh model, so no prior carries over between weightings and any
    // difference in effects comes from the weights or class weights passed in.
    const auto prior_under = [&](const std::string& task, std::optional<std::vector<double>> w,
                                 std::vector<double> class_weights) {
        OrnavexModel m = prior_model(task);
        m.class_weights = std::move(class_weights);
        m.base_score = task == "binary" ? -0.2 : 0.0;
        fit(m, x, y, 1, w);
        return m.vertical_prior;
    };
    for (const std::string task : {"regression", "binary"}) {
        SCOPED_TRACE(task);
        const VerticalPrior plain = prior_under(task, std::nullopt, {});
        ASSERT_FALSE(plain.effects.empty());
        std::vector<double> ones(16, 1.0);
        std::vector<double> zero_row = ones, negative_row = ones;
        zero_row[0] = 0.0;
        negative_row[0] = -3.0;
        const VerticalPrior zero = prior_under(task, zero_row, {});
        EXPECT_EQ(prior_under(task, negative_row, {}).effects, zero.effects) << "a negative weight counts as 0";
        EXPECT_NE(zero.effects, plain.effects) << "a zero weight leaves its row out";
        // Were the zeros taken literally no row would count, so this case falls back to equal
        // weights and must match the unweighted prior exactly.
        EXPECT_EQ(prior_under(task, std::vector<double>(16, 0.0), {}).effects, plain.effects)
            << "no positive weight: every row weighs 1";
    }
    // Gives each row the weight its class would have under {0.0, 2.0}: 0 for label 0 and 2 for
    // label 1. Both routes must then reach identical effects.
    std::vector<double> positives_only(16, 0.0);
    for (int i = 0; i < 16; ++i) positives_only[i] = y[i] > 0.5 ? 2.0 : 0.0;
    EXPECT_EQ(prior_under("binary", std::nullopt, {0.0, 2.0}).effects,
              prior_under("binary", positives_only, {}).effects)
        << "a class weight of 0 leaves the class's rows out, as a sample weight of 0 does";
    EXPECT_NE(prior_under("binary", std::nullopt, {1.0, 2.0}).effects,
              prior_under("binary", std::nullopt, {}).effects);
}

TEST(VerticalPrior, SeveralFeaturesKeepOneEntryEachAndSumToTheMargins) {
    OrnavexModel m = prior_model("regression");
    std::vector<double> x, y;
    for (int i = 0; i < 40; ++i) {
        // The middle column is constant and the third lacks a value in every fifth row, so a
        // feature without an effect and one with missing values sit beside an ordinary one.
        x.insert(x.end(), {double(i % 7), 5.0, i % 5 == 0 ? kNaN : double(i)});
        y.push_back(0.3 * (i % 7) + 0.05 * i);
    }
    const std::optional<std::vector<double>> margins = fit(m, x, y, 3);
    ASSERT_TRUE(margins);
    ASSERT_EQ(m.vertical_prior.effects.size(), 3u);
    // A feature without edges still keeps a single zero effect, so that effects and edges stay
    // indexed by column number and the sum over features needs no special case.
    EXPECT_EQ(m.vertical_prior.effects[1], std::vector<double>{0.0});
    EXPECT_TRUE(m.vertical_prior.edges[1].empty());
    for (std::size_t r = 0; r < 40; ++r) {
        // Rows are stored one after another, so row r starts at 3 * r. The tolerance is wider than
        // in the four-row case because several rounded effects are summed.
        EXPECT_NEAR((*margins)[r], vertical_prior_value(m.vertical_prior, std::span(x).subspan(3 * r, 3)), 1e-12);
    }
}

}  // namespace
}  // namespace ornavex
