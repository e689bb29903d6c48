// The backends in use, built from the settings: the local disk always, the
// S3 store and the WebDAV server as configured at the time they are asked
// for (a settings change takes effect at the next upload).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "json/value.hpp"
#include "services/storage_service.hpp"
#include "storage/backend.hpp"
#include "utils/clock.hpp"

namespace stowly::storage {

class Backends {
 public:
  Backends(const config::AppSettings& settings, services::StorageService& disk, std::string spoolDir,
           const Clock& clock = SystemClock::instance());

  // Where new uploads go ("file_storage").
  Result<std::shared_ptr<Backend>> current();
  // The backend of a kind recorded with a share or a session ("" is the
  // local disk).
  Result<std::shared_ptr<Backend>> of(std::string_view kind);
  // A backend for settings not stored yet, to check them.
  Result<std::shared_ptr<Backend>> build(const json::Object& settings);

 private:
  Result<std::shared_ptr<Backend>> make(std::string_view kind, const json::Object& settings);

  const config::AppSettings& settings_;
  services::StorageService& disk_;
  std::string spoolDir_;
  const Clock& clock_;
  std::shared_ptr<Backend> local_;
  std::mutex mu_;
  // Per kind: the settings a backend was built from, and the backend.
  std::map<std::string, std::pair<std::string, std::shared_ptr<Backend>>, std::less<>> cache_;
};

}  // namespace stowly::storage
