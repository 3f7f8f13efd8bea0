// Class probabilities from per-class raw scores, one row at a time.
#pragma once

#include <cstddef>
#include <span>

namespace ornavex {

// out[i*k + c] = exp(z[i*k + c] - m_i) / sum over the row, m_i the row's largest non-NaN logit
// (so large logits never overflow). A row holding NaN, or only -inf, gives NaN throughout.
// Both slices must hold n_rows * k values (else an internal failure, before any write).
void softmax_rows(std::span<const double> logits, std::span<double> out, std::size_t n_rows, std::size_t k);

// As softmax_rows with every logit difference z - m_i multiplied by 1 / temperature before the
// exponential.
void tempered_softmax_rows(std::span<const double> logits, std::span<double> out, std::size_t n_rows, std::size_t k,
                           double temperature);

}  // namespace ornavex
