// The other growth policies on 1,000,000 rows x 50 features x 256 bins from fixed gradients:
// a 255-leaf leaf-wise tree and a depth-8 oblivious tree. Prints one table per tree: the whole
// growth, then its hot steps, measured by replaying the grown tree with the same building
// blocks (leaf-wise: node histograms, split finding, row partitioning in split order;
// oblivious: the level searches, then partitioning and node sums).
//
//   bench_grow_policies [threads]     (default: every hardware thread)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "bench_common.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/grow/oblivious_grower.h"
#include "tree/grow/oblivious_level_search.h"

namespace {

using namespace ornavex;
using namespace ornavex::bench;
using Clock = std::chrono::steady_clock;

// Times a leaf-wise and an oblivious growth on the same synthetic matrix, then splits each time
// into steps by redoing the finished tree's work. Both replays take their splits from the grown
// tree and run the searches only for their cost, discarding the results. Each partitions a private
// copy of the row ids, so a node is always a contiguous slice of that buffer and parents must be
// handled before their children. main keeps the smallest time per step over three repeats and
// print_table turns them into shares of the whole growth.
constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kFeatures = 50;
constexpr uint16_t kBins = 256;
constexpr uint64_t kLeaves = 255;
constexpr uint64_t kObliviousDepth = 8;
constexpr int kRepeats = 3;

// Seconds per step, where the replay that fills the struct decides what each field counts. The
// oblivious replay leaves c at zero.
struct Steps {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
};

// The leaf-wise tree's splits in the order the grower made them (children are appended at
// each split), each with child histograms and the children's split searches.
Steps replay_leafwise(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                      const TreeBuildParams& p, const DecisionTree& tree) {
    Steps out;  // a: histograms, b: split finding, c: partitioning
    std::vector<uint64_t> features(kFeatures);
    for (uint64_t f = 0; f < kFeatures; ++f) features[f] = f;
    std::vector<uint32_t> rows(p.rows.begin(), p.rows.end());
    HistogramPool pool{{}, kFeatures, kBins};
    SplitParams search = tree_split_params(p.settings, {});
    // Nodes that have been searched but not yet split, keyed by tree index, with their row slice
    // and histograms.
    std::map<uint32_t, std::pair<RowRange, HistogramSet>> open;
    // Times one node's search. The node must already be in open, since open[node] would otherwise
    // insert an empty entry. The gradient sums are taken before the clock starts and are not part
    // of the result.
    const auto find = [&](uint32_t node) {
        const auto node_rows = rows_of(rows, open[node].first);
        const GradHessSum sums = sum_node_gradients(g, h, node_rows);
        search.grad_sum = sums.grad;
        search.hess_sum = sums.hess;
        const auto start = Clock::now();
        find_best_split_from_histograms(b, open[node].second, features, features, search, AuditInputs{g, h, node_rows},
                                        {});
        out.b += seconds_since(start);
    };
    auto start = Clock::now();
    HistogramSet root = take_histogram_set(pool);
    build_node_histograms(b, g, h, rows, features, root);
    out.a += seconds_since(start);
    open[0] = {RowRange{0, rows.size()}, std::move(root)};
    find(0);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < tree.split_features.size(); ++i) {
        if (tree.split_features[i] != kLeafFeature) order.push_back(i);
    }
    // Node indices alone do not give the split order. If the root makes 1 and 2, and node 2 is
    // split before node 1, node 2 gets children 3 and 4 and node 1 gets 5 and 6; sorting by left
    // child (1, 3, 5) yields 0, 2, 1. A child's own children always have higher indices than its
    // parent's, so a parent comes first and has put the node into open by the time it is reached.
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return tree.left_children[x] < tree.left_children[y]; });
    for (const uint32_t node : order) {
        // The entry is moved out before it is erased, so the parent's histograms live on in set
        // until child_histograms has read them and they go back to the pool.
        auto [range, set] = std::move(open[node]);
        open.erase(node);
        start = Clock::now();
        const std::size_t mid = range.start + partition_rows(b, candidate_of(tree, node), rows_of(rows, range));
        out.c += seconds_since(start);
        const RowRange left{range.start, mid};
        const RowRange right{mid, range.end};
        start = Clock::now();
        ChildHistograms sets = child_histograms(b, g, h, rows_of(rows, left), rows_of(rows, right), features, set, pool);
        return_histogram_set(pool, std::move(set));
        out.a += seconds_since(start);
        // Elements of an initializer list are const, so the tuples carry pointers to the
        // optionals; that lets the histogram sets be moved into open instead of copied.
        for (const auto& [child, child_range, child_set] :
             {std::tuple{tree.left_children[node], left, &sets.left}, std::tuple{tree.right_children[node], right, &sets.right}}) {
            if (!child_set->has_value()) continue;
            open[child] = {child_range, std::move(**child_set)};
            // Both children are searched, including those that stay leaves in the finished tree,
            // because order filters only the nodes to split.
            find(child);
        }
    }
    return out;
}

