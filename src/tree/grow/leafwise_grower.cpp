/*
 * Grows one tree by splitting the queued leaf of highest priority again and again, until the queue
 * is empty or the leaf budget is spent. A leaf is evaluated as soon as it appears: it either joins
 * the heap with its best split or stays a leaf, and a queued split is applied when its turn comes.
 * Heap ids are positions in `queued`, which grows while the tree is grown and whose entries are
 * moved out when split. The row list, scratch, search parameters and histogram pool are shared, so
 * leaves are handled one at a time, and a node's value must be written before it is evaluated
 * because a lookup table reads it back.
 */
#include "tree/grow/leafwise_grower.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/cat_pair_splits.h"
#include "tree/algorithms/extra_trees_splits.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/oblique_splits.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/split_rescoring.h"
#include "tree/grow/untaken_routes.h"
#include "tree/monotone_bounds.h"
#include "tree/node_ops.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// Histograms pay off only for trees this large with more than this many features.
constexpr std::size_t kHistogramRows = 8192;
// Overtakes kHistogramRows once a feature has more than 128 bins, as 64 * 128 = 8192.
constexpr uint64_t kHistogramRowsPerBin = 64;
constexpr std::size_t kHistogramMinFeatures = 3;
// The oblique challenger needs more rows than this.
constexpr std::size_t kObliqueMinRows = 15;
constexpr uint64_t kLevelStreamMultiplier = 0x9e3779b1ULL;

// One evaluated leaf waiting in the heap.
struct LeafwiseCandidate {
    SplitCandidate candidate;
    // Empty when the tree is grown without histograms; the leaf's rows are then scanned directly.
    std::optional<HistogramSet> histograms;
    double gain = 0.0;
    // Equal to the gain except under the balanced trunk policy, so the heap orders by this and not
    // by `gain`.
    double priority = 0.0;
    uint32_t node = 0;
    RowRange rows;
    uint64_t depth = 0;
    GradHessSum sums;
    ValueBounds bounds{};
    double weight = std::numeric_limits<double>::quiet_NaN();  // its rows' weight; NaN: not known
};

// A leaf about to be evaluated.
struct LeafTask {
    uint32_t node = 0;
    uint64_t depth = 0;
    RowRange rows;
    GradHessSum sums;
    std::optional<HistogramSet> histograms;
    ValueBounds bounds{};  // the monotone bounds of the leaf's subtree
    double weight = std::numeric_limits<double>::quiet_NaN();  // its rows' weight; NaN: not known
};

struct Grower {
    const BinnedData& binned;
    const TreeBuildParams& p;
    std::vector<uint32_t>* leaf_cache;
    NodeArrays nodes;
    std::vector<uint32_t> rows{};
    RowWeights weights{};  // what the rows weigh in pinning untaken routes
    // The order fixes the histogram slots, so it must stay as it is once the first set is built.
    std::vector<uint64_t> candidates{};                // the allowed features; histograms cover them all
    std::vector<std::vector<uint64_t>> level_lists{};  // per depth, when sampling per level
    // Both scratch lists have room for the bins of the widest feature and are reused by the
    // row-scanning searches.
    std::vector<double> scratch_grad{};
    std::vector<double> scratch_hess{};
    bool histogram_mode = false;
    double mcw = 0.0;
    double root_hess = 0.0;
    HistogramPool pool{};
    SplitParams search{};
    PriorityHeap heap{};
    // Grows by one entry per queued leaf and is not compacted, so an id stays valid while its
    // entry waits in the heap.
    std::vector<LeafwiseCandidate> queued{};  // by heap id
    // Starts at 1 for the root; a split replaces one leaf by two and so adds one.
    uint64_t leaf_count = 1;
};

