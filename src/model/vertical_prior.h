// The vertical-initialisation prior: a per-row starting margin made of a base value plus one
// step function per raw feature. It counts as present exactly when `effects` is not empty.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ornavex {

struct VerticalPrior {
#define ORNAVEX_FIELD(name, type, init) type name init;
#include "model/vertical_prior_fields.def"
#undef ORNAVEX_FIELD
};

// The slot of a value among a feature's coarse edges: for a finite value the number of edges
// strictly below it, for NaN and infinities the last slot (edges.size() + 1). The fit, the
// evaluation margins and prediction all place values by this one rule.
std::size_t prior_bin(std::span<const double> edges, double v);

// A row's starting margin under the prior: `mean` plus, per feature below the row's width and
// the lengths of both lists whose effect list holds more than one value, the effect of the
// value's slot (a slot past the list adds nothing).
double vertical_prior_value(const VerticalPrior& prior, std::span<const double> row);

}  // namespace ornavex
