/*
 * Compares the JSON writer's output byte for byte with fixed texts, and checks the reader by
 * writing its result back. Values are built in memory, turned into text by write and matched
 * whole, so a change in key order, escaping or number form fails here. formatDoubleShort is a
 * separate number format with its own switch to exponents.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/value.hpp"

namespace stowly::json {
namespace {

TEST(JsonWriter, MapsSortKeysRecordsKeepOrder) {
  // Sorting reaches nested objects: the inner b, a comes out as a, b.
  Object o{{"message", "ok"}, {"code", 200}, {"detail", Object{{"b", 1}, {"a", Array{true, nullptr}}}}};
  EXPECT_EQ(write(o), R"({"code":200,"detail":{"a":[true,null],"b":1},"message":"ok"})");
  Record r{{"z", 1}, {"a", "x"}};
  EXPECT_EQ(write(r), R"({"z":1,"a":"x"})");
}

// ED A0 80 encodes a surrogate, which UTF-8 forbids, so each of its three bytes becomes a U+FFFD
// of its own.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"controls", std::string("\n\t\x01", 3), R"("\n\t\u0001")"},
      {"chinese kept", "文件不存在", "\"文件不存在\""},
      {"invalid utf8",
       "a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"surrogate bytes", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (auto& c : cases) EXPECT_EQ(write(Value(c.in)), c.out) << c.name;
}

// Exponents start at 1e21 and at 1e-7; 1e20 and 0.000001 are still written out in digits.
TEST(JsonWriter, NumbersShortestWithoutExponentInRange) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.9, "0.9"},
               {1.0, "1"},
               {33.33333333333333, "33.33333333333333"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {0.000001, "0.000001"},
               {0.0000001, "1e-7"},
               {-2.5, "-2.5"},
               {10485760.0, "10485760"}};
  for (auto& c : cases) EXPECT_EQ(write(Value(c.in)), c.out) << c.in;
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWriter, GenericFloatText) {
  // The same 10485760 that write gives in plain digits takes an exponent here, padded to two
  // digits.
  EXPECT_EQ(formatDoubleShort(10485760.0), "1.048576e+07");
  EXPECT_EQ(formatDoubleShort(0.00001), "1e-05");
  EXPECT_EQ(formatDoubleShort(0.9), "0.9");
  EXPECT_EQ(formatDoubleShort(1), "1");
  EXPECT_EQ(formatDoubleShort(999999), "999999");
}

TEST(JsonReader, NumbersBecomeDoublesObjectsSorted) {
  Value v;
  ASSERT_TRUE(parse(R"({"b":1,"a":[2,"x"]})", v));
  // Even the integer 1 is read as a double, yet write prints it without a fraction.
  EXPECT_TRUE(v.find("b")->isDouble());
  EXPECT_EQ(write(v), R"({"a":[2,"x"],"b":1})");
  EXPECT_FALSE(parse("{", v));
}

}  // namespace
}  // namespace stowly::json
