/*
 * Checks how an engineered column is binned and added to an already binned matrix, and how new
 * rows are later coded for it. Training values yield quantile edges and codes; registration then
 * has to extend each per-feature list of BinnedData in step, because they share the feature
 * numbering. Evaluation rows are coded with the edges stored at registration, so a feature must be
 * registered before bin_virtual_columns can add its codes.
 */
#include "tree/virtual_features/registration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/binning.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> ramp(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

TEST(VirtualRegistration, QuantileEdges) {
    // Cutting into 32 bins takes 31 interior edges. By the same rule as the first edge, the last
    // is floor(31/32 * 99) = 95, so 99 lies above them all.
    const VirtualColumnBins ramp_bins = bin_virtual_train_column(ramp(100));
    EXPECT_EQ(ramp_bins.edges.size(), 31u);
    EXPECT_EQ(ramp_bins.edges.front(), 3.0);  // floor(1/32 * 99)
    EXPECT_EQ(ramp_bins.codes[99], 30u);       // above every edge: the last code

    std::vector<double> halves(50, 0.0);
    halves.resize(100, 1.0);
    // Sorted positions 0 to 49 hold 0 and the rest hold 1, so the 31 quantiles are only two
    // distinct values; repeats are merged.
    EXPECT_EQ(bin_virtual_train_column(halves).edges, (std::vector<double>{0.0, 1.0}));

    // With two values every position floor(k/32 * 1) is 0, which leaves the single edge 0.0. The
    // value 1.0 lies above it and still gets the last code, 0.
    const VirtualColumnBins two = bin_virtual_train_column(std::vector<double>{0.0, 1.0});
    EXPECT_EQ(two.edges, (std::vector<double>{0.0}));
    EXPECT_EQ(two.codes, (std::vector<uint16_t>{0, 0}));

    // One finite value is too few for quantiles: the edge becomes 0.0 and all codes are 0, even
    // for the NaN and the infinity. With two finite values, as in the next case, non-finite rows
    // get kMissingBin.
    const VirtualColumnBins single = bin_virtual_train_column(std::vector<double>{4.0, kNaN, kInf});
    EXPECT_EQ(single.edges, (std::vector<double>{0.0}));
    EXPECT_EQ(single.codes, (std::vector<uint16_t>{0, 0, 0}));

    const VirtualColumnBins missing = bin_virtual_train_column(std::vector<double>{1.0, kNaN, 2.0, -kInf});
    EXPECT_EQ(missing.codes, (std::vector<uint16_t>{0, kMissingBin, 0, kMissingBin}));
}

BinnedData two_feature_matrix(uint64_t n_rows) {
    std::vector<double> x;
    for (uint64_t r = 0; r < n_rows; ++r) {
        // Values are laid out row by row, two per row. Feature 1 has a NaN in row 1, so the matrix
        // already contains a raw feature with a missing value before anything is registered.
        x.push_back(static_cast<double>(r));
        x.push_back(r == 1 ? kNaN : static_cast<double>(r % 3));
    }
    return build_binned_data(x, n_rows, 2, 32, {}, 0);
}

