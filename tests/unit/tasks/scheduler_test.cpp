/*
 * Exercises the periodic cleanup jobs and the timing beneath them: the empty-folder sweep, the
 * calculation of the next firing, the job thread, and the removal of expired shares and stale
 * chunk sessions. CleanupTest builds the services over a temporary database and data root, with a
 * manual clock that places shares and sessions at chosen ages around kMorning. Tests then run a
 * job directly, without a ticker, and compare the rows, the folder tree and the log captured from
 * stderr. The last test runs the folder sweep on a second thread, against a live save.
 */
#include "tasks/scheduler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "models/models.hpp"
#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "store/sqlite_store.hpp"
#include "support/http_client.hpp"
#include "utils/crypto.hpp"

namespace stowly::tasks {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// 2025-03-07 10:00:00 in Shanghai.
const SysTime kMorning = SysTime(seconds(1741312800));

// Every folder and file below root, relative to it, folders marked with "/".
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable root sets ec and yields an empty list instead of throwing. An empty
  // result therefore does not prove that the root exists, which is why callers check that
  // separately.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    out.push_back(it->is_directory() ? rel + "/" : rel);
  }
  // Directory iteration has no defined order, so sorting is what allows comparison with literal
  // lists. Those lists must be written in sorted order too.
  std::sort(out.begin(), out.end());
  return out;
}

void makeTree(const std::string& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    // Uses the same trailing slash for folders as tree(), so the before and after lists read
    // alike. Entries must not be empty, since back() needs a character.
    if (e.back() == '/')
      fs::create_directories(root + "/" + e);
    else
      test::writeFile(root + "/" + e, "x");
  }
}

