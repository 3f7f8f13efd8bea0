/*
 * Finds a node's best split on a weighted sum of two numeric features. find_best_oblique_split
 * ranks the eligible features by a one-feature score, pairs the top three or four, and passes the
 * same list of ObliquePair through the later steps. The order is fixed: fit_directions sets a
 * pair's direction, fill_cells needs that direction to project the rows into cells, and scan_pair
 * turns the cells into thresholds. Pairs without a direction are skipped from then on. One running
 * best is shared by all pairs, and a winner with positive gain is then re-scored by
 * cross_fit_audit, which can reject it.
 */
#include "tree/algorithms/oblique_splits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/algorithms/split_gain.h"

namespace ornavex {

namespace {

// Small nodes afford one more screened feature (six pairs instead of three).
constexpr std::size_t kWideSelectionRows = 4096;
constexpr std::size_t kWideSelection = 4;
constexpr std::size_t kNarrowSelection = 3;
// The direction fit reads fewer than twice this many rows of any node.
constexpr std::size_t kFitSampleRows = 4096;
// Counts sampled rows in which both features are present, so a pair can miss this even in a large
// node.
constexpr std::size_t kMinFitRows = 4;
// Holds a pair's grid to at most 64 x 64 = 4096 cells, however many rows or bins there are.
constexpr uint64_t kMaxCoarseBins = 64;

struct ScoredFeature {
    uint64_t feature = 0;
    double score = 0.0;
};

// A screened feature and its numeric bin count.
struct PairMember {
    uint64_t feature = 0;
    // At least 2, because eligible() drops features with fewer bins; unit_position and the final
    // weights divide by n_bins - 1.
    uint64_t n_bins = 0;
    uint64_t coarse = 0;  // coarse bins of the cell grid
    // A view into the binned matrix, not a copy, so the BinnedData has to outlive the members.
    std::span<const uint16_t> codes;
};

// Per pair: the ridge accumulators, its direction and its grid of cells.
struct ObliquePair {
    // Positions in the `members` list, not feature ids; the first is the feature that ranked
    // higher in the screening.
    std::array<std::size_t, 2> members{};
    // The hessian-weighted 2 x 2 normal matrix (s), its right-hand side (b) and the number of rows
    // added, summed over the sampled rows.
    double s_ii = 0.0, s_ik = 0.0, s_kk = 0.0, b_i = 0.0, b_k = 0.0, used = 0.0;
    bool has_direction = false;
    // Unit-length weights on bin positions scaled to [-1, 1]; scan_pair converts them to weights
    // on raw bins.
    double d_i = 0.0, d_k = 0.0;
    // Row-major grids: first member's coarse bin times the second's coarse count, plus the
    // second's coarse bin. cell_proj holds a hessian-weighted sum of projections until scan_pair
    // divides it by the cell's hessian.
    std::vector<double> cell_grad{}, cell_hess{}, cell_proj{};
    // Sums of the node's rows that lack either feature; they belong to no cell and are tried as a
    // block on both sides.
    GradHessSum missing{};
};

// One occupied cell as the scan sees it, with its projection already averaged over the cell's
// rows.
struct CellRecord {
    double projection = 0.0;
    double grad = 0.0;
    double hess = 0.0;
};

// Codes are stored feature after feature, n_rows for each: with 1000 rows, feature 3 occupies
// entries 3000 to 3999. The bounds check subtracts instead of adding to `begin`, so it cannot wrap
// around.
std::span<const uint16_t> codes_of(const BinnedData& binned, uint64_t feature) {
    const std::size_t begin = checked_mul_size(feature, binned.n_rows);
    internal_check(begin <= binned.bin_indices.size() && binned.bin_indices.size() - begin >= binned.n_rows,
                   "an oblique feature's codes lie outside the binned matrix");
    return std::span<const uint16_t>(binned.bin_indices).subspan(begin, binned.n_rows);
}

bool eligible(const BinnedData& binned, std::span<const int8_t> signs, uint64_t f) {
    internal_check(f < binned.is_categorical.size() && f < binned.bin_edges.size(),
                   "an oblique feature is beyond the categorical flags or the bin edges");
    // A sign list shorter than the feature count leaves the remaining features unconstrained.
    const int8_t sign = f < signs.size() ? signs[f] : 0;
    return !binned.is_categorical[f] && binned.bin_edges[f].size() >= 2 && sign == 0;
}

// Per-bin sums of a feature, from its histogram slot when a set is given, else from the rows;
// false when the set has no slot for it.
bool screening_sums(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                    std::span<const uint32_t> rows, const std::optional<ObliqueHistogramInput>& histogram,
                    uint64_t f, std::vector<double>& grad, std::vector<double>& hess) {
    const uint64_t n_bins = binned.bin_edges[f].size();
    if (histogram) {
        const auto& slots = histogram->slot_features;
        // The binary search works only while slot_features is ascending.
        const auto it = std::lower_bound(slots.begin(), slots.end(), f);
        if (it == slots.end() || *it != f) return false;
        const uint64_t slot = static_cast<uint64_t>(it - slots.begin());
        // The set has one bin count for all its slots, which may differ from this feature's own,
        // so the shorter of the two is copied.
        const uint64_t used = std::min(histogram->histograms->n_bins, n_bins);
        const auto g = slot_grad(*histogram->histograms, slot);
        const auto h = slot_hess(*histogram->histograms, slot);
        grad.assign(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(used));
        hess.assign(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    grad.assign(n_bins, 0.0);
    hess.assign(n_bins, 0.0);
    const auto codes = codes_of(binned, f);
    for (const uint32_t r : rows) {
        internal_check(r < codes.size() && r < gradients.size() && r < hessians.size(),
                       "an oblique row is beyond the binned matrix or the gradients");
        const uint16_t b = codes[r];
        // Rows missing the feature add nothing, so a feature with many gaps ends with a smaller
        // hessian total, which lowers its score.
        if (b == kMissingBin || b >= n_bins) continue;
        grad[b] += gradients[r];
        hess[b] += hessians[r];
    }
    return true;
}

std::vector<ScoredFeature> screen_features(const BinnedData& binned, std::span<const double> gradients,
                                           std::span<const double> hessians, const RowSplitParams& p,
                                           std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                           const std::optional<ObliqueHistogramInput>& histogram) {
    std::vector<ScoredFeature> scored;
    std::vector<double> grad, hess;
    for (const uint64_t f : features) {
        // The check comes first because screening_sums indexes bin_edges[f] without a check of its
        // own.
        if (!eligible(binned, p.monotone_signs, f)) continue;
        if (!screening_sums(binned, gradients, hessians, rows, histogram, f, grad, hess)) continue;
        double total = 0.0;
        for (const double h : hess) total += h;
        // Drops features whose present rows carry practically no hessian. The negated comparison
        // also drops a NaN total.
        if (!(total > 1e-12)) continue;
        const double score = oblique_feature_score(grad, hess, p.grad_sum, p.hess_sum, p.lambda_reg);
        if (std::isfinite(score) && score > 0.0) scored.push_back({f, score});
    }
    stable_sort_by_key(scored, [](const ScoredFeature& s) { return s.score; }, SortOrder::Descending);
    return scored;
}

// Bins mapped onto [-1, 1].
double unit_position(uint16_t bin, uint64_t n_bins) {
    // Bin 0 maps to -1 and the last bin to 1; bin 3 of 5 gives 2 * 3 / 4 - 1 = 0.5. Needs n_bins
    // of at least 2.
    return 2.0 * static_cast<double>(bin) / static_cast<double>(n_bins - 1) - 1.0;
}

// Solves, for each pair, a least-squares fit without intercept of the rows' Newton steps on the
// two scaled positions, weighted by hessian. All pairs are accumulated in one pass over the
// sample, and the small systems are solved afterwards.
void fit_directions(std::span<const PairMember> members, std::span<ObliquePair> pairs,
                    std::span<const double> gradients, std::span<const double> hessians,
                    std::span<const uint32_t> rows, double lambda_reg) {
    // 10000 rows give step 2 and 5000 rows read; 8191 rows still give step 1 and are all read. The
    // lower bound of 1 keeps the loop moving in nodes under 4096 rows.
    const std::size_t step = std::max<std::size_t>(rows.size() / kFitSampleRows, 1);
    for (std::size_t pos = 0; pos < rows.size(); pos += step) {
        const uint32_t r = rows[pos];
        internal_check(r < gradients.size() && r < hessians.size(), "an oblique row is beyond the gradients");
        const double w = std::max(hessians[r], 1e-12);
        const double t = -gradients[r] / std::max(lambda_reg + hessians[r], 1e-12);
        for (ObliquePair& pair : pairs) {
            const PairMember& a = members[pair.members[0]];
            const PairMember& b = members[pair.members[1]];
            // Checking one member is enough, since codes_of gives both views the same length.
            internal_check(r < a.codes.size(), "an oblique row is beyond the binned matrix");
            const uint16_t bin_a = a.codes[r];
            const uint16_t bin_b = b.codes[r];
            // The row is left out of this pair alone; pairs in which both features are present
            // still use it.
            if (bin_a == kMissingBin || bin_b == kMissingBin) continue;
            const double xa = unit_position(bin_a, a.n_bins);
            const double xb = unit_position(bin_b, b.n_bins);
            pair.s_ii += w * xa * xa;
            pair.s_ik += w * xa * xb;
            pair.s_kk += w * xb * xb;
            pair.b_i += w * xa * t;
            pair.b_k += w * xb * t;
            pair.used += 1.0;
        }
    }
    for (ObliquePair& pair : pairs) {
        if (pair.used < static_cast<double>(kMinFitRows)) continue;
        // The ridge grows with the matrix: s_ii = 60 and s_kk = 40 give rho = 0.1. Two features
        // with identical codes make the plain matrix singular, and this term is what keeps the
        // determinant above zero.
        const double rho = 0.001 * std::max(pair.s_ii + pair.s_kk, 1e-6);
        const double det = (rho + pair.s_ii) * (rho + pair.s_kk) - pair.s_ik * pair.s_ik;
        if (!std::isfinite(det) || !(std::fabs(det) > 1e-12)) continue;
        // Cramer's rule for (S + rho I) u = b.
        const double u_i = ((rho + pair.s_kk) * pair.b_i - pair.s_ik * pair.b_k) / det;
        const double u_k = ((rho + pair.s_ii) * pair.b_k - pair.s_ik * pair.b_i) / det;
        // Only the direction matters, because the scan finds the threshold itself. A vector of
        // almost no length points nowhere reliable, so the pair is left without a direction.
        const double norm = std::sqrt(u_i * u_i + u_k * u_k);
        if (!std::isfinite(norm) || !(norm > 1e-8)) continue;
        pair.has_direction = true;
        pair.d_i = u_i / norm;
        pair.d_k = u_k / norm;
    }
}

// Maps a bin to 0 .. coarse - 1, given bin < n_bins: bin 199 of 200 with 64 coarse bins gives
// 12736 / 200 = 63. When coarse equals n_bins each bin keeps a cell of its own.
std::size_t coarse_cell(uint16_t bin, const PairMember& m) {
    return static_cast<std::size_t>(static_cast<uint64_t>(bin) * m.coarse / m.n_bins);
}

// Reads all of the node's rows, not the fit's sample, because the scan takes its gradient and
// hessian sums from these cells.
void fill_cells(std::span<const PairMember> members, std::span<ObliquePair> pairs, std::span<const double> gradients,
                std::span<const double> hessians, std::span<const uint32_t> rows) {
    for (ObliquePair& pair : pairs) {
        if (!pair.has_direction) continue;
        const std::size_t cells = members[pair.members[0]].coarse * members[pair.members[1]].coarse;
        pair.cell_grad.assign(cells, 0.0);
        pair.cell_hess.assign(cells, 0.0);
        pair.cell_proj.assign(cells, 0.0);
    }
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "an oblique row is beyond the gradients");
        const double g = gradients[r];
        const double h = hessians[r];
        for (ObliquePair& pair : pairs) {
            if (!pair.has_direction) continue;
            const PairMember& a = members[pair.members[0]];
            const PairMember& b = members[pair.members[1]];
            internal_check(r < a.codes.size(), "an oblique row is beyond the binned matrix");
            const uint16_t bin_a = a.codes[r];
            const uint16_t bin_b = b.codes[r];
            if (bin_a == kMissingBin || bin_b == kMissingBin) {
                pair.missing.grad += g;
                pair.missing.hess += h;
                continue;
            }
            // With 64 x 32 coarse bins, coarse position (2, 5) lands in cell 2 * 32 + 5 = 69.
            const std::size_t cell = coarse_cell(bin_a, a) * b.coarse + coarse_cell(bin_b, b);
            internal_check(cell < pair.cell_grad.size(), "an oblique cell is beyond its pair's grid");
            pair.cell_grad[cell] += g;
            pair.cell_hess[cell] += h;
            // Projects the row's exact bins, not the cell's centre, so a cell's average follows
            // where its rows really lie. The weight has the same floor as the divisor in
            // scan_pair.
            pair.cell_proj[cell] +=
                (pair.d_i * unit_position(bin_a, a.n_bins) + pair.d_k * unit_position(bin_b, b.n_bins)) *
                std::max(h, 1e-12);
        }
    }
}

// The scan's constants shared by every pair.
struct ScanConstants {
    double parent = 0.0;
    double pessimism = 0.0;
};

// Sorts the pair's cells by mean projection and tries a cut between neighbours, as a scan over the
// bins of a single feature would. `best` carries over from pair to pair and is replaced only by a
// strictly larger gain, so the earlier pair wins a tie.
void scan_pair(const ObliquePair& pair, std::span<const PairMember> members, const RowSplitParams& p,
               const ScanConstants& c, SplitCandidate& best) {
    std::vector<CellRecord> records;
    for (std::size_t cell = 0; cell < pair.cell_hess.size(); ++cell) {
        const double h = pair.cell_hess[cell];
        if (h > 0.0) records.push_back({pair.cell_proj[cell] / std::max(h, 1e-12), pair.cell_grad[cell], h});
    }
    // A single occupied cell has no boundary to cut at.
    if (records.size() < 2) return;
    stable_sort_by_key(records, [](const CellRecord& r) { return r.projection; }, SortOrder::Ascending);
    const PairMember& a = members[pair.members[0]];
    const PairMember& b = members[pair.members[1]];
    const GradHessSum miss = pair.missing;
    // Taken by subtraction, so params' sums must cover exactly the node's rows, missing ones
    // included.
    const GradHessSum present{p.grad_sum - miss.grad, p.hess_sum - miss.hess};
    const double cost = missing_cost(p.hess_sum, miss.hess, p.hess_sum - miss.hess, p.gain_unit);
    GradHessSum run;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        run.grad += records[i].grad;
        run.hess += records[i].hess;
        // Cells with practically equal projections cannot be told apart by a threshold, so no cut
        // is placed between them; their sums have already joined the running left side.
        if (!(records[i + 1].projection - records[i].projection > 1e-12)) continue;
        // The midpoint is moved from scaled positions to raw bins. With d = (0.6, 0.8) and
        // midpoint 0.1 the threshold is 1.5, and for 5 and 9 bins the weights below become 0.3 and
        // 0.2, so 0.3 * bin1 + 0.2 * bin2 <= 1.5 is the same test.
        const float threshold =
            static_cast<float>((records[i].projection + records[i + 1].projection) / 2.0 + pair.d_i + pair.d_k);
        // Row 0 sends the missing rows left, row 1 sends them right; missing_goes_left below
        // depends on this order.
        const GradHessSum sides[2][2] = {
            {{miss.grad + run.grad, miss.hess + run.hess}, {present.grad - run.grad, present.hess - run.hess}},
            {run, {present.grad - run.grad + miss.grad, present.hess - run.hess + miss.hess}},
        };
        for (int direction = 0; direction < 2; ++direction) {
            const GradHessSum left = sides[direction][0];
            const GradHessSum right = sides[direction][1];
            // Written as negated comparisons so that a NaN hessian is rejected too.
            if (!(left.hess >= p.min_child_weight) || !(right.hess >= p.min_child_weight)) continue;
            const double gain =
                shrunk_split_gain(left, right, c.parent, p.hess_sum, p.lambda_reg, p.gamma, c.pessimism) - cost;
            // Strictly greater: when both directions gain the same, missing rows go left, as that
            // is tried first.
            if (!std::isfinite(gain) || !(gain > best.gain)) continue;
            // Starts from a fresh candidate so that no field of the previous best survives.
            best = SplitCandidate{};
            best.feature = a.feature;
            best.is_oblique_split = true;
            best.oblique_features = {static_cast<uint32_t>(a.feature), static_cast<uint32_t>(b.feature)};
            best.oblique_weights = {static_cast<float>(2.0 * pair.d_i / static_cast<double>(a.n_bins - 1)),
                                    static_cast<float>(2.0 * pair.d_k / static_cast<double>(b.n_bins - 1))};
            best.oblique_threshold = threshold;
            best.missing_goes_left = direction == 0;
            best.gain = gain;
        }
    }
}

}  // namespace

