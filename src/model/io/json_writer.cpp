/*
 * Turns numbers, strings and lists into compact JSON text in one growable buffer. A writer asks
 * room for an upper bound of what it may produce, writes through the returned pointer without
 * further checks, then moves size_ to the last byte really used, so unused room goes to the next
 * write. Floating-point values take a longer path: special values are settled first, then the rest
 * are split into digits and exponent and laid out as scientific or plain decimal. Nothing here
 * checks that successive calls form a valid document; commas and braces between them are the
 * caller's part.
 */
#include "model/io/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "helpers/saturating.h"

namespace ornavex {

namespace {

// Shortest round-trip digits of a finite non-zero magnitude: d1 d2 ... dn and the decimal
// exponent E of d1.d2...dn x 10^E.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

template <class Float>
ShortestDigits shortest_digits(Float magnitude) {
    char text[48];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // value, e.g. 1234.5 becomes "1.2345e+03", kept as digits 12345 and exponent 3.
    auto res = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
    ShortestDigits d;
    const char* p = text;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over while a minus stays
    // part of the number.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);
    d.exponent = exponent;
    return d;
}

// Lays the digits out as the real and single texts want: scientific outside
// [10^min_fixed, 10^(max_fixed + 1)), plain decimal with at least one fraction digit inside.
char* lay_out_digits(char* out, const ShortestDigits& d, int min_fixed, int max_fixed) {
    const int n = d.count;
    const int e = d.exponent;
    if (e < min_fixed || e > max_fixed) {
        *out++ = d.digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, d.digits + 1, n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        *out++ = e < 0 ? '-' : '+';
        // The exponent is written without padding: 1e16 gives "1e+16" and 1e-7 gives "1e-7".
        return std::to_chars(out, out + 4, e < 0 ? -e : e).ptr;
    }
    // All digits lie before the point: 1200 has digits 12 and e = 3, so two zeros are added,
    // giving "1200.0".
    if (e >= n - 1) {
        std::memcpy(out, d.digits, n);
        out += n;
        std::memset(out, '0', e - n + 1);
        out += e - n + 1;
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    // The point falls inside the digits: 12345 with e = 3 gives "1234.5".
    if (e >= 0) {
        std::memcpy(out, d.digits, e + 1);
        out += e + 1;
        *out++ = '.';
        std::memcpy(out, d.digits + e + 1, n - e - 1);
        return out + (n - e - 1);
    }
    *out++ = '0';
    *out++ = '.';
    // For 0.00123, e is -3, so two zeros go between the point and the digits 123.
    std::memset(out, '0', -e - 1);
    out += -e - 1;
    std::memcpy(out, d.digits, n);
    return out + n;
}

template <class Float>
char* write_float_text(char* out, Float v, int min_fixed, int max_fixed) {
    // Tested before the sign, or a NaN with its sign bit set would come out as "-null".
    if (std::isnan(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (std::signbit(v)) *out++ = '-';
    if (std::isinf(v)) {
        std::memcpy(out, kInfinityLiteral.data(), kInfinityLiteral.size());
        return out + kInfinityLiteral.size();
    }
    // The sign is already out, so negative zero stays "-0.0".
    if (v == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    return lay_out_digits(out, shortest_digits(std::fabs(v)), min_fixed, max_fixed);
}

// Reals: fixed form for 10^-5 <= |x| < 10^16; singles: 10^-6 <= |x| < 10^13.
char* write_real_text(char* out, double v) { return write_float_text(out, v, -5, 15); }
char* write_single_text(char* out, float v) { return write_float_text(out, v, -6, 12); }

}  // namespace

void append_real_text(std::string& out, double v) {
    char text[kMaxRealText];
    out.append(text, write_real_text(text, v));
}

JsonWriter::JsonWriter(std::size_t expected_size)
    : data_(new char[expected_size]), capacity_(expected_size) {}

// At least doubles the capacity, so repeated small appends stay cheap; from zero capacity the
// wanted size decides. Pointers from an earlier room call are invalid afterwards.
void JsonWriter::grow(std::size_t n) {
    std::size_t wanted = sat_add_u64(size_, n);
    std::size_t capacity = std::max(wanted, sat_mul_u64(capacity_, 2));
    std::unique_ptr<char[]> bigger(new char[capacity]);
    std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

void JsonWriter::raw(std::string_view text) {
    // The text must not view this writer's own buffer, which room may free before the copy.
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
}

void JsonWriter::unsigned_integer(uint64_t v) {
    char* at = room(kMaxU64Text);
    size_ = std::to_chars(at, at + kMaxU64Text, v).ptr - data_.get();
}

void JsonWriter::signed_integer(int64_t v) {
    char* at = room(kMaxI64Text);
    size_ = std::to_chars(at, at + kMaxI64Text, v).ptr - data_.get();
}

void JsonWriter::real(double v) { size_ = write_real_text(room(kMaxRealText), v) - data_.get(); }

void JsonWriter::single(float v) { size_ = write_single_text(room(kMaxSingleText), v) - data_.get(); }

void JsonWriter::string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* out = room(2 + 6 * text.size());
    *out++ = '"';
    for (char ch : text) {
        // Unsigned, so that bytes of 0x80 and above pass through unchanged instead of comparing as
        // negative.
        auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            *out++ = ch;
            continue;
        }
        *out++ = '\\';
        switch (byte) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case 0x08: *out++ = 'b'; break;
            case 0x09: *out++ = 't'; break;
            case 0x0A: *out++ = 'n'; break;
            case 0x0C: *out++ = 'f'; break;
            case 0x0D: *out++ = 'r'; break;
            default:
                std::memcpy(out, "u00", 3);
                out[3] = kHex[byte >> 4];
                out[4] = kHex[byte & 0xF];
                out += 5;
        }
    }
    *out++ = '"';
    size_ = out - data_.get();
}

template <class T>
void JsonWriter::unsigned_list(const T* values, std::size_t count) {
    // For uint8_t this is 2 + 2 = 4, enough for "255,".
    constexpr std::size_t width = std::numeric_limits<T>::digits10 + 2;  // digits and a comma
    char* out = room(sat_add_u64(sat_mul_u64(count, width), 2));
    *out++ = '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) *out++ = ',';
        out = std::to_chars(out, out + width, values[i]).ptr;
    }
    *out++ = ']';
    size_ = out - data_.get();
}

// The template's body is visible only here, so a list of another element type needs its own line
// to link.
template void JsonWriter::unsigned_list(const uint8_t*, std::size_t);
template void JsonWriter::unsigned_list(const uint16_t*, std::size_t);
template void JsonWriter::unsigned_list(const uint32_t*, std::size_t);
template void JsonWriter::unsigned_list(const uint64_t*, std::size_t);

void JsonWriter::zero_list(std::size_t count) {
    char* out = room(sat_add_u64(sat_mul_u64(count, 2), 2));
    *out++ = '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) *out++ = ',';
        *out++ = '0';
    }
    *out++ = ']';
    size_ = out - data_.get();
}

void JsonWriter::real_list(const double* values, std::size_t count) {
    char* out = room(sat_add_u64(sat_mul_u64(count, kMaxRealText + 1), 2));
    *out++ = '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) *out++ = ',';
        out = write_real_text(out, values[i]);
    }
    *out++ = ']';
    size_ = out - data_.get();
}

}  // namespace ornavex
