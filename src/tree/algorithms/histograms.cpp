#include "tree/algorithms/histograms.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/utf8.h"

namespace ornavex {

namespace {

// Node sizes from which the row-wise path splits rows into chunks, and the chunk length. The
// chunks fix the addition order of every bin, so they never depend on the pool.
constexpr std::size_t kRowWiseParallelRows = 16384;
constexpr std::size_t kRowChunk = 8192;
// Row-candidate additions a task of the row-wise path should have at least below one chunk.
constexpr std::size_t kRowWiseGroupWork = 16384;
// The per-feature path goes parallel from this many candidates and candidate-rows.
constexpr std::size_t kParallelFeatures = 4;
constexpr std::uint64_t kParallelFeatureRows = 16384;
// How far ahead the row passes prefetch a row's gradient pair and codes.
constexpr std::size_t kPrefetchRows = 16;

// A (gradient, hessian) pair added with one vector instruction; each lane is an ordinary
// IEEE addition, so the sums are those of two scalar additions.
using GradHessPair = double __attribute__((vector_size(16)));

[[noreturn]] void fail_code(uint32_t code, std::size_t bins) {
    internal_fail(format_text("bin code {} is outside a histogram slot of {} bins", code, bins));
}

// Every row id must index the gradients, the hessians and the codes; checking the largest one
// up front keeps the accumulation loops free of row checks.
void check_rows(std::span<const uint32_t> rows, std::size_t limit) {
    uint32_t largest = 0;
    for (const uint32_t r : rows) largest = std::max(largest, r);
    if (!rows.empty() && largest >= limit) {
        internal_fail(format_text("row id {} is beyond a list of {} entries", largest, limit));
    }
}

std::size_t row_limit(std::span<const double> gradients, std::span<const double> hessians) {
    return std::min(gradients.size(), hessians.size());
}

// The sums of n gradient pairs in four interleaved lanes, combined (2 + 3) + (0 + 1), then the
// entries past the last full group of four in order.
template <class Grad, class Hess>
GradHessSum sum_in_four_lanes(std::size_t n, Grad grad, Hess hess) {
    double g[4] = {0.0, 0.0, 0.0, 0.0};
    double h[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t full = n - n % 4;
    for (std::size_t j = 0; j < full; j += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            g[lane] += grad(j + lane);
            h[lane] += hess(j + lane);
        }
    }
    GradHessSum sum{(g[2] + g[3]) + (g[0] + g[1]), (h[2] + h[3]) + (h[0] + h[1])};
    for (std::size_t j = full; j < n; ++j) {
        sum.grad += grad(j);
        sum.hess += hess(j);
    }
    return sum;
}

// ---- Row-wise path --------------------------------------------------------------------

// Where the row-wise kernel finds candidate i's code within a row of row_major_bins: at
// first + i when the candidates are consecutive features (the usual case), else at features[i].
struct RowCodes {
    const uint16_t* codes;  // row_major_bins
    uint64_t n_features;
    std::span<const uint64_t> features;
    std::span<const uint32_t> bin_counts;  // per candidate, for the code check
};

// Adds rows [begin, end) of the node to `pairs` (k slots of n_bins pairs). Ordered by row,
// then candidate: each bin receives its rows in list order.
template <bool Consecutive>
void accumulate_rows(const RowCodes& rc, std::span<const double> gradients,
                     std::span<const double> hessians, std::span<const uint32_t> rows,
                     std::size_t n_bins, GradHessPair* pairs) {
    const std::size_t k = rc.features.size();
    const uint64_t first = rc.features[0];
    const uint32_t* bin_counts = rc.bin_counts.data();
    const uint64_t* features = rc.features.data();
    const std::size_t m = rows.size();
    for (std::size_t j = 0; j < m; ++j) {
        if (j + kPrefetchRows < m) {
            // Rows of a node lie anywhere (in shuffled order on the honest path): ask for the
            // row's codes and gradient pair ahead of use.
            const std::size_t ahead = rows[j + kPrefetchRows];
            const uint16_t* codes = rc.codes + ahead * rc.n_features;
            __builtin_prefetch(codes + (Consecutive ? first : features[0]));
            __builtin_prefetch(codes + (Consecutive ? first + k - 1 : features[k - 1]));
            __builtin_prefetch(gradients.data() + ahead);
            __builtin_prefetch(hessians.data() + ahead);
        }
        const uint32_t r = rows[j];
        const GradHessPair gh = {gradients[r], hessians[r]};
        const uint16_t* row = rc.codes + static_cast<std::size_t>(r) * rc.n_features;
        GradHessPair* slot = pairs;
        for (std::size_t i = 0; i < k; ++i, slot += n_bins) {
            const uint16_t c = Consecutive ? row[first + i] : row[features[i]];
            if (c >= bin_counts[i]) [[unlikely]] fail_code(c, bin_counts[i]);
            slot[c] += gh;
        }
    }
}

void accumulate_rows_any(const RowCodes& rc, bool consecutive, std::span<const double> gradients,
                         std::span<const double> hessians, std::span<const uint32_t> rows,
                         std::size_t n_bins, GradHessPair* pairs) {
    if (consecutive) {
        accumulate_rows<true>(rc, gradients, hessians, rows, n_bins, pairs);
    } else {
        accumulate_rows<false>(rc, gradients, hessians, rows, n_bins, pairs);
    }
}

bool features_consecutive(std::span<const uint64_t> features) {
    for (std::size_t i = 1; i < features.size(); ++i) {
        if (features[i] != features[0] + i) return false;
    }
    return true;
}

// The row-major copy holds every code (it is only read, never rebuilt, here).
bool row_major_complete(const BinnedData& binned) {
    const auto& rm = binned.row_major_bins;
    return !rm.empty() && rm.size() == sat_mul_u64(binned.n_features, binned.n_rows);
}

bool row_wise_applies(const BinnedData& binned, std::span<const uint64_t> features,
                      std::span<const uint32_t> bin_counts, const HistogramSet& out) {
    const std::size_t k = features.size();
    if (!row_major_complete(binned)) return false;
    if (out.grad.size() < sat_mul_u64(k, out.n_bins) || out.missing_grad.size() < k) return false;
    for (std::size_t i = 0; i < k; ++i) {
        const uint64_t f = features[i];
        if (bin_counts[i] > out.n_bins) return false;
        if (f >= binned.feature_has_missing.size() || binned.feature_has_missing[f]) return false;
    }
    return true;
}

// Runs of consecutive candidates, one per task: every bin still receives its rows in list
// order, so the grouping (chosen from the pool's size) never changes a sum.
struct CandidateGroups {
    std::size_t size = 1;   // candidates per group (the last may hold fewer)
    std::size_t count = 1;

