/*
 * Checks a node's gradient and hessian sums per feature and bin, with separate totals for missing
 * values, against brute force. build dirties a pooled set and has build_node_histograms fill it;
 * expect_sums compares it with a Reference. The builder can reach the same sums in several ways,
 * and the tests steer it by the node's rows, by clearing the row-major codes and by the sparse
 * switch. Bins are compared exactly, so the order of additions matters. Further tests cover
 * sibling subtraction, node totals, the pool and the environment switch.
 */
#include "tree/algorithms/histograms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::FeatureShape;
using split_test::GradHess;

// Brute-force histograms: every row added in list order, or, with `chunk`, per chunk of rows
// from zero and the chunks then added in order.
struct Reference {
    std::vector<std::vector<double>> grad, hess;  // per candidate, per bin
    std::vector<double> missing_grad, missing_hess;
};

// Candidates are handled in list order, so position i in each vector is histogram slot i. Codes
// are read only from the columns in bin_indices, so the result also serves as the reference for
// data whose row-major codes were cleared.
Reference brute_force(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows,
                      const std::vector<uint64_t>& features, std::size_t chunk = 0) {
    Reference ref;
    for (const uint64_t f : features) {
        const std::size_t n = slot_bin_count(b, f);
        std::vector<double> g(n, 0.0), h(n, 0.0);
        double mg = 0.0, mh = 0.0;
        // Without a chunk size one step covers the whole list. With 8192, 20000 rows give partial
        // sums over 8192, 8192 and 3616 rows. These are needed because (a + b) + (c + d) can round
        // differently from ((a + b) + c) + d, and the comparison is exact.
        const std::size_t step = chunk == 0 ? rows.size() + 1 : chunk;
        for (std::size_t begin = 0; begin < rows.size(); begin += step) {
            std::vector<double> pg(n, 0.0), ph(n, 0.0);
            double pmg = 0.0, pmh = 0.0;
            for (std::size_t j = begin; j < std::min(rows.size(), begin + step); ++j) {
                const uint32_t r = rows[j];
                const uint16_t c = b.bin_indices[f * b.n_rows + r];
                if (c == kMissingBin) {
                    pmg += gh.grad[r];
                    pmh += gh.hess[r];
                } else {
                    pg[c] += gh.grad[r];
                    ph[c] += gh.hess[r];
                }
            }
            for (std::size_t c = 0; c < n; ++c) {
                g[c] += pg[c];
                h[c] += ph[c];
            }
            mg += pmg;
            mh += pmh;
        }
        ref.grad.push_back(g);
        ref.hess.push_back(h);
        ref.missing_grad.push_back(mg);
        ref.missing_hess.push_back(mh);
    }
    return ref;
}

HistogramSet build(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows,
                   const std::vector<uint64_t>& features, SparseBlocks sparse = SparseBlocks::Off) {
    uint64_t bins = 1;
    // Every slot gets the width of the widest candidate, so slot i starts at i * bins and a
    // narrower feature leaves the end of its slot unused; expect_sums does not look at that part.
    for (const uint64_t f : features) bins = std::max(bins, slot_bin_count(b, f));
    HistogramPool pool{{}, features.size(), bins};
    HistogramSet set = take_histogram_set(pool);
    // Stale sums, as a reused set would carry, must not leak into the result.
    std::fill(set.grad.begin(), set.grad.end(), 1e9);
    std::fill(set.missing_hess.begin(), set.missing_hess.end(), 1e9);
    build_node_histograms(b, gh.grad, gh.hess, rows, features, set, sparse);
    return set;
}

// Bit-identical bins; missing totals identical, or within rounding when `missing_tolerance`.
void expect_sums(const HistogramSet& set, const Reference& ref, double missing_tolerance, const std::string& what) {
    for (std::size_t i = 0; i < ref.grad.size(); ++i) {
        for (std::size_t c = 0; c < ref.grad[i].size(); ++c) {
            // ASSERT leaves this helper at the first wrong bin, but the calling test goes on with
            // its next case.
            ASSERT_EQ(set.grad[i * set.n_bins + c], ref.grad[i][c]) << what << " slot " << i << " bin " << c;
            ASSERT_EQ(set.hess[i * set.n_bins + c], ref.hess[i][c]) << what << " slot " << i << " bin " << c;
        }
        if (missing_tolerance == 0.0) {
            EXPECT_EQ(set.missing_grad[i], ref.missing_grad[i]) << what << " slot " << i;
            EXPECT_EQ(set.missing_hess[i], ref.missing_hess[i]) << what << " slot " << i;
        } else {
            EXPECT_NEAR(set.missing_grad[i], ref.missing_grad[i], missing_tolerance) << what << " slot " << i;
            EXPECT_NEAR(set.missing_hess[i], ref.missing_hess[i], missing_tolerance) << what << " slot " << i;
        }
    }
}

