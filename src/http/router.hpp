// Method-and-path routing with ":name" segments and a trailing "*name"
// catch-all, route groups by prefix, a middleware chain around every routed
// request and around the 404, and redirects between paths that differ only
// by a trailing slash.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace stowly::http {

using Handler = std::function<void(Request&, Response&)>;
// A step of the pipeline; it runs the rest of the chain by calling next().
using Middleware = std::function<void(Request&, Response&, const std::function<void()>& next)>;

// Whether a handler can wait: on the database, on disk writes, on another
// service. One that never does may answer on the event loop's own thread,
// without a hand-off to a worker; the middleware around it must not wait
// either (the access log's write and the counters do not). One whose only
// waits park (the database's grouped writes, see common/parking.hpp) runs
// on the loop as well, on a fiber of its own, when its whole body has come
// with its head.
enum class Waits { Maybe, Never, Parks };

// The largest request body a route takes, and its answer to a larger one.
// Both read only what is in memory (the settings), so that a body is
// refused from its head, on the event loop, before a byte of it is read.
struct BodyLimit {
  // Bytes accepted, by the request's Content-Type; unset: kDefaultBodyLimit.
  std::function<std::int64_t(std::string_view contentType)> max;
  // The answer to a larger body; unset: 413 "请求体过大".
  BodyRefusal refuse;
};
// What a route takes unless it says otherwise: a JSON body or a form of a
// few fields.
inline constexpr std::int64_t kDefaultBodyLimit = 64 * 1024;

class Router {
  struct Route;

 public:
  // Where a method and path lead, worked out once per request: a route,
  // else a trailing-slash redirect, else the 404.
  struct Match {
    const Route* route = nullptr;
    bool redirect = false;
  };

  class Group {
   public:
    Group(Router& r, std::string prefix) : r_(r), prefix_(std::move(prefix)) {}
    void add(std::string_view method, std::string_view path, Handler h, Waits waits = Waits::Maybe,
             BodyLimit limit = {}) {
      r_.add(method, prefix_ + std::string(path), std::move(h), waits, std::move(limit));
    }
    void GET(std::string_view p, Handler h, Waits waits = Waits::Maybe) { add("GET", p, std::move(h), waits); }
    void POST(std::string_view p, Handler h, Waits waits = Waits::Maybe, BodyLimit limit = {}) {
      add("POST", p, std::move(h), waits, std::move(limit));
    }
    void PATCH(std::string_view p, Handler h, BodyLimit limit = {}) {
      add("PATCH", p, std::move(h), Waits::Maybe, std::move(limit));
    }
    void DELETE(std::string_view p, Handler h) { add("DELETE", p, std::move(h)); }

   private:
    Router& r_;
    std::string prefix_;
  };

  void use(Middleware m) { middleware_.push_back(std::move(m)); }
  void add(std::string_view method, std::string pattern, Handler h, Waits waits = Waits::Maybe, BodyLimit limit = {});
  Group group(std::string prefix) { return Group(*this, std::move(prefix)); }

  Match resolve(std::string_view method, std::string_view path) const;
  // Resolves the request and answers it (route, redirect or 404).
  void serve(Request& req, Response& res) const { serve(req, res, resolve(req.method, req.path)); }
  // The same with resolve()'s answer for the request's method and path.
  void serve(Request& req, Response& res, const Match& m) const;
  // True when serving this request never waits: its route is marked so, or
  // the router answers it itself (a redirect or the 404).
  static bool neverWaits(const Match& m);
  // True when the request's route only parks.
  static bool parks(const Match& m) { return m.route && m.route->waits == Waits::Parks; }
  bool neverWaits(std::string_view method, std::string_view path) const { return neverWaits(resolve(method, path)); }

  // The largest body the match takes for this Content-Type; below 0 for the
  // router's own answers, which read no body at all.
  static std::int64_t bodyLimit(const Match& m, std::string_view contentType);
  // Sets the request's body limit and its refusal from the match.
  static void limitBody(Request& req, const Match& m, std::string_view contentType);
  // Answers a request whose body is too large before reading it: through
  // the middleware (logged, with the usual headers) to the route's refusal,
  // and the connection closes.
  void refuseBody(Request& req, Response& res, const Match& m) const;
  // Answers through the middleware with another handler than the route's
  // (a refusal decided by the server before the route ran).
  void serveWith(Request& req, Response& res, const Match& m, const Handler& handler) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // split pattern
    Handler handler;
    Waits waits = Waits::Maybe;
    BodyLimit limit;
    bool hasParams = false;  // a ":name" or "*name" segment
  };
  // A pattern and the literal its path must begin with (up to its first
  // parameter's segment), so most paths are passed over without a walk.
  struct Pattern {
    std::size_t route;
    std::string prefix;
  };
  const Route* match(std::string_view method, std::string_view path) const;
  // Whether path fits r; fills req's parameters when it does.
  static bool fits(const Route& r, std::string_view path, Request* req);
  void runChain(Request& req, Response& res, const Handler* handler) const;

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Route> routes_;
  // A route without parameters fits its own path only: those are found by
  // the path (positions in routes_, in table order) instead of a scan that
  // a 404 would walk twice; the table's order still decides between them
  // and the patterns, which are scanned.
  std::unordered_map<std::string, std::vector<std::size_t>, PathHash, std::equal_to<>> exact_;
  std::vector<Pattern> patterns_;
  std::vector<Middleware> middleware_;
};

// For a handler that lowered the body limit (Request::limitBody) below what
// the head announces: the route's refusal, and the connection closes
// instead of reading a body nobody wants.
void refuseLargeBody(Request& req, Response& res);

// The location of a trailing-slash redirect: the corrected path with the
// cleaned "X-Forwarded-Prefix" in front and the query behind.
std::string redirectLocation(std::string_view correctedPath, std::optional<std::string_view> forwardedPrefix,
                             std::string_view rawQuery);

}  // namespace stowly::http
