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
  // Checks storage settings (stored ones with the changes sent) without
  // storing them.
  void TestStorage(http::Request& req, http::Response& res);
  void FileDownload(http::Request& req, http::Response& res);
  void GetLocalLists(http::Request& req, http::Response& res);
  void DeleteLocalFile(http::Request& req, http::Response& res);
  void ShareLocalFile(http::Request& req, http::Response& res);
  void UpdateFile(http::Request& req, http::Response& res);

  // Passes, or answers 401 and marks the request aborted.
  bool checkAdminPermission(http::Request& req, http::Response& res) const;

 private:
  bool storageChanged(const json::Object& changes) const;
  // Builds the backend the settings describe and probes it; on failure
  // answers 400 with the store's reason.
  bool checkStorage(http::Response& res, const json::Object& changes);
  app::Services& s_;
};

}  // namespace stowly::handlers
