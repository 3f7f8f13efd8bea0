/*
 * Fits a small model to one leaf's rows: a table of values over the code cells of one to three
 * lookup columns, a coarse table over one numeric feature, or a linear ramp in one or two numeric
 * features. The stages run in a fixed order and share `current`, which holds the best model so far
 * with its gain; a stage after the first replaces it only with a larger gain. Tables are built
 * from gradient and hessian sums per cell, ramps from centred weighted moments. Gains are shrunk
 * by model size and row count before they meet in `current`, so a richer model has to earn its
 * extra parameters.
 */
#include "tree/algorithms/leaf_lookup_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "helpers/dense_solver.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/histograms.h"

namespace ornavex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Gain discounts per effective extra cell: categorical tables, the numeric coarse table.
constexpr double kCategoricalCellCost = 4.0;
constexpr double kCoarseCellCost = 8.0;
// Row minimums of the stages that need them.
constexpr std::size_t kColumnPairRows = 24;
constexpr std::size_t kRampRows = 8;
constexpr std::size_t kRampPairRows = 12;
constexpr uint64_t kTripleRows = 48;
// These caps bound the nested loops over ranked columns: 6 columns make 15 pairs, 12 make 66 pairs
// and 220 triples, and 4 ramp features make 6 pairs.
constexpr std::size_t kMaxPairColumns = 6;
constexpr std::size_t kMaxTupleColumns = 12;
constexpr std::size_t kMaxRampFeatures = 4;
constexpr uint64_t kColumnPairCells = 64;
// Rows times features below which a leaf's per-feature passes stay on the calling thread.
constexpr uint64_t kParallelLeafWork = 65536;

// An empty fit counts as gain 0, so the first model to be kept still needs a positive gain.
double current_gain(const LeafFit& current) { return current ? current->second : 0.0; }

double row_count(const LeafFitInputs& in) { return static_cast<double>(in.rows.size()); }

void check_row(const LeafFitInputs& in, uint32_t r) {
    internal_check(r < in.gradients.size() && r < in.hessians.size(), "a leaf row lies beyond the gradients");
}

// g * n / (n + cost * extra) for a positive finite gain and extra > 0; any other gain stays.
double discounted(double gain, double extra, double cost, double n) {
    // The negated test also lets NaN through unchanged, so callers must still reject it. A gain of
    // 10 with 3 extra cells at cost 4 over 100 rows becomes 10 * 100 / 112, about 8.93.
    if (!(gain > 0.0 && gain < kInf && extra > 0.0)) return gain;
    return gain * n / (n + cost * extra);
}

void set_lookup(LeafFit& current, CatLookup table, double gain) {
    current.emplace(LeafModel{.kind = LeafModelKind::Lookup, .lookup = std::move(table)}, gain);
}

// Per-cell sums over the leaf's rows; cell_of(row) gives the row's cell below the lists'
// length, or nothing to skip the row.
template <class CellOf>
void sum_cells(const LeafFitInputs& in, CellOf&& cell_of, std::vector<double>& grad, std::vector<double>& hess) {
    // Clearing first lets a caller pass the same lists for one candidate after another.
    std::fill(grad.begin(), grad.end(), 0.0);
    std::fill(hess.begin(), hess.end(), 0.0);
    for (const uint32_t r : in.rows) {
        check_row(in, r);
        const std::optional<uint64_t> cell = cell_of(r);
        // A skipped row lands in no cell, yet in.grad_sum and in.hess_sum stay as they are; the
        // gains are still computed against those.
        if (!cell) continue;
        grad[*cell] += in.gradients[r];
        hess[*cell] += in.hessians[r];
    }
}

// The cell scores of a candidate's lists, with the candidate's bookkeeping filled in.
double table_gain(const LeafFitInputs& in, CatLookupCandidate& c, double penalty) {
    const CellScore cells = lookup_cell_score(c.bin_grad_sums, c.bin_hess_sums, in.lambda_reg, in.min_child_weight);
    // The callers read cells_used after this call. With fewer than two usable cells the gain is
    // -inf, which cannot pass a test for a larger gain.
    c.cells_used = cells.used;
    return cells.used < 2 ? -kInf : lookup_table_gain(cells, in.grad_sum, in.hess_sum, in.lambda_reg, penalty);
}

// A candidate's gain discounted for its extra cells under smoothing `smooth`.
double discounted_table_gain(const LeafFitInputs& in, const CatLookupCandidate& c, double gain, double smooth,
                             double n) {
    return discounted(gain, lookup_extra_cells(c.bin_hess_sums, smooth, in.lambda_reg, in.min_child_weight),
                      kCategoricalCellCost, n);
}

// The adaptive smoothing, the discount and, above 0, the table: how a single-column or template
// candidate becomes the result.
void adopt_lookup(const LeafFitInputs& in, const CatLookupCandidate& c, LeafFit& current) {
    // The smoothing has to be known before the discount, because heavier smoothing lowers the
    // count of effective extra cells.
    const double smooth = estimate_cat_lookup_smooth(c.bin_grad_sums, c.bin_hess_sums, in.adaptive_cat_lookup_smooth,
                                                     in.grad_sum, in.hess_sum, in.lambda_reg, in.min_child_weight,
                                                     in.cat_lookup_smooth, in.gain_unit);
    const double gain = discounted_table_gain(in, c, c.gain, smooth, std::max(row_count(in), 1.0));
    // The new gain is not compared with the one in `current`, which is simply overwritten. Both
    // callers therefore have to run while `current` is still empty.
    if (gain > 0.0) {
        set_lookup(current, build_cat_lookup(c, in.parent_value, smooth, in.lambda_reg, in.min_child_weight), gain);
    }
}

// The monotone bounds drop a lookup that reads a signed feature and leave its leaf the plain
// value, so such a lookup would stand in the way of one the leaf can keep.
bool constrained(const LeafFitInputs& in, uint64_t f) { return f < in.monotone_signs.size() && in.monotone_signs[f] != 0; }

