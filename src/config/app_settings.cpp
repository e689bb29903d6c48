#include "config/app_settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "utils/password.hpp"

namespace stowly::config {

namespace {

constexpr const char* kSettingsKey = "settings";
constexpr const char* kStartKey = "sys_start";
constexpr const char* kAdminKey = "admin_token";
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

json::Object builtInDefaults() {
  json::Object d;
  d["file_storage"] = "local";
  d["storage_path"] = "";
  d["name"] = "请自己起一个网站名";
  d["description"] = "开箱即用的文件快传系统";
  d["notify_title"] = "通知";
  d["notify_content"] = "请填写欢迎语";
  d["page_explain"] = "请填写提示内容";
  d["keywords"] = "Stowly, 口令传送箱, 匿名口令分享文本, 文件";
  d["s3_access_key_id"] = "";
  d["s3_secret_access_key"] = "";
  d["s3_bucket_name"] = "";
  d["s3_endpoint_url"] = "";
  d["s3_region_name"] = "auto";
  d["s3_signature_version"] = "s3v2";
  d["s3_hostname"] = "";
  d["s3_proxy"] = 0;
  d["max_save_seconds"] = 0;
  d["aws_session_token"] = "";
  d["onedrive_domain"] = "";
  d["onedrive_client_id"] = "";
  d["onedrive_username"] = "";
  d["onedrive_password"] = "";
  d["onedrive_root_path"] = "stowly_storage";
  d["onedrive_proxy"] = 0;
  d["webdav_root_path"] = "stowly_storage";
  d["webdav_proxy"] = 0;
  // No built-in password: the first start supplies its hash.
  d[kAdminKey] = "";
  d["openUpload"] = 1;
  d["uploadSize"] = 10485760;
  d["expireStyle"] = json::Array{"day", "hour", "minute", "forever", "count"};
  d["uploadMinute"] = 1;
  d["enableChunk"] = 0;
  d["webdav_url"] = "";
  d["webdav_password"] = "";
  d["webdav_username"] = "";
  d["opacity"] = 0.9;
  d["background"] = "";
  d["uploadCount"] = 10;
  d["themesSelect"] = "themes/2024";
  d["errorMinute"] = 1;
  d["errorCount"] = 1;
  d["showAdminAddr"] = 0;
  // What guests may store, and how codes stand up to guessing.
  d["uploadDailyBytes"] = 0;  // per client address and day; 0: 20 × uploadSize
  d["chunkSessionsPerClient"] = 5;
  d["chunkSessionsTotal"] = 1000;
  d["codeQuarantineDays"] = 7;
  d["errorSiteCount"] = 100;  // failed look-ups of the whole site; 0: no such budget
  d["errorSiteMinute"] = 10;
  d["codeLength"] = 5;
  d["codeAlphabet"] = "digits";
  d["robotsText"] = "User-agent: *\nDisallow: /";
  d["themesChoices"] =
      json::Array{json::Object{{"name", "2024"}, {"key", "themes/2024"}, {"author", "Vey"}, {"version", "1.0"}}};
  return d;
}

std::int64_t clampDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

// Base-10 integer with an optional sign and nothing else; out of range
// clamps to the nearest limit, anything else is 0.
std::int64_t parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (r.ec == std::errc::result_out_of_range || magnitude > kMinMagnitude || (!negative && magnitude == kMinMagnitude))
    return negative ? kMin : kMax;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string valueToString(const json::Value& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return "";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          return json::formatDoubleShort(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else
          return json::write(v);  // lists and objects: their JSON text
      },
      v.v);
}

std::int64_t valueToInt(const json::Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (auto u = std::get_if<std::uint64_t>(&v.v)) return *u > static_cast<std::uint64_t>(kMax) ? kMax : *u;
  if (auto d = std::get_if<double>(&v.v)) return clampDouble(*d);
  if (auto s = std::get_if<std::string>(&v.v)) return parseInteger(*s);
  return 0;
}

// Writes the settings row: saves the existing one, or inserts when there is none.
Result<void> AppSettings::writeRow(const json::Object& values) {
  std::string row = json::write(json::Value(values));
  auto r = store_.putValue(kSettingsKey, row, clock_);
  if (!r) {
    logLine("配置保存失败: " + r.message());
    return r;
  }
  lastRow_ = std::move(row);
  return r;
}

AppSettings::AppSettings(store::Store& store, std::function<std::string()> firstStartPassword, const Clock& clock)
    : store_(store), firstStartPassword_(std::move(firstStartPassword)), clock_(clock) {
  InitDefaultConfig();
}

void AppSettings::InitDefaultConfig() {
  auto defaults = builtInDefaults();
  std::unique_lock lock(mu_);
  defaultConfig_ = std::move(defaults);
}

void AppSettings::LoadConfig() {
  InitDefaultConfig();
  json::Object defaults;
  {
    std::shared_lock lock(mu_);
    defaults = defaultConfig_;
  }
  json::Object user;
  bool stored = false;

  auto askPassword = [&]() -> std::string { return firstStartPassword_ ? firstStartPassword_() : std::string(); };

  std::lock_guard writing(writeMu_);
  auto read = store_.value(kSettingsKey);
  std::optional<std::string> row = read ? *read : std::nullopt;
  if (row) lastRow_ = *row;
  if (!row || row->empty()) {
    // First start: the defaults, with the new password's hash, become the row.
    defaults[kAdminKey] = askPassword();
    // Also held as a stored value, so that a row rewritten by an update in
    // this run still carries it and the password survives a restart.
    user[kAdminKey] = defaults[kAdminKey];
    (void)writeRow(defaults);
  } else {
    stored = true;
    json::Value parsed;
    bool isObject = json::parse(*row, parsed) && parsed.isObject();
    if (isObject) user = std::move(parsed.asObject());
    auto it = user.find(kAdminKey);
    std::string current = valueToString(it != user.end() ? it->second : defaults[kAdminKey]);
    if (!isObject) {
      // An unreadable row is left as it is; this run gets a password of its own.
      if (current.empty()) defaults[kAdminKey] = askPassword();
    } else if (current.empty()) {
      user[kAdminKey] = askPassword();
      (void)writeRow(user);
    } else if (!utils::IsPasswordHash(current)) {
      // A clear-text password (older or hand-edited row) is replaced by its hash.
      user[kAdminKey] = utils::HashPassword(current);
      (void)writeRow(user);
    }
  }

  {
    std::unique_lock lock(mu_);
    defaultConfig_ = std::move(defaults);
    userConfig_ = std::move(user);
    hadStored_ = stored;
  }

  auto start = store_.value(kStartKey);
  if (start && !*start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
    (void)store_.putValue(kStartKey, std::to_string(ms), clock_);
  }
  logLine("配置加载完成");
}

json::Value AppSettings::lookup(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (auto it = userConfig_.find(key); it != userConfig_.end()) return it->second;
  if (auto it = defaultConfig_.find(key); it != defaultConfig_.end()) return it->second;
  return nullptr;
}

std::string AppSettings::GetString(std::string_view key) const { return valueToString(lookup(key)); }

std::int64_t AppSettings::GetInt(std::string_view key) const { return valueToInt(lookup(key)); }

std::vector<std::string> AppSettings::GetStringSlice(std::string_view key) const {
  json::Value v = lookup(key);
  std::vector<std::string> out;
  if (!v.isArray()) return out;
  for (auto& e : v.asArray()) out.push_back(valueToString(e));
  return out;
}

json::Object AppSettings::GetAllConfig() const {
  std::shared_lock lock(mu_);
  json::Object all = defaultConfig_;
  for (auto& [k, v] : userConfig_) all[k] = v;
  return all;
}

Result<bool> AppSettings::Reload() {
  std::lock_guard writing(writeMu_);
  return takeStoredRow();
}

Result<bool> AppSettings::takeStoredRow() {
  auto read = store_.value(kSettingsKey);
  if (!read) return read.error();
  if (!*read || **read == lastRow_) return false;
  lastRow_ = **read;
  json::Value parsed;
  if (!json::parse(lastRow_, parsed) || !parsed.isObject()) return false;
  std::unique_lock lock(mu_);
  userConfig_ = std::move(parsed.asObject());
  return true;
}

Result<void> AppSettings::UpdateConfig(const json::Object& changes) {
  std::lock_guard writing(writeMu_);
  // Instances sharing the row change it one at a time, each starting from
  // what the last one stored.
  auto held = store_.lock(kSettingsKey);
  if (!held) return held.error();
  if (auto r = takeStoredRow(); !r) return r.error();
  json::Object before;
  json::Object snapshot;
  {
    std::unique_lock lock(mu_);
    before = userConfig_;
    for (auto& [k, v] : changes) {
      if (defaultConfig_.count(k)) userConfig_[k] = v;
    }
    snapshot = userConfig_;
  }
  auto r = writeRow(snapshot);
  if (!r) {
    // Not stored, so not in force either: a restart would lose it.
    std::unique_lock lock(mu_);
    userConfig_ = std::move(before);
  }
  return r;
}

std::optional<std::string> AppSettings::StartTime() const {
  auto v = store_.value(kStartKey);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace stowly::config
