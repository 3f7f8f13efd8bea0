#include "tree/grow/vector_oblivious_grower.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/vector_cat_pair.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/vector_oblivious_level_search.h"
#include "tree/grow/untaken_routes.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// The permutation audit needs this many rows to mean something.
constexpr std::size_t kAuditRows = 16;
constexpr uint64_t kAuditLevelMix = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kAuditSeedMix = 0x0B11710B5EED2026ULL;
// Weight of the prior in the categorical-pair challenger's projected cell ratios.
constexpr double kPairSmooth = 1.0;

// The nodes of one level in level order, each owning a non-empty range of the row buffer. A node
// is split only where the level's split sends its rows both ways; elsewhere it stays a leaf and
// takes its rows into the next level, as the one child with rows would (no training row's
// prediction changes), so a tree holds at most 2 n - 1 nodes for n rows.
struct Level {
    std::vector<RowRange> ranges;
    std::vector<uint32_t> nodes;
};

// Per-node class sums of a level (node j, class k at j * K + k; outer products K * K per node)
// and their totals over the level, which are the tree's.
struct LevelSums {
    std::vector<double> grad, hess, prob, outer;
    std::vector<double> parent_score;  // per node
    std::vector<double> total_grad, total_hess, total_prob, total_outer;
};

struct ObliviousGrower {
    const BinnedData& binned;
    const TreeSettings& s;
    VectorRoundData data;  // probabilities only in the coupled form
    uint64_t k = 0;
    uint64_t seed = 0;
    bool coupled = false;
    std::vector<uint64_t> active;
    NodeArrays nodes;
    std::vector<uint32_t> rows;
    RowWeights weights{};  // what the rows weigh in pinning untaken routes
    Level level;
    LevelNodeTerms terms;
    CoupledScratch scratch;
};

std::span<const double> block(const std::vector<double>& v, std::size_t index, std::size_t width) {
    return std::span<const double>(v).subspan(index * width, width);
}

std::span<double> block(std::vector<double>& v, std::size_t index, std::size_t width) {
    return std::span<double>(v).subspan(index * width, width);
}

ObliviousGrower start_growth(const BinnedData& binned, const VectorTreeParams& p) {
    const bool coupled = vector_coupled_form(p);
    VectorRoundData data = p.data;
    if (!coupled) data.probs = {};
    check_vector_tree_inputs(binned, data);
    const uint64_t k = data.n_classes;
    const TreeSettings& s = p.settings;
    ObliviousGrower g{.binned = binned,
                      .s = s,
                      .data = data,
                      .k = k,
                      .seed = p.seed,
                      .coupled = coupled,
                      .active = allowed_features(binned, p.feature_mask),
                      .nodes = node_arrays_with_capacity(node_reservation(s.max_depth, p.rows.size())),
                      .rows = std::vector<uint32_t>(p.rows.begin(), p.rows.end()),
                      .weights = {},
                      .level = {},
                      .terms = LevelNodeTerms{.n_classes = k,
                                              .coupled = coupled,
                                              .lambda_reg = s.lambda_reg,
                                              .gamma = s.gamma,
                                              .gain_penalty = s.gain_penalty,
                                              .min_child_hess = floored_min_child_weight(s.min_child_weight)},
                      .scratch = coupled_scratch(coupled ? k : 0)};
    push_leaf_node(g.nodes);
    g.weights = with_tree_rows(RowWeights{data.hessians, {}, data.n_rows, k}, g.rows);
    g.level = Level{{RowRange{0, g.rows.size()}}, {0}};
    return g;
}

// Adds row r's probabilities and their outer products to `prob` (K) and `outer` (K * K).
void add_probabilities(const ObliviousGrower& g, uint32_t r, std::span<double> prob, std::span<double> outer) {
    const double* p = g.data.probs.data() + std::size_t{r} * g.k;
    for (std::size_t a = 0; a < g.k; ++a) {
        prob[a] += p[a];
        for (std::size_t b = 0; b < g.k; ++b) outer[a * g.k + b] += p[a] * p[b];
    }
}

void write_node(ObliviousGrower& g, uint32_t node, std::span<const double> grad, std::span<const double> hess,
                std::size_t n) {
    g.nodes.values[node] = vector_node_value(grad[0], hess[0], n, g.s.lambda_reg);
    g.nodes.node_h_sum[node] = class_total(hess);
    g.nodes.node_count[node] = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    g.nodes.split_features[node] = kLeafFeature;
}

