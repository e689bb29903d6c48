#include "tasks/scheduler.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "common/log.hpp"
#include "models/models.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"

namespace stowly::tasks {

namespace {

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The entries of a folder sorted by name; false when it cannot be listed.
bool listFolder(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the expired-share job needs of a record; a whole list of full
// records would cost far more memory on a large table.
struct ExpiredShare {
  std::int64_t id;
  std::string code;
  std::string filePath;
  std::string uuidFileName;
};

}  // namespace

void cleanEmptyDirectories(const std::string& dir) {
  std::vector<std::string> names;
  if (!listFolder(dir, names)) return;
  for (const auto& name : names) {
    const std::string sub = dir + "/" + name;
    if (!isFolder(sub)) continue;
    cleanEmptyDirectories(sub);
    std::vector<std::string> left;
    // A plain rmdir: it only ever removes an empty folder, even if a file
    // arrived since the listing.
    if (!listFolder(sub, left) || left.empty()) ::rmdir(sub.c_str());
  }
}

void cleanExpiredFiles(db::Database& db, config::AppSettings& settings) { cleanExpiredFiles(db, settings, {}); }

void cleanExpiredFiles(db::Database& db, config::AppSettings& settings, const CleanupEnv& env) {
  logLine("开始清理过期文件...");
  services::StorageService storage(settings, env.dataRoot, env.clock);

  std::vector<ExpiredShare> expired;
  (void)db.each(
      "SELECT id, code, file_path, uuid_file_name FROM filecodes WHERE expired_at IS NOT NULL AND expired_at < ?",
      {models::timeParam(env.clock.now())},
      [&](const db::Row& r) {
        expired.push_back(ExpiredShare{r.getInt(0), r.getText(1), r.getText(2), r.getText(3)});
        return true;
      },
      "tasks.cleanExpiredFiles");

  // Rows go in batches, one transaction each: a commit per row would make
  // a large sweep take minutes. A row whose file is gone but whose delete
  // did not commit is simply found again by the next run.
  std::vector<std::int64_t> removed;
  auto flush = [&] {
    if (removed.empty()) return;
    (void)db.transaction(
        [&](db::Database& tx) -> Result<void> {
          for (auto id : removed) (void)models::deleteWhere<models::FileCodes>(tx, "id = ?", {id});
          return {};
        },
        "tasks.cleanExpiredFiles");
    removed.clear();
  };
  for (const auto& share : expired) {
    try {
      if (env.beforeEach) env.beforeEach(share.code);
      models::FileCodes rec;
      rec.ID = static_cast<std::uint64_t>(share.id);
      rec.Code = share.code;
      rec.FilePath = share.filePath;
      rec.UUIDFileName = share.uuidFileName;
      storage.DeleteFile(rec);
      removed.push_back(share.id);
      if (removed.size() >= 500) flush();
    } catch (...) {
      logLine(fmt::format("清理文件异常 code={}: {}", share.code, failureText(std::current_exception())));
    }
  }
  flush();

  if (settings.GetString("file_storage") == "local") {
    const std::string root = storage.resolve("share/data");
    if (isFolder(root)) cleanEmptyDirectories(root);
  }
  logLine(fmt::format("过期文件清理完成，清理了 {} 个文件", expired.size()));
}

void cleanIncompleteUploads(db::Database& db, config::AppSettings& settings) {
  cleanIncompleteUploads(db, settings, {});
}

void cleanIncompleteUploads(db::Database& db, config::AppSettings& settings, const CleanupEnv& env) {
  logLine("开始清理未完成的分片上传...");
  services::StorageService storage(settings, env.dataRoot, env.clock);
  services::FileService fileSvc(db, settings, storage, env.clock);

  const SysTime cutoff = env.clock.now() - kAbandonedUploadAge;
  auto sessions = models::list<models::UploadChunk>(db, "chunk_index = ? AND created_at < ?",
                                                    {std::int64_t{-1}, models::timeParam(cutoff)});
  if (sessions) {
    for (const auto& s : *sessions) {
      try {
        if (env.beforeEach) env.beforeEach(s.UploadID);
        // The chunks lie under the date of the session's creation, the
        // same place the upload itself wrote them.
        const auto paths = fileSvc.GetChunkFilePathName(s.FileName, s.UploadID, s.CreatedAt.time);
        storage.CleanChunks(s.UploadID, paths.SavePath);
        (void)models::deleteWhere<models::UploadChunk>(db, "upload_id = ?", {s.UploadID});
        logLine(fmt::format("已清理过期上传会话 upload_id={}", s.UploadID));
      } catch (...) {
        logLine(fmt::format("清理上传会话异常 upload_id={}: {}", s.UploadID, failureText(std::current_exception())));
      }
    }
  }
  logLine("未完成分片上传清理完成");
}

MonoTime nextFiring(MonoTime previous, std::chrono::nanoseconds period, MonoTime now) {
  MonoTime next = previous + period;
  if (next > now) return next;
  const auto missed = (now - previous) / period;
  return previous + (missed + 1) * period;
}

void StopSignal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopSignal::sleepUntil(MonoTime t) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, t, [&] { return raised_; });
}

SteadyTicker::SteadyTicker(std::chrono::nanoseconds period, std::shared_ptr<StopSignal> stop)
    : period_(period), next_(std::chrono::steady_clock::now() + period), stop_(std::move(stop)) {}

bool SteadyTicker::wait() {
  // Counted from the firing before, once the run it started is over.
  if (fired_) next_ = nextFiring(next_, period_, std::chrono::steady_clock::now());
  if (stop_) {
    if (!stop_->sleepUntil(next_)) return false;
  } else {
    std::this_thread::sleep_until(next_);
  }
  fired_ = true;
  return true;
}

std::thread runPeriodic(std::unique_ptr<Ticker> ticker, std::function<void()> job) {
  return std::thread([ticker = std::move(ticker), job = std::move(job)] {
    while (ticker->wait()) job();
  });
}

Scheduler::Scheduler(db::Database& db, config::AppSettings& settings, CleanupEnv env)
    : db_(db), settings_(settings), env_(std::move(env)), stop_(std::make_shared<StopSignal>()) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
  if (!threads_.empty()) return;
  threads_.push_back(runPeriodic(std::make_unique<SteadyTicker>(kExpiredFilesPeriod, stop_),
                                 [this] { cleanExpiredFiles(db_, settings_, env_); }));
  threads_.push_back(runPeriodic(std::make_unique<SteadyTicker>(kIncompleteUploadsPeriod, stop_),
                                 [this] { cleanIncompleteUploads(db_, settings_, env_); }));
  threads_.emplace_back([this] {
    if (!stop_->raised()) cleanExpiredFiles(db_, settings_, env_);
  });
}

void Scheduler::stop() {
  stop_->raise();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace stowly::tasks
