/*
 * Gives stores a default pickup built from their own look-ups: read the share, decide whether it
 * may be counted, then count it only if it is unchanged since the read. A lost race starts over
 * from a fresh read, so expiry and passphrase are judged again each time.
 */
#include "store/store.hpp"

namespace stowly::store {

namespace {

// Each failed attempt means another pickup of the same share went through.
constexpr int kPickupAttempts = 1000;

}  // namespace

Result<PickupFound> Store::pickup(std::string_view code, SysTime now, std::uint64_t verifiedId) {
  for (int attempt = 0; attempt < kPickupAttempts; ++attempt) {
    auto found = shareByCode(code);
    if (!found) return found.error();
    auto& rec = *found;
    PickupFound out;
    if (!rec) {
      auto quarantined = codeQuarantined(code, now);
      if (!quarantined) return quarantined.error();
      out.quarantined = *quarantined;
      return out;
    }
    if (rec->IsExpired(now)) return out;
    // With verifiedId 7, a share with ID 9 under the code comes back uncounted, even without a
    // passphrase.
    if (verifiedId != 0 ? rec->ID != verifiedId : !rec->PassphraseHash.empty()) {
      out.share = std::move(rec);
      return out;
    }
    auto counted = countPickup(*rec);
    if (!counted) return counted.error();
    if (*counted) {
      // Brings the copy in memory level with the counted row without another read: ExpiredCount 3
      // becomes 2, while zero or a negative count stays.
      rec->UsedCount += 1;
      if (rec->ExpiredCount > 0) rec->ExpiredCount -= 1;
      out.share = std::move(rec);
      out.counted = true;
      return out;
    }
  }
  return makeError(ErrorKind::Unavailable, "pickup kept losing to concurrent pickups");
}

}  // namespace stowly::store
