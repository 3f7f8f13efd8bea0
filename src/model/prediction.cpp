/*
 * Scores rows with a trained tree ensemble: final values, values at several tree counts, or the
 * leaf each tree reaches. Each driver first fills one PredictContext, in a fixed order: rows and
 * model, init scores, task switches, codes and flags, evaluators, walk plans, tree scales; later
 * steps read what earlier ones set. The row kernels then run in parallel over blocks of rows,
 * reading that context and writing separate slices of the result. Within a block the trees are
 * added one after another, since a tree may route by the score the earlier ones left.
 */
#include "model/prediction.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/internals/soft_refit.h"
#include "model/setting_choices.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/new_row_binning.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/routing.h"
#include "tree/predict/soft_eval.h"

namespace ornavex {

namespace {

// Rows per task and per side-by-side walk: a block's codes and one tree's nodes stay in the
// first-level cache together.
constexpr uint64_t kBlockRows = 128;

// Walk steps per row, per feature the codes would need, below which the walk on raw rows beats
// coding them: a step on a raw value costs about half a nanosecond more than one on a code,
// coding a value about twelve (bench_predict, one thread).
constexpr uint64_t kRawStepsPerCodedFeature = 20;

// The smallest share probability averaging lets a class keep before the logarithm.
constexpr double kMinClassShare = 1e-15;

bool any_set(const std::vector<ByteBool>& flags) {
    return std::any_of(flags.begin(), flags.end(), [](ByteBool b) { return bool(b); });
}

// An empty list passes too, so a tree that stores no such slots at all counts as having none in
// use.
bool all_empty_slots(const std::vector<uint32_t>& features) {
    return std::all_of(features.begin(), features.end(), [](uint32_t f) { return f == kNoFeature; });
}

bool is_multiclass(const OrnavexModel& model) { return task_of(model) == Task::Multiclass; }

// ---- Per-row values ----------------------------------------------------------------------

std::span<const double> extended_row(const PredictContext& ctx, uint64_t row) {
    return ctx.rows.subspan(row * ctx.width, ctx.width);
}

// Init scores win over the vertical prior, and the prior over the model's base score. The prior
// gets just the first raw_width columns of the row, not the extended ones.
double start_score(const PredictContext& ctx, uint64_t row) {
    if (ctx.init_scores) {
        internal_check(row < ctx.init_scores->size(), "init_score shorter than the rows");
        return (*ctx.init_scores)[row];
    }
    if (ctx.use_vertical_prior) return vertical_prior_value(ctx.model->vertical_prior, extended_row(ctx, row).first(ctx.raw_width));
    return ctx.model->base_score;
}

// A multiclass row's start: its init scores, else class_base_scores of the class count, else zeros.
void multiclass_start(const PredictContext& ctx, uint64_t row, std::span<double> scores) {
    const uint64_t k = scores.size();
    if (ctx.init_scores) {
        uint64_t end = 0;
        // The end of the row's slice is computed with an overflow check before anything is copied.
        // For row 2 of 3 classes the end is 3 * 3 = 9 and the copied values are 6, 7 and 8.
        internal_check(!__builtin_mul_overflow(row + 1, k, &end) && end <= ctx.init_scores->size(),
                       "init_score shorter than the rows");
        std::copy_n(ctx.init_scores->begin() + static_cast<std::ptrdiff_t>(row * k), k, scores.begin());
    } else if (ctx.model->class_base_scores.size() == k) {
        std::copy(ctx.model->class_base_scores.begin(), ctx.model->class_base_scores.end(), scores.begin());
    } else {
        std::fill(scores.begin(), scores.end(), 0.0);
    }
}

// f plus the offset of each raw feature's category, feature by feature; non-finite values and
// keys without an offset add nothing.
double add_category_offsets(const PredictContext& ctx, std::span<const double> row, double f) {
    const std::vector<KeyedValueMap>& maps = ctx.model->cat_offset_maps;
    // The maps and the raw columns may differ in number, so the shorter one ends the loop. Columns
    // past raw_width add no offset even when the extended row has them.
    for (std::size_t j = 0; j < maps.size() && j < ctx.raw_width; ++j) {
        // The finite check has to come before the conversion below, which turns the value into the
        // integer key of the map.
        if (maps[j].empty() || !std::isfinite(row[j])) continue;
        const auto hit = maps[j].find(saturating_f64_to_i64(row[j]));
        if (hit != maps[j].end()) f = f + hit->second;
    }
    return f;
}

// ---- One tree for a block of rows -------------------------------------------------------

double tree_output(const PredictContext& ctx, uint64_t i, uint64_t row, double score) {
    const DecisionTree& tree = ctx.model->trees[i];
    const BinnedData& binned = *ctx.binned;
    // The evaluator fixes what is read and how codes are addressed: the row-major walks step by
    // the width, the walks on bins by the number of rows, the others read the extended row. An
    // evaluator that does not match ctx.layout would read the wrong codes. The score reaches just
    // the two evaluators that route by it.
    switch (ctx.evaluators[i]) {
        case TreeEvaluator::RowMajorPlain: return predict_row_major_plain(tree, ctx.codes, ctx.width, row);
        case TreeEvaluator::RowMajor: return predict_row_major(tree, ctx.codes, ctx.width, row);
        case TreeEvaluator::BinsPlain: return predict_bins_plain(tree, ctx.codes, ctx.n_rows, row);
        case TreeEvaluator::Bins: return predict_bins(tree, ctx.codes, ctx.n_rows, row, ctx.lookup_codes);
        case TreeEvaluator::BinsWithScore:
            return predict_bins_with_score(tree, ctx.codes, ctx.n_rows, row, ctx.lookup_codes, score);
        case TreeEvaluator::RawPlain: return predict_raw_plain(tree, binned, extended_row(ctx, row));
        case TreeEvaluator::Raw: return predict_raw(tree, 0, binned, extended_row(ctx, row));
        case TreeEvaluator::RawWithScore: return predict_raw_with_score(tree, 0, binned, extended_row(ctx, row), score);
        case TreeEvaluator::Soft:
            return predict_soft_raw(tree, binned, extended_row(ctx, row), ctx.soft_widths, ctx.bandwidth);
        case TreeEvaluator::SoftValuesAndRamps:
            return predict_soft_raw(tree, binned, extended_row(ctx, row), ctx.soft_widths, ctx.bandwidth,
                                    SoftLeafRule::ValuesAndRamps);
        case TreeEvaluator::Shrunk: return predict_raw_shrunk(tree, 0, binned, extended_row(ctx, row), 0, ctx.tau);
        case TreeEvaluator::ShrunkBins: return predict_bins_shrunk(tree, ctx.codes, ctx.n_rows, row, ctx.tau);
        // add_tree handles both before it gets here: it returns at once on Skip and sends RawBlock
        // to the block walk. Reaching this point means that order was broken.
        case TreeEvaluator::RawBlock:
        case TreeEvaluator::Skip: break;
    }
    internal_fail("a skipped or block-walked tree was evaluated row by row");
}

// Trees whose plain walk on codes has a filled plan walk a block's rows side by side.
bool walks_side_by_side(const PredictContext& ctx, uint64_t i) {
    const TreeEvaluator e = ctx.evaluators[i];
    // RawBlock has no row-by-row form, so it is accepted before any look at walk_plans, whose
    // entries are empty in the raw walk layout.
    if (e == TreeEvaluator::RawBlock) return true;
    const bool plain_walk =
        e == TreeEvaluator::RowMajorPlain || e == TreeEvaluator::RowMajor || e == TreeEvaluator::BinsPlain;
    // An empty plan sends the tree back to the row-by-row walk of the same evaluator. RowMajor can
    // share the block walk although its leaves carry linear terms, because these are added after
    // the leaf is known.
    return plain_walk && ctx.layout != RowLayout::Raw && !ctx.walk_plans[i].nodes.empty();
}

// The output of leaf `leaf` of a side-by-side walk, as the tree's evaluator gives it.
double leaf_output_on_codes(const PredictContext& ctx, uint64_t i, uint32_t leaf, uint64_t row) {
    const DecisionTree& tree = ctx.model->trees[i];
    const double value = tree_entry(tree.values, leaf);
    // The other evaluators that come this way belong to trees without linear terms, so the stored
    // leaf value is their whole output.
    if (ctx.evaluators[i] != TreeEvaluator::RowMajor) return value;
    return value + leaf_linear_terms_row_major(tree, leaf, ctx.codes, ctx.width, row);
}

// The leaves a side-by-side walk of tree i takes rows first_row, first_row + 1, ... to.
void block_leaves(const PredictContext& ctx, uint64_t i, uint64_t first_row, std::span<uint32_t> leaves) {
    if (ctx.layout == RowLayout::RawWalk) {
        leaf_indices_raw_block(ctx.raw_walk_plans[i], ctx.rows, ctx.width, first_row, leaves);
        return;
    }
    // The first two numbers are the distance between rows and the distance between features. With
    // width 4, row 2 and feature 1 sit at 2 * 4 + 1 = 9 in row-major codes; with 100 rows they sit
    // at 2 + 1 * 100 = 102 in feature-major codes.
    const CodeLayout layout = ctx.layout == RowLayout::RowMajorCodes ? CodeLayout{ctx.width, 1, ctx.width}
                                                                      : CodeLayout{1, ctx.n_rows, ctx.width};
    leaf_indices_block(ctx.model->trees[i], ctx.walk_plans[i], ctx.codes, layout, first_row, leaves);
}

// acc[k * stride] = acc[k * stride] + (tree scale) * (output of tree i for row first_row + k);
// a score split sees the row's accumulator before the tree is added.
void add_tree(const PredictContext& ctx, uint64_t i, uint64_t first_row, uint64_t count, double* acc,
              std::size_t stride) {
    // This test must stay ahead of the rest: a masked tree keeps its plan and scale, and its
    // evaluator alone says that it adds nothing.
    if (ctx.evaluators[i] == TreeEvaluator::Skip) return;
    const double scale = ctx.tree_scales[i];
    if (!walks_side_by_side(ctx, i)) {
        for (uint64_t k = 0; k < count; ++k) {
            double& a = acc[k * stride];
            // The accumulator is passed by value before the sum is written back, so the tree
            // routes by the score of the earlier trees, without its own output.
            a = a + scale * tree_output(ctx, i, first_row + k, a);
        }
        return;
    }
    // The buffer holds one block, so longer ranges are cut up: 300 rows go as 128, 128 and 44. The
    // leaves of a block are all found first and their outputs added afterwards.
    uint32_t leaves[kBlockRows];
    for (uint64_t done = 0; done < count; done += kBlockRows) {
        const std::span<uint32_t> block(leaves, std::min(kBlockRows, count - done));
        const uint64_t first = first_row + done;
        block_leaves(ctx, i, first, block);
        for (uint64_t k = 0; k < block.size(); ++k) {
            double& a = acc[(done + k) * stride];
            a = a + scale * leaf_output_on_codes(ctx, i, block[k], first + k);
        }
    }
}

// Whether the row's running score routes tree i.
bool reads_score(const PredictContext& ctx, uint64_t i) {
    const TreeEvaluator e = ctx.evaluators[i];
    return e == TreeEvaluator::BinsWithScore || e == TreeEvaluator::RawWithScore;
}

// The one leaf tree i routes the row to, by the codes or raw values its evaluator reads; where
// that evaluator would blend both children of a node (a category the feature's levels do not
// hold, on raw rows), the missing rule chooses, as for a coded row.
uint32_t tree_leaf(const PredictContext& ctx, uint64_t i, uint64_t row, double score) {
    const DecisionTree& tree = ctx.model->trees[i];
    // NaN stands for no running score. Trees whose evaluator does not route by the score get it
    // whatever the caller passes, which is why leaf_indices_rows may hand over scores it has not
    // filled.
    const double routing_score = reads_score(ctx, i) ? score : std::nan("");
    switch (ctx.evaluators[i]) {
        case TreeEvaluator::RowMajorPlain:
        case TreeEvaluator::RowMajor: return leaf_index_row_major(tree, ctx.codes, ctx.width, row);
        case TreeEvaluator::BinsPlain:
        case TreeEvaluator::Bins:
        case TreeEvaluator::BinsWithScore:
        case TreeEvaluator::ShrunkBins: return leaf_index_bins(tree, ctx.codes, ctx.n_rows, row, routing_score);
        case TreeEvaluator::RawPlain:
        case TreeEvaluator::Raw:
        case TreeEvaluator::RawWithScore:
        case TreeEvaluator::Soft:
        case TreeEvaluator::SoftValuesAndRamps:
        case TreeEvaluator::Shrunk: return leaf_index_raw(tree, *ctx.binned, extended_row(ctx, row), routing_score);
        case TreeEvaluator::RawBlock:
        case TreeEvaluator::Skip: break;
    }
    internal_fail("a skipped or block-walked tree was walked row by row");
}

void add_trees(const PredictContext& ctx, uint64_t first_row, uint64_t count, double* acc, std::size_t stride) {
    // Tree order matters twice: score splits depend on the sum of the earlier trees, and a
    // floating-point sum can change in its last digits when the order does.
    for (uint64_t i = 0; i < ctx.evaluators.size(); ++i) add_tree(ctx, i, first_row, count, acc, stride);
}

// Class means turned into log shares; totals that are not a positive finite sum give every
// class -ln(K).
void finish_prob_avg(const PredictContext& ctx, std::span<double> t) {
    // Sums become means, then shares of their total, then logarithms. With 2 trees per class and
    // sums 1.5 and 0.5 the means are 0.75 and 0.25, their total is 1, and the results are ln 0.75
    // = -0.288 and ln 0.25 = -1.386.
    for (std::size_t c = 0; c < t.size(); ++c) {
        if (ctx.prob_avg_mean == ProbAvgMean::PerTreesPerClass) {
            t[c] = t[c] * (1.0 / static_cast<double>(ctx.trees_per_class));
        } else {
            const uint64_t kept = ctx.kept_per_class[c];
            // A class whose trees were all masked has no mean; 0 avoids the division by zero. If
            // other classes have positive means, its share is then raised to the floor and its
            // result is ln(1e-15), about -34.5.
            t[c] = kept > 0 ? t[c] / static_cast<double>(kept) : 0.0;
        }
    }
    double sum = 0.0;
    for (double v : t) sum = sum + v;
    for (double& v : t) {
        // This covers a row where all trees were masked: the sum is 0, and with 3 classes each
        // gets -ln 3 = -1.0986. Written as a negation, the test also catches a NaN sum.
        if (!(std::isfinite(sum) && sum > 0.0)) {
            v = -std::log(static_cast<double>(t.size()));
            continue;
        }
        const double share = v / sum;
        // The floor keeps the logarithm finite for a share of 0, and it also takes in negative
        // shares, for which the logarithm is not defined.
        v = std::log(std::isnan(share) ? kMinClassShare : std::max(share, kMinClassShare));
    }
}

// Kernels call this before their first write. The sum of first_row and count is checked for
// overflow, so a huge first_row cannot wrap round to a small end and pass; the size test ties the
// output slice to per_row values for each row.
void check_block(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::size_t out_size,
                 uint64_t per_row) {
    uint64_t end = 0;
    internal_check(!__builtin_add_overflow(first_row, count, &end) && end <= ctx.n_rows,
                   "row block beyond the rows");
    internal_check(out_size == checked_mul_size(count, per_row), "result block of another size than its rows");
}

// ---- Preparation shared by the drivers -----------------------------------------------------

enum class Method { Predict, Truncated, Pruned, Masked };

// What one call asks of its trees, the same for all of them; together with a tree's own flags it
// decides the evaluator. The last field has a default because it matters just for soft evaluation.
struct EvaluatorRule {
    Method method;
    bool multiclass;
    bool prob_avg;
    bool soft;
    double tau;
    bool soft_leaf_terms = true;
};

// Whether predict_pruned shrinks the tree: a NaN strength counts as shrinking.
bool shrinks(const EvaluatorRule& rule, const DecisionTree& tree) {
    // A tree without hessian sums per node cannot be shrunk and keeps its ordinary walk, even in a
    // call where other trees shrink.
    return rule.method == Method::Pruned && !(rule.tau <= 0.0) && !tree.node_h_sum.empty();
}

// The layout is tested before the score split because the first two layouts are chosen just when
// all trees are free of score splits. A tree that routes by the score therefore always arrives
// here with feature-major codes.
TreeEvaluator coded_evaluator(RowLayout layout, const TreeEvalFlags& flags, bool score_split) {
    if (layout == RowLayout::RawWalk) return TreeEvaluator::RawBlock;
    if (layout == RowLayout::RowMajorCodes) return flags.plain ? TreeEvaluator::RowMajorPlain : TreeEvaluator::RowMajor;
    if (score_split) return TreeEvaluator::BinsWithScore;
    return flags.plain ? TreeEvaluator::BinsPlain : TreeEvaluator::Bins;
}

TreeEvaluator raw_evaluator(const EvaluatorRule& rule, const TreeEvalFlags& flags, const DecisionTree& tree,
                            bool score_split) {
    // Tested ahead of the method, so in predict a tree that routes by the score takes its hard raw
    // walk even when soft evaluation is on.
    if (score_split) return TreeEvaluator::RawWithScore;
    switch (rule.method) {
        case Method::Predict:
            if (rule.soft) return rule.soft_leaf_terms ? TreeEvaluator::Soft : TreeEvaluator::SoftValuesAndRamps;
            // The plain raw walk is thus used by predict alone, for single-output or
            // probability-averaging models. Other calls on raw rows take the general walk, even
            // for trees that would qualify.
            if (rule.multiclass && !rule.prob_avg) return TreeEvaluator::Raw;
            return flags.numeric_plain ? TreeEvaluator::RawPlain : TreeEvaluator::Raw;
        case Method::Pruned: return shrinks(rule, tree) ? TreeEvaluator::Shrunk : TreeEvaluator::Raw;
        case Method::Truncated:
        case Method::Masked: break;
    }
    return TreeEvaluator::Raw;
}

// The evaluators of the first n_used trees; multiclass trees never route by the running
// score (on codes such a split is an internal failure, on raw rows it follows the missing rule).
void choose_evaluators(PredictContext& ctx, const EvaluatorRule& rule, uint64_t n_used) {
    ctx.evaluators.resize(n_used);
    for (uint64_t i = 0; i < n_used; ++i) {
        const DecisionTree& tree = ctx.model->trees[i];
        // Soft evaluation does not run code_rows, so tree_flags may be empty; default flags then
        // stand in, and the soft choice does not look at them.
        const TreeEvalFlags flags = i < ctx.tree_flags.size() ? ctx.tree_flags[i] : TreeEvalFlags{};
        const bool score_split = !rule.multiclass && has_score_split(tree);
        if (ctx.layout == RowLayout::Raw) {
            // Shrinking is decided inside raw_evaluator for raw rows and in the next branch for
            // codes. The shrunk walk on codes reads them feature by feature, so the caller must
            // have asked code_rows for that layout.
            ctx.evaluators[i] = raw_evaluator(rule, flags, tree, score_split);
        } else if (shrinks(rule, tree)) {
            ctx.evaluators[i] = TreeEvaluator::ShrunkBins;
        } else {
            ctx.evaluators[i] = coded_evaluator(ctx.layout, flags, score_split);
        }
    }
}

// The context borrows the model, its binned data and the row values instead of copying them, so
// all three must outlive it. The shape checks here are what later row slices rely on: values must
// number n_rows * width, and raw columns must fit inside the extended ones.
PredictContext base_context(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
    internal_check(model.binned.has_value(), "prediction needs a trained model");
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    internal_check(raw_width <= rows.width, "raw rows wider than the extended rows");
    PredictContext ctx;
    ctx.model = &model;
    ctx.binned = &*model.binned;
    ctx.rows = rows.values;
    ctx.n_rows = rows.n_rows;
    ctx.width = rows.width;
    ctx.raw_width = raw_width;
    return ctx;
}

// The features whose codes the first n_used trees read: the split features when every such tree
// is plain (its walk reads nothing else), else every feature.
std::vector<uint64_t> features_to_code(const PredictContext& ctx, uint64_t n_used) {
    std::vector<uint64_t> features;
    const bool plain =
        std::all_of(ctx.tree_flags.begin(), ctx.tree_flags.end(), [](const TreeEvalFlags& f) { return f.plain; });
    // Plain trees start from no columns and mark the ones they split on; otherwise all columns
    // start marked and the loop below does not run. Plain trees splitting on columns 0 and 2 of 4
    // give the list 0, 2. With no trees the list is empty.
    std::vector<uint8_t> read(ctx.width, plain ? 0 : 1);
    for (uint64_t i = 0; plain && i < n_used; ++i) {
        for (const uint32_t f : ctx.model->trees[i].split_features) {
            // A split entry that names no column of the matrix is passed over here, which also
            // keeps the write inside the vector.
            if (f < ctx.width) read[f] = 1;
        }
    }
    for (uint64_t f = 0; f < ctx.width; ++f) {
        if (read[f]) features.push_back(f);
    }
    return features;
}

// Raw walk plans of the first n_used trees when every one of them can walk the raw rows (each
// tree then reaches the leaf its codes would) and their steps cost less than coding the
// features they split on, else none.
std::vector<RawWalkPlan> raw_walk_plans(const PredictContext& ctx, uint64_t n_used) {
    const BinnedData& binned = *ctx.binned;
    const bool numeric_plain = std::all_of(ctx.tree_flags.begin(), ctx.tree_flags.end(),
                                           [](const TreeEvalFlags& f) { return f.numeric_plain; });
    // It is all or nothing: the raw walk layout has no codes for a tree to fall back on, so one
    // tree with a category split or linear terms rules it out for the call.
    if (!numeric_plain) return {};
    std::vector<uint8_t> split_on(ctx.width, 0);
    for (uint64_t i = 0; i < n_used; ++i) {
        for (const uint32_t f : ctx.model->trees[i].split_features) {
            if (f < ctx.width) split_on[f] = 1;
        }
    }
    const std::vector<uint8_t> usable = raw_walk_features_usable(binned.bin_edges, binned.is_categorical, split_on);
    std::vector<RawWalkPlan> plans(n_used);
    uint64_t steps = 0;
    for (uint64_t i = 0; i < n_used; ++i) {
        plans[i] = plan_raw_block_walk(ctx.model->trees[i], binned.bin_edges, usable);
        // An empty plan means this tree cannot walk the raw rows, and the plans already made are
        // dropped with it.
        if (plans[i].nodes.empty()) return {};
        steps = sat_add_u64(steps, plans[i].depth);
    }
    const auto coded = static_cast<uint64_t>(std::count(split_on.begin(), split_on.end(), uint8_t{1}));
    // With 3 split columns the limit is 3 * 20 = 60 steps: nine trees of depth 6 take 54 and walk
    // raw rows, ten take 60 and are coded. When no tree splits on a column the limit is 0, so the
    // rows go the coded way. The sums saturate, so a huge ensemble cannot wrap round to a small
    // step count.
    if (steps >= sat_mul_u64(coded, kRawStepsPerCodedFeature)) return {};
    return plans;
}

// Which code layouts a call may take: any, or feature-major alone (the shrunk walk on codes).
enum class CodedLayouts : uint8_t { Any, FeatureMajor };

// Flags of the first n_used trees and the coded rows: none when every such tree walks the raw
// rows; row-major when every such tree walks row-major codes, feature-major (with lookup codes
// for lookup leaves) otherwise, and none when the rows are not as wide as the binned matrix.
// Zero-width rows have no row-major form.
void code_rows(PredictContext& ctx, uint64_t n_used, CodedLayouts layouts = CodedLayouts::Any) {
    const OrnavexModel& model = *ctx.model;
    const BinnedData& binned = *ctx.binned;
    ctx.tree_flags.resize(n_used);
    // Flags are set before the early return below because the choice among raw evaluators reads
    // them as well.
    for (uint64_t i = 0; i < n_used; ++i) ctx.tree_flags[i] = tree_eval_flags(model.trees[i]);
    // Bin edges belong to the trained columns, so rows of another width are not coded and each
    // tree reads their raw values.
    if (ctx.width != binned.n_features) {
        ctx.layout = RowLayout::Raw;
        return;
    }
    // Asking for feature-major codes alone also rules out the raw block walk, since that is tried
    // just where row-major codes would do.
    const bool row_major = layouts == CodedLayouts::Any && ctx.width > 0 && std::all_of(ctx.tree_flags.begin(), ctx.tree_flags.end(),
                                                         [](const TreeEvalFlags& f) { return f.row_major_ok; });
    if (row_major && n_used > 0) {
        ctx.raw_walk_plans = raw_walk_plans(ctx, n_used);
        if (!ctx.raw_walk_plans.empty()) {
            ctx.layout = RowLayout::RawWalk;
            return;
        }
    }
    if (row_major) {
        ctx.layout = RowLayout::RowMajorCodes;
        // Just the columns listed by features_to_code are asked for here. An evaluator that reads
        // other columns must not be given these codes unless that list grows with it.
        ctx.codes = bin_row_features_with_edges(ctx.rows, ctx.n_rows, ctx.width, features_to_code(ctx, n_used),
                                                binned.bin_edges, binned.is_categorical, binned.cat_other_values);
        code_demoted_features(ctx.codes, true, ctx.rows, ctx.n_rows, ctx.width, binned);
        return;
    }
    ctx.layout = RowLayout::FeatureMajorCodes;
    ctx.codes = bin_columns_with_edges(ctx.rows, ctx.n_rows, ctx.width, binned.bin_edges, binned.is_categorical,
                                       binned.cat_other_values);
    code_demoted_features(ctx.codes, false, ctx.rows, ctx.n_rows, ctx.width, binned);
    // Row-major codes need no such step: a tree with a lookup leaf fails row_major_ok and so
    // brings the whole call to this layout.
    if (model.cat_lookup_smooth > 0.0) {
        ctx.lookup_codes = lookup_bins_for_matrix(ctx.rows, ctx.n_rows, ctx.width, model.cat_features,
                                                  binned.is_categorical, binned.bin_edges,
                                                  binned.cat_other_values);
    }
}

// Walk plans of the trees that walk codes plainly.
void plan_walks(PredictContext& ctx) {
    // Sized for all layouts, so that indexing by tree is valid even where no plan is made. An
    // empty entry tells walks_side_by_side to go row by row. The evaluators must be chosen before
    // this runs.
    ctx.walk_plans.resize(ctx.evaluators.size());
    if (ctx.layout == RowLayout::Raw || ctx.layout == RowLayout::RawWalk) return;
    for (uint64_t i = 0; i < ctx.evaluators.size(); ++i) {
        const TreeEvaluator e = ctx.evaluators[i];
        if (e == TreeEvaluator::RowMajorPlain || e == TreeEvaluator::RowMajor || e == TreeEvaluator::BinsPlain) {
            ctx.walk_plans[i] = plan_block_walk(ctx.model->trees[i], ctx.width);
        }
    }
}

// Per-tree scales (weight x scale, or 1 where probability averaging sums bare outputs) and, for
// "multiclass", the class of each tree: (i / T) mod K.
void set_tree_scales(PredictContext& ctx, bool weighted) {
    const OrnavexModel& model = *ctx.model;
    const bool multiclass = is_multiclass(model);
    const double scale = multiclass ? model.learning_rate * model.multiclass_tree_lr_scale : model.learning_rate;
    const uint64_t n_used = ctx.evaluators.size();
    ctx.tree_scales.resize(n_used);
    for (uint64_t i = 0; i < n_used; ++i) {
        // Trees beyond the end of the weight list count with weight 1. With weight 0.8, learning
        // rate 0.1 and a multiclass factor of 0.5, a tree is scaled by 0.04.
        const double w = weighted && i < model.dart_tree_weights.size() ? model.dart_tree_weights[i] : 1.0;
        ctx.tree_scales[i] = ctx.prob_avg ? 1.0 : w * scale;
    }
    if (!multiclass) return;
    internal_check(n_used == 0 || ctx.n_classes > 0, "multiclass model without classes");
    ctx.tree_classes.resize(n_used);
    // Trees are stored class by class within a round. With 2 trees per class and 3 classes, trees
    // 0 to 7 belong to classes 0, 0, 1, 1, 2, 2, 0, 0.
    for (uint64_t i = 0; i < n_used; ++i) ctx.tree_classes[i] = (i / ctx.trees_per_class) % ctx.n_classes;
}

// The context keeps a view of the caller's vector, which must live until scoring ends. A null
// pointer leaves the scores unset, which differs from an empty vector: that one fails the length
// check on the first row scored.
void set_init_scores(PredictContext& ctx, const std::vector<double>* init_scores) {
    if (init_scores) ctx.init_scores = std::span<const double>(*init_scores);
}

// Must run after set_init_scores, because the vertical prior is used just when no init scores are
// there. Trees per class is raised to at least 1, as set_tree_scales divides by it. Probability
// averaging needs more than one tree per class; with one, a multiclass model sums scaled trees
// from its start scores.
void set_task_switches(PredictContext& ctx) {
    const OrnavexModel& model = *ctx.model;
    ctx.n_classes = model.n_classes;
    ctx.trees_per_class = std::max<uint64_t>(1, model.multiclass_trees_per_class);
    ctx.prob_avg = is_multiclass(model) && model.prob_avg && model.multiclass_trees_per_class > 1;
    ctx.use_vertical_prior = !ctx.init_scores && !model.vertical_prior.effects.empty();
}

// One width per column the trees may read, by the rule the soft refit used. Columns of a wider
// matrix past the trained ones are never read, as on every other path.
std::vector<double> soft_widths(const BinnedData& binned, uint64_t width) {
    return mean_bin_widths(binned.bin_edges, width);
}

template <class T, class Kernel>
std::vector<T> map_row_blocks(uint64_t n_rows, uint64_t per_row, Kernel&& kernel) {
    // The result is allocated whole before the parallel part, and each block writes its own slice,
    // so the blocks need no locking. With 300 rows there are three blocks, the last of 44 rows;
    // with none there is no block and the result is empty. The kernel must be able to run on
    // several blocks at once.
    std::vector<T> out(checked_mul_size(n_rows, per_row));
    const uint64_t blocks = n_rows / kBlockRows + (n_rows % kBlockRows != 0 ? 1 : 0);
    parallel_for(blocks, 1, [&](std::size_t b) {
        const uint64_t first = b * kBlockRows;
        const uint64_t count = std::min(kBlockRows, n_rows - first);
        kernel(first, count, std::span<T>(out).subspan(first * per_row, count * per_row));
    });
    return out;
}

// The result is row by row: one value per row, or n_classes consecutive values per row for a
// multiclass model.
std::vector<double> score_rows(const PredictContext& ctx) {
    if (!is_multiclass(*ctx.model)) {
        return map_row_blocks<double>(ctx.n_rows, 1, [&](uint64_t first, uint64_t count, std::span<double> out) {
            predict_rows(ctx, first, count, out);
        });
    }
    return map_row_blocks<double>(ctx.n_rows, ctx.n_classes,
                                  [&](uint64_t first, uint64_t count, std::span<double> out) {
                                      predict_rows_multiclass(ctx, first, count, out);
                                  });
}

// predict_truncated and predict_checkpoints: the first n_used trees on coded rows when they
// allow it, no soft evaluation and no offsets.
PredictContext truncated_context(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                 uint64_t n_used, const std::vector<double>* init_scores) {
    PredictContext ctx = base_context(model, rows, raw_width);
    // Init scores go in before the task switches, codes before the evaluators that depend on their
    // layout, and evaluators before the plans and scales, which take the number of trees from
    // them.
    set_init_scores(ctx, init_scores);
    set_task_switches(ctx);
    ctx.poisson = task_of(model) == Task::Poisson;
    code_rows(ctx, n_used);
    choose_evaluators(ctx, {Method::Truncated, is_multiclass(model), ctx.prob_avg, false, 0.0}, n_used);
    plan_walks(ctx);
    set_tree_scales(ctx, !model.dart_tree_weights.empty());
    return ctx;
}

// predict_pruned and predict_with_tree_mask: every tree on the rows as predict codes them
// (feature-major where the shrunk walk needs codes), no init scores, tree weights, offsets or
// exponential.
PredictContext raw_sum_context(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width, Method method,
                               double tau) {
    PredictContext ctx = base_context(model, rows, raw_width);
    set_task_switches(ctx);
    ctx.tau = tau;
    const EvaluatorRule rule{method, is_multiclass(model), ctx.prob_avg, false, tau};
    // This has to be known before coding, because a single shrinking tree makes the call need
    // feature-major codes, and the layout is shared by all its trees.
    const bool shrinking = std::any_of(model.trees.begin(), model.trees.end(),
                                       [&](const DecisionTree& tree) { return shrinks(rule, tree); });
    code_rows(ctx, model.trees.size(), shrinking ? CodedLayouts::FeatureMajor : CodedLayouts::Any);
    choose_evaluators(ctx, rule, model.trees.size());
    plan_walks(ctx);
    set_tree_scales(ctx, false);
    return ctx;
}

}  // namespace

// ---- Flags --------------------------------------------------------------------------------

bool has_score_split(const DecisionTree& tree) {
    return std::find(tree.split_features.begin(), tree.split_features.end(), kScoreSplitFeature) !=
           tree.split_features.end();
}

// Each flag implies the one before: numeric_plain requires plain, and plain requires row_major_ok.
// A tree with linear terms in its leaves can still walk row-major codes but is not plain; one
// category split costs it just numeric_plain.
TreeEvalFlags tree_eval_flags(const DecisionTree& tree) {
    const bool no_lookups = std::none_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                                         [](const std::optional<CatLookup>& l) { return l.has_value(); });
    const bool no_linear_terms =
        tree.ramp_slopes.empty() && tree.leaf_pair_slopes.empty() && tree.quad_slopes.empty();
    TreeEvalFlags flags;
    flags.row_major_ok = all_empty_slots(tree.oblique_features) && !any_set(tree.is_oblique_split) &&
                         all_empty_slots(tree.cat_pair_feat2) && !has_score_split(tree) && no_lookups;
    flags.plain = flags.row_major_ok && no_linear_terms;
    flags.numeric_plain = flags.plain && !any_set(tree.is_cat_split);
    return flags;
}

