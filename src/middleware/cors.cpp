#include "middleware/cors.hpp"

namespace stowly::middleware {

http::Middleware CORS() {
  return [](http::Request& req, http::Response& res, const std::function<void()>& next) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers",
                  "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    // No Allow-Credentials: with any origin allowed it would let every site
    // read answers made with the visitor's credentials; browsers refuse the
    // pair anyway, and the client sends its token as a header, not a cookie.
    res.setHeader("Access-Control-Max-Age", "3600");
    if (req.method == "OPTIONS") {
      res.data(204, "", "");
      res.aborted = true;
      return;
    }
    next();
  };
}

}  // namespace stowly::middleware