    std::pair<std::size_t, std::size_t> range(std::size_t group, std::size_t k) const {
        const std::size_t begin = group * size;
        return {begin, std::min(size, k - begin)};
    }
};

CandidateGroups candidate_groups(std::size_t k, std::size_t wanted) {
    const std::size_t groups = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(k, 1));
    const std::size_t size = std::max<std::size_t>(1, (k + groups - 1) / groups);
    return {size, (k + size - 1) / size};
}

RowCodes group_codes(const RowCodes& rc, std::size_t begin, std::size_t count) {
    return {rc.codes, rc.n_features, rc.features.subspan(begin, count), rc.bin_counts.subspan(begin, count)};
}

void build_row_wise(const BinnedData& binned, std::span<const double> gradients,
                    std::span<const double> hessians, std::span<const uint32_t> rows,
                    std::span<const uint64_t> features, std::span<const uint32_t> bin_counts,
                    HistogramSet& out) {
    const std::size_t k = features.size();
    const std::size_t n_bins = out.n_bins;
    const std::size_t width = k * n_bins;
    std::fill_n(out.grad.begin(), width, 0.0);
    std::fill_n(out.hess.begin(), width, 0.0);
    std::fill_n(out.missing_grad.begin(), k, 0.0);
    std::fill_n(out.missing_hess.begin(), k, 0.0);
    for (const uint64_t f : features) {
        internal_check(f < binned.n_features, "a candidate feature is beyond the row-major codes");
    }
    const RowCodes rc{binned.row_major_bins.data(), binned.n_features, features, bin_counts};
    const bool consecutive = features_consecutive(features);

    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (rows.size() < kRowWiseParallelRows) {
        // One task per group of candidates, each over all rows; a group adds only into its
        // own slots.
        const CandidateGroups groups = candidate_groups(k, std::min(threads, rows.size() * k / kRowWiseGroupWork));
        parallel_for(groups.count, 1, [&](std::size_t group) {
            const auto [begin, count] = groups.range(group, k);
            std::vector<GradHessPair> pairs(count * n_bins, GradHessPair{0.0, 0.0});
            accumulate_rows_any(group_codes(rc, begin, count), consecutive, gradients, hessians, rows, n_bins,
                                pairs.data());
            for (std::size_t e = 0; e < pairs.size(); ++e) {
                out.grad[begin * n_bins + e] += pairs[e][0];
                out.hess[begin * n_bins + e] += pairs[e][1];
            }
        });
        return;
    }
    // One partial per chunk of rows, added into the set in chunk order. Chunks are handled a
    // batch at a time so that only a batch of partials is alive; the batch size changes
    // neither the partials nor the order in which they are added.
    const std::size_t n_chunks = (rows.size() + kRowChunk - 1) / kRowChunk;
    const std::size_t batch = std::min(n_chunks, 2 * threads);
    std::vector<GradHessPair> partials(checked_mul_size(batch, width));
    for (std::size_t first = 0; first < n_chunks; first += batch) {
        const std::size_t count = std::min(batch, n_chunks - first);
        // Fewer chunks than tasks wanted: each chunk's candidates split into groups as well.
        const CandidateGroups groups = candidate_groups(k, (2 * threads + count - 1) / count);
        parallel_for(count * groups.count, 1, [&](std::size_t task) {
            const std::size_t j = task / groups.count;
            const auto [begin, n_group] = groups.range(task % groups.count, k);
            GradHessPair* pairs = partials.data() + j * width + begin * n_bins;
            std::fill_n(pairs, n_group * n_bins, GradHessPair{0.0, 0.0});
            const std::size_t row_begin = (first + j) * kRowChunk;
            const auto chunk = rows.subspan(row_begin, std::min(kRowChunk, rows.size() - row_begin));
            accumulate_rows_any(group_codes(rc, begin, n_group), consecutive, gradients, hessians, chunk, n_bins,
                                pairs);
        });
        constexpr std::size_t kEntryBlock = 2048;
        parallel_for((width + kEntryBlock - 1) / kEntryBlock, 1, [&](std::size_t block) {
            const std::size_t begin = block * kEntryBlock;
            const std::size_t end = std::min(width, begin + kEntryBlock);
            for (std::size_t e = begin; e < end; ++e) {
                double g = out.grad[e];
                double h = out.hess[e];
                for (std::size_t j = 0; j < count; ++j) {
                    g += partials[j * width + e][0];
                    h += partials[j * width + e][1];
                }
                out.grad[e] = g;
                out.hess[e] = h;
            }
        });
    }
}

// ---- Per-feature path -----------------------------------------------------------------

// What the candidates of one build share in the per-feature path.
struct FeaturePass {
    const BinnedData& binned;
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const uint32_t> rows;
    GradHessSum totals;              // node sums, set only when the sparse walk may run
    std::span<const uint8_t> mask;   // 1 at every node row, or empty
    bool all_rows = false;           // the node holds every training row, in order
};

uint64_t non_missing_count(const BinnedData& binned, uint64_t feature) {
    return feature < binned.feature_non_missing_count.size() ? binned.feature_non_missing_count[feature]
                                                             : binned.n_rows;
}

// Mostly missing, and with fewer present rows than twice the node: walking the present rows
// beats visiting the node's rows.
bool is_sparse(const BinnedData& binned, uint64_t feature, std::size_t m) {
    const bool flagged = feature >= binned.feature_has_missing.size() || binned.feature_has_missing[feature];
    if (!flagged) return false;
    const uint64_t nm = non_missing_count(binned, feature);
    return sat_mul_u64(4, nm) <= sat_mul_u64(3, binned.n_rows) && nm < sat_mul_u64(2, m);
}

// Walks the feature's present rows (those of the node, through the mask, unless the node
// holds every row); the missing totals are what the present rows leave of the node sums.
GradHessSum accumulate_sparse(const FeaturePass& pass, uint64_t feature, std::span<double> grad_slice,
                              std::span<double> hess_slice) {
    const BinnedData& b = pass.binned;
    internal_check(feature + 1 < b.non_missing_offsets.size(), "a feature has no range in the non-missing index");
    const uint64_t begin = b.non_missing_offsets[feature];
    const uint64_t end = b.non_missing_offsets[feature + 1];
    internal_check(begin <= end && end <= b.non_missing_row_indices.size() && end <= b.non_missing_bin_values.size(),
                   "a feature's range lies outside the non-missing index");
    std::size_t limit = row_limit(pass.gradients, pass.hessians);
    if (!pass.all_rows) limit = std::min(limit, pass.mask.size());
    const std::size_t n = std::min(grad_slice.size(), hess_slice.size());
    double sg = 0.0;
    double sh = 0.0;
    for (uint64_t j = begin; j < end; ++j) {
        const uint32_t r = b.non_missing_row_indices[j];
        if (r >= limit) [[unlikely]] internal_fail(format_text("row id {} is beyond a list of {} entries", r, limit));
        if (!pass.all_rows && pass.mask[r] == 0) continue;
        const uint16_t c = b.non_missing_bin_values[j];
        if (c >= n) [[unlikely]] fail_code(c, n);
        const double g = pass.gradients[r];
        const double h = pass.hessians[r];
        grad_slice[c] += g;
        hess_slice[c] += h;
        sg += g;
        sh += h;
    }
    return {pass.totals.grad - sg, pass.totals.hess - sh};
}

// A sparse candidate's slot: zeroed over its bin count, then filled by the sparse walk.
GradHessSum build_sparse_slot(const FeaturePass& pass, uint64_t feature, std::span<double> grad_slot,
                              std::span<double> hess_slot) {
    const uint64_t n = slot_bin_count(pass.binned, feature);
    if (n > grad_slot.size() || n > hess_slot.size()) {
        internal_fail(format_text("feature {} needs {} bins, its slot has {}", feature, n, grad_slot.size()));
    }
    const auto grad_slice = grad_slot.first(n);
    const auto hess_slice = hess_slot.first(n);
    std::fill(grad_slice.begin(), grad_slice.end(), 0.0);
    std::fill(hess_slice.begin(), hess_slice.end(), 0.0);
    return accumulate_sparse(pass, feature, grad_slice, hess_slice);
}

// The sparse walk visits rows in ascending order and counts each once, so it matches the
// node-order accumulation only when the node's rows are distinct and ascending. Row samples
// drawn with repetition are not, and must not take it.
bool strictly_ascending(std::span<const uint32_t> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i] <= rows[i - 1]) return false;
    }
    return true;
}

