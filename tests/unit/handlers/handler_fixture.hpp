// The share and chunk handlers in process: a fresh database and data root,
// a manual clock in the Shanghai zone, and the routes on a local server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "handlers/chunk_handler.hpp"
#include "handlers/common.hpp"
#include "handlers/share_handler.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "models/models.hpp"
#include "support/http_client.hpp"
#include "support/reply.hpp"
#include "support/test_server.hpp"
#include "unit/db/temp_dir.hpp"
#include "utils/clock.hpp"

namespace stowly::handlers::testing {

using test::Reply;

inline test::Headers from(const std::string& ip, test::Headers extra = {}) {
  extra.emplace_back("X-Real-IP", ip);
  return extra;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto opened = db::Database::open(dir.file("stowly.db"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    ASSERT_TRUE(models::migrate(*db).ok());
    settings = std::make_unique<config::AppSettings>(
        *db, [] { return std::string("secret-hash"); }, clock);
    settings->LoadConfig();
  }

  // Builds the handlers and serves their routes; call after changing settings
  // that the constructors read.
  void start() {
    share = NewShareHandler(*db, *settings, clock, dataRoot());
    chunk = NewChunkHandler(*db, *settings, clock, dataRoot());
    auto s = router.group("/share");
    s.POST("/text/", bindHandler(share, &ShareHandler::ShareText));
    s.POST("/file/", bindHandler(share, &ShareHandler::ShareFile));
    s.GET("/select/", bindHandler(share, &ShareHandler::GetCodeFile));
    s.POST("/select/", bindHandler(share, &ShareHandler::SelectFile));
    s.GET("/download", bindHandler(share, &ShareHandler::DownloadFile));
    auto c = router.group("/chunk");
    c.POST("/upload/init/", bindHandler(chunk, &ChunkHandler::InitChunkUpload));
    c.POST("/upload/chunk/:uploadId/:chunkIndex", bindHandler(chunk, &ChunkHandler::UploadChunk));
    c.DELETE("/upload/:uploadId", bindHandler(chunk, &ChunkHandler::CancelUpload));
    c.GET("/upload/status/:uploadId", bindHandler(chunk, &ChunkHandler::GetUploadStatus));
    c.POST("/upload/complete/:uploadId", bindHandler(chunk, &ChunkHandler::CompleteUpload));
    server = std::make_unique<test::TestServer>(router);
  }

  void set(const std::string& key, json::Value v) { settings->UpdateConfig(json::Object{{key, std::move(v)}}); }
  std::string dataRoot() const { return dir.file("data"); }

  // Every regular file under the data root.
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dataRoot(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path().string());
    return out;
  }

  Reply call(const std::string& method, const std::string& target, const test::Headers& headers = {},
             const std::string& body = {}) {
    Reply r;
    r.raw = test::request(server->port(), method, target, headers, body);
    auto ct = r.raw.header("Content-Type");
    if (ct && ct->find("application/json") != std::string::npos) {
      EXPECT_TRUE(json::parse(r.raw.body, r.body));
    }
    return r;
  }
  Reply postJson(const std::string& target, const std::string& body, test::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, headers, body);
  }
  Reply postForm(const std::string& target, const std::vector<test::MultipartItem>& items, test::Headers headers = {}) {
    std::string ct;
    std::string body = test::multipartBody(items, &ct);
    headers.emplace_back("Content-Type", ct);
    return call("POST", target, headers, body);
  }

  stowly::testing::TempDir dir;
  // 1700000000 s: the first second of a download-key period.
  ManualClock clock;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<config::AppSettings> settings;
  std::shared_ptr<ShareHandler> share;
  std::shared_ptr<ChunkHandler> chunk;
  http::Router router;
  std::unique_ptr<test::TestServer> server;
};

}  // namespace stowly::handlers::testing