// ---- Kernels ------------------------------------------------------------------------------

void predict_rows(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::span<double> out) {
    check_block(ctx, first_row, count, out.size(), 1);
    // The output slice itself holds the running scores, so trees that route by the score read it
    // from there. The exponential must wait until the last tree is added, or these trees would see
    // a value on another scale.
    for (uint64_t k = 0; k < count; ++k) out[k] = start_score(ctx, first_row + k);
    add_trees(ctx, first_row, count, out.data(), 1);
    for (uint64_t k = 0; k < count; ++k) {
        double f = out[k];
        if (ctx.offsets) f = add_category_offsets(ctx, extended_row(ctx, first_row + k), f);
        out[k] = ctx.poisson ? std::exp(f) : f;
    }
}

void predict_rows_multiclass(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::span<double> out) {
    const uint64_t k_classes = ctx.n_classes;
    check_block(ctx, first_row, count, out.size(), k_classes);
    for (uint64_t k = 0; k < count; ++k) {
        const std::span<double> scores = out.subspan(k * k_classes, k_classes);
        if (ctx.prob_avg) {
            // Averaging takes the trees' bare outputs as shares, so start scores, init scores
            // included, stay out of the sum.
            std::fill(scores.begin(), scores.end(), 0.0);
        } else {
            multiclass_start(ctx, first_row + k, scores);
        }
    }
    for (uint64_t i = 0; i < ctx.evaluators.size(); ++i) {
        // The tree adds to one column of the row-by-row class scores: for class 1 of 3 it touches
        // positions 1, 4, 7 and so on, leaving the other classes alone.
        add_tree(ctx, i, first_row, count, out.data() + ctx.tree_classes[i], k_classes);
    }
    if (!ctx.prob_avg) return;
    for (uint64_t k = 0; k < count; ++k) finish_prob_avg(ctx, out.subspan(k * k_classes, k_classes));
}

