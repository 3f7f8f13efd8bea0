/*
 * Turns categorical columns into smoothed per-category label statistics, each with a log row
 * count, and adds pairs and triples of the best columns when the labels support them. Fitting
 * groups rows by an integer key, scores each candidate on the whole data, keeps the top ones, and
 * then builds training values that leave out the block a row falls in. The model receives maps
 * built from all rows, which applying to new rows looks up by the same keys. One random generator
 * runs through a fit, so the order in which columns are built is part of the result. Fitting and
 * applying must emit columns in the same order: singles, pairs, then triples.
 */
#include "model/derived/ordered_ctr.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/setting_choices.h"

namespace ornavex {

namespace {

// Odd multipliers lose no bits in wrapping 64-bit arithmetic. The combined keys stored in a model
// depend on them, so changing one makes the pair and triple maps of an already fitted model miss.
constexpr uint64_t kP1 = 0x9e3779b185ebca87ULL;
constexpr uint64_t kP2 = 0xc2b2ae3d27d4eb4fULL;
constexpr uint64_t kMixM = 0xff51afd7ed558ccdULL;
// XORed into the model's seed, so this stage draws a different stream than a generator started
// from the bare seed.
constexpr uint64_t kSeedMask = 0xc7a5ce57ULL;
// Class indices are 16-bit throughout training; a larger label is refused before any table of
// n_rows values per class is allocated.
constexpr uint64_t kMaxClasses = 65536;
// Rows per task when stored tables are applied: each row's values are its own lookups.
constexpr std::size_t kApplyGrain = 4096;

using Column = std::vector<double>;
using Keys = std::vector<int64_t>;

// Keeps both log(v) and log(1 - v) finite in the scores. A group whose labels are all 1 is scored
// with 0.999999 at most.
double clamp_probability(double v) { return std::clamp(v, 1e-6, 0.999999); }

// The fit's constants: group threshold, pair density, smoothing, permutations and top count.
struct CtrSettings {
    // Groups with fewer rows add nothing to a score, and the groups that do count must cover at
    // least twice this many rows.
    uint64_t min_count;
    // Least average number of rows per distinct key that a pair or triple must have.
    uint64_t density;
    double smooth;
    uint64_t permutations;
    // Applied separately to singles, pairs and triples, not to their total.
    uint64_t top;
};

// Raises each setting to a usable minimum. A minimum count of 0 becomes 1 with density 5, while 20
// gives 20 for both. The positive smoothing keeps the denominator smooth + n above zero when no
// rows remain outside a block.
CtrSettings ctr_settings(const OrnavexModel& m) {
    const double smooth = m.ordered_ctr_smooth > 1e-12 ? m.ordered_ctr_smooth : 1e-12;  // NaN too
    return {std::max<uint64_t>(m.ordered_ctr_min_count, 1), std::max<uint64_t>(5, m.ordered_ctr_min_count), smooth,
            std::max<uint64_t>(m.ordered_ctr_permutations, 1), m.ordered_ctr_top_features};
}

// The values are row-major, so one column is read with a stride of n_cols.
Keys column_keys(const RawRows& rows, uint64_t col) {
    Keys keys(rows.n_rows);
    for (uint64_t r = 0; r < rows.n_rows; ++r) keys[r] = category_key(rows.x[r * rows.n_cols + col]);
    return keys;
}

std::vector<uint64_t> categorical_columns(const OrnavexModel& m, uint64_t n_cols) {
    std::vector<uint64_t> cols;
    for (uint64_t u = 0; u < n_cols; ++u) {
        // A flag list shorter than the column count is allowed; columns past its end count as not
        // categorical.
        if (u < m.cat_features.size() && m.cat_features[u]) cols.push_back(u);
    }
    return cols;
}

// A screened candidate: its members (raw columns for singles, positions among the kept singles
// for pairs and triples), its score and its key column.
struct CtrCandidate {
    // For combinations these positions also index the model's single-feature table, because a
    // single-output fit fills both in step.
    std::vector<std::size_t> members;
    double score = 0.0;
    Keys keys;
};

// Highest score first, equal scores in generation order; the first `top` stay.
void keep_best(std::vector<CtrCandidate>& candidates, uint64_t top) {
    // Stability decides which of several tied candidates survive the cut, so the choice is
    // reproducible.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CtrCandidate& a, const CtrCandidate& b) { return a.score > b.score; });
    if (candidates.size() > top) candidates.resize(top);
}

// Bernoulli log-likelihood of n labels with sum s under probability v, which must lie strictly
// between 0 and 1.
double log_likelihood(double s, double n, double v) { return s * std::log(v) + (n - s) * std::log(1.0 - v); }

double lookup(const KeyedValueMap& map, int64_t key, double fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}

std::size_t distinct_keys(const KeyGroups& g) { return g.keys.size(); }

// A kept single of a single-output fit: its keys, stored statistic and training column.
struct KeptSingle {
    // stat_map covers all rows and serves as the baseline when combinations are screened. training
    // holds the block-excluded values and is used for the residual columns, so that both terms of
    // a residual leave out a row's own label.
    Keys keys;
    KeyedValueMap stat_map;
    Column training;
};

// Measures how much the smoothed group means improve on the overall mean: log-likelihood gain for
// binary labels, otherwise the weighted squared shift. With mean 0.5, smoothing 1 and a group of 4
// rows summing to 4, the shift is 4.5 / 5 - 0.5 = 0.4 and the group adds 4 * 0.16 = 0.64.
double single_score(const KeyGroups& g, const CtrSettings& cs, double mean, bool binary) {
    const double ps = cs.smooth * mean;
    const double p = clamp_probability(mean);
    double score = 0.0;
    uint64_t covered = 0;
    for (std::size_t i = 0; i < g.keys.size(); ++i) {
        if (g.counts[i] < cs.min_count) continue;
        const double n = static_cast<double>(g.counts[i]);
        const double s = g.sums[i];
        covered += g.counts[i];
        if (binary) {
            const double q = clamp_probability((ps + s) / (cs.smooth + n));
            score += log_likelihood(s, n, q) - log_likelihood(s, n, p);
        } else {
            const double d = (s + ps) / (cs.smooth + n) - mean;
            score += n * d * d;
        }
    }
    // Coverage counts rows, not groups: with a minimum of 10, one group of 15 rows scores 0 and
    // one of 20 passes. A non-finite score also becomes 0, which drops the column and keeps NaN
    // out of the sort.
    return covered >= 2 * cs.min_count && std::isfinite(score) ? score : 0.0;
}

// Takes two or three members of equal length. Their order matters, because the key functions are
// not symmetric.
Keys combined_keys(const std::vector<const KeptSingle*>& members) {
    Keys keys(members[0]->keys.size());
    for (std::size_t r = 0; r < keys.size(); ++r) {
        keys[r] = members.size() == 2
                      ? pair_key(members[0]->keys[r], members[1]->keys[r])
                      : triple_key(members[0]->keys[r], members[1]->keys[r], members[2]->keys[r]);
    }
    return keys;
}

// The mean of a row's member statistics: (a + b) * 0.5 for pairs, (a + b + c) / 3 for triples.
double member_mean(const std::vector<const KeptSingle*>& members, std::size_t r, double fallback) {
    double total = 0.0;
    for (const KeptSingle* s : members) total += lookup(s->stat_map, s->keys[r], fallback);
    return members.size() == 2 ? total * 0.5 : total / 3.0;
}

// A combination's score against the mean of its members' stored statistics; 0 for a sparse or
// single-key combination.
double combination_score(const Keys& keys, const std::vector<const KeptSingle*>& members, std::span<const double> y,
                         const CtrSettings& cs, double mean, bool binary) {
    const KeyGroups g = accumulate_key_stats(keys, y);
    // The first test also protects the division from zero groups. The division is integral: at
    // density 5, 1000 rows with 180 keys give 5 and pass, while 201 keys give 4 and fail.
    if (distinct_keys(g) <= 1 || cs.density > keys.size() / distinct_keys(g)) return 0.0;
    std::vector<double> base_sums(g.keys.size(), 0.0);
    // The baseline is averaged over the rows of each group, because rows in one combined group get
    // their member values row by row.
    for (std::size_t r = 0; r < keys.size(); ++r) base_sums[g.group_of_row[r]] += member_mean(members, r, mean);
    const double ps = cs.smooth * mean;
    double score = 0.0;
    uint64_t covered = 0;
    for (std::size_t i = 0; i < g.keys.size(); ++i) {
        if (g.counts[i] < cs.min_count) continue;
        const double n = static_cast<double>(g.counts[i]);
        const double s = g.sums[i];
        const double stat = (ps + s) / (cs.smooth + n);
        const double base = base_sums[i] / n;
        covered += g.counts[i];
        if (binary) {
            // This gain can be negative when the members' mean already explains the labels better
            // than the smoothed combination does. The caller keeps only positive scores.
            score += log_likelihood(s, n, clamp_probability(stat)) - log_likelihood(s, n, clamp_probability(base));
        } else {
            score += n * (stat - base) * (stat - base);
        }
    }
    return std::isfinite(score) && covered >= 2 * cs.min_count ? score : 0.0;
}

// Every combination of `order` kept singles (in kept order) with a positive score.
std::vector<CtrCandidate> combination_candidates(const std::vector<KeptSingle>& kept, std::size_t order,
                                                 std::span<const double> y, const CtrSettings& cs, double mean,
                                                 bool binary) {
    std::vector<CtrCandidate> candidates;
    const std::size_t k = kept.size();
    const auto consider = [&](std::vector<std::size_t> members) {
        std::vector<const KeptSingle*> singles;
        // Pointers into kept stay valid because the vector does not grow while combinations are
        // built.
        for (std::size_t i : members) singles.push_back(&kept[i]);
        Keys keys = combined_keys(singles);
        const double score = combination_score(keys, singles, y, cs, mean, binary);
        if (score > 0.0) candidates.push_back({std::move(members), score, std::move(keys)});
    };
    // Visits each index set once with i < j < l, so four kept singles give six pairs or four
    // triples. Generation order settles ties in the later ranking.
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            if (order == 2) {
                consider({i, j});
                continue;
            }
            for (std::size_t l = j + 1; l < k; ++l) consider({i, j, l});
        }
    }
    return candidates;
}

