#include "tree/algorithms/categorical_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ornavex {
namespace {

std::vector<uint64_t> bins_of(const CategoryOrdering& o) {
    std::vector<uint64_t> bins;
    for (const auto& s : o) bins.push_back(s.bin);
    return bins;
}

std::vector<uint64_t> allowed_positions(const std::vector<uint8_t>& flags) {
    std::vector<uint64_t> out;
    for (std::size_t p = 0; p < flags.size(); ++p) {
        if (flags[p] != 0) out.push_back(p);
    }
    return out;
}

// `n` categories with the given gradient per category and unit hessians, in bin order.
std::vector<CategoryStat> unit_categories(const std::vector<double>& grads) {
    std::vector<CategoryStat> stats;
    for (std::size_t i = 0; i < grads.size(); ++i) stats.push_back({i, grads[i], 1.0});
    return stats;
}

TEST(CategoricalOrder, TwoCategoriesGiveNaturalThenRatioUnlessTheyAgree) {
    const std::vector<CategoryStat> agree = {{0, -1.0, 1.0}, {1, 1.0, 1.0}};
    const auto one = category_orderings(agree, 0, 0.0, 0.0, 1.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(bins_of(one[0]), (std::vector<uint64_t>{0, 1}));

    const std::vector<CategoryStat> differ = {{0, 1.0, 1.0}, {1, -1.0, 1.0}};
    const auto two = category_orderings(differ, 0, 0.0, 0.0, 1.0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(bins_of(two[0]), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(bins_of(two[1]), (std::vector<uint64_t>{1, 0}));
}

TEST(CategoricalOrder, EqualRatiosGiveOnlyTheNaturalOrdering) {
    // Equal ratios: the between-category variance is 0 (no shrunk ordering) and the smoothed
    // keys tie, so their stable order repeats the natural one and is dropped.
    const std::vector<CategoryStat> stats = {{0, 1.0, 1.0}, {1, 2.0, 2.0}, {2, 3.0, 3.0}};
    const auto list = category_orderings(stats, 0, 1.0, 2.0, 1.0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(bins_of(list[0]), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(CategoricalOrder, ManyCategoriesAddOrderingsByPrototypeBudget) {
    std::vector<CategoryStat> stats;
    for (uint64_t i = 0; i < 40; ++i) {
        stats.push_back({i, std::sin(1.7 * static_cast<double>(i)) * static_cast<double>(i % 7 + 1),
                         1.0 + static_cast<double>((i * 13) % 9)});
    }
    const double prior = 0.1;
    const double smooth = 5.0;
    for (const auto& [budget, expected] : std::vector<std::pair<uint64_t, std::size_t>>{{0, 2}, {36, 4}, {40, 2}}) {
        const auto list = category_orderings(stats, budget, prior, smooth, 1.0);
        ASSERT_EQ(list.size(), expected) << budget;
        // No natural ordering past 32 categories: the smoothed ratio comes first.
        for (std::size_t i = 1; i < list[0].size(); ++i) {
            const auto key = [&](const CategoryStat& s) { return (s.grad_sum + prior * smooth) / (s.hess_sum + smooth); };
            EXPECT_LE(key(list[0][i - 1]), key(list[0][i]));
        }
        for (std::size_t a = 0; a < list.size(); ++a) {
            auto sorted = bins_of(list[a]);
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, bins_of(stats)) << "ordering " << a << " is a permutation";
            for (std::size_t b = 0; b < a; ++b) EXPECT_NE(bins_of(list[a]), bins_of(list[b]));
        }
    }
}

// The shrunk ordering weighs the ratios' spread against their noise in nats: gradients in units
// 8 times as large with a unit 64 times as large give the same orderings, the same unit not.
TEST(CategoricalOrder, ShrunkOrderingCountsTheSpreadInTheGainUnit) {
    std::vector<CategoryStat> stats;
    std::vector<CategoryStat> scaled;
    for (uint64_t i = 0; i < 40; ++i) {
        const double g = std::sin(1.7 * static_cast<double>(i)) * static_cast<double>(i % 7 + 1);
        const double h = 1.0 + static_cast<double>((i * 13) % 9);
        stats.push_back({i, g, h});
        scaled.push_back({i, 8.0 * g, h});
    }
    const auto bins_of_all = [](const std::vector<CategoryOrdering>& list) {
        std::vector<std::vector<uint64_t>> out;
        for (const auto& o : list) out.push_back(bins_of(o));
        return out;
    };
    for (const double unit : {0.25, 1.0, 4.0}) {
        EXPECT_EQ(bins_of_all(category_orderings(scaled, 0, 0.8, 5.0, 64.0 * unit)),
                  bins_of_all(category_orderings(stats, 0, 0.1, 5.0, unit)))
            << unit;
    }
    EXPECT_NE(bins_of_all(category_orderings(scaled, 0, 0.8, 5.0, 1.0)),
              bins_of_all(category_orderings(stats, 0, 0.1, 5.0, 1.0)));
}

TEST(CategoricalOrder, NanKeysSortLastAndTiesKeepBinOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // cat_smooth -1 makes H + s = 0 for the unit-hessian categories: keys of x / 0, one of them
    // 0 / 0; bin 2 also has a NaN gradient.
    const std::vector<CategoryStat> stats = {
        {0, 1.0, 1.0}, {1, 0.0, 2.0}, {2, nan, 3.0}, {3, -1.0, 1.0}, {4, 0.0, 2.0}, {5, -2.0, 2.0}, {6, 1.0, 1.0},
    };
    // smooth 0: keys 1, 0, NaN, -1, 0, -1, 1; smooth -1: NaN, -1, NaN, -inf, -1, -3, NaN.
    const std::vector<std::pair<double, std::vector<uint64_t>>> cases = {
        {0.0, {3, 5, 1, 4, 0, 6, 2}},
        {-1.0, {3, 5, 1, 4, 0, 2, 6}},
    };
    for (const auto& [smooth, expected] : cases) {
        const auto list = category_orderings(stats, 0, 1.0, smooth, 1.0);
        ASSERT_EQ(list.size(), 2u) << smooth;
        EXPECT_EQ(bins_of(list[0]), bins_of(stats)) << smooth;
        EXPECT_EQ(bins_of(list[1]), expected) << smooth;
    }
}

// Every ordering past the natural one is a stable sort of its key over many categories whose
// keys tie, are -0 and +0, infinite or NaN.
TEST(CategoricalOrder, OrderingsAreStableSortsOfTheirKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double grads[] = {-0.0, 0.0, 1.0, -1.0, 2.0, nan, inf, -inf, 0.5, -0.0};
    const double hessians[] = {1.0, 2.0, 1.0, 0.0, 3.0, 1.0, 2.0};
    std::vector<CategoryStat> stats;
    for (uint64_t i = 0; i < 70; ++i) stats.push_back({i, grads[(i * 7) % 10], hessians[(i * 3) % 7]});
    const double prior = 0.25;
    const double smooth = 2.0;
    const double c = std::max(smooth, 1.0);
    const std::vector<double (*)(const CategoryStat&, double, double)> keys = {
        [](const CategoryStat& s, double p, double m) { return (s.grad_sum + p * m) / (s.hess_sum + m); },
        [](const CategoryStat& s, double, double) { return s.grad_sum / (s.hess_sum + 1e-12); },
        [](const CategoryStat& s, double p, double m) { return (s.grad_sum - p * s.hess_sum) / std::sqrt(s.hess_sum + m); },
    };
    const auto list = category_orderings(stats, 8, prior, smooth, 1.0);
    const auto sorted_by = [&](auto key, double m) {
        std::vector<CategoryStat> out = stats;
        std::stable_sort(out.begin(), out.end(), [&](const CategoryStat& a, const CategoryStat& b) {
            const double ka = key(a, prior, m);
            const double kb = key(b, prior, m);
            return std::isnan(ka) || std::isnan(kb) ? !std::isnan(ka) && std::isnan(kb) : ka < kb;
        });
        return bins_of(out);
    };
    const std::vector<uint64_t> smoothed = sorted_by(keys[0], smooth);
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(bins_of(list[0]), smoothed);
    // The shrunk ordering (present only when the spread is finite) precedes the budget's two.
    const std::size_t ratio_at = list.size() - 2;
    EXPECT_EQ(bins_of(list[ratio_at]), sorted_by(keys[1], 0.0));
    EXPECT_EQ(bins_of(list[ratio_at + 1]), sorted_by(keys[2], c));
}

TEST(CategoricalCuts, EveryCutAllowedForShortOrderingsLargeBudgetsOrNoHessian) {
    std::vector<double> grads(40, 0.0);
    struct Case {
        const char* name;
        std::vector<CategoryStat> ordering;
        uint64_t budget;
    };
    std::vector<CategoryStat> weightless = unit_categories(grads);
    for (auto& s : weightless) s.hess_sum = 0.0;
    const std::vector<Case> cases = {
        {"32 categories", unit_categories(std::vector<double>(32, 0.0)), 1},
        {"budget at least the length", unit_categories(grads), 40},
        {"no hessian", weightless, 1},
        {"budget 0 gives one level per category", unit_categories(grads), 0},
    };
    for (const auto& c : cases) {
        const auto flags = category_cut_candidates(c.ordering, c.budget);
        EXPECT_EQ(flags, std::vector<uint8_t>(c.ordering.size() - 1, 1)) << c.name;
    }
    EXPECT_TRUE(category_cut_candidates(unit_categories({1.0}), 0).empty());
}

TEST(CategoricalCuts, BudgetOfTwoMarksHalfTheMassEndsContrastsAndPrefixGains) {
    // 40 unit-hessian categories, gradient 5 on positions 10 .. 29: the quantile level at half
    // the mass marks 19, the ends 0 and 38, and both the strongest contrasts and the best
    // prefixes sit at the two steps, 9 and 29.
    std::vector<double> grads(40, 0.0);
    for (int i = 10; i < 30; ++i) grads[i] = 5.0;
    const auto flags = category_cut_candidates(unit_categories(grads), 1);
    EXPECT_EQ(allowed_positions(flags), (std::vector<uint64_t>{0, 9, 19, 29, 38}));
}

}  // namespace
}  // namespace ornavex
