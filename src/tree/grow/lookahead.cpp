/*
 * Scores a node's current split and the best split of each candidate feature, then keeps the
 * highest scorer. For each entry, run_lookahead calls check_split_children, which partitions a
 * copy of the node's rows and measures what the two children could still gain, and passes that
 * value to shrink_gain_log_scale, which blends it with the split's own gain. Tasks share the node
 * and the incoming best split read-only and write only to their own buffer set and their own
 * entries. The best split is replaced after all tasks have finished, in one sequential pass.
 */
#include "tree/grow/lookahead.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "tree/algorithms/leaf_lookup_fit.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/grow/grow_steps.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// The finiteness test matters for plus infinity, which the comparison alone would let through.
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// Depends only on the tree seed, the depth and the node id, so a node gets the same seed whichever
// task asks. Callers add their own offsets to keep their searches apart.
uint64_t lookahead_seed(const TreeBuildParams& p, const LookaheadNode& node) {
    return 31 * node.depth + p.seed + node.node;
}

SplitParams node_search(const TreeBuildParams& p, GradHessSum sums, uint64_t seed) {
    SplitParams s = tree_split_params(p.settings, p.monotone_signs);
    s.grad_sum = sums.grad;
    s.hess_sum = sums.hess;
    s.seed = seed;
    return s;
}

// Both histogram buffers are shared by successive searches of a task, so they are zeroed first;
// otherwise sums from an earlier node, child or feature could leak into this one.
SplitCandidate scratch_search(const BinnedData& binned, const TreeBuildParams& p, const SplitParams& search,
                              std::span<const uint32_t> rows, std::span<const uint64_t> features,
                              LookaheadScratch& scratch) {
    std::fill(scratch.grad.begin(), scratch.grad.end(), 0.0);
    std::fill(scratch.hess.begin(), scratch.hess.end(), 0.0);
    return find_best_split(binned, p.gradients, p.hessians, search, rows, features, scratch.grad, scratch.hess);
}

// Hessian sent left by `candidate`: its own sum when tracked, else summed over the rows.
double left_hess_of(const BinnedData& binned, const TreeBuildParams& p, std::span<const uint32_t> rows,
                    const SplitCandidate& candidate) {
    if (std::isfinite(candidate.left_hess_sum)) return candidate.left_hess_sum;
    double left = 0.0;
    for (const uint32_t r : rows) {
        if (candidate_goes_left(candidate, binned, r)) left += p.hessians[r];
    }
    return left;
}

// What the leaf model fitted to a child would gain: max(0, gain), or 0 without a model.
double leaf_model_gain(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                       std::span<const uint32_t> rows, GradHessSum sums) {
    const TreeSettings& s = p.settings;
    // Counted as at least one row, so the division by sqrt(n) below is defined for an empty child.
    const double n = static_cast<double>(std::max<std::size_t>(rows.size(), 1));
    // The parent value is a Newton step with extra shrinkage that fades as rows grow. With
    // gradient sum -12, hessian sum 3, lambda 2 and 4 rows it is 12 / (2 / 2 + 3 + 2) = 2.
    const LeafFitInputs in{.binned = binned,
                           .gradients = p.gradients,
                           .hessians = p.hessians,
                           .grad_sum = sums.grad,
                           .hess_sum = sums.hess,
                           .parent_value = -sums.grad / (s.lambda_reg / std::sqrt(n) + (sums.hess + s.lambda_reg)),
                           .lambda_reg = s.lambda_reg,
                           .gamma = s.gamma,
                           .min_child_weight = node.min_child_weight,
                           .cat_lookup_smooth = s.cat_lookup_smooth,
                           .rows = rows};
    const LeafFit fit = fit_leaf_lookup(in, std::nullopt, std::nullopt);
    return fit ? std::max(0.0, fit->second) : 0.0;
}

}  // namespace

double check_split_children(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                            const SplitCandidate& candidate, LookaheadScratch& scratch) {
    if (!positive_finite(candidate.gain)) return 0.0;
    // Partitioning reorders rows in place, so it works on a copy: node.rows is read by the other
    // tasks at the same time. The child spans below point into this copy, which must stay
    // untouched until both children are scored.
    scratch.rows.assign(node.rows.begin(), node.rows.end());
    const std::size_t n_left = partition_rows(binned, candidate, scratch.rows);
    // A split that leaves one side empty has no pair of children to look at.
    if (n_left == 0 || n_left == scratch.rows.size()) return 0.0;
    const std::span<const uint32_t> left_rows = std::span<const uint32_t>(scratch.rows).first(n_left);
    const std::span<const uint32_t> right_rows = std::span<const uint32_t>(scratch.rows).subspan(n_left);
    GradHessSum left{candidate.left_grad_sum, candidate.left_hess_sum};
    if (!std::isfinite(left.grad) || !std::isfinite(left.hess)) left = sum_node_gradients(p.gradients, p.hessians, left_rows);
    // A NaN sum passes both weight tests.
    if (left.hess < node.min_child_weight) return 0.0;
    // Taken by subtraction, so node.sums must cover exactly node.rows.
    const GradHessSum right{node.sums.grad - left.grad, node.sums.hess - left.hess};
    if (right.hess < node.min_child_weight) return 0.0;
    // With leaf statistics on, the children are judged by their fitted leaf models and the two
    // gains are added; no split search runs, and the larger-child rule below does not apply.
    if (p.settings.leaf_statistics) {
        return leaf_model_gain(binned, p, node, left_rows, left) + leaf_model_gain(binned, p, node, right_rows, right);
    }
    const uint64_t seed = lookahead_seed(p, node);
    const auto child_gain = [&](std::span<const uint32_t> rows, GradHessSum sums, uint64_t child_seed) {
        if (rows.size() < 2) return 0.0;
        SplitParams search = node_search(p, sums, child_seed);
        // Only the child searches clear this; the per-feature searches in run_lookahead keep what
        // node_search set.
        search.random_strength = 0.0;
        const double gain = scratch_search(binned, p, search, rows, node.features, scratch).gain;
        return std::isfinite(gain) ? std::max(0.0, gain) : 0.0;
    };
    const double a_left = child_gain(left_rows, left, seed + 101);
    const double a_right = child_gain(right_rows, right, seed + 202);
    return std::max(a_left, a_right);
}

