/*
 * Derives training-loop inputs from the model's settings: monotone signs per feature, a constant
 * chosen by task, and the category tuple settings, or none where tuples do not apply.
 */
#include "model/training/loop_setup.h"

#include "helpers/failure.h"
#include "model/setting_choices.h"

namespace ornavex {

std::vector<int8_t> padded_monotone_signs(const OrnavexModel& m, std::size_t n_features) {
    std::vector<int8_t> signs(m.monotone_constraints.begin(), m.monotone_constraints.end());
    // Signs {1, -1} with four features become {1, -1, 0, 0}; a longer list keeps its length.
    if (signs.size() < n_features) signs.resize(n_features, 0);
    return signs;
}

double count_shrink_constant(const OrnavexModel& m) {
    if (!m.ordered_boost || m.prob_avg) return 0.0;
    switch (task_of(m)) {
        case Task::Regression:
        case Task::Poisson:
            return 2.0;
        case Task::Multiclass:
            return 4.0;
        default:
            return 3.0;
    }
}

std::optional<CatTupleSettings> cat_tuple_settings(const OrnavexModel& m, const BinnedData& b) {
    std::size_t lookup_features = 0;
    // Bin counts 5, 1 and 8 on categorical columns count as two, just enough for a tuple.
    for (std::size_t f = 0; f < b.cll_is_categorical.size() && f < b.cll_n_bins.size(); ++f) {
        if (b.cll_is_categorical[f] && b.cll_n_bins[f] >= 2) ++lookup_features;
    }
    // Written as a negated comparison, so a NaN smoothing value also turns tuples off.
    if (!m.cat_tuple_lookups || !(m.cat_lookup_smooth > 0.0) || task_of(m) == Task::Regression ||
        lookup_features < 2) {
        return std::nullopt;
    }
    return CatTupleSettings{m.cat_tuple_max_order, m.cat_tuple_top_features, m.cat_tuple_hash_bins,
                            m.cat_tuple_min_leaf, m.cat_tuple_gain_margin};
}

}  // namespace ornavex
