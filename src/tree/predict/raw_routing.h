// Evaluating a tree on one raw row (the caller's values, extended with the derived columns)
// without binning it: values are compared with the stored edges and levels, virtual features
// are computed on the fly, and a categorical value the tree has never seen blends both
// children's outputs by their training weights.
//
// Every feature read goes through raw_feature_value. A mask node on a numeric feature (an
// interval split) codes the value as binning would code a new row and tests that bin; on a
// categorical feature it matches the value against the levels. Walks are bounded by the node
// count and blends use an explicit stack, so a damaged tree is an internal failure, never a
// hang or a read outside a list.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The lookup code of the row's value of `feature`: the hashed code for a hashed lookup
// column, else the matched level; none for NaN or no match.
std::optional<uint16_t> lookup_level_raw(uint64_t feature, std::span<const double> row, const BinnedData& binned);

// The projection of an oblique node on the bins of the row's values; none when the node has
// no oblique entries or a used value has no bin.
std::optional<double> oblique_projection_raw(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                                             std::span<const double> row);

// A leaf's output: its lookup value when it has one, else its value plus its linear terms
// taken on the bins of the row's values.
double leaf_output_raw(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned,
                       std::span<const double> row);

// The output of the subtree below `start` (the tree's output from node 0). Score splits
// follow the missing rule.
double predict_raw(const DecisionTree& tree, uint32_t start, const BinnedData& binned, std::span<const double> row);

// As predict_raw, routing score splits by the row's running raw score.
double predict_raw_with_score(const DecisionTree& tree, uint32_t start, const BinnedData& binned,
                              std::span<const double> row, double score);

// values[leaf] for a tree whose internal nodes are all numeric thresholds.
double predict_raw_plain(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row);

// The leaf a raw row reaches when every node chooses one side: a category the feature's levels
// do not hold and an undecided categorical pair follow the missing rule, as a coded row's
// missing code does; score splits route by `score`, the missing way when it is NaN.
uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                        double score = std::numeric_limits<double>::quiet_NaN());

// ---- Building blocks shared with the soft and shrunk evaluators ----------------------------

enum class RawRoute : uint8_t {
    Left,
    Right,
    Threshold,       // a numeric threshold: left when value <= edge
    UnseenCategory,  // a categorical mask node met a value matching no level
    UndecidedPair,   // a categorical-pair node could not place the row
};

struct RawDecision {
    RawRoute route;
    double value = 0.0;  // Threshold only
    double edge = 0.0;   // Threshold only
};

// How internal node `node` sends the row (score splits read as missing).
RawDecision decide_raw_node(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                            std::span<const double> row);

struct BlendWeights {
    double left;
    double right;
};

// The children's shares at a blend: by training row counts, else by hessian sums clamped at
// 0; none when both are zero (the node then answers with its own value).
std::optional<BlendWeights> blend_weights(const DecisionTree& tree, uint32_t node);

// The left or right child of an internal node; a child beyond the node count is an internal
// failure.
uint32_t child_node(const DecisionTree& tree, uint32_t node, bool left);

// The sum of a leaf's ramp terms on the bins of the row's values.
double leaf_ramp_terms_raw(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned,
                           std::span<const double> row);

// The missing rule of a node as a direction.
bool missing_goes_left_at(const DecisionTree& tree, uint32_t node);

}  // namespace ornavex
