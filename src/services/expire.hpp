// Pickup codes and the lifetime of a new share, shared by the file and the
// chunked-upload services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "models/models.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"

namespace stowly::services {

// Codes are never longer than this; a longer one is nobody's.
inline constexpr size_t kMaxCodeBytes = 64;
// What "max_save_seconds" 0 stands for: seven days.
inline constexpr std::int64_t kDefaultMaxSaveSeconds = 7 * 86400;

// The shape of a pickup code: its length, and digits (the first never 0) or
// A-Z0-9.
struct CodeForm {
  int length = 5;
  bool digits = true;
  friend bool operator==(const CodeForm&, const CodeForm&) = default;
};

// Shares kept for ever carry five of A-Z0-9, whatever the settings say.
inline constexpr CodeForm kForeverCodeForm{5, false};

// A code of this form from the secure random source, every one equally likely.
std::string randomCode(CodeForm form);

struct ExpireInfo {
  std::optional<SysTime> expiredAt;
  std::int64_t expiredCount = -1;
  std::int64_t usedCount = 0;
  std::string code;
  CodeForm codeForm;  // the form code was drawn in
};

// The same local clock time `days` calendar days later (or earlier); none
// when the result cannot be represented.
std::optional<SysTime> addCalendarDays(SysTime t, std::int64_t days);
// t plus seconds, none on overflow.
std::optional<SysTime> addSeconds(SysTime t, std::int64_t seconds);

class ExpiryRules {
 public:
  ExpiryRules(store::Store& store, config::AppSettings& settings, const Clock& clock = SystemClock::instance());

  Result<ExpireInfo> getExpireInfo(std::int64_t expireValue, std::string_view style) const;
  // The form of timed shares' codes, as the settings say now.
  CodeForm timedCodeForm() const;
  // A code of the form that no stored share holds and that is not in
  // quarantine; none when a long run of draws found no such code (the code
  // space is full: longer codes are needed).
  std::optional<std::string> drawCode(CodeForm form) const;

  // Inserts a new share; when another share took its code in the meantime,
  // draws a fresh code of the same form and tries again. A full database
  // keeps its kind; any other failure is "保存分享记录失败".
  Result<void> insertShare(models::FileCodes& rec, CodeForm form) const;

  // Keeps the codes of removed shares from being drawn for
  // "codeQuarantineDays" days (0: not at all).
  Result<void> quarantine(const std::vector<std::string>& codes) const;

 private:
  store::Store& store_;
  config::AppSettings& settings_;
  const Clock& clock_;
};

}  // namespace stowly::services
