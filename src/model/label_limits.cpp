#include "model/label_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "model/class_labels.h"
#include "model/internals/objectives.h"
#include "model/setting_choices.h"
#include "model/training_start.h"

namespace ornavex {

namespace {

// A node's gradient sum stays within this size, so that its square stays finite; the squares of
// a split's two sides add up to no more than the square of their sizes' sum.
const double kGradientSumLimit = std::sqrt(std::numeric_limits<double>::max());

// mantissa x 10^exponent, read as the nearest double.
double decimal_value(int mantissa, int exponent) {
    const std::string text = format_text("{}e{}", mantissa, exponent);
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// A positive finite limit rounded down to two significant digits, so that the number a refusal
// prints is the number compared.
double two_digit_limit(double x) {
    if (!(x > 0.0) || !std::isfinite(x)) return x;
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, 1).ptr;
    // "d.de+x": two digits and a signed exponent.
    int exponent = 0;
    const char* digits = text + 5;
    std::from_chars(digits, end, exponent);
    if (text[4] == '-') exponent = -exponent;
    int mantissa = (text[0] - '0') * 10 + (text[2] - '0');
    --exponent;
    if (decimal_value(mantissa, exponent) <= x) return decimal_value(mantissa, exponent);
    if (--mantissa < 10) {
        mantissa = 99;
        --exponent;
    }
    return decimal_value(mantissa, exponent);
}

struct Largest {
    double value = 0.0;
    std::size_t at = 0;
};

// The first value of the largest size.
Largest largest_in_size(std::span<const double> values) {
    Largest largest;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::fabs(values[i]) > std::fabs(largest.value)) largest = {values[i], i};
    }
    return largest;
}

bool weighs_classes(const OrnavexModel& model, Task task) {
    return (task == Task::Binary && model.class_weights.size() >= 2) ||
           (task == Task::Multiclass && !model.class_weights.empty());
}

double class_weight_of(const OrnavexModel& model, Task task, double label) {
    if (!weighs_classes(model, task)) return 1.0;
    const uint64_t c = task == Task::Binary ? (label > 0.5 ? 1 : 0) : class_index(label);
    return c < model.class_weights.size() ? usable_class_weight(model.class_weights[c]) : 1.0;
}

// The rows' weight as the gradient sums take it, sample weight times class weight, summed in
// row order; the row count without either.
double total_row_weight(const OrnavexModel& model, Task task, const FitMagnitudes& fit) {
    internal_check(!fit.sample_weight || fit.sample_weight->size() >= fit.y.size(),
                   "fewer sample weights than training rows");
    double total = 0.0;
    for (std::size_t i = 0; i < fit.y.size(); ++i) {
        const double w = fit.sample_weight ? usable_sample_weight((*fit.sample_weight)[i]) : 1.0;
        total += w * class_weight_of(model, task, fit.y[i]);
    }
    return total;
}

// The largest number of rows, or of row weight, one gradient or loss sum adds up, and how a
// refusal names it.
struct RowMass {
    double value;
    std::string text;
};

RowMass row_mass(const OrnavexModel& model, Task task, const FitMagnitudes& fit) {
    const double rows = static_cast<double>(fit.y.size());
    const double eval_rows = static_cast<double>(fit.eval_y.size());
    const double total = total_row_weight(model, task, fit);
    if (eval_rows > std::max(rows, total)) return {eval_rows, format_text("with {} evaluation rows", fit.eval_y.size())};
    if (total > rows) return {total, format_text("at a total row weight of {}", total)};
    return {rows, format_text("on {} rows", fit.y.size())};
}

// Largest gradient of a class task per unit of row weight: the focal factor reaches 2^gamma and
// the pair terms of the rank mix 1 / temperature.
double class_gradient_bound(const OrnavexModel& model, Task task) {
    if (task != Task::Binary) return 1.0;
    const double pair = model.rank_mix_alpha > 0.0 ? 1.0 / std::fmax(model.rank_pair_temperature, 0.05) : 1.0;
    return std::pow(2.0, model.binary_focus_gamma) * std::fmax(pair, 1.0);
}

// `bound_by` says what else sets the limit, if anything.
[[noreturn]] void refuse_total_weight(const OrnavexModel& model, const char* given, double total, double limit,
                                      const std::string& bound_by, const char* remedy) {
    throw_value_error(format_text("{} the rows a total weight of {}, above the {} that \"{}\" can train on{}: beyond it "
                                  "the gradient sums overflow, no tree can split, and the model was left as it was; {}",
                                  given, total, limit, model.task, bound_by, remedy));
}

