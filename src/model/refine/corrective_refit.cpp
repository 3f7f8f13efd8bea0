#include "model/refine/corrective_refit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/derived_columns.h"
#include "model/prediction.h"
#include "model/refine/block_weights.h"
#include "model/refine/pass_loss.h"
#include "model/setting_choices.h"
#include "model/training/boosting_loop.h"
#include "pcf/key_hashing.h"
#include "tree/binning/new_row_binning.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/block_walk.h"
#include "tree/predict/routing.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// Each task draws its audit folds from a stream of its own.
constexpr uint64_t kBinaryFoldSalt = 0xb10cc0a7e57b1a5eULL;
constexpr uint64_t kRegressionFoldSalt = 0xc0b10c0a7e575eedULL;
constexpr uint64_t kMinFoldRows = 24;
constexpr double kWeightClamp = 5.0;

using Weights = std::vector<double>;

bool refit_applies(const OrnavexModel& m, const TrainingData& d) {
    if (!m.corrective_block_refit) return false;
    if (!binary_or_regression(task_of(m))) return false;
    if (d.y.size() != d.n_rows || d.n_rows == 0) return false;
    if (std::fabs(m.learning_rate) <= 1e-15) return false;  // a NaN rate passes
    const uint64_t n_trees = m.trees.size();
    if (n_trees < m.corrective_min_trees) return false;
    if (m.dart_rate > 0.0) return false;  // a NaN rate passes
    return std::min<uint64_t>(m.corrective_blocks, n_trees) <= std::max<uint64_t>(d.n_rows - 1, 1);
}

// Rows as the trees read them: the caller's own when the model derives no columns, else an
// extended copy.
struct ExtendedRows {
    RowMatrix storage;
    std::span<const double> values;
    uint64_t n_rows = 0;
    uint64_t width = 0;

    std::span<const double> row(std::size_t r) const { return values.subspan(r * width, width); }
};

// The rows with their derived columns, or none when they do not line up with the binned matrix.
std::optional<ExtendedRows> extended_rows(const OrnavexModel& m, const BinnedData& binned,
                                          std::span<const double> raw, uint64_t n_rows, uint64_t n_cols) {
    if (raw.size() != sat_mul_u64(n_rows, n_cols)) return std::nullopt;
    ExtendedRows rows;
    if (has_derived_columns(m)) {
        rows.storage = extend_training_rows(m, binned, {{raw.begin(), raw.end()}, n_rows, n_cols});
        rows.values = rows.storage.values;
        rows.width = rows.storage.width;
    } else {
        rows.values = raw;
        rows.width = n_cols;
    }
    rows.n_rows = n_rows;
    if (rows.width != binned.n_features || rows.values.size() != sat_mul_u64(n_rows, rows.width)) return std::nullopt;
    return rows;
}

// The rows coded with the stored edges, as prediction codes them: row-major when every tree
// walks row-major codes, else feature-major with lookup codes for lookup leaves.
struct CodedRows {
    std::vector<uint16_t> codes;
    std::vector<uint16_t> lookup_codes;
    bool row_major = false;
    uint64_t n_rows = 0;
    uint64_t width = 0;
};

CodedRows coded_rows(const OrnavexModel& m, const BinnedData& binned, const ExtendedRows& rows,
                     std::span<const TreeEvalFlags> flags) {
    CodedRows coded;
    coded.n_rows = rows.n_rows;
    coded.width = rows.width;
    const auto row_major_ok = [](const TreeEvalFlags& f) { return f.row_major_ok; };
    coded.row_major = rows.width > 0 && std::all_of(flags.begin(), flags.end(), row_major_ok);
    if (coded.row_major) {
        coded.codes = bin_rows_with_edges(rows.values, rows.n_rows, rows.width, binned.bin_edges,
                                          binned.is_categorical, binned.cat_other_values);
    } else {
        coded.codes = bin_columns_with_edges(rows.values, rows.n_rows, rows.width, binned.bin_edges,
                                             binned.is_categorical, binned.cat_other_values);
        if (m.cat_lookup_smooth > 0.0) {
            coded.lookup_codes =
                lookup_bins_for_matrix(rows.values, rows.n_rows, rows.width, m.cat_features, binned.is_categorical,
                                       binned.bin_edges, binned.cat_other_values);
        }
    }
    code_demoted_features(coded.codes, coded.row_major, rows.values, rows.n_rows, rows.width, binned);
    return coded;
}