// One candidate of a grouped pass: where its codes are, its bin count, and whether the missing
// code counts as missing rather than as a bad code.
struct GroupedSlot {
    const uint16_t* codes;  // code of row r at codes[r * stride]
    uint32_t n_bins;
    bool takes_missing;
};

// A node with fewer than one row in this many reads its codes from the row-major copy: its rows
// are far apart, and each then costs a cache line or two rather than a line per candidate.
constexpr std::size_t kRowMajorSparsity = 16;

// Candidates whose bins one grouped pass updates: their pairs should stay in the first level
// cache, and their columns' prefetches in flight, which a pass over many candidates overflows.
std::size_t candidates_per_pass(std::size_t n_bins) {
    constexpr std::size_t kPassBytes = std::size_t{32} << 10;
    return std::max<std::size_t>(1, kPassBytes / (std::max<std::size_t>(n_bins, 1) * sizeof(GradHessPair)));
}

// The dense and with-missing accumulations of several candidates in one pass over the rows, so
// that each row's gradient pair is loaded once per group. Every bin, and every missing total,
// still receives the node's rows in list order, exactly as one pass per candidate would.
void accumulate_grouped(std::span<const GroupedSlot> slots, std::size_t stride, std::span<const double> gradients,
                        std::span<const double> hessians, std::span<const uint32_t> rows, std::size_t n_bins,
                        GradHessPair* pairs, GradHessPair* missing) {
    const std::size_t count = slots.size();
    const std::size_t m = rows.size();
    for (std::size_t i = 0; i < m; ++i) {
        if (i + kPrefetchRows < m) {
            // Each column of the group lies in its own cache line for a row far from the last
            // one; the row-major copy keeps them together, so its first one stands for all.
            const std::size_t ahead = rows[i + kPrefetchRows];
            const std::size_t columns = stride == 1 ? count : 1;
            for (std::size_t j = 0; j < columns; ++j) __builtin_prefetch(slots[j].codes + ahead * stride);
            __builtin_prefetch(gradients.data() + ahead);
            __builtin_prefetch(hessians.data() + ahead);
        }
        const uint32_t r = rows[i];
        const GradHessPair gh = {gradients[r], hessians[r]};
        GradHessPair* slot = pairs;
        for (std::size_t j = 0; j < count; ++j, slot += n_bins) {
            const uint16_t c = slots[j].codes[static_cast<std::size_t>(r) * stride];
            if (c < slots[j].n_bins) [[likely]] {
                slot[c] += gh;
                continue;
            }
            if (c != kMissingBin || !slots[j].takes_missing) fail_code(c, slots[j].n_bins);
            missing[j] += gh;
        }
    }
}

