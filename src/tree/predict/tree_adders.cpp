/*
 * Adds one tree's scaled output to a running score per row, for rows given as training bins, code
 * matrices or raw values, and derives leave-one-out leaf values for in-bag rows. The adders split
 * the rows into chunks that may run in parallel; a row reads and writes just its own score, so
 * chunks need no locking. Training rows take their leaf from a cache where it holds one, else from
 * a tree walk. For leave-one-out, in_bag_leaf_sums comes first, and later steps subtract a row's
 * gradient and hessian from its sums.
 */
#include "tree/predict/tree_adders.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/routing.h"
#include "tree/predict/soft_eval.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// Below `threshold` rows the update runs on the calling thread; from it on, in consecutive
// chunks of max(min_chunk, n / threads) rows, one task each.
struct Batching {
    std::size_t threshold;
    std::size_t min_chunk;
};
constexpr Batching kWalkBatching{4096, 1024};
// Used where a leaf cache can spare the walk: a row then costs little, so more rows are needed
// before a task pays for itself.
constexpr Batching kCachedBatching{8192, 2048};

// Calls update_rows(begin, end) on disjoint ranges that together cover 0 to n. The one callable is
// shared by the tasks, so it may write only to state belonging to its own rows. With n = 0 it is
// called once with an empty range.
template <class F>
void for_each_chunk(std::size_t n, Batching batching, F&& update_rows) {
    if (n < batching.threshold) {
        update_rows(0, n);
        return;
    }
    const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // With kWalkBatching, 4096 rows on 16 threads would give 256 each, so min_chunk lifts the
    // chunk to 1024 and 4 tasks run. 10001 rows on 4 threads give chunks of 2500 and a fifth one
    // holding the single row left over, which is why the end is clipped to n.
    const std::size_t chunk = std::max(batching.min_chunk, n / threads);
    const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
    parallel_for(chunks, 1, [&](std::size_t k) {
        const std::size_t begin = k * chunk;
        update_rows(begin, std::min(n, begin + chunk));
    });
}

template <class F>
void for_each_row(std::size_t n, Batching batching, F&& update_row) {
    for_each_chunk(n, batching, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) update_row(r);
    });
}

bool has_lookup(const DecisionTree& tree) {
    return std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(), [](const auto& l) { return l.has_value(); });
}

// The nearest f32, infinities beyond the largest finite value's rounding range.
float nearest_f32(double x) {
    // NaN and values within the finite f32 range convert directly. Beyond that range the cast is
    // not defined by the language, so the rounding is done by hand below and the sign put back at
    // the end.
    if (std::isnan(x) || std::fabs(x) <= FLT_MAX) return static_cast<float>(x);
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // FLT_MAX plus half its last place
    const float magnitude = std::fabs(x) < kRoundsToInfinity ? FLT_MAX : INFINITY;
    return std::signbit(x) ? -magnitude : magnitude;
}

// Whether the node compares one feature's bin with a threshold, being neither oblique, nor
// categorical, nor a categorical pair. The pair list may be shorter than the node count, which
// means no pair; the other two lists must cover the node.
bool is_threshold_node(const DecisionTree& tree, std::size_t node) {
    internal_check(node < tree.is_oblique_split.size() && node < tree.is_cat_split.size(),
                   "tree node list shorter than the node count");
    const bool pair = node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature;
    return !tree.is_oblique_split[node] && !tree.is_cat_split[node] && !pair;
}

// pred[r] = output_of(leaf, r) * scale + pred[r], the leaves found a block of rows at a time.
template <class OutputOf>
void add_leaf_outputs(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred, double scale,
                      OutputOf output_of) {
    constexpr std::size_t kBlock = 256;
    // Built once, before the tasks start, and only read by them.
    const LeafWalkPlan plan = plan_leaf_walk(tree, binned.bin_indices, binned.n_rows);
    for_each_chunk(pred.size(), kWalkBatching, [&](std::size_t begin, std::size_t end) {
        // Lives on the stack of the running task, so tasks never share it. A chunk of 2500 rows
        // fills it nine times and ends with a block of 196.
        uint32_t leaves[kBlock];
        for (std::size_t first = begin; first < end; first += kBlock) {
            const std::size_t rows = std::min(kBlock, end - first);
            leaf_indices_binned_rows(tree, plan, binned.bin_indices, binned.n_rows, first, std::span(leaves, rows));
            for (std::size_t k = 0; k < rows; ++k) {
                pred[first + k] = output_of(leaves[k], first + k) * scale + pred[first + k];
            }
        }
    });
}

}  // namespace

