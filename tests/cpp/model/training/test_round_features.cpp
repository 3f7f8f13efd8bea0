// The round features of the single-output loop: phase schedule, DART, GOSS, bagging weights,
// honest splits, ordered boosting, sibling-block correction and the periodic leaf refit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boosting_fixtures.h"
#include "helpers/pools.h"
#include "helpers/sort.h"
#include "model/internals/eval_loss.h"
#include "model/training/boosting_state.h"
#include "model/training/dart.h"
#include "model/training/goss_sampling.h"
#include "model/training/loo_track.h"
#include "model/training/ordered_boost.h"
#include "model/training/orthogonalisation.h"
#include "model/training/periodic_refit.h"
#include "model/training/phase_schedule.h"
#include "model/training/sibling_block.h"
#include "model/training/tree_preparation.h"
#include "tree/node_ops.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {
namespace {

using namespace boosting_test;

// The entry table pins the parser: items split at commas, a malformed item is dropped without
// losing its neighbours, and the survivors keep their order. A space before the colon spoils an
// item while one after it does not, and a depth one past the largest uint64 is dropped rather than
// wrapped.
TEST(PhaseSchedule, EntriesAndDepths) {
    struct Case {
        const char* text;
        std::vector<std::pair<double, uint64_t>> entries;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"0.5:2", {{0.5, 2}}},
        {"abc, 0.2:x, 0.4:-1, 0.6:+3", {{0.6, 3}}},
        {"0.5 :3", {}},
        {"0.5: 3", {{0.5, 3}}},
        {"\xc2\xa0 0.3:full\xe3\x80\x80", {{0.3, 6}}},  // no-break and ideographic spaces
        {"+0.25:1,-1e-1:2,INFINITY:4", {{0.25, 1}, {-0.1, 2}, {inf, 4}}},
        {"0x1:2, .5:+, 0.5:, :3, 1:2:3, 0.5:1.5", {}},
        {"1:18446744073709551615, 1:18446744073709551616, 1:++2", {{1.0, 18446744073709551615ull}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The 6 is the maximum depth, which "full" resolves to at parse time, so "0.3:full" comes
        // back as depth 6.
        const std::vector<PhaseEntry> got = parse_phase_schedule(c.text, 6);
        // This has to stop the test on a mismatch, because the loop below indexes c.entries with
        // positions from got.
        ASSERT_EQ(got.size(), c.entries.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].fraction, c.entries[i].first);
            EXPECT_EQ(got[i].depth, c.entries[i].second);
        }
    }
    // 0.5:2 over 4 rounds: depth 2 while q = 0.25, 0.5, then max_depth.
    const auto half = parse_phase_schedule("0.5:2", 6);
    std::vector<uint64_t> depths;
    // Round r of 4 is judged at q = (r + 1) / 4, and an entry applies while q is at most its
    // fraction. Rounds 0 and 1 give 0.25 and 0.5 and take depth 2; rounds 2 and 3 give 0.75 and 1
    // and fall back to the 6.
    for (std::size_t r = 0; r < 4; ++r) depths.push_back(phase_depth(half, r, 4, 6));
    EXPECT_EQ(depths, std::vector<uint64_t>({2, 2, 6, 6}));
    // nan never qualifies, inf always does.
    const auto odd = parse_phase_schedule("nan:1, inf:3", 6);
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_TRUE(std::isnan(odd[0].fraction));
    // A comparison with NaN is false, so the first entry is passed over without ending the search,
    // and the inf entry behind it supplies depth 3 in all five rounds.
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(phase_depth(odd, r, 5, 6), 3u);
}

// A small ensemble of the loop and its data, for the pieces that act on trees.
struct SmallFit {
    // Members are initialised in declaration order, so d must stay above b, which is binned from
    // it. The constructor body then trains m on both.
    Rows d = make_rows("regression", 300, 5);
    BinnedData b = bin_rows(d);
    OrnavexModel m = model_for("regression");
    SmallFit(std::size_t rounds) { fit(m, b, d, {.rounds = rounds}); }
};

