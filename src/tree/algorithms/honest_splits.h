// Honest split search: the structure rows choose each feature's best split, the estimation
// rows score that same split again, and the two gains are combined by the tree's combine mode.
// A split is then chosen by a gain that rows the search did not see also support.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/algorithms/histograms.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Marks a feature without a slot in the node's histogram set.
inline constexpr uint32_t kNoHistogramSlot = 0xFFFFFFFF;

// A node's estimation rows gathered into contiguous copies, in the order of its row list: their
// gradient pairs and, per histogram slot, the codes of the slot's feature (slot s's column
// starts at codes + s * stride). Re-scoring then streams these instead of gathering each row
// from the whole matrix; the sums keep the row-list order, so the gains are the same bits.
struct HeldOutCopy {
    std::span<const double> gradients{};
    std::span<const double> hessians{};
    const uint16_t* codes = nullptr;
    std::size_t stride = 0;
};

// The inputs of one node's honest search, shared read only by all its features.
struct HonestContext {
    const BinnedData& binned;
    std::span<const double> gradients;  // by row id; both row sets index them
    std::span<const double> hessians;
    // The structure search's settings; grad_sum and hess_sum are the structure rows' sums.
    // The honest search never tries interval splits: interval_splits must be off.
    const SplitParams& params;
    std::span<const uint32_t> estimation_rows{};
    double estimation_grad = 0.0;  // sums of the estimation rows, as the grower keeps them
    double estimation_hess = 0.0;
    uint8_t combine_mode = 0;
    // The structure rows' histogram set and each feature's slot in it.
    const HistogramSet* histograms = nullptr;
    std::span<const uint32_t> feature_slot{};
    // Optional: the estimation rows' copies (as long as estimation_rows).
    std::optional<HeldOutCopy> held_out{};
    // Per feature, the weight its combined gain is compared by (1 beyond the list); empty: none.
    std::span<const double> feature_gain_weights{};
};

// Does the threshold or bin-mask split `c` send a row with this code left? The missing code
// follows the split's missing direction.
bool bin_goes_left(const SplitCandidate& c, uint16_t bin);

// The combined gain of a split from its structure gain and its re-scored estimation gain:
// mode 1 geometric mean, 2 minimum, 3 mean, any other the structure gain. Negative or
// non-finite gains count as 0.
double combine_honest_gains(uint8_t mode, double structure_gain, double estimation_gain);

// The gain of each fixed split (feature, split_bin, missing direction, bin mask) of `splits` on
// the estimation rows, whose sums are estimation_grad and estimation_hess, without noise or
// smoothing; -inf where the split is not admissible there. May be negative.
std::vector<double> estimation_gains(const HonestContext& context, std::span<const SplitCandidate* const> splits);

// Each feature's structure split from the histogram (none without a slot or a positive
// structure gain) with its combined gain; the best of them by weighted gain, the earliest
// feature winning ties.
// The estimation rows are read once for all features.
SplitCandidate par_find_best_split_honest(std::span<const uint64_t> features, const HonestContext& context);

}  // namespace ornavex
