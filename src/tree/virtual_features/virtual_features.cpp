#include "tree/virtual_features/virtual_features.h"

#include "helpers/failure.h"

namespace ornavex {

double eval_virtual_feature(const VirtualFeatureDef&, std::span<const double>) {
    internal_fail("virtual feature evaluation is not built yet");
}

}  // namespace ornavex