TEST(Dart, RateOneRescalesEveryTreeAndRestoresTheMargins) {
    SmallFit s(3);
    s.m.dart_rate = 1.0;
    // Unequal weights make the test notice a restore that sets the weights to the common factor
    // instead of multiplying each by it.
    s.m.dart_tree_weights = {1.0, 0.5, 0.25};
    DartRecord record{.budget_bytes = kDartRecordBudget};
    // Trees are recorded in ensemble order, because the dropped positions and the record are
    // matched by tree index later on.
    for (const DecisionTree& t : s.m.trees) record_dart_tree(record, t, s.b);
    std::vector<double> margins(s.d.n, 0.0);
    add_tree_output(s.m.trees[0], s.b, margins, 0.3);
    // The margins need not equal the ensemble's output: dropping and restoring only add
    // differences, so the start is kept and the change from it is checked.
    const std::vector<double> start = margins;
    Rng rng(9);
    const DartDrop drop = drop_dart_trees(s.m, rng, record, s.b, margins);
    EXPECT_EQ(drop.dropped, std::vector<std::size_t>({0, 1, 2}));
    // The new tree stands for the whole dropped output whatever the weights: 1 / (m + lr), and
    // the dropped trees keep m / (m + lr) of theirs.
    const double lr = s.m.learning_rate;
    EXPECT_EQ(dart_new_tree_weight(drop, lr), 1.0 / (3.0 + lr));
    EXPECT_EQ(dart_new_tree_weight(DartDrop{}, lr), 1.0);
    EXPECT_EQ(dart_new_tree_weight(drop, std::nan("")), 0.25);  // no rate to learn with: 1 stands in
    restore_dart_trees(s.m, drop, record, s.b, margins, nullptr, {});
    const double c = 3.0 / (3.0 + lr);
    // With a learning rate of 0.3, c is 3 / 3.3 = 0.909, and the weights 1, 0.5 and 0.25 become
    // about 0.909, 0.455 and 0.227.
    EXPECT_EQ(s.m.dart_tree_weights, std::vector<double>({1.0 * c, 0.5 * c, 0.25 * c}));
    for (std::size_t i = 0; i < s.d.n; ++i) {
        double expected = start[i];
        for (std::size_t t = 0; t < 3; ++t) {
            const double o = leaf_output_binned(s.m.trees[t], s.b, i);
            // The drop takes out rate x old weight x output and the restore puts back rate x new
            // weight x output, which leaves the difference of the two weights. The old weights are
            // spelled out because the model already holds the rescaled ones; the 0.3 stands for
            // the learning rate.
            expected += 0.3 * (s.m.dart_tree_weights[t] - std::vector<double>{1.0, 0.5, 0.25}[t]) * o;
        }
        EXPECT_NEAR(margins[i], expected, 1e-12);
    }
}

TEST(Dart, RecomputedOutputsEqualTheRecordBitForBit) {
    SmallFit s(4);
    DartRecord kept{.budget_bytes = kDartRecordBudget};
    DartRecord none{.budget_bytes = 0, .keep_copies = true};
    for (const DecisionTree& t : s.m.trees) {
        record_dart_tree(kept, t, s.b);
        record_dart_tree(none, t, s.b);
    }
    // With no budget nothing is stored, so the outputs of this record can only come from walking
    // the trees again. Otherwise the comparison below would set two stored records against each
    // other.
    EXPECT_EQ(none.used_bytes, 0u);
    // A stored tree rewritten after it was finished is recomputed from its finished copy.
    const DecisionTree finished = s.m.trees[2];
    // The rewrite comes after both records were made. A recomputation that read the stored tree
    // instead of the kept copy would be off by a factor of 3 for tree 2.
    for (double& v : s.m.trees[2].values) v *= 3.0;
    for (std::size_t t = 0; t < s.m.trees.size(); ++t) {
        std::vector<double> from_record(s.d.n, 0.25), recomputed(s.d.n, 0.25);
        add_dart_tree(kept, t, t == 2 ? finished : s.m.trees[t], s.b, from_record, -0.3 * 0.7);
        add_dart_tree(none, t, s.m.trees[t], s.b, recomputed, -0.3 * 0.7);
        EXPECT_EQ(from_record, recomputed) << "tree " << t;
        for (std::size_t i = 0; i < s.d.n; ++i) {
            const double o = leaf_output_binned(t == 2 ? finished : s.m.trees[t], s.b, i);
            // Exact equality holds because the weight is multiplied out before it meets the leaf
            // value, here as in the calls above. Grouping the factors differently could change the
            // last bit.
            EXPECT_EQ(from_record[i], 0.25 - 0.3 * 0.7 * o);
        }
    }
}

// The fresh evaluation margins of a trained model: base score plus each tree at its weight.
std::vector<double> fresh_eval_margins(const OrnavexModel& m, const EvalSet& e) {
    // Summing from nothing gives a reference for margins that training updates in place.
    // dart_tree_weights is read at every tree's index, so it must hold an entry per tree even when
    // DART is off, as in the sibling-block test.
    std::vector<double> margins(e.n_rows, m.base_score);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        add_tree_output_bins(m.trees[t], e.bins, e.n_rows, margins, m.learning_rate * m.dart_tree_weights[t],
                             e.cll_bins);
    }
    return margins;
}

TEST(Dart, EvaluationMarginsFollowTheRescaledWeights) {
    const Rows d = make_rows("binary", 600, 12);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(d, b);
    OrnavexModel m = model_for("binary");
    m.dart_rate = 0.5;
    fit(m, b, d, {.rounds = 6, .eval = &e});
    ASSERT_EQ(m.val_losses.size(), 6u);
    // At least one tree must have been scaled down. Without a drop the margins would agree with
    // the fresh sum even if rescaling never reached the evaluation set.
    EXPECT_TRUE(std::any_of(m.dart_tree_weights.begin(), m.dart_tree_weights.end(), [](double w) { return w < 1.0; }));
    const double fresh = eval_loss(m, e.y, fresh_eval_margins(m, e), e.n_rows);
    EXPECT_NEAR(m.val_losses.back(), fresh, 1e-12);
}

