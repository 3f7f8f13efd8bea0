#include "model/training/feature_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/rng.h"

namespace ornavex {
namespace {

// One feature per code list, all of `n` rows.
BinnedData coded(const std::vector<std::vector<uint16_t>>& features) {
    BinnedData b;
    b.n_features = features.size();
    b.n_rows = features.empty() ? 0 : features[0].size();
    for (const auto& codes : features) b.bin_indices.insert(b.bin_indices.end(), codes.begin(), codes.end());
    b.is_categorical.assign(b.n_features, false);
    return b;
}

// Plain gain of a two-bin split, written out: G_b^2 / (H_b + l) summed, less the total's.
double two_bin_gain(double g0, double h0, double g1, double h1, double l) {
    return g0 * g0 / (h0 + l) + g1 * g1 / (h1 + l) - (g0 + g1) * (g0 + g1) / (h0 + h1 + l);
}

TEST(FeatureScoring, GainOfTheBinsOfOneFeature) {
    const std::vector<double> g = {1.0, 2.0, -3.0, -1.0};
    const std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
    const BinnedData b = coded({{0, 0, 1, 1},
                                {5, 5, 5, kMissingBin},
                                {0, 4097, 9000, 4096},
                                {0, 9000, 9000, kMissingBin}});
    EXPECT_DOUBLE_EQ(feature_gain_score(b, 0, g, h, 0.0, 1.0), two_bin_gain(3.0, 2.0, -4.0, 2.0, 1.0));
    // One bin, or only missing codes: no split.
    EXPECT_EQ(feature_gain_score(b, 1, g, h, 0.0, 1.0), 0.0);
    // Codes above 4096 count neither in the bins nor in the totals; 4096 itself does.
    EXPECT_DOUBLE_EQ(feature_gain_score(b, 2, g, h, 0.0, 1.0), two_bin_gain(1.0, 1.0, -1.0, 1.0, 1.0));
    EXPECT_EQ(feature_gain_score(b, 3, g, h, 0.0, 1.0), 0.0);
    EXPECT_EQ(feature_gain_score(b, 4, g, h, 0.0, 1.0), 0.0);  // beyond the features
}

// The fixed half of row r of feature f, as the score assigns it.
std::size_t half_of(uint64_t f, uint64_t r) {
    const uint64_t o = (f * 0x9e3779b97f4a7c15ULL) ^ (r * 0xd6e8fd9d50d51735ULL);
    return static_cast<std::size_t>(((o >> 33) ^ o) & 1);
}

TEST(FeatureScoring, PessimismCapsByTheWeakerHalf) {
    // 64 rows in two bins; only the rows of half 0 carry gradient, so half 1 has no gain.
    std::vector<uint16_t> codes(64);
    std::vector<double> g(64);
    for (std::size_t r = 0; r < 64; ++r) {
        codes[r] = r % 2;
        g[r] = half_of(0, r) == 0 ? (r % 2 == 0 ? 1.0 : -1.0) : 0.0;
    }
    const std::vector<double> h(64, 1.0);
    const BinnedData b = coded({codes});
    const double plain = feature_gain_score(b, 0, g, h, 0.0, 1.0);
    EXPECT_GT(plain, 0.0);
    EXPECT_EQ(feature_gain_score(b, 0, g, h, 0.5, 1.0), 0.5 * plain);
    EXPECT_EQ(feature_gain_score(b, 0, g, h, 0.2, 1.0), 0.8 * plain);
    // Below 64 rows the score is the plain gain whatever the pessimism.
    const BinnedData small = coded({{0, 1, 0, 1}});
    const std::vector<double> g4 = {1.0, -1.0, 1.0, -1.0};
    const std::vector<double> h4(4, 1.0);
    EXPECT_EQ(feature_gain_score(small, 0, g4, h4, 0.5, 1.0), feature_gain_score(small, 0, g4, h4, 0.0, 1.0));
}

TEST(FeatureScoring, DominantFeatureNeedsAClearLead) {
    struct Case {
        std::vector<FeatureScore> scores;
        std::optional<uint64_t> excluded;
        double threshold;
        std::optional<uint64_t> expected;
    };
    std::vector<FeatureScore> even(100, {0, 1.0});
    for (uint64_t f = 0; f < 100; ++f) even[f].first = f;
    const std::vector<Case> cases = {
        {{{3, 10.0}, {5, 9.8}}, std::nullopt, 0.0, std::nullopt},  // ratio 1.0204 < 1.03
        {{{3, 10.0}, {5, 9.0}}, std::nullopt, 0.0, 3},             // ratio 1.111
        {{{3, 10.0}, {5, 10.0}}, std::nullopt, 0.0, std::nullopt},  // equal tops
        {{{5, 10.0}, {3, 9.0}}, 5, 0.0, 3},                         // the excluded one leaves one feature
        {{{3, 10.0}}, std::nullopt, 10.0, std::nullopt},            // not above the threshold
        {{{3, 10.0}, {4, -2.0}, {6, NAN}}, std::nullopt, 9.0, 3},   // only finite positive scores count
        {even, std::nullopt, 0.0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_dominant_feature(c.scores, c.excluded, c.threshold), c.expected);
    // A share below 0.045 needs 1.75 times the runner-up.
    std::vector<FeatureScore> lead = even;
    lead[7].second = 1.8;
    EXPECT_EQ(pick_dominant_feature(lead, std::nullopt, 0.0), std::optional<uint64_t>(7));
    lead[7].second = 1.7;
    EXPECT_EQ(pick_dominant_feature(lead, std::nullopt, 0.0), std::nullopt);
}

TEST(FeatureScoring, ChooseScoresEveryFeature) {
    const std::vector<double> g = {1.0, 2.0, -3.0, -1.0};
    const std::vector<double> h = {1.0, 1.0, 1.0, 1.0};
    const BinnedData b = coded({{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}});
    EXPECT_EQ(choose_dominant_feature(b, g, h, std::nullopt, 0.0, 0.0, 1.0), std::optional<uint64_t>(1));
    EXPECT_EQ(choose_dominant_feature(b, g, h, 1, 0.0, 0.0, 1.0), std::optional<uint64_t>(2));
}

// The pure-interaction gain of features c and i on the K x K grid, written out cell by cell.
double brute_force_interaction(const BinnedData& b, uint64_t c, uint64_t i, std::size_t K,
                               const std::vector<double>& g, double lambda) {
    const double jc = static_cast<double>(b.bin_edges[c].size());
    const double ji = static_cast<double>(b.bin_edges[i].size());
    std::map<std::pair<std::size_t, std::size_t>, std::pair<double, double>> cells;
    std::map<std::size_t, std::pair<double, double>> rows, cols;
    double gt = 0.0, ht = 0.0;
    for (std::size_t r = 0; r < b.n_rows; ++r) {
        const std::size_t x = std::min<std::size_t>(K - 1, static_cast<std::size_t>(b.bin_indices[c * b.n_rows + r] * K / jc));
        const std::size_t y = std::min<std::size_t>(K - 1, static_cast<std::size_t>(b.bin_indices[i * b.n_rows + r] * K / ji));
        for (auto* cell : {&cells[{x, y}], &rows[x], &cols[y]}) {
            cell->first += g[r];
            cell->second += 1.0;
        }
        gt += g[r];
        ht += 1.0;
    }
    auto sum = [&](const auto& m) {
        double s = 0.0;
        for (const auto& [key, gh] : m) s += gh.first * gh.first / (gh.second + lambda);
        return s;
    };
    const double p = gt * gt / (ht + lambda);
    const double l = sum(cells) - p - std::max(sum(rows) - p, 0.0) - std::max(sum(cols) - p, 0.0);
    return l > 0.0 ? l : 0.0;
}

TEST(FeatureScoring, CyclicPartnerIsTheStrongestPureInteraction) {
    // Features 0 and 2 interact (XOR of their halves); feature 1 has only a main effect.
    const std::size_t n = 400;
    std::vector<std::vector<uint16_t>> codes(4, std::vector<uint16_t>(n));
    Rng rng(5);
    std::vector<double> g(n), h(n, 1.0);
    for (std::size_t r = 0; r < n; ++r) {
        for (auto& f : codes) f[r] = static_cast<uint16_t>(rng.gen_range_u32(0, 8));
        g[r] = ((codes[0][r] < 4) != (codes[2][r] < 4) ? 1.0 : -1.0) + 0.5 * (codes[1][r] < 4 ? 1.0 : -1.0);
    }
    BinnedData b = coded(codes);
    b.bin_edges.assign(4, std::vector<double>(8, 0.0));
    OrnavexModel m = new_model(ModelSettings{});
    m.cyclic_partner_bins = 4;
    for (uint64_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        std::optional<uint64_t> expected;
        double best = 0.0;
        for (uint64_t i = 0; i < 4; ++i) {
            const double t = i == c ? 0.0 : brute_force_interaction(b, c, i, 4, g, 1.0);
            if (t > best) {
                best = t;
                expected = i;
            }
        }
        EXPECT_EQ(choose_cyclic_partner(m, b, c, g, h, 1.0), expected);
    }
    EXPECT_EQ(choose_cyclic_partner(m, b, 0, g, h, 1.0), std::optional<uint64_t>(2));
    EXPECT_EQ(choose_cyclic_partner(m, b, 2, g, h, 1.0), std::optional<uint64_t>(0));
    // A bar of 10 x the strong main effect of feature 1, a feature beyond the data, or a
    // categorical cyclic feature: none.
    m.cyclic_partner_min_pressure_ratio = 10.0;
    EXPECT_EQ(choose_cyclic_partner(m, b, 1, g, h, 1.0), std::nullopt);
    m.cyclic_partner_min_pressure_ratio = 0.0;
    EXPECT_EQ(choose_cyclic_partner(m, b, 4, g, h, 1.0), std::nullopt);
    b.is_categorical[0] = true;
    EXPECT_EQ(choose_cyclic_partner(m, b, 0, g, h, 1.0), std::nullopt);
}

}  // namespace
}  // namespace ornavex