// Whether candidate f takes the sparse walk rather than a pass over the node's rows.
bool walks_sparse(const FeaturePass& pass, uint64_t feature) {
    return is_sparse(pass.binned, feature, pass.rows.size()) && (pass.all_rows || !pass.mask.empty());
}

// Every candidate has its codes in the row-major copy.
bool row_major_covers(const BinnedData& binned, std::span<const uint64_t> features) {
    if (!row_major_complete(binned)) return false;
    return std::all_of(features.begin(), features.end(), [&](uint64_t f) { return f < binned.n_features; });
}

// Builds the slots `group` (positions in the candidate list) in grouped passes of at most
// candidates_per_pass candidates each.
void build_group(const FeaturePass& pass, std::span<const uint64_t> features, std::span<const std::size_t> group,
                 bool row_major, HistogramSet& out) {
    const BinnedData& b = pass.binned;
    const std::size_t n_bins = out.n_bins;
    std::vector<GroupedSlot> slots(group.size());
    for (std::size_t j = 0; j < group.size(); ++j) {
        const uint64_t f = features[group[j]];
        const uint64_t n = slot_bin_count(b, f);
        if (n > n_bins) internal_fail(format_text("feature {} needs {} bins, its slot has {}", f, n, n_bins));
        const bool takes_missing = f >= b.feature_has_missing.size() || b.feature_has_missing[f];
        const uint16_t* codes = row_major ? b.row_major_bins.data() + f : feature_column(b, f).data();
        slots[j] = {codes, static_cast<uint32_t>(n), takes_missing};
    }
    std::vector<GradHessPair> pairs(group.size() * n_bins, GradHessPair{0.0, 0.0});
    std::vector<GradHessPair> missing(group.size(), GradHessPair{0.0, 0.0});
    const std::size_t per_pass = candidates_per_pass(n_bins);
    for (std::size_t begin = 0; begin < slots.size(); begin += per_pass) {
        const std::size_t count = std::min(per_pass, slots.size() - begin);
        accumulate_grouped(std::span(slots).subspan(begin, count), row_major ? b.n_features : 1, pass.gradients,
                           pass.hessians, pass.rows, n_bins, pairs.data() + begin * n_bins, missing.data() + begin);
    }
    // Sums that start from zero are never -0, so copying them equals adding them to zeroed bins.
    for (std::size_t j = 0; j < group.size(); ++j) {
        const std::size_t slot = group[j];
        const GradHessPair* from = pairs.data() + j * n_bins;
        double* grad = out.grad.data() + slot * n_bins;
        double* hess = out.hess.data() + slot * n_bins;
        for (std::size_t c = 0; c < slots[j].n_bins; ++c) {
            grad[c] = from[c][0];
            hess[c] = from[c][1];
        }
        out.missing_grad[slot] = missing[j][0];
        out.missing_hess[slot] = missing[j][1];
    }
}

