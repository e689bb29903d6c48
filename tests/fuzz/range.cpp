// Fuzz target: Range header parsing against a file size. Every range handed
// to the file sender must lie inside the file and be non-empty.
//
// Input: line 1 the file size in decimal (100 when it is not a number), then
// the header value.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "http/static_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using stowly::http::RangeRequest;
  std::string_view in = stowly::fuzz::asText(data, size);
  std::string_view sizeLine = stowly::fuzz::takeLine(in);
  std::int64_t fileSize = 100;
  std::int64_t parsed = 0;
  auto r = std::from_chars(sizeLine.data(), sizeLine.data() + sizeLine.size(), parsed);
  if (r.ec == std::errc() && r.ptr == sizeLine.data() + sizeLine.size()) fileSize = parsed;

  RangeRequest req = stowly::http::parseRange(in, fileSize);
  FUZZ_CHECK((req.kind == RangeRequest::kSatisfiable) == !req.ranges.empty());
  if (fileSize <= 0) FUZZ_CHECK(req.kind == RangeRequest::kIgnore);
  for (auto& range : req.ranges) {
    FUZZ_CHECK(range.start >= 0);
    FUZZ_CHECK(range.length > 0);
    // start + length <= size, written so that it cannot overflow
    FUZZ_CHECK(range.start < fileSize && range.length <= fileSize - range.start);
  }
  return 0;
}
