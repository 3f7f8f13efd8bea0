// The parallel path of a round with several trees: one task per tree on the training pool, each
// with its own generator stream, so a tree's choices never depend on scheduling. The loop then
// finishes the trees in tree order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/training/gradient_adjustments.h"
#include "model/training/sampling.h"
#include "model/training/tree_growth.h"
#include "model/training/tree_preparation.h"
#include "tree/grow/tree_build_params.h"
#include "tree/decision_tree.h"

namespace ornavex {

// What the loop fixes for a parallel round; the tasks only read it.
struct RoundBuildInputs {
    GrowthInputs growth;           // split vectors are the round's, after focus and criterion
    TreeSettings round_settings;   // the round's policy, depth, lambda and extra trees
    std::size_t n_features = 0;
    std::size_t round = 0;
    std::optional<uint64_t> main_effect;  // of tree 0
    std::span<const uint64_t> cyclic_order;
    std::size_t n_rows = 0;
    std::span<const uint32_t> pool;  // the rows the trees' samples are drawn from
    SplitFlags flags;
    bool keep_in_bag = false;  // ordered-boost tracking wants each tree's in-bag rows
};

struct RoundTreeResult {
    DecisionTree tree;        // leaves re-estimated, outputs times 1/k
    TreeSample sample;        // its rows, the split of them and its in-bag set
    std::vector<uint32_t> leaf_cache;  // filled by the depth-wise and leaf-wise growers
};

// The rows the tree's leaf values were estimated on: the honest estimation rows when there are
// any, else the structure rows.
std::span<const uint32_t> leaf_rows(const OrnavexModel& model, const TreeSample& sample);

// Settings of tree i: the main-effect tree (i = 0 with a main-effect feature), a `hetero_trees`
// variant by i mod 3 when k >= 3, else the round's.
TreeSettings round_tree_settings(const OrnavexModel& model, const RoundBuildInputs& in, std::size_t tree);

// Grows the k = seeds.size() trees of the round, tree i on row subset i (moved into its result)
// from the stream seeded by seeds[i]: its mask draws, then its row shuffle, then its grower seed.
// Results in tree order.
std::vector<RoundTreeResult> par_build_round_trees(const OrnavexModel& model, const RoundBuildInputs& in,
                                                   std::vector<RowList> subsets, std::span<const uint64_t> seeds);

}  // namespace ornavex
