#include "main/app.hpp"

// Handler headers (one line each, added as the handlers land).
// @@includes
#include "handlers/chunk_handler.hpp"
#include "handlers/common.hpp"
#include "handlers/share_handler.hpp"
#include "handlers/index_handler.hpp"
#include "handlers/admin_handler.hpp"

namespace stowly::app {

// The whole route table. Handler objects live as long as the process.
void registerRoutes(http::Router& router, db::Database& db, config::AppSettings& settings) {
  (void)db;
  (void)settings;
  // @@handlers
  std::shared_ptr<handlers::ShareHandler> share = handlers::NewShareHandler(db, settings);
  std::shared_ptr<handlers::ChunkHandler> chunk = handlers::NewChunkHandler(db, settings);
  auto index = std::make_shared<handlers::IndexHandler>(settings);
  std::shared_ptr<handlers::AdminHandler> admin = handlers::NewAdminHandler(db, settings);

  // @@index-routes
  auto site = router.group("");
  site.GET("/", [index](http::Request& q, http::Response& s) { index->Index(q, s); });
  site.POST("/", [index](http::Request& q, http::Response& s) { index->GetConfig(q, s); });
  site.GET("/robots.txt", [index](http::Request& q, http::Response& s) { index->Robots(q, s); });
  site.GET("/assets/*filepath", [index](http::Request& q, http::Response& s) { index->GetAsset(q, s); });

  // @@share-routes
  auto shareGroup = router.group("/share");
  shareGroup.POST("/text/", handlers::bindHandler(share, &handlers::ShareHandler::ShareText));
  shareGroup.POST("/file/", handlers::bindHandler(share, &handlers::ShareHandler::ShareFile));
  shareGroup.GET("/select/", handlers::bindHandler(share, &handlers::ShareHandler::GetCodeFile));
  shareGroup.POST("/select/", handlers::bindHandler(share, &handlers::ShareHandler::SelectFile));
  shareGroup.GET("/download", handlers::bindHandler(share, &handlers::ShareHandler::DownloadFile));

  // @@chunk-routes
  auto chunkGroup = router.group("/chunk");
  chunkGroup.POST("/upload/init/", handlers::bindHandler(chunk, &handlers::ChunkHandler::InitChunkUpload));
  chunkGroup.POST("/upload/chunk/:uploadId/:chunkIndex", handlers::bindHandler(chunk, &handlers::ChunkHandler::UploadChunk));
  chunkGroup.DELETE("/upload/:uploadId", handlers::bindHandler(chunk, &handlers::ChunkHandler::CancelUpload));
  chunkGroup.GET("/upload/status/:uploadId", handlers::bindHandler(chunk, &handlers::ChunkHandler::GetUploadStatus));
  chunkGroup.POST("/upload/complete/:uploadId", handlers::bindHandler(chunk, &handlers::ChunkHandler::CompleteUpload));

  // @@admin-routes
  auto adm = router.group("/admin");
  adm.POST("/login", [admin](http::Request& q, http::Response& s) { admin->Login(q, s); });
  adm.GET("/dashboard", [admin](http::Request& q, http::Response& s) { admin->Dashboard(q, s); });
  adm.DELETE("/file/delete", [admin](http::Request& q, http::Response& s) { admin->FileDelete(q, s); });
  adm.GET("/file/list", [admin](http::Request& q, http::Response& s) { admin->FileList(q, s); });
  adm.GET("/config/get", [admin](http::Request& q, http::Response& s) { admin->GetConfig(q, s); });
  adm.PATCH("/config/update", [admin](http::Request& q, http::Response& s) { admin->UpdateConfig(q, s); });
  adm.GET("/file/download", [admin](http::Request& q, http::Response& s) { admin->FileDownload(q, s); });
  adm.GET("/local/lists", [admin](http::Request& q, http::Response& s) { admin->GetLocalLists(q, s); });
  adm.DELETE("/local/delete", [admin](http::Request& q, http::Response& s) { admin->DeleteLocalFile(q, s); });
  adm.POST("/local/share", [admin](http::Request& q, http::Response& s) { admin->ShareLocalFile(q, s); });
  adm.PATCH("/file/update", [admin](http::Request& q, http::Response& s) { admin->UpdateFile(q, s); });
  (void)router;
}

}  // namespace stowly::app
