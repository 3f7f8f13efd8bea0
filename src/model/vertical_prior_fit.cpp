/*
 * Fits an additive start for regression and binary trainings: a constant plus one step function
 * per usable numeric column. Columns are first cut into coarse quantile slots in parallel; backfit
 * then revises one feature at a time against the margins the other features leave. Margins and
 * effects are shared state that must move together: after each feature's turn a row's margin is
 * the start plus the effects of its slots, up to rounding. An update that does not pay for its
 * degrees of freedom leaves its feature at zero, and the model receives a prior only if some
 * effect survives.
 */
#include "model/vertical_prior_fit.h"

#include <algorithm>
#include <cmath>

#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "model/training_start.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

// The training rows with the weights the prior is fitted under.
struct Rows {
    std::span<const double> x;  // row-major, n_cols wide
    std::span<const double> y;
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    // A reference to the caller's optional, which must outlive this struct.
    const std::optional<std::vector<double>>& sample_weight;
};

// One feature taking part in the backfitting: its edges, current effects and every training
// row's slot (at most 64 edges, so 66 slots fit a byte).
struct PriorFeature {
    std::size_t column = 0;
    std::vector<double> edges;
    // One value per slot, two more than there are edges: the last is for non-finite values, the
    // one before it for finite values above the last edge.
    std::vector<double> effects;
    std::vector<uint8_t> slots;
};

struct PriorRowWeights {
    std::vector<double> weight;  // w_r, class weight included for a binary fit
    std::vector<double> target;  // the label, or 0/1 for a binary fit
};

bool applies(const OrnavexModel& model, const Rows& in) {
    if (in.n_cols == 0 || in.n_rows == 0 || !model.vertical_init) return false;
    // The prior knows no monotone directions.
    if (any_monotone_sign(model.monotone_constraints)) return false;
    if (!binary_or_regression(task_of(model))) return false;
    uint64_t cells = 0;
    // A product that wrapped around could pass the size test and let x[r * n_cols + f] read past
    // the end, so an overflow means the prior does not apply.
    return !__builtin_mul_overflow(in.n_rows, in.n_cols, &cells) && in.x.size() >= cells && in.y.size() == in.n_rows;
}

// Sample weights as the base score counts them, falling back to ones when none is positive.
std::vector<double> sample_weights(const Rows& in) {
    std::vector<double> w(in.n_rows, 1.0);
    if (!in.sample_weight) return w;
    double total = 0.0;
    for (uint64_t r = 0; r < in.n_rows; ++r) {
        w[r] = r < in.sample_weight->size() ? usable_sample_weight((*in.sample_weight)[r]) : 1.0;
        total += w[r];
    }
    if (!(total > 0.0)) std::fill(w.begin(), w.end(), 1.0);
    return w;
}

PriorRowWeights row_weights(const OrnavexModel& model, const Rows& in, bool binary) {
    PriorRowWeights rw{sample_weights(in), {in.y.begin(), in.y.begin() + static_cast<std::ptrdiff_t>(in.n_rows)}};
    if (!binary) return rw;
    const auto [c0, c1] = binary_class_weights(model);
    for (uint64_t r = 0; r < in.n_rows; ++r) {
        const bool positive = in.y[r] > 0.5;
        rw.target[r] = positive ? 1.0 : 0.0;
        // Class weights multiply the sample weights: a positive row of weight 2 under a class
        // weight of 3 counts 6.
        rw.weight[r] *= positive ? c1 : c0;
    }
    return rw;
}

bool is_categorical(const OrnavexModel& model, uint64_t n_cols, std::size_t f) {
    // The flags count only when there is exactly one per raw column; with any other length each
    // column is treated as numeric.
    return model.cat_features.size() == n_cols && model.cat_features[f];
}

