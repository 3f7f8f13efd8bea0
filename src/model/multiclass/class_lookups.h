// Lookup leaves of vector-leaf rounds: which categorical lookup columns the table of each leaf
// uses (chosen once over all classes, then given to every class copy's expert fit), and the
// joint tables whose cells take a Newton step over all classes with the full softmax curvature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/multiclass/coupled_leaves.h"
#include "tree/algorithms/leaf_lookup_fit.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// A leaf's table layout per node (none for nodes without one): the template its expert fit
// uses, whose cells are template_cell's.
using LookupTemplateList = std::vector<std::optional<LookupTemplate>>;

// One entry per node of `tree`: the layout of every leaf with at least max(8, 2K) of `rows`
// where two or more lookup columns score a positive gain over the classes (class-major G and
// H, class k of row i at k * n_rows + i): the best single column, or a pair or triple of the
// best columns when it beats every smaller choice. Reads lambda_reg, gamma and min_child_weight.
LookupTemplateList leaf_lookup_templates(const OrnavexModel& model, const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> class_gradients,
                                         std::span<const double> class_hessians, std::size_t K,
                                         std::span<const uint32_t> rows);

// K lists (one per class) of an optional table per node: for every leaf with a layout, at least
// max(8, 2K) of `rows` and two or more cells whose curvature (rows weighted by `row_weights`
// unless it is empty) reaches min_child_weight, each
// such cell holds the coupled class value moved by the cell's joint Newton step, weighted
// against cat_lookup_smooth; other cells and the default hold the coupled value. Every list
// stays empty of tables when `layouts` or `coupled` do not match the tree's node count.
std::vector<std::vector<std::optional<CatLookup>>> joint_lookup_tables(
    const OrnavexModel& model, const DecisionTree& tree, const BinnedData& binned, const LookupTemplateList& layouts,
    const CoupledLeafSteps& coupled, std::span<const uint32_t> labels, std::span<const double> row_weights,
    std::span<const double> probs, std::size_t K, std::span<const uint32_t> rows);

// Every node with a table takes it and the value it was built around (its default), and its
// linear terms (ramp, pair, quadratic) are cleared.
void apply_joint_lookups(DecisionTree& copy, const std::vector<std::optional<CatLookup>>& tables);

}  // namespace ornavex