TEST(Orthogonalisation, EachTreeTakesOutAtMostItsWeightedLeafMeans) {
    SmallFit s(3);
    std::vector<double> g0(s.d.n), h(s.d.n);
    Rng values(5);
    for (double& x : g0) x = values.next_f64() - 0.25;
    for (double& x : h) x = 0.1 + values.next_f64();
    // A bootstrap-like list: every third row twice, the others not at all.
    std::vector<uint32_t> drawn;
    for (uint32_t i = 0; i < s.d.n; i += 3) drawn.insert(drawn.end(), {i, i});
    // Each call starts from a fresh copy of g0, so results can be compared with one another, but
    // it leaves its strength and rate behind in s.m. The tree range is half open: {2, 3} is tree 2
    // alone. An empty fitted list means that all rows were used once.
    const auto adjusted = [&](std::pair<std::size_t, std::size_t> trees, double alpha, double rate,
                              const std::vector<uint32_t>& fitted) {
        std::vector<double> g = g0;
        OrthoWindow window;
        window.first = trees.first;
        window.last = trees.second;
        window.fitted_rows.assign(trees.second - trees.first, fitted);
        s.m.ortho_alpha = alpha;
        s.m.learning_rate = rate;
        orthogonalise_gradients(s.m, window, s.b, h, g);
        return g;
    };
    // Strength 1 leaves every leaf of the tree a zero gradient sum over the rows it was fitted on,
    // as often as drawn; above 1 it stays there rather than turning the gradient round.
    for (const std::vector<uint32_t>& fitted : {std::vector<uint32_t>{}, drawn}) {
        const std::vector<double> full = adjusted({2, 3}, 1.0, 0.0, fitted);
        EXPECT_EQ(adjusted({2, 3}, 2.0, 0.0, fitted), full);
        // The sums are indexed by node, so the slots of inner nodes stay 0 and pass the check
        // below without testing anything.
        std::vector<double> sum(s.m.trees[2].values.size(), 0.0);
        for (std::size_t i = 0; i < s.d.n; ++i) {
            const uint32_t leaf = leaf_index_binned(s.m.trees[2], s.b, i);
            if (fitted.empty()) sum[leaf] += full[i];
        }
        // Going through the list, not the rows, counts a row drawn twice two times. The leaf mean
        // was taken with the same multiplicity, and only then does the sum cancel.
        for (const uint32_t i : fitted) sum[leaf_index_binned(s.m.trees[2], s.b, i)] += full[i];
        for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-9);
    }
    // A step at rate 0.6 left 0.4 of the leaf means: that is the most taken out.
    EXPECT_EQ(adjusted({2, 3}, 1.0, 0.6, {}), adjusted({2, 3}, 0.4, 0.0, {}));
    // Over a window of three trees, 2 is 2 / 3 per tree and stays as it was.
    EXPECT_NE(adjusted({0, 3}, 2.0, 0.0, {}), adjusted({0, 3}, 3.0, 0.0, {}));
    // Strength is shared over the three trees and capped at 1 each: 3 / 3 is exactly 1, and 4 / 3
    // is cut back to it.
    EXPECT_EQ(adjusted({0, 3}, 3.0, 0.0, {}), adjusted({0, 3}, 4.0, 0.0, {}));
}

TEST(Goss, TopRowsThenWeightedOthers) {
    OrnavexModel m = model_for("regression");
    // Of 1000 rows the top rate keeps 200 and the other rate draws 100 from the remaining 800.
    // Each drawn row then stands for (1 - 0.2) / 0.1 = 8 rows, the factor checked below on both g
    // and h.
    m.goss_top_rate = 0.2;
    m.goss_other_rate = 0.1;
    m.goss_mode = "classic";
    std::vector<double> g(1000), h(1000, 1.0);
    Rng values(3);
    for (double& x : g) x = values.next_f64() - 0.5;
    // Sampling scales g and h in place, so the original gradients are kept to rank the rows and to
    // check the factor.
    const std::vector<double> g0 = g;
    Rng rng(4);
    const RowList rows = goss_sample(m, rng, 0, 1, g, h, weighted_rows(std::nullopt, g.size()));
    ASSERT_EQ(rows.size(), 300u);
    std::vector<double> magnitudes(1000);
    for (std::size_t i = 0; i < 1000; ++i) magnitudes[i] = std::abs(g0[i]);
    std::vector<double> sorted = magnitudes;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    for (std::size_t k = 0; k < 200; ++k) {
        // The top rows come first and in descending order of magnitude, which is why position k
        // can be compared with the k-th sorted value.
        EXPECT_EQ(magnitudes[rows[k]], sorted[k]);
        EXPECT_EQ(g[rows[k]], g0[rows[k]]);
    }
    for (std::size_t k = 200; k < 300; ++k) {
        EXPECT_LT(magnitudes[rows[k]], sorted[199] + 1e-300);
        EXPECT_EQ(g[rows[k]], g0[rows[k]] * 8.0);
        EXPECT_EQ(h[rows[k]], 8.0);
    }
    // Annealing over 11 rounds: 0.4, 0.3, 0.2; one round never anneals; the floor is 0.01.
    m.goss_anneal = 0.2;
    EXPECT_NEAR(goss_top_share(m, 0, 11), 0.4, 1e-15);
    EXPECT_NEAR(goss_top_share(m, 5, 11), 0.3, 1e-15);
    EXPECT_NEAR(goss_top_share(m, 10, 11), 0.2, 1e-15);
    // The extra share fades linearly with round / (rounds - 1). A single round would divide by
    // zero there, so it takes the plain top rate.
    EXPECT_EQ(goss_top_share(m, 0, 1), 0.2);
    m.goss_top_rate = 0.005;
    m.goss_anneal = 0.0;
    EXPECT_EQ(goss_top_share(m, 0, 1), 0.01);
}

