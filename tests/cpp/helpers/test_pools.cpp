/*
 * Tests how the thread count is found and how the pools and parallel loops use it. The parsing
 * tests feed literal cgroup text through the steps of discovery: mounts, the process's own path,
 * the directories to search, the quota and the final limit. The loop tests then hold the helpers
 * to results that do not depend on the thread count, usually by running the same work on different
 * pool sizes or comparing with a serial answer. The last tests follow interrupts and failures from
 * a loop body back to the caller.
 */
#include "helpers/pools.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/failure.h"

namespace ornavex {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// ---- Thread-count discovery ------------------------------------------------------------

TEST(CgroupParsing, V2CpuMax) {
    struct Case {
        const char* text;
        std::optional<unsigned> cpus;
    };
    // The CPU count is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2,
    // and 50000 / 100000 gives 1 rather than 0. A zero period, a missing or non-numeric field and
    // an extra field all mean no known limit, as "max" does.
    const std::vector<Case> cases = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000", 2u},
        {"50000 100000\n", 1u},
        {"100000 0\n", std::nullopt},
        {"", std::nullopt},
        {"lots 100000\n", std::nullopt},
        {"100000 100000 100000\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cgroup_v2_cpu_max(c.text), c.cpus) << c.text;
}

// Version 1 keeps quota and period in separate files. A negative quota means no limit, and 250000
// / 100000 = 2.5 rounds up to 3.
TEST(CgroupParsing, V1QuotaAndPeriod) {
    EXPECT_EQ(parse_cgroup_v1_cpu_quota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(parse_cgroup_v1_cpu_quota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(parse_cgroup_v1_cpu_quota("100000\n", "100000\n"), 1u);
    EXPECT_EQ(parse_cgroup_v1_cpu_quota("-5\n", "100000\n"), std::nullopt);
    EXPECT_EQ(parse_cgroup_v1_cpu_quota("", "100000\n"), std::nullopt);
}

TEST(CgroupParsing, MountinfoKeepsUnifiedAndCpuControllerMounts) {
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
        "31 22 0:27 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:5 master:2 - cgroup cgroup "
        "rw,cpu,cpuacct\n"
        "32 22 0:28 / /sys/fs/cgroup/cpuset rw,nosuid - cgroup cgroup rw,cpuset\n"
        "33 22 0:29 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
        "malformed line\n";
    // Two of the six lines survive. The cpuset and cpuacct mounts are dropped although their names
    // begin with "cpu", so controllers have to be matched as whole comma-separated names. The
    // malformed line is skipped without spoiling the others.
    const auto mounts = parse_cpu_cgroup_mounts(mountinfo);
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].version, CgroupVersion::V2);
    EXPECT_EQ(mounts[0].root, "/");
    EXPECT_EQ(mounts[0].mount_point, "/sys/fs/cgroup");
    EXPECT_EQ(mounts[1].version, CgroupVersion::V1);
    EXPECT_EQ(mounts[1].root, "/docker/abc");
    EXPECT_EQ(mounts[1].mount_point, "/sys/fs/cgroup/cpu,cpuacct");
}

TEST(CgroupParsing, ProcessCgroupPathPerVersion) {
    const std::string hybrid =
        "5:cpuset:/\n"
        "4:cpuacct,cpu:/docker/abc\n"
        "2:memory:/docker/abc/mem\n"
        "0::/user.slice/session.scope\n";
    // The version 1 path comes from the line listing cpu as a whole controller name, wherever it
    // stands in the list: "cpuacct,cpu" matches and "cpuset" does not. Version 2 reads the line
    // with hierarchy 0 and an empty controller list.
    EXPECT_EQ(parse_process_cgroup(hybrid, CgroupVersion::V1), "/docker/abc");
    EXPECT_EQ(parse_process_cgroup(hybrid, CgroupVersion::V2), "/user.slice/session.scope");
    EXPECT_EQ(parse_process_cgroup("0::/\n", CgroupVersion::V1), std::nullopt);
    EXPECT_EQ(parse_process_cgroup("3:cpuset:/x\n", CgroupVersion::V2), std::nullopt);
}

TEST(CgroupParsing, DirectoriesFromOwnCgroupUpToMountPoint) {
    struct Case {
        const char* root;
        const char* path;
        std::vector<std::string> dirs;
    };
    // The mount's root is cut from the front of the process path and the rest is appended to the
    // mount point, so root /docker/abc and path /docker/abc/x give /m/x, then its parent /m. The
    // prefix must end at a path component: /docker/abcdef is not below /docker/abc, and a path
    // outside the root leaves just the mount point.
    const std::vector<Case> cases = {
        {"/", "/a/b", {"/m/a/b", "/m/a", "/m"}},
        {"/", "/", {"/m"}},
        {"/", "/a/", {"/m/a", "/m"}},
        {"/docker/abc", "/docker/abc/x", {"/m/x", "/m"}},
        {"/docker/abc", "/docker/abc", {"/m"}},
        {"/docker/abc", "/docker/abcdef", {"/m"}},
        {"/docker/abc", "/", {"/m"}},
    };
    for (const auto& c : cases) {
        const CgroupMount mount{CgroupVersion::V2, c.root, "/m"};
        EXPECT_EQ(cgroup_dirs_upward(mount, c.path), c.dirs) << c.root << " " << c.path;
    }
}

// An unknown limit does not constrain the other one, and the result is at least 1 even when both
// are unknown or the known one is 0.
TEST(HardwareThreads, TakesTheSmallerKnownLimit) {
    EXPECT_EQ(combine_thread_limits(std::nullopt, std::nullopt), 1u);
    EXPECT_EQ(combine_thread_limits(8u, std::nullopt), 8u);
    EXPECT_EQ(combine_thread_limits(std::nullopt, 3u), 3u);
    EXPECT_EQ(combine_thread_limits(8u, 3u), 3u);
    EXPECT_EQ(combine_thread_limits(2u, 16u), 2u);
    EXPECT_EQ(combine_thread_limits(0u, std::nullopt), 1u);
}

TEST(HardwareThreads, WithinTheMachineAndSizesTheSharedPool) {
    const unsigned threads = hardware_threads();
    EXPECT_GE(threads, 1u);
    // The standard lets hardware_concurrency return 0 when the count is unknown, which would make
    // the upper bound meaningless.
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(threads, std::thread::hardware_concurrency());
    }
    EXPECT_EQ(shared_pool().max_concurrency(), static_cast<int>(threads));
}

// ---- Pools and loops -------------------------------------------------------------------

TEST(TrainingPool, HasExactlyTheRequestedThreads) {
    for (unsigned threads : {1u, 3u, 8u}) {
        TrainingPool pool(threads);
        EXPECT_EQ(pool.arena.max_concurrency(), static_cast<int>(threads));
        // Asked from inside the pool, this reports the limit that work submitted through run
        // really gets, not just the one the arena was built with.
        EXPECT_EQ(pool.run([] { return tbb::this_task_arena::max_concurrency(); }),
                  static_cast<int>(threads));
    }
    EXPECT_THROW(TrainingPool(0), InternalFailure);
}

// Terms of very different magnitude: any change in how they are grouped changes the sum.
std::vector<double> awkward_terms(std::size_t n) {
    std::vector<double> terms(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Exponents cycle from -30 to 30, the factor runs from 1 to 3 and signs alternate, so
        // rounding depends on the order of addition.
        terms[i] = std::ldexp(1.0 + static_cast<double>(i % 7) / 3.0, static_cast<int>(i % 61) - 30) *
                   (i % 2 == 0 ? 1.0 : -1.0);
    }
    return terms;
}

// The partial sums are added in chunk order by one serial loop. The grouping therefore depends on
// the chunk size of 1000 and not on the number of threads or on which chunk finishes first.
std::pair<std::vector<double>, double> chunked_sum(unsigned threads, const std::vector<double>& terms) {
    TrainingPool pool(threads);
    return pool.run([&] {
        const auto partials = parallel_chunks(terms.size(), 1000, [&](std::size_t begin, std::size_t end) {
            double sum = 0.0;
            for (std::size_t i = begin; i < end; ++i) sum += terms[i];
            return sum;
        });
        double total = 0.0;
        for (double p : partials) total += p;
        return std::make_pair(partials, total);
    });
}

TEST(ParallelChunks, SumsAreBitIdenticalOnOneAndManyThreads) {
    const auto terms = awkward_terms(100003);
    const auto [partials_one, total_one] = chunked_sum(1, terms);
    const auto [partials_many, total_many] = chunked_sum(8, terms);
    // 100003 terms make 100 full chunks and a last one of 3.
    ASSERT_EQ(partials_one.size(), 101u);
    EXPECT_EQ(partials_one, partials_many);
    // Comparing the bits is stricter than ==, which would accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(total_one), std::bit_cast<std::uint64_t>(total_many));
}

TEST(ParallelChunks, FixedChunkBoundariesInChunkOrder) {
    TrainingPool pool(4);
    using Bounds = std::pair<std::size_t, std::size_t>;
    const auto bounds = pool.run([] {
        return parallel_chunks(10, 4, [](std::size_t b, std::size_t e) { return Bounds{b, e}; });
    });
    // The last chunk is cut short at the item count: 10 items by 4 end with {8, 10}. No items give
    // no chunks, while a chunk size of 0 is refused.
    EXPECT_EQ(bounds, (std::vector<Bounds>{{0, 4}, {4, 8}, {8, 10}}));
    EXPECT_TRUE(parallel_chunks(0, 4, [](std::size_t b, std::size_t) { return b; }).empty());
    EXPECT_THROW(parallel_chunks(10, 0, [](std::size_t b, std::size_t) { return b; }), InternalFailure);
}

TEST(ParallelMapAndFor, EveryIndexOnceResultsInIndexOrder) {
    TrainingPool pool(8);
    constexpr std::size_t n = 50000;
    const auto squares = pool.run([] {
        return parallel_map(n, [](std::size_t i) { return static_cast<std::uint64_t>(i) * i; });
    });
    std::vector<int> visits(n, 0);
    // The plain increment is free of data races only because each index goes to a single task, so
    // no two threads touch the same element.
    pool.run([&] { parallel_for(n, 0, [&](std::size_t i) { ++visits[i]; }); });
    ASSERT_EQ(squares.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(squares[i], static_cast<std::uint64_t>(i) * i);
        ASSERT_EQ(visits[i], 1) << i;
    }
}

TEST(ParallelArgmax, LeftmostBestWinsAndNanNeverWins) {
    struct Case {
        const char* name;
        std::vector<double> scores;
        std::size_t index;
        double score;
    };
    // The two equal maxima lie far apart, so with several threads they can fall into different
    // subranges. The merge must then prefer the lower index, whichever part finishes first.
    std::vector<double> wide_tie(20000, 1.0);
    wide_tie[7777] = 2.0;
    wide_tie[15000] = 2.0;
    wide_tie[19999] = nan;
    // When no score beats -inf, the index is the number of scores, one past the end: 3 for {-inf,
    // nan, -inf} and 0 for empty input. Callers must check for that before using the index.
    const std::vector<Case> cases = {
        {"tie across the range", wide_tie, 7777, 2.0},
        {"nan beside the best", {nan, 1.0, nan, 3.0, nan, 3.0}, 3, 3.0},
        {"plus infinity wins", {1.0, inf, inf}, 1, inf},
        {"only -inf and nan", {-inf, nan, -inf}, 3, -inf},
        {"empty", {}, 0, -inf},
        {"all negative", {-5.0, -2.0, -2.0, -9.0}, 1, -2.0},
    };
    for (unsigned threads : {1u, 8u}) {
        TrainingPool pool(threads);
        for (const auto& c : cases) {
            const ArgMax best = pool.run([&] {
                return parallel_argmax(c.scores.size(), [&](std::size_t i) { return c.scores[i]; });
            });
            EXPECT_EQ(best.index, c.index) << c.name << ", " << threads << " threads";
            EXPECT_EQ(best.score, c.score) << c.name << ", " << threads << " threads";
        }
    }
}

// A batch takes the next indices until they read the pool's budget: indices that each read it
// all run one to a batch, so a stop asked for during the first is seen before the second; light
// indices run in one batch, and every result lands in its own slot.
bool stop_requested = false;
bool stop_when_requested() { return stop_requested; }

TEST(InterruptibleParallelMapByReads, BatchesEndWhenTheirReadsReachTheBudget) {
    for (const bool heavy : {true, false}) {
        // The previous pass leaves the flag set, which would stop this one before its first index
        // ran.
        stop_requested = false;
        std::vector<int> ran(4, 0);
        // With one thread, a single heavy index uses up the whole budget, while four light ones
        // together read just 4 rows.
        const uint64_t reads = heavy ? kInterruptRowsPerThread : 1;
        const auto run = [&] {
            return interruptible_parallel_map_by_reads(4, [&](std::size_t) { return reads; }, [&](std::size_t i) {
                ran[i] = 1;
                stop_requested = true;
                // Checks are rate-limited, so without this wait the poll after the first batch
                // could fall inside the interval and miss the request.
                std::this_thread::sleep_for(kInterruptCheckInterval * 2);
                return static_cast<int>(i);
            });
        };
        const ScopedInterruptCheck check(stop_when_requested);
        if (heavy) {
            EXPECT_THROW(TrainingPool(1).run(run), Interrupted);
            EXPECT_EQ(ran, (std::vector<int>{1, 0, 0, 0}));
        } else {
            // The light run completes although the flag is set during index 0, because all four
            // indices belong to the batch already under way.
            EXPECT_EQ(TrainingPool(1).run(run), (std::vector<int>{0, 1, 2, 3}));
            EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 1}));
        }
    }
}

TEST(PoolFailures, InternalFailureInAWorkerReachesTheCallerIntact) {
    TrainingPool pool(8);
    try {
        pool.run([] {
            parallel_for(10000, 1, [](std::size_t i) {
                if (i == 6123) internal_fail("row index out of range");
            });
        });
        FAIL() << "no exception";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.text, "row index out of range");
        // The recorded location must name the file that called internal_fail, so it has to survive
        // the trip from the worker thread along with the text.
        EXPECT_NE(failure.where.find("test_pools.cpp"), std::string::npos);
    }
    // The same must hold for the shared pool when work enters through execute, and for a body that
    // returns values.
    EXPECT_THROW(shared_pool().execute([] {
        parallel_map(100, [](std::size_t i) -> int {
            if (i == 50) internal_fail("broken");
            return 0;
        });
    }),
                 InternalFailure);
}

}  // namespace
}  // namespace ornavex
