/*
 * Tests the limits on uploads: a floor of free disk space, bytes per address and day, and the
 * number of unfinished chunk sessions. The fixture replaces the disk reading with a variable, so a
 * test can fill the disk in the middle of an upload. Streamed uploads take a meter from the budget
 * and carry it through their writes; chunk sessions count their announced size when they open.
 * Refusals are checked by kind and message, by the counts given to the callback, and by what is
 * left in the records and on disk.
 */
#include "services/upload_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tasks/scheduler.hpp"
#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::kMorning;

// Signed 64 bits, like the sizes it is used with: std::min(kMiB, bytes - sent) needs both
// arguments of one type.
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The services over a file system whose free space the test sets, with a
// floor of 16 MiB, uploads of 10 MiB at most and 20 MiB a day per address.
class UploadBudgetTest : public testing::ServiceTest {
 protected:
  // The base SetUp() must run first, since the budget is built on its store and settings.
  void SetUp() override {
    ServiceTest::SetUp();
    budget = std::make_unique<UploadBudget>(*store, *settings, dataRoot(), SpaceFloor::bytes(16 * kMiB), clock,
                                            [this](const std::string&) -> std::optional<DiskSpace> {
                                              // Read again at each call, so a new value of free
                                              // takes effect during an upload. The disk as a whole
                                              // stays at 1 GiB, which the percentage floors are
                                              // measured against.
                                              return DiskSpace{free.load(), 1024 * kMiB};
                                            });
    budget->onRefusal([this](std::string_view kind) {
      std::lock_guard lock(mu);
      ++refusals[std::string(kind)];
    });
    // Takes the place of the fixture's ChunkService, which was built without a budget. The file
    // service can stay: its uploads are handed their meter in BeginUpload.
    chunks = std::make_unique<ChunkService>(*store, *settings, *storage, *files, *backends, clock, budget.get());
    set("uploadDailyBytes", 20 * kMiB);
  }

  // A file share of `bytes` streamed in pieces of 1 MiB, the meter admitted
  // for `who` with the length announced or not.
  Result<ShareCreated> upload(const Uploader& who, std::int64_t bytes, bool announced = true,
                              const std::function<void(std::int64_t written)>& between = {}) {
    auto meter = budget->admit(who, announced ? std::optional<std::int64_t>(bytes) : std::nullopt);
    // Refused here, the upload has not begun and no temporary file exists.
    if (!meter) return meter.error();
    auto up = files->BeginUpload("f.bin", std::move(*meter));
    const std::string piece(kMiB, 'x');
    for (std::int64_t sent = 0; sent < bytes;) {
      const std::int64_t n = std::min(kMiB, bytes - sent);
      // A failed write only ends the loop; the reason comes out of FinishUpload below.
      if (!up->write(std::string_view(piece).substr(0, static_cast<size_t>(n)))) break;
      sent += n;
      // Runs after the write, so whatever it changes is met by the next one.
      if (between) between(sent);
    }
    up->finish();
    return files->FinishUpload(*up, 1, "day");
  }

  // Answers -1 on an error, which no expected count can match.
  std::int64_t usedToday(const std::string& address) {
    auto n = store->uploadedBytes(address, UploadBudget::dayOf(clock.now()));
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // The hash is made from the name, not from contents, so announcing the same name and size again
  // resumes the session, and another name opens a new one.
  Result<UploadSession> announce(const Uploader& who, const std::string& name, std::int64_t size) {
    return chunks->InitChunkUpload(name, kMiB, size, utils::SHA256(name), who);
  }

  // Nothing stored: no file (temporary ones included) and no share.
  void expectNothingStored() {
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(storedFiles().empty()) << storedFiles().front();
    EXPECT_EQ(rowCount("filecodes"), 0);
  }

  // A kind that was never refused is added with a count of 0.
  int refused(const std::string& kind) {
    std::lock_guard lock(mu);
    return refusals[kind];
  }

  std::atomic<std::int64_t> free{512 * kMiB};
  std::unique_ptr<UploadBudget> budget;
  std::mutex mu;
  std::map<std::string, int> refusals;
  const Uploader guest{"10.0.0.1", false};
};

TEST_F(UploadBudgetTest, BelowTheFloorNothingIsAdmittedAndAStreamingUploadIsCut) {
  const Uploader admin{"10.0.0.9", true};
  // One byte under the floor. The administrator is refused too: the day's bytes do not apply to
  // one, but the floor does.
  free = 16 * kMiB - 1;
  for (const Uploader& who : {guest, admin}) {
    auto r = budget->admit(who, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::OverBudget);
    EXPECT_EQ(r.message(), "服务器存储空间不足");
  }
  EXPECT_FALSE(budget->checkSpace().ok());
  EXPECT_FALSE(announce(guest, "a.bin", 10).ok());

  // An upload that starts above the floor and goes below it as it writes:
  // stopped, and what it wrote is gone.
  free = 20 * kMiB;
  // Free space is 16 MiB after four pieces, still at the floor, and 15 MiB after the fifth. Four
  // more writes follow in which the meter can stop the upload.
  auto cut = upload(admin, 9 * kMiB, true, [&](std::int64_t written) { free = 20 * kMiB - written; });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.message(), "服务器存储空间不足");
  expectNothingStored();
  // Two refused admissions, checkSpace(), the announcement and the upload that was cut.
  EXPECT_EQ(refused("free_space"), 5);
  EXPECT_EQ(usedToday(admin.address), 0);

