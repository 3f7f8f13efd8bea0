/*
 * Picks pairs of raw features worth a joint column and appends those columns to the binned
 * training data. Numeric pairs come from two sources, a correlation screening of products on the
 * raw values and the parent-child splits of a small probe forest; categorical pairs come from the
 * probe alone. The probe runs once, before any column is appended, and its counts serve both
 * rankings. The chosen pairs and their bin edges are stored in the model, and evaluation rows
 * rebuild the same columns from them, numeric first and categorical second, as in training.
 */
#include "model/derived/interaction_columns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/derived/interaction_values.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "tree/binning/binned_columns.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// Scales each probe tree's output before it enters the margin. It affects only what later trees
// see, since the forest is used for its split structure alone.
constexpr double kProbeRate = 0.3;
// Holds even when max_interaction_features asks for more.
constexpr uint64_t kMaxCategoricalPairs = 8;
// The screening cost grows with the square of the feature count: 128 features already give 8128
// pairs. Above this limit only the probe proposes numeric pairs.
constexpr uint64_t kMaxScreenedFeatures = 128;
constexpr uint64_t kMinScreenedRows = 64;

// Packs two ids into one map key, so both must stay below 2^32. Callers pass the smaller id first,
// which gives a pair one key whichever feature was the parent; rank_probe_pairs unpacks it.
uint64_t pair_key(uint64_t a, uint64_t b) { return (a << 32) | b; }

// Pearson correlation from running sums; 0 for fewer than 8 rows or a (near) constant side.
struct CorrelationSums {
    // n counts only the rows really added, so it may differ between features with different
    // missing values.
    double n = 0.0, u = 0.0, v = 0.0, uu = 0.0, vv = 0.0, uv = 0.0;
    // Takes finite values only; one NaN would stay in the sums for good. add_block does the
    // filtering.
    void add(double a, double b) {
        n += 1.0;
        u += a;
        v += b;
        uu += a * a;
        vv += b * b;
        uv += a * b;
    }
    double correlation() const {
        if (n < 8.0) return 0.0;
        // Rounding can push this difference slightly below zero for a nearly constant column; the
        // clamp keeps the square root below defined.
        const double var_u = std::max(uu - u * u / n, 0.0);
        const double var_v = std::max(vv - v * v / n, 0.0);
        if (var_u <= 1e-24 || var_v <= 1e-24) return 0.0;
        return (uv - u * v / n) / (std::sqrt(var_u) * std::sqrt(var_v));
    }
};

// Correlation sums with the labels over the even rows (0) and the odd rows (1).
using HalfSums = std::array<CorrelationSums, 2>;

// Rows of the screening per block: every numeric column of a block is gathered once, so each
// pair reads two short contiguous runs instead of striding through the whole matrix.
constexpr std::size_t kScreenBlockRows = 4096;

// Adds a block's rows (the block starts at an even row) to `sums` in row order.
template <class ValueOf>
void add_block(HalfSums& sums, std::span<const double> y, ValueOf value_of) {
    // Parity within the block equals parity within the whole data only because kScreenBlockRows is
    // even. A value_of that returns NaN leaves the row out.
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double z = value_of(i);
        if (std::isfinite(z) && std::isfinite(y[i])) sums[i % 2].add(z, y[i]);
    }
}

// Splits the raw features by the model's categorical flags (a short list leaves the rest numeric).
// A monotone-constrained feature takes part in no interaction column, which could undo its
// direction.
void split_features(const OrnavexModel& model, uint64_t n_raw, std::vector<uint64_t>& numeric,
                    std::vector<uint64_t>& categorical) {
    // Walking the ids upwards leaves both lists ascending. rank_probe_pairs needs that for its
    // binary search, and the screening relies on it to emit pairs with the smaller id first.
    for (uint64_t f = 0; f < n_raw; ++f) {
        if (constrains_feature(model.monotone_constraints, f)) continue;
        (f < model.cat_features.size() && model.cat_features[f] ? categorical : numeric).push_back(f);
    }
}

// The constant starting margin on the scale of the task: log odds for binary, log mean for
// Poisson, the plain mean otherwise. A binary mean of 0.25 gives log(1/3), about -1.10. The clamps
// keep the logarithm finite when all labels are 0 or, for binary, all 1.
double probe_start(Task task, std::span<const double> y, uint64_t n_rows) {
    double sum = 0.0;
    for (uint64_t r = 0; r < n_rows; ++r) sum += y[r];
    const double mean = sum / static_cast<double>(n_rows);
    if (task == Task::Binary) {
        const double p = std::min(std::max(mean, 1e-6), 0.999999);
        return std::log(p / (1.0 - p));
    }
    if (task == Task::Poisson) return std::log(std::max(mean, 1e-6));
    return mean;
}

