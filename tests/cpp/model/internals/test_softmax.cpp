/*
 * Tests the conversion of rows of logits into class probabilities, with and without a temperature.
 * The logits lie row after row in one flat vector, and softmax_rows fills an output of the same
 * layout, given the row count and the class count k. The checks cover extreme and NaN logits,
 * empty shapes, short slices and equality across thread counts. tempered_softmax_rows is compared
 * with hand-worked values and, at temperature 1, with the plain version.
 */
#include "model/internals/softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Softmax, RowsOfClassProbabilities) {
    // Rows: plain, large logits, all equal, NaN, all -inf (k = 3, classes of a row adjacent).
    const std::vector<double> logits{0.0, std::log(3.0), 0.0, 1000.0, 0.0, -kInf, 2.0, 2.0, 2.0,
                                     1.0, kNaN, 0.0,     -kInf, -kInf, -kInf};
    // The filler -1.0 can never be a probability, so an entry left unwritten would show.
    std::vector<double> out(logits.size(), -1.0);
    softmax_rows(logits, out, 5, 3);
    // The exponentials are 1, 3 and 1, which divided by their sum of 5 give 0.2, 0.6 and 0.2.
    EXPECT_DOUBLE_EQ(out[0], 0.2);
    EXPECT_DOUBLE_EQ(out[1], 0.6);
    EXPECT_DOUBLE_EQ(out[2], 0.2);
    // exp(1000) overflows a double, so the result must depend on differences from the largest
    // logit: exp(0) = 1 against exp(-1000), which underflows to 0.
    EXPECT_EQ(out[3], 1.0);
    EXPECT_EQ(out[4], 0.0);
    EXPECT_EQ(out[5], 0.0);
    for (std::size_t c = 6; c < 9; ++c) EXPECT_DOUBLE_EQ(out[c], 1.0 / 3.0);
    // One NaN spoils its whole row but not its neighbours. A row of only -inf has no finite logit
    // to measure from and gives NaN too.
    for (std::size_t c = 9; c < 15; ++c) EXPECT_TRUE(std::isnan(out[c])) << c;
}

TEST(Softmax, OneClassGivesOne) {
    std::vector<double> out(3);
    softmax_rows(std::vector<double>{-5.0, 0.0, 700.0}, out, 3, 1);
    EXPECT_EQ(out, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(Softmax, EmptyShapesWriteNothingAndShortSlicesFail) {
    std::vector<double> out{7.0, 7.0};
    softmax_rows(std::vector<double>{1.0, 2.0}, out, 0, 2);
    softmax_rows(std::vector<double>{1.0, 2.0}, out, 2, 0);
    EXPECT_EQ(out, (std::vector<double>{7.0, 7.0}));
    // Two rows of two classes need four entries. The later call has enough logits and is short
    // only in its output.
    EXPECT_THROW(softmax_rows(std::vector<double>{1.0, 2.0, 3.0}, out, 2, 2), InternalFailure);
    std::vector<double> short_out(3);
    EXPECT_THROW(softmax_rows(std::vector<double>(4, 0.0), short_out, 2, 2), InternalFailure);
}

TEST(Softmax, SameResultOnOneAndManyThreads) {
    const std::size_t rows = 10000;
    const std::size_t k = 4;
    std::vector<double> logits(rows * k);
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(static_cast<double>(i)) * 10.0;
    auto run = [&](unsigned threads) {
        return TrainingPool(threads).run([&] {
            std::vector<double> out(logits.size());
            softmax_rows(logits, out, rows, k);
            return out;
        });
    };
    EXPECT_EQ(run(1), run(8));
}

TEST(Softmax, TemperatureDividesTheLogitDifferences) {
    const std::vector<double> logits = {1.0, 3.0, 0.0, 2.0, std::nan(""), 4.0};
    std::vector<double> tempered(6);
    tempered_softmax_rows(logits, tempered, 3, 2, 2.0);
    const double e = std::exp(-1.0);
    // Logits 1 and 3 differ by 2, and temperature 2 halves that to 1. The first class gets about
    // 0.269; in the next row the second class gets about 0.731.
    EXPECT_DOUBLE_EQ(tempered[0], e / (e + 1.0));
    EXPECT_DOUBLE_EQ(tempered[3], 1.0 / (e + 1.0));
    EXPECT_TRUE(std::isnan(tempered[4]) && std::isnan(tempered[5]));
    // Temperature 1 is the plain softmax, bit for bit.
    std::vector<double> plain(6);
    std::vector<double> one(6);
    softmax_rows(logits, plain, 3, 2);
    tempered_softmax_rows(logits, one, 3, 2, 1.0);
    // Only the first two rows are compared, because the third is NaN and NaN never equals itself.
    EXPECT_EQ(std::vector<double>(plain.begin(), plain.begin() + 4), std::vector<double>(one.begin(), one.begin() + 4));
}

}  // namespace
}  // namespace ornavex
