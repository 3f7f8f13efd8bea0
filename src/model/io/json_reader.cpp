/*
 * Walks one JSON text from front to back with a single cursor, handing out typed values and
 * throwing JsonError with a line and column at the first mismatch. The caller drives it: opening a
 * bracket spends a nesting level, next_element or next_member then reports whether something
 * follows, a read call consumes it, and close gives the level back. Numbers take two steps, since
 * scan_number checks the grammar and records facts about the literal before each typed read
 * decides whether it fits. Structural calls skip blanks first, whereas the string, key and escape
 * routines expect the cursor to be already in place.
 */
#include "model/io/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "helpers/format.h"
#include "helpers/utf8.h"
#include "model/io/json_writer.h"

namespace ornavex {

namespace {

// The kinds of value the reader is asked for, in the words a message shows.
std::string_view plain_kind(std::string_view kind) {
    // Kinds outside this table, such as "a sequence", are shown as passed, apart from those
    // starting with "struct ", which all read as "an object". The ranges here are only message
    // text; the limits themselves are enforced by the read functions, so the two must be kept in
    // step.
    static constexpr std::string_view kinds[][2] = {
        {"u8", "a whole number from 0 to 255"},
        {"u16", "a whole number from 0 to 65535"},
        {"u32", "a whole number from 0 to 4294967295"},
        {"u64", "a whole number from 0 to 18446744073709551615"},
        {"usize", "a whole number from 0 to 18446744073709551615"},
        {"i8", "a whole number from -128 to 127"},
        {"i64", "a whole number from -9223372036854775808 to 9223372036854775807"},
        {"f32", "a number"},
        {"f64", "a number"},
    };
    for (const auto& [name, text] : kinds) {
        if (kind == name) return text;
    }
    return kind.starts_with("struct ") ? "an object" : kind;
}

// "found {what} where {kind} belongs": a value of the wrong type, or a number out of range.
std::string misplaced(std::string_view found, std::string_view kind) {
    // For example, 300 read as a u8 gives "found integer `300` where a whole number from 0 to 255
    // belongs".
    return format_text("found {} where {} belongs", found, plain_kind(kind));
}

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfEscape = "unexpected end of hex escape";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly the four blanks JSON allows. std::isspace would also accept vertical tab and form feed,
// and depends on the locale.
bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Returns -1 for a byte that is not a hex digit, which read_hex4 turns into an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. Surrogates are not
// filtered here; scan_string_escape has already combined or rejected them.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// A found string as messages quote it: escapes for quotes, backslashes and control bytes.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                auto byte = static_cast<unsigned char>(ch);
                if (byte < 0x20 || byte == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (byte >= 0x10) out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
            }
        }
    }
    return out + "\"";
}

}  // namespace

// One number literal, checked against the JSON grammar and classified the way the kinds want
// it: a plain non-negative integer, a negative integer that fits 64 bits, or anything else.
struct JsonReader::Number {
    enum class Kind { Unsigned, Negative, Real };

    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool integral = true;
    // Set once the integer digits exceed 64 bits. From then on magnitude holds only a prefix of
    // the digits and must not be used; kind() reports Real, so the value is taken from the text
    // between begin and end instead.
    bool magnitude_overflowed = false;
    uint64_t magnitude = 0;
    bool has_nonzero_digit = false;
    bool exponent_negative = false;
    bool exponent_overflowed = false;  // an exponent beyond 32 bits
    // For example 2 for 123.4, -3 for 0.00123 and 7 for 123.4e5. It tells a literal that is too
    // large from one that is too small when the conversion reports only that it is out of range.
    // It means nothing when exponent_overflowed is set.
    int64_t order = 0;                 // decimal exponent of the leading non-zero digit

    Kind kind() const {
        if (!integral || magnitude_overflowed) return Kind::Real;
        if (!negative) return Kind::Unsigned;
        // -0 is a real (negative zero); below -2^63 a real too.
        constexpr uint64_t most_negative = uint64_t{1} << 63;
        return magnitude >= 1 && magnitude <= most_negative ? Kind::Negative : Kind::Real;
    }
    // Only for Kind::Negative. A magnitude of 2^63 is handled apart because its positive
    // counterpart does not exist in int64_t, so negating after the cast would overflow.
    int64_t negative_value() const {
        return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(magnitude);
    }
};

