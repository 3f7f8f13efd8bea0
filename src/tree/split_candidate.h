// What a split finder answers (SplitCandidate) and what it is given (SplitParams), plus the
// per-category summary the categorical orderings work on.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/decision_tree.h"

namespace ornavex {

// One proposed split. A default-constructed candidate is the no-split candidate: gain -inf,
// no kind flag set, every kind's data at its empty value. The kind is read from the flags in
// the order oblique, categorical pair, bin mask, else numeric threshold.
struct SplitCandidate {
    uint64_t feature = 0;  // for oblique and pair splits the first feature of the pair
    uint16_t split_bin = 0;  // numeric threshold: a code at most this goes left
    double gain = -std::numeric_limits<double>::infinity();
    bool missing_goes_left = true;
    bool is_oblique_split = false;
    bool is_cat_split = false;  // a bin mask: a categorical subset or an interval of numeric bins
    bool is_cat_pair_split = false;
    std::vector<uint64_t> cat_left_mask;  // bin b goes left when bit b % 64 of word b / 64 is set
    std::array<uint32_t, 2> oblique_features{kNoFeature, kNoFeature};
    std::array<float, 2> oblique_weights{0.0f, 0.0f};
    float oblique_threshold = 0.0f;  // left when w1 * bin1 + w2 * bin2 <= threshold (in f64)
    uint32_t cat_pair_feat2 = kNoFeature;
    std::vector<uint8_t> cat_pair_bucket_map_a;  // bucket of each bin of `feature`
    std::vector<uint8_t> cat_pair_bucket_map_b;  // bucket of each bin of cat_pair_feat2
    uint64_t cat_pair_cell_mask = 0;             // bit k * bucket_a + bucket_b set: the cell goes left
    uint8_t cat_pair_k_buckets = 0;
    // Sums over the rows that go left (missing rows included when they do); NaN when the
    // finder does not track them.
    double left_grad_sum = std::numeric_limits<double>::quiet_NaN();
    double left_hess_sum = std::numeric_limits<double>::quiet_NaN();
};

// The closed interval a node's subtree values must stay in; unbounded by default.
struct ValueBounds {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
};

// The settings a finder takes from its caller. The split strengths travel in BinnedData.
struct SplitParams {
    double grad_sum = 0.0;  // G of the node's rows
    double hess_sum = 0.0;  // H of the node's rows
    double lambda_reg = 0.0;
    double l1_reg = 0.0;  // above 0: gradient sums are soft-thresholded by it
    double gamma = 0.0;   // subtracted once from every gain
    double min_child_weight = 0.0;
    double random_strength = 0.0;  // relative size of the gain noise; 0 switches it off
    double cat_smooth = 0.0;
    double gain_penalty = 0.0;
    uint64_t seed = 0;
    std::vector<int8_t> monotone_constraints;  // per feature: +1, -1 or 0; beyond the list free
    ValueBounds bounds{};  // the node's: child values are clipped into them before test and gain
    bool interval_splits = false;
    double gain_unit = 1.0;  // gain units per nat: of the missing-value cost and the category noise
    double contrast_unit = 1.0;  // scales the binned matrix's split_contrast_penalty
};

// The settings of the split families that read a node's rows directly (extra-trees draws,
// oblique pairs): no L1, gain penalty, noise or contrast gate takes part.
struct RowSplitParams {
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    double lambda_reg = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;
    uint64_t seed = 0;                        // seeds the extra-trees draws
    std::span<const int8_t> monotone_signs;  // per feature; beyond the list unconstrained
    ValueBounds bounds{};                     // the node's monotone bounds
    double gain_unit = 1.0;                   // gain units per nat of the missing-value cost
};

// One category of a categorical feature within a node; only bins with hess_sum > 0 get one.
struct CategoryStat {
    uint64_t bin = 0;
    double grad_sum = 0.0;
    double hess_sum = 0.0;
};

}  // namespace ornavex