  // A chunk too.
  free = 512 * kMiB;
  // The chunk size equals the file size, so the session has the single chunk 0.
  auto session = chunks->InitChunkUpload("b.bin", 8 * kMiB, 8 * kMiB, utils::SHA256("b"), guest);
  ASSERT_TRUE(session.ok()) << session.message();
  // An uploader whose bytes are not counted, as the session took them from the guest's day when it
  // opened. This meter is left with the free space to watch.
  auto meter = budget->admit(Uploader{{}, true}, std::nullopt);
  ASSERT_TRUE(meter.ok());
  auto start = chunks->BeginChunk(session->uploadId, 0, std::move(*meter));
  ASSERT_TRUE(start.ok() && start->upload);
  // Lowered after admission, so it is the write that fails, and FinishChunk passes the reason on.
  free = 15 * kMiB;
  EXPECT_FALSE(start->upload->write(std::string(5 * kMiB, 'c')));
  auto chunk = chunks->FinishChunk(*start->upload);
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.message(), "服务器存储空间不足");
  // The cut chunk is not listed as uploaded, so it can be sent again, as happens below once there
  // is space.
  EXPECT_TRUE(chunks->GetUploadStatus(session->uploadId)->uploadedChunks.empty());

  // Space back: everything goes through again.
  free = 512 * kMiB;
  EXPECT_TRUE(upload(guest, 3 * kMiB).ok());
  EXPECT_TRUE(chunks->UploadChunk(session->uploadId, 0, std::string(8 * kMiB, 'c')).ok());
}