// The lookup columns below n_features, ascending.
std::vector<uint64_t> lookup_columns(const BinnedData& binned) {
    std::vector<uint64_t> out;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (is_lookup_column(binned, f)) out.push_back(f);
    }
    return out;
}

uint64_t code_count(const BinnedData& binned, uint64_t f) {
    internal_check(f < binned.cll_n_bins.size(), "a lookup column has no code count");
    return binned.cll_n_bins[f];
}

struct ScoredColumn {
    double score = 0.0;
    uint64_t feature = 0;
};

// Columns by score, largest first, equal scores in feature order, cut to `keep`.
void rank_columns(std::vector<ScoredColumn>& columns, std::size_t keep) {
    // The sort must be stable: candidates arrive by ascending feature, and that order is what
    // settles equal scores.
    stable_sort_by_key(columns, [](const ScoredColumn& c) { return c.score; }, SortOrder::Descending);
    if (columns.size() > keep) columns.resize(keep);
}

// The single-column candidate of `feature` over the leaf's rows (k codes), scored with gamma.
CatLookupCandidate column_candidate(const LeafFitInputs& in, uint64_t feature, uint64_t k) {
    CatLookupCandidate c;
    c.bin_grad_sums.resize(k);
    c.bin_hess_sums.resize(k);
    sum_lookup_codes(in.binned, in.gradients, in.hessians, in.rows, feature, c.bin_grad_sums, c.bin_hess_sums);
    c.feature = feature;
    c.n_cells = k;
    // This gain carries the gamma penalty but not yet the discount for extra cells, which the
    // later stages apply with their own smoothing.
    c.gain = table_gain(in, c, in.gamma);
    return c;
}

// ---- Tuple layouts ----------------------------------------------------------------------------

// Cells of a pair or triple of lookup columns: exact (strides set) when the code product fits
// the hashed size, hashed otherwise.
struct TupleLayout {
    std::array<uint64_t, 3> features{};
    std::array<uint64_t, 3> codes{};  // max(code count, 1) per column
    std::size_t order = 2;
    uint64_t cells = 0;
    // A nonzero pair stride also marks the layout as exact; tuple_cell tests it for that.
    uint64_t pair_stride = 0;
    uint64_t triple_stride = 0;
    bool mixed_hash = false;
};

TupleLayout tuple_layout(const BinnedData& binned, std::span<const uint64_t> features, uint64_t hash_cells) {
    TupleLayout t;
    t.order = features.size();
    uint64_t product = 1;
    bool overflow = false;
    for (std::size_t i = 0; i < t.order; ++i) {
        t.features[i] = features[i];
        t.codes[i] = std::max<uint64_t>(code_count(binned, features[i]), 1);
        // After an overflow the short circuit stops further multiplying, and the wrapped product
        // is not used, since the layout below then takes the hashed branch.
        overflow = overflow || __builtin_mul_overflow(product, t.codes[i], &product);
    }
    // With 64 hashed cells, code counts of 5 and 7 give an exact layout of 35 cells with pair
    // stride 7, while 20 and 30 would need 600 and are hashed.
    if (!overflow && product <= hash_cells) {
        t.cells = product;
        t.pair_stride = t.codes[1];
        t.triple_stride = t.order == 3 ? t.codes[2] : 0;
    } else {
        t.cells = hash_cells;
        t.mixed_hash = true;
    }
    return t;
}

std::optional<uint64_t> tuple_cell(const LeafFitInputs& in, const TupleLayout& t, uint32_t r) {
    std::array<uint16_t, 3> c{};
    for (std::size_t i = 0; i < t.order; ++i) {
        const uint16_t code = lookup_code(in.binned, t.features[i], r);
        // One missing code is enough to drop the row from the tuple's sums.
        if (code == kMissingBin) return std::nullopt;
        // An exact layout has room only for codes below the column's count. A hashed layout has no
        // such limit, so the code is not tested there.
        if (t.pair_stride != 0 && code >= t.codes[i]) return std::nullopt;
        c[i] = code;
    }
    return category_lookup_cell(CategoryLayout{.feature2 = static_cast<uint32_t>(t.features[1]),
                                               .feature3 = t.order == 3 ? static_cast<uint32_t>(t.features[2])
                                                                        : kNoFeature,
                                               .n_cells = t.cells,
                                               .pair_stride = t.pair_stride,
                                               .triple_stride = t.triple_stride,
                                               .mixed_hash = t.mixed_hash},
                                c);
}

// ---- Ramp moments -----------------------------------------------------------------------------

bool is_numeric_feature(const BinnedData& binned, uint64_t f) {
    // The flag list may be shorter than the feature list; a feature beyond its end counts as not
    // categorical.
    const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
    return !categorical && !is_lookup_column(binned, f);
}

std::vector<uint64_t> numeric_features(const BinnedData& binned) {
    std::vector<uint64_t> out;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (is_numeric_feature(binned, f)) out.push_back(f);
    }
    return out;
}

// Code of row `r` in one feature's column, the column taken once per pass.
uint16_t code_at(std::span<const uint16_t> column, uint32_t r) {
    internal_check(r < column.size(), "a leaf row lies beyond the binned matrix");
    return column[r];
}

// fn(i) for each of n features, results in feature order; in parallel when the leaf is large
// enough to pay for the tasks. Each result reads only its own feature's pass.
template <class F>
auto per_numeric_feature(const LeafFitInputs& in, std::size_t n, F&& fn) {
    // Sixteen features over 4096 rows just reach the limit and run in parallel; the product
    // saturates instead of wrapping. `fn` may run concurrently, so it must not write shared state.
    if (sat_mul_u64(n, in.rows.size()) >= kParallelLeafWork) return parallel_map(n, fn);
    std::vector<std::invoke_result_t<F&, std::size_t>> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = fn(i);
    return out;
}

