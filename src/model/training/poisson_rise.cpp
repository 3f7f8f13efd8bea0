#include "model/training/poisson_rise.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "helpers/pools.h"
#include "model/setting_choices.h"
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

// Whether a node's outputs can raise any of its rows: a bound only ever lowers an output to a
// value of at least 0, so a unit whose output is at most 0 never binds, and its rows need not be
// read.
bool node_may_rise(const DecisionTree& tree, std::size_t node, const RiseUnits& u) {
    if (u.per_row[u.first[node]] || tree.values[node] > 0.0) return true;
    const auto& lookup = lookup_of(tree, node);
    if (!lookup) return false;
    return lookup->default_value > 0.0 ||
           std::any_of(lookup->bin_values.begin(), lookup->bin_values.end(), [](double v) { return v > 0.0; });
}

// Every training row's unit: its leaf's, or for a lookup leaf its cell's (the default after the
// cells); none for the rows of a leaf that cannot rise. Returns whether any row has a unit.
bool assign_row_units(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_cache,
                      std::size_t n_rows, RiseUnits& u) {
    const std::size_t n_nodes = tree.values.size();
    std::vector<uint8_t> may_rise(n_nodes, 0);
    for (std::size_t node = 0; node < n_nodes; ++node) may_rise[node] = node_may_rise(tree, node, u);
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

// Per unit, over the listed rows: sum(h - g) and sum(h), h standing for the rows' weighted
// means and h - g for their weighted labels.
struct UnitSums {
    std::vector<double> labels;
    std::vector<double> means;
};

UnitSums zero_sums(std::size_t n_units) {
    return {std::vector<double>(n_units, 0.0), std::vector<double>(n_units, 0.0)};
}

// Summed in fixed chunks of the listed rows combined in order, so no sum depends on the thread
// count; `unit_of(row)` gives a row's unit, kNoUnit outside the tree.
template <class UnitOf>
UnitSums unit_sums(const LeafGradients& lg, std::size_t n_units, UnitOf&& unit_of) {
    const std::size_t chunk = std::max(kSumChunk, kChunkRowsPerUnit * n_units);
    const std::vector<UnitSums> parts = parallel_chunks(lg.rows.size(), chunk, [&](std::size_t b, std::size_t e) {
        UnitSums s = zero_sums(n_units);
        for (const uint32_t r : lg.rows.subspan(b, e - b)) {
            const uint32_t unit = unit_of(r);
            if (unit >= n_units) continue;
            s.labels[unit] += lg.hessians[r] - lg.gradients[r];
            s.means[unit] += lg.hessians[r];
        }
        return s;
    });
    UnitSums total = zero_sums(n_units);
    for (const UnitSums& part : parts) {
        for (std::size_t unit = 0; unit < n_units; ++unit) {
            total.labels[unit] += part.labels[unit];
            total.means[unit] += part.means[unit];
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

// The means and outputs of a per-row unit's listed rows, in list order.
struct UnitRows {
    std::vector<double> means;
    std::vector<double> outputs;
};

// Gathered in one pass over the listed rows, for the per-row units only.
std::vector<UnitRows> per_row_unit_rows(const LeafGradients& lg, const RiseUnits& u, const DecisionTree& tree,
                                        const BinnedData& binned) {
    std::vector<UnitRows> rows(u.node.size());
    for (const uint32_t r : lg.rows) {
        const uint32_t unit = u.of_row[r];
        if (unit == kNoUnit || !u.per_row[unit]) continue;
        rows[unit].means.push_back(lg.hessians[r]);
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

bool any_per_row_unit(const RiseUnits& u) {
    return std::any_of(u.per_row.begin(), u.per_row.end(), [](uint8_t p) { return p != 0; });
}

// A single output whose rows' raised means pass `limit` is brought back onto it.
void lower_to_limit(double& output, double means, double limit, double step) {
    if (means * std::exp(step * output) > limit) output = std::min(output, std::log(limit / means) / step);
}

// A lookup leaf's value serves its rows in place of the table where the audit drops it, so it is
// bounded as a cell is, on all the leaf's rows: the sums of its cells and default.
void bind_lookup_leaf_values(const UnitSums& s, const RiseUnits& u, double step, DecisionTree& tree) {
    for (std::size_t node = 0; node + 1 < u.first.size(); ++node) {
        if (!lookup_of(tree, node)) continue;
        double labels = 0.0;
        double means = 0.0;
        for (std::size_t unit = u.first[node]; unit < u.first[node + 1]; ++unit) {
            labels += s.labels[unit];
            means += s.means[unit];
        }
        const std::optional<double> limit = rise_limit(RiseLimit::LabelsOrMeans, labels, means);
        if (limit) lower_to_limit(tree.values[node], means, *limit, step);
    }
}

// A lookup cell holds few rows: held to their labels, its smoothed entries fall short of what
// the table fit meant and lookup fits learn more slowly, so a cell takes the slack every training
// row gets, which still keeps it from running away from its labels.
RiseLimit unit_rule(RiseLimit rule, const DecisionTree& tree, const RiseUnits& u, std::size_t unit) {
    return lookup_of(tree, u.node[unit]) ? RiseLimit::LabelsOrMeans : rule;
}

// Brings back every unit whose outputs raise its rows past the limit of `rule`. A single-output
// unit's raised sum is its means times one exponential, so no row is read again; `per_row` holds
// the rows of the units with linear terms.
void bind_units(const UnitSums& s, RiseLimit rule, const RiseUnits& u, std::span<const UnitRows> per_row,
                double step, DecisionTree& tree) {
    for (std::size_t unit = 0; unit < u.node.size(); ++unit) {
        const std::optional<double> limit = rise_limit(unit_rule(rule, tree, u, unit), s.labels[unit], s.means[unit]);
        if (!limit) continue;
        if (u.per_row[unit]) {
            if (raised_means(per_row[unit], step) > *limit) {
                scale_node_outputs(tree, u.node[unit], largest_rise_factor(per_row[unit], step, *limit));
            }
            continue;
        }
        lower_to_limit(unit_output(tree, u, unit), s.means[unit], *limit, step);
    }
    bind_lookup_leaf_values(s, u, step, tree);
}

bool any_positive(std::span<const double> values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v > 0.0; });
}

// A plain tree reads each row's leaf from the grower's cache, without listing the rows' units.
void bound_plain_tree(const BoostingFit& fit, std::span<const LeafGradients> sets, double step, DecisionTree& tree) {
    if (!any_positive(tree.values)) return;
    const RiseUnits u = node_units(tree);
    const bool cached = fit.leaf_cache.size() == fit.n_rows;
    std::vector<uint32_t> leaves;
    for (const LeafGradients& lg : sets) {
        if (lg.rows.empty()) continue;
        if (!cached && leaves.empty()) leaves = training_row_leaves(tree, fit.binned, fit.n_rows);
        const UnitSums s = cached ? unit_sums(lg, u.node.size(),
                                              [&](uint32_t r) {
                                                  return cached_or_walked_leaf(tree, fit.binned, fit.leaf_cache, r);
                                              })
                                  : unit_sums(lg, u.node.size(), [&](uint32_t r) { return leaves[r]; });
        bind_units(s, lg.limit, u, {}, step, tree);
    }
}

void bound_tree_with_terms(const BoostingFit& fit, std::span<const LeafGradients> sets, double step,
                           DecisionTree& tree) {
    // The bounds change outputs only, so every set reads the rows' units of one walk.
    RiseUnits u = rise_units(tree);
    if (!assign_row_units(tree, fit.binned, fit.leaf_cache, fit.n_rows, u)) return;
    for (const LeafGradients& lg : sets) {
        if (lg.rows.empty()) continue;
        const UnitSums s = unit_sums(lg, u.node.size(), [&](uint32_t r) { return u.of_row[r]; });
        std::vector<UnitRows> per_row;
        if (any_per_row_unit(u)) per_row = per_row_unit_rows(lg, u, tree, fit.binned);
        bind_units(s, lg.limit, u, per_row, step, tree);
    }
    // A cell no weighted row filled, and the default, bind on no rows of their own: they serve
    // the leaf's value, which all the leaf's rows bound.
    hold_leaf_values(tree);
}

}  // namespace

bool rises_bounded(const OrnavexModel& model) { return task_of(model) == Task::Poisson; }

void bound_poisson_rises(const OrnavexModel& model, BoostingFit& fit, std::span<const LeafGradients> sets,
                         double step, DecisionTree& tree) {
    if (!rises_bounded(model) || !(step > 0.0) || tree.values.empty()) return;
    // Rows a sample left out are routed here once, and the margins' update then reads them too.
    const bool every_row = std::any_of(sets.begin(), sets.end(),
                                       [](const LeafGradients& lg) { return lg.limit == RiseLimit::LabelsOrMeans; });
    if (every_row) fill_leaf_cache(tree, fit.binned, fit.leaf_cache);
    if (tree_is_plain(tree)) {
        bound_plain_tree(fit, sets, step, tree);
    } else {
        bound_tree_with_terms(fit, sets, step, tree);
    }
}

void bound_poisson_rises_by_sums(const OrnavexModel& model, std::span<const NodeRiseSums> sums, double step,
                                 DecisionTree& tree) {
    if (!rises_bounded(model) || !(step > 0.0) || tree.values.empty()) return;
    const RiseUnits u = node_units(tree);
    for (const NodeRiseSums& s : sums) {
        internal_check(s.labels.size() >= u.node.size() && s.means.size() >= u.node.size(),
                       "rise sums shorter than the tree's nodes");
        bind_units({s.labels, s.means}, s.limit, u, {}, step, tree);
    }
}

}  // namespace ornavex
