/*
 * Turns decimal text into a 64-bit integer within a range. The text is first split into sign and
 * magnitude, then placed inside, below or above the signed range. The two public functions differ
 * only at the end: one refuses a value out of range, the other moves it to the nearer bound. Both
 * refuse text that is not a number.
 */
#include "common/numbers.hpp"

#include <algorithm>
#include <charconv>

namespace stowly {

namespace {

struct Parsed {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;  // more than 64 bits of magnitude
};

std::optional<Parsed> read(std::string_view s) {
  Parsed p;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    p.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses an empty text, a lone sign, spaces and a second sign, so from_chars sees digits only
  // and can fail only by overflow.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), p.magnitude);
  if (r.ec == std::errc::result_out_of_range) {
    p.overflow = true;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return p;
}

// The value as a signed integer, or which side of the range it falls on.
enum class Side { Inside, Below, Above };

Side toSigned(const Parsed& p, std::int64_t& out) {
  // 2^63, the magnitude of the lowest value, is one more than the highest positive value. So
  // "-9223372036854775808" is inside, while the same digits without the sign are above.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (p.negative) {
    if (p.overflow || p.magnitude > kMinMagnitude) return Side::Below;
    // The lowest value is given directly, since its magnitude does not fit a signed integer that
    // could then be negated.
    out = p.magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(p.magnitude);
    return Side::Inside;
  }
  if (p.overflow || p.magnitude >= kMinMagnitude) return Side::Above;
  out = static_cast<std::int64_t>(p.magnitude);
  return Side::Inside;
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view text, std::int64_t min, std::int64_t max) {
  auto p = read(text);
  if (!p) return std::nullopt;
  std::int64_t v = 0;
  if (toSigned(*p, v) != Side::Inside || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseIntClamped(std::string_view text, std::int64_t min, std::int64_t max) {
  auto p = read(text);
  if (!p) return std::nullopt;
  std::int64_t v = 0;
  switch (toSigned(*p, v)) {
    case Side::Below:
      return min;
    case Side::Above:
      return max;
    case Side::Inside:
      break;
  }
  // Needs min <= max. With the range 1 to 100, "500" gives 100 and "-3" gives 1.
  return std::clamp(v, min, max);
}

}  // namespace stowly
