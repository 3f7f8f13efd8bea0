/*
 * Grows one tree for several classes at once on binned data, from per-class gradient and hessian
 * sums. grow_vector_depthwise sets up a VectorGrower and then takes nodes off a stack;
 * process_node gives each its value, searches for a split and either leaves the node a leaf or
 * partitions its rows and pushes two children. All nodes share one row buffer, in which each owns
 * a contiguous range, and one pair of sum arrays indexed by node id. A node's sums must be stored
 * before its task is popped, since the value, the search and the children's sums are all derived
 * from them.
 */
#include "tree/grow/vector_grower.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/vector_extra_trees.h"
#include "tree/algorithms/vector_feature_scan.h"
#include "tree/algorithms/vector_split_search.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/untaken_routes.h"
#include "tree/node_ops.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// Nodes smaller than this never get the permutation null test.
constexpr std::size_t kNullTestRows = 16;
// Smoothing weight of the extra-trees category order when cat_smooth is not above 0.
constexpr double kDefaultCategorySmoothing = 10.0;

// One node still to be decided: its rows are buffer[start, end).
struct VectorGrowTask {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t depth = 0;
    uint64_t node = 0;
};

// Gradients (and probabilities) of the round with one node's rows permuted among themselves;
// equal to the round's arrays outside that node between two tests.
struct NullTestArrays {
    // Class-major like the round's gradients, while probs below is row-major; place_rows is told
    // which of the two layouts it is writing.
    std::vector<double> gradients;
    std::vector<double> probs;
};

// State of one tree while it grows. It only borrows the matrix and the parameters, and s refers to
// the settings inside p, so both must outlive it.
struct VectorGrower {
    const BinnedData& binned;
    const VectorTreeParams& p;
    const TreeSettings& s;
    uint64_t n_classes = 0;
    NodeArrays nodes;
    std::vector<uint32_t> rows{};
    RowWeights weights{};  // what the rows weigh in pinning untaken routes
    std::vector<double> grad_sums{};  // K per node
    std::vector<double> hess_sums{};
    // Root hessian summed over the classes, the reference against which fails_complexity_gate
    // measures a node's share.
    double root_hess = 0.0;
    double mcw = 0.0;
    std::vector<uint64_t> allowed{};
    uint64_t k_col = 0;  // features sampled per node; 0: none
    double smoothing = 0.0;
    VectorSplitSettings split{};
    VectorScanBuffers buffers{};
    // Stays empty until the first null test, so a tree that runs none never pays for the copies.
    std::optional<NullTestArrays> null_arrays{};
    // Ranges waiting here never overlap, so partitioning one node cannot disturb the rows of
    // another.
    std::vector<VectorGrowTask> stack{};
};

// Sums of one node, laid out as node * k + class: with k = 3, node 2 owns entries 6 to 8. The span
// points into the vector, so a resize of the vector invalidates it.
std::span<const double> node_block(const std::vector<double>& sums, uint64_t node, uint64_t k) {
    return std::span<const double>(sums).subspan(node * k, k);
}

// Builds the state with the root as a leaf and its task on the stack. The rows are copied first
// because the weights and the root sums are both taken over that copy, which later partitions
// reorder without touching the caller's list.
VectorGrower start_growth(const BinnedData& binned, const VectorTreeParams& p) {
    check_vector_tree_inputs(binned, p.data);
    const TreeSettings& s = p.settings;
    const uint64_t k = p.data.n_classes;
    VectorGrower g{.binned = binned, .p = p, .s = s, .n_classes = k,
                   .nodes = node_arrays_with_capacity(node_reservation(s.max_depth, p.rows.size()))};
    g.rows.assign(p.rows.begin(), p.rows.end());
    g.weights = with_tree_rows(RowWeights{p.data.hessians, {}, p.data.n_rows, k}, g.rows);
    push_leaf_node(g.nodes);
    g.grad_sums.assign(k, 0.0);
    g.hess_sums.assign(k, 0.0);
    sum_vector_stats(p.data, g.rows, g.grad_sums, g.hess_sums);
    g.root_hess = class_total(g.hess_sums);
    g.mcw = floored_min_child_weight(s.min_child_weight);
    g.allowed = allowed_features(binned, p.feature_mask);
    g.k_col = features_per_node(s.colsample_bylevel, g.allowed.size());
    g.smoothing = s.cat_smooth > 0.0 ? s.cat_smooth : kDefaultCategorySmoothing;
    g.split = VectorSplitSettings{.lambda_reg = s.lambda_reg,
                                  .gamma = s.gamma,
                                  .min_child_weight = g.mcw,
                                  .random_strength = s.random_strength,
                                  .cat_smooth = s.cat_smooth,
                                  .gain_penalty = s.gain_penalty};
    // The cross sums hold bins x K x K entries: only a tree that can use them gets them.
    g.buffers = vector_scan_buffers(k, max_bin_count(binned), vector_coupled_form(p));
    g.stack.reserve(node_reservation(s.max_depth, p.rows.size()));
    g.stack.push_back({0, g.rows.size(), 0, 0});
    return g;
}

