// The whole service in process: a fresh database and data root, the
// settings, every service and the service's own route table and pipeline on
// a local server, on a manual clock in the Shanghai zone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "main/app.hpp"
#include "main/services.hpp"
#include "store/sqlite_store.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "utils/clock.hpp"

namespace stowly::test {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override { server.reset(); }

  // Opens the database; a settings row given is stored before the first
  // load, and firstPassword answers the first start's password hash.
  void open(
      std::optional<std::string> storedSettings = std::nullopt,
      std::function<std::string()> firstPassword = [] { return std::string("secret-hash"); }) {
    std::filesystem::create_directories(dataRoot());
    auto opened = db::Database::open(dir.file("stowly.db"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    store = std::make_unique<store::SqliteStore>(*db);
    ASSERT_TRUE(store->migrate().ok());
    if (storedSettings) {
      ASSERT_TRUE(store->putValue("settings", *storedSettings, clock).ok());
    }
    settings = std::make_unique<config::AppSettings>(*store, std::move(firstPassword), clock);
    settings->LoadConfig();
  }

  // Builds the services and serves the route table; call after changing
  // settings that the services read when they are made.
  void serve(std::string secret = {}) {
    server.reset();
    services = std::make_unique<app::Services>(
        *store, *settings, app::ServicesEnv{clock, dataRoot(), dir.file("themes"), std::move(secret), redis});
    router = std::make_unique<http::Router>();
    if (!quiet) quiet = std::fopen("/dev/null", "w");
    app::usePipeline(*router, *services, quiet, quiet);
    app::registerRoutes(*router, *services);
    server = std::make_unique<TestServer>(*router);
  }

  ~AppTest() override {
    server.reset();
    if (quiet) std::fclose(quiet);
  }

  std::string dataRoot() const { return dir.file("data"); }
  void set(const std::string& key, json::Value v) {
    ASSERT_TRUE(settings->UpdateConfig(json::Object{{key, std::move(v)}}).ok());
  }

  TempDir dir;
  ManualClock clock;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::SqliteStore> store;
  std::unique_ptr<config::AppSettings> settings;
  std::unique_ptr<app::Services> services;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<TestServer> server;
  FILE* quiet = nullptr;
  // The limiters' Redis for the services serve() builds; none: in memory.
  std::optional<utils::RedisAddress> redis;
};

}  // namespace stowly::test
