#include "handlers/admin_handler.hpp"
#include "handlers/body_limits.hpp"
#include "handlers/chunk_handler.hpp"
#include "handlers/common.hpp"
#include "handlers/health_handler.hpp"
#include "handlers/index_handler.hpp"
#include "handlers/share_handler.hpp"
#include "http/pipeline.hpp"
#include "main/app.hpp"
#include "metrics/http_metrics.hpp"
#include "middleware/cors.hpp"

namespace stowly::app {

// The whole route table. Handler objects live as long as the router.
// Every route takes a body of at most 64 KiB (a JSON object, a few form
// fields) unless it says otherwise here.
void registerRoutes(http::Router& router, Services& services) {
  using handlers::bindHandler;
  auto index =
      std::make_shared<handlers::IndexHandler>(services.settings, handlers::IndexOptions{services.env.themesDir, {}});
  auto share = std::make_shared<handlers::ShareHandler>(services);
  auto chunk = std::make_shared<handlers::ChunkHandler>(services);
  auto admin = std::make_shared<handlers::AdminHandler>(services);
  auto health = std::make_shared<handlers::HealthHandler>(services);
  using I = handlers::IndexHandler;
  using S = handlers::ShareHandler;
  using C = handlers::ChunkHandler;
  using A = handlers::AdminHandler;

  auto site = router.group("");
  // The page, its assets and robots.txt read only the settings in memory and
  // the theme's files, as a static file server does on its event loop: no
  // database, nothing written. An answer over the loop's size limit (the
  // uncompressed entry script) is still sent by a worker.
  site.GET("/", bindHandler(index, &I::Index), http::Waits::Never);
  site.POST("/", bindHandler(index, &I::GetConfig));
  site.GET("/robots.txt", bindHandler(index, &I::Robots), http::Waits::Never);
  site.GET("/assets/*filepath", bindHandler(index, &I::GetAsset), http::Waits::Never);
  site.GET("/s/:code", bindHandler(share, &S::RawPickup));
  // A shell's look before it downloads (curl -I, wget -c): counts nothing.
  site.add("HEAD", "/s/:code", bindHandler(share, &S::RawPickup));
  site.add("PUT", "/:name", bindHandler(share, &S::PutFile), http::Waits::Maybe,
           handlers::limits::rawFile(services.settings));
  site.GET("/healthz", bindHandler(health, &handlers::HealthHandler::Healthz));
  site.GET("/metrics", bindHandler(health, &handlers::HealthHandler::Metrics));

  auto shares = router.group("/share");
  shares.POST("/text/", bindHandler(share, &S::ShareText), http::Waits::Maybe, handlers::limits::textShare());
  shares.POST("/file/", bindHandler(share, &S::ShareFile), http::Waits::Maybe,
              handlers::limits::fileForm(services.settings));
  shares.GET("/select/", bindHandler(share, &S::GetCodeFile));
  // A pickup waits only for the database writer, unless the rate limits
  // are shared through another service: then a worker answers it.
  shares.POST("/select/", bindHandler(share, &S::SelectFile),
              services.store.pickupParks() && !services.limiterLink ? http::Waits::Parks : http::Waits::Maybe);
  shares.GET("/download", bindHandler(share, &S::DownloadFile));

  auto chunks = router.group("/chunk");
  chunks.POST("/upload/init/", bindHandler(chunk, &C::InitChunkUpload));
  chunks.POST("/upload/chunk/:uploadId/:chunkIndex", bindHandler(chunk, &C::UploadChunk), http::Waits::Maybe,
              handlers::limits::chunk(services.settings));
  chunks.DELETE("/upload/:uploadId", bindHandler(chunk, &C::CancelUpload));
  chunks.GET("/upload/status/:uploadId", bindHandler(chunk, &C::GetUploadStatus));
  chunks.POST("/upload/complete/:uploadId", bindHandler(chunk, &C::CompleteUpload));

  auto adm = router.group("/admin");
  adm.POST("/login", bindHandler(admin, &A::Login));
  adm.GET("/dashboard", bindHandler(admin, &A::Dashboard));
  adm.GET("/dashboard/daily", bindHandler(admin, &A::DashboardDaily));
  adm.DELETE("/file/delete", bindHandler(admin, &A::FileDelete));
  adm.GET("/file/list", bindHandler(admin, &A::FileList));
  adm.GET("/config/get", bindHandler(admin, &A::GetConfig));
  adm.PATCH("/config/update", bindHandler(admin, &A::UpdateConfig), handlers::limits::settings());
  adm.POST("/storage/test", bindHandler(admin, &A::TestStorage), http::Waits::Maybe, handlers::limits::settings());
  adm.GET("/file/download", bindHandler(admin, &A::FileDownload));
  adm.GET("/local/lists", bindHandler(admin, &A::GetLocalLists));
  adm.DELETE("/local/delete", bindHandler(admin, &A::DeleteLocalFile));
  adm.POST("/local/share", bindHandler(admin, &A::ShareLocalFile));
  adm.PATCH("/file/update", bindHandler(admin, &A::UpdateFile));
}

void usePipeline(http::Router& router, Services& services, FILE* accessLog, FILE* errors) {
  router.use(http::AccessLog(accessLog));
  router.use(metrics::RequestMetrics(services.metrics));
  router.use(http::Recovery(errors));
  router.use(http::SecurityHeaders());
  router.use(middleware::CORS());
}

}  // namespace stowly::app
