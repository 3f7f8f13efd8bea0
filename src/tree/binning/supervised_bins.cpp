#include "tree/binning/supervised_bins.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

// The programme costs about m^2 * b scores; beyond this a feature keeps its fine bins.
constexpr uint64_t kMaxProgrammeWork = 80'000'000;
constexpr uint64_t kMinFineBins = 8;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Prefix sums over fine bins: rows[j] rows and sums[j * width ...] target totals of bins 0 .. j - 1.
struct FineBinPrefix {
    std::vector<double> rows;
    std::vector<double> sums;
    std::size_t width = 1;
};

FineBinPrefix fine_bin_prefix(std::span<const uint16_t> codes, std::size_t m, const SupervisedTarget& target) {
    const std::size_t w = target.width;
    std::vector<double> count(m, 0.0);
    std::vector<double> total(checked_mul_size(m, w), 0.0);
    for (std::size_t r = 0; r < codes.size(); ++r) {
        const std::size_t j = codes[r];
        if (codes[r] == kMissingBin || j >= m) continue;
        count[j] += 1.0;
        for (std::size_t k = 0; k < w; ++k) total[j * w + k] += target.values[r * w + k];
    }
    FineBinPrefix p{std::vector<double>(m + 1, 0.0), std::vector<double>(checked_mul_size(m + 1, w), 0.0), w};
    for (std::size_t j = 0; j < m; ++j) {
        p.rows[j + 1] = p.rows[j] + count[j];
        for (std::size_t k = 0; k < w; ++k) p.sums[(j + 1) * w + k] = p.sums[j * w + k] + total[j * w + k];
    }
    return p;
}

// Score of one group made of the fine bins h .. e - 1: squared target total shrunk by the ridge,
// less the per-row penalty.
double group_score(const FineBinPrefix& p, std::size_t h, std::size_t e, double ridge, double penalty) {
    const double n = p.rows[e] - p.rows[h];
    double q = 0.0;
    for (std::size_t k = 0; k < p.width; ++k) {
        const double d = p.sums[e * p.width + k] - p.sums[h * p.width + k];
        q += d * d;
    }
    return q / (ridge + n) - (n * penalty) / (ridge + n);
}

// The best total over t groups ending at each fine bin boundary, layer by layer, with the back
// pointers of every layer; ties go to the smallest start.
struct Programme {
    std::vector<uint32_t> back;  // layer t (from 1) at (t - 1) * (m + 1) + e
    std::size_t best_layer = 0;  // 0 when no layer reached a finite total
};

Programme run_programme(const FineBinPrefix& p, std::size_t m, std::size_t budget, double ridge, double penalty) {
    Programme prog;
    prog.back.assign(checked_mul_size(budget, m + 1), 0);
    std::vector<double> previous(m + 1, kMinusInf);
    std::vector<double> current(m + 1, kMinusInf);
    previous[0] = 0.0;
    double best_total = kMinusInf;
    for (std::size_t t = 1; t <= budget; ++t) {
        std::fill(current.begin(), current.end(), kMinusInf);
        uint32_t* back = prog.back.data() + (t - 1) * (m + 1);
        for (std::size_t e = 1; e <= m; ++e) {
            double best = kMinusInf;
            for (std::size_t h = 0; h < e; ++h) {
                if (!std::isfinite(previous[h])) continue;
                const double candidate = previous[h] + group_score(p, h, e, ridge, penalty);
                if (candidate > best) {
                    best = candidate;
                    back[e] = static_cast<uint32_t>(h);
                }
            }
            current[e] = best;
        }
        if (std::isfinite(current[m]) && (prog.best_layer == 0 || current[m] > best_total)) {
            prog.best_layer = t;
            best_total = current[m];
        }
        std::swap(previous, current);
    }
    return prog;
}

// Group ends 0 < e_1 < ... < e_t = m of the best layer.
std::vector<std::size_t> group_ends(const Programme& prog, std::size_t m) {
    std::vector<std::size_t> ends;
    std::size_t e = m;
    for (std::size_t t = prog.best_layer;; --t) {
        ends.push_back(e);
        const std::size_t h = prog.back[(t - 1) * (m + 1) + e];
        if (h == 0 || t == 1) break;
        e = h;
    }
    std::reverse(ends.begin(), ends.end());
    return ends;
}

