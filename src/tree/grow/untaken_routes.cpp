#include "tree/grow/untaken_routes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/algorithms/histograms.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/row_partition.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// Rows per task of the pass; partial results are combined in chunk order.
constexpr std::size_t kRouteChunk = std::size_t{1} << 14;
// A node's rows lie anywhere in the code column, the hessians and the sample weights: the pass
// asks for those of the row this many positions ahead.
constexpr std::size_t kPrefetchRows = 16;
constexpr uint32_t kCellCount = 64;

// Where one row goes: its side, and whether it took the missing rule or else which bin or cell
// (beyond the tracked ones for a split whose bins need no tracking).
struct RowRoute {
    bool left = false;
    bool missing = false;
    uint32_t key = 0;
};

// What the weighted rows of a node took: the weight on each side, the missing rule, and the
// bins or cells they held.
struct TakenRoutes {
    double left = 0.0;
    double right = 0.0;
    uint8_t missing = 0;
    std::vector<uint8_t> held;
};

double row_weight(const RowWeights& w, uint32_t row) {
    internal_check(row < w.n_rows, "a node row is beyond the row weights");
    double hessian = w.hessians[row];
    for (uint64_t c = 1; c < w.n_outputs; ++c) hessian += w.hessians[c * w.n_rows + row];
    if (!(hessian > 0.0)) return 0.0;
    if (w.weighing.by == RouteWeight::Hessian) return hessian;
    if (w.weighing.sample_weights.empty()) return 1.0;
    // A weight the loss cannot use (negative or not finite) counts as the loss counts it: 0.
    const double weight = w.weighing.sample_weights[row];
    return std::isfinite(weight) && weight > 0.0 ? weight : 0.0;
}

uint16_t code_of(std::span<const uint16_t> column, uint32_t row) {
    internal_check(row < column.size(), "a node row is beyond the binned matrix");
    return column[row];
}

void add_taken(TakenRoutes& all, const TakenRoutes& more) {
    all.left += more.left;
    all.right += more.right;
    all.missing |= more.missing;
    for (std::size_t i = 0; i < all.held.size(); ++i) all.held[i] |= more.held[i];
}

// The chunks' routes combined in chunk order, as their weights are summed on any pool.
TakenRoutes all_taken(std::vector<TakenRoutes>& parts) {
    TakenRoutes all = std::move(parts.front());
    for (std::size_t k = 1; k < parts.size(); ++k) add_taken(all, parts[k]);
    return all;
}

TakenRoutes no_routes_taken(std::size_t n_keys) {
    TakenRoutes t;
    t.held.assign(n_keys, 0);
    return t;
}

// Marks the route a weighted row took.
void note_route(TakenRoutes& t, const RowRoute& taken) {
    if (taken.missing) {
        t.missing = 1;
    } else if (taken.key < t.held.size()) {
        t.held[taken.key] = 1;
    }
}

// Adds a row of weight `weight` (of none when not above 0) on route `taken`.
void tally_route(TakenRoutes& t, const RowRoute& taken, double weight) {
    if (!(weight > 0.0)) return;
    (taken.left ? t.left : t.right) += weight;
    note_route(t, taken);
}

// Asks for the weight and, when `column` is not null, the code of a row the pass reads later.
void prefetch_row(const RowWeights& w, const uint16_t* column, uint32_t row) {
    if (row < w.n_rows) {
        __builtin_prefetch(w.hessians.data() + row);
        if (!w.weighing.sample_weights.empty()) __builtin_prefetch(w.weighing.sample_weights.data() + row);
    }
    if (column != nullptr) __builtin_prefetch(column + row);
}

// `column`, when not null, is the code column the route reads first, for prefetching.
template <class Route>
TakenRoutes routes_of_chunk(std::span<const uint32_t> rows, const RowWeights& w, std::size_t n_keys, Route route,
                            const uint16_t* column) {
    TakenRoutes t = no_routes_taken(n_keys);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + kPrefetchRows < rows.size()) prefetch_row(w, column, rows[i + kPrefetchRows]);
        const uint32_t r = rows[i];
        const double weight = row_weight(w, r);
        if (weight > 0.0) tally_route(t, route(r), weight);
    }
    return t;
}