TEST(CleanEmptyDirectories, RemovesEveryFolderWithoutAFileBelowIt) {
  struct Row {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const std::vector<Row> rows = {
      {"nothing but empty chains", {"a/b/c/", "d/", "e/f/"}, {}},
      {"files at several depths keep their whole path",
       {"top.txt", "a/b/c/deep.txt", "a/b/empty/", "a/other/", "d/e/", "d/mid.txt", "z/y/x/w/"},
       {"a/", "a/b/", "a/b/c/", "a/b/c/deep.txt", "d/", "d/mid.txt", "top.txt"}},
      {"leftover temporary and chunk files count as files",
       {"2025/03/07/u1/f.bin.merging", "2025/03/07/u2/chunks/id/0.part", "2025/03/07/u3/"},
       {"2025/", "2025/03/", "2025/03/07/", "2025/03/07/u1/", "2025/03/07/u1/f.bin.merging", "2025/03/07/u2/",
        "2025/03/07/u2/chunks/", "2025/03/07/u2/chunks/id/", "2025/03/07/u2/chunks/id/0.part"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::string root = dir.path() + "/root";
    fs::create_directories(root);
    makeTree(root, row.before);
    // In the second row, deep.txt keeps a/, a/b/ and a/b/c/, while a/b/empty/ and a/other/ go
    // although their parents stay. The chain z/y/x/w/ goes as a whole, so a folder that only
    // becomes empty during the sweep is removed as well.
    cleanEmptyDirectories(root);
    EXPECT_EQ(tree(root), row.after);
    EXPECT_TRUE(fs::is_directory(root)) << "the folder given is never removed";
  }
  cleanEmptyDirectories("/nonexistent/stowly/folder");  // cannot be listed: nothing happens
}

TEST(Ticking, MissedFiringsAreDroppedNotMadeUp) {
  const MonoTime start{seconds(1000)};
  const auto period = seconds(600);
  struct Row {
    const char* name;
    MonoTime now;
    MonoTime next;
  };
  const std::vector<Row> rows = {
      {"run ended early", start + seconds(5), start + seconds(600)},
      {"run ended exactly at the next firing", start + seconds(600), start + seconds(1200)},
      {"run took two and a half periods", start + seconds(1500), start + seconds(1800)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Firings stay on the grid of start plus whole periods, and the next one is strictly later
    // than now. With a period of 600, a run ending at 1500 has passed 600 and 1200, so the next
    // firing is 1800; ending exactly at 600 gives 1200.
    EXPECT_EQ(nextFiring(start, period, row.now), row.next);
  }
}

// Fires a given number of times, then ends.
class CountingTicker final : public Ticker {
 public:
  explicit CountingTicker(int firings) : left_(firings) {}
  // The test comes before the decrement, so a ticker made with 5 returns true five times and then
  // false.
  bool wait() override { return left_-- > 0; }

 private:
  int left_;
};

TEST(Ticking, OneRunAtATimeOnTheJobsOwnThread) {
  std::atomic<int> running{0}, runs{0}, overlaps{0};
  std::thread::id jobThread;
  const auto caller = std::this_thread::get_id();
  // The ticker's false from wait() ends the loop and with it the thread; without that, join()
  // below would block forever.
  std::thread t = runPeriodic(std::make_unique<CountingTicker>(5), [&] {
    // fetch_add returns the value before the addition, so anything but zero means another run was
    // still inside the job.
    if (running.fetch_add(1) != 0) overlaps++;
    jobThread = std::this_thread::get_id();
    runs++;
    running--;
  });
  t.join();
  EXPECT_EQ(runs.load(), 5);
  EXPECT_EQ(overlaps.load(), 0);
  // jobThread is a plain variable. Reading it here relies on the join() above, which orders the
  // job's writes before this read.
  EXPECT_NE(jobThread, caller);
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shares' times are stored as local date-times, so the zone has to be set before the first
    // conversion. tzset() makes the C library pick up the new value.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // The database lies beside the data root, not inside it, so the folder sweeps and tree() never
    // meet it.
    auto opened = db::Database::open(dir.path() + "/stowly.db");
    ASSERT_TRUE(opened.ok()) << opened.message();
    db = std::move(opened.value());
    store = std::make_unique<store::SqliteStore>(*db);
    ASSERT_TRUE(store->migrate().ok());
    settings = std::make_unique<config::AppSettings>(
        *store, [] { return std::string("hash"); }, clock);
    storage = std::make_unique<services::StorageService>(*settings, dataRoot(), clock);
    backends = std::make_unique<storage::Backends>(*settings, *storage, dataRoot() + "/tmp", clock);
    files = std::make_unique<services::FileService>(*store, *settings, *storage, *backends, clock);
    chunks = std::make_unique<services::ChunkService>(*store, *settings, *storage, *files, *backends, clock);
  }

  std::string dataRoot() const { return dir.path() + "/data"; }
  std::string sweepRoot() const { return dataRoot() + "/share/data"; }
  CleanupEnv env() const { return CleanupEnv{clock, dataRoot()}; }

  // A share stored the way the file service stores it, created at `created`.
  models::FileCodes share(const std::string& code, std::optional<SysTime> expiredAt, std::int64_t count,
                          SysTime created, bool withFile = true) {
    models::FileCodes rec;
    rec.Code = code;
    rec.Prefix = code;
    rec.ExpiredCount = count;
    if (expiredAt) rec.ExpiredAt = models::localDateTime(*expiredAt);
    rec.CreatedAt = models::localDateTime(created);
    if (withFile) {
      // The last digit of the code picks the day folder, so 10004 lands in 2025/03/04/uuid-10004.
      // Codes must end in a digit, and those sharing a last digit share a day folder but not the
      // folder below it.
      rec.FilePath = "share/data/2025/03/0" + std::to_string(code.back() - '0') + "/uuid-" + code;
      rec.UUIDFileName = code + ".bin";
      test::writeFile(dataRoot() + "/" + rec.FullFilePath(), "bytes");
    } else {
      rec.Text = "text";
    }
    // The row is inserted directly, which lets a test store expiry times already past and any
    // creation time.
    EXPECT_TRUE(models::insert(*db, rec, clock).ok());
    return rec;
  }

  std::vector<std::string> codes() {
    std::vector<std::string> out;
    auto rows = models::list<models::FileCodes>(*db, "", {}, "code");
    EXPECT_TRUE(rows.ok());
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Code);
    return out;
  }

  std::string runExpired() {
    ::testing::internal::CaptureStderr();
    cleanExpiredFiles(*store, *settings, env());
    return ::testing::internal::GetCapturedStderr();
  }

  // Members are destroyed in reverse order, so the services go before the store and database they
  // were built on, and the temporary directory goes last.
  test::TempDir dir;
  ManualClock clock{kMorning};
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::SqliteStore> store;
  std::unique_ptr<config::AppSettings> settings;
  std::unique_ptr<services::StorageService> storage;
  std::unique_ptr<storage::Backends> backends;
  std::unique_ptr<services::FileService> files;
  std::unique_ptr<services::ChunkService> chunks;
};

TEST_F(CleanupTest, ExpiredSharesGoWithTheirFilesAndFolders) {
  const SysTime yesterday = kMorning - hours(24);
  share("10001", kMorning - seconds(1), -1, yesterday);              // a second past its time
  share("10002", std::nullopt, -1, kMorning - hours(24 * 400));      // forever
  // The expiry of a count share is set a day after its creation: created 25 hours ago, it ran out
  // one hour ago; created 22 hours ago, as in the next line, it has two hours left.
  share("10003", kMorning - hours(1), 0, kMorning - hours(25));      // count share, a day old
  share("10004", kMorning + hours(2), 3, kMorning - hours(22));      // count share, not a day old yet
  share("10005", kMorning - minutes(5), -1, yesterday, false);       // text share
  auto gone = share("10006", kMorning - minutes(1), -1, yesterday);  // file already gone
  fs::remove(dataRoot() + "/" + gone.FullFilePath());

  const std::string log = runExpired();
  EXPECT_NE(log.find("开始清理过期文件..."), std::string::npos);
  // The four are 10001, 10003, 10005 and 10006. A text share counts although it has no file, and a
  // file that is already gone does not keep its row alive.
  EXPECT_NE(log.find("过期文件清理完成，清理了 4 个文件"), std::string::npos) << log;
  EXPECT_EQ(codes(), (std::vector<std::string>{"10002", "10004"}));
  // The survivors' files with their folders; every emptied folder is gone
  // while the sweep root stays.
  EXPECT_EQ(tree(sweepRoot()), (std::vector<std::string>{"2025/", "2025/03/", "2025/03/02/", "2025/03/02/uuid-10002/",
                                                         "2025/03/02/uuid-10002/10002.bin", "2025/03/04/",
                                                         "2025/03/04/uuid-10004/", "2025/03/04/uuid-10004/10004.bin"}));

  (void)models::deleteWhere<models::FileCodes>(*db, "code = ?", {std::string("10004")});
  // Taking the last files away leaves 2025/03/ as a bare chain, which the next run must remove up
  // to, but not including, the sweep root.
  fs::remove_all(sweepRoot() + "/2025/03/04");
  fs::remove_all(sweepRoot() + "/2025/03/02");
  runExpired();
  EXPECT_TRUE(tree(sweepRoot()).empty());
  EXPECT_TRUE(fs::is_directory(sweepRoot()));
}

TEST_F(CleanupTest, ASweepOverManyBatchesRemovesEveryExpiredRowAndFileAndNothingElse) {
  // More than two batches of expired shares, live ones among them, and a
  // file no share names beside theirs.
  std::vector<std::string> live;
  std::vector<std::string> liveFiles;
  for (int i = 0; i < 1200; ++i) {
    const std::string code = std::to_string(100000 + i);
    // Multiples of 7 below 1200 number 172, which leaves 1028 expired shares, the figure expected
    // in the log. Multiples of 5 are text shares, so rows with and without files are mixed in both
    // groups.
    const bool keep = i % 7 == 0;
    auto rec = share(code, keep ? std::nullopt : std::optional<SysTime>(kMorning - seconds(1)), -1, kMorning - hours(1),
                     i % 5 != 0);
    if (!keep) continue;
    live.push_back(code);
    if (!rec.UUIDFileName.empty()) liveFiles.push_back(rec.FullFilePath());
  }
  test::writeFile(sweepRoot() + "/2025/03/01/stranger.bin", "x");

  const std::string log = runExpired();
  EXPECT_NE(log.find("清理了 1028 个文件"), std::string::npos) << log;
  // All codes have six digits and were added in ascending order, so live already matches the
  // sorted query. The file paths do not, because they are grouped by last digit, and need the sort
  // below.
  EXPECT_EQ(codes(), live);
  std::vector<std::string> files;
  for (const auto& e : tree(sweepRoot()))
    if (e.back() != '/') files.push_back("share/data/" + e);
  // The expired-share job works from rows, so a file that no row names stays, and so does its
  // folder.
  liveFiles.push_back("share/data/2025/03/01/stranger.bin");
  std::sort(liveFiles.begin(), liveFiles.end());
  EXPECT_EQ(files, liveFiles);
  // Every folder left holds a file.
  for (const auto& e : tree(sweepRoot())) {
    if (e.back() == '/') {
      EXPECT_FALSE(fs::is_empty(sweepRoot() + "/" + e)) << e;
    }
  }
}

TEST_F(CleanupTest, FoldersStayUnlessStorageIsLocal) {
  ASSERT_TRUE(settings->UpdateConfig({{"file_storage", "s3"}}).ok());
  auto rec = share("10001", kMorning - seconds(1), -1, kMorning - hours(1));
  const std::string log = runExpired();
  EXPECT_NE(log.find("清理了 1 个文件"), std::string::npos);
  EXPECT_TRUE(codes().empty());
  // The row and its file go under this setting too; only the sweep of empty folders depends on
  // local storage.
  EXPECT_FALSE(fs::exists(dataRoot() + "/" + rec.FullFilePath()));
  EXPECT_TRUE(fs::is_directory(dataRoot() + "/" + rec.FilePath)) << "no sweep";
}

TEST_F(CleanupTest, OneFailingRecordDoesNotStopTheRun) {
  for (const char* code : {"10001", "10002", "10003"}) share(code, kMorning - seconds(1), -1, kMorning - hours(1));
  CleanupEnv e = env();
  // The hook runs for each record with its code, so throwing here makes exactly one of the three
  // fail.
  e.beforeEach = [](std::string_view code) {
    if (code == "10002") throw std::runtime_error("disk on fire");
  };
  ::testing::internal::CaptureStderr();
  cleanExpiredFiles(*store, *settings, e);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("清理文件异常 code=10002: disk on fire"), std::string::npos) << log;
  // The total includes the record that failed: three are reported while two rows are gone. The row
  // of 10002 stays.
  EXPECT_NE(log.find("清理了 3 个文件"), std::string::npos);
  EXPECT_EQ(codes(), std::vector<std::string>{"10002"});
}

TEST_F(CleanupTest, AbandonedUploadsGoWithTheirChunksAfterADay) {
  auto open = [&](const std::string& name) {
    auto init = chunks->InitChunkUpload(name, 4, 8, utils::SHA256("digest-" + name));
    EXPECT_TRUE(init.ok()) << (init.ok() ? "" : init.message());
    const std::string id = init->uploadId;
    EXPECT_TRUE(chunks->UploadChunk(id, 0, "abcd").ok());
    return id;
  };
  // Opened yesterday at 09:00 and at 11:00; a chunk of the older one came a
  // minute ago.
  clock.set(kMorning - hours(25));
  const std::string old = open("old.bin");
  clock.set(kMorning - hours(23));
  const std::string young = open("young.bin");
  clock.set(kMorning - minutes(1));
  // Age counts from the opening of the session, not from its last chunk. The older session is 25
  // hours old and goes despite this recent chunk; the younger, at 23 hours, stays.
  ASSERT_TRUE(chunks->UploadChunk(old, 1, "efgh").ok());
  clock.set(kMorning);
  const auto chunkFiles = [&] {
    std::vector<std::string> out;
    for (const auto& e : tree(sweepRoot()))
      if (e.ends_with(".session")) out.push_back(e);
    return out;
  };
  ASSERT_EQ(chunkFiles().size(), 2u);

  ::testing::internal::CaptureStderr();
  cleanIncompleteUploads(*store, *settings, env());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("开始清理未完成的分片上传..."), std::string::npos);
  EXPECT_NE(log.find("已清理过期上传会话 upload_id=" + old), std::string::npos) << log;
  EXPECT_EQ(log.find("upload_id=" + young), std::string::npos);
  EXPECT_NE(log.find("未完成分片上传清理完成"), std::string::npos);

  EXPECT_EQ(models::count<models::UploadChunk>(*db, "upload_id = ?", {old}).value(), 0);
  // Only one chunk was sent to this session, so not every row in this table stands for an uploaded
  // chunk.
  EXPECT_EQ(models::count<models::UploadChunk>(*db, "upload_id = ?", {young}).value(), 2);
  const auto left = chunkFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(young), std::string::npos);

  // The folders the old session leaves empty go with the next sweep.
  runExpired();
  for (const auto& e : tree(sweepRoot())) EXPECT_EQ(e.find(old), std::string::npos) << e;
  EXPECT_TRUE(chunks->GetUploadStatus(young).ok());
}

