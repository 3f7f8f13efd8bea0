// Which leaf terms a refinement pass refits, the slot layout it gives every tree, and the fit of
// one leaf: a regularised Newton value, plus ridge-regularised slopes on the scaled bin codes of
// the term features, centred on the leaf's weighted mean so the value absorbs the offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

enum class TermMode : uint8_t { None, Linear, Ramp };

// Whether a pass fits the leaf_linear (and leaf_quadratic) terms the settings ask for, or leaves
// them out as the fit without leaf_linear does.
enum class LinearTerms : uint8_t { AsSet, Left };

// When a leaf takes slopes: Standard fits one term on any rows and several from 3 rows on;
// TwoRowsPerTerm (multiclass) fits slopes only for at least two terms and twice as many rows.
enum class SlopeRule : uint8_t { Standard, TwoRowsPerTerm };

// More terms per leaf than this make the per-leaf matrix too large to be worth solving.
inline constexpr std::size_t kMaxLeafTerms = 4096;

struct RefineTerms {
    TermMode mode = TermMode::None;
    std::vector<uint32_t> numeric{};  // the numeric features, increasing
    std::size_t k = 0;              // ramp slots per node (linear mode: the numeric features)
    std::vector<QuadPair> quad_pairs{};
    std::vector<double> bin_counts{};  // per feature: max(number of edges, 1)
    double ridge = 0.0;              // `ramp_lambda`
    double lambda = 0.0;             // `lambda_reg`
    double l1 = 0.0;                 // `l1_reg`
    SlopeRule slope_rule = SlopeRule::Standard;
    // Linear mode: the scaled codes of the numeric features, row-major (row r, term i at
    // r * k + i), when kept (see keep_scaled_codes).
    std::vector<double> scaled_rows{};
};

// Budget of the scaled-code copy; past it every leaf reads the bin codes instead.
inline constexpr std::size_t kScaledCodeCacheBytes = std::size_t{1} << 29;

// The terms a pass over `binned` refits, without touching any tree. "multiclass" models refit
// linear terms only: no ramp or quadratic mode.
RefineTerms refine_terms(const OrnavexModel& model, const BinnedData& binned, LinearTerms linear = LinearTerms::AsSet);

// In linear mode with two terms or more, copies the scaled codes into `terms.scaled_rows` when
// they fit in `budget_bytes`; the leaf fits then read them from there, with the same result.
void keep_scaled_codes(RefineTerms& terms, const BinnedData& binned, std::size_t budget_bytes = kScaledCodeCacheBytes);

// ValueError when a refinement pass would fit more than kMaxLeafTerms terms per leaf; the loops
// call it before their first round.
void check_refine_term_count(const OrnavexModel& model, const BinnedData& binned);

// Lays out every tree's ramp and quadratic slots for `terms`. In linear mode a tree is laid out
// again whenever its slots do not name the numeric features in order. A node's slopes move to
// the slots that name their features, so its output stays as it was; a node whose slope finds
// no such slot loses it and is kept within `max_delta_step` again (clamp_node_outputs).
void lay_out_refine_slots(std::vector<DecisionTree>& trees, const RefineTerms& terms, const BinnedData& binned,
                          double max_delta_step);

struct LeafRefit {
    double value = 0.0;
    std::vector<double> ramp{};  // k slopes
    std::vector<double> quad{};  // one per quadratic pair
    // k entries: the code a missing value of the slot's feature is read at from now on, where the
    // refit fitted the slot and no training row of weight in the leaf missed its feature.
    std::vector<std::optional<double>> missing_codes{};
};

// A refit with value 0, every refitted slope 0 and no missing code set.
LeafRefit zero_refit(const RefineTerms& terms);

// Per node, k flags (node n's slot s at n * k + s): whether a training row of weight (`weights`
// above 0) that `leaves` routes to the node misses the feature of the slot the pass refits.
std::vector<uint8_t> missed_slots(const RefineTerms& terms, const DecisionTree& tree, const BinnedData& binned,
                                  std::span<const uint32_t> leaves, std::span<const double> weights);

// Node n's k flags of missed_slots.
inline std::span<const uint8_t> leaf_slot_flags(const std::vector<uint8_t>& missed, std::size_t n, std::size_t k) {
    return std::span(missed).subspan(n * k, k);
}

// The refit of leaf `leaf` of `tree` from its used rows, with every row's gradient and hessian.
// A leaf with a lookup gets no ramp terms. Slopes are per unit of bin code. A refitted slot that
// `missed` (the leaf's k flags of missed_slots) does not flag reads a missing value at the
// hessian-weighted mean code of the used rows, where the refit stands at the leaf's value.
LeafRefit fit_refine_leaf(const RefineTerms& terms, const DecisionTree& tree, const BinnedData& binned, uint32_t leaf,
                          std::size_t leaf_rows, std::span<const uint32_t> used, std::span<const double> g,
                          std::span<const double> h, std::span<const uint8_t> missed);

}  // namespace ornavex
