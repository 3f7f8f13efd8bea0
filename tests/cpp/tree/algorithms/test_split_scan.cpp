/*
 * Checks the split scans of a single feature against answers computed straight from the rows. For
 * numeric features, exhaustive_numeric tries the thresholds and missing directions and passes each
 * partition through reference_gain, which restates the chain of penalties; the row scan and the
 * histogram scan must both match it. Categorical scans are compared with an enumeration of subsets
 * or with a two-category case small enough to follow by hand, and interval splits with a band
 * planted in the gradients. A change to a penalty, to the neighbour smoothing or to the tie order
 * in the scans has to be repeated in the reference here.
 */
#include "tree/algorithms/split_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "helpers/failure.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/interval_splits.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::FeatureShape;
using split_test::GradHess;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---- An exhaustive reference, written from the rows ----------------------------------------

struct Side {
    double g = 0.0;
    double h = 0.0;
};

// Pulls x towards zero by a and stops at zero: with a = 3, 5 becomes 2, -5 becomes -2 and 2
// becomes 0. A zero, negative or NaN a leaves x as it is.
double soft(double x, double a) {
    if (!(a > 0.0)) return x;
    return x > a ? x - a : x < -a ? x + a : 0.0;
}

// Arguments below 3 are read as 2, so a count of 0 or 1 still gives ln 2, about 0.69, and a
// penalty scaled by it does not vanish for a single candidate.
double ln_read(double x) { return std::log(x < 3.0 ? 2.0 : x); }

// False for NaN and infinity too, so the shrinking steps touch only finite gains above zero.
bool positive(double x) { return std::isfinite(x) && x > 0.0; }

// Gain of a partition with every penalty, as the scans define it.
struct ChainInputs {
    // The caller has already multiplied this strength and the next one by the logarithm of their
    // candidate counts; reference_gain applies them as they are.
    double pessimism = 0.0;  // P
    double cat_audit = 0.0;  // A_cat, categorical only
    bool categorical = false;
    uint64_t candidates = 0;  // for the contrast gate
    double missing_cost = 0.0;
    uint64_t noise_x = 0;
};

// The order of the steps is part of the result. Each shrinking step tests the gain left by the
// step before it, so a gain pushed to zero or below skips the later ones, while the missing cost
// is subtracted whatever the sign.
double reference_gain(const BinnedData& b, uint64_t f, const SplitParams& p, Side l, Side r, const ChainInputs& in) {
    const double lam = p.lambda_reg;
    const double a = p.l1_reg;
    const double sl = soft(l.g, a), sr = soft(r.g, a), sg = soft(p.grad_sum, a);
    // With lambda 1, sides (-3, 2) and (3, 2) and a node of (0, 4), this is 0.5 * (9/3 + 9/3 - 0)
    // = 3 before gamma.
    double gain = 0.5 * (sl * sl / (l.h + lam) + sr * sr / (r.h + lam) - sg * sg / (p.hess_sum + lam)) - p.gamma;
    if (p.gain_penalty > 0.0) {
        gain -= 0.5 * p.gain_penalty * (1.0 / (l.h + lam) + 1.0 / (r.h + lam) - 1.0 / (p.hess_sum + lam));
    }
    // The lighter side's hessian decides how strongly a gain is shrunk; it is clamped at zero.
    const double m = std::max(std::min(l.h, r.h), 0.0);
    // A gain of 3 with m = 2 and s = 0.5 on the sides above becomes 3 * 2 / 2.5 = 2.4, less 0.5 *
    // 0.233, about 2.28. Light children lose most, and the floors of 1e-12 keep the divisions away
    // from zero.
    const auto shrink = [&](double s) {
        const double v = 0.5 * (1.0 / std::max(l.h + lam, 1e-12) + 1.0 / std::max(r.h + lam, 1e-12) -
                                1.0 / std::max(p.hess_sum + lam, 1e-12));
        gain = gain * m / std::max(m + s, 1e-12) - s * std::max(0.0, v);
    };
    if (b.split_pessimism > 0.0 && positive(gain)) shrink(in.pessimism);
    if (in.categorical && b.cat_audit_strength > 0.0 && positive(gain)) shrink(in.cat_audit);
    const double kappa = b.split_contrast_penalty;
    if (kappa > 0.0 && positive(gain)) {
        // The difference of the two leaf values, up to a sign that the square below removes. For
        // the sides above it is 1 - (-1) = 2, and z2 is 4 / (1/3 + 1/3) = 6.
        const double d = sr / (r.h + lam) - sl / (l.h + lam);
        const double z2 =
            std::max(0.0, d * d / std::max(1.0 / std::max(l.h + lam, 1e-12) + 1.0 / std::max(r.h + lam, 1e-12), 1e-12));
        // For 5 features, 8 candidates and kappa 0.2 this is ln 40 * 0.2, about 0.74. Against z2 =
        // 6 the gain keeps the factor 1 - 0.74 / 6, about 0.88.
        const double theta = std::max(ln_read(static_cast<double>(b.n_features * in.candidates)), 1.0) * kappa;
        // theta is positive here, so z2 = 0 also ends in this branch and the division below is not
        // reached with it. The gain becomes 0 rather than minus infinity, so the candidate stays
        // in the running.
        if (!std::isfinite(d) || std::fabs(d) <= 1e-15 || theta >= z2) {
            gain = 0.0;
        } else {
            gain = gain * std::min(std::max(1.0 - theta / z2, 0.0), 1.0);
            const uint64_t raw = b.n_raw_features;
            // Only columns at or past the raw count are shrunk once more, by the number of raw
            // pairs: 4 raw features make 4 * 3 / 2 = 6 pairs and a factor of ln 6. Reading the raw
            // count as at least 2 keeps the pair count from being zero.
            if (raw >= 1 && f >= raw && raw < b.n_features) {
                const double rr = static_cast<double>(std::max<uint64_t>(raw, 2));
                const double strength = std::max(b.split_pessimism, 0.1 * kappa);
                if (strength > 0.0) gain = gain * m / std::max(std::max(ln_read(rr * (rr - 1) / 2), 1.0) * strength + m, 1e-12);
            }
        }
    }
    gain -= in.missing_cost;
    // The hash read as a signed number and scaled by 2 to the power -63 lies between -1 and 1, so
    // the gain is multiplied by a factor within random_strength of 1. It depends on noise_x alone,
    // which makes the noise repeatable.
    if (p.random_strength > 0.0 && gain > 0.0) {
        uint64_t x = in.noise_x;
        x = (x ^ (x >> 32)) * 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 32;
        gain *= 1.0 + static_cast<double>(static_cast<int64_t>(x)) * std::ldexp(1.0, -63) * p.random_strength;
    }
    return gain;
}

