/*
 * Replaces the constant value of some leaves by a small linear function of bin codes, where
 * held-out rows show that it pays. For each leaf with enough rows, the numeric features split on
 * above it are scored and a ridge Newton fit is made on the fit rows. The calibration rows then
 * compare that expert with the plain leaf value, each at its own step size. The gain must beat a
 * margin made of noise, size penalty and the best gain that the same fit reaches on misaligned
 * codes. Admitted leaves are written to copies of the tree's tables, which move into the tree only
 * after the last leaf is judged.
 */
#include "model/internals/expert_admission.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "helpers/dense_solver.h"
#include "helpers/failure.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "tree/node_ancestors.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

// Share of calibration rows that must gain: with 20 rows, 11 wins pass and 10 do not. A gain of
// exactly zero is no win.
constexpr double kLeastWinShare = 0.55;
constexpr double kLeastStep = 1e-9;
constexpr double kLeastSd = 1e-9;
constexpr double kLeastCurvature = 1e-12;
constexpr double kLeastWeight = 1e-6;
constexpr double kInterceptRidge = 1e-8;
constexpr double kStepRidge = 1e-6;
constexpr uint64_t kMostShadowTrials = 8;
constexpr uint64_t kLeafStride = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kTrialStride = 0xBF58476D1CE4E5B9ULL;
// Each trial draws its fit shift and its calibration shift from the same trial number, so the two
// salts are what keep the draws apart.
constexpr uint64_t kFitShiftSalt = 0xD1B54A32D192ED03ULL;
constexpr uint64_t kCalibrationShiftSalt = 0xA24BAED4963EE407ULL;

// Codes lie feature by feature, all rows of one feature together: with 100 rows, feature 2 at row
// 5 is entry 205. The check on both indices matters because a row past the end would otherwise
// read the next feature's codes.
uint16_t code_at(const BinnedData& b, uint64_t feature, uint32_t row) {
    internal_check(feature < b.n_features && row < b.n_rows, "expert code outside the bin matrix");
    return b.bin_indices.at(feature * b.n_rows + row);
}

// The standardised code; a missing code reads as `missing`.
double standardised(const BinnedData& b, const ExpertCandidate& c, uint32_t row, double missing) {
    // Code 7 with mean 4 and sd 1.5 gives 2. The division relies on candidate_of having turned
    // down any feature whose sd is 1e-9 or less.
    const uint16_t code = code_at(b, c.feature, row);
    return code == kMissingBin ? missing : (static_cast<double>(code) - c.mean) / c.sd;
}

// The loss of one row at margin mu: logistic for "binary" (mu clamped to +-50), else squared.
double row_loss(bool binary, double mu, double y) {
    if (!binary) return 0.5 * (mu - y) * (mu - y);
    // The clamp keeps exp from overflowing and makes the loss flat beyond 50, so moving a margin
    // from 60 to 70 counts as neither gain nor harm.
    const double z = std::clamp(mu, -50.0, 50.0);
    return y > 0.5 ? std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
}

struct LeafRows {
    std::vector<uint32_t> fit;
    std::vector<uint32_t> calibration;
};

std::vector<LeafRows> rows_by_leaf(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> fit,
                                   std::span<const uint32_t> calibration) {
    // One entry per node slot, not per leaf, so that a node index addresses it directly; slots of
    // inner nodes stay empty. Rows keep the order of the input lists, which the cyclic shifts of
    // the shadow trials depend on.
    std::vector<LeafRows> leaves(tree.split_features.size());
    for (const uint32_t r : fit) leaves[leaf_index_binned(tree, binned, r)].fit.push_back(r);
    for (const uint32_t r : calibration) leaves[leaf_index_binned(tree, binned, r)].calibration.push_back(r);
    return leaves;
}