void build_per_feature(const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, std::span<const uint32_t> rows,
                       std::span<const uint64_t> features, HistogramSet& out, SparseBlocks sparse_blocks) {
    const std::size_t k = features.size();
    const std::size_t m = rows.size();
    uint64_t q = 0;
    uint64_t t = 0;
    for (const uint64_t f : features) {
        if (!is_sparse(binned, f, m)) continue;
        ++q;
        t = sat_add_u64(t, non_missing_count(binned, f));
    }
    FeaturePass pass{binned, gradients, hessians, rows, {}, {}, false};
    std::vector<uint8_t> mask;
    if (sparse_blocks == SparseBlocks::On && q > 0 && strictly_ascending(rows)) {
        pass.all_rows = m == binned.n_rows && m > 0 && rows.front() == 0 && rows.back() == binned.n_rows - 1;
        const bool masked = !pass.all_rows && sat_add_u64(t, binned.n_rows) < sat_mul_u64(m, q);
        if (masked) mask.assign(binned.n_rows, 0);
        if (pass.all_rows || masked) {
            for (const uint32_t r : rows) {
                if (masked) mask[r] = 1;
                pass.totals.grad += gradients[r];
                pass.totals.hess += hessians[r];
            }
        }
        pass.mask = mask;
    }
    // Sparse walks run one task each; the other candidates share grouped passes over the rows.
    std::vector<std::size_t> walked;
    std::vector<std::size_t> grouped;
    for (std::size_t i = 0; i < k; ++i) (walks_sparse(pass, features[i]) ? walked : grouped).push_back(i);
    const bool sequential = k < kParallelFeatures || sat_mul_u64(k, m) < kParallelFeatureRows;
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t n_groups = grouped.empty() ? 0 : sequential ? 1 : std::min(grouped.size(), threads);
    const bool row_major = m * kRowMajorSparsity < binned.n_rows && row_major_covers(binned, features);
    const auto task = [&](std::size_t t) {
        if (t < n_groups) {
            const std::size_t begin = t * grouped.size() / n_groups;
            const std::size_t end = (t + 1) * grouped.size() / n_groups;
            build_group(pass, features, std::span(grouped).subspan(begin, end - begin), row_major, out);
            return;
        }
        const std::size_t i = walked[t - n_groups];
        const std::size_t begin = i * out.n_bins;
        const auto grad_slot = std::span<double>(out.grad).subspan(begin, out.n_bins);
        const auto hess_slot = std::span<double>(out.hess).subspan(begin, out.n_bins);
        const GradHessSum sums = build_sparse_slot(pass, features[i], grad_slot, hess_slot);
        out.missing_grad[i] = sums.grad;
        out.missing_hess[i] = sums.hess;
    };
    const std::size_t n_tasks = n_groups + walked.size();
    if (sequential) {
        for (std::size_t i = 0; i < n_tasks; ++i) task(i);
    } else {
        parallel_for(n_tasks, 1, task);
    }
}

}  // namespace

