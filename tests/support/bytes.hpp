// Reproducible bytes for checking stored objects byte for byte: each seed
// gives its own sequence, so a part put in the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_sink.hpp"

namespace stowly::test {

inline constexpr std::int64_t kMiB = 1024 * 1024;

inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 3;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// "00ff..." as the bytes it spells.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Keeps what a reader hands over, and whether it told the end.
struct StringSink : ByteSink {
  bool write(std::string_view d) override {
    data += d;
    return true;
  }
  void finish() override { finished = true; }
  std::string data;
  bool finished = false;
};

}  // namespace stowly::test
