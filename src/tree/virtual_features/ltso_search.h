// The virtual-feature search: candidates (ltso_candidates.h) against a permutation-null
// threshold, accepted greedily with an honest check on evaluation rows, and the row split that
// gives a fit without evaluation rows a holdout of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/virtual_features/ltso_candidates.h"
#include "tree/virtual_features/ltso_switches.h"
#include "tree/virtual_features/virtual_features.h"

namespace ornavex {

// A single split's share of explained variance on its training rows and of the evaluation
// rows' raw sum of squares.
struct StumpScore {
    double train_gain = 0.0;
    double eval_gain = 0.0;
};

// The best single split of a training column: its gain share and the two side means.
struct Stump {
    double train_gain = 0.0;
    double threshold = 0.0;
    double left_value = 0.0;
    double right_value = 0.0;
};

// The best single split of x against t (at least min(max(count / 20, 8), 64) rows a side);
// none when no split fits.
std::optional<Stump> fit_stump(std::span<const double> x, std::span<const double> t);

// The stump's share of the evaluation rows' raw sum of squares (a row without a finite value
// predicts 0) beside its training share; none when fewer than two rows or no spread count.
std::optional<StumpScore> score_stump(const Stump& stump, std::span<const double> x_eval,
                                      std::span<const double> t_eval);

// Whether a candidate's relation to the target holds up on the evaluation rows: correlations
// (training r_t, evaluation r_e) of one sign, |r_e| at least max(|r_t| x honest_ratio, 0.01),
// and a stump whose evaluation gain reaches min_gain.
bool passes_honest_check(double r_t, double r_e, const std::optional<StumpScore>& stump, const LtsoConfig& config);

// The permutation-null threshold: the null score at position floor((m - 1) x (1 - alpha / m))
// of the m scores in ascending order (NaN last). Needs at least one score.
double permutation_threshold(std::vector<double> null_scores, double null_alpha);

// One accepted candidate: its training column over the search rows, its definition and the
// score it was accepted with.
struct LtsoAccepted {
    std::vector<double> column;
    VirtualFeatureDef def;
    double score = 0.0;
};

// The accepted candidates in acceptance order; empty when disabled, without evaluation rows
// (unless the switches allow it), without candidates or when none beats the threshold. Writes
// the accept and summary lines to standard error when the debug switch is on.
std::vector<LtsoAccepted> ltso_search(const LtsoRows& train, std::span<const uint64_t> numeric,
                                      std::span<const uint64_t> categorical, const LtsoConfig& config,
                                      const std::optional<LtsoRows>& eval, const LtsoSwitches& switches);

// Rows of a fit split into search rows and holdout rows (about one in five, by a hash of the
// seed and the row position), both ascending.
struct HoldoutSplit {
    std::vector<uint64_t> search;
    std::vector<uint64_t> holdout;
};
HoldoutSplit search_holdout_split(uint64_t n_rows, uint64_t seed);

}  // namespace ornavex
