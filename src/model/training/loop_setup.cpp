#include "model/training/loop_setup.h"

#include "helpers/failure.h"

namespace ornavex {

void reject_unbuilt(bool on, const std::string& feature) {
    if (on) internal_fail(feature + " is not built yet");
}

void reject_unbuilt_policy(const std::string& grow_policy) {
    const GrowthPolicy policy = growth_policy_from_text(grow_policy);
    reject_unbuilt(policy == GrowthPolicy::Leafwise || policy == GrowthPolicy::Trunk1Balanced ||
                       policy == GrowthPolicy::Oblivious,
                   "grow_policy \"" + grow_policy + "\"");
}

std::vector<int8_t> padded_monotone_signs(const OrnavexModel& m, std::size_t n_features) {
    std::vector<int8_t> signs(m.monotone_constraints.begin(), m.monotone_constraints.end());
    if (signs.size() < n_features) signs.resize(n_features, 0);
    return signs;
}

double count_shrink_constant(const OrnavexModel& m) {
    if (!m.ordered_boost || m.prob_avg) return 0.0;
    if (m.task == "regression" || m.task == "poisson") return 2.0;
    return m.task == "multiclass" ? 4.0 : 3.0;
}

std::optional<CatTupleSettings> cat_tuple_settings(const OrnavexModel& m, const BinnedData& b) {
    std::size_t lookup_features = 0;
    for (std::size_t f = 0; f < b.cll_is_categorical.size() && f < b.cll_n_bins.size(); ++f) {
        if (b.cll_is_categorical[f] && b.cll_n_bins[f] >= 2) ++lookup_features;
    }
    if (!m.cat_tuple_lookups || !(m.cat_lookup_smooth > 0.0) || m.task == "regression" || lookup_features < 2) {
        return std::nullopt;
    }
    return CatTupleSettings{m.cat_tuple_max_order, m.cat_tuple_top_features, m.cat_tuple_hash_bins,
                            m.cat_tuple_min_leaf, m.cat_tuple_gain_margin};
}

double lookup_smoothing(const OrnavexModel& m) { return m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth; }

bool leaf_statistics(const OrnavexModel& m) {
    return m.adaptive_leaf_experts || m.leaf_linear || m.cat_lookup_smooth > 0.0;
}

JitCatPairConfig jit_config(const OrnavexModel& m) {
    return {.top_k = m.jit_catpair_top_k,
            .k_buckets = m.jit_catpair_k_buckets,
            .min_node_rows = m.jit_catpair_min_node_rows,
            .max_node_depth = m.jit_catpair_max_node_depth,
            .gain_margin = m.jit_catpair_gain_margin,
            .enabled = m.jit_catpair_enabled};
}

}  // namespace ornavex