// How the column build walks each tree: a filled plan walks a block of rows side by side.
struct TreeWalks {
    std::vector<TreeEvalFlags> flags;
    std::vector<uint8_t> score_split;
    std::vector<BlockWalkPlan> plans;
};

TreeWalks tree_walks(const OrnavexModel& m, uint64_t width) {
    TreeWalks walks;
    walks.flags.resize(m.trees.size());
    walks.score_split.resize(m.trees.size());
    walks.plans.resize(m.trees.size());
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        walks.flags[t] = tree_eval_flags(m.trees[t]);
        walks.score_split[t] = has_score_split(m.trees[t]) ? 1 : 0;
        if (walks.flags[t].plain) walks.plans[t] = plan_block_walk(m.trees[t], width);
    }
    return walks;
}

// Tree t's hard output on row r, routing score splits by the row's running score.
double tree_output(const OrnavexModel& m, const TreeWalks& walks, std::size_t t, const CodedRows& rows, uint64_t r,
                   double score) {
    const DecisionTree& tree = m.trees[t];
    const TreeEvalFlags& flags = walks.flags[t];
    if (rows.row_major) {
        return flags.plain ? predict_row_major_plain(tree, rows.codes, rows.width, r)
                           : predict_row_major(tree, rows.codes, rows.width, r);
    }
    if (walks.score_split[t]) {
        return predict_bins_with_score(tree, rows.codes, rows.n_rows, r, rows.lookup_codes, score);
    }
    return flags.plain ? predict_bins_plain(tree, rows.codes, rows.n_rows, r)
                       : predict_bins(tree, rows.codes, rows.n_rows, r, rows.lookup_codes);
}

// Rows per task of the column build: one tree's nodes serve the whole block while in cache.
constexpr std::size_t kRowBlock = 64;

// outputs[i] = tree t's hard output on row begin + i, routing score splits by `running`.
void block_outputs(const OrnavexModel& m, const TreeWalks& walks, std::size_t t, const CodedRows& rows,
                   std::size_t begin, std::span<const double> running, std::span<uint32_t> leaves,
                   std::span<double> outputs) {
    const DecisionTree& tree = m.trees[t];
    const BlockWalkPlan& plan = walks.plans[t];
    if (plan.nodes.empty()) {
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            outputs[i] = tree_output(m, walks, t, rows, begin + i, running[i]);
        }
        return;
    }
    const CodeLayout layout =
        rows.row_major ? CodeLayout{rows.width, 1, rows.width} : CodeLayout{1, rows.n_rows, rows.width};
    leaf_indices_block(tree, plan, rows.codes, layout, begin, leaves);
    for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i] = tree_entry(tree.values, leaves[i]);
}