BinnedData without_row_major(BinnedData b) {
    b.row_major_bins.clear();
    return b;
}

const std::vector<FeatureShape> kDenseShapes = {{7}, {2}, {256}, {5, true}, {40, true}, {3}};
// Features 1 and 3 are sparse for any node of more than 3/8 of the rows.
const std::vector<FeatureShape> kMissingShapes = {{9}, {6, false, 0.8}, {4, false, 0.1}, {12, true, 0.7}, {5}};

TEST(HistogramBuild, RowWiseAndPerFeaturePathsGiveTheBruteForceSums) {
    const uint64_t n = 20000;
    const BinnedData b = split_test::random_binned(n, kDenseShapes, 1);
    const BinnedData per_feature = without_row_major(b);
    const GradHess gh = split_test::random_grad_hess(n, 2);
    const auto every = split_test::all_rows(n);
    struct Case {
        const char* name;
        std::vector<uint32_t> rows;
        std::vector<uint64_t> features;
    };
    // The sizes straddle 16384 rows, from which the row-wise path sums in chunks of 8192. The
    // permuted and partial feature lists check that slots follow the list and not the feature
    // index: with {4, 2, 0, 5}, slot 0 holds feature 4.
    const std::vector<Case> cases = {
        {"empty node", {}, {0, 1, 2}},
        {"one row", {17}, {0, 1, 2, 3, 4, 5}},
        {"16383 rows, sequential", {every.begin(), every.begin() + 16383}, {0, 1, 2, 3, 4, 5}},
        {"16384 rows, two chunks", {every.begin(), every.begin() + 16384}, {0, 1, 2, 3, 4, 5}},
        {"all rows, permuted candidates", every, {4, 2, 0, 5}},
        {"reversed subset", {every.rbegin(), every.rbegin() + 17000}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        // Only the row-wise reference is chunked; the per-feature path adds in list order at each
        // size, so its reference is built without a chunk.
        const std::size_t chunk = c.rows.size() >= 16384 ? 8192 : 0;
        expect_sums(build(b, gh, c.rows, c.features), brute_force(b, gh, c.rows, c.features, chunk), 0.0,
                    std::string(c.name) + " row-wise");
        expect_sums(build(per_feature, gh, c.rows, c.features), brute_force(b, gh, c.rows, c.features), 0.0,
                    std::string(c.name) + " per feature");
    }
}

TEST(HistogramBuild, MissingAwareAndSparsePathsGiveTheBruteForceSums) {
    // Large enough that the bigger nodes build their mix of dense and missing-aware candidates
    // in parallel.
    const uint64_t n = 6000;
    const BinnedData b = split_test::random_binned(n, kMissingShapes, 3);
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4};
    struct Case {
        const char* name;
        std::vector<uint32_t> rows;
    };
    const std::vector<Case> cases = {
        {"every row (walks the index)", split_test::all_rows(n)},
        {"dense subset (masked walk)", split_test::row_subset(n, 0.9, 4)},
        {"small subset (no walk)", split_test::row_subset(n, 0.2, 5)},
        {"sparse node (row-major codes)", split_test::row_subset(n, 0.03, 19)},
    };
    for (const bool integral : {true, false}) {
        const GradHess gh = split_test::random_grad_hess(n, 6, integral);
        // Present rows are walked in the order the node lists them, so the bins match exactly;
        // the walk's missing totals are node sums minus present sums, equal up to rounding.
        const double tolerance = integral ? 0.0 : 1e-9;
        for (const auto& c : cases) {
            const auto ref = brute_force(b, gh, c.rows, features);
            expect_sums(build(b, gh, c.rows, features, SparseBlocks::Off), ref, 0.0, std::string(c.name) + " off");
            expect_sums(build(b, gh, c.rows, features, SparseBlocks::On), ref, tolerance, std::string(c.name) + " on");
        }
    }
}

