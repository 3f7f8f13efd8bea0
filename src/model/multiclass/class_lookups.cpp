/*
 * Gives leaves of a multiclass tree lookup tables over one to three categorical columns. First,
 * leaf_lookup_templates groups the rows by leaf and picks one column layout per leaf from
 * gradients summed over all classes. Then joint_lookup_tables fills that layout with a coupled
 * Newton step per cell, yielding one table per class with the same cells. Finally
 * apply_joint_lookups puts one class's tables into that class's copy of the tree. The layouts are
 * indexed by node, so the tree must keep its nodes between the stages.
 */
#include "model/multiclass/class_lookups.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

// Largest table that gives each combination of levels its own cell. A pair above it is hashed into
// fewer cells, while a triple above it is passed over.
constexpr uint64_t kMaxExactCells = 256;
constexpr std::size_t kKeptFeatures = 6;
constexpr std::size_t kManyCandidates = 12;

// Three classes need 8 rows, ten classes need 20. Both the layout choice and the table fill apply
// this minimum.
std::size_t min_leaf_rows(std::size_t K) { return std::max<std::size_t>(8, 2 * K); }

// The rows of every node, in row-list order (only leaves receive any).
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& tree, const BinnedData& binned,
                                                std::span<const uint32_t> rows) {
    // A row listed several times is stored as often, so repeated draws weigh in the sums by their
    // count.
    std::vector<std::vector<uint32_t>> by_leaf(tree.split_features.size());
    for (const uint32_t r : rows) {
        const uint32_t leaf = leaf_index_binned(tree, binned, r);
        internal_check(leaf < by_leaf.size(), "a row reached a leaf beyond the tree");
        by_leaf[leaf].push_back(r);
    }
    return by_leaf;
}

// The lookup levels of a column: its bin count, at least 1.
uint64_t levels(const BinnedData& binned, uint32_t f) { return std::max<uint64_t>(binned.cll_n_bins[f], 1); }

// One leaf's class-major statistics and its parent score.
struct LeafStats {
    std::span<const uint32_t> rows;
    std::span<const double> G, H;  // class k of row i at k * n_rows + i
    std::size_t n_rows = 0;
    std::size_t K = 0;
    double lambda = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;
    double parent_score = 0.0;  // S0
};

struct LayoutScore {
    double gain = 0.0;
    uint64_t used = 0;  // m
};

// 0.5 (S - S0) - sqrt(m) * penalty * gamma over the cells of `layout` whose curvature over the
// classes reaches min_child_weight, or nothing with fewer than `min_used` such cells.
std::optional<LayoutScore> score_layout(const BinnedData& binned, const LeafStats& s, const LookupTemplate& layout,
                                        double penalty, uint64_t min_used) {
    const uint64_t cells = std::max<uint64_t>(layout.n_cells, 1);
    // Cell-major here, with class k of cell c at c * K + k, whereas G and H are class-major.
    std::vector<double> g(checked_mul_size(cells, s.K)), h(g.size());
    for (const uint32_t r : s.rows) {
        const std::optional<uint64_t> c = template_cell(layout, template_codes(binned, layout, r));
        // A row without a cell drops out of the layout's score but stays in the parent score, so a
        // layout that misses many rows tends to lose gain.
        if (!c || *c >= cells) continue;
        for (std::size_t k = 0; k < s.K; ++k) {
            g[*c * s.K + k] += s.G[k * s.n_rows + r];
            h[*c * s.K + k] += s.H[k * s.n_rows + r];
        }
    }
    double score = 0.0;
    uint64_t used = 0;
    for (uint64_t c = 0; c < cells; ++c) {
        double w = 0.0;
        for (std::size_t k = 0; k < s.K; ++k) w += h[c * s.K + k];
        // Thin cells add no score and do not count as used; the negated test treats a NaN
        // curvature the same way.
        if (!(w >= s.min_child_weight)) continue;
        ++used;
        for (std::size_t k = 0; k < s.K; ++k) score += g[c * s.K + k] * g[c * s.K + k] / (h[c * s.K + k] + s.lambda);
    }
    if (used < min_used) return std::nullopt;
    // With score 10, parent score 6, 4 used cells, penalty 1.5 and gamma 0.2, the gain is 2 - 0.6
    // = 1.4. The charge grows with the cells used, so a wider layout must earn its extra cells.
    const double gain =
        0.5 * (score - s.parent_score) - std::sqrt(static_cast<double>(used)) * penalty * s.gamma;
    return LayoutScore{gain, used};
}

