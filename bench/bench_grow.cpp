// One depth-6 depth-wise tree on 1,000,000 rows x 50 features x 256 bins from fixed gradients.
// Prints one table: the whole growth, then the time of its three hot steps (node histograms,
// split finding, row partitioning), measured by replaying the grown tree's nodes in the
// grower's order with the same building blocks. The partitioning row is the one-pass swap
// partition, whose permutation nodes from 16384 rows compute on the pool.
//
//   bench_grow [threads]     (default: every hardware thread)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bench_common.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/grow_steps.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_drivers.h"

namespace {

using namespace ornavex;
using namespace ornavex::bench;
using Clock = std::chrono::steady_clock;

// Grows the same depth-6 tree five times on one synthetic matrix and, after each growth, walks the
// finished tree again to time its hot steps separately. main builds the inputs and passes the
// grown tree to replay, which keeps its own row buffer, a stack of open nodes and a histogram
// pool, and returns the summed seconds per step. main keeps the smallest value of each and prints
// it as a share of the whole growth. The replay has to search with the grower's settings, or its
// splits stop matching the tree.
constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kFeatures = 50;
constexpr uint16_t kBins = 256;
constexpr uint64_t kDepth = 6;
constexpr int kRepeats = 5;

struct Phases {
    double histograms = 0.0;
    double split_finding = 0.0;
    double partitioning = 0.0;
};

// A node waiting to be replayed. rows is its half-open slice of the shared row buffer; set stays
// empty for nodes at kDepth, which are never searched.
struct ReplayTask {
    std::optional<HistogramSet> set;
    RowRange rows;
    uint64_t depth;
    uint32_t node;
};

// Walks the grown tree's nodes in the grower's order and times each hot step.
Phases replay(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
              const TreeBuildParams& p, const DecisionTree& tree) {
    Phases out;
    std::vector<uint64_t> features(kFeatures);
    for (uint64_t f = 0; f < kFeatures; ++f) features[f] = f;
    // Partitioning reorders this buffer, so each replay takes its own copy and starts again from
    // the caller's row order.
    std::vector<uint32_t> rows(p.rows.begin(), p.rows.end());
    HistogramPool pool{{}, kFeatures, kBins};
    SplitParams search;
    search.lambda_reg = p.settings.lambda_reg;
    search.min_child_weight = p.settings.min_child_weight;
    std::vector<ReplayTask> stack;
    auto start = Clock::now();
    HistogramSet root = take_histogram_set(pool);
    build_node_histograms(b, g, h, rows, features, root);
    out.histograms += seconds_since(start);
    stack.push_back({std::move(root), {0, rows.size()}, 0, 0});
    while (!stack.empty()) {
        ReplayTask t = std::move(stack.back());
        stack.pop_back();
        // This test has to come before *t.set is read, because nodes at kDepth were pushed without
        // histograms.
        if (t.depth >= kDepth || t.rows.size() < 2) continue;
        const auto node_rows = rows_of(rows, t.rows);
        const GradHessSum sums = sum_node_gradients(g, h, node_rows);
        search.grad_sum = sums.grad;
        search.hess_sum = sums.hess;
        search.seed = p.seed + t.depth;
        start = Clock::now();
        const SplitCandidate found = find_best_split_from_histograms(b, *t.set, features, features, search,
                                                                     AuditInputs{g, h, node_rows}, {});
        out.split_finding += seconds_since(start);
        // The search above has also run for nodes the grower left as leaves, so its time is
        // already counted when they are dropped here.
        if (tree.split_features[t.node] == kLeafFeature) continue;
        const SplitCandidate split = candidate_of(tree, t.node);
        // Feature and bin must both match the grown node. After a mismatch the replay would time
        // other work than the grower did, so it stops with status 1.
        if (found.feature != split.feature || found.split_bin != split.split_bin) {
            std::fprintf(stderr, "replay diverged at node %u\n", t.node);
            std::exit(1);
        }
        start = Clock::now();
        // partition_rows returns how many rows went left, counted from the node's first row. For a
        // node at {400, 1000} with 250 rows going left, mid is 650 and the children are {400, 650}
        // and {650, 1000}.
        const std::size_t mid = t.rows.start + partition_rows(b, split, node_rows);
        out.partitioning += seconds_since(start);
        const RowRange left{t.rows.start, mid};
        const RowRange right{mid, t.rows.end};
        ChildHistograms sets;
        // Splitting a node at depth 5 makes children at depth 6, which need no histograms, so both
        // optionals stay empty.
        if (t.depth + 1 < kDepth) {
            start = Clock::now();
            sets = child_histograms(b, g, h, rows_of(rows, left), rows_of(rows, right), features, *t.set, pool);
            out.histograms += seconds_since(start);
        }
        // The right child is pushed first so that the left one is popped next, and a whole left
        // subtree is replayed before its right sibling.
        stack.push_back({std::move(sets.right), right, t.depth + 1, tree.right_children[t.node]});
        stack.push_back({std::move(sets.left), left, t.depth + 1, tree.left_children[t.node]});
        return_histogram_set(pool, std::move(*t.set));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : hardware_threads();
    const BinnedData b = random_byte_codes(kRows, kFeatures, kBins, true);
    std::vector<double> g, h;
    fixed_gradients(b, g, h);
    std::vector<uint32_t> rows(kRows);
    for (uint32_t r = 0; r < kRows; ++r) rows[r] = r;
    const std::vector<uint8_t> mask(kFeatures, 1);
    TreeBuildParams p;
    p.gradients = g;
    p.hessians = h;
    p.settings.lambda_reg = 1.0;
    p.settings.min_child_weight = 1.0;
    p.rows = rows;
    p.settings.max_depth = kDepth;
    p.feature_mask = mask;
    p.seed = 3;

    TrainingPool pool(threads);
    double total = 1e300;
    Phases best{1e300, 1e300, 1e300};
    std::size_t nodes = 0;
    pool.run([&] {
        for (int i = 0; i < kRepeats; ++i) {
            const auto start = Clock::now();
            const DecisionTree tree = grow_depthwise(b, p);
            total = std::min(total, seconds_since(start));
            nodes = tree.split_features.size();
            const Phases ph = replay(b, g, h, p, tree);
            best.histograms = std::min(best.histograms, ph.histograms);
            best.split_finding = std::min(best.split_finding, ph.split_finding);
            best.partitioning = std::min(best.partitioning, ph.partitioning);
        }
    });
    const double parts = best.histograms + best.split_finding + best.partitioning;
    std::printf("depth-%lu tree, %lu rows x %lu features x %u bins, %u threads, %zu nodes (best of %d)\n", kDepth,
                kRows, kFeatures, kBins, threads, nodes, kRepeats);
    std::printf("%-22s %10s %8s\n", "step", "ms", "share");
    std::printf("%-22s %10.2f %7.1f%%\n", "whole tree", total * 1e3, 100.0);
    std::printf("%-22s %10.2f %7.1f%%\n", "histograms", best.histograms * 1e3, 100.0 * best.histograms / total);
    std::printf("%-22s %10.2f %7.1f%%\n", "split finding", best.split_finding * 1e3,
                100.0 * best.split_finding / total);
    std::printf("%-22s %10.2f %7.1f%%\n", "partitioning", best.partitioning * 1e3, 100.0 * best.partitioning / total);
    // The total and the parts are separate minima that may come from different repeats, so their
    // difference can fall below zero and is clamped. A total of 100 ms with 80 ms in parts leaves
    // 20 ms, or 20.0%.
    std::printf("%-22s %10.2f %7.1f%%\n", "rest", std::max(0.0, total - parts) * 1e3,
                100.0 * std::max(0.0, total - parts) / total);
    return 0;
}