TEST(Goss, RowsOutsideThePoolAreNeverDrawn) {
    OrnavexModel m = model_for("regression");
    m.goss_top_rate = 0.5;
    m.goss_other_rate = 0.5;
    m.goss_mode = "classic";
    // Rows 0 and 2 hold the largest gradients but weigh nothing.
    std::vector<double> g{5.0, 1.0, 4.0, 2.0, 3.0, 0.5}, h(6, 1.0);
    Rng rng(1);
    const RowList rows = goss_sample(m, rng, 0, 1, g, h, RowList{1, 3, 4, 5});
    ASSERT_EQ(rows.size(), 4u);
    // The rates apply to the pool of four, not to all six rows: 0.5 x 4 gives two top rows, 4 and
    // 3 with gradients 3 and 2. The other two are drawn at random, so the next check compares sets
    // and leaves their order open.
    EXPECT_EQ(RowList(rows.begin(), rows.begin() + 2), RowList({4, 3}));
    EXPECT_EQ(std::set<uint32_t>(rows.begin(), rows.end()), (std::set<uint32_t>{1, 3, 4, 5}));
}

TEST(Goss, NaNScoresGoLastAndTiesKeepRowOrder) {
    OrnavexModel m = model_for("regression");
    m.goss_top_rate = 0.5;
    m.goss_other_rate = 0.0;
    m.goss_mode = "Classic";  // not "classic": the Newton score g^2 / (h + lambda)
    std::vector<double> g{1.0, nan, 2.0, -2.0, 1.0, 0.5}, h(6, 1.0);
    Rng rng(1);
    // The scores are in the ratio 1, NaN, 4, 4, 1, 0.25, and three rows are kept. Rows 2 and 3 tie
    // and stay in row order; rows 0 and 4 tie for the last place, which goes to the lower row.
    EXPECT_EQ(goss_sample(m, rng, 0, 1, g, h, weighted_rows(std::nullopt, g.size())), RowList({2, 3, 0}));
    // Many ties, signed zeros and NaN against a stable sort of the scores.
    m.goss_mode = "classic";
    m.goss_top_rate = 0.99;
    std::vector<double> many(5000), ones(5000, 1.0);
    Rng values(6);
    for (double& x : many) {
        const uint32_t pick = values.gen_range_u32(0, 12);
        // The finite values are whole numbers from -2 to 2, so their magnitudes are only 0, 1 and
        // 2 and nearly every comparison is a tie. A selection that does not keep row order among
        // ties would fail here.
        x = pick == 0 ? nan : pick == 1 ? -0.0 : pick == 2 ? 0.0 : static_cast<double>(pick % 5) - 2.0;
    }
    std::vector<uint32_t> expected(5000);
    for (uint32_t i = 0; i < 5000; ++i) expected[i] = i;
    stable_sort_by_key(expected, [&](uint32_t i) { return std::abs(many[i]); }, SortOrder::Descending);
    // 0.99 x 5000 is 4950 top rows, and the other rate is still 0, so the sample must be exactly
    // this prefix of the stable order.
    expected.resize(4950);
    EXPECT_EQ(goss_sample(m, rng, 0, 1, many, ones, weighted_rows(std::nullopt, many.size())), expected);
}

// A fit's state for preparing trees directly.
struct Preparation {
    Rows d = make_rows("regression", 100, 8);
    BinnedData b = bin_rows(d);
    BoostingFit fit{.binned = b, .y = d.y, .n_rows = d.n, .rng = Rng(17)};
    Preparation() {
        fit.n_features = b.n_features;
        fit.sample_pool = weighted_rows(std::nullopt, d.n);
        fit.gradients.assign(d.n, 0.0);
        // Gradients run from -50 to 49 and are nonzero for the low rows used in the bagging test,
        // where a row at 0 would hide its weight.
        for (std::size_t i = 0; i < d.n; ++i) fit.gradients[i] = static_cast<double>(i) - 50.0;
        // Hessians of 1 turn into the bagging weight itself once a tree has been prepared, which
        // lets the tests read the weight back from them.
        fit.hessians.assign(d.n, 1.0);
        fit.margins.assign(d.n, 0.0);
    }
};

