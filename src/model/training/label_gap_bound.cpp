#include "model/training/label_gap_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/pools.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// Halvings of the search for a leaf's largest factor: far below any output's rounding.
constexpr int kFactorHalvings = 50;

// Rows summed on one thread before the partial sums are combined in chunk order; a chunk holds
// at least a few rows per unit, so the partial sums never outweigh the rows they add up.
constexpr std::size_t kSumChunk = 1 << 14;
constexpr std::size_t kChunkRowsPerUnit = 8;

constexpr uint32_t kNoUnit = 0xFFFFFFFF;

// How far above their labels the rows a tree was not fitted on may rise: far enough that a
// sampled tree's noise, clipped on the way up only, does not pull the fit below its labels, and
// near enough that no run of trees carries those rows orders of magnitude past them.
constexpr double kLeftOutSlack = 1.25;

// How far past their labels, in log units at the full step, a unit of fitted rows may carry
// them: a leaf whose Newton value r - 1 lies within this of the step ln r that lands its rows
// (labels over means r below about 1.9) is never held, and one far below its labels closes at
// most the learning rate's share of its log gap and of this.
constexpr double kFarRiseSlack = 0.25;

// What a tree's units are bounded by: a "poisson" rise in means, or a "binary" move in logits
// either way.
enum class BoundKind { PoissonRise, BinaryMove };

// What a "binary" unit's sums read besides the set's margins: the fit's labels and each row's
// weight (its sample weight times its class's).
struct BinaryRows {
    std::span<const double> y{};
    std::optional<std::span<const double>> weights{};
    double w_neg = 1.0;
    double w_pos = 1.0;
};

// `fitted_only`: a free "binary" fit, whose units only the sets of fitted rows bind, while a row
// a sample left out moves as the free fit moves it.
struct BoundRows {
    BoundKind kind = BoundKind::PoissonRise;
    BinaryRows binary{};
    double lambda = 0.0;
    std::span<const double> unclipped{};
    bool fitted_only = false;
};

BoundRows bound_rows(const OrnavexModel& model, const BoostingFit& fit) {
    if (task_of(model) != Task::Binary) return {};
    const BinaryClassWeights classes = binary_class_weights(model);
    return {BoundKind::BinaryMove, {fit.y, fit.weights, classes.negative, classes.positive}, model.lambda_reg, {},
            !bounds_left_out_rows(model, fit.monotone)};
}

// The least move (step times output) a free "binary" unit far from its labels keeps, at a step
// below 1. A far unit's p lies within p* = (1 - sqrt(1 - step)) / 2 of 0 or 1 (its p (1 - p) is
// below a quarter of the step), and its range holds its Newton step from p to the rate q_a where
// the step starts to outgrow the logit gap: step (q_a - p) / p (1 - p), at least
// 1 - step / (1 - p) since q_a (1 - q_a) = p (1 - p) / step puts q_a above p (1 - p) / step.
double least_far_move(double step) {
    if (!(step > 0.0 && step < 1.0)) return 0.0;
    const double edge = 0.5 * (1.0 - std::sqrt(1.0 - step));
    return std::fmax(0.0, 1.0 - step / (1.0 - edge));
}

bool free_tree_moves_within_far_ranges(const BoundRows& b, const DecisionTree& tree, double step) {
    return b.fitted_only && moves_within_far_ranges(tree, step);
}

bool set_binds(const BoundRows& b, const LeafGradients& lg) {
    return !lg.rows.empty() && !(b.fitted_only && lg.limit == RiseLimit::LabelsOrMeans);
}

double binary_row_weight(const BinaryRows& b, uint32_t r) {
    const double w = b.y[r] > 0.5 ? b.w_pos : b.w_neg;
    return b.weights ? w * (*b.weights)[r] : w;
}

// The parts of a tree whose rows all take one output: a plain leaf, each cell of a leaf's lookup
// and the lookup's default. A leaf with linear terms gives each row its own output and is one
// unit that can only be scaled as a whole.
struct RiseUnits {
    std::vector<std::size_t> first;       // per node: its first unit
    std::vector<uint32_t> node;           // per unit
    std::vector<uint8_t> per_row;         // per unit: a leaf with linear terms
    std::vector<uint32_t> of_row;         // per training row: its unit, kNoUnit outside the tree
};

const std::optional<CatLookup>& lookup_of(const DecisionTree& tree, std::size_t node) {
    static const std::optional<CatLookup> none;
    return node < tree.cat_lookups.size() ? tree.cat_lookups[node] : none;
}

RiseUnits rise_units(const DecisionTree& tree) {
    RiseUnits u;
    const std::size_t n_nodes = tree.values.size();
    u.first.assign(n_nodes + 1, 0);
    for (std::size_t node = 0; node < n_nodes; ++node) {
        u.first[node] = u.node.size();
        const auto& lookup = lookup_of(tree, node);
        const std::size_t units = lookup ? lookup->bin_values.size() + 1 : 1;
        const bool per_row = !lookup && node_has_own_terms(tree, node);
        u.node.insert(u.node.end(), units, static_cast<uint32_t>(node));
        u.per_row.insert(u.per_row.end(), units, static_cast<uint8_t>(per_row));
    }
    u.first[n_nodes] = u.node.size();
    return u;
}

