/*
 * Turns Values into compact JSON text and JSON text back into Values. writeTo appends to one
 * buffer, calling itself for nested containers and handing strings to writeString and doubles to
 * formatDouble; parse goes the other way through Boost.JSON and fromBoost. Parsed numbers come
 * back as doubles, yet a small whole number still prints as one: 5 is read as 5.0 and written as
 * 5.
 */
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/value.hpp"

namespace stowly::json {

// A value that is not a number gives 0 rather than throwing, unlike the std::get accessors;
// integers beyond 2^53 may be rounded.
double Value::asDouble() const {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  return 0;
}

// An Object is searched by tree, a Record from front to back, where the first of equal keys wins.
// The pointer refers into this value and lasts only as long as that member does.
const Value* Value::find(std::string_view key) const {
  if (auto* o = std::get_if<Object>(&v)) {
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
  if (auto* r = std::get_if<Record>(&v)) {
    for (auto& [k, val] : *r)
      if (k == key) return &val;
  }
  return nullptr;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned cp;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects what the lead byte alone lets through: overlong forms (E0 80 80 decodes to 0, below
  // 0x800), surrogates (ED A0 80 gives 0xD800) and code points above 0x10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void trimExponent(std::string& s) {
  // 1e-07 -> 1e-7, as the shortest JSON form writes it.
  auto e = s.find('e');
  if (e == std::string::npos) return;
  // Skips the e and its sign. In 1e-07 digits is 3 and the zero there goes; 1e+21 has no leading
  // zero and stays, and the size check below always leaves one digit.
  size_t digits = e + 2;
  if (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    // Only one byte is skipped, so decoding resumes at the next: a cut-off E2 82 at the end
    // becomes two U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; utf8Length has already proved that bytes i + 1
    // and i + 2 exist.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// to_chars without a precision gives the shortest digits that read back as the same double.
// 0.000001 stays fixed, 1e21 becomes 1e+21, and NaN or infinity becomes null since JSON has no
// form for them.
std::string formatDouble(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  trimExponent(s);
  return s;
}

std::string formatDoubleShort(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-4 && a < 1e6)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  // The exponent is left untrimmed, unlike in formatDouble: 1000000 gives 1e+06 and 0.00001 gives
  // 1e-05.
  return std::string(buf, r.ptr);
}

void writeTo(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatDouble(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeString(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          bool first = true;
          for (auto& e : x) {
            if (!first) out.push_back(',');
            first = false;
            writeTo(out, e);
          }
          out.push_back(']');
        } else {
          // Object (sorted by std::map) and Record (declared order) alike.
          out.push_back('{');
          bool first = true;
          for (auto& [k, e] : x) {
            if (!first) out.push_back(',');
            first = false;
            writeString(out, k);
            out.push_back(':');
            writeTo(out, e);
          }
          out.push_back('}');
        }
      },
      value.v);
}

std::string write(const Value& value) {
  std::string out;
  writeTo(out, value);
  return out;
}

Value fromBoost(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      // Above 2^53 neighbouring integers can merge: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (auto& e : v.get_array()) a.push_back(fromBoost(e));
      return a;
    }
    case boost::json::kind::object: {
      Object o;
      // Duplicate keys: the last one wins, as a map-based reader does.
      for (auto& [k, e] : v.get_object()) o[std::string(k)] = fromBoost(e);
      return o;
    }
  }
  return nullptr;
}

bool parse(std::string_view text, Value& out) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  // out is assigned only after success, so a failed parse leaves the caller's value as it was.
  if (ec) return false;
  out = fromBoost(v);
  return true;
}

}  // namespace stowly::json