std::vector<uint64_t> node_candidates(const VectorGrower& g, const VectorGrowTask& t) {
    // Zero means no sampling, so the node sees every allowed feature. Otherwise the draw depends
    // on seed, depth and node id, which makes it repeatable for the same tree.
    if (g.k_col == 0) return g.allowed;
    return sample_node_features(g.allowed, g.k_col, t.depth, g.p.seed, t.node);
}

VectorNodeSearch node_search(const VectorGrower& g, const VectorGrowTask& t, std::span<const uint64_t> features,
                             uint64_t node_seed) {
    // The sums are views into the grower's arrays, so the result is meant for immediate use,
    // before process_node enlarges them for new children.
    return VectorNodeSearch{.rows = std::span<const uint32_t>(g.rows).subspan(t.start, t.end - t.start),
                            .features = features,
                            .grad_sums = node_block(g.grad_sums, t.node, g.n_classes),
                            .hess_sums = node_block(g.hess_sums, t.node, g.n_classes),
                            .node_seed = node_seed,
                            .coupled = g.p.coupled,
                            .cat_pair = g.s.jit,
                            .depth = t.depth};
}

// Writes the node's rows of `source` permuted by `perm` into `target` (same layout), or
// restores them when `perm` is the rows themselves.
void place_rows(std::span<const uint32_t> rows, std::span<const uint32_t> perm, std::span<const double> source,
                std::vector<double>& target, uint64_t k, bool class_major, uint64_t n_rows) {
    // Row r receives the values of row q in every class, so a row's classes stay together. With
    // 100 rows and 3 classes, class 2 of row 5 sits at 205 in the class-major layout and at 17 in
    // the row-major one.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint64_t r = rows[i];
        const uint64_t q = perm[i];
        for (uint64_t c = 0; c < k; ++c) {
            if (class_major) {
                target[c * n_rows + r] = source[c * n_rows + q];
            } else {
                target[r * k + c] = source[q * k + c];
            }
        }
    }
}

// The best gain the search finds on the node's gradients permuted among its rows (hessians
// kept), without split cost or noise; 0 when it is not finite or negative.
double null_gain(VectorGrower& g, const VectorGrowTask& t, std::span<const uint64_t> features) {
    const VectorRoundData& d = g.p.data;
    const uint64_t k = g.n_classes;
    if (!g.null_arrays) {
        // Gradients may be longer than classes times rows, so only the part in use is copied.
        // Later tests reuse these arrays and rewrite just their own node's rows.
        g.null_arrays = NullTestArrays{std::vector<double>(d.gradients.begin(), d.gradients.begin() + k * d.n_rows),
                                       std::vector<double>(d.probs.begin(), d.probs.end())};
    }
    NullTestArrays& a = *g.null_arrays;
    // Built from node id, depth and tree seed alone, so the same node is always permuted the same
    // way. It also serves as the node seed of the search below.
    const uint64_t s2 = (t.node * 0x517CC1B727220A95ULL) ^ (t.depth * 0x2545F4914F6CDD1DULL) ^ g.p.seed;
    const std::span<const uint32_t> rows = std::span<const uint32_t>(g.rows).subspan(t.start, t.end - t.start);
    std::vector<uint32_t> perm(rows.begin(), rows.end());
    Rng(s2).shuffle(perm);
    const bool with_probs = !d.probs.empty();
    place_rows(rows, perm, d.gradients, a.gradients, k, true, d.n_rows);
    // Probabilities move by the same permutation as the gradients, so each row still sees a
    // matching pair; only their link to the row's features and hessians is broken.
    if (with_probs) place_rows(rows, perm, d.probs, a.probs, k, false, d.n_rows);

    VectorRoundData permuted = d;
    permuted.gradients = a.gradients;
    if (with_probs) permuted.probs = a.probs;
    // A copy, so that zeroing these two settings does not reach the real searches that follow.
    VectorSplitSettings quiet = g.split;
    quiet.gamma = 0.0;
    quiet.random_strength = 0.0;
    const SplitCandidate null_split =
        find_best_vector_split(g.binned, permuted, quiet, node_search(g, t, features, s2), g.buffers);

    // Passing the rows as their own permutation puts the round's values back. Without this, a
    // later test on a descendant would start from leftovers of this shuffle outside its own rows.
    place_rows(rows, rows, d.gradients, a.gradients, k, true, d.n_rows);
    if (with_probs) place_rows(rows, rows, d.probs, a.probs, k, false, d.n_rows);
    return std::isfinite(null_split.gain) ? std::fmax(null_split.gain, 0.0) : 0.0;
}