// The walk reads the non-missing index, the other paths read the code columns: making the two
// disagree shows which one a build used.
BinnedData with_shifted_index_codes(BinnedData b) {
    for (uint64_t f = 0; f < b.n_features; ++f) {
        const uint16_t bins = static_cast<uint16_t>(slot_bin_count(b, f));
        for (uint64_t j = b.non_missing_offsets[f]; j < b.non_missing_offsets[f + 1]; ++j) {
            // The remainder keeps each shifted code in range, so the build does not reject it:
            // with 6 bins, 2 becomes 3 and 5 becomes 0.
            b.non_missing_bin_values[j] = static_cast<uint16_t>((b.non_missing_bin_values[j] + 1) % bins);
        }
    }
    return b;
}

TEST(HistogramBuild, SparseWalkOnlyForDistinctAscendingRows) {
    const uint64_t n = 64;
    const BinnedData b = with_shifted_index_codes(split_test::random_binned(n, kMissingShapes, 7));
    const GradHess gh = split_test::random_grad_hess(n, 8, true);
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4};
    auto repeated = split_test::all_rows(n);
    // The list becomes 0, 1, 2, 3, 4, 4, 6 and so on: row 4 must count twice and row 5 not at all,
    // which a look at the length and the two ends cannot tell.
    repeated[5] = 4;  // first 0, last n - 1 and n entries, but not every row
    auto unsorted = split_test::row_subset(n, 0.97, 9);
    std::swap(unsorted[0], unsorted[1]);
    struct Case {
        const char* name;
        std::vector<uint32_t> rows;
        bool walks;
    };
    const std::vector<Case> cases = {
        {"every row", split_test::all_rows(n), true},
        {"ascending subset", split_test::row_subset(n, 0.97, 9), true},
        {"a row repeated", repeated, false},
        {"distinct but unsorted", unsorted, false},
    };
    for (const auto& c : cases) {
        const HistogramSet off = build(b, gh, c.rows, features, SparseBlocks::Off);
        const HistogramSet on = build(b, gh, c.rows, features, SparseBlocks::On);
        // The shift moves present sums to the next bin, so the two builds differ when the walk
        // ran. When it did not, the switch must change nothing.
        EXPECT_EQ(on.grad != off.grad, c.walks) << c.name;
        if (!c.walks) {
            EXPECT_EQ(on.missing_grad, off.missing_grad) << c.name;
            EXPECT_EQ(on.hess, off.hess) << c.name;
        }
    }
}

TEST(HistogramBuild, BrokenInputsAreInternalFailures) {
    // constexpr, so that the lambdas below can use n without capturing it.
    constexpr uint64_t n = 200;
    const GradHess gh = split_test::random_grad_hess(n, 10);
    const auto rows = split_test::all_rows(n);
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4};
    const BinnedData dense = split_test::random_binned(n, {{4}, {4}, {4}, {4}, {4}}, 11);
    const BinnedData missing = split_test::random_binned(n, kMissingShapes, 12);
    // base refers to one of the two data sets above, and corrupt edits a copy of it along with a
    // fresh row list and histogram set, so no case affects the next.
    struct Case {
        const char* name;
        std::function<void(BinnedData&, std::vector<uint32_t>&, HistogramSet&)> corrupt;
        const BinnedData& base;
        SparseBlocks sparse;
    };
    // A code of 4 is the first out of range for the dense columns of 4 bins, and 6 the first for
    // feature 1 of the missing data, whose codes start at n in bin_indices. Clearing
    // row_major_bins sends the build to the columns, where the bad code was put.
    const std::vector<Case> cases = {
        // A code at or above its slot's bin count, in the first slot so that a write would
        // land in the second.
        {"row-wise code", [](BinnedData& b, auto&, auto&) { b.row_major_bins[3 * b.n_features] = 4; }, dense,
         SparseBlocks::Off},
        {"dense column code", [](BinnedData& b, auto&, auto&) { b.bin_indices[3] = 4; b.row_major_bins.clear(); },
         dense, SparseBlocks::Off},
        {"missing code in a column without missing values",
         [](BinnedData& b, auto&, auto&) { b.bin_indices[3] = kMissingBin; b.row_major_bins.clear(); }, dense,
         SparseBlocks::Off},
        {"missing-aware column code", [](BinnedData& b, auto&, auto&) { b.bin_indices[n + 3] = 6; }, missing,
         SparseBlocks::Off},
        {"missing-aware row-major code in a sparse node",
         [](BinnedData& b, auto& r, auto&) { b.row_major_bins[3 * b.n_features + 1] = 6; r = {3, 50, 90}; }, missing,
         SparseBlocks::Off},
        {"non-missing index code", [](BinnedData& b, auto&, auto&) { b.non_missing_bin_values[0] = 6; }, missing,
         SparseBlocks::On},
        {"row beyond the matrix", [](BinnedData&, auto& r, auto&) { r.push_back(n); }, dense, SparseBlocks::Off},
        {"too few slots", [](BinnedData&, auto&, HistogramSet& s) { s.n_slots = 4; }, dense, SparseBlocks::Off},
        {"feature beyond the matrix", [](BinnedData& b, auto&, auto&) { b.bin_edges.pop_back(); }, dense,
         SparseBlocks::Off},
    };
    for (const auto& c : cases) {
        BinnedData b = c.base;
        auto node_rows = rows;
        // Twelve bins fit the widest column of either data set, so the set is well formed until
        // corrupt changes it.
        HistogramPool pool{{}, features.size(), 12};
        HistogramSet set = take_histogram_set(pool);
        c.corrupt(b, node_rows, set);
        EXPECT_THROW(build_node_histograms(b, gh.grad, gh.hess, node_rows, features, set, c.sparse),
                     InternalFailure)
            << c.name;
    }
}

