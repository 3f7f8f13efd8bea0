// Smoothed per-class posterior frequencies of integer keys, in-sample and out of fold.
//
// A feature row holds K + 3 values: the K smoothed posteriors, ln(1 + N), the shrink weight
// N / (alpha + N) and the entropy gain over the prior, where N is the key's row count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace ornavex {

// Hashes keys under a key drawn afresh for every map, so crafted keys cannot pile into one
// bucket. Nothing may iterate such a map: its order changes from map to map.
struct KeyedIntHash {
    std::uint64_t key;
    std::size_t operator()(std::int64_t value) const noexcept;
};

// A key drawn for a new map.
KeyedIntHash fresh_keyed_hash();

// Per distinct key: its K class counts followed by their total, one record per slot in `cells`.
struct KeyClassCounts {
    std::size_t n_classes = 0;
    std::unordered_map<std::int64_t, std::size_t, KeyedIntHash> slot_of_key;
    std::vector<double> cells;
};

// The record of `key` (K counts, then the total), or nullptr when the key was never counted.
const double* find_key_counts(const KeyClassCounts& table, std::int64_t key);

// Counts the rows in order; the first label outside [0, n_classes) fails with ValueError.
KeyClassCounts count_key_classes(std::span<const std::int64_t> keys, std::span<const std::int64_t> labels,
                                 std::size_t n_classes);

// −Σ q ln q over q = v clamped to [1e-15, 1], in index order; a NaN entry stays NaN.
double clamped_entropy(std::span<const double> values);

// What a posterior call needs besides keys and labels; K is the prior's length.
struct PosteriorSettings {
    std::span<const double> prior;  // used as given: neither normalised nor clamped
    double alpha = 0.0;
};

// Row-major n_rows × n_cols values.
struct FeatureMatrix {
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    std::vector<double> values;
};

struct OutOfFoldFeatures {
    FeatureMatrix out_of_fold;  // one row per fit row
    FeatureMatrix apply;        // one row per apply key
};

// The value checks of both posterior calls that precede the array checks, in order.
void check_class_setup(std::uint64_t n_classes, std::size_t prior_length);
void check_fit_lengths(std::size_t n_keys, std::size_t n_labels);
void check_fit_lengths(std::size_t n_keys, std::size_t n_labels, std::size_t n_fold_ids);

// In-sample features of every apply key, from the statistics of all fit rows. Expects inputs
// that passed check_class_setup and check_fit_lengths; fails on the first bad label.
FeatureMatrix posterior_apply(std::span<const std::int64_t> keys_fit, std::span<const std::int64_t> labels,
                              std::span<const std::int64_t> keys_apply, const PosteriorSettings& settings);

// Out-of-fold features of every fit row (its own fold's rows left out; rows with a negative
// fold id stay zero but count for everyone else) and in-sample features of the apply keys.
// Expects inputs that passed the checks; fails on the first bad label, whatever its fold.
OutOfFoldFeatures posterior_oof_apply(std::span<const std::int64_t> keys_fit, std::span<const std::int64_t> labels,
                                      std::span<const std::int64_t> fold_ids, std::span<const std::int64_t> keys_apply,
                                      const PosteriorSettings& settings);

}  // namespace ornavex
