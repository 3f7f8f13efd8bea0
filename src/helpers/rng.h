// Seedable pseudo-random generator: the ChaCha block function run with 12 rounds as a
// counter-mode stream, keyed from a 64-bit seed. Every randomised step of training draws
// from its own Rng, so the exact stream (and the way ranges and shuffles consume it) is
// what makes a trained model reproducible and must never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ornavex {

using ChachaState = std::array<std::uint32_t, 16>;
using ChachaKey = std::array<std::uint32_t, 8>;

// One ChaCha block: `rounds` (even, at least 2) rounds over `input`, then the input added
// word by word.
ChachaState chacha_block(const ChachaState& input, unsigned rounds);

// The 256-bit key a 64-bit seed expands to (eight PCG32 outputs, in order).
ChachaKey chacha_key_from_seed(std::uint64_t seed);

// The SplitMix64 output mix (no increment): the hashed randomness of steps that need a
// thread-safe draw per (seed, index) instead of a stream.
constexpr std::uint64_t mix_bits(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct Rng {
    // Block counter 0, stream 0, key expanded from `seed`.
    explicit Rng(std::uint64_t seed);
    static Rng from_seed(std::uint64_t seed) { return Rng(seed); }

    std::uint32_t next_u32();
    // Two successive 32-bit outputs, the first in the low half.
    std::uint64_t next_u64();
    // Uniform in [0, 1): the top 53 bits of one 64-bit output times 2^-53.
    double next_f64();

    // Uniform in [lo, hi); lo >= hi is an internal failure. Each draw consumes at least one
    // output of the matching width (u32 or u64), more only when a draw is rejected.
    std::uint32_t gen_range_u32(std::uint32_t lo, std::uint32_t hi);
    std::uint64_t gen_range_u64(std::uint64_t lo, std::uint64_t hi);
    // Index ranges: the u32 method when hi - lo fits in 32 bits, else the u64 method. The
    // choice depends only on the width, so a given range always consumes the stream alike.
    std::size_t gen_range_size(std::size_t lo, std::size_t hi);

    // Forward Fisher-Yates: for i = 0, 1, ..., swap entry i with one drawn from [0, i].
    // Draws once per entry, the first entry included.
    template <class T>
    void shuffle(std::span<T> items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            swap_entries(items, i, gen_range_size(0, i + 1));
        }
    }
    template <class T>
    void shuffle(std::vector<T>& items) {
        shuffle(std::span<T>(items));
    }

    // For j = 0 .. k - 1, swap entry j with one drawn from [j, n): the first k entries are
    // then a uniform sample without replacement. k beyond the length is taken as the length.
    template <class T>
    void partial_shuffle(std::span<T> items, std::size_t k) {
        const std::size_t n = items.size();
        const std::size_t steps = k < n ? k : n;
        for (std::size_t j = 0; j < steps; ++j) {
            swap_entries(items, j, gen_range_size(j, n));
        }
    }
    template <class T>
    void partial_shuffle(std::vector<T>& items, std::size_t k) {
        partial_shuffle(std::span<T>(items), k);
    }

private:
    static constexpr std::size_t blocks_per_refill = 4;

    void refill();

    // Skips the self-swap, which would self-move-assign the entry.
    template <class T>
    static void swap_entries(std::span<T> items, std::size_t a, std::size_t b) {
        if (a != b) std::swap(items[a], items[b]);
    }

    ChachaKey key_;
    std::uint64_t block_counter_ = 0;
    std::array<std::uint32_t, 16 * blocks_per_refill> buffer_{};
    std::size_t next_word_ = 16 * blocks_per_refill;
};

}  // namespace ornavex