TEST_F(UploadBudgetTest, TheFloorIsBytesAShareOfTheDiskOrTheDefault) {
  struct Case {
    const char* name;
    SpaceFloor floor;
    std::int64_t free;
    bool admitted;
  };
  // Free space equal to the floor is enough. A tenth of 1024 MiB is 102.4 MiB, so 103 MiB passes
  // and 102 MiB does not; the default asks for 1024 MiB here, and 1000 MiB falls short.
  const Case cases[] = {
      {"bytes, above", SpaceFloor::bytes(100 * kMiB), 100 * kMiB, true},
      {"bytes, below", SpaceFloor::bytes(100 * kMiB), 100 * kMiB - 1, false},
      {"a tenth of 1 GiB", SpaceFloor::percent(10), 103 * kMiB, true},
      {"below a tenth", SpaceFloor::percent(10), 102 * kMiB, false},
      {"the default on a small disk is 1 GiB", SpaceFloor(), 1000 * kMiB, false},
      {"none", SpaceFloor::bytes(0), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    budget->setFloor(c.floor);
    free = c.free;
    EXPECT_EQ(budget->admit(guest, 1).ok(), c.admitted);
    // room() has to agree with what admit() decides.
    EXPECT_EQ(budget->room()->below(), !c.admitted);
  }
}

TEST_F(UploadBudgetTest, AnAddressHasItsBytesPerDay) {
  const Uploader other{"10.0.0.2", false};
  const Uploader admin{"10.0.0.1", true};
  ASSERT_TRUE(upload(guest, 8 * kMiB).ok());
  ASSERT_TRUE(upload(guest, 8 * kMiB, false).ok());
  EXPECT_EQ(usedToday(guest.address), 16 * kMiB) << "the bytes stored, whatever was held ahead";

  struct Case {
    const char* name;
    Uploader who;
    std::int64_t bytes;
    bool announced;
    bool ok;
  };
  // The order matters: 16 of 20 MiB are used at the start. The two refused uploads of 5 MiB must
  // give back what they held, or the 4 MiB after them would not fit. That one fills the day, so a
  // single byte is then too much. The administrator has the guest's address, which shows that its
  // 9 MiB are not booked there.
  const Case cases[] = {
      {"announced past the day: refused before a byte", guest, 5 * kMiB, true, false},
      {"streamed past the day: cut", guest, 5 * kMiB, false, false},
      {"what is left fits", guest, 4 * kMiB, true, true},
      {"the day is used up", guest, 1, false, false},
      {"another address has its own day", other, 9 * kMiB, true, true},
      {"an administrator is not counted", admin, 9 * kMiB, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t shares = rowCount("filecodes");
    const auto files = storedFiles().size();
    auto r = upload(c.who, c.bytes, c.announced);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
    if (c.ok) continue;
    EXPECT_EQ(r.kind(), ErrorKind::OverBudget);
    EXPECT_EQ(r.message(), "今日上传额度已用完，请明天再试");
    EXPECT_EQ(rowCount("filecodes"), shares);
    EXPECT_EQ(storedFiles().size(), files) << "nothing of a refused upload stays";
  }
  EXPECT_EQ(usedToday(guest.address), 20 * kMiB);
  EXPECT_EQ(usedToday(other.address), 9 * kMiB);
  // One for each of the three refused cases above, whether the upload was stopped at admission or
  // while streaming.
  EXPECT_EQ(refused("daily_bytes"), 3);

  // The limit is read at every request.
  set("uploadDailyBytes", 21 * kMiB);
  EXPECT_TRUE(upload(guest, kMiB).ok());
  // 0: twenty times the largest upload.
  set("uploadDailyBytes", 0);
  EXPECT_EQ(budget->dailyLimit(), 200 * kMiB);

  // A new local day starts afresh; the sweep forgets the old ones.
  set("uploadDailyBytes", 20 * kMiB);
  clock.set(kMorning + hours(13) + minutes(59));  // 23:59 in Shanghai
  // The day stands at 21 MiB from the raised limit, so with 20 MiB set again there is no room
  // left.
  EXPECT_FALSE(upload(guest, kMiB).ok());
  clock.advance(minutes(1));
  EXPECT_EQ(usedToday(guest.address), 0);
  EXPECT_TRUE(upload(guest, 10 * kMiB).ok());
  // The guest's and the other address's rows of the first day, and the guest's row of the new one.
  // The administrator has none. The sweep removes the first two.
  EXPECT_EQ(rowCount("uploadbytes"), 3);
  tasks::cleanIncompleteUploads(*store, *settings, tasks::CleanupEnv{clock, dataRoot()});
  EXPECT_EQ(rowCount("uploadbytes"), 1);
  EXPECT_EQ(usedToday(guest.address), 10 * kMiB);
}

TEST_F(UploadBudgetTest, UnfinishedSessionsPerAddressAndInAll) {
  set("chunkSessionsPerClient", 2);
  set("chunkSessionsTotal", 3);
  const Uploader other{"10.0.0.2", false};
  const Uploader admin{"10.0.0.3", true};
  auto first = announce(guest, "a.bin", 4);
  ASSERT_TRUE(first.ok()) << first.message();
  struct Case {
    const char* name;
    Uploader who;
    std::string file;
    ErrorKind refusal;  // Refused: accepted
    const char* message;
  };
  // With a.bin open, b.bin brings the guest to its two sessions and c.bin is refused. Announcing
  // a.bin again passes although the address is full. d.bin makes three in all, which stops e.bin
  // but not the administrator's f.bin.
  const Case cases[] = {
      {"a second of the address", guest, "b.bin", ErrorKind::Refused, ""},
      {"a third of the address", guest, "c.bin", ErrorKind::TooMany, "未完成的分片上传过多，请先完成或取消"},
      {"resuming is not a new session", guest, "a.bin", ErrorKind::Refused, ""},
      {"another address fills the total", other, "d.bin", ErrorKind::Refused, ""},
      {"beyond the total", other, "e.bin", ErrorKind::TooMany, "服务器未完成的分片上传过多，请稍后再试"},
      {"an administrator is not counted", admin, "f.bin", ErrorKind::Refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = announce(c.who, c.file, 4);
    if (c.refusal == ErrorKind::Refused) {
      EXPECT_TRUE(r.ok()) << r.message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), c.refusal);
    EXPECT_EQ(r.message(), c.message);
  }
  // a.bin, b.bin, d.bin and f.bin; neither the resumed session nor the refused ones added a row.
  EXPECT_EQ(rowCount("uploadchunk"), 4);
  EXPECT_EQ(refused("sessions_client"), 1);
  EXPECT_EQ(refused("sessions_total"), 1);
  EXPECT_EQ(*store->countSessions(std::string_view("10.0.0.1")), 2);
  EXPECT_EQ(*store->countSessions(std::nullopt), 4);

  // A session completed makes room for its address; the total is a
  // setting read at every announcement.
  ASSERT_TRUE(chunks->UploadChunk(first->uploadId, 0, "abcd").ok());
  ASSERT_TRUE(chunks->CompleteUpload(first->uploadId, 1, "day").ok());
  // The guest is down to one session, but b.bin, d.bin and f.bin still fill the total of three. So
  // an administrator's session takes up a place, even though the limits do not stop it.
  EXPECT_EQ(announce(guest, "c.bin", 4).message(), "服务器未完成的分片上传过多，请稍后再试");
  set("chunkSessionsTotal", 10);
  EXPECT_TRUE(announce(guest, "c.bin", 4).ok());
  // With b.bin and c.bin open the guest is at its own limit again, whatever the total allows.
  EXPECT_EQ(announce(guest, "g.bin", 4).kind(), ErrorKind::TooMany);
  EXPECT_TRUE(announce(other, "e.bin", 4).ok());
}

TEST_F(UploadBudgetTest, ASessionCountsItsBytesWhenItOpensAndGivesThemBackIfCancelledTheSameDay) {
  set("uploadDailyBytes", 12 * kMiB);
  auto big = announce(guest, "big.bin", 8 * kMiB);
  ASSERT_TRUE(big.ok()) << big.message();
  EXPECT_EQ(usedToday(guest.address), 8 * kMiB);
  // 8 MiB are booked and 5 more would make 13, past the limit of 12.
  auto over = announce(guest, "more.bin", 5 * kMiB);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.kind(), ErrorKind::OverBudget);
  EXPECT_EQ(over.message(), "今日上传额度已用完，请明天再试");
  EXPECT_EQ(rowCount("uploadchunk"), 1) << "no session stored for a refusal";
  // Its chunks are not counted again, nor is resuming it.
  ASSERT_TRUE(chunks->UploadChunk(big->uploadId, 0, std::string(kMiB, 'b')).ok());
  ASSERT_TRUE(announce(guest, "big.bin", 8 * kMiB).ok());
  EXPECT_EQ(usedToday(guest.address), 8 * kMiB);

  // Gives back the whole 8 MiB, including the chunk already sent, which is why the next 5 MiB fit.
  ASSERT_TRUE(chunks->CancelUpload(big->uploadId).ok());
  EXPECT_EQ(usedToday(guest.address), 0);
  auto next = announce(guest, "next.bin", 5 * kMiB);
  ASSERT_TRUE(next.ok()) << next.message();
  // Cancelled on a later day: the bytes stay with the day they were stored on.
  clock.advance(hours(24));
  ASSERT_TRUE(chunks->CancelUpload(next->uploadId).ok());
  auto yesterday = store->uploadedBytes(guest.address, UploadBudget::dayOf(kMorning));
  ASSERT_TRUE(yesterday.ok());
  EXPECT_EQ(*yesterday, 5 * kMiB);
}

TEST_F(UploadBudgetTest, ChargesFromManyWritersNeverPassTheLimit) {
  const std::string day = UploadBudget::dayOf(clock.now());
  std::atomic<int> charged{0};
  std::vector<std::thread> writers;
  // 160 charges of one byte compete for a limit of 50, so exactly 50 may succeed. Checking the sum
  // and adding to it must be one step in the store; done separately, two writers could both see 49
  // and both add.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = store->chargeUpload("10.9.9.9", day, 1, 50);
        EXPECT_TRUE(r.ok()) << r.message();
        // A charge past the limit is an ok result holding false, not an error.
        if (r.ok() && *r) ++charged;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(charged.load(), 50);
  EXPECT_EQ(*store->uploadedBytes("10.9.9.9", day), 50);
  // Refunds more than the 50 bytes booked, to show that the count stops at zero.
  ASSERT_TRUE(store->refundUpload("10.9.9.9", day, 80).ok());
  EXPECT_EQ(*store->uploadedBytes("10.9.9.9", day), 0) << "never below zero";
}

}  // namespace
}  // namespace stowly::services
