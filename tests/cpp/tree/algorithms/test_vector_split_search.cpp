// The node split search of vector-leaf trees: form choice, the parallel fold against the
// sequential loop, the half-sample audit, the out-of-sample score, and the extra-trees search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grow_fixtures.h"
#include "helpers/pools.h"
#include "split_fixtures.h"
#include "tree/algorithms/vector_extra_trees.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/algorithms/vector_split_search.h"
#include "tree/node_ops.h"
#include "vector_split_fixtures.h"

namespace ornavex {
namespace {

using vector_test::ClassArrays;

// Negated, this is the gain the searches return when they accept no candidate, and the tests start
// their own maxima from it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A node over a random matrix: its rows and per-class sums.
struct SearchFixture {
    BinnedData binned;
    ClassArrays a;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> features;
    // g and h hold one sum per class over exactly the rows in `rows`. They go stale when `a` or
    // `rows` is replaced, so any such change has to go through set_rows.
    std::vector<double> g;
    std::vector<double> h;
    VectorSplitSettings settings{.lambda_reg = 1.0, .min_child_weight = 1.0, .cat_smooth = 2.0};

    SearchFixture(uint64_t n_rows, const std::vector<split_test::FeatureShape>& shapes, uint64_t k, uint64_t seed,
                  double signal) {
        binned = split_test::random_binned(n_rows, shapes, seed);
        a = vector_test::random_class_arrays(n_rows, k, seed + 1, &binned, signal);
        rows = split_test::all_rows(n_rows);
        for (uint64_t f = 0; f < shapes.size(); ++f) features.push_back(f);
        // set_rows takes its argument by value, so passing the member itself copies it first and
        // the later move back into `rows` is harmless.
        set_rows(rows);
    }

    // Assigning a.k zeros resizes the sums as well as clearing them, so the call also works after
    // `a` has been replaced by arrays with another class count.
    void set_rows(std::vector<uint32_t> r) {
        rows = std::move(r);
        g.assign(a.k, 0.0);
        h.assign(a.k, 0.0);
        sum_vector_stats(a.data(), rows, g, h);
    }

    // The defaults, seed 7 and depth 1, are the values the audit tests pass to rows_with_halves
    // and in_second_audit_half. Change them together, or the node no longer splits into the halves
    // those tests planned.
    VectorNodeSearch search(uint64_t node_seed = 7, bool coupled = false, uint64_t depth = 1) const {
        return VectorNodeSearch{.rows = rows, .features = features, .grad_sums = g, .hess_sums = h,
                                .node_seed = node_seed, .coupled = coupled,
                                .depth = depth};
    }

    // Buffers are built afresh for each call, so no scan state carries over between searches. With
    // with_probs false the class arrays are passed without probabilities, which a coupled search
    // needs.
    SplitCandidate find(const VectorNodeSearch& s, bool with_probs = true) {
        VectorScanBuffers buffers = vector_scan_buffers(a.k, max_stride(), s.coupled);
        return find_best_vector_split(binned, a.data(with_probs), settings, s, buffers);
    }

    // The scan buffers are sized by the widest feature. A categorical feature counts one more than
    // its number of edges, so 5 edges need 6; the floor of 1 keeps the stride positive when there
    // are no features.
    uint64_t max_stride() const {
        uint64_t most = 1;
        for (uint64_t f = 0; f < binned.n_features; ++f) {
            most = std::max<uint64_t>(most, binned.bin_edges[f].size() + (binned.is_categorical[f] ? 1 : 0));
        }
        return most;
    }

