/*
 * Checks and normalizes changes to the settings, and hides secrets in the view given out. The two
 * directions fit together: visibleSettings blanks the password hash and puts kSecretMask over
 * secrets that are set, and prepareUpdate drops an empty password or a mask that comes back, so
 * returning the view unchanged leaves the stored secrets alone. prepareUpdate works on its own
 * copy of the changes and stops at the first bad value. Storing the result is left to the caller.
 */
#include "config/settings_update.hpp"

#include <charconv>
#include <cmath>

#include "common/messages.hpp"
#include "common/numbers.hpp"
#include "common/paths.hpp"
#include "utils/password.hpp"

namespace stowly::config {

namespace {

constexpr std::int64_t kYearMinutes = 366 * 24 * 60;

// The settings that hold integers, with the values that make sense.
struct IntegerKey {
  std::string_view key;
  std::int64_t min;
  std::int64_t max;
};
constexpr IntegerKey kIntegerKeys[] = {
    {"chunkSessionsPerClient", 1, 1'000'000},
    {"chunkSessionsTotal", 1, 100'000'000},
    {"codeLength", 5, 12},
    {"codeQuarantineDays", 0, 3660},
    {"errorCount", 1, 1'000'000},
    {"errorMinute", 0, kYearMinutes},
    {"errorSiteCount", 0, 1'000'000'000},
    {"errorSiteMinute", 1, kYearMinutes},
    {"max_save_seconds", 0, 100LL * 366 * 86400},
    {"onedrive_proxy", 0, 1},
    {"openUpload", 0, 1},
    {"port", 0, 65535},
    {"s3_proxy", 0, 1},
    {"uploadCount", 1, 1'000'000},
    {"uploadDailyBytes", 0, std::int64_t{1} << 60},
    {"uploadMinute", 0, kYearMinutes},
    {"uploadSize", 0, std::int64_t{1} << 50},
};

constexpr std::string_view kSecretKeys[] = {"s3_secret_access_key", "webdav_password", "aws_session_token",
                                            "onedrive_password"};

constexpr size_t kMinPasswordLength = 6;

bool isEmptyText(const json::Value& v) { return v.isNull() || (v.isString() && v.asString().empty()); }

Error invalid(std::string_view message) { return makeError(ErrorKind::Invalid, std::string(message)); }

}  // namespace

// Text that is no plain integer comes back unchanged, so the isNumber check in prepareUpdate
// refuses it. A fraction given as a number is truncated by valueToInt: 5.9 becomes 5.
json::Value coerceInteger(const json::Value& v) {
  if (v.isNumber()) return json::Value(valueToInt(v));
  if (v.isString()) {
    if (auto i = parseInt(v.asString())) return json::Value(*i);
  }
  return v;
}

json::Value coerceOpacity(const json::Value& v) {
  if (!v.isString()) return v;
  std::string_view s = v.asString();
  std::string_view body = s;
  // std::from_chars accepts "-" but no leading "+", so that sign is taken off by hand.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // The pointer test refuses trailing text such as "0.5x". An empty text also returns here, which
  // keeps s.front() below valid.
  if (body.empty() || r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(d)) return v;
  if (s.front() == '+' && body.front() == '-') return v;  // "+-1"
  return json::Value(d);
}

json::Object visibleSettings(const AppSettings& settings) {
  json::Object all = settings.GetAllConfig();
  all["admin_token"] = "";
  for (auto key : kSecretKeys) {
    auto it = all.find(key);
    // An empty secret stays empty, so the reader can tell one that is not set from one that is
    // hidden.
    if (it != all.end() && !isEmptyText(it->second)) it->second = std::string(kSecretMask);
  }
  return all;
}

Result<json::Object> prepareUpdate(json::Object changes, const AppSettings& settings) {
  changes.erase("themesChoices");

  // Empty keeps the password; the stored hash sent back keeps it too.
  if (auto admin = changes.find("admin_token"); admin != changes.end()) {
    const std::string typed = isEmptyText(admin->second) ? "" : valueToString(admin->second);
    // Hashing the stored hash again would make it the new password and lock out the one it stands
    // for.
    if (typed.empty() || typed == settings.GetString("admin_token")) {
      changes.erase(admin);
    } else {
      if (typed.size() < kMinPasswordLength) return invalid(msg::kPasswordTooShort);
      admin->second = utils::HashPassword(typed);
    }
  }

  for (auto key : kSecretKeys) {
    auto it = changes.find(key);
    if (it != changes.end() && it->second.isString() && it->second.asString() == kSecretMask) changes.erase(it);
  }

  for (const auto& k : kIntegerKeys) {
    auto it = changes.find(k.key);
    if (it == changes.end() || it->second.isNull()) continue;
    json::Value v = coerceInteger(it->second);
    if (!v.isNumber()) return invalid(msg::kBadParams);
    // A number too large for 64 bits arrives clamped to the type's limit, which lies outside each
    // range in kIntegerKeys, so it is refused rather than wrapped.
    const std::int64_t i = valueToInt(v);
    if (i < k.min || i > k.max) return invalid(msg::kBadParams);
    // Keeps the integer and not what was sent, so "12" sent as text is stored as 12.
    it->second = json::Value(i);
  }
  if (auto it = changes.find("codeAlphabet"); it != changes.end() && !it->second.isNull()) {
    if (!it->second.isString() || (it->second.asString() != "digits" && it->second.asString() != "alnum"))
      return invalid(msg::kBadParams);
  }
  if (auto it = changes.find("opacity"); it != changes.end() && !it->second.isNull())
    it->second = coerceOpacity(it->second);

  if (auto it = changes.find("storage_path"); it != changes.end() && !it->second.isNull()) {
    std::string path = valueToString(it->second);
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // Leading slashes are skipped for this test only, because containedPath refuses absolute
    // paths. "/data" passes and "/../x" does not; the value itself stays as it was sent.
    if (!containedPath(rel)) return invalid(msg::kBadStoragePath);
  }
  if (auto it = changes.find("themesSelect"); it != changes.end() && !it->second.isNull()) {
    std::string theme = valueToString(it->second);
    std::string_view name = theme;
    // "themes/2024" and "2024" both come down to the name "2024". The backslash needs a test of
    // its own because isPlainEntryName knows only "/" as a separator.
    if (name.rfind("themes/", 0) == 0) name.remove_prefix(7);
    if (!isPlainEntryName(name) || name.find('\\') != std::string_view::npos) return invalid(msg::kBadTheme);
  }
  return changes;
}

}  // namespace stowly::config