// X[r][block of t] sums learning_rate x tree t's hard output on row r, each row's running score
// starting at its base. Rows are independent and each adds its trees in order, so blocks of rows
// run in parallel with the same result on any pool. The extended rows are dropped once coded.
BlockColumns block_columns(const OrnavexModel& m, const BinnedData& binned, ExtendedRows rows,
                           std::span<const uint32_t> blocks, uint64_t n_blocks, std::vector<double> base) {
    const TreeWalks walks = tree_walks(m, rows.width);
    const CodedRows coded = coded_rows(m, binned, rows, walks.flags);
    rows = {};
    BlockColumns design;
    design.n_blocks = n_blocks;
    design.n_rows = coded.n_rows;
    design.x.assign(checked_mul_size(coded.n_rows, n_blocks), 0.0);
    design.base = std::move(base);
    const double rate = m.learning_rate;
    const std::size_t n_chunks = (coded.n_rows + kRowBlock - 1) / kRowBlock;
    parallel_for(n_chunks, 1, [&](std::size_t k) {
        const std::size_t begin = k * kRowBlock;
        const std::size_t count = std::min<std::size_t>(coded.n_rows - begin, kRowBlock);
        std::vector<double> running(design.base.begin() + static_cast<std::ptrdiff_t>(begin),
                                    design.base.begin() + static_cast<std::ptrdiff_t>(begin + count));
        std::vector<uint32_t> leaves(count);
        std::vector<double> outputs(count);
        for (std::size_t t = 0; t < m.trees.size(); ++t) {
            block_outputs(m, walks, t, coded, begin, running, leaves, outputs);
            for (std::size_t i = 0; i < count; ++i) {
                const double step = rate * outputs[i];
                running[i] += step;
                design.x[(begin + i) * n_blocks + blocks[t]] += step;
            }
        }
    });
    return design;
}

std::vector<double> training_bases(const OrnavexModel& m, const TrainingData& d) {
    if (d.init_margins && d.init_margins->size() == d.n_rows) return {d.init_margins->begin(), d.init_margins->end()};
    return std::vector<double>(d.n_rows, m.base_score);
}

// The evaluation rows' columns, from the margins the loop's evaluation started at; none when
// the rows are absent or do not line up with the training rows.
std::optional<BlockColumns> eval_block_columns(const OrnavexModel& m, const BinnedData& binned,
                                               const TrainingData& d, std::span<const uint32_t> blocks,
                                               uint64_t n_blocks) {
    const EvalSet* eval = d.eval;
    if (eval == nullptr || eval->n_rows == 0 || eval->n_rows != eval->y.size()) return std::nullopt;
    std::optional<ExtendedRows> rows = extended_rows(m, binned, eval->raw_x, eval->n_rows, d.raw.width);
    if (!rows) return std::nullopt;
    std::vector<double> start = start_eval_margins(m, *eval, d.raw.width, d.eval_init_margins);
    BlockColumns design = block_columns(m, binned, std::move(*rows), blocks, n_blocks, std::move(start));
    design.labels = eval->y;
    return design;
}

// What every fit and check of one refit shares: the fit's loss on the training rows (its row
// weights, its Huber threshold estimated once at the trained margins) and on the evaluation rows
// (unweighted, the same threshold), the training margins under unit weights, and each block's
// cap on its weight.
struct Refit {
    const OrnavexModel& m;
    FitLoss loss;
    FitLoss eval_loss;
    std::vector<double> unit_margins;
    std::vector<double> caps;
};

// The largest |weight| tree t takes and still keeps the limits on a new tree's step: its weight
// times its largest output within `max_delta_step`, and times its values within
// `newton_decrement_cap`. A weight scales the trees' outputs as a whole; it is no step per tree,
// so the round share does not enter.
double tree_weight_cap(const OrnavexModel& m, const BinnedData& binned, std::size_t t) {
    double cap = largest_newton_scale(m.trees[t], m.lambda_reg, m.newton_decrement_cap);
    if (m.max_delta_step > 0.0) {
        const double largest = largest_tree_output(m.trees[t], binned);
        if (largest > 0.0) cap = std::min(cap, m.max_delta_step / largest);
    }
    return cap;
}

// Each block's cap on its weight: the smallest of its trees'; none for a block whose trees are
// unbounded.
std::vector<double> weight_caps(const OrnavexModel& m, const BinnedData& binned, std::span<const uint32_t> blocks,
                                uint64_t n_blocks) {
    std::vector<double> caps(n_blocks, std::numeric_limits<double>::infinity());
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        caps[blocks[t]] = std::min(caps[blocks[t]], tree_weight_cap(m, binned, t));
    }
    return caps;
}