struct ScoredLayout {
    double gain = 0.0;
    LookupTemplate layout;
};

LookupTemplate single_column_layout(const BinnedData& binned, uint32_t f) {
    return LookupTemplate{.feature = f, .n_cells = levels(binned, f)};
}

// Levels 16 and 16 make 256 cells and stay exact; 17 and 16 make 272 and are hashed. The hashed
// table gets a tenth of the leaf's rows as cells, held between 8 and 32: 150 rows give 15 cells,
// 50 rows give 8, 1000 rows give 32.
LookupTemplate pair_layout(const BinnedData& binned, uint32_t a, uint32_t b, std::size_t leaf_rows) {
    const uint64_t la = levels(binned, a), lb = levels(binned, b);
    if (sat_mul_u64(la, lb) <= kMaxExactCells) {
        return LookupTemplate{.feature = a, .feature2 = b, .n_cells = la * lb, .pair_stride = lb};
    }
    const uint64_t hashed = std::clamp<uint64_t>(leaf_rows / 10, 8, 32);
    return LookupTemplate{.feature = a, .feature2 = b, .n_cells = hashed, .pair_stride = 0, .mixed_hash = true};
}

// Keeps `candidate` when its gain is finite, above 0 and above the best so far (the first of
// equal gains stays).
void keep_better(std::optional<ScoredLayout>& best, const std::optional<LayoutScore>& score,
                 const LookupTemplate& layout) {
    if (!score || !std::isfinite(score->gain) || !(score->gain > 0.0)) return;
    if (best && !(score->gain > best->gain)) return;
    best = ScoredLayout{score->gain, layout};
}

// Tries each unordered pair once. Since `order` runs from the best single column down, equal gains
// go to the pair met first, the one led by the stronger column. A pair pays 1.5 times the
// single-column penalty.
std::optional<ScoredLayout> best_pair(const BinnedData& binned, const LeafStats& s, std::span<const uint32_t> order) {
    std::optional<ScoredLayout> best;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            const LookupTemplate layout = pair_layout(binned, order[i], order[j], s.rows.size());
            keep_better(best, score_layout(binned, s, layout, 1.5, 2), layout);
        }
    }
    return best;
}

std::optional<ScoredLayout> best_triple(const BinnedData& binned, const LeafStats& s, std::span<const uint32_t> order) {
    std::optional<ScoredLayout> best;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            for (std::size_t l = j + 1; l < order.size(); ++l) {
                const uint64_t la = levels(binned, order[i]), lb = levels(binned, order[j]),
                               lc = levels(binned, order[l]);
                // The product saturates instead of wrapping, so huge level counts cannot slip
                // under the limit. Levels 8, 8 and 4 give 256 cells and are scored; 8, 8 and 5
                // give 320 and are skipped.
                const uint64_t cells = sat_mul_u64(sat_mul_u64(la, lb), lc);
                if (cells > kMaxExactCells) continue;
                const LookupTemplate layout{.feature = order[i],
                                            .feature2 = order[j],
                                            .feature3 = order[l],
                                            .n_cells = cells,
                                            .pair_stride = lb,
                                            .triple_stride = lc};
                // Triples pay the highest penalty, 2.0, and need three filled cells where the
                // smaller layouts need two.
                keep_better(best, score_layout(binned, s, layout, 2.0, 3), layout);
            }
        }
    }
    return best;
}

