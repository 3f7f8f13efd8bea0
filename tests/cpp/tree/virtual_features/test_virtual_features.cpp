/*
 * Checks the arithmetic of the virtual feature kinds in two forms: on one row, and on whole
 * columns. A table of cases gives each row's expected value, and the same row is then turned into
 * one-row columns to confirm that both forms agree. Separate tests cover where the forms differ,
 * on infinities, and which index or length errors must throw.
 */
#include "tree/virtual_features/virtual_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers/failure.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct EvalCase {
    std::string what;
    VirtualFeatureDef def;
    std::vector<double> row;
    // Compared through isnan when it is NaN, because NaN is not equal to itself.
    double expected;  // NaN expects NaN
};

// Levels [1, 2, 5] with values [10, 20, 50] and default -1.
vf::CatMeanBy mean_table(std::vector<double> values) { return {0, 0, {1.0, 2.0, 5.0}, std::move(values), -1.0}; }

TEST(VirtualFeatureEval, EveryKindOnARow) {
    // The ratio divides by the partner's absolute value plus the constant: 3 / (1 + 0.5) = 2.
    // Gates split at the threshold itself, which belongs to the lower side, and a NaN value wins
    // over a closed gate. Level tables match exactly; a level without a stored value gets the
    // default, so the deviation for an unmatched level is 7 - 0.5 = 6.5. The logarithm takes x
    // minus the constant plus 1, with a floor of 1e-9. A Walsh factor is +1 above its threshold
    // and -1 otherwise, so one of two above gives -1 and one of three gives +1.
    const std::vector<EvalCase> cases = {
        {"identity passes NaN", vf::Identity{1}, {0.0, kNaN}, kNaN},
        {"identity", vf::Identity{1}, {0.0, 7.5}, 7.5},
        {"ratio", vf::Ratio{0, 1, 0.5}, {3.0, -1.0}, 2.0},
        {"ratio of a NaN partner", vf::Ratio{0, 1, 0.5}, {3.0, kNaN}, kNaN},
        {"diff", vf::Diff{0, 1}, {3.0, 1.0}, 2.0},
        {"product", vf::Product{0, 1}, {3.0, -2.0}, -6.0},
        {"hinge at the threshold", vf::HingePos{0, 2.0}, {2.0}, 0.0},
        {"hinge below", vf::HingePos{0, 2.0}, {1.0}, 0.0},
        {"hinge above", vf::HingePos{0, 2.0}, {3.5}, 1.5},
        {"negative hinge", vf::HingeNeg{0, 2.0}, {1.0}, 1.0},
        {"gated above at the gate", vf::GatedAbove{0, 1, 0.0}, {0.0, 4.0}, 0.0},
        {"gated below at the gate", vf::GatedBelow{0, 1, 0.0}, {0.0, 4.0}, 4.0},
        {"gated above, open", vf::GatedAbove{0, 1, 0.0}, {0.5, 4.0}, 4.0},
        {"closed gate, NaN value", vf::GatedAbove{0, 1, 0.0}, {-1.0, kNaN}, kNaN},
        {"closed lower gate, NaN value", vf::GatedBelow{0, 1, 0.0}, {1.0, kNaN}, kNaN},
        {"mean of a matched level", mean_table({10, 20, 50}), {2.0}, 20.0},
        {"mean of an unmatched level", mean_table({10, 20, 50}), {3.0}, -1.0},
        {"mean of the last level", mean_table({10, 20, 50}), {5.0}, 50.0},
        {"mean below every level", mean_table({10, 20, 50}), {0.5}, -1.0},
        {"level beyond the values", mean_table({10, 20}), {5.0}, -1.0},
        {"near level is another level", mean_table({10, 20, 50}), {2.0000001}, -1.0},
        {"mean without levels", vf::CatMeanBy{0, 0, {}, {}, 9.0}, {2.0}, 9.0},
        {"mean of a NaN category", mean_table({10, 20, 50}), {kNaN}, kNaN},
        {"deviation matched", vf::CatDevBy{0, 1, {1.0, 2.0}, {4.0, 6.0}, 0.5}, {7.0, 1.0}, 3.0},
        {"deviation unmatched", vf::CatDevBy{0, 1, {1.0, 2.0}, {4.0, 6.0}, 0.5}, {7.0, 3.0}, 6.5},
        {"std reads only the category", vf::CatStdBy{9, 0, {1.0}, {0.25}, 2.0}, {1.0}, 0.25},
        {"log1p clamps", vf::Log1p{0, 0.0}, {-5.0}, std::log(1e-9)},
        {"log1p", vf::Log1p{0, 1.0}, {std::exp(2.0)}, 2.0},
        {"sqrt abs", vf::SqrtAbs{0}, {-4.0}, 2.0},
        {"square", vf::Square{0}, {-3.0}, 9.0},
        {"walsh2 at both thresholds", vf::Walsh2{0, 1.0, 1, 2.0}, {1.0, 2.0}, 1.0},
        {"walsh2 one above", vf::Walsh2{0, 1.0, 1, 2.0}, {1.5, 2.0}, -1.0},
        {"walsh3 one above", vf::Walsh3{0, 1.0, 1, 2.0, 2, 3.0}, {1.5, 2.0, 3.0}, 1.0},
        {"walsh3 with NaN", vf::Walsh3{0, 1.0, 1, 2.0, 2, 3.0}, {1.5, 2.0, kNaN}, kNaN},
    };
    for (const EvalCase& c : cases) {
        const double got = eval_virtual_feature(c.def, c.row);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.what << " gave " << got;
        } else {
            EXPECT_DOUBLE_EQ(got, c.expected) << c.what;
        }
        // The column form agrees on finite rows.
        std::vector<std::vector<double>> columns;
        // Turns the row on its side: each value becomes a column of length one, so feature indices
        // keep their meaning.
        for (double v : c.row) columns.push_back({v});
        const std::vector<double> column = eval_virtual_column(c.def, columns);
        ASSERT_EQ(column.size(), 1u) << c.what;
        EXPECT_EQ(std::isnan(column[0]), std::isnan(got)) << c.what;
        if (!std::isnan(got)) {
            // Exact, unlike the tolerant check against the expected value: both forms must do the
            // same floating-point operations in the same order.
            EXPECT_EQ(column[0], got) << c.what;
        }
    }
}

