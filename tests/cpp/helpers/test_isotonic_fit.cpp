/*
 * Runs nondecreasing_fit on hand-worked cases compared exactly, then on seeded random inputs where
 * no answer is known. The random part checks two properties instead: the fitted values do not
 * fall, and pooling leaves the weighted sum unchanged.
 */
#include "helpers/isotonic_fit.h"

#include <gtest/gtest.h>

#include <vector>

#include "helpers/rng.h"

namespace ornavex {
namespace {

TEST(IsotonicFit, FallingRunsPoolIntoTheirWeightedMean) {
    struct Case {
        std::vector<double> values;
        std::vector<double> weights;
        std::vector<double> fitted;
    };
    // In the first case 3, 2, 0 pool to 5/3. In the second, weights 3 and 1 give (3 * 2 + 1 * 0) /
    // 4 = 1.5. Input that already rises comes back unchanged.
    for (const Case& c : {Case{{1.0, 3.0, 2.0, 0.0, 5.0}, {1.0, 1.0, 1.0, 1.0, 1.0}, {1.0, 5.0 / 3.0, 5.0 / 3.0, 5.0 / 3.0, 5.0}},
                          Case{{2.0, 0.0}, {3.0, 1.0}, {1.5, 1.5}},
                          Case{{2.0, 0.0}, {0.0, 0.0}, {1.0, 1.0}},  // no weight: the plain mean
                          Case{{-1.0, 0.0, 0.0, 4.0}, {1.0, 2.0, 3.0, 4.0}, {-1.0, 0.0, 0.0, 4.0}},
                          Case{{}, {}, {}}}) {
        EXPECT_EQ(nondecreasing_fit(c.values, c.weights), c.fitted);
    }
}

TEST(IsotonicFit, RandomFitsRiseAndKeepTheWeightedSum) {
    Rng rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> values(1 + trial % 9);
        std::vector<double> weights(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = rng.next_f64() - 0.5;
            weights[i] = rng.next_f64() + 0.1;
        }
        const std::vector<double> fitted = nondecreasing_fit(values, weights);
        double before = 0.0;
        double after = 0.0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) {
                EXPECT_LE(fitted[i - 1], fitted[i]);
            }
            before += weights[i] * values[i];
            after += weights[i] * fitted[i];
        }
        // A pooled mean is rounded, so the two sums may differ in their last bits.
        EXPECT_NEAR(before, after, 1e-12);
    }
}

}  // namespace
}  // namespace ornavex