// Scores the columns alone, then combines those with a positive gain, and returns the best layout
// of any width. With fewer than two such columns the leaf gets no layout at all, not even a
// single-column one.
std::optional<LookupTemplate> leaf_layout(const BinnedData& binned, const LeafStats& s,
                                          std::span<const uint32_t> candidates) {
    std::vector<std::pair<double, uint32_t>> scored;
    for (const uint32_t f : candidates) {
        const std::optional<LayoutScore> score = score_layout(binned, s, single_column_layout(binned, f), 1.0, 2);
        if (score && std::isfinite(score->gain) && score->gain > 0.0) scored.emplace_back(score->gain, f);
    }
    if (scored.size() < 2) return std::nullopt;
    // The stable sort leaves columns of equal gain in candidate order, which keeps the choice
    // reproducible.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Six columns bound the search to 15 pairs and 20 triples. With 12 candidates or fewer, all
    // scoring columns stay in.
    if (candidates.size() > kManyCandidates && scored.size() > kKeptFeatures) scored.resize(kKeptFeatures);
    std::vector<uint32_t> order;
    for (const auto& [gain, f] : scored) order.push_back(f);
    const double single_gain = scored.front().first;
    const std::optional<ScoredLayout> pair = best_pair(binned, s, order);
    std::optional<ScoredLayout> triple;
    // Triples wait for a larger leaf: 48 rows up to three classes, 80 rows for five.
    if (s.rows.size() >= std::max<std::size_t>(48, 16 * s.K) && order.size() >= 3) {
        triple = best_triple(binned, s, order);
    }
    const double pair_gain = pair ? pair->gain : single_gain;
    // Both comparisons are strict, so a tie goes to the layout with fewer columns.
    if (triple && triple->gain > std::max(pair_gain, single_gain)) return triple->layout;
    if (pair && pair->gain > single_gain) return pair->layout;
    return single_column_layout(binned, order.front());
}

// The scan stops at the shortest of the three lengths, so no list is read past its end. A column
// with a single bin cannot separate rows and is left out.
std::vector<uint32_t> lookup_candidates(const BinnedData& binned) {
    std::vector<uint32_t> out;
    const std::size_t n = std::min({binned.n_features, binned.cll_is_categorical.size(), binned.cll_n_bins.size()});
    for (std::size_t f = 0; f < n; ++f) {
        if (binned.cll_is_categorical[f] && binned.cll_n_bins[f] > 1) out.push_back(static_cast<uint32_t>(f));
    }
    return out;
}

// Sums over all rows of the leaf, class by class, as if the leaf were one cell; layout gains are
// measured against it.
double parent_score(const LeafStats& s) {
    double score = 0.0;
    for (std::size_t k = 0; k < s.K; ++k) {
        double g = 0.0, h = 0.0;
        for (const uint32_t r : s.rows) {
            g += s.G[k * s.n_rows + r];
            h += s.H[k * s.n_rows + r];
        }
        score += g * g / (h + s.lambda);
    }
    return score;
}

// The second and third columns may be absent, marked by kNoFeature, but the first must be a real
// column.
bool layout_features_inside(const LookupTemplate& layout, std::size_t n_features) {
    const auto ok = [&](uint32_t f) { return f == kNoFeature || f < n_features; };
    return layout.feature < n_features && ok(layout.feature2) && ok(layout.feature3);
}

