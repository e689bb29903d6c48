// Every step where stored data moves (a file created, written, renamed, a
// chunk committed, a merge, a database write) is made to fail in turn, the
// first, then the second, and so on: whatever fails, no share row points at
// a file that is not there, nothing is reported as done that was not, and
// after the leftover sweep no file is left that nothing points at.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "tasks/leftovers.hpp"
#include "tasks/scheduler.hpp"
#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {
namespace {

namespace fs = std::filesystem;
using testing::regularFiles;

// Counts the steps of a run and fails the one asked for.
struct Faults {
  int step = 0;
  // Steps are numbered from 0, so -1 matches none of them and lets a run through untouched.
  int failAt = -1;
  // The names of the steps in the order they were reached, the failed one included. Entry n is the
  // step with number n, which the check for retries relies on.
  std::vector<std::string> seen;
  bool hit = false;
  // The name is recorded before the comparison, so a failed step is listed too. The counter rises
  // on every call: with failAt 2 the third call fails and the fourth passes. Just one step fails
  // in a run, and whatever the code does to clear up or try again afterwards works for real.
  bool next(std::string_view what) {
    seen.emplace_back(what);
    if (step++ != failAt) return false;
    hit = true;
    return true;
  }
};

// The records, with each write able to fail as a full disk would.
class FailingStore final : public store::Store {
 public:
  // Both are kept as references, so the inner store and the counter must outlive this object.
  // Tests reset the counter by assigning to it, which these references see.
  FailingStore(store::Store& inner, Faults& f) : s_(inner), f_(f) {}

