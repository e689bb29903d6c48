// Shared by the fuzz targets: invariant checks that abort (libFuzzer reports
// a crash, the corpus replay a failed test) and a reader for inputs laid out
// as lines in front of a payload, so seed files stay readable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A macro only for the condition's text and its place in the source.
#define FUZZ_CHECK(cond) ::stowly::fuzz::check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)

namespace stowly::fuzz {

inline void check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: broken invariant: %s\n", file, line, what);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first '\n' (all of it when there is none); in keeps
// what follows the line break.
inline std::string_view takeLine(std::string_view& in) {
  auto nl = in.find('\n');
  auto line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace stowly::fuzz
