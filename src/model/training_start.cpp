/*
 * Turns the labels and weights into the starting point of a boosting run, then drives that run to
 * its end. start_training sets the base scores, settles the starting margins from the caller's
 * init scores or else from the vertical prior, and checks these starts before any round runs. The
 * raw rows may then be released, and the loop of the task gets one bundle of views on labels,
 * weights and margins. The weight sums here go through usable_sample_weight, which the prior fit
 * calls too, so both agree on which rows count.
 */
#include "model/training_start.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/class_labels.h"
#include "model/internals/objectives.h"
#include "model/label_limits.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/refine/corrective_refit.h"
#include "model/setting_choices.h"
#include "model/training/after_rounds.h"
#include "model/training/boosting_loop.h"
#include "model/training/finite_margins.h"
#include "model/vertical_prior_fit.h"
#include "tree/binning/binned_columns.h"

namespace ornavex {

namespace {

// Share of positives, with the class weights applied when there are at least two of them; the
// label mean when there are fewer or no row carries weight.
double binary_positive_share(const OrnavexModel& model, std::span<const double> y, uint64_t n_rows,
                             const std::optional<std::vector<double>>& weights, double mean) {
    if (model.class_weights.size() < 2) return mean;
    const auto [c0, c1] = binary_class_weights(model);
    double positives = 0.0;
    double negatives = 0.0;
    for (uint64_t i = 0; i < n_rows; ++i) {
        const double w = weights ? usable_sample_weight((*weights)[i]) : 1.0;
        (y[i] > 0.5 ? positives : negatives) += w;
    }
    // With class weights 1 and 3, six negatives and two positives give a total of 1 * 6 + 3 * 2 =
    // 12 and a share of 6 / 12 = 0.5 instead of the plain 0.25.
    const double total = c0 * negatives + c1 * positives;
    return total > 0.0 ? c1 * positives / total : mean;
}

// Centred log class frequencies, each class counted once more than it occurs (by the rows'
// sample weights when there are any) so that a class without labels still gets a finite score.
std::vector<double> class_base_scores(std::span<const double> y, uint64_t n_rows,
                                      const std::optional<std::vector<double>>& weights) {
    const uint64_t k = class_count(y);
    internal_check(k <= kMaxClassCount, "class count beyond the class limit");
    internal_check(!weights || weights->size() >= y.size(), "fewer sample weights than training rows");
    std::vector<double> counts(k, 1.0);
    double total = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double w = weights ? usable_sample_weight((*weights)[i]) : 1.0;
        // The write has no bounds check, so class_index of a label must stay below the k that
        // class_count derived from the same labels.
        counts[class_index(y[i])] += w;
        total += w;
    }
    const double rows = weights ? total : static_cast<double>(n_rows);
    // The k added here matches the one extra count per class, so the shares sum to 1. Three
    // classes seen 2, 0 and 1 times get 3/6, 1/6 and 2/6, which after centring are scores of about
    // 0.50, -0.60 and 0.10.
    const double denominator = rows + static_cast<double>(k);
    std::vector<double> scores(k);
    double sum = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        scores[c] = std::log(counts[c] / denominator);
        sum += scores[c];
    }
    const double mean = (1.0 / static_cast<double>(k)) * sum;
    // A shift common to all classes does not change softmax probabilities, so centring only fixes
    // the free constant.
    for (double& s : scores) s -= mean;
    return scores;
}

// The view borrows the vector, so the optional must stay alive and unmoved for as long as the view
// is used.
std::optional<std::span<const double>> view_of(const std::optional<std::vector<double>>& v) {
    if (!v) return std::nullopt;
    return std::span<const double>(*v);
}

// Whether any step from the boosting loop on reads the raw training rows; the width alone is
// read by every loop.
bool reads_raw_rows_in_loop(const OrnavexModel& m) {
    return after_rounds_read_raw_rows(m) || m.corrective_block_refit;
}

// The rounds stop once their margins are not numbers; a start that is none would make every
// tree NaN before the first check.
void refuse_non_finite_starts(const OrnavexModel& model, const std::optional<std::vector<double>>& margins,
                              bool given, const TrainingOptions& options) {
    // One start is checked: the margins when there are any, else the base scores of the task.
    if (margins) {
        refuse_non_finite_start(*margins, given ? StartMargins::InitScore : StartMargins::VerticalPrior);
    } else if (task_of(model) == Task::Multiclass) {
        refuse_non_finite_start(model.class_base_scores, StartMargins::BaseScore);
    } else {
        refuse_non_finite_start(std::span<const double>(&model.base_score, 1), StartMargins::BaseScore);
    }
    if (options.eval_init_score) refuse_non_finite_start(*options.eval_init_score, StartMargins::EvalInitScore);
}

}  // namespace

// Finiteness is tested first because std::max(NaN, 0.0) returns NaN, and one infinite weight would
// make a whole weight sum infinite.
double usable_sample_weight(double w) { return std::isfinite(w) ? std::max(w, 0.0) : 0.0; }

// The base scores and `binned` are not touched here; start_training replaces the matrix at its
// end.
void reset_trained_state(OrnavexModel& model, uint64_t n_features) {
    model.n_features = n_features;
    model.trees = {};
    model.tree_in_sample = {};
    model.val_losses = {};
    model.vertical_prior = VerticalPrior{};
}

