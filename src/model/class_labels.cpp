#include "model/class_labels.h"

#include <algorithm>

#include "helpers/format.h"

namespace ornavex {

uint64_t class_count(std::span<const double> labels) {
    uint64_t largest = 0;
    for (double v : labels) largest = std::max(largest, class_index(v));
    return sat_add_u64(largest, 1);
}

std::optional<std::string> multiclass_label_error(std::span<const double> y, std::span<const double> eval_y) {
    const auto largest = std::max_element(y.begin(), y.end(), [](double a, double b) {
        return class_index(a) < class_index(b);
    });
    if (largest != y.end() && class_index(*largest) >= kMaxClassCount) {
        return format_text("multiclass labels must be class indices below {}; the largest is {}", kMaxClassCount,
                           *largest);
    }
    const uint64_t k = class_count(y);
    for (double v : eval_y) {
        if (class_index(v) >= k) return format_text("eval_y holds class {} but y has {} classes", class_index(v), k);
    }
    return std::nullopt;
}

}  // namespace ornavex
