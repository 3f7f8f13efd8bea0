#include "model/training/finite_margins.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"

namespace ornavex {

namespace {

constexpr std::size_t kScanChunk = 1 << 16;

}  // namespace

bool all_finite(std::span<const double> values) {
    const auto finite_chunks = parallel_chunks(values.size(), kScanChunk, [&](std::size_t begin, std::size_t end) {
        return static_cast<uint8_t>(
            std::all_of(values.begin() + begin, values.begin() + end, [](double v) { return std::isfinite(v); }));
    });
    return std::all_of(finite_chunks.begin(), finite_chunks.end(), [](uint8_t finite) { return finite != 0; });
}

void stop_if_margins_not_finite(std::span<const double> margins, std::size_t round) {
    if (all_finite(margins)) return;
    throw_value_error(format_text(
        "training stopped in round {}: the training margins became infinite or NaN, and the model was left as it "
        "was. Extreme values of learning_rate, class_weights, bagging_temperature or sample_weight (its scale, "
        "with the adam_* settings) cause this: use smaller ones",
        round));
}

}  // namespace ornavex
