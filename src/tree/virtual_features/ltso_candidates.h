// The first stage of the virtual-feature search: candidate formulas over the raw columns
// (hinges, ratios, differences, gated values, Walsh sign products, per-category statistics),
// in the fixed order that breaks ties when candidates are accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/virtual_features/ltso_switches.h"
#include "tree/virtual_features/virtual_features.h"

namespace ornavex {

// Settings the fit driver hands to the search.
struct LtsoConfig {
    uint64_t max_base_features = 16;  // numeric columns that serve as bases, by spread
    uint64_t max_accept = 3;          // most candidates accepted (0 accepts none)
    double null_alpha = 0.05;         // level of the permutation-null threshold
    double ratio_eps_scale = 0.001;   // denominator floor of ratios, in partner deviations
    double cat_shrink_count = 10.0;   // shrinkage count of per-level statistics
    double honest_ratio = 0.15;       // least evaluation / training correlation ratio
    double min_gain = 0.001;          // least evaluation gain of an accepted candidate
    bool enabled = true;
};

// Column-major raw columns over some rows and the (centred) target over the same rows.
struct LtsoRows {
    std::span<const std::vector<double>> columns;
    std::span<const double> target;
};

// A row's value and target, both finite.
struct FinitePair {
    double x;
    double t;
};

// The rows below the shorter length where both values are finite, ordered by x with equal x in
// row order.
std::vector<FinitePair> finite_pairs_by_x(std::span<const double> x, std::span<const double> t);

// Pearson correlation over the rows where both are finite; 0 below two such rows or for a
// (near-)constant column. Signed.
double column_correlation(std::span<const double> a, std::span<const double> b);

// Non-finite values become 0 and the tails are clipped at the 0.1% and 99.9% order statistics
// of the finite values.
std::vector<double> winsorize_column(std::span<const double> values);

// The midpoint of the best two-sided split of x by target sums (16 rows a side at least); none
// below 32 usable rows or without a positive score.
std::optional<double> find_hinge_knot(std::span<const double> x, std::span<const double> t);

// Whether the training column of a kind is winsorised.
bool is_winsorised_kind(const VirtualFeatureDef& def);

// A candidate's column over the given raw columns: the formula, winsorised for the kinds whose
// training column is. The search rebuilds columns from definitions rather than keeping
// hundreds of them.
std::vector<double> candidate_column(const VirtualFeatureDef& def, std::span<const std::vector<double>> columns);

// The candidate definitions in their fixed order. Every training column has the target's row
// count; every index of the lists is below the column count (else an internal failure).
std::vector<VirtualFeatureDef> build_ltso_candidates(const LtsoRows& train, std::span<const uint64_t> numeric,
                                                     std::span<const uint64_t> categorical,
                                                     const LtsoConfig& config, const LtsoSwitches& switches);

}  // namespace ornavex