// Strictly increasing quantile edges of the feature's finite values, or none when it has too
// few finite values or only one distinct value.
std::vector<double> coarse_edges(const Rows& in, std::size_t f, bool binary, double bin_cap) {
    std::vector<double> values;
    for (uint64_t r = 0; r < in.n_rows; ++r) {
        const double v = in.x[r * in.n_cols + f];
        if (std::isfinite(v)) values.push_back(v);
    }
    const std::size_t m = values.size();
    if (m < (binary ? 8u : 4u)) return {};
    std::sort(values.begin(), values.end());  // finite values only
    if (values.back() == values.front()) return {};
    // The bin count is the rounded square root of the number of finite values, at least 4 and at
    // most bin_cap, which is itself never below 4. For 100 values and a cap of 10 that is 10 bins,
    // and the first edge is the sorted value at index round(1 * 99 / 10) = 10.
    const double nb = std::min(std::max(std::round(std::sqrt(static_cast<double>(m))), 4.0), bin_cap);
    const auto n_bins = static_cast<std::size_t>(nb);
    std::vector<double> edges;
    for (std::size_t k = 1; k < n_bins; ++k) {
        const double at = std::round(static_cast<double>(k) * static_cast<double>(m - 1) / nb);
        const double candidate = values[std::min(saturating_f64_to_usize(at), m - 1)];
        // Repeated quantiles collapse into one edge. Eight zeros and a single 1 pick indices 2, 4
        // and 6, all zero, so one edge at 0 remains and the 1 falls in the slot above it.
        if (edges.empty() || candidate > edges.back()) edges.push_back(candidate);
    }
    return edges;
}

PriorFeature prior_feature(const Rows& in, std::size_t f, std::vector<double> edges) {
    PriorFeature feature{f, std::move(edges), {}, std::vector<uint8_t>(in.n_rows)};
    feature.effects.assign(feature.edges.size() + 2, 0.0);
    for (uint64_t r = 0; r < in.n_rows; ++r) {
        feature.slots[r] = static_cast<uint8_t>(prior_bin(feature.edges, in.x[r * in.n_cols + f]));
    }
    return feature;
}

// Regression update of one feature whose effect is already taken out of `margin`: the
// smoothed, centred per-slot mean residual, kept when it beats the fit-adjusted error.
std::optional<std::vector<double>> regression_update(const PriorFeature& f, const PriorRowWeights& rw,
                                                     std::span<const double> margin, double lambda) {
    const std::size_t slots = f.effects.size();
    std::vector<double> w(slots, 0.0), s(slots, 0.0);
    for (std::size_t r = 0; r < margin.size(); ++r) {
        w[f.slots[r]] += rw.weight[r];
        s[f.slots[r]] += rw.weight[r] * (rw.target[r] - margin[r]);
    }
    std::vector<double> e(slots);
    double total = 0.0, weighted = 0.0, dof = 0.0;
    for (std::size_t b = 0; b < slots; ++b) {
        // Lambda acts as extra weight with residual 0: a weight of 10 and a residual sum of 20
        // give 1 instead of 2 when lambda is 10. An empty slot gives 0, and since lambda is at
        // least 1 the division is always defined.
        e[b] = s[b] / (w[b] + lambda);
        total += w[b];
        weighted += w[b] * e[b];
        // A slot counts as less than one degree of freedom, the more it is shrunk the less: weight
        // 10 under lambda 10 counts 0.5.
        if (w[b] > 0.0) dof += w[b] / (lambda + w[b]);
    }
    if (total > 0.0) {
        // Taking out the weighted mean keeps the constant in the start rather than in the feature.
        // Slots without rows are shifted as well, so they can end up nonzero.
        const double centre = weighted / total;
        for (double& v : e) v -= centre;
    }
    double sse_old = 0.0, sse_new = 0.0;
    for (std::size_t r = 0; r < margin.size(); ++r) {
        const double res = rw.target[r] - margin[r];
        const double next = res - e[f.slots[r]];
        sse_old += rw.weight[r] * res * res;
        sse_new += rw.weight[r] * next * next;
    }
    // The new error is raised for the freedom spent, as in generalised cross-validation. With 5
    // degrees of freedom on a total weight of 50, c is 0.1 and the new error must be below 0.81 of
    // the old one. The cap of 0.95 keeps the divisor away from zero, and a NaN error fails the
    // comparison, which rejects the update.
    const double c = std::clamp(dof / std::max(total, 1.0), 0.0, 0.95);
    if (sse_old > sse_new / ((1.0 - c) * (1.0 - c))) return e;
    return std::nullopt;
}