// Appends a combination's statistic, count and residual against its members' training columns.
void append_combination_columns(std::vector<Column>& out, OrderedCtrColumn& c,
                                const std::vector<const KeptSingle*>& members) {
    // Must be computed before the moves below, which empty the statistic. It holds what the
    // combination adds beyond the average of its members.
    Column residual(c.stat.size());
    for (std::size_t r = 0; r < residual.size(); ++r) {
        double total = 0.0;
        for (const KeptSingle* s : members) total += s->training[r];
        residual[r] = members.size() == 2 ? c.stat[r] + total * -0.5 : c.stat[r] + total / -3.0;
    }
    out.push_back(std::move(c.stat));
    out.push_back(std::move(c.count));
    out.push_back(std::move(residual));
}

// Handles binary and regression fits. Singles are finished first, since combinations need their
// stored maps for screening and their training columns for residuals.
std::vector<Column> fit_single_output(OrnavexModel& m, const RawRows& rows, std::span<const double> y,
                                      const CtrSettings& cs, Rng& rng) {
    double sum = 0.0;
    for (uint64_t r = 0; r < rows.n_rows; ++r) sum += y[r];
    // A NaN label makes the mean NaN, so the scores turn to 0 and no column is produced.
    const double mean = sum / static_cast<double>(rows.n_rows);
    m.ordered_ctr_prior = mean;
    const bool binary = task_of(m) == Task::Binary;
    const std::span<const double> labels = y.first(rows.n_rows);
    std::vector<CtrCandidate> singles;
    for (uint64_t u : categorical_columns(m, rows.n_cols)) {
        Keys keys = column_keys(rows, u);
        const KeyGroups g = accumulate_key_stats(keys, labels);
        // A column with a single key cannot separate rows, so it is skipped before scoring.
        if (distinct_keys(g) < 2) continue;
        const double score = single_score(g, cs, mean, binary);
        if (score > 0.0) singles.push_back({{u}, score, std::move(keys)});
    }
    keep_best(singles, cs.top);
    std::vector<Column> out;
    std::vector<KeptSingle> kept;
    for (CtrCandidate& c : singles) {
        stop_if_interrupted();
        OrderedCtrColumn col = ordered_ctr_column(c.keys, labels, rows.n_rows, mean, cs.smooth, cs.permutations, rng);
        // Copied here and moved into kept below, because the combinations still need this column
        // after it has been emitted.
        out.push_back(col.stat);
        out.push_back(std::move(col.count));
        // The four single tables are filled together and share one index; applying relies on that
        // alignment.
        m.ordered_ctr_features.push_back(c.members[0]);
        m.ordered_ctr_priors.push_back(mean);
        m.ordered_ctr_maps.push_back(col.stat_map);
        m.ordered_ctr_count_maps.push_back(std::move(col.count_map));
        kept.push_back({std::move(c.keys), std::move(col.stat_map), std::move(col.stat)});
    }
    for (std::size_t order : {std::size_t{2}, std::size_t{3}}) {
        // Triples need at least three kept singles and a binary task; otherwise the loop ends
        // after the pairs.
        if (order == 3 && (kept.size() <= 2 || !binary)) break;
        std::vector<CtrCandidate> combos = combination_candidates(kept, order, labels, cs, mean, binary);
        keep_best(combos, cs.top);
        for (CtrCandidate& c : combos) {
            stop_if_interrupted();
            std::vector<const KeptSingle*> members;
            for (std::size_t i : c.members) members.push_back(&kept[i]);
            OrderedCtrColumn col =
                ordered_ctr_column(c.keys, labels, rows.n_rows, mean, cs.smooth, cs.permutations, rng);
            // Translates a position among the kept singles back to its raw column. Pairs are
            // stored in kept order, which follows score: if column 7 outranks column 2, the entry
            // is (7, 2). Applying must build the key in that same order.
            const auto column_of = [&](std::size_t i) { return m.ordered_ctr_features[c.members[i]]; };
            if (order == 2) {
                m.ordered_ctr_pair_features.emplace_back(column_of(0), column_of(1));
                m.ordered_ctr_pair_maps.push_back(col.stat_map);
                m.ordered_ctr_pair_count_maps.push_back(col.count_map);
            } else {
                m.ordered_ctr_triple_features.push_back({column_of(0), column_of(1), column_of(2)});
                m.ordered_ctr_triple_maps.push_back(col.stat_map);
                m.ordered_ctr_triple_count_maps.push_back(col.count_map);
            }
            append_combination_columns(out, col, members);
        }
    }
    return out;
}

