// The vertical-initialisation prior: a per-row starting margin made of a base value plus one
// step function per raw feature. It counts as present exactly when `effects` is not empty.
#pragma once

#include <vector>

namespace ornavex {

struct VerticalPrior {
#define ORNAVEX_FIELD(name, type, init) type name init;
#include "model/vertical_prior_fields.def"
#undef ORNAVEX_FIELD
};

}  // namespace ornavex