// The cache must have been filled for this same tree: the check below catches only an index past
// the node count, not a leaf number left from another tree.
uint32_t cached_or_walked_leaf(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_cache,
                               std::size_t r) {
    internal_check(r < leaf_cache.size(), "a row beyond the leaf cache");
    const uint32_t leaf = leaf_cache[r];
    if (leaf == kNoCachedLeaf) return leaf_index_binned(tree, binned, r);
    internal_check(leaf < tree.split_features.size(), "cached leaf beyond the node count");
    return leaf;
}

// Pair and quadratic terms count as linear terms too, so that a tree's margin here always
// equals what leaf_output_binned gives.
bool tree_is_plain(const DecisionTree& tree) {
    // Tests whether the lists are empty, not what they hold: a tree with a ramp list full of zeros
    // still counts as not plain.
    return tree.ramp_slopes.empty() && tree.leaf_pair_slopes.empty() && tree.quad_slopes.empty() && !has_lookup(tree);
}

void fill_leaf_cache(const DecisionTree& tree, const BinnedData& binned, std::span<uint32_t> leaf_cache) {
    // A cache of another size does not describe these rows and is left untouched, with no error.
    // Otherwise just the empty entries are walked, so filling it a second time changes nothing.
    if (leaf_cache.size() != binned.n_rows) return;
    for_each_row(leaf_cache.size(), kCachedBatching, [&](std::size_t r) {
        if (leaf_cache[r] == kNoCachedLeaf) leaf_cache[r] = leaf_index_binned(tree, binned, r);
    });
}

void add_tree_output(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred, double scale) {
    // A plain tree's output is the leaf's stored value, so the row's codes need not be read again
    // after the walk.
    if (tree_is_plain(tree)) {
        add_leaf_outputs(tree, binned, pred, scale,
                         [&](uint32_t leaf, std::size_t) { return tree_entry(tree.values, leaf); });
        return;
    }
    // Lookup and linear terms read the row's codes at the leaf the block walk found.
    add_leaf_outputs(tree, binned, pred, scale,
                     [&](uint32_t leaf, std::size_t r) { return output_of_leaf_binned(tree, leaf, binned, r); });
}

namespace {

// A leaf as a row's output reads it when the tree's leaves are values or tables of one category
// column: the table and the start of its column's codes, or none and the leaf's value.
struct OneCodeLeaf {
    const CatLookup* table = nullptr;
    const uint16_t* codes = nullptr;
    double value = 0.0;
};

// The leaves of a tree with no linear terms whose tables each read one category column held
// whole in the matrix's lookup codes, for `n` rows within the matrix; empty for any other tree,
// which output_of_leaf_binned reads.
std::vector<OneCodeLeaf> one_code_leaves(const DecisionTree& tree, const BinnedData& binned, std::size_t n) {
    const std::size_t nodes = tree.split_features.size();
    const bool no_terms = tree.ramp_slopes.empty() && tree.leaf_pair_slopes.empty() && tree.quad_slopes.empty();
    // Requiring n to be at most n_rows keeps codes[r] inside its column for every row the caller
    // then reads.
    if (!no_terms || n > binned.n_rows || tree.values.size() < nodes || tree.cat_lookups.size() < nodes ||
        lookup_codes_implicit(binned)) {
        return {};
    }
    std::vector<OneCodeLeaf> leaves(nodes);
    for (std::size_t j = 0; j < nodes; ++j) {
        const std::optional<CatLookup>& table = tree.cat_lookups[j];
        // What a leaf without a table adds: its value and its linear terms, here none.
        leaves[j].value = tree.values[j] + 0.0;
        if (!table) continue;
        uint64_t end = 0;
        // The column of feature f spans f * n_rows up to (f + 1) * n_rows: feature 2 with 1000
        // rows needs 3000 codes and starts at 2000. A product that overflows counts as not held,
        // so the pointer below is formed only for a column wholly inside the codes.
        const bool held = !__builtin_mul_overflow(uint64_t{table->feature} + 1, binned.n_rows, &end) &&
                          end <= binned.cll_hash_bins.size();
        // One unsuitable table rejects the whole tree, since the caller picks a single path for
        // all its rows.
        if (table->is_numeric || lookup_uses_feature2(*table) || !held) return {};
        leaves[j].table = &*table;
        leaves[j].codes = binned.cll_hash_bins.data() + uint64_t{table->feature} * binned.n_rows;
    }
    return leaves;
}

// A row's output at its leaf, as output_of_leaf_binned gives it: the table entry of its code, the
// table's default where the code is missing or past the table.
double one_code_output(const OneCodeLeaf& leaf, std::size_t r) {
    if (!leaf.table) return leaf.value;
    const uint16_t code = leaf.codes[r];
    const std::vector<double>& values = leaf.table->bin_values;
    // The missing code is tested on its own because a long enough table could have an entry at
    // that index. With 5 entries, code 4 reads the last one and code 5 takes the default.
    return code != kMissingBin && code < values.size() ? values[code] : leaf.table->default_value;
}

}  // namespace

