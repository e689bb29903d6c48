// Fuzz target: cleaning an uploaded file name and splitting it into prefix
// and extension.
//
// Input: the name as sent.
#include "config/filename.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"

namespace {

// Turned on once the cleaner removes every control character (C0 and DEL).
constexpr bool kCleanerRemovesControls = true;

using stowly::config::GetFileExtension;
using stowly::config::GetFilePrefix;

// The extension is the text from the last "." on unless a slash follows it,
// and the prefix is the rest.
void checkSplit(std::string_view name) {
  std::string ext = GetFileExtension(name);
  FUZZ_CHECK(GetFilePrefix(name) + ext == name);
  if (!ext.empty()) {
    FUZZ_CHECK(ext.front() == '.' && ext.find_first_of("./\\", 1) == std::string::npos);
  } else {
    auto slash = name.find_last_of("/\\");
    auto lastElement = slash == std::string_view::npos ? name : name.substr(slash + 1);
    FUZZ_CHECK(lastElement.find('.') == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name = stowly::fuzz::asText(data, size);
  checkSplit(name);

  std::string clean = stowly::config::SanitizeFilename(name);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(clean.size() <= 255);
  FUZZ_CHECK(clean.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(clean != "." && clean != "..");
  checkSplit(clean);
  if constexpr (kCleanerRemovesControls) {
    for (unsigned char c : clean) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }
  return 0;
}
