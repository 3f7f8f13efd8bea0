#include "model/training/loo_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

    std::vector<double> move(const std::vector<uint32_t>& in_bag, LooScaling scaling, double scale = 1.0) {
        std::vector<double> track(4, 0.0);
        move_leave_one_out_track(t, b, track, g, h, scale, scaling, in_bag);
        return track;
    }
};

TEST(LeaveOneOutTrack, APlainTreeMovesTheTrackAsTheLeaveOneOutAdder) {
    TrackFixture f;
    for (const LooScaling scaling : {LooScaling{1.0, 1.0, 0.0}, LooScaling{0.5, 0.5, 2.0}}) {
        std::vector<double> expected(4, 0.0);
        const std::vector<uint32_t> in_bag{0, 1, 3};
        add_tree_output_loo(f.t, f.b, expected, f.g, f.h, 0.3, scaling.lambda, scaling.shrink, in_bag, scaling.factor);
        EXPECT_EQ(f.move({0, 1, 3}, scaling, 0.3), expected);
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
// reaches keeps its value, and the sums are the ones the leaf now holds.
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