TEST(VirtualFeatureEval, InfinityPassesTheRowFormButIsMissingInTheColumnForm) {
    const VirtualFeatureDef diff = vf::Diff{0, 1};
    EXPECT_EQ(eval_virtual_feature(diff, std::vector<double>{kInf, 1.0}), kInf);
    // Row by row the differences are infinity, 2 and minus infinity. The column form turns both
    // infinite ones into NaN, so the result keeps its length and row order.
    const std::vector<std::vector<double>> columns = {{kInf, 3.0, -kInf}, {1.0, 1.0, 1.0}};
    const std::vector<double> column = eval_virtual_column(diff, columns);
    ASSERT_EQ(column.size(), 3u);
    EXPECT_TRUE(std::isnan(column[0]));
    EXPECT_EQ(column[1], 2.0);
    EXPECT_TRUE(std::isnan(column[2]));
    // Identity copies even infinities.
    EXPECT_EQ(eval_virtual_column(vf::Identity{0}, columns)[0], kInf);
}

TEST(VirtualFeatureEval, IndicesBeyondTheRowFail) {
    // Index 2 is one past a two-value row; it must throw instead of reading beyond the end.
    EXPECT_THROW(eval_virtual_feature(vf::Diff{0, 2}, std::vector<double>{1.0, 2.0}), InternalFailure);
    EXPECT_THROW(eval_virtual_column(vf::Diff{0, 2}, std::vector<std::vector<double>>{{1.0}, {2.0}}),
                 InternalFailure);
    // Both indices exist here, but the columns have 2 and 1 rows, and unequal lengths are refused
    // as well.
    EXPECT_THROW(eval_virtual_column(vf::Diff{0, 1}, std::vector<std::vector<double>>{{1.0, 2.0}, {2.0}}),
                 InternalFailure);
    // The numeric column of a mean table is not read.
    EXPECT_EQ(eval_virtual_feature(vf::CatMeanBy{99, 0, {1.0}, {3.0}, 0.0}, std::vector<double>{1.0}), 3.0);
    // With no columns there are no rows to compute, so the result is empty and index 5 raises no
    // failure.
    EXPECT_TRUE(eval_virtual_column(vf::Diff{0, 5}, std::vector<std::vector<double>>{}).empty());
}

TEST(VirtualFeatureEval, OperationNamesFollowTheTagOrder) {
    // Default-built values are enough, since the name depends on which kind is held and not on its
    // fields.
    EXPECT_EQ(virtual_op_name(vf::Identity{}), "identity");
    EXPECT_EQ(virtual_op_name(vf::CatStdBy{}), "cat_std_by");
    EXPECT_EQ(virtual_op_name(vf::Walsh3{}), "walsh3");
}

}  // namespace
}  // namespace ornavex