// What the rows of one list took.
template <class Route>
TakenRoutes taken_by_list(std::span<const uint32_t> rows, const RowWeights& w, std::size_t n_keys, Route route,
                          const uint16_t* column) {
    if (rows.size() <= kRouteChunk) return routes_of_chunk(rows, w, n_keys, route, column);
    std::vector<TakenRoutes> parts = parallel_chunks(rows.size(), kRouteChunk, [&](std::size_t begin, std::size_t end) {
        return routes_of_chunk(rows.subspan(begin, end - begin), w, n_keys, route, column);
    });
    return all_taken(parts);
}

// The node's rows and the estimation rows that follow its routes.
struct NodeRows {
    std::span<const uint32_t> rows;
    std::span<const uint32_t> estimation;
};

template <class Route>
TakenRoutes taken_routes(const NodeRows& node, const RowWeights& w, std::size_t n_keys, Route route,
                         const uint16_t* column) {
    TakenRoutes all = taken_by_list(node.rows, w, n_keys, route, column);
    if (!node.estimation.empty()) add_taken(all, taken_by_list(node.estimation, w, n_keys, route, column));
    return all;
}

// A bin mask on a categorical feature: its every bin is a route, tracked by the pins.
bool tracks_category_bins(const SplitCandidate& c, const BinnedData& binned) {
    return !c.is_oblique_split && !c.is_cat_pair_split && c.is_cat_split && c.feature < binned.is_categorical.size() &&
           binned.is_categorical[c.feature];
}

// A bin-mask or threshold split reads one column: the bin is the key.
auto column_route(const SplitCandidate& c, std::span<const uint16_t> codes) {
    return [&c, codes](uint32_t r) {
        const uint16_t b = code_of(codes, r);
        if (b == kMissingBin) return RowRoute{c.missing_goes_left, true, 0};
        const bool left = c.is_cat_split ? mask_sends_left(c.cat_left_mask, b) : b <= c.split_bin;
        return RowRoute{left, false, b};
    };
}

// A pair split's key is its cell; rows the cells cannot place follow the missing rule.
auto pair_route(const SplitCandidate& c, const BinnedData& binned) {
    return [&c, codes_a = feature_column(binned, c.feature), codes_b = feature_column(binned, c.cat_pair_feat2)](
               uint32_t r) {
        const uint32_t k = c.cat_pair_k_buckets;
        const uint16_t a = code_of(codes_a, r);
        const uint16_t b = code_of(codes_b, r);
        const bool placed = a != kMissingBin && b != kMissingBin && a < c.cat_pair_bucket_map_a.size() &&
                            b < c.cat_pair_bucket_map_b.size() && c.cat_pair_bucket_map_b[b] < k;
        const uint32_t cell = placed ? k * c.cat_pair_bucket_map_a[a] + c.cat_pair_bucket_map_b[b] : kCellCount;
        if (cell >= kCellCount) return RowRoute{c.missing_goes_left, true, 0};
        return RowRoute{((c.cat_pair_cell_mask >> cell) & 1) != 0, false, cell};
    };
}

// An oblique split has no bins to track: only its missing rule.
auto oblique_route(const SplitCandidate& c, const BinnedData& binned) {
    return [&c, &binned](uint32_t r) {
        const std::array<uint32_t, 2> f = c.oblique_features;
        const bool missing = f[0] == kNoFeature || code_of(feature_column(binned, f[0]), r) == kMissingBin ||
                             (f[1] != kNoFeature && code_of(feature_column(binned, f[1]), r) == kMissingBin);
        return RowRoute{missing ? c.missing_goes_left : candidate_goes_left(c, binned, r), missing, 0};
    };
}

// use(route, n_keys, column): `route` gives a row's route under `c`, whose keys below n_keys are
// tracked (the bins of a categorical feature's mask, a pair's cells); `column` is the code column
// the route reads first, for prefetching (null for none).
template <class Use>
auto with_route(const SplitCandidate& c, const BinnedData& binned, Use use) {
    if (c.is_oblique_split) return use(oblique_route(c, binned), std::size_t{0}, nullptr);
    if (c.is_cat_pair_split) {
        return use(pair_route(c, binned), std::size_t{kCellCount}, feature_column(binned, c.feature).data());
    }
    const std::span<const uint16_t> codes = feature_column(binned, c.feature);
    const std::size_t n_keys = tracks_category_bins(c, binned) ? slot_bin_count(binned, c.feature) : 0;
    return use(column_route(c, codes), n_keys, codes.data());
}

// A threshold on a feature that no training row misses: every node's missing rule is untaken,
// and no training or estimation row follows it.
bool only_missing_rule_untaken(const SplitCandidate& c, const BinnedData& binned) {
    const bool threshold = !c.is_oblique_split && !c.is_cat_pair_split && !c.is_cat_split;
    return threshold && c.feature < binned.feature_has_missing.size() && !binned.feature_has_missing[c.feature];
}

