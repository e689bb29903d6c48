// The settings store: 44 built-in defaults under the administrator's stored
// values, kept in the "settings" row as one JSON object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/value.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"

namespace stowly::config {

class AppSettings {
 public:
  // firstStartPassword is asked only when no administrator password is
  // stored yet; it returns the password hash to store (see utils/password).
  AppSettings(store::Store& store, std::function<std::string()> firstStartPassword = {},
              const Clock& clock = SystemClock::instance());

  void InitDefaultConfig();
  void LoadConfig();

  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  std::int64_t GetInt64(std::string_view key) const { return GetInt(key); }
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  bool GetBool(std::string_view key) const { return GetInt(key) == 1; }
  json::Object GetAllConfig() const;
  // Applies every known key at once; readers see all of it or none. When
  // the row cannot be stored nothing changes and the error says why. Keys
  // another instance stored meanwhile are kept.
  Result<void> UpdateConfig(const json::Object& changes);
  // Takes the stored row when another instance changed it since this one
  // last read or wrote it; true when it did. An unreadable row is left alone.
  Result<bool> Reload();
  // The first start's time as stored ("sys_start", ms since 1970).
  std::optional<std::string> StartTime() const;

  // True when a "settings" row existed at load time (not a first start).
  bool hadStoredSettings() const { return hadStored_; }

 private:
  json::Value lookup(std::string_view key) const;
  // Reload with writeMu_ held.
  Result<bool> takeStoredRow();
  Result<void> writeRow(const json::Object& values);

  store::Store& store_;
  std::function<std::string()> firstStartPassword_;
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::mutex writeMu_;  // keeps row writes in the order of the updates
  json::Object defaultConfig_;
  json::Object userConfig_;
  bool hadStored_ = false;
  std::string lastRow_;  // the row as last read or written (writeMu_)
};

// Coercions shared with the settings update handler.
std::string valueToString(const json::Value& v);
std::int64_t valueToInt(const json::Value& v);

}  // namespace stowly::config