// The joint tables of one leaf, or none when fewer than two cells carry enough curvature.
std::optional<std::vector<CatLookup>> leaf_joint_tables(const OrnavexModel& m, const BinnedData& binned,
                                                        const LookupTemplate& layout, std::span<const double> values,
                                                        std::span<const uint32_t> leaf_rows,
                                                        std::span<const uint32_t> labels,
                                                        std::span<const double> row_weights,
                                                        std::span<const double> probs, std::size_t K) {
    const uint64_t cells = std::max<uint64_t>(layout.n_cells, 1);
    SoftmaxSums sums = make_softmax_sums(cells, K);
    std::vector<double> targets(K);
    for (const uint32_t r : leaf_rows) {
        const std::optional<uint64_t> c = template_cell(layout, template_codes(binned, layout, r));
        if (!c || *c >= cells) continue;
        // Probabilities are row-major, K per row, unlike the class-major gradients used to choose
        // the layout.
        internal_check(r < labels.size() && (std::size_t{r} + 1) * K <= probs.size(),
                       "a lookup row lies beyond the labels or probabilities");
        const double class_w = row_targets(m, static_cast<double>(labels[r]), m.label_smooth, targets);
        const double w = row_weights.empty() ? class_w : class_w * row_weights[r];
        add_softmax_row(sums, static_cast<uint32_t>(*c), w, probs.subspan(std::size_t{r} * K, K), targets);
    }
    std::vector<double> weight(cells, 0.0);
    uint64_t populated = 0;
    for (uint64_t c = 0; c < cells; ++c) {
        // Each cell holds a K x K curvature block, and its weight is the sum of the diagonal. With
        // K = 3, cell 2 and class 1 the entry is (2 * 3 + 1) * 3 + 1 = 22.
        for (std::size_t k = 0; k < K; ++k) weight[c] += sums.curvature[(c * K + k) * K + k];
        if (weight[c] >= m.min_child_weight) ++populated;
    }
    if (populated < 2) return std::nullopt;
    std::vector<CatLookup> tables(K);
    for (std::size_t k = 0; k < K; ++k) {
        CatLookup& t = tables[k];
        t.feature = layout.feature;
        t.feature2 = layout.feature2;
        t.feature3 = layout.feature3;
        // Each cell starts at the leaf's own value for the class and is flagged as such; cells
        // that fail the fill test below keep both.
        t.bin_values.assign(cells, values[k]);
        t.leaf_value_cells.assign(cells, 1);
        t.default_value = values[k];
        t.pair_stride = layout.pair_stride;
        t.triple_stride = layout.triple_stride;
        t.mixed_hash = layout.mixed_hash;
    }
    // A cap that is zero or negative is replaced by 1.
    const double cap = m.newton_decrement_cap > 0.0 ? m.newton_decrement_cap : 1.0;
    const double s = m.cat_lookup_smooth;
    std::vector<double> step(K);
    for (uint64_t c = 0; c < cells; ++c) {
        if (!lookup_cell_filled(weight[c], m.min_child_weight)) continue;
        // Solves the cell for all classes together, so `step` holds K values that belong to one
        // another and are written to the K tables in the same pass.
        joint_newton_step(sums, c, K, m.lambda_reg, cap, step);
        for (std::size_t k = 0; k < K; ++k) {
            // Blends the cell's step with the leaf value by weight. With smoothing 10, leaf value
            // 0.2, cell weight 30 and step 0.6 the cell gets (2 + 18) / 40 = 0.5; a light cell
            // stays near the leaf value.
            tables[k].bin_values[c] = (s * values[k] + weight[c] * step[k]) / (s + weight[c]);
            tables[k].leaf_value_cells[c] = 0;
        }
    }
    return tables;
}

}  // namespace

LookupTemplateList leaf_lookup_templates(const OrnavexModel& m, const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> G, std::span<const double> H, std::size_t K,
                                         std::span<const uint32_t> rows) {
    const std::size_t n_nodes = tree.split_features.size();
    LookupTemplateList layouts(n_nodes);
    const std::vector<uint32_t> candidates = lookup_candidates(binned);
    // The list returned here still has one empty entry per node, so it passes the size check in
    // joint_lookup_tables and simply yields no tables.
    if (candidates.size() < 2 || K == 0) return layouts;
    internal_check(G.size() == H.size() && G.size() == checked_mul_size(K, binned.n_rows),
                   "class gradients do not cover every class and row");
    const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(tree, binned, rows);
    for (std::size_t u = 0; u < n_nodes; ++u) {
        // Inner nodes and leaves with too few rows keep an empty entry.
        if (tree.split_features[u] != kLeafFeature || by_leaf[u].size() < min_leaf_rows(K)) continue;
        LeafStats s{.rows = by_leaf[u],
                    .G = G,
                    .H = H,
                    .n_rows = binned.n_rows,
                    .K = K,
                    .lambda = m.lambda_reg,
                    .gamma = m.gamma,
                    .min_child_weight = m.min_child_weight};
        s.parent_score = parent_score(s);
        layouts[u] = leaf_layout(binned, s, candidates);
    }
    return layouts;
}

