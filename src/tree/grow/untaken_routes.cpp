#include "tree/grow/untaken_routes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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
// bins or cells they held. The marks are not bytes: a store through a byte may alias anything,
// and would make the passes reload what they keep in registers.
struct TakenRoutes {
    double left = 0.0;
    double right = 0.0;
    bool missing = false;
    std::vector<uint16_t> held;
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
        t.missing = true;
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

// A bin mask on a categorical feature: its every bin is a route, tracked by the pins.
bool tracks_category_bins(const SplitCandidate& c, const BinnedData& binned) {
    return !c.is_oblique_split && !c.is_cat_pair_split && c.is_cat_split && c.feature < binned.is_categorical.size() &&
           binned.is_categorical[c.feature];
}

// A bin-mask or threshold split reads one column: the bin is the key.
RowRoute route_of_code(const SplitCandidate& c, uint16_t b) {
    if (b == kMissingBin) return RowRoute{c.missing_goes_left, true, 0};
    const bool left = c.is_cat_split ? mask_sends_left(c.cat_left_mask, b) : b <= c.split_bin;
    return RowRoute{left, false, b};
}

auto column_route(const SplitCandidate& c, std::span<const uint16_t> codes) {
    return [&c, codes](uint32_t r) { return route_of_code(c, code_of(codes, r)); };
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
    if (!t.missing) c.missing_goes_left = heavier_left;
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

// use.template operator()<track_bins>(goes_left, n_keys) for a threshold or bin mask split:
// `goes_left(code)` sends a code as partition_rows does; with track_bins the bins below n_keys
// are tracked (a categorical feature's mask).
template <class Use>
auto with_code_side(const SplitCandidate& c, const BinnedData& binned, Use use) {
    const bool missing_left = c.missing_goes_left;
    if (!c.is_cat_split) {
        const uint16_t split_bin = c.split_bin;
        const auto goes_left = [=](uint16_t b) { return b == kMissingBin ? missing_left : b <= split_bin; };
        return use.template operator()<false>(goes_left, std::size_t{0});
    }
    const std::span<const uint64_t> mask = c.cat_left_mask;
    const auto goes_left = [=](uint16_t b) {
        if (b == kMissingBin) return missing_left;
        const std::size_t word = b / 64;
        return word < mask.size() && ((mask[word] >> (b % 64)) & 1) != 0;
    };
    if (tracks_category_bins(c, binned)) {
        return use.template operator()<true>(goes_left, std::size_t{slot_bin_count(binned, c.feature)});
    }
    return use.template operator()<false>(goes_left, std::size_t{0});
}

// Where every row of the tree weighs above 0 and a single value is a row's weight (a single
// output's hessian, or the sample weight), the one array that holds it by row id; else null.
const double* single_weight_array(const RowWeights& w) {
    if (w.weighing.by == RouteWeight::SampleWeight && !w.weighing.sample_weights.empty()) {
        return w.weighing.sample_weights.data();
    }
    if (w.weighing.by == RouteWeight::Hessian && w.n_outputs == 1) return w.hessians.data();
    return nullptr;
}

// What the column pass tallies in one chunk: plain values, which the pass keeps in registers,
// and the chunk's own row of bin marks in storage of the whole pass.
struct ColumnTally {
    double left = 0.0;
    double right = 0.0;
    bool missing = false;
    uint16_t* held = nullptr;
};

// Adds a row's weight to its side without a branch: +0.0 leaves a sum of weights above 0 as it is.
void add_to_side(ColumnTally& t, bool left, double weight) {
    t.left += left ? weight : 0.0;
    t.right += left ? 0.0 : weight;
}

// The keys a split's tally tracks (the bins of a categorical feature's mask, a pair's cells).
std::size_t tracked_keys(const SplitCandidate& c, const BinnedData& binned) {
    if (c.is_oblique_split) return 0;
    if (c.is_cat_pair_split) return kCellCount;
    return tracks_category_bins(c, binned) ? slot_bin_count(binned, c.feature) : 0;
}

// Whether the estimation rows' copies stand for reads by id under `c`: a split of one column,
// a single output, and a copy of each for every row.
bool copies_serve(const SplitCandidate& c, const RowWeights& w, const EstimationRows& e) {
    return !c.is_oblique_split && !c.is_cat_pair_split && w.n_outputs == 1 && e.hessians.size() == e.rows.size() &&
           e.split_codes.size() == e.rows.size();
}

// row_weight of estimation row i, its hessian read from the copy.
double copied_weight(const RowWeights& w, const EstimationRows& e, std::size_t i) {
    const double hessian = e.hessians[i];
    if (!(hessian > 0.0)) return 0.0;
    if (w.weighing.by == RouteWeight::Hessian) return hessian;
    if (w.weighing.sample_weights.empty()) return 1.0;
    internal_check(e.rows[i] < w.n_rows, "an estimation row is beyond the row weights");
    const double weight = w.weighing.sample_weights[e.rows[i]];
    return std::isfinite(weight) && weight > 0.0 ? weight : 0.0;
}

// The sides of a tracked split's keys: key k < n_keys is bin k, key n_keys the missing rule. A
// categorical feature's codes lie below its slot count n_keys (the bins every histogram pass
// checks), so a row's key is min(code, n_keys), and one read of this table stands for the mask
// and the missing test.
template <class GoesLeft>
std::vector<uint8_t> key_sides(GoesLeft goes_left, std::size_t n_keys) {
    std::vector<uint8_t> sides(n_keys + 1);
    for (std::size_t k = 0; k <= n_keys; ++k) sides[k] = goes_left(k < n_keys ? static_cast<uint16_t>(k) : kMissingBin);
    return sides;
}

// What estimation rows begin .. end - 1 took, read from their copies, each weighing weigh(i)
// (0 for none): without a branch, as the partition pass tallies; with kWriteSides each row's side
// goes to e.sides; with kCounted every row weighs 1, and a part's sum of ones is its count, the
// same bits. With kTrackBins a row's side is read from `tracked_sides` (key_sides) and its key's
// mark stands for the missing rule too. The sums and marks stay in locals, which the byte stores
// could otherwise alias.
template <bool kTrackBins, bool kWriteSides, bool kCounted, class GoesLeft, class Weigh>
TakenRoutes copied_chunk(const EstimationRows& e, std::size_t begin, std::size_t end, GoesLeft goes_left,
                         const uint8_t* tracked_sides, std::size_t n_keys, Weigh weigh) {
    TakenRoutes t = no_routes_taken(kTrackBins ? n_keys + 1 : 0);
    const uint16_t* codes = e.split_codes.data();
    uint8_t* sides = e.sides.data();
    uint16_t* held = t.held.data();
    double left_sum = 0.0;
    double right_sum = 0.0;
    std::size_t left_rows = 0;
    bool missing = false;
    for (std::size_t i = begin; i < end; ++i) {
        const double weight = kCounted ? 1.0 : weigh(i);
        const bool taken = weight > 0.0;
        const uint16_t b = codes[i];
        bool left = false;
        if constexpr (kTrackBins) {
            const std::size_t key = std::min<std::size_t>(b, n_keys);
            left = tracked_sides[key] != 0;
            held[key] |= taken ? 1 : 0;
        } else {
            left = goes_left(b);
            missing |= taken & (b == kMissingBin);
        }
        if constexpr (kCounted) {
            left_rows += left ? 1 : 0;
        } else {
            left_sum += left ? weight : 0.0;
            right_sum += left ? 0.0 : weight;
        }
        if constexpr (kWriteSides) sides[i] = left ? 1 : 0;
    }
    if constexpr (kCounted) {
        left_sum = static_cast<double>(left_rows);
        right_sum = static_cast<double>(end - begin - left_rows);
    }
    t.left = left_sum;
    t.right = right_sum;
    t.missing = kTrackBins ? held[n_keys] != 0 : missing;
    t.held.resize(n_keys);  // the missing rule's key
    return t;
}

// copied_chunk with the weight the tree's weighing gives a row.
template <bool kTrackBins, bool kWriteSides, class GoesLeft>
TakenRoutes weighed_copied_chunk(const RowWeights& w, const EstimationRows& e, std::size_t begin, std::size_t end,
                                 GoesLeft goes_left, const uint8_t* tracked_sides, std::size_t n_keys) {
    const std::span<const double> h = e.hessians;
    if (e.rows_weigh_one) {
        const auto one = [](std::size_t) { return 1.0; };
        return copied_chunk<kTrackBins, kWriteSides, true>(e, begin, end, goes_left, tracked_sides, n_keys, one);
    }
    if (w.weighing.by == RouteWeight::Hessian) {
        const auto hessian = [h](std::size_t i) { return h[i] > 0.0 ? h[i] : 0.0; };
        return copied_chunk<kTrackBins, kWriteSides, false>(e, begin, end, goes_left, tracked_sides, n_keys, hessian);
    }
    if (w.weighing.sample_weights.empty()) {
        const auto unit = [h](std::size_t i) { return h[i] > 0.0 ? 1.0 : 0.0; };
        return copied_chunk<kTrackBins, kWriteSides, false>(e, begin, end, goes_left, tracked_sides, n_keys, unit);
    }
    const auto weight = [&](std::size_t i) { return copied_weight(w, e, i); };
    return copied_chunk<kTrackBins, kWriteSides, false>(e, begin, end, goes_left, tracked_sides, n_keys, weight);
}

// Whether the estimation rows' pass writes their sides: asked for, read from copies, and no row
// can take a route the pins move.
bool writes_estimation_sides(const SplitCandidate& c, const RowWeights& w, const EstimationRows& e) {
    return e.rows_weigh_above_0 && e.sides.size() == e.rows.size() && copies_serve(c, w, e);
}

// What the estimation rows took, in the chunks and order of taken_by_list, so the same bits; their
// sides written where writes_estimation_sides.
TakenRoutes taken_by_estimation(const SplitCandidate& c, const BinnedData& binned, const RowWeights& w,
                                const EstimationRows& e) {
    if (!copies_serve(c, w, e)) {
        return with_route(c, binned, [&](auto route, std::size_t n_keys, const uint16_t* column) {
            return taken_by_list(e.rows, w, n_keys, route, column);
        });
    }
    const bool write_sides = writes_estimation_sides(c, w, e);
    return with_code_side(c, binned, [&]<bool kTrackBins>(auto goes_left, std::size_t n_keys) {
        const std::vector<uint8_t> tracked = kTrackBins ? key_sides(goes_left, n_keys) : std::vector<uint8_t>{};
        const uint8_t* s = tracked.data();
        const auto chunk = [&](std::size_t begin, std::size_t end) {
            return write_sides ? weighed_copied_chunk<kTrackBins, true>(w, e, begin, end, goes_left, s, n_keys)
                               : weighed_copied_chunk<kTrackBins, false>(w, e, begin, end, goes_left, s, n_keys);
        };
        if (e.rows.size() <= kRouteChunk) return chunk(0, e.rows.size());
        std::vector<TakenRoutes> parts = parallel_chunks(e.rows.size(), kRouteChunk, chunk);
        return all_taken(parts);
    });
}

// Each estimation row's side under `c`, from the copy of its code.
void write_estimation_sides(const SplitCandidate& c, const BinnedData& binned, const EstimationRows& e) {
    with_code_side(c, binned, [&]<bool kTrackBins>(auto goes_left, std::size_t) {
        const uint16_t* codes = e.split_codes.data();
        uint8_t* sides = e.sides.data();
        for (std::size_t i = 0; i < e.rows.size(); ++i) sides[i] = goes_left(codes[i]) ? 1 : 0;
    });
}

// Pins the routes and returns what the node's rows took.
TakenRoutes pin_and_weigh(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                          std::span<const uint32_t> rows, const EstimationRows& estimation) {
    check_weights(weights);
    TakenRoutes t = with_route(c, binned, [&](auto route, std::size_t n_keys, const uint16_t* column) {
        return taken_by_list(rows, weights, n_keys, route, column);
    });
    if (!estimation.rows.empty()) add_taken(t, taken_by_estimation(c, binned, weights, estimation));
    pin_routes(c, binned, t);
    return t;
}

// A node's partitioned rows: the length of the left part and what the rows took.
struct TalliedRoutes {
    std::size_t left_rows = 0;
    TakenRoutes taken;
};

// The chunks' column tallies combined in chunk order (all_taken's bits), their marks read from
// rows of `width` in `marks`; with `missing_in_marks` the missing rule's mark is the last of a row.
TakenRoutes column_taken(std::span<const ColumnTally> tallies, std::span<const uint16_t> marks, std::size_t width,
                         std::size_t n_keys, bool missing_in_marks) {
    TakenRoutes all = no_routes_taken(n_keys);
    for (std::size_t k = 0; k < tallies.size(); ++k) {
        all.left = k == 0 ? tallies[k].left : all.left + tallies[k].left;
        all.right = k == 0 ? tallies[k].right : all.right + tallies[k].right;
        const std::span<const uint16_t> held = marks.subspan(k * width, width);
        all.missing |= missing_in_marks ? held[n_keys] != 0 : tallies[k].missing;
        for (std::size_t b = 0; b < n_keys; ++b) all.held[b] |= held[b];
    }
    return all;
}

// The partition pass of a threshold or bin mask split, tallying what each row takes: the missing
// rule, and with `track_bins` its bin; `weigh(tally, row, left)` adds the row's weight where the
// weights are not row counts; `prefetch(row)` asks for what the pass reads of a later row. With
// track_bins a row's side is read from key_sides and its key's mark stands for the missing rule.
template <bool kTrackBins, class GoesLeft, class Weigh, class Prefetch>
TalliedRoutes column_tallied_partition(std::span<uint32_t> rows, std::span<const uint16_t> codes, std::size_t n_keys,
                                       std::size_t chunk, GoesLeft goes_left, Weigh weigh, Prefetch prefetch) {
    const std::size_t width = kTrackBins ? n_keys + 1 : 0;
    std::vector<uint16_t> marks(checked_mul_size(rows.size() / chunk + 1, width), 0);
    const std::vector<uint8_t> tracked = kTrackBins ? key_sides(goes_left, n_keys) : std::vector<uint8_t>{};
    const auto start = [held = marks.data(), width](std::size_t k) { return ColumnTally{.held = held + k * width}; };
    const auto side = [codes, n_keys, sides = tracked.data(), goes_left, weigh](ColumnTally& t, uint32_t r) {
        const uint16_t b = code_of(codes, r);
        bool left = false;
        if constexpr (kTrackBins) {
            const std::size_t key = std::min<std::size_t>(b, n_keys);
            left = sides[key] != 0;
            t.held[key] = 1;
        } else {
            left = goes_left(b);
            t.missing |= b == kMissingBin;
        }
        weigh(t, r, left);
        return left;
    };
    const TalliedPartition<ColumnTally> parts = partition_tallied(rows, chunk, start, side, prefetch);
    return {parts.left_rows, column_taken(parts.tallies, marks, width, n_keys, kTrackBins)};
}

// The column pass with the weighing the tree's rows call for: row counts where every row weighs
// 1 (then any chunk size does), else the weights summed in the chunks of pin_and_weigh's pass.
template <bool kTrackBins, class GoesLeft>
TalliedRoutes weighed_column_partition(std::span<uint32_t> rows, std::span<const uint16_t> codes, std::size_t n_keys,
                                       GoesLeft goes_left, const RowWeights& w) {
    // The lambdas hold pointers, not references to spans, so the pass need not reload them.
    const uint16_t* column = codes.data();
    if (w.rows_weigh_one) {
        const auto counted = [](ColumnTally&, uint32_t, bool) {};
        const auto prefetch = [column](uint32_t r) { __builtin_prefetch(column + r); };
        return column_tallied_partition<kTrackBins>(rows, codes, n_keys, kPartitionChunk, goes_left, counted, prefetch);
    }
    if (const double* values = single_weight_array(w)) {
        const auto read = [values](ColumnTally& t, uint32_t r, bool left) { add_to_side(t, left, values[r]); };
        const auto prefetch = [column, values](uint32_t r) {
            __builtin_prefetch(column + r);
            __builtin_prefetch(values + r);
        };
        return column_tallied_partition<kTrackBins>(rows, codes, n_keys, kRouteChunk, goes_left, read, prefetch);
    }
    const auto summed = [&w](ColumnTally& t, uint32_t r, bool left) { add_to_side(t, left, row_weight(w, r)); };
    const auto prefetch = [&w, column](uint32_t r) { prefetch_row(w, column, r); };
    return column_tallied_partition<kTrackBins>(rows, codes, n_keys, kRouteChunk, goes_left, summed, prefetch);
}

// The tallied partition of a split that reads one code column; the sides as partition_rows sends
// them.
TalliedRoutes tallied_column_partition(const SplitCandidate& c, const BinnedData& binned, std::span<uint32_t> rows,
                                       const RowWeights& w) {
    const std::span<const uint16_t> codes = feature_column(binned, c.feature);
    return with_code_side(c, binned, [&]<bool kTrackBins>(auto goes_left, std::size_t n_keys) {
        return weighed_column_partition<kTrackBins>(rows, codes, n_keys, goes_left, w);
    });
}

// The tallied partition of a pair or oblique split, through its route.
TalliedRoutes tallied_route_partition(const SplitCandidate& c, const BinnedData& binned, std::span<uint32_t> rows,
                                      const RowWeights& w) {
    TalliedPartition<TakenRoutes> parts = with_route(c, binned, [&](auto route, std::size_t n_keys,
                                                                    const uint16_t* column) {
        const auto prefetch = [&](uint32_t r) { prefetch_row(w, column, r); };
        const auto start = [n_keys](std::size_t) { return no_routes_taken(n_keys); };
        if (w.rows_weigh_one) {
            const auto note = [&](TakenRoutes& t, uint32_t r) {
                const RowRoute taken = route(r);
                note_route(t, taken);
                return taken.left;
            };
            return partition_tallied(rows, kPartitionChunk, start, note, prefetch);
        }
        const auto tally = [&](TakenRoutes& t, uint32_t r) {
            const RowRoute taken = route(r);
            tally_route(t, taken, row_weight(w, r));
            return taken.left;
        };
        return partition_tallied(rows, kRouteChunk, start, tally, prefetch);
    });
    return {parts.left_rows,
            parts.tallies.empty() ? no_routes_taken(tracked_keys(c, binned)) : all_taken(parts.tallies)};
}

// Whether the rows tallied in `t` took every route it tracks, so that no other row moves a pin.
bool every_route_taken(const TakenRoutes& t) {
    return t.missing && std::all_of(t.held.begin(), t.held.end(), [](uint16_t held) { return held != 0; });
}

// The partition of `rows` by the candidate as the search left it, the pass tallying what the rows
// take, then a pass over the estimation rows alone, then the pins. Every row of the tree weighs
// above 0, so no row of `rows` takes a route the pins move: the partition is the one by the
// pinned candidate. The weights are summed in the chunks and the order of the pass of
// pin_and_weigh, so they are the same bits; where every row weighs 1 those of `rows` are the
// parts' lengths.
PartitionedRows partition_then_pin(SplitCandidate& c, const BinnedData& binned, const RowWeights& w,
                                   std::span<uint32_t> rows, const EstimationRows& estimation) {
    check_weights(w);
    const bool one_column = !c.is_oblique_split && !c.is_cat_pair_split;
    TalliedRoutes parts = one_column ? tallied_column_partition(c, binned, rows, w)
                                     : tallied_route_partition(c, binned, rows, w);
    TakenRoutes& t = parts.taken;
    if (w.rows_weigh_one) {
        t.left = static_cast<double>(parts.left_rows);
        t.right = static_cast<double>(rows.size() - parts.left_rows);
    }
    const bool sides = !estimation.rows.empty() && writes_estimation_sides(c, w, estimation);
    if (!estimation.rows.empty()) {
        if (!estimation.hessians.empty() && every_route_taken(t)) {
            if (sides) write_estimation_sides(c, binned, estimation);
            constexpr double kNotKnown = std::numeric_limits<double>::quiet_NaN();
            return {.left_rows = parts.left_rows,
                    .left_weight = kNotKnown,
                    .right_weight = kNotKnown,
                    .estimation_sides = sides};
        }
        add_taken(t, taken_by_estimation(c, binned, w, estimation));
    }
    pin_routes(c, binned, t);
    return {.left_rows = parts.left_rows, .left_weight = t.left, .right_weight = t.right, .estimation_sides = sides};
}

// Whether every row of a list weighs 1, and whether every one weighs above 0.
struct RowsWeigh {
    bool one = true;
    bool above_0 = true;
};

template <class Weight>
RowsWeigh weigh_rows(std::span<const uint32_t> rows, Weight weight) {
    RowsWeigh all;
    for (std::size_t i = 0; i < rows.size() && all.above_0; ++i) {
        const double x = weight(rows[i]);
        all.one &= x == 1.0;
        all.above_0 &= x > 0.0;
    }
    return all;
}

// row_weight over `rows`, read from the one array it reads for a single output where that is
// the hessian.
RowsWeigh weigh_tree_rows(const RowWeights& w, std::span<const uint32_t> rows) {
    const bool by_hessian = w.weighing.by == RouteWeight::Hessian;
    if (w.n_outputs != 1 || !(by_hessian || w.weighing.sample_weights.empty())) {
        return weigh_rows(rows, [&](uint32_t r) { return row_weight(w, r); });
    }
    return weigh_rows(rows, [h = w.hessians.data(), n_rows = w.n_rows, by_hessian](uint32_t r) {
        internal_check(r < n_rows, "a node row is beyond the row weights");
        const double hessian = h[r];
        return hessian > 0.0 ? (by_hessian ? hessian : 1.0) : 0.0;
    });
}

}  // namespace

void pin_untaken_routes(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                        std::span<const uint32_t> rows, std::span<const uint32_t> estimation_rows) {
    pin_and_weigh(c, binned, weights, rows, {estimation_rows, {}, {}});
}

ListWeighs copies_weigh(const RowWeights& weights, std::span<const uint32_t> rows, std::span<const double> hessians) {
    check_weights(weights);
    internal_check(weights.n_outputs == 1 && hessians.size() == rows.size(),
                   "estimation copies of another length or of several outputs");
    const EstimationRows copies{rows, hessians, {}};
    ListWeighs all;
    for (std::size_t i = 0; i < rows.size() && all.above_0; ++i) {
        const double x = copied_weight(weights, copies, i);
        all.one &= x == 1.0;
        all.above_0 &= x > 0.0;
    }
    return all;
}

RowWeights with_tree_rows(RowWeights weights, std::span<const uint32_t> tree_rows) {
    check_weights(weights);
    const std::vector<RowsWeigh> parts = parallel_chunks(tree_rows.size(), kRouteChunk, [&](std::size_t begin,
                                                                                             std::size_t end) {
        return weigh_tree_rows(weights, tree_rows.subspan(begin, end - begin));
    });
    weights.rows_weigh_one = std::all_of(parts.begin(), parts.end(), [](RowsWeigh part) { return part.one; });
    weights.rows_weigh_above_0 = std::all_of(parts.begin(), parts.end(), [](RowsWeigh part) { return part.above_0; });
    return weights;
}

WeighedTreeRows weigh_and_sum_tree_rows(RowWeights weights, std::span<const double> gradients,
                                        std::span<const uint32_t> tree_rows) {
    internal_check(weights.n_outputs == 1, "a tree of several outputs has no single root sums");
    const bool by_hessian = weights.weighing.by == RouteWeight::Hessian;
    if (!by_hessian && !weights.weighing.sample_weights.empty()) {
        return {with_tree_rows(weights, tree_rows), sum_node_gradients(gradients, weights.hessians, tree_rows)};
    }
    check_weights(weights);
    HessianMarks marks;
    const GradHessSum root = sum_node_gradients_marked(gradients, weights.hessians, tree_rows, marks);
    // A row's weight is its hessian, or 1, where that is above 0 (weigh_tree_rows).
    weights.rows_weigh_one = by_hessian ? marks.all_one : marks.all_above_0;
    weights.rows_weigh_above_0 = marks.all_above_0;
    return {weights, root};
}

PartitionedRows pin_and_partition(SplitCandidate& c, const BinnedData& binned, const RowWeights& weights,
                                  std::span<uint32_t> rows, const EstimationRows& estimation,
                                  double node_weight) {
    const bool only_missing_rule = estimation.rows.empty() && only_missing_rule_untaken(c, binned);
    if (!only_missing_rule && weights.rows_weigh_above_0) {
        return partition_then_pin(c, binned, weights, rows, estimation);
    }
    if (!only_missing_rule) {
        const bool sides = !estimation.rows.empty() && writes_estimation_sides(c, weights, estimation);
        const TakenRoutes t = pin_and_weigh(c, binned, weights, rows, estimation);
        return {.left_rows = partition_rows(binned, c, rows),
                .left_weight = t.left,
                .right_weight = t.right,
                .estimation_sides = sides};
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
