// The administrator's server-side folder "local" in the data root: files an
// operator puts there can be listed, removed, or turned into shares. Names
// come from outside: one plain name each, and symbolic links are never
// followed, so nothing outside the folder can be reached through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/clock.hpp"

namespace stowly::services {

struct LocalEntry {
  std::string name;
  SysTime modified;
  std::int64_t size = 0;
};

class LocalFolder {
 public:
  LocalFolder(StorageService& storage, FileService& files) : storage_(storage), files_(files) {}

  // Regular files, by name; folders and links are left out.
  Result<std::vector<LocalEntry>> List();
  // A file, or a folder when it is empty; NotFound for anything else.
  Result<void> Delete(std::string_view name);
  // The meter watches the free space while the file is copied.
  Result<ShareCreated> Share(std::string_view name, std::int64_t expireValue, std::string_view expireStyle,
                             std::string_view passphrase = {}, UploadMeter meter = {});

 private:
  StorageService& storage_;
  FileService& files_;
};

}  // namespace stowly::services
