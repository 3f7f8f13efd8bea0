/*
 * Turns training columns and a target into a list of definitions for derived columns. The numeric
 * features with the largest spread become the base set, and a knot search against the target runs
 * once for each of them. The knots feed the hinge and gated definitions and also serve as
 * thresholds for the sign columns, whose products are scored by correlation and cut to a beam,
 * first as pairs and then as triples grown from the surviving pairs. Categorical columns with few
 * levels add shrunken per-level tables of each base feature. Knots and selected features are
 * parallel lists, so both must keep the same order throughout. Evaluating a definition is a
 * separate step, which clips the outliers of some kinds.
 */
#include "tree/virtual_features/ltso_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"

namespace ornavex {

namespace {

// Marks a row without a usable sign. It spreads through products by itself, and column_correlation
// then skips the row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kKnotMinSide = 16;
// Twice the minimum side, so that at least one cut position can satisfy both sides: with exactly
// 32 pairs the sole candidate is 16 against 16.
constexpr std::size_t kKnotMinPairs = 32;
constexpr std::size_t kMaxLevels = 128;
constexpr std::size_t kMinTablePairs = 4;

std::vector<double> sorted_finite(std::span<const double> values) {
    std::vector<double> finite;
    // Non-finite values must go before the sort, since a NaN breaks the strict ordering std::sort
    // relies on.
    for (double v : values) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    std::sort(finite.begin(), finite.end());
    return finite;
}

// Population variance of the finite values (mean first, then squared deviations); 0 below two.
double spread(std::span<const double> values) {
    // For 1, 3 and NaN the mean is 2 over two values and the result is ((1-2)^2 + (3-2)^2) / 2 =
    // 1. The divisor is n, not n - 1.
    double sum = 0.0;
    std::size_t n = 0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        sum += v;
        ++n;
    }
    if (n < 2) return 0.0;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (double v : values) {
        if (std::isfinite(v)) squares += (v - mean) * (v - mean);
    }
    return squares / static_cast<double>(n);
}

std::size_t finite_count(std::span<const double> values) {
    const auto finite = [](double v) { return std::isfinite(v); };
    return static_cast<std::size_t>(std::count_if(values.begin(), values.end(), finite));
}

// The reference points into `rows`, so it is valid just as long as those columns are neither moved
// nor resized.
const std::vector<double>& column_at(const LtsoRows& rows, uint64_t f) {
    if (f >= rows.columns.size()) {
        internal_fail(format_text("search feature {} is beyond the {} columns", f, rows.columns.size()));
    }
    return rows.columns[f];
}

// The numeric features ordered by spread, largest first (ties in list order), at most `limit`.
std::vector<uint64_t> select_base_features(const LtsoRows& train, std::span<const uint64_t> numeric, uint64_t limit) {
    struct Scored {
        uint64_t feature;
        double spread;
    };
    // The spread is stored beside the feature so that sorting does not rescan columns. It is not
    // normalised: multiplying a column by 10 multiplies its spread by 100 and can move it up the
    // ranking.
    std::vector<Scored> scored;
    for (uint64_t f : numeric) scored.push_back({f, spread(column_at(train, f))});
    stable_sort_by_key(scored, [](const Scored& s) { return s.spread; }, SortOrder::Descending);
    std::vector<uint64_t> selected;
    for (std::size_t k = 0; k < scored.size() && k < limit; ++k) selected.push_back(scored[k].feature);
    return selected;
}

// A floor proportional to the partner's standard deviation, never below 1e-6. With scale 0.1 and
// variance 4 it is 0.1 * 2 = 0.2; a constant partner has spread 0 and gets 1e-6. With fewer than
// two finite values there is no deviation to scale by, so the scale itself is used.
double ratio_floor(std::span<const double> partner, double scale) {
    if (finite_count(partner) < 2) return std::max(scale, 1e-6);
    return std::max(scale * std::sqrt(spread(partner)), 1e-6);
}

// Definitions hold raw-column positions as u32.
uint32_t index32(uint64_t f) {
    // Fails here because the cast below would otherwise wrap silently and name a different column.
    internal_check(f <= std::numeric_limits<uint32_t>::max(), "search feature beyond the u32 range of definitions");
    return static_cast<uint32_t>(f);
}

// ---- Walsh stage ----

struct SignColumn {
    uint64_t feature;
    // Kept with the signs because the emitted definition stores the threshold, not the signs.
    double threshold;
    std::vector<double> signs;  // -1 at or below the threshold, +1 above, NaN when not finite
};

std::optional<double> median_of_finite(std::span<const double> x) {
    const std::vector<double> sorted = sorted_finite(x);
    if (sorted.size() < 2) return std::nullopt;
    const std::size_t mid = sorted.size() / 2;
    // For 1, 2, 3, 10 the middle index is 2, giving (2 + 3) / 2 = 2.5.
    const double median = sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
    // The sum of two huge middle values can overflow to infinity even though both are finite.
    if (!std::isfinite(median)) return std::nullopt;
    return median;
}

// The sign column of a feature around its knot (else its median); none when it has fewer than
// two finite entries.
std::optional<SignColumn> walsh_sign_column(uint64_t feature, std::span<const double> x, std::optional<double> knot) {
    const std::optional<double> threshold = knot ? knot : median_of_finite(x);
    if (!threshold) return std::nullopt;
    SignColumn column{feature, *threshold, std::vector<double>(x.size())};
    for (std::size_t r = 0; r < x.size(); ++r) {
        // The finiteness test has to come first: NaN > threshold is false, so a missing value
        // would otherwise be given the sign -1.
        column.signs[r] = !std::isfinite(x[r]) ? kNaN : x[r] > *threshold ? 1.0 : -1.0;
    }
    if (finite_count(column.signs) < 2) return std::nullopt;
    return column;
}

// |correlation| of the product of the given sign columns with the target; the product is NaN
// where any factor is.
double product_score(std::span<const SignColumn* const> factors, std::span<const double> t,
                     std::vector<double>& product) {
    // Needs at least one factor. `product` is a scratch buffer owned by the caller and overwritten
    // on each call, which avoids an allocation per scored combination.
    std::size_t n = factors[0]->signs.size();
    for (const SignColumn* s : factors) n = std::min(n, s->signs.size());
    product.assign(n, 1.0);
    for (const SignColumn* s : factors) {
        for (std::size_t r = 0; r < n; ++r) product[r] *= s->signs[r];
    }
    // The sign is dropped, so a product that moves against the target ranks as high as one that
    // moves with it.
    return std::fabs(column_correlation(product, t));
}

// Also keeps NaN out of the score sorts, where it would break the ordering. A zero score includes
// the case of fewer than two shared finite rows.
bool usable_score(double score) { return std::isfinite(score) && score > 0.0; }

struct WalshPair {
    // Positions in the sign column list, not feature numbers, with a < b.
    std::size_t a, b;
    double score;
};

struct WalshTriple {
    // Positions in the sign column list in ascending order, so that one set of three columns has
    // one representation.
    std::size_t i, j, k;
    double score;
};

std::vector<WalshPair> best_walsh_pairs(const std::vector<SignColumn>& signs, std::span<const double> t,
                                        uint64_t beam) {
    std::vector<WalshPair> pairs;
    std::vector<double> product;
    // Each unordered pair is scored once with a full pass over the rows, so 20 sign columns cost
    // 190 passes.
    for (std::size_t a = 0; a < signs.size(); ++a) {
        stop_if_interrupted();
        for (std::size_t b = a + 1; b < signs.size(); ++b) {
            const SignColumn* factors[] = {&signs[a], &signs[b]};
            const double score = product_score(factors, t, product);
            if (usable_score(score)) pairs.push_back({a, b, score});
        }
    }
    // Generated in (a, b) order, so a stable sort by score leaves ties in that order.
    stable_sort_by_key(pairs, [](const WalshPair& p) { return p.score; }, SortOrder::Descending);
    // A beam of 0 empties the list, which also stops the triple search, as triples are grown from
    // these pairs.
    if (pairs.size() > beam) pairs.resize(beam);
    return pairs;
}

std::vector<WalshTriple> best_walsh_triples(const std::vector<SignColumn>& signs, const std::vector<WalshPair>& pairs,
                                            std::span<const double> t, uint64_t beam) {
    std::vector<WalshTriple> triples;
    std::vector<double> product;
    // A triple is reached only through a pair that survived the beam. The same triple can turn up
    // as many as three times, once for each of its pairs that was kept.
    for (const WalshPair& p : pairs) {
        stop_if_interrupted();
        for (std::size_t c = 0; c < signs.size(); ++c) {
            if (c == p.a || c == p.b) continue;
            const SignColumn* factors[] = {&signs[p.a], &signs[p.b], &signs[c]};
            const double score = product_score(factors, t, product);
            if (!usable_score(score)) continue;
            // Sorting the positions makes repeats of a triple compare equal whichever pair they
            // were grown from.
            std::size_t ids[] = {p.a, p.b, c};
            std::sort(std::begin(ids), std::end(ids));
            triples.push_back({ids[0], ids[1], ids[2], score});
        }
    }
    // Repeats end up adjacent, as the duplicate removal below requires: products of -1, +1 and NaN
    // are exact in any factor order, so repeats have identical scores as well as identical
    // positions. The position tie-breaks make the result independent of the order of generation.
    std::sort(triples.begin(), triples.end(), [](const WalshTriple& x, const WalshTriple& y) {
        if (x.score != y.score) return x.score > y.score;
        if (x.i != y.i) return x.i < y.i;
        if (x.j != y.j) return x.j < y.j;
        return x.k < y.k;
    });
    const auto same_ids = [](const WalshTriple& x, const WalshTriple& y) {
        return x.i == y.i && x.j == y.j && x.k == y.k;
    };
    triples.erase(std::unique(triples.begin(), triples.end(), same_ids), triples.end());
    // Cut after removing duplicates, so that repeats do not use up places in the beam.
    if (triples.size() > beam) triples.resize(beam);
    return triples;
}

void add_walsh_candidates(const LtsoRows& train, const std::vector<uint64_t>& selected,
                          const std::vector<std::optional<double>>& knots, const LtsoSwitches& switches,
                          std::vector<VirtualFeatureDef>& out) {
    std::vector<SignColumn> signs;
    for (std::size_t s = 0; s < selected.size(); ++s) {
        // `knots` is indexed like `selected`. A feature without a sign column is skipped, so
        // positions in `signs` can differ from positions in `selected`, and later code must take
        // the feature number from the sign column.
        std::optional<SignColumn> column = walsh_sign_column(selected[s], column_at(train, selected[s]), knots[s]);
        if (column) signs.push_back(std::move(*column));
    }
    const std::vector<WalshPair> pairs = best_walsh_pairs(signs, train.target, switches.walsh_pair_beam);
    for (const WalshPair& p : pairs) {
        const SignColumn& a = signs[p.a];
        const SignColumn& b = signs[p.b];
        out.push_back(vf::Walsh2{index32(a.feature), a.threshold, index32(b.feature), b.threshold});
    }
    if (signs.size() < 3 || pairs.empty() || switches.walsh_triple_beam == 0) return;
    for (const WalshTriple& w : best_walsh_triples(signs, pairs, train.target, switches.walsh_triple_beam)) {
        const SignColumn& a = signs[w.i];
        const SignColumn& b = signs[w.j];
        const SignColumn& c = signs[w.k];
        out.push_back(vf::Walsh3{index32(a.feature), a.threshold, index32(b.feature), b.threshold,
                                 index32(c.feature), c.threshold});
    }
}

// ---- categorical-by-numeric stage ----

// Whether the column has at most 128 distinct finite values.
bool has_few_levels(std::span<const double> column) {
    std::vector<double> seen;  // sorted
    for (double v : column) {
        if (!std::isfinite(v)) continue;
        const auto at = std::lower_bound(seen.begin(), seen.end(), v);
        if (at != seen.end() && *at == v) continue;
        // Tested after the duplicate check, so a column with exactly 128 levels passes and the
        // 129th distinct value rejects it. The cap also bounds the cost of inserting into the
        // sorted list. A column without finite values passes here and is turned away by the pair
        // minimum in level_table.
        if (seen.size() == kMaxLevels) return false;
        seen.insert(at, v);
    }
    return true;
}

struct MeanAndVariance {
    double mean;
    double variance;
};

// Works on the half-open range [begin, end), which must not be empty, since n is a divisor.
MeanAndVariance mean_and_variance(const std::vector<FinitePair>& pairs, std::size_t begin, std::size_t end) {
    const double n = static_cast<double>(end - begin);
    double sum = 0.0;
    for (std::size_t p = begin; p < end; ++p) sum += pairs[p].t;
    const double mean = sum / n;
    double squares = 0.0;
    for (std::size_t p = begin; p < end; ++p) squares += (pairs[p].t - mean) * (pairs[p].t - mean);
    return {mean, squares / n};
}

struct LevelTable {
    // The three lists are parallel, with levels ascending; the two scalars below describe all
    // pairs together.
    std::vector<double> levels;
    std::vector<double> means;
    std::vector<double> deviations;
    double mean = 0.0;
    double deviation = 0.0;
};

// Shrunk per-level means and deviations of the numeric column; none below 4 pairs or 2 levels.
// Pairs here hold (level, numeric value).
std::optional<LevelTable> level_table(std::span<const double> cat, std::span<const double> num, double shrink) {
    // Sorting by level places the rows of each level in one contiguous run, which the loop below
    // depends on.
    const std::vector<FinitePair> pairs = finite_pairs_by_x(cat, num);
    if (pairs.size() < kMinTablePairs) return std::nullopt;
    const MeanAndVariance all = mean_and_variance(pairs, 0, pairs.size());
    LevelTable table;
    table.mean = all.mean;
    table.deviation = std::max(std::sqrt(std::max(all.variance, 0.0)), 1e-6);
    for (std::size_t begin = 0; begin < pairs.size();) {
        std::size_t end = begin + 1;
        while (end < pairs.size() && pairs[end].x == pairs[begin].x) ++end;
        const MeanAndVariance level = mean_and_variance(pairs, begin, end);
        const double n = static_cast<double>(end - begin);
        table.levels.push_back(pairs[begin].x);
        // Pulls small levels towards the overall mean. With shrink 5, overall mean 4 and a level
        // of 5 rows with mean 10, the result is (10 * 5 + 5 * 4) / 10 = 7.
        table.means.push_back((level.mean * n + shrink * table.mean) / (shrink + n));
        // Standard deviations are blended here, not variances. A level with one row has deviation
        // 0 of its own; with shrink 5 and overall deviation 2 it gets 10 / 6, about 1.67.
        table.deviations.push_back((std::sqrt(std::max(level.variance, 0.0)) * n + shrink * table.deviation) /
                                   (shrink + n));
        begin = end;
    }
    if (table.levels.size() < 2) return std::nullopt;
    return table;
}

void add_categorical_candidates(const LtsoRows& train, const std::vector<uint64_t>& selected,
                                std::span<const uint64_t> categorical, double shrink,
                                std::vector<VirtualFeatureDef>& out) {
    for (uint64_t c : categorical) {
        const std::vector<double>& cat = column_at(train, c);
        if (!has_few_levels(cat)) continue;
        for (uint64_t n : selected) {
            stop_if_interrupted();
            std::optional<LevelTable> table = level_table(cat, column_at(train, n), shrink);
            if (!table) continue;
            out.push_back(vf::CatMeanBy{index32(n), index32(c), table->levels, table->means, table->mean});
            out.push_back(vf::CatDevBy{index32(n), index32(c), table->levels, table->means, table->mean});
            // Must stay the last use of the table, because it moves the levels out; the two
            // definitions above take copies.
            out.push_back(vf::CatStdBy{index32(n), index32(c), std::move(table->levels), std::move(table->deviations),
                                       table->deviation});
        }
    }
}

}  // namespace