// A plain tree's units are its nodes.
RiseUnits node_units(const DecisionTree& tree) {
    RiseUnits u;
    const std::size_t n_nodes = tree.values.size();
    u.first.resize(n_nodes + 1);
    u.node.resize(n_nodes);
    for (std::size_t node = 0; node <= n_nodes; ++node) u.first[node] = node;
    for (std::size_t node = 0; node < n_nodes; ++node) u.node[node] = static_cast<uint32_t>(node);
    u.per_row.assign(n_nodes, 0);
    return u;
}

// Whether an output can be bound: a "poisson" bound only ever lowers an output to a value of at
// least 0, so an output of at most 0 never binds; a "binary" bound moves an output toward 0
// either way.
bool may_bind(BoundKind kind, double v) { return kind == BoundKind::BinaryMove ? v != 0.0 : v > 0.0; }

// Whether a node's outputs can be bound; the rows of a node whose outputs cannot need not be read.
bool node_may_rise(BoundKind kind, const DecisionTree& tree, std::size_t node, const RiseUnits& u) {
    if (u.per_row[u.first[node]] || may_bind(kind, tree.values[node])) return true;
    const auto& lookup = lookup_of(tree, node);
    if (!lookup) return false;
    return may_bind(kind, lookup->default_value) ||
           std::any_of(lookup->bin_values.begin(), lookup->bin_values.end(),
                       [kind](double v) { return may_bind(kind, v); });
}

// Every training row's unit: its leaf's, or for a lookup leaf its cell's (the default after the
// cells); none for the rows of a leaf that cannot rise. Returns whether any row has a unit.
bool assign_row_units(BoundKind kind, const DecisionTree& tree, const BinnedData& binned,
                      std::span<const uint32_t> leaf_cache, std::size_t n_rows, RiseUnits& u) {
    const std::size_t n_nodes = tree.values.size();
    std::vector<uint8_t> may_rise(n_nodes, 0);
    for (std::size_t node = 0; node < n_nodes; ++node) may_rise[node] = node_may_rise(kind, tree, node, u);
    if (std::none_of(may_rise.begin(), may_rise.end(), [](uint8_t m) { return m != 0; })) return false;
    const std::vector<uint32_t> leaves = training_row_leaves(tree, binned, n_rows, leaf_cache);
    const BinnedCellReader cells = binned_cell_reader(binned);
    u.of_row.assign(n_rows, kNoUnit);
    parallel_for(n_rows, kSumChunk, [&](std::size_t r) {
        const uint32_t leaf = leaves[r];
        if (leaf >= n_nodes || !may_rise[leaf]) return;
        const auto& lookup = lookup_of(tree, leaf);
        if (!lookup) {
            u.of_row[r] = static_cast<uint32_t>(u.first[leaf]);
            return;
        }
        const std::optional<uint64_t> cell = lookup_cell_binned(*lookup, cells, r);
        u.of_row[r] = static_cast<uint32_t>(u.first[leaf] + (cell ? *cell : lookup->bin_values.size()));
    });
    return true;
}

// The output every row of a single-output unit takes.
double& unit_output(DecisionTree& tree, const RiseUnits& u, std::size_t unit) {
    const uint32_t node = u.node[unit];
    if (node >= tree.cat_lookups.size() || !tree.cat_lookups[node]) return tree.values[node];
    CatLookup& lookup = *tree.cat_lookups[node];
    const std::size_t cell = unit - u.first[node];
    return cell < lookup.bin_values.size() ? lookup.bin_values[cell] : lookup.default_value;
}

// Per unit, over the listed rows: for "poisson" sum(h - g) and sum(h), h standing for the rows'
// weighted means and h - g for their weighted labels; for "binary" sum(w y), sum(w p), sum(w) and
// sum(w p (1 - p)), and the set's prior.
struct UnitSums {
    std::vector<double> labels;
    std::vector<double> means;
    std::vector<double> weights;
    std::vector<double> hessians;
    LabelPrior prior{};
};

UnitSums zero_sums(std::size_t n_units) {
    return {std::vector<double>(n_units, 0.0), std::vector<double>(n_units, 0.0), std::vector<double>(n_units, 0.0),
            std::vector<double>(n_units, 0.0)};
}