std::span<const uint16_t> feature_column(const BinnedData& binned, uint64_t feature) {
    const std::size_t n_rows = binned.n_rows;
    const std::size_t begin = checked_mul_size(feature, n_rows);
    if (begin > binned.bin_indices.size() || binned.bin_indices.size() - begin < n_rows) {
        internal_fail(format_text("feature {} has no full column of codes", feature));
    }
    return std::span<const uint16_t>(binned.bin_indices).subspan(begin, n_rows);
}

uint64_t slot_bin_count(const BinnedData& binned, uint64_t feature) {
    if (feature >= binned.bin_edges.size()) {
        internal_fail(format_text("feature {} is beyond the {} features of the matrix", feature,
                                  binned.bin_edges.size()));
    }
    const bool categorical = feature < binned.is_categorical.size() && binned.is_categorical[feature];
    return binned.bin_edges[feature].size() + (categorical ? 1 : 0);
}

std::span<const double> slot_grad(const HistogramSet& set, uint64_t slot) {
    internal_check(slot < set.n_slots && (slot + 1) * set.n_bins <= set.grad.size(), "slot beyond a histogram set");
    return std::span<const double>(set.grad).subspan(slot * set.n_bins, set.n_bins);
}

std::span<const double> slot_hess(const HistogramSet& set, uint64_t slot) {
    internal_check(slot < set.n_slots && (slot + 1) * set.n_bins <= set.hess.size(), "slot beyond a histogram set");
    return std::span<const double>(set.hess).subspan(slot * set.n_bins, set.n_bins);
}

