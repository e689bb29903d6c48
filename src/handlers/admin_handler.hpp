// The administrator's endpoints under "/admin": login, statistics, the
// share list and its edits, settings, and the local folder.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "main/services.hpp"

namespace stowly::handlers {

class AdminHandler {
 public:
  explicit AdminHandler(app::Services& s) : s_(s) {}

  void Login(http::Request& req, http::Response& res);
  void Dashboard(http::Request& req, http::Response& res);
  // GET /admin/dashboard/daily?days=N: shares and bytes per local day.
  void DashboardDaily(http::Request& req, http::Response& res);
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
  app::Services& s_;
};

}  // namespace stowly::handlers
