// Model-file throughput: writes and reads the document of a model holding a 1,000,000 x 50
// binned matrix and 100 depth-6 trees, and prints one table (MB/s each way, peak memory).
// Usage: bench_model_file [rows] [directory for the file]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "helpers/file_io.h"
#include "model/io/model_file.h"
#include "model/model_structure.h"

namespace {

using namespace ornavex;

// Builds a large synthetic model in memory and measures how fast it becomes text, reaches the disk
// and comes back. Each step runs once between a reset of the process's peak memory and a reading
// of it, and prints one table row. The order matters: the first step finds the document size used
// for every MB/s figure, and the saving steps leave the file that the reading steps need. Scopes
// in main free the big text buffers so that they do not count towards later peaks.
constexpr uint64_t kFeatures = 50;
constexpr uint64_t kCategoricalFeatures = 5;  // the first ones
constexpr uint64_t kFeaturesWithMissing = 10;  // the last ones
constexpr int kTrees = 100;
constexpr int kDepth = 6;

// Codes are stored column by column, feature f at f * rows. Only the last ten features also list
// their present rows and codes, with entries offsets[f] to offsets[f + 1] belonging to f, so the
// first 41 offsets are 0 and features 0 to 39 have empty lists.
BinnedData binned_matrix(uint64_t rows, std::mt19937_64& gen) {
    BinnedData b;
    b.n_rows = rows;
    b.n_features = kFeatures;
    b.n_raw_features = kFeatures;
    b.bin_indices.resize(rows * kFeatures);
    b.non_missing_offsets.push_back(0);
    for (uint64_t f = 0; f < kFeatures; ++f) {
        bool categorical = f < kCategoricalFeatures;
        bool has_missing = f >= kFeatures - kFeaturesWithMissing;
        uint16_t bins = categorical ? 12 : 255;
        std::uniform_int_distribution<int> code(0, bins - 1);
        uint32_t present = 0;
        for (uint64_t r = 0; r < rows; ++r) {
            // About one code in ten is missing. The short circuit means features without missing
            // values draw no extra random number.
            uint16_t c = has_missing && gen() % 10 == 0 ? kMissingBin : static_cast<uint16_t>(code(gen));
            b.bin_indices[f * rows + r] = c;
            if (c == kMissingBin) continue;
            ++present;
            if (has_missing) {
                b.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
                b.non_missing_bin_values.push_back(c);
            }
        }
        b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
        std::vector<double> edges;
        std::normal_distribution<double> value(0.0, 3.0);
        for (int e = 0; e < bins; ++e) edges.push_back(categorical ? e : value(gen));
        // The numeric edges are drawn at random and have to be put in ascending order; the
        // categorical ones are already 0 to 11.
        std::sort(edges.begin(), edges.end());
        b.bin_edges.push_back(edges);
        b.is_categorical.push_back(categorical);
        b.feature_has_missing.push_back(has_missing);
        b.feature_non_missing_count.push_back(present);
        b.cll_is_categorical.push_back(categorical);
        b.cll_n_bins.push_back(categorical ? bins + 1 : 0);
    }
    b.cll_hash_bins.assign(rows * kFeatures, 0);
    // One run over the front of the array is enough because the categorical features are the first
    // columns; the numeric columns keep zeros.
    for (uint64_t i = 0; i < rows * kCategoricalFeatures; ++i) b.cll_hash_bins[i] = b.bin_indices[i];
    return b;
}

// Appends one leaf to all the parallel node arrays. They are indexed by the same node number, so
// none may be left out; the oblique feature and weight arrays take two entries per node.
void push_node(DecisionTree& t, double value) {
    t.split_features.push_back(kLeafFeature);
    t.split_bins.push_back(0);
    t.values.push_back(value);
    t.left_children.push_back(0);
    t.right_children.push_back(0);
    t.missing_goes_left.push_back(true);
    t.is_oblique_split.push_back(false);
    t.is_cat_split.push_back(false);
    t.cat_left_masks.emplace_back();
    t.oblique_features.insert(t.oblique_features.end(), {kNoFeature, kNoFeature});
    t.oblique_weights.insert(t.oblique_weights.end(), {0.0f, 0.0f});
    t.oblique_thresholds.push_back(0.0f);
    t.cat_lookups.emplace_back();
    t.node_h_sum.push_back(0.0);
    t.node_count.push_back(0);
    t.cat_pair_feat2.push_back(kNoFeature);
    t.cat_pair_bucket_map_a.emplace_back();
    t.cat_pair_bucket_map_b.emplace_back();
    t.cat_pair_cell_mask.push_back(0);
    t.cat_pair_k_buckets.push_back(0);
}

DecisionTree full_tree(std::mt19937_64& gen, uint64_t rows) {
    std::normal_distribution<double> value(0.0, 0.1);
    DecisionTree t;
    push_node(t, value(gen));
    // Splits nodes 0 to 62 in index order, giving 127 nodes in all. The child indices are read
    // from the array size before the two pushes, so node 0 gets 1 and 2, node 1 gets 3 and 4, and
    // node i gets 2i + 1 and 2i + 2.
    for (uint32_t node = 0; node + 1 < (1u << kDepth); ++node) {
        t.split_features[node] = static_cast<uint32_t>(gen() % kFeatures);
        t.split_bins[node] = static_cast<uint16_t>(gen() % 200);
        t.missing_goes_left[node] = gen() % 2 == 0;
        t.left_children[node] = static_cast<uint32_t>(t.values.size());
        t.right_children[node] = static_cast<uint32_t>(t.values.size() + 1);
        push_node(t, value(gen));
        push_node(t, value(gen));
    }
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        // 31 minus the leading zeros of i + 1 is the node's level, and each level halves the row
        // count. Node 5 has i + 1 = 6, hence level 2; with 1,000,000 rows it gets a count of
        // 250,000 and a hessian sum of 62,500.
        t.node_h_sum[i] = static_cast<double>(rows >> (31 - __builtin_clz(static_cast<unsigned>(i + 1)))) * 0.25;
        t.node_count[i] = static_cast<uint32_t>(rows >> (31 - __builtin_clz(static_cast<unsigned>(i + 1))));
    }
    return t;
}