void add_tree_output_cached(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_cache,
                            std::span<double> pred, double scale) {
    // Without one cache entry per score the cache is ignored and the leaves are found by walking.
    if (leaf_cache.size() != pred.size()) {
        add_tree_output(tree, binned, pred, scale);
        return;
    }
    if (!tree_is_plain(tree)) {
        const std::vector<OneCodeLeaf> leaves = one_code_leaves(tree, binned, pred.size());
        if (!leaves.empty()) {
            // Tables of one column, as a lookup fit grows them: each row reads one code.
            for_each_row(pred.size(), kCachedBatching, [&](std::size_t r) {
                // A cached leaf has been checked against the node count, which is also the length
                // of `leaves`, so the index below stays in range.
                const uint32_t leaf = cached_or_walked_leaf(tree, binned, leaf_cache, r);
                pred[r] = one_code_output(leaves[leaf], r) * scale + pred[r];
            });
            return;
        }
        // Lookup and linear terms read the row's codes at its leaf, which the walk need not find.
        for_each_row(pred.size(), kCachedBatching, [&](std::size_t r) {
            const uint32_t leaf = cached_or_walked_leaf(tree, binned, leaf_cache, r);
            pred[r] = output_of_leaf_binned(tree, leaf, binned, r) * scale + pred[r];
        });
        return;
    }
    for_each_row(pred.size(), kCachedBatching, [&](std::size_t r) {
        pred[r] = tree_entry(tree.values, cached_or_walked_leaf(tree, binned, leaf_cache, r)) * scale + pred[r];
    });
}

void add_tree_output_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                          std::span<double> pred, double scale, std::span<const uint16_t> lookup_codes) {
    for_each_row(pred.size(), kWalkBatching, [&](std::size_t r) {
        pred[r] = predict_bins(tree, codes, stride, r, lookup_codes) * scale + pred[r];
    });
}

void add_tree_output_bins_with_score(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                                     std::span<double> pred, double scale, std::span<const uint16_t> lookup_codes) {
    for_each_row(pred.size(), kWalkBatching, [&](std::size_t r) {
        // pred[r] is read as the routing score before this tree is added to it. It must therefore
        // already hold the output of the trees that come before, and the order in which trees are
        // added matters.
        pred[r] = predict_bins_with_score(tree, codes, stride, r, lookup_codes, pred[r]) * scale + pred[r];
    });
}

void add_tree_output_raw(const DecisionTree& tree, const BinnedData& binned, std::span<const double> rows,
                         uint64_t width, std::span<double> pred, double scale, bool score_splits) {
    // The multiplication is checked so that an overflowing shape cannot match the size by
    // wrapping; after this, every subspan below lies inside `rows`.
    internal_check(rows.size() == checked_mul_size(pred.size(), width), "raw rows of another shape than the scores");
    for_each_row(pred.size(), kWalkBatching, [&](std::size_t r) {
        const std::span<const double> row = rows.subspan(r * width, width);
        // Both calls start at the root, node 0. With score splits the row is routed by its score
        // as it stood before this tree.
        const double out = score_splits ? predict_raw_with_score(tree, 0, binned, row, pred[r])
                                        : predict_raw(tree, 0, binned, row);
        pred[r] = out * scale + pred[r];
    });
}