SparseBlocks sparse_blocks_from_env_value(const char* value) {
    if (value == nullptr) return SparseBlocks::Off;
    const std::string_view text(value);
    if (!is_valid_utf8(text) || text == "0") return SparseBlocks::Off;
    if (text.size() == 5) {
        std::string lower(text);
        for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        if (lower == "false") return SparseBlocks::Off;
    }
    return SparseBlocks::On;
}

SparseBlocks read_sparse_blocks_flag() {
    static const SparseBlocks flag = sparse_blocks_from_env_value(std::getenv("ORNAVEX_SPARSE_BLOCKS"));
    return flag;
}

GradHessSum sum_node_gradients(std::span<const double> gradients, std::span<const double> hessians,
                               std::span<const uint32_t> rows) {
    check_rows(rows, row_limit(gradients, hessians));
    return sum_in_four_lanes(rows.size(), [&](std::size_t j) { return gradients[rows[j]]; },
                             [&](std::size_t j) { return hessians[rows[j]]; });
}

GradHessSum sum_node_gradients_marked(std::span<const double> gradients, std::span<const double> hessians,
                                      std::span<const uint32_t> rows, HessianMarks& marks) {
    check_rows(rows, row_limit(gradients, hessians));
    bool all_one = true;
    bool all_above_0 = true;
    const GradHessSum sums = sum_in_four_lanes(rows.size(), [&](std::size_t j) { return gradients[rows[j]]; },
                                               [&](std::size_t j) {
                                                   const double h = hessians[rows[j]];
                                                   all_one &= h == 1.0;
                                                   all_above_0 &= h > 0.0;
                                                   return h;
                                               });
    marks = {all_one, all_above_0};
    return sums;
}

double squared_gradient_per_hessian(std::span<const double> gradients, std::span<const double> hessians,
                                    std::span<const uint32_t> rows) {
    check_rows(rows, row_limit(gradients, hessians));
    const GradHessSum sums = sum_in_four_lanes(
        rows.size(), [&](std::size_t j) { return gradients[rows[j]] * gradients[rows[j]]; },
        [&](std::size_t j) { return hessians[rows[j]]; });
    return sums.grad / sums.hess;
}

GradHessSum sum_gradient_pairs(std::span<const double> gradients, std::span<const double> hessians) {
    internal_check(gradients.size() == hessians.size(), "gradients and hessians of different lengths");
    return sum_in_four_lanes(gradients.size(), [&](std::size_t j) { return gradients[j]; },
                             [&](std::size_t j) { return hessians[j]; });
}

void accumulate_histogram_dense(std::span<const uint16_t> codes, std::span<const double> gradients,
                                std::span<const double> hessians, std::span<const uint32_t> rows,
                                std::span<double> grad_slice, std::span<double> hess_slice) {
    check_rows(rows, std::min(codes.size(), row_limit(gradients, hessians)));
    const std::size_t n = std::min(grad_slice.size(), hess_slice.size());
    for (const uint32_t r : rows) {
        const uint16_t c = codes[r];
        if (c >= n) [[unlikely]] fail_code(c, n);
        grad_slice[c] += gradients[r];
        hess_slice[c] += hessians[r];
    }
}