// Unsigned arithmetic wraps around on overflow. Callers add 2 * k plus the direction, so threshold
// 3 with missing rows on the right adds 7 and each candidate of a feature has its own input.
uint64_t noise_base(uint64_t seed, uint64_t f) { return (seed * 0x9E3779B97F4A7C15ULL + f) * 0x517CC1B727220A95ULL; }

// Charged only when the node holds both missing and present hessian, since otherwise there is no
// direction to choose. A node hessian of 300 costs 0.5 * ln 301, about 2.85 nats, times gain_unit.
double missing_cost_of(const SplitParams& p, Side missing) {
    const double present = p.hess_sum - missing.h;
    const double nats =
        missing.h > 1e-12 && std::max(present, 0.0) > 1e-12 ? 0.5 * std::log(1.0 + std::max(p.hess_sum, 0.0)) : 0.0;
    return nats * p.gain_unit;
}

// The defaults describe a node without a split, so found stays false when no candidate survives.
struct Expected {
    bool found = false;
    uint64_t bin = 0;
    bool missing_left = true;
    double gain = kNegInf;
    Side left;
};

// Every threshold and both missing directions, sums taken straight from the rows, then the
// neighbour smoothing: a candidate is settled when the next one of its direction arrives
// (at that threshold, the missing-left direction first) or at the end.
Expected exhaustive_numeric(const BinnedData& b, uint64_t f, const GradHess& gh, const std::vector<uint32_t>& rows,
                            const SplitParams& p, int8_t sign) {
    const uint64_t n = slot_bin_count(b, f);
    const auto code = [&](uint32_t r) { return b.bin_indices[f * b.n_rows + r]; };
    // Missing rows are kept out of the bins, because each threshold adds them to one side and then
    // to the other.
    Side missing;
    std::vector<double> bin_hess(n, 0.0);
    for (const uint32_t r : rows) {
        if (code(r) == kMissingBin) {
            missing.g += gh.grad[r];
            missing.h += gh.hess[r];
        } else {
            bin_hess[code(r)] += gh.hess[r];
        }
    }
    const double sp = b.split_pessimism;
    ChainInputs in;
    // n bins have n - 1 thresholds, as a cut after the last bin would leave nothing on the right.
    in.candidates = n - 1;
    in.pessimism = sp * ln_read(static_cast<double>(b.n_features * (n - 1)));
    in.missing_cost = missing_cost_of(p, missing);
    struct Cand {
        uint64_t k;
        double gain;
        Side left;
    };
    std::vector<Cand> dirs[2];
    for (uint64_t k = 0; k + 1 < n; ++k) {
        // A threshold on an empty bin repeats the partition of the bin before it. Skipping it also
        // keeps it from counting as a neighbour in the smoothing further down.
        if (bin_hess[k] == 0.0) continue;
        Side lp;
        for (const uint32_t r : rows) {
            if (code(r) != kMissingBin && code(r) <= k) {
                lp.g += gh.grad[r];
                lp.h += gh.hess[r];
            }
        }
        const Side rp{p.grad_sum - missing.g - lp.g, p.hess_sum - missing.h - lp.h};
        // Direction 0 puts the missing rows on the left, direction 1 on the right.
        for (int d = 0; d < 2; ++d) {
            const Side l = d == 0 ? Side{lp.g + missing.g, lp.h + missing.h} : lp;
            const Side r = d == 0 ? rp : Side{rp.g + missing.g, rp.h + missing.h};
            // Tested after the missing rows have joined a side, so a threshold can qualify in one
            // direction and fail in the other.
            if (l.h < p.min_child_weight || r.h < p.min_child_weight) continue;
            // Leaf values have the opposite sign of the gradient sum. Equal values satisfy either
            // constraint, and the negated comparisons reject NaN.
            const double vl = -l.g / (l.h + p.lambda_reg), vr = -r.g / (r.h + p.lambda_reg);
            if ((sign > 0 && !(vr >= vl)) || (sign < 0 && !(vl >= vr))) continue;
            in.noise_x = noise_base(p.seed, f) + 2 * k + d;
            const double g = reference_gain(b, f, p, l, r, in);
            // A candidate dropped here also disappears as a neighbour, so the ones around it
            // become adjacent.
            if (std::isfinite(g)) dirs[d].push_back({k, g, l});
        }
    }
    // (time, direction, settled gain, candidate)
    std::vector<std::tuple<uint64_t, int, double, Cand>> settled;
    for (int d = 0; d < 2; ++d) {
        for (std::size_t i = 0; i < dirs[d].size(); ++i) {
            const double g = dirs[d][i].gain;
            if (i + 1 < dirs[d].size()) {
                const double next = dirs[d][i + 1].gain;
                // A gain of 4 followed by 2 settles at 3 + 0.5 = 3.5. Followed by 10 it stays 4,
                // since the neighbour is capped at the gain itself, and followed by a gain of zero
                // or less it falls to 3. Gains that are not positive pass unchanged.
                const double s = g <= 0.0 ? g : next > 0.0 ? 0.75 * g + 0.25 * std::min(next, g) : 0.75 * g;
                settled.emplace_back(dirs[d][i + 1].k, d, s, dirs[d][i]);
            } else {
                // The last candidate of a direction has no successor and takes a flat factor, 4
                // becoming 3.68. The largest time value sorts it behind those settled during the
                // scan.
                settled.emplace_back(UINT64_MAX, d, g > 0.0 ? 0.92 * g : g, dirs[d][i]);
            }
        }
    }
    // Orders by time and then direction only, leaving the gain out. Together with the strict
    // comparison below, this decides which of two equal gains wins: the one settled first.
    std::stable_sort(settled.begin(), settled.end(), [](const auto& x, const auto& y) {
        return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
    });
    Expected best;
    for (const auto& [time, d, s, c] : settled) {
        if (std::isfinite(s) && s > best.gain) best = {true, c.k, d == 0, s, c.left};
    }
    return best;
}

