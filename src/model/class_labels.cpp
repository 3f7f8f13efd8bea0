/*
 * Derives the class count from multiclass labels and words the messages about labels that cannot
 * be used or that leave gaps. Both messages take K from class_count, so a class is any index below
 * the largest label's. The error check bounds that K, which in turn bounds the flags the gap
 * warning allocates per class.
 */
#include "model/class_labels.h"

#include <algorithm>
#include <vector>

#include "helpers/format.h"

namespace ornavex {

uint64_t class_count(std::span<const double> labels) {
    uint64_t largest = 0;
    for (double v : labels) largest = std::max(largest, class_index(v));
    return sat_add_u64(largest, 1);
}

std::optional<std::string> multiclass_label_error(std::span<const double> y, std::span<const double> eval_y) {
    const auto largest = std::max_element(y.begin(), y.end(), [](double a, double b) {
        // Compares class indices rather than raw doubles: NaN counts as 0 here, where a plain < on
        // NaN would give max_element no consistent order.
        return class_index(a) < class_index(b);
    });
    if (largest != y.end() && class_index(*largest) >= kMaxClassCount) {
        return format_text("multiclass labels must be class indices below {}; the largest is {}", kMaxClassCount,
                           *largest);
    }
    // Labels {0, 2} give k = 3, so an evaluation label of 1 passes although no training row has
    // it, while 3 is refused.
    const uint64_t k = class_count(y);
    for (double v : eval_y) {
        if (class_index(v) >= k) return format_text("eval_y holds class {} but y has {} classes", class_index(v), k);
    }
    return std::nullopt;
}

namespace {

// "3", "1 to 9": one run of empty classes.
std::string class_run_text(uint64_t first, uint64_t last) {
    return first == last ? format_text("{}", first) : format_text("{} to {}", first, last);
}

// The runs of empty classes, the first few named and the rest counted.
std::string empty_class_runs_text(const std::vector<bool>& filled) {
    constexpr std::size_t kNamedRuns = 6;
    std::vector<std::string> runs;
    for (uint64_t k = 0; k < filled.size(); ++k) {
        if (filled[k]) continue;
        // The inner loop moves k to the run's last empty class: flags {1, 0, 0, 1, 0} give "1 to
        // 2" and "4".
        const uint64_t first = k;
        while (k + 1 < filled.size() && !filled[k + 1]) ++k;
        runs.push_back(class_run_text(first, k));
    }
    std::string out;
    for (std::size_t i = 0; i < std::min(runs.size(), kNamedRuns); ++i) out += (i ? ", " : "") + runs[i];
    if (runs.size() > kNamedRuns) out += format_text(" and {} more runs", runs.size() - kNamedRuns);
    return out;
}

}  // namespace

std::optional<std::string> empty_classes_warning(std::span<const double> y) {
    const uint64_t k = class_count(y);
    std::vector<bool> filled(k, false);
    for (double v : y) filled[class_index(v)] = true;
    const auto n_empty = static_cast<uint64_t>(std::count(filled.begin(), filled.end(), false));
    if (n_empty == 0) return std::nullopt;
    return format_text(
        "y leaves {} of its {} classes without a row ({} {}): \"multiclass\" trains one class for every index "
        "from 0 to the largest label, so an empty class still takes trees and a share of every prediction; "
        "number the classes 0 to {} without gaps",
        n_empty, k, n_empty == 1 ? "class" : "classes", empty_class_runs_text(filled), k - n_empty - 1);
}

}  // namespace ornavex
