/*
 * Computes derived features from raw columns, with one formula per kind shared by three uses. Each
 * formula is a template over an input source that supplies values by column index and decides what
 * counts as missing. One source reads a single raw row, one reads a row of column-major data, and
 * one only records which columns are touched. A new kind therefore needs a single kind_value
 * overload, which must fetch its columns through the source.
 */
#include "tree/virtual_features/virtual_features.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "helpers/failure.h"
#include "helpers/format.h"

namespace ornavex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Inputs of one raw row: only NaN is missing, infinities are values.
struct RowInputs {
    std::span<const double> row;

    double operator()(uint32_t f) const {
        if (f >= row.size()) {
            internal_fail(format_text("virtual feature reads column {} of a row of {} values", f, row.size()));
        }
        return row[f];
    }
    static bool missing(double v) { return std::isnan(v); }
};

// Inputs of row `r` of column-major data: any non-finite value is missing.
struct ColumnInputs {
    std::span<const std::vector<double>> columns;
    std::size_t r = 0;

    double operator()(uint32_t f) const {
        if (f >= columns.size()) {
            internal_fail(format_text("virtual feature reads column {} of {} columns", f, columns.size()));
        }
        if (r >= columns[f].size()) {
            internal_fail(format_text("virtual feature reads row {} of a column of {} rows", r, columns[f].size()));
        }
        return columns[f][r];
    }
    static bool missing(double v) { return !std::isfinite(v); }
};

// Inputs that record how wide a row must be for the columns read, each read as 0.
struct WidthInputs {
    uint64_t* width;

    // Keeps the highest index plus one: reading columns 2 and 5 gives a width of 6.
    double operator()(uint32_t f) const {
        *width = std::max<uint64_t>(*width, uint64_t{f} + 1);
        return 0.0;
    }
    // Never missing, so no formula stops early on that account.
    static bool missing(double) { return false; }
};

template <class Inputs, class... V>
bool any_missing(V... values) {
    return (Inputs::missing(values) || ...);
}

// A value equal to the threshold counts as below and gives -1.
double walsh_sign(double x, double threshold) { return x > threshold ? 1.0 : -1.0; }

// The position of the last level not above `c` (0 when every level is above it), found by
// bisection without relying on the list being sorted or free of NaN.
std::size_t last_level_not_above(std::span<const double> levels, double c) {
    std::size_t lo = 0;
    std::size_t len = levels.size();
    while (len > 0) {
        const std::size_t half = len / 2;
        if (levels[lo + half] > c) {
            len = half;
        } else {
            lo += half + 1;
            len -= half + 1;
        }
    }
    return lo == 0 ? 0 : lo - 1;
}

// The table entry of category `c`: exact level match whose position the table reaches, else
// the default.
double level_entry(std::span<const double> levels, std::span<const double> entries, double fallback, double c) {
    if (levels.empty()) return fallback;
    const std::size_t p = last_level_not_above(levels, c);
    // For levels 1, 3, 5 a category of 4 lands on position 1, where 3 differs from 4, so the
    // default is used.
    return levels[p] == c && p < entries.size() ? entries[p] : fallback;
}