SplitParams node_params(const GradHess& gh, const std::vector<uint32_t>& rows) {
    SplitParams p;
    for (const uint32_t r : rows) {
        p.grad_sum += gh.grad[r];
        p.hess_sum += gh.hess[r];
    }
    p.lambda_reg = 1.0;
    return p;
}

HistogramSet histograms_of(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows,
                           const std::vector<uint64_t>& features) {
    // All slots share one width, so the widest listed feature sets it.
    uint64_t bins = 1;
    for (const uint64_t f : features) bins = std::max(bins, slot_bin_count(b, f));
    HistogramPool pool{{}, features.size(), bins};
    HistogramSet set = take_histogram_set(pool);
    build_node_histograms(b, gh.grad, gh.hess, rows, features, set, SparseBlocks::Off);
    return set;
}

SplitCandidate scan_rows(const BinnedData& b, uint64_t f, const GradHess& gh, const std::vector<uint32_t>& rows,
                         const SplitParams& p, int8_t sign) {
    std::vector<double> sg(300, 7.0), sh(300, 7.0);  // stale contents must not matter
    return find_best_split_for_feature(f, b, gh.grad, gh.hess, p, rows, sg, sh, sign);
}

// The slot is the feature's position in the list the set was built from and is passed apart from
// the feature number. Missing sums come from their own arrays, as they are in none of the bins.
SplitCandidate scan_histogram(const HistogramSet& set, std::size_t slot, const BinnedData& b, uint64_t f,
                              const SplitParams& p, int8_t sign) {
    return find_best_split_from_histogram(f, b, slot_grad(set, slot), slot_hess(set, slot), set.missing_grad[slot],
                                          set.missing_hess[slot], p, sign);
}

