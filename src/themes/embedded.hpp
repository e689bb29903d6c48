// The built-in theme tree carried inside the executable (read-only).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stowly::themes {

struct EmbeddedFile {
  const char* path;  // relative, "/"-separated, e.g. "2024/assets/logo.png"
  const char* data;
  std::size_t size;
  const char* digest;  // the first 32 hex digits of the bytes' SHA-256
};

// Every file of the tree, sorted by path (generated at build time).
std::span<const EmbeddedFile> embeddedFiles();
// When the tree was last changed (seconds since 1970; 0 when unknown): the
// date of its files, whenever and wherever they are served or extracted.
long long embeddedTreeTime();
// The file's entry, or nothing for a folder, a missing or an unclean path.
const EmbeddedFile* findEmbedded(std::string_view path);

struct Entry {
  std::string name;
  bool isDir;
};

// A file's bytes, or nothing for a folder, a missing or an unclean path.
std::optional<std::string_view> readEmbedded(std::string_view path);
// The entries of a folder ("" is the root), in byte order of their names.
std::optional<std::vector<Entry>> listEmbedded(std::string_view dir);

// Copies the tree into "themes" unless that folder exists with content.
void InitThemes(const std::string& target = "themes");

}  // namespace stowly::themes
