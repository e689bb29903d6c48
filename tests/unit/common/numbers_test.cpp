/*
 * Pins how text becomes a 64-bit integer within given bounds. Both functions refuse text that is
 * not a number, but for a number outside the bounds parseInt gives nothing while parseIntClamped
 * gives the nearer bound.
 */
#include "common/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace stowly {
namespace {

TEST(ParseIntTest, StrictDecimalWithinBounds) {
  struct Case {
    const char* text;
    std::int64_t min, max;
    std::optional<std::int64_t> expected;
  };
  // The bounds are inclusive: with 1..10, "10" is taken while "11" and "0" are not. Digits past
  // the 64-bit range must give nothing instead of wrapping round, and the whole text has to be the
  // number, so a space on either side refuses it.
  const Case cases[] = {
      {"0", INT64_MIN, INT64_MAX, 0},
      {"+5", INT64_MIN, INT64_MAX, 5},
      {"-3", INT64_MIN, INT64_MAX, -3},
      {"007", INT64_MIN, INT64_MAX, 7},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, std::nullopt},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, std::nullopt},
      {"", INT64_MIN, INT64_MAX, std::nullopt},
      {"+", INT64_MIN, INT64_MAX, std::nullopt},
      {"abc", INT64_MIN, INT64_MAX, std::nullopt},
      {"1.5", INT64_MIN, INT64_MAX, std::nullopt},
      {" 1", INT64_MIN, INT64_MAX, std::nullopt},
      {"1 ", INT64_MIN, INT64_MAX, std::nullopt},
      {"1e3", INT64_MIN, INT64_MAX, std::nullopt},
      {"0x10", INT64_MIN, INT64_MAX, std::nullopt},
      {"+-1", INT64_MIN, INT64_MAX, std::nullopt},
      {"10", 1, 10, 10},
      {"11", 1, 10, std::nullopt},
      {"0", 1, 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text, c.min, c.max), c.expected) << c.text;
}

TEST(ParseIntTest, ClampedKeepsNumbersInsideTheBounds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Bounds 1..100: the page number of a list, say.
  const Case cases[] = {
      {"50", 50},   {"-9223372036854775808", 1}, {"-99999999999999999999", 1}, {"0", 1}, {"99999999999999999999", 100},
      {"101", 100}, {"x", std::nullopt},         {"", std::nullopt},
  };
  // Too many digits for 64 bits still count as a number here, clamped by its sign:
  // -99999999999999999999 gives 1.
  for (const auto& c : cases) EXPECT_EQ(parseIntClamped(c.text, 1, 100), c.expected) << c.text;
}

}  // namespace
}  // namespace stowly
