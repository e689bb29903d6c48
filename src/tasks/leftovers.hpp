// What a crash (kill -9, power loss) leaves in the data root: files being
// written that no live request holds (".uploading", ".merging", chunk ".tmp",
// spilled form parts), chunk files of sessions that are gone, and stored
// files that no share points at. A live request holds a lock on every file
// it writes, so only what nobody holds is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "store/store.hpp"

namespace stowly::tasks {

struct LeftoverLimits {
  // Files being written younger than this stay: one may be between its
  // creation and its lock.
  std::chrono::seconds temporaryAge{2};
  // A stored file without a share stays this long: its share may be being
  // written right now.
  std::chrono::seconds orphanAge{600};
};

struct LeftoverReport {
  std::int64_t temporaries = 0;  // files being written, abandoned
  std::int64_t chunks = 0;       // chunk files of sessions that are gone
  std::int64_t orphans = 0;      // stored files no share points at
};

// Walks the data root (its "local" folder and its own top-level files
// aside) and removes what is left over; empty folders go too.
LeftoverReport cleanLeftovers(store::Store& store, const std::string& dataRoot, LeftoverLimits limits = {});

}  // namespace stowly::tasks
