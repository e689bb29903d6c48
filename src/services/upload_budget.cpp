/*
 * Decides whether bytes may be stored, by free disk space and by what a client address has already
 * taken that day. A whole upload goes through admit, which checks both limits and returns a meter.
 * The meter is told of bytes as they are written, charges them to the day in the store, and ends
 * by settling or by giving back what it held. Chunked sessions use no meter: openSession charges
 * the whole file size up front, and the two session calls after it return that charge. Refusals
 * pass through refuse, so the hook hears of them.
 */
#include "services/upload_budget.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "common/numbers.hpp"

namespace stowly::services {

namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// The free space is looked at again after this many bytes of one upload.
constexpr std::int64_t kLookEvery = std::int64_t{4} << 20;
// A day's bytes of an upload of unknown length are held this far ahead of
// those written: one statement per 16 MiB, not per read.
constexpr std::int64_t kHoldAhead = std::int64_t{16} << 20;

}  // namespace

// Both counts are in units of f_frsize, not f_bsize, so that is the factor that turns them into
// bytes.
std::optional<DiskSpace> diskSpaceOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  const auto unit = static_cast<std::int64_t>(st.f_frsize);
  return DiskSpace{static_cast<std::int64_t>(st.f_bavail) * unit, static_cast<std::int64_t>(st.f_blocks) * unit};
}

SpaceFloor SpaceFloor::bytes(std::int64_t n) {
  SpaceFloor f;
  f.kind_ = Kind::Bytes;
  f.bytes_ = std::max<std::int64_t>(0, n);
  return f;
}

SpaceFloor SpaceFloor::percent(double p) {
  SpaceFloor f;
  f.kind_ = Kind::Percent;
  f.percent_ = std::clamp(p, 0.0, 100.0);
  return f;
}

// A suffix sets the unit and is cut off before the digits are checked: "2g" becomes 2 × 2^30 =
// 2147483648, while a lone "K" leaves nothing and is refused.
Result<SpaceFloor> SpaceFloor::parse(std::string_view text) {
  if (!text.empty() && text.back() == '%') {
    // Whole or with a fraction, below 100: a floor of the whole disk would
    // refuse every upload for good.
    const std::string number(text.substr(0, text.size() - 1));
    // Checked before strtod, which would also accept signs, exponents, "inf" and "nan".
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(number.begin(), number.end(), '.') > 1 || number.front() == '.' || number.back() == '.')
      return makeError("not a percentage");
    const double p = std::strtod(number.c_str(), nullptr);
    if (!(p < 100)) return makeError("a percentage below 100 is needed");
    return percent(p);
  }
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = std::int64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::int64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::int64_t{1} << 30;
        break;
      case 'T':
      case 't':
        unit = std::int64_t{1} << 40;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // Digits only: no sign, no space.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return makeError("not a number of bytes");
  // The upper bound is divided by the unit so that the multiplication below cannot overflow.
  auto n = parseInt(text, 0, INT64_MAX / unit);
  if (!n) return makeError("too large");
  return bytes(*n * unit);
}

std::int64_t SpaceFloor::on(std::int64_t total) const {
  switch (kind_) {
    case Kind::Bytes:
      return bytes_;
    case Kind::Percent:
      // Rounded up, so a fraction of a byte counts towards the floor: 10 % of 1005 bytes is 101.
      return static_cast<std::int64_t>(std::ceil(static_cast<double>(total) * percent_ / 100));
    case Kind::Standard:
      break;
  }
  // The fixed part wins on small disks: 5 GiB in total gives 1 GiB, 500 GiB gives 50 GiB.
  return std::max(total / 10, kGiB);
}

UploadMeter::UploadMeter(UploadMeter&& o) noexcept { *this = std::move(o); }

// Whatever this meter still holds is refunded first, since its address and day are about to be
// overwritten. The source loses its budget and held bytes, so only one of the two ever refunds
// them.
UploadMeter& UploadMeter::operator=(UploadMeter&& o) noexcept {
  if (this == &o) return *this;
  giveBack();
  budget_ = std::exchange(o.budget_, nullptr);
  floor_ = std::exchange(o.floor_, 0);
  lastFree_ = o.lastFree_;
  sinceLook_ = o.sinceLook_;
  daily_ = std::exchange(o.daily_, false);
  address_ = std::move(o.address_);
  day_ = std::move(o.day_);
  limit_ = o.limit_;
  announced_ = o.announced_;
  held_ = std::exchange(o.held_, 0);
  written_ = o.written_;
  return *this;
}

