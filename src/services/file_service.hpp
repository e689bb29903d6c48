// Text and file shares made in one request, their pickup, and the
// administrator's operations on stored shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.hpp"
#include "common/result.hpp"
#include "config/app_settings.hpp"
#include "models/models.hpp"
#include "services/expire.hpp"
#include "services/passphrases.hpp"
#include "services/storage_service.hpp"
#include "services/upload_budget.hpp"
#include "storage/backend.hpp"
#include "storage/backends.hpp"
#include "store/store.hpp"
#include "utils/clock.hpp"

namespace stowly::services {

inline constexpr std::int64_t kMaxTextBytes = 227'328;

// Where a stored file lies, relative to the data root.
struct FilePathInfo {
  std::string Path;          // folder; goes into file_path
  std::string Suffix;        // extension with its dot, or empty
  std::string Prefix;        // name without the extension
  std::string UUIDFileName;  // name inside Path
  std::string SavePath;      // Path "/" UUIDFileName
};

// A new share: its code, and the name it was sent under (empty for a text).
struct ShareCreated {
  std::string code;
  std::string name;
};

// What a recipient learns of a share picked up: for a text the text, for a
// file its download link.
struct PickupAnswer {
  std::string code;
  std::string name;
  std::int64_t size = 0;
  std::string text;
};

// What a pickup came to.
enum class PickupOutcome {
  Picked,
  Missing,             // no live share has the code
  Quarantined,         // no share has it, a removed one had it lately
  PassphraseRequired,  // the share has a passphrase and none was given
  PassphraseWrong,
};

// A failed look-up for the error limiter: everything but a pickup and a
// passphrase that was not given.
inline bool failedLookup(PickupOutcome o) {
  return o != PickupOutcome::Picked && o != PickupOutcome::PassphraseRequired;
}

struct PickupResult {
  PickupOutcome outcome = PickupOutcome::Missing;
  std::optional<models::FileCodes> share;  // picked: as stored afterwards
};

struct SelectResult {
  PickupOutcome outcome = PickupOutcome::Missing;
  std::optional<PickupAnswer> answer;  // when picked
};

// "大小超过限制,最大为%.2f MB" for a limit in bytes.
std::string uploadSizeMessage(std::int64_t limit);

// An upload on its way to disk: bytes go to a temporary file beside the
// final place; past the size limit read at its start, or once its meter
// stops it, it refuses further bytes and removes what it wrote. Destroyed
// unfinished, it leaves nothing.
class FileUpload final : public ByteSink {
 public:
  ~FileUpload() override;
  FileUpload(const FileUpload&) = delete;
  FileUpload& operator=(const FileUpload&) = delete;
  bool write(std::string_view data) override;
  void finish() override {}

  std::int64_t size() const { return size_; }
  std::int64_t limit() const { return limit_; }
  bool exceeded() const { return size_ > limit_; }
  const std::string& fileName() const { return name_; }
  const FilePathInfo& paths() const { return paths_; }

 private:
  friend class FileService;
  FileUpload(std::string name, FilePathInfo paths, std::string folder, std::int64_t limit,
             Result<std::shared_ptr<storage::Backend>> backend, UploadMeter meter);
  void refuse();

  std::string name_;
  FilePathInfo paths_;
  std::string folder_;  // absolute form of paths_.Path, removed when left empty
  std::int64_t limit_;
  std::int64_t size_ = 0;
  std::shared_ptr<storage::Backend> backend_;
  std::unique_ptr<storage::Writer> writer_;
  std::optional<Error> unavailable_;  // no backend to write to
  UploadMeter meter_;
  std::optional<Error> cut_;  // why the meter stopped the bytes
  bool finished_ = false;
  bool stored_ = false;
};

class FileService {
 public:
  FileService(store::Store& store, config::AppSettings& settings, StorageService& storage, storage::Backends& backends,
              const Clock& clock = SystemClock::instance());

  Result<std::optional<models::FileCodes>> GetByCode(std::string_view code);
  Result<std::optional<models::FileCodes>> GetById(std::uint64_t id);

  // A passphrase given (not empty) is then needed to pick the share up.
  Result<ShareCreated> ShareText(std::string_view text, std::int64_t expireValue, std::string_view expireStyle,
                                 std::string_view passphrase = {});
  Result<ShareCreated> ShareFile(std::string_view data, std::string_view fileName, std::int64_t expireValue,
                                 std::string_view expireStyle, std::string_view passphrase = {});
  // Streaming form of ShareFile: write the bytes into the upload, then
  // finish. The meter counts the bytes against the uploader's budgets and
  // may stop them; the share settles it.
  std::unique_ptr<FileUpload> BeginUpload(std::string_view fileName, UploadMeter meter = {});
  Result<ShareCreated> FinishUpload(FileUpload& upload, std::int64_t expireValue, std::string_view expireStyle,
                                    std::string_view passphrase = {});

  // Counts one pickup of a live share atomically, after its passphrase if
  // it has one, and returns the record as stored afterwards; an error when
  // the count could not be stored (the share is then untouched). An empty
  // passphrase is none.
  Result<PickupResult> Pickup(std::string_view code, std::string_view passphrase = {});
  // What Pickup would come to, without counting anything: the share as it
  // is stored when it would be picked up.
  Result<PickupResult> Peek(std::string_view code, std::string_view passphrase = {});
  Result<SelectResult> SelectFile(std::string_view code, std::string_view passphrase = {});
  // The answer of SelectFile for a record already picked up.
  PickupAnswer selectAnswer(const models::FileCodes& rec) const;

  // The share's code goes into quarantine, then the share.
  Result<void> DeleteFile(std::uint64_t id);
  Result<store::SharePage> ListFiles(std::int64_t page, std::int64_t size, std::string_view keyword);
  // A code replaced goes into quarantine.
  Result<void> UpdateFile(std::uint64_t id, std::string_view code, std::string_view prefix, std::string_view suffix,
                          std::string_view expiredAt, std::int64_t expiredCount);
  // Shares a file that lies in the local folder (by a name checked there).
  Result<ShareCreated> ShareLocalFile(int dirFd, std::string_view fileName, std::int64_t expireValue,
                                      std::string_view expireStyle, std::string_view passphrase = {},
                                      UploadMeter meter = {});
  // Keeps the codes of shares about to be removed from being drawn for a while.
  Result<void> QuarantineCodes(const std::vector<std::string>& codes) const { return rules_.quarantine(codes); }

  FilePathInfo getFilePathName(std::string_view name) const;
  // Paths of a chunked upload on the local date of `date` (its session's
  // creation); the form without a date uses the current date.
  FilePathInfo GetChunkFilePathName(std::string_view name, std::string_view uploadId, SysTime date) const;
  FilePathInfo GetChunkFilePathName(std::string_view name, std::string_view uploadId) const;

  Result<ExpireInfo> getExpireInfo(std::int64_t expireValue, std::string_view expireStyle) const {
    return rules_.getExpireInfo(expireValue, expireStyle);
  }

 private:
  std::string storagePrefix() const;

  store::Store& store_;
  config::AppSettings& settings_;
  StorageService& storage_;
  storage::Backends& backends_;
  const Clock& clock_;
  ExpiryRules rules_;
  PassphraseChecks checks_;
};

// Reads "2006-01-02 15:04:05" as UTC; none when it does not read.
std::optional<SysTime> parseUtcDateTime(std::string_view text);

}  // namespace stowly::services
