// Fuzz target: binding a JSON request body. Whatever the body, the typed
// getters must agree with the member values object() gives, and object()
// must survive a write and a second parse unchanged.
//
// Input: the body.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "http/request.hpp"

namespace {

using stowly::http::JsonBody;
namespace json = stowly::json;

// Keys the handlers read, and a few that corpus files use.
constexpr std::string_view kKeys[] = {
    "code", "id", "password", "expire_value", "expire_style", "chunk_size", "file_hash", "n", "s", ""};

void checkKey(const JsonBody& body, const json::Object& members, std::string_view key) {
  auto it = members.find(key);
  const json::Value* v = it == members.end() || it->second.isNull() ? nullptr : &it->second;

  std::string s = "unset";
  bool strOk = body.str(key, s);
  if (!v) {
    // Missing and null members keep the zero value and bind fine.
    FUZZ_CHECK(strOk && s == "unset");
  } else {
    FUZZ_CHECK(strOk == v->isString());
    if (strOk) FUZZ_CHECK(s == v->asString());
  }

  std::int64_t i = 7;
  bool intOk = body.int64(key, i);
  FUZZ_CHECK(v || (intOk && i == 7));
  if (v && intOk) FUZZ_CHECK(v->isNumber() && v->asDouble() == static_cast<double>(i));

  std::uint64_t u = 7;
  bool uintOk = body.uint64(key, u);
  FUZZ_CHECK(v || (uintOk && u == 7));
  if (v && uintOk) FUZZ_CHECK(v->isNumber() && v->asDouble() == static_cast<double>(u));
  // A non-negative 64-bit integer binds as either kind or as uint64 alone.
  if (v && intOk && i >= 0) FUZZ_CHECK(uintOk && u == static_cast<std::uint64_t>(i));
  if (v && intOk && i < 0) FUZZ_CHECK(!uintOk);
}

// Equal, except that numbers may differ in the last bits: Boost.JSON 1.81
// does not round every decimal text to the nearest double.
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.isDouble() && b.isDouble()) {
    double x = a.asDouble();
    for (int ulp = 0; ulp < 4 && x != b.asDouble(); ++ulp) x = std::nextafter(x, b.asDouble());
    return x == b.asDouble();
  }
  if (a.isArray() && b.isArray()) {
    return std::equal(a.asArray().begin(), a.asArray().end(), b.asArray().begin(), b.asArray().end(), sameValue);
  }
  if (a.isObject() && b.isObject()) {
    return std::equal(a.asObject().begin(), a.asObject().end(), b.asObject().begin(), b.asObject().end(),
                      [](auto& x, auto& y) { return x.first == y.first && sameValue(x.second, y.second); });
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = stowly::fuzz::asText(data, size);
  JsonBody body;
  if (!body.parse(text)) return 0;
  json::Object members = body.object();
  for (auto key : kKeys) checkKey(body, members, key);
  for (auto& [key, value] : members) checkKey(body, members, key);

  // The parsed body is an object: written out and read back it is the same.
  std::string written = json::write(json::Value(members));
  FUZZ_CHECK(!written.empty() && written.front() == '{');
  JsonBody again;
  FUZZ_CHECK(again.parse(written));
  FUZZ_CHECK(sameValue(json::Value(again.object()), json::Value(members)));
  return 0;
}