double list_weight(const RowWeights& w, std::span<const uint32_t> rows) {
    if (w.rows_weigh_one) return static_cast<double>(rows.size());
    return taken_by_list(rows, w, 0, [](uint32_t) { return RowRoute{true, false, 0}; }, nullptr).left;
}

// The weight of each part of a partitioned node: with the node's weight known, a pass over the
// shorter part alone.
PartitionedRows side_weights(const RowWeights& w, std::span<const uint32_t> rows, std::size_t mid,
                             double node_weight) {
    const std::span<const uint32_t> left = rows.first(mid);
    const std::span<const uint32_t> right = rows.subspan(mid);
    if (w.rows_weigh_one || !std::isfinite(node_weight)) {
        return {.left_rows = mid, .left_weight = list_weight(w, left), .right_weight = list_weight(w, right)};
    }
    if (left.size() <= right.size()) {
        const double shorter = list_weight(w, left);
        return {.left_rows = mid, .left_weight = shorter, .right_weight = node_weight - shorter};
    }
    const double shorter = list_weight(w, right);
    return {.left_rows = mid, .left_weight = node_weight - shorter, .right_weight = shorter};
}

// Weighed by the hessian, a threshold's left side is the sum the split search already took, so
// with the node's weight known no row need be read.
bool sides_summed_by_search(const SplitCandidate& c, const RowWeights& w, double node_weight) {
    return w.weighing.by == RouteWeight::Hessian && w.n_outputs == 1 && std::isfinite(node_weight) &&
           std::isfinite(c.left_hess_sum);
}

void check_weights(const RowWeights& w) {
    internal_check(w.hessians.size() >= checked_mul_size(w.n_outputs, w.n_rows),
                   "row weights shorter than outputs times rows");
    internal_check(w.weighing.sample_weights.empty() || w.weighing.sample_weights.size() >= w.n_rows,
                   "fewer sample weights than rows");
}

void set_mask_bit(std::vector<uint64_t>& mask, std::size_t bit, bool left) {
    const std::size_t word = bit / 64;
    if (word >= mask.size()) {
        if (!left) return;  // a bin beyond the words already goes right
        mask.resize(word + 1, 0);
    }
    const uint64_t one = uint64_t{1} << (bit % 64);
    mask[word] = left ? (mask[word] | one) : (mask[word] & ~one);
}

// Sends every route no weighted row took, per `t`, to the side of more weight.
void pin_routes(SplitCandidate& c, const BinnedData& binned, const TakenRoutes& t) {
    if (!(t.left + t.right > 0.0)) return;
    const bool heavier_left = t.left >= t.right;
    if (t.missing == 0) c.missing_goes_left = heavier_left;
    if (tracks_category_bins(c, binned)) {
        for (std::size_t b = 0; b < t.held.size(); ++b) {
            if (t.held[b] == 0) set_mask_bit(c.cat_left_mask, b, heavier_left);
        }
    }
    if (c.is_cat_pair_split) {
        const uint64_t k = c.cat_pair_k_buckets;
        const uint64_t cells = std::min<uint64_t>(k * k, kCellCount);
        for (uint64_t cell = 0; cell < cells; ++cell) {
            if (t.held[cell] != 0) continue;
            const uint64_t one = uint64_t{1} << cell;
            c.cat_pair_cell_mask = heavier_left ? (c.cat_pair_cell_mask | one) : (c.cat_pair_cell_mask & ~one);
        }
    }
}

// Pins the routes and returns what the node's rows took.
TakenRoutes pin_and_weigh(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                          std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows) {
    check_weights(weights);
    const NodeRows node{rows, estimation_rows};
    const TakenRoutes t = with_route(c, binned, [&](auto route, std::size_t n_keys, const uint16_t* column) {
        return taken_routes(node, weights, n_keys, route, column);
    });
    pin_routes(c, binned, t);
    return t;
}

// The left count of a partitioned node, and what its rows and estimation rows took.
struct PartitionTally {
    std::size_t left_rows = 0;
    TakenRoutes taken;
};