// Per-row terms are pure, so they are computed in parallel; every sum of them runs on one
// thread in row order.
constexpr std::size_t kRowGrain = 8192;

template <class TermOf>
std::vector<double> row_terms(std::size_t n, TermOf term_of) {
    std::vector<double> terms(n);
    // Each index writes its own element only, so the result does not depend on how the rows are
    // shared among threads.
    parallel_for(n, kRowGrain, [&](std::size_t r) { terms[r] = term_of(r); });
    return terms;
}

// An empty `shift` prices the margins as they stand, so binary_update can compare before and after
// with the same formula. The clamp at 30 keeps exp(m) finite.
double logistic_loss(const PriorRowWeights& rw, std::span<const double> margin, std::span<const double> shift,
                     const std::vector<uint8_t>& slots) {
    const std::vector<double> terms = row_terms(margin.size(), [&](std::size_t r) {
        const double m = std::clamp(margin[r] + (shift.empty() ? 0.0 : shift[slots[r]]), -30.0, 30.0);
        return rw.weight[r] * (std::log1p(std::exp(m)) - m * rw.target[r]);
    });
    double loss = 0.0;
    for (double t : terms) loss += t;
    return loss;
}

// Binary update: one clamped, centred Newton step per slot on the log-odds, kept when it
// lowers the weighted log-loss by more than a margin for its degrees of freedom.
std::optional<std::vector<double>> binary_update(const PriorFeature& f, const PriorRowWeights& rw,
                                                 std::span<const double> margin, double lambda) {
    const std::size_t slots = f.effects.size();
    std::vector<double> g(slots, 0.0), h(slots, 0.0);
    const std::vector<double> probability = row_terms(
        margin.size(), [&](std::size_t r) { return 1.0 / (1.0 + std::exp(-std::clamp(margin[r], -30.0, 30.0))); });
    for (std::size_t r = 0; r < margin.size(); ++r) {
        const double p = probability[r];
        g[f.slots[r]] += (p - rw.target[r]) * rw.weight[r];
        // The floor keeps some curvature for rows whose probability is almost 0 or 1, where p * (1
        // - p) nearly vanishes.
        h[f.slots[r]] += std::max(p * (1.0 - p), 1e-6) * rw.weight[r];
    }
    std::vector<double> e(slots, 0.0);
    double total = 0.0, weighted = 0.0, dof = 0.0;
    for (std::size_t b = 0; b < slots; ++b) {
        // Slots with practically no curvature take no step of their own and join neither the
        // centring sums nor the degrees of freedom.
        if (!(h[b] > 1e-12)) continue;
        // Sixteen rows of weight 1 at margin 0, 14 of them positive, have g = -6 and h = 4, so
        // lambda 2 gives a step of 6 / 6 = 1. Centring comes after the clamp, so a final effect
        // can lie outside -2 to 2.
        e[b] = std::clamp(-g[b] / (lambda + h[b]), -2.0, 2.0);
        total += h[b];
        weighted += h[b] * e[b];
        dof += h[b] / (lambda + h[b]);
    }
    if (total > 0.0) {
        const double centre = weighted / total;
        for (double& v : e) v -= centre;
    }
    const double before = logistic_loss(rw, margin, {}, f.slots);
    const double after = logistic_loss(rw, margin, e, f.slots);
    // The loss has to fall by more than 0.02 per degree of freedom, and by more than 0.02 in any
    // case: with 5 degrees of freedom, by more than 0.1.
    if (before > after + 0.02 * std::max(dof, 1.0)) return e;
    return std::nullopt;
}

