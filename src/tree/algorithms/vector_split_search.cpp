/*
 * Finds the best split of a vector-leaf node. find_best_vector_split chooses the coupled or
 * diagonal form, derives the node's direction, and scans the features on the calling thread or in
 * parallel tasks. The winner then goes through audit_winner, which rescores it on two hashed
 * halves of the rows, each fitted on one half and evaluated on the other, and can only lower its
 * gain. Last, if enabled, a category-pair search competes against the audited gain. On equal gains
 * the earlier feature wins on both scan paths, and a single-feature winner beats a pair.
 */
#include "tree/algorithms/vector_split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/algorithms/vector_cat_pair.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// Nodes narrower or smaller than this are scanned on the calling thread.
constexpr std::size_t kParallelFeatures = 4;
// Measured as features times rows: four features reach it at 25000 rows.
constexpr uint64_t kParallelWork = 100000;
// Bins x K x K cross sums a parallel task of the coupled form may allocate.
constexpr uint64_t kMostTaskCrossSums = uint64_t{1} << 22;
// The audit needs this many rows in the node and in each half.
constexpr std::size_t kAuditRows = 96;
constexpr std::size_t kAuditHalfRows = 24;

// The node's coupled sums P and PP over its rows in list order.
void coupled_node_sums(const VectorRoundData& data, std::span<const uint32_t> rows, std::vector<double>& prob,
                       std::vector<double>& cross) {
    const std::size_t k_count = data.n_classes;
    prob.assign(k_count, 0.0);
    cross.assign(k_count * k_count, 0.0);
    for (const uint32_t r : rows) {
        // Only the row index is checked here. The length of the probability array is covered by
        // the test that selects the coupled form in find_best_vector_split.
        internal_check(r < data.n_rows, "a node row is beyond the round's rows");
        const double* p = data.probs.data() + std::size_t{r} * k_count;
        for (std::size_t i = 0; i < k_count; ++i) {
            prob[i] += p[i];
            for (std::size_t j = 0; j < k_count; ++j) cross[i * k_count + j] += p[i] * p[j];
        }
    }
}

// The features scanned one after another with the given buffers; the earlier wins ties.
SplitCandidate scan_features(std::span<const uint64_t> features, const VectorScanContext& c,
                             VectorScanBuffers& buffers) {
    SplitCandidate best;
    for (const uint64_t f : features) {
        SplitCandidate candidate = best_vector_split_on_feature(f, c.binned, c.data, c.settings, c.node, buffers);
        // The strict comparison keeps the earlier feature on a tie and never lets a NaN gain
        // replace the current best.
        if (candidate.gain > best.gain) best = std::move(candidate);
    }
    return best;
}

// Sum over the classes of 0.5 h v^2 + g v.
double second_order_loss(std::span<const double> grad, std::span<const double> hess,
                                std::span<const double> values) {
    double loss = 0.0;
    for (std::size_t k = 0; k < values.size(); ++k) loss += 0.5 * hess[k] * values[k] * values[k] + grad[k] * values[k];
    return loss;
}

// The Newton leaf vector -G_k / (H_k + lambda); false when an entry is not finite.
bool fit_leaf_vector(std::span<const double> grad, std::span<const double> hess, double lambda,
                     std::vector<double>& out) {
    bool finite = true;
    for (std::size_t k = 0; k < out.size(); ++k) {
        // A zero denominator yields infinity or NaN, which clears the flag. The loop still fills
        // the remaining entries, so a false result means the vector must not be used.
        out[k] = -grad[k] / (hess[k] + lambda);
        finite = finite && std::isfinite(out[k]);
    }
    return finite;
}

// The two disjoint row lists of the audit. Each keeps the order of the node's rows, which fixes
// the order in which their sums are accumulated.
struct HalfSplit {
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
};

HalfSplit audit_halves(std::span<const uint32_t> rows, uint64_t node_seed, uint64_t depth) {
    HalfSplit h;
    // Reserves a little over half each; the hash need not divide evenly, and a larger half simply
    // grows.
    h.a.reserve(rows.size() / 2 + 1);
    h.b.reserve(rows.size() / 2 + 1);
    for (const uint32_t r : rows) (in_second_audit_half(r, node_seed, depth) ? h.b : h.a).push_back(r);
    return h;
}

double hess_total(std::span<const double> hess) {
    double s = 0.0;
    for (const double h : hess) s += h;
    return s;
}

