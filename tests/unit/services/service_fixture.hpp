// A data root, a fresh database and the three services over them, on a
// manual clock in the Shanghai zone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "models/models.hpp"
#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "store/sqlite_store.hpp"
#include "unit/db/temp_dir.hpp"
#include "utils/clock.hpp"

namespace stowly::services::testing {

// 2025-03-07 10:00:00 in Shanghai.
inline const SysTime kMorning = SysTime(std::chrono::seconds(1741312800));

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every regular file below a folder, relative to it, sorted.
inline std::vector<std::string> regularFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto opened = db::Database::open(dir.file("stowly.db"));
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    store = std::make_unique<store::SqliteStore>(*db);
    ASSERT_TRUE(store->migrate().ok());
    settings = std::make_unique<config::AppSettings>(
        *store, [] { return std::string("secret-hash"); }, clock);
    storage = std::make_unique<StorageService>(*settings, dataRoot(), clock);
    backends = std::make_unique<storage::Backends>(*settings, *storage, dataRoot() + "/tmp", clock);
    files = std::make_unique<FileService>(*store, *settings, *storage, *backends, clock);
    chunks = std::make_unique<ChunkService>(*store, *settings, *storage, *files, *backends, clock);
  }

  std::string dataRoot() const { return dir.file("data"); }
  // Stored files only; the database lives beside the data root.
  std::vector<std::string> storedFiles() const { return regularFiles(dataRoot()); }

  void set(const std::string& key, json::Value v) {
    ASSERT_TRUE(settings->UpdateConfig(json::Object{{key, std::move(v)}}).ok());
  }

  models::FileCodes byCode(const std::string& code) {
    auto r = models::first<models::FileCodes>(*db, "code = ?", {code});
    EXPECT_TRUE(r.ok()) << code;
    return r.ok() ? r.value() : models::FileCodes{};
  }

  stowly::testing::TempDir dir;
  ManualClock clock{kMorning};
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::SqliteStore> store;
  std::unique_ptr<config::AppSettings> settings;
  std::unique_ptr<StorageService> storage;
  std::unique_ptr<storage::Backends> backends;
  std::unique_ptr<FileService> files;
  std::unique_ptr<ChunkService> chunks;
};

}  // namespace stowly::services::testing