// Whether the weights come from Newton steps on the fit's Huber loss rather than from the ridge
// fit of squared error or the logistic fit of "binary".
bool newton_fitted(const Refit& c) { return task_of(c.m) != Task::Binary && c.loss.kind != PassLoss::Squared; }

// Clamps every weight into its cap; true when one moved.
bool within_caps(const Refit& c, Weights& v) {
    bool moved = false;
    for (std::size_t j = 0; j < v.size(); ++j) {
        const double kept = std::clamp(v[j], -c.caps[j], c.caps[j]);
        moved = moved || kept != v[j];
        v[j] = kept;
    }
    return moved;
}

// The step in [0, 1] along v - 1 from the unit weights, on the fit's loss of the admitted rows.
double step_toward(const Refit& c, const BlockColumns& train, RowFilter filter, const Weights& v) {
    std::vector<double> d(train.n_rows, 0.0);
    std::vector<uint8_t> used(train.n_rows, 0);
    for (std::size_t r = 0; r < train.n_rows; ++r) {
        used[r] = filter.admits(r) ? 1 : 0;
        const std::span<const double> x = train.row(r);
        for (std::size_t j = 0; j < train.n_blocks; ++j) d[r] += (v[j] - 1.0) * x[j];
    }
    return loss_step_along(c.loss, train.labels, used, c.unit_margins, d);
}

// The weights a fit on the admitted rows gives: blended toward 1 and kept within their caps. The
// ridge and logistic fits stop at a penalised optimum pulled toward 1, along whose direction the
// fitted rows' loss still falls at the full step; where a cap moved a weight, and for the Newton
// fit of the fit's loss, the step along the weights' direction is searched in [0, 1].
Weights finished(const Refit& c, const BlockColumns& train, RowFilter filter, const Weights& w) {
    Weights v(w.size());
    for (std::size_t j = 0; j < w.size(); ++j) {
        v[j] = 1.0 + c.m.corrective_blend * (std::clamp(w[j], -kWeightClamp, kWeightClamp) - 1.0);
    }
    if (!within_caps(c, v) && !newton_fitted(c)) return v;
    const double a = step_toward(c, train, filter, v);
    if (a < 1.0) {
        for (double& e : v) e = 1.0 + a * (e - 1.0);
        within_caps(c, v);
    }
    return v;
}

double keep_share(const OrnavexModel& m) { return 1.0 - m.corrective_min_rel_improve; }

// Half a log-count per block: the price the fitted weights pay against the unit weights.
double block_penalty(uint64_t n_blocks, uint64_t n_rows) {
    return (static_cast<double>(n_blocks) / 2.0) * std::log(static_cast<double>(std::max<uint64_t>(n_rows, 2)));
}

// ---- "binary" ----

bool binary_audit_accepts(const Refit& c, const BlockColumns& train, const AuditFolds& folds) {
    const OrnavexModel& m = c.m;
    const std::size_t b = train.n_blocks;
    const Weights ones(b, 1.0);
    double base_loss = 0.0;
    double fit_loss = 0.0;
    for (uint32_t k = 0; k < folds.fold_sizes.size(); ++k) {
        const std::optional<Weights> w =
            fit_block_weights_logistic(train, m.corrective_lambda, row_not_in_fold(folds.fold_of_row, k));
        if (!w) return false;
        const Weights v = finished(c, train, row_not_in_fold(folds.fold_of_row, k), *w);
        const LossSum base = block_logloss_rows(train, row_in_fold(folds.fold_of_row, k), ones);
        const LossSum fit = block_logloss_rows(train, row_in_fold(folds.fold_of_row, k), v);
        if (!base.ok || !fit.ok) return false;
        base_loss += base.sum;
        fit_loss += fit.sum;
    }
    return std::isfinite(base_loss) && std::isfinite(fit_loss) && base_loss > 1e-24 &&
           fit_loss + block_penalty(b, train.n_rows) <= keep_share(m) * base_loss;
}

