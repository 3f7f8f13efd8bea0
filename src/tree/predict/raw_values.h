// Reading a raw row against the stored bins: the one accessor through which every raw-row
// evaluator reads a feature (virtual features are computed from their definitions there), and
// the searches that turn a raw value into the code or level binning would give it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// What a read of a feature the row does not have gives: a raw id at or beyond the row's
// length, or a virtual id without a definition.
enum class AbsentFeature { IsMissing, Fails };

// Feature `feature` of a raw row: the row's value for a raw feature, the evaluated definition
// for a virtual one (ids from virtual_first_id on). An absent feature reads as NaN, or is an
// internal failure when `absent` says so.
double raw_feature_value(std::span<const double> row, const BinnedData& binned, uint64_t feature,
                         AbsentFeature absent);

// The edges (or levels) of a feature; a feature beyond bin_edges is an internal failure.
const std::vector<double>& feature_edges(const BinnedData& binned, uint64_t feature);

// Binned by its levels (new rows are coded by level match), as opposed to by upper edges.
bool is_categorical_feature(const BinnedData& binned, uint64_t feature);

// The code a new row's numeric value gets: none for NaN or no edges, else the lower bound
// limited to the last bin.
std::optional<uint64_t> lower_bound_clamped(std::span<const double> edges, double x);

// The level a raw categorical value matches: only the level at or above x is tried, and it
// matches when it lies within 0.5 of x. NaN matches nothing.
std::optional<uint64_t> level_match(std::span<const double> levels, double x);

// The code a raw value of a categorical feature takes: the other bin (the number of levels) for a
// value training placed there, else its level match.
std::optional<uint64_t> category_match(const BinnedData& binned, uint64_t feature, double x);

}  // namespace ornavex
