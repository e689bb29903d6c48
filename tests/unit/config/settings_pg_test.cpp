// Two instances on one PostgreSQL database: a settings change made through
// one is in force on the other within two seconds, even across a database
// restart, and administrator tokens signed by one are taken by the other
// when both read the same secret file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/app_settings.hpp"
#include "http/router.hpp"
#include "main/app.hpp"
#include "main/services.hpp"
#include "store/pg_store.hpp"
#include "support/http_client.hpp"
#include "support/postgres_server.hpp"
#include "support/test_server.hpp"
#include "tasks/settings_follower.hpp"
#include "utils/password.hpp"
#include "utils/secret.hpp"

namespace stowly::config {
namespace {

using namespace std::chrono;
using test::PostgresEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);
constexpr const char* kPassword = "admin-pass";

// What one instance runs with: its own store (its own connections), its
// own settings and data root, the route table on a port of its own.
struct Instance {
  Instance(const std::string& url, const std::string& dataRoot, const std::string& secret) {
    auto opened = store::PgStore::open(url, 2);
    if (!opened) throw std::runtime_error(opened.message());
    store = std::move(opened.value());
    if (auto m = store->migrate(); !m) throw std::runtime_error(m.message());
    settings = std::make_unique<AppSettings>(*store, [] { return utils::HashPassword(kPassword, 1000); });
    settings->LoadConfig();
    follower = std::make_unique<tasks::SettingsFollower>(*settings);
    std::filesystem::create_directories(dataRoot);
    services = std::make_unique<app::Services>(
        *store, *settings, app::ServicesEnv{SystemClock::instance(), dataRoot, "", secret, std::nullopt});
    quiet = std::fopen("/dev/null", "w");
    app::usePipeline(router, *services, quiet, quiet);
    app::registerRoutes(router, *services);
    server = std::make_unique<test::TestServer>(router);
  }
  ~Instance() {
    server.reset();
    follower.reset();
    if (quiet) std::fclose(quiet);
  }

  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& body,
                          const std::string& auth = "") {
    test::Headers headers{{"Content-Type", "application/json"}};
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    return test::request(server->port(), method, target, headers, body);
  }
  std::string login() {
    auto r = call("POST", "/admin/login", json::write(json::Object{{"password", kPassword}}));
    json::Value v;
    if (r.status != 200 || !json::parse(r.body, v)) return "";
    return "Bearer " + v.asObject()["detail"].asObject()["token"].asString();
  }

  std::unique_ptr<store::PgStore> store;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<tasks::SettingsFollower> follower;
  std::unique_ptr<app::Services> services;
  http::Router router;
  std::unique_ptr<test::TestServer> server;
  FILE* quiet = nullptr;
};

class SettingsAcrossInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = PostgresEnvironment::server();
    ASSERT_TRUE(server) << PostgresEnvironment::skipReason().value_or(PostgresEnvironment::startError());
    url = server->sharedDatabase("settings");
    auto s = store::PgStore::open(url, 1);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE((*s)->migrate().ok());
    auto c = (*s)->pool().acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->run("TRUNCATE filecodes, uploadchunk, keyvalue, uploadbytes RESTART IDENTITY", {}, "test").ok());
  }

  // Polls until the instance's value is the one wanted, at most `limit`;
  // the time it took.
  static std::optional<milliseconds> awaitValue(const AppSettings& s, const std::string& key, const std::string& want,
                                                milliseconds limit = seconds(2)) {
    const auto start = steady_clock::now();
    while (steady_clock::now() - start <= limit) {
      if (s.GetString(key) == want) return duration_cast<milliseconds>(steady_clock::now() - start);
      std::this_thread::sleep_for(milliseconds(20));
    }
    return std::nullopt;
  }

  test::PostgresServer* server = nullptr;
  std::string url;
  test::TempDir dir;
};