void predict_checkpoints_rows(const PredictContext& ctx, uint64_t first_row, uint64_t count,
                              std::span<double> out) {
    const uint64_t n_cp = ctx.checkpoints.size();
    check_block(ctx, first_row, count, out.size(), n_cp);
    // Running scores are kept apart from the output because a checkpoint may store their
    // exponential while later trees still need the plain sum.
    double f[kBlockRows];
    for (uint64_t done = 0; done < count; done += kBlockRows) {
        const uint64_t n = std::min(kBlockRows, count - done);
        const uint64_t first = first_row + done;
        for (uint64_t k = 0; k < n; ++k) f[k] = start_score(ctx, first + k);
        // Starts again for each block, since each block adds the trees from the first one on.
        std::size_t next = 0;  // position in checkpoint_order
        // Records the scores of every checkpoint equal to `trees`.
        auto record = [&](uint64_t trees) {
            // Relies on checkpoint_order being sorted by tree count, so one pass serves all
            // checkpoints. For checkpoints 5, 0, 5 the order is 1, 0, 2: the call with 0 trees
            // fills column 1, the call with 5 fills columns 0 and 2.
            for (; next < n_cp && ctx.checkpoints[ctx.checkpoint_order[next]] == trees; ++next) {
                const uint64_t j = ctx.checkpoint_order[next];
                for (uint64_t k = 0; k < n; ++k) out[(done + k) * n_cp + j] = ctx.poisson ? std::exp(f[k]) : f[k];
            }
        };
        // A checkpoint of 0 holds the start score, so it must be recorded before the first tree is
        // added.
        record(0);
        for (uint64_t i = 0; i < ctx.evaluators.size(); ++i) {
            add_tree(ctx, i, first, n, f, 1);
            record(i + 1);
        }
    }
}

