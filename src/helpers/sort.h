// Stable sorting by a real-valued key under a total order. A comparator that is unaware of
// NaN is not a strict weak ordering, and handing one to the standard sorts is undefined
// behaviour; here NaN keys have a fixed place instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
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

// Positions of `keys` in stable sorted order: ties keep the lower position first.
inline std::vector<std::size_t> argsort_stable(std::span<const double> keys,
                                               SortOrder order = SortOrder::Ascending) {
    std::vector<std::size_t> positions(keys.size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        return key_before(keys[a], keys[b], order);
    });
    return positions;
}

}  // namespace ornavex