TEST_F(SettingsAcrossInstancesTest, AChangeThroughOneIsInForceOnTheOtherWithinTwoSeconds) {
  // The secret comes from one file outside either data root, as both
  // instances would be given it.
  auto secret = utils::LoadOrCreateSecret(dir.file("secret.key"));
  ASSERT_TRUE(secret.ok()) << secret.message();
  Instance a(url, dir.file("a"), *secret);
  Instance b(url, dir.file("b"), *secret);

  const std::string token = a.login();
  ASSERT_FALSE(token.empty());
  // B takes A's token: same secret, same stored password hash.
  auto changed = b.call("PATCH", "/admin/config/update",
                        json::write(json::Object{{"name", "Shared site"}, {"uploadSize", 1234}}), token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto seen = awaitValue(*a.settings, "name", "Shared site");
  ASSERT_TRUE(seen) << "instance A still has " << a.settings->GetString("name");
  EXPECT_EQ(a.settings->GetInt("uploadSize"), 1234);
  std::printf("[ settings ] seen on the other instance after %lld ms\n", static_cast<long long>(seen->count()));
  // The page A serves says so too.
  auto page = a.call("POST", "/", "");
  EXPECT_NE(page.body.find("Shared site"), std::string::npos) << page.body;

  // The secret itself is never stored in the database.
  auto c = a.store->pool().acquire();
  ASSERT_TRUE(c.ok());
  auto rows = (*c)->run("SELECT count(*) FROM keyvalue WHERE position($1 IN value) > 0", {*secret}, "test");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->int64(0, 0), 0);

  // An instance given another secret refuses A's token.
  auto other = utils::LoadOrCreateSecret(dir.file("other.key"));
  ASSERT_TRUE(other.ok());
  ASSERT_NE(*other, *secret);
  Instance stranger(url, dir.file("c"), *other);
  EXPECT_EQ(stranger.call("GET", "/admin/config/get", "", token).status, 401);
  EXPECT_EQ(a.call("GET", "/admin/config/get", "", token).status, 200);
}

TEST_F(SettingsAcrossInstancesTest, ChangesMadeOnBothBeforeEitherReloadsAreAllKept) {
  auto opened = store::PgStore::open(url, 1);
  ASSERT_TRUE(opened.ok());
  auto other = store::PgStore::open(url, 1);
  ASSERT_TRUE(other.ok());
  AppSettings a(**opened, [] { return std::string("hash"); });
  a.LoadConfig();
  AppSettings b(**other, [] { return std::string("hash"); });
  b.LoadConfig();
  ASSERT_TRUE(a.UpdateConfig(json::Object{{"name", "from A"}}).ok());
  // B has not reloaded yet: its change must not write A's away.
  ASSERT_TRUE(b.UpdateConfig(json::Object{{"description", "from B"}}).ok());
  EXPECT_EQ(b.GetString("name"), "from A");
  auto reloaded = a.Reload();
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(*reloaded);
  EXPECT_EQ(a.GetString("description"), "from B");
  EXPECT_EQ(a.GetString("name"), "from A");
  // Nothing new: nothing taken.
  EXPECT_FALSE(a.Reload().value());
}

// Restarts the program's one server.
TEST_F(SettingsAcrossInstancesTest, FollowingGoesOnAfterTheDatabaseRestarts) {
  auto opened = store::PgStore::open(url, 1);
  ASSERT_TRUE(opened.ok());
  auto other = store::PgStore::open(url, 1);
  ASSERT_TRUE(other.ok());
  AppSettings a(**opened, [] { return std::string("hash"); });
  a.LoadConfig();
  AppSettings b(**other, [] { return std::string("hash"); });
  b.LoadConfig();
  tasks::SettingsFollower follows(b);
  ASSERT_TRUE(a.UpdateConfig(json::Object{{"name", "before"}}).ok());
  ASSERT_TRUE(awaitValue(b, "name", "before"));

  server->stop();
  {
    struct StartAgain {
      test::PostgresServer* s;
      ~StartAgain() { s->start(); }
    } startAgain{server};
    // While the database is down the follower keeps what it had.
    EXPECT_FALSE(a.UpdateConfig(json::Object{{"name", "lost"}}).ok());
    EXPECT_EQ(b.GetString("name"), "before");
  }
  auto after = a.UpdateConfig(json::Object{{"name", "after"}});
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_TRUE(awaitValue(b, "name", "after"));
}

}  // namespace
}  // namespace stowly::config
