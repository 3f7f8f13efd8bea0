/*
 * Refits the leaves of a grown ensemble one tree at a time, against margins that include every
 * tree. refine_ensemble fills one RefineState, and run_passes then reaches refine_tree through
 * pass_over_trees. A kept refit replaces the tree and the margins together, so the next tree is
 * fitted to the corrected ensemble. The margins have to match the trees throughout, because the
 * gradients, the accept test and the loss between passes all read them without a rebuild.
 */
#include "model/refine/refine_ensemble.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/pass_loss.h"
#include "model/refine/pass_runs.h"
#include "model/refine/refine_leaves.h"
#include "model/refine/refine_terms.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

constexpr uint64_t kMaskStreamOffset = 999;

struct RefineState {
    const BinnedData& binned;
    std::span<const double> y;
    RefineTerms terms;
    FitLoss loss;
    double max_delta_step = 0.0;
    std::span<const double> round_shares{};
    std::vector<double> margins{};
    // Indexed by tree, then row. add_to_leaves writes values, slopes and missing codes but no
    // splits, so ids found once serve every pass. Empty means refine_tree routes the rows itself.
    std::vector<std::vector<uint32_t>> cached_leaves{};
    std::vector<uint8_t> mask{};
    bool mask_active = false;
};

void draw_mask(RefineState& s, Rng& rng) {
    for (std::size_t r = 0; r < s.mask.size(); ++r) s.mask[r] = rng.next_f64() < 0.8 ? 1 : 0;
}

// Corrects tree t by one tree's step at the ensemble's margins: every refitted leaf adds its
// Newton correction (value and refitted slopes, fitted on the used rows) at the tree's share of
// its round times a step a in [0, 1], the tree's values kept within `max_delta_step` and the
// Newton-decrement cap as a new tree's are. The tree keeps its old values unless the correction
// lowers the loss of its used rows without raising that of all rows. Returns whether it kept the
// correction.
bool refine_tree(RefineState& s, OrnavexModel& m, std::size_t t) {
    DecisionTree& tree = m.trees[t];
    const std::size_t n = s.margins.size();
    const double scale = pass_tree_scale(m, t);
    // The negated test also turns away a NaN scale, which `scale <= 0.0` would let through.
    if (!(scale > 0.0)) return false;
    std::vector<uint32_t> routed{};
    if (s.cached_leaves.empty()) routed = route_rows(tree, s.binned);
    const std::span<const uint32_t> leaves = s.cached_leaves.empty() ? routed : s.cached_leaves[t];
    const std::span<const uint64_t> bits = tree_sample_bits(m, t);
    std::vector<uint8_t> used(n);
    // A tree without a recorded sample has empty bits, so each of its rows counts as unseen and
    // only the mask can leave it out.
    for (std::size_t r = 0; r < n; ++r) used[r] = !row_in_sample(bits, r) && (!s.mask_active || s.mask[r]);
    const RefineLeafGroups groups = group_leaves(tree, leaves, used);

    std::vector<double> g(n), h(n);
    // The margins still contain tree t, so what is fitted below is a correction to add to its
    // leaves, not a replacement for them.
    row_slopes(s.loss, s.y, s.margins, g, h);
    // A row's hessian is above 0 exactly where its weight is.
    const std::vector<uint8_t> missed = missed_slots(s.terms, tree, s.binned, leaves, h);
    std::vector<LeafRefit> fits(groups.fate.size(), zero_refit(s.terms));
    for (std::size_t node = 0; node < groups.fate.size(); ++node) {
        if (groups.fate[node] != LeafFate::Refit) continue;
        fits[node] = fit_refine_leaf(s.terms, tree, s.binned, static_cast<uint32_t>(node), groups.row_count[node],
                                     groups.used_rows[node], g, h, leaf_slot_flags(missed, node, s.terms.k));
    }
    const double share = round_share_of(s.round_shares, t);
    // A trial at the full step. Its output less the old one, taken after the clamp and the cap, is
    // the direction d along which the step a is chosen.
    DecisionTree unit = tree;
    add_to_leaves(unit, s.binned, s.terms, groups, fits, share, s.max_delta_step);
    cap_newton_decrement(unit, m.lambda_reg, m.newton_decrement_cap);
    std::vector<double> old_out(n), d(n);
    for_each_row(n, [&](std::size_t r) {
        old_out[r] = output_of_leaf_binned(tree, leaves[r], s.binned, r);
        d[r] = scale * (output_of_leaf_binned(unit, leaves[r], s.binned, r) - old_out[r]);
    });
    const double a = loss_step_along(s.loss, s.y, used, s.margins, d);
    // Built again from the old tree rather than by shrinking `unit`, since the clamp and the cap
    // need not scale with a. With a share of 0.5 and a = 0.4, a refitted leaf adds 0.2 of its
    // correction before they apply.
    DecisionTree refit = tree;
    add_to_leaves(refit, s.binned, s.terms, groups, fits, a * share, s.max_delta_step);
    cap_newton_decrement(refit, m.lambda_reg, m.newton_decrement_cap);
    std::vector<double> after(n);
    for_each_row(n, [&](std::size_t r) {
        // Taken from the refitted tree itself, not as margin + a * d, so the accept test and the
        // stored margins see what the clamp and the cap left.
        after[r] = s.margins[r] + scale * (output_of_leaf_binned(refit, leaves[r], s.binned, r) - old_out[r]);
    });
    // Neither the model nor the state has been changed up to here, so a rejected refit needs no
    // undoing.
    if (!change_improves(margins_loss_change(s.loss, s.y, s.margins, after, used))) return false;
    tree = std::move(refit);
    s.margins = std::move(after);
    return true;
}

}  // namespace

