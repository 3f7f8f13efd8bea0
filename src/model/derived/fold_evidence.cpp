/*
 * Turns categorical columns, alone and in tuples, into numeric columns built from target
 * statistics per combination of categories. Fitting scores candidate tuples, groups the rows by a
 * hashed key, and gives a training row the statistics of its group without the row's own fold; the
 * sums over all rows are stored in the model as tables. Prediction looks keys up in those tables
 * and passes through the same evidence and assembly functions, so both sides yield the same
 * columns in the same order. A second stage repeats the scheme on the residuals of small probe
 * ensembles. It reuses the tuples the first stage stored, so that stage has to run first, and the
 * column count function mirrors the layout of both.
 */
#include "model/derived/fold_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/radix_sort.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

using Column = std::vector<double>;
using Tuple = std::vector<uint64_t>;

// Added to the model seed, so the evidence stage and the residual stage draw different fold
// assignments from one seed: with seed 0 they use 3326 and 53218.
constexpr uint64_t kFoldSeedOffset = 3326;
constexpr uint64_t kResidualSeedOffset = 53218;
constexpr double kProbeRate = 0.3;
constexpr std::size_t kMaxSingles = 64;
// These pools bound the tuples to score: pairs come from the 12 best single columns, at most 66 of
// them, and triples and quads from the best 6, at most 20 and 15.
constexpr std::size_t kPairPool = 12;
constexpr std::size_t kDeepPool = 6;
// A tuple's keys, then its rows grouped by key in a hash table with their sums, cost about as much
// as this many passes over the rows in order; so does a row's lookup in a stored table.
constexpr uint64_t kTupleRowPasses = 32;
// Rows of one task of the per-row loops over a tuple's rows.
constexpr std::size_t kEvidenceChunk = 4096;
// Divides pooled sums by count^kPoolExponent, so many weak tuples do not swamp the pool.
constexpr double kPoolExponent = 0.723;

// Keeps log_odds finite for a probability of 0 or 1; the limits correspond to log odds of about
// -13.8 and 13.8.
double clamp_probability(double v) { return std::clamp(v, 1e-6, 0.999999); }
double log_odds(double p) { return std::log(p / (1.0 - p)); }

// Largest shift in log odds that evidence may show before weighting, narrower for tuples of more
// columns. cfe_evidence applies it on the log-odds scale alone, not to regression-like targets.
double arity_clip(uint64_t arity) { return arity <= 1 ? 3.605 : arity == 2 ? 2.699 : 2.02; }

// Four tuples divide the sum by about 2.72 instead of 4, so agreeing tuples still add up to more
// than their mean. The floor of 1 keeps the divisor nonzero for an empty pool.
double pool_divisor(std::size_t count) {
    return std::pow(static_cast<double>(std::max<std::size_t>(count, 1)), kPoolExponent);
}

// Rows grouped by key, the groups in increasing order of their keys; missing keys belong to no
// group.
struct TupleGroups {
    // Sorted and free of duplicates. A key's position is its group number, and the stored tables
    // rely on this order when they insert at the end.
    std::vector<uint64_t> keys;
    std::vector<std::size_t> group_of_row;  // kNoGroup for missing keys
};
constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

// The distinct keys sorted, then every row's group found among them on the pool: a tuple of
// many levels has up to a group per row, which a hash table would take a row at a time.
TupleGroups group_keys(std::span<const uint64_t> keys) {
    TupleGroups g;
    g.keys.reserve(keys.size());
    for (uint64_t key : keys) {
        if (key != kMissingTupleKey) g.keys.push_back(key);
    }
    std::vector<uint64_t> scratch(g.keys.size());
    radix_sort_u64(g.keys, scratch);
    g.keys.erase(std::unique(g.keys.begin(), g.keys.end()), g.keys.end());
    g.group_of_row.assign(keys.size(), kNoGroup);
    // A present key is in the sorted list by construction, so lower_bound lands exactly on it.
    // Keys {9, 4, missing, 9} give the list {4, 9} and the groups {1, 0, kNoGroup, 1}. A task
    // writes only the entries of its own rows.
    parallel_for(keys.size(), kEvidenceChunk, [&](std::size_t r) {
        if (keys[r] == kMissingTupleKey) return;
        g.group_of_row[r] = static_cast<std::size_t>(std::lower_bound(g.keys.begin(), g.keys.end(), keys[r]) -
                                                     g.keys.begin());
    });
    return g;
}

// ---- fit ----

struct FitContext {
    // The rows are held by reference and the targets as a view, so both must outlive the context.
    const RawRows& rows;
    std::span<const double> targets;
    uint64_t n_out;
    CfeContext ctx;
    CfeLayout layout;
};

struct ScoredTuple {
    double score = 0.0;
    Tuple tuple;
};

std::vector<ScoredTuple> score_candidates(const FitContext& fc, std::vector<Tuple> candidates) {
    // Prices one candidate at 32 passes over the rows. The product saturates, so a huge row count
    // cannot wrap around and look cheap.
    const std::size_t batch = interrupt_batch(sat_mul_u64(fc.rows.n_rows, kTupleRowPasses));
    const std::vector<double> scores = interruptible_parallel_map(candidates.size(), batch, [&](std::size_t i) {
        const std::vector<uint64_t> keys = hash_tuple_keys(fc.rows, candidates[i]);
        return score_tuple_keys(keys, fc.targets, fc.n_out, fc.ctx.prior, fc.ctx.smooth);
    });
    std::vector<ScoredTuple> out(candidates.size());
    // The tuples are moved out only here, after the parallel scoring that reads them has finished.
    for (std::size_t i = 0; i < candidates.size(); ++i) out[i] = {scores[i], std::move(candidates[i])};
    // Highest score first; equal scores keep generation order.
    std::stable_sort(out.begin(), out.end(), [](const ScoredTuple& a, const ScoredTuple& b) { return a.score > b.score; });
    return out;
}

