// Ordered target statistics: categorical columns (and for single-output tasks pairs and triples
// of them) replaced by smoothed target means. Training rows get out-of-block values, so no row
// sees its own target; every other row gets the value stored for its key over all training rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "helpers/rng.h"
#include "model/model.h"

namespace ornavex {

// A category value as a key: truncated toward zero and saturated; NaN is the smallest key.
int64_t category_key(double v);
uint64_t key_mix(uint64_t h);
// Argument order matters: it is the order of the features in the stored pair or triple.
int64_t pair_key(int64_t k1, int64_t k2);
int64_t triple_key(int64_t k1, int64_t k2, int64_t k3);

// Rows grouped by key in order of first appearance, with each group's row count and target sum
// (summed in row order).
struct KeyGroups {
    std::unordered_map<int64_t, std::size_t> index;
    std::vector<int64_t> keys;
    std::vector<uint64_t> counts;
    std::vector<double> sums;
    std::vector<std::size_t> group_of_row;
};
KeyGroups accumulate_key_stats(std::span<const int64_t> keys, std::span<const double> targets);

struct OrderedCtrColumn {
    std::vector<double> stat;   // per row, the mean of `permutations` out-of-block statistics
    std::vector<double> count;  // per row, likewise log1p(rows of its key outside its block)
    KeyedValueMap stat_map;     // key -> (S + prior * smooth) / (N + smooth) over all rows
    KeyedValueMap count_map;    // key -> log1p(N)
};

// Shuffles the rows with `rng` (once per permutation) and cuts them into min(max(n, 2), 5)
// contiguous blocks; each row gets the smoothed statistic of its key over the other blocks.
OrderedCtrColumn ordered_ctr_column(std::span<const int64_t> keys, std::span<const double> targets, uint64_t n,
                                    double prior, double smooth, uint64_t permutations, Rng& rng);

// A label as a class index: rounded, halves away from zero; none for a negative or non-finite label.
std::optional<uint64_t> rounded_class(double label);
// One more than the largest class index of the labels, 0 when none qualifies; refuses a class
// index that no multiclass training can hold.
uint64_t rounded_class_count(std::span<const double> labels);

// The raw rows the statistics are computed from: row-major, n_cols wide.
struct RawRows {
    std::span<const double> x;
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
};

// Empties every ordered-statistic table and sets the prior to 0.
void clear_ordered_ctr_tables(OrnavexModel& model);

// Empties the model's ordered-statistic tables, then, when `ordered_ctr` is on, chooses the
// columns (pairs, and "binary" triples) with signal, stores their tables and returns the
// training columns: per single its statistic and count, per pair and triple also the residual
// against its members. "multiclass" gets one statistic and count per chosen column and class.
std::vector<std::vector<double>> fit_ordered_ctr(OrnavexModel& model, const RawRows& rows, std::span<const double> y);

// The same columns for any raw rows, from the stored tables: the key's stored statistic (its
// entry's prior when unseen) and count value (0 when unseen). Entries naming a column beyond
// the rows produce none.
std::vector<std::vector<double>> apply_ordered_ctr(const OrnavexModel& model, const RawRows& rows);

}  // namespace ornavex