std::vector<FinitePair> finite_pairs_by_x(std::span<const double> x, std::span<const double> t) {
    const std::size_t n = std::min(x.size(), t.size());
    std::vector<FinitePair> pairs;
    for (std::size_t r = 0; r < n; ++r) {
        if (std::isfinite(x[r]) && std::isfinite(t[r])) pairs.push_back({x[r], t[r]});
    }
    // Stability keeps rows with equal x in row order, so floating-point sums over the pairs are
    // accumulated in a reproducible order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const FinitePair& a, const FinitePair& b) { return a.x < b.x; });
    return pairs;
}

// Gathers all moments in one pass over the rows where both entries are finite. For a = (1, -1) and
// b = (3, 1) the means are 0 and 2, both variances are 1 and the covariance is 2 / 2 - 0 = 1, so
// the result is 1.
double column_correlation(std::span<const double> a, std::span<const double> b) {
    const std::size_t rows = std::min(a.size(), b.size());
    double n = 0.0, sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (!std::isfinite(a[r]) || !std::isfinite(b[r])) continue;
        n += 1.0;
        sa += a[r];
        sb += b[r];
        saa += a[r] * a[r];
        sbb += b[r] * b[r];
        sab += a[r] * b[r];
    }
    if (n < 2.0) return 0.0;
    const double ma = sa / n;
    const double mb = sb / n;
    // The floor covers constant columns, and rounding that would leave a slightly negative
    // variance under the square root.
    const double va = std::max(saa / n - ma * ma, 1e-12);
    const double vb = std::max(sbb / n - mb * mb, 1e-12);
    const double d = std::sqrt(va * vb);
    if (d < 1e-12) return 0.0;
    return (sab / n - ma * mb) / d;
}

