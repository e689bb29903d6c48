// Shared files kept on a WebDAV server below its root path. Uploads stream
// to the server as they arrive (chunked transfer coding when their length is
// unknown); each chunk of a chunked upload is a file of its own in a folder
// beside the final file (written under a temporary name, renamed in place
// once whole), so any instance sharing the server can take any chunk, and
// completion streams them in order into the final file. Downloads
// always go through the service: a direct link would carry the password.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/backend.hpp"
#include "storage/webdav/client.hpp"

namespace stowly::storage {

// Made with std::make_shared: writers and downloads hold on to it.
class WebDavBackend final : public Backend, public std::enable_shared_from_this<WebDavBackend> {
 public:
  explicit WebDavBackend(webdav::ClientConfig config);
  ~WebDavBackend() override;

  std::string_view kind() const override { return kWebDav; }
  std::unique_ptr<Writer> create(const std::string& key, std::optional<std::int64_t> length) override;
  Result<Readable> open(const std::string& key) override;
  Result<void> remove(const std::string& key) override;
  Result<std::optional<std::string>> link(const std::string&, const std::string&, std::chrono::seconds) override {
    return std::optional<std::string>();
  }
  Result<void> probe() override;

  Result<std::string> beginSession(const Session&) override { return std::string(); }
  std::unique_ptr<Writer> writeChunk(const Session& s, std::int64_t index) override;
  Result<Assembled> completeSession(const Session& s, const std::vector<std::string>& tags) override;
  std::vector<std::int64_t> lostChunks(const Session& s) override;
  void discardSession(const Session& s) override;

  // A client from the pool, given back when the lease ends (a client serves
  // one thread at a time).
  class Lease;
  Result<Lease> lease();

 private:
  void giveBack(std::unique_ptr<webdav::Client> c);

  webdav::ClientConfig config_;
  std::mutex mu_;
  std::vector<std::unique_ptr<webdav::Client>> idle_;
};

class WebDavBackend::Lease {
 public:
  Lease(WebDavBackend* owner, std::unique_ptr<webdav::Client> c) : owner_(owner), c_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (c_) owner_->giveBack(std::move(c_));
  }
  webdav::Client* operator->() const { return c_.get(); }

 private:
  WebDavBackend* owner_;
  std::unique_ptr<webdav::Client> c_;
};

// What a WebDAV failure means to the service (logged, without secrets).
Error fromDav(const webdav::DavError& e);

}  // namespace stowly::storage