// The oblivious tree's level searches on its own row buffer, level by level.
Steps replay_oblivious(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                       const TreeBuildParams& p, const DecisionTree& tree) {
    Steps out;  // a: level search, b: partitioning and node sums
    std::vector<uint64_t> features(kFeatures);
    for (uint64_t f = 0; f < kFeatures; ++f) features[f] = f;
    std::vector<uint32_t> rows(p.rows.begin(), p.rows.end());
    std::vector<RowRange> ranges{{0, rows.size()}};
    uint32_t first = 0;
    // Nodes of one level share a single split, so the leftmost node stands for its level and the
    // walk down the left children ends at the first leaf. ranges holds one slice per node of the
    // level: 1, 2, 4 and so on, up to 128 at the last search of a depth-8 tree.
    for (uint64_t level = 0; tree.split_features[first] != kLeafFeature; ++level) {
        auto start = Clock::now();
        std::vector<PartSums> sums;
        for (const RowRange& r : ranges) {
            const GradHessSum s = sum_node_gradients(g, h, rows_of(rows, r));
            // The last value is the node's row count, passed as a double.
            sums.push_back(PartSums{s.grad, s.hess, 0.0, static_cast<double>(r.size())});
        }
        out.b += seconds_since(start);
        // min_child_weight repeats the 1.0 that main puts into the settings, while lambda_reg is
        // read from them; the two places have to change together.
        const LevelScanContext c{.binned = &b, .ranges = ranges, .rows = rows, .hessians = h, .node_sums = sums,
                                 .lambda_reg = p.settings.lambda_reg, .min_child_weight = 1.0, .level = level};
        start = Clock::now();
        best_level_split(c, features, g, true);
        out.a += seconds_since(start);
        const SplitCandidate split = candidate_of(tree, first);
        start = Clock::now();
        // Each slice is replaced by its left and right part in place, which keeps the slices
        // contiguous and in buffer order. With 10 rows, a first split after 6 gives {0, 6} and {6,
        // 10}; if 4 and 1 rows then go left, the next level is {0, 4}, {4, 6}, {6, 7}, {7, 10}.
        std::vector<RowRange> next;
        for (const RowRange& r : ranges) {
            const std::size_t mid = r.start + partition_rows(b, split, rows_of(rows, r));
            next.push_back({r.start, mid});
            next.push_back({mid, r.end});
        }
        out.b += seconds_since(start);
        ranges = std::move(next);
        first = tree.left_children[first];
    }
    return out;
}

// Prints one growth as a table. Every share is relative to total, and what the listed steps do not
// cover becomes the rest row, held at zero if the separately minimised steps add up to more than
// the total.
void print_table(const char* title, double total, std::size_t nodes, unsigned threads,
                 std::initializer_list<std::pair<const char*, double>> steps) {
    std::printf("%s, %lu rows x %lu features x %u bins, %u threads, %zu nodes (best of %d)\n", title, kRows, kFeatures,
                kBins, threads, nodes, kRepeats);
    std::printf("%-22s %10s %8s\n", "step", "ms", "share");
    std::printf("%-22s %10.2f %7.1f%%\n", "whole tree", total * 1e3, 100.0);
    double parts = 0.0;
    for (const auto& [name, seconds] : steps) {
        std::printf("%-22s %10.2f %7.1f%%\n", name, seconds * 1e3, 100.0 * seconds / total);
        parts += seconds;
    }
    std::printf("%-22s %10.2f %7.1f%%\n\n", "rest", std::max(0.0, total - parts) * 1e3,
                100.0 * std::max(0.0, total - parts) / total);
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
    p.feature_mask = mask;
    p.seed = 3;

    TrainingPool pool(threads);
    pool.run([&] {
        // Each policy changes its own copy of p, so the leaf-wise limits do not reach the
        // oblivious run.
        TreeBuildParams leafwise = p;
        leafwise.settings.policy = GrowthPolicy::Leafwise;
        // A balanced tree with 255 leaves needs 8 levels, so a limit of 64 leaves max_leaves as
        // the main bound on growth.
        leafwise.settings.max_depth = 64;
        leafwise.settings.max_leaves = kLeaves;
        double total = 1e300;
        Steps best{1e300, 1e300, 1e300};
        std::size_t nodes = 0;
        for (int i = 0; i < kRepeats; ++i) {
            const auto start = Clock::now();
            const DecisionTree tree = grow_leafwise(b, leafwise, nullptr);
            total = std::min(total, seconds_since(start));
            nodes = tree.split_features.size();
            const Steps s = replay_leafwise(b, g, h, leafwise, tree);
            best = {std::min(best.a, s.a), std::min(best.b, s.b), std::min(best.c, s.c)};
        }
        // The title spells out the leaf count, so it has to follow kLeaves; the same goes for the
        // oblivious title and kObliviousDepth.
        print_table("255-leaf leaf-wise tree", total, nodes, threads,
                    {{"histograms", best.a}, {"split finding", best.b}, {"partitioning", best.c}});

        TreeBuildParams oblivious = p;
        oblivious.settings.policy = GrowthPolicy::Oblivious;
        oblivious.settings.max_depth = kObliviousDepth;
        // total and best still hold the leaf-wise minima here and would win against slower
        // oblivious runs if they were not reset.
        total = 1e300;
        best = {1e300, 1e300, 1e300};
        for (int i = 0; i < kRepeats; ++i) {
            const auto start = Clock::now();
            const DecisionTree tree = grow_oblivious(b, oblivious);
            total = std::min(total, seconds_since(start));
            nodes = tree.split_features.size();
            const Steps s = replay_oblivious(b, g, h, oblivious, tree);
            best = {std::min(best.a, s.a), std::min(best.b, s.b), 0.0};
        }
        print_table("depth-8 oblivious tree", total, nodes, threads,
                    {{"level search", best.a}, {"partition and sums", best.b}});
    });
    return 0;
}
