// What a tree of the sequential path is grown on: its settings, its row sample, its feature
// mask, the split of its rows into structure and audit rows, the vectors its split search reads
// and its seed, drawn from the loop's stream in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "model/training/boosting_state.h"
#include "model/training/column_masks.h"
#include "model/training/feature_schedule.h"
#include "model/training/gradient_adjustments.h"
#include "model/model.h"
#include "model/training/sampling.h"
#include "tree/grow/tree_build_params.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

struct TreeSample {
    TreeSettings settings;
    RowList sample;      // the rows drawn for the tree, before any split
    RowList rows;        // the structure rows the grower uses
    RowList estimation;  // honest estimation rows or audit rows; may be empty
    RowList calibration;  // rows held out to judge expert leaves; may be empty
    bool split_audit = false;
    std::vector<uint64_t> in_bag;  // bit per training row: ordered boosting or honest out-of-bag
    bool honest_out_of_bag = false;
    bool keeps_in_sample = false;  // `tree_in_sample` takes in_bag (possibly empty) whatever the case
    uint8_t debias_mode = 0;
    FeatureMask mask;
    std::optional<uint64_t> forced_root;
    SplitFlags flags;  // the round's, with the criterion transform only under a depth-wise policy
    SplitTargets split;
    uint64_t seed = 0;
};

// Whether the tree's lookup leaves are fitted after growth, on the round's gradients, instead of
// challenging splits during it: when its split search sees transformed targets, whose lookup
// gains say nothing of the loss, or rows the Adam scaling reweighted, whose lookup gains stay
// high where the loss's own have vanished, so that tables which no longer move any row would
// keep winning over every split (honest trees and expert leaves fit theirs afterwards anyway).
bool lookups_after_growth(const OrnavexModel& model, SplitFlags flags);

// The held-out share of a tree's rows and its debias mode. Explicit with
// `split_audit_fraction` > 0 and a `complement_debias_mode`; otherwise chosen from how much
// categorical detail the data carries, for depth-wise trees without extra trees or `honest` of
// at least 256 rows.
struct AuditPlan {
    double fraction = 0.0;
    uint8_t debias_mode = 0;
};

AuditPlan split_audit_plan(const OrnavexModel& model, const TreeSettings& settings, const BinnedData& binned,
                           std::size_t n_sample);

// What a new tree's values carry before the step limit and the shrinks: its round share, the
// learning-rate decay and ordered boosting's step (as shape_outputs and the growth apply them).
double new_tree_scale(const OrnavexModel& model, const RoundValues& values);

// How a constrained tree's monotone clip after the clamp cuts a signed split whose subtrees
// overlap against its sign. Under max_delta_step a search on the round's gradients leaves uncut
// the splits a child of which lies beyond the step limit, and the clamp sets such subtrees' far
// leaves at the limit: a leaf of rows already near their labels then overlaps its far
// neighbours, and a cut between them would carry its rows past their labels along the sign,
// which no later tree, moving with the sign as each must, could take back. Cut nearest 0, the
// clip only holds leaves back. So it is after a search on rows the Adam factors reweighted: the
// factors keep each row's gradient sign and change as rows close their gaps. A search on
// transformed targets (split_criterion, residual focus) keeps the midpoint cut: those targets
// may give every tree one structure, and a cut at 0 would hold the same leaves back in every
// tree.
OverlapCut overlap_cut(const OrnavexModel& model, SplitFlags flags);

// The settings of a tree of the round: the model's, with the round's depth limit and lambda, and
// with a monotone sign and max_delta_step the step limit over the tree's scale. The one place the growers' settings are read from the model.
TreeSettings tree_settings(const OrnavexModel& model, const RoundValues& values);

// A main-effect tree: depth-wise, depth max(1, min(main_effect_depth, round depth)), no extra
// trees; with `switches_off` also without oblique and categorical-pair splits.
TreeSettings main_effect_settings(TreeSettings round, uint64_t main_effect_depth, bool switches_off);

// The round's flags with the criterion transform kept only for a depth-wise tree: a
// main-effect tree of a round that is not depth-wise grows on the round's plain vectors.
SplitFlags tree_split_flags(SplitFlags round, GrowthPolicy policy);

// Which tree of which round a calibration split is hashed from.
struct CalibrationKey {
    std::size_t round = 0;
    std::size_t tree = 0;
};

// Splits `sample.sample` into structure rows and honest estimation, audit or (given a key)
// expert calibration rows (shuffles from `rng`), or takes all of them as structure rows; sets
// the debias mode, and for honest out-of-bag trees the in-bag set (of the n_rows rows) and the
// rows of `pool`, the rows the sample was drawn from, outside it as estimation rows.
void split_tree_rows(const OrnavexModel& model, const BinnedData& binned, TreeSample& sample, Rng& rng,
                     std::span<const uint32_t> pool, std::size_t n_rows,
                     std::optional<CalibrationKey> calibration = std::nullopt);

// Tree t of round `values.round`: settings filled, self-score column refreshed, rows drawn
// (GOSS, the round's subset t, or a plain sample), features chosen, rows split for honesty or
// the audit, bagging weights applied to the buffers, split targets built, seed drawn. None when
// the feature schedule ends the round's trees.
std::optional<TreeSample> prepare_tree(const OrnavexModel& model, BoostingFit& fit, const RoundValues& values,
                                       FeatureRoundState& features, std::size_t tree);

}  // namespace ornavex