// Keeps pointers into the text and copies nothing, so the text must outlive the reader as well as
// any unescaped string it has returned.
JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

bool JsonReader::at_end() {
    while (cur_ < end_ && is_whitespace(*cur_)) ++cur_;
    return cur_ == end_;
}

// Finds the position by rescanning from the start, a cost paid only on failure. Since end_of_error
// is one past the last byte counted, the column is that byte's 1-based place in its line, counted
// in bytes rather than characters. If that byte is a newline, the result is column 0 of the
// following line.
void JsonReader::fail_at(const char* end_of_error, std::string_view message) const {
    const char* line_start = begin_;
    std::size_t line = 1;
    for (const char* p = begin_; p < end_of_error; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    throw JsonError(format_text("{} at line {} column {}", message, line,
                                static_cast<std::size_t>(end_of_error - line_start)));
}

void JsonReader::fail_at_next(std::string_view message) const {
    fail_at(cur_ < end_ ? cur_ + 1 : end_, message);
}

void JsonReader::fail_after_read(std::string_view message) const { fail_at(cur_, message); }

// Reads the offending value in full, so the position falls after it and a syntax error inside it
// is reported in place of the type mismatch. A number beyond the range of a real likewise fails as
// out of range while being described. For a list or object the cursor stays at the bracket, so the
// position is that of the byte before it.
void JsonReader::fail_invalid_type(std::string_view expected) {
    if (at_end()) fail_at_next(kEofValue);
    std::string found;
    switch (*cur_) {
        case 'n':
            ++cur_;
            expect_literal_rest("ull");
            found = "null";
            break;
        case 't':
            ++cur_;
            expect_literal_rest("rue");
            found = "boolean `true`";
            break;
        case 'f':
            ++cur_;
            expect_literal_rest("alse");
            found = "boolean `false`";
            break;
        case '"': found = "string " + quoted_for_message(read_string()); break;
        // A list or object is named without reading it.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (*cur_ != '-' && !is_digit(*cur_)) fail_at_next("expected value");
            found = describe_number(scan_number());
    }
    fail_after_read(misplaced(found, expected));
}

void JsonReader::expect_literal_rest(std::string_view rest) {
    for (char expected : rest) {
        if (cur_ == end_) fail_after_read(kEofValue);
        // The byte is consumed before it is compared, so the reported column is that of the first
        // wrong letter. What follows a complete word is not looked at here; the next structural
        // read has to accept or refuse it.
        if (*cur_++ != expected) fail_after_read("unknown word (expected true, false or null)");
    }
}

void JsonReader::open(char bracket, std::string_view expected) {
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ != bracket) fail_invalid_type(expected);
    // Checked before the bracket is consumed, so the position is the bracket's own. Starting from
    // 128, 127 brackets may be open at once and the 128th fails. Every successful open needs its
    // close, or the budget shrinks for the rest of the text.
    if (--levels_left_ == 0) fail_at_next("recursion limit exceeded");
    ++cur_;
}

char JsonReader::open_either(std::string_view expected) {
    if (at_end()) fail_at_next(kEofValue);
    char bracket = *cur_;
    if (bracket != '{' && bracket != '[') fail_invalid_type(expected);
    if (--levels_left_ == 0) fail_at_next("recursion limit exceeded");
    ++cur_;
    return bracket;
}

void JsonReader::close() {
    ++cur_;
    ++levels_left_;
}

// The caller keeps one flag per list, true at the start, and passes it to each call. On false the
// closing bracket is still unread, and close() must consume it. On true any separating comma is
// gone and the cursor is at the first byte of the element, which is not yet checked to be a value.
bool JsonReader::next_element(bool& first) {
    if (at_end()) fail_at_next(kEofList);
    if (*cur_ == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*cur_ != ',') fail_at_next("expected `,` or `]`");
    ++cur_;
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ == ']') fail_at_next("trailing comma");
    return true;
}

