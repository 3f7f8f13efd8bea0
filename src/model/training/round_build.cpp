/*
 * Builds the trees of one round in parallel, each task turning one row subset and one seed into a
 * grown tree. A task fixes the tree's settings and column mask, splits its rows and then grows it,
 * with the sample carrying each step's outcome to the next. The round's inputs are shared and only
 * read, while the generator, sample and leaf cache belong to a single task.
 */
#include "model/training/round_build.h"

#include <algorithm>
#include <utility>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/training/column_masks.h"
#include "model/training/feature_schedule.h"
#include "model/training/feature_scoring.h"

namespace ornavex {

namespace {

// With fewer trees the cycle of three variants could not complete, so the variants stay off.
constexpr std::size_t kHeteroMinTrees = 3;

// The cyclic feature of the tree, with its partner when partners are on and trees have room
// for a second level.
FeatureMask cyclic_mask(const OrnavexModel& m, const RoundBuildInputs& in, std::size_t i) {
    const std::size_t n = in.n_features;
    if (n == 0) return {};
    const uint64_t c = rotating_cyclic_feature(in.cyclic_order, in.growth.n_trees, in.round, i, n);
    FeatureMask mask = single_feature_mask(n, c);
    // This depth is the round's, not the tree's own: at a round depth of 1 no partner is sought,
    // even for a variant that round_tree_settings deepens to 2.
    if (m.cyclic_partner_features && in.round_settings.max_depth >= 2) {
        const std::optional<uint64_t> partner =
            choose_cyclic_partner(m, in.growth.binned, c, in.growth.split_gradients, in.growth.split_hessians,
                                  in.round_settings.lambda_reg);
        if (partner && *partner < n) mask[*partner] = 1;
    }
    return mask;
}

FeatureMask task_mask(const OrnavexModel& m, const RoundBuildInputs& in, std::size_t i, Rng& rng) {
    // The main-effect and cyclic masks draw nothing from `rng`; only the feature-view mask is
    // handed the stream.
    if (i == 0 && in.main_effect) return single_feature_mask(in.n_features, *in.main_effect);
    if (m.cyclic_features) return cyclic_mask(m, in, i);
    return feature_view_mask(m, rng, in.n_features, in.round, i);
}

RoundTreeResult build_tree(const OrnavexModel& m, const RoundBuildInputs& in, std::size_t i, RowList rows,
                           uint64_t seed) {
    Rng rng(seed);
    RoundTreeResult out;
    TreeSample& s = out.sample;
    s.settings = round_tree_settings(m, in, i);
    // Mask, row split and grower seed share one stream, so reordering these steps or adding a draw
    // changes the trees a given seed yields.
    s.mask = task_mask(m, in, i, rng);
    s.sample = std::move(rows);
    s.flags = in.flags;
    if (lookups_after_growth(m, s.flags)) s.settings.cat_lookup_smooth = 0.0;
    // Taken before the rows are split, so the set covers the whole sample, held-out rows included.
    if (in.keep_in_bag) s.in_bag = row_bitset(s.sample, in.n_rows);
    split_tree_rows(m, in.growth.binned, s, rng, in.pool, in.n_rows);
    // Honest trees with a shuffled hold-out keep no in-bag set.
    if (m.honest && !s.honest_out_of_bag) s.in_bag.clear();
    s.keeps_in_sample = true;
    s.seed = rng.next_u64();
    out.tree = grow_task_tree(m, in.growth, s, out.leaf_cache);
    return out;
}

}  // namespace

std::span<const uint32_t> leaf_rows(const OrnavexModel& m, const TreeSample& s) {
    if (m.honest && !s.estimation.empty()) return s.estimation;
    return s.rows;
}

TreeSettings round_tree_settings(const OrnavexModel& m, const RoundBuildInputs& in, std::size_t i) {
    TreeSettings t = in.round_settings;
    // The main-effect tree takes precedence over the variants: with both on, tree 0 skips case 0
    // while trees 1 and 2 still get theirs.
    if (i == 0 && in.main_effect) return main_effect_settings(t, m.main_effect_depth, false);
    if (!m.hetero_trees || in.growth.n_trees < kHeteroMinTrees) return t;
    switch (i % 3) {
        case 0:
            t.policy = GrowthPolicy::Depthwise;
            break;
        case 1:
            t.policy = GrowthPolicy::Oblivious;
            t.lambda_reg *= 2.0;
            // One level less than the round, but at least 2: a limit of 6 becomes 5, while 1 rises
            // to 2.
            t.max_depth = std::max<uint64_t>(2, sat_sub_u64(t.max_depth, 1));
            t.extra_trees = false;
            break;
        default:
            t.policy = GrowthPolicy::Depthwise;
            t.lambda_reg *= 0.5;
            // Saturates, so a limit already at the largest value stays there instead of wrapping
            // to 0.
            t.max_depth = sat_add_u64(t.max_depth, 1);
            t.extra_trees = true;
            break;
    }
    return t;
}

std::vector<RoundTreeResult> par_build_round_trees(const OrnavexModel& m, const RoundBuildInputs& in,
                                                   std::vector<RowList> subsets, std::span<const uint64_t> seeds) {
    internal_check(subsets.size() >= seeds.size(), "the round has fewer row subsets than trees");
    // Each task takes only its own list.
    return parallel_map(seeds.size(), [&](std::size_t i) { return build_tree(m, in, i, std::move(subsets[i]), seeds[i]); });
}

}  // namespace ornavex