// Every increasing selection of `arity` entries of `pool`, in lexicographic order of positions.
std::vector<Tuple> combinations(std::span<const uint64_t> pool, std::size_t arity) {
    std::vector<Tuple> out;
    // Also protects the subtraction pool.size() - arity below, which is unsigned and would wrap
    // for a pool smaller than the arity.
    if (pool.size() < arity) return out;
    std::vector<std::size_t> at(arity);
    std::iota(at.begin(), at.end(), std::size_t{0});
    while (true) {
        Tuple t(arity);
        for (std::size_t k = 0; k < arity; ++k) t[k] = pool[at[k]];
        out.push_back(std::move(t));
        // Finds the last position that can still advance, then restarts the positions after it
        // right behind it. With 4 entries and arity 2, {0, 3} has its second position at the
        // limit, so the first moves and the next selection is {1, 2}; at {2, 3} both are at their
        // limits, k reaches 0 and the walk ends.
        std::size_t k = arity;
        while (k > 0 && at[k - 1] == pool.size() - arity + (k - 1)) --k;
        if (k == 0) return out;
        ++at[k - 1];
        for (std::size_t j = k; j < arity; ++j) at[j] = at[j - 1] + 1;
    }
}

// The first `limit` of the sorted candidates whose score is positive join the selection.
void select_best(const FitContext& fc, std::vector<Tuple> candidates, uint64_t limit, std::vector<Tuple>& selected) {
    std::vector<ScoredTuple> scored = score_candidates(fc, std::move(candidates));
    if (scored.size() > limit) scored.resize(limit);
    for (ScoredTuple& s : scored) {
        if (s.score > 0.0) selected.push_back(std::move(s.tuple));
    }
}

// The flag list may be shorter than the matrix is wide: columns beyond its end count as not
// categorical.
std::vector<uint64_t> categorical_columns(const OrnavexModel& m, uint64_t n_cols) {
    std::vector<uint64_t> cols;
    for (uint64_t c = 0; c < n_cols; ++c) {
        if (c < m.cat_features.size() && m.cat_features[c]) cols.push_back(c);
    }
    return cols;
}

// One-hot class indicators for "multiclass", else the labels as one column.
std::pair<Column, uint64_t> fit_targets(Task task, std::span<const double> y, uint64_t n_rows) {
    if (task != Task::Multiclass) {
        internal_check(y.size() >= n_rows, "fewer labels than training rows");
        return {Column(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n_rows)), 1};
    }
    const std::span<const double> labels = y.first(std::min<std::size_t>(y.size(), n_rows));
    const uint64_t k = rounded_class_count(labels);
    // Zero outputs is the signal on which fit_cat_fold_evidence returns without columns.
    if (k < 2) return {{}, 0};
    Column targets(checked_mul_size(n_rows, k), 0.0);
    for (uint64_t r = 0; r < labels.size(); ++r) {
        // A label without a rounded class goes to class 0, and the cap at k - 1 keeps the write
        // inside the row's own k cells. With k = 3, class 1 of row 2 sets targets[7].
        targets[r * k + std::min(rounded_class(labels[r]).value_or(0), k - 1)] = 1.0;
    }
    return {std::move(targets), k};
}

Column target_prior(std::span<const double> targets, uint64_t n_rows, uint64_t n_out) {
    Column prior(n_out, 0.0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        for (uint64_t j = 0; j < n_out; ++j) prior[j] += targets[r * n_out + j];
    }
    // Needs at least one row; the caller has already turned away fits of fewer than 40. For
    // one-hot targets the result is the share of each class.
    for (double& p : prior) p /= static_cast<double>(n_rows);
    return prior;
}

// Fitting and prediction both read the layout from the model through this function, so changing
// these flags on a fitted model would shift the columns its trees expect.
CfeLayout layout_of(const OrnavexModel& m) { return {m.cfe_dual_prior, m.cfe_counter, m.cfe_aggmax}; }

// Any task name other than these two counts as regression, which keeps evidence on the scale of
// the targets instead of log odds.
bool regression_like(const OrnavexModel& m) { return m.task != "binary" && m.task != "multiclass"; }

// ---- one tuple's statistics ----

// Per group: row count and target sums, overall and per fold (fold-minor layouts).
struct FoldStats {
    // With g a group, f a fold and j an output, the cells are n[g], n_fold[g * folds + f], s[g *
    // n_out + j] and s_fold[(g * folds + f) * n_out + j]. For 4 folds and 3 outputs, group 2, fold
    // 1, output 2 is s_fold[29].
    std::vector<double> n, n_fold, s, s_fold;
};

FoldStats fold_stats(const TupleGroups& g, std::span<const double> targets, uint64_t n_out,
                     std::span<const uint8_t> fold_ids, uint64_t folds) {
    const std::size_t groups = g.keys.size();
    FoldStats st{Column(groups, 0.0), Column(checked_mul_size(groups, folds), 0.0),
                 Column(checked_mul_size(groups, n_out), 0.0),
                 Column(checked_mul_size(checked_mul_size(groups, folds), n_out), 0.0)};
    for (std::size_t r = 0; r < g.group_of_row.size(); ++r) {
        const std::size_t grp = g.group_of_row[r];
        if (grp == kNoGroup) continue;
        // Fold ids must be below folds; a larger one would land in the cells of the next group.
        const std::size_t gf = grp * folds + fold_ids[r];
        st.n[grp] += 1.0;
        st.n_fold[gf] += 1.0;
        for (uint64_t j = 0; j < n_out; ++j) {
            st.s[grp * n_out + j] += targets[r * n_out + j];
            st.s_fold[gf * n_out + j] += targets[r * n_out + j];
        }
    }
    return st;
}

