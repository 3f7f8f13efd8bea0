/*
 * Checks multiclass prediction against sums and averages computed here from the trees' reference
 * functions. Trees are assigned to classes by position, two in a row per class and then round
 * again, and each class collects its own sum. Results hold the classes of one row next to each
 * other, so each comparison first cuts out one row's slice. Two references are used: scaled sums
 * on top of a start value, and log shares of class means for probability averaging. The remaining
 * tests cover start scores, score splits and models without classes or trees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "model/prediction.h"
#include "prediction_fixtures.h"

namespace ornavex {
namespace {

using namespace prediction_test;

constexpr uint64_t kClasses = 3;

// Eight trees, two per class and round: trees 0, 1, 6, 7 serve class 0, trees 2, 3 class 1
// and trees 4, 5 class 2. Scale 0.5 * 0.5.
std::vector<RefTree> class_trees() {
    // The list order decides the class. The single-leaf trees give a constant, so each class has
    // at least one output that does not depend on the row.
    return {numeric_tree(), leaf_tree(1.0), category_tree(), leaf_tree(2.0),
            ramp_tree(),    leaf_tree(4.0), lookup_tree(),   leaf_tree(-6.0)};
}

OrnavexModel multiclass_model(const std::vector<RefTree>& trees) {
    OrnavexModel m = model_of(trees);
    m.task = "multiclass";
    m.n_classes = kClasses;
    m.multiclass_trees_per_class = 2;
    m.learning_rate = 0.5;
    m.multiclass_tree_lr_scale = 0.5;
    return m;
}

// Tree 5 gives 5 / 2 = 2, class 2. Tree 7 gives 7 / 2 = 3, and 3 % 3 wraps to class 0 for the
// second round.
uint64_t class_of(std::size_t i) { return (i / 2) % kClasses; }

// s[c] = output * (w * scale) + s[c] over the used trees, from `start`.
std::vector<double> class_sums(const std::vector<RefTree>& trees, std::span<const double> row,
                               std::vector<double> start, const std::vector<double>& weights, std::size_t n,
                               const std::vector<uint8_t>& mask = {}) {
    // n counts single trees, not rounds, so a limit may fall between the two trees of a class.
    for (std::size_t i = 0; i < n; ++i) {
        if (i < mask.size() && mask[i] == 0) continue;
        const double w = i < weights.size() ? weights[i] : 1.0;
        double& s = start[class_of(i)];
        // The weight is multiplied by the scale first, so that rounding matches in exact
        // comparisons. Tree 1 with weight 2.0 adds 1.0 * (2.0 * 0.25) = 0.5 to class 0.
        s = trees[i].ref(row, 0.0) * (w * 0.25) + s;
    }
    return start;
}

// Class means (total / divisor, 0 for a zero divisor) as log shares, or -ln K throughout.
std::vector<double> prob_avg_reference(const std::vector<RefTree>& trees, std::span<const double> row,
                                       const std::vector<uint8_t>& mask, bool per_kept_tree) {
    std::vector<double> t(kClasses, 0.0);
    // Counts the trees the mask keeps in each class, which is the divisor when averaging per kept
    // tree.
    std::vector<double> kept(kClasses, 0.0);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        if (i < mask.size() && mask[i] == 0) continue;
        t[class_of(i)] += trees[i].ref(row, 0.0);
        kept[class_of(i)] += 1;
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < kClasses; ++c) {
        // Without a mask the divisor is fixed at 2, even for class 0 with its four trees. With a
        // mask it is the number kept, and a class that keeps none gets 0 instead of a division by
        // zero.
        t[c] = per_kept_tree ? (kept[c] > 0 ? t[c] / kept[c] : 0.0) : t[c] * 0.5;
        sum += t[c];
    }
    for (double& v : t) {
        // The sum may be zero here; the share is used only if the sum turns out finite and
        // positive.
        const double share = v / sum;
        // The floor of 1e-15 keeps the logarithm finite for a class with a zero or negative mean.
        // NaN is tested separately because std::max returns its first argument when that is NaN.
        v = std::isfinite(sum) && sum > 0 ? std::log(std::isnan(share) ? 1e-15 : std::max(share, 1e-15))
                                          : -std::log(3.0);
    }
    return t;
}

std::vector<double> row_classes(const std::vector<double>& all, std::size_t r) {
    // Row 2 covers entries 6 to 8 of the flat result.
    return {all.begin() + static_cast<std::ptrdiff_t>(r * kClasses),
            all.begin() + static_cast<std::ptrdiff_t>((r + 1) * kClasses)};
}

TEST(PredictMulticlass, TreesServeClassesRoundMajorWithTheRowsClassesAdjacent) {
    const std::vector<RefTree> trees = class_trees();
    OrnavexModel m = multiclass_model(trees);
    // Only three of the eight trees have a weight; the others count as 1.0.
    m.dart_tree_weights = {1.0, 2.0, 0.5};
    std::vector<double> init;
    // Every row and class gets a different start, so a mix-up of rows or classes shows in the
    // result. Multiples of 0.125 are exact in binary.
    for (std::size_t i = 0; i < kRows.size() * kClasses; ++i) init.push_back(0.125 * static_cast<double>(i));
    for (std::size_t extra : {0u, 1u}) {
        const RowMatrix x = matrix_of(kRows, extra);
        const std::vector<double> zeros = predict_values(m, x, 3, nullptr);
        const std::vector<double> given = predict_values(m, x, 3, &init);
        // Five trees end in the middle of a round: class 2 gets tree 4 but not tree 5.
        const std::vector<double> truncated = predict_truncated_values(m, x, 3, 5, nullptr);
        ASSERT_EQ(zeros.size(), kRows.size() * kClasses);
        for (std::size_t r = 0; r < kRows.size(); ++r) {
            SCOPED_TRACE("row " + std::to_string(r) + " extra " + std::to_string(extra));
            EXPECT_EQ(row_classes(zeros, r), class_sums(trees, kRows[r], {0, 0, 0}, m.dart_tree_weights, 8));
            EXPECT_EQ(row_classes(given, r), class_sums(trees, kRows[r], row_classes(init, r), m.dart_tree_weights, 8));
            EXPECT_EQ(row_classes(truncated, r), class_sums(trees, kRows[r], {0, 0, 0}, m.dart_tree_weights, 5));
        }
    }
}

TEST(PredictMulticlass, StartsFromClassBaseScoresOfTheClassCountOnly) {
    // The only tree serves class 0, so the other two classes show their start values unchanged.
    const std::vector<RefTree> trees = {leaf_tree(1.0)};
    OrnavexModel m = multiclass_model(trees);
    const RowMatrix x = matrix_of({kRows[0]});
    m.class_base_scores = {0.5, -0.5, 2.0};
    // Class 0 gets 0.5 + 1.0 * 0.25 = 0.75.
    EXPECT_EQ(predict_values(m, x, 3, nullptr), (std::vector<double>{0.75, -0.5, 2.0}));
    EXPECT_EQ(predict_pruned_values(m, x, 3, 0.0), (std::vector<double>{0.75, -0.5, 2.0}));
    EXPECT_EQ(predict_masked_values(m, x, 3, std::vector<uint8_t>{0}), (std::vector<double>{0.5, -0.5, 2.0}));
    // Two scores for three classes are ignored as a whole, not filled up with zeros, so class 0
    // ends at 0.25 rather than 0.75.
    m.class_base_scores = {0.5, -0.5};
    EXPECT_EQ(predict_values(m, x, 3, nullptr), (std::vector<double>{0.25, 0.0, 0.0}));
    m.trees.clear();
    EXPECT_EQ(predict_values(m, x, 3, nullptr), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(PredictMulticlass, PrunedAndMaskedAddUnweightedScaledOutputs) {
    const std::vector<RefTree> trees = class_trees();
    OrnavexModel m = multiclass_model(trees);
    m.dart_tree_weights = std::vector<double>(8, 3.0);
    const RowMatrix x = matrix_of(kRows);
    // The mask is shorter than the forest: trees 1 and 2 are left out, and trees 5 to 7 are used
    // because they lie beyond it.
    const std::vector<uint8_t> mask = {1, 0, 0, 1, 1};
    const std::vector<double> pruned = predict_pruned_values(m, x, 3, 0.0);
    const std::vector<double> masked = predict_masked_values(m, x, 3, mask);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
        EXPECT_EQ(row_classes(pruned, r), class_sums(trees, kRows[r], {0, 0, 0}, {}, 8)) << r;
        EXPECT_EQ(row_classes(masked, r), class_sums(trees, kRows[r], {0, 0, 0}, {}, 8, mask)) << r;
    }
}

TEST(PredictMulticlass, ProbabilityAveragingGivesLogSharesOfTheClassMeans) {
    const std::vector<RefTree> trees = class_trees();
    OrnavexModel m = multiclass_model(trees);
    m.prob_avg = true;
    m.dart_tree_weights = std::vector<double>(8, 3.0);   // not used
    m.class_base_scores = {100.0, 100.0, 100.0};         // not used
    const std::vector<double> init(kRows.size() * kClasses, 50.0);  // not used
    const std::vector<uint8_t> mask = {1, 0, 0, 0, 1, 1, 0, 1};  // class 1 keeps no tree
    const RowMatrix x = matrix_of(kRows);
    const std::vector<double> plain = predict_values(m, x, 3, &init);
    const std::vector<double> pruned = predict_pruned_values(m, x, 3, 0.0);
    // Masked averaging divides by the kept trees. Class 0 keeps trees 0 and 7 and class 2 keeps
    // both of its own, while class 1 falls back to a mean of 0.
    const std::vector<double> masked = predict_masked_values(m, x, 3, mask);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const std::vector<double> expected = prob_avg_reference(trees, kRows[r], {}, false);
        EXPECT_EQ(row_classes(plain, r), expected);
        EXPECT_EQ(row_classes(pruned, r), expected);
        EXPECT_EQ(row_classes(masked, r), prob_avg_reference(trees, kRows[r], mask, true));
    }
    // Some rows have totals that are not a positive sum, and some classes a negative mean.
    const double ln_k = -std::log(3.0);
    // These counts make sure the rows reach both special branches; otherwise the comparisons above
    // could pass without testing them.
    EXPECT_TRUE(std::count(plain.begin(), plain.end(), ln_k) > 0);
    EXPECT_TRUE(std::count(plain.begin(), plain.end(), std::log(1e-15)) > 0);
}

TEST(PredictMulticlass, ProbabilityAveragingWithoutTreesGivesMinusLogK) {
    OrnavexModel m = multiclass_model({});
    m.prob_avg = true;
    const RowMatrix x = matrix_of({kRows[0], kRows[1]});
    const double v = -std::log(3.0);
    // Without trees there are no means to share out, so each class gets the even share of one
    // third.
    EXPECT_EQ(predict_values(m, x, 3, nullptr), std::vector<double>(6, v));
    EXPECT_EQ(predict_masked_values(m, x, 3, {}), std::vector<double>(6, v));
    m.multiclass_trees_per_class = 1;  // a single tree per class is no averaging
    EXPECT_EQ(predict_values(m, x, 3, nullptr), std::vector<double>(6, 0.0));
}

TEST(PredictMulticlass, ScoreSplitsFollowTheMissingRuleOnRawRowsAndFailOnCodes) {
    // With several class sums there is no single running score to split on. On raw rows the split
    // takes its missing branch, whose leaf of 0.125 is scaled by 0.25.
    OrnavexModel m = multiclass_model({score_tree()});
    // The extra column forces the raw walk; without it, the same model and row have to be refused.
    const RowMatrix raw = matrix_of({kRows[0]}, 1);
    EXPECT_EQ(predict_values(m, raw, 3, nullptr), (std::vector<double>{0.125 * 0.25, 0.0, 0.0}));
    EXPECT_THROW(predict_values(m, matrix_of({kRows[0]}), 3, nullptr), InternalFailure);
}

TEST(PredictMulticlass, NoClassesWithTreesIsAnInternalFailure) {
    OrnavexModel m = multiclass_model({leaf_tree(1.0)});
    // A tree cannot be assigned to one of zero classes, so having trees makes this an error.
    m.n_classes = 0;
    const RowMatrix x = matrix_of(kRows);
    EXPECT_THROW(predict_values(m, x, 3, nullptr), InternalFailure);
    EXPECT_THROW(predict_masked_values(m, x, 3, {}), InternalFailure);
    m.trees.clear();
    // With the trees gone nothing needs a class, and zero scores per row give an empty result.
    EXPECT_TRUE(predict_values(m, x, 3, nullptr).empty());
}

}  // namespace
}  // namespace ornavex