// Without a split only the feature, the split kind and the gain are compared, as there is no
// partition to describe. With one, the left sums must be equal to the bit, while the gain has a
// relative tolerance of 1e-9.
void expect_matches(const SplitCandidate& c, const Expected& e, uint64_t f, const std::string& what) {
    EXPECT_EQ(c.feature, f) << what;
    EXPECT_FALSE(c.is_cat_split) << what;
    if (!e.found) {
        EXPECT_EQ(c.gain, kNegInf) << what;
        return;
    }
    EXPECT_EQ(c.split_bin, e.bin) << what;
    EXPECT_EQ(c.missing_goes_left, e.missing_left) << what;
    EXPECT_NEAR(c.gain, e.gain, 1e-9 * std::max(1.0, std::fabs(e.gain))) << what;
    EXPECT_EQ(c.left_grad_sum, e.left.g) << what;
    EXPECT_EQ(c.left_hess_sum, e.left.h) << what;
}

// Numeric features, two with missing rows, one derived column (id 4 >= n_raw_features).
const std::vector<FeatureShape> kNumeric = {{9}, {12, false, 0.3}, {2}, {16, false, 0.05}, {10}};

BinnedData numeric_matrix(uint64_t n, uint64_t seed) {
    BinnedData b = split_test::random_binned(n, kNumeric, seed);
    // Four raw features out of five make column 4 a derived one, which lets the contrast gate case
    // reach the extra shrinking in reference_gain.
    b.n_raw_features = 4;
    return b;
}

TEST(SplitScan, NumericMatchesExhaustiveSearchWithEachSettingAlone) {
    struct Case {
        const char* name;
        std::function<void(SplitParams&, BinnedData&)> set;
        int8_t sign;
    };
    const std::vector<Case> cases = {
        {"plain", [](auto&, auto&) {}, 0},
        {"l1", [](SplitParams& p, auto&) { p.l1_reg = 3.0; }, 0},
        {"gamma", [](SplitParams& p, auto&) { p.gamma = 2.0; }, 0},
        {"missing cost unit", [](SplitParams& p, auto&) { p.gain_unit = 40.0; }, 0},
        {"min child weight", [](SplitParams& p, auto&) { p.min_child_weight = 40.0; }, 0},
        {"gain penalty", [](SplitParams& p, auto&) { p.gain_penalty = 5.0; }, 0},
        {"noise", [](SplitParams& p, auto&) { p.random_strength = 0.5; p.seed = 99; }, 0},
        {"increasing", [](auto&, auto&) {}, 1},
        {"decreasing", [](auto&, auto&) {}, -1},
        {"pessimism", [](auto&, BinnedData& b) { b.split_pessimism = 0.3; }, 0},
        {"contrast gate", [](auto&, BinnedData& b) { b.split_contrast_penalty = 0.2; }, 0},
        {"categorical audit only touches categories", [](auto&, BinnedData& b) { b.cat_audit_strength = 1.0; }, 0},
    };
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4};
    for (const auto& c : cases) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            // Drawn anew for each seed, since the case's setter may write to the matrix as well as
            // to the parameters.
            BinnedData b = numeric_matrix(300, seed);
            const GradHess gh = split_test::random_grad_hess(300, seed + 100, true);
            const auto rows = split_test::row_subset(300, 0.7, seed + 200);
            SplitParams p = node_params(gh, rows);
            // Must follow node_params, which returns fresh parameters and would discard the
            // setting.
            c.set(p, b);
            const HistogramSet set = histograms_of(b, gh, rows, features);
            for (const uint64_t f : features) {
                const std::string what = std::string(c.name) + " seed " + std::to_string(seed) + " feature " +
                                         std::to_string(f);
                const Expected e = exhaustive_numeric(b, f, gh, rows, p, c.sign);
                expect_matches(scan_rows(b, f, gh, rows, p, c.sign), e, f, what + " rows");
                expect_matches(scan_histogram(set, f, b, f, p, c.sign), e, f, what + " histogram");
            }
        }
    }
}