// The code count a coarse table of feature f divides its codes by: that of the ramp positions,
// stored as 0 when it is 256 (the layout of tables that carry no count).
uint64_t coarse_code_count(const BinnedData& binned, uint64_t f) {
    const auto k = static_cast<uint64_t>(code_scale(binned, f));
    return k == 256 ? 0 : k;
}

// A numeric feature's one-term ramp fit: position x = code / k, centred moments over the rows
// with a present code.
struct RampSingle {
    double gain = 0.0;
    uint64_t feature = 0;
    double mean = 0.0;     // mu
    double moment = 0.0;   // b
    double spread = 0.0;   // V
    double scale = 1.0;    // k
    // The code at which the ramp reads a missing value, on the code scale and not the position
    // scale.
    double missing_code = 0.0;
};

std::optional<RampSingle> fit_ramp_single(const LeafFitInputs& in, uint64_t f, double lambda, double hess) {
    const double k = code_scale(in.binned, f);
    uint64_t count = 0;
    uint16_t lo = kMissingBin, hi = 0;
    double gx = 0.0, hx = 0.0, hxx = 0.0;
    bool weighted_missing = false;
    const std::span<const uint16_t> column = feature_column(in.binned, f);
    for (const uint32_t r : in.rows) {
        check_row(in, r);
        const uint16_t code = code_at(column, r);
        if (code == kMissingBin) {
            // Whether a missing row carries weight decides below where the ramp reads missing
            // values.
            weighted_missing = weighted_missing || in.hessians[r] > 0.0;
            continue;
        }
        ++count;
        lo = std::min(lo, code);
        hi = std::max(hi, code);
        const double x = code / k;
        const double h = in.hessians[r];
        gx += in.gradients[r] * x;
        hx += h * x;
        hxx += h * x * x;
    }
    // A slope needs at least six present rows and two different codes. With no present row, lo and
    // hi keep their reversed starting values and fail the same test.
    if (count < 6 || !(lo < hi)) return std::nullopt;
    // `hess` covers the whole leaf, so a missing row counts as one at position 0. With hessian 1
    // at 0.2, at 0.4 and on a missing row, the mean is 0.6 / 3 = 0.2 and the spread 0.2 - 0.6 *
    // 0.2 = 0.08. This is why weighted missing rows make the missing code 0.
    const double mean = hx / hess;
    const double spread = hxx - hx * mean;
    if (!(spread > 1e-12)) return std::nullopt;
    const double moment = gx - in.grad_sum * mean;
    // This is the drop in the quadratic loss at the best slope, -moment / (spread + lambda). A
    // moment of 4 with spread 3 and lambda 1 gives 0.5 * 16 / 4 = 2, which the factor below cuts
    // to 1.5 for 24 rows.
    double gain = 0.5 * moment * moment / (spread + lambda);
    const double n = row_count(in);
    if (gain > 0.0 && gain < kInf) gain *= n / (n + 8.0);
    if (!(gain > 0.0 && gain < kInf)) return std::nullopt;
    // A missing value no row of weight took reads at the mean code, where the leaf's value stands.
    return RampSingle{gain, f, mean, moment, spread, k, weighted_missing ? 0.0 : mean * k};
}

std::vector<RampSingle> fit_ramp_singles(const LeafFitInputs& in, double lambda, double hess) {
    const std::vector<uint64_t> features = numeric_features(in.binned);
    const auto fits = per_numeric_feature(
        in, features.size(), [&](std::size_t i) { return fit_ramp_single(in, features[i], lambda, hess); });
    std::vector<RampSingle> out;
    for (const auto& s : fits) {
        if (s) out.push_back(*s);
    }
    return out;
}

// The first min(count, 4) singles by gain, largest first, equal gains in feature order.
std::vector<RampSingle> top_ramp_features(std::vector<RampSingle> singles) {
    stable_sort_by_key(singles, [](const RampSingle& s) { return s.gain; }, SortOrder::Descending);
    if (singles.size() > kMaxRampFeatures) singles.resize(kMaxRampFeatures);
    return singles;
}

// Present-code count and range of one feature over the pair pass.
struct CodeRange {
    uint64_t count = 0;
    // The range starts reversed, so lo < hi holds only after two different codes were added.
    uint16_t lo = kMissingBin;
    uint16_t hi = 0;
    void add(uint16_t code) {
        ++count;
        lo = std::min(lo, code);
        hi = std::max(hi, code);
    }
    // The same condition fit_ramp_single sets for one feature.
    bool usable() const { return count >= 6 && lo < hi; }
};

// The leaf's (lambda, hessian) floors of the ramp stages, or nothing when the leaf is too small
// for them or its hessian does not exceed the weight limit.
struct RampFloors {
    double lambda;
    double hess;
};
std::optional<RampFloors> ramp_floors(const LeafFitInputs& in, std::size_t min_rows) {
    const double limit = std::max(in.min_child_weight, 1e-10);
    // Written as a negation so that a NaN hessian sum is refused too.
    if (in.rows.size() < min_rows || !(limit < in.hess_sum)) return std::nullopt;
    return RampFloors{std::max(in.lambda_reg, 1e-12), std::max(in.hess_sum, 1e-12)};
}

}  // namespace

double code_scale(const BinnedData& binned, uint64_t f) {
    // The position scale is the number of bin edges, raised to 1 so that the division by it is
    // defined. With 64 edges, code 16 sits at position 0.25.
    internal_check(f < binned.bin_edges.size(), "a feature beyond the bin edges");
    return static_cast<double>(std::max<std::size_t>(binned.bin_edges[f].size(), 1));
}