// First and second derivatives of the loss at the current margin, written to g and h, which must
// already have one slot per row. Tasks other than binary, Poisson and regression are probed with
// squared error on the label value.
void probe_gradients(const OrnavexModel& model, std::span<const double> margin, std::span<const double> y,
                     std::vector<double>& g, std::vector<double>& h) {
    const Task task = task_of(model);
    const bool binary = task == Task::Binary;
    const bool poisson = task == Task::Poisson;
    // Zero selects plain squared error in the last branch below.
    const double delta = task == Task::Regression ? model.huber_delta : 0.0;
    const double cap = poisson ? poisson_mean_cap(y, std::nullopt) : kPoissonMeanCap;
    parallel_for(margin.size(), 4096, [&](std::size_t r) {
        if (binary) {
            const double p = 1.0 / (1.0 + std::exp(-margin[r]));
            g[r] = p - y[r];
            // The floor keeps the second derivative positive when p reaches 0 or 1.
            h[r] = std::max(p * (1.0 - p), 1e-16);
        } else if (poisson) {
            // The cap stops a large margin from turning into an infinite mean.
            const double mu = std::min(std::exp(margin[r]), cap);
            g[r] = mu - y[r];
            h[r] = std::max(mu, 1e-16);
        } else if (delta > 0.0) {
            const double res = margin[r] - y[r];
            const double size = std::fabs(res);
            // Beyond delta the gradient is clipped and the weight shrinks with it, so g / h is
            // still the full residual. With delta 2 and a residual of -5, g is -2, h is 0.4 and
            // the ratio is -5.
            g[r] = size <= delta ? res : delta * (res > 0.0 ? 1.0 : res < 0.0 ? -1.0 : 0.0);
            h[r] = size <= delta ? 1.0 : delta / size;
        } else {
            g[r] = margin[r] - y[r];
            h[r] = 1.0;
        }
    });
}

// A plain depth-wise forest of at most 15 (6 from 5000 rows on) shallow trees at rate 0.3.
std::vector<DecisionTree> grow_probe_forest(const OrnavexModel& model, const InteractionRows& rows,
                                            uint64_t n_rounds, const BinnedData& binned) {
    const uint64_t n_trees = std::min<uint64_t>(rows.n_rows < 5000 ? 15 : 6, n_rounds);
    std::vector<DecisionTree> trees;
    // Without trees the probe counts stay empty, and only the screening can then propose pairs.
    if (n_trees == 0) return trees;
    std::vector<uint32_t> all_rows(rows.n_rows);
    std::iota(all_rows.begin(), all_rows.end(), uint32_t{0});
    const std::vector<uint8_t> mask(binned.n_features, 1);
    // All signs are zero, so constrained features may split here like the others; their pairs drop
    // out later because split_features left them out of the candidates.
    const std::vector<int8_t> signs(binned.n_features, 0);
    std::vector<double> margin(rows.n_rows, probe_start(task_of(model), rows.y, rows.n_rows));
    std::vector<double> g(rows.n_rows), h(rows.n_rows);
    for (uint64_t t = 0; t < n_trees; ++t) {
        stop_if_interrupted();
        probe_gradients(model, margin, rows.y, g, h);
        TreeBuildParams params;
        params.gradients = g;
        params.hessians = h;
        params.settings.lambda_reg = model.lambda_reg;
        params.settings.gamma = model.gamma;
        params.settings.min_child_weight = model.min_child_weight;
        params.settings.max_depth = std::min<uint64_t>(model.max_depth, 6);
        params.settings.gain_unit = gain_unit(model, g, h, all_rows);
        params.rows = all_rows;
        params.feature_mask = mask;
        params.seed = model.seed + t;
        params.monotone_signs = signs;
        trees.push_back(grow_depthwise(binned, params));
        // Must follow the growing of the tree: the next round takes its gradients from this
        // margin, so each tree works on what the earlier ones left over.
        add_tree_output(trees.back(), binned, margin, kProbeRate);
    }
    return trees;
}