    // The best per-feature gain without the audit, scanned one feature after another.
    SplitCandidate scanned_best(bool coupled = false) {
        VectorScanBuffers buffers = vector_scan_buffers(a.k, max_stride(), coupled);
        VectorNodeView node;
        node.rows = rows;
        node.grad_sums = g;
        node.hess_sums = h;
        // The predicate accepts every row, so these are whole-node sums, including the probability
        // and cross sums that g and h do not provide.
        const auto sums = vector_test::side_sums(a, rows, [](uint32_t) { return true; });
        std::vector<double> d = diagonal_newton_direction(g, h, settings.lambda_reg);
        // The coupled form needs its direction, probability sums, cross sums and parent score to
        // come from the same rows and lambda. The flag is set along with them, so a diagonal scan
        // leaves all of these at their defaults.
        if (coupled) {
            d = coupled_newton_direction(g, sums.p, sums.pp, settings.lambda_reg);
            node.prob_sums = sums.p;
            node.cross_sums = sums.pp;
            node.parent_score = vector_test::newton_score(sums, settings.lambda_reg);
            node.coupled = true;
        }
        node.direction = d;
        node.node_seed = 7;
        SplitCandidate best;
        for (uint64_t f : features) {
            SplitCandidate c = best_vector_split_on_feature(f, binned, a.data(), settings, node, buffers);
            // The strict comparison keeps the earliest feature on a tied gain, which is the rule
            // the parallel fold is held to. A NaN gain compares false and cannot replace the best.
            if (c.gain > best.gain) best = c;
        }
        return best;
    }
};

void expect_same_candidate(const SplitCandidate& a, const SplitCandidate& b, const std::string& what) {
    EXPECT_EQ(a.feature, b.feature) << what;
    // Gains are compared bit for bit, so a sum accumulated in another order fails here even when
    // it differs only in the last place.
    EXPECT_TRUE(grow_test::same_bits(a.gain, b.gain)) << what << ": " << a.gain << " vs " << b.gain;
    EXPECT_EQ(a.split_bin, b.split_bin) << what;
    EXPECT_EQ(a.missing_goes_left, b.missing_goes_left) << what;
    EXPECT_EQ(a.is_cat_split, b.is_cat_split) << what;
    EXPECT_EQ(a.cat_left_mask, b.cat_left_mask) << what;
}

// Copies feature `from`'s codes into feature `to`, so the two always tie.
void copy_column(BinnedData& b, uint64_t from, uint64_t to) {
    // Codes are stored one feature after another, so feature f occupies n_rows entries from f *
    // n_rows. The edges and the categorical flag must follow the codes, or the two columns would
    // be scanned differently and no longer tie.
    std::copy_n(b.bin_indices.begin() + from * b.n_rows, b.n_rows, b.bin_indices.begin() + to * b.n_rows);
    b.bin_edges[to] = b.bin_edges[from];
    b.is_categorical[to] = b.is_categorical[from];
}

TEST(VectorSplitSearch, ParallelFoldEqualsSequentialLoopOnTies) {
    std::vector<split_test::FeatureShape> shapes(8, {.bins = 16, .categorical = false, .missing_share = 0.1});
    shapes[3] = {.bins = 6, .categorical = true, .missing_share = 0.1};
    SearchFixture fx(14000, shapes, 3, 31, 0.0);
    // Feature 0 carries the signal; features 2, 5 and 7 are its copies, so the best gain is tied
    // four times and the fold must keep the earliest.
    vector_test::ClassArrays strong = vector_test::random_class_arrays(14000, 3, 32, &fx.binned, 2.0);
    // The arrays were drawn before the columns are copied, and g and h still describe the old
    // arrays until set_rows runs below.
    fx.a = strong;
    for (uint64_t to : {2, 5, 7}) copy_column(fx.binned, 0, to);
    fx.set_rows(fx.rows);
    // 8 features times 14000 rows is 112000, above the required 100000. Shrinking the fixture
    // fails here instead of quietly testing a smaller search.
    ASSERT_GE(fx.features.size() * fx.rows.size(), 100000u);

    for (bool coupled : {false, true}) {
        const SplitCandidate sequential = fx.scanned_best(coupled);
        EXPECT_EQ(sequential.feature, 0u);
        for (unsigned threads : {1u, 2u, 8u}) {
            const std::string what = std::to_string(threads) + (coupled ? " threads, coupled" : " threads");
            const SplitCandidate found = TrainingPool(threads).run([&] { return fx.find(fx.search(7, coupled)); });
            expect_same_candidate(found, sequential, what);
            // Reversed, the last copy comes first and must win.
            std::reverse(fx.features.begin(), fx.features.end());
            const SplitCandidate reversed =
                TrainingPool(threads).run([&] { return fx.find(fx.search(7, coupled)); });
            // The order is restored because `sequential` was computed on the forward list and the
            // next thread count compares against it again.
            std::reverse(fx.features.begin(), fx.features.end());
            // Ties go by position in the feature list and not by the lowest index: reversed, the
            // tied features come as 7, 5, 2, 0.
            EXPECT_EQ(reversed.feature, 7u) << what;
        }
    }
}

TEST(VectorSplitSearch, FormChoiceAndEmptySearches) {
    SearchFixture fx(300, {{.bins = 8}, {.bins = 5, .categorical = true}}, 3, 41, 1.0);
    // Short probabilities: the coupled request falls back to the diagonal form.
    expect_same_candidate(fx.find(fx.search(7, true), false), fx.find(fx.search(7, false)), "short probabilities");
    // Without this check the fallback comparison above would also pass if coupled requests were
    // always answered by the diagonal form.
    EXPECT_NE(fx.find(fx.search(7, true)).gain, fx.find(fx.search(7, false)).gain) << "the coupled form runs";

    SearchFixture two(300, {{.bins = 8}}, 2, 43, 1.0);
    expect_same_candidate(two.find(two.search(7, true)), two.find(two.search(7, false)), "K = 2 is diagonal");

    fx.features.clear();
    const SplitCandidate none = fx.find(fx.search());
    // An empty search still reports feature 0 and missing left, so only the gain of minus infinity
    // tells it apart from a real split on feature 0.
    EXPECT_EQ(none.gain, -kInf);
    EXPECT_EQ(none.feature, 0u);
    EXPECT_TRUE(none.missing_goes_left);

    VectorScanBuffers buffers = vector_scan_buffers(1, 8, false);
    ClassArrays empty;
    // The feature list is still empty here, yet the call must fail where the three-class search
    // above returned normally, so zero classes are rejected even when there is nothing to scan.
    grow_test::expect_internal_failure(
        [&] { find_best_vector_split(fx.binned, empty.data(), fx.settings, fx.search(), buffers); }, "class",
        "K = 0");
}

// Rows 0 .. n - 1 of a node with `in_a` rows in the first audit half and the rest in the second.
std::vector<uint32_t> rows_with_halves(std::size_t in_a, std::size_t in_b, uint64_t node_seed, uint64_t depth) {
    std::vector<uint32_t> rows;
    std::size_t a = 0, b = 0;
    // Row ids ascend but can have gaps, since a row is skipped once its half is full. The loop has
    // no upper bound on r, so the caller's matrix must be large enough: 73 rows in one half need
    // roughly 146 ids, well within the 400 used below.
    for (uint32_t r = 0; a < in_a || b < in_b; ++r) {
        const bool second = in_second_audit_half(r, node_seed, depth);
        if (second && b < in_b) {
            rows.push_back(r);
            ++b;
        } else if (!second && a < in_a) {
            rows.push_back(r);
            ++a;
        }
    }
    return rows;
}

TEST(VectorSplitSearch, HalfSampleAuditThresholds) {
    struct Case {
        std::string what;
        std::size_t in_a;
        std::size_t in_b;
        double pessimism;
        bool audited;
    };
    // The cases sit on either side of each limit: 47 + 48 = 95 rows is one short of 96 in total,
    // while 23 + 73 = 96 meets the total and is held back only by its 23-row half. Pessimism 0
    // switches the audit off for a node that is otherwise large enough.
    const std::vector<Case> cases = {
        {"95 rows", 47, 48, 0.2, false}, {"96 rows", 48, 48, 0.2, true},   {"a 23-row half", 23, 73, 0.2, false},
        {"24-row halves", 24, 72, 0.2, true}, {"pessimism 0", 48, 48, 0.0, false},
    };
    for (const Case& c : cases) {
        SearchFixture fx(400, {{.bins = 10}, {.bins = 6, .categorical = true}}, 3, 51, 0.0);
        fx.binned.split_pessimism = c.pessimism;
        fx.set_rows(rows_with_halves(c.in_a, c.in_b, 7, 1));
        const SplitCandidate scanned = fx.scanned_best();
        const SplitCandidate found = fx.find(fx.search());
        // A scan that found nothing would make the comparisons below meaningless, so a positive
        // gain is required first.
        ASSERT_GT(scanned.gain, 0.0) << c.what;
        if (!c.audited) {
            expect_same_candidate(found, scanned, c.what);
            continue;
        }
        // The audit: fit on one half, score on the other, both ways.
        std::vector<uint32_t> half_a, half_b;
        for (uint32_t r : fx.rows) (in_second_audit_half(r, 7, 1) ? half_b : half_a).push_back(r);
        std::vector<double> ga(3), ha(3), gb(3), hb(3);
        sum_vector_stats(fx.a.data(), half_a, ga, ha);
        sum_vector_stats(fx.a.data(), half_b, gb, hb);
        const VectorRowSums sa{half_a, ga, ha};
        const VectorRowSums sb{half_b, gb, hb};
        // Each half takes both roles in turn, so the sum a + b covers every row of the node once,
        // on the same footing as the scanned gain.
        const double a = score_vector_split_out_of_sample(fx.binned, fx.a.data(), 1.0, 1.0, sa, sb, scanned);
        const double b = score_vector_split_out_of_sample(fx.binned, fx.a.data(), 1.0, 1.0, sb, sa, scanned);
        // With pessimism 0.2 the formula gives 1.4 * 0.2 + 0.1 = 0.38, so the cap of 0.28 applies.
        // A scanned gain of 10 with a + b = -5 then becomes 0.28 * -5 + 0.72 * 10 = 5.8.
        const double w = std::min(0.28, 1.4 * c.pessimism + 0.1);
        EXPECT_EQ(found.feature, scanned.feature) << c.what;
        // The minimum means the audit can lower a gain but not raise it, even when the split
        // scores better out of sample.
        EXPECT_DOUBLE_EQ(found.gain, std::min(scanned.gain, w * (a + b) + (1.0 - w) * scanned.gain)) << c.what;
        EXPECT_LT(found.gain, scanned.gain) << c.what << ": noise does not hold out of sample";
    }
}

TEST(VectorSplitSearch, AuditHalvesDependOnSeedDepthAndRowOnly) {
    std::size_t second = 0, seed_changes = 0, depth_changes = 0;
    for (uint64_t r = 0; r < 2000; ++r) {
        second += in_second_audit_half(r, 99, 3) ? 1 : 0;
        seed_changes += in_second_audit_half(r, 99, 3) != in_second_audit_half(r, 100, 3) ? 1 : 0;
        depth_changes += in_second_audit_half(r, 99, 3) != in_second_audit_half(r, 99, 4) ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(second), 1000.0, 120.0);
    // Unrelated assignments would disagree on about half of the 2000 rows, so 700 leaves wide room
    // for chance while still catching a seed or depth that is ignored.
    EXPECT_GT(seed_changes, 700u);
    EXPECT_GT(depth_changes, 700u);
    // The audited gain of a node does not depend on the order of its rows.
    SearchFixture fx(400, {{.bins = 10}}, 3, 61, 0.0);
    fx.binned.split_pessimism = 0.2;
    fx.settings.lambda_reg = 1.0;
    // 60 rows in each half clear both audit limits, so the audit really runs in this comparison.
    std::vector<uint32_t> rows = rows_with_halves(60, 60, 7, 1);
    fx.set_rows(rows);
    const SplitCandidate forward = fx.find(fx.search());
    std::reverse(rows.begin(), rows.end());
    fx.set_rows(rows);
    // A tolerance is used instead of equal bits because adding the same rows in reverse order can
    // round differently.
    EXPECT_NEAR(fx.find(fx.search()).gain, forward.gain, 1e-12);
}

TEST(VectorSplitSearch, OutOfSampleScoreAndLeftSums) {
    SearchFixture fx(200, {{.bins = 6, .missing_share = 0.2}}, 3, 71, 1.0);
    SplitCandidate c;
    c.feature = 0;
    c.split_bin = 2;
    c.missing_goes_left = false;
    std::vector<double> gl(3), hl(3);
    sum_left_vector_stats(c, fx.binned, fx.a.data(), fx.rows, gl, hl);
    // The left sums are checked against an independent route: each row is routed by
    // candidate_goes_left and then summed. Missing values go right here.
    const auto left = vector_test::side_sums(fx.a, fx.rows, [&](uint32_t r) { return candidate_goes_left(c, fx.binned, r); });
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(gl[k], left.g[k], 1e-12);
        EXPECT_NEAR(hl[k], left.h[k], 1e-12);
    }
    // Fitting and scoring on the same rows gives the in-sample reduction: sum over the sides of
    // G^2 / (2 (H + lambda)) style terms, positive for a real split.
    const VectorRowSums all{fx.rows, fx.g, fx.h};
    const double in_sample = score_vector_split_out_of_sample(fx.binned, fx.a.data(), 1.0, 1.0, all, all, c);
    EXPECT_GT(in_sample, 0.0);
    // No side of a 200-row node reaches a weight of 1e9. The answer is minus infinity and not 0,
    // so a blend with any positive weight on it is rejected too.
    EXPECT_EQ(score_vector_split_out_of_sample(fx.binned, fx.a.data(), 1.0, 1e9, all, all, c), -kInf)
        << "a fitted side lighter than min_child_weight";
}

// ---- extra trees ----------------------------------------------------------------------

struct ExtraFixture : SearchFixture {
    using SearchFixture::SearchFixture;

