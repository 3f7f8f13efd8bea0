// What a boosting loop trains on besides the binned matrix: the labels, the optional weights
// and start margins, the raw rows and the evaluation rows, all read only for the whole fit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "model/dataset.h"

namespace ornavex {

// The training rows as the caller gave them, before binning.
struct RawTrainingRows {
    std::span<const double> values;  // row-major, `width` values per row
    std::size_t width = 0;
};

// Every span but the evaluation margins has one entry per training row.
struct TrainingData {
    std::span<const double> y;
    std::size_t n_rows = 0;
    RawTrainingRows raw;
    std::optional<std::span<const double>> weights;
    std::optional<std::span<const double>> init_margins;  // absent: every row starts at the base score
    const EvalSet* eval = nullptr;                         // null or without rows: no evaluation
    std::optional<std::span<const double>> eval_init_margins;  // one per evaluation row
};

}  // namespace ornavex
