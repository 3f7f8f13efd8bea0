// Which orderings of a node's categories the categorical scan tries, and at which cut
// positions: a split sends a prefix of one ordering left.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/split_candidate.h"

namespace ornavex {

using CategoryOrdering = std::vector<CategoryStat>;

// One to five distinct permutations of `stats` (bin order, every hessian above 0), in the
// fixed order natural, smoothed ratio, shrunk ratio, gradient ratio, standardised gradient;
// each present only under its condition. `prior` is the node's present G / H; `gain_unit` is
// what one nat is worth in squared gradient per hessian (the search's unit), so that the
// shrunk ordering does not depend on the units of the gradients.
std::vector<CategoryOrdering> category_orderings(std::span<const CategoryStat> stats, uint64_t cat_prototype_bins,
                                                 double prior, double cat_smooth, double gain_unit);

// One flag per cut position p = 0 .. len - 2 (positions 0 .. p go left); 1 allows the cut.
// Long orderings get a budget of hessian quantiles, strong contrasts and strong prefixes.
std::vector<uint8_t> category_cut_candidates(std::span<const CategoryStat> ordering, uint64_t cat_prototype_bins);

}  // namespace ornavex
