// One depth-6 vector-leaf tree on 100,000 rows x 50 features x 256 bins from fixed softmax
// gradients of K classes, depth-wise and oblivious, in the diagonal and the coupled form,
// against K separate depth-wise trees (one per class) on the same rows. Prints one table.
//
//   bench_vector_grow [threads]     (default: every hardware thread)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "bench_common.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/vector_grower.h"
#include "tree/grow/vector_oblivious_grower.h"

namespace {

using namespace ornavex;
using namespace ornavex::bench;

constexpr uint64_t kRows = 100'000;
constexpr uint64_t kFeatures = 50;
constexpr uint16_t kBins = 256;
constexpr uint64_t kDepth = 6;

// Softmax gradients of margins that depend on a few features, so every level has real splits.
struct ClassArrays {
    // Class c's values fill the range from c * kRows up to (c + 1) * kRows, so a one-class tree
    // can take its gradients as one contiguous span.
    std::vector<double> grad;  // class-major
    std::vector<double> hess;
    // Indexed r * k + c, the transpose of the gradient layout: the K probabilities of a row lie
    // side by side.
    std::vector<double> probs;  // row-major
};

// The margins depend on features 0 and 1 plus a little noise, while the labels are drawn without
// regard to the features. The fixed seed gives the same arrays for the same codes and k on every
// run. With k = 5 and equal probabilities p = 0.2, the label's gradient is -0.8, the other four
// are 0.2, and each hessian is 0.16.
ClassArrays softmax_gradients(const BinnedData& b, uint64_t k) {
    Rng rng(11);
    ClassArrays a{std::vector<double>(k * kRows), std::vector<double>(k * kRows), std::vector<double>(kRows * k)};
    std::vector<double> e(k);
    for (uint64_t r = 0; r < kRows; ++r) {
        // Codes are stored feature by feature, so index r is feature 0 and kRows + r is feature 1.
        // The division maps code 255 to 1.0.
        const double x0 = b.bin_indices[r] / 255.0;
        const double x1 = b.bin_indices[kRows + r] / 255.0;
        double total = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            // Feature 1 acts as a switch on feature 0: codes 103 and above keep the sine, while
            // codes up to 102 (102 / 255 = 0.4) flip its sign and halve it. A split on one feature
            // therefore changes what a split on the other can gain.
            e[c] = std::exp(std::sin(6.0 * x0 + static_cast<double>(c)) * (x1 > 0.4 ? 1.0 : -0.5) + 0.3 * rng.next_f64());
            total += e[c];
        }
        const uint64_t label = rng.gen_range_u64(0, k);
        for (uint64_t c = 0; c < k; ++c) {
            const double p = e[c] / total;
            a.probs[r * k + c] = p;
            a.grad[c * kRows + r] = p - (c == label ? 1.0 : 0.0);
            // The floor keeps the hessian above zero when p rounds to 0 or 1.
            a.hess[c * kRows + r] = std::max(p * (1.0 - p), 1e-16);
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : hardware_threads();
    const BinnedData b = random_byte_codes(kRows, kFeatures, kBins, true);
    std::vector<uint32_t> rows(kRows);
    for (uint32_t r = 0; r < kRows; ++r) rows[r] = r;
    const std::vector<uint8_t> mask(kFeatures, 1);
    TreeSettings settings;
    settings.lambda_reg = 1.0;
    settings.min_child_weight = 1.0;
    settings.max_depth = kDepth;
    TrainingPool pool(threads);

    std::printf("depth-%lu trees, %lu rows x %lu features x %u bins, %u threads\n", kDepth, kRows, kFeatures, kBins,
                threads);
    std::printf("%-4s %-32s %10s %8s %10s\n", "K", "grower", "ms", "nodes", "vs K trees");
    for (const uint64_t k : {5u, 20u}) {
        const ClassArrays a = softmax_gradients(b, k);
        // This time is the denominator of the last column, so the separate trees have to be
        // measured before the vector growers.
        double per_class = 0.0;
        std::size_t per_class_nodes = 0;
        // The clock runs inside the pool task, so handing the work to the pool is not part of the
        // measured time.
        pool.run([&] {
            per_class = best_seconds(3, [&] {
                // Reset on every repeat; otherwise the count would add up the trees of all three
                // runs.
                per_class_nodes = 0;
                for (uint64_t c = 0; c < k; ++c) {
                    TreeBuildParams p;
                    p.settings = settings;
                    p.gradients = std::span<const double>(a.grad).subspan(c * kRows, kRows);
                    p.hessians = std::span<const double>(a.hess).subspan(c * kRows, kRows);
                    p.rows = rows;
                    p.feature_mask = mask;
                    p.seed = 3 + c;
                    per_class_nodes += grow_depthwise(b, p).split_features.size();
                }
            });
        });
        std::printf("%-4lu %-32s %10.1f %8zu %10s\n", k, "K separate depth-wise trees", per_class * 1e3,
                    per_class_nodes, "1.00");
        for (const bool oblivious : {false, true}) {
            for (const bool coupled : {false, true}) {
                VectorTreeParams p;
                p.settings = settings;
                p.data = VectorRoundData{a.grad, a.hess, a.probs, k, kRows};
                p.rows = rows;
                p.feature_mask = mask;
                p.seed = 3;
                p.coupled = coupled;
                std::size_t nodes = 0;
                double took = 0.0;
                pool.run([&] {
                    // The coupled form is timed once instead of three times, so its figure lacks
                    // the noise reduction of taking the best run.
                    took = best_seconds(coupled ? 1 : 3, [&] {
                        nodes = (oblivious ? grow_vector_oblivious_tree(b, p) : grow_vector_depthwise(b, p))
                                    .split_features.size();
                    });
                });
                const char* name = oblivious ? (coupled ? "vector-leaf oblivious, coupled" : "vector-leaf oblivious, diagonal")
                                             : (coupled ? "vector-leaf, coupled" : "vector-leaf, diagonal");
                // The ratio is below 1 when one vector-leaf tree is faster than K separate trees:
                // 50 ms against 100 ms prints 0.50.
                std::printf("%-4lu %-32s %10.1f %8zu %10.2f\n", k, name, took * 1e3, nodes, took / per_class);
            }
        }
    }
    return 0;
}