// One list per depth that a searched node can have: depth below the depth limit, the leaf
// budget and the row count. The lists come from one stream in depth order, so fewer lists
// leave the ones drawn unchanged.
std::vector<std::vector<uint64_t>> per_level_features(std::span<const uint64_t> candidates, double fraction,
                                                      uint64_t seed, uint64_t levels) {
    std::vector<std::vector<uint64_t>> out;
    // An empty result means no sampling. The negated test sends a NaN fraction the same way.
    if (!(fraction < 1.0)) return out;
    const std::size_t n = candidates.size();
    // Keeps at least one feature when there is one: 10 features at 0.25 give floor(2.5) = 2, while
    // 3 features at 0.1 give 0, raised to 1. With no features the outer minimum brings it back to
    // 0.
    const uint64_t k = std::min<uint64_t>(
        n, std::max<uint64_t>(1, saturating_f64_to_u64(std::floor(static_cast<double>(n) * fraction))));
    Rng rng(seed * kLevelStreamMultiplier);
    for (uint64_t level = 0; level < levels; ++level) {
        // A depth starts from the full list again, so a feature left out at one depth can return
        // at the next.
        std::vector<uint64_t> list(candidates.begin(), candidates.end());
        if (list.size() > 1) rng.shuffle(list);
        list.resize(k);
        out.push_back(std::move(list));
    }
    return out;
}

// Returns a view into the grower's own lists, which must not change while a search is using it.
std::span<const uint64_t> level_features(const Grower& g, uint64_t depth) {
    if (g.level_lists.empty()) return g.candidates;
    internal_check(depth < g.level_lists.size(), "a leaf-wise node deeper than its per-level feature lists");
    return g.level_lists[depth];
}