// Tree t of a round without a feature schedule.
TreeSample prepare(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, std::size_t t) {
    // The feature state is new for each call, so nothing about features carries over between
    // trees; rows, gradients and the random stream in fit do. value() throws if no sample comes
    // back, which fails the test.
    FeatureRoundState features;
    return prepare_tree(m, fit, v, features, t).value();
}

TEST(TreePreparation, HonestRowSplits) {
    {
        Preparation p;
        OrnavexModel m = model_for("regression");
        m.honest = true;
        m.honest_fraction = 0.05;  // raised to 0.1
        const TreeSample s = prepare(m, p.fit, RoundValues{.depth = 6, .lambda = 1.0}, 0);
        EXPECT_EQ(s.estimation.size(), 10u);
        EXPECT_EQ(s.rows.size(), 90u);
        EXPECT_TRUE(s.in_bag.empty());
    }
    {
        Preparation p;
        OrnavexModel m = model_for("regression");
        m.honest = true;
        // A fraction of 0 with subsampling on sets no sampled rows aside: the whole sample grows
        // the tree and the rows left out of it estimate the leaves. The two lists must therefore
        // partition the 100 rows.
        m.honest_fraction = 0.0;
        m.subsample_rate = 0.6;
        const TreeSample s = prepare(m, p.fit, RoundValues{.depth = 6, .lambda = 1.0}, 0);
        EXPECT_EQ(s.rows, s.sample);
        EXPECT_EQ(s.rows.size() + s.estimation.size(), 100u);
        EXPECT_TRUE(std::is_sorted(s.estimation.begin(), s.estimation.end()));
        EXPECT_TRUE(s.honest_out_of_bag);
        for (uint32_t row : s.estimation) EXPECT_FALSE(bit_set(s.in_bag, row));
        for (uint32_t row : s.rows) EXPECT_TRUE(bit_set(s.in_bag, row));
    }
}

TEST(TreePreparation, BaggingWeightsCompoundOverTheTreesOfARound) {
    Preparation p;
    OrnavexModel m = model_for("regression");
    m.bagging_temperature = 1.0;
    RoundValues v{.depth = 6, .lambda = 1.0, .n_trees = 2};
    // Rows 3 and 4 are in both subsets and get two weights, rows 1, 2, 5 and 6 get one, and rows 0
    // and 7 get none.
    v.subsets = {{1, 2, 3, 4}, {3, 4, 5, 6}};
    const std::vector<double> g0 = p.fit.gradients;
    prepare(m, p.fit, v, 0);
    const std::vector<double> g1 = p.fit.gradients;
    const std::vector<double> h1 = p.fit.hessians;
    prepare(m, p.fit, v, 1);
    const std::vector<double>& g2 = p.fit.gradients;
    for (uint32_t row : {1u, 2u, 3u, 4u}) {
        EXPECT_NE(g1[row], g0[row]);
        EXPECT_GE(h1[row], 0.001);
        EXPECT_EQ(g1[row], g0[row] * h1[row]);  // one weight on g and h alike
    }
    for (uint32_t row : {1u, 2u}) EXPECT_EQ(g2[row], g1[row]);
    for (uint32_t row : {3u, 4u, 5u, 6u}) {
        EXPECT_NE(g2[row], g1[row]);
        // The second weight is recovered as the ratio of the hessians after and before the second
        // tree. For rows 5 and 6 the earlier hessian is still 1, so the ratio is their only
        // weight.
        EXPECT_EQ(g2[row], g1[row] * (p.fit.hessians[row] / h1[row]));
    }
    EXPECT_EQ(g2[0], g0[0]);
    EXPECT_EQ(g2[7], g0[7]);
}

TEST(TreeFinishing, LeaveOneOutValuesCarryTheRoundShare) {
    const Rows d = make_rows("binary", 200, 3);
    const BinnedData b = bin_rows(d);
    OrnavexModel m = model_for("binary");
    BinnedData trained = bin_rows(d);
    fit(m, trained, d, {.rounds = 1});
    const DecisionTree& tree = m.trees[0];
    std::vector<double> g(d.n), h(d.n, 0.25);
    // With the hessian of 0.25 these are the logistic gradient and curvature at margin 0, where
    // the probability is 0.5 and p (1 - p) = 0.25.
    for (std::size_t i = 0; i < d.n; ++i) g[i] = 0.5 - d.y[i];
    std::vector<uint32_t> in_bag;
    for (uint32_t i = 0; i < d.n; i += 2) in_bag.push_back(i);
    std::vector<double> whole(d.n, 0.0), half(d.n, 0.0);
    move_leave_one_out_track(tree, b, whole, g, h, 0.3, {.lambda = 1.0, .factor = 1.0, .shrink = 0.0}, in_bag);
    move_leave_one_out_track(tree, b, half, g, h, 0.3, {.lambda = 1.0, .factor = 0.5, .shrink = 0.0}, in_bag);
    // The factor scales leave-one-out steps only. This holds for all even rows as long as each
    // shares its leaf with another in-bag row, since a row alone there takes the unscaled leaf
    // value, as the out-of-bag rows below do.
    for (uint32_t i : in_bag) EXPECT_NEAR(half[i], whole[i] * 0.5, 1e-15);
    for (uint32_t i = 1; i < d.n; i += 2) EXPECT_EQ(half[i], whole[i]);
}

