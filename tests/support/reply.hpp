// An HTTP answer with its JSON envelope parsed, for handler and end-to-end tests.
#pragma once

#include <string>

#include "json/value.hpp"
#include "support/http_client.hpp"

namespace stowly::test {

struct Reply {
  HttpResponse raw;
  json::Value body;
  int status() const { return raw.status; }
  std::string message() const {
    const json::Value* m = body.find("message");
    return m && m->isString() ? m->asString() : "";
  }
  const json::Value& detail() const {
    static const json::Value missing;
    const json::Value* d = body.find("detail");
    return d ? *d : missing;
  }
  std::string detailString(const std::string& key) const {
    const json::Value* v = detail().find(key);
    return v && v->isString() ? v->asString() : "";
  }
  double detailNumber(const std::string& key) const {
    const json::Value* v = detail().find(key);
    return v && v->isNumber() ? v->asDouble() : -1;
  }
};

}  // namespace stowly::test
