// Shared pieces of the share and chunk end-to-end suites: one service
// process per suite in a fresh working directory, settings written before
// it starts, JSON replies, and direct looks into its database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "json/value.hpp"
#include "models/models.hpp"
#include "support/http_client.hpp"
#include "support/reply.hpp"
#include "support/service_process.hpp"
#include "utils/jwt.hpp"
#include "utils/secret.hpp"

namespace stowly::e2e {

using test::Reply;

// Keys the rate limiters by this address (the service believes the header
// from its loopback peer).
inline test::Headers from(const std::string& ip, test::Headers extra = {}) {
  extra.emplace_back("X-Real-IP", ip);
  return extra;
}

// The port of the service a test started last; the helpers below talk to it.
inline std::uint16_t& servicePort() {
  static std::uint16_t port = 0;
  return port;
}

inline Reply call(const std::string& method, const std::string& target, const test::Headers& headers = {},
                  const std::string& body = {}) {
  Reply r;
  r.raw = test::request(servicePort(), method, target, headers, body);
  auto ct = r.raw.header("Content-Type");
  if (ct && ct->find("application/json") != std::string::npos) {
    EXPECT_TRUE(json::parse(r.raw.body, r.body)) << r.raw.body;
  }
  return r;
}

inline Reply postJson(const std::string& target, const std::string& json, test::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return call("POST", target, headers, json);
}

inline Reply postForm(const std::string& target, const std::vector<test::MultipartItem>& items,
                      test::Headers headers = {}) {
  std::string contentType;
  std::string body = test::multipartBody(items, &contentType);
  headers.emplace_back("Content-Type", contentType);
  return call("POST", target, headers, body);
}

// A service with its own working directory; `settings` (may be empty) is
// stored as the "settings" row before the first start, the other keys
// keeping their defaults.
class Service {
 public:
  explicit Service(const json::Object& settings) {
    std::error_code ec;
    std::filesystem::create_directories(dir_.path() + "/data", ec);
    if (!settings.empty()) {
      auto opened = db::Database::open(dbPath());
      if (!opened) throw std::runtime_error(opened.message());
      auto& db = *opened.value();
      if (!models::migrate(db)) throw std::runtime_error("migrate failed");
      models::KeyValue row;
      row.Key = "settings";
      row.Value = json::write(json::Value(settings));
      if (!models::insert(db, row)) throw std::runtime_error("settings row not written");
    }
    process_ = std::make_unique<test::ServiceProcess>(dir_.path());
    servicePort() = process_->port();
  }

  const std::string& workDir() const { return dir_.path(); }
  std::string dataRoot() const { return dir_.path() + "/data"; }
  std::string dbPath() const { return dir_.path() + "/data/stowly.db"; }

  std::unique_ptr<db::Database> openDb() const {
    auto opened = db::Database::open(dbPath(), 1);
    if (!opened) throw std::runtime_error(opened.message());
    return std::move(opened).value();
  }

  std::optional<models::FileCodes> share(const std::string& code) const {
    auto db = openDb();
    auto r = models::first<models::FileCodes>(*db, "code = ?", {code});
    if (!r) return std::nullopt;
    return std::move(r).value();
  }

  std::int64_t count(const std::string& table) const {
    auto db = openDb();
    auto rows = db->query("SELECT COUNT(*) FROM " + table);
    return rows && !rows->empty() ? rows->front().getInt(0) : -1;
  }

  // An administrator token signed with the key the service holds.
  std::string adminToken() const {
    auto db = openDb();
    auto row = models::first<models::KeyValue>(*db, "`key` = ?", {std::string("settings")});
    json::Value v;
    if (!row || !json::parse(row->Value, v) || !v.find("admin_token")) throw std::runtime_error("no admin_token");
    // The service keys tokens with its secret file and the password hash.
    std::string secret = test::readFile(dataRoot() + "/secret.key");
    while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    utils::JWTUtil jwt(utils::DeriveKey(secret, v.find("admin_token")->asString(), "token"));
    return jwt.CreateToken(json::Object{{"is_admin", true}}, 3600);
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::ServiceProcess> process_;
};

}  // namespace stowly::e2e
