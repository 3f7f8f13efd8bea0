// Shared pieces of the boosting-loop tests: small synthetic training sets per task, evaluation
// rows coded against the training edges, a whole-loop runner and a capture of file descriptor 2.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "grow_fixtures.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "model/training/boosting_loop.h"
#include "model/dataset.h"
#include "model/model.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"

namespace ornavex::boosting_test {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Row-major features with labels; `signal` is what the labels are drawn around.
struct Rows {
    std::vector<double> x;
    std::vector<double> y;
    std::size_t n = 0;
    std::size_t width = 0;
};

inline double signal_of(const double* row) {
    const double x1 = std::isnan(row[1]) ? 0.5 : row[1];
    return 2.0 * row[0] - x1 + (row[2] > 0.5 ? 0.8 * row[3] : -0.4);
}

// Features uniform in [0, 1) (some NaN in feature 1); labels by task: regression
// signal + noise, binary and rank signal + logistic noise > 0.3, poisson a count around
// exp(signal / 2). `noise_only` draws labels that ignore the features.
inline Rows make_rows(const std::string& task, std::size_t n, uint64_t seed, bool noise_only = false) {
    Rows d;
    d.n = n;
    d.width = 4;
    d.x.resize(n * d.width);
    d.y.resize(n);
    Rng rng(seed);
    for (std::size_t r = 0; r < n; ++r) {
        double* row = &d.x[r * d.width];
        for (std::size_t f = 0; f < d.width; ++f) row[f] = rng.next_f64();
        if (rng.next_f64() < 0.05) row[1] = nan;
        const double s = noise_only ? 0.0 : signal_of(row);
        const double u = rng.next_f64();
        if (task == "binary" || task == "rank") {
            d.y[r] = s + std::log(u / (1.0 - u)) * 0.5 > 0.3 ? 1.0 : 0.0;
        } else if (task == "poisson") {
            d.y[r] = std::floor(std::exp(s / 2.0) * 2.0 * u);
        } else {
            d.y[r] = s + (u - 0.5);
        }
    }
    return d;
}

inline BinnedData bin_rows(const Rows& d, const std::vector<bool>& categorical = {}) {
    return build_binned_data(d.x, d.n, d.width, 64, categorical, 0);
}

// Two categorical columns of `levels` levels appended to every row; the labels move with the
// first of them.
inline Rows with_categories(Rows d, std::size_t levels, uint64_t seed) {
    Rng rng(seed);
    std::vector<double> x;
    x.reserve(d.n * (d.width + 2));
    for (std::size_t r = 0; r < d.n; ++r) {
        x.insert(x.end(), d.x.begin() + r * d.width, d.x.begin() + (r + 1) * d.width);
        const double a = static_cast<double>(rng.gen_range_u32(0, static_cast<uint32_t>(levels)));
        x.push_back(a);
        x.push_back(static_cast<double>(rng.gen_range_u32(0, static_cast<uint32_t>(levels))));
        d.y[r] += static_cast<uint32_t>(a) % 3 == 0 ? 0.7 : 0.0;
    }
    d.x = std::move(x);
    d.width += 2;
    return d;
}

// Evaluation rows coded against the training edges or levels, feature by feature.
inline EvalSet eval_set(const Rows& d, const BinnedData& train) {
    EvalSet e;
    for (std::size_t f = 0; f < d.width; ++f) {
        std::vector<std::vector<double>> column(1, std::vector<double>(d.n));
        for (std::size_t r = 0; r < d.n; ++r) column[0][r] = d.x[r * d.width + f];
        const std::vector<std::vector<double>> edges{train.bin_edges[f]};
        if (train.is_categorical[f]) {
            append_binned_categorical_columns(e.bins, d.n, column, edges);
        } else {
            append_binned_numeric_columns(e.bins, d.n, column, edges);
        }
    }
    e.y = d.y;
    e.raw_x = d.x;
    e.n_rows = d.n;
    return e;
}

inline OrnavexModel model_for(const std::string& task) {
    OrnavexModel m = new_model(ModelSettings{});
    m.task = task;
    return m;
}

struct FitOptions {
    std::size_t rounds = 10;
    const EvalSet* eval = nullptr;
    std::optional<std::vector<double>> init_margins{};
    std::optional<std::vector<double>> eval_init_margins{};
    std::optional<std::vector<double>> weights{};
};

// One whole fit of `m` on `d` (binned into `b`) by `run_loop`, called with the model, the bins,
// the training data and the round count.
template <class Loop>
void fit_with(Loop&& run_loop, OrnavexModel& m, BinnedData& b, const Rows& d, const FitOptions& o) {
    auto view = [](const std::optional<std::vector<double>>& v) -> std::optional<std::span<const double>> {
        if (!v) return std::nullopt;
        return std::span<const double>(*v);
    };
    const TrainingData data{.y = d.y,
                            .n_rows = d.n,
                            .raw = {d.x, d.width},
                            .weights = view(o.weights),
                            .init_margins = view(o.init_margins),
                            .eval = o.eval,
                            .eval_init_margins = view(o.eval_init_margins)};
    run_loop(m, b, data, o.rounds);
}

// One whole fit of `m` on `d` (binned into `b`) by the single-output loop.
inline void fit(OrnavexModel& m, BinnedData& b, const Rows& d, const FitOptions& o = {}) {
    fit_with(run_single_output_boosting, m, b, d, o);
}

// Everything written to file descriptor 2 between construction and finish().
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string finish() {
        restore();
        std::string text;
        std::rewind(file_);
        char buf[4096];
        std::size_t got = 0;
        while ((got = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, got);
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    int saved_;
};

// A fit of `task` on `d` under `set`, scored every round on the evaluation rows of `d`, run on
// a pool of `threads` workers.
inline OrnavexModel scored_fit_on(unsigned threads, const std::string& task, const Rows& d,
                                  const std::function<void(OrnavexModel&)>& set, std::size_t rounds,
                                  const std::vector<bool>& categorical = {}) {
    OrnavexModel m = model_for(task);
    set(m);
    BinnedData b = bin_rows(d, categorical);
    const EvalSet e = eval_set(d, b);
    TrainingPool(threads).run([&] { fit(m, b, d, {.rounds = rounds, .eval = &e}); });
    return m;
}

// Two fits of the same setting (say at 1 and 8 threads) agree bit for bit: every tree, the
// validation losses and the tree weights.
inline void expect_same_fit(const OrnavexModel& a, const OrnavexModel& b) {
    ASSERT_EQ(a.trees.size(), b.trees.size());
    for (std::size_t t = 0; t < a.trees.size(); ++t) {
        grow_test::expect_same_tree(a.trees[t], b.trees[t], "tree " + std::to_string(t));
    }
    EXPECT_TRUE(grow_test::same_value(a.val_losses, b.val_losses))
        << "val_losses differ at " << grow_test::first_difference(a.val_losses, b.val_losses);
    EXPECT_TRUE(grow_test::same_value(a.dart_tree_weights, b.dart_tree_weights))
        << "dart_tree_weights differ at " << grow_test::first_difference(a.dart_tree_weights, b.dart_tree_weights);
}

}  // namespace ornavex::boosting_test
