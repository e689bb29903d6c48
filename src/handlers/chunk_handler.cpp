#include "handlers/chunk_handler.hpp"

#include <optional>
#include <utility>

#include "handlers/common.hpp"
#include "http/pipeline.hpp"

namespace stowly::handlers {

namespace {

constexpr std::string_view kNoChunkPart = "未找到分片文件";
constexpr std::string_view kCancelled = "上传已取消";

// Completed uploads: ten a minute per address.
constexpr int kCompleteLimit = 10;
constexpr int kCompleteMinutes = 1;

}  // namespace

ChunkHandler::ChunkHandler(db::Database& db, config::AppSettings& settings, const Clock& clock, std::string dataRoot)
    : db_(db),
      settings_(settings),
      jwt_(settings.GetString("admin_token"), clock),
      storage_(settings, dataRoot, clock),
      fileStorage_(settings, dataRoot, clock),
      fileSvc_(db, settings, fileStorage_, clock),
      chunkSvc_(db, settings, storage_, fileSvc_, clock),
      limiter_(kCompleteLimit, kCompleteMinutes, clock) {}

std::unique_ptr<ChunkHandler> NewChunkHandler(db::Database& db, config::AppSettings& settings, const Clock& clock,
                                              std::string dataRoot) {
  return std::make_unique<ChunkHandler>(db, settings, clock, std::move(dataRoot));
}

bool ChunkHandler::checkUploadPermission(http::Request& req, http::Response& res) const {
  return handlers::checkUploadPermission(req, res, settings_, jwt_);
}

std::string ChunkHandler::resolveIP(const http::Request& req) const { return http::resolveIP(req); }

void ChunkHandler::InitChunkUpload(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  http::JsonBody body;
  std::string fileName;
  std::string fileHash;
  std::int64_t chunkSize = 0;
  std::int64_t fileSize = 0;
  if (!body.parse(req.readAllBody()) || !body.str("file_name", fileName) || !body.int64("chunk_size", chunkSize) ||
      !body.int64("file_size", fileSize) || !body.str("file_hash", fileHash))
    return res.envelope(400, kBadParams);
  auto answer = chunkSvc_.InitChunkUpload(fileName, chunkSize, fileSize, fileHash);
  if (!answer) {
    // A zero or negative chunk size, or a negative file size, is a malformed announcement.
    if (services::ChunkService::isBadRequest(answer.error())) return res.envelope(400, kBadParams);
    return res.envelope(403, answer.message());
  }
  res.ok(std::move(answer).value());
}

void ChunkHandler::UploadChunk(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  const std::string uploadId = req.param("uploadId");
  const std::int64_t index = services::chunkIndexOrInvalid(req.param("chunkIndex"));

  // The session is checked when the "chunk" part begins; its bytes then go
  // straight to the chunk file, and past the session's chunk size they are
  // only counted, never kept.
  std::optional<Result<services::ChunkStart>> start;
  http::Form form;
  auto route = [&](const http::PartHeader& h) -> std::unique_ptr<ByteSink> {
    if (!h.isFile) return nullptr;
    if (h.name != "chunk" || h.fileName.empty() || start) return std::make_unique<DiscardSink>();
    start.emplace(chunkSvc_.BeginChunk(uploadId, index));
    // A refused or already recorded chunk is read and dropped.
    if (!*start || !(*start)->upload) return std::make_unique<DiscardSink>();
    return std::make_unique<ForwardSink>(*(*start)->upload);
  };
  auto parsed = req.readMultipart(route, form);
  if (!parsed || !start) return res.envelope(400, kNoChunkPart);
  if (!*start) return res.envelope(400, start->message());
  services::ChunkStart& begun = start->value();
  if (begun.skipped) return res.ok(std::move(*begun.skipped));
  auto answer = chunkSvc_.FinishChunk(*begun.upload);
  if (!answer) return res.envelope(400, answer.message());
  res.ok(std::move(answer).value());
}

void ChunkHandler::CancelUpload(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  if (auto r = chunkSvc_.CancelUpload(req.param("uploadId")); !r) return res.envelope(404, r.message());
  res.ok(std::string(kCancelled));
}

void ChunkHandler::GetUploadStatus(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  auto status = chunkSvc_.GetUploadStatus(req.param("uploadId"));
  if (!status) return res.envelope(404, status.message());
  res.ok(std::move(status).value());
}

void ChunkHandler::CompleteUpload(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res)) return;
  const std::string ip = resolveIP(req);
  if (!limiter_.CheckIp(ip)) return res.envelope(423, kTooManyRequests);

  const std::string uploadId = req.param("uploadId");
  http::JsonBody body;
  std::int64_t expireValue = 0;
  std::string expireStyle;
  if (!body.parse(req.readAllBody()) || !body.int64("expire_value", expireValue) ||
      !body.str("expire_style", expireStyle))
    return res.envelope(400, kBadParams);
  auto answer = chunkSvc_.CompleteUpload(uploadId, expireValue, expireStyle);
  if (!answer) return res.envelope(400, answer.message());
  limiter_.AddIp(ip);
  res.ok(std::move(answer).value());
}

}  // namespace stowly::handlers