  // A method that forwards without calling fail() takes no step number. Besides the reads, that
  // holds for this one, putValue, forgetUploadDays and endQuarantines.
  Result<void> migrate() override { return s_.migrate(); }
  Result<void> insertShare(models::FileCodes& rec, const Clock& clock) override {
    // The fault comes before the inner call, so a failed write has changed nothing in the real
    // store. The other failing methods keep the same order.
    if (fail("db:insertShare")) return full();
    return s_.insertShare(rec, clock);
  }
  Result<std::optional<models::FileCodes>> shareByCode(std::string_view code) override { return s_.shareByCode(code); }
  Result<std::optional<models::FileCodes>> shareById(std::uint64_t id) override { return s_.shareById(id); }
  Result<bool> codeTaken(std::string_view code) override { return s_.codeTaken(code); }
  Result<bool> codeFree(std::string_view code, SysTime now) override { return s_.codeFree(code, now); }
  Result<bool> countPickup(const models::FileCodes& asRead) override {
    if (fail("db:countPickup")) return full();
    return s_.countPickup(asRead);
  }
  Result<void> saveShare(const models::FileCodes& rec) override {
    if (fail("db:saveShare")) return full();
    return s_.saveShare(rec);
  }
  Result<void> deleteShare(std::uint64_t id) override {
    if (fail("db:deleteShare")) return full();
    return s_.deleteShare(id);
  }
  Result<store::SharePage> listShares(std::int64_t offset, std::int64_t limit, std::string_view keyword) override {
    return s_.listShares(offset, limit, keyword);
  }
  Result<store::Tally> tallyShares(std::optional<SysTime> from, std::optional<SysTime> to) override {
    return s_.tallyShares(from, to);
  }
  Result<std::vector<store::DayTally>> dailyShares(SysTime since) override { return s_.dailyShares(since); }
  Result<std::vector<store::StoredFileRef>> expiredShares(SysTime now, std::int64_t afterId,
                                                          std::int64_t limit) override {
    return s_.expiredShares(now, afterId, limit);
  }
  Result<void> deleteShares(const std::vector<std::int64_t>& ids) override {
    // The whole batch is one step: either all the ids reach the inner store or none do.
    if (fail("db:deleteShares")) return full();
    return s_.deleteShares(ids);
  }
  Result<bool> fileReferenced(std::string_view path, std::string_view name) override {
    return s_.fileReferenced(path, name);
  }
  Result<void> quarantineCodes(const std::vector<std::string>& codes, SysTime until) override {
    if (fail("db:quarantineCodes")) return full();
    return s_.quarantineCodes(codes, until);
  }
  Result<bool> codeQuarantined(std::string_view code, SysTime now) override { return s_.codeQuarantined(code, now); }
  Result<void> endQuarantines(SysTime now) override { return s_.endQuarantines(now); }
  Result<std::optional<models::UploadChunk>> session(std::string_view id) override { return s_.session(id); }
  Result<std::optional<models::UploadChunk>> sessionFor(std::string_view hash, std::int64_t size,
                                                        std::string_view name) override {
    return s_.sessionFor(hash, size, name);
  }
  Result<void> insertSession(models::UploadChunk& session, const Clock& clock) override {
    if (fail("db:insertSession")) return full();
    return s_.insertSession(session, clock);
  }
  Result<std::optional<models::UploadChunk>> chunkRow(std::string_view id, std::int64_t index) override {
    return s_.chunkRow(id, index);
  }
  Result<void> recordChunk(const models::UploadChunk& session, std::int64_t index, std::string_view digest,
                           std::string_view tag, const Clock& clock) override {
    if (fail("db:recordChunk")) return full();
    return s_.recordChunk(session, index, digest, tag, clock);
  }
  Result<std::vector<std::int64_t>> receivedChunks(std::string_view id) override { return s_.receivedChunks(id); }
  Result<std::vector<models::UploadChunk>> chunkRows(std::string_view id) override { return s_.chunkRows(id); }
  Result<void> forgetChunk(std::string_view id, std::int64_t index) override {
    if (fail("db:forgetChunk")) return full();
    return s_.forgetChunk(id, index);
  }
  Result<void> deleteUpload(std::string_view id) override {
    if (fail("db:deleteUpload")) return full();
    return s_.deleteUpload(id);
  }
  Result<std::vector<models::UploadChunk>> sessionsBefore(SysTime cutoff) override { return s_.sessionsBefore(cutoff); }
  Result<std::vector<models::UploadChunk>> allSessions() override { return s_.allSessions(); }
  Result<std::int64_t> countSessions(std::optional<std::string_view> client) override {
    return s_.countSessions(client);
  }
  Result<std::int64_t> uploadedBytes(std::string_view address, std::string_view day) override {
    return s_.uploadedBytes(address, day);
  }
  Result<bool> chargeUpload(std::string_view address, std::string_view day, std::int64_t bytes,
                            std::int64_t limit) override {
    // A full disk comes back as an error, which the caller must tell apart from a successful
    // answer of false.
    if (fail("db:chargeUpload")) return full();
    return s_.chargeUpload(address, day, bytes, limit);
  }
  Result<void> refundUpload(std::string_view address, std::string_view day, std::int64_t bytes) override {
    if (fail("db:refundUpload")) return full();
    return s_.refundUpload(address, day, bytes);
  }
  Result<void> forgetUploadDays(std::string_view before) override { return s_.forgetUploadDays(before); }
  Result<std::optional<std::string>> value(std::string_view key) override { return s_.value(key); }
  Result<void> putValue(std::string_view key, std::string_view value, const Clock& clock) override {
    return s_.putValue(key, value, clock);
  }
  Result<std::unique_ptr<store::Lock>> tryLock(std::string_view name) override { return s_.tryLock(name); }
  Result<std::unique_ptr<store::Lock>> lock(std::string_view name) override { return s_.lock(name); }