// Watches a folder and sweeps the moment a sub-folder appears in it, once:
// the window between a request's mkdir and its first write.
class SweepOnCreate {
 public:
  explicit SweepOnCreate(const std::string& parent) : parent_(parent) {
    fd_ = inotify_init1(IN_CLOEXEC);
    // The watch is in place before the constructor returns. A folder created right afterwards is
    // queued as an event even if the thread has not reached read() yet.
    watch_ = inotify_add_watch(fd_, parent.c_str(), IN_CREATE | IN_ONLYDIR);
    thread_ = std::thread([this] {
      // The buffer is read through inotify_event pointers, so it needs that type's alignment. One
      // read can return several events.
      alignas(inotify_event) char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Removing the watch queues this event, which is how the destructor ends a thread that
          // never saw a folder appear.
          if (ev->mask & IN_IGNORED) return;
          if (ev->mask & IN_ISDIR) {
            cleanEmptyDirectories(parent_);
            return;
          }
          // Events vary in length: the name follows the fixed header and takes len bytes, padding
          // included.
          p += sizeof(inotify_event) + ev->len;
        }
      }
    });
  }
  ~SweepOnCreate() {
    inotify_rm_watch(fd_, watch_);  // wakes the thread if it still waits
    // The join comes before close(), so the descriptor is not closed while the thread may still be
    // reading from it. It also means that a sweep already begun has finished when the scope ends.
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string parent_;
  int fd_ = -1;
  int watch_ = -1;
  std::thread thread_;
};

TEST_F(CleanupTest, SweepDuringAnUploadDoesNotBreakIt) {
  // Many tries, so that the sweep lands between the folder's creation and
  // the first write in a good share of them; every one must succeed.
  fs::create_directories(sweepRoot() + "/day");
  for (int i = 0; i < 200; ++i) {
    const std::string folder = "share/data/day/u" + std::to_string(i);
    {
      SweepOnCreate sweep(sweepRoot() + "/day");
      auto saved = storage->SaveFile("payload", folder + "/f.bin");
      ASSERT_TRUE(saved.ok()) << i << ": " << saved.message();
    }
    // The sweeper's scope has closed, so this read cannot race with a late sweep.
    ASSERT_EQ(test::readFile(dataRoot() + "/" + folder + "/f.bin"), "payload") << i;
  }
  // 200 folders with one file each make 400 entries, so a stray temporary file or a lost folder
  // would change the count.
  EXPECT_EQ(tree(sweepRoot() + "/day").size(), 400u);
}

}  // namespace
}  // namespace stowly::tasks
