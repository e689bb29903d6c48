// Where a streamed upload's bytes come from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace stowly::storage {

// Fills buffer with up to capacity bytes of a body of announced length and
// returns how many; 0 before that length is reached aborts the upload.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// The same for a body whose length is not known in advance: 0 ends the body,
// nothing (std::nullopt) aborts the upload.
using StreamSource = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

// The bytes of data, at most step at a time (as reads of a file would give
// them). data must outlive the source.
inline ByteSource sourceOf(std::string_view data, std::size_t step = SIZE_MAX) {
  return [data, step, pos = std::size_t{0}](char* out, std::size_t cap) mutable {
    const std::size_t n = std::min({cap, step, data.size() - pos});
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return n;
  };
}

}  // namespace stowly::storage