// Estimates how many free values a table has beyond a single one. Every filled cell adds its
// shrink factor h / (a + h), weighted by how well it is filled, and one average factor is taken
// off. Four well-filled cells of hessian 10 give 4 - 1 = 3 without smoothing or regularization,
// and 2 - 0.5 = 1.5 when the two sum to 10. A single cell gives 0.
double lookup_extra_cells(std::span<const double> hess, double smooth, double lambda_reg, double min_child_weight) {
    const double a = (smooth > 0.0 ? smooth : 0.0) + (lambda_reg > 0.0 ? lambda_reg : 0.0);
    const double sc = min_child_weight > 1e-12 ? min_child_weight : 1e-12;
    double w_sum = 0.0, a_sum = 0.0, b_sum = 0.0;
    for (const double h : hess) {
        if (!(h > 0.0)) continue;
        // The fill weight rises from 0 towards 1 as the cell's hessian grows past the minimum
        // child weight, so nearly empty cells hardly count.
        const double w = 1.0 - std::exp(-h / sc);
        const double q = h / std::max(a + h, 1e-12);
        w_sum += h * w;
        a_sum += h * w * q;
        b_sum += w * q;
    }
    return w_sum > 0.0 ? std::max(b_sum - a_sum / w_sum, 0.0) : 0.0;
}

std::vector<CatLookupCandidate> column_candidates(const LeafFitInputs& in) {
    std::vector<CatLookupCandidate> columns;
    for (const uint64_t f : lookup_columns(in.binned)) {
        if (constrained(in, f)) continue;
        const uint64_t k = code_count(in.binned, f);
        // Columns with fewer than two usable cells are kept in the list as well; the readers of
        // the list test cells_used themselves.
        if (k > 0) columns.push_back(column_candidate(in, f, k));
    }
    return columns;
}

void fit_single_column_lookup(const LeafFitInputs& in, std::span<const CatLookupCandidate> columns,
                              LeafFit& current) {
    const CatLookupCandidate* best = nullptr;
    for (const CatLookupCandidate& c : columns) {
        // Columns compete by their undiscounted gain, and the strict comparison leaves a tie with
        // the lower feature. The discount is worked out just for the winner.
        if (c.cells_used >= 2 && c.gain > (best ? best->gain : 0.0)) best = &c;
    }
    if (best) adopt_lookup(in, *best, current);
}

std::array<uint16_t, 3> template_codes(const BinnedData& binned, const LookupTemplate& t, uint32_t row) {
    std::array<uint16_t, 3> codes{lookup_code(binned, t.feature, row), 0, 0};
    if (t.feature2 != kNoFeature) codes[1] = lookup_code(binned, t.feature2, row);
    // A third column counts only beside a second one, the same rule as in template_cell and
    // fit_template_lookup. Unused positions stay 0.
    if (t.feature2 != kNoFeature && t.feature3 != kNoFeature) codes[2] = lookup_code(binned, t.feature3, row);
    return codes;
}

std::optional<uint64_t> template_cell(const LookupTemplate& t, const std::array<uint16_t, 3>& codes) {
    const bool two = t.feature2 != kNoFeature;
    const bool three = two && t.feature3 != kNoFeature;
    if (codes[0] == kMissingBin || (two && codes[1] == kMissingBin) || (three && codes[2] == kMissingBin)) {
        return std::nullopt;
    }
    const uint64_t cells = std::max<uint64_t>(t.n_cells, 1);
    // With one column the code itself has to lie below the table size, and a larger code skips the
    // row. For two or three columns the caller checks the resulting cell instead.
    if (!two && codes[0] >= cells) return std::nullopt;
    return category_lookup_cell(CategoryLayout{.feature2 = t.feature2,
                                               .feature3 = three ? t.feature3 : kNoFeature,
                                               .n_cells = cells,
                                               .pair_stride = t.pair_stride,
                                               .triple_stride = t.triple_stride,
                                               .mixed_hash = t.mixed_hash},
                                codes);
}

void fit_template_lookup(const LeafFitInputs& in, const LookupTemplate& t, LeafFit& current) {
    const auto usable = [&](uint32_t f) {
        return f < in.binned.n_features && is_lookup_column(in.binned, f) && !constrained(in, f);
    };
    const bool two = t.feature2 != kNoFeature;
    const bool three = two && t.feature3 != kNoFeature;
    // One unusable column rejects the whole template. fit_leaf_lookup does not fall back to the
    // column search then, so the coarse table and the ramps are what is left for the leaf.
    if (!usable(t.feature) || (two && !usable(t.feature2)) || (three && !usable(t.feature3))) return;
    const uint64_t cells = std::max<uint64_t>(t.n_cells, 1);
    const auto cell_of = [&](uint32_t r) {
        const std::optional<uint64_t> cell = template_cell(t, template_codes(in.binned, t, r));
        // The cell indexes the sum lists directly, so a template whose strides and cell count
        // disagree must be stopped before sum_cells writes.
        internal_check(!cell || *cell < cells, "a lookup template's cell lies beyond its table");
        return cell;
    };
    CatLookupCandidate c;
    c.bin_grad_sums.resize(cells);
    c.bin_hess_sums.resize(cells);
    sum_cells(in, cell_of, c.bin_grad_sums, c.bin_hess_sums);
    // The penalty grows with the number of columns: for a gamma of 2 it is 2, 3 or 4.
    const double penalty = in.gamma * (three ? 2.0 : two ? 1.5 : 1.0);
    c.gain = table_gain(in, c, penalty);
    if (c.cells_used < 2) return;
    c.feature = t.feature;
    // The template and the candidate mark an absent column with different constants, so the marker
    // is translated here instead of being copied.
    c.feature2 = two ? t.feature2 : kNoLookupColumn;
    c.feature3 = three ? t.feature3 : kNoLookupColumn;
    c.n_cells = cells;
    c.pair_stride = two ? t.pair_stride : 0;
    c.triple_stride = three ? t.triple_stride : 0;
    c.mixed_hash = t.mixed_hash;
    adopt_lookup(in, c, current);
}

