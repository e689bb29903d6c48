// Start-up: options, data root, database, schema, settings, themes, router,
// routes, maintenance, banner, listeners; and the orderly stop on SIGTERM or
// SIGINT.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "main/options.hpp"
#include "main/services.hpp"
#include "utils/clock.hpp"

namespace stowly::app {

// The request pipeline every route runs through: access log, metrics, crash
// recovery, security headers, cross-origin headers.
void usePipeline(http::Router& router, Services& services, FILE* accessLog, FILE* errors);
// The route table: every route of the service, in one place.
void registerRoutes(http::Router& router, Services& services);

// The first-start administrator password: STOWLY_ADMIN_PASSWORD, or a
// generated one written to a file only the owner can read; returns its hash.
std::string firstStartPasswordHash(const std::string& dataRoot);

// The whole program: exit status 0 after a stop by signal, 1 on a fatal
// start-up error, 2 on a bad command line.
int main(int argc, char** argv);

// `stowly migrate --from FILE --to URL` (argv[0] is "migrate"): copies the
// records of an SQLite database into an empty PostgreSQL one. Exit status 0
// when done, 1 on failure, 2 on a bad command line.
int migrateCommand(int argc, const char* const argv[]);

// Runs the service with these options until SIGTERM or SIGINT.
int run(const Options& options);

}  // namespace stowly::app