double split_kind_rate(const SplitCandidate& c) {
    // The order matters when a candidate carries more than one flag: the first match wins. A pair
    // split is charged 2.2 times the rate of a plain threshold (0.044 against 0.02).
    if (c.is_cat_pair_split) return 0.044;
    if (c.is_oblique_split) return 0.036;
    if (c.is_cat_split) return 0.027;
    return 0.02;
}

// Whether the "adaptive" complexity gate turns the split into a leaf: the penalty grows with
// depth, candidate count and node size, and with how small and lopsided the node is.
bool fails_complexity_gate(const VectorGrower& g, const VectorGrowTask& t, const SplitCandidate& c,
                           std::size_t n_candidates, double node_hess, double left_hess, double right_hess) {
    const uint64_t n = t.end - t.start;
    double pen = 0.0;
    if (n >= 3 && std::isfinite(node_hess) && node_hess > 0.0) {
        // The share lies between 1e-9 and 1, and the penalty is divided by its root: a node with a
        // quarter of the root's hessian pays double.
        const double share = std::fmin(
            std::fmax(node_hess / std::fmax(std::fmax(g.root_hess, node_hess), 1e-12), 1e-9), 1.0);
        // A real division: below the last level the gate must still depend on the depth.
        const double dd = std::fmin(static_cast<double>(t.depth + 1) / static_cast<double>(g.s.max_depth), 1.0);
        const double features = static_cast<double>(std::max<std::size_t>(n_candidates, 2));
        const double rows = static_cast<double>(std::max<uint64_t>(n, 2));
        // For example, the root of a tree of depth 4 with 10 features, 100 rows and a plain
        // threshold: dd is 0.25, so 1.094 * (0.806 + 2.303) * 0.02 gives about 0.068.
        pen = (1.0 + 1.5 * dd * dd) * (0.35 * std::log(features) + 0.5 * std::log(rows)) * split_kind_rate(c) /
              std::sqrt(share);
    }
    // Infinite unless the node and both sides have positive hessian, so a positive penalty then
    // rejects any finite gain.
    double factor = std::numeric_limits<double>::infinity();
    if (!(right_hess <= 0.0 || node_hess <= 0.0 || left_hess <= 0.0)) {
        const double a = std::fmax(right_hess / node_hess, 1e-9);
        const double b = std::fmax(left_hess / node_hess, 1e-9);
        // Equals 1 for an even split and falls as it grows lopsided. Shares of 0.9 and 0.1 give
        // 0.36 and a factor of about 1.17; the floor of 1e-4 caps the factor at 25.75.
        const double z = std::fmin(std::fmax(std::fmin(a, 1.0) * 4.0 * std::fmin(b, 1.0), 1e-4), 1.0);
        factor = 1.0 + 0.25 * (1.0 / std::sqrt(z) - 1.0);
    }
    return pen * factor >= c.gain;
}