std::vector<double> winsorize_column(std::span<const double> values) {
    std::vector<double> out(values.begin(), values.end());
    std::vector<double> finite;
    for (double v : values) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    const std::size_t n = finite.size();
    if (n < 2) {
        // With fewer than two finite values there are no quantiles to clip to, but non-finite
        // entries still become 0, as in the main path.
        for (double& v : out) v = std::isfinite(v) ? v : 0.0;
        return out;
    }
    // Only two order statistics are needed; selecting them equals sorting for these positions.
    const std::size_t lo_at = saturating_f64_to_usize(0.001 * static_cast<double>(n - 1));
    // With 1001 finite values the positions are 1 and 999, so the single smallest and single
    // largest values are pulled in to their neighbours.
    const std::size_t hi_at = saturating_f64_to_usize(0.999 * static_cast<double>(n - 1));
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(hi_at), finite.end());
    const double hi = finite[hi_at];
    // The first selection left the values up to position hi_at no larger than `hi`, and lo_at is
    // not above hi_at, so searching that front part is enough.
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(lo_at),
                     finite.begin() + static_cast<std::ptrdiff_t>(hi_at));
    const double lo = finite[lo_at];
    for (double& v : out) v = !std::isfinite(v) ? 0.0 : v < lo ? lo : v > hi ? hi : v;
    return out;
}