void write_node_statistics(Grower& g, uint32_t node, GradHessSum sums, std::size_t n, ValueBounds bounds) {
    const TreeSettings& s = g.p.settings;
    // Clipping here keeps a leaf within its monotone bounds even if it is never split.
    g.nodes.values[node] = clip_to_bounds(node_value(sums.grad, sums.hess, n, s.lambda_reg, s.l1_reg), bounds);
    g.nodes.node_h_sum[node] = sums.hess;
    g.nodes.node_count[node] = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// A leaf that will not be split; with lookup smoothing and 2+ rows it gets the table of its
// best lookup column, if one qualifies.
void make_final_leaf(Grower& g, uint32_t node, RowRange rows, GradHessSum sums) {
    const double smooth = g.p.settings.cat_lookup_smooth;
    // The node's value must already be written: it is read back below, and it is what a leaf of
    // fewer than two rows keeps.
    if (rows.size() < 2) return;
    const auto found = lookup_leaf_candidate(g.binned, g.p, smooth, sums, rows_of(g.rows, rows), 0.0);
    if (found) store_lookup_leaf(g.nodes, node, *found, g.nodes.values[node], smooth, g.p.settings);
}

// Finds the best split on single features in one of three ways: extra trees from the rows, a
// regular search on histograms, or the same kind of search on the rows. The last two read the
// shared `g.search`, which is filled here for this leaf.
SplitCandidate base_search(Grower& g, const LeafTask& t, std::span<const uint64_t> features) {
    const TreeBuildParams& p = g.p;
    const auto node_rows = rows_of(g.rows, t.rows);
    if (p.settings.extra_trees) {
        // The node index enters this seed, so leaves of one depth differ: seed 7, depth 2 and node
        // 5 give 14. The regular search below would use 9 for every node of that depth.
        RowSplitParams search = node_row_split_params(p, g.mcw, t.sums, p.seed + t.depth + t.node);
        search.bounds = t.bounds;
        return find_best_split_extra_trees(g.binned, p.gradients, p.hessians, search, node_rows, features,
                                           g.scratch_grad, g.scratch_hess);
    }
    g.search.grad_sum = t.sums.grad;
    g.search.hess_sum = t.sums.hess;
    g.search.seed = p.seed + t.depth;
    g.search.bounds = t.bounds;
    if (t.histograms) {
        // The set covers all of `g.candidates`, while `features` may be a smaller sample for this
        // depth, so both lists are needed to find the slots.
        return find_best_split_from_histograms(g.binned, *t.histograms, g.candidates, features, g.search,
                                               AuditInputs{p.gradients, p.hessians, node_rows}, {});
    }
    return find_best_split(g.binned, p.gradients, p.hessians, g.search, node_rows, features, g.scratch_grad,
                           g.scratch_hess);
}

// Queue key: the gain, or with the balanced trunk the gain times (balance + 0.25).
double leaf_priority(const Grower& g, const LeafTask& t, std::span<const uint32_t> node_rows,
                     const SplitCandidate& c, double gain) {
    if (g.p.settings.policy != GrowthPolicy::Trunk1Balanced || !std::isfinite(gain)) return gain;
    // The split's own left hessian sum is preferred. If it is not finite, the node's rows are
    // routed one by one to add it up, and if that sum is not finite either the plain gain is the
    // key.
    double left = c.left_hess_sum;
    if (!std::isfinite(left)) {
        left = 0.0;
        for (const uint32_t r : node_rows) {
            if (candidate_goes_left(c, g.binned, r)) left += g.p.hessians[r];
        }
        if (!std::isfinite(left)) return gain;
    }
    return trunk_priority(gain, t.sums.hess, left);
}

// Ends with the leaf queued, turned into a lookup leaf, or left with the value it already has. In
// the last two cases its histograms go back to the pool; in the first they travel with the queue
// entry.
void evaluate_leaf(Grower& g, LeafTask t) {
    const TreeBuildParams& p = g.p;
    const TreeSettings& s = p.settings;
    const std::span<const uint64_t> features = level_features(g, t.depth);
    const auto node_rows = rows_of(g.rows, t.rows);
    // The challengers below replace this split on a strictly larger gain, so on a tie the earlier
    // find is kept.
    SplitCandidate best = base_search(g, t, features);
    LookupColumnCells cut;
    judge_lookup_cut(g.binned, p, s.cat_lookup_smooth, t.sums, node_rows, features, best, cut,
                     [&](std::span<const uint64_t> others) { return base_search(g, t, others); });
    if (s.jit.enabled && !best.is_oblique_split) {
        // The extra-trees path of base_search uses parameters of its own and leaves the shared
        // ones alone, so the sums are set again for this leaf.
        g.search.grad_sum = t.sums.grad;
        g.search.hess_sum = t.sums.hess;
        SplitCandidate c = find_best_cat_pair_split(g.binned, p.gradients, p.hessians, {g.search, best.gain, t.depth},
                                                    node_rows, features, s.jit);
        if (c.gain > best.gain) best = std::move(c);
    }
    // Needs two features to combine, and more than 15 rows: a node of 16 rows is the smallest to
    // be tried.
    if (s.sparse_oblique_splits && !s.extra_trees && node_rows.size() > kObliqueMinRows && features.size() > 1) {
        SplitCandidate c = find_best_oblique_split(g.binned, p.gradients, p.hessians,
                                                   node_row_split_params(p, g.mcw, t.sums, p.seed), node_rows, features, {});
        // The finite test matters because an infinite gain would win the comparison.
        if (std::isfinite(c.gain) && c.gain > best.gain) best = std::move(c);
    }
    const RescoreInputs rescore{.adaptive = false,
                                .grad_sum = t.sums.grad,
                                .hess_sum = t.sums.hess,
                                .lambda_reg = s.lambda_reg,
                                .l1_reg = s.l1_reg,
                                .min_child_weight = g.mcw,
                                .root_hess = g.root_hess,
                                .pressure = 0.0,
                                .leaf_var_shrink = s.leaf_var_shrink,
                                .rows = node_rows,
                                .depth = t.depth,
                                .max_depth = s.max_depth,
                                .features = features,
                                .seed = p.seed,
                                .node = t.node,
                                .gain_unit = s.gain_unit};
    // From here the rescored gain decides instead of best.gain: it is what a lookup table has to
    // beat, what makes the leaf worth queueing and what the queue key is built from.
    const double gain = rescore_split_candidate(g.binned, p.gradients, p.hessians, rescore, best);
    // Points into the task's own histograms, so it must be used before they are moved into the
    // queue entry.
    const NodeHistograms slots{t.histograms ? &*t.histograms : nullptr, g.candidates};
    const auto lookup = lookup_leaf_candidate(g.binned, p, s.cat_lookup_smooth, t.sums, node_rows, gain, slots, &cut);
    if (lookup) store_lookup_leaf(g.nodes, t.node, *lookup, g.nodes.values[t.node], s.cat_lookup_smooth, s);
    // A found table settles the node as a leaf even if the split has a positive gain. The negated
    // test also stops a NaN gain from entering the heap.
    if (lookup || !(gain > 0.0)) {
        if (t.histograms) return_histogram_set(g.pool, std::move(*t.histograms));
        return;
    }
    // Computed before `best` is moved into the entry, since the key may need to route rows through
    // it.
    const double priority = leaf_priority(g, t, node_rows, best, gain);
    // The id is the index the entry is about to get, so it has to be read before the push.
    const uint32_t id = static_cast<uint32_t>(g.queued.size());
    g.queued.push_back(LeafwiseCandidate{.candidate = std::move(best),
                                         .histograms = std::move(t.histograms),
                                         .gain = gain,
                                         .priority = priority,
                                         .node = t.node,
                                         .rows = t.rows,
                                         .depth = t.depth,
                                         .sums = t.sums,
                                         .bounds = t.bounds,
                                         .weight = t.weight});
    heap_push(g.heap, priority, id);
}

// The caller owns the returned set and has to hand it back to the pool or pass it on with a leaf.
HistogramSet built_set(Grower& g, RowRange rows) {
    HistogramSet set = take_histogram_set(g.pool);
    build_node_histograms(g.binned, g.p.gradients, g.p.hessians, rows_of(g.rows, rows), g.candidates, set);
    return set;
}

// The children's sets when only one child will be searched: derived from the parent when the
// other child is the smaller one, else built directly.
std::optional<HistogramSet> single_child_set(Grower& g, const HistogramSet& parent, RowRange searched,
                                             RowRange other) {
    // Scanning the smaller child and subtracting costs less than scanning the larger one: with 900
    // searched rows and 100 others, 100 rows are read instead of 900. The helper set goes straight
    // back to the pool.
    if (other.size() < searched.size()) {
        HistogramSet built = built_set(g, other);
        HistogramSet derived = take_histogram_set(g.pool);
        subtract_histograms(parent, built, derived);
        return_histogram_set(g.pool, std::move(built));
        return derived;
    }
    return built_set(g, searched);
}

// Takes the entry by value because evaluating the children pushes onto `g.queued`, which may
// reallocate and would leave a reference dangling.
void split_entry(Grower& g, LeafwiseCandidate e) {
    const TreeBuildParams& p = g.p;
    const TreeSettings& s = p.settings;
    const auto range_rows = rows_of(g.rows, e.rows);
    // Reorders the leaf's rows in place, so from here its left rows fill the front of the range. A
    // range starting at 100 with 30 left rows is cut at 130.
    const PartitionedRows parts = pin_and_partition(e.candidate, g.binned, g.weights, range_rows, {}, e.weight);
    const std::size_t mid = e.rows.start + parts.left_rows;
    const RowRange left_range{e.rows.start, mid};
    const RowRange right_range{mid, e.rows.end};
    // With one side empty the node remains a leaf: the leaf count is not raised, the value written
    // when the node was made stands, and the histograms return to the pool.
    if (left_range.size() == 0 || right_range.size() == 0) {
        if (e.histograms) return_histogram_set(g.pool, std::move(*e.histograms));
        return make_final_leaf(g, e.node, e.rows, e.sums);
    }
    const double value =
        clip_to_bounds(node_value(e.sums.grad, e.sums.hess, e.rows.size(), s.lambda_reg, s.l1_reg), e.bounds);
    // Sums that the candidate lacks or holds as non-finite are added up from the left range, which
    // requires the partition above to be done.
    GradHessSum left{e.candidate.left_grad_sum, e.candidate.left_hess_sum};
    if (!std::isfinite(left.grad) || !std::isfinite(left.hess)) {
        left = sum_node_gradients(p.gradients, p.hessians, rows_of(g.rows, left_range));
    }
    const GradHessSum right{e.sums.grad - left.grad, e.sums.hess - left.hess};
    // The bounds are worked out from unclipped child values; write_node_statistics then clips the
    // children to them.
    const std::pair<ValueBounds, ValueBounds> bounds = constrained_child_bounds(
        e.bounds, candidate_monotone_sign(e.candidate, p.monotone_signs),
        node_value(left.grad, left.hess, left_range.size(), s.lambda_reg, s.l1_reg),
        node_value(right.grad, right.hess, right_range.size(), s.lambda_reg, s.l1_reg), s.step_limit);
    const ChildPair children = apply_split_candidate(g.nodes, e.node, clone_split_candidate(e.candidate), value);
    // Both children get their values before either is evaluated, because the lookup tables are
    // stored together with the value found in the node.
    write_node_statistics(g, children.left, left, left_range.size(), bounds.first);
    write_node_statistics(g, children.right, right, right_range.size(), bounds.second);
    if (g.leaf_cache) {
        // Overwrites the parent's index, so the cache matches the current leaves after a split and
        // needs no final pass.
        for (const uint32_t r : rows_of(g.rows, left_range)) (*g.leaf_cache)[r] = children.left;
        for (const uint32_t r : rows_of(g.rows, right_range)) (*g.leaf_cache)[r] = children.right;
    }
    // Counted before the tests below, so they see the budget after this split. With a budget of 4
    // the third split brings the count to 4, and its children are not searched.
    ++g.leaf_count;

    const uint64_t depth = e.depth + 1;
    const auto splittable = [&](RowRange r, GradHessSum sums) {
        // A NaN hessian sum fails this comparison, so such a child becomes a final leaf.
        return r.size() > 1 && depth < s.max_depth && sums.hess >= g.mcw && g.leaf_count < s.max_leaves;
    };
    const bool left_on = splittable(left_range, left);
    const bool right_on = splittable(right_range, right);
    std::optional<HistogramSet> left_set;
    std::optional<HistogramSet> right_set;
    if (g.histogram_mode) {
        if (!e.histograms) {
            if (left_on) left_set = built_set(g, left_range);
            if (right_on) right_set = built_set(g, right_range);
        } else if (left_on && right_on) {
            // With both children to be searched their sets are made together from the parent's;
            // when just one is, single_child_set avoids making a set that nobody would read.
            ChildHistograms sets = child_histograms(g.binned, p.gradients, p.hessians, rows_of(g.rows, left_range),
                                                    rows_of(g.rows, right_range), g.candidates, *e.histograms,
                                                    g.pool);
            left_set = std::move(sets.left);
            right_set = std::move(sets.right);
        } else if (left_on) {
            left_set = single_child_set(g, *e.histograms, left_range, right_range);
        } else if (right_on) {
            right_set = single_child_set(g, *e.histograms, right_range, left_range);
        }
        // The parent's set is released after the children's sets are derived from it.
        if (e.histograms) return_histogram_set(g.pool, std::move(*e.histograms));
    }
    if (left_on) {
        evaluate_leaf(g, LeafTask{children.left, depth, left_range, left, std::move(left_set), bounds.first,
                                  parts.left_weight});
    } else {
        // Reached by a child that is too small, too light, too deep or past the budget; its row
        // range and sums are still needed for a possible lookup table.
        make_final_leaf(g, children.left, left_range, left);
    }
    if (right_on) {
        evaluate_leaf(g, LeafTask{children.right, depth, right_range, right, std::move(right_set), bounds.second,
                                  parts.right_weight});
    } else {
        make_final_leaf(g, children.right, right_range, right);
    }
}

// The leaf budget is spent: `popped` and every leaf still queued stay leaves, and take the table a
// final leaf takes.
void finish_queued_leaves(Grower& g, uint32_t popped) {
    // The popped id is no longer in the heap, so it is added by hand to those still waiting.
    // Clearing the heap afterwards leaves nothing for a later pop.
    std::vector<uint32_t> ids{popped};
    ids.insert(ids.end(), g.heap.id.begin(), g.heap.id.end());
    g.heap.id.clear();
    g.heap.priority.clear();
    for (const uint32_t id : ids) {
        // A reference is fine here, unlike in split_entry, because nothing below adds to
        // `g.queued`.
        LeafwiseCandidate& e = g.queued[id];
        if (e.histograms) return_histogram_set(g.pool, std::move(*e.histograms));
        make_final_leaf(g, e.node, e.rows, e.sums);
    }
}

// Keeps a huge leaf budget from reserving memory that the rows cannot fill: with 10 rows a wish
// for 2,000,002 entries is cut to 22. That is enough, as 10 non-empty leaves make at most 19
// nodes.
std::size_t bounded_size(uint64_t wanted, std::size_t n_rows) {
    return static_cast<std::size_t>(std::min<uint64_t>(wanted, sat_add_u64(sat_mul_u64(n_rows, 2), 2)));
}

}  // namespace

