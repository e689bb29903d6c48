#include "services/expire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Codes collide only when two shares draw the same free code at once, so a
// handful of redraws is plenty.
constexpr int kInsertAttempts = 16;
// With one code in a thousand free a draw still succeeds within this many
// tries but for a chance of 1 in 20,000; a space that full needs longer
// codes, not more tries.
constexpr int kDrawAttempts = 10'000;
constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::uint64_t power(std::uint64_t base, int exponent) {
  std::uint64_t out = 1;
  for (int i = 0; i < exponent; ++i) out *= base;
  return out;
}

}  // namespace

std::optional<SysTime> addSeconds(SysTime t, std::int64_t seconds) {
  std::int64_t nanos = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos)) return std::nullopt;
  if (__builtin_add_overflow(t.time_since_epoch().count(), nanos, &sum)) return std::nullopt;
  return SysTime(std::chrono::nanoseconds(sum));
}

std::optional<SysTime> addCalendarDays(SysTime t, std::int64_t days) {
  // tm_mday is an int; a million years is far beyond what fits in SysTime anyway.
  constexpr std::int64_t kMaxDays = 400'000'000;
  if (days > kMaxDays || days < -kMaxDays) return std::nullopt;
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  auto frac = t - whole;
  std::time_t tt = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm lt{};
  if (!localtime_r(&tt, &lt)) return std::nullopt;
  lt.tm_mday += static_cast<int>(days);
  lt.tm_isdst = -1;
  errno = 0;
  std::time_t r = std::mktime(&lt);
  if (r == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  auto base = addSeconds(SysTime{}, static_cast<std::int64_t>(r));
  if (!base) return std::nullopt;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base->time_since_epoch().count(), frac.count(), &sum)) return std::nullopt;
  return SysTime(std::chrono::nanoseconds(sum));
}

ExpiryRules::ExpiryRules(store::Store& store, config::AppSettings& settings, const Clock& clock)
    : store_(store), settings_(settings), clock_(clock) {}

std::string randomCode(CodeForm form) {
  const int length = std::clamp(form.length, 1, 12);
  // One draw for the whole code: 36^12 still fits in 64 bits.
  if (form.digits) {
    const std::uint64_t low = power(10, length - 1);
    return std::to_string(utils::RandomBelow(9 * low) + low);
  }
  std::uint64_t n = utils::RandomBelow(power(36, length));
  std::string out(static_cast<size_t>(length), 'A');
  for (auto it = out.rbegin(); it != out.rend(); ++it, n /= 36) *it = kAlnum[n % 36];
  return out;
}

Result<ExpireInfo> ExpiryRules::getExpireInfo(std::int64_t expireValue, std::string_view style) const {
  const SysTime now = clock_.now();
  // 0 (or less) stands for seven days; a limit past the representable range
  // limits nothing.
  std::int64_t maxSeconds = settings_.GetInt64("max_save_seconds");
  if (maxSeconds <= 0) maxSeconds = kDefaultMaxSaveSeconds;
  const SysTime limitAt = addSeconds(now, maxSeconds).value_or(SysTime::max());

  ExpireInfo info;
  info.expiredCount = -1;
  info.usedCount = 0;
  bool overflow = false;
  auto set = [&](std::optional<SysTime> at) {
    if (!at) overflow = true;
    info.expiredAt = at;
  };
  if (style == "day") {
    set(addCalendarDays(now, expireValue));
  } else if (style == "hour" || style == "minute") {
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(expireValue, style == "hour" ? 3600 : 60, &seconds))
      overflow = true;
    else
      set(addSeconds(now, seconds));
  } else if (style == "count") {
    set(addCalendarDays(now, 1));
    info.expiredCount = expireValue;
  } else if (style == "forever") {
    info.codeForm = kForeverCodeForm;
  } else {
    set(addCalendarDays(now, 1));
  }
  // An expiry that cannot be computed lies beyond any limit.
  if (overflow || (info.expiredAt && *info.expiredAt > limitAt)) return makeError(std::string(msg::kExpireRefusal));
  if (style != "forever") info.codeForm = timedCodeForm();
  auto code = drawCode(info.codeForm);
  if (!code) return makeError(std::string(msg::kSaveShareFailed));
  info.code = std::move(*code);
  return info;
}

CodeForm ExpiryRules::timedCodeForm() const {
  const auto length = std::clamp<std::int64_t>(settings_.GetInt64("codeLength"), 5, 12);
  return CodeForm{static_cast<int>(length), settings_.GetString("codeAlphabet") != "alnum"};
}

std::optional<std::string> ExpiryRules::drawCode(CodeForm form) const {
  for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
    std::string candidate = randomCode(form);
    auto free = store_.codeFree(candidate, clock_.now());
    // A failed check counts as free; the unique index still guards the insert.
    if (!free || *free) return candidate;
  }
  logLine(fmt::format("{} 次抽取未找到可用的取件码：请加长取件码 (codeLength) 或换用字母数字 (codeAlphabet)",
                      kDrawAttempts));
  return std::nullopt;
}

Result<void> ExpiryRules::quarantine(const std::vector<std::string>& codes) const {
  // Bounded as the setting is; an older stored value may say more.
  const std::int64_t days = std::min<std::int64_t>(settings_.GetInt64("codeQuarantineDays"), 3660);
  if (days <= 0 || codes.empty()) return {};
  const auto until = addSeconds(clock_.now(), days * 86400);
  if (!until) return {};
  return store_.quarantineCodes(codes, *until);
}

Result<void> ExpiryRules::insertShare(models::FileCodes& rec, CodeForm form) const {
  const models::DateTime createdAt = rec.CreatedAt;
  for (int attempt = 0; attempt < kInsertAttempts; ++attempt) {
    auto r = store_.insertShare(rec, clock_);
    if (r) return {};
    if (r.kind() != ErrorKind::Conflict) {
      logLine("保存分享记录失败: " + r.message());
      return reported(r.error(), ErrorKind::Refused, std::string(msg::kSaveShareFailed));
    }
    rec.ID = 0;
    rec.CreatedAt = createdAt;
    auto code = drawCode(form);
    if (!code) break;
    rec.Code = std::move(*code);
  }
  return makeError(std::string(msg::kSaveShareFailed));
}

}  // namespace stowly::services
