// Labels of a "multiclass" training as class indices, and the class count they imply. Every
// reader of multiclass labels (argument checks, pool sizing, supervised bins, base scores, the
// boosting loop) counts classes through these, so all of them agree on K.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "helpers/saturating.h"

namespace ornavex {

// Class indices are kept below this so that every per-class buffer stays addressable; a
// larger label is refused before training starts.
inline constexpr uint64_t kMaxClassCount = 65536;

// A label's class index: truncated toward zero, saturating, negative values and NaN as 0.
constexpr uint64_t class_index(double label) { return saturating_f64_to_u64(label); }

// 1 + the largest class index (saturating); 1 without labels.
uint64_t class_count(std::span<const double> labels);

// The refusal text for labels a multiclass training cannot take: a training label whose class
// index is kMaxClassCount or more, else an evaluation label whose class has no column among
// the training labels' classes. None when every label is usable.
std::optional<std::string> multiclass_label_error(std::span<const double> y, std::span<const double> eval_y);

// The warning for training labels that leave classes below the largest one without a row: each
// such class still gets its trees and its share of every prediction. None when every class from
// 0 to the largest label holds a row. Called only on labels multiclass_label_error accepts.
std::optional<std::string> empty_classes_warning(std::span<const double> y);

}  // namespace ornavex
