#include "main/app.hpp"

// Handler headers (one line each, added as the handlers land).
// @@includes

namespace stowly::app {

// The whole route table. Handler objects live as long as the process.
void registerRoutes(http::Router& router, db::Database& db, config::AppSettings& settings) {
  (void)db;
  (void)settings;
  // @@handlers

  // @@index-routes

  // @@share-routes

  // @@chunk-routes

  // @@admin-routes
  (void)router;
}

}  // namespace stowly::app
