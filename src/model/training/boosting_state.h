// The per-fit state of the single-output boosting loop and the values of one round. None of it
// is stored in the model; row-aligned buffers are allocated once at set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "helpers/rng.h"
#include "model/dataset.h"
#include "model/training/gradient_adjustments.h"
#include "model/training/loo_track.h"
#include "model/internals/leaf_refit.h"
#include "model/refine/pass_loss.h"
#include "model/training/dart.h"
#include "model/training/feature_schedule.h"
#include "model/training/orthogonalisation.h"
#include "model/training/ordered_boost.h"
#include "model/training/phase_schedule.h"
#include "model/training/sibling_block.h"
#include "tree/binned_data.h"

namespace ornavex {

// Fold-ordered boosting: one margin track per fold, each fitted on the rows outside its fold.
struct FoldTracks {
    std::vector<uint8_t> fold_of_row{};
    std::size_t n_folds = 0;
    std::vector<double> tracks{};         // fold-major: track k of row i at k * n_rows + i
    std::vector<double> round_margins{};  // each row's entry in its own fold's track
    std::vector<double> gradients{};      // at every track's margins, laid out like the tracks
    std::vector<double> hessians{};
};

struct BoostingFit {
    BinnedData& binned;
    std::span<const double> y;
    std::size_t n_rows = 0;
    const EvalSet* eval = nullptr;  // null unless there are evaluation rows
    std::optional<std::span<const double>> weights{};
    Rng rng;  // the loop's stream, seeded from `seed`

    // The served margins: every stored tree's full output, as prediction adds it.
    std::vector<double> margins{};
    // The margins the fit started from, kept only for the after-round passes that refit trees
    // or fit category offsets.
    std::vector<double> start_margins{};
    std::vector<double> eval_margins{};
    // The evaluation margins the fit started from, kept only for the after-round checks that
    // score the whole ensemble on the evaluation rows.
    std::vector<double> eval_start_margins{};
    std::vector<double> gradients{};
    std::vector<double> hessians{};
    std::vector<uint32_t> all_rows{};     // 0 .. n_rows - 1
    std::vector<uint32_t> sample_pool{};  // the rows of positive sample weight (weighted_rows)
    std::vector<int8_t> monotone{};
    std::size_t n_features = 0;  // columns of `binned`, the self-score column included
    std::size_t trees_per_round = 1;  // k0, planned at set-up
    // Per stored tree, the share of its round its values carry (1 / the trees of its round): the
    // after-round passes correct a tree by that share of a step.
    std::vector<double> round_shares{};
    uint64_t bin_budget = 0;
    std::optional<uint64_t> self_score_column{};
    double count_shrink = 0.0;
    // Present in the leave-one-out margin mode: the round's gradients are taken at its track.
    std::optional<LeaveOneOutTrack> loo{};
    std::optional<CatTupleSettings> cat_tuples{};
    std::optional<FoldTracks> folds{};
    // The pair loss of a "rank" fit with rows of both classes and without DART, which judges
    // every new tree's step at the served margins.
    std::optional<FitLoss> pair_loss{};
    // Set when that judge refused a tree that every later round would grow again: the rounds end.
    bool nothing_left_to_learn = false;
    GradientHistory history{};
    std::vector<PhaseEntry> phases{};
    OrthoWindow ortho_window{};  // the trees the previous round added
    std::vector<std::vector<uint32_t>> round_fitted_rows{};  // of this round's trees, for the next window
    DartRecord dart{};
    std::optional<OrderedBoost> ordered{};
    std::optional<SiblingBlock> sibling{};  // present in rounds the correction is armed for
    // The values the empirical-Bayes shrink weighs each new tree against.
    EbRecord eb_record{};
    // The trees of the best round as they were evaluated, kept once a periodic refit rewrites
    // them after that round, so that early stopping keeps the model it judged.
    std::optional<std::vector<DecisionTree>> best_round_trees{};
    // The tree weights of the best round as they were evaluated: later DART rounds rescale them.
    std::vector<double> best_round_weights{};
    // Leaf of every training row in the newest tree, filled by the depth-wise and leaf-wise growers and
    // emptied before every growth; kNoCachedLeaf for rows outside the tree.
    std::vector<uint32_t> leaf_cache{};
    // Per node of the plain tree being finished, the logistic sums over every training row at the
    // fit's margins, sum(w (p - y)) and sum(w p (1 - p)), where a constrained "binary" move bound
    // took them; empty otherwise. The bound and the check that the tree's step lowers the loss
    // read the same sums.
    std::vector<double> leaf_excess{};
    std::vector<double> leaf_hessians{};
};

// The gradients and hessians stored leaf values are fitted to: at the served margins in the
// leave-one-out margin mode, else the round's own.
inline std::span<const double> value_gradients(const BoostingFit& fit) {
    return fit.loo ? std::span<const double>(fit.loo->value_gradients) : std::span<const double>(fit.gradients);
}
inline std::span<const double> value_hessians(const BoostingFit& fit) {
    return fit.loo ? std::span<const double>(fit.loo->value_hessians) : std::span<const double>(fit.hessians);
}

struct RoundValues {
    std::size_t round = 0;
    std::size_t n_rounds = 0;
    uint64_t depth = 0;
    double lambda = 0.0;
    SplitFlags flags{};
    std::size_t n_trees = 1;             // k, the trees of the round
    double tree_weight = 1.0;            // of each new tree: below 1 after DART drops
    double step_multiplier = 1.0;        // ordered boosting's, fixed at the round's start
    bool goss = false;                   // the round's single tree is drawn by GOSS
    std::vector<std::vector<uint32_t>> subsets{};  // with k >= 2: tree t's rows are subset t
    bool negative_correlation = false;   // k >= 2 with `ncl_lambda` > 0: blend gradients between trees
    FeatureRound features{};             // what the feature schedule fixed for the round
    std::vector<uint64_t> cyclic_order{};  // adaptive cyclic order of the parallel build
};

}  // namespace ornavex