TEST(SiblingBlock, Multipliers) {
    const double r = 0.15 + 1e-12;  // the ridge of a unit diagonal
    const auto solve = [](std::vector<double> g, std::vector<double> h, std::size_t k, double s) {
        return sibling_multipliers(std::move(g), std::move(h), k, s);
    };
    // Unit diagonal: x_j = (g_j + r) / (1 + r).
    const auto full = solve({1.5, 0.5}, {1, 0, 0, 1}, 2, 1.0);
    ASSERT_TRUE(full);
    // The ridge is added to both the diagonal and the right side, so it pulls towards 1 and not
    // towards 0. With r near 0.15 the two multipliers are 1.65 / 1.15 = 1.435 and 0.65 / 1.15 =
    // 0.565.
    EXPECT_NEAR((*full)[0], (1.5 + r) / (1 + r), 1e-15);
    EXPECT_NEAR((*full)[1], (0.5 + r) / (1 + r), 1e-15);
    const auto half = solve({1.5, 0.5}, {1, 0, 0, 1}, 2, 0.5);
    ASSERT_TRUE(half);
    // Strength blends between 1 and the solution: 1 + 0.5 x 0.435 = 1.217.
    EXPECT_NEAR((*half)[0], 1 + 0.5 * ((1.5 + r) / (1 + r) - 1), 1e-15);
    // Clamps: x below 0 gives 1 - s, above 2.5 gives 1 + 1.5 s; strengths above 1 act as 1.
    const auto clamped = solve({-5.0, 9.0}, {1, 0, 0, 1}, 2, 2.0);
    ASSERT_TRUE(clamped);
    // The solution near -4.2 is clamped to 0 and the one near 8 to 2.5. Strength 2 acts as 1, so
    // both bounds come through unblended and exact.
    EXPECT_EQ((*clamped)[0], 0.0);
    EXPECT_EQ((*clamped)[1], 2.5);
    // Identical trees: singular before the ridge, equal multipliers after it.
    const auto same = solve({0.8, 0.8}, {1, 1, 1, 1}, 2, 1.0);
    ASSERT_TRUE(same);
    EXPECT_NEAR((*same)[0], (*same)[1], 1e-14);
    // Nothing moves: no correction. A vanishing diagonal: none either.
    EXPECT_FALSE(solve({1.00001, 1.0}, {1, 0, 0, 1}, 2, 1.0));
    EXPECT_FALSE(solve({1.0, 1.0}, {0, 0, 0, 0}, 2, 1.0));
}

TEST(SiblingBlock, CorrectedRoundsKeepTheEvaluationMarginsFresh) {
    const Rows d = make_rows("binary", 500, 21);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(d, b);
    OrnavexModel m = model_for("binary");
    m.n_trees_per_round = 3;
    // Bagging weights make the three trees of a round differ, which gives the correction something
    // to balance.
    m.bagging_temperature = 1.0;
    m.sibling_block_correction = 1.0;
    fit(m, b, d, {.rounds = 4, .eval = &e});
    ASSERT_EQ(m.trees.size(), 12u);
    OrnavexModel plain = model_for("binary");
    plain.n_trees_per_round = 3;
    plain.bagging_temperature = 1.0;
    BinnedData b2 = bin_rows(d);
    fit(plain, b2, d, {.rounds = 4, .eval = &e});
    // The two models differ only in the correction, so different values in the first tree show
    // that it acted. Without that, the margin check below would not test it.
    EXPECT_NE(plain.trees[0].values, m.trees[0].values);
    EXPECT_NEAR(m.val_losses.back(), eval_loss(m, e.y, fresh_eval_margins(m, e), e.n_rows), 1e-12);
}