// The class a label rounds to (half away from zero, saturating), when it is finite and not negative.
// Per class, the screening score of one key column over the valid rows.
double multiclass_score(const Keys& keys, std::span<const std::optional<uint64_t>> valid_class,
                        std::span<const double> prior, const CtrSettings& cs) {
    // Only the grouping is needed here, so the targets are zeros.
    const KeyGroups g = accumulate_key_stats(keys, std::vector<double>(keys.size(), 0.0));
    if (distinct_keys(g) < 2) return 0.0;
    // Valid rows ordered by (group, class): each run is one (group, class) count.
    std::vector<std::pair<std::size_t, uint64_t>> members;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        if (valid_class[r]) members.emplace_back(g.group_of_row[r], *valid_class[r]);
    }
    std::sort(members.begin(), members.end());
    double score = 0.0;
    uint64_t covered = 0;
    for (std::size_t start = 0; start < members.size();) {
        std::size_t end = start;
        while (end < members.size() && members[end].first == members[start].first) ++end;
        // Counts just the rows with a valid class, so a group's size here can be smaller than its
        // row count.
        const auto n = static_cast<uint64_t>(end - start);
        if (n >= cs.min_count) {
            covered += n;
            for (std::size_t c0 = start; c0 < end;) {
                std::size_t c1 = c0;
                while (c1 < end && members[c1].second == members[c0].second) ++c1;
                const double nc = static_cast<double>(c1 - c0);
                const double p = prior[members[c0].second];
                const double q = clamp_probability((cs.smooth * p + nc) / (static_cast<double>(n) + cs.smooth));
                // Classes absent from a group would contribute zero, so visiting the present ones
                // is enough. With four rows all of one class, prior 0.5 and smoothing 1, q is 4.5
                // / 5 = 0.9 and the gain is 4 * ln(1.8), about 2.35.
                score += nc * (std::log(q) - std::log(p));
                c0 = c1;
            }
        }
        start = end;
    }
    return covered >= 2 * cs.min_count && std::isfinite(score) ? score : 0.0;
}