// Parent-child split pairs of one tree, right child first, as (min, max) raw feature ids.
void note_adjacent_pairs(const DecisionTree& tree, uint64_t n_raw, std::unordered_map<uint64_t, double>& co_use) {
    const std::size_t n_nodes = tree.split_features.size();
    if (n_nodes == 0 || tree.split_features[0] == kLeafFeature) return;
    struct Visit {
        uint32_t node;
        uint32_t parent_feature;
    };
    // The root carries kLeafFeature as its parent, meaning there is none, so it forms no pair
    // itself.
    std::vector<Visit> stack{{0, kLeafFeature}};
    std::size_t visits = 0;
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        // Counting the visits makes a cycle in the child links fail here instead of looping
        // forever.
        internal_check(v.node < n_nodes && ++visits <= n_nodes, "probe tree walk leaves the tree");
        const uint32_t f = tree.split_features[v.node];
        if (f == kLeafFeature) continue;
        const uint32_t p = v.parent_feature;
        // Splits on columns past the raw features, or on the parent's own feature, form no pair. A
        // root on 3 with two children on 7 adds 2 to the pair (3, 7).
        if (p != kLeafFeature && f < n_raw && p < n_raw && f != p) co_use[pair_key(std::min(f, p), std::max(f, p))] += 1.0;
        stack.push_back({tree.left_children[v.node], f});
        stack.push_back({tree.right_children[v.node], f});
    }
}

// Fills up to half the budget, but at least one place, with the best screened pairs and the rest
// from the probe ranking. With a budget of 10 and 12 screened pairs, 5 screened ones are taken and
// up to 5 probe pairs follow. If the screening yields nothing, the probe may fill every place.
std::vector<ScoredPair> choose_numeric_pairs(const InteractionRows& rows, std::span<const uint64_t> numeric,
                                             const std::vector<ScoredPair>& probe_ranking, uint64_t budget) {
    std::vector<ScoredPair> screened;
    if (rows.n_rows >= kMinScreenedRows && numeric.size() >= 2 && numeric.size() <= kMaxScreenedFeatures) {
        screened = screen_product_pairs(rows, numeric);
        sort_scored_pairs_desc(screened);
        if (screened.size() > budget) screened.resize(budget);
    }
    std::vector<ScoredPair> chosen(screened.begin(),
                                   screened.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(
                                                          screened.size(), std::max<uint64_t>(budget / 2, 1))));
    // Comparing a with a and b with b is enough because both sources put the smaller id first.
    const auto taken = [&](const ScoredPair& p) {
        return std::any_of(chosen.begin(), chosen.end(), [&](const ScoredPair& c) { return c.a == p.a && c.b == p.b; });
    };
    for (const ScoredPair& p : probe_ranking) {
        if (chosen.size() >= budget) break;
        if (!taken(p)) chosen.push_back(p);
    }
    return chosen;
}

std::vector<U64Pair> pairs_of(const std::vector<ScoredPair>& scored) {
    std::vector<U64Pair> pairs;
    for (const ScoredPair& p : scored) pairs.emplace_back(p.a, p.b);
    return pairs;
}

// Builds one column per pair, in pair order, from row-major values. Training and evaluation both
// come through here, so a pair gives the same value for the same row in either.
template <class ValueOf>
std::vector<std::vector<double>> pair_columns(const std::vector<U64Pair>& pairs, std::span<const double> x,
                                              uint64_t n_rows, uint64_t width, ValueOf value_of) {
    internal_check(x.size() >= checked_mul_size(n_rows, width), "fewer values than rows times columns");
    std::vector<std::vector<double>> columns;
    columns.reserve(pairs.size());
    for (const auto& [a, b] : pairs) {
        internal_check(a < width && b < width, "an interaction pair names a column beyond the row");
        std::vector<double> column(n_rows);
        parallel_for(n_rows, 4096, [&](std::size_t r) { column[r] = value_of(x[r * width + a], x[r * width + b]); });
        columns.push_back(std::move(column));
    }
    return columns;
}

}  // namespace

void sort_scored_pairs_desc(std::vector<ScoredPair>& pairs) {
    // Ties fall back to the ids, which makes the order total. rank_probe_pairs fills its list from
    // an unordered map, so without this equal scores could be cut differently by the budget.
    // Scores must not be NaN.
    std::stable_sort(pairs.begin(), pairs.end(), [](const ScoredPair& l, const ScoredPair& r) {
        if (l.score != r.score) return l.score > r.score;
        if (l.a != r.a) return l.a < r.a;
        return l.b < r.b;
    });
}