bool is_numeric_feature(const BinnedData& b, uint64_t f) {
    // A feature beyond the end of `is_categorical` counts as numeric, so an empty list means that
    // no feature is categorical.
    return f < b.n_features && !(f < b.is_categorical.size() && b.is_categorical[f]);
}

// The leaf's distinct numeric ancestor features, nearest first.
std::vector<uint64_t> ancestor_features(const BinnedData& b, std::span<const uint32_t> slots) {
    std::vector<uint64_t> features;
    for (const uint32_t f : slots) {
        // Unused slots hold kNoFeature. Categorical splits are passed over because a slope over
        // codes needs codes with an order.
        if (f == kNoFeature || !is_numeric_feature(b, f)) continue;
        if (std::find(features.begin(), features.end(), f) == features.end()) features.push_back(f);
    }
    return features;
}

// Mean and population sd of the feature's present codes on the rows, then its score; none when
// the codes do not vary or carry no curvature.
std::optional<ExpertCandidate> candidate_of(const ExpertRows& x, uint64_t f, std::span<const uint32_t> rows) {
    double sum = 0.0;
    std::size_t n = 0;
    for (const uint32_t r : rows) {
        const uint16_t code = code_at(x.binned, f, r);
        // Missing codes stay out of the mean and the sd, so the marker's own value cannot distort
        // the scale.
        if (code == kMissingBin) continue;
        sum += code;
        ++n;
    }
    if (n == 0) return std::nullopt;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const uint32_t r : rows) {
        const uint16_t code = code_at(x.binned, f, r);
        if (code != kMissingBin) squares += (code - mean) * (code - mean);
    }
    const double sd = std::sqrt(squares / static_cast<double>(n));
    // This guard must come before the first call to standardised, which divides by the sd. A
    // feature with one distinct code on these rows ends here.
    if (!std::isfinite(sd) || sd <= kLeastSd) return std::nullopt;
    ExpertCandidate c{0.0, f, mean, sd, 0.0};
    double sgz = 0.0;
    double shz = 0.0;
    for (const uint32_t r : rows) {
        // A missing code reads as 0, the mean, and so adds nothing to either sum.
        const double z = standardised(x.binned, c, r, 0.0);
        sgz += x.gradients[r] * z;
        shz += x.hessians[r] * z * z;
    }
    // Written as a negated comparison so that a NaN sum is turned down as well.
    if (!(shz > kLeastCurvature)) return std::nullopt;
    // The size of the Newton gain of a slope on this feature alone, whatever its sign: sums of -6
    // and 4 give 6 / 2 = 3. Its square is twice the loss drop that the quadratic model predicts
    // without ridge.
    c.score = std::fabs(sgz) / std::sqrt(shz);
    return c;
}

// Ridge on (1, z_1..z_m) with weights max(h, 1e-6); `z` holds m values per row in `rows`
// order. None when the solution has a non-finite entry.
std::optional<std::vector<double>> ridge_fit(const ExpertRows& x, std::span<const uint32_t> rows,
                                             std::span<const double> z, std::size_t m, double ridge) {
    // Solves (V'WV + ridge) beta = -V'g, the Newton step for a linear function added to the
    // margins, with one column more than there are features for the intercept.
    const std::size_t p = m + 1;
    std::vector<double> a(p * p, 0.0);
    std::vector<double> b(p, 0.0);
    std::vector<double> v(p, 1.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Only entries 1 to m are overwritten; v[0] keeps its 1 for every row and forms the
        // intercept column.
        std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(i * m), m, v.begin() + 1);
        // The floor lets a row with zero hessian still count a little, which keeps the matrix away
        // from singular when many hessians vanish.
        const double w = std::max(x.hessians[rows[i]], kLeastWeight);
        const double g = x.gradients[rows[i]];
        for (std::size_t j = 0; j < p; ++j) {
            for (std::size_t k = 0; k < p; ++k) a[j * p + k] += w * v[j] * v[k];
            b[j] -= g * v[j];
        }
    }
    // The intercept gets a tiny fixed ridge instead of the setting's, so a strong slope penalty
    // pulls the expert towards a constant level and not towards zero.
    a[0] += kInterceptRidge;
    for (std::size_t j = 1; j < p; ++j) a[j * p + j] += ridge;
    std::vector<double> beta = solve_spd_or_zeros(p, a, b);
    // An all-zero solution passes this test, but its step size comes out as 0 and the callers then
    // drop the expert.
    if (!std::all_of(beta.begin(), beta.end(), [](double q) { return std::isfinite(q); })) return std::nullopt;
    return beta;
}