// Every node's sums and record (if growth stops here, these are the leaves), the level totals
// and every node's own score.
LevelSums level_sums(ObliviousGrower& g) {
    const std::size_t n_nodes = g.level.ranges.size();
    const std::size_t k = g.k;
    const std::size_t n_prob = g.coupled ? k : 0;
    const std::size_t n_outer = n_prob * n_prob;
    LevelSums s{std::vector<double>(n_nodes * k), std::vector<double>(n_nodes * k),
                std::vector<double>(n_nodes * n_prob), std::vector<double>(n_nodes * n_outer),
                std::vector<double>(n_nodes),      std::vector<double>(k, 0.0),
                std::vector<double>(k, 0.0),       std::vector<double>(n_prob, 0.0),
                std::vector<double>(n_outer, 0.0)};
    for (std::size_t j = 0; j < n_nodes; ++j) {
        const RowRange range = g.level.ranges[j];
        const std::span<const uint32_t> node_rows = std::span<const uint32_t>(g.rows).subspan(range.start, range.size());
        sum_vector_stats(g.data, node_rows, block(s.grad, j, k), block(s.hess, j, k));
        if (g.coupled) {
            for (const uint32_t r : node_rows) add_probabilities(g, r, block(s.prob, j, k), block(s.outer, j, n_outer));
        }
        write_node(g, g.level.nodes[j], block(s.grad, j, k), block(s.hess, j, k), range.size());
        s.parent_score[j] = level_side_score(
            g.terms, {block(s.grad, j, k), block(s.hess, j, k), block(s.prob, j, n_prob), block(s.outer, j, n_outer)},
            g.scratch);
        for (std::size_t c = 0; c < k; ++c) {
            s.total_grad[c] += s.grad[j * k + c];
            s.total_hess[c] += s.hess[j * k + c];
        }
        for (std::size_t c = 0; c < n_prob; ++c) s.total_prob[c] += s.prob[j * n_prob + c];
        for (std::size_t c = 0; c < n_outer; ++c) s.total_outer[c] += s.outer[j * n_outer + c];
    }
    return s;
}

SplitCandidate level_candidate(VectorLevelSplit&& split) {
    SplitCandidate c;
    c.gain = split.gain;
    c.feature = split.feature;
    c.split_bin = static_cast<uint16_t>(std::min<uint64_t>(split.bin, UINT16_MAX));
    c.missing_goes_left = split.missing_goes_left;
    c.is_cat_split = split.is_categorical;
    if (split.is_categorical) c.cat_left_mask = std::move(split.left_categories);
    return c;
}

// The categorical-pair candidate's gain over the level: the sum over non-empty nodes with
// admissible sides of their gains, scored like the level's own candidates (no shrink).
double rescored_pair_gain(ObliviousGrower& g, const LevelSums& s, const SplitCandidate& pair) {
    const std::size_t k = g.k;
    const std::size_t n_prob = g.coupled ? k : 0;
    const std::size_t n_outer = n_prob * n_prob;
    std::vector<double> lg(k), lh(k), lp(n_prob), lo(n_outer), rg(k), rh(k), rp(n_prob), ro(n_outer);
    std::vector<uint32_t> left_rows;
    double total = 0.0;
    for (std::size_t j = 0; j < g.level.ranges.size(); ++j) {
        const RowRange range = g.level.ranges[j];
        if (range.size() == 0) continue;
        left_rows.clear();
        std::fill(lp.begin(), lp.end(), 0.0);
        std::fill(lo.begin(), lo.end(), 0.0);
        for (const uint32_t r : std::span<const uint32_t>(g.rows).subspan(range.start, range.size())) {
            if (!candidate_goes_left(pair, g.binned, r)) continue;
            left_rows.push_back(r);
            if (g.coupled) add_probabilities(g, r, lp, lo);
        }
        sum_vector_stats(g.data, left_rows, lg, lh);
        const auto subtract = [](std::vector<double>& right, std::span<const double> node, const std::vector<double>& left) {
            for (std::size_t i = 0; i < right.size(); ++i) right[i] = node[i] - left[i];
        };
        subtract(rg, block(s.grad, j, k), lg);
        subtract(rh, block(s.hess, j, k), lh);
        subtract(rp, block(s.prob, j, n_prob), lp);
        subtract(ro, block(s.outer, j, n_outer), lo);
        const std::optional<double> gain =
            level_node_gain(g.terms, {lg, lh, lp, lo}, {rg, rh, rp, ro}, block(s.hess, j, k), s.parent_score[j],
                            g.scratch);
        if (gain) total += *gain;
    }
    return total;
}

