// What the single-output loop does to a round's gradients and hessians before growing trees:
// sample weights, momentum and clipping on the buffers themselves; then the Adam scaling,
// residual focus and the split criterion, which decide what the split search sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"

namespace ornavex {

// g_i and h_i times max(w_i, 0), a non-finite weight counting as 0. Weights shorter than the
// gradients are an internal failure.
void apply_sample_weights(std::span<double> gradients, std::span<double> hessians,
                          std::span<const double> weights);

// Buffers carried from round to round: previous gradients and hessians (`grad_momentum` > 0)
// and the running second moment (`adam_beta2` > 0); empty when their setting is off. The Adam
// scaling also keeps each row's factor of the round, empty when the round's gradients carry none.
struct GradientHistory {
    std::vector<double> prev_gradients;
    std::vector<double> prev_hessians;
    std::vector<double> second_moment;
    std::vector<double> adam_factors;
};

GradientHistory new_gradient_history(const OrnavexModel& model, std::size_t n_rows);

// In order: sample weights; momentum g = (1 - m) g + m g_prev (from the second round on, then
// g_prev := g, likewise for h); the Adam factors sqrt(max(mean v, eps^2)) / (sqrt(v_i) + eps)
// with v_i = b2 v_i + (1 - b2) g_i^2, kept in the history. The factors weigh most the rows whose
// gradients have shrunk most: they reweight what the split search reads (split_targets), never
// the gradients leaf values, tables and leaf models are fitted to, which would otherwise settle
// where the weighted gradients cancel, away from the loss's optimum, and drift on as the second
// moments grow.
void adjust_round_gradients(const OrnavexModel& model, GradientHistory& history, std::size_t round,
                            std::optional<std::span<const double>> weights, std::span<double> gradients,
                            std::span<double> hessians);

// The round's gradients and hessians were taken afresh after the Adam scaling (a DART drop): the
// split search reads them without factors.
void forget_adam_factors(GradientHistory& history);

// Clipping of g to [-grad_clip, grad_clip] when `grad_clip` > 0 and not switched off
// (grad_clip_switch_off); NaN stays NaN. It follows the orthogonalisation, which sits between
// the adjustments above and this.
void clip_round_gradients(const OrnavexModel& model, std::span<double> gradients);

// What the split search of a round's trees runs on, as two flags.
struct SplitFlags {
    bool focus_active = false;         // residual focus works on copies for the split search
    bool criterion_transform = false;  // `split_criterion` other than "newton" under "depthwise"
    bool adam_reweight = false;        // the split search reads the rows times their Adam factors
    bool centred_steps = false;        // "rank" and "sign" read the rows' own steps (a constrained fit)
};

// Residual focus: on copies (flag set) for the modes "split", "structure", "split_only" and
// "structure_only" with alpha > 0 on "binary" or "regression"; otherwise in place on the
// buffers. Also decides the criterion flag, the Adam flag from the history's factors, and
// whether "rank" and "sign" read the rows' centred steps: under a monotone sign (`monotone`).
SplitFlags focus_round_gradients(const OrnavexModel& model, const GradientHistory& history,
                                 std::span<double> gradients, std::span<double> hessians,
                                 std::span<const int8_t> monotone = {});

// The split gradients and hessians of one tree when they are not the round's own buffers.
struct SplitTargets {
    bool own = false;
    std::vector<double> gradients;
    std::vector<double> hessians;
};

// From the buffers as they stand: copies times the rows' Adam factors with the Adam flag, focused
// when focus is active, then, with the criterion flag, centred labels with unit hessians for
// "auc" on "binary" or the `transform_targets` result of the criterion text when there is one,
// of the gradients, or with the centred-steps flag of each row's own Newton step g / h less the
// rows' step G / H.
// Rows of sample weight 0 take target and hessian 0 under every criterion, and the mean and the
// ranks are those of the other rows.
SplitTargets split_targets(const OrnavexModel& model, SplitFlags flags, const GradientHistory& history,
                           std::span<const double> labels, std::optional<std::span<const double>> weights,
                           std::span<const double> gradients, std::span<const double> hessians);

// The vector a grower searches on: the tree's own copy when it has one, else the round's.
inline std::span<const double> split_gradients(const SplitTargets& s, std::span<const double> round) {
    return s.own ? std::span<const double>(s.gradients) : round;
}
inline std::span<const double> split_hessians(const SplitTargets& s, std::span<const double> round) {
    return s.own ? std::span<const double>(s.hessians) : round;
}

}  // namespace ornavex
