#include "services/chunk_service.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "common/log.hpp"

namespace stowly::services {

namespace {

constexpr std::string_view kBadRequest = "参数错误";
constexpr std::string_view kNoSession = "上传会话不存在";

bool mulOver(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

json::Value indexArray(const std::vector<std::int64_t>& indexes) {
  if (indexes.empty()) return nullptr;
  json::Array a;
  for (auto i : indexes) a.emplace_back(i);
  return a;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::int64_t> parseChunkIndex(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign attached so that the most negative value fits.
  std::string s = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t chunkIndexOrInvalid(std::string_view text) { return parseChunkIndex(text).value_or(kInvalidChunkIndex); }

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    o.owner_ = nullptr;
  }
  return *this;
}

void KeyedLocks::Guard::release() {
  if (owner_) owner_->unlock(key_);
  owner_ = nullptr;
}

KeyedLocks::Guard KeyedLocks::acquire(std::string key) {
  std::unique_lock lk(mu_);
  Entry& e = entries_[key];  // map nodes stay put while others come and go
  ++e.waiters;
  cv_.wait(lk, [&] { return !e.busy; });
  --e.waiters;
  e.busy = true;
  return Guard(this, std::move(key));
}

void KeyedLocks::unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.busy = false;
    if (it->second.waiters == 0) entries_.erase(it);
  }
  cv_.notify_all();
}

size_t KeyedLocks::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

ChunkUpload::~ChunkUpload() {
  if (!stored_) cleanup();
}

void ChunkUpload::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  tmp_.discard();
  // Folders made for this chunk alone go too; they belong to this upload.
  if (storage_) {
    const std::string chunkDir = storage_->getChunkDir(session_.UploadID, savePath_);
    if (::rmdir(chunkDir.c_str()) == 0) {
      const std::string chunksDir = chunkDir.substr(0, chunkDir.rfind('/'));
      if (::rmdir(chunksDir.c_str()) == 0) ::rmdir(chunksDir.substr(0, chunksDir.rfind('/')).c_str());
    }
  }
}

bool ChunkUpload::write(std::string_view data) {
  if (finished_) return false;
  const std::int64_t before = size_;
  size_ += static_cast<std::int64_t>(data.size());
  if (size_ <= session_.ChunkSize) {
    digest_.update(data.data(), data.size());
    tmp_.write(data);
  } else if (before <= session_.ChunkSize) {
    // Refused whatever follows; free the disk now and only count from here.
    tmp_.discard();
  }
  return true;
}

ChunkService::ChunkService(db::Database& db, config::AppSettings& settings, StorageService& storage,
                           FileService& fileSvc, const Clock& clock)
    : db_(db), settings_(settings), storage_(storage), fileSvc_(fileSvc), clock_(clock), rules_(db, settings, clock) {}

bool ChunkService::isBadRequest(const Error& e) { return e.message == kBadRequest; }

std::string ChunkService::limitMessage(std::string_view head) const {
  const double mb = static_cast<double>(settings_.GetInt64("uploadSize")) * 9.5367431640625e-7;
  return fmt::format("{}{:.2f} MB", head, mb);
}

FilePathInfo ChunkService::sessionPaths(const models::UploadChunk& session) const {
  return fileSvc_.GetChunkFilePathName(session.FileName, session.UploadID, session.CreatedAt.time);
}

Result<models::UploadChunk> ChunkService::findSession(std::string_view uploadId) {
  return models::first<models::UploadChunk>(db_, "upload_id = ? AND chunk_index = -1", {std::string(uploadId)});
}

std::vector<std::int64_t> ChunkService::receivedIndexes(std::string_view uploadId) {
  std::vector<std::int64_t> out;
  auto rows = models::list<models::UploadChunk>(db_, "upload_id = ? AND completed = ?",
                                                {std::string(uploadId), std::int64_t{1}});
  if (rows)
    for (const auto& r : *rows) out.push_back(r.ChunkIndex);
  return out;
}

std::int64_t ChunkService::receivedCount(std::string_view uploadId) {
  auto n = models::count<models::UploadChunk>(db_, "upload_id = ? AND completed = ?",
                                              {std::string(uploadId), std::int64_t{1}});
  return n ? *n : 0;
}

