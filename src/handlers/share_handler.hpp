// The public share endpoints: share a text or a file, pick a share up by its
// code (as JSON, or raw for shells and links), download a file share
// through its link.
#pragma once

#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "main/services.hpp"

namespace stowly::handlers {

class ShareHandler {
 public:
  explicit ShareHandler(app::Services& s) : s_(s) {}

  void ShareText(http::Request& req, http::Response& res);
  void ShareFile(http::Request& req, http::Response& res);
  void GetCodeFile(http::Request& req, http::Response& res);
  void SelectFile(http::Request& req, http::Response& res);
  void DownloadFile(http::Request& req, http::Response& res);
  // GET /s/{code}: the text as text/plain or the file as an attachment;
  // HEAD looks without counting; with ?key= (its download key) the share is
  // served again without counting, so a cut download resumes.
  void RawPickup(http::Request& req, http::Response& res);
  // PUT /{name} (curl -T): the body becomes a file share; the answer is the
  // code and the raw pickup link, as text.
  void PutFile(http::Request& req, http::Response& res);

 private:
  void ResumeRaw(http::Request& req, http::Response& res, const std::string& ip, std::string_view key);
  void serveRaw(http::Request& req, http::Response& res, const models::FileCodes& rec);

  app::Services& s_;
};

}  // namespace stowly::handlers