void fit_column_pair_lookup(const LeafFitInputs& in, std::span<const CatLookupCandidate> columns,
                            LeafFit& current) {
    // Small leaves skip this stage, but fit_tuple_lookup may still try pairs there under its own
    // minimum.
    if (in.rows.size() < kColumnPairRows) return;
    std::vector<ScoredColumn> scored;
    for (const CatLookupCandidate& c : columns) {
        // The ranking uses the undiscounted single-column gain, and a column with a negative gain
        // may still enter, since it can be useful beside another.
        if (c.cells_used >= 2) scored.push_back({c.gain, c.feature});
    }
    if (scored.size() < 2) return;
    rank_columns(scored, kMaxPairColumns);

    std::optional<CatLookupCandidate> best;
    // One candidate serves all pairs: each pass clears its sums, and all pairs use the same number
    // of cells.
    CatLookupCandidate pair;
    pair.bin_grad_sums.resize(kColumnPairCells);
    pair.bin_hess_sums.resize(kColumnPairCells);
    for (std::size_t i = 0; i < scored.size(); ++i) {
        for (std::size_t j = i + 1; j < scored.size(); ++j) {
            // The order of the two columns must be the same in the cell computation and in the
            // stored candidate, since the finished table is read through feature and feature2.
            const uint64_t fa = scored[i].feature, fb = scored[j].feature;
            sum_cells(
                in,
                [&](uint32_t r) -> std::optional<uint64_t> {
                    const uint16_t a = lookup_code(in.binned, fa, r);
                    const uint16_t b = lookup_code(in.binned, fb, r);
                    if (a == kMissingBin || b == kMissingBin) return std::nullopt;
                    return category_lookup_cell(CategoryLayout{.feature2 = static_cast<uint32_t>(fb),
                                                               .n_cells = kColumnPairCells,
                                                               .mixed_hash = true},
                                                {a, b, 0});
                },
                pair.bin_grad_sums, pair.bin_hess_sums);
            const double score = table_gain(in, pair, 1.5 * in.gamma);
            // The best pair so far is beaten only by a strictly larger score, so the pair of
            // higher-ranked columns keeps a tie; the first one needs a score above 0.
            if (pair.cells_used < 2 || !(score > (best ? best->gain : 0.0))) continue;
            pair.gain = score;
            pair.feature = fa;
            pair.feature2 = fb;
            pair.n_cells = kColumnPairCells;
            pair.mixed_hash = true;
            // This has to be a copy, because the sums in `pair` are filled again for the next
            // pair.
            best = pair;
        }
    }
    if (!best) return;
    // The adaptive smoothing is estimated once, for the winning pair. The pairs were compared
    // without a discount, so the winner's discounted gain can still fall short of `current`.
    const double smooth = estimate_cat_lookup_smooth(best->bin_grad_sums, best->bin_hess_sums,
                                                     in.adaptive_cat_lookup_smooth, in.grad_sum, in.hess_sum,
                                                     in.lambda_reg, in.min_child_weight, in.cat_lookup_smooth,
                                                     in.gain_unit);
    const double gain = discounted_table_gain(in, *best, best->gain, smooth, row_count(in));
    if (gain > current_gain(current)) {
        set_lookup(current, build_cat_lookup(*best, in.parent_value, smooth, in.lambda_reg, in.min_child_weight),
                   gain);
    }
}

void fit_tuple_lookup(const LeafFitInputs& in, std::span<const CatLookupCandidate> columns,
                      const CatTupleConfig& config, LeafFit& current) {
    const uint64_t n_rows = in.rows.size();
    if (config.max_order < 2 || n_rows < std::max<uint64_t>(config.min_leaf, 2)) return;
    const double s = in.cat_lookup_smooth;
    const double n = row_count(in);
    std::vector<ScoredColumn> kept;
    std::size_t candidates = 0;
    // Two counts are kept: columns with at least two codes, and those among them whose discounted
    // gain is positive and finite. Both must reach two.
    for (const CatLookupCandidate& c : columns) {
        if (c.n_cells < 2) continue;
        ++candidates;
        if (c.cells_used < 2) continue;
        const double score = discounted_table_gain(in, c, c.gain, s, n);
        if (score > 0.0 && score < kInf) kept.push_back({score, c.feature});
    }
    if (candidates < 2 || kept.size() < 2) return;
    // `usable` is taken before the cap of 12 columns. A top_features of 0 or 1 still means two
    // columns, and the triple stage later needs a value of at least 3.
    const std::size_t wanted = std::max<uint64_t>(config.top_features, 2);
    const std::size_t usable = std::min<std::size_t>(wanted, kept.size());
    rank_columns(kept, std::min(usable, kMaxTupleColumns));
    // The hashed size is held between 8 and 512: a setting of 4 becomes 8 and 1000 becomes 512. It
    // is also the largest exact table tuple_layout will accept.
    const uint64_t hash_cells = std::min<uint64_t>(std::max<uint64_t>(config.hash_bins, 8), 512);

    std::optional<CatLookupCandidate> best;
    double best_score = 0.0;
    const auto try_tuple = [&](std::span<const uint64_t> features) {
        const TupleLayout t = tuple_layout(in.binned, features, hash_cells);
        CatLookupCandidate c;
        c.bin_grad_sums.resize(t.cells);
        c.bin_hess_sums.resize(t.cells);
        sum_cells(in, [&](uint32_t r) { return tuple_cell(in, t, r); }, c.bin_grad_sums, c.bin_hess_sums);
        const double penalty = in.gamma * (t.order == 3 ? 2.0 : 1.5);
        const double raw = table_gain(in, c, penalty);
        // A pair needs two usable cells and a triple three.
        if (c.cells_used < t.order) return;
        const double score = discounted_table_gain(in, c, raw, s, n);
        // Tuples compete by discounted score, so a triple with many thin cells does not win on its
        // raw gain. A tie stays with the earlier tuple.
        if (!std::isfinite(score) || !(score > best_score)) return;
        // The candidate carries the raw gain, while the discounted score travels beside it in
        // best_score.
        c.gain = raw;
        c.feature = t.features[0];
        c.feature2 = t.features[1];
        c.feature3 = t.order == 3 ? t.features[2] : kNoLookupColumn;
        c.n_cells = t.cells;
        c.pair_stride = t.pair_stride;
        c.triple_stride = t.triple_stride;
        c.mixed_hash = t.mixed_hash;
        best = std::move(c);
        best_score = score;
    };
    const std::size_t k = kept.size();
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            const std::array<uint64_t, 2> f{kept[i].feature, kept[j].feature};
            try_tuple(f);
        }
    }
    // Triples come after all pairs and must beat the best of them strictly. Four kept columns give
    // 6 pairs and then 4 triples.
    if (n_rows >= std::max<uint64_t>(config.min_leaf, kTripleRows) && config.max_order >= 3 && usable >= 3) {
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = i + 1; j < k; ++j) {
                for (std::size_t l = j + 1; l < k; ++l) {
                    const std::array<uint64_t, 3> f{kept[i].feature, kept[j].feature, kept[l].feature};
                    try_tuple(f);
                }
            }
        }
    }
    if (!best) return;
    const double margin = config.gain_margin > 0.0 ? config.gain_margin : 0.0;
    // The margin is relative to the gain already held: with a current gain of 10 and a margin of
    // 0.1, a tuple needs more than 11. Without a current model the bar is 0 whatever the margin.
    const double bar = (1.0 + margin) * current_gain(current);
    auto [table, score] = finish_cat_lookup({in.parent_value, s, in.lambda_reg, in.min_child_weight},
                                            {best_score, std::move(*best)});
    if (score > bar) set_lookup(current, std::move(table), score);
}