Result<json::Object> ChunkService::InitChunkUpload(std::string_view fileName, std::int64_t chunkSize,
                                                   std::int64_t fileSize, std::string_view fileHash) {
  if (chunkSize <= 0 || fileSize < 0) return makeError(std::string(kBadRequest));
  // The ceiling without the overflow of fileSize + chunkSize - 1.
  const std::int64_t total = fileSize / chunkSize + (fileSize % chunkSize != 0 ? 1 : 0);
  std::int64_t whole = 0;
  if (mulOver(total, chunkSize, whole) || settings_.GetInt64("uploadSize") < whole)
    return makeError(limitMessage("文件大小超过限制，最大为 "));

  // Two announcements of one file at once open one session.
  auto guard = locks_.acquire(fmt::format("init\n{}\n{}\n{}", fileHash, fileSize, fileName));
  auto found =
      models::first<models::UploadChunk>(db_, "chunk_hash = ? AND chunk_index = -1 AND file_size = ? AND file_name = ?",
                                         {std::string(fileHash), fileSize, std::string(fileName)});
  if (found) {
    return json::Object{{"existed", false},
                        {"upload_id", found->UploadID},
                        {"chunk_size", found->ChunkSize},
                        {"total_chunks", found->TotalChunks},
                        {"uploaded_chunks", indexArray(receivedIndexes(found->UploadID))}};
  }
  models::UploadChunk session;
  session.UploadID = utils::UUID();
  session.ChunkIndex = -1;
  session.ChunkHash = std::string(fileHash);
  session.TotalChunks = total;
  session.FileSize = fileSize;
  session.ChunkSize = chunkSize;
  session.FileName = std::string(fileName);
  session.Completed = false;
  if (auto r = models::insert(db_, session, clock_); !r) {
    logLine("创建上传会话失败: " + r.message());
    return makeError("创建上传会话失败");
  }
  return json::Object{{"existed", false},
                      {"upload_id", session.UploadID},
                      {"chunk_size", chunkSize},
                      {"total_chunks", total},
                      {"uploaded_chunks", json::Array{}}};
}

Result<ChunkStart> ChunkService::BeginChunk(std::string_view uploadId, std::int64_t index) {
  auto guard = locks_.acquire(std::string(uploadId));
  auto session = findSession(uploadId);
  if (!session) return makeError(fmt::format("{}: {}", kNoSession, session.message()));
  if (index < 0 || index >= session->TotalChunks) return makeError("无效的分片索引");
  auto existing =
      models::first<models::UploadChunk>(db_, "upload_id = ? AND chunk_index = ?", {std::string(uploadId), index});
  ChunkStart start;
  if (existing && existing->Completed) {
    start.skipped = json::Object{{"chunk_hash", existing->ChunkHash}, {"skipped", true}};
    return start;
  }
  auto up = std::unique_ptr<ChunkUpload>(new ChunkUpload());
  up->guard_ = std::move(guard);
  up->storage_ = &storage_;
  up->session_ = std::move(session).value();
  if (existing) up->existing_ = std::move(existing).value();
  up->index_ = index;
  up->savePath_ = sessionPaths(up->session_).SavePath;
  up->tmp_ = storage_.CreateChunkTempFile(up->session_.UploadID, index, up->savePath_);
  start.upload = std::move(up);
  return start;
}

Result<json::Object> ChunkService::FinishChunk(ChunkUpload& up) {
  if (up.finished_) return makeError("分片上传已结束");
  up.finished_ = true;
  // Whatever the outcome, the next request for this upload may go ahead.
  struct Unlock {
    ChunkUpload& up;
    ~Unlock() {
      if (!up.stored_) up.cleanup();
      up.guard_.release();
    }
  } unlock{up};
  const models::UploadChunk& s = up.session_;
  if (up.size_ > s.ChunkSize)
    return makeError(fmt::format("分片大小超过声明值: 最大 {}, 实际 {}", s.ChunkSize, up.size_));
  std::int64_t received = 0;
  std::int64_t total = 0;
  if (mulOver(receivedCount(s.UploadID), s.ChunkSize, received) || __builtin_add_overflow(received, up.size_, &total) ||
      settings_.GetInt64("uploadSize") < total)
    return makeError(limitMessage("累计上传大小超过限制，最大为 "));
  const std::string digest = up.digest_.hexDigest();
  if (auto r = storage_.CommitChunk(up.tmp_, s.UploadID, up.index_, up.savePath_); !r)
    return makeError("分片保存失败: " + r.message());
  // The chunk file is in place; from here on it stays whatever happens.
  up.stored_ = true;
  if (up.existing_) {
    up.existing_->ChunkHash = digest;
    up.existing_->Completed = true;
    if (auto r = models::save(db_, *up.existing_); !r) return makeError("更新分片数据库记录失败: " + r.message());
  } else {
    models::UploadChunk row;
    row.UploadID = s.UploadID;
    row.ChunkIndex = up.index_;
    row.ChunkHash = digest;
    row.TotalChunks = s.TotalChunks;
    row.FileSize = s.FileSize;
    row.ChunkSize = s.ChunkSize;
    row.FileName = s.FileName;
    row.Completed = true;
    if (auto r = models::insert(db_, row, clock_); !r) return makeError("写入分片数据库记录失败: " + r.message());
  }
  return json::Object{{"chunk_hash", digest}};
}