// The level's categorical-pair candidate when its gain over the level beats the level split's
// by the margin; searched once over all the tree's rows with the level's totals.
std::optional<SplitCandidate> pair_challenger(ObliviousGrower& g, const LevelSums& s, std::span<const double> direction,
                                              double level_score, double level_gain, uint64_t depth) {
    const VectorSplitSettings settings{.lambda_reg = g.s.lambda_reg,
                                       .gamma = g.s.gamma,
                                       .min_child_weight = g.terms.min_child_hess,
                                       .gain_penalty = g.s.gain_penalty};
    const VectorCatPairNode node{.rows = g.rows,
                                 .features = g.active,
                                 .grad_sums = s.total_grad,
                                 .hess_sums = s.total_hess,
                                 .direction = direction,
                                 .coupled = g.coupled,
                                 .prob_sums = s.total_prob,
                                 .cross_sums = s.total_outer,
                                 .parent_score = level_score,
                                 .baseline_gain = 0.0,
                                 .smooth = kPairSmooth,
                                 .depth = depth};
    SplitCandidate pair = find_best_cat_pair_split_vector(g.binned, g.data, settings, node, g.s.jit);
    if (!std::isfinite(pair.gain)) return std::nullopt;
    const double total = rescored_pair_gain(g, s, pair);
    if (!(std::isfinite(total) && total > std::max(level_gain, 0.0) * g.s.jit.gain_margin)) return std::nullopt;
    pair.gain = total;
    return pair;
}

// The level search's best gain on gradients (and in the coupled form probabilities) shuffled
// among the rows of each node; hessians stay.
double null_level_gain(const ObliviousGrower& g, const VectorLevelContext& context, uint64_t depth) {
    std::vector<double> gradients(g.data.gradients.begin(), g.data.gradients.end());
    std::vector<double> probs(g.data.probs.begin(), g.data.probs.end());
    Rng rng((depth * kAuditLevelMix) ^ g.seed ^ kAuditSeedMix);
    std::vector<uint32_t> perm;
    const uint64_t n_rows = g.data.n_rows;
    for (const RowRange& range : g.level.ranges) {
        if (range.size() < 2) continue;
        const std::span<const uint32_t> node_rows = std::span<const uint32_t>(g.rows).subspan(range.start, range.size());
        perm.assign(node_rows.begin(), node_rows.end());
        rng.shuffle(perm);
        for (std::size_t i = 0; i < node_rows.size(); ++i) {
            const uint64_t r = node_rows[i];
            const uint64_t q = perm[i];
            for (uint64_t c = 0; c < g.k; ++c) gradients[c * n_rows + r] = g.data.gradients[c * n_rows + q];
            for (uint64_t c = 0; c < (g.coupled ? g.k : 0); ++c) probs[r * g.k + c] = g.data.probs[q * g.k + c];
        }
    }
    return find_best_vector_level_split(context, gradients, probs).gain;
}