// Summed in fixed chunks of the listed rows combined in order, so no sum depends on the thread
// count; `unit_of(row)` gives a row's unit, kNoUnit outside the tree.
template <class UnitOf>
UnitSums unit_sums(const BoundRows& b, const LeafGradients& lg, std::size_t n_units, UnitOf&& unit_of) {
    const std::size_t chunk = std::max(kSumChunk, kChunkRowsPerUnit * n_units);
    const bool binary = b.kind == BoundKind::BinaryMove;
    const std::vector<UnitSums> parts = parallel_chunks(lg.rows.size(), chunk, [&](std::size_t begin, std::size_t e) {
        UnitSums s = zero_sums(n_units);
        for (const uint32_t r : lg.rows.subspan(begin, e - begin)) {
            const uint32_t unit = unit_of(r);
            if (binary) {
                const double w = binary_row_weight(b.binary, r);
                const double p = logistic(lg.margins[r]);
                add_prior_row(s.prior, w, b.binary.y[r], p);
                if (unit >= n_units) continue;
                s.labels[unit] += w * b.binary.y[r];
                s.means[unit] += w * p;
                s.weights[unit] += w;
                s.hessians[unit] += w * p * (1.0 - p);
                continue;
            }
            if (unit >= n_units) continue;
            s.labels[unit] += lg.hessians[r] - lg.gradients[r];
            s.means[unit] += lg.hessians[r];
        }
        return s;
    });
    UnitSums total = zero_sums(n_units);
    total.prior.lambda = b.lambda;
    total.prior.bounded_either_side = lg.at_full_step;
    for (const UnitSums& part : parts) {
        add_prior(total.prior, part.prior);
        for (std::size_t unit = 0; unit < n_units; ++unit) {
            total.labels[unit] += part.labels[unit];
            total.means[unit] += part.means[unit];
            total.weights[unit] += part.weights[unit];
            total.hessians[unit] += part.hessians[unit];
        }
    }
    return total;
}

// The sum a unit's means may reach after the step, or none where the set does not bound it.
// Rows a leaf was fitted on bound only a unit whose labels lie above its means: it takes a Newton
// step up that can overshoot them, while another rises only by a pull toward its earlier values,
// which ends at them. Every training row counted (rows the tree's sample left out among them)
// bounds every unit by kLeftOutSlack times its labels or, where its means already lie above that,
// by its means: no run of trees raises rows they were not fitted on far past their labels.
std::optional<double> rise_limit(RiseLimit rule, double labels, double means) {
    if (!(means > 0.0)) return std::nullopt;
    if (rule == RiseLimit::LabelsOrMeans) return std::max(kLeftOutSlack * labels, means);
    if (labels > means) return labels;
    return std::nullopt;
}

// The weight of a unit's pseudo-rows: as much as gives the ridge's hessian at the set's hessian
// per weight, and one mean row at least.
double prior_weight(const LabelPrior& p) {
    if (!(p.rows > 0.0) || !(p.weights > 0.0)) return 0.0;
    const double row = p.weights / p.rows;
    const double ridge = p.hessians > 0.0 ? p.lambda * p.weights / p.hessians : 0.0;
    return std::max(row, ridge);
}

// A unit's label and weight sums with its pseudo-rows added.
std::pair<double, double> with_pseudo_rows(double labels, double weights, const LabelPrior& prior) {
    const double pseudo = prior_weight(prior);
    if (!(pseudo > 0.0)) return {labels, weights};
    const double rate = prior.labels / prior.weights;
    // Hessians far below the ridge: the set's rate alone.
    if (std::isinf(pseudo)) return {rate, 1.0};
    return {labels + pseudo * rate, weights + pseudo};
}

// The logit gap of pooled rows, read as if every row stood at their mean probability, falls short
// of the move that lands rows of differing probabilities on their labels: near them that move is
// (labels - means) / sum(w p (1 - p)), the pooled move times the ratio of the pooled rows' hessian
// to the rows' own, which is at least 1. Rows that share a margin (a fit's first trees from
// constant start margins), or whose probabilities all lie far on one side, have a ratio near 1.
double hessian_spread(const BinaryUnit& u) {
    const double pooled = u.means * (u.weights - u.means) / u.weights;
    return u.hessians > 0.0 && pooled > u.hessians ? pooled / u.hessians : 1.0;
}

double logit(double q) { return std::log(q / (1.0 - q)); }

// The most a tree may move rows at probability p toward labels at rate q (signed, in logits) at
// margin step `rate`. Its Newton step there is rate (q - p) / (p (1 - p)), which grows with the
// labels' logit gap at rate q (1 - q) / (p (1 - p)): where that passes 1, a leaf further from
// its labels would close more of its gap than a nearer one, so that along a constrained feature
// the tree would leave the fit steeper than its labels, where no later tree rising with the sign
// can take the excess back. So the move follows the Newton step where its rate of growth is at
// most 1 and the logit gap itself (rate 1) where it is not: the gap a leaf leaves never shrinks
// as its labels lie further off. Near the labels, and wherever p (1 - p) is at least a quarter of
// the step, that is the Newton step itself; from far off it lands most of the gap.
struct RateSpan {
    double from = 0.0;
    double to = 0.0;
};

// The labels' rates between p and q at which the Newton step at `rate` grows faster than the
// logit gap (rate q (1 - q) > p (1 - p)), or none.
std::optional<RateSpan> rates_newton_outgrows(double p, double q, double rate) {
    const double disc = 1.0 - 4.0 * p * (1.0 - p) / rate;
    if (!(disc > 0.0)) return std::nullopt;
    const double root = std::sqrt(disc);
    const RateSpan span{std::max(std::min(p, q), 0.5 * (1.0 - root)), std::min(std::max(p, q), 0.5 * (1.0 + root))};
    if (!(span.to > span.from)) return std::nullopt;
    return span;
}