// Keeps a pair when its product correlates with the label in the same direction on even and odd
// rows and beats the better of its two single features on both halves. Demanding this twice
// filters out pairs that look strong on one half by chance.
std::vector<ScoredPair> screen_product_pairs(const InteractionRows& rows, std::span<const uint64_t> numeric) {
    internal_check(rows.y.size() >= rows.n_rows && rows.x.size() >= checked_mul_size(rows.n_rows, rows.n_raw),
                   "screening rows hold fewer values than their shape");
    const std::size_t n_features = numeric.size();
    std::vector<std::pair<std::size_t, std::size_t>> candidates;
    for (std::size_t i = 0; i < n_features; ++i) {
        for (std::size_t j = i + 1; j < n_features; ++j) candidates.emplace_back(i, j);
    }
    // Sums of the single features first, then of the pairs; each carried across the blocks in
    // row order, so the result is the same as one pass over the rows.
    std::vector<HalfSums> sums(n_features + candidates.size());
    // Stored feature by feature, each with a run of kScreenBlockRows values; a shorter last block
    // uses only the front of each run.
    std::vector<double> block(checked_mul_size(n_features, kScreenBlockRows));
    for (uint64_t start = 0; start < rows.n_rows; start += kScreenBlockRows) {
        const std::size_t len = std::min<uint64_t>(kScreenBlockRows, rows.n_rows - start);
        parallel_for(n_features, 1, [&](std::size_t f) {
            for (std::size_t i = 0; i < len; ++i) block[f * kScreenBlockRows + i] = rows.x[(start + i) * rows.n_raw + numeric[f]];
        });
        const std::span<const double> y = rows.y.subspan(start, len);
        const auto column = [&](std::size_t f) { return block.data() + f * kScreenBlockRows; };
        // Each task writes only its own sums, and blocks follow one another, so the additions keep
        // row order whatever the thread count.
        parallel_for(sums.size(), 8, [&](std::size_t k) {
            if (k < n_features) {
                const double* v = column(k);
                add_block(sums[k], y, [&](std::size_t i) { return v[i]; });
                return;
            }
            const double* a = column(candidates[k - n_features].first);
            const double* b = column(candidates[k - n_features].second);
            add_block(sums[k], y, [&](std::size_t i) {
                // NaN makes add_block skip the row; a product that overflows to infinity is
                // skipped there too.
                return std::isfinite(a[i]) && std::isfinite(b[i]) ? a[i] * b[i]
                                                                   : std::numeric_limits<double>::quiet_NaN();
            });
        });
    }
    const auto strongest_single = [&](std::size_t i, std::size_t j, std::size_t half) {
        return std::max(std::fabs(sums[i][half].correlation()), std::fabs(sums[j][half].correlation()));
    };
    std::vector<ScoredPair> screened;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const auto [i, j] = candidates[k];
        const double even = sums[n_features + k][0].correlation(), odd = sums[n_features + k][1].correlation();
        // Written as a negation so that NaN is rejected as well. A half with too few rows has
        // correlation 0 and also fails here.
        if (!(even * odd > 0.0)) continue;
        // The weaker half decides. With product correlations 0.30 and 0.26 and best singles 0.10
        // and 0.12, the excess is min(0.20, 0.14) = 0.14 and the score 0.28 * 0.14 = 0.0392.
        const double excess = std::min(std::fabs(even) - strongest_single(i, j, 0),
                                       std::fabs(odd) - strongest_single(i, j, 1));
        if (!(excess > 0.025)) continue;
        const double score = 0.5 * (std::fabs(even) + std::fabs(odd)) * excess;
        if (std::isfinite(score) && score > 0.0) screened.push_back({numeric[i], numeric[j], score});
    }
    return screened;
}

ProbeCounts count_probe_splits(const std::vector<DecisionTree>& trees, uint64_t n_raw) {
    ProbeCounts counts;
    for (const DecisionTree& tree : trees) {
        for (uint32_t f : tree.split_features) {
            if (f != kLeafFeature) ++counts.split_counts[f];
        }
        note_adjacent_pairs(tree, n_raw, counts.co_use);
    }
    return counts;
}

// Scores a pair by its adjacent splits times the geometric mean of the two split counts: 3
// adjacent splits with counts 4 and 9 give 3 * 6 = 18. The candidates must be sorted ascending,
// and a pair needs both features among them.
std::vector<ScoredPair> rank_probe_pairs(const ProbeCounts& counts, std::span<const uint64_t> candidates) {
    const auto count_of = [&](uint64_t f) {
        const auto it = counts.split_counts.find(static_cast<uint32_t>(f));
        return it == counts.split_counts.end() ? 0.0 : static_cast<double>(it->second);
    };
    const auto candidate = [&](uint64_t f) { return std::binary_search(candidates.begin(), candidates.end(), f); };
    std::vector<ScoredPair> ranking;
    for (const auto& [key, co_use] : counts.co_use) {
        const uint64_t a = key >> 32, b = key & 0xFFFFFFFF;
        if (candidate(a) && candidate(b)) ranking.push_back({a, b, co_use * std::sqrt(count_of(a) * count_of(b))});
    }
    sort_scored_pairs_desc(ranking);
    return ranking;
}

