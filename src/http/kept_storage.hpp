// What a reused request or answer keeps of the previous one's storage: a
// few small strings. A client could otherwise leave more behind with every
// request (a huge value, thousands of headers), all held for good.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stowly::http::kept {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kSlots = 32;
inline constexpr std::size_t kSlotBytes = 256;
inline constexpr std::size_t kStringBytes = 2048;

// Moves the small slots of `from` to the spare ones; `from` ends empty.
inline void spareSlots(Headers& from, Headers& spare) {
  for (auto& h : from)
    if (spare.size() < kSlots && h.first.capacity() + h.second.capacity() <= kSlotBytes) spare.push_back(std::move(h));
  from.clear();
}

// Appends a header, in a spare slot when there is one.
inline void append(Headers& headers, Headers& spare, std::string_view name, std::string_view value) {
  if (spare.empty()) {
    headers.emplace_back(name, value);
    return;
  }
  auto& h = headers.emplace_back(std::move(spare.back()));
  spare.pop_back();
  h.first.assign(name);
  h.second.assign(value);
}

// Empty, with its storage when that is small.
inline std::string cleared(std::string s) {
  if (s.capacity() > kStringBytes) return {};
  s.clear();
  return s;
}

inline Headers cleared(Headers v) {
  if (v.capacity() > kSlots) return {};
  v.clear();
  return v;
}

}  // namespace stowly::http::kept