void leaf_indices_rows(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::span<uint32_t> out) {
    const uint64_t n_trees = ctx.evaluators.size();
    check_block(ctx, first_row, count, out.size(), n_trees);
    // Scores are kept up just as far as a tree needs them. If trees 2 and 5 route by the score
    // this becomes 6; if none does it stays 0 and neither start scores nor outputs are computed.
    uint64_t last_score_reader = 0;  // one past the last tree the running score routes
    for (uint64_t i = 0; i < n_trees; ++i) last_score_reader = reads_score(ctx, i) ? i + 1 : last_score_reader;
    double scores[kBlockRows] = {};  // read by tree_leaf, which uses them only for trees that read the score
    uint32_t leaves[kBlockRows];
    for (uint64_t done = 0; done < count; done += kBlockRows) {
        const uint64_t n = std::min(kBlockRows, count - done);
        const uint64_t first = first_row + done;
        if (last_score_reader > 0) {
            for (uint64_t k = 0; k < n; ++k) scores[k] = start_score(ctx, first + k);
        }
        for (uint64_t i = 0; i < n_trees; ++i) {
            if (walks_side_by_side(ctx, i)) {
                block_leaves(ctx, i, first, std::span<uint32_t>(leaves, n));
            } else {
                for (uint64_t k = 0; k < n; ++k) leaves[k] = tree_leaf(ctx, i, first + k, scores[k]);
            }
            // Results are row by row, so tree i writes one column of them.
            for (uint64_t k = 0; k < n; ++k) out[(done + k) * n_trees + i] = leaves[k];
            // Comes after the leaves are taken, so that the tree is routed without its own output.
            // With the last reader at tree 5, trees 0 to 4 are added and tree 5 is not, as nothing
            // after it reads the score.
            if (i + 1 < last_score_reader) add_tree(ctx, i, first, n, scores, 1);
        }
    }
}

