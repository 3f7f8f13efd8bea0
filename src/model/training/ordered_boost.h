// Ordered boosting with row subsampling: per training row, the sums of the outputs of the trees
// that did not see it. They pull each round's margins toward the out-of-bag prediction before
// the gradients the trees' structures are searched on are taken, and an out-of-bag loss that
// stalls lowers the step of later trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

struct OrderedBoost {
    std::vector<double> start;     // each row's starting margin: base score, offset or prior
    std::vector<double> sums;      // S_i, the out-of-bag outputs
    std::vector<double> squares;   // Q_i
    std::vector<uint32_t> counts;  // c_i, trees the row was out of bag for (0 outside the pool)
    std::vector<uint64_t> in_pool;  // bit i set for the rows samples are drawn from
    std::vector<double> blended;
    bool blended_round = false;  // the round's gradients came from blended margins
    // Gradients and hessians at the training margins, which a tree of a blended round takes its
    // leaf values from.
    std::vector<double> gradients;
    std::vector<double> hessians;
    bool monitored = false;  // at least 100 rows
    double best = std::numeric_limits<double>::infinity();
    std::size_t stalls = 0;
    double step = 1.0;  // multiplies every later tree's outputs once below 1
};

// Present when `ordered_boost` is set and `subsample_rate` < 1. Only the rows of `pool` (those of
// positive weight) are ever out of bag: a row the loss does not weigh is in no sample, and its
// out-of-bag outputs would weigh in the blend's scale and the monitor's loss.
std::optional<OrderedBoost> new_ordered_boost(const OrnavexModel& model, std::span<const double> start_margins,
                                              std::span<const uint32_t> pool);

// The step multiplier in force for a round's trees.
double ordered_step(const std::optional<OrderedBoost>& ob);

// The margins a round's gradients are taken at: with at least 2 trees, each row out of bag at
// least once moves toward p_i = start_i + (T / c_i) S_i by a share that grows with the round's
// progress and the row's count and shrinks with the spread of its out-of-bag outputs.
std::span<const double> blend_margins(OrderedBoost& ob, const OrnavexModel& model, std::span<const double> margins,
                                      std::size_t round, std::size_t n_rounds);

// A finished tree's outputs, times `step` (learning rate x tree weight), join the sums of the
// pool's rows outside its in-bag bitset.
void accumulate_out_of_bag(OrderedBoost& ob, const DecisionTree& tree, const BinnedData& binned, double step,
                           std::span<const uint64_t> in_bag);

// End of a round with at least 5 trees and 100 rows: the mean out-of-bag loss over rows out of
// bag twice or more (from 20 of them); three rounds without a 0.1 % gain lower the step by 0.7,
// down to 0.25.
void monitor_out_of_bag(OrderedBoost& ob, const OrnavexModel& model, std::span<const double> labels);

// Bit i set for every row i of `rows`.
std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, std::size_t n_rows);

inline bool bit_set(std::span<const uint64_t> bits, std::size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }

// The rows of `pool` whose bit is clear, in pool order: the out-of-bag rows of a sample drawn
// from the pool.
std::vector<uint32_t> rows_outside_bag(std::span<const uint32_t> pool, std::span<const uint64_t> bits);

}  // namespace ornavex