double safe_move(double p, double q, double rate) {
    if (q == p) return 0.0;
    const double curvature = p * (1.0 - p);
    double newton_span = std::fabs(q - p);
    double gap_part = 0.0;
    if (const std::optional<RateSpan> span = rates_newton_outgrows(p, q, rate)) {
        newton_span -= span->to - span->from;
        gap_part = logit(span->to) - logit(span->from);
    }
    const double move = rate * newton_span / curvature + gap_part;
    return q > p ? move : -move;
}

std::optional<MoveRange> range_of_move(RiseLimit rule, double move) {
    const double inf = std::numeric_limits<double>::infinity();
    if (rule == RiseLimit::LabelsOrMeans) {
        const double slack = std::log(kLeftOutSlack);
        return MoveRange{std::fmin(move - slack, 0.0), std::fmax(move + slack, 0.0)};
    }
    if (move > 0.0) return MoveRange{-inf, move};
    if (move < 0.0) return MoveRange{move, inf};
    return std::nullopt;
}

// Whether a "binary" unit's sums give it label and probability rates: some weight, its
// probabilities strictly inside (0, 1) on the whole, and labels of at least 0.
bool has_rates(const BinaryUnit& u) {
    return u.weights > 0.0 && u.means > 0.0 && u.means < u.weights && u.labels >= 0.0;
}

// Whether a "binary" unit's labels, its own or read with pseudo-rows, lie where its Newton step at
// `rate` outgrows their logit gap: a unit far from its labels.
bool newton_outgrows_gap(const BinaryUnit& u, const LabelPrior& prior, double rate) {
    if (!has_rates(u)) return false;
    const double p = u.means / u.weights;
    const auto [labels, weights] = with_pseudo_rows(u.labels, u.weights, prior);
    return rates_newton_outgrows(p, std::clamp(u.labels / u.weights, 0.0, 1.0), rate) ||
           rates_newton_outgrows(p, std::clamp(labels / weights, 0.0, 1.0), rate);
}

// A range bounds moves toward its labels only, so where the unit's own labels and those read with
// pseudo-rows lie on either side of its probability, each range is open on the side the other
// bounds: their union holds no move, and where the prior asks for it the unit keeps both bounds.
MoveRange widened_range(const MoveRange& own, const MoveRange& pooled, const LabelPrior& prior) {
    const double inf = std::numeric_limits<double>::infinity();
    const bool either_side = (own.low == -inf && pooled.high == inf) || (own.high == inf && pooled.low == -inf);
    if (either_side && prior.bounded_either_side) {
        return MoveRange{std::fmax(own.low, pooled.low), std::fmin(own.high, pooled.high)};
    }
    return MoveRange{std::fmin(own.low, pooled.low), std::fmax(own.high, pooled.high)};
}

// A unit's range from its own label rate, widened to the range of its rate read with pseudo-rows
// at the set's rate, as its value counts the ridge. Read from a few rows alone, a leaf's rate lies
// at 0 or 1, and its range would either let the monotone clip's raise of it stand (toward the
// labels) or hold it in place (away from them under every training row), where the order restore
// then holds every leaf on the lower side of the constrained splits above it there too, and the
// fit stalls far below its labels: the pseudo-rows' range lets such a leaf move with the set. A
// range the rows give is never narrowed by them: drawn toward the set's rate, a leaf whose labels
// lie beyond both its means and that rate would be held short of its own Newton step near the
// labels, and the fit would need more rounds.
std::optional<MoveRange> binary_move_range(RiseLimit rule, const BinaryUnit& u, const LabelPrior& prior,
                                           double rate) {
    if (!has_rates(u)) return std::nullopt;
    const double p = u.means / u.weights;
    const double spread = hessian_spread(u);
    const auto [labels, weights] = with_pseudo_rows(u.labels, u.weights, prior);
    const std::optional<MoveRange> pooled =
        range_of_move(rule, spread * safe_move(p, std::clamp(labels / weights, 0.0, 1.0), rate));
    if (!pooled) return pooled;
    const std::optional<MoveRange> own =
        range_of_move(rule, spread * safe_move(p, std::clamp(u.labels / u.weights, 0.0, 1.0), rate));
    if (!own) return own;
    return widened_range(*own, *pooled, prior);
}

// A single output whose move leaves the range is brought back to its edge.
void keep_move_in_range(double& output, const MoveRange& range, double step) {
    if (step * output > range.high) output = std::min(output, range.high / step);
    if (step * output < range.low) output = std::max(output, range.low / step);
}

// The means and outputs of a per-row unit's listed rows, in list order ("binary": the rows'
// weights in place of their means).
struct UnitRows {
    std::vector<double> means;
    std::vector<double> outputs;
};

// Gathered in one pass over the listed rows, for the per-row units only.
std::vector<UnitRows> per_row_unit_rows(const BoundRows& b, const LeafGradients& lg, const RiseUnits& u,
                                        const DecisionTree& tree, const BinnedData& binned) {
    std::vector<UnitRows> rows(u.node.size());
    for (const uint32_t r : lg.rows) {
        const uint32_t unit = u.of_row[r];
        if (unit == kNoUnit || !u.per_row[unit]) continue;
        rows[unit].means.push_back(b.kind == BoundKind::BinaryMove ? binary_row_weight(b.binary, r) : lg.hessians[r]);
        rows[unit].outputs.push_back(output_of_leaf_binned(tree, u.node[unit], binned, r));
    }
    return rows;
}