// Moves the rows `candidate` sends left to the front of the node's range (the left rows keep
// their order) and returns the end of the left part.
SplitCandidate search_node(VectorGrower& g, const VectorGrowTask& t, std::span<const uint64_t> features) {
    // Chooses the search and returns its best candidate; no row moves here, that is left to
    // pin_and_partition. The test reads the raw coupled flag, so a coupled tree takes the general
    // search even with extra_trees set.
    if (g.s.extra_trees && !g.p.coupled) {
        const VectorExtraTreesNode node{.rows = std::span<const uint32_t>(g.rows).subspan(t.start, t.end - t.start),
                                        .features = features,
                                        .grad_sums = node_block(g.grad_sums, t.node, g.n_classes),
                                        .hess_sums = node_block(g.hess_sums, t.node, g.n_classes),
                                        .seed = g.p.seed,
                                        .depth = t.depth,
                                        .node = t.node};
        return find_best_vector_split_extra_trees(g.binned, g.p.data, g.s.lambda_reg, g.s.gamma, g.mcw, g.smoothing,
                                                  node, g.buffers);
    }
    return find_best_vector_split(g.binned, g.p.data, g.split, node_search(g, t, features, g.p.seed + t.depth),
                                  g.buffers);
}

// Decides one node. Each early return leaves it a leaf, which is valid because its value, hessian
// and count are written first. The task must not be a reference into the stack, since the pushes
// at the end may reallocate it.
void process_node(VectorGrower& g, const VectorGrowTask& t) {
    const uint64_t k = g.n_classes;
    const uint64_t n = t.end - t.start;
    const auto grad = node_block(g.grad_sums, t.node, k);
    const auto hess = node_block(g.hess_sums, t.node, k);
    const double node_hess = class_total(hess);
    // Only class 0's sums enter the stored value, although the split search uses the sums of all
    // classes.
    const double v = vector_node_value(grad[0], hess[0], n, g.s.lambda_reg);
    g.nodes.values[t.node] = v;
    g.nodes.node_h_sum[t.node] = node_hess;
    g.nodes.node_count[t.node] = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    if (t.depth >= g.s.max_depth || n < 2 || node_hess < g.mcw) return;

    const std::vector<uint64_t> features = node_candidates(g, t);
    SplitCandidate candidate = search_node(g, t, features);
    const double gain = candidate.gain;
    // Written as a negated conjunction so that a NaN gain also ends in a leaf.
    if (!(std::isfinite(gain) && gain > 0.0)) return;
    const bool null_test = !(g.s.extra_trees && !g.p.coupled) && g.binned.signal_gate > 0.0 && n >= kNullTestRows;
    // The real gain must reach the permuted gain times signal_gate: with a gate of 1.5 and a null
    // gain of 2, a split of gain 2.9 is dropped and one of 3 is kept.
    if (null_test && null_gain(g, t, features) * g.binned.signal_gate > gain) return;

    // Partitions only this node's slice of the buffer, so the returned length is relative and
    // start is added. It may also write directions for untaken routes into the candidate, so it
    // has to come before the candidate is stored.
    const uint64_t pos =
        t.start + pin_and_partition(candidate, g.binned, g.weights, std::span(g.rows).subspan(t.start, n)).left_rows;
    // A split that sends all rows to one side would create an empty child. Returning here, or at
    // the gate below, after the rows were reordered does no harm, as the leaf still owns the same
    // range.
    if (pos == t.start || pos == t.end) return;
    std::vector<double> left_grad(k), left_hess(k);
    sum_vector_stats(g.p.data, std::span<const uint32_t>(g.rows).subspan(t.start, pos - t.start), left_grad,
                     left_hess);
    std::vector<double> right_grad(k), right_hess(k);
    for (uint64_t c = 0; c < k; ++c) {
        // The right side follows by subtraction, which spares a pass over its rows. It has to be
        // done before the resize below, which can invalidate the grad and hess views.
        right_grad[c] = grad[c] - left_grad[c];
        right_hess[c] = hess[c] - left_hess[c];
    }
    if (g.s.policy == GrowthPolicy::Adaptive &&
        fails_complexity_gate(g, t, candidate, features.size(), node_hess, class_total(left_hess), class_total(right_hess))) {
        return;
    }

    const ChildPair children = apply_split_candidate(g.nodes, static_cast<uint32_t>(t.node), std::move(candidate), v);
    // Sized by the right child's id, so this relies on that id being the larger of the two. With 3
    // classes and children 1 and 2, nine entries are needed.
    const std::size_t needed = checked_mul_size(std::size_t{children.right} + 1, k);
    if (g.grad_sums.size() < needed) {
        g.grad_sums.resize(needed, 0.0);
        g.hess_sums.resize(needed, 0.0);
    }
    std::copy(left_grad.begin(), left_grad.end(), g.grad_sums.begin() + children.left * k);
    std::copy(left_hess.begin(), left_hess.end(), g.hess_sums.begin() + children.left * k);
    std::copy(right_grad.begin(), right_grad.end(), g.grad_sums.begin() + children.right * k);
    std::copy(right_hess.begin(), right_hess.end(), g.hess_sums.begin() + children.right * k);
    // The right child goes on first, so the left one is popped next and its whole subtree is
    // finished before the right is begun. Node ids feed the sampling and null test seeds, so
    // another visiting order could give another tree.
    g.stack.push_back({pos, t.end, t.depth + 1, children.right});
    g.stack.push_back({t.start, pos, t.depth + 1, children.left});
}

}  // namespace