double label_mean(std::span<const double> y, uint64_t n_rows, const std::optional<std::vector<double>>& weights) {
    internal_check(y.size() >= n_rows, "fewer labels than training rows");
    if (weights && n_rows > 0) {
        internal_check(weights->size() >= n_rows, "fewer sample weights than training rows");
        double weight_sum = 0.0;
        double weighted_labels = 0.0;
        for (uint64_t i = 0; i < n_rows; ++i) {
            const double w = usable_sample_weight((*weights)[i]);
            weight_sum += w;
            weighted_labels += w * y[i];
        }
        // Labels 0, 1 and 5 with weights 1, 3 and NaN give 3 / 4 = 0.75, as the third row counts
        // in neither sum. A zero weight sum falls through to the plain mean instead of dividing by
        // zero.
        if (weight_sum > 0.0) return weighted_labels / weight_sum;
    }
    double sum = 0.0;
    for (double v : y) sum += v;
    return sum / static_cast<double>(n_rows);
}

void set_base_scores(OrnavexModel& model, std::span<const double> y, uint64_t n_rows,
                     const std::optional<std::vector<double>>& weights) {
    const Task task = task_of(model);
    if (task == Task::Multiclass) {
        model.class_base_scores = class_base_scores(y, n_rows, weights);
        return;
    }
    if (task != Task::Regression && task != Task::Poisson && task != Task::Binary) return;
    const double mean = label_mean(y, n_rows, weights);
    // Scores left by an earlier multiclass training would not belong to a single-output model.
    model.class_base_scores = {};
    if (task == Task::Regression) {
        model.base_score = mean;
    } else if (task == Task::Poisson) {
        // The start is on the log scale, so the floor keeps a zero mean finite, at about -13.8. A
        // NaN mean fails the comparison and takes the floor too.
        model.base_score = std::log(mean > 1e-6 ? mean : 1e-6);
    } else {
        // The clamp keeps the log-odds within about 13.8 of zero even when one class is absent. A
        // share of 0.75 gives log(3), about 1.10.
        const double p = std::clamp(binary_positive_share(model, y, n_rows, weights, mean), 1e-6, 0.999999);
        model.base_score = std::log(p / (1.0 - p));
    }
}

// The prior is asked about separately because it reads the rows before the loop, after which
// start_training may free them.
bool training_reads_raw_rows(const OrnavexModel& model) { return model.vertical_init || reads_raw_rows_in_loop(model); }

std::vector<std::string> start_training(OrnavexModel& model, BinnedData binned, const TrainingRows& rows,
                                        const EvalSet* eval, TrainingOptions options) {
    refuse_overflowing_weight_sum(options.sample_weight);
    // Must run before the prior is fitted: a binary prior starts from the base_score set here.
    set_base_scores(model, rows.y, rows.n_rows, options.sample_weight);
    // Noted before the vector is moved out, because the checks below still need to know where the
    // margins came from.
    const bool given = options.init_score.has_value();
    std::optional<std::vector<double>> margins;
    if (given) {
        // The caller's margins take the place of the prior, so the model must not keep a prior
        // that these margins do not contain.
        model.vertical_prior = VerticalPrior{};
        margins = std::move(options.init_score);
    } else {
        margins = fit_vertical_prior(model, rows, options.sample_weight);
    }
    refuse_non_finite_starts(model, margins, given, options);
    // Margins that came from the prior are not passed as init scores; that field holds values from
    // the caller only.
    refuse_values_beyond_training_range(
        model, {.y = rows.y,
                .eval_y = eval ? std::span<const double>(eval->y) : std::span<const double>{},
                .sample_weight = view_of(options.sample_weight),
                .init_score = given ? view_of(margins) : std::nullopt,
                .eval_init_score = view_of(options.eval_init_score)});
    std::span<const double> raw_x = rows.raw_x;
    if (options.raw_owner != nullptr && !reads_raw_rows_in_loop(model)) {
        // Swapping with an empty temporary releases the memory, which clear() would keep as
        // capacity. The local span is emptied with it because it would dangle, and rows.raw_x must
        // not be read from here on.
        std::vector<double>().swap(*options.raw_owner);
        raw_x = {};
    }
    // These are views into `rows`, `options`, `margins` and `eval`, so none of them may be moved
    // or changed until the loop and the refit have returned.
    const TrainingData data{.y = rows.y,
                            .n_rows = rows.n_rows,
                            .raw = {raw_x, rows.n_cols},
                            .weights = view_of(options.sample_weight),
                            .init_margins = view_of(margins),
                            .eval = eval,
                            .eval_init_margins = view_of(options.eval_init_score)};
    // The multiclass path ends here, without the corrective refit and with no warnings to return.
    if (task_of(model) == Task::Multiclass) {
        run_multiclass_boosting(model, binned, data, rows.n_rounds, options.fold_ordered_debug);
        model.binned = std::move(binned);
        return {};
    }
    std::vector<std::string> warnings = run_single_output_boosting(model, binned, data, rows.n_rounds);
    // The refit still works on the local matrix, so it has to come before the row-major copy is
    // dropped and the matrix is moved away.
    apply_corrective_block_refit(model, binned, data);
    drop_row_major_copy(binned);
    model.binned = std::move(binned);
    return warnings;
}

}  // namespace ornavex
