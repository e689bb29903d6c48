// The data root on the local disk: files written beside their place and
// renamed in, chunked uploads written into one session file at each chunk's
// offset, downloads sent with sendfile.
#pragma once

#include "services/storage_service.hpp"
#include "storage/backend.hpp"

namespace stowly::storage {

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(services::StorageService& disk) : disk_(disk) {}

  std::string_view kind() const override { return kLocal; }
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
  bool digestsChunks() const override { return true; }
  Result<void> digestChunk(const Session& s, std::int64_t index, utils::Sha256Stream& digest) override;

 private:
  services::StorageService& disk_;
};

}  // namespace stowly::storage