void fit_coarse_lookup(const LeafFitInputs& in, LeafFit& current) {
    const std::size_t n_rows = in.rows.size();
    // One cell per eight rows, held between 2 and 4: 20 rows get 2 cells, 24 get 3, and 32 or more
    // get 4.
    const uint64_t cells = std::min<uint64_t>(std::max<uint64_t>(n_rows / 8, 2), 4);
    struct Cells {
        std::vector<double> grad, hess;
        double gain = -kInf;  // -inf: fewer than two usable cells
    };
    std::vector<uint64_t> features = numeric_features(in.binned);
    std::erase_if(features, [&](uint64_t f) { return constrained(in, f); });
    // Each task owns its lists and returns them, so the passes can run in parallel; the choice
    // between features is made afterwards in feature order.
    std::vector<Cells> per_feature = per_numeric_feature(in, features.size(), [&](std::size_t i) {
        Cells out{std::vector<double>(cells), std::vector<double>(cells)};
        const std::span<const uint16_t> column = feature_column(in.binned, features[i]);
        const uint64_t codes = coarse_code_count(in.binned, features[i]);
        sum_cells(
            in,
            [&](uint32_t r) -> std::optional<uint64_t> {
                const uint16_t code = code_at(column, r);
                if (code == kMissingBin) return std::nullopt;
                return coarse_bucket(code, cells, codes);
            },
            out.grad, out.hess);
        const CellScore score = lookup_cell_score(out.grad, out.hess, in.lambda_reg, in.min_child_weight);
        if (score.used >= 2) {
            out.gain = lookup_table_gain(score, in.grad_sum, in.hess_sum, in.lambda_reg, 1.25 * in.gamma);
        }
        return out;
    });
    std::vector<double> best_grad, best_hess;
    std::optional<uint64_t> best_feature;
    double best_gain = 0.0;
    for (std::size_t i = 0; i < features.size(); ++i) {
        Cells& c = per_feature[i];
        // The strict comparison gives ties to the lowest feature and skips the -inf of unusable
        // tables.
        if (!(c.gain > best_gain)) continue;
        best_gain = c.gain;
        best_feature = features[i];
        best_grad = std::move(c.grad);
        best_hess = std::move(c.hess);
    }
    if (!best_feature) return;
    const double s = in.cat_lookup_smooth;
    // The discount uses the fixed smoothing that also shapes the cell values below, not an
    // adaptive estimate.
    const double gain = discounted(best_gain, lookup_extra_cells(best_hess, s, in.lambda_reg, in.min_child_weight),
                                   kCoarseCellCost, std::max(row_count(in), 1.0));
    if (!(gain > current_gain(current))) return;
    const double p = in.parent_value;
    CatLookup table;
    table.feature = static_cast<uint32_t>(*best_feature);
    // Cells start at the parent's value with their flag set; a cell with enough hessian replaces
    // the value and clears the flag.
    table.bin_values.assign(cells, p);
    table.leaf_value_cells.assign(cells, 1);
    for (uint64_t c = 0; c < cells; ++c) {
        const double h = best_hess[c];
        if (!lookup_cell_filled(h, in.min_child_weight)) continue;
        // The cell's own step -g / (lambda + h) and the parent's value are averaged with weights h
        // and s. With p = 0.5, s = 2, h = 6, g = -12 and lambda 0 the step is 2 and the value (1 +
        // 12) / 8 = 1.625. The stage runs only for s > 0, so the divisor stays positive.
        table.bin_values[c] = (p * s - h * best_grad[c] / (in.lambda_reg + h)) / (s + h);
        table.leaf_value_cells[c] = 0;
    }
    table.default_value = p;
    table.is_numeric = true;
    table.n_coarse_bins = cells;
    // This must be the count the rows were bucketed with above, or codes would read other cells
    // than the ones they were summed into.
    table.coarse_codes = coarse_code_count(in.binned, *best_feature);
    set_lookup(current, std::move(table), gain);
}