double raised_means(const UnitRows& rows, double scaled_step) {
    double sum = 0.0;
    for (std::size_t i = 0; i < rows.means.size(); ++i) sum += rows.means[i] * std::exp(scaled_step * rows.outputs[i]);
    return sum;
}

// The largest factor in [0, 1] on the unit's outputs whose raised means stay within `limit`; the
// sum is convex in the factor and within the limit at 0.
double largest_rise_factor(const UnitRows& rows, double step, double limit) {
    double low = 0.0;
    double high = 1.0;
    for (int k = 0; k < kFactorHalvings; ++k) {
        const double mid = 0.5 * (low + high);
        if (raised_means(rows, mid * step) <= limit) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

// The factor in [0, 1] on a "binary" unit's outputs that keeps its rows' weighted mean move in
// the range.
double move_factor(const UnitRows& rows, double step, const MoveRange& range) {
    double weights = 0.0;
    double moves = 0.0;
    for (std::size_t i = 0; i < rows.means.size(); ++i) {
        weights += rows.means[i];
        moves += rows.means[i] * step * rows.outputs[i];
    }
    if (!(weights > 0.0)) return 1.0;
    return factor_into_range(moves / weights, range);
}

bool any_per_row_unit(const RiseUnits& u) {
    return std::any_of(u.per_row.begin(), u.per_row.end(), [](uint8_t p) { return p != 0; });
}

// A "poisson" leaf's linear terms are fitted by Newton steps, which spread its rows' outputs by
// their rates' differences r_c - r (r its labels over its means), where the log steps that land
// them on their labels differ by about ln(r_c / r), those differences over r. Near the labels the
// two agree; far below them a hold that scales the leaf as a whole to its share of its gap keeps
// a spread r times too wide, and its terms' noise with it, which later trees fitted near the
// labels do not take back. So where the far hold binds such a leaf, the spread of its outputs
// about their weighted mean is narrowed first by `k` = 1 / r, in the tree and in the gathered
// outputs alike. (Narrowed by (r - 1) / (r ln r) instead, which after the hold's scale leaves
// each row its own share of its log gap, far fits held out more in 8 of 9 cells of
// bench/poisson_rise.py far_start with leaf experts.)
void narrow_unit_spread(DecisionTree& tree, std::size_t node, UnitRows& rows, double k) {
    double weights = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < rows.means.size(); ++i) {
        weights += rows.means[i];
        sum += rows.means[i] * rows.outputs[i];
    }
    if (!(weights > 0.0) || !(k >= 0.0 && k < 1.0)) return;
    const double centre = sum / weights;
    tree.values[node] = centre + k * (tree.values[node] - centre);
    scale_node_terms(tree, node, k);
    for (double& output : rows.outputs) output = centre + k * (output - centre);
}

// A single output whose rows' raised means pass `limit` is brought back onto it.
void lower_to_limit(double& output, double means, double limit, double step) {
    if (means * std::exp(step * output) > limit) output = std::min(output, std::log(limit / means) / step);
}

// Whether a set of rows also holds its "poisson" units near their labels at the full step.
bool holds_at_full_step(RiseLimit rule, const BoundSteps& steps) {
    return rule == RiseLimit::Labels && steps.full > 0.0;
}

// The sum a unit of fitted rows may raise its means to at the full step, or none.
std::optional<double> far_rise_limit(double labels, double means) {
    const std::optional<double> limit = rise_limit(RiseLimit::Labels, labels, means);
    if (!limit) return std::nullopt;
    return *limit * std::exp(kFarRiseSlack);
}

// A lookup leaf's sums over all its cells and its default ("poisson" fills labels and means).
BinaryUnit lookup_leaf_sums(const UnitSums& s, const RiseUnits& u, std::size_t node) {
    BinaryUnit leaf;
    for (std::size_t unit = u.first[node]; unit < u.first[node + 1]; ++unit) {
        leaf.labels += s.labels[unit];
        leaf.means += s.means[unit];
        leaf.weights += s.weights[unit];
        leaf.hessians += s.hessians[unit];
    }
    return leaf;
}

// A lookup leaf's value serves its rows in place of the table where the audit drops it, so it is
// bounded as a cell is, on all the leaf's rows: the sums of its cells and default.
void bind_lookup_leaf_values(BoundKind kind, const UnitSums& s, RiseLimit rule, const RiseUnits& u,
                             const BoundSteps& steps, DecisionTree& tree) {
    for (std::size_t node = 0; node + 1 < u.first.size(); ++node) {
        if (!lookup_of(tree, node)) continue;
        const BinaryUnit leaf = lookup_leaf_sums(s, u, node);
        if (kind == BoundKind::BinaryMove) {
            const std::optional<MoveRange> range =
                binary_move_range(RiseLimit::LabelsOrMeans, leaf, s.prior, steps.margins);
            if (range) keep_move_in_range(tree.values[node], *range, steps.margins);
            continue;
        }
        const std::optional<double> limit = rise_limit(RiseLimit::LabelsOrMeans, leaf.labels, leaf.means);
        if (limit) lower_to_limit(tree.values[node], leaf.means, *limit, steps.margins);
        const std::optional<double> far_limit = far_rise_limit(leaf.labels, leaf.means);
        if (far_limit && holds_at_full_step(rule, steps)) {
            lower_to_limit(tree.values[node], leaf.means, *far_limit, steps.full);
        }
    }
}

// A lookup cell holds few rows: held to their labels, its smoothed entries fall short of what
// the table fit meant and lookup fits learn more slowly, so a cell takes the slack every training
// row gets, which still keeps it from running away from its labels.
RiseLimit unit_rule(RiseLimit rule, const DecisionTree& tree, const RiseUnits& u, std::size_t unit) {
    return lookup_of(tree, u.node[unit]) ? RiseLimit::LabelsOrMeans : rule;
}

// Whether a plain unit's output is the monotone clip's, moved from the tree's own value toward its
// labels and by no more than its pooled rows' logit gap to them (at the step): the clip pools a
// leaf with the neighbours whose order it breaks, at a value between theirs, which then stands, as
// it does in an unbounded fit; only a leaf's own Newton value is held to its move range, where a
// leaf farther off would close a larger share of its gap.
bool clip_move_lands_short(double clipped, double own, const BinaryUnit& sums, const LabelPrior& prior, double step) {
    if (clipped == own || !(sums.weights > 0.0) || !(sums.means > 0.0) || !(sums.means < sums.weights)) return false;
    const auto [labels, weights] = with_pseudo_rows(sums.labels, sums.weights, prior);
    const double q = labels / weights;
    if (!(q > 0.0 && q < 1.0)) return false;
    const double gap = hessian_spread(sums) * (logit(q) - logit(sums.means / sums.weights));
    const double move = step * clipped;
    return gap > 0.0 ? move > 0.0 && move <= gap : move < 0.0 && move >= gap;
}

// A unit with linear terms is scaled as a whole, so that its rows' weighted mean move keeps in
// the range; a single output is brought back to the range's edge.
void keep_unit_in_range(const RiseUnits& u, std::span<const UnitRows> per_row, std::size_t unit,
                        const MoveRange& range, double step, DecisionTree& tree) {
    if (u.per_row[unit]) {
        const double factor = move_factor(per_row[unit], step, range);
        if (factor < 1.0) scale_node_outputs(tree, u.node[unit], factor);
        return;
    }
    keep_move_in_range(unit_output(tree, u, unit), range, step);
}

// The range that holds both, or none where either holds no move.
std::optional<MoveRange> widest(const std::optional<MoveRange>& a, const std::optional<MoveRange>& b) {
    if (!a || !b) return std::nullopt;
    return MoveRange{std::fmin(a->low, b->low), std::fmax(a->high, b->high)};
}

// The range free_move_range gives.
std::optional<MoveRange> range_far_from_labels(const BinaryUnit& u, const LabelPrior& prior, double rate) {
    if (!newton_outgrows_gap(u, prior, rate)) return std::nullopt;
    return binary_move_range(RiseLimit::Labels, u, prior, rate);
}

// A free "binary" fit's units far from their labels, each kept in the range a constrained unit of
// the rows it was fitted on keeps to: no unit carries its rows past their labels by a Newton step
// that outgrows the logit gap. A lookup cell's value blends its own rows' step with its leaf's,
// so it keeps to the wider of their ranges, and the leaf's value to the range of all its rows.
void bind_free_binary_units(const UnitSums& s, const RiseUnits& u, std::span<const UnitRows> per_row, double step,
                            DecisionTree& tree) {
    for (std::size_t node = 0; node + 1 < u.first.size(); ++node) {
        const bool lookup = lookup_of(tree, node).has_value();
        const std::optional<MoveRange> leaf_range =
            lookup ? range_far_from_labels(lookup_leaf_sums(s, u, node), s.prior, step) : std::nullopt;
        for (std::size_t unit = u.first[node]; unit < u.first[node + 1]; ++unit) {
            const BinaryUnit sums{s.labels[unit], s.means[unit], s.weights[unit], s.hessians[unit]};
            std::optional<MoveRange> range = range_far_from_labels(sums, s.prior, step);
            if (lookup) range = widest(range, leaf_range);
            if (range) keep_unit_in_range(u, per_row, unit, *range, step, tree);
        }
        if (leaf_range) keep_move_in_range(tree.values[node], *leaf_range, step);
    }
}

// As bind_units for "binary": every unit's move is kept in its range; in a free fit
// (`fitted_only`) the sets of fitted rows alone bind.
void bind_binary_units(const UnitSums& s, RiseLimit rule, bool fitted_only, const RiseUnits& u,
                       std::span<const UnitRows> per_row, std::span<const double> unclipped, const BoundSteps& steps,
                       DecisionTree& tree) {
    const double step = steps.margins;
    if (fitted_only) {
        if (rule == RiseLimit::Labels) bind_free_binary_units(s, u, per_row, step, tree);
        return;
    }
    for (std::size_t unit = 0; unit < u.node.size(); ++unit) {
        const BinaryUnit sums{s.labels[unit], s.means[unit], s.weights[unit], s.hessians[unit]};
        const RiseLimit unit_limit = unit_rule(rule, tree, u, unit);
        const std::optional<MoveRange> range = binary_move_range(unit_limit, sums, s.prior, step);
        if (!range) continue;
        const uint32_t node = u.node[unit];
        const bool own_value = !u.per_row[unit] && !lookup_of(tree, node) && node < unclipped.size();
        if (unit_limit == RiseLimit::Labels && own_value &&
            clip_move_lands_short(unit_output(tree, u, unit), unclipped[node], sums, s.prior, step)) {
            continue;
        }
        keep_unit_in_range(u, per_row, unit, *range, step, tree);
    }
    bind_lookup_leaf_values(BoundKind::BinaryMove, s, rule, u, steps, tree);
}

// The largest factor in [0, 1] on a per-row unit's outputs (as gathered) that keeps its raised
// means within `limit` at `step`; 1 where there is no limit.
double rise_factor(std::optional<double> limit, const UnitRows& rows, double step) {
    if (!limit || !(raised_means(rows, step) > *limit)) return 1.0;
    return largest_rise_factor(rows, step, *limit);
}

// Brings back every unit whose outputs raise its rows past the limit of `rule`. A single-output
// unit's raised sum is its means times one exponential, so no row is read again; `per_row` holds
// the rows of the units with linear terms.
void bind_units(const BoundRows& b, const UnitSums& s, RiseLimit rule, const RiseUnits& u,
                std::span<UnitRows> per_row, const BoundSteps& steps, DecisionTree& tree) {
    if (b.kind == BoundKind::BinaryMove) {
        bind_binary_units(s, rule, b.fitted_only, u, per_row, b.unclipped, steps, tree);
        return;
    }
    const bool far = holds_at_full_step(rule, steps);
    for (std::size_t unit = 0; unit < u.node.size(); ++unit) {
        const RiseLimit own_rule = unit_rule(rule, tree, u, unit);
        const double labels = s.labels[unit];
        const double means = s.means[unit];
        if (u.per_row[unit]) {
            std::optional<double> far_limit = far ? far_rise_limit(labels, means) : std::nullopt;
            if (far_limit && raised_means(per_row[unit], steps.full) > *far_limit) {
                narrow_unit_spread(tree, u.node[unit], per_row[unit], means / labels);
            } else {
                far_limit.reset();  // the unit keeps within it: nothing to narrow or scale
            }
            // Both factors are of the outputs as gathered: the smaller keeps both limits.
            const double factor = std::min(rise_factor(rise_limit(own_rule, labels, means), per_row[unit], steps.margins),
                                           rise_factor(far_limit, per_row[unit], steps.full));
            if (factor < 1.0) scale_node_outputs(tree, u.node[unit], factor);
            continue;
        }
        const std::optional<double> limit = rise_limit(own_rule, labels, means);
        if (limit) lower_to_limit(unit_output(tree, u, unit), means, *limit, steps.margins);
        const std::optional<double> far_limit = far_rise_limit(labels, means);
        if (far && far_limit) lower_to_limit(unit_output(tree, u, unit), means, *far_limit, steps.full);
    }
    bind_lookup_leaf_values(BoundKind::PoissonRise, s, rule, u, steps, tree);
}

bool any_may_bind(BoundKind kind, std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [kind](double v) { return may_bind(kind, v); });
}

