// Reproducible bytes for checking stored objects byte for byte: each seed
// gives its own sequence, so a part put in the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stowly::test {

inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 3;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace stowly::test