// Tries each cut of the pairs sorted by x and keeps the one with the highest L^2 / l + R^2 / r, L
// and R being the target sums of the two sides. That is the cut where a separate mean per side
// leaves the least squared error. With 16 targets of 0 followed by 16 of 1, the cut at 16 scores 0
// + 256 / 16 = 16.
std::optional<double> find_hinge_knot(std::span<const double> x, std::span<const double> t) {
    const std::vector<FinitePair> pairs = finite_pairs_by_x(x, t);
    const std::size_t count = pairs.size();
    if (count < kKnotMinPairs) return std::nullopt;
    double total = 0.0;
    for (const FinitePair& p : pairs) total += p.t;
    double left = 0.0;
    double best = 0.0;
    std::optional<double> knot;
    for (std::size_t l = 1; l < count; ++l) {
        // Must run before the skip below, so that positions which are no valid cut still enter the
        // running sum.
        left += pairs[l - 1].t;
        const std::size_t r = count - l;
        // No threshold can separate equal x values, so a cut inside a run of ties is not a
        // candidate.
        if (l < kKnotMinSide || r < kKnotMinSide || pairs[l - 1].x == pairs[l].x) continue;
        const double right = total - left;
        const double score = left * left / static_cast<double>(l) + right * right / static_cast<double>(r);
        // The strict comparison keeps the lowest of equally good cuts. Starting from 0 means a
        // target that sums to zero on both sides of each valid cut yields no knot.
        if (score > best) {
            best = score;
            knot = (pairs[l - 1].x + pairs[l].x) / 2.0;
        }
    }
    return knot;
}

