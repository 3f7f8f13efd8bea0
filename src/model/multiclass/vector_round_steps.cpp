/*
 * Builds multiclass trees that share one structure across all classes and then get leaf values
 * class by class. Gradients for every class are first laid out class-major in the fit; the
 * main-effect choice and the structure growth read them there. For each class copy, one class's g
 * and h are then loaded into the fit's single-class buffers, the leaves are fitted from those, and
 * the finished copy is appended to the model. Those buffers are shared by all copies, so the load
 * and the leaf fit of one class must finish before the next class is loaded.
 */
#include "model/multiclass/vector_round_steps.h"

#include <algorithm>
#include <span>
#include <utility>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/internals/class_tree_post.h"
#include "model/internals/leaf_refit.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/training/feature_scoring.h"
#include "tree/algorithms/split_gain.h"
#include "tree/grow/vector_grower.h"
#include "tree/grow/vector_oblivious_grower.h"

namespace ornavex {

namespace {

// Class k occupies entries k * n_rows up to (k + 1) * n_rows: with 100 rows, class 2 is 200 to
// 299. The result is a view, so it must not outlive a resize of the vector.
std::span<const double> class_slice(const std::vector<double>& v, std::size_t n_rows, std::size_t k) {
    return std::span<const double>(v).subspan(k * n_rows, n_rows);
}

// Growth policy, lambda, depth and the extra-trees mode come from the task, so trees grown under
// one model can differ in them; the remaining settings are the model's own.
TreeSettings vector_tree_settings(const OrnavexModel& m, const VectorTreeTask& task) {
    TreeSettings s;
    s.policy = task.adaptive ? GrowthPolicy::Adaptive : GrowthPolicy::Depthwise;
    s.lambda_reg = task.lambda;
    s.max_depth = task.max_depth;
    s.extra_trees = task.extra_trees_mode;
    s.gamma = m.gamma;
    s.min_child_weight = m.min_child_weight;
    s.colsample_bylevel = m.colsample_bylevel;
    s.random_strength = m.random_strength;
    s.cat_smooth = m.cat_smooth;
    s.gain_penalty = m.gain_penalty;
    // The categorical pair search runs only if both the model and the task allow it, so a task can
    // switch it off but not on.
    s.jit = {.top_k = m.jit_catpair_top_k,
             .k_buckets = m.jit_catpair_k_buckets,
             .min_node_rows = m.jit_catpair_min_node_rows,
             .max_node_depth = m.jit_catpair_max_node_depth,
             .gain_margin = m.jit_catpair_gain_margin,
             .enabled = m.jit_catpair_enabled && task.cat_pair_search};
    return s;
}

// Class-major gradients and hessians of every class at row-major probabilities (n_rows x K).
void fill_class_major(const OrnavexModel& m, const MulticlassFit& fit, std::span<const double> probabilities,
                      bool unit_hessians, std::vector<double>& gradients, std::vector<double>& hessians) {
    const std::size_t K = fit.n_classes;
    const std::size_t n = fit.n_rows;
    internal_check(probabilities.size() >= checked_mul_size(n, K), "fewer probabilities than rows x classes");
    // Both buffers end at K * n entries and the loop below writes each one, so values left from an
    // earlier call don't matter.
    gradients.resize(checked_mul_size(K, n));
    hessians.resize(gradients.size());
    // Turns row-major input into class-major output. With n = 4 and K = 3, row 1 of class 2 is
    // read at 1 * 3 + 2 = 5 and written at 2 * 4 + 1 = 9. No two rows write the same entry.
    for_each_row(n, [&](std::size_t i) {
        for (std::size_t k = 0; k < K; ++k) {
            const ClassGradient c = class_gradient(class_target(m, fit, i, k), probabilities[i * K + k]);
            gradients[k * n + i] = c.g;
            // With unit hessians a sum of h over rows is simply their count; the gradients stay as
            // they are.
            hessians[k * n + i] = unit_hessians ? 1.0 : c.h;
        }
    });
}

}  // namespace

void compute_class_major_gradients(const OrnavexModel& m, MulticlassFit& fit, bool unit_hessians) {
    fill_class_major(m, fit, fit.probabilities, unit_hessians, fit.class_gradients, fit.class_hessians);
    if (!fit.served) return;
    ServedMargins& served = *fit.served;
    fill_class_major(m, fit, served.probabilities, unit_hessians, served.class_gradients, served.class_hessians);
}

// Overwrites the class-major buffers that growth reads, with true hessians, and leaves the served
// margins' buffers alone.
void load_copy_class_major_gradients(const OrnavexModel& m, MulticlassFit& fit,
                                     std::span<const double> probabilities) {
    fill_class_major(m, fit, probabilities, false, fit.class_gradients, fit.class_hessians);
}

std::optional<uint64_t> vector_main_effect_feature(const OrnavexModel& m, const MulticlassFit& fit, std::size_t r) {
    // The test for 0 comes first because the modulo would otherwise divide by zero. With an
    // interval of 5, the rounds r = 4, 9, 14 pass.
    if (m.main_effect_interval == 0 || fit.n_features == 0 || (r + 1) % m.main_effect_interval != 0) {
        return std::nullopt;
    }
    // Needs the class-major gradients of this round. Features are scored in parallel, but each sum
    // runs over the classes in order within one task, so its rounding doesn't depend on
    // scheduling.
    const std::vector<double> sums = parallel_map(fit.n_features, [&](std::size_t f) {
        double score = 0.0;
        for (std::size_t k = 0; k < fit.n_classes; ++k) {
            score += feature_gain_score(fit.binned, f, class_slice(fit.class_gradients, fit.n_rows, k),
                                        class_slice(fit.class_hessians, fit.n_rows, k), m.split_pessimism,
                                        m.lambda_reg);
        }
        return score;
    });
    std::vector<FeatureScore> scores;
    scores.reserve(sums.size());
    for (std::size_t f = 0; f < sums.size(); ++f) scores.emplace_back(f, sums[f]);
    return pick_dominant_feature(std::move(scores), std::nullopt, m.gamma);
}

DecisionTree grow_vector_tree(const OrnavexModel& m, const MulticlassFit& fit, const VectorTreeTask& task,
                              std::span<const double> probabilities, std::vector<uint32_t>& leaf_cache) {
    // An honest tree sees only its structure rows here, which keeps the estimation rows out of the
    // choice of splits. Coupled growth is off under prob_avg even when coupled leaves are set.
    const VectorTreeParams params{
        .settings = vector_tree_settings(m, task),
        .data = {.gradients = fit.class_gradients,
                 .hessians = fit.class_hessians,
                 .probs = probabilities,
                 .n_classes = fit.n_classes,
                 .n_rows = fit.n_rows},
        .rows = m.honest ? task.structure_rows : task.rows,
        .feature_mask = task.feature_mask,
        .seed = task.seed,
        .coupled = m.multiclass_coupled_leaves && !m.prob_avg};
    // The oblivious grower isn't handed the cache, so without this clear the leaves of an earlier
    // tree would pass for those of the new one.
    leaf_cache.clear();
    return task.oblivious ? grow_vector_oblivious_tree(fit.binned, params)
                          : grow_vector_depthwise(fit.binned, params, &leaf_cache);
}

// Computes the one class directly, without reading or changing the class-major buffers.
void load_copy_class_gradients(const OrnavexModel& m, MulticlassFit& fit, std::span<const double> probabilities,
                               std::size_t k) {
    const std::size_t K = fit.n_classes;
    internal_check(probabilities.size() >= checked_mul_size(fit.n_rows, K), "fewer probabilities than rows x classes");
    for_each_row(fit.n_rows, [&](std::size_t i) {
        const ClassGradient c = class_gradient(class_target(m, fit, i, k), probabilities[i * K + k]);
        fit.gradients[i] = c.g;
        fit.hessians[i] = c.h;
    });
}

// The copies don't resize: the single-class buffers must already hold n_rows entries.
void load_class_slice(MulticlassFit& fit, std::size_t k) {
    const auto g = class_slice(fit.class_gradients, fit.n_rows, k);
    const auto h = class_slice(fit.class_hessians, fit.n_rows, k);
    std::copy(g.begin(), g.end(), fit.gradients.begin());
    std::copy(h.begin(), h.end(), fit.hessians.begin());
}

// Fills the same buffers as load_class_slice, replacing what it loaded, so fit_copy_leaves can fit
// at the served margins without knowing of them.
void load_served_class_slice(MulticlassFit& fit, std::size_t k) {
    internal_check(fit.served.has_value(), "served gradients without served margins");
    const auto g = class_slice(fit.served->class_gradients, fit.n_rows, k);
    const auto h = class_slice(fit.served->class_hessians, fit.n_rows, k);
    std::copy(g.begin(), g.end(), fit.gradients.begin());
    std::copy(h.begin(), h.end(), fit.hessians.begin());
}

// Expects g and h to hold class in.k already; nothing here checks that they do.
void fit_copy_leaves(const OrnavexModel& m, const MulticlassFit& fit, const VectorTreeTask& task,
                     const CopyLeafInputs& in, DecisionTree& copy) {
    const std::span<const double> g = fit.gradients;
    const std::span<const double> h = fit.hessians;
    const double lambda = task.lambda;
    const RobustLeafSettings r = robust_leaf_settings(m);
    // Honest trees take this branch whether or not a robust refit is requested, since only here
    // are the estimation rows and honest_tau used.
    if (m.honest) {
        refit_leaf_values_robust(copy, fit.binned, g, h, lambda, m.honest_tau, r.trim_pct, r.median_blend, r.mad_clip,
                                 r.kappa, task.estimation_rows, r.median);
        if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts) {
            refit_lookup_leaves(copy, fit.binned, g, h, lambda, m.cat_lookup_smooth, m.min_child_weight,
                                task.estimation_rows);
        }
    } else if (robust_leaf_refit_requested(m)) {
        refit_leaf_values_robust(copy, fit.binned, g, h, lambda, 0.0, r.trim_pct, r.median_blend, r.mad_clip, r.kappa,
                                 task.rows, r.median);
    } else {
        refit_leaf_values(copy, fit.binned, g, h, lambda, 0.0, 0.0, task.rows);
    }
    // Comes after the refit, which would otherwise overwrite the coupled values.
    if (in.coupled != nullptr) apply_coupled_steps(copy, *in.coupled, in.k, fit.n_classes);
    // Expert leaves take precedence over plain lookup leaves. With experts off and
    // cat_lookup_smooth at 0, neither is fitted and the values set above stand.
    if (m.adaptive_leaf_experts) {
        const RowList& rows = m.honest ? task.estimation_rows : task.rows;
        if (in.layouts != nullptr) {
            fit_adaptive_leaf_experts(copy, fit.binned, g, h, lambda, m.gamma, m.min_child_weight,
                                      m.cat_lookup_smooth, rows, false, kNatGainUnit, fit.monotone, std::nullopt,
                                      *in.layouts);
        } else {
            fit_adaptive_leaf_experts(copy, fit.binned, g, h, lambda, m.gamma, m.min_child_weight,
                                      m.cat_lookup_smooth, rows, m.adaptive_cat_lookup_smooth, kNatGainUnit,
                                      fit.monotone, fit.cat_tuples);
        }
    } else if (m.cat_lookup_smooth > 0.0) {
        const RowList& rows = m.honest ? task.structure_rows : task.rows;
        fit_oblivious_lookup_leaves(copy, fit.binned, g, h, lambda, m.gamma, m.min_child_weight,
                                    m.cat_lookup_smooth, rows);
    }
}

// The weight, the sample bits and the tree are appended together so that one index finds all
// three; when samples are recorded, even an empty bit vector is pushed to keep the lists aligned.
void store_class_copy(OrnavexModel& m, DecisionTree copy, const std::vector<uint64_t>& inbag_bits) {
    m.dart_tree_weights.push_back(1.0);
    if (records_tree_samples(m)) m.tree_in_sample.push_back(inbag_bits);
    m.trees.push_back(std::move(copy));
}

}  // namespace ornavex