TEST(SplitScan, ShortcutEqualsFullScanUnderPlainSettings) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        const BinnedData b = split_test::random_binned(500, {{30}, {3}, {64}}, seed);
        const GradHess gh = split_test::random_grad_hess(500, seed + 7);
        const auto rows = split_test::row_subset(500, 0.5, seed);
        SplitParams p = node_params(gh, rows);
        // Cycles through 10, 20, 30 and 0 as the seed grows, so the comparison runs both with and
        // without a weight limit.
        p.min_child_weight = 10.0 * static_cast<double>(seed % 4);
        p.gamma = 0.1;
        const HistogramSet set = histograms_of(b, gh, rows, {0, 1, 2});
        for (uint64_t f = 0; f < 3; ++f) {
            // The row form has no shortcut; on the same sums it must agree to the bit.
            std::vector<double> g(64), h(64);
            const SplitCandidate full = find_best_split_for_feature(f, b, gh.grad, gh.hess, p, rows, g, h, 0);
            const SplitCandidate fast = scan_histogram(set, f, b, f, p, 0);
            EXPECT_EQ(fast.gain, full.gain) << seed << " " << f;
            EXPECT_EQ(fast.split_bin, full.split_bin) << seed << " " << f;
            EXPECT_EQ(fast.missing_goes_left, full.missing_goes_left);
            EXPECT_EQ(fast.left_hess_sum, full.left_hess_sum);
        }
    }
}

TEST(SplitScan, NoSplitCases) {
    const GradHess gh = split_test::random_grad_hess(100, 1, true);
    const auto rows = split_test::all_rows(100);
    const SplitParams p = node_params(gh, rows);
    struct Case {
        const char* name;
        BinnedData b;
        SplitParams params;
    };
    BinnedData one_bin = split_test::random_binned(100, {{1}}, 2);
    BinnedData empty_low_bin = split_test::random_binned(100, {{2}}, 3);
    for (auto& c : empty_low_bin.bin_indices) c = 1;  // bin 0 has hessian exactly 0
    BinnedData one_category = split_test::random_binned(100, {{4, true}}, 4);
    // Every row has category 2, so no subset of categories leaves rows on both sides.
    for (auto& c : one_category.bin_indices) c = 2;
    SplitParams heavy = p;
    // No side can weigh more than the whole node, so a limit of one above the total rules out
    // every partition.
    heavy.min_child_weight = p.hess_sum + 1.0;
    const std::vector<Case> cases = {
        {"one bin", one_bin, p},
        {"two bins, the low one empty", empty_low_bin, p},
        {"one category present", one_category, p},
        {"min child weight above the node", split_test::random_binned(100, {{8}}, 5), heavy},
    };
    for (const auto& c : cases) {
        std::vector<double> g(8), h(8);
        const SplitCandidate s = find_best_split_for_feature(0, c.b, gh.grad, gh.hess, c.params, rows, g, h, 0);
        EXPECT_EQ(s.gain, kNegInf) << c.name;
        EXPECT_EQ(s.feature, 0u) << c.name;
        EXPECT_TRUE(s.missing_goes_left) << c.name;
        // A NaN left sum belongs to the no-split result, so code that compares such candidates has
        // to treat NaN separately.
        EXPECT_TRUE(std::isnan(s.left_grad_sum)) << c.name;
        EXPECT_TRUE(s.cat_left_mask.empty()) << c.name;
    }
    // One element short of the feature's 8 bins, which must raise the failure instead of writing
    // past the end.
    std::vector<double> short_buffer(7), h(8);
    EXPECT_THROW(find_best_split_for_feature(0, split_test::random_binned(100, {{8}}, 5), gh.grad, gh.hess, p, rows,
                                             short_buffer, h, 0),
                 InternalFailure);
}

TEST(SplitScan, NoiseDependsOnSeedAndLetsMissingRightWinTies) {
    const BinnedData b = split_test::random_binned(400, {{20}}, 1);
    const GradHess gh = split_test::random_grad_hess(400, 2);
    const auto rows = split_test::all_rows(400);
    SplitParams p = node_params(gh, rows);
    // Without missing rows both directions describe the same partitions; the left one wins ties.
    EXPECT_TRUE(scan_rows(b, 0, gh, rows, p, 0).missing_goes_left);
    p.random_strength = 0.9;
    bool right_seen = false;
    double first_gain = 0.0;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        p.seed = seed;
        const SplitCandidate c = scan_rows(b, 0, gh, rows, p, 0);
        // Scanning again with the same seed must repeat the gain exactly, as the noise keeps no
        // state between calls.
        EXPECT_EQ(scan_rows(b, 0, gh, rows, p, 0).gain, c.gain);
        // The two directions draw different noise for the same partition, so under some seeds the
        // right one scores higher, which cannot happen in the tie above.
        right_seen = right_seen || !c.missing_goes_left;
        if (seed == 0) first_gain = c.gain;
        if (seed == 1) {
            EXPECT_NE(c.gain, first_gain);
        }
    }
    EXPECT_TRUE(right_seen);
}