TEST(HistogramBuild, SameBitsOnOneTwoAndEightThreads) {
    const uint64_t n = 50000;
    const GradHess gh = split_test::random_grad_hess(n, 13);
    // Above and below the chunked size: the small node's candidates still split into groups.
    const auto large = split_test::row_subset(n, 0.8, 14);
    // About 15000 rows, under the 16384 at which chunks begin, while the large node has about
    // 40000.
    const auto small = split_test::row_subset(n, 0.3, 17);
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4};
    const BinnedData row_wise = split_test::random_binned(n, kDenseShapes, 15);
    const BinnedData missing = split_test::random_binned(n, kMissingShapes, 16);
    for (const BinnedData* b : {&row_wise, &missing}) {
        for (const auto* rows_of_node : {&large, &small}) {
            const auto& rows = *rows_of_node;
            for (const SparseBlocks sparse : {SparseBlocks::Off, SparseBlocks::On}) {
                const auto on = [&](unsigned threads) {
                    TrainingPool pool(threads);
                    return pool.run([&] { return build(*b, gh, rows, features, sparse); });
                };
                // One thread sets the reference. Equal sums on 2 and 8 threads require that the
                // way rows are cut and partial sums are joined does not depend on the thread
                // count.
                const HistogramSet one = on(1);
                for (const unsigned threads : {2u, 8u}) {
                    const HistogramSet many = on(threads);
                    EXPECT_EQ(many.grad, one.grad) << threads;
                    EXPECT_EQ(many.hess, one.hess) << threads;
                    EXPECT_EQ(many.missing_grad, one.missing_grad) << threads;
                    EXPECT_EQ(many.missing_hess, one.missing_hess) << threads;
                }
            }
        }
    }
}

TEST(HistogramSubtraction, SiblingEqualsDirectBuild) {
    const uint64_t n = 4000;
    const BinnedData b = split_test::random_binned(n, kMissingShapes, 17);
    // Integral gradients make parent minus child exact; with rounded sums the difference could be
    // off in the last bits from a direct build.
    const GradHess gh = split_test::random_grad_hess(n, 18, true);
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4};
    std::vector<uint32_t> left, right;
    // The first n_rows entries of bin_indices belong to feature 0, so its code decides the side
    // and each row lands in exactly one child, in ascending order.
    for (const uint32_t r : split_test::all_rows(n)) (b.bin_indices[r] < 4 ? left : right).push_back(r);
    const HistogramSet parent = build(b, gh, split_test::all_rows(n), features);
    const HistogramSet child = build(b, gh, left, features);
    // Starts out holding the left child's sums, which gives the output the right shape and shows
    // that the subtraction overwrites what is there.
    HistogramSet sibling = build(b, gh, left, features);
    subtract_histograms(parent, child, sibling);
    const HistogramSet direct = build(b, gh, right, features);
    expect_sums(sibling, brute_force(b, gh, right, features), 0.0, "subtracted");
    EXPECT_EQ(sibling.missing_grad, direct.missing_grad);

    HistogramSet short_out = sibling;
    short_out.hess.pop_back();
    EXPECT_THROW(subtract_histograms(parent, child, short_out), InternalFailure);
}

