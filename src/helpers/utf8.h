// Checking text that arrives as bytes (environment values, model files) before it is used as text.
#pragma once

#include <string_view>

namespace ornavex {

// Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace ornavex