// An empty b or c means the layout does not keep that column. Only cells of row r are touched, so
// rows can be written from several threads at once.
void write_evidence(CfeTupleColumns& out, std::size_t r, const CfeEvidence& e) {
    std::copy(e.a.begin(), e.a.end(), out.a.begin() + static_cast<std::ptrdiff_t>(r * out.n_out));
    if (!out.b.empty()) std::copy(e.b.begin(), e.b.end(), out.b.begin() + static_cast<std::ptrdiff_t>(r * out.n_out));
    if (!out.c.empty()) out.c[r] = e.c;
}

// B and C take n_rows values per tuple; they are kept only when the assembly reads them.
CfeTupleColumns empty_columns(uint64_t n_rows, uint64_t n_out, uint64_t arity, const CfeLayout& layout) {
    const std::size_t cells = checked_mul_size(n_rows, n_out);
    const bool single = n_out == 1;
    // The zeros are the final values for rows nothing is written to: those with a missing key and,
    // at prediction, those whose key the table does not hold.
    return {Column(cells, 0.0), Column(single && layout.dual_prior ? cells : 0, 0.0),
            Column(single && layout.counter ? n_rows : 0, 0.0), {}, arity, n_out};
}

// A tuple's training rows grouped by key, with their fold statistics.
struct TupleFolds {
    TupleGroups groups;
    FoldStats stats;
};

TupleFolds tuple_folds(const FitContext& fc, std::span<const uint8_t> fold_ids, uint64_t folds, const Tuple& tuple) {
    TupleGroups groups = group_keys(hash_tuple_keys(fc.rows, tuple));
    FoldStats stats = fold_stats(groups, fc.targets, fc.n_out, fold_ids, folds);
    return {std::move(groups), std::move(stats)};
}

// fn(r, buffer) for every row r in [0, n_rows), in row chunks in parallel, each chunk with a
// buffer of n_out values of its own; the host may stop it between batches of chunks.
template <class F>
void for_rows_in_chunks(uint64_t n_rows, uint64_t n_out, F&& fn) {
    // Rounds up without adding to n_rows first: 10000 rows make two full chunks and a third of
    // 1808 rows.
    const std::size_t chunks = n_rows / kEvidenceChunk + (n_rows % kEvidenceChunk != 0 ? 1 : 0);
    const std::size_t batch = interrupt_batch(sat_mul_u64(kEvidenceChunk, kTupleRowPasses));
    interruptible_parallel_for(chunks, batch, 1, [&](std::size_t k) {
        // The buffer is reused from row to row and not cleared, so fn must overwrite whatever
        // entries it reads. Callers that need no buffer pass n_out = 0.
        Column buffer(n_out);
        const std::size_t end = std::min<std::size_t>(n_rows, (k + 1) * kEvidenceChunk);
        for (std::size_t r = k * kEvidenceChunk; r < end; ++r) fn(r, buffer);
    });
}

// How a training row's group enters its evidence: the mean of the group's rows outside the
// row's fold, weighed by the group's whole row count, as prediction weighs the group. Weighed by
// the smaller out-of-fold count instead, the fold values are shrunk harder than the value
// prediction serves and so lie short of it: where skewed labels put most groups on one side of
// the prior, prediction sends them all beyond every value training saw. Weighed alike, a
// group's fold values centre on the served value. A group with no rows outside the fold has no
// evidence.
struct OutOfFold {
    double count = 0.0;
    double sum_scale = 0.0;  // takes the out-of-fold sums to the whole count
};

// A group of 10 rows with 2 in the row's fold gives a count of 10 and a scale of 1.25: an outside
// sum of 4 becomes 5, still a mean of 0.5. A group lying entirely in one fold returns zeros, which
// cfe_evidence turns into zero evidence.
OutOfFold out_of_fold(double group_rows, double fold_rows) {
    const double outside = group_rows - fold_rows;
    if (outside <= 0.0) return {};
    return {group_rows, group_rows / outside};
}

// The out-of-fold evidence of every training row of the tuple: its group less its own fold.
CfeTupleColumns fold_columns_of(const FitContext& fc, std::span<const uint8_t> fold_ids, uint64_t folds,
                                const TupleFolds& tf, uint64_t arity) {
    const uint64_t n_out = fc.n_out;
    const FoldStats& st = tf.stats;
    CfeTupleColumns out = empty_columns(fc.rows.n_rows, n_out, arity, fc.layout);
    for_rows_in_chunks(fc.rows.n_rows, n_out, [&](std::size_t r, Column& outside) {
        const std::size_t grp = tf.groups.group_of_row[r];
        if (grp == kNoGroup) return;
        const std::size_t gf = grp * folds + fold_ids[r];
        const OutOfFold oof = out_of_fold(st.n[grp], st.n_fold[gf]);
        // The row's own target is part of its fold's sum, so the subtraction takes it out together
        // with those of its fold mates. The prior inside fc.ctx still averages over all rows.
        for (uint64_t j = 0; j < n_out; ++j) {
            outside[j] = (st.s[grp * n_out + j] - st.s_fold[gf * n_out + j]) * oof.sum_scale;
        }
        write_evidence(out, r, cfe_evidence(oof.count, outside, fc.ctx, arity));
    });
    return out;
}

// The tuple's stored table: per key, its row count and target sums over all training rows. The
// keys go in in increasing order (that of the groups), each at the table's end.
KeyedStatsMap fold_table_of(const TupleFolds& tf, uint64_t n_out) {
    const TupleGroups& g = tf.groups;
    KeyedStatsMap table;
    for (std::size_t grp = 0; grp < g.keys.size(); ++grp) {
        const auto first = tf.stats.s.begin() + static_cast<std::ptrdiff_t>(grp * n_out);
        // tuple_key shifts its hash right by one bit, so keys stay below 2^63 and the cast to a
        // signed key changes neither value nor order. Without that the hint at the end would point
        // to the wrong place.
        table.emplace_hint(table.end(), static_cast<int64_t>(g.keys[grp]),
                           std::pair{tf.stats.n[grp], Column(first, first + static_cast<std::ptrdiff_t>(n_out))});
    }
    return table;
}

