/*
 * Serves the site page, a JSON view of the settings, the robots text and theme assets, reading the
 * settings anew on each request so that a change shows without a restart. The selected theme
 * becomes a folder name that serves both the disk path and the built-in path. The page is read
 * whole, filled in and hashed after that, so its ETag follows the settings too. Assets go through
 * path checks, choice of an encoding, conditional headers and then ranges, in that order. The
 * digest cache is the state that requests share, guarded by its mutex.
 */
#include "handlers/index_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "http/static_files.hpp"
#include "json/value.hpp"
#include "themes/embedded.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers {

namespace {

// Copies the stretches between hits into a new string, so text just inserted is not searched again
// by the same call. The search text must not be empty, or the position would never advance.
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
  // A hit moves the position past at least one character, so zero here means there was none and
  // the string stays untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The whole content of a regular file; nothing on any failure.
std::optional<std::string> readDiskFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that is read below. A
  // folder can be opened read-only too, and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// The settings are kept by reference and must outlive the handler.
IndexHandler::IndexHandler(config::AppSettings& s, IndexOptions options) : settings(s), options_(std::move(options)) {}

std::optional<std::string_view> IndexHandler::builtin(std::string_view path) const {
  if (options_.readBuiltin) return options_.readBuiltin(path);
  return themes::readEmbedded(path);
}

std::string builtinThemeFolder(std::string_view themesSelect) {
  constexpr std::string_view kPrefix = "themes/";
  // One leading prefix is dropped: "themes/blue" gives "blue", and "blue" stays as it is. On a
  // shorter value substr simply yields less, so the comparison fails without throwing.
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
  // Filled in after the asset rewrite, so a quoted "/assets/ reference inside the background
  // setting stays absolute, while one inside the four values above is made relative.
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
  // The dot must come after the last separator, or a folder's dot would count: "v1.2/readme" has
  // no extension and gets the fallback type, while "app.min.js" is looked up as ".js".
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    auto ext = path.substr(dot);
    for (auto& [e, t] : kTypes)
      if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

bool hasDotDotSegment(std::string_view path) {
  size_t start = 0;
  // The bound includes the size itself, so an empty last segment is looked at before the loop
  // ends. For "/a/../b" the segments are "", "a" and then "..", which returns true; "a..b" is one
  // segment and passes.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void IndexHandler::Index(http::Request& req, http::Response& res) {
  const std::string theme = settings.GetString("themesSelect");
  auto page = readDiskFile(options_.themesDir + "/" + builtinThemeFolder(theme) + "/index.html");
  if (!page) {
    if (auto b = builtin(builtinThemeFolder(theme) + "/index.html")) page = std::string(*b);
  }
  if (!page) {
    res.text(500, "页面加载失败");
    return;
  }
  // Always asked again (it carries the settings), answered 304 when the
  // page came out the same.
  std::string body = renderPage(std::move(*page), settings);
  // Hashed after the settings are filled in, and before the body is moved into the response.
  // Changing a title therefore changes the tag, and a browser's old copy no longer matches.
  const std::string etag = "\"" + utils::SHA256(body).substr(0, 32) + "\"";
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("ETag", etag);
  if (auto inm = req.header("If-None-Match"); inm && http::etagMatches(*inm, etag)) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    return res.data(304, "", "");
  }
  res.data(200, "text/html; charset=utf-8", std::move(body));
}

void IndexHandler::GetConfig(http::Request&, http::Response& res) {
  json::Array styles;
  for (auto& s : settings.GetStringSlice("expireStyle")) styles.emplace_back(std::move(s));
  json::Object detail;
  // Some keys of the answer differ from the names of their settings: "explain" comes from
  // page_explain and "show_admin_address" from showAdminAddr.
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
  // The code form only when it is not the usual five digits, so that the
  // answer stays what it always was for every site that keeps them.
  const std::int64_t codeLength = settings.GetInt("codeLength");
  const std::string codeAlphabet = settings.GetString("codeAlphabet");
  // A difference in either one sends both, so a client never gets the length without the alphabet:
  // six digits gives 6 and "digits", five digits gives neither field.
  if (codeLength != 5 || codeAlphabet != "digits") {
    detail.emplace("codeLength", codeLength);
    detail.emplace("codeAlphabet", codeAlphabet);
  }
  res.ok(json::Value(std::move(detail)));
}

void IndexHandler::Robots(http::Request&, http::Response& res) { res.text(200, settings.GetString("robotsText")); }

namespace {

// Text files keep compressed copies; images and fonts are compressed in
// themselves.
bool compressible(std::string_view path) {
  for (std::string_view ext : {".js", ".css", ".html", ".json", ".svg", ".txt", ".map", ".webmanifest"})
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return true;
  return false;
}

// Names that change with their content ("index-8RHfU7NU.js") never change
// under a name: a browser may keep them for good.
bool contentNamed(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  // Looks backwards from the last dot. In "index-8RHfU7NU.js" the dash is at 5 and the dot at 14,
  // and 14 - 5 - 1 = 8 fits; "index-8RHfU7NU.js.map" has its last dot at 17, which gives 11, so it
  // is not taken as content-named.
  const size_t dash = name.rfind('-', dot);
  if (dot == std::string_view::npos || dash == std::string_view::npos || dot - dash - 1 != 8) return false;
  for (char c : name.substr(dash + 1, 8))
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string hexDigest32(int fd) {
  utils::Sha256Stream digest;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    // Reading by explicit offset leaves the descriptor's own position alone, so the same
    // descriptor can be handed to the response afterwards.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    digest.update(buf, static_cast<size_t>(n));
    off += n;
  }
  return digest.hexDigest().substr(0, 32);
}

}  // namespace

std::string IndexHandler::diskDigest(const std::string& path, int fd, const struct stat& st) {
  // Size and modification time are part of the key, so a rewritten file misses the cache and is
  // hashed afresh; its old entry stays until the map is cleared.
  const std::string key = fmt::format("{}\n{}\n{}.{}", path, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  {
    std::lock_guard lock(digestMu_);
    if (auto it = digests_.find(key); it != digests_.end()) return it->second;
  }
  // Hashed without the lock, so a large file does not hold up other requests. Two requests may
  // hash the same file at once; the second emplace then changes nothing, and both return their own
  // result.
  std::string d = hexDigest32(fd);
  std::lock_guard lock(digestMu_);
  if (digests_.size() > 4096) digests_.clear();  // an operator's theme, rewritten many times
  digests_.emplace(key, d);
  return d;
}

void IndexHandler::GetAsset(http::Request& req, http::Response& res) {
  const std::string& file = req.param("filepath");
  // Must come before any path is built from the parameter, since it is appended as it stands to
  // the theme folder.
  if (hasDotDotSegment(file)) {
    res.text(400, "invalid URL path\n");
    return;
  }
  const std::string folder = builtinThemeFolder(settings.GetString("themesSelect"));
  // No separator is added after "assets", so the parameter has to bring its own leading slash.
  const std::string diskBase = options_.themesDir + "/" + folder + "/assets" + file;
  const std::string builtinBase = folder + "/assets" + file;
  struct stat base {};
  const bool exists = ::stat(diskBase.c_str(), &base) == 0;
  // Folders of the theme on disk answer as a file server does: a listing,
  // their index.html, the redirects between the two.
  {
    const bool isFolder = exists && S_ISDIR(base.st_mode);
    // 11 is the length of "/index.html"; the size test keeps the subtraction from wrapping on
    // shorter paths.
    const bool indexPage = file.size() >= 11 && file.substr(file.size() - 11) == "/index.html";
    if (isFolder || (!file.empty() && file.back() == '/') || (indexPage && exists)) {
      if (!exists) return res.data(404, "", "");
      return http::serveFile(req, res, diskBase);
    }
  }
  const bool textual = compressible(file);
  const auto encodings =
      textual ? http::acceptedEncodings(req.header("Accept-Encoding")) : std::vector<std::string>{""};

  // The theme folder on disk first (an operator may have changed it), the
  // copy inside the executable otherwise; a compressed copy only when it is
  // at least as new as the file itself.
  struct Chosen {
    std::string encoding;
    UniqueFd fd;
    struct stat st {};
    std::string_view embedded;
    std::string digest;
    long long modified = 0;
  } chosen;
  bool found = false;
  // The plain file decides the source for all encodings: when it is on disk, the built-in copies
  // are not consulted, so an edited file is never answered with a built-in compressed one.
  const bool onDisk = exists && S_ISREG(base.st_mode);
  for (const std::string& enc : encodings) {
    const std::string suffix = enc == "br" ? ".br" : enc == "gzip" ? ".gz" : "";
    if (onDisk) {
      const std::string path = diskBase + suffix;
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      // A missing or unusable copy only moves on to the next encoding; 404 follows when none of
      // them gave a file.
      if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Compared in whole seconds: with the plain file at second 200, a copy from 199 is skipped
      // as stale and one from 200 is served.
      if (!suffix.empty() && st.st_mtim.tv_sec < base.st_mtim.tv_sec) continue;
      chosen.digest = diskDigest(path, fd.get(), st);
      chosen.modified = st.st_mtim.tv_sec;
      chosen.fd = std::move(fd);
      chosen.st = st;
    } else {
      // Embedded files carry their digest, so nothing is hashed for them; bytes from a readBuiltin
      // override are hashed on each request.
      const themes::EmbeddedFile* f = options_.readBuiltin ? nullptr : themes::findEmbedded(builtinBase + suffix);
      if (options_.readBuiltin) {
        auto bytes = builtin(builtinBase + suffix);
        if (!bytes) continue;
        chosen.embedded = *bytes;
        chosen.digest = utils::SHA256(*bytes).substr(0, 32);
      } else {
        if (!f) continue;
        chosen.embedded = std::string_view(f->data, f->size);
        chosen.digest = f->digest;
      }
      chosen.modified = themes::embeddedTreeTime();
    }
    chosen.encoding = enc;
    found = true;
    break;
  }
  if (!found) {
    res.data(404, "", "");
    return;
  }

  // The digest belongs to the chosen copy, compressed or not, so a tag kept for one encoding does
  // not validate another.
  const std::string etag = "\"" + chosen.digest + "\"";
  res.setHeader("ETag", etag);
  if (chosen.modified > 0) res.setHeader("Last-Modified", http::formatHttpDate(chosen.modified));
  res.setHeader("Cache-Control", contentNamed(file) ? "public, max-age=31536000, immutable" : "no-cache");
  // Sent even when the plain copy was chosen, because a shared cache must know that another
  // Accept-Encoding could get other bytes.
  if (textual) res.setHeader("Vary", "Accept-Encoding");
  // If-None-Match decides alone when present, even if it does not match; the date is a coarser
  // test, used only without it.
  if (auto inm = req.header("If-None-Match")) {
    if (http::etagMatches(*inm, etag)) return res.data(304, "", "");
  } else if (auto ims = req.header("If-Modified-Since"); ims && chosen.modified > 0) {
    if (auto t = http::parseHttpDate(*ims); t && chosen.modified <= *t) return res.data(304, "", "");
  }
  // The type comes from the requested name without the compression suffix, so a ".js.br" copy is
  // still announced as JavaScript.
  std::string type = onDisk ? http::contentTypeByExtension(file) : builtinContentType(builtinBase);
  if (type.empty()) type = builtinContentType(builtinBase);
  res.setHeader("Content-Type", std::move(type));
  if (!chosen.encoding.empty()) res.setHeader("Content-Encoding", chosen.encoding);
  res.setHeader("Accept-Ranges", "bytes");

  // One range of the representation chosen, as the client resumes it.
  const std::int64_t size = chosen.fd ? chosen.st.st_size : static_cast<std::int64_t>(chosen.embedded.size());
  std::int64_t offset = 0;
  std::int64_t length = size;
  int status = 200;
  auto range = req.header("Range");
  auto ifRange = req.header("If-Range");
  // When If-Range names another version, the range is ignored and the whole file goes out with
  // 200, so a client does not join pieces of two versions.
  if (range && (!ifRange || http::etagMatches(*ifRange, etag))) {
    auto r = http::parseRange(*range, size);
    if (r.kind == http::RangeRequest::kUnsatisfiable) {
      res.setHeader("Content-Range", fmt::format("bytes */{}", size));
      // The 416 body is a plain line of text, so the headers set above for the file must not
      // describe it.
      res.removeHeader("Content-Encoding");
      res.removeHeader("Content-Type");
      return res.text(416, "invalid range: failed to overlap\n");
    }
    // A request for several ranges falls through to the whole file with 200. For one range, start
    // 200 and length 100 of 1000 bytes give "bytes 200-299/1000", the end being inclusive.
    if (r.kind == http::RangeRequest::kSatisfiable && r.ranges.size() == 1) {
      offset = r.ranges.front().start;
      length = r.ranges.front().length;
      status = 206;
      res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    }
  }
  if (chosen.fd) return res.file(status, std::move(chosen.fd), offset, length);
  // The empty type is passed because Content-Type was already set above.
  res.data(status, "", std::string(chosen.embedded.substr(static_cast<size_t>(offset), static_cast<size_t>(length))));
}

}  // namespace stowly::handlers