// Splits every node of the level whose rows `split` sends both ways and makes the next level.
// The children's records are written here only when no level follows: the next level's sums
// write every node of it again.
void split_level(ObliviousGrower& g, const LevelSums& s, const SplitCandidate& split, bool last_level) {
    const std::size_t k = g.k;
    const double lambda = g.s.lambda_reg;
    std::vector<double> left_grad(k), left_hess(k), right_hess(k);
    Level next;
    next.ranges.reserve(2 * g.level.ranges.size());
    next.nodes.reserve(2 * g.level.ranges.size());
    for (std::size_t j = 0; j < g.level.ranges.size(); ++j) {
        const RowRange range = g.level.ranges[j];
        const uint32_t node = g.level.nodes[j];
        // Every node of the level pins the routes its own rows left untaken.
        SplitCandidate own = clone_split_candidate(split);
        const std::size_t mid =
            range.start + pin_and_partition(own, g.binned, g.weights, rows_of(g.rows, range)).left_rows;
        if (mid == range.start || mid == range.end) {
            next.ranges.push_back(range);
            next.nodes.push_back(node);
            continue;
        }
        const ChildPair c = apply_split_candidate(g.nodes, node, std::move(own), g.nodes.values[node]);
        const RowRange left{range.start, mid};
        const RowRange right{mid, range.end};
        next.ranges.insert(next.ranges.end(), {left, right});
        next.nodes.insert(next.nodes.end(), {c.left, c.right});
        if (!last_level) continue;
        sum_vector_stats(g.data, rows_of(g.rows, left), left_grad, left_hess);
        const std::span<const double> grad = block(s.grad, j, k);
        const std::span<const double> hess = block(s.hess, j, k);
        for (std::size_t cls = 0; cls < k; ++cls) right_hess[cls] = hess[cls] - left_hess[cls];
        write_node(g, c.left, left_grad, left_hess, left.size());
        g.nodes.node_h_sum[c.right] = class_total(right_hess);
        g.nodes.node_count[c.right] = static_cast<uint32_t>(std::min<std::size_t>(right.size(), UINT32_MAX));
        g.nodes.values[c.right] = vector_node_value(grad[0] - left_grad[0], right_hess[0], right.size(), lambda);
    }
    g.level = std::move(next);
}

// One level: its records, its split and the audit. False when growth ends here.
bool grow_level(ObliviousGrower& g, uint64_t depth) {
    const LevelSums s = level_sums(g);
    // The level's sums and its search each read every row's classes: many rows take a good part
    // of a second.
    stop_if_interrupted();
    const std::size_t separable = separable_nodes(g.level.ranges);
    if (separable == 0 || !oblivious_level_fits(g.nodes.values.size(), separable)) return false;
    const std::vector<double> direction =
        g.coupled ? coupled_newton_direction(s.total_grad, s.total_prob, s.total_outer, g.s.lambda_reg)
                  : diagonal_newton_direction(s.total_grad, s.total_hess, g.s.lambda_reg);
    const double level_score =
        g.coupled ? level_side_score(g.terms, {s.total_grad, s.total_hess, s.total_prob, s.total_outer}, g.scratch)
                  : 0.0;
    const VectorLevelContext context{.active_features = g.active,
                                     .binned = &g.binned,
                                     .n_classes = g.k,
                                     .coupled = g.coupled,
                                     .node_ranges = g.level.ranges,
                                     .rows = g.rows,
                                     .n_rows = g.data.n_rows,
                                     .hessians = g.data.hessians,
                                     .level_grad = s.total_grad,
                                     .level_hess = s.total_hess,
                                     .direction = direction,
                                     .lambda_reg = g.s.lambda_reg,
                                     .node_grad = s.grad,
                                     .node_hess = s.hess,
                                     .min_child_hess = g.terms.min_child_hess,
                                     .node_prob = s.prob,
                                     .node_prob_outer = s.outer,
                                     .parent_score = s.parent_score,
                                     .gamma = g.s.gamma,
                                     .gain_penalty = g.s.gain_penalty,
                                     .extra_trees = g.s.extra_trees,
                                     .seed = g.seed,
                                     .level = depth};
    SplitCandidate split = level_candidate(find_best_vector_level_split(context, g.data.gradients, g.data.probs));
    if (g.s.jit.enabled) {
        if (auto pair = pair_challenger(g, s, direction, level_score, split.gain, depth)) split = std::move(*pair);
    }
    if (!(std::isfinite(split.gain) && split.gain > 0.0)) return false;
    if (g.binned.signal_gate > 0.0 && g.rows.size() >= kAuditRows &&
        std::fmax(null_level_gain(g, context, depth), 0.0) * g.binned.signal_gate > split.gain) {
        return false;
    }
    split_level(g, s, split, depth + 1 >= g.s.max_depth);
    return true;
}

}  // namespace

DecisionTree grow_vector_oblivious_tree(const BinnedData& binned, const VectorTreeParams& params) {
    ObliviousGrower g = start_growth(binned, params);
    for (uint64_t depth = 0; depth < g.s.max_depth; ++depth) {
        stop_if_interrupted();
        if (!grow_level(g, depth)) break;
    }
    return tree_from_node_arrays(std::move(g.nodes));
}

}  // namespace ornavex
