// Where a streamed request part goes: a temporary file, a chunk file, a
// digest. write() returns false to refuse further bytes (the caller discards
// the rest of the part without buffering it).
#pragma once

#include <string_view>

namespace stowly {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::string_view data) = 0;
  // Called once after the last byte of the part was written.
  virtual void finish() {}
};

}  // namespace stowly
