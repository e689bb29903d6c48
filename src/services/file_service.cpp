/*
 * Creates text and file shares, hands them out by code, and lets stored shares be listed, changed
 * and deleted. A file share runs from BeginUpload through FileUpload::write to FinishUpload, which
 * judges the state the upload has collected, commits the bytes and then inserts the row; ShareFile
 * and ShareLocalFile feed the same path. Pickup counts a use, while Peek goes through similar
 * checks without counting. The order of steps keeps files and rows in line: a file is committed
 * before its row exists, and a deletion drops the row before the file unless the disk is full.
 */
#include "services/file_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/log.hpp"
#include "common/messages.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "config/filename.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

// Clears ok on a non-digit but never sets it, so one flag can gather the result of several calls.
// The caller has checked that pos + len lies within s; with at most four digits the int cannot
// overflow.
int readNumber(std::string_view s, size_t pos, size_t len, bool& ok) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string uploadSizeMessage(std::int64_t limit) {
  // The factor is 1/1048576, bytes to MB: a limit of 10485760 comes out as 10.
  return fmt::format(fmt::runtime(msg::kSizeOverLimit), static_cast<double>(limit) * 9.5367431640625e-7);
}

std::optional<SysTime> parseUtcDateTime(std::string_view s) {
  // The length is tested first, so the indexes after it, and the fixed positions read below, stay
  // inside the string.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  bool ok = true;
  std::tm tm{};
  int year = readNumber(s, 0, 4, ok);
  int month = readNumber(s, 5, 2, ok);
  int day = readNumber(s, 8, 2, ok);
  int hour = readNumber(s, 11, 2, ok);
  int minute = readNumber(s, 14, 2, ok);
  int second = readNumber(s, 17, 2, ok);
  // Only the lower bound of the day is tested here: kDays can be indexed only once the month is
  // known to be 1 to 12.
  if (!ok || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains a day in leap years: 2024-02-29 passes, and so does 2000-02-29, but 1900-02-29
  // does not, as 1900 divides by 100 and not by 400.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the time zone of the process.
  return SysTime(std::chrono::seconds(timegm(&tm)));
}

FileUpload::FileUpload(std::string name, FilePathInfo paths, std::string folder, std::int64_t limit,
                       Result<std::shared_ptr<storage::Backend>> backend, UploadMeter meter)
    : name_(std::move(name)),
      paths_(std::move(paths)),
      folder_(std::move(folder)),
      limit_(limit),
      meter_(std::move(meter)) {
  // Without a backend the upload still exists, with writer_ null and the error kept. Bytes are
  // then counted but go nowhere, and FinishUpload returns the error after its other checks.
  if (backend) {
    backend_ = std::move(*backend);
    writer_ = backend_->create(paths_.SavePath, std::nullopt);
  } else {
    unavailable_ = backend.error();
  }
}

FileUpload::~FileUpload() {
  // Covers each way out that did not end in a stored share, including an upload dropped halfway
  // and the returns in FinishUpload that do not call refuse() themselves.
  if (!stored_) refuse();
}

// Can run more than once for one upload, on the refusal and again from the destructor, and also
// after a commit whose row could not be inserted. abort() has to bear that.
void FileUpload::refuse() {
  if (writer_) writer_->abort();
  // The folder is this upload's own; remove it when nothing else is in it.
  ::rmdir(folder_.c_str());
}

bool FileUpload::write(std::string_view data) {
  // size_ is never lowered, so an upload once over its limit stays refused.
  if (finished_ || exceeded() || cut_) return false;
  // Counted before the check, so the refused piece stays in the total and FinishUpload sees the
  // excess too. With a limit of 100 and 90 bytes held, 10 more are accepted; 20 more make 110 and
  // are refused.
  size_ += static_cast<std::int64_t>(data.size());
  if (exceeded()) {
    refuse();
    return false;
  }
  // The meter is asked only about pieces within the size limit. Its error is kept, because the
  // bool returned here cannot carry it to FinishUpload.
  if (auto r = meter_.wrote(static_cast<std::int64_t>(data.size())); !r) {
    cut_ = r.error();
    refuse();
    return false;
  }
  // After a write failure the bytes are still counted, so that the size
  // check keeps its place before the storage error.
  if (writer_) writer_->write(data);
  return true;
}

// The store, settings, storage, backends and clock are held by reference and must outlive the
// service.
FileService::FileService(store::Store& store, config::AppSettings& settings, StorageService& storage,
                         storage::Backends& backends, const Clock& clock)
    : store_(store),
      settings_(settings),
      storage_(storage),
      backends_(backends),
      clock_(clock),
      rules_(store, settings, clock) {}

Result<std::optional<models::FileCodes>> FileService::GetByCode(std::string_view code) {
  return store_.shareByCode(code);
}

Result<std::optional<models::FileCodes>> FileService::GetById(std::uint64_t id) { return store_.shareById(id); }

Result<ShareCreated> FileService::ShareText(std::string_view text, std::int64_t expireValue,
                                            std::string_view expireStyle, std::string_view passphrase) {
  // The limit is in bytes, not characters: a character that takes three bytes in UTF-8 counts
  // three times.
  if (static_cast<std::int64_t>(text.size()) > kMaxTextBytes) return makeError(std::string(msg::kTextTooLong));
  if (auto r = checkPassphrase(passphrase); !r) return r.error();
  auto info = rules_.getExpireInfo(expireValue, expireStyle);
  if (!info) return info.error();
  models::FileCodes rec;
  rec.PassphraseHash = passphraseHash(passphrase);
  rec.Code = info->code;
  rec.Prefix = "Text";
  rec.Size = static_cast<std::int64_t>(text.size());
  rec.Text = std::string(text);
  // A share without an expiry time keeps the default ExpiredAt of a new record.
  if (info->expiredAt) rec.ExpiredAt = models::localDateTime(*info->expiredAt);
  rec.ExpiredCount = info->expiredCount;
  rec.UsedCount = info->usedCount;
  if (auto r = rules_.insertShare(rec, info->codeForm); !r) return r.error();
  return ShareCreated{rec.Code, ""};
}

Result<ShareCreated> FileService::ShareFile(std::string_view data, std::string_view fileName, std::int64_t expireValue,
                                            std::string_view expireStyle, std::string_view passphrase) {
  auto upload = BeginUpload(fileName);
  // The result can be ignored: a refusal is remembered in the upload and FinishUpload turns it
  // into the error.
  upload->write(data);
  upload->finish();
  return FinishUpload(*upload, expireValue, expireStyle, passphrase);
}

std::unique_ptr<FileUpload> FileService::BeginUpload(std::string_view fileName, UploadMeter meter) {
  FilePathInfo paths = getFilePathName(fileName);
  // Read once for each upload, so a change of the setting does not affect one already running.
  const std::int64_t limit = settings_.GetInt64("uploadSize");
  // Must come before paths is moved into the upload below.
  std::string folder = storage_.resolve(paths.Path);
  // The constructor is private and open to FileService as a friend, which std::make_unique is not.
  return std::unique_ptr<FileUpload>(new FileUpload(std::string(fileName), std::move(paths), std::move(folder), limit,
                                                    backends_.current(), std::move(meter)));
}

// Checks size, meter, passphrase, style, expiry and backend in that order, and the first failure
// decides the message. Nothing is committed until all have passed.
Result<ShareCreated> FileService::FinishUpload(FileUpload& upload, std::int64_t expireValue,
                                               std::string_view expireStyle, std::string_view passphrase) {
  if (upload.stored_ || upload.finished_) return makeError(std::string(msg::kUploadFinished));
  // Set before the checks, so a failed finish is final: later writes are refused and a second call
  // gets kUploadFinished.
  upload.finished_ = true;
  if (upload.exceeded()) {
    upload.refuse();
    return makeError(uploadSizeMessage(upload.limit_));
  }
  // write() already called refuse() when the meter stopped the bytes.
  if (upload.cut_) return *upload.cut_;
  if (auto r = checkPassphrase(passphrase); !r) {
    upload.refuse();
    return r.error();
  }
  const auto styles = settings_.GetStringSlice("expireStyle");
  if (std::find(styles.begin(), styles.end(), expireStyle) == styles.end()) {
    upload.refuse();
    return makeError(std::string(msg::kBadExpireStyle));
  }
  auto info = rules_.getExpireInfo(expireValue, expireStyle);
  if (!info) {
    upload.refuse();
    return info.error();
  }
  // Must stay ahead of the commit: without a backend writer_ is null.
  if (upload.unavailable_) return *upload.unavailable_;
  // Before the file is in place: hashing takes a while, and nothing is
  // left to undo when it throws.
  const std::string hash = passphraseHash(passphrase);
  // The commit precedes the insert, so a row never appears before its file is in place.
  if (auto r = upload.writer_->commit(); !r) {
    upload.refuse();
    logLine("文件保存失败: " + r.message());
    return reported(r.error(), ErrorKind::Internal, std::string(msg::kSaveShareFailed));
  }
  const FilePathInfo& p = upload.paths_;
  models::FileCodes rec;
  rec.Code = info->code;
  rec.Prefix = p.Prefix;
  rec.Suffix = p.Suffix;
  rec.UUIDFileName = p.UUIDFileName;
  rec.FilePath = p.Path;
  rec.Size = upload.size_;
  if (info->expiredAt) rec.ExpiredAt = models::localDateTime(*info->expiredAt);
  rec.ExpiredCount = info->expiredCount;
  rec.UsedCount = info->usedCount;
  // Local storage is recorded as an empty string, other backends by their kind. DeleteFile hands
  // this value to backends_.of() to find the backend again.
  rec.Storage = upload.backend_->kind() == storage::kLocal ? "" : std::string(upload.backend_->kind());
  rec.PassphraseHash = hash;
  if (auto r = rules_.insertShare(rec, info->codeForm); !r) {
    // No row points at the file: it goes.
    (void)upload.backend_->remove(p.SavePath);
    upload.refuse();
    return r.error();
  }
  // From here the destructor leaves the file and its folder alone.
  upload.stored_ = true;
  upload.meter_.settle(upload.size_);
  return ShareCreated{rec.Code, p.Prefix + p.Suffix};
}

// Works in up to two store calls. The first, with id 0, settles shares without a passphrase; for
// the others the passphrase is verified in between, and the second call names the id of the share
// that was checked.
Result<PickupResult> FileService::Pickup(std::string_view code, std::string_view passphrase) {
  // Longer than any code: not worth a query.
  if (code.size() > kMaxCodeBytes) return PickupResult{};
  // A share without a passphrase is counted by the first call, as it
  // always was; one with a passphrase comes back uncounted, to be checked.
  auto found = store_.pickup(code, clock_.now(), 0);
  if (!found) return found.error();
  if (!found->share) return PickupResult{found->quarantined ? PickupOutcome::Quarantined : PickupOutcome::Missing, {}};
  // Already counted, so there was no passphrase to ask for; one given needlessly is ignored.
  if (found->counted) return PickupResult{PickupOutcome::Picked, std::move(found->share)};
  if (passphrase.empty()) return PickupResult{PickupOutcome::PassphraseRequired, {}};
  // No passphrase that long was ever stored: wrong without the hashing.
  if (passphrase.size() > kMaxPassphraseBytes) return PickupResult{PickupOutcome::PassphraseWrong, {}};
  const models::FileCodes& rec = *found->share;
  auto matches = checks_.verify(passphrase, rec.PassphraseHash);
  if (!matches) return matches.error();
  if (!*matches) return PickupResult{PickupOutcome::PassphraseWrong, {}};
  // Counted only if the code still leads to the share just checked, and
  // only while pickups remain.
  auto counted = store_.pickup(code, clock_.now(), rec.ID);
  if (!counted) return counted.error();
  // The share changed hands, expired or ran out while the passphrase was being verified. If two
  // callers verify at once with one pickup left, one gets the share and the other gets Missing.
  if (!counted->counted) return PickupResult{};
  return PickupResult{PickupOutcome::Picked, std::move(counted->share)};
}

// Reads the row without changing it, so the answer holds only for this moment: a Pickup right
// after may still come to something else.
Result<PickupResult> FileService::Peek(std::string_view code, std::string_view passphrase) {
  if (code.size() > kMaxCodeBytes) return PickupResult{};
  auto found = store_.shareByCode(code);
  if (!found) return found.error();
  if (!*found || (*found)->IsExpired(clock_.now())) {
    // An expired row still holds its code, so it is plainly Missing; quarantine is asked about
    // only when no row has the code.
    if (*found) return PickupResult{};
    auto quarantined = store_.codeQuarantined(code, clock_.now());
    if (!quarantined) return quarantined.error();
    return PickupResult{*quarantined ? PickupOutcome::Quarantined : PickupOutcome::Missing, {}};
  }
  const models::FileCodes& rec = **found;
  if (!rec.PassphraseHash.empty()) {
    if (passphrase.empty()) return PickupResult{PickupOutcome::PassphraseRequired, {}};
    if (passphrase.size() > kMaxPassphraseBytes) return PickupResult{PickupOutcome::PassphraseWrong, {}};
    auto matches = checks_.verify(passphrase, rec.PassphraseHash);
    if (!matches) return matches.error();
    if (!*matches) return PickupResult{PickupOutcome::PassphraseWrong, {}};
  }
  return PickupResult{PickupOutcome::Picked, std::move(*found)};
}

PickupAnswer FileService::selectAnswer(const models::FileCodes& rec) const {
  // Text decides the kind of share: when it is empty, the text field of the answer carries the
  // download link instead.
  const bool isText = !rec.Text.empty();
  return PickupAnswer{rec.Code, rec.Prefix + rec.Suffix, rec.Size, isText ? rec.Text : storage_.GetFileUrl(rec)};
}

Result<SelectResult> FileService::SelectFile(std::string_view code, std::string_view passphrase) {
  // Goes through Pickup, so each successful call uses up one pickup.
  auto picked = Pickup(code, passphrase);
  if (!picked) return picked.error();
  SelectResult out{picked->outcome, {}};
  if (picked->share) out.answer = selectAnswer(*picked->share);
  return out;
}

Result<void> FileService::DeleteFile(std::uint64_t id) {
  auto rec = GetById(id);
  if (!rec) return rec.error();
  // An id without a row counts as deleted, so repeating a deletion succeeds.
  if (!*rec) return {};
  auto removeFile = [&] {
    // Text shares have no stored file; ShareText leaves this name unset.
    if ((*rec)->UUIDFileName.empty()) return;
    // A file that cannot be removed now is an orphan for the sweep.
    if (auto b = backends_.of((*rec)->Storage)) (void)(*b)->remove((*rec)->FullFilePath());
  };
  // The code is kept from being drawn again, then the row goes: a row must
  // never point at a file that is gone. On a full disk neither can be
  // written before room is made: the file goes first then, as it was going
  // anyway.
  bool fileGone = false;
  // Runs a step and, on StorageFull, removes the file and runs it once more. fileGone is shared by
  // both steps below: if the first had to free the room, a full disk in the second is returned as
  // an error without another try.
  auto retryOnFull = [&](auto step) {
    auto r = step();
    if (r || r.kind() != ErrorKind::StorageFull || fileGone) return r;
    removeFile();
    fileGone = true;
    return step();
  };
  if (auto r = retryOnFull([&] { return rules_.quarantine({(*rec)->Code}); }); !r) return r;
  if (auto r = retryOnFull([&] { return store_.deleteShare((*rec)->ID); }); !r) return r;
  // Reached only when the code is quarantined and the row is gone. An earlier error other than a
  // full disk leaves the file in place with its row.
  if (!fileGone) removeFile();
  return {};
}

Result<store::SharePage> FileService::ListFiles(std::int64_t page, std::int64_t size, std::string_view keyword) {
  std::int64_t offset = 0;
  // 0 lists nothing (the total alone), less than 0 lists everything.
  if (size <= 0) return store_.listShares(0, size, keyword);
  // Pages start at 1: page 3 of size 20 gives offset 40. Page 0 would give -20 and is read from
  // the start. A product too large for 64 bits becomes INT64_MAX on a positive page, which lies
  // past the last row.
  if (__builtin_mul_overflow(page - 1, size, &offset) || offset < 0) offset = page > 0 ? INT64_MAX : 0;
  return store_.listShares(offset, size, keyword);
}

// Empty strings and a count of 0 leave the stored values as they are, and so does a date that does
// not parse.
Result<void> FileService::UpdateFile(std::uint64_t id, std::string_view code, std::string_view prefix,
                                     std::string_view suffix, std::string_view expiredAt, std::int64_t expiredCount) {
  auto found = GetById(id);
  if (!found) return reported(found.error(), ErrorKind::Refused, std::string(msg::kUpdateShareFailed));
  if (!*found) return makeError(std::string(msg::kFileNotFound));
  models::FileCodes rec = std::move(**found);
  // Kept before rec.Code is overwritten, since this is the code to quarantine.
  const std::string replaced = rec.Code;
  if (!code.empty() && code != rec.Code) {
    // Nobody could pick it up: look-ups of longer codes are not made.
    if (code.size() > kMaxCodeBytes) return makeError(ErrorKind::Invalid, std::string(msg::kBadParams));
    // A failed look-up does not stop the update; the Conflict from saveShare below still catches a
    // code in use.
    auto taken = store_.codeTaken(code);
    if (taken && *taken) return makeError(std::string(msg::kCodeTaken));
    rec.Code = std::string(code);
  }
  // Names reach the download header: cleaned like an uploaded name.
  if (auto p = config::CleanNamePart(prefix); !p.empty()) rec.Prefix = std::move(p);
  if (auto s = config::CleanNamePart(suffix); !s.empty()) rec.Suffix = std::move(s);
  if (!expiredAt.empty()) {
    if (auto t = parseUtcDateTime(expiredAt)) rec.ExpiredAt = models::DateTime{*t, 0};
  }
  if (expiredCount != 0) rec.ExpiredCount = expiredCount;
  // The old code is kept from new shares before it is let go.
  if (rec.Code != replaced) {
    if (auto r = rules_.quarantine({replaced}); !r) {
      logLine("更新分享记录失败: " + r.message());
      return reported(r.error(), ErrorKind::Refused, std::string(msg::kUpdateShareFailed));
    }
  }
  if (auto r = store_.saveShare(rec); !r) {
    // Another share took the code between the check and the store.
    if (r.kind() == ErrorKind::Conflict) return makeError(std::string(msg::kCodeTaken));
    logLine("更新分享记录失败: " + r.message());
    return reported(r.error(), ErrorKind::Refused, std::string(msg::kUpdateShareFailed));
  }
  return {};
}

Result<ShareCreated> FileService::ShareLocalFile(int dirFd, std::string_view fileName, std::int64_t expireValue,
                                                 std::string_view expireStyle, std::string_view passphrase,
                                                 UploadMeter meter) {
  // Opened relative to the local folder, never through a symbolic link: a
  // link placed there cannot hand out a file from elsewhere.
  const std::string name(fileName);
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the S_ISREG test then
  // turns such a file away. O_NOFOLLOW makes a link fail with ELOOP.
  int src = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (src < 0) {
    // Ordinary ways for a name not to lead to a file, so they are not logged. Other errors are,
    // though the caller gets the same message.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return makeError(std::string(msg::kFileNotFound));
    logLine(fsErrorText("open", loggedValue(name), errno));
    return makeError(std::string(msg::kFileNotFound));
  }
  UniqueFd closer(src);
  struct stat st {};
  // Asked of the open descriptor and not of the name, so the file checked is the one read below
  // even if the name is replaced meanwhile.
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) return makeError(std::string(msg::kFileNotFound));

  auto upload = BeginUpload(fileName, std::move(meter));
  if (st.st_size > upload->limit()) {
    // Too large whatever it holds: no need to copy it first.
    upload->size_ = st.st_size;
    upload->refuse();
  } else {
    std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
    for (;;) {
      ssize_t n = ::read(src, buf.get(), kCopyBufferSize);
      if (n < 0) {
        // A signal interrupted the read before any bytes came; it is simply repeated.
        if (errno == EINTR) continue;
        logLine(fsErrorText("read", loggedValue(name), errno));
        // Leaving here destroys the upload, which removes the part already copied.
        return makeError(std::string(msg::kFileNotFound));
      }
      // The limit holds here as well: a file that grows after fstat is stopped by write().
      if (n == 0 || !upload->write(std::string_view(buf.get(), static_cast<size_t>(n)))) break;
    }
  }
  upload->finish();
  return FinishUpload(*upload, expireValue, expireStyle, passphrase);
}