// Favours even splits: with gain 8 and a node hessian of 10, a left share of 5 gives balance 1 and
// priority 10, while a left share of 1 gives balance 0.36 and priority 4.88. Where a share is not
// positive or not finite the gain is returned unscaled.
double trunk_priority(double gain, double node_hess, double left_hess) {
    const double right_hess = node_hess - left_hess;
    if (!std::isfinite(right_hess) || !(node_hess > 0.0) || !(left_hess > 0.0) || !(right_hess > 0.0)) return gain;
    const double l = std::min(1.0, std::max(1e-9, left_hess / node_hess));
    const double r = std::min(1.0, std::max(1e-9, right_hess / node_hess));
    // The product 4 * l * r peaks at 1 for equal halves. The lower limit, together with the added
    // 0.25, keeps the factor above 0.25 for the most lopsided split.
    const double balance = std::min(1.0, std::max(1e-4, 4.0 * l * r));
    return gain * (balance + 0.25);
}

// Adds the entry at the end and lets it climb while it beats its parent. The strict comparison
// leaves an equal priority below the one already there. The two lists are parallel, so a swap in
// one must be matched in the other.
void heap_push(PriorityHeap& heap, double priority, uint32_t id) {
    heap.priority.push_back(priority);
    heap.id.push_back(id);
    std::size_t i = heap.priority.size() - 1;
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!(heap.priority[i] > heap.priority[parent])) break;
        std::swap(heap.priority[i], heap.priority[parent]);
        std::swap(heap.id[i], heap.id[parent]);
        i = parent;
    }
}

