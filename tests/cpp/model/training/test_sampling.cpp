/*
 * Pins down how many trees a round grows and which rows or items a sample holds, down to the
 * number of generator outputs it uses up. The main technique is replay: a second Rng with the same
 * seed repeats the expected draws by hand, then both streams must give the same next output, which
 * catches a surplus or missing draw even when the sample itself is right. That comparison advances
 * both streams, so it comes after the last draw of interest. Literal frozen lists tie results to a
 * seed, because a replay alone would follow a changed generator.
 */
#include "model/training/sampling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The next output tells whether two streams stand at the same place.
void expect_same_position(Rng& a, Rng& b) { EXPECT_EQ(a.next_u32(), b.next_u32()); }

// Without weights the pool is the ids 0 to n - 1 in order, so sampled values can be compared with
// positions directly.
RowList every_row(std::size_t n) { return weighted_rows(std::nullopt, n); }

TEST(SamplingTreesPerRound, PlannedOrCyclicCount) {
    struct Case {
        uint64_t n_trees_per_round;
        bool cyclic;
        uint64_t cyclic_max;
        bool adaptive;
        bool reuse;
        uint64_t revisit;
        std::size_t n_features;
        std::size_t expected;
    };
    // Outside cyclic mode the other settings are ignored and a planned 0 becomes 1. In cyclic mode
    // there is one tree per feature instead, capped by cyclic_max unless that is 0, and at least
    // 1. Extra trees need both adaptive and reuse: revisit 4 gives 5 + 4 = 9. With revisit 0 the
    // planned number is added, so 2 gives 5 + 2 = 7, while 40 adds just 16 and gives 21.
    const std::vector<Case> cases = {
        {1, false, 0, false, false, 0, 5, 1},   {0, false, 0, false, false, 0, 5, 1},
        {3, false, 2, true, true, 9, 5, 3},     {3, true, 0, false, false, 0, 5, 5},
        {3, true, 2, false, false, 0, 5, 2},    {3, true, 9, false, false, 0, 5, 5},
        {3, true, 0, false, false, 0, 0, 1},    {40, true, 0, true, true, 0, 5, 21},
        {2, true, 0, true, true, 0, 5, 7},      {2, true, 0, true, true, 4, 5, 9},
        {2, true, 0, true, false, 4, 5, 5},     {2, true, 0, false, true, 4, 5, 5},
    };
    for (const Case& c : cases) {
        OrnavexModel model;
        model.n_trees_per_round = c.n_trees_per_round;
        model.cyclic_features = c.cyclic;
        model.cyclic_max_features_per_round = c.cyclic_max;
        model.adaptive_cyclic_order = c.adaptive;
        model.cyclic_feature_reuse = c.reuse;
        model.cyclic_revisit_trees = c.revisit;
        EXPECT_EQ(trees_per_round(model, c.n_features), c.expected)
            << c.n_trees_per_round << " " << c.cyclic << " " << c.cyclic_max << " " << c.revisit;
    }
}

TEST(SamplingCount, TruncatesAndSaturates) {
    EXPECT_EQ(sample_count(0.5, 10), 5u);
    // The product is about 3.9, and its fraction is dropped, not rounded.
    EXPECT_EQ(sample_count(0.39, 10), 3u);
    EXPECT_EQ(sample_count(-0.5, 10), 0u);
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so both need a
    // fixed answer: 0 for NaN, the largest size_t for a huge product.
    EXPECT_EQ(sample_count(kNaN, 10), 0u);
    EXPECT_EQ(sample_count(1e300, 10), std::numeric_limits<std::size_t>::max());
}

TEST(SamplingRows, AllRowsInOrderWithoutADraw) {
    for (double rate : {1.0, 1.5}) {
        Rng rng(3);
        Rng untouched(3);
        EXPECT_EQ(sample_rows(false, rng, every_row(5), rate), (RowList{0, 1, 2, 3, 4}));
        expect_same_position(rng, untouched);
    }
}

TEST(SamplingRows, NoRowsAndNoDrawBelowOneRow) {
    for (bool bootstrap : {false, true}) {
        // 0.09 of 10 rows is 0.9, which truncates to 0. Negative and NaN rates also count as 0
        // rows, whether or not rows may repeat.
        for (double rate : {0.0, 0.09, -1.0, kNaN}) {
            Rng rng(3);
            Rng untouched(3);
            EXPECT_TRUE(sample_rows(bootstrap, rng, every_row(10), rate).empty());
            expect_same_position(rng, untouched);
        }
    }
}

