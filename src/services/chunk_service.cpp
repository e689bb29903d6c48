#include "services/chunk_service.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "config/filename.hpp"
#include "storage/backends.hpp"

namespace stowly::services {

namespace {

bool mulOver(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// One critical section per upload across every process sharing the
// records: committing a chunk, completing, cancelling.
std::string uploadLock(std::string_view uploadId) { return fmt::format("upload:{}", uploadId); }

bool allHex(std::string_view s, bool upperToo) {
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = upperToo && c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

}  // namespace

bool isUploadId(std::string_view id) { return id.size() == 32 && allHex(id, false); }

bool isFileHash(std::string_view hash) { return hash.size() == 64 && allHex(hash, true); }

ChunkUpload::~ChunkUpload() {
  // The lane must let go of the digests before they go.
  settle();
  if (writer_ && !finished_) writer_->abort();
  if (digests_) digests_->finished(session_.UploadID, index_, false);
}

bool ChunkUpload::write(std::string_view data) {
  if (finished_ || cut_) return false;
  const std::int64_t before = size_;
  size_ += static_cast<std::int64_t>(data.size());
  if (size_ <= session_.ChunkSize) {
    if (auto r = meter_.wrote(static_cast<std::int64_t>(data.size())); !r) {
      cut_ = r.error();
      if (writer_) writer_->abort();
      return false;
    }
    // Handed to the lane first, so that it hashes while the bytes are
    // written here and the next ones are received.
    if (lane_)
      lane_->feed(data.data(), data.size());
    else if (fileDigest_)
      utils::Sha256Stream::updateBoth(digest_, fileDigest_->digest, data.data(), data.size());
    else
      digest_.update(data.data(), data.size());
    if (writer_) writer_->write(data);
  } else if (before <= session_.ChunkSize && writer_) {
    // Refused whatever follows: only counted from here.
    writer_->abort();
  }
  return true;
}

bool ChunkUpload::settle() noexcept {
  if (!lanes_) return !hashFailed_;
  if (lane_ && !lane_->settle()) hashFailed_ = true;
  std::exchange(lanes_, nullptr)->leave(std::exchange(lane_, nullptr));
  return !hashFailed_;
}

ChunkService::ChunkService(store::Store& store, config::AppSettings& settings, StorageService& storage,
                           FileService& fileSvc, storage::Backends& backends, const Clock& clock, UploadBudget* budget)
    : store_(store),
      settings_(settings),
      storage_(storage),
      fileSvc_(fileSvc),
      backends_(backends),
      clock_(clock),
      rules_(store, settings, clock),
      budget_(budget) {}

storage::Session ChunkService::sessionRef(const models::UploadChunk& s) const {
  return storage::Session{s.UploadID,
                          sessionPaths(s).SavePath,
                          s.FileSize,
                          s.ChunkSize,
                          s.TotalChunks,
                          s.StoreState,
                          config::GetDatePath(s.CreatedAt.time)};
}

std::string ChunkService::limitMessage(std::string_view format) const {
  const double mb = static_cast<double>(settings_.GetInt64("uploadSize")) * 9.5367431640625e-7;
  return fmt::format(fmt::runtime(format), mb);
}

FilePathInfo ChunkService::sessionPaths(const models::UploadChunk& session) const {
  return fileSvc_.GetChunkFilePathName(session.FileName, session.UploadID, session.CreatedAt.time);
}

Result<UploadSession> ChunkService::InitChunkUpload(std::string_view rawName, std::int64_t chunkSize,
                                                    std::int64_t fileSize, std::string_view fileHash,
                                                    const Uploader& uploader) {
  if (chunkSize <= 0 || fileSize < 0) return makeError(ErrorKind::Invalid, std::string(msg::kBadParams));
  // Kept with the session and looked up by: never more than a digest.
  if (!isFileHash(fileHash)) return makeError(ErrorKind::Invalid, std::string(msg::kBadFileHash));
  // The ceiling without the overflow of fileSize + chunkSize - 1.
  const std::int64_t total = fileSize / chunkSize + (fileSize % chunkSize != 0 ? 1 : 0);
  std::int64_t whole = 0;
  if (mulOver(total, chunkSize, whole) || settings_.GetInt64("uploadSize") < whole)
    return makeError(limitMessage(msg::kFileSizeOverLimit));
  // Names are cleaned where they enter; the session keeps the clean one.
  const std::string fileName = config::SanitizeFilename(rawName);

  // Announcements take turns, here and on every instance: two of one file
  // open one session, and the sessions are counted against their budgets
  // with none coming in between.
  auto guard = store_.lock("upload-sessions");
  if (!guard) return reported(guard.error(), ErrorKind::Refused, std::string(msg::kSessionFailed));
  auto found = store_.sessionFor(fileHash, fileSize, fileName);
  if (!found) return reported(found.error(), ErrorKind::Refused, std::string(msg::kSessionFailed));
  if (*found) {
    const models::UploadChunk& s = **found;
    auto received = store_.receivedChunks(s.UploadID);
    if (!received) return reported(received.error(), ErrorKind::Refused, std::string(msg::kSessionFailed));
    return UploadSession{false, s.UploadID, s.ChunkSize, s.TotalChunks, std::move(received).value(), true};
  }
  if (budget_) {
    if (auto r = budget_->openSession(uploader, fileSize); !r) return r.error();
  }
  // The bytes counted for the session go back unless it is stored.
  struct Opened {
    UploadBudget* budget;
    const Uploader& who;
    std::int64_t size;
    bool stored = false;
    ~Opened() {
      if (budget && !stored) budget->sessionNotOpened(who, size);
    }
  } opened{budget_, uploader, fileSize};
  models::UploadChunk session;
  session.UploadID = utils::UUID();
  session.ChunkIndex = -1;
  session.ChunkHash = std::string(fileHash);
  session.TotalChunks = total;
  session.FileSize = fileSize;
  session.ChunkSize = chunkSize;
  session.FileName = fileName;
  session.Completed = false;
  session.CreatedAt = models::localDateTime(clock_.now());
  if (!uploader.exempt) session.Client = uploader.address;
  // The backend receives the chunks from the first to the last: the one in
  // force now.
  auto backend = backends_.current();
  if (!backend) return backend.error();
  if ((*backend)->kind() != storage::kLocal) session.Storage = std::string((*backend)->kind());
  auto state = (*backend)->beginSession(sessionRef(session));
  if (!state) return state.error();
  session.StoreState = *state;
  if (auto r = store_.insertSession(session, clock_); !r) {
    (*backend)->discardSession(sessionRef(session));
    logLine("创建上传会话失败: " + r.message());
    return reported(r.error(), ErrorKind::Refused, std::string(msg::kSessionFailed));
  }
  opened.stored = true;
  return UploadSession{false, session.UploadID, chunkSize, total, {}, false};
}

Result<ChunkStart> ChunkService::BeginChunk(std::string_view uploadId, std::int64_t index, UploadMeter meter) {
  if (!isUploadId(uploadId)) return makeError(ErrorKind::NotFound, std::string(msg::kNoSessionForChunk));
  auto session = store_.session(uploadId);
  if (!session) return reported(session.error(), ErrorKind::Refused, std::string(msg::kNoSessionForChunk));
  if (!*session) return makeError(ErrorKind::NotFound, std::string(msg::kNoSessionForChunk));
  if (index < 0 || index >= (*session)->TotalChunks) return makeError(std::string(msg::kBadChunkIndex));
  auto existing = store_.chunkRow(uploadId, index);
  if (!existing) return reported(existing.error(), ErrorKind::Refused, std::string(msg::kChunkRecordFailed));
  ChunkStart start;
  if (*existing && (*existing)->Completed) {
    start.skipped = ChunkStored{(*existing)->ChunkHash, true};
    return start;
  }
  auto backend = backends_.of((*session)->Storage);
  if (!backend) return backend.error();
  auto up = std::unique_ptr<ChunkUpload>(new ChunkUpload());
  up->session_ = std::move(**session);
  up->index_ = index;
  up->meter_ = std::move(meter);
  if ((*backend)->digestsChunks()) {
    up->digests_ = &digests_;
    up->fileDigest_ = digests_.begin(up->session_.UploadID, index);
  }
  up->writer_ = (*backend)->writeChunk(sessionRef(up->session_), index);
  up->lanes_ = &lanes_;
  if ((up->lane_ = lanes_.enter())) up->lane_->start(up->digest_, up->fileDigest_ ? &up->fileDigest_->digest : nullptr);
  start.upload = std::move(up);
  return start;
}

Result<ChunkStored> ChunkService::FinishChunk(ChunkUpload& up) {
  if (up.finished_) return makeError(std::string(msg::kChunkFinished));
  up.finished_ = true;
  const models::UploadChunk& s = up.session_;
  // Nothing is recorded unless both digests hold exactly the bytes written.
  if (!up.settle()) {
    up.writer_->abort();
    logLine(fmt::format("分片摘要计算失败 upload_id={} index={}", s.UploadID, up.index_));
    return makeError(ErrorKind::Refused, std::string(msg::kChunkSaveFailed));
  }
  // Stopped by its meter: nothing of it is recorded.
  if (up.cut_) return *up.cut_;
  if (up.size_ > s.ChunkSize) return makeError(fmt::format(fmt::runtime(msg::kChunkOverSize), s.ChunkSize, up.size_));
  const std::string digest = up.digest_.hexDigest();
  // Only the commit is serialised; the bytes arrived without any lock.
  auto guard = store_.lock(uploadLock(s.UploadID));
  if (!guard) return reported(guard.error(), ErrorKind::Refused, std::string(msg::kChunkSaveFailed));
  // Cancelled or completed while the bytes arrived: nothing to add to.
  auto session = store_.session(s.UploadID);
  if (!session) return reported(session.error(), ErrorKind::Refused, std::string(msg::kChunkSaveFailed));
  if (!*session) {
    up.writer_->abort();
    return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  }
  auto received = store_.receivedChunks(s.UploadID);
  if (!received) return reported(received.error(), ErrorKind::Refused, std::string(msg::kChunkSaveFailed));
  std::int64_t others = 0;
  for (auto i : *received)
    if (i != up.index_) ++others;
  std::int64_t stored = 0;
  std::int64_t total = 0;
  if (mulOver(others, s.ChunkSize, stored) || __builtin_add_overflow(stored, up.size_, &total) ||
      settings_.GetInt64("uploadSize") < total) {
    up.writer_->abort();
    return makeError(limitMessage(msg::kTotalOverLimit));
  }
  // Every chunk but the last fills its place exactly: a short one would
  // leave a hole in the file.
  const std::int64_t expected = std::min(s.ChunkSize, s.FileSize - up.index_ * s.ChunkSize);
  if (up.size_ != expected) {
    up.writer_->abort();
    return makeError(fmt::format(fmt::runtime(msg::kChunkWrongSize), expected, up.size_));
  }
  auto tag = up.writer_->commit();
  if (!tag) {
    logLine(fmt::format("分片保存失败 upload_id={} index={}: {}", s.UploadID, up.index_, tag.message()));
    return reported(tag.error(), ErrorKind::Refused, std::string(msg::kChunkSaveFailed));
  }
  if (auto r = store_.recordChunk(s, up.index_, digest, *tag, clock_); !r) {
    // The file is in place but not counted: it is sent again, or swept.
    logLine(fmt::format("写入分片数据库记录失败 upload_id={} index={}: {}", s.UploadID, up.index_, r.message()));
    return reported(r.error(), ErrorKind::Refused, std::string(msg::kChunkRecordFailed));
  }
  if (up.digests_) {
    const bool firstCopy = std::find(received->begin(), received->end(), up.index_) == received->end();
    received->push_back(up.index_);
    up.digests_ = nullptr;
    // The chunks that follow the running digest and are here already are
    // read back beside the requests that bring the next ones.
    if (auto backend = backends_.of(s.Storage))
      digests_.finished(
          s.UploadID, up.index_, firstCopy, *received,
          [backend = *backend, ref = sessionRef(s)](std::int64_t i, utils::Sha256Stream& d) {
            return backend->digestChunk(ref, i, d);
          },
          std::move(up.fileDigest_));
    else
      digests_.finished(s.UploadID, up.index_, false);
  }
  return ChunkStored{digest, false};
}

Result<ChunkStored> ChunkService::UploadChunk(std::string_view uploadId, std::int64_t index, std::string_view data) {
  auto start = BeginChunk(uploadId, index);
  if (!start) return start.error();
  if (start->skipped) return std::move(*start->skipped);
  start->upload->write(data);
  start->upload->finish();
  return FinishChunk(*start->upload);
}

std::optional<std::int64_t> ChunkService::chunkSizeOf(std::string_view uploadId) {
  auto session = store_.session(uploadId);
  if (!session || !*session) return std::nullopt;
  return (*session)->ChunkSize;
}

Result<UploadStatus> ChunkService::GetUploadStatus(std::string_view uploadId) {
  if (!isUploadId(uploadId)) return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  auto session = store_.session(uploadId);
  if (!session) return reported(session.error(), ErrorKind::NotFound, std::string(msg::kNoSession));
  if (!*session) return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  auto received = store_.receivedChunks(uploadId);
  if (!received) return reported(received.error(), ErrorKind::NotFound, std::string(msg::kNoSession));
  const models::UploadChunk& s = **session;
  UploadStatus out{std::string(uploadId),       s.FileName, s.FileSize, s.ChunkSize, s.TotalChunks,
                   std::move(received).value(), 0.0};
  // A session of an empty file has nothing to receive: 0, not 0/0.
  if (s.TotalChunks > 0)
    out.progress = static_cast<double>(out.uploadedChunks.size()) / static_cast<double>(s.TotalChunks) * 100;
  return out;
}

Result<ShareCreated> ChunkService::CompleteUpload(std::string_view uploadId, std::int64_t expireValue,
                                                  std::string_view expireStyle, std::string_view passphrase) {
  if (!isUploadId(uploadId)) return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  if (auto r = checkPassphrase(passphrase); !r) return r.error();
  // Hashed before the upload's lock is taken: it takes a while.
  const std::string hash = passphraseHash(passphrase);
  const std::string id(uploadId);
  auto guard = store_.lock(uploadLock(id));
  if (!guard) return reported(guard.error(), ErrorKind::Refused, std::string(msg::kMergeFailed));
  auto session = store_.session(id);
  if (!session) return reported(session.error(), ErrorKind::Refused, std::string(msg::kNoSession));
  // A second completion (here or on another instance) finds it gone.
  if (!*session) return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  const models::UploadChunk& s = **session;
  auto received = store_.receivedChunks(id);
  if (!received) return reported(received.error(), ErrorKind::Refused, std::string(msg::kChunksIncomplete));
  const auto n = static_cast<std::int64_t>(received->size());
  if (n != s.TotalChunks) return makeError(std::string(msg::kChunksIncomplete));
  const FilePathInfo paths = sessionPaths(s);
  auto backend = backends_.of(s.Storage);
  if (!backend) return backend.error();
  std::int64_t whole = 0;
  if (mulOver(n, s.ChunkSize, whole) || settings_.GetInt64("uploadSize") < whole) {
    if (store_.deleteUpload(id)) (*backend)->discardSession(sessionRef(s));
    return makeError(limitMessage(msg::kActualOverLimit));
  }
  // Before the merge, so that a refused lifetime changes nothing and the
  // sender can complete again with another one.
  auto info = rules_.getExpireInfo(expireValue, expireStyle);
  if (!info) return info.error();

  auto rows = store_.chunkRows(id);
  if (!rows) return reported(rows.error(), ErrorKind::Refused, std::string(msg::kMergeFailed));
  std::vector<std::string> tags(static_cast<size_t>(s.TotalChunks));
  for (const auto& r : *rows)
    if (r.ChunkIndex >= 0 && r.ChunkIndex < s.TotalChunks) tags[static_cast<size_t>(r.ChunkIndex)] = r.PartTag;
  storage::Session ref = sessionRef(s);
  std::optional<SessionDigests::Prefix> prefix;
  if ((*backend)->digestsChunks()) prefix = digests_.take(id);
  if (prefix) {
    ref.prefix = &prefix->digest;
    ref.prefixBytes = std::min(s.FileSize, prefix->chunks * s.ChunkSize);
  }
  auto merged = (*backend)->completeSession(ref, tags);
  if (!merged) {
    logLine(fmt::format("文件合并失败 upload_id={}: {}", id, merged.message()));
    // Stop claiming chunks that are gone, so the sender sends those again
    // and completes.
    for (std::int64_t i : (*backend)->lostChunks(sessionRef(s))) (void)store_.forgetChunk(id, i);
    return reported(merged.error(), ErrorKind::Refused, std::string(msg::kMergeFailed));
  }

  models::FileCodes rec;
  rec.Code = info->code;
  rec.Prefix = paths.Prefix;
  rec.Suffix = paths.Suffix;
  rec.UUIDFileName = paths.Prefix + paths.Suffix;
  rec.FilePath = paths.Path;
  rec.Size = s.FileSize;
  if (info->expiredAt) rec.ExpiredAt = models::localDateTime(*info->expiredAt);
  rec.ExpiredCount = info->expiredCount;
  rec.UsedCount = info->usedCount;
  rec.FileHash = merged->digest;
  rec.IsChunked = true;
  rec.UploadID = id;
  rec.Storage = s.Storage;
  rec.PassphraseHash = hash;
  if (auto r = rules_.insertShare(rec, info->codeForm); !r) {
    // No share points at the file: it goes (the chunks of a local session
    // went into it; the sender starts over).
    (void)(*backend)->remove(paths.SavePath);
    return r.error();
  }
  // Rows first: a session must never claim chunks that are gone.
  if (store_.deleteUpload(id)) (*backend)->discardSession(sessionRef(s));
  digests_.forget(id);
  return ShareCreated{rec.Code, s.FileName};
}

Result<void> ChunkService::CancelUpload(std::string_view uploadId) {
  if (!isUploadId(uploadId)) return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  const std::string id(uploadId);
  auto guard = store_.lock(uploadLock(id));
  if (!guard) return reported(guard.error(), ErrorKind::NotFound, std::string(msg::kNoSession));
  auto session = store_.session(id);
  if (!session) return reported(session.error(), ErrorKind::NotFound, std::string(msg::kNoSession));
  if (!*session) return makeError(ErrorKind::NotFound, std::string(msg::kNoSession));
  auto discard = [&] {
    if (auto backend = backends_.of((*session)->Storage)) (*backend)->discardSession(sessionRef(**session));
  };
  // Rows first: a session must never claim chunks that are gone. On a full
  // disk the row cannot go before room is made: the chunks go first then (a
  // session left claiming them finds them missing when it completes, and
  // has them sent again).
  auto deleted = store_.deleteUpload(id);
  const bool full = !deleted && deleted.kind() == ErrorKind::StorageFull;
  if (full) {
    discard();
    deleted = store_.deleteUpload(id);
  }
  if (!deleted) return reported(deleted.error(), ErrorKind::NotFound, std::string(msg::kNoSession));
  if (!full) discard();
  digests_.forget(id);
  if (budget_) budget_->sessionCancelled(**session);
  return {};
}

}  // namespace stowly::services
