// The text rules of environment switches. Each parser takes the raw value as getenv gives it
// (null when unset); a value that is not valid UTF-8 counts as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ornavex {

// The value as text, or none when unset or not valid UTF-8.
std::optional<std::string_view> switch_text(const char* value);

// On exactly when the value is `on_text` and nothing else.
bool switch_on_exactly(const char* value, std::string_view on_text);

// `when_unset` for an unset value; off for "0" and for any letter case of an `off_words` entry;
// on for every other value, the empty one included.
bool switch_on_unless_off_word(const char* value, bool when_unset, std::span<const std::string_view> off_words);

// An optional "+" and then decimal digits only, within 64 bits; anything else gives none.
std::optional<uint64_t> parse_unsigned_switch(const char* value);

// A real only when the whole text is one (no sign "+", no spaces, no locale); else none.
std::optional<double> parse_real_switch(const char* value);

}  // namespace ornavex