constexpr const char* kDivideEveryWeight = "divide every weight by the same number, for example the largest one";

void refuse_heavy_class_rows(const OrnavexModel& model, Task task, const FitMagnitudes& fit) {
    const double total = total_row_weight(model, task, fit);
    // As a sample_weight of 0 on every row: no row is left to learn from.
    if (total == 0.0 && !fit.y.empty()) {
        throw_value_error(format_text("{} every row weight 0: training needs at least one row of positive weight, "
                                      "and the model was left as it was; give a class that y holds a weight above 0",
                                      fit.sample_weight ? "sample_weight and class_weights give" : "class_weights give"));
    }
    const double limit = two_digit_limit(kGradientSumLimit / class_gradient_bound(model, task));
    if (total <= limit) return;
    const bool by_class = weighs_classes(model, task);
    const char* given = !fit.sample_weight ? "class_weights give"
                        : by_class         ? "sample_weight and class_weights give"
                                           : "sample_weight gives";
    const char* remedy = !fit.sample_weight ? "divide every class weight by the same number"
                         : by_class         ? "divide the sample weights or the class weights by the same number"
                                            : kDivideEveryWeight;
    refuse_total_weight(model, given, total, limit, "", remedy);
}

// Labels, or start margins, whose largest one in size must stay within `limit`.
struct Bounded {
    const char* name;      // "y", "init_score", ...
    const char* position;  // "row" or "entry"
    std::span<const double> values;
};

[[noreturn]] void refuse_value(const Bounded& b, const Largest& largest, const char* beyond, double limit,
                               const std::string& reason) {
    throw_value_error(format_text("{} holds a value {}{} at {} {}: {} ({})", b.name, beyond, limit, b.position,
                                  largest.at, largest.value, reason));
}

// "poisson" start margins stay at most the log of the largest mean its gradients reach: above
// it they see the cap instead of the labels.
void refuse_beyond_poisson_cap(const Bounded& b, double mean_cap) {
    const double limit = two_digit_limit(std::log(mean_cap));
    const auto highest = std::max_element(b.values.begin(), b.values.end());
    if (highest == b.values.end() || *highest <= limit) return;
    refuse_value(b, {*highest, static_cast<std::size_t>(highest - b.values.begin())}, "above ", limit,
                 format_text("\"poisson\" takes start margins up to {}, the log of {}, the largest mean its gradients "
                             "reach on these labels, and the model was left as it was; lower the start margins",
                             limit, mean_cap));
}

// Labels, and "regression" start margins, at most `limit` in size keep the gradient sums over
// `mass` within kGradientSumLimit.
void refuse_beyond_sum_limit(const OrnavexModel& model, const Bounded& b, double limit, const RowMass& mass,
                             bool weighted) {
    const Largest largest = largest_in_size(b.values);
    if (std::fabs(largest.value) <= limit) return;
    const bool regression = task_of(model) == Task::Regression;
    const char* what = regression ? "labels and start margins" : "labels";
    refuse_value(b, largest, regression ? "beyond ±" : "above ", limit,
                 format_text("\"{}\" takes {} up to {}{} {}: beyond that the gradient sums overflow, no tree can "
                             "split, and the model was left as it was; divide the {} by a common factor{}",
                             model.task, what, limit, regression ? " in size" : "", mass.text, what,
                             weighted ? ", or sample_weight" : ""));
}

double largest_size(std::span<const Bounded> bounded) {
    double largest = 0.0;
    for (const Bounded& b : bounded) largest = std::fmax(largest, std::fabs(largest_in_size(b.values).value));
    return largest;
}

// Labels and start margins that unit row weights could train on: the sample weights alone bring
// the gradient sums beyond the limit, and a total weight within what the largest value allows
// keeps them finite.
void refuse_heavy_weighted_rows(const OrnavexModel& model, double total, double largest, double gradient_per_limit) {
    const double limit = two_digit_limit(kGradientSumLimit / (gradient_per_limit * largest));
    if (total <= limit) return;
    const bool regression = task_of(model) == Task::Regression;
    const std::string bound_by = format_text(" with {} up to {}{}", regression ? "labels and start margins" : "labels",
                                             largest, regression ? " in size" : "");
    refuse_total_weight(model, "sample_weight gives", total, limit, bound_by, kDivideEveryWeight);
}