template <class In>
double kind_value(const vf::Identity& d, const In& in) {
    // Hands the value on without a missing test, so an infinity in column data stays an infinity
    // here.
    return in(d.i);
}
template <class In>
double kind_value(const vf::Ratio& d, const In& in) {
    const double a = in(d.i), b = in(d.j);
    // The divisor uses the size of b only: a = 6, b = -2 and a floor of 0.5 give 6 / 2.5 = 2.4. A
    // positive floor keeps b = 0 from dividing by zero.
    return any_missing<In>(a, b) ? kNaN : a / (std::fabs(b) + d.eps_floor);
}
template <class In>
double kind_value(const vf::Diff& d, const In& in) {
    const double a = in(d.i), b = in(d.j);
    return any_missing<In>(a, b) ? kNaN : a - b;
}
template <class In>
double kind_value(const vf::Product& d, const In& in) {
    const double a = in(d.i), b = in(d.j);
    return any_missing<In>(a, b) ? kNaN : a * b;
}
template <class In>
double kind_value(const vf::HingePos& d, const In& in) {
    const double x = in(d.i);
    if (any_missing<In>(x)) return kNaN;
    const double v = x - d.threshold;
    // With threshold 3, x = 5 gives 2 and x = 1 gives 0; HingeNeg mirrors this, giving 0 and 2.
    return v > 0.0 ? v : 0.0;
}
template <class In>
double kind_value(const vf::HingeNeg& d, const In& in) {
    const double x = in(d.i);
    if (any_missing<In>(x)) return kNaN;
    const double v = d.threshold - x;
    return v > 0.0 ? v : 0.0;
}
template <class In>
double kind_value(const vf::GatedAbove& d, const In& in) {
    const double gate = in(d.gate_i), value = in(d.value_j);
    // The value is tested even when the gate is closed, so a missing one gives NaN rather than 0.
    if (any_missing<In>(gate, value)) return kNaN;
    return gate > d.threshold ? value : 0.0;
}
template <class In>
double kind_value(const vf::GatedBelow& d, const In& in) {
    const double gate = in(d.gate_i), value = in(d.value_j);
    if (any_missing<In>(gate, value)) return kNaN;
    // Takes the equal case that GatedAbove leaves out, so for the same threshold exactly one of
    // the two lets the value pass.
    return gate <= d.threshold ? value : 0.0;
}
// num_i of the mean and deviation tables names the column they were built from; it is not read.
template <class In>
double kind_value(const vf::CatMeanBy& d, const In& in) {
    const double c = in(d.cat_j);
    return any_missing<In>(c) ? kNaN : level_entry(d.levels, d.values, d.default_value, c);
}
template <class In>
double kind_value(const vf::CatDevBy& d, const In& in) {
    const double x = in(d.num_i), c = in(d.cat_j);
    // A category without an entry is measured against the default mean instead of becoming
    // missing.
    return any_missing<In>(x, c) ? kNaN : x - level_entry(d.levels, d.means, d.default_mean, c);
}
template <class In>
double kind_value(const vf::CatStdBy& d, const In& in) {
    const double c = in(d.cat_j);
    return any_missing<In>(c) ? kNaN : level_entry(d.levels, d.values, d.default_value, c);
}
template <class In>
double kind_value(const vf::Log1p& d, const In& in) {
    const double x = in(d.i);
    // x equal to the shift gives log(1) = 0. Values a whole unit or more below the shift would
    // have no finite real logarithm, so the argument is held at 1e-9, about -20.7 after the log.
    return any_missing<In>(x) ? kNaN : std::log(std::max(x - d.shift + 1.0, 1e-9));
}
template <class In>
double kind_value(const vf::SqrtAbs& d, const In& in) {
    const double x = in(d.i);
    return any_missing<In>(x) ? kNaN : std::sqrt(std::fabs(x));
}
template <class In>
double kind_value(const vf::Square& d, const In& in) {
    const double x = in(d.i);
    return any_missing<In>(x) ? kNaN : x * x;
}
template <class In>
double kind_value(const vf::Walsh2& d, const In& in) {
    const double a = in(d.i), b = in(d.j);
    if (any_missing<In>(a, b)) return kNaN;
    // 1 when both values lie on the same side of their thresholds, -1 when they differ.
    return walsh_sign(a, d.threshold_i) * walsh_sign(b, d.threshold_j);
}
template <class In>
double kind_value(const vf::Walsh3& d, const In& in) {
    const double a = in(d.i), b = in(d.j), c = in(d.k);
    if (any_missing<In>(a, b, c)) return kNaN;
    // 1 when all three values are above their thresholds or exactly one is, otherwise -1.
    return walsh_sign(a, d.threshold_i) * walsh_sign(b, d.threshold_j) * walsh_sign(c, d.threshold_k);
}

}  // namespace

std::string_view virtual_op_name(const VirtualFeatureDef& def) {
    return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::op_name; }, def);
}

double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row) {
    return std::visit([&](const auto& kind) { return kind_value(kind, RowInputs{row}); }, def);
}

// Runs the formula on zeros and discards the result; only the recorded reads matter. A column that
// a definition names but its formula does not read, such as num_i of CatMeanBy, does not widen the
// row.
uint64_t virtual_feature_row_width(const VirtualFeatureDef& def) {
    uint64_t width = 0;
    std::visit([&](const auto& kind) { kind_value(kind, WidthInputs{&width}); }, def);
    return width;
}

std::vector<double> eval_virtual_column(const VirtualFeatureDef& def,
                                        std::span<const std::vector<double>> columns) {
    if (columns.empty()) return {};
    // The first column sets the row count, even if the formula does not read it. A shorter column
    // that is read ends in an internal failure, and extra rows of a longer one are ignored.
    const std::size_t n_rows = columns[0].size();
    std::vector<double> out(n_rows);
    std::visit(
        [&](const auto& kind) {
            // The loop sits inside the visit, so the kind is resolved once per column rather than
            // once per row.
            for (std::size_t r = 0; r < n_rows; ++r) out[r] = kind_value(kind, ColumnInputs{columns, r});
        },
        def);
    return out;
}

}  // namespace ornavex