// A "binary" set of every training row at the fit's margins leaves its sums in the fit.
void keep_training_sums(const BoundRows& b, const LeafGradients& lg, const UnitSums& s, BoostingFit& fit) {
    if (b.kind != BoundKind::BinaryMove || b.fitted_only || lg.rows.size() != fit.n_rows || lg.margins.data() != fit.margins.data()) {
        return;
    }
    fit.leaf_excess.resize(s.means.size());
    for (std::size_t node = 0; node < s.means.size(); ++node) fit.leaf_excess[node] = s.means[node] - s.labels[node];
    fit.leaf_hessians = s.hessians;
}

// A plain tree reads each row's leaf from the grower's cache, without listing the rows' units.
void bound_plain_tree(const BoundRows& b, BoostingFit& fit, std::span<const LeafGradients> sets,
                      const BoundSteps& steps, DecisionTree& tree) {
    if (!any_may_bind(b.kind, tree.values)) return;
    const RiseUnits u = node_units(tree);
    const bool cached = fit.leaf_cache.size() == fit.n_rows;
    std::vector<uint32_t> leaves;
    for (const LeafGradients& lg : sets) {
        if (!cached && leaves.empty()) leaves = training_row_leaves(tree, fit.binned, fit.n_rows);
        const UnitSums s = cached ? unit_sums(b, lg, u.node.size(),
                                              [&](uint32_t r) {
                                                  return cached_or_walked_leaf(tree, fit.binned, fit.leaf_cache, r);
                                              })
                                  : unit_sums(b, lg, u.node.size(), [&](uint32_t r) { return leaves[r]; });
        keep_training_sums(b, lg, s, fit);
        bind_units(b, s, lg.limit, u, {}, steps, tree);
    }
}

