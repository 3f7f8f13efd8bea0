// The pull reader on its own: number conversion, strings and escapes, list separators, the
// skipping of unknown values, the nesting budget, and the positions its messages give.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/io/json_reader.h"
#include "model/io/json_writer.h"

namespace ornavex {
namespace {

using ReadFn = std::function<void(JsonReader&)>;

// The reader's message for `text`, or "" when reading succeeds.
std::string error_of(const std::string& text, const ReadFn& read) {
    // Only JsonError becomes text; another exception type leaves the helper and fails the test.
    // Text left over after the read is not noticed here.
    JsonReader r(text);
    try {
        read(r);
    } catch (const JsonError& e) {
        return e.text;
    }
    return "";
}

double f64_of(const std::string& text) {
    JsonReader r(text);
    return r.read_f64();
}

float f32_of(const std::string& text) {
    JsonReader r(text);
    return r.read_f32();
}

// These readers are named objects because the error table stores pointers to them, so they must
// outlive it.
const ReadFn read_f64 = [](JsonReader& r) { r.read_f64(); };
const ReadFn read_usize = [](JsonReader& r) { r.read_unsigned<uint64_t>("usize"); };
const ReadFn read_u8 = [](JsonReader& r) { r.read_unsigned<uint8_t>("u8"); };
const ReadFn read_i8 = [](JsonReader& r) { r.read_i8(); };
const ReadFn read_text = [](JsonReader& r) {
    // at_end also steps over blanks to the next token, which is why the string and key tests here
    // call it before they read.
    r.at_end();
    r.read_string();
};
const ReadFn read_u16_list = [](JsonReader& r) {
    std::vector<uint16_t> list;
    r.read_unsigned_list(list, "u16");
};

TEST(JsonReaderNumbers, RealsAreCorrectlyRounded) {
    EXPECT_EQ(f64_of("1"), 1.0);
    EXPECT_EQ(f64_of("1E2"), 100.0);
    EXPECT_EQ(f64_of("-2"), -2.0);
    EXPECT_EQ(f64_of("0.1"), 0.1);
    // This is 2^64, one more than an unsigned 64-bit integer can hold, and the next text is one
    // below the signed minimum. Both must go on as reals instead of wrapping or failing. Further
    // down, 2^53 + 1 lies halfway between two doubles and goes to the even one, 2^53.
    EXPECT_EQ(f64_of("18446744073709551616"), 18446744073709551616.0);
    EXPECT_EQ(f64_of("-9223372036854775809"), -9223372036854775808.0);
    // Halfway cases and long significands that a two-step conversion gets wrong.
    EXPECT_EQ(f64_of("9007199254740993"), 9007199254740992.0);
    EXPECT_EQ(f64_of("0.30000000000000004"), 0.1 + 0.2);
    // The subnormal range begins just above this value, and the last digits decide the result. The
    // next two texts are the largest finite double and the smallest positive one.
    EXPECT_EQ(f64_of("2.2250738585072011e-308"), 2.2250738585072011e-308);
    EXPECT_EQ(f64_of("1.7976931348623157e308"), std::numeric_limits<double>::max());
    EXPECT_EQ(f64_of("4.9406564584124654e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(f64_of("123456789012345678901234567890e-10"), 12345678901234567890.1234567890);
}

TEST(JsonReaderNumbers, UnderflowGivesSignedZeroAndNullGivesNaN) {
    // Exponents this long do not fit a 32-bit integer. They must still mean underflow, and a zero
    // significand stays zero however large its exponent is.
    for (const char* text : {"1e-400", "0e99999999999", "1e-99999999999", "0.0"}) {
        double v = f64_of(text);
        EXPECT_EQ(v, 0.0) << text;
        // 0.0 and -0.0 compare equal, so the sign has to be checked separately. In the second loop
        // even the integer form "-0" keeps its minus.
        EXPECT_FALSE(std::signbit(v)) << text;
    }
    for (const char* text : {"-1e-400", "-0", "-0.0", "-1e-99999999999"}) {
        double v = f64_of(text);
        EXPECT_EQ(v, 0.0) << text;
        EXPECT_TRUE(std::signbit(v)) << text;
    }
    EXPECT_TRUE(std::isnan(f64_of("null")));
    EXPECT_TRUE(std::isnan(f32_of(" null")));
}

TEST(JsonReaderNumbers, SinglesRoundOnceAndSaturateToInfinity) {
    EXPECT_EQ(f32_of("0.1"), 0.1f);
    EXPECT_EQ(f32_of("1e-50"), 0.0f);
    EXPECT_TRUE(std::signbit(f32_of("-1e-50")));
    // 1e39 is above the largest single but well within a double, so it becomes an infinity with
    // its sign instead of an error.
    EXPECT_EQ(f32_of("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(f32_of("-1e39"), -std::numeric_limits<float>::infinity());
    // 16777217 is 2^24 + 1, halfway between the singles 16777216 and 16777218, and the tie goes to
    // the even one.
    EXPECT_EQ(f32_of("16777217"), 16777216.0f);
    // Nearest single to the decimal, not to its nearest double (which rounds up to a tie).
    EXPECT_EQ(f32_of("1.00000005960464477550"), 1.0000001f);
    // Saturation ends where the double range ends: a number too large for a double is an error
    // even when a single is asked for.
    EXPECT_EQ(error_of("1e400", [](JsonReader& r) { r.read_f32(); }), "number out of range at line 1 column 5");
}

TEST(JsonReaderNumbers, TheInfinityLiteralReadsAsAnInfinityAndNoOtherHugeLiteralDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(f64_of("1e999"), inf);
    EXPECT_EQ(f64_of("-1e999"), -inf);
    EXPECT_EQ(f32_of("1e999"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(f32_of("-1e999"), -std::numeric_limits<float>::infinity());
    // The infinity is recognised by its exact spelling, with or without a minus, not by its size.
    // The same exponent written with E, a plus sign or a fraction is merely out of range.
    for (const char* text : {"1e998", "1E999", "1.0e999", "10e999", "1e+999"}) {
        // The reported column equals the text's length, so the position is that of the number's
        // last character.
        EXPECT_EQ(error_of(text, [](JsonReader& r) { r.read_f64(); }),
                  std::string("number out of range at line 1 column ") + std::to_string(std::strlen(text)));
    }
}

TEST(JsonReaderNumbers, WrittenRealsAndSinglesReadBackToTheSameBits) {
    std::mt19937_64 gen(12345);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns spread the values over all exponents, subnormals included, where
        // random decimals would stay in a narrow range. The fixed seed makes a failure repeatable.
        double v = std::bit_cast<double>(gen());
        if (!std::isfinite(v)) continue;
        JsonWriter w(0);
        w.real(v);
        // Comparing bits also tells -0.0 from 0.0, which == would treat as equal. The single below
        // is written and read as a single, so it must return without a detour that rounds twice.
        ASSERT_EQ(std::bit_cast<uint64_t>(f64_of(std::string(w.text()))), std::bit_cast<uint64_t>(v)) << w.text();
        float s = std::bit_cast<float>(static_cast<uint32_t>(gen()));
        if (!std::isfinite(s)) continue;
        JsonWriter ws(0);
        ws.single(s);
        ASSERT_EQ(std::bit_cast<uint32_t>(f32_of(std::string(ws.text()))), std::bit_cast<uint32_t>(s)) << ws.text();
    }
}

// The message is compared whole, so a changed wording, line or column fails a case. The text is a
// C string and so cannot hold a zero byte.
struct ErrorCase {
    const char* text;
    const ReadFn* read;
    const char* message;
};

TEST(JsonReaderErrors, MessagesAndPositions) {
    // Columns count from 1 and usually include the character that broke the rule: "01" fails at
    // column 2. At the end of the text the column is that of the last character, or 0 for empty
    // text. A bracket of the wrong kind is reported before it is consumed, so "{}" gives 0 and "
    // [1]" gives 1. Form counts as well as value: 6.0, 1e3 and -0 are floating point and are
    // refused for whole numbers. Invalid UTF-8 is reported at the closing quote, not at the bad
    // byte.
    const ErrorCase cases[] = {
        {"", &read_f64, "EOF while parsing a value at line 1 column 0"},
        {"+1", &read_f64, "expected value at line 1 column 1"},
        {".5", &read_f64, "expected value at line 1 column 1"},
        {"1.", &read_f64, "EOF while parsing a value at line 1 column 2"},
        {"1.}", &read_f64, "invalid number at line 1 column 3"},
        {"01", &read_f64, "invalid number at line 1 column 2"},
        {"-", &read_f64, "EOF while parsing a value at line 1 column 1"},
        {"-x", &read_f64, "invalid number at line 1 column 2"},
        {"1e", &read_f64, "EOF while parsing a value at line 1 column 2"},
        {"1e+x", &read_f64, "invalid number at line 1 column 4"},
        {"1e400", &read_f64, "number out of range at line 1 column 5"},
        {"-1e99999999999", &read_f64, "number out of range at line 1 column 14"},
        {"  nul", &read_f64, "EOF while parsing a value at line 1 column 5"},
        {"nan", &read_f64, "unknown word (expected true, false or null) at line 1 column 2"},
        {"\"1\"", &read_f64, "found string \"1\" where a number belongs at line 1 column 3"},
        {"-1", &read_usize, "found integer `-1` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 2"},
        {"6.0", &read_usize, "found floating point `6.0` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 3"},
        {"-0", &read_usize, "found floating point `-0.0` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 2"},
        {"1e3", &read_usize, "found floating point `1000.0` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 3"},
        {"18446744073709551616", &read_usize,
         "found floating point `1.8446744073709552e+19` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 20"},
        {"300", &read_u8, "found integer `300` where a whole number from 0 to 255 belongs at line 1 column 3"},
        {"true", &read_u8, "found boolean `true` where a whole number from 0 to 255 belongs at line 1 column 4"},
        {"null", &read_u8, "found null where a whole number from 0 to 255 belongs at line 1 column 4"},
        {" [1]", &read_u8, "found sequence where a whole number from 0 to 255 belongs at line 1 column 1"},
        {"{}", &read_u8, "found map where a whole number from 0 to 255 belongs at line 1 column 0"},
        {"\"a\\tb\"", &read_u8, "found string \"a\\tb\" where a whole number from 0 to 255 belongs at line 1 column 6"},
        {"-129", &read_i8, "found integer `-129` where a whole number from -128 to 127 belongs at line 1 column 4"},
        {"128", &read_i8, "found integer `128` where a whole number from -128 to 127 belongs at line 1 column 3"},
        {"\n\n  x", &read_usize, "expected value at line 3 column 3"},
        {"\"abc", &read_text, "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", &read_text, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\\x\"", &read_text, "invalid escape at line 1 column 4"},
        {"\"\\u12", &read_text, "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12G4\"", &read_text, "invalid escape at line 1 column 6"},
        {"\"\\udc00\"", &read_text, "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800a\"", &read_text, "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", &read_text, "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xc3\x28\"", &read_text, "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", &read_text, "invalid unicode code point at line 1 column 5"},
        {"[1,2,]", &read_u16_list, "trailing comma at line 1 column 6"},
        {"[1 2]", &read_u16_list, "expected `,` or `]` at line 1 column 4"},
        {"[1,", &read_u16_list, "EOF while parsing a value at line 1 column 3"},
        {"[1", &read_u16_list, "EOF while parsing a list at line 1 column 2"},
        {"[,1]", &read_u16_list, "expected value at line 1 column 2"},
        {"[1,02]", &read_u16_list, "invalid number at line 1 column 5"},
        {"[1,65536]", &read_u16_list, "found integer `65536` where a whole number from 0 to 65535 belongs at line 1 column 8"},
        {"[1,2.5]", &read_u16_list, "found floating point `2.5` where a whole number from 0 to 65535 belongs at line 1 column 6"},
        {"[1,2e0]", &read_u16_list, "found floating point `2.0` where a whole number from 0 to 65535 belongs at line 1 column 6"},
        {"null", &read_u16_list, "found null where a sequence belongs at line 1 column 4"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.text, *c.read), c.message) << c.text;
}

TEST(JsonReaderValues, StringsResolveEscapesAndSurrogatePairs) {
    JsonReader r("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00z\" \"plain\"");
    r.at_end();
    EXPECT_EQ(r.read_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
    r.at_end();
    // A second string from the same reader shows that the first read stopped just after its
    // closing quote.
    EXPECT_EQ(r.read_string(), "plain");
}

TEST(JsonReaderValues, IntegerListsReadAlikeWithAndWithoutTheFastPath) {
    std::vector<uint64_t> expected;
    // The two texts hold the same numbers but differ in their separators: bare commas in one,
    // blanks and line breaks around the commas in the other. A shortcut for tightly packed digits
    // may serve the first, yet both must give the same list.
    std::string compact = "[";
    std::string spaced = "[ ";
    for (uint64_t i = 0; i < 5000; ++i) {
        // The multiplication is done in 64 bits and scatters the values over 0 to 69999, so
        // numbers of one to five digits follow each other irregularly.
        uint64_t v = i * 2654435761u % 70000;
        expected.push_back(v);
        if (i != 0) {
            compact += ",";
            spaced += " ,\n";
        }
        compact += std::to_string(v);
        spaced += std::to_string(v);
    }
    compact += "]";
    spaced += " ]";
    expected.push_back(18446744073709551615u);
    // The largest 64-bit value goes in just before the closing bracket. With its 20 digits it
    // would reveal a digit loop that overflows or stops too early.
    compact.insert(compact.size() - 1, ",18446744073709551615");
    spaced.insert(spaced.size() - 1, ",18446744073709551615");
    for (const std::string& text : {compact, spaced}) {
        JsonReader r(text);
        std::vector<uint64_t> list;
        r.read_unsigned_list(list, "u64");
        EXPECT_EQ(list, expected);
        // The closing bracket must have been consumed as well, with nothing left behind it.
        EXPECT_TRUE(r.at_end());
    }
}

TEST(JsonReaderValues, SkippingIsIterativeAndChecksTheSkippedText) {
    const int depth = 1'000'000;
    // A million open levels would exhaust the call stack if skipping recursed. They are also far
    // beyond the budget of 127 levels, which therefore does not apply to skipped values.
    std::string deep = std::string(depth, '[') + std::string(depth, ']') + " 7";
    JsonReader r(deep);
    r.skip_value();
    // Reading the 7 proves that the skip ended at the matching last bracket and not earlier or
    // later.
    EXPECT_EQ(r.read_unsigned<uint8_t>("u8"), 7);

    JsonReader objects("{\"a\":[1,{\"b\":null,\"c\":\"x\"}],\"d\":{}} true");
    objects.skip_value();
    EXPECT_TRUE(objects.read_bool());

    const ReadFn skip = [](JsonReader& reader) { reader.skip_value(); };
    // Skipping gives its own message for a comma before the bracket: "expected value" at the
    // bracket, where the typed list reader says "trailing comma".
    EXPECT_EQ(error_of("[1,]", skip), "expected value at line 1 column 4");
    EXPECT_EQ(error_of("{\"a\":1,}", skip), "key must be a string at line 1 column 8");
    EXPECT_EQ(error_of("{\"a\" 1}", skip), "expected `:` at line 1 column 6");
    EXPECT_EQ(error_of("[1 2]", skip), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(error_of("{\"a\":1 2}", skip), "expected `,` or `}` at line 1 column 8");
    // The closing brackets are missing, so the error comes only after all the open ones have been
    // read, at the last column.
    EXPECT_EQ(error_of(std::string(depth, '['), skip), "EOF while parsing a list at line 1 column 1000000");
    // Words inside skipped values are checked letter by letter. The column is that of the brace
    // standing where the "e" of "true" belongs.
    EXPECT_EQ(error_of("{\"a\":tru}", skip), "unknown word (expected true, false or null) at line 1 column 9");
}

// The text has 200 brackets, so the failure at level 128 cannot come from running out of input.
// The first 127 calls must pass without an exception.
TEST(JsonReaderValues, NestingBudgetAllows127OpenLevels) {
    std::string text(200, '[');
    JsonReader r(text);
    for (int level = 1; level <= 127; ++level) r.open('[', "a sequence");
    EXPECT_EQ(error_of(text,
                       [](JsonReader& reader) {
                           // The bracket that breaks the budget is counted in the position: it is
                           // the 128th character, hence column 128.
                           for (int level = 1; level <= 128; ++level) reader.open('[', "a sequence");
                       }),
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderValues, MapKeysAreQuotedIntegers) {
    JsonReader r("\"-7\":1 \"9223372036854775807\":2 \"-9223372036854775808\":3");
    // Both ends of the signed 64-bit range must be readable as keys. The minimum is the harder
    // one, since its digits without the minus exceed the maximum.
    for (int64_t expected : {int64_t{-7}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        r.at_end();
        EXPECT_EQ(r.read_map_key(), expected);
        r.expect_colon();
        // The value has to be consumed before the next key can be read, even though its number
        // does not matter here.
        r.read_f64();
    }
    const ReadFn key = [](JsonReader& reader) {
        reader.at_end();
        reader.read_map_key();
    };
    // Inside the quotes the number rules still hold, so a leading zero is refused and blanks are
    // allowed neither before nor after the digits. The opening quote counts as column 1, which
    // puts the 7 of "07" at column 3.
    EXPECT_EQ(error_of("\"07\"", key), "invalid number at line 1 column 3");
    EXPECT_EQ(error_of("\" 7\"", key), "invalid value: expected key to be a number in quotes at line 1 column 2");
    EXPECT_EQ(error_of("\"7 \"", key), "expected `\"` at line 1 column 3");
    EXPECT_EQ(error_of("\"1.5\"", key), "found floating point `1.5` where a whole number from -9223372036854775808 to 9223372036854775807 belongs at line 1 column 4");
    // This key is 2^63, one above the signed maximum. It is still reported as an integer, because
    // it fits an unsigned 64-bit value, and the column is the quote plus 19 digits, 20.
    EXPECT_EQ(error_of("\"9223372036854775808\"", key),
              "found integer `9223372036854775808` where a whole number from -9223372036854775808 to 9223372036854775807 belongs at line 1 column 20");
}

}  // namespace
}  // namespace ornavex
