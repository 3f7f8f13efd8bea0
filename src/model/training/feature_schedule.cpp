/*
 * Decides, tree by tree, which features a tree may use and whether its root is forced to one of
 * them. start_feature_round sets up the round's queue and counters, and schedule_tree_features
 * then reads and updates them, so it has to be called in tree order with one state per round. A
 * first tree with a main effect feature gets only that one; other trees take the cyclic path or
 * the plain path. The choices rest on gain scores from the gradients handed in with each call,
 * usually divided by a factor that grows with earlier picks. An empty result from the cyclic path
 * ends the round early.
 */
#include "model/training/feature_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "model/training/feature_scoring.h"
#include "model/training/sampling.h"

namespace ornavex {

namespace {

// A revisit of the feature the previous tree took weighs this much less again.
constexpr double kLastPickFactor = 1.35;
// Each earlier pick in the round adds this much to the divisor of a feature's gain, so two picks
// divide it by 2.3.
constexpr double kPickCountWeight = 0.65;

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The index of the largest score, the first on ties; none when no score beats -infinity.
std::optional<std::size_t> first_largest(std::span<const double> scores) {
    std::optional<std::size_t> best;
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // The strict comparison keeps the first of equal scores and lets no NaN win.
        if (scores[i] > top) {
            top = scores[i];
            best = i;
        }
    }
    return best;
}

double largest_gain(std::span<const double> gains) {
    double top = 0.0;
    // With top as the first argument, std::max keeps it when g is NaN, so the result is never NaN
    // and never below 0.
    for (double g : gains) top = std::max(top, g);
    return top;
}

FeatureMask only(std::size_t n, std::optional<uint64_t> feature) {
    FeatureMask mask(n, 0);
    if (feature && *feature < n) mask[*feature] = 1;
    return mask;
}

void count_pick(FeatureRoundState& st, uint64_t c) {
    // The counters exist only when features may be reused, so without reuse no last pick is
    // remembered either.
    if (st.pick_counts.empty()) return;
    if (c < st.pick_counts.size()) ++st.pick_counts[c];
    st.last_pick = c;
}

// The next adaptive cyclic feature: the best remaining queue entry, the rotation once the queue
// is spent without reuse, else a revisit scored against earlier picks. None ends the round.
std::optional<uint64_t> next_cyclic_feature(const OrnavexModel& m, FeatureRoundState& st, const GainInputs& now,
                                            const FeatureRound& fr, std::size_t t) {
    const std::size_t n = fr.n_features;
    // Without adaptive order the state is left untouched and the feature follows from the round
    // and tree numbers alone.
    if (!m.adaptive_cyclic_order) return rotating_cyclic_feature({}, fr.n_trees, fr.round, t, n);
    if (!st.queue.empty() || !m.cyclic_feature_reuse) {
        if (st.queue.empty()) return rotating_cyclic_feature({}, fr.n_trees, fr.round, t, n);
        // The remaining entries are scored again for each tree with the gradients of this call, so
        // the order can shift within a round.
        const std::vector<double> gains = parallel_map(st.queue.size(), [&](std::size_t i) {
            return feature_gain_score(now.binned, st.queue[i], now.gradients, now.hessians, m.split_pessimism,
                                      now.lambda);
        });
        // If no score beats minus infinity, the front entry is taken, so the queue still shrinks
        // by one per tree.
        const std::size_t at = first_largest(gains).value_or(0);
        const uint64_t c = st.queue[at];
        // Erasing in place keeps the queue ascending, which is why ties go to the lowest feature
        // index.
        st.queue.erase(st.queue.begin() + static_cast<std::ptrdiff_t>(at));
        count_pick(st, c);
        return c;
    }
    const std::vector<double> gains = feature_gains(m, now, n);
    const double ratio = m.cyclic_revisit_min_pressure_ratio;
    // The round ends once the best gain falls below the set share of the gain at the round's
    // start: with a ratio of 0.2 and a reference of 50, below 10. A reference of 0 turns the test
    // off.
    if (st.reference_gain > 0.0 && ratio > 0.0 && ratio * st.reference_gain > largest_gain(gains)) return std::nullopt;
    std::vector<double> scores(std::min(n, st.pick_counts.size()));
    for (std::size_t f = 0; f < scores.size(); ++f) {
        const double last = st.last_pick == f ? kLastPickFactor : 1.0;
        // A feature picked once, and picked last, has its gain divided by 1.65 x 1.35 = 2.2275, so
        // a gain of 10 scores about 4.49 and loses to an unpicked feature with a gain of 5.
        scores[f] = gains[f] / ((static_cast<double>(st.pick_counts[f]) * kPickCountWeight + 1.0) * last);
    }
    const std::optional<std::size_t> c = first_largest(scores);
    if (!c) return rotating_cyclic_feature({}, fr.n_trees, fr.round, t, n);
    count_pick(st, *c);
    return *c;
}

std::optional<TreeFeatures> cyclic_tree(const OrnavexModel& m, FeatureRoundState& st, const GainInputs& now,
                                        const FeatureRound& fr, std::size_t t) {
    // An empty mask rather than no value, since no value would end the round; returning here also
    // keeps the rotation from dividing by zero.
    if (fr.n_features == 0) return TreeFeatures{};
    const std::optional<uint64_t> c = next_cyclic_feature(m, st, now, fr, t);
    if (!c) return std::nullopt;
    TreeFeatures tf{.mask = only(fr.n_features, c), .forced_root = std::nullopt, .main_effect = false};
    if (m.cyclic_partner_features) {
        const std::optional<uint64_t> partner =
            choose_cyclic_partner(m, now.binned, *c, now.gradients, now.hessians, now.lambda);
        if (partner && *partner < fr.n_features) tf.mask[*partner] = 1;
        // The cyclic feature is the forced root even when no partner was found.
        tf.forced_root = c;
    }
    return tf;
}

// The feature of best gain per earlier anchoring, among those of positive finite gain.
std::optional<uint64_t> root_anchor(const OrnavexModel& m, FeatureRoundState& st, std::span<const double> gains) {
    const std::size_t n = std::min(gains.size(), st.anchor_counts.size());
    // Features without a usable gain keep minus infinity, which first_largest never picks, so
    // there is no anchor when no gain is positive.
    std::vector<double> scores(n, -std::numeric_limits<double>::infinity());
    for (std::size_t f = 0; f < n; ++f) {
        if (positive_finite(gains[f])) {
            // With a penalty of 0.5, a gain of 12 anchored twice before scores 12 / 2 = 6 and
            // loses to a fresh feature with a gain of 7.
            scores[f] = gains[f] / (static_cast<double>(st.anchor_counts[f]) * m.adaptive_root_anchor_penalty + 1.0);
        }
    }
    const std::optional<std::size_t> anchor = first_largest(scores);
    if (anchor) ++st.anchor_counts[*anchor];
    return anchor;
}

// The `colsample_bytree` share of the features of best gain per earlier use in the round.
FeatureMask adaptive_mask(const OrnavexModel& m, FeatureRoundState& st, std::span<const double> gains) {
    const std::size_t n = gains.size();
    // The argument order turns a NaN share into 0, which then keeps one feature.
    const double share = std::min(1.0, std::max(0.0, m.colsample_bytree));
    // Rounds up: a share of 0.25 of 10 features keeps 3.
    const std::size_t keep = std::min(n, std::max<std::size_t>(1, saturating_f64_to_usize(std::ceil(share * static_cast<double>(n)))));
    // The shortcut is taken only without counters, because with them even a full mask has to be
    // counted.
    if (st.mask_counts.empty() && keep >= n) return FeatureMask(n, 1);
    std::vector<double> scores(n);
    for (std::size_t f = 0; f < n; ++f) {
        const double used = f < st.mask_counts.size() ? static_cast<double>(st.mask_counts[f]) : 0.0;
        scores[f] = gains[f] / (used * m.adaptive_feature_mask_penalty + 1.0);
    }
    const std::vector<std::size_t> order = argsort_stable(scores, SortOrder::Descending);
    FeatureMask mask(n, 0);
    for (std::size_t j = 0; j < keep; ++j) {
        mask[order[j]] = 1;
        if (order[j] < st.mask_counts.size()) ++st.mask_counts[order[j]];
    }
    return mask;
}

TreeFeatures plain_tree(const OrnavexModel& m, FeatureRoundState& st, const GainInputs& now, const FeatureRound& fr,
                        Rng& rng, std::size_t t) {
    const std::size_t n = fr.n_features;
    // Both adaptive choices apply only in rounds with negative correlation, matching the counters
    // that start_feature_round sets up.
    const bool anchoring = m.adaptive_root_anchor && fr.negative_correlation && !st.anchor_counts.empty();
    const bool adaptive = m.adaptive_feature_mask && fr.negative_correlation && n > 0;
    std::vector<double> gains;
    // The gains are computed once and serve both the anchor and the mask, as each scoring passes
    // over the rows.
    if (anchoring || adaptive) gains = feature_gains(m, now, n);
    TreeFeatures tf;
    if (anchoring) tf.forced_root = root_anchor(m, st, gains);
    // The adaptive mask draws nothing from rng; only the view mask can advance the stream.
    tf.mask = adaptive ? adaptive_mask(m, st, gains) : feature_view_mask(m, rng, n, fr.round, t);
    // The anchor must be allowed even when the mask left it out. This can add one feature beyond
    // the share, and mask_counts does not record it.
    if (tf.forced_root && *tf.forced_root < tf.mask.size()) tf.mask[*tf.forced_root] = 1;
    return tf;
}

}  // namespace

