// The resumable upload endpoints under "/chunk": announce, send chunks (in
// parallel if the client likes), ask for the state, complete, cancel.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "main/services.hpp"

namespace stowly::handlers {

class ChunkHandler {
 public:
  explicit ChunkHandler(app::Services& s) : s_(s) {}

  void InitChunkUpload(http::Request& req, http::Response& res);
  void UploadChunk(http::Request& req, http::Response& res);
  void CancelUpload(http::Request& req, http::Response& res);
  void GetUploadStatus(http::Request& req, http::Response& res);
  void CompleteUpload(http::Request& req, http::Response& res);

 private:
  app::Services& s_;
};

}  // namespace stowly::handlers
