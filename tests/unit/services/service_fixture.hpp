// A data root, fresh records and the three services over them, on a manual
// clock in the Shanghai zone. The records are an SQLite file in stowly_tests
// and a PostgreSQL database of their own in stowly_pg_tests: each program
// links its own openTestRecords, and the same suites run over both.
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
#include "store/store.hpp"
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

// The store under test with what the tests need beside the interface.
class TestRecords {
 public:
  virtual ~TestRecords() = default;
  virtual store::Store& store() = 0;
  // "sqlite" or "postgresql": for what only one engine has.
  virtual std::string_view engine() const = 0;
  // A statement written so that both databases understand it.
  virtual Result<void> exec(const std::string& sql) = 0;
  // Rows of a table meeting a condition with "?" placeholders (none: all).
  virtual Result<std::int64_t> count(std::string_view table, std::string_view where = "",
                                     const std::vector<db::Param>& params = {}) = 0;
};

// Fresh, migrated records; files the backend needs go below dir. A failure
// is reported as a test failure and answers null.
std::unique_ptr<TestRecords> openTestRecords(const std::string& dir);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    records = openTestRecords(dir.path());
    ASSERT_TRUE(records) << "no records to test with";
    store = &records->store();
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
    auto r = store->shareByCode(code);
    EXPECT_TRUE(r.ok() && *r) << code;
    return r.ok() && *r ? **r : models::FileCodes{};
  }

  // Every share, oldest first.
  std::vector<models::FileCodes> allShares() {
    auto page = store->listShares(0, -1, "");
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return {};
    std::vector<models::FileCodes> rows(page->rows.rbegin(), page->rows.rend());
    return rows;
  }

  std::int64_t rowCount(std::string_view table, std::string_view where = "",
                        const std::vector<db::Param>& params = {}) {
    auto n = records->count(table, where, params);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.message());
    return n.ok() ? *n : -1;
  }

  stowly::testing::TempDir dir;
  ManualClock clock{kMorning};
  std::unique_ptr<TestRecords> records;
  store::Store* store = nullptr;
  std::unique_ptr<config::AppSettings> settings;
  std::unique_ptr<StorageService> storage;
  std::unique_ptr<storage::Backends> backends;
  std::unique_ptr<FileService> files;
  std::unique_ptr<ChunkService> chunks;
};

}  // namespace stowly::services::testing
