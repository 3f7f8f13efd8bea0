/*
 * Keeps the held-out rows of one tree in an order where a node owns one contiguous range, with
 * gradient pairs and bin codes stored in that same order. Gathering copies them once; from then on
 * a split marks a side for the rows of a range, turns the marks into an order of positions and
 * applies that order to the parallel lists. The marks and positions are scratch shared by all
 * nodes and filled from entry 0 whatever the range, so two ranges must not be partitioned at the
 * same time.
 */
#include "tree/grow/held_out_rows.h"

#include <algorithm>
#include <memory>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

// Puts values[start + order[i]] at values[start + i] for every i.
template <class T>
void reorder_range(std::vector<T>& values, std::size_t start, std::span<const uint32_t> order) {
    // Every entry is written before it is read: no zeroing pass.
    const std::unique_ptr<T[]> moved(new T[order.size()]);
    // Copying through a buffer keeps later reads from seeing values already overwritten. With 7,
    // 8, 9 in the range and the order 1, 2, 0 the range ends as 8, 9, 7.
    for (std::size_t i = 0; i < order.size(); ++i) moved[i] = values[start + order[i]];
    std::copy_n(moved.get(), order.size(), values.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace

HeldOutRows gather_held_out_rows(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> rows,
                                 std::span<const uint64_t> features) {
    // The shortest of the three bounds the row ids, so one comparison per row covers the matrix
    // and both gradient lists.
    const uint64_t limit = std::min<uint64_t>({binned.n_rows, gradients.size(), hessians.size()});
    for (const uint32_t r : rows) internal_check(r < limit, "an estimation row is beyond the binned matrix or the gradients");
    internal_check(binned.bin_indices.size() == sat_mul_u64(binned.n_features, binned.n_rows),
                   "the binned matrix holds fewer codes than its shape");
    const std::size_t n = rows.size();
    HeldOutRows held{.rows = std::vector<uint32_t>(rows.begin(), rows.end()),
                     .gradients = std::vector<double>(n),
                     .hessians = std::vector<double>(n),
                     .codes = std::vector<uint16_t>(checked_mul_size(features.size(), n)),
                     .positions = std::vector<uint32_t>(n),
                     .sides = std::vector<uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        held.gradients[i] = gradients[rows[i]];
        held.hessians[i] = hessians[rows[i]];
    }
    // A task writes its own block of n codes, starting at s * n, so the tasks share no output.
    parallel_for(features.size(), 1, [&](std::size_t s) {
        internal_check(features[s] < binned.n_features, "a searched feature lies outside the binned matrix");
        const uint16_t* column = binned.bin_indices.data() + features[s] * binned.n_rows;
        uint16_t* out = held.codes.data() + s * n;
        for (std::size_t i = 0; i < n; ++i) out[i] = column[rows[i]];
    });
    return held;
}

HeldOutCopy held_out_copy(const HeldOutRows& held, RowRange range) {
    internal_check(range.start <= range.end && range.end <= held.rows.size(), "a node range beyond the held-out rows");
    // The spans and the code pointer alias `held`, so a later move of the range changes what they
    // show. Codes of slot s are found s * stride entries after `codes`.
    return HeldOutCopy{.gradients = std::span<const double>(held.gradients).subspan(range.start, range.size()),
                       .hessians = std::span<const double>(held.hessians).subspan(range.start, range.size()),
                       .codes = held.codes.data() + range.start,
                       .stride = held.rows.size()};
}

std::size_t partition_held_out_rows(HeldOutRows& held, const SplitCandidate& split, uint32_t slot, RowRange range,
                                    HeldOutCodes codes) {
    const std::size_t n = held.rows.size();
    // The slot is widened before 1 is added, so the largest 32-bit slot cannot wrap to 0 and pass.
    internal_check(range.start <= range.end && range.end <= n && sat_mul_u64(uint64_t{slot} + 1, n) <= held.codes.size(),
                   "a node range or split column beyond the held-out rows");
    internal_check(!split.is_oblique_split && !split.is_cat_pair_split,
                   "held-out rows move only under splits of one feature's codes");
    const std::size_t m = range.size();
    // With 10 held-out rows, slot 2 and a range starting at 4, the column begins at code 24.
    const uint16_t* column = held.codes.data() + std::size_t{slot} * n + range.start;
    const std::span<uint8_t> sides = std::span<uint8_t>(held.sides).first(m);
    for (std::size_t i = 0; i < m; ++i) sides[i] = bin_goes_left(split, column[i]) ? 1 : 0;
    return move_held_out_rows(held, range, codes);
}

std::size_t move_held_out_rows(HeldOutRows& held, RowRange range, HeldOutCodes codes) {
    const std::size_t n = held.rows.size();
    internal_check(range.start <= range.end && range.end <= n, "a node range beyond the held-out rows");
    const std::size_t m = range.size();
    // The sides must describe this very range, counted from its first row, since the scratch keeps
    // no record of whose sides it holds.
    const std::size_t n_left = partition_positions(std::span<const uint8_t>(held.sides).first(m), held.positions);
    const std::span<const uint32_t> order = std::span<const uint32_t>(held.positions).first(m);
    // An empty list would divide by zero here, so it counts as having no code columns.
    const std::size_t n_slots = codes == HeldOutCodes::Leave || n == 0 ? 0 : held.codes.size() / n;
    // Three lists beside the code columns, each reordered by one task.
    parallel_for(n_slots + 3, 1, [&](std::size_t k) {
        if (k == 0) return reorder_range(held.rows, range.start, order);
        if (k == 1) return reorder_range(held.gradients, range.start, order);
        if (k == 2) return reorder_range(held.hessians, range.start, order);
        reorder_range(held.codes, (k - 3) * n + range.start, order);
    });
    return n_left;
}

}  // namespace ornavex