Result<json::Object> ChunkService::UploadChunk(std::string_view uploadId, std::int64_t index, std::string_view data) {
  auto start = BeginChunk(uploadId, index);
  if (!start) return start.error();
  if (start->skipped) return std::move(*start->skipped);
  start->upload->write(data);
  start->upload->finish();
  return FinishChunk(*start->upload);
}

Result<json::Object> ChunkService::GetUploadStatus(std::string_view uploadId) {
  auto guard = locks_.acquire(std::string(uploadId));
  auto session = findSession(uploadId);
  if (!session) return makeError(std::string(kNoSession));
  auto indexes = receivedIndexes(uploadId);
  // A session of an empty file has nothing to receive: 0, not 0/0.
  const double progress = session->TotalChunks > 0
                              ? static_cast<double>(indexes.size()) / static_cast<double>(session->TotalChunks) * 100
                              : 0.0;
  return json::Object{{"upload_id", std::string(uploadId)},
                      {"file_name", session->FileName},
                      {"file_size", session->FileSize},
                      {"chunk_size", session->ChunkSize},
                      {"total_chunks", session->TotalChunks},
                      {"uploaded_chunks", indexArray(indexes)},
                      {"progress", progress}};
}

Result<json::Object> ChunkService::CompleteUpload(std::string_view uploadId, std::int64_t expireValue,
                                                  std::string_view expireStyle) {
  auto guard = locks_.acquire(std::string(uploadId));
  auto session = findSession(uploadId);
  if (!session) return makeError(std::string(kNoSession));
  const std::string id(uploadId);
  const std::int64_t n = receivedCount(id);
  if (n != session->TotalChunks) return makeError("分片不完整");
  const FilePathInfo paths = sessionPaths(*session);
  std::int64_t whole = 0;
  if (mulOver(n, session->ChunkSize, whole) || settings_.GetInt64("uploadSize") < whole) {
    storage_.CleanChunks(id, paths.SavePath);
    (void)models::deleteWhere<models::UploadChunk>(db_, "upload_id = ?", {id});
    return makeError(limitMessage("实际上传大小超过限制，最大为 "));
  }
  // Before the merge, so that a refused lifetime changes nothing and the
  // sender can complete again with another one.
  auto info = rules_.getExpireInfo(expireValue, expireStyle);
  if (!info) return info.error();

  auto merged = storage_.MergeChunks(id, *session, paths.SavePath);
  if (!merged) {
    // Keep the chunk files for another try, but stop claiming chunks whose
    // files are gone: the sender sends those again and completes.
    for (std::int64_t i = 0; i < session->TotalChunks; ++i) {
      if (!isRegularFile(storage_.chunkFilePath(id, i, paths.SavePath)))
        (void)models::deleteWhere<models::UploadChunk>(db_, "upload_id = ? AND chunk_index = ? AND chunk_index >= 0",
                                                       {id, i});
    }
    return makeError("文件合并失败: " + merged.message());
  }

  models::FileCodes rec;
  rec.Code = info->code;
  rec.Prefix = paths.Prefix;
  rec.Suffix = paths.Suffix;
  rec.UUIDFileName = paths.Prefix + paths.Suffix;
  rec.FilePath = paths.Path;
  rec.Size = session->FileSize;
  if (info->expiredAt) rec.ExpiredAt = models::localDateTime(*info->expiredAt);
  rec.ExpiredCount = info->expiredCount;
  rec.UsedCount = info->usedCount;
  rec.FileHash = merged->digest;
  rec.IsChunked = true;
  rec.UploadID = id;
  if (auto r = rules_.insertShare(rec); !r) {
    // The chunks stay, so completing again can still succeed.
    ::unlink(merged->finalPath.c_str());
    return r.error();
  }
  storage_.CleanChunks(id, paths.SavePath);
  (void)models::deleteWhere<models::UploadChunk>(db_, "upload_id = ?", {id});
  return json::Object{{"code", rec.Code}, {"name", session->FileName}};
}

Result<void> ChunkService::CancelUpload(std::string_view uploadId) {
  auto guard = locks_.acquire(std::string(uploadId));
  auto session = findSession(uploadId);
  if (!session) return makeError(std::string(kNoSession));
  const std::string id(uploadId);
  storage_.CleanChunks(id, sessionPaths(*session).SavePath);
  (void)models::deleteWhere<models::UploadChunk>(db_, "upload_id = ?", {id});
  return {};
}

}  // namespace stowly::services