double ensemble_training_loss(const OrnavexModel& m, const FitLoss& loss, const BinnedData& binned,
                              std::span<const double> labels, std::span<const double> start) {
    return total_loss(loss, labels, ensemble_margins(m, binned, start));
}

FitLoss ensemble_fit_loss(const OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                          std::optional<std::span<const double>> weights, std::span<const double> start) {
    return fit_loss(m, labels, weights, ensemble_margins(m, binned, start));
}

bool refine_ensemble(OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                     std::optional<std::span<const double>> weights, std::span<const double> start,
                     std::size_t passes, std::span<const double> round_shares, std::size_t leaf_cache_bytes,
                     LinearTerms linear) {
    const std::size_t n = start.size();
    // The checks come before the early return, so mismatched inputs fail even when no pass is
    // asked for.
    internal_check(labels.size() == n && binned.n_rows == n, "labels do not match the training rows");
    check_sample_bitsets(m, n);
    if (passes == 0 || m.trees.empty()) return false;
    RefineState s{.binned = binned, .y = labels, .terms = refine_terms(m, binned, linear), .loss = {},
                  .max_delta_step = m.max_delta_step, .round_shares = round_shares};
    // This takes the model's own trees, so it precedes the leaf ids and margins that are read from
    // them.
    lay_out_refine_slots(m.trees, s.terms, binned, m.max_delta_step);
    keep_scaled_codes(s.terms, binned);
    s.cached_leaves = cache_leaf_ids(m.trees, binned, leaf_cache_bytes);
    s.margins = ensemble_margins(m, binned, start);
    // Set once, after the margins it is given, and kept for the whole run, so the losses before
    // and after a pass are measured by the same rule.
    s.loss = fit_loss(m, labels, weights, s.margins);
    s.mask_active = passes >= 2 && n >= 101;
    // All ones, which stands when the mask is inactive. draw_mask takes its length from here and
    // overwrites it at the start of each masked pass.
    s.mask.assign(n, 1);
    Rng rng(m.seed + kMaskStreamOffset);
    bool changed = false;
    run_passes(
        passes,
        [&] {
            // Drawn once per pass, so all trees of a pass share the same masked rows.
            if (s.mask_active) draw_mask(s, rng);
            const bool kept = pass_over_trees(m.trees.size(), [&](std::size_t t) { return refine_tree(s, m, t); });
            // Gathered over the passes: a run often ends on a pass that keeps nothing, whose
            // result alone would hide earlier changes.
            changed = changed || kept;
            return kept;
        },
        [&] { return reducible_loss(s.loss, labels, s.margins); });
    return changed;
}

}  // namespace ornavex
