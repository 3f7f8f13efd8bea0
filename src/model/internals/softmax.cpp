#include "model/internals/softmax.h"

#include <cmath>
#include <limits>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/row_kernels.h"

namespace ornavex {

namespace {

// exp((z - m) * inverse) normalised per row; an inverse of exactly 1 leaves z - m unchanged.
void scaled_softmax_rows(std::span<const double> logits, std::span<double> out, std::size_t n_rows, std::size_t k,
                         double inverse) {
    const std::size_t values = checked_mul_size(n_rows, k);
    internal_check(logits.size() >= values && out.size() >= values,
                   "softmax_rows: logits or output shorter than n_rows * k");
    if (values == 0) return;
    // A fit of many rows and classes spends a good part of a second here: the host may stop it.
    for_each_row_interruptibly(n_rows, k, [&](std::size_t i) {
        const std::span<const double> z = logits.subspan(i * k, k);
        const std::span<double> p = out.subspan(i * k, k);
        double m = -std::numeric_limits<double>::infinity();
        for (double v : z) m = std::fmax(m, v);
        double sum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            p[c] = std::exp((z[c] - m) * inverse);
            sum += p[c];
        }
        for (double& v : p) v /= sum;
    });
}

}  // namespace

void softmax_rows(std::span<const double> logits, std::span<double> out, std::size_t n_rows, std::size_t k) {
    scaled_softmax_rows(logits, out, n_rows, k, 1.0);
}

void tempered_softmax_rows(std::span<const double> logits, std::span<double> out, std::size_t n_rows, std::size_t k,
                           double temperature) {
    scaled_softmax_rows(logits, out, n_rows, k, 1.0 / temperature);
}

}  // namespace ornavex
