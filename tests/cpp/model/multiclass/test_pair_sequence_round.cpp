/*
 * Pins which two classes most_confused_pair picks from labels and a row-by-row table of class
 * probabilities: the two whose rows give each other the most probability, or the first pair on a
 * tie. Labels outside the class range and rows missing from the index list have no say.
 */
#include "model/multiclass/pair_sequence_round.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ornavex {
namespace {

TEST(PairSequenceRound, ChoosesTheMostConfusedPair) {
    struct Case {
        const char* what;
        std::vector<uint32_t> labels;
        std::vector<double> probabilities;  // rows x 3
        std::pair<std::size_t, std::size_t> pair;
    };
    const double third = 1.0 / 3.0;
    // In the second case row 0 gives class 2 a share of 0.4 and row 2 gives class 0 a share of
    // 0.3, 0.7 together, against 0.3 for (0, 1) and 0.2 for (1, 2).
    const std::vector<Case> cases = {
        {"uniform probabilities keep the first pair", {0, 1, 2}, std::vector<double>(9, third), {0, 1}},
        {"rows of 0 and 2 give each other mass", {0, 1, 2}, {0.5, 0.1, 0.4, 0.2, 0.7, 0.1, 0.3, 0.1, 0.6}, {0, 2}},
        // Counted as class 2, the row labelled 7 would make (1, 2) the pair.
        {"labels at or past K are skipped", {0, 1, 7}, {0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.0, 0.9, 0.1}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(most_confused_pair(c.labels, c.probabilities, 3, std::vector<uint32_t>{0, 1, 2}), c.pair);
    }
    // Only the listed rows count: row 2 alone makes (1, 2) the pair.
    const std::vector<uint32_t> labels{0, 1, 2};
    const std::vector<double> p{0.6, 0.35, 0.05, 0.3, 0.6, 0.1, 0.0, 0.9, 0.1};
    using Pair = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(most_confused_pair(labels, p, 3, std::vector<uint32_t>{0, 1, 2}), Pair(1, 2));
    EXPECT_EQ(most_confused_pair(labels, p, 3, std::vector<uint32_t>{0, 1}), Pair(0, 1));
}

}  // namespace
}  // namespace ornavex
