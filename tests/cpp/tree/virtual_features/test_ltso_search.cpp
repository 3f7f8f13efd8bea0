/*
 * Checks the LTSO feature search from its smallest pieces up to the whole run. Switch parsing is
 * tested through an injected lookup, so the process environment is not touched. The shared numeric
 * steps then run on tiny inputs whose results can be worked out by hand. Candidate building and
 * the search itself use synthetic columns from numeric_data, where the target follows the sign of
 * column 0. The search calls run inside a TrainingPool, and the last test repeats one under a
 * second pool to compare results.
 */
#include "tree/virtual_features/ltso_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "tree/virtual_features/ltso_candidates.h"
#include "tree/virtual_features/ltso_switches.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- switches ----

LtsoSwitches switches_with(const std::map<std::string, std::string>& env) {
    // An absent name gives nullptr while a present but empty value gives "", and the cases below
    // rely on that difference. The returned pointers point into env, which for the brace-built
    // maps lives only until the end of the calling expression.
    return ltso_switches_from([&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// With no variable set, the defaults appear. Later cases read 3 and 2.5 as the sign that a text
// was rejected, so changing a default here also changes what those cases expect.
TEST(LtsoSwitches, ValueRules) {
    const LtsoSwitches unset = switches_with({});
    EXPECT_FALSE(unset.allow_no_eval);
    EXPECT_FALSE(unset.walsh_only);
    EXPECT_TRUE(unset.walsh);
    EXPECT_EQ(unset.walsh_pair_beam, 32u);
    EXPECT_EQ(unset.walsh_triple_beam, 16u);
    EXPECT_EQ(unset.walsh_null_mult, 2.5);
    EXPECT_EQ(unset.numeric_max_accept, 3u);
    EXPECT_EQ(unset.mixed_max_accept, 1u);

    struct Case {
        std::string value;
        uint64_t numeric;
    };
    // A leading plus is accepted, but spaces, a minus sign, a bare plus, hex and empty text are
    // rejected and give the default 3. The largest 64-bit value, 18446744073709551615, still
    // parses; one more overflows and also falls back to 3 instead of saturating. A plain "0" is a
    // real value and stays 0.
    for (const Case& c : std::vector<Case>{{"+2", 2}, {"2 ", 3}, {" 2", 3}, {"-1", 3}, {"two", 3}, {"", 3},
                                           {"+", 3}, {"0x10", 3}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
                                           {"18446744073709551616", 3}, {"\xff", 3}}) {
        EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT", c.value}}).numeric_max_accept, c.numeric)
            << "'" << c.value << "'";
    }
    // These switches are turned off by particular words, in upper or lower case. Other text, such
    // as "no" or even an empty value, counts as on, so setting the variable to nothing is not the
    // same as leaving it unset.
    EXPECT_FALSE(switches_with({{"ORNAVEX_LTSO_WALSH_ONLY", "OFF"}}).walsh_only);
    EXPECT_FALSE(switches_with({{"ORNAVEX_LTSO_WALSH_ONLY", "False"}}).walsh_only);
    EXPECT_FALSE(switches_with({{"ORNAVEX_LTSO_WALSH_ONLY", "0"}}).walsh_only);
    EXPECT_TRUE(switches_with({{"ORNAVEX_LTSO_WALSH_ONLY", "no"}}).walsh_only);
    EXPECT_TRUE(switches_with({{"ORNAVEX_LTSO_WALSH_ONLY", ""}}).walsh_only);
    EXPECT_FALSE(switches_with({{"ORNAVEX_LTSO_WALSH", "off"}}).walsh);
    // The opt-in switches work the other way round: "1" turns debug on, but a trailing space is
    // enough to leave it off, and "true" does not enable allow_no_eval.
    EXPECT_TRUE(switches_with({{"ORNAVEX_LTSO_DEBUG", "1"}}).debug);
    EXPECT_FALSE(switches_with({{"ORNAVEX_LTSO_DEBUG", "1 "}}).debug);
    EXPECT_FALSE(switches_with({{"ORNAVEX_LTSO_ALLOW_NO_EVAL", "true"}}).allow_no_eval);
    // Zero is raised to 1 for the pair beam and for the accept limit, but kept for the triple
    // beam, where it is the way to ask for no triples.
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_PAIR_BEAM", "0"}}).walsh_pair_beam, 1u);
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_TRIPLE_BEAM", "0"}}).walsh_triple_beam, 0u);
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_MAX_ACCEPT", "0"}}).walsh_max_accept, 1u);
    // A number below 1 is lifted to 1.0, and "nan" parses as a number and ends at the same floor.
    // Text that is not wholly a number, with a trailing letter or a leading space, never reaches
    // the floor and gives the default 2.5.
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_NULL_MULT", "0.5"}}).walsh_null_mult, 1.0);
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_NULL_MULT", "4e0"}}).walsh_null_mult, 4.0);
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_NULL_MULT", "nan"}}).walsh_null_mult, 1.0);
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_NULL_MULT", "3.0x"}}).walsh_null_mult, 2.5);
    EXPECT_EQ(switches_with({{"ORNAVEX_LTSO_WALSH_NULL_MULT", " 3"}}).walsh_null_mult, 2.5);
}

// ---- shared steps ----

TEST(LtsoSteps, CorrelationWinsorisingAndKnots) {
    // The row with the NaN is left out, so the pairs (1,2), (2,4), (3,6) remain and correlate
    // exactly.
    EXPECT_NEAR(column_correlation(std::vector<double>{1, 2, 3, kNaN}, std::vector<double>{2, 4, 6, 0}), 1.0, 1e-12);
    // The vectors differ in length: only the three shared rows count, and the trailing 9 is
    // ignored.
    EXPECT_NEAR(column_correlation(std::vector<double>{1, 2, 3}, std::vector<double>{3, 2, 1, 9}), -1.0, 1e-12);
    // A constant column has no variance and a single row has no spread, so both give 0 where a
    // plain division would give NaN.
    EXPECT_EQ(column_correlation(std::vector<double>{1, 1, 1}, std::vector<double>{1, 2, 3}), 0.0);
    EXPECT_EQ(column_correlation(std::vector<double>{1}, std::vector<double>{1}), 0.0);

    // Missing values become 0 in the winsorised column, so later steps see finite numbers.
    EXPECT_EQ(winsorize_column(std::vector<double>{kNaN, 5.0}), (std::vector<double>{0.0, 5.0}));
    std::vector<double> wide;
    // The finite values are 0 to 2000, so each equals its own sorted position and the clip bounds
    // can be read off directly. The NaN appended afterwards must not count towards the quantile
    // positions: 0 is raised to 2 and 2000 is lowered to 1998.
    for (int i = 0; i < 2001; ++i) wide.push_back(i);
    wide.push_back(kNaN);
    const std::vector<double> clipped = winsorize_column(wide);
    EXPECT_EQ(clipped[0], 2.0);        // floor(0.001 * 2000)
    EXPECT_EQ(clipped[2000], 1998.0);  // floor(0.999 * 2000)
    EXPECT_EQ(clipped[1000], 1000.0);
    EXPECT_EQ(clipped[2001], 0.0);

    std::vector<double> x, t;
    // The target flips between 15 and 16. With 31 rows no knot is returned; the 32nd row meets the
    // minimum, and the knot is the midpoint (15 + 16) / 2 = 15.5.
    for (int i = 0; i < 31; ++i) x.push_back(i), t.push_back(i < 16 ? -1.0 : 1.0);
    EXPECT_FALSE(find_hinge_knot(x, t).has_value());
    x.push_back(31), t.push_back(1.0);
    ASSERT_TRUE(find_hinge_knot(x, t).has_value());
    EXPECT_EQ(*find_hinge_knot(x, t), 15.5);
    // An all-zero target offers no split with any gain, so there is no knot even though there are
    // enough rows.
    EXPECT_FALSE(find_hinge_knot(x, std::vector<double>(32, 0.0)).has_value());
}

TEST(LtsoSteps, StumpScoresOnEvaluationRows) {
    std::vector<double> x, t;
    for (int i = 0; i < 40; ++i) x.push_back(i), t.push_back(i < 20 ? -1.0 : 1.0);
    const std::optional<Stump> stump = fit_stump(x, t);
    ASSERT_TRUE(stump.has_value());
    EXPECT_EQ(stump->threshold, 19.5);
    // The fitted stump predicts -1 up to 19.5 and +1 above. On the three evaluation rows it
    // predicts -1, 1 and 0 against targets -1, 1 and 1. Squared error falls from 3, for predicting
    // 0 throughout, to 1, which gives a gain of 2/3. On the training rows it falls from 40 to 0, a
    // gain of 1.
    const std::optional<StumpScore> s =
        score_stump(*stump, std::vector<double>{0, 39, kNaN}, std::vector<double>{-1.0, 1.0, 1.0});
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->train_gain, 1.0);
    EXPECT_DOUBLE_EQ(s->eval_gain, 2.0 / 3.0);  // the non-finite row predicts 0
    // A single evaluation row is too few to score, so the result is empty rather than a gain of 0.
    EXPECT_FALSE(score_stump(*stump, std::vector<double>{0}, std::vector<double>{1.0}).has_value());
    // The first 15 rows all have target -1, and no stump comes back.
    EXPECT_FALSE(fit_stump(std::vector<double>(x.begin(), x.begin() + 15), t).has_value());
}

TEST(LtsoSteps, HonestCheck) {
    const LtsoConfig config;
    const std::optional<StumpScore> good = StumpScore{0.5, 0.01};
    struct Case {
        double r_t, r_e;
        std::optional<StumpScore> stump;
        bool passes;
    };
    for (const Case& c : std::vector<Case>{{0.5, 0.08, good, true},
                                           {0.5, 0.07, good, false},  // 0.075 needed
                                           {0.5, -0.4, good, false},
                                           {-0.5, -0.4, good, true},
                                           {0.0, 0.4, good, false},
                                           {0.02, 0.009, good, false},  // below the 0.01 floor
                                           {0.5, 0.4, std::nullopt, false},
                                           {0.5, 0.4, StumpScore{0.5, 0.0009}, false},
                                           {0.5, 0.4, StumpScore{0.5, 0.001}, true}}) {
        EXPECT_EQ(passes_honest_check(c.r_t, c.r_e, c.stump, config), c.passes) << c.r_t << " " << c.r_e;
    }
}

TEST(LtsoSteps, PermutationThreshold) {
    EXPECT_EQ(permutation_threshold({0.3}, 0.05), 0.3);
    // The quantile position is rounded down, so with two values the 0.05 level picks the lower
    // one.
    EXPECT_EQ(permutation_threshold({0.3, 0.1}, 0.05), 0.1);
    std::vector<double> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(0.01 * i);
    // With the NaN moved to the end, 19 finite values fill sorted positions 0 to 18, so twenty[19]
    // = 0.19 sits at position 18. Without the NaN that position would hold 0.18.
    twenty[4] = kNaN;  // sorts last
    EXPECT_EQ(permutation_threshold(twenty, 0.05), twenty[19]);
    EXPECT_EQ(permutation_threshold({0.3, 0.1}, 1.0), 0.1);
}

TEST(LtsoSteps, HoldoutRowsForSeedZero) {
    // One fifth of the rows is held out: 200 of 1000, and 32 of 160. The literal row numbers pin
    // the draw for seed 0, so a change to the generator or to the order of its calls shows up
    // here.
    const HoldoutSplit big = search_holdout_split(1000, 0);
    EXPECT_EQ(big.holdout.size(), 200u);
    EXPECT_EQ(big.search.size(), 800u);
    EXPECT_EQ(std::vector<uint64_t>(big.holdout.begin(), big.holdout.begin() + 8),
              (std::vector<uint64_t>{0, 5, 12, 22, 27, 29, 37, 39}));
    const HoldoutSplit small = search_holdout_split(160, 0);
    EXPECT_EQ(small.holdout.size(), 32u);
    EXPECT_EQ(small.search.size(), 128u);
}

// ---- candidates ----

struct Data {
    // Indexed by feature first and row second, with one target value per row.
    std::vector<std::vector<double>> columns;
    std::vector<double> target;
    LtsoRows rows() const { return {columns, target}; }
};

// n rows of `width` numeric columns of distinct spreads; the target is a step in column 0.
Data numeric_data(int n, int width) {
    Data d;
    d.columns.assign(width, {});
    for (int r = 0; r < n; ++r) {
        // The factor width - c gives amplitudes 3, 2, 1 for three columns, which makes column 0
        // the widest. Values depend on the row number and not on n, so a longer table of the same
        // width begins with the same rows as a shorter one.
        for (int c = 0; c < width; ++c) d.columns[c].push_back(std::sin(r * (c + 1) * 0.7) * (width - c));
        d.target.push_back(d.columns[0].back() > 0 ? 1.0 : -1.0);
    }
    return d;
}

template <class Kind>
std::size_t count_kind(const std::vector<VirtualFeatureDef>& defs) {
    std::size_t n = 0;
    for (const VirtualFeatureDef& d : defs) n += std::holds_alternative<Kind>(d) ? 1 : 0;
    return n;
}

TEST(LtsoCandidates, OrderAndKinds) {
    const Data d = numeric_data(200, 3);
    const std::vector<uint64_t> numeric = {0, 1, 2};
    const std::vector<VirtualFeatureDef> defs = build_ltso_candidates(d.rows(), numeric, {}, LtsoConfig{}, {});
    ASSERT_GE(defs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<vf::HingePos>(defs[0]));
    EXPECT_EQ(std::get<vf::HingePos>(defs[0]).i, 0u);  // the widest column leads
    EXPECT_TRUE(std::holds_alternative<vf::HingeNeg>(defs[1]));
    // Three numeric features form three unordered pairs, and each pair yields one ratio and one
    // difference.
    EXPECT_EQ(count_kind<vf::Ratio>(defs), 3u);
    EXPECT_EQ(count_kind<vf::Diff>(defs), 3u);
    EXPECT_GT(count_kind<vf::Walsh2>(defs), 0u);

    LtsoSwitches no_triples;
    no_triples.walsh_triple_beam = 0;
    EXPECT_EQ(count_kind<vf::Walsh3>(build_ltso_candidates(d.rows(), numeric, {}, LtsoConfig{}, no_triples)), 0u);

    LtsoSwitches walsh_only;
    walsh_only.walsh_only = true;
    const std::vector<VirtualFeatureDef> only = build_ltso_candidates(d.rows(), numeric, {}, LtsoConfig{}, walsh_only);
    EXPECT_FALSE(only.empty());
    // The two Walsh counts add up to the whole list, so no other kind can be in it.
    EXPECT_EQ(count_kind<vf::Walsh2>(only) + count_kind<vf::Walsh3>(only), only.size());

    // One numeric feature: only its hinges.
    const std::vector<uint64_t> first = {0};
    const std::vector<VirtualFeatureDef> single = build_ltso_candidates(d.rows(), first, {}, LtsoConfig{}, {});
    EXPECT_EQ(single.size(), 2u);
}

TEST(LtsoCandidates, CategoricalTablesUpTo128Levels) {
    // The limit is inclusive. Taking r % levels over 400 rows makes every level occur, so the
    // column really has 128 or 129 distinct values; the 129th removes the mean table instead of
    // shortening it.
    for (int levels : {128, 129}) {
        Data d;
        d.columns.assign(2, {});
        for (int r = 0; r < 400; ++r) {
            d.columns[0].push_back(r % 7);
            d.columns[1].push_back(r % levels);
            d.target.push_back(r % 2);
        }
        const std::vector<uint64_t> numeric = {0};
        const std::vector<uint64_t> categorical = {1};
        const std::vector<VirtualFeatureDef> defs =
            build_ltso_candidates(d.rows(), numeric, categorical, LtsoConfig{}, {});
        EXPECT_EQ(count_kind<vf::CatMeanBy>(defs), levels == 128 ? 1u : 0u) << levels;
        if (levels == 128) {
            // The three tables of the one numeric and categorical pair close the list in the order
            // mean, deviation, standard deviation, hence the offset of 3 from the end. num_i and
            // cat_j are column numbers, not positions in the two id lists.
            const auto& mean = std::get<vf::CatMeanBy>(defs[defs.size() - 3]);
            EXPECT_EQ(mean.levels.size(), 128u);
            EXPECT_EQ(mean.num_i, 0u);
            EXPECT_EQ(mean.cat_j, 1u);
            EXPECT_TRUE(std::holds_alternative<vf::CatDevBy>(defs[defs.size() - 2]));
            EXPECT_TRUE(std::holds_alternative<vf::CatStdBy>(defs.back()));
        }
    }
}

// ---- search ----

TEST(LtsoSearch, RefusesWithoutEvaluationRowsUnlessAllowed) {
    TrainingPool pool(2);
    pool.run([] {
        const Data d = numeric_data(300, 3);
        const std::vector<uint64_t> numeric = {0, 1, 2};
        EXPECT_TRUE(ltso_search(d.rows(), numeric, {}, LtsoConfig{}, std::nullopt, {}).empty());
        LtsoSwitches allow;
        allow.allow_no_eval = true;
        const std::vector<LtsoAccepted> accepted =
            ltso_search(d.rows(), numeric, {}, LtsoConfig{}, std::nullopt, allow);
        EXPECT_FALSE(accepted.empty());
        LtsoConfig none;
        // A limit of 0 accepts nothing, even with the missing evaluation rows allowed.
        none.max_accept = 0;
        EXPECT_TRUE(ltso_search(d.rows(), numeric, {}, none, std::nullopt, allow).empty());
    });
}

TEST(LtsoSearch, HonestSearchFindsTheStepAndDropsRedundantCopies) {
    TrainingPool pool(2);
    pool.run([] {
        const Data train = numeric_data(400, 3);
        // Holds the 400 training rows again plus 37 further ones, so the step in column 0 shows on
        // both sides and candidates can pass the honest check.
        Data eval = numeric_data(437, 3);
        const std::vector<uint64_t> numeric = {0, 1, 2};
        const std::optional<LtsoRows> eval_rows = eval.rows();
        const std::vector<LtsoAccepted> accepted =
            ltso_search(train.rows(), numeric, {}, LtsoConfig{}, eval_rows, {});
        ASSERT_FALSE(accepted.empty());
        EXPECT_LE(accepted.size(), 3u);
        for (std::size_t a = 0; a < accepted.size(); ++a) {
            // The stored column must equal one rebuilt from the training columns, not from the
            // evaluation rows. The comparison is exact, and a NaN in either would fail it.
            EXPECT_EQ(accepted[a].column, candidate_column(accepted[a].def, train.columns));
            EXPECT_GT(accepted[a].score, 0.001);
            for (std::size_t b = 0; b < a; ++b) {
                // Each accepted feature is compared with those accepted before it, which covers
                // every pair once.
                EXPECT_LE(std::fabs(column_correlation(accepted[a].column, accepted[b].column)), 0.985);
            }
        }
        // Same inputs, another thread count: the same result.
        TrainingPool one(1);
        const std::vector<LtsoAccepted> again =
            one.run([&] { return ltso_search(train.rows(), numeric, {}, LtsoConfig{}, eval_rows, {}); });
        // The sizes must match before the loop indexes both lists. Scores are then compared
        // without tolerance, so parallel sums must not depend on how work is divided among
        // threads.
        ASSERT_EQ(again.size(), accepted.size());
        for (std::size_t a = 0; a < again.size(); ++a) {
            EXPECT_EQ(again[a].def.index(), accepted[a].def.index());
            EXPECT_EQ(again[a].score, accepted[a].score);
        }
    });
}

}  // namespace
}  // namespace ornavex