TEST(VirtualRegistration, AppendsEveryPerFeatureList) {
    TrainingPool pool(1);
    pool.run([] {
        BinnedData b = two_feature_matrix(10);
        // Taken before registration, so that the new feature's own row numbers can be separated
        // from entries already there.
        const std::size_t index_before = b.non_missing_row_indices.size();
        std::vector<double> column = ramp(10);
        column[3] = kNaN;
        column[7] = kNaN;
        register_virtual_feature(b, vf::Diff{0, 1}, column);
        EXPECT_EQ(b.virtual_first_id, 2u);
        EXPECT_EQ(b.n_features, 3u);
        EXPECT_EQ(b.n_raw_features, 2u);
        // Three features of 10 rows each, stored feature by feature: feature 2 starts at 2 * 10 =
        // 20, and its row 3 is entry 23.
        EXPECT_EQ(b.bin_indices.size(), 30u);
        EXPECT_EQ(b.bin_indices[20 + 3], kMissingBin);
        EXPECT_EQ(b.bin_edges.size(), 3u);
        EXPECT_FALSE(b.is_categorical[2]);
        EXPECT_TRUE(b.feature_has_missing[2]);
        EXPECT_EQ(b.feature_non_missing_count[2], 8u);
        // Rows 3 and 7 are missing, so the other eight are listed in ascending order, numbered
        // from 0 within the feature.
        EXPECT_EQ(std::vector<uint32_t>(b.non_missing_row_indices.begin() + index_before,
                                        b.non_missing_row_indices.end()),
                  (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 8, 9}));
        // There is one more offset than there are features, and the last one closes the list, so
        // it must equal the length of the row index.
        EXPECT_EQ(b.non_missing_offsets.size(), 4u);
        EXPECT_EQ(b.non_missing_offsets.back(), b.non_missing_row_indices.size());
        EXPECT_EQ(b.cll_n_bins.back(), b.bin_edges[2].size());
        // No column has lookup codes of its own: the new column's zeros stay implicit too.
        EXPECT_TRUE(b.cll_hash_bins.empty());
        EXPECT_EQ(b.zero_lookup_columns, 3u);
        EXPECT_EQ(b.virtual_defs.size(), 1u);

        // A second feature without missing rows adds an empty range; the first id stays.
        const std::size_t index_size = b.non_missing_row_indices.size();
        register_virtual_feature(b, vf::Identity{0}, ramp(10));
        EXPECT_EQ(b.virtual_first_id, 2u);
        EXPECT_EQ(b.n_features, 4u);
        EXPECT_EQ(b.non_missing_row_indices.size(), index_size);
        EXPECT_EQ(b.non_missing_offsets.size(), 5u);
        EXPECT_FALSE(b.feature_has_missing[3]);

        try {
            // Nine values cannot fill 10 rows. The message is compared word for word, so rewording
            // it breaks this test.
            register_virtual_feature(b, vf::Identity{0}, ramp(9));
            ADD_FAILURE() << "a short column registered";
        } catch (const InternalFailure& e) {
            EXPECT_EQ(e.text, "virtual feature train_bins must have length n_rows");
        }
    });
}

TEST(VirtualRegistration, EvaluationRowsUseTheStoredEdgesAndTheRowForm) {
    TrainingPool pool(1);
    pool.run([] {
        BinnedData b = two_feature_matrix(10);
        register_virtual_feature(b, vf::Diff{0, 1}, ramp(10));
        // Four rows of two values, whose differences are 4, NaN, infinity and -100. The last lies
        // below the lowest edge and so gets code 0.
        const std::vector<double> rows = {5.0, 1.0, kNaN, 0.0, kInf, 1.0, -100.0, 0.0};
        // Sized for the two raw columns of four rows, so the new codes are appended from index 8.
        // The filler 7 in lookup shows that existing entries are left alone.
        std::vector<uint16_t> bins(8, 7);
        std::vector<uint16_t> lookup(8, 7);
        bin_virtual_columns(b, bins, &lookup, rows, 4, 2);
        const std::vector<double>& edges = b.bin_edges[2];
        ASSERT_EQ(bins.size(), 12u);
        EXPECT_EQ(bins[8], numeric_bin_code(edges, 4.0));
        EXPECT_EQ(bins[9], kMissingBin);
        EXPECT_EQ(bins[10], kMissingBin);  // inf - 1 is not finite
        EXPECT_EQ(bins[11], 0u);
        EXPECT_EQ(lookup, (std::vector<uint16_t>{7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0}));

        std::vector<uint16_t> none;
        // Five rows of two columns would need 10 values, but rows holds 8.
        EXPECT_THROW(bin_virtual_columns(b, none, nullptr, rows, 5, 2), InternalFailure);
    });
}

}  // namespace
}  // namespace ornavex
