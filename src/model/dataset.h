// The pre-binned training matrix of a dataset object, and the evaluation rows handed to training.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// Evaluation rows coded against the training edges.
struct EvalSet {
    std::vector<uint16_t> bins;      // feature-major codes
    std::vector<double> y;
    std::vector<double> raw_x;       // row-major
    uint64_t n_rows = 0;
    std::vector<uint16_t> cll_bins;  // feature-major lookup codes
    // The rows extended with the derived columns, row-major, kept when prediction routes raw rows
    // (a model with virtual features); empty otherwise.
    std::vector<double> routed_x;
    uint64_t routed_width = 0;
    // When prediction routes softly: its bandwidth and one width per column of `routed_x`, so
    // that the evaluation margins take every tree as prediction does. 0 routes hard.
    double soft_bandwidth = 0.0;
    std::vector<double> soft_widths{};
};

struct DatasetRecord {
    std::vector<double> raw_x;  // row-major, n_rows x n_features_raw
    std::vector<double> y;
    BinnedData binned;
    std::vector<bool> cat_features;
    std::optional<EvalSet> eval;
    uint64_t n_rows = 0;
    uint64_t n_features_raw = 0;
    uint64_t num_bins = 256;
    uint64_t max_cat_bins = 0;
};

}  // namespace ornavex