double shrink_gain_log_scale(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                             const SplitCandidate& candidate, double ahead) {
    const double g = candidate.gain;
    if (!positive_finite(g)) return -std::numeric_limits<double>::infinity();
    const double h_all = node.sums.hess;
    const double h_left = left_hess_of(binned, p, node.rows, candidate);
    const double h_right = h_all - h_left;
    // A hessian share that is not finite counts as zero, which makes the split fully unbalanced
    // and draws the largest balance penalty.
    const double e = std::isfinite(h_left) && std::isfinite(h_right) ? std::min(h_left, h_right) : 0.0;
    // Runs from 0 for one-sided to 1 for even. A node hessian of 10 with 2 on the lighter side
    // gives 2 * 0.2 = 0.4.
    const double balance = h_all > 0.0 ? 2.0 * std::min(0.5, std::max(0.0, e / h_all)) : 0.0;
    const double depth_limit = static_cast<double>(std::max<uint64_t>(p.settings.max_depth, 1));
    const double depth_share = std::min(1.0, static_cast<double>(node.depth + 1) / depth_limit);
    // Light nodes are penalised more: a node with a quarter of the root's hessian has share 0.25,
    // and dividing by its square root doubles the penalty. The floors keep the division finite.
    const double hess_share = std::min(1.0, std::max(1e-9, h_all / std::max(node.root_hess, 1e-12)));
    const double k = static_cast<double>(std::max<std::size_t>(node.features.size(), 2));
    const double raw = std::log(1.0 + std::max(ahead, 0.0)) -
                       0.53 * (std::max(0.0, 1.0 - balance) * depth_share / std::sqrt(hess_share)) -
                       0.23 * (std::log(k) / 4.174387269895637);
    // Flooring at zero means the penalties can cancel the look-ahead bonus but never eat into ln(1
    // + g). With nothing ahead, the score is exactly ln(1 + g).
    return std::max(raw, 0.0) * p.settings.lookahead_alpha + std::log(1.0 + g);
}

void run_lookahead(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                   SplitCandidate& best, std::span<LookaheadScratch> scratch) {
    internal_check(!scratch.empty(), "the lookahead needs at least one set of buffers");
    const uint64_t seed = lookahead_seed(p, node);
    const std::size_t k = node.features.size();
    // Entry 0 scores the current best; entry 1 + i the best split of feature i. Every entry is
    // a pure function of the node, so the tasks (one per buffer set, over fixed ranges) may run
    // in any order and the choice below stays that of one loop.
    std::vector<SplitCandidate> candidates(k + 1);
    std::vector<double> scores(k + 1, -std::numeric_limits<double>::infinity());
    // Both divisions round up, so there are never more tasks than buffer sets. Ten features and 4
    // sets make 11 entries, 3 per task, in 4 tasks, the last taking 2; four features and 4 sets
    // need only 3 tasks.
    const std::size_t per_task = (k + 1 + scratch.size() - 1) / scratch.size();
    const std::size_t tasks = (k + 1 + per_task - 1) / per_task;
    parallel_for(tasks, 1, [&](std::size_t t) {
        LookaheadScratch& own = scratch[t];
        const auto score = [&](const SplitCandidate& c) {
            return shrink_gain_log_scale(binned, p, node, c, check_split_children(binned, p, node, c, own));
        };
        for (std::size_t i = t * per_task; i < std::min(k + 1, (t + 1) * per_task); ++i) {
            if (i == 0) {
                scores[0] = score(best);
                continue;
            }
            const uint64_t f = node.features[i - 1];
            // Seeded by the feature's own index, not by its position or task, so the split found
            // does not depend on how the work is divided.
            SplitParams search = node_search(p, node.sums, 17 * f + seed + 7);
            search.interval_splits = p.settings.interval_splits && node.depth == 0;
            candidates[i] = scratch_search(binned, p, search, node.rows, std::span<const uint64_t>(&f, 1), own);
            // Otherwise the score stays at minus infinity and the costlier child check is skipped.
            if (positive_finite(candidates[i].gain)) scores[i] = score(candidates[i]);
        }
    });
    // A feature equal to the current best's is passed over, as the best may change on the way.
    double best_score = scores[0];
    for (std::size_t i = 1; i <= k; ++i) {
        if (node.features[i - 1] == best.feature || !positive_finite(candidates[i].gain)) continue;
        // The strict comparison lets the current best, and then the earlier feature, win ties.
        if (scores[i] > best_score) {
            best = std::move(candidates[i]);
            best_score = scores[i];
        }
    }
}

}  // namespace ornavex