// ---- assembly ----

void add_pooled_and_max(const std::vector<CfeTupleColumns>& entries, const std::vector<std::size_t>& members,
                        uint64_t n_rows, uint64_t n_out, uint64_t output, double base, bool aggmax,
                        std::vector<Column>& out) {
    // Pools one output over the chosen entries. Evidence of 0.4 and -0.1 sums to 0.3, is divided
    // by 2^0.723, about 1.65, and gives 0.18 plus the base; the largest value, 0.4, is reported
    // without the base. The pooled column is pushed before the maximum, an order the trees depend
    // on.
    const double divisor = pool_divisor(members.size());
    Column pooled(n_rows), largest(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        double sum = 0.0, top = -std::numeric_limits<double>::infinity();
        for (std::size_t e : members) {
            const double a = entries[e].a[r * n_out + output];
            sum += a;
            if (a > top) top = a;
        }
        pooled[r] = sum / divisor + base;
        // The search starts at minus infinity so that all-negative evidence keeps its true
        // maximum; where no finite maximum was found, the value is 0.
        largest[r] = std::isfinite(top) ? top : 0.0;
    }
    out.push_back(std::move(pooled));
    if (aggmax) out.push_back(std::move(largest));
}

// Singles, pairs, and everything larger. Assembly makes one pool per class present and
// cfe_column_count counts the same classes, so a new class must reach both.
std::size_t arity_class(uint64_t arity) { return arity <= 1 ? 0 : arity == 2 ? 1 : 2; }

// ---- residual columns ----

double residual_value(double n, double sum, double prior, double smooth) {
    // The group's mean residual is shrunk toward the prior, expressed as a distance from it, and
    // damped again for small groups. With n = 10, sum = 6, prior = 0 and smooth = 10 this is 0.3 *
    // 10 / 23.2, about 0.129. Zero rows give 0 as long as smooth is positive, which the callers
    // ensure with a floor of 1e-6.
    return ((sum + smooth * prior) / (smooth + n) - prior) * n / (1.32 * smooth + n);
}

// Probe trees may not split on the raw categorical features with many levels.
std::vector<uint8_t> probe_feature_mask(const OrnavexModel& m, const BinnedData& binned) {
    std::vector<uint8_t> mask(binned.n_features, 1);
    for (uint64_t f = 0; f < binned.n_features && f < m.cat_features.size(); ++f) {
        if (!m.cat_features[f]) continue;
        // The comparison is strict: a feature with exactly cfe_demote_min_card bins may still be
        // split on. Features past the end of the flag list keep their 1 in the mask.
        const uint64_t bins = binned.bin_edges[f].size() + (binned.is_categorical[f] ? 1 : 0);
        if (bins > m.cfe_demote_min_card) mask[f] = 0;
    }
    return mask;
}

// The bounds keep exp finite and the result strictly between 0 and 1 even for extreme margins.
double clamped_logistic(double margin) {
    return 1.0 / (1.0 + std::exp(-std::clamp(margin, -30.0, 30.0)));
}

// Derivatives of log loss for binary labels and of squared error otherwise. A binary margin of 0
// with label 1 gives g = -0.5 and h = 0.25. The floor on h keeps rows with near-certain
// predictions from having almost no curvature.
void probe_gradients(bool binary, std::span<const double> margin, std::span<const double> y, std::span<double> g,
                     std::span<double> h) {
    for (std::size_t i = 0; i < margin.size(); ++i) {
        if (binary) {
            const double p = clamped_logistic(margin[i]);
            g[i] = p - y[i];
            h[i] = std::max(p * (1.0 - p), 1e-6);
        } else {
            g[i] = margin[i] - y[i];
            h[i] = 1.0;
        }
    }
}

TreeBuildParams probe_params(const OrnavexModel& m, std::span<const double> g, std::span<const double> h,
                             std::span<const uint32_t> rows, std::span<const uint8_t> mask, uint64_t round) {
    TreeBuildParams params;
    // Probe trees are regularized by at least 1 even when the model itself asks for less.
    params.settings.lambda_reg = std::max(m.lambda_reg, 1.0);
    params.settings.gain_unit = gain_unit(m, g, h, rows);
    params.settings.min_child_weight = 1.0;
    params.settings.max_depth = 3;
    params.settings.jit = JitCatPairConfig{0, 0, 0, 0, 0.0, false};
    params.gradients = g;
    params.hessians = h;
    params.rows = rows;
    params.feature_mask = mask;
    // The round varies the seed but the fold does not, so trees of the same round share a seed
    // across folds. Round 0 uses the model seed itself.
    params.seed = (round * 2654435769ULL) ^ m.seed;
    return params;
}

// Per row, the margin of a probe ensemble grown without the row's fold.
std::vector<double> out_of_fold_margins(const OrnavexModel& m, const BinnedData& binned, std::span<const double> y,
                                        std::span<const uint8_t> fold_ids, uint64_t folds, double base) {
    const std::size_t n = fold_ids.size();
    const bool binary = task_of(m) == Task::Binary;
    const std::vector<uint8_t> mask = probe_feature_mask(m, binned);
    std::vector<double> out(n, base), margin(n), g(n), h(n);
    std::vector<uint32_t> rows;
    for (uint64_t k = 0; k < folds; ++k) {
        rows.clear();
        for (std::size_t i = 0; i < n; ++i) {
            // Row indices are narrowed to 32 bits here, so the row count must fit in them.
            if (fold_ids[i] != k) rows.push_back(static_cast<uint32_t>(i));
        }
        // Starting again from the base is what keeps the folds apart: margins carried over would
        // contain trees grown on the rows now held out.
        std::fill(margin.begin(), margin.end(), base);
        for (uint64_t r = 0; r < m.cfe_residual_rounds; ++r) {
            stop_if_interrupted();
            probe_gradients(binary, margin, y, g, h);
            // Grows on the rows outside fold k only, while the margins cover all rows, so those of
            // the held-out rows can be read once the rounds are over. The work is folds times
            // rounds trees: 5 folds and 10 rounds grow 50.
            const DecisionTree tree = grow_depthwise(binned, probe_params(m, g, h, rows, mask, r));
            add_tree_output(tree, binned, margin, kProbeRate);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (fold_ids[i] == k) out[i] = margin[i];
        }
    }
    return out;
}

