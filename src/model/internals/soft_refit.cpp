#include "model/internals/soft_refit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/internals/eval_loss.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/pass_loss.h"
#include "model/refine/pass_runs.h"
#include "model/refine/refine_leaves.h"
#include "model/row_kernels.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/soft_eval.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

constexpr std::size_t kRowGrain = 256;
// Rows routed per parallel task, and per group whose hits are held at once.
constexpr std::size_t kHitChunkRows = 2048;
constexpr std::size_t kHitGroupRows = 64 * kHitChunkRows;

struct SoftRows {
    const BinnedData& binned;
    std::span<const double> raw;
    std::size_t width;
    std::span<const double> widths;
    double bandwidth;

    std::span<const double> row(std::size_t i) const { return raw.subspan(i * width, width); }
};

// out[i] = the tree's soft output for row i; rows in parallel, each its own slot.
void soft_outputs(const DecisionTree& tree, const SoftRows& rows, std::span<double> out) {
    parallel_for(out.size(), kRowGrain, [&](std::size_t i) {
        out[i] = predict_soft_raw(tree, rows.binned, rows.row(i), rows.widths, rows.bandwidth);
    });
}

// Every tree's soft outputs, kept for the whole refit when they fit the budget, else one
// tree's at a time, recomputed on demand.
struct TreeOutputs {
    std::size_t n = 0;
    bool stored = false;
    std::vector<double> values;
};

std::span<double> output_slot(TreeOutputs& o, std::size_t t) {
    return o.stored ? std::span(o.values).subspan(t * o.n, o.n) : std::span<double>(o.values);
}

TreeOutputs tree_outputs(const std::vector<DecisionTree>& trees, const SoftRows& rows, std::size_t n,
                         std::size_t budget) {
    TreeOutputs o{.n = n, .stored = sat_mul_u64(trees.size(), n) <= budget, .values = {}};
    o.values.resize(o.stored ? trees.size() * n : n);
    if (!o.stored) return o;
    for (std::size_t t = 0; t < trees.size(); ++t) soft_outputs(trees[t], rows, output_slot(o, t));
    return o;
}

// Tree t's outputs as its current leaves give them.
std::span<const double> outputs_of(TreeOutputs& o, const DecisionTree& tree, const SoftRows& rows, std::size_t t) {
    if (!o.stored) soft_outputs(tree, rows, o.values);
    return output_slot(o, t);
}

// Tree t's leaves changed to give `out`: kept when outputs are stored.
void keep_outputs(TreeOutputs& o, std::size_t t, std::span<const double> out) {
    if (o.stored) std::copy(out.begin(), out.end(), output_slot(o, t).begin());
}

struct LeafSums {
    std::vector<double> g;
    std::vector<double> h;
    std::vector<double> weight;
};

// The hits of a run of rows, row after row: row k's hits end at ends[k].
struct RowHits {
    std::vector<SoftHit> hits;
    std::vector<std::size_t> ends;
};

// Soft shares of every row summed per leaf in row order. Rows are routed in parallel a
// group of chunks at a time; the sums then take the hits row by row, so they do not depend
// on the thread count.
LeafSums soft_leaf_sums(const DecisionTree& tree, const SoftRows& rows, std::span<const double> g,
                        std::span<const double> h) {
    const std::size_t nodes = tree.split_features.size();
    LeafSums s{std::vector<double>(nodes, 0.0), std::vector<double>(nodes, 0.0), std::vector<double>(nodes, 0.0)};
    const std::size_t n = g.size();
    for (std::size_t first = 0; first < n; first += kHitGroupRows) {
        const std::size_t count = std::min(kHitGroupRows, n - first);
        const std::vector<RowHits> chunks = parallel_chunks(count, kHitChunkRows, [&](std::size_t b, std::size_t e) {
            RowHits out;
            std::vector<SoftHit> row_hits;
            for (std::size_t i = first + b; i < first + e; ++i) {
                soft_leaf_hits(tree, rows.binned, rows.row(i), rows.widths, rows.bandwidth, row_hits);
                out.hits.insert(out.hits.end(), row_hits.begin(), row_hits.end());
                out.ends.push_back(out.hits.size());
            }
            return out;
        });
        std::size_t i = first;
        for (const RowHits& chunk : chunks) {
            std::size_t k = 0;
            for (const std::size_t end : chunk.ends) {
                for (; k < end; ++k) {
                    const SoftHit& hit = chunk.hits[k];
                    s.g[hit.leaf] += g[i] * hit.weight;
                    s.h[hit.leaf] += h[i] * hit.weight;
                    s.weight[hit.leaf] += hit.weight;
                }
                ++i;
            }
        }
    }
    return s;
}

void add_scaled(std::span<double> f, std::span<const double> out, double scale) {
    for (std::size_t i = 0; i < f.size(); ++i) f[i] += out[i] * scale;
}

