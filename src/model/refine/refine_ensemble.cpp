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
#include "model/refine/refine_leaves.h"
#include "model/refine/refine_terms.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kChunkRows = 1024;
constexpr uint64_t kMaskStreamOffset = 999;

// Fixed row chunks: 1024 rows from 4096 rows on, else one chunk in row order.
std::size_t chunk_rows(std::size_t n) { return n < kParallelRows ? std::max<std::size_t>(n, 1) : kChunkRows; }

void for_rows(std::size_t n, const auto& fn) {
    parallel_chunks(n, chunk_rows(n), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) fn(r);
        return uint8_t{0};
    });
}

struct StepSums {
    double s1 = 0.0;
    double s2 = 0.0;
};

// Chunk sums combined pairwise, left before right.
StepSums combine_pairwise(std::vector<StepSums> parts) {
    if (parts.empty()) return {};
    while (parts.size() > 1) {
        std::vector<StepSums> next{};
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            next.push_back({parts[i].s1 + parts[i + 1].s1, parts[i].s2 + parts[i + 1].s2});
        }
        if (parts.size() % 2 == 1) next.push_back(parts.back());
        parts = std::move(next);
    }
    return parts[0];
}

StepSums sum_rows(std::size_t n, const std::vector<uint8_t>& used, const auto& term) {
    return combine_pairwise(parallel_chunks(n, chunk_rows(n), [&](std::size_t begin, std::size_t end) {
        StepSums s;
        for (std::size_t r = begin; r < end; ++r) {
            if (!used[r]) continue;
            const StepSums t = term(r);
            s.s1 += t.s1;
            s.s2 += t.s2;
        }
        return s;
    }));
}

struct RefineState {
    const BinnedData& binned;
    std::span<const double> y;
    RefineTerms terms;
    PassLoss loss;
    std::vector<double> margins{};
    std::vector<std::vector<uint32_t>> cached_leaves{};
    std::vector<uint8_t> mask{};
    bool mask_active = false;
};

void draw_mask(RefineState& s, Rng& rng) {
    for (std::size_t r = 0; r < s.mask.size(); ++r) s.mask[r] = rng.next_f64() < 0.8 ? 1 : 0;
}

double squared_step(const StepSums& s) {
    const double a = -s.s1 / s.s2;
    if (!(s.s2 > 1e-30) || !std::isfinite(a)) return 1.0;
    return std::min(2.0, std::max(0.0, a));
}

// The step a in [0, 2] along d (in margin units) from the margins `base`.
double newton_step(const RefineState& s, const std::vector<uint8_t>& used, std::span<const double> base,
                   std::span<const double> d) {
    const std::size_t n = base.size();
    if (s.loss == PassLoss::Squared) {
        const StepSums sums = sum_rows(n, used, [&](std::size_t r) {
            return StepSums{(base[r] - s.y[r]) * d[r], d[r] * d[r]};
        });
        return squared_step(sums);
    }
    double a = 1.0;
    for (int iteration = 0; iteration < 5; ++iteration) {
        const StepSums sums = sum_rows(n, used, [&](std::size_t r) {
            const LinkPoint at = link_point(s.loss, base[r] + a * d[r]);
            return StepSums{d[r] * (at.mean - s.y[r]), at.curvature * d[r] * d[r]};
        });
        if (std::abs(sums.s2) < 1e-30) break;
        const double next = a - sums.s1 / sums.s2;
        if (!std::isfinite(next)) break;
        a = std::min(2.0, std::max(0.0, next));
    }
    return a;
}