std::vector<double> feature_gains(const OrnavexModel& m, const GainInputs& in, std::size_t n) {
    // Each score is one pass of its own over the rows; they run side by side.
    return parallel_map(n, [&](std::size_t f) {
        return feature_gain_score(in.binned, f, in.gradients, in.hessians, m.split_pessimism, in.lambda);
    });
}

std::size_t negative_correlation_tree_count(const OrnavexModel& m, const GainInputs& split, std::size_t k0) {
    const std::size_t n = split.binned.n_features;
    // Fewer than two trees or features, or a penalty that is not positive, leaves the requested
    // count unchanged.
    if (k0 < 2 || !(m.ncl_lambda > 0.0) || n < 2) return k0;
    double s1 = 0.0;
    double s2 = 0.0;
    for (double s : feature_gains(m, split, n)) {
        if (!positive_finite(s)) continue;
        s1 += s;
        s2 += s * s;
    }
    if (s1 <= 0.0 || s2 <= 0.0) return 1;
    // The squared sum over the sum of squares is the effective number of useful features: n equal
    // gains give n, a single dominant one gives nearly 1.
    const double e = std::min(static_cast<double>(n), std::max(1.0, s1 * s1 / s2));
    if (e <= 1.0) return 1;
    // Eight equal gains give e = 8 and sqrt(4) = 2 trees, while 32 give 4; the count never exceeds
    // k0.
    const std::size_t k = std::min(k0, saturating_f64_to_usize(std::floor(std::sqrt(e * 0.5))));
    return std::max<std::size_t>(k, 1);
}

