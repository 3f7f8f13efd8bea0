#pragma once

#include <functional>
#include <optional>

#include "model/model.h"

namespace ornavex {

// The loss of a model on evaluation rows, or nothing without them.
using EvalLossOf = std::function<std::optional<double>(const OrnavexModel&)>;

// Runs `pass`, a step after the rounds that may change the trees or the category offsets. When
// `eval_loss` scores the model, the step is undone if it raises that loss, so that a pass never
// serves worse than the model it starts from; without evaluation rows it is kept as it is.
void judged_pass(OrnavexModel& m, const EvalLossOf& eval_loss, const std::function<void()>& pass);

}  // namespace ornavex
