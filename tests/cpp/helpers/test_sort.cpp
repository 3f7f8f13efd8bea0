/*
 * Checks the ordering rule key_before and the two stable sorts that must agree with it. NaN goes
 * last in both directions and the two zeros tie, so descending order is not simply ascending order
 * reversed. The large tests use few distinct keys to force many ties, then compare original
 * positions to prove stability.
 */
#include "helpers/sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/rng.h"

namespace ornavex {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(KeyOrder, NanLastInBothOrdersAndSignedZerosEqual) {
    for (auto order : {SortOrder::Ascending, SortOrder::Descending}) {
        EXPECT_TRUE(key_before(inf, nan, order));
        EXPECT_TRUE(key_before(-inf, nan, order));
        EXPECT_FALSE(key_before(nan, -inf, order));
        // A key must not come before itself. Together with the zero checks below, this keeps the
        // comparison a strict weak ordering, which std::stable_sort requires.
        EXPECT_FALSE(key_before(nan, nan, order));
        EXPECT_FALSE(key_before(-0.0, 0.0, order));
        EXPECT_FALSE(key_before(0.0, -0.0, order));
    }
    EXPECT_TRUE(key_before(1.0, 2.0, SortOrder::Ascending));
    EXPECT_TRUE(key_before(2.0, 1.0, SortOrder::Descending));
}

TEST(ArgsortStable, PlacesNanLastAndKeepsTiesInPositionOrder) {
    const std::vector<double> keys = {3.0, nan, -0.0, 1.0, 0.0, nan, -inf, 1.0, inf};
    struct Case {
        SortOrder order;
        std::vector<std::size_t> expected;
    };
    // Ascending, -inf at 6 comes first, then the zeros at 2 and 4, the ones at 3 and 7, 3.0 at 0
    // and inf at 8. Descending reverses these groups but not the positions inside them, and the
    // NaNs at 1 and 5 end both lists.
    const std::vector<Case> cases = {
        {SortOrder::Ascending, {6, 2, 4, 3, 7, 0, 8, 1, 5}},
        {SortOrder::Descending, {8, 0, 3, 7, 2, 4, 6, 1, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(argsort_stable(keys, c.order), c.expected);
    EXPECT_TRUE(argsort_stable(std::vector<double>{}).empty());
}

// The original position travels with the key, so equal keys can still be told apart after sorting.
struct Item {
    double key;
    std::size_t original;
};

// Many NaNs and repeated keys: a NaN-unaware comparator leaves such input unsorted.
TEST(StableSortByKey, LargeInputWithNansAndTiesIsSortedAndStable) {
    const std::vector<double> pool = {nan, -1.5, 0.0, -0.0, 2.0, inf, nan, 7.25};
    for (auto order : {SortOrder::Ascending, SortOrder::Descending}) {
        Rng rng(17);
        std::vector<Item> items(5000);
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i] = {pool[rng.gen_range_size(0, pool.size())], i};
        }
        stable_sort_by_key(items, [](const Item& it) { return it.key; }, order);
        for (std::size_t i = 1; i < items.size(); ++i) {
            const Item& a = items[i - 1];
            const Item& b = items[i];
            ASSERT_FALSE(key_before(b.key, a.key, order)) << "out of order at " << i;
            // Neither key comes before the other, so the pair ties and must keep its input order.
            // This covers -0.0 beside 0.0 and NaN beside NaN.
            if (!key_before(a.key, b.key, order)) {
                ASSERT_LT(a.original, b.original) << "unstable at " << i;
            }
        }
        EXPECT_TRUE(std::isnan(items.back().key));
    }
}

// The positions match a stable sort through key_before on many negative, signed-zero,
// infinite and NaN keys with ties, in both orders.
TEST(ArgsortStable, MatchesAStableSortOfItsKeys) {
    const std::vector<double> pool = {nan, -1.5, 0.0, -0.0, 2.0, inf, -inf, 7.25, -1e-300, 1e300, -7.25};
    Rng rng(5);
    std::vector<double> keys(3000);
    for (double& k : keys) k = pool[rng.gen_range_size(0, pool.size())];
    for (auto order : {SortOrder::Ascending, SortOrder::Descending}) {
        std::vector<std::size_t> expected(keys.size());
        // Starting from positions in rising order makes the reference sort leave ties by position.
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::size_t a, std::size_t b) { return key_before(keys[a], keys[b], order); });
        EXPECT_EQ(argsort_stable(keys, order), expected);
    }
}

TEST(StableSortByKey, ConvertsNonDoubleKeys) {
    std::vector<Item> items = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
    const std::vector<int> rank = {2, -1, 2, 0};
    // The integer keys come from rank, looked up by original position, and the key field is
    // ignored. Ranks 2, -1, 2, 0 in descending order give items 0, 2, 3, 1.
    stable_sort_by_key(items, [&](const Item& it) { return rank[it.original]; }, SortOrder::Descending);
    std::vector<std::size_t> order;
    for (const auto& it : items) order.push_back(it.original);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 3, 1}));
}

}  // namespace
}  // namespace ornavex