// One tuple's out-of-fold residual column and its table of full-data residual sums.
std::pair<Column, KeyedStatsMap> residual_column(const RawRows& rows, const Tuple& tuple, std::span<const double> resid,
                                                 std::span<const uint8_t> fold_ids, uint64_t folds, double prior,
                                                 double smooth) {
    const std::vector<uint64_t> keys = hash_tuple_keys(rows, tuple);
    const TupleGroups g = group_keys(keys);
    const FoldStats st = fold_stats(g, resid, 1, fold_ids, folds);
    Column column(rows.n_rows, 0.0);
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const std::size_t grp = g.group_of_row[r];
        if (grp == kNoGroup) continue;
        const std::size_t gf = grp * folds + fold_ids[r];
        const OutOfFold oof = out_of_fold(st.n[grp], st.n_fold[gf]);
        // Residuals have a single output, so the group number indexes the sums directly. The table
        // below stores raw counts and sums; prediction applies this same formula to them.
        column[r] = residual_value(oof.count, (st.s[grp] - st.s_fold[gf]) * oof.sum_scale, prior, smooth);
    }
    KeyedStatsMap table;
    for (std::size_t grp = 0; grp < g.keys.size(); ++grp) {
        table.emplace_hint(table.end(), static_cast<int64_t>(g.keys[grp]), std::pair{st.n[grp], Column{st.s[grp]}});
    }
    return {std::move(column), std::move(table)};
}

}  // namespace

// Run once per tuple so that tuple_key can index the matrix without a check on each row. With no
// rows nothing is read, and any index passes.
void check_tuple_columns(const RawRows& rows, std::span<const uint64_t> tuple) {
    for (uint64_t c : tuple) {
        internal_check(rows.n_rows == 0 || (c < rows.n_cols && rows.x.size() >= checked_mul_size(rows.n_rows, rows.n_cols)),
                       "tuple column index out of range");
    }
}

// Chains the columns through the hash, so the order of columns in a tuple matters and the stored
// tuples must keep theirs. One NaN or infinite value makes the whole tuple missing. Fitting and
// prediction both derive keys here, so a change to the mixing would make the tables of already
// fitted models unreachable.
uint64_t tuple_key(const RawRows& rows, std::span<const uint64_t> tuple, std::size_t r) {
    uint64_t h = 0x517cc1b7ULL;
    for (uint64_t c : tuple) {
        const double v = rows.x[r * rows.n_cols + c];
        if (!std::isfinite(v)) return kMissingTupleKey;
        // Codes are rounded, so 1.6 and 2 share a category; a negative code such as -1 wraps to a
        // large unsigned value and stays a category of its own.
        const auto code = static_cast<uint64_t>(saturating_f64_to_i64(std::round(v)));
        h = mix_bits((code * 0x9e3779b97f4a7c15ULL) ^ h);
    }
    return h >> 1;
}

std::vector<uint64_t> hash_tuple_keys(const RawRows& rows, std::span<const uint64_t> tuple) {
    check_tuple_columns(rows, tuple);
    std::vector<uint64_t> keys(rows.n_rows);
    for (uint64_t r = 0; r < rows.n_rows; ++r) keys[r] = tuple_key(rows, tuple, r);
    return keys;
}

// Adds up, over groups and outputs, the squared distance between a group's sum and what the prior
// predicts for its size, divided by smooth plus the count. With prior 0.5 and smooth 10, two
// groups of 10 rows summing to 8 and 2 contribute 9 / 20 each, 0.9 together. The closing division
// grows slowly with the number of groups, which holds back tuples that merely split the rows
// finely; here it leaves about 0.68.
double score_tuple_keys(std::span<const uint64_t> keys, std::span<const double> targets, uint64_t n_out,
                        std::span<const double> prior, double smooth) {
    internal_check(targets.size() >= checked_mul_size(keys.size(), n_out) && prior.size() >= n_out,
                   "tuple scoring needs n_out targets per row and n_out prior values");
    // The groups are numbered by first appearance: the total below is summed in that order.
    const TupleGroups groups = group_keys(keys);
    std::vector<std::size_t> appearance(groups.keys.size(), kNoGroup);
    Column counts, sums;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        const std::size_t grp = groups.group_of_row[r];
        if (grp == kNoGroup) continue;
        if (appearance[grp] == kNoGroup) {
            appearance[grp] = counts.size();
            counts.push_back(0.0);
            sums.resize(sums.size() + n_out, 0.0);
        }
        const std::size_t g = appearance[grp];
        counts[g] += 1.0;
        for (uint64_t j = 0; j < n_out; ++j) sums[g * n_out + j] += targets[r * n_out + j];
    }
    // A single group cannot tell rows apart. A score of 0 also rules the tuple out, since
    // selection requires a positive one.
    if (counts.size() < 2) return 0.0;
    double total = 0.0;
    for (std::size_t g = 0; g < counts.size(); ++g) {
        for (uint64_t j = 0; j < n_out; ++j) {
            const double dev = sums[g * n_out + j] - prior[j] * counts[g];
            total += dev * dev / (smooth + counts[g]);
        }
    }
    return total / std::pow(std::log(static_cast<double>(counts.size())) + 1.0, 0.539);
}