// ---- Categorical subsets --------------------------------------------------------------------

double plain_gain(const SplitParams& p, Side l, Side r) {
    // Leaves out l1, gamma and all penalties, so it equals a scanned gain only when those are off.
    const double lam = p.lambda_reg;
    return 0.5 * (l.g * l.g / (l.h + lam) + r.g * r.g / (r.h + lam) - p.grad_sum * p.grad_sum / (p.hess_sum + lam));
}

// Bin 70 is bit 6 of word 1. A bin beyond the last word counts as going right, and the size test
// has to come first so that the word is not read out of range.
bool goes_left(const std::vector<uint64_t>& mask, uint16_t bin) {
    return bin / 64u < mask.size() && ((mask[bin / 64u] >> (bin % 64u)) & 1u) != 0;
}

TEST(CategoricalScan, FindsTheBestOfAllSubsetsWithoutRegularisation) {
    // With lambda 0 and no smoothing the best subset is a prefix of the ratio order, which the
    // smoothed-ratio ordering tries in full for few categories.
    for (uint64_t seed = 1; seed <= 25; ++seed) {
        // Gives 3 to 8 categories, few enough to enumerate every subset.
        const uint16_t bins = static_cast<uint16_t>(3 + seed % 6);
        const BinnedData b = split_test::random_binned(200, {{bins, true}}, seed);
        const GradHess gh = split_test::random_grad_hess(200, seed + 50);
        const auto rows = split_test::row_subset(200, 0.8, seed);
        SplitParams p = node_params(gh, rows);
        p.lambda_reg = 0.0;
        std::vector<Side> cat(bins);
        for (const uint32_t r : rows) {
            cat[b.bin_indices[r]].g += gh.grad[r];
            cat[b.bin_indices[r]].h += gh.hess[r];
        }
        double best = kNegInf;
        // Starts at 1 and stops before the full set, so neither side is without categories: for 3
        // bins it runs from 1 to 6.
        for (uint32_t subset = 1; subset + 1 < (1u << bins); ++subset) {
            Side l, r;
            for (uint16_t c = 0; c < bins; ++c) {
                Side& side = ((subset >> c) & 1u) ? l : r;
                side.g += cat[c].g;
                side.h += cat[c].h;
            }
            // With lambda 0 a side without hessian would divide by zero, so such subsets are
            // skipped.
            if (l.h > 0 && r.h > 0) best = std::max(best, plain_gain(p, l, r));
        }
        const SplitCandidate c = scan_rows(b, 0, gh, rows, p, 0);
        ASSERT_TRUE(c.is_cat_split);
        EXPECT_NEAR(c.gain, best, 1e-9) << seed;
        // The mask, the left sums and the gain describe the same partition.
        Side l;
        for (uint16_t k = 0; k < bins; ++k) {
            if (goes_left(c.cat_left_mask, k)) {
                l.g += cat[k].g;
                l.h += cat[k].h;
            }
        }
        EXPECT_NEAR(c.left_grad_sum, l.g, 1e-9);
        EXPECT_NEAR(c.left_hess_sum, l.h, 1e-9);
        EXPECT_NEAR(c.gain, plain_gain(p, l, {p.grad_sum - l.g, p.hess_sum - l.h}), 1e-9);
        EXPECT_EQ(c.split_bin, 0u);
    }
}

