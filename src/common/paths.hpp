// The one lexical path cleaner, and the checks built on it that keep a path
// from outside inside the folder it is meant for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stowly {

// Repeated separators collapsed, "." dropped, ".." resolved against the
// element before it (at the root of a rooted path it stays at the root).
std::string cleanPath(std::string_view path);
// a "/" b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// The cleaned relative form of a path that stays below the folder it is
// joined to ("" for the folder itself); none when it is absolute, climbs
// out with "..", or holds a NUL.
std::optional<std::string> containedPath(std::string_view path);
// One name inside a folder: not empty, not "." or "..", no "/" and no NUL.
bool isPlainEntryName(std::string_view name);

}  // namespace stowly