std::vector<std::vector<double>> product_columns(const std::vector<U64Pair>& pairs, std::span<const double> x,
                                                 uint64_t n_rows, uint64_t width) {
    return pair_columns(pairs, x, n_rows, width, interaction_product);
}

std::vector<std::vector<double>> pair_code_columns(const std::vector<U64Pair>& pairs, std::span<const double> x,
                                                   uint64_t n_rows, uint64_t width) {
    return pair_columns(pairs, x, n_rows, width, categorical_interaction_code);
}

void clear_interaction_tables(OrnavexModel& model) {
    model.numeric_interaction_pairs = {};
    model.numeric_interaction_edges = {};
    model.categorical_interaction_pairs = {};
    model.categorical_interaction_edges = {};
    model.sumdiff_pairs = {};
    model.sumdiff_edges = {};
}

void add_interaction_columns(OrnavexModel& model, const InteractionRows& rows, uint64_t n_rounds, uint64_t budget,
                             BinnedData& binned) {
    // Comes before the early returns, so a refit with interactions switched off keeps no pairs
    // from an earlier fit.
    clear_interaction_tables(model);
    if (!model.auto_interactions && !model.auto_cat_interactions) return;
    internal_check(rows.y.size() >= rows.n_rows, "fewer labels than training rows");
    std::vector<uint64_t> numeric, categorical;
    split_features(model, rows.n_raw, numeric, categorical);
    const bool numeric_path = model.auto_interactions && numeric.size() >= 2;
    const bool categorical_path = model.auto_cat_interactions && categorical.size() >= 2 &&
                                  task_of(model) != Task::Regression && task_of(model) != Task::Poisson;
    if (!numeric_path && !categorical_path) return;
    ensure_row_major_bins(binned);
    const ProbeCounts counts = count_probe_splits(grow_probe_forest(model, rows, n_rounds, binned), rows.n_raw);
    // Applies to numeric and categorical pairs separately; 0 means 10.
    const uint64_t pair_budget = model.max_interaction_features == 0 ? 10 : model.max_interaction_features;
    // May run with fewer than two numeric features when the categorical path is on; both pair
    // sources then yield nothing and no column is added.
    if (model.auto_interactions) {
        const std::vector<U64Pair> chosen =
            pairs_of(choose_numeric_pairs(rows, numeric, rank_probe_pairs(counts, numeric), pair_budget));
        if (!chosen.empty()) {
            append_numeric_columns(binned, product_columns(chosen, rows.x, rows.n_rows, rows.n_raw), budget);
            // Reads the edges of the last columns, so it must run right after the append and
            // before the categorical columns follow. The budget passed above is the function's
            // argument, not pair_budget.
            model.numeric_interaction_edges = last_column_edges(binned, chosen.size());
            model.numeric_interaction_pairs = chosen;
        }
    }
    if (categorical_path) {
        std::vector<ScoredPair> ranking = rank_probe_pairs(counts, categorical);
        ranking.resize(std::min<uint64_t>({ranking.size(), pair_budget, kMaxCategoricalPairs}));
        const std::vector<U64Pair> chosen = pairs_of(ranking);
        if (!chosen.empty()) {
            append_categorical_columns(binned, pair_code_columns(chosen, rows.x, rows.n_rows, rows.n_raw));
            model.categorical_interaction_edges = last_column_edges(binned, chosen.size());
            model.categorical_interaction_pairs = chosen;
        }
    }
}

// Appends the stored pairs' columns in the training order, binned with the stored edges, so the
// column positions agree with training. Nothing is appended for an empty table.
void add_eval_interaction_columns(const OrnavexModel& model, std::span<const double> x, uint64_t n_rows,
                                  uint64_t n_raw, std::vector<uint16_t>& codes, std::vector<uint16_t>* lookup_codes) {
    if (!model.numeric_interaction_pairs.empty()) {
        append_binned_numeric_columns(codes, n_rows, product_columns(model.numeric_interaction_pairs, x, n_rows, n_raw),
                                      model.numeric_interaction_edges);
    }
    if (model.categorical_interaction_pairs.empty()) return;
    const std::vector<std::vector<double>> code_columns =
        pair_code_columns(model.categorical_interaction_pairs, x, n_rows, n_raw);
    append_binned_categorical_columns(codes, n_rows, code_columns, model.categorical_interaction_edges);
    // Only the categorical columns go to lookup_codes, reusing the values computed above; a null
    // pointer skips this.
    if (lookup_codes != nullptr) {
        append_binned_categorical_columns(*lookup_codes, n_rows, code_columns, model.categorical_interaction_edges);
    }
}

}  // namespace ornavex
