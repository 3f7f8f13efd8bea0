/*
 * Reads one feature of a raw row and places the value among the stored edges or levels, as the
 * evaluators need it for a node's test. Ids below virtual_first_id index the row, the others index
 * virtual_defs. An absent feature gives NaN or an internal failure, and NaN gets no code from
 * either search.
 */
#include "tree/predict/raw_values.h"

#include <cmath>

#include "helpers/failure.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/new_row_binning.h"
#include "tree/virtual_features/virtual_features.h"

namespace ornavex {

namespace {

double absent_value(AbsentFeature absent) {
    if (absent == AbsentFeature::Fails) internal_fail("tree reads a feature the row does not have");
    return std::nan("");
}

}  // namespace

double raw_feature_value(std::span<const double> row, const BinnedData& binned, uint64_t feature,
                         AbsentFeature absent) {
    if (feature < binned.virtual_first_id) {
        if (feature >= row.size()) return absent_value(absent);
        const double v = row[feature];
        // A demoted feature only tells present from missing, as it did in training.
        return !std::isnan(v) && is_demoted_feature(binned, feature) ? 0.0 : v;
    }
    const uint64_t k = feature - binned.virtual_first_id;
    if (k >= binned.virtual_defs.size()) return absent_value(absent);
    return eval_virtual_feature(binned.virtual_defs[k], row);
}

const std::vector<double>& feature_edges(const BinnedData& binned, uint64_t feature) {
    internal_check(feature < binned.bin_edges.size(), "tree feature beyond the stored bin edges");
    return binned.bin_edges[feature];
}

bool is_categorical_feature(const BinnedData& binned, uint64_t feature) {
    return feature < binned.is_categorical.size() && binned.is_categorical[feature];
}

std::optional<uint64_t> lower_bound_clamped(std::span<const double> edges, double x) {
    if (edges.empty() || std::isnan(x)) return std::nullopt;
    const uint64_t lb = lower_bound_position(edges, x);
    // With edges 1, 2 and 5, x = 2 gives 1, while x = 9 gives position 3, cut to 2.
    return lb < edges.size() ? lb : edges.size() - 1;
}

std::optional<uint64_t> level_match(std::span<const double> levels, double x) {
    if (std::isnan(x)) return std::nullopt;
    // With levels 1 and 3, x = 2.6 matches 3, but x = 1.4 matches nothing although 1 is near.
    const uint64_t lo = lower_bound_position(levels, x);
    if (lo < levels.size() && std::fabs(levels[lo] - x) < 0.5) return lo;
    return std::nullopt;
}

std::optional<uint64_t> category_match(const BinnedData& binned, uint64_t feature, double x) {
    const std::vector<double>& levels = feature_edges(binned, feature);
    // Tested first, so such a value takes the other bin even when a level lies within 0.5 of it.
    if (feature < binned.cat_other_values.size() && is_other_bin_value(binned.cat_other_values[feature], x)) {
        return levels.size();
    }
    return level_match(levels, x);
}

}  // namespace ornavex