// The result lies between 2 and 16, and above 2 it leaves at least 8 rows per fold: 10 folds asked
// of 40 rows become 5, and 100 asked of 1000 rows become 16. The upper bound also lets a fold id
// fit in a byte.
uint64_t cfe_fold_count(uint64_t folds, uint64_t n_rows) {
    return std::min<uint64_t>(16, std::max<uint64_t>(2, std::min(std::max<uint64_t>(folds, 2), n_rows / 8)));
}

// Shuffles the rows and deals them out in turn, so fold sizes differ by at most one: 10 rows in 4
// folds give 3, 3, 2 and 2. The same seed and counts repeat the same assignment.
std::vector<uint8_t> cfe_fold_ids(uint64_t n_rows, uint64_t folds, uint64_t seed) {
    std::vector<uint64_t> order(n_rows);
    std::iota(order.begin(), order.end(), uint64_t{0});
    Rng rng(seed);
    if (n_rows >= 2) rng.shuffle(order);
    std::vector<uint8_t> ids(n_rows);
    for (uint64_t i = 0; i < n_rows; ++i) ids[order[i]] = static_cast<uint8_t>(i % folds);
    return ids;
}

// Computes two versions of the evidence from a count and target sums: e.a shrinks the group mean
// toward the prior with weight smooth, e.b with 16 times that, and e.c is the log of one plus the
// count. Training rows pass rescaled out-of-fold sums and prediction passes table entries, so any
// change here alters both alike. Zero rows with zero sums yield zeros throughout.
CfeEvidence cfe_evidence(double n, std::span<const double> sums, const CfeContext& ctx, uint64_t arity) {
    const std::size_t n_out = sums.size();
    internal_check(ctx.prior.size() >= n_out, "fold evidence needs a prior per output");
    CfeEvidence e{Column(n_out), Column(n_out), std::log(1.0 + std::max(n, 0.0))};
    const double s = ctx.smooth;
    // A second damping on top of the shrunken means. For a regression with n = 10, sum = 8, smooth
    // = 10 and prior = 0.5, p1 is 0.65 and w1 about 0.431, so a is about 0.065. Smooth must be
    // positive, or a count of 0 would divide zero by zero.
    const double w1 = n / (1.32 * s + n), w2 = n / (16.0 * s + n);
    const double clip = arity_clip(arity);
    for (std::size_t j = 0; j < n_out; ++j) {
        const double p = ctx.prior[j];
        const double p1 = (s * p + sums[j]) / (s + n);
        const double p2 = (sums[j] + 16.0 * s * p) / (16.0 * s + n);
        double e1 = p1 - p, e2 = p2 - p;
        // Probabilities are compared as log odds, and the shift is clipped by arity. The same
        // numbers as a binary target move the log odds from 0 to about 0.619, so a becomes about
        // 0.267.
        if (!ctx.regression_like) {
            const double base = log_odds(clamp_probability(p));
            e1 = std::min(std::max(log_odds(clamp_probability(p1)) - base, -clip), clip);
            e2 = std::min(std::max(log_odds(clamp_probability(p2)) - base, -clip), clip);
        }
        e.a[j] = e1 * w1;
        e.b[j] = e2 * w2;
    }
    return e;
}

std::vector<CfeTupleColumns> build_cfe_fold_columns(const RawRows& rows, std::span<const double> targets,
                                                    uint64_t n_out, const CfeContext& ctx,
                                                    const CfeLayout& layout, std::span<const uint8_t> fold_ids,
                                                    uint64_t folds, std::span<const std::vector<uint64_t>> tuples) {
    internal_check(fold_ids.size() >= rows.n_rows && targets.size() >= checked_mul_size(rows.n_rows, n_out),
                   "fold statistics need a fold and n_out targets per row");
    const FitContext fc{rows, targets, n_out, ctx, layout};
    // The grouping and the table of a tuple run on one thread each, a batch of tuples side by
    // side; the evidence runs over the rows of one tuple at a time.
    const std::size_t batch = interrupt_batch(sat_mul_u64(rows.n_rows, kTupleRowPasses));
    std::vector<CfeTupleColumns> out(tuples.size());
    try {
        // The groupings live for one batch only, which limits how many per-row group lists are in
        // memory together. Results are stored by tuple position, so batch size does not affect
        // their order.
        for (std::size_t begin = 0; begin < tuples.size(); begin += batch) {
            const std::size_t end = std::min(tuples.size(), begin + batch);
            stop_if_interrupted();
            const std::vector<TupleFolds> grouped = parallel_map(
                end - begin, [&](std::size_t i) { return tuple_folds(fc, fold_ids, folds, tuples[begin + i]); });
            for (std::size_t i = 0; i < grouped.size(); ++i) {
                out[begin + i] = fold_columns_of(fc, fold_ids, folds, grouped[i], tuples[begin + i].size());
            }
            stop_if_interrupted();
            std::vector<KeyedStatsMap> tables =
                parallel_map(grouped.size(), [&](std::size_t i) { return fold_table_of(grouped[i], n_out); });
            for (std::size_t i = 0; i < tables.size(); ++i) out[begin + i].table = std::move(tables[i]);
        }
    } catch (const Interrupted&) {
        // The tables built so far hold up to a row's entry each: released on the pool, as the
        // host waits for them (release_keyed_tables).
        parallel_for(out.size(), 1, [&](std::size_t i) { KeyedStatsMap().swap(out[i].table); });
        throw;
    }
    return out;
}