// Leaf l's Newton correction from the soft sums at the current margins, or nothing for a node
// the refit leaves alone: an internal node, a lookup leaf (its output does not read its value)
// and a leaf without hessian mass.
std::optional<double> soft_leaf_step(const OrnavexModel& m, const DecisionTree& tree, const LeafSums& s,
                                     std::size_t l) {
    if (tree.split_features[l] != kLeafFeature || !(s.h[l] > 0.0)) return std::nullopt;
    if (tree_entry(tree.cat_lookups, l).has_value()) return std::nullopt;
    return plain_leaf_value(s.g[l], s.h[l], std::max(s.weight[l], 1e-9), m.lambda_reg, m.l1_reg);
}

// The tree with `step` x each leaf's correction added to its value, the leaf's whole output
// kept within `max_delta_step`, and the leaf's soft hessian mass and rounded weight recorded;
// the tree then keeps `newton_decrement_cap` by that mass, as a new tree does.
DecisionTree corrected_tree(const OrnavexModel& m, const DecisionTree& tree, const BinnedData& binned,
                            const LeafSums& s, std::span<const std::optional<double>> corrections, double step) {
    DecisionTree out = tree;
    for (std::size_t l = 0; l < corrections.size(); ++l) {
        if (!corrections[l]) continue;
        out.values.at(l) += step * *corrections[l];
        clamp_node_outputs(out, binned, l, m.max_delta_step);
        const double weight = std::max(s.weight[l], 1e-9);
        if (l < out.node_h_sum.size()) out.node_h_sum[l] = s.h[l];
        if (l < out.node_count.size()) out.node_count[l] = saturating_f64_to_u32(std::round(weight));
    }
    cap_newton_decrement(out, m.lambda_reg, m.newton_decrement_cap);
    return out;
}

// What the passes over the trees work on: the training rows, the fit's loss, the soft margins
// of the whole ensemble and every tree's soft outputs.
struct SoftPass {
    const SoftRows& rows;
    std::span<const double> y;
    FitLoss loss;
    std::vector<double> margins;
    std::span<const double> round_shares;
    TreeOutputs outputs;
    std::vector<double> g;
    std::vector<double> h;
};

// Corrects tree t by one tree's step at the ensemble's soft margins: every leaf adds its Newton
// correction on the fit's loss at the tree's share of its round, the leaf kept within
// `max_delta_step` and the tree within `newton_decrement_cap`, at the tree's share of the
// margins times a line-search step in [0, 1]. The tree keeps its old leaves unless the
// correction lowers the fit's training loss. Returns whether it kept the correction.
bool correct_tree_soft(SoftPass& p, OrnavexModel& m, std::size_t t) {
    DecisionTree& tree = m.trees[t];
    const double scale = pass_tree_scale(m, t);
    if (!(scale > 0.0) || !std::isfinite(scale) || !(p.rows.bandwidth > 0.0)) return false;
    const std::size_t n = p.margins.size();
    const std::span<const double> current = outputs_of(p.outputs, tree, p.rows, t);
    const std::vector<double> old_out(current.begin(), current.end());
    row_slopes(p.loss, p.y, p.margins, p.g, p.h);
    const LeafSums sums = soft_leaf_sums(tree, p.rows, p.g, p.h);
    std::vector<std::optional<double>> corrections(sums.h.size());
    for (std::size_t l = 0; l < corrections.size(); ++l) corrections[l] = soft_leaf_step(m, tree, sums, l);

    const double share = round_share_of(p.round_shares, t);
    DecisionTree refit = corrected_tree(m, tree, p.rows.binned, sums, corrections, share);
    std::vector<double> new_out(n), d(n);
    soft_outputs(refit, p.rows, new_out);
    for (std::size_t i = 0; i < n; ++i) d[i] = scale * (new_out[i] - old_out[i]);
    const double a = loss_step_along(p.loss, p.y, {}, p.margins, d);
    if (!(a > 0.0)) return false;
    // A full step is the tree just routed.
    if (a < 1.0) {
        refit = corrected_tree(m, tree, p.rows.binned, sums, corrections, a * share);
        soft_outputs(refit, p.rows, new_out);
    }
    std::vector<double> after(n);
    for (std::size_t i = 0; i < n; ++i) after[i] = p.margins[i] + scale * (new_out[i] - old_out[i]);
    if (!margins_lower_loss(p.loss, p.y, p.margins, after)) return false;
    tree = std::move(refit);
    p.margins = std::move(after);
    keep_outputs(p.outputs, t, new_out);
    return true;
}

}  // namespace