std::vector<Column> fit_multiclass(OrnavexModel& m, const RawRows& rows, std::span<const double> y,
                                   const CtrSettings& cs, Rng& rng) {
    const std::span<const double> labels = y.first(rows.n_rows);
    const uint64_t k = rounded_class_count(labels);
    // The tables were cleared before this call, so returning here leaves a model that adds no such
    // columns.
    if (k < 2) return {};
    std::vector<std::optional<uint64_t>> valid_class(rows.n_rows);
    std::vector<double> counts(k, 0.0);
    double n_valid = 0.0;
    for (uint64_t r = 0; r < rows.n_rows; ++r) {
        const std::optional<uint64_t> c = rounded_class(labels[r]);
        // Labels further than 1e-6 from a whole number take no part in the priors or the
        // screening.
        if (!c || std::fabs(labels[r] - static_cast<double>(*c)) > 1e-6) continue;
        valid_class[r] = c;
        // In range, because k is one more than the largest class of these same labels.
        counts[*c] += 1.0;
        n_valid += 1.0;
    }
    if (n_valid == 0.0) return {};
    std::vector<double> prior(k);
    // A class without valid rows gets 1e-6 instead of 0, which keeps its logarithm finite. Labels
    // 0, 0, 1, 3 give priors 0.5, 0.25, 0.000001 and 0.25.
    for (uint64_t c = 0; c < k; ++c) prior[c] = clamp_probability(counts[c] / n_valid);
    // Serves as the fallback when an entry has no prior of its own.
    m.ordered_ctr_prior = 1.0 / static_cast<double>(k);
    std::vector<CtrCandidate> chosen;
    for (uint64_t u : categorical_columns(m, rows.n_cols)) {
        Keys keys = column_keys(rows, u);
        const double score = multiclass_score(keys, valid_class, prior, cs);
        if (score > 0.0) chosen.push_back({{u}, score, std::move(keys)});
    }
    keep_best(chosen, cs.top);
    std::vector<Column> out;
    out.reserve(checked_mul_size(chosen.size(), checked_mul_size(k, 2)));
    Column target(rows.n_rows);
    for (const CtrCandidate& c : chosen) {
        stop_if_interrupted();
        // Each chosen column yields k consecutive table entries and 2k output columns, one
        // statistic and count per class, treated as one-against-the-rest targets. The entry for
        // class cls of the i-th chosen column is i * k + cls.
        for (uint64_t cls = 0; cls < k; ++cls) {
            for (uint64_t r = 0; r < rows.n_rows; ++r) target[r] = rounded_class(labels[r]) == cls ? 1.0 : 0.0;
            OrderedCtrColumn col = ordered_ctr_column(c.keys, target, rows.n_rows, prior[cls], cs.smooth,
                                                      cs.permutations, rng);
            out.push_back(std::move(col.stat));
            out.push_back(std::move(col.count));
            m.ordered_ctr_features.push_back(c.members[0]);
            m.ordered_ctr_priors.push_back(prior[cls]);
            m.ordered_ctr_maps.push_back(std::move(col.stat_map));
            m.ordered_ctr_count_maps.push_back(std::move(col.count_map));
        }
    }
    return out;
}

