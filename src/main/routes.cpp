#include "main/app.hpp"

namespace stowly::app {

void registerRoutes(http::Router& router, db::Database& db, config::AppSettings& settings) {
  (void)router;
  (void)db;
  (void)settings;
}

}  // namespace stowly::app
