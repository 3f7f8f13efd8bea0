// The model file's value texts and the buffer the whole document is built in. The layout is
// exact to the byte: no whitespace, reals and singles in their shortest round-trip digits laid
// out by fixed rules, NaN as null, infinities as the literal 1e999 (a valid JSON number beyond
// every real, read back as the infinity of its sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ornavex {

// Widest text of one value of each kind (a real such as "-2.2250738585072014e-308" or
// "-0.0000012345678901234567", a single such as "-0.0000012345678").
inline constexpr std::size_t kMaxRealText = 24;
inline constexpr std::size_t kMaxSingleText = 17;
inline constexpr std::size_t kMaxU64Text = 20;
inline constexpr std::size_t kMaxI64Text = 20;
// The magnitude text of an infinity; a minus sign precedes a negative one.
inline constexpr std::string_view kInfinityLiteral = "1e999";

// Appends the real text of `v` as the model file writes it.
void append_real_text(std::string& out, double v);

// One growable output buffer. Bulk writers ask for room once per run of values, so the inner
// loops write through a plain pointer.
class JsonWriter {
public:
    explicit JsonWriter(std::size_t expected_size);

    void raw(char c) { *room(1) = c; ++size_; }
    void raw(std::string_view text);
    void unsigned_integer(uint64_t v);
    void signed_integer(int64_t v);
    void real(double v);
    void single(float v);
    void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
    void string(std::string_view text);
    // "[v,v,...]" of unsigned integers narrower than 64 bits or exactly 64 bits.
    template <class T>
    void unsigned_list(const T* values, std::size_t count);
    void real_list(const double* values, std::size_t count);
    // "[0,0,...]" of `count` zeros, as unsigned_list writes them.
    void zero_list(std::size_t count);

    std::string_view text() const { return {data_.get(), size_}; }

private:
    // Makes room for `n` more bytes and returns where they go.
    char* room(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return data_.get() + size_;
    }
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ornavex