// Called once the expected number of elements has been read, so a comma here means either a
// trailing comma or surplus elements. Having stepped over it, the failure points at the next
// non-blank byte.
void JsonReader::close_fixed_array() {
    if (at_end()) fail_at_next(kEofList);
    if (*cur_ == ']') {
        close();
        return;
    }
    if (*cur_ == ',') {
        ++cur_;
        if (!at_end() && *cur_ == ']') fail_at_next("trailing comma");
    }
    fail_at_next("trailing characters");
}

bool JsonReader::next_member(bool& first) {
    if (at_end()) fail_at_next(kEofObject);
    if (*cur_ == '}') return false;
    if (!first) {
        if (*cur_ != ',') fail_at_next("expected `,` or `}`");
        ++cur_;
        if (at_end()) fail_at_next(kEofValue);
        if (*cur_ == '}') fail_at_next("trailing comma");
    }
    // Cleared before the name is checked. After a true return the caller reads the name with
    // read_string or read_map_key, then calls expect_colon, then reads the value.
    first = false;
    if (*cur_ != '"') fail_at_next("key must be a string");
    return true;
}

void JsonReader::expect_colon() {
    if (at_end()) fail_at_next(kEofObject);
    if (*cur_ != ':') fail_at_next("expected `:`");
    ++cur_;
}

std::string_view JsonReader::read_string() {
    ++cur_;
    const char* start = cur_;
    while (cur_ < end_ && *cur_ != '"' && *cur_ != '\\' && static_cast<unsigned char>(*cur_) >= 0x20) ++cur_;
    // The usual case has no escapes, and the result is a view straight into the text with no copy.
    // Anything else that stopped the scan, be it a backslash, a control byte or the end of the
    // text, goes to the loop below, which builds the string in scratch_.
    if (cur_ < end_ && *cur_ == '"') {
        std::string_view text(start, static_cast<std::size_t>(cur_ - start));
        ++cur_;
        if (!is_valid_utf8(text)) fail_after_read("invalid unicode code point");
        return text;
    }
    scratch_.assign(start, cur_);
    // At the top of each round the cursor is at the end, a quote, a backslash or a control byte,
    // because both scans stop only there. Each round resolves one escape and then copies the plain
    // run behind it.
    for (;;) {
        if (cur_ == end_) fail_after_read(kEofString);
        if (*cur_ == '"') break;
        if (*cur_ != '\\') {
            ++cur_;
            fail_after_read(kControlCharacter);
        }
        ++cur_;
        scan_string_escape();
        const char* run = cur_;
        while (cur_ < end_ && *cur_ != '"' && *cur_ != '\\' && static_cast<unsigned char>(*cur_) >= 0x20) ++cur_;
        scratch_.append(run, cur_);
    }
    ++cur_;
    if (!is_valid_utf8(scratch_)) fail_after_read("invalid unicode code point");
    // This view points into scratch_, which the next string containing an escape overwrites.
    // Callers that need the text for longer must copy it.
    return scratch_;
}

uint32_t JsonReader::read_hex4() {
    // Checking for four bytes up front lets the loop read without a bounds test. With fewer left
    // the string cannot be complete, so the failure is placed at the end of the text.
    if (end_ - cur_ < 4) {
        cur_ = end_;
        fail_after_read(kEofString);
    }
    uint32_t code = 0;
    for (int k = 0; k < 4; ++k) {
        int digit = hex_value(*cur_++);
        if (digit < 0) fail_after_read(kInvalidEscape);
        code = code * 16 + static_cast<uint32_t>(digit);
    }
    return code;
}