void check_vector_tree_inputs(const BinnedData& binned, const VectorRoundData& d) {
    internal_check(d.n_classes >= 1, "a vector-leaf tree needs at least one class");
    internal_check(d.n_rows == binned.n_rows, "the round's rows are not the binned matrix's");
    // Goes through the checked product so that huge counts cannot wrap to a small number and let
    // short arrays pass.
    const std::size_t cells = checked_mul_size(d.n_classes, d.n_rows);
    internal_check(d.gradients.size() >= cells && d.hessians.size() >= cells,
                   "gradient arrays shorter than classes times rows");
    internal_check(d.probs.empty() || d.probs.size() >= cells, "class probabilities shorter than rows times classes");
}

// The coupled form needs at least three classes and a full set of probabilities; otherwise the
// scan buffers are made without room for the cross sums, even if coupled is set.
bool vector_coupled_form(const VectorTreeParams& p) {
    return p.coupled && p.data.n_classes >= 3 && p.data.probs.size() >= checked_mul_size(p.data.n_rows, p.data.n_classes);
}

double vector_node_value(double grad0, double hess0, uint64_t n, double lambda_reg) {
    // Counting at least one row keeps the division finite for an empty node. The extra
    // regularisation fades with size: with hess0 = 3 and lambda 1, four rows give a denominator of
    // 3 + 1 + 0.5 = 4.5, a hundred rows 4.1.
    const double rows = static_cast<double>(std::max<uint64_t>(n, 1));
    return leaf_quotient(grad0, hess0 + lambda_reg + lambda_reg / std::sqrt(rows));
}

DecisionTree grow_vector_depthwise(const BinnedData& binned, const VectorTreeParams& params,
                                   std::vector<uint32_t>* leaf_cache) {
    VectorGrower g = start_growth(binned, params);
    if (leaf_cache) {
        // Rows outside this tree's list keep the kNoCachedLeaf mark. The list is checked once here
        // because the loop below writes to the cache by row id without a bounds check.
        leaf_cache->assign(binned.n_rows, kNoCachedLeaf);
        for (const uint32_t r : g.rows) internal_check(r < binned.n_rows, "a tree row is beyond the leaf cache");
    }
    while (!g.stack.empty()) {
        // A node's histograms hold a bin per class: a tree of many classes on many rows takes
        // seconds.
        stop_if_interrupted();
        // Taken by value before the pop, because process_node pushes onto the same stack while
        // still reading the task.
        const VectorGrowTask t = g.stack.back();
        g.stack.pop_back();
        process_node(g, t);
        // A node left unsplit is a leaf whose rows are final.
        const bool leaf = g.nodes.split_features[t.node] == kLeafFeature;
        if (leaf_cache && leaf) {
            // Leaf ranges together cover the whole buffer, so by the end each listed row has the
            // id of its leaf.
            for (uint64_t i = t.start; i < t.end; ++i) (*leaf_cache)[g.rows[i]] = static_cast<uint32_t>(t.node);
        }
    }
    return tree_from_node_arrays(std::move(g.nodes));
}

}  // namespace ornavex