UploadMeter::~UploadMeter() { giveBack(); }

// Runs from the destructor, where an escaping exception would end the process, so a refund that
// throws is dropped.
void UploadMeter::giveBack() noexcept {
  if (!budget_ || !daily_ || held_ <= 0) return;
  try {
    (void)budget_->store_.refundUpload(address_, day_, held_);
  } catch (...) {
  }
  held_ = 0;
}

Result<void> UploadMeter::wrote(std::int64_t n) { return count(n, false); }

Result<void> UploadMeter::wroteWhole(std::int64_t n) { return count(n, true); }

Result<void> UploadMeter::count(std::int64_t n, bool exactly) {
  if (!budget_) return {};
  if (floor_ > 0) {
    sinceLook_ += n;
    // The second test assumes that only this upload uses the disk: with 1 MiB left above the
    // floor, the next look comes once more than 1 MiB is written, not after 4. If the look fails,
    // sinceLook_ keeps growing and the next call tries again.
    if (sinceLook_ >= kLookEvery || lastFree_ - sinceLook_ < floor_) {
      if (auto room = budget_->room()) {
        lastFree_ = room->space.free;
        floor_ = room->floor;
        sinceLook_ = 0;
        if (room->below()) return budget_->refuse(kRefusedFreeSpace, msg::kStorageFull);
      }
    }
  }
  if (daily_) {
    written_ += n;
    // The store is asked only when the written bytes pass the held ones. With unknown length, a
    // first 1 MiB holds 16 MiB, and the next 15 MiB need no statement. An upload that outgrows its
    // announced size falls back to holding just what is needed.
    if (written_ > held_) {
      // All that was announced at once (the rest goes back when it is
      // stored), or a few MiB ahead; only what is needed when that fails.
      const std::int64_t need = written_ - held_;
      std::int64_t ahead = need;
      if (!exactly) ahead = announced_ ? std::max(need, *announced_ - held_) : std::max(need, kHoldAhead);
      auto held = budget_->hold(*this, ahead);
      // Retried only when the store answered that the bytes do not fit; an error from the store is
      // returned instead.
      if (held && !*held && ahead > need) held = budget_->hold(*this, need);
      if (!held) return held.error();
      if (!*held) return budget_->refuse(kRefusedDailyBytes, msg::kDailyQuotaUsed);
    }
  }
  return {};
}

void UploadMeter::settle(std::int64_t stored) {
  if (!budget_ || !daily_) return;
  if (stored < held_) {
    (void)budget_->store_.refundUpload(address_, day_, held_ - stored);
  } else if (stored > held_) {
    // Stored already: counted whatever the day holds.
    (void)budget_->store_.chargeUpload(address_, day_, stored - held_, -1);
  }
  // Clearing both leaves nothing for the destructor to refund and makes a second settle do
  // nothing.
  held_ = 0;
  daily_ = false;
}

UploadBudget::UploadBudget(store::Store& store, config::AppSettings& settings, std::string dataRoot, SpaceFloor floor,
                           const Clock& clock, SpaceProbe probe)
    : store_(store),
      settings_(settings),
      dataRoot_(std::move(dataRoot)),
      floor_(floor),
      clock_(clock),
      probe_(probe ? std::move(probe) : SpaceProbe(diskSpaceOf)) {}

std::optional<UploadBudget::Room> UploadBudget::room() const {
  auto space = probe_(dataRoot_);
  if (!space) return std::nullopt;
  return Room{*space, floor_.on(space->total)};
}

Error UploadBudget::refuse(std::string_view kind, std::string_view message) {
  if (onRefusal_) onRefusal_(kind);
  return makeError(
      kind == kRefusedSessionsClient || kind == kRefusedSessionsTotal ? ErrorKind::TooMany : ErrorKind::OverBudget,
      std::string(message));
}

