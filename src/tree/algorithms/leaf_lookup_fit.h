// The output model of one leaf beyond its single value: a lookup table over one to three
// lookup columns or over coarse bins of a numeric feature, or a value plus slopes on one or two
// numeric features' bin codes (optionally with their product). fit_leaf_lookup tries the stages
// in a fixed order; a later stage replaces the model so far only when it scores better.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/algorithms/cat_lookup_search.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

enum class LeafModelKind { Lookup, Ramp, RampPair };

// Ramp: the leaf value becomes `value`, and term t < n_terms adds slopes[t] times the row's bin
// code of features[t] (0 for a missing code); an unused second term has feature
// kNoLookupColumn and slope 0. RampPair: two terms plus pair_slope * code1 * code2 when both
// codes are present.
struct RampModel {
    double value = 0.0;
    std::array<uint64_t, 2> features{kNoLookupColumn, kNoLookupColumn};
    std::array<double, 2> slopes{0.0, 0.0};
    uint64_t n_terms = 1;
    double pair_slope = 0.0;
    // Per term, the code a missing value is read at: 0 where a row of weight in the leaf missed
    // the feature (the fit read it there), else the leaf's mean code, so that such a row is served
    // the leaf's level along that feature rather than the ramp's far end at code 0.
    std::array<double, 2> missing_codes{0.0, 0.0};
};

// One leaf's model: `lookup` for the Lookup kind, `ramp` for the two ramp kinds.
struct LeafModel {
    LeafModelKind kind = LeafModelKind::Lookup;
    CatLookup lookup{};
    RampModel ramp{};
};

// A model with its gain (always above 0), or nothing.
using LeafFit = std::optional<std::pair<LeafModel, double>>;

// A lookup structure fixed in advance for one leaf. A second (third) column of kNoFeature is
// unused. Cells: code1 alone; code1 * pair_stride + code2; (code1 * pair_stride + code2) *
// triple_stride + code3; with a zero stride the hashed cell of the codes (category_lookup_cell)
// reduced modulo n_cells.
struct LookupTemplate {
    uint32_t feature = 0;
    uint32_t feature2 = kNoFeature;
    uint32_t feature3 = kNoFeature;
    uint64_t n_cells = 0;
    uint64_t pair_stride = 0;
    uint64_t triple_stride = 0;
    bool mixed_hash = false;
};

// The codes of the template's columns in `row` (an unused column reads 0).
std::array<uint16_t, 3> template_codes(const BinnedData& binned, const LookupTemplate& t, uint32_t row);

// The cell of `codes` under the template, or none when a used code is missing or a single
// column's code lies beyond the table. These are the cells cat_lookup_value reads.
std::optional<uint64_t> template_cell(const LookupTemplate& t, const std::array<uint16_t, 3>& codes);

// Settings of the tuple lookups over two or three lookup columns.
struct CatTupleConfig {
    uint64_t max_order = 0;     // below 2: off; 2: pairs; 3+: pairs and triples
    uint64_t top_features = 0;  // columns combined, within [2, 12]
    uint64_t hash_bins = 0;     // hashed table size and largest exact table, within [8, 512]
    uint64_t min_leaf = 0;      // least rows of the leaf
    double gain_margin = 0.0;   // relative margin over the model so far
};

// What every stage reads: the leaf's rows and statistics and the tree's settings.
struct LeafFitInputs {
    const BinnedData& binned;
    std::span<const double> gradients;  // by row id
    std::span<const double> hessians;   // by row id
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    double parent_value = 0.0;  // the leaf's value: every table's default and every ramp's base
    double lambda_reg = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;
    double cat_lookup_smooth = 0.0;
    std::span<const uint32_t> rows;
    bool adaptive_cat_lookup_smooth = false;
    double gain_unit = 1.0;  // gain units per nat: of the adaptive smoothing's noise
    bool ramp_models = true;  // false: lookups only
    std::span<const int8_t> monotone_signs = {};  // by feature: a signed one takes no lookup
};

// Codes of a feature per ramp position, the divisor of its codes in the ramp fits: max(bin count, 1).
double code_scale(const BinnedData& binned, uint64_t f);

// The effective number of table cells beyond the leaf's own value for cells with hessian sums
// `hess`: free cells (those the smoothing lets move and that are well populated) less the share
// one shared value explains.
double lookup_extra_cells(std::span<const double> hess, double smooth, double lambda_reg, double min_child_weight);

// The leaf's best model and its gain, or nothing. With cat_lookup_smooth above 0: the template
// lookup (when a template is given) or else the single-column lookup and, with a tuple
// configuration, the column-pair and tuple lookups; then the numeric coarse lookup; none of them
// reads a feature with a monotone sign, as the bounds would drop it. Unless
// `ramp_models` is off: the ramp models, then the ramp model with a pair term.
LeafFit fit_leaf_lookup(const LeafFitInputs& in, const std::optional<LookupTemplate>& lookup_template,
                        const std::optional<CatTupleConfig>& tuple_config);

// The stages, each replacing `current` by its own result under its own rule.
// Every lookup column with codes, ascending, as a single-column candidate over the leaf's rows
// scored with gamma: the single-column, column-pair and tuple stages share them.
std::vector<CatLookupCandidate> column_candidates(const LeafFitInputs& in);
void fit_single_column_lookup(const LeafFitInputs& in, std::span<const CatLookupCandidate> columns,
                              LeafFit& current);
void fit_template_lookup(const LeafFitInputs& in, const LookupTemplate& t, LeafFit& current);
void fit_column_pair_lookup(const LeafFitInputs& in, std::span<const CatLookupCandidate> columns,
                            LeafFit& current);
void fit_tuple_lookup(const LeafFitInputs& in, std::span<const CatLookupCandidate> columns,
                      const CatTupleConfig& config, LeafFit& current);
void fit_coarse_lookup(const LeafFitInputs& in, LeafFit& current);
// The one- and two-term ramp models, then the ramp model with a pair term.
void fit_ramp_models(const LeafFitInputs& in, LeafFit& current);

}  // namespace ornavex