void JsonReader::scan_string_escape() {
    if (cur_ == end_) fail_after_read(kEofString);
    char kind = *cur_++;
    switch (kind) {
        case '"':
        case '\\':
        case '/': scratch_.push_back(kind); return;
        case 'b': scratch_.push_back('\b'); return;
        case 'f': scratch_.push_back('\f'); return;
        case 'n': scratch_.push_back('\n'); return;
        case 'r': scratch_.push_back('\r'); return;
        case 't': scratch_.push_back('\t'); return;
        case 'u': break;
        default: fail_after_read(kInvalidEscape);
    }
    uint32_t code = read_hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) fail_after_read(kLoneSurrogate);
    if (code >= 0xD800 && code <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (cur_ == end_) fail_after_read(kEofString);
            if (*cur_++ != expected) fail_after_read(kUnexpectedEndOfEscape);
        }
        uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_after_read(kLoneSurrogate);
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, code);
}

// Parses the digits in place between the quotes, so no blanks or escapes are allowed there. The
// key must be a plain integer within int64_t: "1.0", "1e2" and "-0" are refused because they
// classify as Real.
int64_t JsonReader::read_map_key() {
    ++cur_;
    if (cur_ == end_ || (!is_digit(*cur_) && *cur_ != '-')) {
        at_end();  // the position given is after any blanks that follow the quote
        fail_after_read("invalid value: expected key to be a number in quotes");
    }
    Number n = scan_number();
    int64_t key = 0;
    switch (n.kind()) {
        case Number::Kind::Unsigned:
            if (n.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                fail_after_read(misplaced(format_text("integer `{}`", n.magnitude), "i64"));
            key = static_cast<int64_t>(n.magnitude);
            break;
        case Number::Kind::Negative: key = n.negative_value(); break;
        case Number::Kind::Real:
            fail_after_read(misplaced(describe_number(n), "i64"));
    }
    if (cur_ == end_ || *cur_ != '"') fail_at_next("expected `\"`");
    ++cur_;
    return key;
}

// The cursor must be at a minus sign or a digit. Scanning stops at the first byte that cannot
// continue the number and leaves it for the next read. Only grammar errors fail here, such as 01,
// 1. or 1e; range is judged later by whoever uses the result.
JsonReader::Number JsonReader::scan_number() {
    Number n;
    n.begin = cur_;
    if (*cur_ == '-') {
        n.negative = true;
        ++cur_;
    }
    if (cur_ == end_) fail_after_read(kEofValue);
    char first = *cur_++;
    int64_t integer_digits = 0;
    int64_t leading_fraction_zeros = 0;
    if (first == '0') {
        if (cur_ < end_ && is_digit(*cur_)) fail_at_next(kInvalidNumber);
    } else if (is_digit(first)) {
        n.has_nonzero_digit = true;
        n.magnitude = static_cast<uint64_t>(first - '0');
        integer_digits = 1;
        for (; cur_ < end_ && is_digit(*cur_); ++cur_, ++integer_digits) {
            auto digit = static_cast<uint64_t>(*cur_ - '0');
            // Tests before multiplying, so the product never wraps. With 1844674407370955161
            // collected, a next digit of 5 still fits, while 6 sets the flag. Digits go on being
            // counted after that, because order needs their number.
            if (n.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) n.magnitude_overflowed = true;
            if (!n.magnitude_overflowed) n.magnitude = n.magnitude * 10 + digit;
        }
    } else {
        fail_after_read(kInvalidNumber);
    }
    if (cur_ < end_ && *cur_ == '.') {
        n.integral = false;
        ++cur_;
        const char* fraction = cur_;
        for (; cur_ < end_ && is_digit(*cur_); ++cur_) {
            if (n.has_nonzero_digit) continue;
            if (*cur_ == '0') {
                ++leading_fraction_zeros;
            } else {
                n.has_nonzero_digit = true;
            }
        }
        if (cur_ == fraction) fail_at_next(cur_ == end_ ? kEofValue : kInvalidNumber);
    }
    int64_t exponent = 0;
    if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        n.integral = false;
        ++cur_;
        if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) n.exponent_negative = *cur_++ == '-';
        if (cur_ == end_) fail_after_read(kEofValue);
        if (!is_digit(*cur_)) {
            ++cur_;
            fail_after_read(kInvalidNumber);
        }
        for (; cur_ < end_ && is_digit(*cur_); ++cur_) {
            // Once past 32 bits the remaining digits are only consumed, which keeps the int64_t
            // sum from overflowing however long the exponent is. Leading zeros do no harm:
            // 1e0000000000005 is still 1e5.
            if (n.exponent_overflowed) continue;
            exponent = exponent * 10 + (*cur_ - '0');
            n.exponent_overflowed = exponent > std::numeric_limits<int32_t>::max();
        }
        if (n.exponent_negative) exponent = -exponent;
    }
    n.order = (integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1)) + exponent;
    n.end = cur_;
    return n;
}

