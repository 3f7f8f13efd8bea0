// The pair-sequence path of a multiclass round: one tree that moves score between the two
// classes the model confuses most, appended once per class (as is for the first class of the
// pair, negated for the second, zeroed for the others).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "model/model.h"
#include "model/multiclass/multiclass_state.h"

namespace ornavex {

// Whether the stored settings give a "multiclass" fit the pair-sequence path.
bool pair_sequence_settings(const OrnavexModel& model);

// Whether the rounds of a fit with K classes take the pair-sequence path.
bool pair_sequence_rounds(const OrnavexModel& model, std::size_t n_classes);

// The pair (a, b), a < b, with the largest mean confusion M[a][b] / n_a + M[b][a] / n_b, where
// M[y][c] sums the probability the listed `rows` of class y give class c; the first pair wins
// ties and (0, 1) stands when no score exceeds -inf. Labels at or beyond K are left out.
std::pair<std::size_t, std::size_t> most_confused_pair(std::span<const uint32_t> labels,
                                                       std::span<const double> probabilities, std::size_t n_classes,
                                                       std::span<const uint32_t> rows);

// Round r (0-based) of n_rounds at the probabilities the loop computed for the round. Draws
// from the round generator: the row subset, the feature mask (not for a main-effect tree), the
// tree seed.
void run_pair_sequence_round(OrnavexModel& model, MulticlassFit& fit, std::size_t r, std::size_t n_rounds);

}  // namespace ornavex
