// The partition pass of a node's rows, which may also tally what the rows take while it decides
// their sides: one tally per fixed chunk of the list, filled in list order, so a tally's sums
// are the same bits on any number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "helpers/pools.h"

namespace ornavex {

// How far ahead the partition passes ask for what a later row reads.
constexpr std::size_t kPartitionPrefetchRows = 16;
// Nodes this large compute the same permutation on a pool this large: their rows are gathered
// from far apart in the code matrix, so the pass waits on memory more than it computes. The
// parallel form makes four passes where the plain one makes one, so fewer threads lose.
constexpr std::size_t kParallelPartitionRows = std::size_t{1} << 14;
constexpr int kParallelPartitionThreads = 8;
constexpr std::size_t kPartitionChunk = std::size_t{1} << 12;

// A partition that tallies nothing.
struct NoTally {};

// The left count of a partitioned list, and the tally of each chunk of `chunk` positions in
// chunk order (the rows at positions k * chunk .. (k + 1) * chunk - 1 before the pass).
template <class Tally>
struct TalliedPartition {
    std::size_t left_rows = 0;
    std::vector<Tally> tallies;
};

// visit(i) for each position i in [begin, end), after asking `prefetch` for the row
// `kPartitionPrefetchRows` positions after i (not yet swapped) where the list has one: the
// positions that have one come first, in a loop that tests no bound for it.
template <class Prefetch, class Visit>
void visit_prefetching(std::span<const uint32_t> rows, std::size_t begin, std::size_t end, Prefetch& prefetch,
                       Visit visit) {
    const std::size_t ahead = rows.size() > kPartitionPrefetchRows ? rows.size() - kPartitionPrefetchRows : 0;
    const std::size_t last_ahead = std::clamp(ahead, begin, end);
    std::size_t i = begin;
    for (; i < last_ahead; ++i) {
        prefetch(rows[i + kPartitionPrefetchRows]);
        visit(i);
    }
    for (; i < end; ++i) visit(i);
}

// One pass in row order: a row that goes left is swapped to the next front position. The left
// rows keep their order; the right rows end in the order these swaps leave, which is the order
// the right child sums them in. The swap is written as two selects, so a node's random
// directions cost no mispredictions. Position i still holds its row when the pass reaches it.
template <class Start, class GoesLeft, class Prefetch, class Tally = std::invoke_result_t<Start&, std::size_t>>
TalliedPartition<Tally> swap_partition(std::span<uint32_t> rows, std::size_t chunk, Start& start, GoesLeft& goes_left,
                                       Prefetch& prefetch) {
    TalliedPartition<Tally> out;
    out.tallies.resize(rows.size() / chunk + (rows.size() % chunk != 0 ? 1 : 0));
    std::size_t front = 0;
    for (std::size_t begin = 0; begin < rows.size(); begin += chunk) {
        // A local tally, which the pass can keep in registers: its address never leaves the loop.
        Tally tally = start(begin / chunk);
        const std::size_t end = rows.size() - begin < chunk ? rows.size() : begin + chunk;
        visit_prefetching(rows, begin, end, prefetch, [&](std::size_t i) {
            const uint32_t r = rows[i];
            const uint32_t at_front = rows[front];
            const bool left = goes_left(tally, r);
            rows[i] = left ? at_front : r;
            rows[front] = left ? r : at_front;
            front += left ? 1 : 0;
        });
        out.tallies[begin / chunk] = std::move(tally);
    }
    out.left_rows = front;
    return out;
}

// The first pass of swap_partition_parallel over one chunk: its left rows and its tally.
template <class Tally>
struct ChunkSides {
    std::size_t left_rows = 0;
    Tally tally{};
};

// The swap pass's permutation without its sequence. With rank(i) the number of left rows
// before position i and n_left their total: left row i lands at rank(i). A position q >= n_left
// is never the front again after the pass reaches it, so it ends holding what the pass left
// there: its own row when that goes right, else what stood at the front, position rank(q),
// when the pass reached q. That position held the same, recursively, so q's row is found by
// following rank() from q through left rows until a right one. rank() is one-to-one, so these
// chains are disjoint and all of them together visit at most every position once.
// A chain ends below n_left, where rows are only read until the left rows, gathered in a
// buffer meanwhile, are copied back; right rows that end where they start are never moved.
template <class Start, class GoesLeft, class Prefetch, class Tally = std::invoke_result_t<Start&, std::size_t>>
TalliedPartition<Tally> swap_partition_parallel(std::span<uint32_t> rows, std::size_t chunk, Start& start,
                                                GoesLeft& goes_left, Prefetch& prefetch) {
    constexpr uint32_t kGoesRight = 0xFFFFFFFF;  // above every rank: a node holds fewer rows
    const std::size_t n = rows.size();
    // local[i]: kGoesRight for a right row, else the left rows before i in its chunk.
    const std::unique_ptr<uint32_t[]> local(new uint32_t[n]);
    std::vector<ChunkSides<Tally>> chunks = parallel_chunks(n, chunk, [&](std::size_t begin, std::size_t end) {
        Tally tally = start(begin / chunk);  // a local, as in swap_partition
        uint32_t count = 0;
        visit_prefetching(rows, begin, end, prefetch, [&](std::size_t i) {
            const bool left = goes_left(tally, rows[i]);
            local[i] = left ? count : kGoesRight;
            count += left ? 1 : 0;
        });
        return ChunkSides<Tally>{count, std::move(tally)};
    });
    TalliedPartition<Tally> out;
    std::vector<std::size_t> first_rank(chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        first_rank[k] = out.left_rows;
        out.left_rows += chunks[k].left_rows;
        out.tallies.push_back(std::move(chunks[k].tally));
    }
    const std::size_t n_left = out.left_rows;
    const auto goes_right = [&](std::size_t i) { return local[i] == kGoesRight; };
    const auto rank = [&](std::size_t i) { return first_rank[i / chunk] + local[i]; };
    const std::unique_ptr<uint32_t[]> left_rows(new uint32_t[n_left]);
    parallel_for(n, kPartitionChunk, [&](std::size_t i) {
        if (goes_right(i)) return;
        left_rows[rank(i)] = rows[i];
        if (i < n_left) return;
        std::size_t q = rank(i);
        while (!goes_right(q)) q = rank(q);
        rows[i] = rows[q];
    });
    parallel_for(n_left, kPartitionChunk, [&](std::size_t i) { rows[i] = left_rows[i]; });
    return out;
}

// Reorders `rows` as the swap pass does, `goes_left(tally, row)` deciding each row's side once
// and adding what it takes to the tally of its chunk of `chunk` positions (chunk k's tally starts
// as `start(k)`); `prefetch(row)` asks for what goes_left will read of a later row.
template <class Start, class GoesLeft, class Prefetch, class Tally = std::invoke_result_t<Start&, std::size_t>>
TalliedPartition<Tally> partition_tallied(std::span<uint32_t> rows, std::size_t chunk, Start start,
                                          GoesLeft goes_left, Prefetch prefetch) {
    internal_check(chunk > 0, "a partition needs a positive chunk size");
    const bool pool_helps = tbb::this_task_arena::max_concurrency() >= kParallelPartitionThreads;
    if (pool_helps && rows.size() >= kParallelPartitionRows) {
        return swap_partition_parallel(rows, chunk, start, goes_left, prefetch);
    }
    return swap_partition(rows, chunk, start, goes_left, prefetch);
}

}  // namespace ornavex
