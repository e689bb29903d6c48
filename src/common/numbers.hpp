// The one reader of integers that come from outside (query texts, form
// fields, route parameters, flags): strict decimal, an optional sign, and
// explicit bounds, so no caller ever computes with a value it did not check.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace stowly {

// An optional "+" or "-" followed by decimal digits only, within [min, max];
// none for anything else (empty, spaces, "0x", fractions, out of bounds).
std::optional<std::int64_t> parseInt(std::string_view text, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                     std::int64_t max = std::numeric_limits<std::int64_t>::max());

// What the text reads as, else fallback.
inline std::int64_t parseIntOr(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  return parseInt(text, min, max).value_or(fallback);
}

// Like parseInt, but a well-formed number outside [min, max] becomes the
// nearer bound; only text that is no number at all gives none.
std::optional<std::int64_t> parseIntClamped(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace stowly