// Standardised codes of the features, m per row; a missing code reads as `missing(c)`.
template <class Missing>
std::vector<double> code_matrix(const BinnedData& b, std::span<const ExpertCandidate> features,
                                std::span<const uint32_t> rows, Missing&& missing) {
    std::vector<double> z;
    z.reserve(rows.size() * features.size());
    for (const uint32_t r : rows) {
        for (const ExpertCandidate& c : features) z.push_back(standardised(b, c, r, missing(c)));
    }
    return z;
}

std::vector<double> gathered(std::span<const double> values, std::span<const uint32_t> rows) {
    std::vector<double> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = values[rows[i]];
    return out;
}

std::vector<double> scaled(std::span<const double> values, double factor) {
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] * factor;
    return out;
}

// Per calibration row: how much more the expert margin lowers the loss than the plain one.
std::vector<double> calibration_gains(const OrnavexModel& m, const ExpertRows& x, std::span<const uint32_t> rows,
                                      double plain_shift, std::span<const double> expert, double expert_step) {
    // The loss before the tree cancels out, leaving plain loss minus expert loss: 0.60 against
    // 0.50 gives a gain of 0.10. `plain_shift` already carries its step and the learning rate,
    // while `expert` holds bare outputs that are scaled here.
    const bool binary = task_of(m) == Task::Binary;
    std::vector<double> d(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double mu = x.margins[rows[i]];
        const double y = x.labels[rows[i]];
        const double before = row_loss(binary, mu, y);
        const double with_expert = row_loss(binary, mu + expert[i] * expert_step * m.learning_rate, y);
        const double with_plain = row_loss(binary, mu + plain_shift, y);
        d[i] = (before - with_expert) - (before - with_plain);
    }
    return d;
}

double population_sd(std::span<const double> d) {
    // A single gain shows no spread, so the noise part of the admission margin is then zero.
    if (d.size() < 2) return 0.0;
    double sum = 0.0;
    for (const double v : d) sum += v;
    const double mean = sum / static_cast<double>(d.size());
    double squares = 0.0;
    for (const double v : d) squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(d.size()));
}


// The fitted expert in raw form: c0 + sum c_j * code_j, a missing code read at its feature's
// `missing_code`.
struct RawExpert {
    double intercept = 0.0;
    std::vector<double> slopes;
};

RawExpert raw_form(std::span<const double> beta, std::span<const ExpertCandidate> features) {
    // Expands b (code - mean) / sd into an intercept part and a slope. With b0 = 0.5, b = 0.3,
    // mean 4 and sd 1.5, the slope is 0.2 and the intercept 0.5 - 0.8 = -0.3; at code 4 the result
    // is 0.5 again.
    RawExpert e{beta[0], {}};
    for (std::size_t j = 0; j < features.size(); ++j) {
        e.intercept -= beta[j + 1] * features[j].mean / features[j].sd;
        e.slopes.push_back(beta[j + 1] / features[j].sd);
    }
    return e;
}

std::vector<double> raw_expert_values(const BinnedData& b, const RawExpert& e,
                                      std::span<const ExpertCandidate> features, std::span<const uint32_t> rows) {
    std::vector<double> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double v = e.intercept;
        for (std::size_t j = 0; j < features.size(); ++j) {
            const uint16_t code = code_at(b, features[j].feature, rows[i]);
            v += e.slopes[j] * (code == kMissingBin ? features[j].missing_code : static_cast<double>(code));
        }
        out[i] = v;
    }
    return out;
}