 private:
  bool fail(std::string_view what) { return f_.next(what); }
  // The pickup test compares this error kind, so the services have to pass it on unchanged.
  static Error full() { return makeError(ErrorKind::StorageFull, "database or disk is full"); }
  store::Store& s_;
  Faults& f_;
};

class FaultInjectionTest : public testing::ServiceTest {
 protected:
  // The base set-up must come first, since it provides the store, storage, settings and backends
  // used here. The services are then replaced by ones that write through the failing store, while
  // the store member stays the real one for the checks.
  void SetUp() override {
    ServiceTest::SetUp();
    failing = std::make_unique<FailingStore>(*store, faults);
    // Disk steps draw their numbers from the same counter as database writes, so one value of n
    // walks through both kinds in the order they really happen. Zero lets the step go ahead;
    // ENOSPC makes it fail as a full disk.
    storage->setFaults([this](std::string_view step) { return faults.next(step) ? ENOSPC : 0; });
    files = std::make_unique<FileService>(*failing, *settings, *storage, *backends, clock);
    // The chunk service is handed the file service, so the one over the failing store has to be
    // built first.
    chunks = std::make_unique<ChunkService>(*failing, *settings, *storage, *files, *backends, clock);
  }

  // No row points at a file that is not there.
  void expectRowsPointAtFiles() {
    for (const auto& r : allShares()) {
      // A share without a stored file name has no file to look for.
      if (r.UUIDFileName.empty()) continue;
      EXPECT_TRUE(fs::is_regular_file(storage->resolve(r.FullFilePath()))) << r.FullFilePath();
    }
  }

  // After the sweep every file is a share's, or holds chunks of a live
  // session.
  void expectNoOrphansAfterTheSweep() {
    // The sweep runs over the real store, so it uses up no steps. Both limits are zero seconds, so
    // leftovers of the run that has just ended need not grow old first.
    tasks::cleanLeftovers(*store, dataRoot(), tasks::LeftoverLimits{std::chrono::seconds(0), std::chrono::seconds(0)});
    std::set<std::string> owned;
    for (const auto& r : allShares())
      if (!r.UUIDFileName.empty()) owned.insert(r.FullFilePath());
    for (const auto& f : regularFiles(dataRoot())) {
      if (owned.count(f)) continue;
      ASSERT_TRUE(f.ends_with(".session") || f.find("/chunks/") != std::string::npos) << "left behind: " << f;
      // The folder that holds the file is named after the upload session: for a path ending in
      // chunks/abc/0 this gives abc, which is then looked up.
      const std::string id = fs::path(f).parent_path().filename().string();
      auto s = store->session(id);
      EXPECT_TRUE(s.ok() && *s) << "chunk of no session: " << f;
    }
  }

  // Runs the operation failing step 0, 1, 2, … until it runs through.
  void everyStepFails(const std::string& name, const std::function<bool()>& operation,
                      const std::function<void()>& prepare = {}) {
    // There is no upper bound, because the number of steps is not known beforehand. An operation
    // of five steps fails with n from 0 to 4; with n = 5 nothing is hit, it must succeed, and the
    // loop returns.
    for (int n = 0;; ++n) {
      SCOPED_TRACE(name + ", failing step " + std::to_string(n));
      // Preparation comes before the fault is armed. The default failAt, or the reset after the
      // previous run, keeps its own writes from failing, and its steps are not counted.
      if (prepare) prepare();
      faults = Faults{0, n, {}, false};
      const bool ok = operation();
      const bool hit = faults.hit;

      // Disarmed before the checks and the next preparation, while the list of steps is kept for
      // the conditions below.
      faults.failAt = -1;
      // Clearing up after the outcome is the one kind of step a service may
      // absorb: a deleted share's file becomes an orphan for the sweep, a
      // completed upload's session goes with the abandoned-upload sweep. And
      // a removal that found the disk full makes room and tries again.
      const bool cleanup = faults.seen.back() == "unlink" || faults.seen.back() == "db:deleteUpload";
      // A retry shows as the same step name again after position n. With n = 2 and the steps
      // create, write, unlink, unlink, the search starts at index 3 and finds the second unlink.
      // Testing hit first matters: without a hit the list may hold no entry n.
      const bool retried =
          hit && std::find(faults.seen.begin() + n + 1, faults.seen.end(), faults.seen[n]) != faults.seen.end();
      if (hit && !cleanup && !retried) {
        EXPECT_FALSE(ok) << "a failed step (" << faults.seen.back() << ") was reported as done";
      }
      // Both checks run after every outcome, failed or not. The rows are looked at before the
      // sweep, so a file it removes cannot be blamed for a dangling row.
      expectRowsPointAtFiles();
      expectNoOrphansAfterTheSweep();
      if (!hit) {
        EXPECT_TRUE(ok);
        // At least one step must have failed before the clean run. Otherwise an operation whose
        // steps are never counted would pass without testing anything.
        EXPECT_GT(n, 0);
        return;
      }
    }
  }

