// The model file's pull reader: the caller asks for the value it expects next and the reader
// checks the text against it, so a failure names what was found, what was expected and where.
// Messages and their " at line {} column {}" positions are part of the file format's contract.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace ornavex {

// A reader failure: its text already ends with the position.
struct JsonError : std::exception {
    std::string text;
    explicit JsonError(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text);

    // Skips whitespace; true when the text has ended.
    bool at_end();
    // The byte after the whitespace; only when !at_end().
    char next_byte() const { return *cur_; }

    // Failures at the byte about to be read (the end of the text when none is left), or just
    // after the last byte read.
    [[noreturn]] void fail_at_next(std::string_view message) const;
    [[noreturn]] void fail_after_read(std::string_view message) const;
    // "invalid type: {found}, expected {expected}", reading the value found to describe it.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // Opens a list, map, tuple or record at `bracket` after whitespace, spending one level of the
    // nesting budget; any other value is the invalid-type failure naming `expected`.
    void open(char bracket, std::string_view expected);
    // As open for a record, which may come as an object or an array: returns the bracket.
    char open_either(std::string_view expected);
    // Consumes the closing bracket (already seen by next_element or next_member).
    void close();

    // Arrays of any length: true when an element follows (whitespace skipped up to it).
    bool next_element(bool& first);
    // After the last element of an array of known length: its closing bracket.
    void close_fixed_array();
    // Objects: true when a member name follows (the reader is at its opening quote).
    bool next_member(bool& first);
    void expect_colon();

    // A string at its opening quote, escapes resolved; valid until the next string is read.
    std::string_view read_string();
    // A map's integer key at the opening quote of the member name.
    int64_t read_map_key();

    // Unsigned integers: `kind` names the kind in messages ("u8", "u16", "u32", "usize", "u64").
    template <class T>
    T read_unsigned(std::string_view kind);
    // A whole list of them, with a fast path for runs of plain integers.
    template <class T>
    void read_unsigned_list(std::vector<T>& out, std::string_view kind);
    int8_t read_i8();
    // Reals and singles; null reads as NaN, the infinity literal as an infinity.
    double read_f64();
    float read_f32();
    bool read_bool();
    // The literal null, next after whitespace.
    void read_null();
    // Skips one well-formed value of any depth without spending the nesting budget.
    void skip_value();

private:
    struct Number;
    Number scan_number();
    double number_as_f64(const Number& n) const;
    static bool is_infinity_literal(const Number& n);
    float number_as_f32(const Number& n) const;
    std::string describe_number(const Number& n) const;
    void expect_literal_rest(std::string_view rest);
    uint32_t read_hex4();
    void scan_string_escape();
    void skip_scalar();
    template <class T>
    void read_plain_run(std::vector<T>& out);
    [[noreturn]] void fail_at(const char* end_of_error, std::string_view message) const;

    const char* begin_;
    const char* cur_;
    const char* end_;
    int levels_left_ = 128;
    std::string scratch_;
};

}  // namespace ornavex