// b0 + sum b_j z_j over rows of an m-wide standardised code matrix.
std::vector<double> standardised_values(std::span<const double> beta, std::span<const double> z, std::size_t m) {
    const std::size_t n = m == 0 ? 0 : z.size() / m;
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = beta[0];
        for (std::size_t j = 0; j < m; ++j) v += beta[j + 1] * z[i * m + j];
        out[i] = v;
    }
    return out;
}

// The rows moved forward by `shift` places, cyclically.
std::vector<uint32_t> shifted(std::span<const uint32_t> rows, uint64_t shift) {
    std::vector<uint32_t> out(rows.size());
    // Rows {3, 8, 9} with shift 1 become {8, 9, 3}. The same rows remain, so the codes keep their
    // distribution and only their pairing with gradients and labels changes.
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[(i + shift) % rows.size()];
    return out;
}

uint64_t cyclic_shift(uint64_t trial, uint64_t seed, std::size_t n) {
    // The shift lies in 1..n-1, never 0, so each place gets the entry of another place. n must be
    // at least 2, or the remainder would be taken by zero; expert_shadow_gain checks this before
    // calling.
    return mix_bits(trial * kTrialStride + seed) % (n - 1) + 1;
}

// One shadow trial's trimmed gain; none when its fit fails or its step is too small.
std::optional<double> shadow_trial(const OrnavexModel& m, const ExpertRows& x, const ShadowLeaf& leaf,
                                   uint64_t fit_shift, uint64_t calibration_shift) {
    const std::size_t k = leaf.features.size();
    const auto at_mean = [](const ExpertCandidate&) { return 0.0; };
    // Codes come from the shifted rows, while gradients and hessians below come from the unshifted
    // ones. All features shift together, so their relations to each other survive and only their
    // link to the target is broken.
    const std::vector<double> z = code_matrix(x.binned, leaf.features, shifted(leaf.fit_rows, fit_shift), at_mean);
    const auto beta = ridge_fit(x, leaf.fit_rows, z, k, m.expert_ridge_lambda);
    if (!beta) return std::nullopt;
    const std::vector<double> e = standardised_values(*beta, z, k);
    const double step = expert_step_size(gathered(x.gradients, leaf.fit_rows), gathered(x.hessians, leaf.fit_rows),
                                         scaled(e, m.learning_rate), m.expert_alpha_max, x.gain_unit);
    if (!(step > kLeastStep)) return std::nullopt;
    const std::vector<double> zc =
        code_matrix(x.binned, leaf.features, shifted(leaf.calibration_rows, calibration_shift), at_mean);
    // The plain side is the same as in judge_leaf, so a shadow gain and the real gain are measured
    // against one baseline.
    const double plain_shift = leaf.value * leaf.plain_step * m.learning_rate;
    return trimmed_total(
        calibration_gains(m, x, leaf.calibration_rows, plain_shift, standardised_values(*beta, zc, k), step));
}

// Working copies of the tree's tables. `values` has one entry per node and the other lists have k,
// with term j of leaf l at l * k + j.
struct ExpertTables {
    std::vector<double> values;
    std::vector<uint32_t> features;
    std::vector<double> slopes;
    std::vector<double> missing_codes;
    std::size_t k = 1;
    bool any_admitted = false;
};