// Decides which kinds candidate_column clips. A kind not listed keeps its evaluated values,
// including any non-finite ones, which clipping would replace by 0.
bool is_winsorised_kind(const VirtualFeatureDef& def) {
    return std::holds_alternative<vf::HingePos>(def) || std::holds_alternative<vf::HingeNeg>(def) ||
           std::holds_alternative<vf::Ratio>(def) || std::holds_alternative<vf::GatedAbove>(def) ||
           std::holds_alternative<vf::GatedBelow>(def) || std::holds_alternative<vf::CatDevBy>(def);
}

// The clipping limits come from the rows evaluated here and are not stored in the definition, so
// one definition can be clipped at different values on different row sets.
std::vector<double> candidate_column(const VirtualFeatureDef& def, std::span<const std::vector<double>> columns) {
    std::vector<double> column = eval_virtual_column(def, columns);
    return is_winsorised_kind(def) ? winsorize_column(column) : column;
}

std::vector<VirtualFeatureDef> build_ltso_candidates(const LtsoRows& train, std::span<const uint64_t> numeric,
                                                     std::span<const uint64_t> categorical,
                                                     const LtsoConfig& config, const LtsoSwitches& switches) {
    // The helpers quietly stop at the shorter of two lists, so a length mismatch would go
    // unnoticed without this check.
    for (const std::vector<double>& column : train.columns) {
        internal_check(column.size() == train.target.size(), "search columns and target differ in length");
    }
    const std::vector<uint64_t> selected = select_base_features(train, numeric, config.max_base_features);
    const bool all_kinds = !switches.walsh_only;
    std::vector<VirtualFeatureDef> out;
    std::vector<std::optional<double>> knots(selected.size());
    for (std::size_t s = 0; s < selected.size(); ++s) {
        stop_if_interrupted();
        const uint32_t i = index32(selected[s]);
        // Searched even when just the Walsh kinds are wanted, because the knots are the preferred
        // thresholds of the sign columns.
        knots[s] = find_hinge_knot(column_at(train, i), train.target);
        if (!all_kinds) continue;
        if (knots[s]) {
            out.push_back(vf::HingePos{i, *knots[s]});
            out.push_back(vf::HingeNeg{i, *knots[s]});
        }
        // Takes each unordered pair once, with the feature of larger or equal spread first. Four
        // selected features make 6 pairs and so 12 definitions.
        for (std::size_t p = s + 1; p < selected.size(); ++p) {
            const uint32_t j = index32(selected[p]);
            out.push_back(vf::Ratio{i, j, ratio_floor(column_at(train, j), config.ratio_eps_scale)});
            out.push_back(vf::Diff{i, j});
        }
    }
    if (all_kinds) {
        // Here order matters, since the gate and the gated feature play different roles. With four
        // selected features of which two have knots, this adds 2 * 3 * 2 = 12 definitions.
        for (std::size_t g = 0; g < selected.size(); ++g) {
            if (!knots[g]) continue;
            for (std::size_t s = 0; s < selected.size(); ++s) {
                if (s == g) continue;
                out.push_back(vf::GatedAbove{index32(selected[g]), index32(selected[s]), *knots[g]});
                out.push_back(vf::GatedBelow{index32(selected[g]), index32(selected[s]), *knots[g]});
            }
        }
    }
    // A product needs two different columns, so a single selected feature skips this stage.
    if (selected.size() > 1 && switches.walsh) add_walsh_candidates(train, selected, knots, switches, out);
    if (all_kinds && !categorical.empty() && !selected.empty()) {
        add_categorical_candidates(train, selected, categorical, config.cat_shrink_count, out);
    }
    return out;
}

}  // namespace ornavex
