// Settings a caller set that another setting the caller set switches off in training: a fit
// warns about each pair, so that no setting is dropped in silence.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"

namespace ornavex {

// One line per such pair, in a fixed order: "{setting} is switched off by {other}: {why}".
// Only the stored settings decide; a fold count too large for the rows is not among them.
std::vector<std::string> switched_off_warnings(const OrnavexModel& model);

}  // namespace ornavex