void bound_tree_with_terms(const BoundRows& b, const BoostingFit& fit, std::span<const LeafGradients> sets,
                           const BoundSteps& steps, DecisionTree& tree) {
    // The bounds change outputs only, so every set reads the rows' units of one walk.
    RiseUnits u = rise_units(tree);
    if (!assign_row_units(b.kind, tree, fit.binned, fit.leaf_cache, fit.n_rows, u)) return;
    for (const LeafGradients& lg : sets) {
        const UnitSums s = unit_sums(b, lg, u.node.size(), [&](uint32_t r) { return u.of_row[r]; });
        std::vector<UnitRows> per_row;
        if (any_per_row_unit(u)) per_row = per_row_unit_rows(b, lg, u, tree, fit.binned);
        bind_units(b, s, lg.limit, u, per_row, steps, tree);
    }
    // A cell no weighted row filled, and the default, bind on no rows of their own: they serve
    // the leaf's value, which all the leaf's rows bound.
    hold_leaf_values(tree);
}

}  // namespace

std::optional<MoveRange> free_move_range(const BinaryUnit& u, const LabelPrior& prior, double rate) {
    return range_far_from_labels(u, prior, rate);
}

bool moves_within_far_ranges(const DecisionTree& tree, double step) {
    if (!tree_is_plain(tree)) return false;
    // Below the least move by a margin far beyond the rounding of the range's terms.
    const double bound = least_far_move(step) * (1.0 - 1e-9);
    return std::all_of(tree.values.begin(), tree.values.end(),
                       [&](double v) { return std::fabs(step * v) <= bound; });
}