void accumulate_histogram_with_missing(std::span<const uint16_t> codes,
                                       std::span<const double> gradients,
                                       std::span<const double> hessians,
                                       std::span<const uint32_t> rows, std::span<double> grad_slice,
                                       std::span<double> hess_slice, GradHessSum& missing) {
    check_rows(rows, std::min(codes.size(), row_limit(gradients, hessians)));
    const std::size_t n = std::min(grad_slice.size(), hess_slice.size());
    for (const uint32_t r : rows) {
        const uint16_t c = codes[r];
        if (c == kMissingBin) {
            missing.grad += gradients[r];
            missing.hess += hessians[r];
            continue;
        }
        if (c >= n) [[unlikely]] fail_code(c, n);
        grad_slice[c] += gradients[r];
        hess_slice[c] += hessians[r];
    }
}

void build_node_histograms(const BinnedData& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows,
                           std::span<const uint64_t> features, HistogramSet& out,
                           SparseBlocks sparse_blocks) {
    const std::size_t k = features.size();
    if (k == 0) return;
    check_rows(rows, std::min<uint64_t>(binned.n_rows, row_limit(gradients, hessians)));
    if (out.n_slots < k || out.grad.size() < checked_mul_size(k, out.n_bins) ||
        out.hess.size() < out.grad.size() || out.missing_grad.size() < k || out.missing_hess.size() < k) {
        internal_fail(format_text("a histogram set of {} slots cannot hold {} candidates", out.n_slots, k));
    }
    std::vector<uint32_t> bin_counts(k);
    for (std::size_t i = 0; i < k; ++i) {
        bin_counts[i] = saturating_f64_to_u32(static_cast<double>(slot_bin_count(binned, features[i])));
    }
    if (row_wise_applies(binned, features, bin_counts, out)) {
        build_row_wise(binned, gradients, hessians, rows, features, bin_counts, out);
    } else {
        build_per_feature(binned, gradients, hessians, rows, features, out, sparse_blocks);
    }
}

void build_node_histograms(const BinnedData& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows,
                           std::span<const uint64_t> features, HistogramSet& out) {
    build_node_histograms(binned, gradients, hessians, rows, features, out, read_sparse_blocks_flag());
}

void subtract_histograms(const HistogramSet& parent, const HistogramSet& child, HistogramSet& out) {
    if (child.grad.size() < parent.grad.size() || out.grad.size() < parent.grad.size() ||
        parent.hess.size() < parent.grad.size() || child.hess.size() < parent.grad.size() ||
        out.hess.size() < parent.grad.size() || child.missing_grad.size() < parent.missing_grad.size() ||
        out.missing_grad.size() < parent.missing_grad.size() || parent.missing_hess.size() < parent.missing_grad.size() ||
        child.missing_hess.size() < parent.missing_grad.size() || out.missing_hess.size() < parent.missing_grad.size()) {
        internal_fail("a histogram set is shorter than the parent it is subtracted with");
    }
    for (std::size_t i = 0; i < parent.grad.size(); ++i) {
        out.grad[i] = parent.grad[i] - child.grad[i];
        out.hess[i] = parent.hess[i] - child.hess[i];
    }
    for (std::size_t i = 0; i < parent.missing_grad.size(); ++i) {
        out.missing_grad[i] = parent.missing_grad[i] - child.missing_grad[i];
        out.missing_hess[i] = parent.missing_hess[i] - child.missing_hess[i];
    }
}

HistogramSet take_histogram_set(HistogramPool& pool) {
    const std::size_t entries = checked_mul_size(pool.n_slots, pool.n_bins);
    HistogramSet set;
    if (!pool.free_sets.empty()) {
        set = std::move(pool.free_sets.back());
        pool.free_sets.pop_back();
    }
    set.grad.resize(entries, 0.0);
    set.hess.resize(entries, 0.0);
    set.missing_grad.resize(pool.n_slots, 0.0);
    set.missing_hess.resize(pool.n_slots, 0.0);
    set.n_bins = pool.n_bins;
    set.n_slots = pool.n_slots;
    return set;
}

void return_histogram_set(HistogramPool& pool, HistogramSet&& set) {
    if (set.n_bins == pool.n_bins && set.n_slots == pool.n_slots) pool.free_sets.push_back(std::move(set));
}

}  // namespace ornavex
