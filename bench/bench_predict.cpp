// Prediction throughput: 1,000,000 rows x 50 features (2% missing, 255 edges per feature)
// through a 500-tree ensemble of complete depth-6 trees, as the prediction methods run it:
// coding the rows with the stored edges, then every row through every tree. Three ensembles
// select the three row layouts: numeric splits (row-major codes), the same with one lookup
// leaf (feature-major codes), and rows one column wider than the model (raw values). The first
// 100 trees alone are walked on the raw rows without coding them (fewer steps per row than
// coding costs), and beside that the same trees with one interval mask, which takes codes.
// Prints one table: best of 3 runs, seconds and rows per second, on the pool and (coded layouts)
// on one thread.
//
//   bench_predict [threads]     (default: every hardware thread)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "bench_common.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "model/prediction.h"
#include "tree/node_ops.h"

namespace {

using namespace ornavex;
using namespace ornavex::bench;

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kFeatures = 50;
constexpr std::size_t kEdges = 255;
constexpr std::size_t kTrees = 500;
constexpr std::size_t kFewTrees = 100;
constexpr int kDepth = 6;
constexpr int kRepeats = 3;

// Edges k / 256 for k = 1 .. 255: values drawn uniformly from [0, 1) spread over every bin.
BinnedData stored_edges() {
    BinnedData b;
    b.n_features = kFeatures;
    b.n_raw_features = kFeatures;
    std::vector<double> edges(kEdges);
    for (std::size_t k = 0; k < kEdges; ++k) edges[k] = static_cast<double>(k + 1) / 256.0;
    b.bin_edges.assign(kFeatures, edges);
    b.is_categorical.assign(kFeatures, false);
    return b;
}

RowMatrix random_rows(Rng& rng, uint64_t width) {
    RowMatrix x;
    x.n_rows = kRows;
    x.width = width;
    x.values.resize(kRows * width);
    for (double& v : x.values) v = rng.next_f64() < 0.02 ? std::numeric_limits<double>::quiet_NaN() : rng.next_f64();
    return x;
}

void report(const char* layout, unsigned threads, double seconds) {
    std::printf("%-22s %8u %10.3f %14.0f\n", layout, threads, seconds, static_cast<double>(kRows) / seconds);
}

void run(const char* layout, const OrnavexModel& model, const RowMatrix& x, unsigned threads) {
    TrainingPool pool(threads);
    std::vector<double> out;
    const double s = best_seconds(kRepeats, [&] { out = predict_values(model, x, kFeatures, nullptr, pool.arena); });
    report(layout, threads, s);
    volatile double sink = out[kRows / 2];
    (void)sink;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : hardware_threads();
    Rng rng(2024);
    OrnavexModel plain;
    plain.binned = stored_edges();
    for (std::size_t t = 0; t < kTrees; ++t) plain.trees.push_back(random_complete_tree(rng, kDepth, kFeatures));
    OrnavexModel few = plain;
    few.trees.resize(kFewTrees);
    OrnavexModel few_with_mask = few;
    few_with_mask.trees[0].is_cat_split[0] = true;
    few_with_mask.trees[0].cat_left_masks[0] = {~uint64_t{0}, ~uint64_t{0}};  // codes 0 .. 127 go left
    OrnavexModel with_lookup = plain;
    CatLookup lookup;
    lookup.feature = 0;
    lookup.bin_values = {1.0};
    with_lookup.trees[0].cat_lookups[(std::size_t{1} << kDepth) - 1] = lookup;
    const RowMatrix x = random_rows(rng, kFeatures);
    const RowMatrix wider = random_rows(rng, kFeatures + 1);

    std::printf("predict, %llu rows x %llu features, %zu trees of depth %d\n", static_cast<unsigned long long>(kRows),
                static_cast<unsigned long long>(kFeatures), kTrees, kDepth);
    std::printf("%-22s %8s %10s %14s\n", "layout", "threads", "seconds", "rows/s");
    run("row-major codes", plain, x, threads);
    run("feature-major codes", with_lookup, x, threads);
    run("raw rows", plain, wider, threads);
    run("100 trees: raw walk", few, x, threads);
    run("100 trees: codes", few_with_mask, x, threads);
    if (threads > 1) {
        run("row-major codes", plain, x, 1);
        run("feature-major codes", with_lookup, x, 1);
        run("100 trees: raw walk", few, x, 1);
        run("100 trees: codes", few_with_mask, x, 1);
    }
    return 0;
}