void backfit(std::vector<PriorFeature>& features, const PriorRowWeights& rw, std::vector<double>& margin, bool binary,
             double lambda, uint64_t cycles) {
    for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
        for (PriorFeature& f : features) {
            stop_if_interrupted();
            // The feature's own effect comes out first, so the update fits what the other features
            // leave and replaces the old effect instead of adding to it.
            for (std::size_t r = 0; r < margin.size(); ++r) margin[r] -= f.effects[f.slots[r]];
            std::optional<std::vector<double>> e =
                binary ? binary_update(f, rw, margin, lambda) : regression_update(f, rw, margin, lambda);
            if (!e) {
                // The margins have already lost the old effect, so zeroing it keeps the two in
                // step. A feature dropped in one cycle is tried again in the next.
                std::fill(f.effects.begin(), f.effects.end(), 0.0);
                continue;
            }
            f.effects = std::move(*e);
            for (std::size_t r = 0; r < margin.size(); ++r) margin[r] += f.effects[f.slots[r]];
        }
    }
}

bool has_effect(const std::vector<PriorFeature>& features) {
    for (const PriorFeature& f : features) {
        for (double e : f.effects) {
            if (std::fabs(e) > 1e-12) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::vector<double>> fit_vertical_prior(OrnavexModel& model, const TrainingRows& rows,
                                                      const std::optional<std::vector<double>>& sample_weight) {
    // Cleared before any check, so that each early return leaves the model with the empty prior.
    model.vertical_prior = VerticalPrior{};
    const Rows in{rows.raw_x, rows.y, rows.n_rows, rows.n_cols, sample_weight};
    if (!applies(model, in)) return std::nullopt;
    const bool binary = task_of(model) == Task::Binary;
    const PriorRowWeights rw = row_weights(model, in, binary);
    // Binary margins are log-odds, so they start from base_score, which must already be set for
    // this training; regression starts from the label mean.
    const double start = binary ? model.base_score : label_mean(in.y, in.n_rows, in.sample_weight);
    const double root_rows = std::sqrt(static_cast<double>(in.n_rows));
    // 100 rows allow 10 bins per feature, and from about 4,000 rows on the cap of 64 holds.
    const double bin_cap = std::clamp(std::round(root_rows), 4.0, 64.0);
    // Each feature's edges and row slots depend on that feature alone; sorting its values costs
    // about as much as reading the rows kSortedFeatureReads times.
    constexpr uint64_t kSortedFeatureReads = 32;
    const std::size_t batch = interrupt_batch(sat_mul_u64(in.n_rows, kSortedFeatureReads));
    std::vector<PriorFeature> candidates = interruptible_parallel_map(in.n_cols, batch, [&](std::size_t f) {
        if (is_categorical(model, in.n_cols, f)) return PriorFeature{};
        std::vector<double> edges = coarse_edges(in, f, binary, bin_cap);
        return edges.empty() ? PriorFeature{} : prior_feature(in, f, std::move(edges));
    });
    std::vector<PriorFeature> features;
    for (PriorFeature& f : candidates) {
        // Categorical columns and those without edges drop out here; `column` remembers where a
        // kept feature's results belong.
        if (!f.edges.empty()) features.push_back(std::move(f));
    }
    VerticalPrior prior{start, std::vector<std::vector<double>>(in.n_cols), {}};
    const double width = static_cast<double>(in.n_cols);
    // The shrinkage grows with the rows and the width. For 10,000 rows and 20 columns lambda is
    // 100 in a regression and 35 in a binary fit.
    const double lambda =
        binary ? std::max(0.35 * std::max(root_rows, width), 1.0) : std::max({root_rows, width, 1.0});
    std::vector<double> margin(in.n_rows, start);
    // A cycle setting of 0 still runs one cycle, and settings above 8 run 8.
    backfit(features, rw, margin, binary, lambda, std::clamp<uint64_t>(model.vertical_init_cycles, 1, 8));
    if (!has_effect(features)) return std::nullopt;
    // Columns without a step function keep a single zero, which vertical_prior_value skips because
    // it needs at least two effects.
    prior.effects.assign(in.n_cols, std::vector<double>{0.0});
    for (PriorFeature& f : features) {
        prior.edges[f.column] = std::move(f.edges);
        prior.effects[f.column] = std::move(f.effects);
    }
    model.vertical_prior = std::move(prior);
    return margin;
}

}  // namespace ornavex
