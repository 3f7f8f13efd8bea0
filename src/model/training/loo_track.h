// The leave-one-out margin track a fit keeps beside the margins prediction serves. Trees are
// grown on the track's gradients, so a row's own label never moves the margin its gradient is
// taken at; the stored leaf values are Newton steps at the served margins, so the stored model
// corrects its own errors; and the track moves by leave-one-out values of its own gradients, so
// it is itself a model that corrects its own errors. Moving one set of margins by
// leave-one-out values while prediction adds the full ones lets the two drift apart, and later
// trees then correct errors the served model does not have.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

struct LeaveOneOutTrack {
    std::vector<double> margins{};          // the track, one entry per training row
    std::vector<double> value_gradients{};  // at the served margins: what stored leaf values fit
    std::vector<double> value_hessians{};
};

// A track starting at the served margins, with value buffers of the same length.
LeaveOneOutTrack start_leave_one_out_track(std::span<const double> served_margins);

// The single-output value gradients and hessians at the served margins, times the sample
// weights as the round's are.
void compute_value_gradients(const OrnavexModel& model, std::span<const double> labels,
                             std::span<const double> served_margins,
                             std::optional<std::span<const double>> weights, LeaveOneOutTrack& track);

// How the track moves the rows a tree's leaves were fitted on. By default by their leave-one-out
// values. Where the served tree's values are other than the Newton steps those values come from
// (a tree that splits on a signed feature, clipped into order and bounded), the track would
// move where the served margins do not, and the trees, grown on its gradients, would stop
// answering to errors the served model still has; so there (`served`) each such row moves by
// what the served tree gives it less its own share of its leaf's step (own_row_share within
// the limit), the track staying the served model without the row's own label. Whatever a row
// takes is kept within the bounds the stored values keep (node_output_bound of its leaf).
struct TrackFollow {
    bool served = false;
    OutputBounds bounds{};
};

// The bounds a new tree's stored outputs keep: max_delta_step times `factor` (the share a class
// tree takes after its clamp; 1 elsewhere), and newton_decrement_cap with lambda_reg.
OutputBounds stored_output_bounds(const OrnavexModel& model, double factor);

// track[r] += scale x (what row r takes from the tree): an in-bag row of a leaf the
// leave-one-out value reaches takes that value (leave_one_out_value with `scaling`, of
// `gradients` and `hessians`, the track's own), its lookup's offset from the leaf value, and the
// leaf's linear terms less their hessian-weighted mean over the leaf's in-bag rows, so that the
// terms shape the leaf without moving its level; with `follow.served` it takes the tree's output
// less its own share of the leaf's step instead; every other row takes the tree's full output.
// What a row takes, terms included, is kept within its leaf's bound, as a stored leaf's output is.
// Rows' leaves come from `leaf_cache` as in training_row_leaves.
void move_leave_one_out_track(const DecisionTree& tree, const BinnedData& binned, std::span<double> track,
                              std::span<const double> gradients, std::span<const double> hessians, double scale,
                              LooScaling scaling, std::span<const uint32_t> in_bag_rows,
                              std::span<const uint32_t> leaf_cache = {}, TrackFollow follow = {});

}  // namespace ornavex