std::vector<double> mean_bin_widths(const std::vector<std::vector<double>>& edges, std::size_t width) {
    std::vector<double> widths(width, 1.0);
    for (std::size_t f = 0; f < width && f < edges.size(); ++f) {
        const std::vector<double>& e = edges[f];
        if (e.size() < 2) continue;
        const double span = e.back() - e.front();
        if (span > 0.0) widths[f] = span / static_cast<double>(e.size());
    }
    return widths;
}

double eval_ensemble_loss(const OrnavexModel& m, const BinnedData& binned, const EvalSet& eval,
                          std::optional<std::span<const double>> eval_start_scores, std::size_t raw_width,
                          double bandwidth, std::span<const double> feature_widths) {
    const std::size_t n = eval.n_rows;
    if (n == 0 || eval.raw_x.size() != sat_mul_u64(n, raw_width)) return std::numeric_limits<double>::infinity();
    std::vector<double> f(n, m.base_score);
    if (eval_start_scores && eval_start_scores->size() == n) f.assign(eval_start_scores->begin(), eval_start_scores->end());
    std::vector<double> scales(m.trees.size());
    for (std::size_t t = 0; t < scales.size(); ++t) scales[t] = pass_tree_scale(m, t);
    const std::span<const double> raw = eval.raw_x;
    // A soft walk visits every node of the tree.
    const uint64_t reads = sat_mul_u64(m.trees.size(), bandwidth > 0.0 ? kSoftWalkReads : kTreeWalkReads);
    interruptible_parallel_rows(n, reads, kRowGrain, [&](std::size_t j) {
        const std::span<const double> row = raw.subspan(j * raw_width, raw_width);
        for (std::size_t t = 0; t < m.trees.size(); ++t) {
            const DecisionTree& tree = m.trees[t];
            const double out = bandwidth > 0.0 ? predict_soft_raw(tree, binned, row, feature_widths, bandwidth)
                                               : predict_raw(tree, 0, binned, row);
            f[j] += out * scales[t];
        }
    });
    return eval_loss(m, eval.y, f, n);
}

bool refit_leaves_soft(OrnavexModel& m, const BinnedData& binned, std::span<const double> labels, std::size_t n_rows,
                       std::span<const double> raw_rows, double bandwidth, std::size_t raw_width,
                       std::optional<std::span<const double>> sample_weights,
                       std::optional<std::span<const double>> start_scores, std::span<const double> feature_widths,
                       std::span<const double> round_shares, std::size_t stored_outputs) {
    internal_check(raw_rows.size() >= sat_mul_u64(n_rows, raw_width), "raw rows shorter than the training rows");
    internal_check(labels.size() >= n_rows, "fewer labels than training rows");
    internal_check(!sample_weights || sample_weights->size() >= n_rows, "sample weights shorter than the rows");
    internal_check(!start_scores || start_scores->size() >= n_rows, "start scores shorter than the rows");
    const SoftRows rows{binned, raw_rows, raw_width, feature_widths, bandwidth};
    const std::span<const double> y = labels.first(n_rows);
    std::vector<double> start(n_rows, m.base_score);
    if (start_scores) std::copy_n(start_scores->begin(), n_rows, start.begin());
    const std::vector<double> hard = ensemble_margins(m, binned, start);
    std::optional<std::span<const double>> weights;
    if (sample_weights) weights = sample_weights->first(n_rows);
    FitLoss loss = fit_loss(m, y, weights, hard);
    TreeOutputs outputs = tree_outputs(m.trees, rows, n_rows, stored_outputs);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        add_scaled(start, outputs_of(outputs, m.trees[t], rows, t), pass_tree_scale(m, t));
    }
    SoftPass p{.rows = rows,
               .y = y,
               .loss = std::move(loss),
               .margins = std::move(start),
               .round_shares = round_shares,
               .outputs = std::move(outputs),
               .g = std::vector<double>(n_rows),
               .h = std::vector<double>(n_rows)};
    const uint64_t passes = std::max<uint64_t>(m.soft_leaf_passes, 1);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        if (!pass_over_trees(m.trees.size(), [&](std::size_t t) { return correct_tree_soft(p, m, t); })) break;
    }
    return margins_lower_loss(p.loss, y, hard, p.margins);
}

std::string soft_refit_refused_warning(double setting, bool judged_on_eval) {
    const std::string_view loss = judged_on_eval ? "evaluation" : "training";
    const std::string refused =
        setting < 0.0
            ? format_text("soft_leaf_bandwidth is {} (the automatic candidates 0.3, 0.5, 0.8 and 1.2) but no "
                          "candidate's soft leaf refit is kept: routed softly, none lowers the {} loss",
                          setting, loss)
            : format_text("soft_leaf_bandwidth is {} but its soft leaf refit is not kept: routed softly, it does not "
                          "lower the {} loss",
                          setting, loss);
    return refused + " below the trees routed hard, so the trees keep their values and predict routes hard "
                     "(soft_predict_bandwidth 0)";
}

}  // namespace ornavex
