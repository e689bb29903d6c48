// The administrator's endpoints under "/admin": login, statistics, the
// share list and its edits, settings, and the local folder.
#pragma once

#include <memory>
#include <string>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/clock.hpp"
#include "utils/jwt.hpp"

namespace stowly::handlers {

class AdminHandler {
 public:
  // dataRoot holds the stored files and the local folder "local".
  AdminHandler(db::Database& db, config::AppSettings& settings, const Clock& clock = SystemClock::instance(),
               std::string dataRoot = "./data");

  void Login(http::Request& req, http::Response& res);
  void Dashboard(http::Request& req, http::Response& res);
  void FileDelete(http::Request& req, http::Response& res);
  void FileList(http::Request& req, http::Response& res);
  void GetConfig(http::Request& req, http::Response& res);
  void UpdateConfig(http::Request& req, http::Response& res);
  void FileDownload(http::Request& req, http::Response& res);
  void GetLocalLists(http::Request& req, http::Response& res);
  void DeleteLocalFile(http::Request& req, http::Response& res);
  void ShareLocalFile(http::Request& req, http::Response& res);
  void UpdateFile(http::Request& req, http::Response& res);

  // Passes, or answers 401 and marks the request aborted.
  bool checkAdminPermission(http::Request& req, http::Response& res) const;

 private:
  db::Database& db_;
  config::AppSettings& settings_;
  const Clock& clock_;
  services::StorageService fileStorage_;  // the file service's own
  services::StorageService storage_;
  services::FileService fileSvc_;
  utils::JWTUtil jwt_;
};

std::unique_ptr<AdminHandler> NewAdminHandler(db::Database& db, config::AppSettings& settings,
                                              const Clock& clock = SystemClock::instance(),
                                              std::string dataRoot = "./data");

// Day boundaries of the statistics: the last local midnight at or before
// now, and the local midnight of the calendar day before it.
struct DayBounds {
  SysTime yesterdayStart;
  SysTime todayStart;
};
DayBounds localDayBounds(SysTime now);

// Settings update coercions: a JSON number becomes its integer part; a text
// holding a decimal integer that fits 64 bits becomes that integer; anything
// else is left as it is. "opacity" takes a number from a decimal text.
json::Value coerceInteger(const json::Value& v);
json::Value coerceOpacity(const json::Value& v);

}  // namespace stowly::handlers