TEST(PeriodicRefit, RunsEveryKRoundsAndKeepsTheMarginsConsistent) {
    OrnavexModel m = model_for("regression");
    m.refine_every = 3;
    std::vector<std::size_t> due;
    for (std::size_t r = 0; r < 10; ++r) {
        if (periodic_refit_due(m, r)) due.push_back(r + 1);
    }
    // Round r is due when r + 1 is a multiple of 3, so the refit follows rounds 3, 6 and 9 and not
    // the very first one. A period of 0 turns it off.
    EXPECT_EQ(due, std::vector<std::size_t>({3, 6, 9}));
    m.refine_every = 0;
    EXPECT_FALSE(periodic_refit_due(m, 0));

    SmallFit s(4);
    std::vector<double> margins(s.d.n, s.m.base_score);
    // The margins must match the ensemble before the refit, since the refit updates them in place
    // and the last check compares them with a fresh sum.
    for (const DecisionTree& t : s.m.trees) add_tree_output(t, s.b, margins, s.m.learning_rate);
    std::vector<double> g(s.d.n), h(s.d.n);
    std::vector<uint32_t> rows(s.d.n);
    for (uint32_t i = 0; i < s.d.n; ++i) rows[i] = i;
    const std::vector<double> before = s.m.trees[0].values;
    s.m.refine_alpha = 0.0;  // values blended all the way back, sums from the refit
    refit_ensemble_leaves(s.m, s.b, s.d.y, std::nullopt, 0.0, rows, margins, g, h);
    EXPECT_EQ(s.m.trees[0].values, before);
    s.m.refine_alpha = 1.0;
    refit_ensemble_leaves(s.m, s.b, s.d.y, std::nullopt, 0.0, rows, margins, g, h);
    EXPECT_NE(s.m.trees[0].values, before);
    std::vector<double> fresh(s.d.n, s.m.base_score);
    for (const DecisionTree& t : s.m.trees) add_tree_output(t, s.b, fresh, s.m.learning_rate);
    for (std::size_t i = 0; i < s.d.n; ++i) EXPECT_NEAR(margins[i], fresh[i], 1e-12);
}

TEST(OrderedBoost, BlendStartsFromEachRowsOwnMargin) {
    OrnavexModel m = model_for("regression");
    m.ordered_boost = true;
    m.subsample_rate = 0.5;
    m.trees.resize(4);
    const std::vector<double> start{0.0, 1.0, -2.0, 3.0};  // an init_score offset per row
    auto ob = new_ordered_boost(m, start, weighted_rows(std::nullopt, start.size()));
    ASSERT_TRUE(ob);
    ob->counts = {0, 1, 2, 3};
    ob->sums = {0.0, 0.2, 0.4, -0.3};
    ob->squares = {0.0, 0.04, 0.1, 0.05};
    const std::vector<double> margins{0.5, 1.5, -1.0, 2.0};
    const auto blended = blend_margins(*ob, m, margins, 3, 4);
    const double omega = (1.0 - std::cos(M_PI * 3.0 / 4.0)) / 2.0;
    // tau from |T/c S - base| over c >= 2: {0.8, 0.4}; the element at 1 is 0.8.
    const double tau = (0.8 * 0.5) * (0.8 * 0.5);
    // Row 0 has not been out of bag yet, so there is no estimate to blend in and its margin comes
    // back unchanged; c = 0 would also divide by zero below, hence the loop from 1.
    EXPECT_EQ(blended[0], 0.5);
    for (std::size_t i = 1; i < 4; ++i) {
        const double c = ob->counts[i];
        // The out-of-bag sum covers c of the 4 trees and is scaled up to all of them, on top of
        // the row's own offset. Row 2 gives -2 + 4 / 2 x 0.4 = -1.2.
        const double p = start[i] + 4.0 / c * ob->sums[i];
        const double spread = std::max(ob->squares[i] / c - (ob->sums[i] / c) * (ob->sums[i] / c), 0.0);
        // Trust grows with the count and falls with the spread. For row 2, omega is 0.854, the
        // spread 0.01 and tau 0.16, so beta = 0.854 / (2.649 x 1.0625) = 0.303 and the blend is
        // about -1.061.
        const double beta = omega / ((1.0 + std::exp(-(c - 3.0) / 2.0)) * (1.0 + spread / tau));
        EXPECT_NEAR(blended[i], (1.0 - beta) * margins[i] + beta * p, 1e-15) << i;
    }
    m.subsample_rate = 1.0;
    // Without subsampling no row is ever out of bag, so there is no state to build.
    EXPECT_FALSE(new_ordered_boost(m, start, weighted_rows(std::nullopt, start.size())));
}

