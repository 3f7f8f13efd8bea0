// Prediction with a trained ensemble: the per-call preparation (tree flags, coding the rows with
// the stored edges, the evaluator of every tree, start values and task switches) gathered in a
// PredictContext, the row kernels that walk the trees, and the drivers behind the prediction
// methods, which map the kernels over blocks of rows on a pool.
//
// A kernel evaluates a block of consecutive rows tree by tree, so that one tree's nodes serve
// the whole block while they are in cache; every row still adds its trees in list order with
// the same expression, so a row's result is the same in any block, on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "helpers/pools.h"
#include "model/derived_columns.h"
#include "model/model.h"
#include "tree/predict/block_walk.h"

namespace ornavex {

// What one tree holds, deciding which evaluators may serve it.
struct TreeEvalFlags {
    bool numeric_plain = false;  // numeric thresholds only, leaves are bare values
    bool plain = false;          // as numeric_plain, categorical masks allowed
    bool row_major_ok = false;   // no oblique, pair or score splits and no lookups; linear terms allowed
};

TreeEvalFlags tree_eval_flags(const DecisionTree& tree);

// Whether some node splits on the row's running raw score.
bool has_score_split(const DecisionTree& tree);

// How the rows of a call reach the trees. RawWalk: every tree walks the raw rows side by side,
// without codes.
enum class RowLayout : uint8_t { RowMajorCodes, FeatureMajorCodes, Raw, RawWalk };

// The evaluator one tree gets for every row of a call (Skip: a tree the mask leaves out).
enum class TreeEvaluator : uint8_t {
    Skip,
    RowMajorPlain,
    RowMajor,
    RawBlock,  // the side-by-side walk on raw rows; a plain tree
    BinsPlain,
    Bins,
    BinsWithScore,
    RawPlain,
    Raw,
    RawWithScore,
    Soft,
    SoftValuesAndRamps,  // soft routing by the rule of older model files
    Shrunk,
    ShrunkBins,  // the shrunk evaluator on feature-major codes
};

// How probability averaging turns a class total into a mean: times 1 / (trees per class), or
// divided by the number of trees of the class the mask kept.
enum class ProbAvgMean : uint8_t { PerTreesPerClass, PerKeptTree };

// Everything a kernel reads besides the row index, built once per call. The per-tree lists
// cover the trees the call uses (the leading ones), so their length is that count.
struct PredictContext {
    const OrnavexModel* model = nullptr;
    const BinnedData* binned = nullptr;
    std::span<const double> rows;  // extended rows, n_rows x width; a raw row is its first raw_width values
    uint64_t n_rows = 0;
    uint64_t width = 0;
    uint64_t raw_width = 0;
    std::optional<std::span<const double>> init_scores;  // n_rows values, n_rows x K for multiclass
    RowLayout layout = RowLayout::Raw;
    std::vector<uint16_t> codes;         // the rows coded in `layout`; empty for raw rows
    std::vector<uint16_t> lookup_codes;  // feature-major lookup codes, or empty
    std::vector<TreeEvalFlags> tree_flags;
    std::vector<TreeEvaluator> evaluators;
    std::vector<BlockWalkPlan> walk_plans;  // for coded rows: a filled plan walks a block of rows at once
    std::vector<RawWalkPlan> raw_walk_plans;  // for RawWalk: every plan filled
    std::vector<double> tree_scales;       // what multiplies a tree's output: weight x scale
    std::vector<uint64_t> tree_classes;    // multiclass: the class each tree serves
    std::vector<double> soft_widths;       // per extended column, for the soft evaluator
    double bandwidth = 0.0;
    double tau = 0.0;                      // strength of the shrunk evaluator
    bool use_vertical_prior = false;
    bool poisson = false;                  // exponential of the sum
    bool offsets = false;                  // per-feature category offsets after the trees
    uint64_t n_classes = 0;
    bool prob_avg = false;
    ProbAvgMean prob_avg_mean = ProbAvgMean::PerTreesPerClass;
    uint64_t trees_per_class = 1;
    std::vector<uint64_t> kept_per_class;  // PerKeptTree: trees kept per class
    std::vector<uint64_t> checkpoints;     // clamped to the tree count, in the caller's order
    std::vector<uint64_t> checkpoint_order;  // positions of `checkpoints`, by count, ties in order
};

// ---- Kernels: rows first_row .. first_row + count - 1; `out` holds count results per row ----

// Single-output scores (one per row): start value, trees, category offsets, exponential.
void predict_rows(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::span<double> out);

// Multiclass scores (K per row, a row's classes adjacent).
void predict_rows_multiclass(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::span<double> out);

// Single-output scores after every checkpoint (one per checkpoint, per row).
void predict_checkpoints_rows(const PredictContext& ctx, uint64_t first_row, uint64_t count,
                              std::span<double> out);

// The leaf node every tree sends the row to, routed hard on the rows as predict codes them (one
// per tree, per row).
void leaf_indices_rows(const PredictContext& ctx, uint64_t first_row, uint64_t count, std::span<uint32_t> out);

// ---- Drivers of the prediction methods ----
// `rows` are the caller's rows extended with the derived columns, the first `raw_width` of each
// the caller's own; `init_scores` are the caller's start scores, or null. Every driver needs a
// trained model, runs on `pool` (prediction uses the process-wide pool) and returns its results
// in the method's order.

// predict: n_rows scores, or n_rows x K for "multiclass".
std::vector<double> predict_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                   const std::vector<double>* init_scores, tbb::task_arena& pool = shared_pool());

// predict_truncated: as predict with the first n_trees trees, never soft, no category offsets.
std::vector<double> predict_truncated_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                             uint64_t n_trees, const std::vector<double>* init_scores,
                                             tbb::task_arena& pool = shared_pool());

// predict_checkpoints: n_checkpoints x n_rows scores, checkpoint-major; single-output models.
std::vector<double> predict_checkpoint_values(const OrnavexModel& model, const RowMatrix& rows,
                                              uint64_t raw_width, std::span<const uint64_t> checkpoints,
                                              const std::vector<double>* init_scores,
                                              tbb::task_arena& pool = shared_pool());

// predict_pruned: raw sums on the rows as predict codes them, deep refinements shrunk with
// strength tau; no tree weights, offsets or exponential.
std::vector<double> predict_pruned_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                          double tau, tbb::task_arena& pool = shared_pool());

// predict_with_tree_mask: as predict_pruned without shrinking, using tree i when i is beyond
// the mask or mask[i] is not 0.
std::vector<double> predict_masked_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                          std::span<const uint8_t> mask, tbb::task_arena& pool = shared_pool());

// leaf_indices: n_rows x n_trees leaf node numbers, row-major.
std::vector<uint32_t> leaf_index_values(const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width,
                                        tbb::task_arena& pool = shared_pool());

}  // namespace ornavex
