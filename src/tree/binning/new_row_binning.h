// Coding rows that were not part of the training matrix (evaluation and prediction rows) with
// the stored edges and levels, so that a code means the bin it meant in training. A categorical
// value that matches no kept level takes the "other" bin when training placed it there (it is
// among the feature's other-bin values) and is coded as missing when training never saw it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// Code of one value: kMissingBin for NaN or an empty edge list; for a categorical feature the
// position of the equal level, else the other bin (edges.size()) for one of `other`, else
// kMissingBin; otherwise the numeric bin, values above the last edge taking the last bin.
uint16_t code_with_stored_edges(std::span<const double> edges, bool categorical, double v,
                                std::span<const double> other);

// Codes of the row-major matrix `x` (n_rows x n_features), feature-major; one task per feature on
// the current pool. Every feature needs an entry in `bin_edges`.
std::vector<uint16_t> bin_columns_with_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                             const std::vector<std::vector<double>>& bin_edges,
                                             const std::vector<ByteBool>& is_categorical,
                                             const std::vector<std::vector<double>>& other_values);

// The same codes, row-major (row r, feature f at r * n_features + f); rows in parallel.
std::vector<uint16_t> bin_rows_with_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                          const std::vector<std::vector<double>>& bin_edges,
                                          const std::vector<ByteBool>& is_categorical,
                                          const std::vector<std::vector<double>>& other_values);

// The same codes for `features` only (each below n_features); every other feature's codes are 0.
// A prediction whose trees read a few of many features codes only those.
std::vector<uint16_t> bin_row_features_with_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                                  std::span<const uint64_t> features,
                                                  const std::vector<std::vector<double>>& bin_edges,
                                                  const std::vector<ByteBool>& is_categorical,
                                                  const std::vector<std::vector<double>>& other_values);

// A raw categorical feature the fit demoted to one level: it keeps its categorical flag while
// its lookup flag is cleared. Lookup flags cover the build-time columns and the virtual ones,
// so appended columns are never taken for one.
bool is_demoted_feature(const BinnedData& binned, uint64_t feature);

// Training places every present value of a demoted feature in bin 0, so new rows do too:
// recodes those features of `codes` (row-major or feature-major, as `x` was coded).
void code_demoted_features(std::vector<uint16_t>& codes, bool row_major, std::span<const double> x, uint64_t n_rows,
                           uint64_t n_features, const BinnedData& binned);

// Lookup codes, feature-major: a categorical feature's level positions (the other bin for its
// other-bin values, kMissingBin for NaN and unseen levels); a feature listed in `categorical`
// but binned numerically hashed to 0 .. 255; every other feature 0. Runs on the calling thread.
std::vector<uint16_t> lookup_bins_for_matrix(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                             const std::vector<bool>& categorical,
                                             const std::vector<ByteBool>& is_categorical,
                                             const std::vector<std::vector<double>>& bin_edges,
                                             const std::vector<std::vector<double>>& other_values);

}  // namespace ornavex