// Removes the root by moving the hole down to a leaf position along the larger children, then puts
// the former last entry there and lets it climb. Priorities 9, 7, 8, 3 become 8, 7, 3: the 8 fills
// the root and the 3 takes its place.
uint32_t heap_pop(PriorityHeap& heap) {
    internal_check(!heap.priority.empty(), "a pop from an empty leaf heap");
    const uint32_t top = heap.id[0];
    const double last_priority = heap.priority.back();
    const uint32_t last_id = heap.id.back();
    heap.priority.pop_back();
    heap.id.pop_back();
    const std::size_t n = heap.priority.size();
    // The single entry was both the top and the last, so there is nothing to put back.
    if (n == 0) return top;
    std::size_t hole = 0;
    for (;;) {
        const std::size_t left = 2 * hole + 1;
        if (left >= n) break;
        const std::size_t right = left + 1;
        // On equal children the right one moves up. Changing this, or the strict test in the
        // climb, would change which of two equally ranked leaves is split first.
        const std::size_t child = right < n && heap.priority[right] >= heap.priority[left] ? right : left;
        heap.priority[hole] = heap.priority[child];
        heap.id[hole] = heap.id[child];
        hole = child;
    }
    heap.priority[hole] = last_priority;
    heap.id[hole] = last_id;
    // The entry put into the hole may come from another branch and be larger than its new parent,
    // so the order has to be restored upwards.
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (!(heap.priority[hole] > heap.priority[parent])) break;
        std::swap(heap.priority[hole], heap.priority[parent]);
        std::swap(heap.id[hole], heap.id[parent]);
        hole = parent;
    }
    return top;
}