// Multiplies the spread by the share of the node's hessian in the bins. With lambda 0, two bins of
// hessian 10 and gradients -5 and 5 in a node with sums 0 and 20 have steps 0.5 away from the
// node's, so the spread is 10 * 0.25 * 2 = 5 and the score 5. Were the node's hessian 40, half of
// it missing, the score would be 2.5.
double oblique_feature_score(std::span<const double> bin_grad, std::span<const double> bin_hess, double grad_sum,
                             double hess_sum, double lambda_reg) {
    double total = 0.0;
    for (const double h : bin_hess) total += h;
    const double node_step = grad_sum / std::max(hess_sum + lambda_reg, 1e-12);
    double spread = 0.0;
    for (std::size_t b = 0; b < bin_hess.size(); ++b) {
        const double h = bin_hess[b];
        if (!(h > 1e-12)) continue;
        const double d = node_step - bin_grad[b] / std::max(lambda_reg + h, 1e-12);
        spread += h * d * d;
    }
    return total / (hess_sum + 1e-12) * spread;
}

SplitCandidate find_best_oblique_split(const BinnedData& binned, std::span<const double> gradients,
                                       std::span<const double> hessians, const RowSplitParams& params,
                                       std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                       const std::optional<ObliqueHistogramInput>& histogram) {
    const std::size_t n = rows.size();
    const std::vector<ScoredFeature> scored =
        screen_features(binned, gradients, hessians, params, rows, features, histogram);
    const std::size_t d = std::min(n <= kWideSelectionRows ? kWideSelection : kNarrowSelection, scored.size());
    // One usable feature cannot form a pair.
    if (d < 2) return {};

    // About sqrt(2n) coarse bins a side keep the grid near two cells per row: 200 rows give 20
    // bins and 400 cells. From 2048 rows on, the cap of 64 takes over.
    const uint64_t q = std::max<uint64_t>(saturating_f64_to_u64(std::ceil(std::sqrt(2.0 * static_cast<double>(n)))), 4);
    std::vector<PairMember> members(d);
    for (std::size_t i = 0; i < d; ++i) {
        const uint64_t f = scored[i].feature;
        const uint64_t n_bins = binned.bin_edges[f].size();
        members[i] = {f, n_bins, std::min({q, n_bins, kMaxCoarseBins}), codes_of(binned, f)};
    }
    std::vector<ObliquePair> pairs;
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t k = i + 1; k < d; ++k) {
            ObliquePair pair;
            pair.members = {i, k};
            pairs.push_back(std::move(pair));
        }
    }
    fit_directions(members, pairs, gradients, hessians, rows, params.lambda_reg);
    if (std::none_of(pairs.begin(), pairs.end(), [](const ObliquePair& p) { return p.has_direction; })) return {};
    fill_cells(members, pairs, gradients, hessians, rows);

    const double f_count = static_cast<double>(std::max<uint64_t>(binned.n_features, 1));
    // The logarithm below grows with the number of features times possible cuts: 20 features and
    // 101 rows give log(2000), about 7.6. The floor of 2 there keeps it positive for the smallest
    // nodes.
    const double cut_count = static_cast<double>(std::max<std::size_t>(n, 2) - 1);
    const ScanConstants c{
        .parent = params.grad_sum * params.grad_sum / (params.hess_sum + params.lambda_reg),
        .pessimism = binned.split_pessimism * std::log(std::max(f_count * cut_count, 2.0)),
    };
    SplitCandidate best;
    for (const ObliquePair& pair : pairs) {
        if (pair.has_direction) scan_pair(pair, members, params, c, best);
    }
    // A best without a finite positive gain goes back as it stands, with no audit.
    if (!std::isfinite(best.gain) || !(best.gain > 0.0)) return best;

    // Built from the pair and the row count alone, so a repeated search on the same node draws the
    // same halves.
    const uint64_t seed = uint64_t{best.oblique_features[0]} * 0x9E3779B97F4A7C15ULL ^
                          uint64_t{best.oblique_features[1]} * 0xBF58476D1CE4E5B9ULL ^
                          static_cast<uint64_t>(n) * 0x94D049BB133111EBULL;
    const AuditScores audit = cross_fit_audit(binned, gradients, hessians, params.grad_sum, params.hess_sum,
                                              params.lambda_reg, 0.0, params.min_child_weight, rows, best, seed);
    const double audited = audit.score_a + audit.score_b;
    // A failed audit discards the split, whereas audit_winner keeps a gain it cannot audit. Since
    // cross_fit_audit refuses nodes under 64 rows, those never get a positive-gain oblique split.
    if (!audit.ok || !std::isfinite(audited) || !(audited > 0.0)) return {};
    // An audited 4 and a scanned 6 give 0.55 * 4 + 0.45 * 6 = 4.9. An audited score above the
    // scan's gain raises the result.
    best.gain = audited_gain_blend(audited, best.gain);
    return best;
}

}  // namespace ornavex
