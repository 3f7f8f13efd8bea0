// Worker pools and the fork-join loops that all parallel work goes through. Every loop
// here gives the same result with any number of threads: tasks write only their own slot,
// partial results come back in index order, and ties go to the lowest index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/saturating.h"

namespace ornavex {

// ---- Hardware threads available to the process --------------------------------------

// CPUs in the affinity mask, further limited by any control-group CPU quota on the way
// from the process's cgroup up to the hierarchy root; 1 when nothing can be determined.
// Computed once per process.
unsigned hardware_threads();

// The functions below are pure so they can be checked against sample file contents.

// cgroup v2 `cpu.max` ("<quota> <period>" or "max <period>"): ceil(quota / period), at
// least 1; none for "max" (no limit) or text that does not parse.
std::optional<unsigned> parse_cgroup_v2_cpu_max(std::string_view text);

// cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`: as above, none for a quota of -1.
std::optional<unsigned> parse_cgroup_v1_cpu_quota(std::string_view quota_text,
                                                  std::string_view period_text);

enum class CgroupVersion { V1, V2 };

// A mounted cgroup hierarchy that can limit CPU: `root` is the hierarchy directory shown at
// `mount_point`.
struct CgroupMount {
    CgroupVersion version;
    std::string root;
    std::string mount_point;
};

// From /proc/self/mountinfo: every cgroup2 mount and every v1 mount carrying the "cpu"
// controller, in file order.
std::vector<CgroupMount> parse_cpu_cgroup_mounts(std::string_view mountinfo);

// From /proc/self/cgroup: the process's cgroup path in the unified hierarchy (V2) or in the
// v1 hierarchy carrying the "cpu" controller.
std::optional<std::string> parse_process_cgroup(std::string_view proc_cgroup, CgroupVersion version);

// Directories whose limits apply to a process in `cgroup_path`, from its own up to the
// mount point. A path outside the mounted subtree yields only the mount point.
std::vector<std::string> cgroup_dirs_upward(const CgroupMount& mount, std::string_view cgroup_path);

// The smaller of the known limits, at least 1; 1 when neither is known.
unsigned combine_thread_limits(std::optional<unsigned> affinity_cpus,
                               std::optional<unsigned> quota_cpus);

// ---- Pools ---------------------------------------------------------------------------

// Process-wide pool for prediction and dataset binning: hardware_threads() threads,
// created on first use and never torn down.
tbb::task_arena& shared_pool();

// A pool of exactly `threads` threads (the caller's included) for one training call.
struct TrainingPool {
    tbb::task_arena arena;

    explicit TrainingPool(unsigned threads);

    // Runs `body` inside the pool and returns its result; an exception thrown by the body
    // or by any task it spawns reaches the caller unchanged.
    template <class F>
    decltype(auto) run(F&& body) {
        return arena.execute(std::forward<F>(body));
    }
};

// ---- Parallel loops (run in the arena of the calling thread) -----------------------------

// fn(i) for every i in [0, n), in chunks of at least `grain` indices (0 is taken as 1).
template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& fn) {
    const std::size_t g = grain == 0 ? 1 : grain;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, g),
                      [&fn](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
                      });
}

// fn(i) for every i in [0, n), results in index order.
template <class F>
auto parallel_map(std::size_t n, F&& fn) {
    using R = std::invoke_result_t<F&, std::size_t>;
    // Neighbouring entries of a vector<bool> share a word, so tasks would race on them.
    static_assert(!std::is_same_v<R, bool>, "return std::uint8_t instead of bool");
    static_assert(std::is_default_constructible_v<R>, "results are written into default slots");
    std::vector<R> out(n);
    parallel_for(n, 1, [&](std::size_t i) { out[i] = fn(i); });
    return out;
}

// As parallel_for, `batch` indices at a time (0 is taken as 1), the calling thread asking
// stop_if_interrupted() before each batch: a long loop can stop part-way, and what each index
// does is the same whatever the batch.
template <class F>
void interruptible_parallel_for(std::size_t n, std::size_t batch, std::size_t grain, F&& fn) {
    const std::size_t b = batch == 0 ? 1 : batch;
    for (std::size_t begin = 0; begin < n; begin += b) {
        stop_if_interrupted();
        const std::size_t end = n - begin < b ? n : begin + b;
        parallel_for(end - begin, grain, [&](std::size_t i) { fn(begin + i); });
    }
}