    // Settings are read at call time, so a test may change min_child_weight after construction.
    // The seed, depth and node together fix the random draws.
    SplitCandidate extra(uint64_t seed, uint64_t depth, uint64_t node) {
        VectorScanBuffers buffers = vector_scan_buffers(a.k, max_stride(), false);
        const VectorExtraTreesNode n{.rows = rows, .features = features, .grad_sums = g, .hess_sums = h,
                                     .seed = seed, .depth = depth, .node = node};
        return find_best_vector_split_extra_trees(binned, a.data(), settings.lambda_reg, settings.gamma,
                                                  settings.min_child_weight, 10.0, n, buffers);
    }
};

// The extra-trees gain of a threshold of numeric feature f (no pessimism), both directions.
double extra_reference(const ExtraFixture& fx, uint64_t f, uint16_t t, bool missing_left) {
    const auto code = [&](uint32_t r) { return fx.binned.bin_indices[f * fx.binned.n_rows + r]; };
    const auto node = vector_test::side_sums(fx.a, fx.rows, [](uint32_t) { return true; });
    // The missing code is tested before the threshold, so the side of a missing row depends on
    // missing_left alone and not on how its code compares with t.
    const auto left_of = [&](uint32_t r) { return code(r) == kMissingBin ? missing_left : code(r) <= t; };
    const auto left = vector_test::side_sums(fx.a, fx.rows, left_of);
    const auto right = vector_test::side_sums(fx.a, fx.rows, [&](uint32_t r) { return !left_of(r); });
    const auto missing = vector_test::side_sums(fx.a, fx.rows, [&](uint32_t r) { return code(r) == kMissingBin; });
    double score = 0.0;
    for (int k = 0; k < 3; ++k) {
        // The 1.0 is the fixture's lambda_reg. For one class with left sums G = 2, H = 3 and right
        // sums G = -2, H = 3, the term is 4/4 + 4/4 - 0/7 = 2, which the factor below halves to 1.
        // No min_child_weight check is made here.
        score += left.g[k] * left.g[k] / (left.h[k] + 1.0) + right.g[k] * right.g[k] / (right.h[k] + 1.0) -
                 node.g[k] * node.g[k] / (node.h[k] + 1.0);
    }
    return 0.5 * score - vector_test::reference_missing_cost(node, missing);
}

TEST(VectorExtraTrees, DrawsThreeHashedThresholdsCountingSkippedFeatures) {
    // Feature 0 has a single bin and so no threshold to offer, but it still takes position 0,
    // which leaves feature 1 hashing with position 1.
    ExtraFixture fx(300, {{.bins = 1}, {.bins = 12, .missing_share = 0.2}}, 3, 81, 1.0);
    const uint64_t seed = 5, depth = 2, node = 9;
    const SplitCandidate c = fx.extra(seed, depth, node);
    // Feature 1 sits at position 1: every bin is populated, so the valid thresholds are 0 .. 10.
    const uint64_t h = 1 + (seed + depth + node) * 0x517CC1B727220A95ULL;
    double best = -kInf;
    uint16_t best_bin = 0;
    bool best_left = true;
    for (uint64_t j = 0; j < 3; ++j) {
        // Unsigned arithmetic wraps modulo 2^64, which the hash relies on. The shift keeps the top
        // 31 bits and the remainder maps them to the 11 thresholds 0 to 10; two draws may
        // coincide.
        const uint64_t i = (((j * 0x9FB21C651E98DF25ULL + h) * 0x9E3779B97F4A7C15ULL) >> 33) % 11;
        for (bool left : {true, false}) {
            const double gain = extra_reference(fx, 1, static_cast<uint16_t>(i), left);
            // With the strict comparison and left tried first, a tie keeps missing left and the
            // earlier draw, so this loop order is part of what the test pins down.
            if (gain > best) best = gain, best_bin = static_cast<uint16_t>(i), best_left = left;
        }
    }
    EXPECT_EQ(c.feature, 1u);
    EXPECT_EQ(c.split_bin, best_bin);
    EXPECT_EQ(c.missing_goes_left, best_left);
    EXPECT_NEAR(c.gain, best, 1e-10);
    expect_same_candidate(fx.extra(seed, depth, node), c, "the same node draws the same");
    fx.features.clear();
    EXPECT_EQ(fx.extra(seed, depth, node).gain, -kInf);
}

TEST(VectorExtraTrees, CategoricalCutsSendMissingLeft) {
    ExtraFixture fx(300, {{.bins = 3, .categorical = true, .missing_share = 0.2}}, 3, 91, 2.0);
    // With no minimum weight, a cut is not refused for having a light side, so each node can be
    // expected to yield a categorical split.
    fx.settings.min_child_weight = 0.0;
    for (uint64_t node = 0; node < 6; ++node) {
        const SplitCandidate c = fx.extra(3, 1, node);
        ASSERT_TRUE(c.is_cat_split) << node;
        EXPECT_TRUE(c.missing_goes_left) << node;
        EXPECT_EQ(c.split_bin, 0);
        ASSERT_EQ(c.cat_left_mask.size(), 1u);
        const int left = __builtin_popcountll(c.cat_left_mask[0]);
        // A cut of three categories must leave something on both sides, so the mask holds one or
        // two set bits; 0 or 3 would mean an empty side.
        EXPECT_TRUE(left == 1 || left == 2) << node;
    }
    // Two categories: one trial, the first of the order left, whatever the node.
    ExtraFixture two(300, {{.bins = 2, .categorical = true}}, 3, 93, 2.0);
    two.settings.min_child_weight = 0.0;
    // The two calls differ in seed, depth and node, with sums of 4 and 29, so equal masks show
    // that the draw does not affect a feature with a single possible cut.
    EXPECT_EQ(two.extra(3, 1, 0).cat_left_mask, two.extra(8, 4, 17).cat_left_mask);
}

}  // namespace
}  // namespace ornavex