// Refits tree t against the rest of the ensemble: the leaf fits are Newton values in margin
// units, so the tree stores them divided by its scale and adds them back at the step a. The
// tree keeps its old values unless the refit lowers the loss of its used rows without raising
// that of all rows.
void refine_tree(RefineState& s, OrnavexModel& m, std::size_t t) {
    DecisionTree& tree = m.trees[t];
    const std::size_t n = s.margins.size();
    const double scale = pass_tree_scale(m, t);
    if (!(scale > 0.0)) return;
    std::vector<uint32_t> routed{};
    if (s.cached_leaves.empty()) routed = route_rows(tree, s.binned);
    const std::span<const uint32_t> leaves = s.cached_leaves.empty() ? routed : s.cached_leaves[t];
    const std::span<const uint64_t> bits = tree_sample_bits(m, t);
    std::vector<uint8_t> used(n);
    for (std::size_t r = 0; r < n; ++r) used[r] = !row_in_sample(bits, r) && (!s.mask_active || s.mask[r]);
    const LeafGroups groups = group_leaves(tree, leaves, used);

    // The parts of the tree the pass keeps: its output with every refitted leaf part at 0.
    DecisionTree kept = tree;
    std::vector<LeafRefit> fits(groups.fate.size(), zero_refit(s.terms));
    write_leaves(kept, s.terms, groups, fits, 0.0);
    std::vector<double> old_out(n), kept_out(n), base(n), g(n), h(n);
    for_rows(n, [&](std::size_t r) {
        old_out[r] = output_of_leaf_binned(tree, leaves[r], s.binned, r);
        s.margins[r] -= scale * old_out[r];
        kept_out[r] = output_of_leaf_binned(kept, leaves[r], s.binned, r);
        base[r] = s.margins[r] + scale * kept_out[r];
        const LinkPoint at = link_point(s.loss, base[r]);
        g[r] = at.mean - s.y[r];
        h[r] = at.curvature;
    });
    for (std::size_t node = 0; node < groups.fate.size(); ++node) {
        if (groups.fate[node] != LeafFate::Refit) continue;
        fits[node] = fit_refine_leaf(s.terms, tree, s.binned, static_cast<uint32_t>(node), groups.row_count[node],
                                     groups.used_rows[node], g, h);
    }
    DecisionTree unit = kept;
    write_leaves(unit, s.terms, groups, fits, 1.0 / scale);
    std::vector<double> d(n);
    for_rows(n, [&](std::size_t r) {
        d[r] = scale * (output_of_leaf_binned(unit, leaves[r], s.binned, r) - kept_out[r]);
    });
    const double a = newton_step(s, used, base, d);
    DecisionTree refit = std::move(kept);
    write_leaves(refit, s.terms, groups, fits, a / scale);
    std::vector<double> new_out(n), before(n), after(n);
    for_rows(n, [&](std::size_t r) {
        new_out[r] = output_of_leaf_binned(refit, leaves[r], s.binned, r);
        before[r] = row_loss(s.loss, s.margins[r] + scale * old_out[r], s.y[r]);
        after[r] = row_loss(s.loss, s.margins[r] + scale * new_out[r], s.y[r]);
    });
    const bool better = change_improves(sum_loss_change(before, after, used));
    if (better) tree = std::move(refit);
    const std::vector<double>& out = better ? new_out : old_out;
    for_rows(n, [&](std::size_t r) { s.margins[r] += scale * out[r]; });
}

}  // namespace

double ensemble_training_loss(const OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                              std::span<const double> start) {
    const std::vector<double> margins = ensemble_margins(m, binned, start);
    const PassLoss loss = pass_loss(m);
    std::vector<double> losses(margins.size());
    for_rows(margins.size(), [&](std::size_t r) { losses[r] = row_loss(loss, margins[r], labels[r]); });
    return sum_loss_change(losses, losses, {}).all_before;
}

void refine_ensemble(OrnavexModel& m, const BinnedData& binned, std::span<const double> labels,
                     std::span<const double> start, std::size_t passes, std::size_t leaf_cache_bytes) {
    const std::size_t n = start.size();
    internal_check(labels.size() == n && binned.n_rows == n, "labels do not match the training rows");
    check_sample_bitsets(m, n);
    if (passes == 0 || m.trees.empty()) return;
    RefineState s{.binned = binned, .y = labels, .terms = refine_terms(m, binned), .loss = pass_loss(m)};
    lay_out_refine_slots(m.trees, s.terms);
    keep_scaled_codes(s.terms, binned);
    s.cached_leaves = cache_leaf_ids(m.trees, binned, leaf_cache_bytes);
    s.margins = ensemble_margins(m, binned, start);
    s.mask_active = passes >= 2 && n >= 101;
    s.mask.assign(n, 1);
    Rng rng(m.seed + kMaskStreamOffset);
    for (std::size_t pass = 0; pass < passes; ++pass) {
        if (s.mask_active) draw_mask(s, rng);
        for (std::size_t t = 0; t < m.trees.size(); ++t) refine_tree(s, m, t);
    }
}

}  // namespace ornavex