void add_tree_output_soft(const DecisionTree& tree, const BinnedData& binned, std::span<const double> rows,
                          uint64_t width, std::span<double> pred, double scale,
                          std::span<const double> feature_widths, double bandwidth) {
    internal_check(rows.size() == checked_mul_size(pred.size(), width), "raw rows of another shape than the scores");
    for_each_row(pred.size(), kWalkBatching, [&](std::size_t r) {
        // The rule is left at its default, EveryTerm, so leaves also give their lookups, pair and
        // quadratic terms. Shares too small to follow are dropped, so a row's weights may add up
        // to slightly less than 1.
        const double out = predict_soft_raw(tree, binned, rows.subspan(r * width, width), feature_widths, bandwidth);
        pred[r] = out * scale + pred[r];
    });
}

std::vector<uint32_t> training_row_leaves(const DecisionTree& tree, const BinnedData& binned, std::size_t n,
                                          std::span<const uint32_t> leaf_cache) {
    // A cache of any other length is ignored and the first n rows of the matrix are walked in
    // blocks.
    if (leaf_cache.size() == n) {
        std::vector<uint32_t> leaves(n);
        for_each_row(n, kCachedBatching,
                     [&](std::size_t r) { leaves[r] = cached_or_walked_leaf(tree, binned, leaf_cache, r); });
        return leaves;
    }
    std::vector<uint32_t> leaves(n);
    const LeafWalkPlan plan = plan_leaf_walk(tree, binned.bin_indices, binned.n_rows);
    for_each_chunk(n, kWalkBatching, [&](std::size_t begin, std::size_t end) {
        leaf_indices_binned_rows(tree, plan, binned.bin_indices, binned.n_rows, begin,
                                 std::span(leaves).subspan(begin, end - begin));
    });
    return leaves;
}

// Sums are indexed by node, so internal nodes keep zeros. A row should be listed at most once: a
// repeat would add its gradient again, while leaving the row out later subtracts it once. The loop
// is serial, so the floating-point sums do not depend on the thread count.
InBagLeafSums in_bag_leaf_sums(std::size_t n_nodes, std::span<const uint32_t> leaves,
                               std::span<const double> gradients, std::span<const double> hessians,
                               std::span<const uint32_t> in_bag_rows) {
    const std::size_t n = leaves.size();
    InBagLeafSums sums{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                       std::vector<uint64_t>(n_nodes, 0), std::vector<uint8_t>(n, 0)};
    for (const uint32_t r : in_bag_rows) {
        internal_check(r < n && r < gradients.size() && r < hessians.size(), "in-bag row beyond the rows");
        const uint32_t leaf = leaves[r];
        internal_check(leaf < n_nodes, "leaf beyond the node count");
        sums.in_bag[r] = 1;
        sums.grad[leaf] += gradients[r];
        sums.hess[leaf] += hessians[r];
        sums.rows[leaf] += 1;
    }
    return sums;
}

// Whether the row can be taken out of its leaf: it is in the sums, another row remains, and the
// remaining hessian plus lambda is a usable divisor. With lambda 0 and the leaf's whole hessian
// coming from this row, the divisor would be 0 and the answer is false.
bool left_out_of_leaf(const InBagLeafSums& sums, uint32_t leaf, uint64_t row, std::span<const double> hessians,
                      double lambda) {
    return sums.in_bag[row] != 0 && tree_entry(sums.rows, leaf) >= 2 &&
           tree_entry(sums.hess, leaf) - hessians[row] + lambda > 1e-10;
}

namespace {

// The Newton step -g / (h + lambda) x factor of `rows` in-bag rows whose sums are g and h, times
// rows / (shrink + rows) when shrink > 0.
double in_bag_step(double g, double h, double rows, LooScaling scaling) {
    // With g = -6, h = 5, lambda = 1 and factor = 0.1 the step is 6 / 6 * 0.1 = 0.1; a shrink of
    // 10 with 10 rows then halves it to 0.05.
    const double base = -g / (h + scaling.lambda) * scaling.factor;
    if (!(scaling.shrink > 0)) return base;
    return base * (rows / (scaling.shrink + rows));
}

// The Newton step of the leaf without `row`, which must be left out of it.
double left_out_step(const InBagLeafSums& sums, uint32_t leaf, uint64_t row, std::span<const double> gradients,
                     std::span<const double> hessians, LooScaling scaling) {
    // The row count is unsigned, so subtracting 1 relies on left_out_of_leaf having found at least
    // two rows.
    return in_bag_step(sums.grad[leaf] - gradients[row], sums.hess[leaf] - hessians[row],
                       static_cast<double>(sums.rows[leaf] - 1), scaling);
}

}  // namespace

