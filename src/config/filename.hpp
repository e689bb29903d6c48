// Making uploaded file names safe, splitting them, and the dated folder part
// of stored-file paths.
#pragma once

#include <string>
#include <string_view>

#include "utils/clock.hpp"

namespace stowly::config {

// A name safe as the last element of a path; "unnamed_file" when nothing is
// left. Every control character (C0 and DEL) is removed, so no name ever
// carries a line break into a header or a log line. A name longer than 255
// bytes is cut before its extension (one of up to 32 bytes), at a character's
// start.
std::string SanitizeFilename(std::string_view name);
// A part of a name set by the administrator (the name without its
// extension, or the extension): control characters removed, path
// separators replaced, at most 255 bytes.
std::string CleanNamePart(std::string_view part);
// The answer header that offers a download under this name: an ASCII
// filename="..." for old clients (quotes, backslashes, controls and
// non-ASCII characters replaced) and filename*=UTF-8'' with every byte
// outside RFC 8187's attr-char percent-encoded.
std::string ContentDisposition(std::string_view name);
// From the last "." on, dot included, unless a "/" or "\" follows it; else empty.
std::string GetFileExtension(std::string_view name);
// The name without GetFileExtension(name).
std::string GetFilePrefix(std::string_view name);
// The local date of now as "YYYY/MM/DD".
std::string GetDatePath(SysTime now);

}  // namespace stowly::config