// The first entry of `features` naming `column`, when it has a stored map.
const KeyedValueMap* member_map(const OrnavexModel& m, uint64_t column) {
    // Returns null when the column has no entry or no map; the caller then uses the global prior
    // for that member.
    const auto it = std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), column);
    const auto at = static_cast<std::size_t>(it - m.ordered_ctr_features.begin());
    return it != m.ordered_ctr_features.end() && at < m.ordered_ctr_maps.size() ? &m.ordered_ctr_maps[at] : nullptr;
}

// Applies one pair or triple entry: statistic, count value and residual per row.
template <std::size_t N>
void apply_combination(const OrnavexModel& m, const RawRows& rows, const std::array<uint64_t, N>& cols,
                       const KeyedValueMap& stats, const KeyedValueMap* counts, std::vector<Column>& out) {
    // Resolved once before the row loop, so the table search is not repeated per row.
    std::array<const KeyedValueMap*, N> members{};
    for (std::size_t i = 0; i < N; ++i) members[i] = member_map(m, cols[i]);
    const double prior = m.ordered_ctr_prior;
    Column stat(rows.n_rows), count(rows.n_rows), residual(rows.n_rows);
    // Each row writes just its own slots, and the maps are only read, so tasks need no locking.
    parallel_for(rows.n_rows, kApplyGrain, [&](std::size_t r) {
        std::array<int64_t, N> keys{};
        double total = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            keys[i] = category_key(rows.x[r * rows.n_cols + cols[i]]);
            // A category not seen in fitting contributes the prior, as does a member without a
            // map.
            total += members[i] ? lookup(*members[i], keys[i], prior) : prior;
        }
        // Index N - 1 is the third key for triples and stays inside the array when this template
        // is built for pairs.
        const int64_t key = N == 2 ? pair_key(keys[0], keys[1]) : triple_key(keys[0], keys[1], keys[N - 1]);
        stat[r] = lookup(stats, key, prior);
        // An unseen combination has count value 0, which equals log1p(0).
        count[r] = counts ? lookup(*counts, key, 0.0) : 0.0;
        residual[r] = N == 2 ? stat[r] + total * -0.5 : stat[r] + total / -3.0;
    });
    out.push_back(std::move(stat));
    out.push_back(std::move(count));
    out.push_back(std::move(residual));
}

}  // namespace