std::vector<uint64_t> cyclic_feature_order(const OrnavexModel& m, const GainInputs& round, std::size_t n,
                                           bool negative_correlation) {
    // Given an empty order, rotating_cyclic_feature uses its rotation for every tree.
    if (!m.cyclic_features || !m.adaptive_cyclic_order || n == 0 || negative_correlation) return {};
    const std::vector<double> gains = feature_gains(m, round, n);
    const std::vector<std::size_t> order = argsort_stable(gains, SortOrder::Descending);
    return {order.begin(), order.end()};
}

std::optional<uint64_t> main_effect_feature(const OrnavexModel& m, const GainInputs& split, std::size_t round,
                                            std::optional<uint64_t> self_score_column) {
    const uint64_t interval = m.main_effect_interval;
    // The zero test comes before the modulo, which would otherwise divide by zero. An interval of
    // 5 selects the 0-based rounds 4, 9, 14.
    if (m.cyclic_features || split.binned.n_features == 0 || interval == 0 || (round + 1) % interval != 0) {
        return std::nullopt;
    }
    return choose_dominant_feature(split.binned, split.gradients, split.hessians, self_score_column, m.gamma,
                                   m.split_pessimism, split.lambda);
}

uint64_t rotating_cyclic_feature(std::span<const uint64_t> order, std::size_t n_trees, std::size_t round,
                                 std::size_t tree, std::size_t n) {
    // Trees past the end of the order go on with the rotation, which needs n > 0. With 3 trees per
    // round and 7 features, tree 2 of round 2 takes (6 + 2) mod 7 = 1.
    if (tree < order.size()) return order[tree];
    // Wrapping arithmetic: the rotation only needs the residue.
    return (static_cast<uint64_t>(n_trees) * round + tree) % n;
}

FeatureRoundState start_feature_round(const OrnavexModel& m, const GainInputs& round, const FeatureRound& fr) {
    FeatureRoundState st;
    const std::size_t n = fr.n_features;
    if (n == 0) return st;
    if (m.cyclic_features && m.adaptive_cyclic_order) {
        st.queue.resize(n);
        for (std::size_t f = 0; f < n; ++f) st.queue[f] = f;
        if (m.cyclic_feature_reuse) {
            st.pick_counts.assign(n, 0);
            // Measured once, before the round's first tree, as the yardstick for ending revisits;
            // it stays unset when the ratio is not positive, which saves a pass over the features.
            if (m.cyclic_revisit_min_pressure_ratio > 0.0) st.reference_gain = largest_gain(feature_gains(m, round, n));
        }
    }
    if (!m.cyclic_features && fr.negative_correlation) {
        if (m.adaptive_feature_mask) st.mask_counts.assign(n, 0);
        if (m.adaptive_root_anchor) st.anchor_counts.assign(n, 0);
    }
    return st;
}

std::optional<TreeFeatures> schedule_tree_features(const OrnavexModel& m, FeatureRoundState& st, const GainInputs& now,
                                                   const FeatureRound& fr, Rng& rng, std::size_t t) {
    // The main effect tree neither takes from the queue nor raises a counter, so its feature stays
    // available to the trees after it.
    if (t == 0 && fr.main_effect) {
        return TreeFeatures{.mask = only(fr.n_features, fr.main_effect), .forced_root = std::nullopt, .main_effect = true};
    }
    if (m.cyclic_features) return cyclic_tree(m, st, now, fr, t);
    return plain_tree(m, st, now, fr, rng, t);
}

}  // namespace ornavex