TEST(SamplingRows, PartialShuffleDrawsFromTheShrinkingTail) {
    Rng rng(7);
    // 0.4 * 12 = 4.8, so four rows are taken.
    const RowList rows = sample_rows(false, rng, every_row(12), 0.4);
    EXPECT_EQ(rows, (RowList{4, 1, 3, 5}));  // frozen: models depend on this draw order

    Rng replay(7);
    RowList order(12);
    std::iota(order.begin(), order.end(), 0u);
    // Step j swaps position j with one drawn from j to 11, so a row already settled can't come up
    // again. Seed 7 draws positions 4, 1, 3 and 5, each still holding the row of its own number,
    // hence the frozen list.
    for (std::size_t j = 0; j < 4; ++j) std::swap(order[j], order[replay.gen_range_size(j, 12)]);
    EXPECT_EQ(rows, RowList(order.begin(), order.begin() + 4));
    expect_same_position(rng, replay);
}

TEST(SamplingRows, BootstrapDrawsWithReplacementInDrawOrder) {
    Rng rng(7);
    const RowList rows = sample_rows(true, rng, every_row(12), 0.5);
    EXPECT_EQ(rows, (RowList{4, 0, 1, 3, 0, 1}));  // frozen

    Rng replay(7);
    RowList expected;
    // Each of the 0.5 * 12 = 6 draws covers the whole range 0 to 11 again, which is why rows 0 and
    // 1 appear twice.
    for (int d = 0; d < 6; ++d) expected.push_back(static_cast<uint32_t>(replay.gen_range_size(0, 12)));
    EXPECT_EQ(rows, expected);
    expect_same_position(rng, replay);

    // A rate above 1 draws n rows, never more.
    Rng wide(7);
    EXPECT_EQ(sample_rows(true, wide, every_row(12), 3.0).size(), 12u);
}

TEST(SamplingRows, OnlyRowsOfPositiveWeightAreDrawn) {
    const std::vector<double> weights{1.0, 0.0, 2.0, 0.0, 0.5, 3.0, 0.0, 1.0};
    const RowList pool = weighted_rows(std::span<const double>(weights), weights.size());
    EXPECT_EQ(pool, (RowList{0, 2, 4, 5, 7}));
    EXPECT_EQ(weighted_rows(std::nullopt, 3), (RowList{0, 1, 2}));
    // Sample sizes count the pool's rows; a sample of every row is the pool itself.
    for (const bool bootstrap : {false, true}) {
        for (const double rate : {0.6, 1.0}) {
            Rng rng(5);
            const RowList rows = sample_rows(bootstrap, rng, pool, rate);
            // 0.6 of the 5 pool rows is 3; counting all 8 weights would give 4.
            EXPECT_EQ(rows.size(), rate < 1.0 ? 3u : 5u);
            // Samples hold original row ids, not positions in the pool, so they index the full
            // weight list.
            for (const uint32_t r : rows) EXPECT_GT(weights[r], 0.0) << r;
        }
    }
    Rng rng(5);
    EXPECT_EQ(sample_rows(false, rng, pool, 1.0), pool);
    OrnavexModel antithetic;
    antithetic.subsample_rate = 0.5;
    antithetic.antithetic_subtrees = true;
    for (const RowList& list : antithetic_row_subsets(antithetic, rng, pool, 3)) {
        // 0.5 * 5 = 2.5 truncates to windows of 2 rows.
        EXPECT_EQ(list.size(), 2u);
        for (const uint32_t r : list) EXPECT_GT(weights[r], 0.0) << r;
    }
}

OrnavexModel subset_model(double rate, bool antithetic, bool bootstrap = false) {
    OrnavexModel model;
    model.subsample_rate = rate;
    model.antithetic_subtrees = antithetic;
    model.use_bootstrap = bootstrap;
    return model;
}

TEST(SamplingAntitheticSubsets, WindowsAroundOneShuffledOrder) {
    // n = 10, k = 4, rate 0.5: windows of 5 starting at positions 0, 2, 5 and 7; the last wraps.
    Rng rng(7);
    const std::vector<RowList> lists = antithetic_row_subsets(subset_model(0.5, true), rng, every_row(10), 4);
    const std::vector<RowList> frozen = {{5, 3, 9, 0, 7}, {9, 0, 7, 8, 2}, {8, 2, 6, 4, 1}, {6, 4, 1, 5, 3}};
    EXPECT_EQ(lists, frozen);

    Rng replay(7);
    RowList order(10);
    std::iota(order.begin(), order.end(), 0u);
    replay.shuffle(order);
    // These equal h * 10 / 4 in whole numbers, so 3 * 10 / 4 gives 7.
    const std::size_t starts[4] = {0, 2, 5, 7};
    for (std::size_t h = 0; h < 4; ++h) {
        // The last window covers positions 7, 8, 9, 0 and 1, so it ends with 5 and 3, the first
        // two rows of the shuffled order.
        for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(lists[h][j], order[(starts[h] + j) % 10]);
    }
    expect_same_position(rng, replay);
}