// One pass over the leaf's rows for a pair of ramp features: the hessian- and gradient-weighted
// sums of the positions u = (x1, x2, x1 * x2), the first kTerms of them (2: the two-term ramp's
// sums, 3: also the pair term's). Both fits read the same sums, so they share the pass.
struct RampPairSums {
    std::array<double, 3> hu{}, gu{};
    // The rows are three wide for two terms as well, so entries 0, 1 and 4 hold the two-term
    // products in both cases.
    std::array<double, 9> huu{};
    CodeRange range1, range2;
    uint64_t both = 0;  // rows with both codes present, and the range of their products
    double z_lo = kInf, z_hi = -kInf;
};

template <std::size_t kTerms>
RampPairSums sum_ramp_pair(const LeafFitInputs& in, const RampSingle& s1, const RampSingle& s2) {
    static_assert(kTerms == 2 || kTerms == 3);
    RampPairSums out;
    const std::span<const uint16_t> column1 = feature_column(in.binned, s1.feature);
    const std::span<const uint16_t> column2 = feature_column(in.binned, s2.feature);
    for (const uint32_t r : in.rows) {
        const uint16_t c1 = code_at(column1, r);
        const uint16_t c2 = code_at(column2, r);
        // A missing code stands at position 0, as in the one-term fit, and so the leaf's full
        // hessian can serve as the divisor for the means.
        const double x1 = c1 == kMissingBin ? 0.0 : c1 / s1.scale;
        const double x2 = c2 == kMissingBin ? 0.0 : c2 / s2.scale;
        const std::array<double, 3> u{x1, x2, kTerms == 3 ? x1 * x2 : 0.0};
        if (c1 != kMissingBin) out.range1.add(c1);
        if (c2 != kMissingBin) out.range2.add(c2);
        // The product's range is taken from rows with both codes present, so the zeros that stand
        // for missing codes cannot make a constant product look varied.
        if (kTerms == 3 && c1 != kMissingBin && c2 != kMissingBin) {
            ++out.both;
            out.z_lo = std::min(out.z_lo, u[2]);
            out.z_hi = std::max(out.z_hi, u[2]);
        }
        // The indices need no check_row here: fit_ramp_singles has already walked the same rows
        // and checked them.
        const double h = in.hessians[r];
        const double g = in.gradients[r];
        for (std::size_t a = 0; a < kTerms; ++a) {
            out.hu[a] += h * u[a];
            out.gu[a] += g * u[a];
            for (std::size_t b = 0; b < kTerms; ++b) out.huu[a * 3 + b] += h * u[a] * u[b];
        }
    }
    return out;
}

// The best ramp model found so far and its gain.
struct RampBest {
    std::optional<RampModel> model;
    double gain = 0.0;
};

void offer_ramp_singles(const LeafFitInputs& in, std::span<const RampSingle> singles, double lambda,
                        RampBest& best) {
    for (const RampSingle& s : singles) {
        // The first single is taken without a comparison; its gain is positive because
        // fit_ramp_single returns no others.
        if (best.model && !(s.gain > best.gain)) continue;
        const double w = -s.moment / (s.spread + lambda);
        // The intercept is set so that the ramp equals the parent's value at the mean position,
        // and the slope is converted from positions to codes. With w = 2, scale 64 and mean 0.5
        // the slope is 1/32 and the intercept lies 1 below the parent's value, so code 32 gives
        // that value again.
        best.model = RampModel{.value = in.parent_value - s.mean * w,
                               .features = {s.feature, kNoLookupColumn},
                               .slopes = {w / s.scale, 0.0},
                               .n_terms = 1,
                               .missing_codes = {s.missing_code, 0.0}};
        best.gain = s.gain;
    }
}

void offer_two_term_ramp(const LeafFitInputs& in, const RampPairSums& sums, const RampSingle& s1,
                         const RampSingle& s2, const RampFloors& floors, RampBest& best) {
    // A feature can pass the one-term fit, and the same test on this pass keeps the two-term
    // solution from resting on a column without variation.
    if (!sums.range1.usable() || !sums.range2.usable()) return;
    const double h1 = sums.hu[0], h2 = sums.hu[1], g1 = sums.gu[0], g2 = sums.gu[1];
    const double mu1 = h1 / floors.hess, mu2 = h2 / floors.hess;
    // a11, a22 and c are the centred second moments, with lambda on the diagonal, and b1 and b2
    // the centred gradient moments. The slopes solve this two by two system for -b by Cramer's
    // rule.
    const double a11 = sums.huu[0] - h1 * mu1 + floors.lambda;
    const double a22 = sums.huu[4] - h2 * mu2 + floors.lambda;
    const double c = sums.huu[1] - h2 * mu1;
    const double det = a11 * a22 - c * c;
    // Two features that move together bring the determinant near zero, and the slopes would then
    // be arbitrary and huge.
    if (!(a11 > 1e-12) || !(a22 > 1e-12) || !(det > 1e-12)) return;
    const double b1 = g1 - in.grad_sum * mu1;
    const double b2 = g2 - in.grad_sum * mu2;
    const double w1 = (c * b2 - a22 * b1) / det;
    const double w2 = (c * b1 - a11 * b2) / det;
    // At the solution the loss falls by half of -(b1 * w1 + b2 * w2). With a11 = a22 = 2, c = 0,
    // b1 = -2 and b2 = 4, the slopes are 1 and -2 and the gain is 5, which 16 rows reduce to 2.5.
    double gain = -0.5 * (b1 * w1 + b2 * w2);
    const double n = row_count(in);
    if (gain > 0.0 && gain < kInf) gain *= n / (n + 16.0);
    if (!(gain > 0.0 && gain < kInf)) return;
    if (best.model && !(gain > best.gain)) return;
    best.model = RampModel{.value = in.parent_value - mu1 * w1 - mu2 * w2,
                           .features = {s1.feature, s2.feature},
                           .slopes = {w1 / s1.scale, w2 / s2.scale},
                           .n_terms = 2,
                           .missing_codes = {s1.missing_code, s2.missing_code}};
    best.gain = gain;
}