TEST(NodeSums, FourLanesCombinedAsTheTwoUpperThenTheTwoLowerThenTheTail) {
    // In row order 1e16 + 1 - 1e16 + 1 would give 1; by lanes (s2 + s3) + (s0 + s1) the ones
    // are absorbed separately, giving 0, and the tail rows 4 and 5 then add 0.5 + 0.25.
    const std::vector<double> g = {1e16, 1.0, -1e16, 1.0, 0.5, 0.25};
    const std::vector<double> h = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const GradHessSum s = sum_node_gradients(g, h, std::vector<uint32_t>{0, 1, 2, 3, 4, 5});
    // Doubles near 1e16 are 2 apart, so each added 1 is lost: s2 + s3 is -1e16, s0 + s1 is 1e16,
    // and only the tail's 0.75 remains.
    EXPECT_EQ(s.grad, 0.75);
    EXPECT_EQ(s.hess, 21.0);
    const GradHessSum empty = sum_node_gradients(g, h, {});
    EXPECT_EQ(empty.grad, 0.0);
    EXPECT_EQ(empty.hess, 0.0);
    EXPECT_THROW(sum_node_gradients(g, h, std::vector<uint32_t>{6}), InternalFailure);
}

TEST(HistogramPool, ReusesSetsOfItsShapeAndDropsOthers) {
    // Three slots of four bins: 12 bin sums and 3 missing totals. A newly made set is zero, but a
    // returned one comes back as it was, so whoever fills it must clear it first.
    HistogramPool pool{{}, 3, 4};
    HistogramSet a = take_histogram_set(pool);
    EXPECT_EQ(a.grad, std::vector<double>(12, 0.0));
    EXPECT_EQ(a.missing_hess, std::vector<double>(3, 0.0));
    a.grad[5] = 2.5;
    return_histogram_set(pool, std::move(a));
    const HistogramSet again = take_histogram_set(pool);
    EXPECT_EQ(again.grad[5], 2.5);  // sums of the previous use are kept
    EXPECT_TRUE(pool.free_sets.empty());

    // Two slots of five bins do not fit a pool of three by four, so the set is dropped on return
    // and the next take makes a new one of zeros.
    HistogramSet other{std::vector<double>(10, 7.0), std::vector<double>(10, 7.0), {7.0, 7.0}, {7.0, 7.0}, 5, 2};
    return_histogram_set(pool, std::move(other));
    EXPECT_TRUE(pool.free_sets.empty());
    EXPECT_EQ(take_histogram_set(pool).grad, std::vector<double>(12, 0.0));
}

TEST(SparseBlocksSwitch, EnvironmentValues) {
    struct Case {
        const char* value;
        SparseBlocks expected;
    };
    // The whole text must match: 0, and false in any letter case, switch off, while 00 or false
    // with a trailing space do not. Bytes that are not well-formed UTF-8 also switch off, but a
    // well-formed non-ASCII text leaves it on.
    const std::vector<Case> cases = {
        {nullptr, SparseBlocks::Off}, {"0", SparseBlocks::Off},     {"false", SparseBlocks::Off},
        {"FALSE", SparseBlocks::Off}, {"fAlSe", SparseBlocks::Off}, {"\xff", SparseBlocks::Off},
        {"\xc0\xaf", SparseBlocks::Off}, {"", SparseBlocks::On},    {"1", SparseBlocks::On},
        {"no", SparseBlocks::On},     {"false ", SparseBlocks::On}, {"00", SparseBlocks::On},
        {"\xc3\xa9", SparseBlocks::On},
    };
    for (const auto& c : cases) {
        // A null value stands for an unset variable and must not be streamed as a string.
        EXPECT_EQ(sparse_blocks_from_env_value(c.value), c.expected) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace ornavex
