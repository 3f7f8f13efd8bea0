/*
 * Scans weights and margins for values that would turn the later sums into infinity or NaN, and
 * throws an error that says what to change. The scan only answers yes or no; the offending entry
 * or largest weight is looked up once the answer is bad, to fill the message. The inputs are read
 * and never altered.
 */
#include "model/training/finite_margins.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"

namespace ornavex {

namespace {

constexpr std::size_t kScanChunk = 1 << 16;

// Whether every value is finite and at most `highest`.
bool all_finite_up_to(std::span<const double> values, double highest) {
    // The flags are uint8_t because neighbouring elements of a std::vector<bool> can share a byte,
    // which threads must not write at the same time.
    const auto finite_chunks = parallel_chunks(values.size(), kScanChunk, [&](std::size_t begin, std::size_t end) {
        // Only the upper side has a limit of its own: a large negative value passes as long as it
        // is finite. An empty span passes.
        return static_cast<uint8_t>(std::all_of(values.begin() + begin, values.begin() + end,
                                                [highest](double v) { return std::isfinite(v) && v <= highest; }));
    });
    return std::all_of(finite_chunks.begin(), finite_chunks.end(), [](uint8_t finite) { return finite != 0; });
}

}  // namespace

bool all_finite(std::span<const double> values) {
    return all_finite_up_to(values, std::numeric_limits<double>::max());
}

void refuse_overflowing_weight_sum(const std::optional<std::vector<double>>& weights) {
    if (!weights) return;
    double sum = 0.0;
    // Each weight may be finite and the sum still overflow: two weights of 1e308 exceed the
    // largest float64, about 1.8e308. A single infinite or NaN weight also ends up in the sum.
    for (double w : *weights) sum += w;
    if (std::isfinite(sum)) return;
    // The list cannot be empty here, since an empty sum is 0 and has already returned, so
    // dereferencing the maximum is valid.
    const double largest = *std::max_element(weights->begin(), weights->end());
    throw_value_error(format_text(
        "sample_weight sums to more than the largest float64 ({} weights, the largest {}), so the base score and "
        "every leaf would be infinite or NaN, and the model was left as it was: divide every weight by the same "
        "number, for example the largest one",
        weights->size(), largest));
}

void refuse_non_finite_start(std::span<const double> margins, StartMargins source) {
    if (all_finite(margins)) return;
    // The search must use the same test as all_finite: a failed scan then guarantees a hit, and
    // `bad` can be dereferenced below.
    const auto bad = std::find_if(margins.begin(), margins.end(), [](double v) { return !std::isfinite(v); });
    const std::ptrdiff_t entry = bad - margins.begin();
    // Each source throws in its own case, so a new StartMargins value needs a case here, or its
    // bad margins would pass silently.
    switch (source) {
        case StartMargins::InitScore:
        case StartMargins::EvalInitScore:
            throw_value_error(format_text("{} holds a non-finite value at entry {}: {} (start margins must be finite "
                                          "numbers; replace it with a finite one)",
                                          source == StartMargins::InitScore ? "init_score" : "eval_init_score", entry,
                                          *bad));
        case StartMargins::BaseScore:
            throw_value_error(format_text(
                "the base score is {}, so training cannot start, and the model was left as it was: the label mean "
                "weighted by sample_weight and class_weights overflowed; scale those weights (or the labels) down",
                *bad));
        case StartMargins::VerticalPrior:
            throw_value_error(format_text(
                "the vertical prior's start margin of row {} is {}, so training cannot start, and the model was left "
                "as it was: its weighted label sums overflowed; scale sample_weight (or the labels) down, or set "
                "vertical_init=False",
                entry, *bad));
    }
}

void stop_if_margins_not_finite(std::span<const double> margins, std::size_t round, bool exponential_link) {
    // Beyond the log of the largest float64 a "poisson" mean is infinite.
    const double highest = exponential_link ? std::log(std::numeric_limits<double>::max())
                                            : std::numeric_limits<double>::max();
    // With the exponential link the limit is about 709.78, so a margin of 710 stops the fit though
    // it is finite. Very negative margins pass, as their mean merely approaches 0.
    if (all_finite_up_to(margins, highest)) return;
    throw_value_error(format_text(
        "training stopped in round {}: the training margins became infinite or NaN, and the model was left as it "
        "was. Extreme values of learning_rate, class_weights, bagging_temperature or sample_weight (its scale, "
        "with the adam_* settings) cause this: use smaller ones",
        round));
}

}  // namespace ornavex