TEST(CategoricalScan, MissingRowsAndPenaltiesFollowTheChain) {
    // Two categories: one ordering and one cut, so the candidate is fixed and only the chain
    // and the missing direction are under test.
    const BinnedData base = split_test::random_binned(300, {{2, true, 0.2}, {3}}, 9);
    const GradHess gh = split_test::random_grad_hess(300, 10, true);
    const auto rows = split_test::all_rows(300);
    Side cat[2], missing;
    for (const uint32_t r : rows) {
        const uint16_t code = base.bin_indices[r];
        Side& s = code == kMissingBin ? missing : cat[code];
        s.g += gh.grad[r];
        s.h += gh.hess[r];
    }
    struct Case {
        const char* name;
        double pessimism, audit, contrast;
    };
    for (const Case& k : std::vector<Case>{{"plain", 0, 0, 0}, {"pessimism", 0.4, 0, 0}, {"audit", 0, 2.0, 0},
                                           {"contrast", 0, 0, 0.05}}) {
        BinnedData b = base;
        b.split_pessimism = k.pessimism;
        b.cat_audit_strength = k.audit;
        b.split_contrast_penalty = k.contrast;
        const SplitParams p = node_params(gh, rows);
        ChainInputs in;
        in.categorical = true;
        in.candidates = 1;
        // The matrix has two features and the category pair has one cut; ln_read(2) is ln 2, so a
        // pessimism of 0.4 becomes about 0.28.
        in.pessimism = k.pessimism * ln_read(2.0 * 1);
        in.cat_audit = k.audit * ln_read(1.0);
        in.missing_cost = missing_cost_of(p, missing);
        // The natural ordering sends category 0 left; the ratio ordering, when it differs,
        // category 1. Each cut is tried missing-left, then missing-right.
        std::vector<int> lefts = {0};
        // The ratio ordering is ascending and keeps equal ratios in natural order, so category 1
        // leads only when its ratio is strictly smaller.
        if (cat[1].g / cat[1].h < cat[0].g / cat[0].h) lefts.push_back(1);
        double best = kNegInf;
        int best_left = 0;
        bool best_missing_left = true;
        for (const int left : lefts) {
            const Side lo = cat[left], hi = cat[1 - left];
            in.noise_x = 0;
            const double a = reference_gain(b, 0, p, {lo.g + missing.g, lo.h + missing.h}, hi, in);
            in.noise_x = 1;
            const double bg = reference_gain(b, 0, p, lo, {hi.g + missing.g, hi.h + missing.h}, in);
            // Strict comparisons in the order the scan tries its candidates, so the earlier one
            // holds on equal gains.
            if (a > best) std::tie(best, best_left, best_missing_left) = std::make_tuple(a, left, true);
            if (bg > best) std::tie(best, best_left, best_missing_left) = std::make_tuple(bg, left, false);
        }
        const SplitCandidate c = scan_rows(b, 0, gh, rows, p, 0);
        ASSERT_TRUE(c.is_cat_split) << k.name;
        // Exact equality, unlike in expect_matches, so regrouping the arithmetic in reference_gain
        // can fail this check through rounding alone.
        EXPECT_EQ(c.gain, best) << k.name;
        EXPECT_EQ(c.missing_goes_left, best_missing_left) << k.name;
        EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{uint64_t{1} << best_left}) << k.name;
        const Side lo = cat[best_left];
        EXPECT_EQ(c.left_hess_sum, c.missing_goes_left ? lo.h + missing.h : lo.h) << k.name;
    }
}

TEST(CategoricalScan, MaskCoversHighBinsInLaterWords) {
    // 80 categories, the strongest signal in bins 65 and 70: the mask needs two words.
    const BinnedData b = split_test::random_binned(4000, {{80, true}}, 3);
    GradHess gh = split_test::random_grad_hess(4000, 4);
    for (uint32_t r = 0; r < 4000; ++r) {
        const uint16_t code = b.bin_indices[r];
        // Strongly negative gradients give these two bins the lowest ratios, which puts them at
        // the front of the ratio ordering and so on the left.
        if (code == 65 || code == 70) gh.grad[r] = -20.0;
    }
    const auto rows = split_test::all_rows(4000);
    const SplitCandidate c = scan_rows(b, 0, gh, rows, node_params(gh, rows), 0);
    ASSERT_TRUE(c.is_cat_split);
    ASSERT_EQ(c.cat_left_mask.size(), 2u);
    EXPECT_TRUE(goes_left(c.cat_left_mask, 65));
    EXPECT_TRUE(goes_left(c.cat_left_mask, 70));
    // Bin 200 would need word 3 of a mask with two words, so it must read as going right.
    EXPECT_FALSE(goes_left(c.cat_left_mask, 200));
}

// ---- Interval splits --------------------------------------------------------------------------

// A feature of `bins` bins whose rows in bins [lo, hi] have gradient `band`, others `tail`.
struct BandNode {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
    SplitParams p;
};

// Hessians are all 1, so a side's hessian is its row count. Missing rows get a gradient of 0.5,
// between the usual band and tail values, unless a test overwrites it.
BandNode band_node(uint16_t bins, uint16_t lo, uint16_t hi, double band, double tail, double missing_share = 0.0) {
    BandNode n{split_test::random_binned(2000, {{bins, false, missing_share}}, 5), split_test::random_grad_hess(2000, 6),
               split_test::all_rows(2000), {}};
    for (uint32_t r = 0; r < 2000; ++r) {
        const uint16_t c = n.b.bin_indices[r];
        n.gh.hess[r] = 1.0;
        n.gh.grad[r] = c == kMissingBin ? 0.5 : (c >= lo && c <= hi ? band : tail);
    }
    n.p = node_params(n.gh, n.rows);
    // Set after node_params, whose result starts from defaults. Tests that recompute the totals
    // have to switch it on again.
    n.p.interval_splits = true;
    return n;
}