// The code a missing value of the candidate's feature reads at: where a fit row of weight missed
// it, code 0, as the raw form always read it; else the hessian-weighted mean code, where the
// expert, fitted with those weights, stands at the leaf's level, so that a row missing a value
// no training row of the leaf missed is served that level rather than the slope's far end.
double missing_code_of(const ExpertRows& x, const ExpertCandidate& c, std::span<const uint32_t> rows) {
    double weighted_codes = 0.0;
    double weight = 0.0;
    for (const uint32_t r : rows) {
        const uint16_t code = code_at(x.binned, c.feature, r);
        const double h = x.hessians[r];
        // One missing row with positive hessian settles the answer at once. Otherwise codes 2 and
        // 6 with hessians 1 and 3 give (2 + 18) / 4 = 5, and the unweighted mean stands in when no
        // row has weight.
        if (code == kMissingBin && h > 0.0) return 0.0;
        if (code == kMissingBin) continue;
        weighted_codes += h * code;
        weight += h;
    }
    return weight > 0.0 ? weighted_codes / weight : c.mean;
}

// One leaf: fits its expert and writes it into the tables when admitted.
void judge_leaf(const OrnavexModel& m, const ExpertRows& x, uint32_t leaf, const LeafRows& rows,
                std::span<const uint32_t> ancestors, ExpertTables& out) {
    const std::vector<uint64_t> features = ancestor_features(x.binned, ancestors);
    std::vector<ExpertCandidate> candidates;
    for (const uint64_t f : features) {
        if (auto c = candidate_of(x, f, rows.fit)) candidates.push_back(*c);
    }
    if (candidates.empty()) return;
    // Sorted before the cut, so that the strongest candidates are the ones kept; the order also
    // fixes which term slot each feature takes.
    sort_scores_desc_then_id(candidates);
    candidates.resize(std::min(candidates.size(), out.k));
    const std::size_t k = candidates.size();
    for (ExpertCandidate& c : candidates) c.missing_code = missing_code_of(x, c, rows.fit);
    // The fit reads a missing code where the stored raw form will.
    const auto at_missing_code = [](const ExpertCandidate& c) { return (c.missing_code - c.mean) / c.sd; };
    const auto beta = ridge_fit(x, rows.fit, code_matrix(x.binned, candidates, rows.fit, at_missing_code), k,
                                m.expert_ridge_lambda);
    if (!beta) return;
    const RawExpert expert = raw_form(*beta, candidates);
    const std::vector<double> g = gathered(x.gradients, rows.fit);
    const std::vector<double> h = gathered(x.hessians, rows.fit);
    // Read before this leaf's entry is overwritten below, so it is still the constant value.
    const double v = tree_entry(out.values, leaf);
    // The plain value gets its own best step for the comparison, so an expert cannot win merely by
    // rescaling the leaf. This step is not stored: a leaf that is turned down keeps its value as
    // it was.
    const double a_plain = expert_step_size(g, h, std::vector<double>(rows.fit.size(), v * m.learning_rate),
                                            m.expert_alpha_max, x.gain_unit);
    const double a_exp =
        expert_step_size(g, h, scaled(raw_expert_values(x.binned, expert, candidates, rows.fit), m.learning_rate),
                         m.expert_alpha_max, x.gain_unit);
    if (!(a_exp > kLeastStep)) return;
    const std::vector<double> d =
        calibration_gains(m, x, rows.calibration, v * a_plain * m.learning_rate,
                          raw_expert_values(x.binned, expert, candidates, rows.calibration), a_exp);
    const double shadow = expert_shadow_gain(m, x, {leaf, rows.fit, rows.calibration, candidates, v, a_plain});
    // Grows with the ancestors looked at as well as the terms kept: three distinct ancestors of
    // which two became candidates, at a penalty of 0.1, cost (ln 4 + 1) * 2 * 0.1, about 0.48 gain
    // units.
    const double size_penalty = (std::log(1.0 + static_cast<double>(features.size())) + 1.0) *
                                static_cast<double>(k) * m.expert_param_penalty;
    const double fixed_margin = (size_penalty + m.expert_epsilon) * x.gain_unit;
    if (!expert_gains_admit(d, m.expert_se_multiplier, fixed_margin + shadow)) return;
    // The step is folded into intercept and slopes, but the learning rate is not, which keeps the
    // entry on the scale of the plain values. For an admitted leaf, this value is only the
    // intercept; its output also needs the slope terms.
    out.values[leaf] = expert.intercept * a_exp;
    for (std::size_t j = 0; j < k; ++j) {
        // Slots from k up to the table's width keep kNoFeature and slope 0 from the initial fill.
        out.features[leaf * out.k + j] = static_cast<uint32_t>(candidates[j].feature);
        out.slopes[leaf * out.k + j] = expert.slopes[j] * a_exp;
        out.missing_codes[leaf * out.k + j] = candidates[j].missing_code;
    }
    out.any_admitted = true;
}

}  // namespace

