#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/internals/class_tree_post.h"
#include "model/multiclass/class_far_bound.h"
#include "model/multiclass/class_margins.h"
#include "model/multiclass/class_step.h"
#include "model/multiclass/coupled_leaves.h"
#include "model/multiclass/vector_round_steps.h"
#include "model/multiclass/vector_rounds.h"
#include "model/row_kernels.h"
#include "tree/predict/routing.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// The bucket shuffle has a stream of its own, so the round generator draws as it would
// without buckets.
constexpr uint64_t kBucketStreamOffset = 9001;

struct GrownTree {
    DecisionTree tree;
    VectorTreeTask task;
    std::size_t bucket = 0;
    std::vector<uint32_t> leaves{};  // of every training row, shared by the tree's class copies
};

// The row samples of a bucket's trees out of its training rows: antithetic windows of one
// shuffled order when asked for (several trees, no bootstrap, a rate strictly inside (0, 1)),
// else one independent sample per tree (a single sample when there is one tree).
std::vector<RowList> bucket_samples(const OrnavexModel& m, Rng& rng, const RowList& rows, std::size_t n_trees) {
    const double rate = m.subsample_rate;
    if (n_trees >= 2 && m.antithetic_subtrees && !m.use_bootstrap && rate > 0.0 && rate < 1.0) {
        RowList order = rows;
        if (order.size() > 1) rng.shuffle(order);
        const std::size_t n = order.size();
        const std::size_t take = std::min(std::max<std::size_t>(1, sample_count(rate, n)),
                                          std::max<std::size_t>(1, n == 0 ? 0 : n - 1));
        std::vector<RowList> samples(n_trees);
        if (n == 0) return samples;
        for (std::size_t j = 0; j < n_trees; ++j) {
            const std::size_t start = static_cast<std::size_t>(sat_mul_u64(j, n) / n_trees);
            for (std::size_t q = 0; q < take; ++q) samples[j].push_back(order[(start + q) % n]);
        }
        return samples;
    }
    std::vector<RowList> samples;
    samples.reserve(n_trees);
    for (std::size_t j = 0; j < n_trees; ++j) samples.push_back(sample_index_subset(m.use_bootstrap, rng, rows, rate));
    return samples;
}

// Tree j of a bucket; only the first bucket's first tree can be the main-effect tree. Every
// tree grows in the shape of a lone tree: the ordered rounds vary none.
VectorTreeTask ordered_task(const OrnavexModel& m, MulticlassFit& fit, RowList sample, std::size_t r, std::size_t j,
                            std::optional<uint64_t> dominant) {
    ClassTreeSample s = draw_tree_sample(m, fit, std::move(sample), r, j, dominant);
    const bool main_effect = s.main_effect;
    VectorTreeTask task = vector_tree_task(std::move(s), vector_tree_shape(m, 0, 1, main_effect));
    task.cat_pair_search = !main_effect;
    return task;
}

// A class copy moves F and E by learning_rate / B and its own bucket's copy by learning_rate,
// each by the copy as it is stored, every shrink applied.
void move_ordered_margins(const OrnavexModel& m, MulticlassFit& fit, const DecisionTree& copy,
                          std::span<const uint32_t> leaves, std::size_t bucket, std::size_t k) {
    const std::size_t K = fit.n_classes;
    const std::size_t n = fit.n_rows;
    internal_check(leaves.size() == n, "a leaf list of another length than the rows");
    OrderedBuckets& b = *fit.buckets;
    const double share = m.learning_rate / static_cast<double>(b.n_buckets);
    for_each_row(n, [&](std::size_t i) {
        const double v = output_of_leaf_binned(copy, leaves[i], fit.binned, i);
        fit.margins[i * K + k] += share * v;
        b.copies[(bucket * n + i) * K + k] += m.learning_rate * v;
    });
    if (fit.eval != nullptr) {
        const EvalSet& e = *fit.eval;
        add_class_tree_to_eval_margins(copy, e, fit.binned, fit.eval_margins, {K, k, share});
    }
}

// A bucket's trees are its copy's own model: their structure is grown and their leaf values are
// fitted at that copy's margins (on rows outside the bucket), so the copy corrects its own errors
// and F, the mean of the copies, is a mean of sound boosting models.
std::span<const double> bucket_probabilities(const MulticlassFit& fit, std::size_t bucket) {
    const std::size_t per_copy = fit.n_rows * fit.n_classes;
    return std::span<const double>(fit.buckets->probabilities).subspan(bucket * per_copy, per_copy);
}

}  // namespace