// Fixes the column order that fitted trees refer to by position. With several outputs it is the
// pooled column, then the optional maximum, class by class. With one output, each tuple's own
// columns come first, then the pool over all tuples, then the pools per arity class.
std::vector<Column> assemble_cfe_columns(const std::vector<CfeTupleColumns>& entries, uint64_t n_rows,
                                         uint64_t n_out, const CfeContext& ctx, const CfeLayout& layout) {
    internal_check(ctx.prior.size() >= n_out, "fold evidence needs a prior per output");
    std::vector<Column> out;
    std::vector<std::size_t> all(entries.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (n_out >= 2) {
        for (uint64_t k = 0; k < n_out; ++k) {
            add_pooled_and_max(entries, all, n_rows, n_out, k, log_odds(clamp_probability(ctx.prior[k])),
                               layout.aggmax, out);
        }
        return out;
    }
    const double base = ctx.regression_like ? ctx.prior[0] : log_odds(clamp_probability(ctx.prior[0]));
    for (const CfeTupleColumns& e : entries) {
        out.push_back(e.a);
        if (layout.dual_prior) out.push_back(e.b);
        if (layout.counter) out.push_back(e.c);
    }
    // The pool over all tuples passes false for the maximum whatever the layout says;
    // cfe_column_count counts it as a lone 1.
    add_pooled_and_max(entries, all, n_rows, 1, 0, base, false, out);
    std::vector<std::size_t> classes[3];
    for (std::size_t e = 0; e < entries.size(); ++e) classes[arity_class(entries[e].arity)].push_back(e);
    for (const std::vector<std::size_t>& members : classes) {
        if (!members.empty()) add_pooled_and_max(entries, members, n_rows, 1, 0, base, layout.aggmax, out);
    }
    return out;
}

std::vector<Column> fit_cat_fold_evidence(OrnavexModel& model, const RawRows& rows, std::span<const double> y) {
    // Cleared before the early returns, so a fit that yields no evidence leaves no tuples of an
    // earlier one: prediction then adds no columns and cfe_column_count gives 0.
    model.cfe_tuples = {};
    model.cfe_tables = {};
    model.cfe_prior = {};
    model.cfe_n_out = 0;
    if (rows.n_rows < 40 || !model.cat_fold_evidence || rows.n_cols == 0) return {};
    internal_check(rows.x.size() >= checked_mul_size(rows.n_rows, rows.n_cols), "fewer values than rows times columns");
    const std::vector<uint64_t> cat_cols = categorical_columns(model, rows.n_cols);
    if (cat_cols.empty()) return {};
    const auto [targets, n_out] = fit_targets(task_of(model), y, rows.n_rows);
    if (n_out == 0) return {};
    const Column prior = target_prior(targets, rows.n_rows, n_out);
    const FitContext fc{
        rows, targets, n_out, {prior, std::max(model.cfe_smooth, 1e-6), regression_like(model)}, layout_of(model)};
    const uint64_t folds = cfe_fold_count(model.cfe_folds, rows.n_rows);
    const std::vector<uint8_t> fold_ids = cfe_fold_ids(rows.n_rows, folds, model.seed + kFoldSeedOffset);

    std::vector<Tuple> single_candidates;
    for (uint64_t c : cat_cols) single_candidates.push_back({c});
    std::vector<uint64_t> kept;
    // Kept columns stay in order of descending score, and the pair, triple and quad pools below
    // are prefixes of this list.
    for (const ScoredTuple& s : score_candidates(fc, std::move(single_candidates))) {
        if (s.score > 0.0 && kept.size() < kMaxSingles) kept.push_back(s.tuple[0]);
    }
    if (kept.empty()) return {};
    std::vector<Tuple> selected;
    for (uint64_t c : kept) selected.push_back({c});
    const std::span<const uint64_t> top = std::span<const uint64_t>(kept).first(std::min(kept.size(), kPairPool));
    const std::span<const uint64_t> top6 = top.first(std::min(top.size(), kDeepPool));
    if (model.cfe_max_pairs > 0 && kept.size() >= 2) select_best(fc, combinations(top, 2), model.cfe_max_pairs, selected);
    if (model.cfe_max_triples > 0 && kept.size() >= 3) {
        select_best(fc, combinations(top6, 3), model.cfe_max_triples, selected);
    }
    if (model.cfe_max_quads > 0 && kept.size() >= 4) select_best(fc, combinations(top6, 4), model.cfe_max_quads, selected);

    std::vector<CfeTupleColumns> entries =
        build_cfe_fold_columns(rows, targets, n_out, fc.ctx, fc.layout, fold_ids, folds, selected);
    std::vector<Column> columns = assemble_cfe_columns(entries, rows.n_rows, n_out, fc.ctx, fc.layout);
    // Tables and tuples share positions, and prediction pairs them by index. The tables move out
    // only after the assembly has read the entries.
    for (CfeTupleColumns& e : entries) model.cfe_tables.push_back(std::move(e.table));
    model.cfe_tuples = std::move(selected);
    model.cfe_prior = prior;
    model.cfe_n_out = n_out;
    return columns;
}

std::vector<Column> apply_cfe_tables(const OrnavexModel& m, const RawRows& rows) {
    if (m.cfe_tuples.empty() || rows.n_rows == 0 || m.cfe_n_out == 0) return {};
    const uint64_t n_out = m.cfe_n_out;
    const CfeContext ctx{m.cfe_prior, std::max(m.cfe_smooth, 1e-6), regression_like(m)};
    internal_check(ctx.prior.size() >= n_out, "fold evidence needs a prior per output");
    const std::size_t entries = std::min(m.cfe_tuples.size(), m.cfe_tables.size());
    std::vector<CfeTupleColumns> evidence(entries);
    for (std::size_t t = 0; t < entries; ++t) {
        const std::span<const uint64_t> tuple = m.cfe_tuples[t];
        check_tuple_columns(rows, tuple);
        CfeTupleColumns& out = evidence[t];
        out = empty_columns(rows.n_rows, n_out, tuple.size(), layout_of(m));
        for_rows_in_chunks(rows.n_rows, 0, [&](std::size_t r, Column&) {
            const uint64_t key = tuple_key(rows, tuple, r);
            if (key == kMissingTupleKey) return;
            const auto it = m.cfe_tables[t].find(static_cast<int64_t>(key));
            // A combination the fit never saw keeps zero evidence, so where all of a row's tuples
            // are unseen or missing its pooled columns equal the base.
            if (it == m.cfe_tables[t].end()) return;
            internal_check(it->second.second.size() >= n_out, "a fold-evidence table holds fewer sums than outputs");
            const std::span<const double> sums(it->second.second.data(), n_out);
            write_evidence(out, r, cfe_evidence(it->second.first, sums, ctx, out.arity));
        });
    }
    return assemble_cfe_columns(evidence, rows.n_rows, n_out, ctx, layout_of(m));
}

std::vector<Column> apply_cfe_resid_tables(const OrnavexModel& m, const RawRows& rows) {
    if (m.cfe_resid_tables.empty() || rows.n_rows == 0 || m.cfe_tuples.empty()) return {};
    const double smooth = std::max(m.cfe_smooth, 1e-6), prior = m.cfe_resid_prior;
    const std::size_t tables = std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size());
    std::vector<Column> out;
    Column total(rows.n_rows, 0.0);
    for (std::size_t t = 0; t < tables; ++t) {
        const std::span<const uint64_t> tuple = m.cfe_tuples[t];
        check_tuple_columns(rows, tuple);
        Column column(rows.n_rows, 0.0);
        for_rows_in_chunks(rows.n_rows, 0, [&](std::size_t r, Column&) {
            const uint64_t key = tuple_key(rows, tuple, r);
            if (key == kMissingTupleKey) return;
            const auto it = m.cfe_resid_tables[t].find(static_cast<int64_t>(key));
            if (it == m.cfe_resid_tables[t].end()) return;
            internal_check(!it->second.second.empty(), "a residual table entry holds no sum");
            column[r] = residual_value(it->second.first, it->second.second[0], prior, smooth);
            // Safe to add from parallel chunks because a row belongs to one chunk and the tuples
            // are handled one after another.
            total[r] += column[r];
        });
        out.push_back(std::move(column));
    }
    // Divides by the number of tuples, as the fit does, so the pooled residual column has the same
    // scale in training and prediction.
    const double divisor = pool_divisor(m.cfe_tuples.size());
    for (double& v : total) v = v / divisor + prior;
    out.push_back(std::move(total));
    return out;
}