std::optional<uint64_t> rounded_class(double label) {
    // The sign is tested before rounding, so -0.2 has no class although it would round to zero,
    // while 1.5 becomes class 2.
    if (!std::isfinite(label) || label < 0.0) return std::nullopt;
    return saturating_f64_to_u64(std::round(label));
}

// The class count of the labels; refuses a class index that no multiclass training can hold.
uint64_t rounded_class_count(std::span<const double> labels) {
    std::optional<uint64_t> largest;
    double largest_label = 0.0;
    for (double v : labels) {
        const std::optional<uint64_t> c = rounded_class(v);
        if (c && (!largest || *c > *largest)) {
            largest = c;
            largest_label = v;
        }
    }
    // No usable label at all gives 0 classes, which the multiclass fit treats like too few.
    if (!largest) return 0;
    // Checked before adding one, so a saturated index cannot wrap around to 0. The original label
    // is kept for the message.
    if (*largest >= kMaxClasses) {
        throw_value_error(format_text("multiclass labels must be class indices below 65536; the largest is {}",
                                      largest_label));
    }
    // Gaps count too: labels 0, 1 and 4 give 5 classes.
    return *largest + 1;
}

void clear_ordered_ctr_tables(OrnavexModel& m) {
    m.ordered_ctr_features = {};
    m.ordered_ctr_priors = {};
    m.ordered_ctr_maps = {};
    m.ordered_ctr_count_maps = {};
    m.ordered_ctr_pair_features = {};
    m.ordered_ctr_pair_maps = {};
    m.ordered_ctr_pair_count_maps = {};
    m.ordered_ctr_triple_features = {};
    m.ordered_ctr_triple_maps = {};
    m.ordered_ctr_triple_count_maps = {};
    m.ordered_ctr_prior = 0.0;
}

// Truncation puts 2.1 and 2.9 in the same category. NaN gets the smallest integer, forming a
// category of its own that is shared only with values saturating to that same end.
int64_t category_key(double v) {
    if (std::isnan(v)) return std::numeric_limits<int64_t>::min();
    return saturating_f64_to_i64(v);
}

// Each step can be undone, so distinct inputs stay distinct; the shifts carry high bits into the
// low ones.
uint64_t key_mix(uint64_t h) {
    h ^= h >> 33;
    h *= kMixM;
    h ^= h >> 33;
    return h;
}

// The two multipliers differ, so swapping k1 and k2 generally gives another key.
int64_t pair_key(int64_t k1, int64_t k2) {
    return static_cast<int64_t>(key_mix((static_cast<uint64_t>(k1) * kP1) ^ (static_cast<uint64_t>(k2) * kP2)));
}

int64_t triple_key(int64_t k1, int64_t k2, int64_t k3) {
    // The pair's key acts as the first operand for the third value, so order matters here as well.
    const auto ab = static_cast<uint64_t>(pair_key(k1, k2));
    return static_cast<int64_t>(key_mix((ab * kP1) ^ (static_cast<uint64_t>(k3) * kP2)));
}

