// Start-up: data root, database, schema, settings, themes, router, routes,
// maintenance, banner, listener.
#pragma once

#include <cstdint>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/router.hpp"

namespace stowly::app {

inline constexpr std::uint16_t kPort = 29344;

// The route table: every route of the service, in one place.
void registerRoutes(http::Router& router, db::Database& db, config::AppSettings& settings);

// The first-start administrator password: STOWLY_ADMIN_PASSWORD, or a
// generated one written to a file only the owner can read; returns its hash.
std::string firstStartPasswordHash(const std::string& dataRoot);

// Runs the service in the current directory; returns only on a fatal error.
int run();

}  // namespace stowly::app
