// Shared files kept in an S3-compatible bucket. Uploads go up as they
// arrive (8 MiB parts); a chunked upload with chunks of 5 MiB or more is one
// multipart upload whose id and part tags are kept with the session, so its
// chunks may arrive at any instance; smaller chunks are kept as objects of
// their own and put together at completion. Downloads are redirected to a
// presigned link, or streamed through the service when asked to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/backend.hpp"
#include "storage/s3/client.hpp"
#include "utils/clock.hpp"

namespace stowly::storage {

class PartedDownload;

struct S3Settings {
  s3::ClientConfig client;
  bool proxyDownloads = false;  // stream through the service instead of redirecting
  std::string spoolDir;         // local room for small chunks being put together
  // A streamed range of two parts or more is fetched as consecutive ranged
  // GETs, this many at once: one connection to a store is often slower than
  // the store. Each part in flight is held in memory until the client has
  // taken it; the backend's downloads together hold no more than that (a
  // download that finds no room left streams one GET).
  std::int64_t downloadPartBytes = 8 << 20;
  int downloadPartsInFlight = 4;
};

class S3Backend final : public Backend {
 public:
  S3Backend(S3Settings settings, const Clock& clock = SystemClock::instance());
  ~S3Backend() override;

  std::string_view kind() const override { return kS3; }
  std::unique_ptr<Writer> create(const std::string& key, std::optional<std::int64_t> length) override;
  Result<Readable> open(const std::string& key) override;
  Result<void> remove(const std::string& key) override;
  Result<std::optional<std::string>> link(const std::string& key, const std::string& contentDisposition,
                                          std::chrono::seconds validFor) override;
  Result<void> probe() override;

  Result<std::string> beginSession(const Session& s) override;
  std::unique_ptr<Writer> writeChunk(const Session& s, std::int64_t index) override;
  Result<Assembled> completeSession(const Session& s, const std::vector<std::string>& tags) override;
  void discardSession(const Session& s) override;

  // A client from the pool, given back when the lease ends (a client serves
  // one thread at a time).
  class Lease;
  Result<Lease> lease();

 private:
  void giveBack(std::unique_ptr<s3::Client> c);

  friend class PartedDownload;
  // Up to `wanted` parts' room from the backend's budget, perhaps none.
  int takeParts(int wanted);
  void returnParts(int n);

  S3Settings settings_;
  const Clock& clock_;
  std::mutex mu_;
  std::vector<std::unique_ptr<s3::Client>> idle_;
  int partsInUse_ = 0;
};

class S3Backend::Lease {
 public:
  Lease(S3Backend* owner, std::unique_ptr<s3::Client> c) : owner_(owner), c_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (c_) owner_->giveBack(std::move(c_));
  }
  s3::Client* operator->() const { return c_.get(); }
  s3::Client& operator*() const { return *c_; }

 private:
  S3Backend* owner_;
  std::unique_ptr<s3::Client> c_;
};

// What an S3 failure means to the service.
Error fromS3(const s3::S3Error& e);

}  // namespace stowly::storage
