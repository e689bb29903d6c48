#include "tasks/scheduler.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "services/upload_budget.hpp"
#include "tasks/leftovers.hpp"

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

// The services a cleanup run works through: the service's own, or, in a
// run without them, ones over the local disk alone.
struct Tools {
  Tools(store::Store& store, config::AppSettings& settings, const CleanupEnv& env)
      : disk(settings, env.dataRoot, env.clock),
        ownBackends(settings, disk, env.dataRoot + "/tmp", env.clock),
        backends(env.backends ? *env.backends : ownBackends),
        files(store, settings, disk, backends, env.clock),
        chunks(store, settings, disk, files, backends, env.clock) {}
  services::StorageService disk;
  storage::Backends ownBackends;
  storage::Backends& backends;
  services::FileService files;
  services::ChunkService chunks;
};

// Runs fn on every item from up to `threads` threads at once.
template <class T, class F>
void onThreads(const std::vector<T>& items, size_t threads, const F& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= items.size()) return;
      try {
        fn(items[i]);
      } catch (...) {
        logLine("清理文件异常: " + failureText(std::current_exception()));
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < std::min(threads, items.size()); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // fewer threads, same work
    }
  }
  work();
  for (auto& t : helpers) t.join();
}

// Removes the stored files of a batch whose rows are gone. On a file system
// that discards freed blocks an unlink waits for the device (about half a
// millisecond each here, outside any folder lock), so files on the local disk
// go from several threads at once; then their shares' own folders once empty
// (rmdir waits for the device while holding the parent folder: these go one
// after another whatever the threads). Other backends one after another.
void removeStoredFiles(const std::vector<const store::StoredFileRef*>& shares, Tools& tools, bool folders) {
  constexpr size_t kRemovers = 32;
  std::vector<const store::StoredFileRef*> local;
  for (const auto* share : shares) {
    if (share->uuidFileName.empty()) continue;
    if (share->storage.empty() || share->storage == storage::kLocal) {
      local.push_back(share);
      continue;
    }
    if (auto b = tools.backends.of(share->storage)) (void)(*b)->remove(share->filePath + "/" + share->uuidFileName);
  }
  auto disk = tools.backends.of(storage::kLocal);
  if (!disk) return;
  onThreads(local, kRemovers, [&](const store::StoredFileRef* share) {
    (void)(*disk)->remove(share->filePath + "/" + share->uuidFileName);
  });
  if (!folders) return;
  onThreads(local, kRemovers, [&](const store::StoredFileRef* share) {
    // A plain rmdir: it only removes a folder left empty.
    if (!share->filePath.empty()) ::rmdir(tools.disk.resolve(share->filePath).c_str());
  });
}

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

void cleanExpiredFiles(store::Store& store, config::AppSettings& settings, const CleanupEnv& env) {
  // One runner at a time, across every instance sharing the records.
  auto held = store.tryLock("sweep:expired");
  if (!held || !*held) return;
  logLine("开始清理过期文件...");
  const auto started = std::chrono::steady_clock::now();
  Tools tools(store, settings, env);

  // In batches by id: a whole table of expired rows never sits in memory,
  // and a batch's rows go in one transaction. Rows go before their files: a
  // row must never point at a file that is gone; a file whose row went but
  // which could not be removed is an orphan for the leftover sweep.
  constexpr std::int64_t kBatch = 500;
  std::int64_t after = 0;
  std::int64_t found = 0;
  const SysTime now = env.clock.now();
  const bool sweepFolders = settings.GetString("file_storage") == "local";
  for (;;) {
    auto batch = store.expiredShares(now, after, kBatch);
    if (!batch || batch->empty()) break;
    after = batch->back().id;
    std::vector<std::int64_t> ids;
    std::vector<std::string> codes;
    std::vector<const store::StoredFileRef*> files;
    for (const auto& share : *batch) {
      try {
        if (env.beforeEach) env.beforeEach(share.code);
        ids.push_back(share.id);
        codes.push_back(share.code);
        files.push_back(&share);
      } catch (...) {
        logLine(fmt::format("清理文件异常 code={}: {}", share.code, failureText(std::current_exception())));
      }
    }
    // The codes are kept from new shares before their shares go: a late
    // recipient must never find a stranger's share under an old code. A
    // full disk takes no write before room is made: the files go first then.
    bool filesGone = false;
    auto retryOnFull = [&](auto step) {
      auto r = step();
      if (r || r.kind() != ErrorKind::StorageFull || filesGone) return r;
      removeStoredFiles(files, tools, false);
      filesGone = true;
      return step();
    };
    if (auto r = retryOnFull([&] { return tools.files.QuarantineCodes(codes); }); !r) {
      logLine("隔离过期取件码失败: " + r.message());
      break;
    }
    if (auto r = retryOnFull([&] { return store.deleteShares(ids); }); !r) {
      logLine("清理过期记录失败: " + r.message());
      break;
    }
    removeStoredFiles(files, tools, sweepFolders);
    found += static_cast<std::int64_t>(batch->size());
    if (static_cast<std::int64_t>(batch->size()) < kBatch) break;
  }

  if (auto r = store.endQuarantines(now); !r) logLine("清理到期的取件码隔离失败: " + r.message());

  if (sweepFolders) {
    const std::string root = tools.disk.resolve("share/data");
    if (isFolder(root)) cleanEmptyDirectories(root);
  }
  logLine(fmt::format("过期文件清理完成，清理了 {} 个文件", found));
  if (env.metrics)
    env.metrics->sweep("expired", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                       found);
}