DecisionTree grow_leafwise(const BinnedData& binned, const TreeBuildParams& params, std::vector<uint32_t>* leaf_cache) {
    const TreeSettings& s = params.settings;
    const std::size_t n = params.rows.size();
    const uint64_t budget = s.max_leaves;
    // A tree with `budget` leaves has fewer than twice that many nodes, so this reservation covers
    // it; bounded_size limits it by the row count.
    Grower g{.binned = binned,
             .p = params,
             .leaf_cache = leaf_cache,
             .nodes = node_arrays_with_capacity(bounded_size(sat_add_u64(sat_mul_u64(budget, 2), 2), n))};
    g.rows.assign(params.rows.begin(), params.rows.end());
    const WeighedTreeRows tree_rows = weigh_and_sum_tree_rows(single_output_weights(params.hessians, params.routes),
                                                               params.gradients, g.rows);
    g.weights = tree_rows.weights;
    const std::size_t heap_room = bounded_size(budget, n);
    g.heap.priority.reserve(heap_room);
    g.heap.id.reserve(heap_room);
    if (leaf_cache) {
        // Rows outside the tree keep kNoCachedLeaf. The tree's rows start at node 0, which is
        // already right if the root is never split.
        leaf_cache->assign(binned.n_rows, kNoCachedLeaf);
        for (const uint32_t r : g.rows) {
            internal_check(r < leaf_cache->size(), "a tree row is beyond the leaf cache");
            (*leaf_cache)[r] = 0;
        }
    }
    push_leaf_node(g.nodes);
    g.candidates = allowed_features(binned, params.feature_mask);
    // A node at depth d needs d splits before it, so the budget limits the depth too: max_depth 6,
    // a budget of 4 and 1000 rows give 4 lists, for depths 0 to 3. A budget of 0 counts as 1
    // because the root may still be searched.
    const uint64_t reachable = std::min<uint64_t>({s.max_depth, std::max<uint64_t>(budget, 1), n});
    g.level_lists = per_level_features(g.candidates, s.colsample_bylevel, params.seed, reachable);
    const uint64_t max_bins = max_bin_count(binned);
    g.scratch_grad.assign(max_bins, 0.0);
    g.scratch_hess.assign(max_bins, 0.0);
    // Example: 256 bins need 64 * 256 = 16384 rows, while 100 bins would need 6400 and are held to
    // 8192. Extra trees search the rows and have no use for histograms.
    g.histogram_mode = n >= std::max<uint64_t>(kHistogramRows, sat_mul_u64(kHistogramRowsPerBin, max_bins)) &&
                       g.candidates.size() > kHistogramMinFeatures && !s.extra_trees;
    g.search = tree_split_params(s, params.monotone_signs);
    g.search.interval_splits = s.interval_splits;
    g.mcw = g.search.min_child_weight;
    g.pool = HistogramPool{{}, g.candidates.size(), max_bins};

    const GradHessSum root = tree_rows.root;
    g.root_hess = root.hess;
    // Comes before the early returns below, so a tree that is a single leaf still has its value,
    // hessian sum and count.
    write_node_statistics(g, 0, root, n, ValueBounds{});
    if (n < 2) return tree_from_node_arrays(std::move(g.nodes));
    if (s.max_depth == 0 || root.hess < g.mcw) {
        // The root may not split but can still take a lookup table, as any other final leaf can.
        make_final_leaf(g, 0, RowRange{0, n}, root);
        return tree_from_node_arrays(std::move(g.nodes));
    }
    std::optional<HistogramSet> root_set;
    if (g.histogram_mode) root_set = built_set(g, RowRange{0, n});
    // The weight is left out and stays NaN, which marks it as not known for the root.
    evaluate_leaf(g, LeafTask{0, 0, RowRange{0, n}, root, std::move(root_set), ValueBounds{}});
    while (!g.heap.priority.empty()) {
        // Thousands of leaves on many rows make a tree of seconds.
        stop_if_interrupted();
        const uint32_t id = heap_pop(g.heap);
        // Tested after the pop, so the id in hand has to be passed along; otherwise that leaf
        // would miss its lookup table and its histograms would not be returned.
        if (g.leaf_count >= budget) {
            finish_queued_leaves(g, id);
            break;
        }
        split_entry(g, std::move(g.queued[id]));
    }
    return tree_from_node_arrays(std::move(g.nodes));
}

}  // namespace ornavex