TEST(IntervalSplit, IsolatesAMiddleBandWithTheExactPartitionGain) {
    const BandNode n = band_node(20, 8, 11, 2.0, -0.5);
    const SplitCandidate c = scan_rows(n.b, 0, n.gh, n.rows, n.p, 0);
    ASSERT_TRUE(c.is_cat_split);
    EXPECT_EQ(c.split_bin, 0u);
    Side l, r;
    // The mask must hold exactly the band, which no single threshold can separate because tails
    // lie on both sides of it.
    for (uint16_t k = 0; k < 20; ++k) EXPECT_EQ(goes_left(c.cat_left_mask, k), k >= 8 && k <= 11) << k;
    for (const uint32_t row : n.rows) {
        Side& s = goes_left(c.cat_left_mask, n.b.bin_indices[row]) ? l : r;
        s.g += n.gh.grad[row];
        s.h += n.gh.hess[row];
    }
    EXPECT_NEAR(c.gain, plain_gain(n.p, l, r), 1e-9);
    // Gradients of 2 and -0.5 add up without rounding, so the sums agree exactly whatever order
    // the rows are added in.
    EXPECT_EQ(c.left_grad_sum, l.g);
    // Without the switch, or with a monotone constraint, only thresholds are tried.
    SplitParams off = n.p;
    off.interval_splits = false;
    EXPECT_FALSE(scan_rows(n.b, 0, n.gh, n.rows, off, 0).is_cat_split);
    EXPECT_FALSE(scan_rows(n.b, 0, n.gh, n.rows, n.p, 1).is_cat_split);
}

TEST(IntervalSplit, RejectedCases) {
    struct Case {
        const char* name;
        BandNode node;
    };
    const std::vector<Case> cases = {
        {"three bins", band_node(3, 1, 1, 2.0, -0.5)},
        {"tails leaning opposite ways", band_node(20, 8, 11, 2.0, -0.5)},
        {"a band touching bin 0", band_node(20, 0, 5, 2.0, -0.5)},
    };
    // Taken by value, because one case rewrites its gradients below.
    for (auto c : cases) {
        if (std::string(c.name) == "tails leaning opposite ways") {
            for (uint32_t r = 0; r < 2000; ++r) {
                // The lower tail stays at -0.5 and the upper becomes 1. With evenly filled bins
                // the node mean is about 0.6, so one tail lies below it and the other above.
                if (c.node.b.bin_indices[r] > 11) c.node.gh.grad[r] = 1.0;
            }
            c.node.p = node_params(c.node.gh, c.node.rows);
            c.node.p.interval_splits = true;
        }
        const HistogramSet set = histograms_of(c.node.b, c.node.gh, c.node.rows, {0});
        const SplitCandidate direct = find_interval_split(c.node.b, 0, slot_grad(set, 0), slot_hess(set, 0),
                                                          set.missing_grad[0], set.missing_hess[0], c.node.p);
        EXPECT_EQ(direct.gain, kNegInf) << c.name;
        EXPECT_EQ(direct.feature, 0u) << c.name;
        // The full scan may still return an ordinary threshold here; only an interval result is
        // ruled out. For the band starting at bin 0, the threshold at bin 5 already describes the
        // same partition.
        EXPECT_FALSE(scan_rows(c.node.b, 0, c.node.gh, c.node.rows, c.node.p, 0).is_cat_split) << c.name;
    }
}

TEST(IntervalSplit, ReportsWhereMissingRowsGo) {
    for (const double missing_grad : {2.0, -0.5}) {
        BandNode n = band_node(20, 8, 11, 2.0, -0.5, 0.1);
        for (uint32_t r = 0; r < 2000; ++r) {
            if (n.b.bin_indices[r] == kMissingBin) n.gh.grad[r] = missing_grad;
        }
        // The totals made by band_node still contain the old missing gradient of 0.5, so they are
        // summed again.
        n.p = node_params(n.gh, n.rows);
        n.p.interval_splits = true;
        const SplitCandidate c = scan_rows(n.b, 0, n.gh, n.rows, n.p, 0);
        ASSERT_TRUE(c.is_cat_split);
        // Missing rows that look like the band join it; those that look like the tails stay out.
        EXPECT_EQ(c.missing_goes_left, missing_grad == 2.0);
        Side l;
        for (const uint32_t r : n.rows) {
            const uint16_t code = n.b.bin_indices[r];
            // The missing code is tested before the mask is consulted, as the mask covers real
            // bins only and missing_goes_left decides for the rest.
            if (code == kMissingBin ? c.missing_goes_left : goes_left(c.cat_left_mask, code)) {
                l.g += n.gh.grad[r];
                l.h += n.gh.hess[r];
            }
        }
        EXPECT_EQ(c.left_grad_sum, l.g);
        EXPECT_EQ(c.left_hess_sum, l.h);
    }
}

}  // namespace
}  // namespace ornavex
