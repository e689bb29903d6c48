/*
 * Hands out the storage backend that a kind names: one long-lived object for the local disk, or a
 * remote one built from the settings on demand. Lookups through current and of share a cache that
 * keeps, per remote kind, a backend next to the fingerprint of the settings it was made from; a
 * differing fingerprint replaces the entry. build goes around that cache, so settings under test
 * do not displace the backend in use. Backends are shared pointers, so a caller still holding a
 * replaced one can finish its work with it.
 */
#include "storage/backends.hpp"

#include "common/log.hpp"
#include "common/messages.hpp"
#include "storage/local_backend.hpp"
#include "storage/s3_backend.hpp"
#include "storage/webdav_backend.hpp"

namespace stowly::storage {

namespace {

// A missing key reads as an empty string, which make's checks on required settings treat as not
// configured.
std::string text(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : config::valueToString(it->second);
}

std::int64_t integer(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? 0 : config::valueToInt(it->second);
}

// The settings a backend of this kind is made from, as one text: a change
// in any of them makes a new backend.
std::string fingerprint(std::string_view kind, const json::Object& o) {
  // Each value gets its own line in a fixed order. A setting that make starts to read must be
  // listed here as well, or a change to it would go on serving the cached backend.
  std::string out(kind);
  auto add = [&](std::string_view k) {
    out += '\n';
    out += text(o, k);
  };
  if (kind == kS3)
    for (auto k : {"s3_endpoint_url", "s3_bucket_name", "s3_access_key_id", "s3_secret_access_key", "aws_session_token",
                   "s3_signature_version", "s3_region_name", "s3_hostname", "s3_proxy"})
      add(k);
  if (kind == kWebDav)
    for (auto k : {"webdav_url", "webdav_username", "webdav_password", "webdav_root_path"}) add(k);
  return out;
}

}  // namespace

Backends::Backends(const config::AppSettings& settings, services::StorageService& disk, std::string spoolDir,
                   const Clock& clock)
    : settings_(settings),
      disk_(disk),
      spoolDir_(std::move(spoolDir)),
      clock_(clock),
      local_(std::make_shared<LocalBackend>(disk)) {}

Result<std::shared_ptr<Backend>> Backends::current() { return of(settings_.GetString("file_storage")); }

Result<std::shared_ptr<Backend>> Backends::of(std::string_view kind) {
  if (kind.empty() || kind == kLocal) return local_;
  const json::Object all = settings_.GetAllConfig();
  const std::string key = fingerprint(kind, all);
  // Held while building too, so that two callers asking at once share one new backend.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(kind); it != cache_.end() && it->second.first == key) return it->second.second;
  auto made = make(kind, all);
  // A failed build leaves the cache untouched, so the next call tries again.
  if (!made) return made.error();
  cache_[std::string(kind)] = {key, *made};
  return *made;
}

Result<std::shared_ptr<Backend>> Backends::build(const json::Object& settings) {
  return make(text(settings, "file_storage"), settings);
}

Result<std::shared_ptr<Backend>> Backends::make(std::string_view kind, const json::Object& o) {
  if (kind.empty() || kind == kLocal) return local_;
  if (kind == kS3) {
    S3Settings s;
    s.client.endpointUrl = text(o, "s3_endpoint_url");
    s.client.bucket = text(o, "s3_bucket_name");
    s.client.credentials = {text(o, "s3_access_key_id"), text(o, "s3_secret_access_key"), text(o, "aws_session_token")};
    // Any value other than exactly "s3v4", a missing one included, selects V2.
    s.client.signatureVersion =
        text(o, "s3_signature_version") == "s3v4" ? s3::SignatureVersion::V4 : s3::SignatureVersion::V2;
    s.client.region = text(o, "s3_region_name");
    s.client.hostname = text(o, "s3_hostname");
    s.proxyDownloads = integer(o, "s3_proxy") == 1;
    s.spoolDir = spoolDir_;
    if (s.client.endpointUrl.empty() || s.client.bucket.empty())
      return makeError(ErrorKind::Invalid, std::string(msg::kStorageNotConfigured));
    return std::shared_ptr<Backend>(std::make_shared<S3Backend>(std::move(s), clock_));
  }
  if (kind == kWebDav) {
    webdav::ClientConfig c;
    c.url = text(o, "webdav_url");
    c.username = text(o, "webdav_username");
    c.password = text(o, "webdav_password");
    c.rootPath = text(o, "webdav_root_path");
    if (c.url.empty()) return makeError(ErrorKind::Invalid, std::string(msg::kStorageNotConfigured));
    // A URL or root path the client cannot use is refused here, once.
    if (auto checked = webdav::Client::open(c); !checked) {
      logLine("WebDAV 存储: " + checked.error().logText);
      return makeError(ErrorKind::Invalid, std::string(msg::kStorageNotConfigured));
    }
    return std::shared_ptr<Backend>(std::make_shared<WebDavBackend>(std::move(c)));
  }
  return makeError(ErrorKind::Invalid, std::string(msg::kStorageNotConfigured));
}

}  // namespace stowly::storage
