/*
 * Counts how often each class occurs per integer key and turns the counts into smoothed posterior
 * features. A KeyClassCounts maps a key to a slot, and the slot to K class counts plus a total in
 * one flat array. The in-sample path counts all fit rows once and looks up the apply keys. The
 * out-of-fold path also counts a table per fold and subtracts a row's own fold from the full
 * counts before smoothing, which spares a recount of the other folds. The full count must come
 * first, since it alone checks the labels.
 */
#include "pcf/posterior.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "pcf/key_hashing.h"

namespace ornavex {

namespace {

// K + 3 columns: posteriors, then these three.
constexpr std::size_t extra_columns = 3;

// std::random_device yields 32-bit values on the usual platforms, so two draws fill the 64 bits.
std::uint64_t random_word() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Counting into slot records: the record of a new key is K zeros and a zero total.
double* counts_of_key(KeyClassCounts& table, std::int64_t key) {
    std::size_t width = table.n_classes + 1;
    // The map's size before the insertion is the next free slot. With K = 2 the third distinct key
    // gets slot 2, cells grow to 9 values and the record starts at index 6.
    auto [it, inserted] = table.slot_of_key.try_emplace(key, table.slot_of_key.size());
    if (inserted) table.cells.resize(checked_mul_size(table.slot_of_key.size(), width), 0.0);
    // The pointer holds only until the next new key, whose resize may move the cells.
    return table.cells.data() + it->second * width;
}

// Does not check the label: a value outside [0, n_classes) would write into the total or outside
// the record, so callers must pass labels already checked.
void add_row(KeyClassCounts& table, std::int64_t key, std::int64_t label) {
    double* record = counts_of_key(table, key);
    record[label] += 1.0;
    record[table.n_classes] += 1.0;
}

KeyClassCounts empty_table(std::size_t n_classes) {
    return KeyClassCounts{n_classes, std::unordered_map<std::int64_t, std::size_t, KeyedIntHash>(0, fresh_keyed_hash()),
                          {}};
}

FeatureMatrix zero_features(std::size_t n_rows, std::size_t n_classes) {
    std::size_t n_cols = n_classes + extra_columns;
    return FeatureMatrix{n_rows, n_cols, std::vector<double>(checked_mul_size(n_rows, n_cols), 0.0)};
}

std::span<double> feature_row(FeatureMatrix& m, std::size_t row) {
    return std::span<double>(m.values).subspan(row * m.n_cols, m.n_cols);
}

// Posteriors smoothed toward the prior with weight alpha. The denominator alpha + N is not
// guarded: it only reaches zero or below for alpha <= -N, and the quotient then follows
// float64 rules.
void write_seen_row(std::span<double> out, const double* counts, double total, const PosteriorSettings& settings,
                    double prior_entropy) {
    std::size_t k = settings.prior.size();
    double alpha = settings.alpha;
    // With prior {0.5, 0.5}, alpha 2 and counts {3, 1}, the total is 4 and the posteriors are (1 +
    // 3) / 6 = 0.667 and (1 + 1) / 6 = 0.333; the shrink weight below is 4 / 6 and the gain 0.6931
    // - 0.6365 = 0.0566.
    for (std::size_t c = 0; c < k; ++c) out[c] = (settings.prior[c] * alpha + counts[c]) / (alpha + total);
    out[k] = std::log1p(total);
    out[k + 1] = alpha + total > 0.0 ? total / (alpha + total) : 0.0;
    // Reads the posteriors just written, so it must follow the loop. The gain is negative when the
    // key's classes are more evenly spread than the prior.
    out[k + 2] = prior_entropy - clamped_entropy(out.first(k));
}

// An unseen key keeps the prior; its gain is H0 - H0 (NaN when H0 is).
void write_unseen_row(std::span<double> out, const PosteriorSettings& settings, double prior_entropy) {
    std::size_t k = settings.prior.size();
    std::copy(settings.prior.begin(), settings.prior.end(), out.begin());
    out[k] = 0.0;
    out[k + 1] = 0.0;
    out[k + 2] = prior_entropy - prior_entropy;
}

FeatureMatrix posterior_features(std::span<const std::int64_t> keys, const KeyClassCounts& table,
                                 const PosteriorSettings& settings, double prior_entropy) {
    std::size_t k = settings.prior.size();
    FeatureMatrix m = zero_features(keys.size(), k);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const double* record = find_key_counts(table, keys[i]);
        if (record)
            write_seen_row(feature_row(m, i), record, record[k], settings, prior_entropy);
        else
            write_unseen_row(feature_row(m, i), settings, prior_entropy);
    }
    return m;
}

// One table per distinct non-negative fold id, each counted over its rows in row order.
std::unordered_map<std::int64_t, KeyClassCounts, KeyedIntHash> count_fold_tables(
    std::span<const std::int64_t> keys, std::span<const std::int64_t> labels, std::span<const std::int64_t> fold_ids,
    std::size_t n_classes) {
    std::unordered_map<std::int64_t, KeyClassCounts, KeyedIntHash> tables(0, fresh_keyed_hash());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (fold_ids[i] < 0) continue;
        // Looks up before building, because empty_table draws a new hash key and would be wasted
        // on a fold already seen.
        auto it = tables.find(fold_ids[i]);
        if (it == tables.end()) it = tables.emplace(fold_ids[i], empty_table(n_classes)).first;
        add_row(it->second, keys[i], labels[i]);
    }
    return tables;
}

