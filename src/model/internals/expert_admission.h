// Linear experts for the leaves of a new single-output tree: per leaf, an intercept and up to
// K slopes on the standardised bin codes of numeric ancestor split features, fitted by ridge
// on the rows the tree was grown on and admitted only when they beat the plain leaf on held-out
// calibration rows by more than a noise, size and (optionally) chance margin. Admitted experts
// become the tree's ramp terms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// A usable ancestor feature of a leaf: its score |sum g z| / sqrt(sum h z^2), the mean and
// population sd of its non-missing codes on the leaf's fit rows, and the code a missing value
// reads at (set once the feature is chosen).
struct ExpertCandidate {
    double score = 0.0;
    uint64_t feature = 0;
    double mean = 0.0;
    double sd = 1.0;
    double missing_code = 0.0;
};

// Score descending; where neither score is greater (equal, or NaN) the smaller feature first.
// Stable, and defined for any scores.
void sort_scores_desc_then_id(std::vector<ExpertCandidate>& candidates);

// The step a along direction z that a Newton step on (g, h) takes: -sum g z / (sum h z^2 +
// 1e-6 u) clamped to [0, alpha_max]; 0 when the denominator is at most 1e-12 u or the lists are
// empty. u is `gain_unit`, what one nat is worth in the loss's units (z is a margin shift, so
// h z^2 is in those units). The three lists are equally long.
double expert_step_size(std::span<const double> g, std::span<const double> h, std::span<const double> z,
                        double alpha_max, double gain_unit);

// The plain sum below 20 values; from 20 on, n times the mean after dropping max(n/10, 1) of
// the smallest and of the largest values. 0 for none.
double trimmed_total(std::span<const double> values);

// The admission rule on the calibration rows' gains d (expert loss drop minus plain loss
// drop): at least 55 % of them positive and trimmed_total(d) above se_multiplier x (population
// sd of d) x sqrt(n) + fixed_margin. No gains, or a NaN total, never admit.
bool expert_gains_admit(std::span<const double> gains, double se_multiplier, double fixed_margin);

// The most a leaf's expert gains on the calibration rows by chance: the best trimmed gain of
// up to 8 shadow experts refitted on cyclically shifted codes (`expert_shadow_trials` of them,
// 0 when that is 0 or either row list has fewer than 2 rows).
struct ShadowLeaf {
    uint32_t leaf = 0;
    std::span<const uint32_t> fit_rows;
    std::span<const uint32_t> calibration_rows;
    std::span<const ExpertCandidate> features;  // the chosen ones, in order
    double value = 0.0;                         // the leaf's current value
    double plain_step = 0.0;
};
struct ExpertRows {
    const BinnedData& binned;
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const double> margins;
    std::span<const double> labels;
    double gain_unit = 1.0;  // what one nat is worth in the units of the row loss
};
double expert_shadow_gain(const OrnavexModel& model, const ExpertRows& rows, const ShadowLeaf& leaf);

// Replaces the constant of every leaf with enough fit and calibration rows by its linear
// expert where the expert is admitted (see the header comment). `margins` are the training
// margins before the tree, `fit_rows` the rows it was grown on. The margin's fixed parts
// (`expert_param_penalty`, `expert_epsilon`) and the step's ridge are nats, taken in the
// loss's units by the fit rows' gain_unit, so that regression does not depend on its label
// units. Without any admitted leaf the tree is left exactly as it was; otherwise its values
// and ramp terms (ramp_k = clamp(`expert_max_terms`, 1, 4)) are replaced. A slot reads a missing
// value at the hessian-weighted mean code of its leaf's fit rows where no fit row of weight
// missed the feature, else at code 0, as the expert was fitted; `ramp_missing_codes` holds them
// when one is not 0. A row or feature outside the inputs is an internal failure.
void admit_expert_leaves(const OrnavexModel& model, DecisionTree& tree, const BinnedData& binned,
                         std::span<const double> gradients, std::span<const double> hessians,
                         std::span<const double> margins, std::span<const double> labels,
                         std::span<const uint32_t> fit_rows, std::span<const uint32_t> calibration_rows);

}  // namespace ornavex
