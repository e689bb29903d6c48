#include "services/file_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/log.hpp"
#include "config/filename.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;
// Concurrent pickups of one share retry their conditional update; each
// failed attempt means another pickup went through.
constexpr int kPickupAttempts = 1000;

std::string trimSlashes(std::string s) {
  auto b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

bool isPlainEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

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
  return fmt::format("大小超过限制,最大为{:.2f} MB", static_cast<double>(limit) * 9.5367431640625e-7);
}

std::optional<SysTime> parseUtcDateTime(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  bool ok = true;
  std::tm tm{};
  int year = readNumber(s, 0, 4, ok);
  int month = readNumber(s, 5, 2, ok);
  int day = readNumber(s, 8, 2, ok);
  int hour = readNumber(s, 11, 2, ok);
  int minute = readNumber(s, 14, 2, ok);
  int second = readNumber(s, 17, 2, ok);
  if (!ok || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return SysTime(std::chrono::seconds(timegm(&tm)));
}

FileUpload::FileUpload(std::string name, FilePathInfo paths, std::string folder, std::int64_t limit, TempFile tmp)
    : name_(std::move(name)),
      paths_(std::move(paths)),
      folder_(std::move(folder)),
      limit_(limit),
      tmp_(std::move(tmp)) {}

FileUpload::~FileUpload() {
  if (!stored_) refuse();
}

void FileUpload::refuse() {
  tmp_.discard();
  // The folder is this upload's own; remove it when nothing else is in it.
  ::rmdir(folder_.c_str());
}

bool FileUpload::write(std::string_view data) {
  if (finished_ || exceeded()) return false;
  size_ += static_cast<std::int64_t>(data.size());
  if (exceeded()) {
    refuse();
    return false;
  }
  // After a write failure the bytes are still counted, so that the size
  // check keeps its place before the storage error.
  tmp_.write(data);
  return true;
}

FileService::FileService(db::Database& db, config::AppSettings& settings, StorageService& storage, const Clock& clock)
    : db_(db), settings_(settings), storage_(storage), clock_(clock), rules_(db, settings, clock) {}

std::optional<models::FileCodes> FileService::GetByCode(std::string_view code) {
  auto r = models::first<models::FileCodes>(db_, "code = ?", {std::string(code)});
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::optional<models::FileCodes> FileService::GetById(std::uint64_t id) {
  auto r = models::first<models::FileCodes>(db_, "id = ?", {static_cast<std::int64_t>(id)});
  if (!r) return std::nullopt;
  return std::move(r).value();
}

Result<json::Object> FileService::ShareText(std::string_view text, std::int64_t expireValue,
                                            std::string_view expireStyle) {
  if (static_cast<std::int64_t>(text.size()) > kMaxTextBytes) return makeError("内容过多,建议采用文件形式");
  auto info = rules_.getExpireInfo(expireValue, expireStyle);
  if (!info) return info.error();
  models::FileCodes rec;
  rec.Code = info->code;
  rec.Prefix = "Text";
  rec.Size = static_cast<std::int64_t>(text.size());
  rec.Text = std::string(text);
  if (info->expiredAt) rec.ExpiredAt = models::localDateTime(*info->expiredAt);
  rec.ExpiredCount = info->expiredCount;
  rec.UsedCount = info->usedCount;
  if (auto r = rules_.insertShare(rec); !r) return r.error();
  return json::Object{{"code", rec.Code}};
}

Result<json::Object> FileService::ShareFile(std::string_view data, std::string_view fileName, std::int64_t expireValue,
                                            std::string_view expireStyle) {
  auto upload = BeginUpload(fileName);
  upload->write(data);
  upload->finish();
  return FinishUpload(*upload, expireValue, expireStyle);
}

std::unique_ptr<FileUpload> FileService::BeginUpload(std::string_view fileName) {
  FilePathInfo paths = getFilePathName(fileName);
  const std::int64_t limit = settings_.GetInt64("uploadSize");
  TempFile tmp = storage_.CreateTempFile(paths.SavePath);
  std::string folder = storage_.resolve(paths.Path);
  return std::unique_ptr<FileUpload>(
      new FileUpload(std::string(fileName), std::move(paths), std::move(folder), limit, std::move(tmp)));
}

Result<json::Object> FileService::FinishUpload(FileUpload& upload, std::int64_t expireValue,
                                               std::string_view expireStyle) {
  if (upload.stored_ || upload.finished_) return makeError("上传已结束");
  upload.finished_ = true;
  if (upload.exceeded()) {
    upload.refuse();
    return makeError(uploadSizeMessage(upload.limit_));
  }
  const auto styles = settings_.GetStringSlice("expireStyle");
  if (std::find(styles.begin(), styles.end(), expireStyle) == styles.end()) {
    upload.refuse();
    return makeError("过期时间类型错误");
  }
  auto info = rules_.getExpireInfo(expireValue, expireStyle);
  if (!info) {
    upload.refuse();
    return info.error();
  }
  if (auto r = storage_.MoveIntoPlace(upload.tmp_, upload.paths_.SavePath); !r) {
    upload.refuse();
    return r.error();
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
  if (auto r = rules_.insertShare(rec); !r) {
    ::unlink(storage_.resolve(p.SavePath).c_str());
    upload.refuse();
    return r.error();
  }
  upload.stored_ = true;
  return json::Object{{"code", rec.Code}, {"name", upload.name_}};
}

std::optional<models::FileCodes> FileService::Pickup(std::string_view code) {
  for (int attempt = 0; attempt < kPickupAttempts; ++attempt) {
    auto rec = GetByCode(code);
    if (!rec || rec->IsExpired(clock_.now())) return std::nullopt;
    // Applies only when nobody counted a pickup since the read above, so a
    // share limited to N pickups is never handed out more than N times.
    auto r = db_.exec(
        "UPDATE filecodes SET used_count = used_count + 1, "
        "expired_count = CASE WHEN expired_count > 0 THEN expired_count - 1 ELSE expired_count END "
        "WHERE id = ? AND used_count = ? AND expired_count = ?",
        {static_cast<std::int64_t>(rec->ID), rec->UsedCount, rec->ExpiredCount}, "FileService.Pickup");
    if (!r) return std::nullopt;
    if (r->changes == 1) {
      rec->UsedCount += 1;
      if (rec->ExpiredCount > 0) rec->ExpiredCount -= 1;
      return rec;
    }
  }
  return std::nullopt;
}

json::Object FileService::selectAnswer(const models::FileCodes& rec) const {
  const bool isText = !rec.Text.empty();
  return json::Object{{"code", rec.Code},
                      {"name", rec.Prefix + rec.Suffix},
                      {"size", rec.Size},
                      {"text", isText ? rec.Text : storage_.GetFileUrl(rec)}};
}

std::optional<json::Object> FileService::SelectFile(std::string_view code) {
  auto rec = Pickup(code);
  if (!rec) return std::nullopt;
  return selectAnswer(*rec);
}

void FileService::DeleteFile(std::uint64_t id) {
  auto rec = GetById(id);
  if (!rec) return;
  storage_.DeleteFile(*rec);
  (void)models::deleteWhere<models::FileCodes>(db_, "id = ?", {static_cast<std::int64_t>(rec->ID)});
}

FileListPage FileService::ListFiles(std::int64_t page, std::int64_t size, std::string_view keyword) {
  std::string where;
  std::vector<db::Param> params;
  if (!keyword.empty()) {
    where = "prefix LIKE ?";
    params.push_back(fmt::format("%{}%", keyword));
  }
  FileListPage out;
  if (auto n = models::count<models::FileCodes>(db_, where, params)) out.total = *n;
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, size, &offset)) offset = page > 0 ? INT64_MAX : 0;
  if (size == 0) return out;
  if (auto rows = models::list<models::FileCodes>(db_, where, params, "id DESC", size, offset))
    out.files = std::move(rows).value();
  return out;
}

Result<void> FileService::UpdateFile(std::uint64_t id, std::string_view code, std::string_view prefix,
                                     std::string_view suffix, std::string_view expiredAt, std::int64_t expiredCount) {
  auto rec = GetById(id);
  if (!rec) return makeError("文件不存在");
  if (!code.empty() && code != rec->Code) {
    auto n = models::count<models::FileCodes>(db_, "code = ?", {std::string(code)});
    if (n && *n > 0) return makeError("code已存在");
    rec->Code = std::string(code);
  }
  if (!prefix.empty()) rec->Prefix = std::string(prefix);
  if (!suffix.empty()) rec->Suffix = std::string(suffix);
  if (!expiredAt.empty()) {
    if (auto t = parseUtcDateTime(expiredAt)) rec->ExpiredAt = models::DateTime{*t, 0};
  }
  if (expiredCount != 0) rec->ExpiredCount = expiredCount;
  if (auto r = models::save(db_, *rec); !r) {
    // Another share took the code between the check and the store.
    if (db::Database::isUniqueViolation(r.error())) return makeError("code已存在");
    logLine("更新分享记录失败: " + r.message());
    return makeError("更新分享记录失败");
  }
  return {};
}

Result<json::Object> FileService::ShareLocalFile(std::string_view fileName, std::int64_t expireValue,
                                                 std::string_view expireStyle) {
  if (!isPlainEntryName(fileName)) return makeError("文件不存在");
  const std::string path = joinPath(storage_.GetLocalDir(), fileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return makeError("文件不存在");
  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return makeError(fsErrorText("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{src};
  if (::fstat(src, &st) != 0) return makeError(fsErrorText("read", path, errno));
  if (S_ISDIR(st.st_mode)) return makeError(fsErrorText("read", path, EISDIR));

  auto upload = BeginUpload(fileName);
  if (st.st_size > upload->limit()) {
    // Too large whatever it holds: no need to copy it first.
    upload->size_ = st.st_size;
    upload->refuse();
  } else {
    // In the kernel while it can; bounded buffers otherwise.
    bool kernelCopy = upload->tmp_.ok();
    while (kernelCopy && !upload->exceeded()) {
      ssize_t n = ::copy_file_range(src, nullptr, upload->tmp_.fd(), nullptr, kCopyBufferSize, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        kernelCopy = false;
        break;
      }
      if (n == 0) break;
      upload->size_ += n;
      if (upload->exceeded()) upload->refuse();
    }
    if (!kernelCopy) {
      std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
      for (;;) {
        ssize_t n = ::read(src, buf.get(), kCopyBufferSize);
        if (n < 0) {
          if (errno == EINTR) continue;
          return makeError(fsErrorText("read", path, errno));
        }
        if (n == 0 || !upload->write(std::string_view(buf.get(), static_cast<size_t>(n)))) break;
      }
    }
  }
  upload->finish();
  return FinishUpload(*upload, expireValue, expireStyle);
}

std::string FileService::storagePrefix() const {
  std::string s = trimSlashes(settings_.GetString("storage_path"));
  return s.empty() ? s : s + "/";
}

FilePathInfo FileService::getFilePathName(std::string_view name) const {
  FilePathInfo p;
  const std::string n = config::SanitizeFilename(name);
  p.Path = storagePrefix() + "share/data/" + config::GetDatePath(clock_.now()) + "/" + utils::UUID();
  p.Prefix = config::GetFilePrefix(n);
  p.Suffix = config::GetFileExtension(n);
  p.UUIDFileName = n;
  p.SavePath = p.Path + "/" + n;
  return p;
}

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