KeyGroups accumulate_key_stats(std::span<const int64_t> keys, std::span<const double> targets) {
    KeyGroups g;
    const std::size_t n = std::min(keys.size(), targets.size());
    g.group_of_row.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        // Group numbers follow first appearance: keys 7, 3, 7 give groups 0, 1, 0 with counts 2
        // and 1. A repeated key leaves its stored number unchanged. Walking groups by number
        // instead of by map order keeps floating-point sums reproducible.
        const auto [it, fresh] = g.index.emplace(keys[r], g.keys.size());
        if (fresh) {
            g.keys.push_back(keys[r]);
            g.counts.push_back(0);
            g.sums.push_back(0.0);
        }
        ++g.counts[it->second];
        g.sums[it->second] += targets[r];
        g.group_of_row[r] = it->second;
    }
    return g;
}

// Builds the training values by subtracting each block's contribution from the group totals,
// averaged over random permutations, and the stored maps from the full totals. The number of
// permutations must be at least 1.
OrderedCtrColumn ordered_ctr_column(std::span<const int64_t> keys, std::span<const double> targets, uint64_t n,
                                    double prior, double smooth, uint64_t permutations, Rng& rng) {
    internal_check(keys.size() >= n && targets.size() >= n, "fewer keys or targets than rows");
    const KeyGroups totals = accumulate_key_stats(keys.first(n), targets.first(n));
    const double ps = prior * smooth;
    // Five blocks, or one per row for two to four rows. A single row gets two blocks, the first
    // empty, and its statistic falls back to the prior.
    const uint64_t blocks = std::min<uint64_t>(std::max<uint64_t>(n, 2), 5);
    OrderedCtrColumn out{Column(n, 0.0), Column(n, 0.0), {}, {}};
    std::vector<uint64_t> order(n);
    // Per group, the rows and target sum of the current block; reset after each block.
    std::vector<uint64_t> block_count(totals.keys.size(), 0);
    std::vector<double> block_sum(totals.keys.size(), 0.0);
    for (uint64_t p = 0; p < permutations; ++p) {
        std::iota(order.begin(), order.end(), uint64_t{0});
        // Continues from the previous permutation's generator state, so each pass splits the rows
        // differently.
        if (n >= 2) rng.shuffle(order);
        for (uint64_t b = 0; b < blocks; ++b) {
            // Blocks cover all rows without overlap even when sizes differ: 12 rows split at 0, 2,
            // 4, 7, 9 and 12.
            const uint64_t begin = b * n / blocks, end = (b + 1) * n / blocks;
            for (uint64_t i = begin; i < end; ++i) {
                const std::size_t g = totals.group_of_row[order[i]];
                ++block_count[g];
                block_sum[g] += targets[order[i]];
            }
            // Needs the finished block sums, so it cannot be merged with the loop above: a row
            // must also leave out block members that come after it.
            for (uint64_t i = begin; i < end; ++i) {
                const uint64_t r = order[i];
                const std::size_t g = totals.group_of_row[r];
                const double n_out = static_cast<double>(sat_sub_u64(totals.counts[g], block_count[g]));
                const double s_out = totals.sums[g] - block_sum[g];
                // With prior 0.5, smoothing 10 and a group of 4 rows summing to 3, a block holding
                // one of them with label 1 leaves (2 + 5) / (10 + 3), about 0.538.
                out.stat[r] += (s_out + ps) / (smooth + n_out);
                out.count[r] += std::log1p(n_out);
            }
            // Clears just the groups this block touched, which costs the block's rows rather than
            // all groups.
            for (uint64_t i = begin; i < end; ++i) {
                const std::size_t g = totals.group_of_row[order[i]];
                block_count[g] = 0;
                block_sum[g] = 0.0;
            }
        }
    }
    if (permutations != 1) {
        const double p = static_cast<double>(permutations);
        for (double& v : out.stat) v /= p;
        for (double& v : out.count) v /= p;
    }
    // New rows have no label in the totals, so nothing is left out here: the same group of 4 is
    // stored as (3 + 5) / 14, about 0.571.
    for (std::size_t g = 0; g < totals.keys.size(); ++g) {
        const double count = static_cast<double>(totals.counts[g]);
        out.stat_map[totals.keys[g]] = (totals.sums[g] + ps) / (count + smooth);
        out.count_map[totals.keys[g]] = std::log1p(count);
    }
    return out;
}

