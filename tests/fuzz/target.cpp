// Fuzz target: the request target as it comes off the request line, decoded
// into path and query, the query read as handlers read it, and the path routed
// through a table shaped like the service's.
//
// Input: "METHOD target" when the text has a space, else a GET of the target.
#include "http/target.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "http/router.hpp"

namespace {

using stowly::http::Request;
using stowly::http::Response;
using stowly::http::Router;

int handlerRuns = 0;
int middlewareRuns = 0;

const Router& router() {
  static const Router r = [] {
    Router r;
    r.use([](Request&, Response&, const std::function<void()>& next) {
      ++middlewareRuns;
      next();
    });
    auto handler = [](Request& req, Response& res) {
      ++handlerRuns;
      for (auto& [name, value] : req.params) {
        if (name == "filepath") {
          FUZZ_CHECK(!value.empty() && value.front() == '/');
        } else {
          FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
        }
      }
      res.text(200, "ok");
    };
    r.add("GET", "/", handler);
    r.add("GET", "/robots.txt", handler);
    r.add("GET", "/assets/*filepath", handler);
    auto share = r.group("/share");
    share.POST("/text/", handler);
    share.GET("/select/", handler);
    share.POST("/select/", handler);
    share.GET("/download", handler);
    auto chunk = r.group("/chunk");
    chunk.POST("/upload/chunk/:uploadId/:chunkIndex", handler);
    chunk.DELETE("/upload/:uploadId", handler);
    chunk.GET("/upload/status/:uploadId", handler);
    auto admin = r.group("/admin");
    admin.POST("/login", handler);
    admin.PATCH("/config/update", handler);
    return r;
  }();
  return r;
}

void checkQuery(const Request& req) {
  for (std::string_view name : {"code", "key", ""}) {
    auto value = req.queryParam(name);
    FUZZ_CHECK(req.query(name, "\x01") == value.value_or("\x01"));
  }
}

void checkRouting(Request& req) {
  handlerRuns = 0;
  middlewareRuns = 0;
  Response res;
  router().serve(req, res);
  // One answer: a handler's, a redirect or the 404, each through the chain once.
  FUZZ_CHECK(res.written);
  FUZZ_CHECK(handlerRuns <= 1 && middlewareRuns <= 1);
  if (handlerRuns == 1) {
    FUZZ_CHECK(res.status == 200);
  } else if (res.status == 301 || res.status == 307) {
    auto location = res.header("Location");
    FUZZ_CHECK(location && !location->empty() && location->front() == '/');
    // "//host" would send the client to another site.
    FUZZ_CHECK(location->substr(0, 2) != "//");
    FUZZ_CHECK(location->find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  } else {
    FUZZ_CHECK(res.status == 404 && middlewareRuns == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = stowly::fuzz::asText(data, size);
  std::string_view method = "GET";
  std::string_view target = in;
  if (auto space = in.find(' '); space != std::string_view::npos) {
    method = in.substr(0, space);
    target = in.substr(space + 1);
  }

  auto parsed = stowly::http::parseRequestTarget(target);
  if (target == "*") FUZZ_CHECK(parsed && parsed->path == "*");
  // An escaped NUL in the path is refused (the server answers 400).
  if (!target.empty() && target.front() == '/' && target.substr(0, target.find('?')).find("%00") != target.npos)
    FUZZ_CHECK(!parsed);
  if (!parsed) return 0;
  const std::string& path = parsed->path;
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(path.find('\0') == std::string::npos);
  if (target.front() == '/') {
    FUZZ_CHECK(path.front() == '/');
    auto q = target.find('?');
    FUZZ_CHECK(parsed->rawQuery == (q == std::string_view::npos ? std::string_view() : target.substr(q + 1)));
  } else {
    FUZZ_CHECK(target.find(parsed->rawQuery) != std::string_view::npos);
  }

  Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = parsed->path;
  req.rawQuery = parsed->rawQuery;
  checkQuery(req);
  checkRouting(req);
  return 0;
}