void sort_scores_desc_then_id(std::vector<ExpertCandidate>& c) {
    const auto before = [](const ExpertCandidate& a, const ExpertCandidate& b) {
        if (a.score > b.score) return true;
        if (b.score > a.score) return false;
        return a.feature < b.feature;
    };
    // Insertion sort: a handful of records, and stable under any scores, NaN included.
    for (std::size_t i = 1; i < c.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(c[j], c[j - 1]); --j) std::swap(c[j], c[j - 1]);
    }
}

// One Newton step along direction z, held within 0 and `alpha_max`. Gradients -1 and -2 with unit
// hessians and z = 1 give 3 / 2 = 1.5 before the small ridge; a direction that would raise the
// loss gives 0, not a negative step.
double expert_step_size(std::span<const double> g, std::span<const double> h, std::span<const double> z,
                        double alpha_max, double gain_unit) {
    internal_check(g.size() == h.size() && g.size() == z.size(), "step-size lists of different lengths");
    if (g.empty()) return 0.0;
    double sg = 0.0;
    double sh = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        sg += g[i] * z[i];
        sh += h[i] * z[i] * z[i];
    }
    // The ridge and the threshold below scale with the gain unit, so multiplying gradients,
    // hessians and unit by one factor leaves the step unchanged.
    sh += kStepRidge * gain_unit;
    if (sh <= kLeastCurvature * gain_unit) return 0.0;
    return std::min(alpha_max, std::max(0.0, -sg / sh));
}

double trimmed_total(std::span<const double> values) {
    const std::size_t n = values.size();
    double sum = 0.0;
    if (n < 20) {
        for (const double v : values) sum += v;
        return sum;
    }
    std::vector<double> sorted(values.begin(), values.end());
    stable_sort_by_key(sorted, [](double v) { return v; }, SortOrder::Ascending);
    // Drops a tenth of the values at each end and scales the mean of the rest back to n rows. With
    // 25 values, 2 go at each end and the mean of the middle 21 is multiplied by 25, so a few
    // extreme rows cannot carry an expert.
    const std::size_t drop = std::max<std::size_t>(n / 10, 1);
    for (std::size_t i = drop; i < n - drop; ++i) sum += sorted[i];
    return static_cast<double>(n) * (sum / static_cast<double>(n - 2 * drop));
}

bool expert_gains_admit(std::span<const double> gains, double se_multiplier, double fixed_margin) {
    if (gains.empty()) return false;
    const double n = static_cast<double>(gains.size());
    const auto wins = std::count_if(gains.begin(), gains.end(), [](double v) { return v > 0.0; });
    // The spread of a sum of n gains is sd * sqrt(n): 100 gains with sd 0.2 and multiplier 1 need
    // a total above 2 plus the fixed margin. The sd is taken over all gains, while the total
    // compared with it is trimmed.
    const double margin = se_multiplier * population_sd(gains) * std::sqrt(n) + fixed_margin;
    return static_cast<double>(wins) / n >= kLeastWinShare && trimmed_total(gains) > margin;
}

