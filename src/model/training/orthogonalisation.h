// Orthogonalisation of a round's gradients against the trees the previous round added: the part
// of the gradient each of those trees' leaves already explains (its leaf mean) is taken out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// The trees added by the previous round, [first, last) of `trees`.
struct OrthoWindow {
    std::size_t first = 0;
    std::size_t last = 0;
    // The training margins before tree `first`, kept when trees may split on the running score:
    // such a split routes a row by its margin before the tree, which the window's trees advance
    // in turn. Empty otherwise.
    std::vector<double> start_margins;
    // Per tree of the window, the rows its leaf values were fitted on (a bootstrap row as often
    // as drawn); an empty list stands for every training row once.
    std::vector<std::vector<uint32_t>> fitted_rows;
};

// For each tree of a non-empty window with at least 2 nodes, in order: every row routed to its
// leaf, and g_i -= a x h_i x G / H, with G and H the sums of g and h over the rows the tree was
// fitted on that reach the leaf (none when H is not above 0) and a = min(1, ortho_alpha / window
// size, 1 - learning_rate), at least 0: the part of the gradient the leaf's Newton value explains,
// in the hessian weights the tree was fitted with. Each tree works on the gradients the previous one left; hessians are
// untouched.
void orthogonalise_gradients(const OrnavexModel& model, const OrthoWindow& window, const BinnedData& binned,
                             std::span<const double> hessians, std::span<double> gradients);

// The rows a tree's leaf values were fitted on, for the window: empty for every row once.
std::vector<uint32_t> ortho_fitted_rows(std::span<const uint32_t> rows, std::size_t n_rows);

}  // namespace ornavex
