// The value texts of the model file: the layout of reals and singles around their shortest
// digits, integer and string texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/io/json_writer.h"

namespace ornavex {
namespace {

// Runs the given calls on a fresh writer and returns the text as an owned string, because the
// writer is gone once this returns.
template <class F>
std::string written(F&& write) {
    JsonWriter w(0);  // starts empty, so growth is exercised too
    write(w);
    return std::string(w.text());
}

struct RealCase {
    double value;
    const char* text;
};

TEST(JsonText, RealsUseShortestDigitsLaidOutByMagnitude) {
    // The layout turns on magnitude: 1e15 and 0.00001 are still written out in full, while 1e16
    // and 0.000001 take an exponent. The literal 9007199254740993 is 2^53 + 1, which no double can
    // hold, so it is already 9007199254740992 when the writer gets it.
    const RealCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1234.0, "1234.0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.00012, "0.00012"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {-1.2345678901234567e-5, "-0.000012345678901234568"},
        {9007199254740993.0, "9007199254740992.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "1e999"},
        {-std::numeric_limits<double>::infinity(), "-1e999"},
    };
    for (const RealCase& c : cases) {
        std::string text = written([&](JsonWriter& w) { w.real(c.value); });
        EXPECT_EQ(text, c.text) << c.value;
        EXPECT_LE(text.size(), kMaxRealText);
        std::string appended;
        // Appending to a plain string must give the same characters as the writer, so the two ways
        // of writing a real cannot drift apart.
        append_real_text(appended, c.value);
        EXPECT_EQ(appended, text);
    }
}

struct SingleCase {
    float value;
    const char* text;
};

TEST(JsonText, SinglesUseTheirOwnShortestDigits) {
    // Singles change layout at other magnitudes than reals: 1e13f takes an exponent while 1e12f
    // does not, and 0.000001f is still written out. Widened to a double first, 0.1f would come out
    // as 0.10000000149011612.
    const SingleCase cases[] = {
        {0.1f, "0.1"},
        {1e13f, "1e+13"},
        {1e12f, "1000000000000.0"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {-0.0f, "-0.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {-1.2345678e-6f, "-0.0000012345678"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "-1e999"},
    };
    for (const SingleCase& c : cases) {
        std::string text = written([&](JsonWriter& w) { w.single(c.value); });
        EXPECT_EQ(text, c.text) << c.value;
        EXPECT_LE(text.size(), kMaxSingleText);
    }
}

TEST(JsonText, IntegersAndLists) {
    EXPECT_EQ(written([](JsonWriter& w) { w.unsigned_integer(18446744073709551615u); }), "18446744073709551615");
    EXPECT_EQ(written([](JsonWriter& w) { w.signed_integer(std::numeric_limits<int64_t>::min()); }),
              "-9223372036854775808");
    std::vector<uint16_t> bins{0, 65535, 7};
    EXPECT_EQ(written([&](JsonWriter& w) { w.unsigned_list(bins.data(), bins.size()); }), "[0,65535,7]");
    // Eight-bit elements must come out as numbers, not as characters.
    std::vector<uint8_t> bytes{255, 0};
    EXPECT_EQ(written([&](JsonWriter& w) { w.unsigned_list(bytes.data(), bytes.size()); }), "[255,0]");
    // A null pointer is accepted with a count of zero. The element type is spelled out because
    // nullptr cannot supply it.
    EXPECT_EQ(written([](JsonWriter& w) { w.unsigned_list<uint32_t>(nullptr, 0); }), "[]");
    std::vector<double> reals{-0.0, 1e16, std::nan(""), std::numeric_limits<double>::infinity()};
    EXPECT_EQ(written([&](JsonWriter& w) { w.real_list(reals.data(), reals.size()); }), "[-0.0,1e+16,null,1e999]");
}

TEST(JsonText, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
    // The slash, 0x7f and the two UTF-8 bytes must pass through unchanged; control bytes without a
    // short escape take the four-digit form.
    std::string text = "a\"b\\c\t\n\r\b\f\x01\x1f/\x7f\xc3\xa9";
    EXPECT_EQ(written([&](JsonWriter& w) { w.string(text); }),
              "\"a\\\"b\\\\c\\t\\n\\r\\b\\f\\u0001\\u001f/\x7f\xc3\xa9\"");
    // The string is built by count, since a literal holding only a NUL would convert to an empty
    // string.
    EXPECT_EQ(written([](JsonWriter& w) { w.string(std::string(1, '\0')); }), "\"\\u0000\"");
}

}  // namespace
}  // namespace ornavex