TEST(SamplingAntitheticSubsets, WindowLengths) {
    struct Case {
        double rate;
        std::size_t n;
        std::size_t length;
    };
    // At least one row, and with two or more rows always one left out.
    const std::vector<Case> cases = {{0.9, 2, 1}, {kNaN, 6, 1}, {0.01, 6, 1}, {0.999, 6, 5}, {0.9, 1, 1}};
    for (const Case& c : cases) {
        Rng rng(1);
        const std::vector<RowList> lists = antithetic_row_subsets(subset_model(c.rate, true), rng, every_row(c.n), 3);
        ASSERT_EQ(lists.size(), 3u);
        for (const RowList& list : lists) EXPECT_EQ(list.size(), c.length) << c.rate << " " << c.n;
    }
    // One row is never shuffled, so nothing is drawn; zero rows give empty lists.
    Rng rng(1);
    Rng untouched(1);
    EXPECT_EQ(antithetic_row_subsets(subset_model(0.5, true), rng, every_row(1), 2), (std::vector<RowList>{{0}, {0}}));
    EXPECT_EQ(antithetic_row_subsets(subset_model(0.5, true), rng, every_row(0), 2), (std::vector<RowList>(2)));
    expect_same_position(rng, untouched);
}

TEST(SamplingAntitheticSubsets, IndependentDrawsOutsideTheWindowPath) {
    struct Case {
        const char* name;
        OrnavexModel model;
        std::size_t k;
    };
    // Each case fails one condition for windows. Rate 0 then gives empty lists, since the minimum
    // of one row belongs to the window path.
    const std::vector<Case> cases = {
        {"single tree", subset_model(0.5, true), 1},
        {"no antithetic", subset_model(0.5, false), 3},
        {"bootstrap", subset_model(0.5, true, true), 3},
        {"rate 1", subset_model(1.0, true), 3},
        {"rate 0", subset_model(0.0, true), 3},
    };
    for (const Case& c : cases) {
        Rng rng(11);
        Rng replay(11);
        const std::vector<RowList> lists = antithetic_row_subsets(c.model, rng, every_row(9), c.k);
        ASSERT_EQ(lists.size(), c.k) << c.name;
        for (const RowList& list : lists) {
            // The replay runs in list order on one stream: each sample starts where the previous
            // one stopped.
            EXPECT_EQ(list, sample_rows(c.model.use_bootstrap, replay, every_row(9), c.model.subsample_rate)) << c.name;
        }
        expect_same_position(rng, replay);
    }
    Rng rng(11);
    // Asking for 0 lists still yields one.
    EXPECT_EQ(antithetic_row_subsets(subset_model(1.0, true), rng, every_row(3), 0), (std::vector<RowList>{{0, 1, 2}}));
}

TEST(SamplingIndexSubset, DrawsItemValues) {
    const std::vector<uint32_t> items{10, 20, 30, 40, 50, 60};
    Rng rng(7);
    EXPECT_EQ(sample_index_subset(false, rng, items, 0.5), (std::vector<uint32_t>{30, 20, 10}));  // frozen
    // This call continues the same stream, so its values also depend on how many outputs the call
    // before it used.
    EXPECT_EQ(sample_index_subset(true, rng, items, 0.5), (std::vector<uint32_t>{20, 10, 10}));   // frozen

    Rng replay(7);
    std::vector<uint32_t> copy = items;
    // The copy is shuffled only to move the replay past the first call's three draws; its contents
    // are not compared.
    replay.partial_shuffle(copy, 3);
    std::vector<uint32_t> drawn;
    for (int d = 0; d < 3; ++d) drawn.push_back(items[replay.gen_range_size(0, 6)]);
    EXPECT_EQ(drawn, (std::vector<uint32_t>{20, 10, 10}));
    expect_same_position(rng, replay);
}

TEST(SamplingIndexSubset, SizeRules) {
    const std::vector<uint32_t> items{10, 20, 30};
    struct Case {
        bool with_replacement;
        double fraction;
        std::size_t size;
        bool draws;
    };
    // At least one item; all items in order without a draw; at most m draws with replacement.
    const std::vector<Case> cases = {
        {false, kNaN, 1, true}, {false, 0.0, 1, true}, {true, 0.0, 1, true},   {false, 1.0, 3, false},
        {false, 5.0, 3, false}, {true, 5.0, 3, true},  {false, 0.67, 2, true},
    };
    for (const Case& c : cases) {
        Rng rng(5);
        Rng untouched(5);
        const std::vector<uint32_t> subset = sample_index_subset(c.with_replacement, rng, items, c.fraction);
        EXPECT_EQ(subset.size(), c.size) << c.fraction;
        if (!c.draws) {
            EXPECT_EQ(subset, items);
        }
        // A differing next output shows that the call consumed part of the stream.
        EXPECT_EQ(rng.next_u32() != untouched.next_u32(), c.draws) << c.fraction;
    }
    Rng rng(5);
    // An empty list overrides the minimum of one item, as there is nothing to draw.
    EXPECT_TRUE(sample_index_subset(true, rng, std::vector<uint32_t>{}, 1.0).empty());
}

}  // namespace
}  // namespace ornavex