void offer_pair_term_ramp(const LeafFitInputs& in, const RampPairSums& sums, const RampSingle& s1,
                          const RampSingle& s2, const RampFloors& floors, RampBest& best) {
    // The product term needs eight rows with both codes and a product that varies, or its slope
    // could not be told from the intercept.
    if (sums.both < 8 || !(sums.z_hi > sums.z_lo)) return;
    std::array<double, 3> mu{}, rhs{};
    for (std::size_t a = 0; a < 3; ++a) mu[a] = sums.hu[a] / floors.hess;
    std::vector<double> matrix(9);
    for (std::size_t a = 0; a < 3; ++a) {
        // Centring subtracts what the leaf's mean explains; lambda then goes on the diagonal
        // alone, and the intercept itself is not penalised.
        for (std::size_t b = 0; b < 3; ++b) matrix[a * 3 + b] = sums.huu[a * 3 + b] - sums.hu[a] * mu[b];
        matrix[a * 3 + a] += floors.lambda;
        rhs[a] = sums.gu[a] - in.grad_sum * mu[a];
    }
    // The right side is negated because the slopes minimise the loss. If the solver returns
    // nothing, the pair is dropped and the best so far stays.
    const std::optional<std::vector<double>> w = solve_gauss_jordan(3, std::move(matrix), {-rhs[0], -rhs[1], -rhs[2]});
    if (!w) return;
    double gain = -0.5 * (rhs[0] * (*w)[0] + rhs[1] * (*w)[1] + rhs[2] * (*w)[2]);
    const double n = row_count(in);
    // The discount charges 8 rows per slope: 8 for the one-term ramp, 16 for two terms and 24
    // here.
    if (gain > 0.0 && gain < kInf) gain *= n / (n + 24.0);
    if (!std::isfinite(gain) || !(gain > best.gain)) return;
    // The pair slope is divided by both scales because it multiplies the product of two codes. It
    // is stored apart from the two slopes, so n_terms stays 2.
    best.model = RampModel{.value = in.parent_value - mu[0] * (*w)[0] - mu[1] * (*w)[1] - mu[2] * (*w)[2],
                           .features = {s1.feature, s2.feature},
                           .slopes = {(*w)[0] / s1.scale, (*w)[1] / s2.scale},
                           .n_terms = 2,
                           .pair_slope = (*w)[2] / (s1.scale * s2.scale),
                           .missing_codes = {s1.missing_code, s2.missing_code}};
    best.gain = gain;
}

void keep_ramp(LeafModelKind kind, const RampBest& best, LeafFit& current) {
    if (best.model && best.gain > current_gain(current)) {
        current.emplace(LeafModel{.kind = kind, .ramp = *best.model}, best.gain);
    }
}

// The ramp models (one or two terms) and the ramp with a pair term share the floors, the
// one-term fits, their top features and one pass per pair of them; each keeps its own row minimum.
void fit_ramp_models(const LeafFitInputs& in, LeafFit& current) {
    const std::optional<RampFloors> floors = ramp_floors(in, kRampRows);
    if (!floors) return;
    const std::vector<RampSingle> singles = fit_ramp_singles(in, floors->lambda, floors->hess);
    RampBest ramp, pair;
    offer_ramp_singles(in, singles, floors->lambda, ramp);
    if (singles.size() >= 2) {
        const std::size_t numeric = numeric_features(in.binned).size();
        // The limit of 10 is on all numeric features of the data, not on those that gave a
        // one-term fit. When it fails, the cheaper two-term pass is used and `pair` stays empty.
        const bool with_pair = in.rows.size() >= kRampPairRows && numeric >= 2 && numeric <= 10;
        // The one-term offers above saw every fit; only the pairs are limited to the strongest
        // features.
        const std::vector<RampSingle> top = top_ramp_features(singles);
        for (std::size_t i = 0; i < top.size(); ++i) {
            for (std::size_t j = i + 1; j < top.size(); ++j) {
                const RampPairSums sums =
                    with_pair ? sum_ramp_pair<3>(in, top[i], top[j]) : sum_ramp_pair<2>(in, top[i], top[j]);
                offer_two_term_ramp(in, sums, top[i], top[j], *floors, ramp);
                if (with_pair) offer_pair_term_ramp(in, sums, top[i], top[j], *floors, pair);
            }
        }
    }
    // The plain ramp goes first, so a ramp with a pair term has to beat it strictly as well as any
    // lookup already held.
    keep_ramp(LeafModelKind::Ramp, ramp, current);
    keep_ramp(LeafModelKind::RampPair, pair, current);
}

LeafFit fit_leaf_lookup(const LeafFitInputs& in, const std::optional<LookupTemplate>& lookup_template,
                        const std::optional<CatTupleConfig>& tuple_config) {
    LeafFit current;
    if (in.cat_lookup_smooth > 0.0) {
        // A given template takes the place of the column, pair and tuple search, but not of the
        // coarse table, which is tried either way.
        if (lookup_template) {
            fit_template_lookup(in, *lookup_template, current);
        } else {
            // The three stages share one pass per lookup column over the leaf's rows.
            const std::vector<CatLookupCandidate> columns = column_candidates(in);
            // This stage must come before the pair and tuple stages: it writes `current` without a
            // comparison, and they measure themselves against its gain.
            fit_single_column_lookup(in, columns, current);
            if (tuple_config) {
                fit_column_pair_lookup(in, columns, current);
                fit_tuple_lookup(in, columns, *tuple_config, current);
            }
        }
        fit_coarse_lookup(in, current);
    }
    // Ramps do not depend on the lookup smoothing, so they are tried even when it is 0 and the
    // table stages were skipped.
    if (in.ramp_models) fit_ramp_models(in, current);
    if (!current || !(current->second > 0.0)) return std::nullopt;
    return current;
}

}  // namespace ornavex
