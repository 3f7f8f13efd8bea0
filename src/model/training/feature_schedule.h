// Which features the trees of a round may split on beyond column sampling: main-effect rounds,
// cyclic features (a fixed rotation, or by current gain with revisits and partners), and, for
// rounds diversified by negative correlation, the adaptive feature mask and root anchor. Also
// how many trees such a round grows. Every gain is feature_gain_score with `split_pessimism`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "helpers/rng.h"
#include "model/model.h"
#include "model/training/column_masks.h"
#include "tree/binned_data.h"

namespace ornavex {

// The gradients the gains of a round or tree are taken on, and the round's lambda.
struct GainInputs {
    const BinnedData& binned;
    std::span<const double> gradients;
    std::span<const double> hessians;
    double lambda = 0.0;
};

// feature_gain_score of features 0 .. n - 1 in order.
std::vector<double> feature_gains(const OrnavexModel& model, const GainInputs& in, std::size_t n);

// The trees of a round under negative-correlation learning (k0 >= 2, `ncl_lambda` > 0, at least
// two columns): from the effective number e = S1^2 / S2 of the positive finite column scores,
// min(k0, floor(sqrt(e / 2))), at least 1. k0 otherwise.
std::size_t negative_correlation_tree_count(const OrnavexModel& model, const GainInputs& split, std::size_t k0);

// With `cyclic_features` and `adaptive_cyclic_order`, outside negative-correlation rounds: the
// n features by gain, highest first, ties by index. Empty otherwise.
std::vector<uint64_t> cyclic_feature_order(const OrnavexModel& model, const GainInputs& round, std::size_t n,
                                           bool negative_correlation);

// In rounds r with (r + 1) a multiple of `main_effect_interval` (without `cyclic_features`): the
// dominant feature of the split gradients with threshold `gamma`, the self-score column left
// out; none when no feature dominates or in other rounds.
std::optional<uint64_t> main_effect_feature(const OrnavexModel& model, const GainInputs& split, std::size_t round,
                                            std::optional<uint64_t> self_score_column);

// Cyclic feature of tree t of a round whose order is given: entry t of the order, else the
// rotation (k x r + t) mod n. n must be positive.
uint64_t rotating_cyclic_feature(std::span<const uint64_t> order, std::size_t n_trees, std::size_t round,
                                 std::size_t tree, std::size_t n);

// Per-round state of the sequential path: what the round's earlier trees took.
struct FeatureRoundState {
    std::vector<uint64_t> queue;        // adaptive cyclic features not yet taken, in index order
    std::vector<uint64_t> pick_counts;  // with revisits: trees per feature so far
    double reference_gain = 0.0;        // the round's best gain before its first tree, for the stop test
    std::optional<uint64_t> last_pick;
    std::vector<uint64_t> mask_counts;    // adaptive feature mask
    std::vector<uint64_t> anchor_counts;  // adaptive root anchor
};

// What a round fixes for all its trees.
struct FeatureRound {
    std::size_t n_features = 0;
    std::size_t round = 0;
    std::size_t n_trees = 1;
    bool negative_correlation = false;
    std::optional<uint64_t> main_effect;  // of the round's first tree
};

FeatureRoundState start_feature_round(const OrnavexModel& model, const GainInputs& round, const FeatureRound& fr);

// The features of one tree.
struct TreeFeatures {
    FeatureMask mask;
    std::optional<uint64_t> forced_root;
    bool main_effect = false;
};

// Tree t of a sequential round, gains on the buffers as they now stand; draws from `rng` only
// for the plain `feature_view_mask`. None when the revisit test ends the round's trees.
std::optional<TreeFeatures> schedule_tree_features(const OrnavexModel& model, FeatureRoundState& state,
                                                   const GainInputs& now, const FeatureRound& fr, Rng& rng,
                                                   std::size_t tree);

}  // namespace ornavex