std::vector<std::vector<double>> fit_ordered_ctr(OrnavexModel& model, const RawRows& rows, std::span<const double> y) {
    // Done before the early return, so a refit with the option switched off does not keep the old
    // tables.
    clear_ordered_ctr_tables(model);
    if (rows.n_cols == 0 || rows.n_rows == 0 || !model.ordered_ctr || model.ordered_ctr_top_features == 0) return {};
    internal_check(rows.x.size() >= checked_mul_size(rows.n_rows, rows.n_cols) && y.size() >= rows.n_rows,
                   "ordered statistics need every value and label of the rows");
    const CtrSettings cs = ctr_settings(model);
    Rng rng(model.seed ^ kSeedMask);
    if (task_of(model) == Task::Multiclass) return fit_multiclass(model, rows, y, cs, rng);
    return fit_single_output(model, rows, y, cs, rng);
}

// Rebuilds the columns in the order fitting emitted them: two per single entry, three per pair or
// triple. Skipped entries produce no columns, so the later ones move up.
std::vector<std::vector<double>> apply_ordered_ctr(const OrnavexModel& m, const RawRows& rows) {
    internal_check(rows.x.size() >= checked_mul_size(rows.n_rows, rows.n_cols), "fewer values than rows times columns");
    std::vector<Column> out;
    for (std::size_t u = 0; u < m.ordered_ctr_features.size(); ++u) {
        const uint64_t f = m.ordered_ctr_features[u];
        // The feature test guards the read in the row loop, since an entry may name a column that
        // narrower rows do not have.
        if (f >= rows.n_cols || u >= m.ordered_ctr_maps.size()) continue;
        // Multiclass entries carry their class's prior, so an unseen category falls back to that
        // class's rate.
        const double fallback = u < m.ordered_ctr_priors.size() ? m.ordered_ctr_priors[u] : m.ordered_ctr_prior;
        const KeyedValueMap* counts = u < m.ordered_ctr_count_maps.size() ? &m.ordered_ctr_count_maps[u] : nullptr;
        Column stat(rows.n_rows), count(rows.n_rows);
        parallel_for(rows.n_rows, kApplyGrain, [&](std::size_t r) {
            const int64_t key = category_key(rows.x[r * rows.n_cols + f]);
            stat[r] = lookup(m.ordered_ctr_maps[u], key, fallback);
            // Without a count map the column is still emitted, filled with zeros, so the layout
            // holds.
            count[r] = counts ? lookup(*counts, key, 0.0) : 0.0;
        });
        out.push_back(std::move(stat));
        out.push_back(std::move(count));
    }
    for (std::size_t j = 0; j < m.ordered_ctr_pair_features.size(); ++j) {
        const auto [a, b] = m.ordered_ctr_pair_features[j];
        if (a >= rows.n_cols || b >= rows.n_cols || j >= m.ordered_ctr_pair_maps.size()) continue;
        const KeyedValueMap* counts = j < m.ordered_ctr_pair_count_maps.size() ? &m.ordered_ctr_pair_count_maps[j] : nullptr;
        apply_combination<2>(m, rows, {a, b}, m.ordered_ctr_pair_maps[j], counts, out);
    }
    for (std::size_t j = 0; j < m.ordered_ctr_triple_features.size(); ++j) {
        const U64Triple& t = m.ordered_ctr_triple_features[j];
        // All three members must exist in the rows, because the key is built from each of them.
        if (t[0] >= rows.n_cols || t[1] >= rows.n_cols || t[2] >= rows.n_cols || j >= m.ordered_ctr_triple_maps.size()) {
            continue;
        }
        const KeyedValueMap* counts =
            j < m.ordered_ctr_triple_count_maps.size() ? &m.ordered_ctr_triple_count_maps[j] : nullptr;
        apply_combination<3>(m, rows, t, m.ordered_ctr_triple_maps[j], counts, out);
    }
    return out;
}

}  // namespace ornavex