// ---- Drivers ------------------------------------------------------------------------------

std::vector<double> predict_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                   const std::vector<double>* init_scores, tbb::task_arena& pool) {
    // Preparation and scoring both run inside the given arena, and execute hands the finished
    // vector back to the caller.
    return pool.execute([&] {
        PredictContext ctx = base_context(model, rows, raw_width);
        set_init_scores(ctx, init_scores);
        set_task_switches(ctx);
        ctx.poisson = task_of(model) == Task::Poisson;
        // Category offsets belong to binary models in predict alone; the other drivers do not set
        // this switch.
        ctx.offsets = task_of(model) == Task::Binary && !model.cat_offset_maps.empty();
        const uint64_t n_trees = model.trees.size();
        // A NaN bandwidth is off.
        const bool soft = model.soft_predict_bandwidth > 0.0;
        // The soft path reads raw values, so no codes are made and the bin widths take their
        // place. The column widths must be ready before the evaluators run.
        if (soft) {
            ctx.bandwidth = model.soft_predict_bandwidth;
            ctx.soft_widths = soft_widths(*ctx.binned, ctx.width);
        } else {
            code_rows(ctx, n_trees);
        }
        choose_evaluators(ctx, {Method::Predict, is_multiclass(model), ctx.prob_avg, soft, 0.0, model.soft_leaf_terms},
                          n_trees);
        plan_walks(ctx);
        set_tree_scales(ctx, !model.dart_tree_weights.empty());
        return score_rows(ctx);
    });
}