// Lowers the winner's gain toward its score on hashed halves of the node's rows.
void audit_winner(const BinnedData& binned, const VectorRoundData& data, const VectorSplitSettings& settings,
                  const VectorNodeSearch& search, SplitCandidate& best) {
    const double strength = binned.split_pessimism;
    // The audit needs a positive finite gain, enough rows and a positive strength. Otherwise the
    // winner keeps its gain.
    if (!(std::isfinite(best.gain) && best.gain > 0.0) || search.rows.size() < kAuditRows || !(strength > 0.0)) return;
    const HalfSplit halves = audit_halves(search.rows, search.node_seed, search.depth);
    if (halves.a.size() < kAuditHalfRows || halves.b.size() < kAuditHalfRows) return;
    const std::size_t k_count = data.n_classes;
    std::vector<double> ga(k_count), ha(k_count), gb(k_count), hb(k_count);
    sum_vector_stats(data, halves.a, ga, ha);
    sum_vector_stats(data, halves.b, gb, hb);
    // A half below the minimum weight could not be evaluated meaningfully, so the gain stays. The
    // negated test also stops on NaN totals.
    if (!(hess_total(ha) >= settings.min_child_weight && hess_total(hb) >= settings.min_child_weight)) return;
    const VectorRowSums half_a{halves.a, ga, ha};
    const VectorRowSums half_b{halves.b, gb, hb};
    // Cross-fitting: leaf vectors from one half are judged on the other, then the roles are
    // swapped. The sum a + b covers each row once as evaluation data and so is on the scale of a
    // whole-node gain.
    const double a = score_vector_split_out_of_sample(binned, data, settings.lambda_reg, settings.min_child_weight,
                                                      half_a, half_b, best);
    const double b = score_vector_split_out_of_sample(binned, data, settings.lambda_reg, settings.min_child_weight,
                                                      half_b, half_a, best);
    // A refused score arrives as minus infinity and ends the audit with the gain unchanged.
    // Testing a + b as well catches two finite scores whose sum overflows.
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(a + b)) return;
    // The weight of the audit rises with the strength and is capped at 0.28. With strength 0.1 it
    // is 0.24; a gain of 10 and half scores 2 and 3 blend to 0.24 * 5 + 0.76 * 10 = 8.8.
    const double w = std::fmin(0.28, 1.4 * strength + 0.1);
    const double blended = w * (a + b) + (1.0 - w) * best.gain;
    // Taking the minimum means that halves scoring better than the original gain cannot raise it.
    best.gain = std::fmin(best.gain, blended);
}

}  // namespace

// Assigns a row to a half from its index, the node seed and the depth alone, so the division does
// not depend on row order or threads. Unsigned multiplication wraps, which the mixing relies on.
bool in_second_audit_half(uint64_t row, uint64_t node_seed, uint64_t depth) {
    const uint64_t seed2 = (depth * 0xBF58476D1CE4E5B9ULL) ^ node_seed;
    uint64_t h = (row * 0xD6E8FD9D50D51735ULL) ^ seed2;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    // The low bit of a product depends only on the low bits of its factors, so high bits are
    // folded down before that bit is read.
    return ((h ^ (h >> 33)) & 1) != 0;
}

// Joins per-range winners with the same strict comparison as the serial scan. parallel_reduce
// keeps the left operand for the earlier range, so ties still go to the earlier feature however
// the ranges are divided.
SplitCandidate par_find_best_vector_split(std::span<const uint64_t> features, const VectorScanContext& c) {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, features.size(), 1), SplitCandidate{},
        [&](const tbb::blocked_range<std::size_t>& range, SplitCandidate left) {
            // Each invocation makes its own buffers, because scanning writes to them and tasks may
            // run at the same time.
            VectorScanBuffers buffers = vector_scan_buffers(c.data.n_classes, c.stride, c.node.coupled);
            SplitCandidate right = scan_features(features.subspan(range.begin(), range.size()), c, buffers);
            return right.gain > left.gain ? right : left;
        },
        [](SplitCandidate left, SplitCandidate right) { return right.gain > left.gain ? right : left; });
}

