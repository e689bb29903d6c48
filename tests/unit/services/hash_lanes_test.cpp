#include "services/hash_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace stowly::services {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// Both digests hold exactly the bytes fed, however they were cut and however
// far behind the hashing thread was when the feeding stopped: with writes
// far larger than a piece, every piece is still queued at wait(), and the
// caller's thread takes the second digest over them.
TEST(HashLanesTest, DigestsHoldEveryByteFed) {
  std::string data(3 * kMiB + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The second digest carries the file's earlier chunks, not a fresh start.
  const std::string before = "the chunks that came before this one";
  struct Case {
    const char* name;
    size_t size;
    size_t write;  // bytes per feed()
    bool second;
  };
  const Case cases[] = {
      {"one byte", 1, 1, true},
      {"less than a piece, in odd writes", 1000, 7, true},
      {"exactly one piece", HashLanes::kPiece, HashLanes::kPiece, true},
      {"every piece queued at the end", data.size(), kMiB, true},
      {"writes across piece boundaries", 2 * kMiB + 5, 65537, true},
      {"one digest only", data.size(), kMiB, false},
  };
  // One lane for every case, as uploads reuse them: nothing of one upload
  // may reach the next.
  HashLanes::Lane lane;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      utils::Sha256Stream a, b;
      b.update(before.data(), before.size());
      lane.start(a, c.second ? &b : nullptr);
      for (size_t off = 0; off < c.size; off += c.write) lane.feed(data.data() + off, std::min(c.write, c.size - off));
      ASSERT_TRUE(lane.settle());
      const std::string fed = data.substr(0, c.size);
      EXPECT_EQ(a.hexDigest(), utils::SHA256(fed));
      EXPECT_EQ(b.hexDigest(), utils::SHA256(c.second ? before + fed : before));
    }
  }
}

}  // namespace
}  // namespace stowly::services