// The full table's counts of the row's key less those of its own fold; `reduced` is scratch
// room for K counts.
void write_out_of_fold_row(std::span<double> out, std::int64_t key, const KeyClassCounts& full,
                           const KeyClassCounts& own_fold, std::span<double> reduced,
                           const PosteriorSettings& settings, double prior_entropy) {
    std::size_t k = settings.prior.size();
    const double* all = find_key_counts(full, key);
    const double* own = find_key_counts(own_fold, key);
    internal_check(all != nullptr && own != nullptr, "a fit row's key is missing from its tables");
    // Counts are whole numbers held as doubles, so the subtraction is exact up to 2^53. A key seen
    // in 5 rows, 2 of them in this fold, leaves a total of 3.
    for (std::size_t c = 0; c < k; ++c) reduced[c] = all[c] - own[c];
    double total = all[k] - own[k];
    // Returning early relies on out arriving zeroed: the three extra columns stay 0, whereas the
    // difference in write_unseen_row would turn NaN with a NaN prior entropy.
    if (total <= 0.0) {
        // Every occurrence of the key lies in the row's own fold: the prior, with a literal 0 gain.
        std::copy(settings.prior.begin(), settings.prior.end(), out.begin());
        return;
    }
    write_seen_row(out, reduced.data(), total, settings, prior_entropy);
}

}  // namespace

std::size_t KeyedIntHash::operator()(std::int64_t value) const noexcept {
    return splitmix_mix(static_cast<std::uint64_t>(value) ^ key);
}

// One draw from the system's entropy per thread; every further map key is a SplitMix64 step.
KeyedIntHash fresh_keyed_hash() {
    // Being thread-local, the counter needs no lock. Successive values give different keys, as the
    // SplitMix64 step maps distinct inputs to distinct outputs.
    thread_local std::uint64_t counter = random_word();
    return KeyedIntHash{splitmix_mix(counter++)};
}

const double* find_key_counts(const KeyClassCounts& table, std::int64_t key) {
    auto it = table.slot_of_key.find(key);
    if (it == table.slot_of_key.end()) return nullptr;
    // The stride must match the record width used in counts_of_key.
    return table.cells.data() + it->second * (table.n_classes + 1);
}

KeyClassCounts count_key_classes(std::span<const std::int64_t> keys, std::span<const std::int64_t> labels,
                                 std::size_t n_classes) {
    internal_check(keys.size() == labels.size(), "fit keys and labels differ in length");
    KeyClassCounts table = empty_table(n_classes);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::int64_t label = labels[i];
        if (label < 0 || static_cast<std::uint64_t>(label) >= n_classes)
            throw_value_error(format_text("label {} outside [0, {})", label, n_classes));
        add_row(table, keys[i], label);
    }
    return table;
}

double clamped_entropy(std::span<const double> values) {
    double sum = 0.0;
    for (double v : values) {
        // The lower bound avoids 0 * log(0), which is NaN: a zero entry adds about 3.5e-14
        // instead. Entries above 1 count as 1 and add nothing.
        double q = std::clamp(v, 1e-15, 1.0);
        sum += q * std::log(q);
    }
    return -sum;
}

void check_class_setup(std::uint64_t n_classes, std::size_t prior_length) {
    // Tested first, because zero classes with an empty prior would pass the length comparison.
    if (n_classes == 0) throw_value_error("n_classes must be positive");
    if (prior_length != n_classes) throw_value_error("global_prior length must equal n_classes");
}

void check_fit_lengths(std::size_t n_keys, std::size_t n_labels) {
    if (n_keys != n_labels) throw_value_error("keys_fit and y_fit must have the same length");
}

void check_fit_lengths(std::size_t n_keys, std::size_t n_labels, std::size_t n_fold_ids) {
    if (n_keys != n_labels || n_keys != n_fold_ids)
        throw_value_error("keys_fit, y_fit, and fold_ids must have the same length");
}

FeatureMatrix posterior_apply(std::span<const std::int64_t> keys_fit, std::span<const std::int64_t> labels,
                              std::span<const std::int64_t> keys_apply, const PosteriorSettings& settings) {
    KeyClassCounts table = count_key_classes(keys_fit, labels, settings.prior.size());
    double prior_entropy = clamped_entropy(settings.prior);
    return posterior_features(keys_apply, table, settings, prior_entropy);
}

OutOfFoldFeatures posterior_oof_apply(std::span<const std::int64_t> keys_fit, std::span<const std::int64_t> labels,
                                      std::span<const std::int64_t> fold_ids, std::span<const std::int64_t> keys_apply,
                                      const PosteriorSettings& settings) {
    internal_check(fold_ids.size() == keys_fit.size(), "fit keys and fold ids differ in length");
    std::size_t k = settings.prior.size();
    double prior_entropy = clamped_entropy(settings.prior);
    // Throws on a bad label before count_fold_tables runs, which uses labels unchecked. Rows with
    // a negative fold id are counted here too.
    KeyClassCounts full = count_key_classes(keys_fit, labels, k);
    OutOfFoldFeatures result;
    result.apply = posterior_features(keys_apply, full, settings, prior_entropy);
    auto fold_tables = count_fold_tables(keys_fit, labels, fold_ids, k);
    result.out_of_fold = zero_features(keys_fit.size(), k);
    std::vector<double> reduced(k);
    for (std::size_t j = 0; j < keys_fit.size(); ++j) {
        // Such a row has no fold table to subtract; its features stay the zeros from
        // zero_features.
        if (fold_ids[j] < 0) continue;
        auto own_fold = fold_tables.find(fold_ids[j]);
        internal_check(own_fold != fold_tables.end(), "a fit row's fold has no table");
        write_out_of_fold_row(feature_row(result.out_of_fold, j), keys_fit[j], full, own_fold->second, reduced,
                              settings, prior_entropy);
    }
    return result;
}

}  // namespace ornavex
