// Fits run the way the host runs them, for the tests of the fit driver and what it calls.
#pragma once

#include <utility>

#include "helpers/pools.h"
#include "model/fit_driver.h"
#include "model/model.h"
#include "model/virtual_feature_setup.h"

namespace ornavex::fit_test {

// On a pool of `threads`: the training copy of the model, the binning of the rows, then the
// rest of the fit; the model takes the trained copy once the fit has succeeded.
inline void fit_on_pool(OrnavexModel& model, FitInput input, unsigned threads = 2) {
    TrainingPool pool(threads);
    OrnavexModel trained = pool.run([&] {
        OrnavexModel record =
            record_for_training(model, {input.n_cols, model.soft_predict_bandwidth, caller_cat_features(model)});
        BinnedData binned = bin_fit_rows(record, input);
        train_on_fit_bins(record, std::move(input), std::move(binned));
        return record;
    });
    give_back_column_lists(trained, model);
    model = std::move(trained);
}

}  // namespace ornavex::fit_test