  // Shared by the failing store and the storage hook. Declared before the failing store, it is
  // destroyed after it.
  Faults faults;
  std::unique_ptr<FailingStore> failing;
};

TEST_F(FaultInjectionTest, SingleUpload) {
  // The upload is 3 MiB, below the default limit of 10 MiB, so only the injected fault can make it
  // fail.
  everyStepFails("single upload", [&] { return files->ShareFile(std::string(3 << 20, 'u'), "a.bin", 1, "day").ok(); });
}

TEST_F(FaultInjectionTest, TextShare) {
  everyStepFails("text", [&] { return files->ShareText("hello", 1, "day").ok(); });
}

TEST_F(FaultInjectionTest, ChunkedUploadFromAnnouncementToCompletion) {
  // Each run announces a file of its own, so every run goes through every step.
  int run = 0;
  everyStepFails("chunked", [&] {
    // A new digest for each run keeps the announcement from matching the session that an earlier,
    // failed run left behind. The sizes fit the loop below: two chunks of 4 bytes make the
    // announced 8.
    auto s = chunks->InitChunkUpload("movie.mp4", 4, 8, utils::SHA256("digest" + std::to_string(run++)));
    if (!s) return false;
    for (int i = 0; i < 2; ++i)
      if (!chunks->UploadChunk(s->uploadId, i, "abcd")) return false;
    return chunks->CompleteUpload(s->uploadId, 1, "day").ok();
  });
}

TEST_F(FaultInjectionTest, PickupCountsOnlyWhatWasStored) {
  auto code = files->ShareText("twice", 2, "count");
  ASSERT_TRUE(code.ok());
  // Armed only after the share exists, so step 0 is the first one the pickup itself takes.
  faults = Faults{0, 0, {}, false};
  auto failed = files->Pickup(code->code);
  ASSERT_FALSE(failed.ok()) << "a pickup whose count was not stored is neither a pickup nor \"not found\"";
  EXPECT_EQ(failed.kind(), ErrorKind::StorageFull);
  // Read back from the real store: the failed pickup must not have used up one of the two.
  EXPECT_EQ(byCode(code->code).UsedCount, 0);
  faults.failAt = -1;
  auto picked = files->Pickup(code->code);
  ASSERT_TRUE(picked.ok() && picked->share) << "the share is intact once there is room again";
  EXPECT_EQ(byCode(code->code).UsedCount, 1);
}

TEST_F(FaultInjectionTest, DeletionAndTheExpirySweep) {
  // Set anew by each preparation, as an earlier run may already have deleted its share.
  std::uint64_t id = 0;
  everyStepFails(
      "admin delete", [&] { return files->DeleteFile(id).ok() && !files->GetById(id).value(); },
      [&] {
        auto r = files->ShareFile("bytes", "d.bin", 1, "day");
        ASSERT_TRUE(r.ok());
        id = byCode(r->code).ID;
      });
  everyStepFails(
      "expiry sweep",
      [&] {
        // The result of the sweep is not looked at. Success is judged below by whether the real
        // store still lists an expired share, so a sweep that stopped early counts as failed.
        tasks::cleanExpiredFiles(*failing, *settings, tasks::CleanupEnv{clock, dataRoot(), {}});
        auto left = store->expiredShares(clock.now(), 0, 10);
        return left.ok() && left->empty();
      },
      [&] {
        ASSERT_TRUE(files->ShareFile("bytes", "e.bin", 1, "minute").ok());
        // The share lasts one minute, so two minutes later it is due for the sweep. A share that a
        // failed run left behind is still due in the next one.
        clock.advance(std::chrono::minutes(2));
      });
}

}  // namespace
}  // namespace stowly::services