std::vector<Column> fit_cfe_residual_tables(OrnavexModel& model, const BinnedData& binned, const RawRows& rows,
                                            std::span<const double> y) {
    model.cfe_resid_tables = {};
    model.cfe_resid_prior = 0.0;
    const Task task = task_of(model);
    // Needs tuples from the evidence stage and twice its minimum number of rows; the tables reset
    // above stay empty on these returns.
    if (model.cfe_residual_rounds == 0 || model.cfe_tuples.empty() || rows.n_rows < 80) return {};
    if (task != Task::Binary && task != Task::Regression) return {};
    const uint64_t n = rows.n_rows;
    internal_check(y.size() >= n && binned.n_rows == n, "the residual stage needs a label and bins per row");
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) sum += y[i];
    const double mean = sum / static_cast<double>(n);
    const double base = task == Task::Binary ? log_odds(clamp_probability(mean)) : mean;
    const uint64_t folds = cfe_fold_count(model.cfe_folds, n);
    const std::vector<uint8_t> fold_ids = cfe_fold_ids(n, folds, model.seed + kResidualSeedOffset);
    const std::vector<double> margins = out_of_fold_margins(model, binned, y.first(n), fold_ids, folds, base);
    Column resid(n);
    double resid_sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        // For binary labels the margin first becomes a probability, so residuals lie strictly
        // between -1 and 1: a label of 1 at margin 0 leaves 0.5.
        resid[i] = y[i] - (task == Task::Binary ? clamped_logistic(margins[i]) : margins[i]);
        resid_sum += resid[i];
    }
    const double prior = resid_sum / static_cast<double>(n);
    const double smooth = std::max(model.cfe_smooth, 1e-6);
    std::vector<Column> out;
    Column pooled(n, 0.0);
    for (const Tuple& tuple : model.cfe_tuples) {
        stop_if_interrupted();
        auto [column, table] = residual_column(rows, tuple, resid, fold_ids, folds, prior, smooth);
        for (uint64_t i = 0; i < n; ++i) pooled[i] += column[i];
        out.push_back(std::move(column));
        model.cfe_resid_tables.push_back(std::move(table));
    }
    const double divisor = pool_divisor(model.cfe_tuples.size());
    // The per-tuple columns are distances from the prior, so it is added back once, after pooling.
    for (double& v : pooled) v = v / divisor + prior;
    out.push_back(std::move(pooled));
    model.cfe_resid_prior = prior;
    return out;
}

// Predicts how many columns the two apply functions return for a model with rows, without
// computing them; it must change together with the assembly order.
uint64_t cfe_column_count(const OrnavexModel& m) {
    uint64_t count = 0;
    if (!m.cfe_tuples.empty() && m.cfe_n_out > 0) {
        const std::size_t entries = std::min(m.cfe_tuples.size(), m.cfe_tables.size());
        const uint64_t per_class = m.cfe_aggmax ? 2 : 1;
        if (m.cfe_n_out >= 2) {
            count += sat_mul_u64(m.cfe_n_out, per_class);
        } else {
            bool present[3] = {false, false, false};
            for (std::size_t t = 0; t < entries; ++t) present[arity_class(m.cfe_tuples[t].size())] = true;
            const uint64_t classes = uint64_t{present[0]} + present[1] + present[2];
            // Two singles and one pair with every option on give 3 * 3 columns per tuple, 1
            // overall pool and 2 * 2 for the two arity classes, 14 in all.
            count += entries * (1 + m.cfe_dual_prior + m.cfe_counter) + 1 + classes * per_class;
        }
    }
    if (!m.cfe_resid_tables.empty() && !m.cfe_tuples.empty()) {
        // One column per residual table plus the pooled one that closes the list.
        count += std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size()) + 1;
    }
    return count;
}

}  // namespace ornavex
