#include "tree/build/untaken_routes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/algorithms/histograms.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// Rows per task of the pass; partial results are combined in chunk order.
constexpr std::size_t kRouteChunk = std::size_t{1} << 14;
// A node's rows lie anywhere in the code column and the hessians: the pass asks for those of
// the row this many positions ahead.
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
    if (w.n_outputs == 1) return w.hessians[row];
    double total = 0.0;
    for (uint64_t c = 0; c < w.n_outputs; ++c) total += w.hessians[c * w.n_rows + row];
    return total;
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

// `column`, when not null, is the code column the route reads first, for prefetching.
template <class Route>
TakenRoutes routes_of_chunk(std::span<const uint32_t> rows, const RowWeights& w, std::size_t n_keys, Route route,
                            const uint16_t* column) {
    TakenRoutes t;
    t.held.assign(n_keys, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + kPrefetchRows < rows.size()) {
            const uint32_t ahead = rows[i + kPrefetchRows];
            if (ahead < w.n_rows) __builtin_prefetch(w.hessians.data() + ahead);
            if (column != nullptr) __builtin_prefetch(column + ahead);
        }
        const uint32_t r = rows[i];
        const double weight = row_weight(w, r);
        if (!(weight > 0.0)) continue;
        const RowRoute taken = route(r);
        (taken.left ? t.left : t.right) += weight;
        if (taken.missing) {
            t.missing = 1;
        } else if (taken.key < n_keys) {
            t.held[taken.key] = 1;
        }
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
    TakenRoutes all = std::move(parts.front());
    for (std::size_t k = 1; k < parts.size(); ++k) add_taken(all, parts[k]);
    return all;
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

bool on_categorical_feature(const SplitCandidate& c, const BinnedData& binned) {
    return c.feature < binned.is_categorical.size() && binned.is_categorical[c.feature];
}

// A bin-mask or threshold split reads one column: the bin is the key.
TakenRoutes column_routes(const SplitCandidate& c, const BinnedData& binned, const RowWeights& w,
                          const NodeRows& rows, std::size_t n_keys) {
    const std::span<const uint16_t> codes = feature_column(binned, c.feature);
    return taken_routes(rows, w, n_keys, [&](uint32_t r) {
        const uint16_t b = code_of(codes, r);
        if (b == kMissingBin) return RowRoute{c.missing_goes_left, true, 0};
        const bool left = c.is_cat_split ? mask_sends_left(c.cat_left_mask, b) : b <= c.split_bin;
        return RowRoute{left, false, b};
    }, codes.data());
}

// A pair split's key is its cell; rows the cells cannot place follow the missing rule.
TakenRoutes pair_routes(const SplitCandidate& c, const BinnedData& binned, const RowWeights& w,
                        const NodeRows& rows) {
    const std::span<const uint16_t> codes_a = feature_column(binned, c.feature);
    const std::span<const uint16_t> codes_b = feature_column(binned, c.cat_pair_feat2);
    const uint32_t k = c.cat_pair_k_buckets;
    return taken_routes(rows, w, kCellCount, [&](uint32_t r) {
        const uint16_t a = code_of(codes_a, r);
        const uint16_t b = code_of(codes_b, r);
        const bool placed = a != kMissingBin && b != kMissingBin && a < c.cat_pair_bucket_map_a.size() &&
                            b < c.cat_pair_bucket_map_b.size() && c.cat_pair_bucket_map_b[b] < k;
        const uint32_t cell = placed ? k * c.cat_pair_bucket_map_a[a] + c.cat_pair_bucket_map_b[b] : kCellCount;
        if (cell >= kCellCount) return RowRoute{c.missing_goes_left, true, 0};
        return RowRoute{((c.cat_pair_cell_mask >> cell) & 1) != 0, false, cell};
    }, codes_a.data());
}

// An oblique split has no bins to track: only its missing rule.
TakenRoutes oblique_routes(const SplitCandidate& c, const BinnedData& binned, const RowWeights& w,
                           const NodeRows& rows) {
    const std::array<uint32_t, 2> f = c.oblique_features;
    return taken_routes(rows, w, 0, [&](uint32_t r) {
        const bool missing = f[0] == kNoFeature || code_of(feature_column(binned, f[0]), r) == kMissingBin ||
                             (f[1] != kNoFeature && code_of(feature_column(binned, f[1]), r) == kMissingBin);
        return RowRoute{missing ? c.missing_goes_left : candidate_goes_left(c, binned, r), missing, 0};
    }, nullptr);
}

// A threshold on a feature that no training row misses: the missing rule is untaken on every
// node, and the sides' weights are the candidate's left sum and the rest of the node's.
bool sides_known_without_rows(const SplitCandidate& c, const BinnedData& binned, std::span<const uint32_t> estimation,
                              double node_weight) {
    const bool threshold = !c.is_oblique_split && !c.is_cat_pair_split && !c.is_cat_split;
    const bool never_missing = c.feature < binned.feature_has_missing.size() && !binned.feature_has_missing[c.feature];
    return threshold && never_missing && estimation.empty() && std::isfinite(node_weight) &&
           std::isfinite(c.left_hess_sum);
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

}  // namespace

void pin_untaken_routes(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                        std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows,
                        double node_weight) {
    internal_check(weights.hessians.size() >= checked_mul_size(weights.n_outputs, weights.n_rows),
                   "row weights shorter than outputs times rows");
    if (sides_known_without_rows(c, binned, estimation_rows, node_weight)) {
        const double right = node_weight - c.left_hess_sum;
        if (c.left_hess_sum + right > 0.0) c.missing_goes_left = c.left_hess_sum >= right;
        return;
    }
    const bool category_bins = !c.is_oblique_split && !c.is_cat_pair_split && c.is_cat_split &&
                               on_categorical_feature(c, binned);
    const NodeRows node{rows, estimation_rows};
    TakenRoutes t;
    if (c.is_oblique_split) {
        t = oblique_routes(c, binned, weights, node);
    } else if (c.is_cat_pair_split) {
        t = pair_routes(c, binned, weights, node);
    } else {
        t = column_routes(c, binned, weights, node, category_bins ? slot_bin_count(binned, c.feature) : 0);
    }
    if (!(t.left + t.right > 0.0)) return;
    const bool heavier_left = t.left >= t.right;
    if (t.missing == 0) c.missing_goes_left = heavier_left;
    if (category_bins) {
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

}  // namespace ornavex