// The result is indexed by class, then node. Layouts or coupled steps that do not match the tree's
// node count give a full-sized result with no tables in it.
std::vector<std::vector<std::optional<CatLookup>>> joint_lookup_tables(
    const OrnavexModel& m, const DecisionTree& tree, const BinnedData& binned, const LookupTemplateList& layouts,
    const CoupledLeafSteps& coupled, std::span<const uint32_t> labels, std::span<const double> row_weights,
    std::span<const double> probs, std::size_t K, std::span<const uint32_t> rows) {
    const std::size_t n_nodes = tree.split_features.size();
    std::vector<std::vector<std::optional<CatLookup>>> tables(K, std::vector<std::optional<CatLookup>>(n_nodes));
    if (layouts.size() != n_nodes || coupled.steps.size() != checked_mul_size(n_nodes, K)) return tables;
    const std::vector<std::vector<uint32_t>> by_leaf = rows_by_leaf(tree, binned, rows);
    for (std::size_t u = 0; u < n_nodes; ++u) {
        // The rows are grouped afresh from this call's list, which need not be the one the layouts
        // were chosen on, so the minimum is tested again.
        if (!layouts[u] || by_leaf[u].size() < min_leaf_rows(K) ||
            !layout_features_inside(*layouts[u], binned.n_features)) {
            continue;
        }
        // Coupled steps are stored node by node, K values each; these are the leaf values the
        // cells shrink toward.
        const std::span<const double> values(coupled.steps.data() + u * K, K);
        std::optional<std::vector<CatLookup>> leaf =
            leaf_joint_tables(m, binned, *layouts[u], values, by_leaf[u], labels, row_weights, probs, K);
        if (!leaf) continue;
        // A leaf receives its table in all K classes or in none.
        for (std::size_t k = 0; k < K; ++k) tables[k][u] = std::move((*leaf)[k]);
    }
    return tables;
}

// Expects the tables of one class, indexed by node. Nodes without a table keep their value and
// their other terms.
void apply_joint_lookups(DecisionTree& copy, const std::vector<std::optional<CatLookup>>& tables) {
    const std::size_t n = std::min(tables.size(), copy.cat_lookups.size());
    // Resets one node's slots in a flat per-node list: node 3 with 4 slots per node clears entries
    // 12 to 15. An empty or short list is left alone past its end, and the saturating arithmetic
    // keeps the range from wrapping.
    const auto clear = [](auto& list, uint64_t node, uint64_t per_node, auto empty) {
        const uint64_t from = sat_mul_u64(node, per_node);
        for (uint64_t i = from; i < sat_add_u64(from, per_node) && i < list.size(); ++i) list[i] = empty;
    };
    for (std::size_t u = 0; u < n; ++u) {
        if (!tables[u]) continue;
        copy.cat_lookups[u] = tables[u];
        // The leaf's value is the one its table was built around, as its terms are cleared.
        if (u < copy.values.size()) copy.values[u] = tables[u]->default_value;
        clear(copy.ramp_features, u, copy.ramp_k, kNoFeature);
        clear(copy.ramp_slopes, u, copy.ramp_k, 0.0);
        // A pair term has two feature ids but a single slope, hence the widths 2 and 1.
        clear(copy.leaf_pair_features, u, 2, kNoFeature);
        clear(copy.leaf_pair_slopes, u, 1, 0.0);
        clear(copy.quad_slopes, u, copy.quad_n_interactions, 0.0);
    }
}

}  // namespace ornavex