bool binary_eval_accepts(const OrnavexModel& m, const BlockColumns& eval, const Weights& v) {
    const LossSum base = block_logloss_eval(eval, Weights(eval.n_blocks, 1.0));
    const LossSum fit = block_logloss_eval(eval, v);
    return base.ok && fit.ok && fit.sum + block_penalty(eval.n_blocks, eval.n_rows) <= keep_share(m) * base.sum;
}

// The audit folds are rows the trees were fitted on: where the trees fit their training rows
// almost perfectly, every fold rewards larger weights however they do on new rows. Only the
// evaluation rows see that overfitting, so without them the unit weights stay.
std::optional<Weights> binary_block_weights(const Refit& c, const BlockColumns& train,
                                            const std::optional<AuditFolds>& folds,
                                            const std::optional<BlockColumns>& eval) {
    if (!eval) return std::nullopt;
    if (folds && !binary_audit_accepts(c, train, *folds)) return std::nullopt;
    const std::optional<Weights> w = fit_block_weights_logistic_all(train, c.m.corrective_lambda);
    if (!w) return std::nullopt;
    Weights v = finished(c, train, any_row(), *w);
    if (eval && !binary_eval_accepts(c.m, *eval, v)) return std::nullopt;
    return v;
}

// ---- "regression" ----

// The weights of a fit on the admitted rows: ridge least squares for squared error, Newton steps
// on the fit's loss otherwise.
std::optional<Weights> regression_fit(const Refit& c, const BlockColumns& train, RowFilter filter) {
    if (newton_fitted(c)) return fit_block_weights_loss(train, c.loss, c.m.corrective_lambda, filter);
    return fit_block_weights_ridge(train, c.m.corrective_lambda, filter);
}

struct FoldLosses {
    double base = 0.0;
    double fit = 0.0;
    uint64_t rows = 0;
};

// Adds the fold's squared residuals under unit weights and under v; false on a non-finite
// target or column.
bool add_fold_squared_errors(const BlockColumns& train, std::span<const uint32_t> fold_of_row, uint32_t k,
                             const Weights& v, FoldLosses& sums) {
    for (std::size_t r = 0; r < train.n_rows; ++r) {
        if (fold_of_row[r] != k) continue;
        const double t = train.target[r];
        if (!std::isfinite(t)) return false;
        const std::span<const double> x = train.row(r);
        double fitted = 0.0;
        double unit = 0.0;
        for (std::size_t j = 0; j < train.n_blocks; ++j) {
            if (!std::isfinite(x[j])) return false;
            fitted += v[j] * x[j];
            unit += x[j];
        }
        sums.fit += train.weight(r) * (t - fitted) * (t - fitted);
        sums.base += train.weight(r) * (t - unit) * (t - unit);
        ++sums.rows;
    }
    return true;
}

// Adds the fold's losses under unit weights and under v, squared error or the fit's own; false
// on a non-finite loss.
bool add_fold_losses(const Refit& c, const BlockColumns& train, const AuditFolds& folds, uint32_t k, const Weights& v,
                     FoldLosses& sums) {
    if (!newton_fitted(c)) return add_fold_squared_errors(train, folds.fold_of_row, k, v, sums);
    const RowFilter fold = row_in_fold(folds.fold_of_row, k);
    const LossSum base = block_fit_loss(train, c.loss, fold, Weights(train.n_blocks, 1.0));
    const LossSum fit = block_fit_loss(train, c.loss, fold, v);
    if (!base.ok || !fit.ok) return false;
    sums.base += base.sum;
    sums.fit += fit.sum;
    sums.rows += folds.fold_sizes[k];
    return true;
}

