#include "helpers/radix_sort.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "helpers/failure.h"

namespace ornavex {

namespace {

// Eleven-bit digits keep the counter tables in the second-level cache.
constexpr unsigned kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr unsigned kPasses = (64 + kDigitBits - 1) / kDigitBits;
// The first pass of the high digits: keys are ordered by bits 33 .. 63 first, and only runs
// that agree on all of them are then ordered by the low bits. Keys of real-valued data rarely
// agree that far, so most of the low passes are never run.
constexpr unsigned kFirstHighPass = kPasses / 2;
constexpr unsigned kHighShift = kFirstHighPass * kDigitBits;
// Below this a comparison sort beats the counting passes.
constexpr std::size_t kSmallInput = 256;

std::size_t digit_of(uint64_t key, unsigned pass) {
    return static_cast<std::size_t>(key >> (pass * kDigitBits)) & (kBuckets - 1);
}

// Least-significant-digit passes first_pass .. last_pass - 1, the result back in `keys`. A digit
// on which every key agrees is skipped, since its pass would only copy the keys.
void digit_passes(std::span<uint64_t> keys, std::span<uint64_t> scratch, unsigned first_pass, unsigned last_pass) {
    const std::size_t n = keys.size();
    const unsigned n_passes = last_pass - first_pass;
    std::vector<std::size_t> counts(n_passes * kBuckets, 0);
    for (uint64_t key : keys) {
        for (unsigned p = 0; p < n_passes; ++p) ++counts[p * kBuckets + digit_of(key, first_pass + p)];
    }
    uint64_t* from = keys.data();
    uint64_t* to = scratch.data();
    for (unsigned p = 0; p < n_passes; ++p) {
        const unsigned pass = first_pass + p;
        std::size_t* next = &counts[p * kBuckets];
        if (next[digit_of(from[0], pass)] == n) continue;
        std::size_t start = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) start += std::exchange(next[b], start);
        for (std::size_t i = 0; i < n; ++i) to[next[digit_of(from[i], pass)]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(from, from + n, keys.data());
}

// Runs this short are ordered by insertion, with no call or setup cost.
constexpr std::size_t kShortRun = 16;

void insertion_sort(std::span<uint64_t> run) {
    for (std::size_t i = 1; i < run.size(); ++i) {
        const uint64_t key = run[i];
        std::size_t j = i;
        for (; j > 0 && run[j - 1] > key; --j) run[j] = run[j - 1];
        run[j] = key;
    }
}

// Orders a run of keys that agree on their high bits by the low ones.
void sort_run_by_low_bits(std::span<uint64_t> run, std::span<uint64_t> scratch) {
    if (run.size() <= kShortRun) {
        insertion_sort(run);
    } else if (run.size() < kSmallInput) {
        std::sort(run.begin(), run.end());
    } else {
        digit_passes(run, scratch, 0, kFirstHighPass);
    }
}

}  // namespace

void radix_sort_u64(std::span<uint64_t> keys, std::span<uint64_t> scratch) {
    const std::size_t n = keys.size();
    if (n < kSmallInput) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    internal_check(scratch.size() >= n, "radix sort scratch is shorter than its input");
    digit_passes(keys, scratch, kFirstHighPass, kPasses);
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i < n && keys[i] >> kHighShift == keys[begin] >> kHighShift) continue;
        if (i - begin > 1) sort_run_by_low_bits(keys.subspan(begin, i - begin), scratch);
        begin = i;
    }
}

}  // namespace ornavex
