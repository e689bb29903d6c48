/*
 * Checks which route a request gets and what the router answers by itself: redirects, 404s and
 * OPTIONS. The fixture's tests send real requests to a server, so the middleware's headers are
 * seen as a client sees them. The later tests ask the router directly, without a network, about
 * waiting, precedence and redirect targets. Handlers answer with a tag of their own where the test
 * has to tell which route was picked.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/pipeline.hpp"
#include "middleware/cors.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace stowly::http {
namespace {

using test::request;
using test::TestServer;

// Holds one router with recovery, CORS and a small set of routes; the tests start their own server
// on it.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.use(Recovery(stderr));
    router.use(middleware::CORS());
    // Builds a handler that returns its tag and the captured parameters, so one body shows both
    // the route chosen and what it captured.
    auto echo = [](const char* tag) {
      return [tag](Request& req, Response& res) {
        json::Object o{{"tag", tag}};
        for (auto& [k, v] : req.params) o.emplace(k, v);
        res.ok(o);
      };
    };
    router.add("GET", "/", echo("root"));
    auto share = router.group("/share");
    share.POST("/text/", echo("text"));
    share.GET("/select/", echo("select"));
    router.group("/chunk").POST("/upload/chunk/:uploadId/:chunkIndex", echo("chunk"));
    router.add("GET", "/assets/*filepath", echo("asset"));
    router.add("POST", "/admin/login", echo("login"));
    // Throws out of the handler to exercise Recovery, the first middleware installed.
    router.add("GET", "/boom", [](Request&, Response&) { throw std::runtime_error("boom"); });
  }
  Router router;
};

// A named segment captures just its text, while a catch-all keeps the leading slash:
// "/assets/a/b.js" gives "/a/b.js", and "/assets/" gives "/", never an empty value.
TEST_F(RouterTest, RoutesWithParamsAndCatchAll) {
  TestServer srv(router);
  auto r = request(srv.port(), "POST", "/chunk/upload/chunk/abc/7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":200,"detail":{"chunkIndex":"7","tag":"chunk","uploadId":"abc"},"message":"ok"})");
  r = request(srv.port(), "GET", "/assets/a/b.js");
  EXPECT_NE(r.body.find(R"("filepath":"/a/b.js")"), std::string::npos) << r.body;
  r = request(srv.port(), "GET", "/assets/");
  EXPECT_NE(r.body.find(R"("filepath":"/")"), std::string::npos) << r.body;
  // Matching is against the decoded path, case-sensitively.
  r = request(srv.port(), "GET", "/assets/%E6%8A%A5.js");
  EXPECT_NE(r.body.find("/报.js"), std::string::npos) << r.body;
  EXPECT_EQ(request(srv.port(), "POST", "/Share/text/").status, 404);
}

// When only a trailing slash keeps a path from matching a route, the router redirects to the form
// that exists, adding or removing the slash. GET gets 301; POST gets 307, which obliges the client
// to repeat the method and body.
TEST_F(RouterTest, TrailingSlashRedirects) {
  TestServer srv(router);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    // In the last case the prefix is cleaned before use: the double slash collapses, "v1/.."
    // cancels out and "$" is dropped, so "/api//v1/../x$y" becomes "/api/xy".
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* location;
  } cases[] = {
      {"post adds slash", "POST", "/share/text", {}, 307, "/share/text/"},
      {"get keeps query", "GET", "/share/select?code=12345", {}, 301, "/share/select/?code=12345"},
      {"assets folder", "GET", "/assets", {}, 301, "/assets/"},
      {"removes slash", "POST", "/admin/login/", {}, 307, "/admin/login"},
      {"forwarded prefix cleaned",
       "GET",
       "/share/select",
       {{"X-Forwarded-Prefix", "/api//v1/../x$y"}},
       301,
       "/api/xy/share/select/"},
  };
  for (auto& c : cases) {
    auto r = request(srv.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Location").value_or(""), c.location) << c.name;
    // Redirects go out without the CORS header, unlike the 404s in the next test.
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << c.name;
  }
  // A redirected GET also has an HTML body with a link to the new address.
  auto r = request(srv.port(), "GET", "/share/select");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<a href=\"/share/select/\">"), std::string::npos);
}

// A path known only under another method is a plain 404, with neither a 405 nor a redirect, and
// HEAD does not fall back to the GET route. OPTIONS is answered 204 whether or not the path has a
// route. The CORS headers must be on all of these.
TEST_F(RouterTest, NotFoundCarriesCorsAndOptionsAnswers204) {
  TestServer srv(router);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"unknown path", "GET", "/nothing", 404},
      {"wrong method", "GET", "/share/text/", 404},
      {"no redirect for other method", "GET", "/admin/login/", 404},
      {"head", "HEAD", "/", 404},
      {"options anywhere", "OPTIONS", "/whatever/x", 204},
      {"options on route", "OPTIONS", "/share/text/", 204},
  };
  for (auto& c : cases) {
    auto r = request(srv.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*") << c.name;
    EXPECT_EQ(r.header("Access-Control-Max-Age").value_or(""), "3600") << c.name;
    // Any origin, so never with credentials.
    EXPECT_FALSE(r.header("Access-Control-Allow-Credentials")) << c.name;
    // An answer to HEAD carries no body, so there is no text to compare.
    if (c.status == 404 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found") << c.name;
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain") << c.name;
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

// The exception becomes a 500 with an empty body, so its message does not reach the client. The
// second request shows that the server survived it.
TEST_F(RouterTest, UncaughtErrorAnswers500AndServingGoesOn) {
  TestServer srv(router);
  auto r = request(srv.port(), "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(request(srv.port(), "GET", "/").status, 200);
}

// neverWaits() is true for a route marked Waits::Never and for what the router answers itself, a
// redirect or a 404. A route added without a mark counts as one that may wait, so forgetting the
// mark errs on the careful side.
TEST(RouterWaits, OnlyMarkedRoutesAndTheRoutersOwnAnswersNeverWait) {
  Router router;
  // Does nothing, as the test only asks about routes and serves none.
  auto none = [](Request&, Response&) {};
  router.add("GET", "/assets/*filepath", none, Waits::Never);
  router.add("POST", "/assets/*filepath", none);
  router.add("GET", "/s/:code", none);
  router.group("/share").GET("/select/", none, Waits::Never);
  router.add("GET", "/healthz", none);
  struct Case {
    const char* method;
    const char* path;
    bool never;
  } cases[] = {
      {"GET", "/assets/a/b.js", true}, {"POST", "/assets/a/b.js", false},  // same path, another method
      {"GET", "/s/12345", false},      {"GET", "/share/select/", true},
      {"GET", "/healthz", false},      {"GET", "/healthz/", true},      // a redirect
      {"GET", "/share/select", true},  {"GET", "/no/such/path", true},  // the 404
      {"DELETE", "/s/12345", true},
  };
  for (auto& c : cases) EXPECT_EQ(router.neverWaits(c.method, c.path), c.never) << c.method << " " << c.path;
}

// Exact paths are looked up rather than scanned: the table's order must
// still pick the route, whichever kind comes first.
TEST(RouterPrecedence, FirstRouteInTableOrderWins) {
  // GET and POST add the same two "/s" routes in opposite order. GET "/s/new" therefore goes to
  // the pattern added before it, while POST "/s/new" goes to the exact route.
  Router router;
  auto tag = [](const char* t) { return [t](Request&, Response& res) { res.text(200, t); }; };
  router.add("GET", "/s/:code", tag("get-param"));
  router.add("GET", "/s/new", tag("get-exact"));  // shadowed by the pattern
  router.add("POST", "/s/new", tag("post-exact"));
  router.add("POST", "/s/:code", tag("post-param"));
  router.add("GET", "/dup", tag("dup-first"));
  router.add("GET", "/dup", tag("dup-second"));
  router.add("GET", "/files/*rest", tag("files"));
  router.add("GET", "/files/list", tag("files-list"));  // shadowed by the catch-all
  // The GET catch-all does not shadow this one, because precedence counts only among routes of the
  // same method.
  router.add("PUT", "/files/list", tag("put-list"));
  // A null body means that only the status is checked. POST "/files/list/" is a 404 since no POST
  // route exists without the slash either, whereas PUT has one and gets a 307. GET "/files" is
  // redirected because adding a slash reaches the catch-all.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/s/new", 200, "get-param"},    {"POST", "/s/new", 200, "post-exact"},
      {"POST", "/s/abc", 200, "post-param"},  {"GET", "/dup", 200, "dup-first"},
      {"GET", "/files/list", 200, "files"},   {"PUT", "/files/list", 200, "put-list"},
      {"DELETE", "/s/new", 404, nullptr},     {"GET", "/s/new/", 301, nullptr},
      {"POST", "/files/list/", 404, nullptr}, {"GET", "/dup/", 301, nullptr},
      {"PUT", "/files/list/", 307, nullptr},  {"GET", "/files", 301, nullptr},
  };
  for (auto& c : cases) {
    Request req;
    Response res;
    req.method = c.method;
    req.path = c.path;
    router.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    }
  }
}

// A missing prefix and an empty one give the same result, and "?" is added only when there is a
// query. Characters such as "<" and ">" are dropped from the prefix, so "/p<script>" ends up as
// "/pscript" and cannot bring markup into the redirect page.
TEST(RedirectLocation, PrefixRules) {
  EXPECT_EQ(redirectLocation("/a/", std::nullopt, ""), "/a/");
  EXPECT_EQ(redirectLocation("/a/", std::string_view(""), "x=1"), "/a/?x=1");
  EXPECT_EQ(redirectLocation("/a/", std::string_view("/p<script>"), ""), "/pscript/a/");
}

}  // namespace
}  // namespace stowly::http