// "1", "1 and 2", "0, 1 and 3".
std::string class_list_text(const std::vector<uint64_t>& classes) {
    std::string out;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        out += format_text("{}{}", i == 0 ? "" : i + 1 == classes.size() ? " and " : ", ", classes[i]);
    }
    return out;
}

}  // namespace

void refuse_values_beyond_training_range(const OrnavexModel& model, const FitMagnitudes& fit) {
    const Task task = task_of(model);
    if (task != Task::Regression && task != Task::Poisson) {
        refuse_heavy_class_rows(model, task, fit);
        return;
    }
    const Bounded labels[] = {{"y", "row", fit.y}, {"eval_y", "row", fit.eval_y}};
    const Bounded margins[] = {{"init_score", "entry", fit.init_score.value_or(std::span<const double>{})},
                               {"eval_init_score", "entry", fit.eval_init_score.value_or(std::span<const double>{})}};
    if (task == Task::Poisson) {
        const double mean_cap = poisson_mean_cap(fit.y, std::nullopt);  // every label: the highest cap a fit reaches
        for (const Bounded& b : margins) refuse_beyond_poisson_cap(b, mean_cap);
    }
    // A "regression" gradient, margin minus label, reaches twice the limit when the two have
    // opposite signs; a "poisson" one, mean minus label, no more than the mean's cap, which
    // stays kPoissonCapOverLabels times above the largest label.
    const double gradient_per_limit = task == Task::Regression ? 2.0 : kPoissonCapOverLabels;
    std::vector<Bounded> bounded(labels, labels + std::size(labels));
    if (task == Task::Regression) bounded.insert(bounded.end(), margins, margins + std::size(margins));
    const RowMass mass = row_mass(model, task, fit);
    const double largest = largest_size(bounded);
    const double unit_rows = static_cast<double>(std::max(fit.y.size(), fit.eval_y.size()));
    if (mass.value > unit_rows && largest <= two_digit_limit(kGradientSumLimit / (gradient_per_limit * unit_rows))) {
        refuse_heavy_weighted_rows(model, mass.value, largest, gradient_per_limit);
        return;
    }
    const double limit = two_digit_limit(kGradientSumLimit / (gradient_per_limit * mass.value));
    const bool weighted = fit.sample_weight.has_value();
    for (const Bounded& b : bounded) refuse_beyond_sum_limit(model, b, limit, mass, weighted);
}

std::optional<std::string> zero_class_weight_warning(const OrnavexModel& model, std::span<const double> y) {
    const Task task = task_of(model);
    if (!weighs_classes(model, task)) return std::nullopt;
    const uint64_t k = task == Task::Binary ? 2 : class_count(y);
    std::vector<bool> held(k, false);
    for (const double label : y) held[task == Task::Binary ? (label > 0.5 ? 1 : 0) : class_index(label)] = true;
    std::vector<uint64_t> left_out, kept;
    for (uint64_t c = 0; c < k; ++c) {
        if (!held[c]) continue;
        (class_weight_of(model, task, static_cast<double>(c)) == 0.0 ? left_out : kept).push_back(c);
    }
    if (left_out.empty() || kept.empty()) return std::nullopt;
    const bool one = left_out.size() == 1;
    const std::string given = format_text("class_weights gives {} {} a weight of 0: {} rows are left out of the "
                                          "training loss, so the model learns nothing from them",
                                          one ? "class" : "classes", class_list_text(left_out), one ? "its" : "their");
    std::string served;
    if (task == Task::Binary) {
        served = format_text(" and serves every row as class {}, at a margin near {}13.8 (the base score's limit)",
                             kept.front(), kept.front() == 0 ? "-" : "+");
    } else if (kept.size() == 1) {
        served = format_text(" and, with only class {} left in the loss, predicts class {} for every row", kept.front(),
                             kept.front());
    } else {
        served = format_text(" and comes to predict {} for no row", one ? "that class" : "those classes");
    }
    return format_text("{}{}; give {} above 0 (a small one still trains on {} rows)", given, served,
                       one ? "it a weight" : "them weights", one ? "its" : "their");
}

}  // namespace ornavex