Result<void> UploadBudget::checkSpace() {
  auto r = room();
  if (r && r->below()) return refuse(kRefusedFreeSpace, msg::kStorageFull);
  return {};
}

std::int64_t UploadBudget::dailyLimit() const {
  const std::int64_t set = settings_.GetInt64("uploadDailyBytes");
  if (set > 0) return set;
  const std::int64_t size = std::max<std::int64_t>(0, settings_.GetInt64("uploadSize"));
  // Compared by division, as size * 20 itself could overflow; a negative size has already become
  // 0.
  return size > INT64_MAX / 20 ? INT64_MAX : size * 20;
}

std::string UploadBudget::dayOf(SysTime t) {
  const LocalTm l = toLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", l.year, l.month, l.day);
}

// held_ grows only after a successful charge, so a later refund matches what the store counted.
Result<bool> UploadBudget::hold(UploadMeter& m, std::int64_t bytes) {
  auto charged = store_.chargeUpload(m.address_, m.day_, bytes, m.limit_);
  if (!charged) return charged.error();
  if (*charged) m.held_ += bytes;
  return *charged;
}

Result<UploadMeter> UploadBudget::admit(const Uploader& who, std::optional<std::int64_t> announced) {
  UploadMeter m;
  // The meter keeps a plain pointer, so the budget must outlive it and stay at the same address.
  m.budget_ = this;
  // When the space cannot be read, floor_ stays 0 and this upload's meter never looks at it.
  if (auto r = room()) {
    if (r->below()) return refuse(kRefusedFreeSpace, msg::kStorageFull);
    m.floor_ = r->floor;
    m.lastFree_ = r->space.free;
  }
  if (who.exempt || who.address.empty()) return m;
  m.daily_ = true;
  m.address_ = who.address;
  // Day and limit are fixed here, so an upload that runs past midnight is charged and refunded on
  // the day it began.
  m.day_ = today();
  m.limit_ = dailyLimit();
  m.announced_ = announced;
  // A look, not a write: the bytes are held as the first of them arrive.
  auto used = store_.uploadedBytes(m.address_, m.day_);
  if (!used) return used.error();
  const std::int64_t left = m.limit_ - *used;
  // With 20 bytes left, an announced 20 passes and 21 is refused; an unknown length passes while
  // at least one byte is left.
  if (announced ? *announced > left : left <= 0) return refuse(kRefusedDailyBytes, msg::kDailyQuotaUsed);
  return m;
}

// The charge comes last, so a refusal by any earlier check leaves nothing to refund.
Result<void> UploadBudget::openSession(const Uploader& who, std::int64_t fileSize) {
  if (auto r = checkSpace(); !r) return r;
  if (who.exempt) return {};
  if (!who.address.empty()) {
    auto mine = store_.countSessions(std::string_view(who.address));
    if (!mine) return mine.error();
    // The new session is not counted yet, so reaching the limit already refuses: with a limit of
    // 3, a client holding 3 gets no fourth.
    if (*mine >= settings_.GetInt64("chunkSessionsPerClient"))
      return refuse(kRefusedSessionsClient, msg::kTooManySessions);
  }
  auto all = store_.countSessions(std::nullopt);
  if (!all) return all.error();
  if (*all >= settings_.GetInt64("chunkSessionsTotal")) return refuse(kRefusedSessionsTotal, msg::kSessionsFull);
  if (who.address.empty()) return {};
  auto charged = store_.chargeUpload(who.address, today(), fileSize, dailyLimit());
  if (!charged) return charged.error();
  if (!*charged) return refuse(kRefusedDailyBytes, msg::kDailyQuotaUsed);
  return {};
}

void UploadBudget::sessionNotOpened(const Uploader& who, std::int64_t fileSize) {
  // The same cases in which openSession charged nothing.
  if (who.exempt || who.address.empty()) return;
  (void)store_.refundUpload(who.address, today(), fileSize);
}

void UploadBudget::sessionCancelled(const models::UploadChunk& session) {
  if (session.Client.empty()) return;
  const std::string day = dayOf(session.CreatedAt.time);
  if (day != today()) return;
  (void)store_.refundUpload(session.Client, day, session.FileSize);
}

}  // namespace stowly::services