std::string FileService::storagePrefix() const {
  // A named copy, because configured is a view into it.
  const std::string stored = settings_.GetString("storage_path");
  std::string_view configured = stored;
  // Leading slashes never made the path absolute.
  while (!configured.empty() && configured.front() == '/') configured.remove_prefix(1);
  auto p = containedPath(configured);
  // A path leaving the data root is refused when saved; one found stored
  // anyway (an older database) is not followed.
  if (!p || p->empty()) return {};
  // The slash is part of the prefix, so callers can append to it directly, also when it is empty.
  return *p + "/";
}

FilePathInfo FileService::getFilePathName(std::string_view name) const {
  FilePathInfo p;
  const std::string n = config::SanitizeFilename(name);
  // A fresh UUID gives each upload a folder of its own, so equal names never meet and refuse() can
  // remove the folder.
  p.Path = storagePrefix() + "share/data/" + config::GetDatePath(clock_.now()) + "/" + utils::UUID();
  p.Prefix = config::GetFilePrefix(n);
  p.Suffix = config::GetFileExtension(n);
  p.UUIDFileName = n;
  p.SavePath = p.Path + "/" + n;
  return p;
}

// Uses the upload id where getFilePathName draws a UUID, so calls with the same name, id, date and
// storage path setting lead to the same place. Passing the current time for a session begun before
// midnight would point to another folder.
FilePathInfo FileService::GetChunkFilePathName(std::string_view name, std::string_view uploadId, SysTime date) const {
  FilePathInfo p;
  const std::string n = config::SanitizeFilename(name);
  p.Path = storagePrefix() + "share/data/" + config::GetDatePath(date) + "/" + std::string(uploadId);
  p.Prefix = config::GetFilePrefix(n);
  p.Suffix = config::GetFileExtension(n);
  p.UUIDFileName = p.Prefix + p.Suffix;
  p.SavePath = p.Path + "/" + p.Prefix + p.Suffix;
  return p;
}

FilePathInfo FileService::GetChunkFilePathName(std::string_view name, std::string_view uploadId) const {
  return GetChunkFilePathName(name, uploadId, clock_.now());
}

}  // namespace stowly::services
