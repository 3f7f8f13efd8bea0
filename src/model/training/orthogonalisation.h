// Orthogonalisation of a round's gradients against the trees the previous round added: the part
// of the gradient each of those trees' leaves already explains (its leaf mean) is taken out.
#pragma once

#include <cstddef>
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
};

// For each tree of a non-empty window with at least 2 nodes, in order: every row routed to its
// leaf, and g_i -= min(1, ortho_alpha / window size) x the mean of g over the rows of that leaf,
// each tree on the gradients the previous one left. Hessians are untouched.
void orthogonalise_gradients(const OrnavexModel& model, const OrthoWindow& window, const BinnedData& binned,
                             std::span<double> gradients);

}  // namespace ornavex