double leave_one_out_value(const DecisionTree& tree, const InBagLeafSums& sums, uint32_t leaf, uint64_t row,
                           std::span<const double> gradients, std::span<const double> hessians, LooScaling scaling) {
    // An out-of-bag row added nothing to the sums and keeps the stored value; so does the only
    // in-bag row of a leaf, whose removal would leave nothing to fit.
    if (!left_out_of_leaf(sums, leaf, row, hessians, scaling.lambda)) return tree_entry(tree.values, leaf);
    return left_out_step(sums, leaf, row, gradients, hessians, scaling);
}

std::vector<double> in_bag_leaf_steps(const InBagLeafSums& sums, LooScaling scaling, double limit) {
    std::vector<double> steps(sums.rows.size(), 0.0);
    for (std::size_t leaf = 0; leaf < steps.size(); ++leaf) {
        // Skipped leaves keep a step of 0. With hessians that are not negative, a leaf that passes
        // left_out_of_leaf for some row passes here too, so own_row_share does not subtract from a
        // skipped step.
        if (sums.rows[leaf] < 2 || !(sums.hess[leaf] + scaling.lambda > 1e-10)) continue;
        const double step = in_bag_step(sums.grad[leaf], sums.hess[leaf], static_cast<double>(sums.rows[leaf]), scaling);
        steps[leaf] = within_step_limit(step, limit);
    }
    return steps;
}

// How much of the leaf's step is due to the row itself. `steps` must come from in_bag_leaf_steps
// with the same sums, scaling and limit. For sums g = -6, h = 6 and a row with -3 and 2, lambda 0,
// factor 1 and no shrink, the steps are 1 and 3 / 4, so the share is 0.25 if the limit changes
// neither.
double own_row_share(const InBagLeafSums& sums, std::span<const double> steps, uint32_t leaf, uint64_t row,
                     std::span<const double> gradients, std::span<const double> hessians, LooScaling scaling,
                     double limit) {
    if (!left_out_of_leaf(sums, leaf, row, hessians, scaling.lambda)) return 0.0;
    return steps[leaf] - within_step_limit(left_out_step(sums, leaf, row, gradients, hessians, scaling), limit);
}

double leave_one_out_output(const DecisionTree& tree, const BinnedData& binned, const InBagLeafSums& sums,
                            uint32_t leaf, uint64_t row, std::span<const double> gradients,
                            std::span<const double> hessians, LooScaling scaling, bool plain) {
    const double base = leave_one_out_value(tree, sums, leaf, row, gradients, hessians, scaling);
    // `plain` must be true only for a tree without lookups or linear terms, as tree_is_plain
    // tells, or those would be missing from the result.
    if (plain) return base;
    // A table's output replaces the leaf value, so only its difference from that value is added:
    // value 0.5, table output 0.7 and left-out value 0.4 give 0.6. Linear terms already come on
    // top of the value and are added whole.
    const double extra = tree_entry(tree.cat_lookups, leaf).has_value()
                             ? output_of_leaf_binned(tree, leaf, binned, row) - tree_entry(tree.values, leaf)
                             : leaf_linear_terms(tree, leaf, binned.bin_indices, binned.n_rows, row);
    return base + extra;
}

// Turns threshold nodes on `feature` into score splits that compare the running score with the
// bin's edge. Afterwards the tree needs the walks that take a score. Returns whether a node
// changed.
bool convert_score_splits(DecisionTree& tree, uint64_t feature, std::span<const double> edges) {
    bool changed = false;
    for (std::size_t i = 0; i < tree.split_features.size(); ++i) {
        if (tree.split_features[i] != feature || !is_threshold_node(tree, i)) continue;
        internal_check(i < tree.split_bins.size() && i < tree.oblique_thresholds.size(),
                       "tree node list shorter than the node count");
        const uint16_t t = tree.split_bins[i];
        // A bin without an edge has no score threshold to convert to, so the node stays a split on
        // the feature: with 5 edges, bin 4 is converted and bin 5 is not.
        if (t >= edges.size()) continue;
        tree.split_features[i] = kScoreSplitFeature;
        tree.oblique_thresholds[i] = nearest_f32(edges[t]);
        changed = true;
    }
    return changed;
}

}  // namespace ornavex