// Correctly rounded; too small gives a zero of the literal's sign, too large fails unless it
// is the writer's infinity literal.
double JsonReader::number_as_f64(const Number& n) const {
    double zero = n.negative ? -0.0 : 0.0;
    // Settled without from_chars: a zero stays zero whatever its exponent, a huge negative
    // exponent gives zero, and only a non-zero literal with a huge positive exponent fails.
    if (n.exponent_overflowed) {
        if (n.has_nonzero_digit && !n.exponent_negative) fail_at(n.end, kOutOfRange);
        return zero;
    }
    double value = 0.0;
    auto res = std::from_chars(n.begin, n.end, value);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow with the same code and leaves value untouched.
        // A negative order means the literal is below 1, so it can only have been too small:
        // 1e-400 has order -400 and gives zero, 1e400 has order 400 and fails.
        if (n.order < 0) return zero;
        if (!is_infinity_literal(n)) fail_at(n.end, kOutOfRange);
        double infinity = std::numeric_limits<double>::infinity();
        return n.negative ? -infinity : infinity;
    }
    return value;
}

// Compares spelling, not value: apart from a leading minus, the literal must match the writer's
// text exactly. Any other literal too large for a real is still an error.
bool JsonReader::is_infinity_literal(const Number& n) {
    std::string_view magnitude(n.begin + (n.negative ? 1 : 0), n.end);
    return magnitude == kInfinityLiteral;
}

// A literal beyond the range of a real fails; beyond that of a single it becomes an infinity.
float JsonReader::number_as_f32(const Number& n) const {
    // Run first for its range check. The text is then parsed again directly as a float, since
    // narrowing the double would round twice and could differ in the last bit. So 1e39 gives an
    // infinity, while 1e400 has already failed here.
    double as_real = number_as_f64(n);
    if (n.exponent_overflowed) return static_cast<float>(as_real);
    float value = 0.0f;
    auto res = std::from_chars(n.begin, n.end, value);
    if (res.ec == std::errc::result_out_of_range) {
        float magnitude = n.order >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
        return n.negative ? -magnitude : magnitude;
    }
    return value;
}

std::string JsonReader::describe_number(const Number& n) const {
    switch (n.kind()) {
        case Number::Kind::Unsigned: return format_text("integer `{}`", n.magnitude);
        case Number::Kind::Negative: return format_text("integer `{}`", n.negative_value());
        case Number::Kind::Real: break;
    }
    std::string text = "floating point `";
    append_real_text(text, number_as_f64(n));
    return text + "`";
}

template <class T>
T JsonReader::read_unsigned(std::string_view kind) {
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ != '-' && !is_digit(*cur_)) fail_invalid_type(kind);
    Number n = scan_number();
    switch (n.kind()) {
        case Number::Kind::Unsigned:
            if (n.magnitude > std::numeric_limits<T>::max())
                fail_after_read(misplaced(format_text("integer `{}`", n.magnitude), kind));
            return static_cast<T>(n.magnitude);
        case Number::Kind::Negative:
            fail_after_read(misplaced(format_text("integer `{}`", n.negative_value()), kind));
        case Number::Kind::Real: break;
    }
    // Reached for fractions, exponents, -0 and integers beyond 64 bits, so 1.0 is refused even
    // though its value is whole.
    fail_after_read(misplaced(describe_number(n), kind));
}

