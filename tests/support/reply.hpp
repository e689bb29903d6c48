// An HTTP answer with its JSON envelope parsed, for handler and end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/http_client.hpp"

namespace stowly::test {

// Sends requests through the HTTP client and pairs each raw answer with its parsed JSON, so tests
// can check both. postJson() and postForm() encode a body, add the matching Content-Type and go
// through call(), which parses only answers labelled application/json. The accessors read the
// envelope's "message" and "detail" and give a fallback for an absent field or one of the wrong
// type, so a test need not check for it first.
struct Reply {
  HttpResponse raw;
  json::Value body;
  int status() const { return raw.status; }
  std::string message() const {
    const json::Value* m = body.find("message");
    return m && m->isString() ? m->asString() : "";
  }
  const json::Value& detail() const {
    // Static, so the returned reference stays valid when there is no detail.
    static const json::Value missing;
    const json::Value* d = body.find("detail");
    return d ? *d : missing;
  }
  std::string detailString(const std::string& key) const {
    const json::Value* v = detail().find(key);
    return v && v->isString() ? v->asString() : "";
  }
  // A fallback of -1 cannot be told apart from a real -1; inspect detail() where that matters.
  double detailNumber(const std::string& key) const {
    const json::Value* v = detail().find(key);
    return v && v->isNumber() ? v->asDouble() : -1;
  }
};

// One request to the service on this port, its JSON envelope parsed.
inline Reply call(std::uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::string& body = {}) {
  Reply r;
  r.raw = request(port, method, target, headers, body);
  auto ct = r.raw.header("Content-Type");
  if (ct && ct->find("application/json") != std::string::npos) json::parse(r.raw.body, r.body);
  return r;
}

inline Reply postJson(std::uint16_t port, const std::string& target, const json::Object& body, Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return call(port, "POST", target, headers, json::write(json::Value(body)));
}

inline Reply postForm(std::uint16_t port, const std::string& target, const std::vector<MultipartItem>& items,
                      Headers headers = {}) {
  std::string contentType;
  // Must run before the header is added, since it fills in contentType with the boundary used in
  // the body.
  std::string body = multipartBody(items, &contentType);
  headers.emplace_back("Content-Type", contentType);
  return call(port, "POST", target, headers, body);
}

}  // namespace stowly::test