TEST(OrderedBoost, RowsOutsideThePoolAreNeverOutOfBag) {
    OrnavexModel m = model_for("regression");
    m.ordered_boost = true;
    m.subsample_rate = 0.5;
    NodeArrays nodes = node_arrays_with_capacity(1);
    push_leaf_node(nodes);
    DecisionTree stump = tree_from_node_arrays(std::move(nodes));
    stump.values = {0.5};
    BinnedData binned;
    binned.n_rows = 4;
    auto ob = new_ordered_boost(m, std::vector<double>(4, 0.0), RowList{0, 2, 3});
    ASSERT_TRUE(ob);
    accumulate_out_of_bag(*ob, stump, binned, 1.0, row_bitset(RowList{0}, 4));
    // Row 0 is in the bag and row 1 is outside the pool, so neither counts. Only rows 2 and 3 take
    // the stump's 0.5.
    EXPECT_EQ(ob->counts, (std::vector<uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(ob->sums, (std::vector<double>{0.0, 0.0, 0.5, 0.5}));
}

TEST(OrderedBoost, MonitorLowersTheStepAfterThreeStalls) {
    OrnavexModel m = model_for("regression");
    m.ordered_boost = true;
    m.subsample_rate = 0.5;
    m.trees.resize(5);
    // Monitoring needs at least 100 pool rows; with 99 the state exists but is not monitored.
    EXPECT_FALSE(new_ordered_boost(m, std::vector<double>(99, 0.0), weighted_rows(std::nullopt, 99))->monitored);
    auto ob = new_ordered_boost(m, std::vector<double>(100, 0.0), weighted_rows(std::nullopt, 100));
    ASSERT_TRUE(ob && ob->monitored);
    ob->counts.assign(100, 2);
    // Each row predicts 5 / 2 x 0.1 = 0.25 against a target of 1. Nothing changes between the
    // calls, so every call after the first counts as a stall and the third stall lowers the step.
    ob->sums.assign(100, 0.1);
    const std::vector<double> y(100, 1.0);
    monitor_out_of_bag(*ob, m, y);  // sets the best loss
    EXPECT_EQ(ordered_step(ob), 1.0);
    monitor_out_of_bag(*ob, m, y);
    monitor_out_of_bag(*ob, m, y);
    EXPECT_EQ(ordered_step(ob), 1.0);
    monitor_out_of_bag(*ob, m, y);
    EXPECT_EQ(ordered_step(ob), 0.7);
    // "poisson" scores the deviance of exp(p), not the squared error of the log rate.
    OrnavexModel poisson = m;
    poisson.task = "poisson";
    auto pb = new_ordered_boost(poisson, std::vector<double>(100, 0.0), weighted_rows(std::nullopt, 100));
    pb->counts.assign(100, 2);
    pb->sums.assign(100, 0.1);
    monitor_out_of_bag(*pb, poisson, y);
    EXPECT_NEAR(pb->best, 2.0 * poisson_half_deviance(1.0, 5.0 / 2.0 * 0.1), 1e-15);
}

// Every setting of the round features trains and predicts the same model at 1 and 8 threads
// (5000 rows, so the row work runs in parallel chunks).
TEST(RoundFeatures, EverySettingTrainsTheSameAtOneAndEightThreads) {
    const Rows regression = make_rows("regression", 5000, 51);
    const Rows binary = make_rows("binary", 5000, 52);
    struct Case {
        const char* what;
        const Rows* rows;
        std::function<void(OrnavexModel&)> set;
    };
    const std::vector<Case> cases = {
        {"phase_schedule", &regression, [](OrnavexModel& m) { m.phase_schedule = "0.5:2,1:full"; }},
        {"bagging_temperature", &binary,
         [](OrnavexModel& m) {
             m.bagging_temperature = 1.0;
             m.n_trees_per_round = 2;
         }},
        {"ortho_alpha", &regression, [](OrnavexModel& m) { m.ortho_alpha = 0.5; }},
        {"dart_rate", &binary, [](OrnavexModel& m) { m.dart_rate = 0.3; }},
        {"GOSS", &regression,
         [](OrnavexModel& m) {
             m.goss_top_rate = 0.2;
             m.goss_other_rate = 0.1;
         }},
        {"honest", &regression, [](OrnavexModel& m) { m.honest = true; }},
        {"honest out of bag", &binary,
         [](OrnavexModel& m) {
             m.honest = true;
             m.honest_fraction = 0.0;
             m.subsample_rate = 0.7;
             m.honest_arbitration = true;
         }},
        {"ordered_boost", &regression,
         [](OrnavexModel& m) {
             // Ordered boosting needs a subsample rate below 1; at 1 its state would not be
             // created and the case would test plain boosting.
             m.ordered_boost = true;
             m.subsample_rate = 0.7;
         }},
        {"refine_every", &regression, [](OrnavexModel& m) { m.refine_every = 3; }},
        {"sibling_block_correction", &binary,
         [](OrnavexModel& m) {
             m.bagging_temperature = 0.5;
             m.n_trees_per_round = 2;
             m.sibling_block_correction = 0.5;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The task is read off which data set the case points to, so a case must use the address
        // of one of the two sets above.
        const std::string task = c.rows == &binary ? "binary" : "regression";
        auto run = [&](unsigned threads) { return scored_fit_on(threads, task, *c.rows, c.set, 8); };
        const OrnavexModel one = run(1);
        const OrnavexModel eight = run(8);
        ASSERT_FALSE(one.trees.empty());
        expect_same_fit(one, eight);
        // Equal models could both have failed to learn, so the loss must also fall over the
        // rounds.
        EXPECT_LT(one.val_losses.back(), one.val_losses.front());
    }
}

}  // namespace
}  // namespace ornavex