// Plain integers separated by single commas, as the writer lays them out; anything else (a
// space, a leading zero, a fraction, a value out of range) is left to the general path. While
// kRunMargin bytes remain, no digit read can pass the end of the text.
template <class T>
void JsonReader::read_plain_run(std::vector<T>& out) {
    constexpr uint64_t largest = std::numeric_limits<T>::max();
    constexpr int max_digits = std::numeric_limits<uint64_t>::digits10;
    // At most a comma, 20 digits and the byte after them are looked at, 22 bytes in all, which
    // fits in the 23 required.
    constexpr std::ptrdiff_t kRunMargin = max_digits + 4;
    const char* at = cur_;  // the comma before the next element
    while (end_ - at >= kRunMargin && at[0] == ',') {
        const char* p = at + 1;
        // Bytes below '0' wrap to large unsigned values, so the single test against 9 covers both
        // sides.
        auto digit = static_cast<unsigned>(*p - '0');
        if (digit > 9) break;
        uint64_t value = digit;
        ++p;
        if (value == 0 && static_cast<unsigned>(*p - '0') <= 9) break;
        int digits = 1;
        for (; (digit = static_cast<unsigned>(*p - '0')) <= 9 && digits <= max_digits; ++p, ++digits) {
            value = value * 10 + digit;
        }
        // Up to 19 digits always fit in 64 bits. A 20-digit element may have wrapped value, so it
        // is dropped here and read again by the general path, even when it would fit a uint64_t.
        if (digits > max_digits || *p == '.' || (*p | 0x20) == 'e' || value > largest) break;
        out.push_back(static_cast<T>(value));
        at = p;
    }
    // Left just after the last accepted element. A rejected one is thus read again from its comma
    // by next_element and read_unsigned, which either accept it or raise the error with the right
    // position.
    cur_ = at;
}

template <class T>
void JsonReader::read_unsigned_list(std::vector<T>& out, std::string_view kind) {
    open('[', "a sequence");
    // Room for as many elements as the text up to the next ']' can hold, each at least a digit
    // and a comma: bounded by the text itself, whatever counts the file states elsewhere. What
    // the elements leave unused is never touched, so it costs address space, not memory.
    const void* closing = std::memchr(cur_, ']', static_cast<std::size_t>(end_ - cur_));
    const char* list_end = closing ? static_cast<const char*>(closing) : end_;
    // The list 1,2,3 has 5 bytes before its bracket, giving 5 / 2 + 1 = 3 places. New elements are
    // appended after whatever out already holds.
    out.reserve(out.size() + static_cast<std::size_t>(list_end - cur_) / 2 + 1);
    bool first = true;
    while (next_element(first)) {
        out.push_back(read_unsigned<T>(kind));
        read_plain_run(out);
    }
    close();
}

// The template bodies live in this source file, so other sources can link only against the types
// listed here. A new element type needs its own line for both functions.
template uint8_t JsonReader::read_unsigned(std::string_view);
template uint16_t JsonReader::read_unsigned(std::string_view);
template uint32_t JsonReader::read_unsigned(std::string_view);
template uint64_t JsonReader::read_unsigned(std::string_view);
template void JsonReader::read_unsigned_list(std::vector<uint8_t>&, std::string_view);
template void JsonReader::read_unsigned_list(std::vector<uint16_t>&, std::string_view);
template void JsonReader::read_unsigned_list(std::vector<uint32_t>&, std::string_view);
template void JsonReader::read_unsigned_list(std::vector<uint64_t>&, std::string_view);

int8_t JsonReader::read_i8() {
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ != '-' && !is_digit(*cur_)) fail_invalid_type("i8");
    Number n = scan_number();
    switch (n.kind()) {
        case Number::Kind::Unsigned:
            if (n.magnitude > 127)
                fail_after_read(misplaced(format_text("integer `{}`", n.magnitude), "i8"));
            return static_cast<int8_t>(n.magnitude);
        case Number::Kind::Negative:
            // Compared as int64_t before narrowing, so -129 fails instead of wrapping to 127.
            if (n.negative_value() < -128)
                fail_after_read(misplaced(format_text("integer `{}`", n.negative_value()), "i8"));
            return static_cast<int8_t>(n.negative_value());
        case Number::Kind::Real: break;
    }
    fail_after_read(misplaced(describe_number(n), "i8"));
}