OrderedBuckets ordered_buckets(const OrnavexModel& m, std::size_t n_classes, std::span<const uint32_t> pool,
                               std::span<const double> start) {
    internal_check(n_classes > 0 && start.size() % n_classes == 0, "start margins not rows x classes");
    const std::size_t n_rows = start.size() / n_classes;
    if (m.ordered_n_buckets == 0) internal_fail("ordered_n_buckets is 0: ordered boosting needs at least one bucket");
    OrderedBuckets b;
    b.n_buckets = static_cast<std::size_t>(std::min<uint64_t>(n_rows, m.ordered_n_buckets));
    std::vector<uint32_t> order(n_rows);
    std::iota(order.begin(), order.end(), uint32_t{0});
    Rng(m.seed + kBucketStreamOffset).shuffle(order);
    b.bucket_of_row.resize(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) b.bucket_of_row[order[i]] = static_cast<uint32_t>(i % b.n_buckets);
    std::vector<RowList> own(b.n_buckets);
    for (const uint32_t i : pool) own[b.bucket_of_row[i]].push_back(i);
    b.training_rows.resize(b.n_buckets);
    for (std::size_t bucket = 0; bucket < b.n_buckets; ++bucket) {
        RowList& rows = b.training_rows[bucket];
        for (std::size_t other = 0; other < b.n_buckets; ++other) {
            if (other != bucket) rows.insert(rows.end(), own[other].begin(), own[other].end());
        }
    }
    b.copies.reserve(checked_mul_size(b.n_buckets, start.size()));
    for (std::size_t bucket = 0; bucket < b.n_buckets; ++bucket) {
        b.copies.insert(b.copies.end(), start.begin(), start.end());
    }
    b.probabilities.resize(b.copies.size());
    return b;
}

void run_ordered_vector_round(OrnavexModel& m, MulticlassFit& fit, std::size_t r, std::size_t n_rounds) {
    internal_check(fit.buckets.has_value(), "an ordered vector round without buckets");
    const std::size_t n_trees = std::max<std::size_t>(1, m.n_trees_per_round);
    const double share = n_trees > 1 ? 1.0 / static_cast<double>(n_trees) : 1.0;
    std::optional<uint64_t> dominant;
    std::vector<GrownTree> grown;
    std::vector<uint32_t> leaf_cache;
    for (std::size_t bucket = 0; bucket < fit.buckets->n_buckets; ++bucket) {
        load_copy_class_major_gradients(m, fit, bucket_probabilities(fit, bucket));
        if (bucket == 0) dominant = vector_main_effect_feature(m, fit, r);
        std::vector<RowList> samples = bucket_samples(m, fit.rng, fit.buckets->training_rows[bucket], n_trees);
        for (std::size_t j = 0; j < n_trees; ++j) {
            VectorTreeTask task =
                ordered_task(m, fit, std::move(samples[j]), r, j, bucket == 0 ? dominant : std::nullopt);
            DecisionTree tree = grow_vector_tree(m, fit, task, bucket_probabilities(fit, bucket), leaf_cache);
            std::vector<uint32_t> leaves = training_row_leaves(tree, fit.binned, fit.n_rows, leaf_cache);
            grown.push_back({std::move(tree), std::move(task), bucket, std::move(leaves)});
        }
    }
    std::vector<CoupledLeafSteps> coupled;
    if (m.multiclass_coupled_leaves) {
        const std::vector<double> labels(fit.labels.begin(), fit.labels.end());
        for (const GrownTree& g : grown) {
            coupled.push_back(coupled_leaf_newton(m, g.tree, fit.binned, labels, fit.row_weights, m.label_smooth,
                                                  bucket_probabilities(fit, g.bucket), g.task.rows, fit.n_classes));
        }
    }
    for (std::size_t k = 0; k < fit.n_classes; ++k) {
        stop_if_interrupted();
        for (std::size_t t = 0; t < grown.size(); ++t) {
            load_copy_class_gradients(m, fit, bucket_probabilities(fit, grown[t].bucket), k);
            DecisionTree copy = grown[t].tree;
            fit_copy_leaves(m, fit, grown[t].task, {.k = k, .coupled = coupled.empty() ? nullptr : &coupled[t]}, copy);
            EbEstimate estimate = post_process_class_tree(m, fit.binned, copy, r, n_rounds, n_trees, share,
                                                          fit.count_shrink);
            shrink_class_tree(m, copy, fit.eb_record, {fit.gradients, fit.hessians, n_trees > 1 ? share : 1.0},
                              estimate);
            clip_tree_to_monotone_bounds(copy, fit.monotone);
            // The copy's values are Newton steps at its bucket's margins, which move by the full rate.
            const MovedClass own[] = {{k, 1.0}};
            bound_far_class_leaves(m, fit, {bucket_probabilities(fit, grown[t].bucket), grown[t].task.rows},
                                   grown[t].leaves, own, m.learning_rate, copy);
            const double step = m.learning_rate / static_cast<double>(fit.buckets->n_buckets);
            const double share = class_tree_share(m, fit, copy, grown[t].leaves, k, step);
            if (share != 1.0) scale_tree_outputs(copy, share);
            move_ordered_margins(m, fit, copy, grown[t].leaves, grown[t].bucket, k);
            record_eb_values(fit.eb_record, estimate.values, estimate.factor);
            store_class_copy(m, std::move(copy), {});
        }
    }
}

}  // namespace ornavex
