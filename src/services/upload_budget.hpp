// What clients may store, checked where their bytes come in: a floor of free
// space on the data root's file system that every upload keeps (an
// administrator's too), and per client address the bytes of one day and the
// unfinished chunked sessions it may hold (administrators exempt).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "models/models.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"

namespace stowly::services {

struct DiskSpace {
  std::int64_t free = 0;   // bytes an unprivileged writer may still take
  std::int64_t total = 0;  // the file system's size
};
// The file system that holds path; none when it cannot be read.
std::optional<DiskSpace> diskSpaceOf(const std::string& path);
using SpaceProbe = std::function<std::optional<DiskSpace>(const std::string& path)>;

// How much free space uploads leave on the data root: bytes, or a share of
// the file system; by default the larger of 10 % and 1 GiB. 0 turns it off.
class SpaceFloor {
 public:
  SpaceFloor() = default;
  static SpaceFloor bytes(std::int64_t n);
  static SpaceFloor percent(double p);
  // "1073741824", "512M", "2g" (K, M, G, T: powers of 1024), "10%", "0".
  static Result<SpaceFloor> parse(std::string_view text);
  // The floor on a file system of `total` bytes; 0: none.
  std::int64_t on(std::int64_t total) const;
  friend bool operator==(const SpaceFloor&, const SpaceFloor&) = default;

 private:
  enum class Kind { Standard, Bytes, Percent };
  Kind kind_ = Kind::Standard;
  std::int64_t bytes_ = 0;
  double percent_ = 0;
};

// Who stores: the client address the per-address budgets count by (the rate
// limiters' key); an administrator is exempt from them. Without an address
// only the total of unfinished sessions and the floor apply.
struct Uploader {
  std::string address;
  bool exempt = false;
};

// The refusals, by the names the metrics give them.
inline constexpr std::string_view kRefusedFreeSpace = "free_space";
inline constexpr std::string_view kRefusedDailyBytes = "daily_bytes";
inline constexpr std::string_view kRefusedSessionsClient = "sessions_client";
inline constexpr std::string_view kRefusedSessionsTotal = "sessions_total";

class UploadBudget;

// One upload's account while its bytes go to disk: it looks at the free space
// every few MiB (sooner when the bytes written since the last look may have
// reached the floor) and, with the first bytes, holds in the client's day
// all that the upload announced (or, of unknown length, 16 MiB at a time).
// Settled, the day counts the bytes stored; destroyed unsettled, it gives
// back all it held.
class UploadMeter {
 public:
  UploadMeter() = default;  // counts nothing, refuses nothing
  UploadMeter(UploadMeter&& o) noexcept;
  UploadMeter& operator=(UploadMeter&& o) noexcept;
  UploadMeter(const UploadMeter&) = delete;
  UploadMeter& operator=(const UploadMeter&) = delete;
  ~UploadMeter();

  // n more bytes go to disk: OverBudget once they must not (the space fell
  // below the floor, the client's day is used up); the upload then stops and
  // removes what it wrote.
  Result<void> wrote(std::int64_t n);
  // The same for an upload stored in one piece (a text): exactly n held.
  Result<void> wroteWhole(std::int64_t n);
  // The upload is stored with `stored` bytes: the day counts those.
  void settle(std::int64_t stored);

 private:
  friend class UploadBudget;
  Result<void> count(std::int64_t n, bool exactly);
  void giveBack() noexcept;

  UploadBudget* budget_ = nullptr;
  std::int64_t floor_ = 0;  // 0: the space is not watched
  std::int64_t lastFree_ = 0;
  std::int64_t sinceLook_ = 0;
  bool daily_ = false;
  std::string address_;
  std::string day_;
  std::int64_t limit_ = 0;
  std::optional<std::int64_t> announced_;
  std::int64_t held_ = 0;
  std::int64_t written_ = 0;
};

class UploadBudget {
 public:
  // probe: empty reads the file system (statvfs).
  UploadBudget(store::Store& store, config::AppSettings& settings, std::string dataRoot, SpaceFloor floor,
               const Clock& clock = SystemClock::instance(), SpaceProbe probe = {});

  // Told of every refusal, with its kind (kRefused…).
  void onRefusal(std::function<void(std::string_view kind)> hook) { onRefusal_ = std::move(hook); }
  // Before any upload: the floor to keep, and how the space is read (empty:
  // the file system itself).
  void setFloor(SpaceFloor floor) { floor_ = floor; }
  void setProbe(SpaceProbe probe) { probe_ = probe ? std::move(probe) : SpaceProbe(diskSpaceOf); }

  // The data root's file system and its floor now; none when unreadable.
  struct Room {
    DiskSpace space;
    std::int64_t floor = 0;
    bool below() const { return floor > 0 && space.free < floor; }
  };
  std::optional<Room> room() const;
  // Passes while the data root is above its floor (or cannot be read).
  Result<void> checkSpace();

  // Opens an upload's account: the space is above its floor, and for a guest
  // the day is not used up and `announced` bytes (when known before the
  // body) fit in what is left of it.
  Result<UploadMeter> admit(const Uploader& who, std::optional<std::int64_t> announced);

  // A new unfinished chunked session of fileSize bytes: above the floor,
  // within the sessions one client and all of them may hold, and its bytes
  // counted in the client's day at once. Call with the sessions' creation
  // serialised.
  Result<void> openSession(const Uploader& who, std::int64_t fileSize);
  // The session of openSession was not stored after all: its bytes go back.
  void sessionNotOpened(const Uploader& who, std::int64_t fileSize);
  // A session cancelled on the local day it was opened gives its bytes back
  // to that day; later, the day is over and the bytes stay counted.
  void sessionCancelled(const models::UploadChunk& session);

  // Bytes one client address may store in a day: "uploadDailyBytes", or 20
  // times "uploadSize" when that is 0.
  std::int64_t dailyLimit() const;
  // The local day of an instant, "YYYY-MM-DD".
  static std::string dayOf(SysTime t);
  std::string today() const { return dayOf(clock_.now()); }

 private:
  friend class UploadMeter;
  Error refuse(std::string_view kind, std::string_view message);
  // Charges bytes to the meter's day; false when they do not fit.
  Result<bool> hold(UploadMeter& m, std::int64_t bytes);

  store::Store& store_;
  config::AppSettings& settings_;
  std::string dataRoot_;
  SpaceFloor floor_;
  const Clock& clock_;
  SpaceProbe probe_;
  std::function<void(std::string_view)> onRefusal_;
};

}  // namespace stowly::services