std::vector<double> predict_truncated_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                             uint64_t n_trees, const std::vector<double>* init_scores,
                                             tbb::task_arena& pool) {
    return pool.execute([&] {
        // A request for more trees than the model holds gives the full prediction; a request for 0
        // gives the start scores.
        const uint64_t n_used = std::min<uint64_t>(n_trees, model.trees.size());
        const PredictContext ctx = truncated_context(model, rows, raw_width, n_used, init_scores);
        return score_rows(ctx);
    });
}

std::vector<double> predict_checkpoint_values(const OrnavexModel& model, const RowMatrix& rows,
                                              uint64_t raw_width, std::span<const uint64_t> checkpoints,
                                              const std::vector<double>* init_scores,
                                              tbb::task_arena& pool) {
    return pool.execute([&] {
        std::vector<uint64_t> clamped(checkpoints.size());
        for (std::size_t j = 0; j < checkpoints.size(); ++j) {
            // Checkpoints past the last tree count as the whole ensemble, so each of them is sure
            // to be recorded.
            clamped[j] = std::min<uint64_t>(checkpoints[j], model.trees.size());
        }
        // Trees beyond the largest checkpoint are neither coded for nor evaluated. An empty list
        // uses no trees and gives an empty result.
        const uint64_t n_used = clamped.empty() ? 0 : *std::max_element(clamped.begin(), clamped.end());
        PredictContext ctx = truncated_context(model, rows, raw_width, n_used, init_scores);
        ctx.checkpoint_order.resize(clamped.size());
        std::iota(ctx.checkpoint_order.begin(), ctx.checkpoint_order.end(), uint64_t{0});
        // Positions are sorted and not the checkpoints themselves, so each result still lands in
        // the place the caller asked for.
        std::stable_sort(ctx.checkpoint_order.begin(), ctx.checkpoint_order.end(),
                         [&](uint64_t a, uint64_t b) { return clamped[a] < clamped[b]; });
        // The move must follow the sort, whose comparison reads the clamped list.
        ctx.checkpoints = std::move(clamped);
        const uint64_t n_cp = ctx.checkpoints.size();
        const std::vector<double> by_row =
            map_row_blocks<double>(ctx.n_rows, n_cp, [&](uint64_t first, uint64_t count, std::span<double> out) {
                predict_checkpoints_rows(ctx, first, count, out);
            });
        std::vector<double> by_checkpoint(by_row.size());
        parallel_for(n_cp, 1, [&](std::size_t j) {
            // Turns the row-by-row result into one run of n_rows values per checkpoint. With 100
            // rows and 3 checkpoints, row 7 of checkpoint 2 moves from 7 * 3 + 2 = 23 to 2 * 100 +
            // 7 = 207. Each task writes its own run.
            for (uint64_t r = 0; r < ctx.n_rows; ++r) by_checkpoint[j * ctx.n_rows + r] = by_row[r * n_cp + j];
        });
        return by_checkpoint;
    });
}

