// Stable sorting by a real-valued key under a total order. A comparator that is unaware of
// NaN is not a strict weak ordering, and handing one to the standard sorts is undefined
// behaviour; here NaN keys have a fixed place instead.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace ornavex {

enum class SortOrder { Ascending, Descending };

// True when key `a` goes strictly before key `b`: by value in the given order, NaN after
// every other key in either order. -0.0 and +0.0 are equal; so are two NaNs.
constexpr bool key_before(double a, double b, SortOrder order) {
    const bool a_nan = a != a;
    const bool b_nan = b != b;
    if (a_nan || b_nan) return !a_nan;
    return order == SortOrder::Ascending ? a < b : a > b;
}

// Sorts `items` by key_fn(item) (converted to double); equal keys keep their original order.
template <class T, class KeyFn>
void stable_sort_by_key(std::span<T> items, KeyFn key_fn, SortOrder order) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return key_before(static_cast<double>(key_fn(a)), static_cast<double>(key_fn(b)), order);
    });
}

template <class T, class KeyFn>
void stable_sort_by_key(std::vector<T>& items, KeyFn key_fn, SortOrder order) {
    stable_sort_by_key(std::span<T>(items), key_fn, order);
}

// An integer whose order is the key order of key_before: by value in `order`, -0 and +0
// equal, NaN after every other key (no number maps to the maximum in either order: only NaN
// bit patterns would).
inline uint64_t rank_bits(double key, SortOrder order) {
    if (key != key) return std::numeric_limits<uint64_t>::max();
    const auto bits = std::bit_cast<uint64_t>(key == 0.0 ? 0.0 : key);
    constexpr uint64_t kSign = uint64_t{1} << 63;
    const uint64_t ascending = (bits & kSign) != 0 ? ~bits : bits | kSign;
    return order == SortOrder::Ascending ? ascending : ~ascending;
}

// Distinct (rank, position) pairs: in their order the keys stand as a stable sort places them
// (ties by position), so a plain sort or selection of them finds that order without a stable
// sort's merges through an index-reading comparator.
inline std::vector<std::pair<uint64_t, std::size_t>> ranked_keys(std::span<const double> keys, SortOrder order) {
    std::vector<std::pair<uint64_t, std::size_t>> ranked(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) ranked[i] = {rank_bits(keys[i], order), i};
    return ranked;
}

// Positions of `keys` in stable sorted order: ties keep the lower position first.
inline std::vector<std::size_t> argsort_stable(std::span<const double> keys,
                                               SortOrder order = SortOrder::Ascending) {
    std::vector<std::pair<uint64_t, std::size_t>> ranked = ranked_keys(keys, order);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::size_t> positions(keys.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) positions[i] = ranked[i].second;
    return positions;
}

}  // namespace ornavex
