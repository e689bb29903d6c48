// Date-times as the database stores them and as the JSON form shows them.
#include <fmt/format.h>

#include <cctype>

#include "common/log.hpp"
#include "models/models.hpp"

namespace stowly::models {

namespace {

using namespace std::chrono;

struct Civil {
  int year, month, day, hour, minute, second;
  long nanos;
};

// Shifts the instant by its own offset before splitting it, so the fields are wall-clock values.
// The floor goes toward the earlier day, keeping the time of day non-negative even before 1970:
// one nanosecond before the epoch at offset 0 gives 1969-12-31 23:59:59.999999999.
Civil civilOf(const DateTime& t) {
  auto local = t.time + seconds(t.offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;  // nanoseconds within the day
  auto ns = tod.count();
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(ns / 3'600'000'000'000LL),
               static_cast<int>(ns / 60'000'000'000LL % 60),
               static_cast<int>(ns / 1'000'000'000LL % 60),
               static_cast<long>(ns % 1'000'000'000LL)};
}

// ".5" for half a second; nothing when the fraction is zero.
std::string fraction(long nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

// The sign is split off first, so the divisions work on a non-negative number: -12600 gives
// "-03:30". Seconds within the offset are not written.
std::string offsetText(int offsetSeconds) {
  char sign = offsetSeconds < 0 ? '-' : '+';
  int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a % 3600 / 60);
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // The '\0' returned at the end lets eat and digits fail there without a bounds check of their
  // own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    // On failure the cursor stays after the digits already read, so a caller has to give up rather
    // than try another form.
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  // One or more digits as nanoseconds; digits past the ninth are dropped.
  bool fractionDigits(long& nanos) {
    nanos = 0;
    int n = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      if (n < 9) {
        nanos = nanos * 10 + (s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    if (n == 0) return false;
    // Scales a short fraction up to nanoseconds: ".5" reads 5 with n = 1, and eight
    // multiplications make it 500000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The offset is looked up for this very instant, so it follows the zone's daylight-saving changes.
DateTime localDateTime(SysTime t) { return DateTime{t, static_cast<int>(toLocal(t).gmtoffSeconds)}; }

std::string formatDbTime(const DateTime& t) {
  Civil c = civilOf(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     fraction(c.nanos), offsetText(t.offsetSeconds));
}

std::string formatRfc3339(const DateTime& t) {
  Civil c = civilOf(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     fraction(c.nanos), t.offsetSeconds == 0 ? std::string("Z") : offsetText(t.offsetSeconds));
}

std::optional<DateTime> parseDbTime(std::string_view text) {
  Cursor in(text);
  int y, mo, d, h = 0, mi = 0, s = 0, offset = 0;
  long nanos = 0;
  if (!in.digits(4, y) || !in.eat('-') || !in.digits(2, mo) || !in.eat('-') || !in.digits(2, d)) return std::nullopt;
  if (!in.done()) {
    if (!in.eat(' ') && !in.eat('T')) return std::nullopt;
    if (!in.digits(2, h) || !in.eat(':') || !in.digits(2, mi)) return std::nullopt;
    if (in.eat(':')) {
      if (!in.digits(2, s)) return std::nullopt;
      if (in.eat('.') && !in.fractionDigits(nanos)) return std::nullopt;
    }
    if (in.eat('Z')) {
      offset = 0;
    } else if (in.peek() == '+' || in.peek() == '-') {
      // The right side of the comma expression consumes the plus sign; peek has already shown that
      // one of the two signs is there.
      int sign = in.eat('-') ? -1 : (in.eat('+'), 1);
      int oh, om = 0;
      if (!in.digits(2, oh)) return std::nullopt;
      if (!in.done()) {
        // The colon and the minutes are optional: "+08:00", "+0800" and "+08" all give 28800.
        in.eat(':');
        if (!in.digits(2, om)) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!in.done()) return std::nullopt;
  }
  // The digit counts alone would let through 30 February or hour 24; ok() rejects the first and
  // the range checks the second.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Subtracting the offset turns wall-clock time into the instant: 09:30 at +08:00 is 01:30 UTC.
  // The offset is kept beside it, so formatting shows 09:30 again.
  SysTime t = SysTime(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) -
              seconds(offset);
  return DateTime{t, offset};
}

db::Param timeParam(SysTime t) { return formatDbTime(localDateTime(t)); }

}  // namespace stowly::models
