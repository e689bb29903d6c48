// Making uploaded file names safe, splitting them, and the dated folder part
// of stored-file paths.
#pragma once

#include <string>
#include <string_view>

#include "utils/clock.hpp"

namespace stowly::config {

// A name safe as the last element of a path; "unnamed_file" when nothing is left.
std::string SanitizeFilename(std::string_view name);
// From the last "." on, dot included, unless a "/" or "\" follows it; else empty.
std::string GetFileExtension(std::string_view name);
// The name without GetFileExtension(name).
std::string GetFilePrefix(std::string_view name);
// The local date of now as "YYYY/MM/DD".
std::string GetDatePath(SysTime now);

}  // namespace stowly::config