bool regression_audit_accepts(const Refit& c, const BlockColumns& train, const AuditFolds& folds) {
    FoldLosses sums;
    for (uint32_t k = 0; k < folds.fold_sizes.size(); ++k) {
        const RowFilter fitted = row_not_in_fold(folds.fold_of_row, k);
        const std::optional<Weights> w = regression_fit(c, train, fitted);
        if (!w) return false;
        const uint64_t before = sums.rows;
        if (!add_fold_losses(c, train, folds, k, finished(c, train, fitted, *w), sums)) return false;
        if (sums.rows - before < kMinFoldRows) return false;
    }
    const double rows = static_cast<double>(sums.rows);
    return sums.rows >= kMinFoldRows && std::isfinite(sums.base) && std::isfinite(sums.fit) && sums.base > 1e-24 &&
           sums.fit <= keep_share(c.m) * sums.base &&
           rows * std::log(std::max(sums.fit / sums.base, 1e-30)) +
                   static_cast<double>(train.n_blocks) * std::log(rows) <= 0.0;
}

// The evaluation rows' summed loss under v: squared error, or the fit's own loss unweighted.
LossSum regression_eval_loss(const Refit& c, const BlockColumns& eval, const Weights& v) {
    return newton_fitted(c) ? block_fit_loss(eval, c.eval_loss, any_row(), v) : block_sse_eval(eval, v);
}

bool regression_eval_accepts(const Refit& c, const BlockColumns& eval, const Weights& v) {
    const LossSum base = regression_eval_loss(c, eval, Weights(eval.n_blocks, 1.0));
    const LossSum fit = regression_eval_loss(c, eval, v);
    if (!base.ok || !fit.ok) return false;
    const double rows = static_cast<double>(std::max<uint64_t>(eval.n_rows, 2));
    return fit.sum <= keep_share(c.m) * base.sum &&
           rows * std::log(std::max(fit.sum / std::max(base.sum, 1e-30), 1e-30)) +
                   static_cast<double>(eval.n_blocks) * std::log(rows) <= 0.0;
}

std::optional<Weights> regression_block_weights(const Refit& c, const BlockColumns& train,
                                                const std::optional<AuditFolds>& folds,
                                                const std::optional<BlockColumns>& eval) {
    if (folds && !regression_audit_accepts(c, train, *folds)) return std::nullopt;
    const std::optional<Weights> w = regression_fit(c, train, any_row());
    if (!w) return std::nullopt;
    Weights v = finished(c, train, any_row(), *w);
    if (eval && !regression_eval_accepts(c, *eval, v)) return std::nullopt;
    return v;
}

// The training rows' summed loss under v, as the fit was judged: log loss for "binary", squared
// error for the ridge fit, the fit's own loss otherwise.
LossSum training_loss(const Refit& c, const BlockColumns& train, const Weights& v) {
    if (task_of(c.m) == Task::Binary) return block_logloss_rows(train, any_row(), v);
    return newton_fitted(c) ? block_fit_loss(train, c.loss, any_row(), v) : block_sse_eval(train, v);
}

// Whether v fits the rows it was fitted on better than the unit weights of the trained
// ensemble: a refit that does not is no correction, whatever the audit or the evaluation rows say.
bool lowers_training_loss(const Refit& c, const BlockColumns& train, const Weights& v) {
    const LossSum base = training_loss(c, train, Weights(train.n_blocks, 1.0));
    const LossSum fit = training_loss(c, train, v);
    return base.ok && fit.ok && fit.sum < base.sum;
}

}  // namespace

std::vector<uint32_t> tree_blocks(uint64_t n_trees, uint64_t n_blocks) {
    const uint64_t b = std::max<uint64_t>(std::min(n_blocks, n_trees), 1);
    std::vector<uint32_t> blocks(n_trees, 0);
    for (uint64_t k = 0; k < b; ++k) {
        const uint64_t start = sat_mul_u64(k, n_trees) / b;
        const uint64_t end = std::min(n_trees, std::max(sat_mul_u64(k + 1, n_trees) / b, start + 1));
        for (uint64_t t = start; t < end; ++t) blocks[t] = static_cast<uint32_t>(k);
    }
    return blocks;
}

