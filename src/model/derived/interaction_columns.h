// Automatic interaction columns: products of numeric feature pairs and codes of categorical
// feature pairs, chosen by how often shallow probe trees split on two features one directly
// below the other, and for numeric pairs also by a split-half correlation screening.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// A candidate pair (a < b) with a finite score.
struct ScoredPair {
    uint64_t a = 0;
    uint64_t b = 0;
    double score = 0.0;
};

// Score descending, then a ascending, then b ascending: a total order, so a ranking never
// depends on the order its entries were found in.
void sort_scored_pairs_desc(std::vector<ScoredPair>& pairs);

// The raw training rows the search reads: row-major, n_raw wide, one label per row.
struct InteractionRows {
    std::span<const double> x;
    std::span<const double> y;
    uint64_t n_rows = 0;
    uint64_t n_raw = 0;
};

// Numeric pairs (i, j), i before j in `numeric`, whose product correlates with the labels
// on both the even and the odd rows, with the same sign and by more than 0.025 beyond either
// factor alone; scored by the mean absolute correlation times that excess. Pairs run in
// parallel, each summing its rows in order.
std::vector<ScoredPair> screen_product_pairs(const InteractionRows& rows, std::span<const uint64_t> numeric);

// Per feature the number of internal nodes splitting on it, and per unordered raw feature pair
// the number of parent-child adjacencies in the probe trees.
struct ProbeCounts {
    std::unordered_map<uint32_t, uint64_t> split_counts;
    std::unordered_map<uint64_t, double> co_use;  // key (a << 32) | b, a < b
};
ProbeCounts count_probe_splits(const std::vector<DecisionTree>& trees, uint64_t n_raw);

// The co-used pairs whose two features are both candidates, scored co_use(a, b) * sqrt(c_a c_b)
// and sorted by sort_scored_pairs_desc.
std::vector<ScoredPair> rank_probe_pairs(const ProbeCounts& counts, std::span<const uint64_t> candidates);

// Empties the six interaction tables, then, when a switch asks for them, appends the chosen
// product columns (quantile-binned with `budget`) and pair-code columns (their distinct codes
// as levels) to `binned` and records their pairs and edges in the model.
void add_interaction_columns(OrnavexModel& model, const InteractionRows& rows, uint64_t n_rounds, uint64_t budget,
                             BinnedData& binned);

// The interaction columns of evaluation rows (row-major, n_raw wide), coded with the model's
// edges and levels and appended to their feature-major codes; the code columns also to their
// lookup codes when those are kept (cat_lookup_smooth > 0).
void add_eval_interaction_columns(const OrnavexModel& model, std::span<const double> x, uint64_t n_rows,
                                  uint64_t n_raw, std::vector<uint16_t>& codes, std::vector<uint16_t>* lookup_codes);

// The product columns then the code columns of the model's pairs over row-major rows.
std::vector<std::vector<double>> product_columns(const std::vector<U64Pair>& pairs, std::span<const double> x,
                                                 uint64_t n_rows, uint64_t width);
std::vector<std::vector<double>> pair_code_columns(const std::vector<U64Pair>& pairs, std::span<const double> x,
                                                   uint64_t n_rows, uint64_t width);

}  // namespace ornavex