SplitCandidate find_best_vector_split(const BinnedData& binned, const VectorRoundData& data,
                                      const VectorSplitSettings& settings, const VectorNodeSearch& search,
                                      VectorScanBuffers& buffers) {
    const uint64_t k_count = data.n_classes;
    internal_check(k_count > 0, "a vector split search needs at least one class");
    internal_check(search.grad_sums.size() >= k_count && search.hess_sums.size() >= k_count,
                   "node sums shorter than the classes");
    // Coupling is used only when requested, with at least three classes and a full probability
    // array; otherwise the search quietly takes the diagonal form.
    const bool coupled =
        k_count >= 3 && search.coupled && data.probs.size() >= checked_mul_size(data.n_rows, k_count);

    // Declared outside the coupled branch because the pair search at the end reads them too.
    std::vector<double> prob;
    std::vector<double> cross;
    const VectorNodeValues gathered = gather_node_values(data, search.rows);
    VectorNodeView node;
    node.rows = search.rows;
    node.row_grads = gathered.grads;
    node.row_hess = gathered.hess;
    node.grad_sums = search.grad_sums;
    node.hess_sums = search.hess_sums;
    node.node_seed = search.node_seed;
    node.coupled = coupled;
    std::vector<double> direction;
    if (coupled) {
        coupled_node_sums(data, search.rows, prob, cross);
        std::vector<double> scratch_matrix(cross.size());
        std::vector<double> scratch_rhs(k_count);
        node.parent_score = vector_newton_score(search.grad_sums.first(k_count), prob, cross, settings.lambda_reg,
                                                scratch_matrix, scratch_rhs);
        direction = coupled_newton_direction(search.grad_sums.first(k_count), prob, cross, settings.lambda_reg);
        node.prob_sums = prob;
        node.cross_sums = cross;
    } else {
        direction = diagonal_newton_direction(search.grad_sums.first(k_count), search.hess_sums, settings.lambda_reg);
    }
    node.direction = direction;

    // The stride is the histogram length per class, so the caller's buffers must already be sized
    // for this number of classes. It also limits parallel coupled scans: with 100 classes each bin
    // holds 10000 cross sums, so the limit of 4194304 allows a stride of at most 419.
    const VectorScanContext context{binned, data, settings, node, buffers.grad_hist.size() / k_count};
    // The coupled form runs in parallel too while each task's cross sums stay small.
    const bool parallel = search.features.size() >= kParallelFeatures &&
                          sat_mul_u64(search.features.size(), search.rows.size()) >= kParallelWork &&
                          (!coupled || sat_mul_u64(context.stride, sat_mul_u64(k_count, k_count)) <= kMostTaskCrossSums);
    SplitCandidate best = parallel ? par_find_best_vector_split(search.features, context)
                                   : scan_features(search.features, context, buffers);
    // Runs before the pair search so that the baseline handed to that search is the lowered gain.
    audit_winner(binned, data, settings, search, best);
    if (!search.cat_pair.enabled) return best;
    const std::vector<double> no_prob(coupled ? 0 : k_count), no_cross(coupled ? 0 : k_count * k_count);
    const VectorCatPairNode pair_node{.rows = search.rows,
                                      .features = search.features,
                                      .grad_sums = search.grad_sums,
                                      .hess_sums = search.hess_sums,
                                      .direction = direction,
                                      .coupled = coupled,
                                      .prob_sums = coupled ? std::span<const double>(prob) : no_prob,
                                      .cross_sums = coupled ? std::span<const double>(cross) : no_cross,
                                      .parent_score = coupled ? node.parent_score : 0.0,
                                      .baseline_gain = best.gain,
                                      .smooth = settings.cat_smooth,
                                      .depth = search.depth};
    SplitCandidate pair = find_best_cat_pair_split_vector(binned, data, settings, pair_node, search.cat_pair);
    return pair.gain > best.gain ? pair : best;
}

void sum_left_vector_stats(const SplitCandidate& candidate, const BinnedData& binned, const VectorRoundData& data,
                           std::span<const uint32_t> rows, std::span<double> grad_out, std::span<double> hess_out) {
    std::vector<uint32_t> left;
    left.reserve(rows.size());
    for (const uint32_t r : rows) {
        if (candidate_goes_left(candidate, binned, r)) left.push_back(r);
    }
    // Summing through the same routine keeps the checks and the list order; callers get the right
    // side by subtracting from the totals.
    sum_vector_stats(data, left, grad_out, hess_out);
}

// Fits parent, left and right leaf vectors on `fit` and returns the loss reduction they achieve on
// `eval`. The sums in each VectorRowSums must belong to its own rows, since right sides are taken
// as total minus left.
double score_vector_split_out_of_sample(const BinnedData& binned, const VectorRoundData& data, double lambda_reg,
                                        double min_child_weight, const VectorRowSums& fit,
                                        const VectorRowSums& eval, const SplitCandidate& candidate) {
    const std::size_t k_count = data.n_classes;
    const double refused = -std::numeric_limits<double>::infinity();
    std::vector<double> gl(k_count), hl(k_count), gr(k_count), hr(k_count);
    sum_left_vector_stats(candidate, binned, data, fit.rows, gl, hl);
    for (std::size_t k = 0; k < k_count; ++k) {
        gr[k] = fit.grad[k] - gl[k];
        hr[k] = fit.hess[k] - hl[k];
    }
    // Only the fitting half is held to the minimum weight here, and NaN totals are refused as
    // well.
    if (!(hess_total(hl) >= min_child_weight && hess_total(hr) >= min_child_weight)) return refused;
    std::vector<double> parent(k_count), left(k_count), right(k_count);
    if (!fit_leaf_vector(fit.grad, fit.hess, lambda_reg, parent) || !fit_leaf_vector(gl, hl, lambda_reg, left) ||
        !fit_leaf_vector(gr, hr, lambda_reg, right)) {
        return refused;
    }
    // Reuses the buffers for the evaluation half. The leaf vectors must already be fitted, because
    // this overwrites the sums they came from.
    sum_left_vector_stats(candidate, binned, data, eval.rows, gl, hl);
    for (std::size_t k = 0; k < k_count; ++k) {
        gr[k] = eval.grad[k] - gl[k];
        hr[k] = eval.hess[k] - hl[k];
    }
    // Positive when the split lowers the loss on unseen rows, negative when it raises it. One
    // class with leaves 1 and -1, parent 0, and evaluation sums G -2, H 2 left and G 2, H 2 right
    // loses -1 on each side, so the score is 0 - (-2) = 2.
    return second_order_loss(eval.grad, eval.hess, parent) -
           (second_order_loss(gl, hl, left) + second_order_loss(gr, hr, right));
}

}  // namespace ornavex
