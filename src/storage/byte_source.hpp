// Where a streamed upload's bytes come from.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace stowly::storage {

// Fills buffer with up to capacity bytes of a body of announced length and
// returns how many; 0 before that length is reached aborts the upload.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// The same for a body whose length is not known in advance: 0 ends the body,
// nothing (std::nullopt) aborts the upload.
using StreamSource = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

}  // namespace stowly::storage
