// Tree evaluation on 1,000,000 rows x 8 features (255 bins, 2% missing) with a complete tree
// of depth 6: the margin update add_tree_output on the feature-major training codes, the same
// from a leaf cache as the growers leave it (every row cached, and 80% as under row sampling),
// the leave-one-out update walked and cached, the leave-one-out update of K = 5 class columns
// of multiclass margins as the copies of one vector-leaf structure move them (leaves walked per
// copy, or taken once from the cache), and the plain walk predict_row_major_plain on row-major
// codes. Prints one table: best of 7 runs,
// milliseconds and nanoseconds per row, on one thread and on the pool.
//
//   bench_tree_eval [threads]     (default: every hardware thread)
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "bench_common.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "model/multiclass/class_margins.h"
#include "tree/node_ops.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"

namespace {

using namespace ornavex;
using namespace ornavex::bench;

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kFeatures = 8;
constexpr uint16_t kBins = 255;
constexpr int kDepth = 6;
constexpr int kRepeats = 7;
constexpr std::size_t kClasses = 5;

BinnedData random_codes(Rng& rng) {
    BinnedData b;
    b.n_rows = kRows;
    b.n_features = kFeatures;
    b.bin_indices.resize(kRows * kFeatures);
    for (uint16_t& code : b.bin_indices) {
        code = rng.next_f64() < 0.02 ? kMissingBin : static_cast<uint16_t>(rng.gen_range_u32(0, kBins));
    }
    return b;
}

std::vector<uint16_t> row_major(const BinnedData& b) {
    std::vector<uint16_t> out(b.bin_indices.size());
    for (uint64_t f = 0; f < kFeatures; ++f)
        for (uint64_t r = 0; r < kRows; ++r) out[r * kFeatures + f] = b.bin_indices[f * kRows + r];
    return out;
}

void report(const char* what, unsigned threads, double seconds) {
    std::printf("%-28s %8u %10.2f %10.2f\n", what, threads, seconds * 1e3, seconds * 1e9 / kRows);
}

// Every row's leaf, and the same with every fifth row left out.
struct Caches {
    std::vector<uint32_t> full;
    std::vector<uint32_t> sampled;
    std::vector<uint32_t> all_rows;
    std::vector<double> grad;
    std::vector<double> hess;
};

void move_class_column(const DecisionTree& tree, std::span<const uint32_t> leaves, std::span<double> margins,
                       const Caches& c, std::size_t k) {
    add_class_tree_output_loo(tree, leaves, margins, {kClasses, k, 0.1}, c.grad, c.hess, c.all_rows, {1.0, 1.0, 0.0});
}

// Every class column moved by one structure whose leaves come once from `cache`.
void move_class_columns(const DecisionTree& tree, const BinnedData& b, std::span<const uint32_t> cache,
                        std::span<double> margins, const Caches& c) {
    const std::vector<uint32_t> leaves = training_row_leaves(tree, b, kRows, cache);
    for (std::size_t k = 0; k < kClasses; ++k) move_class_column(tree, leaves, margins, c, k);
}

void run(unsigned threads, const DecisionTree& tree, const BinnedData& b, const std::vector<uint16_t>& rm,
         const Caches& c) {
    TrainingPool pool(threads);
    std::vector<double> pred(kRows, 0.0);
    std::vector<double> margins(kRows * kClasses, 0.0);
    pool.run([&] {
        report("add_tree_output", threads, best_seconds(kRepeats, [&] { add_tree_output(tree, b, pred, 0.1); }));
        report("add_tree_output_cached", threads,
               best_seconds(kRepeats, [&] { add_tree_output_cached(tree, b, c.full, pred, 0.1); }));
        report("add_tree_output_cached 80%", threads,
               best_seconds(kRepeats, [&] { add_tree_output_cached(tree, b, c.sampled, pred, 0.1); }));
        report("add_tree_output_loo", threads, best_seconds(kRepeats, [&] {
                   add_tree_output_loo(tree, b, pred, c.grad, c.hess, 0.1, 1.0, 0.0, c.all_rows);
               }));
        report("add_tree_output_loo cached", threads, best_seconds(kRepeats, [&] {
                   add_tree_output_loo(tree, b, pred, c.grad, c.hess, 0.1, 1.0, 0.0, c.all_rows, 1.0, c.full);
               }));
        report("class loo K=5 walked", threads, best_seconds(kRepeats, [&] {
                   for (std::size_t k = 0; k < kClasses; ++k) {
                       move_class_column(tree, training_row_leaves(tree, b, kRows), margins, c, k);
                   }
               }));
        report("class loo K=5 cached", threads, best_seconds(kRepeats, [&] {
                   move_class_columns(tree, b, c.full, margins, c);
               }));
        report("class loo K=5 cached 80%", threads, best_seconds(kRepeats, [&] {
                   move_class_columns(tree, b, c.sampled, margins, c);
               }));
        report("predict_row_major_plain", threads, best_seconds(kRepeats, [&] {
                   parallel_for(kRows / 1024, 1, [&](std::size_t chunk) {
                       for (uint64_t r = chunk * 1024; r < chunk * 1024 + 1024; ++r) {
                           pred[r] = predict_row_major_plain(tree, rm, kFeatures, r) * 0.1 + pred[r];
                       }
                   });
               }));
    });
    volatile double sink = pred[kRows / 2] + margins[kRows / 2];
    (void)sink;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : hardware_threads();
    Rng rng(2024);
    const BinnedData b = random_codes(rng);
    const DecisionTree tree = random_complete_tree(rng, kDepth, kFeatures);
    const std::vector<uint16_t> rm = row_major(b);
    Caches c{training_row_leaves(tree, b, kRows), {}, {}, std::vector<double>(kRows), std::vector<double>(kRows)};
    c.sampled = c.full;
    for (uint64_t r = 0; r < kRows; r += 5) c.sampled[r] = kNoCachedLeaf;
    for (uint64_t r = 0; r < kRows; ++r) {
        c.all_rows.push_back(static_cast<uint32_t>(r));
        c.grad[r] = rng.next_f64() - 0.5;
        c.hess[r] = 0.25;
    }
    std::printf("tree evaluation, %llu rows x %llu features, complete tree of depth %d\n",
                static_cast<unsigned long long>(kRows), static_cast<unsigned long long>(kFeatures), kDepth);
    std::printf("%-28s %8s %10s %10s\n", "operation", "threads", "ms", "ns/row");
    run(1, tree, b, rm, c);
    if (threads > 1) run(threads, tree, b, rm, c);
    return 0;
}
