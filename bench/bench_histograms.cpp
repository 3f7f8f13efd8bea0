// Node histogram construction on 1,000,000 rows x 50 features x 256 bins: the root, a child
// built from its rows, a grandchild in the scattered order two partitions leave, and a sibling
// by subtraction, on every path. Prints one table:
// nanoseconds per row-feature and the ratio to the memory-bandwidth bound, the time a
// streaming read of the same bytes (codes, gradients, hessians, row ids) takes here.
//
//   bench_histograms [threads]     (default: every hardware thread)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "bench_common.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/algorithms/histograms.h"
#include "tree/grow/grow_steps.h"

namespace {

using namespace ornavex;
using namespace ornavex::bench;

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kFeatures = 50;
constexpr uint16_t kBins = 256;
constexpr int kRepeats = 7;

// Bytes per second of a parallel read of a buffer far larger than the caches.
double streaming_read_bandwidth() {
    const std::size_t words = std::size_t{1} << 27;  // 1 GiB
    std::vector<uint64_t> buffer(words);
    parallel_for(words / 4096, 1, [&](std::size_t block) {
        std::fill_n(buffer.begin() + block * 4096, 4096, block);
    });
    volatile uint64_t sink = 0;
    const double seconds = best_seconds(kRepeats, [&] {
        const auto partials = parallel_chunks(words, 1 << 16, [&](std::size_t begin, std::size_t end) {
            uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (std::size_t i = begin; i < end; i += 4) {
                s0 += buffer[i];
                s1 += buffer[i + 1];
                s2 += buffer[i + 2];
                s3 += buffer[i + 3];
            }
            return s0 + s1 + s2 + s3;
        });
        sink = std::accumulate(partials.begin(), partials.end(), uint64_t{0});
    });
    (void)sink;
    return static_cast<double>(words * sizeof(uint64_t)) / seconds;
}

void report(const char* path, const char* node, unsigned threads, double seconds, std::size_t rows,
            double bytes, double bandwidth) {
    const double ns = seconds * 1e9 / (static_cast<double>(rows) * kFeatures);
    const double bound = bytes / bandwidth;
    std::printf("%-12s %-18s %7u %9.2f %9.3f %9.2f %7.2f\n", path, node, threads, seconds * 1e3, ns, bound * 1e3,
                seconds / bound);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : hardware_threads();
    TrainingPool pool(std::max(1u, threads));
    pool.run([&] {
        const double bandwidth = streaming_read_bandwidth();
        std::printf("streaming read: %.2f GB/s on %u threads\n", bandwidth / 1e9, threads);
        std::printf("%-12s %-18s %7s %9s %9s %9s %7s\n", "path", "node", "threads", "ms", "ns/rf", "bound ms",
                    "ratio");

        Rng rng(7);
        std::vector<double> grad(kRows), hess(kRows);
        for (uint64_t r = 0; r < kRows; ++r) {
            grad[r] = 2.0 * rng.next_f64() - 1.0;
            hess[r] = 0.1 + rng.next_f64();
        }
        std::vector<uint64_t> features(kFeatures);
        std::iota(features.begin(), features.end(), uint64_t{0});
        std::vector<uint32_t> root(kRows);
        std::iota(root.begin(), root.end(), 0u);

        for (const bool row_major : {true, false}) {
            const BinnedData b = random_byte_codes(kRows, kFeatures, kBins, row_major);
            // The smaller child of a split of feature 0 near its median, rows in node order.
            std::vector<uint32_t> child;
            for (const uint32_t r : root) {
                if (b.bin_indices[r] < 100) child.push_back(r);
            }
            // The left part of the right part of two splits near the median, as the grower orders them.
            std::vector<uint32_t> scattered = root;
            SplitCandidate split;
            split.split_bin = 99;
            const std::size_t right_begin = partition_rows(b, split, scattered);
            scattered.erase(scattered.begin(), scattered.begin() + static_cast<std::ptrdiff_t>(right_begin));
            split.feature = 1;
            scattered.resize(partition_rows(b, split, scattered));
            HistogramPool sets{{}, kFeatures, kBins};
            HistogramSet parent = take_histogram_set(sets);
            HistogramSet small = take_histogram_set(sets);
            HistogramSet sibling = take_histogram_set(sets);
            const char* path = row_major ? "row-wise" : "per-feature";
            const auto bytes_for = [](std::size_t m) {
                return static_cast<double>(m) * (kFeatures * sizeof(uint16_t) + 2 * sizeof(double) + sizeof(uint32_t));
            };
            const double t_root = best_seconds(kRepeats, [&] {
                build_node_histograms(b, grad, hess, root, features, parent, SparseBlocks::Off);
            });
            report(path, "root", threads, t_root, root.size(), bytes_for(root.size()), bandwidth);
            const double t_child = best_seconds(kRepeats, [&] {
                build_node_histograms(b, grad, hess, child, features, small, SparseBlocks::Off);
            });
            report(path, "child (40%)", threads, t_child, child.size(), bytes_for(child.size()), bandwidth);
            const double t_scattered = best_seconds(kRepeats, [&] {
                build_node_histograms(b, grad, hess, scattered, features, small, SparseBlocks::Off);
            });
            report(path, "grandchild (24%)", threads, t_scattered, scattered.size(), bytes_for(scattered.size()),
                   bandwidth);
            const double t_sub = best_seconds(kRepeats, [&] { subtract_histograms(parent, small, sibling); });
            const double sub_bytes = 3.0 * 2 * kFeatures * kBins * sizeof(double);
            report(path, "sibling (subtract)", threads, t_sub, kRows - child.size(), sub_bytes, bandwidth);
        }
    });
    return 0;
}
