// The site page with its texts filled in, the public settings, the robots
// text and the theme's static files (disk first, then the built-in themes).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/app_settings.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace stowly::handlers {

struct IndexOptions {
  // The themes folder; the setting themesSelect ("themes/NAME") names a
  // folder NAME in it.
  std::string themesDir = "themes";
  // Reads a file of the built-in themes; themes::readEmbedded when empty.
  std::function<std::optional<std::string_view>(std::string_view)> readBuiltin;
};

class IndexHandler {
 public:
  explicit IndexHandler(config::AppSettings& settings, IndexOptions options = {});

  void Index(http::Request& req, http::Response& res);
  void GetConfig(http::Request& req, http::Response& res);
  void Robots(http::Request& req, http::Response& res);
  void GetAsset(http::Request& req, http::Response& res);

  config::AppSettings& settings;

 private:
  std::optional<std::string_view> builtin(std::string_view path) const;
  // The first 32 hex digits of a theme file's SHA-256, kept while the file
  // keeps its size and time.
  std::string diskDigest(const std::string& path, int fd, const struct stat& st);

  IndexOptions options_;
  std::mutex digestMu_;
  std::unordered_map<std::string, std::string> digests_;
};

// The page shell with the placeholders replaced and the double-quoted
// "/assets/ references made relative, in that order.
std::string renderPage(std::string page, const config::AppSettings& settings);
// The theme folder inside the built-in tree: T without a leading "themes/".
std::string builtinThemeFolder(std::string_view themesSelect);
// The Content-Type of a built-in file by its exact (case-sensitive) extension.
std::string builtinContentType(std::string_view path);
// True when a "/"- or "\"-separated segment is exactly "..".
bool hasDotDotSegment(std::string_view path);

}  // namespace stowly::handlers
