#include "model/setting_conflicts.h"

#include <string_view>
#include <utility>

#include "helpers/format.h"
#include "model/internals/leaf_refit.h"
#include "model/setting_choices.h"

namespace ornavex {

namespace {

struct Conflicts {
    std::vector<std::string> lines;
    void add(std::string_view setting, std::string_view other, std::string_view why) {
        lines.push_back(format_text("{} is switched off by {}: {}", setting, other, why));
    }
};

constexpr std::string_view kTrackMean =
    "a fold-ordered tree takes the mean of its tracks' leaf values in place of the values this setting gives";

// What switches off the fold tracks of single-output rounds; true when they stay on.
bool single_output_tracks_stay(const OrnavexModel& m, Conflicts& out) {
    bool stay = true;
    if (m.ordered_boost && m.subsample_rate < 1.0) {
        out.add("fold_ordered", "ordered_boost",
                "with subsample_rate below 1 the round's gradients come from the out-of-bag blend, not the tracks");
        stay = false;
    }
    if (m.dart_rate > 0.0) {
        out.add("fold_ordered", "dart_rate",
                "trees DART drops and rescales would leave the tracks holding other trees than the model");
        stay = false;
    }
    if (m.ncl_lambda > 0.0) {
        out.add("fold_ordered", "ncl_lambda",
                "negative correlation takes a round's trees from gradients at the training margins, not the tracks");
        stay = false;
    }
    return stay;
}

// What switches off the fold tracks of multiclass rounds; true when they stay on.
bool multiclass_tracks_stay(const OrnavexModel& m, Conflicts& out) {
    if (m.multi_output_tree) {
        out.add("fold_ordered", "multi_output_tree", "vector-leaf rounds keep no fold tracks");
        return false;
    }
    if (m.multiclass_pair_sequence && m.n_trees_per_round == 1 && !m.honest) {
        out.add("fold_ordered", "multiclass_pair_sequence",
                "pair-sequence rounds move the training margins alone, so the tracks would stay at their start");
        return false;
    }
    return true;
}

// The leaf values the track mean overwrites.
void leaf_values_under_tracks(const OrnavexModel& m, Conflicts& out) {
    if (m.stein_leaves && !m.honest) out.add("stein_leaves", "fold_ordered", kTrackMean);
    if (task_of(m) != Task::Regression) return;
    const RobustLeafSettings r = robust_leaf_settings(m);
    if (r.median) out.add("leaf_median", "fold_ordered", kTrackMean);
    if (!(r.trim_pct <= 0.0)) out.add("leaf_trim_pct", "fold_ordered", kTrackMean);
    if (!(r.mad_clip <= 0.0)) out.add("leaf_mad_clip", "fold_ordered", kTrackMean);
    if (!(r.median_blend <= 0.0)) out.add("leaf_median_blend", "fold_ordered", kTrackMean);
    if (r.kappa != 0.0) out.add("leaf_adaptive_blend_kappa", "fold_ordered", kTrackMean);
}

}  // namespace

std::vector<std::string> switched_off_warnings(const OrnavexModel& m) {
    Conflicts out;
    const bool multiclass = task_of(m) == Task::Multiclass;
    if (m.fold_ordered != 0) {
        const bool stay = multiclass ? multiclass_tracks_stay(m, out) : single_output_tracks_stay(m, out);
        if (stay) leaf_values_under_tracks(m, out);
    }
    if (multiclass && m.multi_output_tree && m.ordered_boost && !m.prob_avg && !m.honest && m.ncl_lambda > 0.0) {
        out.add("ncl_lambda", "ordered_boost", "ordered vector rounds grow each bucket's trees without it");
    }
    return std::move(out.lines);
}

}  // namespace ornavex