void cleanIncompleteUploads(store::Store& store, config::AppSettings& settings, const CleanupEnv& env) {
  auto held = store.tryLock("sweep:uploads");
  if (!held || !*held) return;
  logLine("开始清理未完成的分片上传...");
  const auto started = std::chrono::steady_clock::now();
  std::int64_t removed = 0;
  Tools tools(store, settings, env);

  const SysTime cutoff = env.clock.now() - kAbandonedUploadAge;
  auto sessions = store.sessionsBefore(cutoff);
  if (sessions) {
    for (const auto& s : *sessions) {
      try {
        if (env.beforeEach) env.beforeEach(s.UploadID);
        // Under the upload's own lock: never while a chunk of it is being
        // committed or the upload completed, here or on another instance.
        auto guard = store.lock("upload:" + s.UploadID);
        if (!guard) continue;
        // Rows first; then the backend forgets the chunks (the local disk's
        // session file, an S3 multipart upload). On a full disk the chunks
        // go first, to make room for the rows' removal.
        auto discard = [&] {
          if (auto b = tools.backends.of(s.Storage)) (*b)->discardSession(tools.chunks.sessionRef(s));
        };
        auto deleted = store.deleteUpload(s.UploadID);
        const bool full = !deleted && deleted.kind() == ErrorKind::StorageFull;
        if (full) {
          discard();
          deleted = store.deleteUpload(s.UploadID);
        }
        if (!deleted) continue;
        if (!full) discard();
        logLine(fmt::format("已清理过期上传会话 upload_id={}", s.UploadID));
        ++removed;
      } catch (...) {
        logLine(fmt::format("清理上传会话异常 upload_id={}: {}", s.UploadID, failureText(std::current_exception())));
      }
    }
  }
  // The days before today no longer count against any budget.
  if (auto r = store.forgetUploadDays(services::UploadBudget::dayOf(env.clock.now())); !r)
    logLine("清理上传额度记录失败: " + r.message());
  // What a crash left behind goes with the same run.
  cleanLeftovers(store, env.dataRoot);
  logLine("未完成分片上传清理完成");
  if (env.metrics)
    env.metrics->sweep("uploads", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                       removed);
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

Scheduler::Scheduler(store::Store& store, config::AppSettings& settings, CleanupEnv env)
    : store_(store), settings_(settings), env_(std::move(env)), stop_(std::make_shared<StopSignal>()) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
  if (!threads_.empty()) return;
  threads_.push_back(runPeriodic(std::make_unique<SteadyTicker>(kExpiredFilesPeriod, stop_),
                                 [this] { cleanExpiredFiles(store_, settings_, env_); }));
  threads_.push_back(runPeriodic(std::make_unique<SteadyTicker>(kIncompleteUploadsPeriod, stop_),
                                 [this] { cleanIncompleteUploads(store_, settings_, env_); }));
  threads_.emplace_back([this] {
    if (!stop_->raised()) cleanExpiredFiles(store_, settings_, env_);
  });
}

void Scheduler::stop() {
  stop_->raise();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace stowly::tasks