// The partition of `rows` by the candidate as the search left it, the pass tallying what the rows
// take, then a pass over the estimation rows alone, then the pins. Every row of the tree weighs
// above 0, so no row of `rows` takes a route the pins move: the partition is the one by the
// pinned candidate. The weights are summed in the chunks and the order of the pass of
// pin_and_weigh, so they are the same bits; where every row weighs 1 those of `rows` are the
// parts' lengths.
PartitionedRows partition_then_pin(SplitCandidate& c, const BinnedData& binned, const RowWeights& w,
                                   std::span<uint32_t> rows, std::span<const uint32_t> estimation_rows) {
    check_weights(w);
    PartitionTally p = with_route(c, binned, [&](auto route, std::size_t n_keys, const uint16_t* column) {
        TalliedPartition<TakenRoutes> parts;
        if (w.rows_weigh_one) {
            const auto note = [&](TakenRoutes& t, uint32_t r) {
                const RowRoute taken = route(r);
                note_route(t, taken);
                return taken.left;
            };
            const auto prefetch = [column](uint32_t r) {
                if (column != nullptr) __builtin_prefetch(column + r);
            };
            parts = partition_tallied(rows, kPartitionChunk, no_routes_taken(n_keys), note, prefetch);
        } else {
            const auto tally = [&](TakenRoutes& t, uint32_t r) {
                const RowRoute taken = route(r);
                tally_route(t, taken, row_weight(w, r));
                return taken.left;
            };
            const auto prefetch = [&](uint32_t r) { prefetch_row(w, column, r); };
            parts = partition_tallied(rows, kRouteChunk, no_routes_taken(n_keys), tally, prefetch);
        }
        TakenRoutes t = parts.tallies.empty() ? no_routes_taken(n_keys) : all_taken(parts.tallies);
        if (w.rows_weigh_one) {
            t.left = static_cast<double>(parts.left_rows);
            t.right = static_cast<double>(rows.size() - parts.left_rows);
        }
        if (!estimation_rows.empty()) add_taken(t, taken_by_list(estimation_rows, w, n_keys, route, column));
        return PartitionTally{parts.left_rows, std::move(t)};
    });
    pin_routes(c, binned, p.taken);
    return {.left_rows = p.left_rows, .left_weight = p.taken.left, .right_weight = p.taken.right};
}

}  // namespace

void pin_untaken_routes(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                        std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows) {
    pin_and_weigh(c, binned, weights, rows, estimation_rows);
}

RowWeights with_tree_rows(RowWeights weights, std::span<const uint32_t> tree_rows) {
    check_weights(weights);
    struct RowsWeigh {
        uint8_t one = 1;
        uint8_t above_0 = 1;
    };
    const auto weigh = [&](std::size_t begin, std::size_t end) {
        RowsWeigh all;
        for (std::size_t i = begin; i < end && all.above_0 != 0; ++i) {
            const double weight = row_weight(weights, tree_rows[i]);
            all.one &= weight == 1.0 ? 1 : 0;
            all.above_0 &= weight > 0.0 ? 1 : 0;
        }
        return all;
    };
    const std::vector<RowsWeigh> parts = parallel_chunks(tree_rows.size(), kRouteChunk, weigh);
    weights.rows_weigh_one = std::all_of(parts.begin(), parts.end(), [](RowsWeigh part) { return part.one != 0; });
    weights.rows_weigh_above_0 =
        std::all_of(parts.begin(), parts.end(), [](RowsWeigh part) { return part.above_0 != 0; });
    return weights;
}

PartitionedRows pin_and_partition(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                                  std::span<uint32_t> rows, std::span<const uint32_t> estimation_rows,
                                  double node_weight) {
    const bool only_missing_rule = estimation_rows.empty() && only_missing_rule_untaken(c, binned);
    if (!only_missing_rule && weights.rows_weigh_above_0) {
        return partition_then_pin(c, binned, weights, rows, estimation_rows);
    }
    if (!only_missing_rule) {
        const TakenRoutes t = pin_and_weigh(c, binned, weights, rows, estimation_rows);
        return {.left_rows = partition_rows(binned, c, rows), .left_weight = t.left, .right_weight = t.right};
    }
    check_weights(weights);
    const std::size_t mid = partition_rows(binned, c, rows);
    const double left = c.left_hess_sum;
    const PartitionedRows parts =
        sides_summed_by_search(c, weights, node_weight)
            ? PartitionedRows{.left_rows = mid, .left_weight = left, .right_weight = node_weight - left}
            : side_weights(weights, rows, mid, node_weight);
    if (parts.left_weight + parts.right_weight > 0.0) c.missing_goes_left = parts.left_weight >= parts.right_weight;
    return parts;
}

}  // namespace ornavex