double JsonReader::read_f64() {
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ == 'n') {
        ++cur_;
        expect_literal_rest("ull");
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (*cur_ != '-' && !is_digit(*cur_)) fail_invalid_type("f64");
    return number_as_f64(scan_number());
}

float JsonReader::read_f32() {
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ == 'n') {
        ++cur_;
        expect_literal_rest("ull");
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (*cur_ != '-' && !is_digit(*cur_)) fail_invalid_type("f32");
    return number_as_f32(scan_number());
}

bool JsonReader::read_bool() {
    if (at_end()) fail_at_next(kEofValue);
    if (*cur_ == 't' || *cur_ == 'f') {
        bool value = *cur_++ == 't';
        expect_literal_rest(value ? "rue" : "alse");
        return value;
    }
    fail_invalid_type("a boolean");
}

// The caller must already have seen the n: the first byte is stepped over without a test, and
// blanks are not skipped.
void JsonReader::read_null() {
    ++cur_;
    expect_literal_rest("ull");
}

// Skipped values are still checked: strings must be valid UTF-8 and numbers must follow the
// grammar. Range is not, so 1e999 passes here though read_f64 would refuse it. Skipping a string
// with escapes also overwrites scratch_, and with it any view returned from there earlier.
void JsonReader::skip_scalar() {
    switch (*cur_) {
        case 'n': ++cur_; expect_literal_rest("ull"); return;
        case 't': ++cur_; expect_literal_rest("rue"); return;
        case 'f': ++cur_; expect_literal_rest("alse"); return;
        case '"': read_string(); return;
        default:
            if (*cur_ != '-' && !is_digit(*cur_)) fail_at_next("expected value");
            scan_number();
    }
}

// Iterative, with its own stack of open brackets: a skipped value may nest deeper than the
// budget allows, and must not exhaust the machine stack either.
void JsonReader::skip_value() {
    std::vector<char> open_brackets;
    auto skip_member_name = [this] {
        if (at_end()) fail_at_next(kEofObject);
        if (*cur_ != '"') fail_at_next("key must be a string");
        read_string();
        expect_colon();
    };
    // Each round starts where a value must begin. For [1,{"a":2}] the list is pushed, 1 is skipped
    // and its comma consumed, then the object is pushed with its name read, 2 is skipped, and both
    // brackets are popped in the inner loop, which returns once the stack is empty.
    for (;;) {
        if (at_end()) fail_at_next(kEofValue);
        char opening = *cur_;
        if (opening == '[' || opening == '{') {
            ++cur_;
            char closing = opening == '[' ? ']' : '}';
            if (at_end()) fail_at_next(opening == '[' ? kEofList : kEofObject);
            // Only non-empty lists and objects are pushed. An empty one is complete at once and
            // drops to the after-value loop like a scalar.
            if (*cur_ != closing) {
                open_brackets.push_back(opening);
                if (opening == '{') skip_member_name();
                continue;
            }
            ++cur_;
        } else {
            skip_scalar();
        }
        // After a value: close what ends here, and stop at the next element or member.
        for (;;) {
            if (open_brackets.empty()) return;
            char enclosing = open_brackets.back();
            bool in_list = enclosing == '[';
            if (at_end()) fail_at_next(in_list ? kEofList : kEofObject);
            if (*cur_ == ',') {
                ++cur_;
                if (!in_list) skip_member_name();
                // Goes back to reading a value, so a trailing comma needs no test of its own: [1,]
                // fails with "expected value" at the bracket, and an object fails in
                // skip_member_name because no quote follows.
                break;
            }
            if (*cur_ != (in_list ? ']' : '}')) fail_at_next(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
            ++cur_;
            open_brackets.pop_back();
        }
    }
}

}  // namespace ornavex