// As parallel_map, `batch` indices at a time, asking as interruptible_parallel_for does.
template <class F>
auto interruptible_parallel_map(std::size_t n, std::size_t batch, F&& fn) {
    using R = std::invoke_result_t<F&, std::size_t>;
    static_assert(!std::is_same_v<R, bool>, "return std::uint8_t instead of bool");
    static_assert(std::is_default_constructible_v<R>, "results are written into default slots");
    std::vector<R> out(n);
    interruptible_parallel_for(n, batch, 1, [&](std::size_t i) { out[i] = fn(i); });
    return out;
}

// Rows a batch of an interruptible loop reads per thread of the calling pool: about two million,
// a small part of a second.
inline constexpr uint64_t kInterruptRowsPerThread = uint64_t{1} << 21;
// A row read out of order (a leaf's rows, scattered over the matrix) costs about as much as this
// many rows read in order.
inline constexpr uint64_t kScatteredRowReads = 8;

// Threads of the calling pool, at least 1.
inline std::size_t pool_threads() {
    return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// Indices per batch of interruptible_parallel_map when each index reads `rows` rows about once:
// kInterruptRowsPerThread rows for every thread of the calling pool.
inline std::size_t interrupt_batch(uint64_t rows) {
    const std::size_t threads = pool_threads();
    const uint64_t per_thread =
        rows == 0 ? kInterruptRowsPerThread : std::max<uint64_t>(1, kInterruptRowsPerThread / rows);
    return threads * static_cast<std::size_t>(per_thread);
}

// As interruptible_parallel_map when index i reads about reads_of(i) rows and the indices differ
// (leaves of a tree, say): a batch takes the next indices until they read kInterruptRowsPerThread
// rows for every thread of the calling pool, at least one.
template <class F, class Reads>
auto interruptible_parallel_map_by_reads(std::size_t n, Reads&& reads_of, F&& fn) {
    using R = std::invoke_result_t<F&, std::size_t>;
    static_assert(!std::is_same_v<R, bool>, "return std::uint8_t instead of bool");
    static_assert(std::is_default_constructible_v<R>, "results are written into default slots");
    const uint64_t budget = sat_mul_u64(pool_threads(), kInterruptRowsPerThread);
    std::vector<R> out(n);
    for (std::size_t begin = 0; begin < n;) {
        stop_if_interrupted();
        std::size_t end = begin;
        for (uint64_t reads = 0; end < n && (end == begin || reads < budget); ++end) {
            reads = sat_add_u64(reads, reads_of(end));
        }
        parallel_for(end - begin, 1, [&](std::size_t i) { out[begin + i] = fn(begin + i); });
        begin = end;
    }
    return out;
}

// As interruptible_parallel_for when each index reads about `reads` rows' worth of data, in
// batches of interrupt_batch(reads) indices and chunks of at most `grain` indices, small enough
// to give every thread a few chunks of each batch.
template <class F>
void interruptible_parallel_rows(std::size_t n, uint64_t reads, std::size_t grain, F&& fn) {
    const std::size_t batch = interrupt_batch(reads);
    const std::size_t chunk = std::clamp<std::size_t>(batch / (4 * pool_threads()), 1, std::max<std::size_t>(grain, 1));
    interruptible_parallel_for(n, batch, chunk, std::forward<F>(fn));
}

// fn(begin, end) over the fixed chunks [k * chunk, min(n, (k + 1) * chunk)), results in
// chunk order. The chunks depend only on n and chunk, never on the thread count, so
// combining the partials left to right gives the same real-valued sums on any pool.
template <class F>
auto parallel_chunks(std::size_t n, std::size_t chunk, F&& fn) {
    internal_check(chunk > 0, "parallel_chunks needs a positive chunk size");
    const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
    return parallel_map(chunks, [&](std::size_t k) {
        const std::size_t begin = k * chunk;
        const std::size_t end = n - begin < chunk ? n : begin + chunk;
        return fn(begin, end);
    });
}

struct ArgMax {
    std::size_t index;
    double score;
};

namespace pools_detail {

// Higher score wins, equal scores go to the lower index: associative and commutative, so
// the winner does not depend on how the range was split.
inline ArgMax better_of(const ArgMax& a, const ArgMax& b) {
    if (a.score != b.score) return a.score > b.score ? a : b;
    return a.index <= b.index ? a : b;
}

}  // namespace pools_detail

// The leftmost index with the highest score(i). NaN and -inf scores never win; when no
// score is above -inf the result is "none": index n, score -inf.
template <class F>
ArgMax parallel_argmax(std::size_t n, F&& score) {
    const ArgMax none{n, -std::numeric_limits<double>::infinity()};
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n), none,
        [&score, none](const tbb::blocked_range<std::size_t>& r, ArgMax best) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const double s = score(i);
                if (s > none.score) best = pools_detail::better_of(best, ArgMax{i, s});
            }
            return best;
        },
        pools_detail::better_of);
}

}  // namespace ornavex