OrnavexModel benchmark_model(uint64_t rows) {
    // The fixed seed feeds the matrix first and the trees after it, so a given row count produces
    // the same model on each run of one build.
    std::mt19937_64 gen(2024);
    OrnavexModel m = new_model(ModelSettings{});
    m.binned = binned_matrix(rows, gen);
    for (int i = 0; i < kTrees; ++i) m.trees.push_back(full_tree(gen, rows));
    m.n_features = kFeatures;
    m.n_classes = 1;
    for (int i = 0; i < kTrees; ++i) m.val_losses.push_back(1.0 / (i + 1));
    return m;
}

// Peak resident memory since the last reset, in MiB.
double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Linux reports this value in kB, so dividing by 1024 gives MiB. Without such a line the
        // result is 0.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}

// On Linux, writing 5 here lowers the recorded peak to the current resident size, so memory still
// held, such as the model, stays in later readings.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void row(const char* step, double mb, double s, double peak) {
    std::printf("%-34s %10.1f %9.3f %10.0f %12.0f\n", step, mb, s, mb / s, peak);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    std::string path = dir + "/bench_model_file.json";

    OrnavexModel model = benchmark_model(rows);
    double model_peak = peak_mib();
    std::printf("model: %llu rows x %llu features, %d trees of depth %d; resident %.0f MiB (peaks below include it)\n",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(kFeatures), kTrees, kDepth,
                model_peak);
    std::printf("%-34s %10s %9s %10s %12s\n", "step", "MB", "seconds", "MB/s", "peak MiB");

    reset_peak();
    std::size_t bytes = 0;
    // The text is a temporary, so freeing it is part of the measured time and it is gone before
    // the next step.
    double s = seconds([&] { bytes = model_file_text(model).text().size(); });
    double mb = static_cast<double>(bytes) / 1e6;
    row("write text (model -> buffer)", mb, s, peak_mib());

    {
        // The text is made before the reset and outside the timer, so only the file write is
        // timed, though the buffer still counts in the peak.
        JsonWriter text = model_file_text(model);
        reset_peak();
        s = seconds([&] { replace_file(path, text.text()); });
        row("write file (buffer -> file)", mb, s, peak_mib());
    }

    reset_peak();
    s = seconds([&] { save_model_file(model, path); });
    row("save_model_file (both)", mb, s, peak_mib());

    std::size_t trees = 0;
    {
        std::string text;
        reset_peak();
        s = seconds([&] { text = read_whole_file(path); });
        row("read file (file -> buffer)", mb, s, peak_mib());

        reset_peak();
        // Keeping the tree count gives the parsed model a visible use; it is printed at the end.
        s = seconds([&] { trees = read_model_snapshot(text).model.trees.size(); });
        row("read text (buffer -> model)", mb, s, peak_mib());
    }

    reset_peak();
    s = seconds([&] { trees = load_model_file(path).trees.size(); });
    row("load_model_file (both)", mb, s, peak_mib());

    s = seconds([&] {
        for (int i = 0; i < 100; ++i) (void)structural_fault(model);
    });
    // s covers 100 calls, so microseconds per call are s / 100 * 1e6, or s * 1e4: 0.002 s is 20
    // us.
    std::printf("structural_fault: %.1f us per call (%zu trees)\n", s * 1e4, trees);
    std::remove(path.c_str());
    return 0;
}
