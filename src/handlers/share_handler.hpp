// The public share endpoints under "/share": share a text or a file, pick a
// share up by its code, download a file share through its link.
#pragma once

#include <memory>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/models.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/clock.hpp"
#include "utils/jwt.hpp"
#include "utils/rate_limiter.hpp"

namespace stowly::handlers {

class ShareHandler {
 public:
  // dataRoot holds the stored files; the clock drives expiry, download-key
  // periods and the limiters' windows.
  ShareHandler(db::Database& db, config::AppSettings& settings, const Clock& clock = SystemClock::instance(),
               std::string dataRoot = "./data");

  void ShareText(http::Request& req, http::Response& res);
  void ShareFile(http::Request& req, http::Response& res);
  void GetCodeFile(http::Request& req, http::Response& res);
  void SelectFile(http::Request& req, http::Response& res);
  void DownloadFile(http::Request& req, http::Response& res);

  // Passes, or answers 403/401 and marks the request aborted.
  bool checkUploadPermission(http::Request& req, http::Response& res) const;
  std::string resolveIP(const http::Request& req) const;
  void serveFile(http::Response& res, const models::FileCodes& rec) const;

 private:
  db::Database& db_;
  config::AppSettings& settings_;
  services::StorageService fileStorage_;  // the file service's own
  services::FileService fileSvc_;
  services::StorageService storage_;
  utils::JWTUtil jwt_;
  utils::IpRateLimiter errorLimiter_;
  utils::IpRateLimiter uploadLimiter_;
};

std::unique_ptr<ShareHandler> NewShareHandler(db::Database& db, config::AppSettings& settings,
                                              const Clock& clock = SystemClock::instance(),
                                              std::string dataRoot = "./data");

}  // namespace stowly::handlers