bool rises_bounded(const OrnavexModel& model) {
    const Task task = task_of(model);
    return task == Task::Poisson || task == Task::Binary;
}

bool bounds_left_out_rows(const OrnavexModel& model, std::span<const int8_t> monotone) {
    return task_of(model) == Task::Poisson || any_monotone_sign(monotone);
}

bool rises_bounded_by_gradient_sums(const OrnavexModel& model) { return task_of(model) == Task::Poisson; }

void bound_moves_to_labels(const OrnavexModel& model, BoostingFit& fit, std::span<const LeafGradients> sets,
                           const BoundSteps& steps, DecisionTree& tree, std::span<const double> unclipped) {
    if (!rises_bounded(model) || !(steps.margins > 0.0) || tree.values.empty()) return;
    BoundRows b = bound_rows(model, fit);
    if (free_tree_moves_within_far_ranges(b, tree, steps.margins)) return;
    b.unclipped = unclipped;
    for (const LeafGradients& lg : sets) {
        internal_check(b.kind != BoundKind::BinaryMove || lg.rows.empty() || lg.margins.size() == fit.n_rows,
                       "a binary move bound without its rows' margins");
    }
    std::vector<LeafGradients> binding;
    for (const LeafGradients& lg : sets) {
        if (set_binds(b, lg)) binding.push_back(lg);
    }
    if (binding.empty()) return;
    // Rows a sample left out are routed here once, and the margins' update then reads them too.
    const bool every_row = std::any_of(binding.begin(), binding.end(),
                                       [](const LeafGradients& lg) { return lg.limit == RiseLimit::LabelsOrMeans; });
    if (every_row) fill_leaf_cache(tree, fit.binned, fit.leaf_cache);
    if (tree_is_plain(tree)) {
        bound_plain_tree(b, fit, binding, steps, tree);
    } else {
        bound_tree_with_terms(b, fit, binding, steps, tree);
    }
}

void bound_moves_to_labels_by_sums(const OrnavexModel& model, std::span<const NodeRiseSums> sums,
                                   const BoundSteps& steps, DecisionTree& tree) {
    if (!rises_bounded_by_gradient_sums(model) || !(steps.margins > 0.0) || tree.values.empty()) return;
    const RiseUnits u = node_units(tree);
    for (const NodeRiseSums& s : sums) {
        internal_check(s.labels.size() >= u.node.size() && s.means.size() >= u.node.size(),
                       "rise sums shorter than the tree's nodes");
        bind_units(BoundRows{}, {s.labels, s.means, {}, {}}, s.limit, u, {}, steps, tree);
    }
}

void add_prior_row(LabelPrior& prior, double w, double y, double p) {
    prior.labels += w * y;
    prior.weights += w;
    prior.hessians += w * p * (1.0 - p);
    prior.rows += 1.0;
}

void add_prior(LabelPrior& total, const LabelPrior& part) {
    total.labels += part.labels;
    total.weights += part.weights;
    total.hessians += part.hessians;
    total.rows += part.rows;
}

double factor_into_range(double mean_move, const MoveRange& range) {
    if (mean_move > range.high) return std::clamp(range.high / mean_move, 0.0, 1.0);
    if (mean_move < range.low) return std::clamp(range.low / mean_move, 0.0, 1.0);
    return 1.0;
}

}  // namespace ornavex
