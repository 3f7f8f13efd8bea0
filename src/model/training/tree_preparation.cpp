#include "model/training/tree_preparation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/internals/leaf_refit.h"
#include "model/training/goss_sampling.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/training/round_schedules.h"
#include "tree/monotone_bounds.h"
#include "tree/binning/binned_columns.h"

namespace ornavex {

namespace {

constexpr std::size_t kAutoAuditMinRows = 256;
constexpr std::size_t kAuditMinRows = 32;
constexpr std::size_t kAuditKeepRows = 8;
constexpr uint64_t kCalibrationTreeStride = 0xBF58476D1CE4E5B9ULL;
constexpr uint64_t kCalibrationRoundStride = 0x9E3779B97F4A7C15ULL;

// Fraction chosen from the categorical features' level counts, 0 when they carry too little.
double automatic_audit_fraction(const BinnedData& b, std::size_t n_sample) {
    const std::size_t n_features = b.n_features;
    std::size_t count = 0;
    double sum_levels = 0.0;
    double max_levels = 0.0;
    for (std::size_t f = 0; f < n_features && f < b.is_categorical.size(); ++f) {
        const std::size_t levels = f < b.bin_edges.size() ? b.bin_edges[f].size() : 0;
        if (!b.is_categorical[f] || levels == 0) continue;
        ++count;
        sum_levels += static_cast<double>(std::min<std::size_t>(levels, 1024));
        max_levels = std::max(max_levels, static_cast<double>(levels) + 1.0);
    }
    if (count == 0 || sum_levels < 64.0 || (n_features < 8 && count < 2)) return 0.0;
    const double n = static_cast<double>(n_sample);
    const double detail = std::log(1.0 + sum_levels) / std::max(std::log(1.0 + n), 1e-12);
    double s = (sat_sub_u64(n_features, count) >= 4 ? 0.18 : 0.0) + 0.52 * std::min(1.2, std::max(0.0, detail)) +
               0.28 * std::min(1.0, std::sqrt(max_levels / n)) + (count >= 2 ? 0.12 : 0.0);
    s = std::min(1.0, std::max(0.0, s));
    if (s >= 0.68) return 0.3;
    if (s >= 0.56) return 0.22;
    return 0.0;
}

// Shuffles the sample and holds out its last a rows as audit rows.
void split_for_audit(TreeSample& s, double fraction, Rng& rng) {
    RowList shuffled = s.sample;
    rng.shuffle(shuffled);
    const std::size_t n = shuffled.size();
    std::size_t a = saturating_f64_to_usize(std::round(static_cast<double>(n) * std::min(0.5, std::max(0.1, fraction))));
    a = a < kAuditKeepRows ? kAuditKeepRows : std::min(a, n - kAuditKeepRows);
    s.rows.assign(shuffled.begin(), shuffled.end() - static_cast<std::ptrdiff_t>(a));
    s.estimation.assign(shuffled.end() - static_cast<std::ptrdiff_t>(a), shuffled.end());
    s.split_audit = true;
}

// The GOSS sample, the tree's list of the round's subsets, or a plain draw.
RowList draw_tree_rows(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, std::size_t t) {
    if (v.goss) return goss_sample(m, fit.rng, v.round, v.n_rounds, fit.gradients, fit.hessians, fit.sample_pool);
    if (t < v.subsets.size()) return v.subsets[t];
    return sample_rows(m.use_bootstrap, fit.rng, fit.sample_pool, m.subsample_rate);
}

// Shuffles the sample and holds out its last round(n x fraction) rows for estimation.
void hold_out_shuffled(TreeSample& s, double fraction, Rng& rng) {
    RowList shuffled = s.sample;
    if (shuffled.size() >= 2) rng.shuffle(shuffled);
    const std::size_t n = shuffled.size();
    const std::size_t e = std::min(n, saturating_f64_to_usize(std::round(static_cast<double>(n) * fraction)));
    s.rows.assign(shuffled.begin(), shuffled.end() - static_cast<std::ptrdiff_t>(e));
    s.estimation.assign(shuffled.end() - static_cast<std::ptrdiff_t>(e), shuffled.end());
}

// Honest trees choose their structure on some rows and their values on others: a shuffled share
// of the sample, or, when subsampling leaves rows out, the out-of-bag rows of the pool in
// increasing order.
void split_for_honesty(const OrnavexModel& m, TreeSample& s, Rng& rng, std::span<const uint32_t> pool,
                       std::size_t n_rows) {
    const double hf = m.honest_fraction;
    if (hf > 0.0 || !(m.subsample_rate < 1.0)) {
        hold_out_shuffled(s, hf > 0.0 ? std::min(0.9, std::max(0.1, hf)) : 0.1, rng);
        return;
    }
    s.rows = s.sample;
    s.in_bag = row_bitset(s.sample, n_rows);
    s.honest_out_of_bag = true;
    s.estimation = rows_outside_bag(pool, s.in_bag);
}

// Per listed row (a repeat counts again) g and h times max(T x Exp(1), 0.001); nothing restores
// them, so later trees of the round and this tree's leaf re-estimation see the weighted values.
void apply_bagging_weights(double temperature, Rng& rng, std::span<const uint32_t> rows, std::span<double> g,
                           std::span<double> h) {
    for (uint32_t row : rows) {
        const double u = rng.next_f64();
        const double w = std::max(temperature * -std::log(std::max(u, 1e-300)), 0.001);
        g[row] *= w;
        h[row] *= w;
    }
}

// Expert leaves are judged on held-out rows only where no row weighting reshapes the sample.
bool splits_for_calibration(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v) {
    return expert_leaves_enabled(m, fit.binned.is_categorical) && !bagging_weights_on(m) && !v.goss;
}

// One sample row in four, chosen by a hash of the seed, round, tree and row, is held out as a
// calibration row; the split stands only when both parts are large enough.
void split_for_calibration(const OrnavexModel& m, TreeSample& s, std::size_t round, std::size_t tree) {
    const uint64_t h = m.seed + tree * kCalibrationTreeStride + round * kCalibrationRoundStride;
    RowList fit_rows;
    RowList calibration;
    for (const uint32_t x : s.sample) ((mix_bits(h + x) & 3) == 0 ? calibration : fit_rows).push_back(x);
    if (fit_rows.size() >= m.expert_min_leaf && calibration.size() >= m.expert_min_cal) {
        s.rows = std::move(fit_rows);
        s.calibration = std::move(calibration);
    } else {
        s.rows = s.sample;
    }
}

// Only plain depth-wise trees hold rows out for the audit.
bool audit_capable(const TreeSettings& t) { return t.policy == GrowthPolicy::Depthwise && !t.extra_trees; }

// `max_leaves`, or 2^max_depth when it is 0 (saturating, so any depth is safe).
uint64_t leaf_budget(const OrnavexModel& m) {
    if (m.max_leaves != 0) return m.max_leaves;
    return sat_shl_u64(1, static_cast<unsigned>(std::min<uint64_t>(m.max_depth, 64)));
}

}  // namespace

AuditPlan split_audit_plan(const OrnavexModel& m, const TreeSettings& t, const BinnedData& binned,
                           std::size_t n_sample) {
    if (m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0) {
        return {m.split_audit_fraction, m.complement_debias_mode};
    }
    const bool eligible = audit_capable(t) && !m.honest && n_sample >= kAutoAuditMinRows;
    const double fraction = eligible ? automatic_audit_fraction(binned, n_sample) : 0.0;
    const uint8_t honest_mode = complement_debias_switch_off(m) ? 0 : m.complement_debias_mode;
    const uint8_t mode = m.honest ? honest_mode : (fraction > 0.0 ? 2 : 0);
    return {fraction, mode};
}

double new_tree_scale(const OrnavexModel& m, const RoundValues& v) {
    double k = v.n_trees >= 2 ? 1.0 / static_cast<double>(v.n_trees) : 1.0;
    if (v.n_rounds != 1 && m.lr_decay < 1.0) k *= lr_decay_factor(m, v.round, v.n_rounds);
    if (v.step_multiplier < 1.0) k *= v.step_multiplier;
    return k;
}

namespace {

// The step limit in the units of the values a grower searches (a new tree's Newton values, which
// its scale carries into the limit's), for the grower to tell the signed splits whose children's
// values the clamp after growth will cut back (see TreeSettings::step_limit).
ValueBounds constrained_step_bounds(const OrnavexModel& m, const RoundValues& v) {
    if (!(m.max_delta_step > 0.0) || !any_monotone_sign(m.monotone_constraints)) return {};
    const double limit = m.max_delta_step / new_tree_scale(m, v);
    return {-limit, limit};
}

}  // namespace

OverlapCut overlap_cut(const OrnavexModel& m, SplitFlags flags) {
    const bool repeats_structure = flags.criterion_transform || flags.focus_active;
    return m.max_delta_step > 0.0 && !repeats_structure ? OverlapCut::NearestZero : OverlapCut::ChildrenMidpoint;
}

TreeSettings tree_settings(const OrnavexModel& m, const RoundValues& v) {
    return {.policy = growth_policy_of(m),
            .lambda_reg = v.lambda,
            .max_depth = v.depth,
            .max_leaves = leaf_budget(m),
            .extra_trees = m.extra_trees,
            .l1_reg = m.l1_reg,
            .gamma = m.gamma,
            .min_child_weight = m.min_child_weight,
            .colsample_bylevel = level_sampling_switch_off(m) ? 1.0 : m.colsample_bylevel,
            .random_strength = m.random_strength,
            .cat_smooth = m.cat_smooth,
            .cat_lookup_smooth = m.cat_lookup_smooth,
            .expert_leaves = m.adaptive_leaf_experts,
            .gain_penalty = m.gain_penalty,
            .lookahead_alpha = m.lookahead_alpha,
            .leaf_statistics = m.adaptive_leaf_experts || m.leaf_linear || m.cat_lookup_smooth > 0.0,
            .sparse_oblique_splits = m.sparse_oblique_splits,
            .interval_splits = m.interval_splits,
            .leaf_var_shrink = m.leaf_var_shrink,
            .jit = {.top_k = m.jit_catpair_top_k,
                    .k_buckets = m.jit_catpair_k_buckets,
                    .min_node_rows = m.jit_catpair_min_node_rows,
                    .max_node_depth = m.jit_catpair_max_node_depth,
                    .gain_margin = m.jit_catpair_gain_margin,
                    .enabled = m.jit_catpair_enabled && !cat_pair_switch_off(m)},
            .feature_gain_prior = m.feature_gain_prior,
            .thermal = m.thermal,
            .thermal_n_exp = m.thermal_n_exp,
            .thermal_depth_gamma = m.thermal_depth_gamma,
            .step_limit = constrained_step_bounds(m, v)};
}

TreeSettings main_effect_settings(TreeSettings t, uint64_t main_effect_depth, bool switches_off) {
    t.policy = GrowthPolicy::Depthwise;
    t.max_depth = std::max<uint64_t>(1, std::min(main_effect_depth, t.max_depth));
    t.extra_trees = false;
    if (switches_off) {
        t.sparse_oblique_splits = false;
        t.jit.enabled = false;
    }
    return t;
}

bool lookups_after_growth(const OrnavexModel& m, SplitFlags flags) {
    return (flags.criterion_transform || flags.focus_active || m.adam_beta2 > 0.0) && m.cat_lookup_smooth > 0.0 &&
           !m.adaptive_leaf_experts && !m.honest;
}

SplitFlags tree_split_flags(SplitFlags round, GrowthPolicy policy) {
    round.criterion_transform = round.criterion_transform && policy == GrowthPolicy::Depthwise;
    return round;
}

void split_tree_rows(const OrnavexModel& m, const BinnedData& binned, TreeSample& s, Rng& rng,
                     std::span<const uint32_t> pool, std::size_t n_rows, std::optional<CalibrationKey> calibration) {
    const AuditPlan plan = split_audit_plan(m, s.settings, binned, s.sample.size());
    s.debias_mode = plan.debias_mode;
    const bool audit = plan.fraction > 0.0 && plan.debias_mode != 0 && audit_capable(s.settings) &&
                       s.sample.size() >= kAuditMinRows;
    if (m.honest) {
        split_for_honesty(m, s, rng, pool, n_rows);
    } else if (audit) {
        split_for_audit(s, plan.fraction, rng);
    } else if (calibration) {
        split_for_calibration(m, s, calibration->round, calibration->tree);
    } else {
        s.rows = s.sample;
    }
}

std::optional<TreeSample> prepare_tree(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v,
                                       FeatureRoundState& features, std::size_t t) {
    TreeSample s;
    s.settings = tree_settings(m, v);
    if (fit.self_score_column) store_quantile_column(fit.binned, fit.self_score_column, fit.margins, fit.bin_budget);
    s.sample = draw_tree_rows(m, fit, v, t);
    const GainInputs now{fit.binned, fit.gradients, fit.hessians, v.lambda};
    std::optional<TreeFeatures> chosen = schedule_tree_features(m, features, now, v.features, fit.rng, t);
    if (!chosen) return std::nullopt;
    if (chosen->main_effect) s.settings = main_effect_settings(s.settings, m.main_effect_depth, true);
    s.mask = std::move(chosen->mask);
    s.forced_root = chosen->forced_root;
    s.flags = tree_split_flags(v.flags, s.settings.policy);
    if (lookups_after_growth(m, s.flags)) s.settings.cat_lookup_smooth = 0.0;
    if (fit.ordered) s.in_bag = row_bitset(s.sample, fit.n_rows);
    const std::optional<CalibrationKey> calibration =
        splits_for_calibration(m, fit, v) ? std::optional(CalibrationKey{v.round, t}) : std::nullopt;
    split_tree_rows(m, fit.binned, s, fit.rng, fit.sample_pool, fit.n_rows, calibration);
    if (bagging_weights_on(m)) apply_bagging_weights(m.bagging_temperature, fit.rng, s.rows, fit.gradients, fit.hessians);
    s.split = split_targets(m, s.flags, fit.history, fit.y, fit.weights, fit.gradients, fit.hessians);
    s.seed = fit.rng.next_u64();
    return s;
}

}  // namespace ornavex