SupervisedBins merged_bins(std::span<const double> fine_edges, const std::vector<std::size_t>& ends) {
    SupervisedBins merged;
    merged.code_map.reserve(fine_edges.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        internal_check(ends[i] > start && ends[i] <= fine_edges.size(), "supervised group ends out of order");
        merged.edges.push_back(fine_edges[ends[i] - 1]);
        merged.code_map.insert(merged.code_map.end(), ends[i] - start, static_cast<uint16_t>(i));
        start = ends[i];
    }
    return merged;
}

std::span<uint16_t> feature_codes(BinnedData& b, uint64_t f) {
    internal_check(b.bin_indices.size() >= checked_mul_size(f + 1, b.n_rows), "feature beyond bin_indices");
    return std::span(b.bin_indices).subspan(f * b.n_rows, b.n_rows);
}

void remap(std::span<uint16_t> codes, const std::vector<uint16_t>& map) {
    for (uint16_t& c : codes) {
        if (c != kMissingBin && c < map.size()) c = map[c];
    }
}

}  // namespace

std::optional<SupervisedBins> supervised_bin_feature(const BinnedData& b, uint64_t f, uint64_t budget,
                                                     uint64_t n_rows, const SupervisedTarget& target) {
    if (f < b.is_categorical.size() && b.is_categorical[f]) return std::nullopt;
    internal_check(f < b.bin_edges.size(), "feature beyond the bin edges");
    const std::vector<double>& fine_edges = b.bin_edges[f];
    const uint64_t m = fine_edges.size();
    if (m <= budget || m < kMinFineBins || sat_mul_u64(sat_mul_u64(m, m), budget) > kMaxProgrammeWork) {
        return std::nullopt;
    }
    internal_check(b.bin_indices.size() >= checked_mul_size(f + 1, n_rows), "feature beyond bin_indices");
    internal_check(target.width > 0 && target.values.size() >= checked_mul_size(n_rows, target.width),
                   "supervised target holds fewer values than its shape");
    const std::span<const uint16_t> codes = std::span(b.bin_indices).subspan(f * n_rows, n_rows);
    const FineBinPrefix prefix = fine_bin_prefix(codes, m, target);
    const Programme prog = run_programme(prefix, m, budget, target.ridge, target.penalty);
    if (prog.best_layer == 0) return std::nullopt;
    return merged_bins(fine_edges, group_ends(prog, m));
}

void apply_supervised_bins(BinnedData& b, uint64_t f, const SupervisedBins& merged) {
    internal_check(f < b.bin_edges.size(), "feature beyond the bin edges");
    remap(feature_codes(b, f), merged.code_map);
    if (f + 1 < b.non_missing_offsets.size()) {
        const uint64_t begin = b.non_missing_offsets[f];
        const uint64_t end = b.non_missing_offsets[f + 1];
        internal_check(begin <= end && end <= b.non_missing_bin_values.size(), "non-missing index out of range");
        remap(std::span(b.non_missing_bin_values).subspan(begin, end - begin), merged.code_map);
    }
    b.bin_edges[f] = merged.edges;
    // Codes changed, so a row-major copy would be stale.
    std::vector<uint16_t>().swap(b.row_major_bins);
}

void supervise_numeric_bins(BinnedData& b, uint64_t budget, const SupervisedTarget& target) {
    // A feature's programme costs up to kMaxProgrammeWork scores, about as much as reading as
    // many rows: the host may stop the pass between batches of features.
    const std::vector<std::optional<SupervisedBins>> merges =
        interruptible_parallel_map(b.n_features, interrupt_batch(kMaxProgrammeWork), [&](std::size_t f) {
            return supervised_bin_feature(b, f, budget, b.n_rows, target);
        });
    for (std::size_t f = 0; f < merges.size(); ++f) {
        if (merges[f]) apply_supervised_bins(b, f, *merges[f]);
    }
}

}  // namespace ornavex
