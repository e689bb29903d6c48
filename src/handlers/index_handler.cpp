#include "handlers/index_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "http/static_files.hpp"
#include "json/value.hpp"
#include "themes/embedded.hpp"

namespace stowly::handlers {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The whole content of a regular file; nothing on any failure.
std::optional<std::string> readDiskFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  http::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

IndexHandler::IndexHandler(config::AppSettings& s, IndexOptions options) : settings(s), options_(std::move(options)) {}

std::optional<std::string_view> IndexHandler::builtin(std::string_view path) const {
  if (options_.readBuiltin) return options_.readBuiltin(path);
  return themes::readEmbedded(path);
}

std::string builtinThemeFolder(std::string_view themesSelect) {
  constexpr std::string_view kPrefix = "themes/";
  if (themesSelect.substr(0, kPrefix.size()) == kPrefix) themesSelect.remove_prefix(kPrefix.size());
  return std::string(themesSelect);
}

std::string renderPage(std::string page, const config::AppSettings& settings) {
  replaceAll(page, "{{title}}", settings.GetString("name"));
  replaceAll(page, "{{description}}", settings.GetString("description"));
  replaceAll(page, "{{keywords}}", settings.GetString("keywords"));
  replaceAll(page, "{{opacity}}", settings.GetString("opacity"));
  // Absolute asset references become relative, so the page also works
  // below a path prefix.
  replaceAll(page, "\"/assets/", "\"assets/");
  replaceAll(page, "{{background}}", settings.GetString("background"));
  return page;
}

std::string builtinContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "application/javascript"}, {".css", "text/css"},  {".png", "image/png"},     {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},           {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},          {".ttf", "font/ttf"},  {".html", "text/html"},
  };
  auto dot = path.rfind('.');
  auto sep = path.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    auto ext = path.substr(dot);
    for (auto& [e, t] : kTypes)
      if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

bool hasDotDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void IndexHandler::Index(http::Request&, http::Response& res) {
  const std::string theme = settings.GetString("themesSelect");
  auto page = readDiskFile(options_.themesDir + "/" + builtinThemeFolder(theme) + "/index.html");
  if (!page) {
    if (auto b = builtin(builtinThemeFolder(theme) + "/index.html")) page = std::string(*b);
  }
  if (!page) {
    res.text(500, "页面加载失败");
    return;
  }
  res.setHeader("Cache-Control", "no-cache");
  res.data(200, "text/html; charset=utf-8", renderPage(std::move(*page), settings));
}

void IndexHandler::GetConfig(http::Request&, http::Response& res) {
  json::Array styles;
  for (auto& s : settings.GetStringSlice("expireStyle")) styles.emplace_back(std::move(s));
  json::Object detail;
  detail.emplace("name", settings.GetString("name"));
  detail.emplace("description", settings.GetString("description"));
  detail.emplace("explain", settings.GetString("page_explain"));
  detail.emplace("uploadSize", settings.GetInt64("uploadSize"));
  detail.emplace("expireStyle", std::move(styles));
  detail.emplace("enableChunk", settings.GetInt("enableChunk"));
  detail.emplace("openUpload", settings.GetInt("openUpload"));
  detail.emplace("notify_title", settings.GetString("notify_title"));
  detail.emplace("notify_content", settings.GetString("notify_content"));
  detail.emplace("show_admin_address", settings.GetInt("showAdminAddr"));
  detail.emplace("max_save_seconds", settings.GetInt("max_save_seconds"));
  res.ok(json::Value(std::move(detail)));
}

void IndexHandler::Robots(http::Request&, http::Response& res) { res.text(200, settings.GetString("robotsText")); }

void IndexHandler::GetAsset(http::Request& req, http::Response& res) {
  const std::string& file = req.param("filepath");
  if (hasDotDotSegment(file)) {
    res.text(400, "invalid URL path\n");
    return;
  }
  const std::string theme = settings.GetString("themesSelect");
  const std::string diskPath = options_.themesDir + "/" + builtinThemeFolder(theme) + "/assets" + file;
  struct stat st;
  if (::stat(diskPath.c_str(), &st) == 0) {
    http::serveFile(req, res, diskPath);
    return;
  }
  const std::string builtinPath = builtinThemeFolder(theme) + "/assets" + file;
  auto bytes = builtin(builtinPath);
  if (!bytes) {
    res.data(404, "", "");
    return;
  }
  res.data(200, builtinContentType(builtinPath), std::string(*bytes));
}

}  // namespace stowly::handlers
