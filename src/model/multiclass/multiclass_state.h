// The per-fit state of the multiclass boosting loop, shared by the loop and its round paths.
// Margins and probabilities are row-major (the K classes of a row adjacent: entry i * K + k);
// none of it is stored in the model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "helpers/rng.h"
#include "model/dataset.h"
#include "model/internals/leaf_refit.h"
#include "model/model.h"
#include "model/multiclass/class_margins.h"
#include "tree/binned_data.h"

namespace ornavex {

// Fold-ordered boosting: one copy of the margins per fold, each fitted on the rows of the other
// folds.
struct ClassFolds {
    std::vector<uint8_t> fold_of_row{};
    std::size_t n_folds = 0;
    std::vector<double> copies{};         // copy f of row i, class k at (f * n_rows + i) * K + k
    std::vector<double> probabilities{};  // of every copy at the top of the round, laid out like the copies
    // Of the class being grown at every copy: copy f of row i at f * n_rows + i, left unset on
    // the copy's own fold, which its leaf values never read.
    std::vector<double> gradients{};
    std::vector<double> hessians{};
};

// Ordered multi-output boosting: one copy of the margins per bucket of rows, each moved only by
// trees grown without the bucket's rows, whose structure and leaf values are fitted at that copy.
struct OrderedBuckets {
    std::size_t n_buckets = 0;                       // B
    std::vector<uint32_t> bucket_of_row{};
    std::vector<std::vector<uint32_t>> training_rows{};  // per bucket: the rows of every other bucket
    std::vector<double> copies{};  // copy b of row i, class k at (b * n_rows + i) * K + k
    std::vector<double> probabilities{};  // of every copy at the top of the round, laid out like the copies
};

// The margins of the model prediction serves, kept beside the loop's own margins F when F moves
// by leave-one-out values: a row's own label never moves the margins its gradient is taken at,
// yet the stored leaf values are Newton steps at the served margins, so that every tree corrects
// the served model's errors rather than those of F.
struct ServedMargins {
    std::vector<double> margins{};        // S, row-major like F: the sum of the stored trees' outputs
    std::vector<double> probabilities{};  // at the top of the round
    std::vector<double> gradients{};      // g of the class whose trees are fitted, at S
    std::vector<double> hessians{};
    std::vector<double> class_gradients{};  // of vector-leaf rounds, class-major like G
    std::vector<double> class_hessians{};
};

struct MulticlassFit {
    BinnedData& binned;
    std::size_t n_rows = 0;
    std::size_t n_classes = 0;  // K
    std::size_t n_features = 0;
    const EvalSet* eval = nullptr;  // null unless there are evaluation rows
    Rng rng;                        // the round generator, seeded from `seed`
    bool fold_ordered_debug = false;

    std::vector<uint32_t> labels{};  // class index per training row, below K
    std::vector<double> row_weights{};  // each row's usable sample weight; empty without sample weights
    std::vector<double> margins{};       // F
    std::vector<double> eval_margins{};  // E
    std::vector<double> probabilities{};  // P, recomputed at the top of every round
    std::vector<double> round_margins{};  // the margins P is computed from under fold-ordered boosting
    std::vector<double> gradients{};      // g of the class whose trees are grown
    std::vector<double> hessians{};       // h
    std::vector<double> class_gradients{};  // G of vector-leaf rounds: class k of row i at k * n_rows + i
    std::vector<double> class_hessians{};   // H, the same layout
    std::vector<uint32_t> sample_pool{};  // the rows of positive sample weight (weighted_rows)
    std::vector<int8_t> monotone{};
    std::size_t trees_per_round = 1;     // T
    double trees_per_round_factor = 1.0;  // 1 / T when T > 1
    double count_shrink = 0.0;            // x
    std::optional<CatTupleSettings> cat_tuples{};
    std::optional<ClassFolds> folds{};
    std::optional<OrderedBuckets> buckets{};
    std::optional<ServedMargins> served{};
    // The starting margins, kept where a periodic refit rebuilds the stored trees' margins: F
    // moves by leave-one-out values under fold copies, which keep no served margins.
    std::vector<double> start_margins{};
    // The stored trees' training margins, where neither F nor the served margins are them (fold
    // copies, coupled vector leaves): the class step check judges the served model on them.
    std::vector<double> stored_margins{};
    // Per training row, the log of the summed exponentials of the served margins, kept through a
    // round while its class steps are judged on them.
    std::vector<double> served_log_sums{};
    // The trees of the best round as they were evaluated, kept once a periodic refit rewrites
    // them after that round, so that early stopping keeps the model it judged.
    std::optional<std::vector<DecisionTree>> best_round_trees{};
    // The values the empirical-Bayes shrink weighs each new tree against.
    EbRecord eb_record{};
};

// How F moves: within max_delta_step at F's `factor` (it clamps a class tree's values before its
// share) and each leaf's newton_decrement_cap bound, as the stored values are; and under a
// monotone sign where served margins are kept, for a tree that splits on a signed feature, as the
// served tree `stored` does at the learning rate (less each row's own share of its leaf's step). Moved by leave-one-out steps the limit, the
// clip and the bounds never held, F would run ahead of the margins the model serves, and the
// trees, grown on its gradients, would stop answering to errors the served model still has.
ServedFollow served_follow(const OrnavexModel& model, const MulticlassFit& fit, const DecisionTree& stored,
                           double factor);

// What row i contributes to class k's gradient: its target [y = k], smoothed to
// (1 - ls) t + ls / K with `label_smooth` ls > 0, and its weight, `class_weights`[y] when that
// list has K entries (else 1), times the row's sample weight when there are any.
struct ClassTarget {
    double target = 0.0;
    double weight = 1.0;
};
ClassTarget class_target(const OrnavexModel& model, const MulticlassFit& fit, std::size_t i, std::size_t k);

// A row's class gradient and hessian at probability p of the class: (p - target) * weight and
// (1 - p) * weight * p, the hessian at least 1e-16.
struct ClassGradient {
    double g = 0.0;
    double h = 0.0;
};
inline ClassGradient class_gradient(const ClassTarget& c, double p) {
    return {(p - c.target) * c.weight, std::max((1.0 - p) * c.weight * p, 1e-16)};
}

}  // namespace ornavex