std::vector<double> predict_pruned_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                          double tau, tbb::task_arena& pool) {
    return pool.execute([&] {
        const PredictContext ctx = raw_sum_context(model, rows, raw_width, Method::Pruned, tau);
        return score_rows(ctx);
    });
}

std::vector<double> predict_masked_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                          std::span<const uint8_t> mask, tbb::task_arena& pool) {
    return pool.execute([&] {
        PredictContext ctx = raw_sum_context(model, rows, raw_width, Method::Masked, 0.0);
        // A mask shorter than the ensemble keeps the trees it does not reach, and entries past the
        // last tree are ignored. Marking trees after the context is built leaves codes, plans and
        // scales as they would be without a mask.
        for (std::size_t i = 0; i < mask.size() && i < ctx.evaluators.size(); ++i) {
            if (mask[i] == 0) ctx.evaluators[i] = TreeEvaluator::Skip;
        }
        // Means over the full tree count would be too small once trees are skipped, so the kept
        // trees are counted per class. The count must follow the marking above, and it needs the
        // tree classes set with the scales.
        if (ctx.prob_avg) {
            ctx.prob_avg_mean = ProbAvgMean::PerKeptTree;
            ctx.kept_per_class.assign(ctx.n_classes, 0);
            for (uint64_t i = 0; i < ctx.evaluators.size(); ++i) {
                if (ctx.evaluators[i] != TreeEvaluator::Skip) ++ctx.kept_per_class[ctx.tree_classes[i]];
            }
        }
        return score_rows(ctx);
    });
}

std::vector<uint32_t> leaf_index_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                        tbb::task_arena& pool) {
    return pool.execute([&] {
        // All trees are used and no init scores are given, so trees that route by the score start
        // from the vertical prior or the base score. The result holds one leaf per tree for each
        // row, side by side.
        const PredictContext ctx = truncated_context(model, rows, raw_width, model.trees.size(), nullptr);
        return map_row_blocks<uint32_t>(ctx.n_rows, model.trees.size(),
                                        [&](uint64_t first, uint64_t count, std::span<uint32_t> out) {
                                            leaf_indices_rows(ctx, first, count, out);
                                        });
    });
}

}  // namespace ornavex
