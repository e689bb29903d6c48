#include "handlers/chunk_handler.hpp"

#include <optional>
#include <utility>

#include "common/numbers.hpp"
#include "handlers/body_limits.hpp"
#include "handlers/common.hpp"
#include "handlers/upload_budget.hpp"
#include "http/pipeline.hpp"

namespace stowly::handlers {

namespace {

json::Value indexArray(const std::vector<std::int64_t>& indexes, bool nullWhenEmpty) {
  if (indexes.empty() && nullWhenEmpty) return nullptr;
  json::Array a;
  for (auto i : indexes) a.emplace_back(i);
  return a;
}

}  // namespace

void ChunkHandler::InitChunkUpload(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  if (!checkFreeSpace(s_, res)) return;
  http::JsonBody body;
  std::string fileName;
  std::string fileHash;
  std::int64_t chunkSize = 0;
  std::int64_t fileSize = 0;
  if (!body.parse(req.readAllBody()) || !body.str("file_name", fileName) || !body.int64("chunk_size", chunkSize) ||
      !body.int64("file_size", fileSize) || !body.str("file_hash", fileHash))
    return res.envelope(400, msg::kBadParams);
  auto s = s_.chunks.InitChunkUpload(fileName, chunkSize, fileSize, fileHash, uploaderOf(req, s_.jwt));
  if (!s) return answerError(res, s.error(), 403);
  // A session found again lists what it has (null when nothing yet).
  res.ok(json::Object{{"existed", s->existed},
                      {"upload_id", s->uploadId},
                      {"chunk_size", s->chunkSize},
                      {"total_chunks", s->totalChunks},
                      {"uploaded_chunks", indexArray(s->uploadedChunks, s->resumed)}});
}

void ChunkHandler::UploadChunk(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  const std::string uploadId = req.param("uploadId");
  // Anything but a decimal index is no index any session has.
  const std::int64_t index = parseInt(req.param("chunkIndex")).value_or(-1);
  // The chunk's bytes were counted with its session: the floor alone.
  auto meter = s_.budget.admit(services::Uploader{{}, true}, std::nullopt);
  if (!meter) return answerError(res, meter.error(), 507);

  // A body larger than a chunk of its session and the form around it is
  // refused before it is read.
  if (auto chunkSize = s_.chunks.chunkSizeOf(uploadId); chunkSize && *chunkSize > 0) {
    const std::int64_t most =
        *chunkSize > INT64_MAX - limits::kFormOverhead ? INT64_MAX : *chunkSize + limits::kFormOverhead;
    if (!req.limitBody(most)) return http::refuseLargeBody(req, res);
  }
  // The session is checked when the "chunk" part begins; its bytes then go
  // straight to a chunk file of their own, and past the session's chunk size
  // they are only counted, never kept.
  std::optional<Result<services::ChunkStart>> start;
  http::Form form;
  bool extra = false;  // a file part besides the chunk: read past, and refused
  auto route = [&](const http::PartHeader& h) -> std::unique_ptr<ByteSink> {
    if (!h.isFile) return nullptr;
    if (h.name == "chunk" && h.fileName.empty()) return std::make_unique<DiscardSink>();
    if (h.name != "chunk" || start) {
      extra = true;
      return std::make_unique<DiscardSink>();
    }
    start.emplace(s_.chunks.BeginChunk(uploadId, index, std::move(*meter)));
    // A refused or already recorded chunk is read and dropped.
    if (!*start || !(*start)->upload) return std::make_unique<DiscardSink>();
    return std::make_unique<ForwardSink>(*(*start)->upload);
  };
  auto parsed = req.readMultipart(route, form);
  if (!parsed || !start) return res.envelope(400, msg::kNoChunkPart);
  if (extra) return res.envelope(400, msg::kUnexpectedPart);
  if (!*start) return answerError(res, start->error(), 400);
  services::ChunkStart& begun = start->value();
  if (begun.skipped) return res.ok(json::Object{{"chunk_hash", begun.skipped->chunkHash}, {"skipped", true}});
  auto stored = s_.chunks.FinishChunk(*begun.upload);
  if (!stored) return answerError(res, stored.error(), 400);
  res.ok(json::Object{{"chunk_hash", stored->chunkHash}});
}

void ChunkHandler::CancelUpload(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  if (auto r = s_.chunks.CancelUpload(req.param("uploadId")); !r) return answerError(res, r.error(), 404);
  res.ok(std::string(msg::kCancelled));
}

void ChunkHandler::GetUploadStatus(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  auto st = s_.chunks.GetUploadStatus(req.param("uploadId"));
  if (!st) return answerError(res, st.error(), 404);
  res.ok(json::Object{{"upload_id", st->uploadId},
                      {"file_name", st->fileName},
                      {"file_size", st->fileSize},
                      {"chunk_size", st->chunkSize},
                      {"total_chunks", st->totalChunks},
                      {"uploaded_chunks", indexArray(st->uploadedChunks, true)},
                      {"progress", st->progress}});
}

void ChunkHandler::CompleteUpload(http::Request& req, http::Response& res) {
  if (!checkUploadPermission(req, res, s_.settings, s_.jwt)) return;
  const std::string ip = http::resolveIP(req);
  auto ticket = admitLimiter(*s_.completeLimiter, ip, res);
  if (!ticket) return;
  if (!checkFreeSpace(s_, res)) return;

  const std::string uploadId = req.param("uploadId");
  http::JsonBody body;
  std::int64_t expireValue = 0;
  std::string expireStyle;
  std::string passphrase;
  if (!body.parse(req.readAllBody()) || !body.int64("expire_value", expireValue) ||
      !body.str("expire_style", expireStyle) || !body.str("passphrase", passphrase))
    return res.envelope(400, msg::kBadParams);
  auto done = s_.chunks.CompleteUpload(uploadId, expireValue, expireStyle, passphrase);
  if (!done) return answerError(res, done.error(), 400);
  ticket->commit();
  s_.metrics.shareCreated("chunked");
  res.ok(json::Object{{"code", done->code}, {"name", done->name}});
}

}  // namespace stowly::handlers
