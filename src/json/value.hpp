// The service's JSON value: objects built as maps keep their keys in byte
// order, records keep their declared field order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace boost::json {
class value;
}

namespace stowly::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;
// Fields written in the order given.
using Record = std::vector<std::pair<std::string, Value>>;

struct Value {
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, Record>;
  Storage v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(long i) : v(std::int64_t{i}) {}
  Value(long long i) : v(std::int64_t{i}) {}
  Value(unsigned u) : v(std::uint64_t{u}) {}
  Value(unsigned long u) : v(std::uint64_t{u}) {}
  Value(unsigned long long u) : v(std::uint64_t{u}) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Record r) : v(std::move(r)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v); }
  bool isDouble() const { return std::holds_alternative<double>(v); }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isArray() const { return std::holds_alternative<Array>(v); }
  bool isObject() const { return std::holds_alternative<Object>(v); }

  bool asBool() const { return std::get<bool>(v); }
  double asDouble() const;  // any number
  const std::string& asString() const { return std::get<std::string>(v); }
  const Array& asArray() const { return std::get<Array>(v); }
  Array& asArray() { return std::get<Array>(v); }
  const Object& asObject() const { return std::get<Object>(v); }
  Object& asObject() { return std::get<Object>(v); }

  // Member lookup on an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Compact text with HTML-safe escapes (\u003c \u003e \u0026 \u2028 \u2029),
// invalid UTF-8 replaced by U+FFFD, shortest round-trip floats.
std::string write(const Value& value);
void writeTo(std::string& out, const Value& value);
void writeString(std::string& out, std::string_view s);
// The float form used in JSON: no exponent for magnitudes in [1e-6, 1e21).
std::string formatDouble(double d);
// The float form of a generic text conversion: no exponent for magnitudes
// in [1e-4, 1e6); otherwise d.ddde+XX with at least two exponent digits.
std::string formatDoubleShort(double d);

// Converts parsed JSON; every number becomes a double, as stored settings do.
Value fromBoost(const boost::json::value& v);
// Parses a text into a Value (numbers as doubles); false on malformed JSON.
bool parse(std::string_view text, Value& out);

}  // namespace stowly::json