double expert_shadow_gain(const OrnavexModel& m, const ExpertRows& x, const ShadowLeaf& leaf) {
    const std::size_t n_fit = leaf.fit_rows.size();
    const std::size_t n_cal = leaf.calibration_rows.size();
    if (m.expert_shadow_trials == 0 || n_fit < 2 || n_cal < 2) return 0.0;
    // Depends only on the model seed and the node index, so a leaf draws the same shifts whatever
    // happens to other leaves.
    const uint64_t s = m.seed + leaf.leaf * kLeafStride;
    // Starting at 0 means that shadow trials can only raise the bar; failed and losing trials
    // leave it alone.
    double best = 0.0;
    for (uint64_t trial = 0; trial < std::min(m.expert_shadow_trials, kMostShadowTrials); ++trial) {
        const uint64_t fit_shift = cyclic_shift(trial, s + kFitShiftSalt, n_fit);
        const uint64_t calibration_shift = cyclic_shift(trial, s + kCalibrationShiftSalt, n_cal);
        const std::optional<double> gain = shadow_trial(m, x, leaf, fit_shift, calibration_shift);
        if (gain && *gain > best) best = *gain;
    }
    return best;
}

void admit_expert_leaves(const OrnavexModel& m, DecisionTree& tree, const BinnedData& binned,
                         std::span<const double> gradients, std::span<const double> hessians,
                         std::span<const double> margins, std::span<const double> labels,
                         std::span<const uint32_t> fit_rows, std::span<const uint32_t> calibration_rows) {
    if (fit_rows.empty() || !expert_leaves_enabled(m, binned.is_categorical)) return;
    // Checked once for both lists, because the code further down indexes the four row lists
    // without a check of its own.
    for (const auto* rows : {&fit_rows, &calibration_rows}) {
        for (const uint32_t r : *rows) {
            internal_check(r < gradients.size() && r < hessians.size() && r < margins.size() && r < labels.size(),
                           "expert row outside the row lists");
        }
    }
    const ExpertRows x{binned, gradients, hessians, margins, labels, gain_unit(m, gradients, hessians, fit_rows)};
    const std::size_t nodes = tree.split_features.size();
    ExpertTables out;
    out.k = std::clamp<uint64_t>(m.expert_max_terms, 1, 4);
    out.values = tree.values;
    // The product is checked for overflow, and the two lists below take their length from this one
    // so that all three stay aligned.
    out.features.assign(checked_mul_size(out.k, nodes), kNoFeature);
    out.slopes.assign(out.features.size(), 0.0);
    out.missing_codes.assign(out.features.size(), 0.0);
    const std::vector<uint32_t> ancestors = ancestor_split_features(tree, out.k);
    // Rows are routed once, before any leaf is judged; each node then reads only its own two
    // lists.
    const std::vector<LeafRows> leaves = rows_by_leaf(tree, binned, fit_rows, calibration_rows);
    for (uint32_t l = 0; l < nodes; ++l) {
        const LeafRows& rows = leaves[l];
        // The separate emptiness test matters when `expert_min_cal` is 0, since a leaf without
        // calibration rows has nothing to be judged on.
        if (tree.split_features[l] != kLeafFeature || rows.fit.size() < m.expert_min_leaf ||
            rows.calibration.size() < m.expert_min_cal || rows.calibration.empty()) {
            continue;
        }
        judge_leaf(m, x, l, rows, std::span(ancestors).subspan(l * out.k, out.k), out);
    }
    // Without an admission the tree stays exactly as it came in, with no ramp tables attached.
    if (!out.any_admitted) return;
    tree.values = std::move(out.values);
    tree.ramp_k = out.k;
    tree.ramp_features = std::move(out.features);
    tree.ramp_slopes = std::move(out.slopes);
    // Codes of 0 read as an absent list does: a tree without others keeps the older layout.
    const bool any_code =
        std::any_of(out.missing_codes.begin(), out.missing_codes.end(), [](double c) { return c != 0.0; });
    tree.ramp_missing_codes = any_code ? std::move(out.missing_codes) : std::vector<double>{};
}

}  // namespace ornavex
