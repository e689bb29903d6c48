// The chunked-upload endpoints under "/chunk": announce a file, send its
// chunks one request each, ask for progress, complete it into a share, or
// cancel it.
#pragma once

#include <memory>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/clock.hpp"
#include "utils/jwt.hpp"
#include "utils/rate_limiter.hpp"

namespace stowly::handlers {

class ChunkHandler {
 public:
  ChunkHandler(db::Database& db, config::AppSettings& settings, const Clock& clock = SystemClock::instance(),
               std::string dataRoot = "./data");

  void InitChunkUpload(http::Request& req, http::Response& res);
  void UploadChunk(http::Request& req, http::Response& res);
  void CancelUpload(http::Request& req, http::Response& res);
  void GetUploadStatus(http::Request& req, http::Response& res);
  void CompleteUpload(http::Request& req, http::Response& res);

  // Passes, or answers 403/401 and marks the request aborted.
  bool checkUploadPermission(http::Request& req, http::Response& res) const;
  std::string resolveIP(const http::Request& req) const;

 private:
  db::Database& db_;
  config::AppSettings& settings_;
  utils::JWTUtil jwt_;
  services::StorageService storage_;      // the chunk service's
  services::StorageService fileStorage_;  // the file service's own
  services::FileService fileSvc_;
  services::ChunkService chunkSvc_;
  utils::IpRateLimiter limiter_;
};

std::unique_ptr<ChunkHandler> NewChunkHandler(db::Database& db, config::AppSettings& settings,
                                              const Clock& clock = SystemClock::instance(),
                                              std::string dataRoot = "./data");

}  // namespace stowly::handlers
