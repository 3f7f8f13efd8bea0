#include "model/training/loo_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "tree/refit/leaf_values.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

const std::vector<TestFeature> kFeatures = {
    {{1, 2, 3, 4, 5, 6, 7}},
    {{0, 1, 2, 3, 4}, true},
    {{0.5, 1.5, 2.5}},
};

// Rows 0 .. 2 fall in leaf 1 (value 5), row 3 in leaf 2 (value 7).
struct TrackFixture {
    BinnedData b = binned_rows(kFeatures, {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {8, 0, 2}});
    DecisionTree t = two_leaf_tree(3, 5.0, 7.0);
    std::vector<double> g = {1, 2, 3, 4};
    std::vector<double> h = {0.5, 1.5, 1, 1};

    std::vector<double> move(const std::vector<uint32_t>& in_bag, LooScaling scaling, double scale = 1.0,
                             const std::vector<uint32_t>& leaf_cache = {}, TrackFollow follow = {}) {
        std::vector<double> track(4, 0.0);
        move_leave_one_out_track(t, b, track, g, h, scale, scaling, in_bag, leaf_cache, follow);
        return track;
    }
};

// An in-bag row of a leaf with two in-bag rows or more takes -(G - g) / (H - h + lambda) of the
// leaf without it, times the factor and the count shrink (N - 1) / (shrink + N - 1); rows out of
// bag and rows alone in their leaf take the leaf value.
TEST(LeaveOneOutTrack, InBagRowsTakeTheirLeafsStepWithoutThem) {
    struct Case {
        const char* what;
        std::vector<uint32_t> in_bag;
        LooScaling scaling;
        double scale;
        std::vector<double> expected;
    };
    const double third = 1.0 / 3.0;  // the shrink 2 on N 2
    const std::vector<Case> cases = {
        {"plain", {0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, {-2.0 / 2.5, -1.0 / 1.5, 5.0, 7.0}},
        {"shrink and scale", {0, 1, 3}, {1.0, 1.0, 2.0}, 2.0,
         {(-2.0 / 2.5 * third) * 2.0, (-1.0 / 1.5 * third) * 2.0, 10.0, 14.0}},
        {"factor", {0, 1, 3}, {0.5, 0.5, 2.0}, 0.3,
         {(-2.0 / 2.0 * 0.5 * third) * 0.3, (-1.0 / 1.0 * 0.5 * third) * 0.3, 5.0 * 0.3, 7.0 * 0.3}},
        // A row listed twice counts twice: leaf 1 holds G 4, H 2.5, N 3.
        {"listed twice", {0, 0, 1}, {1.0, 1.0, 0.0}, 1.0, {-3.0 / 3.0, -2.0 / 2.0, 5.0, 7.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackFixture f;
        EXPECT_EQ(f.move(c.in_bag, c.scaling, c.scale), c.expected);
    }
    // A vanishing denominator keeps the leaf value.
    TrackFixture f;
    f.h = {0.5, 0.0, 1, 1};
    EXPECT_EQ(f.move({0, 1}, {0.0, 1.0, 0.0}), (std::vector<double>{5.0, -1.0 / 0.5, 5.0, 7.0}));
}

TEST(LeaveOneOutTrack, TakesCachedLeavesAndWalksTheOthers) {
    TrackFixture f;
    // Row 3 cached in leaf 1 (not its walked leaf, to show the cache is read): leaf 1 holds
    // rows 0, 1 and 3, G 7, H 3. Rows without an entry are walked.
    const std::vector<uint32_t> cache{kNoCachedLeaf, 1, kNoCachedLeaf, 1};
    EXPECT_EQ(f.move({0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, cache),
              (std::vector<double>{-6.0 / 3.5, -5.0 / 2.5, 5.0, -3.0 / 3.0}));
    // A cache of another length is ignored.
    EXPECT_EQ(f.move({0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, {1, 1}), f.move({0, 1, 3}, {1.0, 1.0, 0.0}));
    EXPECT_THROW(f.move({0}, {1.0, 1.0, 0.0}, 1.0, {1, 1, 1, 3}), InternalFailure);  // beyond the node count
}

TEST(LeaveOneOutTrack, RejectsInBagRowsOutsideTheData) {
    TrackFixture f;
    EXPECT_THROW(f.move({4}, {1.0, 1.0, 0.0}), InternalFailure);
    f.g.resize(2);
    EXPECT_THROW(f.move({2}, {1.0, 1.0, 0.0}), InternalFailure);
}

// A lookup leaf's rows take its offset from the leaf value on top of their leave-one-out value.
TEST(LeaveOneOutTrack, LookupsAddTheirOffsetFromTheLeafValue) {
    TrackFixture f;
    CatLookup lookup;
    lookup.feature = 1;
    lookup.bin_values = {11.0};  // rows 0 .. 2 have code 0: 11 = 5 + 6
    f.t.cat_lookups[1] = lookup;
    EXPECT_EQ(f.move({0, 1, 3}, {1.0, 1.0, 0.0}),
              (std::vector<double>{-2.0 / 2.5 + 6.0, -1.0 / 1.5 + 6.0, 11.0, 7.0}));
}

// Under a step limit each row takes its value kept within it as a whole, a lookup's offset
// included, as a stored leaf's output is.
TEST(LeaveOneOutTrack, StepLimitHoldsWhatARowTakesTermsIncluded) {
    TrackFixture plain;
    EXPECT_EQ(plain.move({0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, {}, {.bounds = {.limit = 0.7}}),
              (std::vector<double>{-0.7, -1.0 / 1.5, 0.7, 0.7}));
    TrackFixture with_lookup;
    CatLookup lookup;
    lookup.feature = 1;
    lookup.bin_values = {11.0};
    with_lookup.t.cat_lookups[1] = lookup;
    EXPECT_EQ(with_lookup.move({0, 1, 3}, {1.0, 1.0, 0.0}, 2.0, {}, {.bounds = {.limit = 6.0}}),
              (std::vector<double>{(-2.0 / 2.5 + 6.0) * 2.0, (-1.0 / 1.5 + 6.0) * 2.0, 12.0, 12.0}));
}

// The Newton-decrement cap bounds each leaf's rows by cap / sqrt(H + lambda) of that leaf, as it
// bounds the stored value; with a step limit too, the tighter of the two holds.
TEST(LeaveOneOutTrack, NewtonDecrementCapHoldsEachLeafsRowsAtItsBound) {
    TrackFixture f;
    f.t.node_h_sum = {5.0, 0.0, 2.0};
    const double leaf2 = 0.5 / std::sqrt(3.0);
    EXPECT_EQ(f.move({0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, {}, {.bounds = {.cap = 0.5, .cap_lambda = 1.0}}),
              (std::vector<double>{-0.5, -0.5, 0.5, leaf2}));
    EXPECT_EQ(f.move({0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, {}, {.bounds = {.limit = 0.4, .cap = 0.5, .cap_lambda = 1.0}}),
              (std::vector<double>{-0.4, -0.4, 0.4, leaf2}));
}

// Following the served tree, a left-out row takes the served leaf's value less its own share of
// the leaf's step: leaf 1 holds in-bag rows 0 and 1 (G 3, H 2), whose Newton step is -1 and
// whose leave-one-out values are -2 / 2.5 and -1 / 1.5. Under a limit both steps are clamped
// first, so a leaf whose steps all lie beyond it moves its rows exactly as it serves them (the
// leave-one-out values, -0.8 and -0.67, would carry them past the served 0.2).
TEST(LeaveOneOutTrack, FollowingTheServedTreeTakesItsValueLessTheRowsOwnShare) {
    struct Case {
        const char* what;
        double limit;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"no limit", 0.0, {0.2 + (-2.0 / 2.5 + 1.0), 0.2 + (-1.0 / 1.5 + 1.0), 0.2, -0.3}},
        {"steps beyond the limit", 0.5, {0.2, 0.2, 0.2, -0.3}},
        {"one step within it", 0.7, {0.2 + (-0.7 + 0.7), 0.2 + (-1.0 / 1.5 + 0.7), 0.2, -0.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackFixture f;
        f.t = two_leaf_tree(3, 0.2, -0.3);  // the served values, held well inside the Newton steps
        const std::vector<double> got = f.move({0, 1, 3}, {1.0, 1.0, 0.0}, 1.0, {}, {.served = true, .bounds = {.limit = c.limit}});
        for (std::size_t r = 0; r < 4; ++r) EXPECT_DOUBLE_EQ(got[r], c.expected[r]) << "row " << r;
    }
}

// A leaf's linear terms shape the track's leave-one-out level without moving it: they enter less
// their hessian-weighted mean over the leaf's in-bag rows. Rows whose value is not left out take
// the full output.
TEST(LeaveOneOutTrack, LinearTermsEnterLessTheirMeanOverTheLeaf) {
    TrackFixture f;
    f.t.ramp_features = {kNoFeature, 2, 2};
    f.t.ramp_slopes = {0.0, 0.5, 0.5};
    f.b.bin_indices[2 * 4 + 0] = 2;  // row 0: ramp 2 x 0.5
    f.b.bin_indices[2 * 4 + 3] = 2;  // row 3, alone in leaf 2: ramp 1 on top of 7
    const std::vector<double> all = f.move({0, 1, 2, 3}, {1.0, 1.0, 0.0});
    const double centre = 0.5 / 3.0;  // leaf 1: h 0.5 x ramp 1 over H 3
    EXPECT_DOUBLE_EQ(all[0], -5.0 / 3.5 + 1.0 - centre);
    EXPECT_DOUBLE_EQ(all[1], -4.0 / 2.5 - centre);
    EXPECT_DOUBLE_EQ(all[2], -3.0 / 3.0 - centre);
    EXPECT_DOUBLE_EQ(all[3], 8.0);
    // Row 2 out of bag: leaf 1 holds rows 0 and 1 (G 3, H 2, centre 0.5 / 2); row 2 takes 5.
    const std::vector<double> some = f.move({0, 1, 3}, {1.0, 1.0, 0.0});
    EXPECT_DOUBLE_EQ(some[0], -2.0 / 2.5 + 1.0 - 0.25);
    EXPECT_DOUBLE_EQ(some[1], -1.0 / 1.5 - 0.25);
    EXPECT_DOUBLE_EQ(some[2], 5.0);
    EXPECT_DOUBLE_EQ(some[3], 8.0);
}

// Reached leaves take -G / (H + lambda / sqrt(n) + lambda) of their listed rows; a leaf no row
// reaches keeps its value, and its node_h_sum and node_count become those of its listed rows.
TEST(LeaveOneOutTrack, GrownValuesAreReEstimatedByTheGrowersRule) {
    TrackFixture f;
    DecisionTree all = f.t;
    reestimate_grown_values(all, f.b, f.g, f.h, 1.0, 0.0, std::vector<uint32_t>{0, 1, 2, 3});
    EXPECT_DOUBLE_EQ(all.values[1], -6.0 / (3.0 + 1.0 / std::sqrt(3.0) + 1.0));
    EXPECT_DOUBLE_EQ(all.values[2], -4.0 / 3.0);
    EXPECT_EQ(all.node_count[1], 3u);
    EXPECT_EQ(all.node_h_sum[1], 3.0);
    DecisionTree some = f.t;
    reestimate_grown_values(some, f.b, f.g, f.h, 1.0, 2.0, std::vector<uint32_t>{0, 1});
    EXPECT_DOUBLE_EQ(some.values[1], -(3.0 - 2.0) / (2.0 + 1.0 / std::sqrt(2.0) + 1.0));  // L1 2 on G 3
    EXPECT_EQ(some.values[2], 7.0);
    EXPECT_EQ(some.values[0], f.t.values[0]);
}

}  // namespace
}  // namespace ornavex