std::optional<AuditFolds> audit_folds(const OrnavexModel& m, uint64_t n_rows, uint64_t n_blocks) {
    // A NaN fraction stays NaN through the clamp and asks for no audit.
    const double f = std::min(std::max(m.corrective_audit_fraction, 0.0), 0.5);
    if (!(f > 0.0) || n_rows < 80 || n_blocks + 2 >= n_rows) return std::nullopt;
    const auto k = static_cast<uint32_t>(std::clamp(std::round(1.0 / f), 2.0, 10.0));
    const uint64_t salt = task_of(m) == Task::Binary ? kBinaryFoldSalt : kRegressionFoldSalt;
    AuditFolds folds;
    folds.fold_of_row.resize(n_rows);
    folds.fold_sizes.assign(k, 0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        folds.fold_of_row[r] = static_cast<uint32_t>(splitmix_mix((m.seed ^ salt) + r) % k);
        ++folds.fold_sizes[folds.fold_of_row[r]];
    }
    const uint64_t smallest = *std::min_element(folds.fold_sizes.begin(), folds.fold_sizes.end());
    const uint64_t largest = *std::max_element(folds.fold_sizes.begin(), folds.fold_sizes.end());
    if (smallest < kMinFoldRows || n_rows - largest < std::max<uint64_t>(n_blocks + 2, 32)) return std::nullopt;
    return folds;
}

void apply_corrective_block_refit(OrnavexModel& model, const BinnedData& binned, const TrainingData& data) {
    // A negative block weight would turn its trees' monotone directions round.
    if (!refit_applies(model, data) || any_monotone_sign(model.monotone_constraints)) return;
    stop_if_interrupted();
    std::optional<ExtendedRows> rows = extended_rows(model, binned, data.raw.values, data.n_rows, data.raw.width);
    if (!rows) return;
    const uint64_t n_trees = model.trees.size();
    const uint64_t n_blocks = std::max<uint64_t>(std::min<uint64_t>(model.corrective_blocks, n_trees), 1);
    const std::vector<uint32_t> blocks = tree_blocks(n_trees, n_blocks);
    BlockColumns train = block_columns(model, binned, std::move(*rows), blocks, n_blocks, training_bases(model, data));
    train.labels.assign(data.y.begin(), data.y.end());
    train.target.resize(data.n_rows);
    for (std::size_t r = 0; r < data.n_rows; ++r) train.target[r] = train.labels[r] - train.base[r];
    Refit refit{.m = model, .loss = {}, .eval_loss = {}, .unit_margins = std::vector<double>(data.n_rows),
                .caps = weight_caps(model, binned, blocks, n_blocks)};
    const Weights ones(n_blocks, 1.0);
    for (std::size_t r = 0; r < data.n_rows; ++r) refit.unit_margins[r] = block_margin(train, r, ones);
    refit.loss = fit_loss(model, data.y, data.weights, refit.unit_margins);
    refit.eval_loss = refit.loss;
    refit.eval_loss.sample_weights.clear();
    if (data.weights || !model.class_weights.empty()) train.row_weights = fit_row_weights(refit.loss, data.y);
    const std::optional<BlockColumns> eval = eval_block_columns(model, binned, data, blocks, n_blocks);
    const std::optional<AuditFolds> folds = audit_folds(model, data.n_rows, n_blocks);
    const std::optional<Weights> v = task_of(model) == Task::Binary
                                         ? binary_block_weights(refit, train, folds, eval)
                                         : regression_block_weights(refit, train, folds, eval);
    if (!v || !lowers_training_loss(refit, train, *v)) return;
    std::vector<double> weights(n_trees);
    for (uint64_t t = 0; t < n_trees; ++t) weights[t] = (*v)[blocks[t]];
    model.dart_tree_weights = std::move(weights);
}

}  // namespace ornavex
