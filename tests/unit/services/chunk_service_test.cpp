#include "services/chunk_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "tasks/leftovers.hpp"
#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::readFile;

namespace fs = std::filesystem;

constexpr std::int64_t kMiB5 = 5 * 1024 * 1024;

std::vector<std::int64_t> sortedIndexes(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ChunkServiceTest : public testing::ServiceTest {
 protected:
  // A session of `parts` chunks of 4 bytes each ("p0__", "p1__", ...).
  std::string open(int parts, const std::string& name = "movie.mp4") {
    auto r = chunks->InitChunkUpload(name, 4, parts * 4, utils::SHA256("hash-" + name + std::to_string(parts)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? r->uploadId : "";
  }
  static std::string part(int i) { return ("p" + std::to_string(i) + "____").substr(0, 4); }
  void send(const std::string& id, int i) {
    auto r = chunks->UploadChunk(id, i, part(i));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->chunkHash, utils::SHA256(part(i)));
  }
  UploadStatus status(const std::string& id) {
    auto r = chunks->GetUploadStatus(id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? r.value() : UploadStatus{};
  }
  std::string savePath(const std::string& id) {
    auto s = store->session(id);
    EXPECT_TRUE(s.ok() && *s);
    return chunks->sessionPaths(**s).SavePath;
  }
  std::string sessionFile(const std::string& id) { return storage->resolve(savePath(id)) + ".session"; }
  // Only session files, where a chunk sent again is written over.
  void expectOnlySessionFiles() {
    for (auto& f : storedFiles()) EXPECT_TRUE(f.ends_with(".session")) << f;
  }
  std::int64_t rows(const std::string& id) { return rowCount("uploadchunk", "upload_id = ?", {id}); }
};

TEST_F(ChunkServiceTest, AnnouncementSizeLimitCountsWholeChunks) {
  auto fits = chunks->InitChunkUpload("a.bin", kMiB5, 10485760, utils::SHA256("h1"));
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(fits->totalChunks, 2);
  EXPECT_EQ(fits->chunkSize, kMiB5);
  EXPECT_FALSE(fits->existed);
  EXPECT_FALSE(fits->resumed);
  EXPECT_TRUE(fits->uploadedChunks.empty());
  EXPECT_EQ(fits->uploadId.size(), 32u);

  auto over = chunks->InitChunkUpload("b.bin", kMiB5, 10485761, utils::SHA256("h2"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "文件大小超过限制，最大为 10.00 MB");

  for (auto [chunk, size] : {std::pair<std::int64_t, std::int64_t>{0, 10}, {-1, 10}, {4, -1}}) {
    auto bad = chunks->InitChunkUpload("c.bin", chunk, size, utils::SHA256("h3"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.kind(), ErrorKind::Invalid) << chunk << " " << size;
  }
  EXPECT_EQ(over.kind(), ErrorKind::Refused);
  EXPECT_EQ(rowCount("uploadchunk"), 1);
}

TEST_F(ChunkServiceTest, AnnouncingAgainResumesTheSameFile) {
  auto first = chunks->InitChunkUpload("f.bin", 4, 16, utils::SHA256("digest"));
  ASSERT_TRUE(first.ok());
  const std::string id = first->uploadId;

  auto again = chunks->InitChunkUpload("f.bin", 8, 16, utils::SHA256("digest"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->uploadId, id);
  EXPECT_EQ(again->chunkSize, 4) << "the session's own chunk size";
  EXPECT_EQ(again->totalChunks, 4);
  EXPECT_TRUE(again->resumed);
  EXPECT_TRUE(again->uploadedChunks.empty());

  send(id, 2);
  send(id, 0);
  auto resumed = chunks->InitChunkUpload("f.bin", 4, 16, utils::SHA256("digest"));
  EXPECT_EQ(sortedIndexes(resumed->uploadedChunks), (std::vector<std::int64_t>{0, 2}));
  EXPECT_FALSE(resumed->existed);

  const std::tuple<const char*, std::int64_t, const char*> others[] = {
      {"g.bin", 16, "digest"}, {"f.bin", 15, "digest"}, {"f.bin", 16, "other"}};
  for (const auto& [name, size, hash] : others) {
    auto r = chunks->InitChunkUpload(name, 4, size, utils::SHA256(hash));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->uploadId, id) << name << " " << size << " " << hash;
  }
}

TEST_F(ChunkServiceTest, AnAnnouncedDigestIsSixtyFourHexDigits) {
  const std::string hex = utils::SHA256("file");
  struct Case {
    const char* name;
    std::string hash;
    bool ok;
  };
  const Case cases[] = {
      {"lower case", hex, true},
      {"upper case", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", true},
      // The web client's digest where it cannot compute one: a number in hex.
      {"zero padded", std::string(57, '0') + "1a2b3c4", true},
      {"63 digits", hex.substr(1), false},
      {"65 digits", hex + "0", false},
      {"not hex", hex.substr(1) + "g", false},
      {"empty", "", false},
      {"50 KiB", std::string(50 << 10, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chunks->InitChunkUpload(std::string(c.name) + ".bin", 4, 8, c.hash);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
    if (c.ok) continue;
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.message(), "文件摘要格式错误");
  }
  EXPECT_EQ(rowCount("uploadchunk"), 3);
}

TEST_F(ChunkServiceTest, AnUploadIdNotOfOurFormIsNoSessionAndNeverLookedUp) {
  const std::string id = open(1);
  // Without the table, a look-up would fail otherwise than "no session".
  ASSERT_TRUE(records->exec("DROP TABLE uploadchunk").ok());
  const std::string forms[] = {"nope",
                               id + "0",
                               id.substr(1),
                               std::string(32, 'G'),
                               std::string(1 << 20, 'a'),
                               "0123456789ABCDEF0123456789ABCDEF"};
  for (const auto& bad : forms) {
    SCOPED_TRACE(bad.substr(0, 40));
    auto chunk = chunks->UploadChunk(bad, 0, "p0__");
    auto status = chunks->GetUploadStatus(bad);
    auto cancel = chunks->CancelUpload(bad);
    auto complete = chunks->CompleteUpload(bad, 1, "day");
    ASSERT_FALSE(chunk.ok() || status.ok() || cancel.ok() || complete.ok());
    EXPECT_EQ(chunk.kind(), ErrorKind::NotFound);
    for (const Error* e : {&status.error(), &cancel.error(), &complete.error()}) {
      EXPECT_EQ(e->kind, ErrorKind::NotFound);
      EXPECT_EQ(e->message, "上传会话不存在");
    }
  }
  // One of our form is looked up, and the missing table says so.
  auto looked = chunks->UploadChunk(std::string(32, 'a'), 0, "p0__");
  ASSERT_FALSE(looked.ok());
  EXPECT_EQ(looked.kind(), ErrorKind::Refused);
}

TEST_F(ChunkServiceTest, ChunkChecksComeInOrder) {
  const std::string id = open(3);
  struct Case {
    const char* name;
    std::string id;
    std::int64_t index;
    std::string data;
    const char* message;
  };
  const Case cases[] = {
      {"no session before a bad index", std::string(32, 'f'), -1, "x", "上传会话不存在: record not found"},
      {"index equal to the total", id, 3, "x", "无效的分片索引"},
      {"negative index", id, -1, "x", "无效的分片索引"},
      {"lowest index", id, INT64_MIN, "x", "无效的分片索引"},
      {"one byte too many", id, 2, "12345", "分片大小超过声明值: 最大 4, 实际 5"},
      {"short chunk", id, 1, "ab", "分片大小不符: 应为 4, 实际 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chunks->UploadChunk(c.id, c.index, c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(rows(id), 1);
  expectOnlySessionFiles();
  send(id, 2);  // the last index is fine
}

TEST_F(ChunkServiceTest, RecordedChunkIsSkippedWhateverArrives) {
  const std::string id = open(2);
  send(id, 0);
  for (const std::string data : {"zzzz", "far too long for the session"}) {
    auto r = chunks->UploadChunk(id, 0, data);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->chunkHash, utils::SHA256(part(0)));
    EXPECT_TRUE(r->skipped);
  }
  EXPECT_EQ(readFile(sessionFile(id)).substr(0, 4), part(0));
  EXPECT_EQ(rows(id), 2);
}

TEST_F(ChunkServiceTest, StreamedChunkTooLongNamesItsRealSize) {
  const std::string id = open(2);
  {
    auto start = chunks->BeginChunk(id, 1);
    ASSERT_TRUE(start.ok()) << start.message();
    ASSERT_TRUE(start->upload);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(start->upload->write("abc"));
    auto r = chunks->FinishChunk(*start->upload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "分片大小超过声明值: 最大 4, 实际 9");
  }
  {
    auto abandoned = chunks->BeginChunk(id, 1);
    ASSERT_TRUE(abandoned.ok());
    abandoned->upload->write("ab");
  }
  expectOnlySessionFiles();
  EXPECT_EQ(rows(id), 1);
  send(id, 1);
}

TEST_F(ChunkServiceTest, CumulativeAndCompletionLimits) {
  set("uploadSize", 12);
  // Eleven bytes: two chunks of four and a last one of three.
  auto init = chunks->InitChunkUpload("movie.mp4", 4, 11, utils::SHA256("eleven"));
  ASSERT_TRUE(init.ok()) << init.message();
  const std::string id = init->uploadId;
  send(id, 0);
  send(id, 1);
  set("uploadSize", 10);
  auto r = chunks->UploadChunk(id, 2, "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "累计上传大小超过限制，最大为 0.00 MB");
  EXPECT_EQ(rows(id), 3);
  set("uploadSize", 11);
  EXPECT_TRUE(chunks->UploadChunk(id, 2, "abc").ok()) << "8 + 3 bytes fit";

  // Completion counts whole chunks: 3 x 4 is over 11.

  set("uploadSize", 11);
  auto done = chunks->CompleteUpload(id, 1, "day");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.message(), "实际上传大小超过限制，最大为 0.00 MB");
  EXPECT_EQ(rows(id), 0);
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(ChunkServiceTest, ProgressCountsReceivedChunks) {
  const std::string four = open(4);
  EXPECT_EQ(status(four).progress, 0.0);
  EXPECT_TRUE(status(four).uploadedChunks.empty());
  send(four, 0);
  send(four, 3);
  auto half = status(four);
  EXPECT_EQ(half.progress, 50.0);
  EXPECT_EQ(half.uploadedChunks, (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(half.fileName, "movie.mp4");
  EXPECT_EQ(half.fileSize, 16);
  EXPECT_EQ(half.chunkSize, 4);
  EXPECT_EQ(half.totalChunks, 4);
  EXPECT_EQ(half.uploadId, four);
  send(four, 1);
  send(four, 2);
  EXPECT_EQ(status(four).progress, 100.0);

  const std::string three = open(3);
  send(three, 1);
  EXPECT_EQ(json::write(json::Value(status(three).progress)), "33.33333333333333");

  auto empty = chunks->InitChunkUpload("empty.txt", 4, 0, utils::SHA256("e"));
  EXPECT_EQ(status(empty->uploadId).progress, 0.0);
  EXPECT_FALSE(chunks->GetUploadStatus("nope").ok());
}

TEST_F(ChunkServiceTest, CompletesOnceEveryChunkIsThere) {
  const std::string id = open(4, "report final.pdf");
  for (int i : {3, 0, 2}) send(id, i);
  auto early = chunks->CompleteUpload(id, 1, "day");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.message(), "分片不完整");
  send(id, 1);

  const std::string path = savePath(id);
  auto done = chunks->CompleteUpload(id, 2, "count");
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->name, "report_final.pdf") << "names are cleaned where they enter";
  const auto rec = byCode(done->code);
  const std::string content = part(0) + part(1) + part(2) + part(3);
  EXPECT_EQ(readFile(storage->resolve(rec.FullFilePath())), content);
  EXPECT_EQ(rec.FullFilePath(), path);
  EXPECT_EQ(rec.FilePath, "share/data/2025/03/07/" + id);
  EXPECT_EQ(rec.Prefix, "report_final");
  EXPECT_EQ(rec.Suffix, ".pdf");
  EXPECT_EQ(rec.FileHash, utils::SHA256(content));
  EXPECT_EQ(rec.Size, 16);
  EXPECT_EQ(rec.ExpiredCount, 2);
  EXPECT_TRUE(rec.IsChunked);
  EXPECT_EQ(rec.UploadID, id);
  EXPECT_EQ(storedFiles(), std::vector<std::string>{path});

  EXPECT_EQ(chunks->GetUploadStatus(id).message(), "上传会话不存在");
  EXPECT_EQ(chunks->CompleteUpload(id, 1, "day").message(), "上传会话不存在");
  EXPECT_EQ(chunks->CancelUpload(id).message(), "上传会话不存在");
  EXPECT_EQ(chunks->UploadChunk(id, 0, "x").message(), "上传会话不存在: record not found");
}

TEST_F(ChunkServiceTest, EmptyFileCompletesWithoutChunks) {
  auto init = chunks->InitChunkUpload("empty.txt", 4, 0, utils::SHA256("e"));
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->totalChunks, 0);
  auto done = chunks->CompleteUpload(init->uploadId, 1, "");
  ASSERT_TRUE(done.ok()) << done.message();
  const auto rec = byCode(done->code);
  EXPECT_EQ(rec.Size, 0);
  EXPECT_EQ(rec.FileHash, utils::SHA256(""));
  EXPECT_TRUE(fs::is_regular_file(storage->resolve(rec.FullFilePath())));
}

TEST_F(ChunkServiceTest, RefusedLifetimeChangesNothing) {
  set("max_save_seconds", 604800);
  const std::string id = open(2);
  send(id, 0);
  send(id, 1);
  auto refused = chunks->CompleteUpload(id, 8, "day");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "限制最长时间为 7天，可换用其他方式");
  EXPECT_EQ(status(id).uploadedChunks, (std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(fs::exists(storage->resolve(savePath(id))));

  auto done = chunks->CompleteUpload(id, 7, "day");
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(readFile(storage->resolve(byCode(done->code).FullFilePath())), part(0) + part(1));
}

TEST_F(ChunkServiceTest, CompletionKeepsAPassphraseForThePickup) {
  const std::string id = open(1);
  send(id, 0);
  const std::string longest(1024, 'p');
  auto refused = chunks->CompleteUpload(id, 1, "day", longest + "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), ErrorKind::Invalid);
  EXPECT_EQ(refused.message(), "参数错误");
  EXPECT_EQ(status(id).uploadedChunks, (std::vector<std::int64_t>{0}));

  auto done = chunks->CompleteUpload(id, 1, "day", longest);
  ASSERT_TRUE(done.ok()) << done.message();
  auto asked = files->Pickup(done->code);
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(asked->outcome, PickupOutcome::PassphraseRequired);
  auto picked = files->Pickup(done->code, longest);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(picked->outcome, PickupOutcome::Picked);
  EXPECT_EQ(byCode(done->code).UsedCount, 1);
}

TEST_F(ChunkServiceTest, FailedMergeLeavesARecoverableSession) {
  // The session file lost its tail (the last chunk and half the middle
  // one), or the file is gone altogether.
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> lose;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"truncated", [](const std::string& f) { fs::resize_file(f, 6); }, {0}},
      {"removed", [](const std::string& f) { fs::remove(f); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = open(3, std::string(c.name) + ".bin");
    for (int i = 0; i < 3; ++i) send(id, i);
    c.lose(sessionFile(id));

    auto failed = chunks->CompleteUpload(id, 1, "day");
    ASSERT_FALSE(failed.ok());
    // The file system's text (a path on the server) goes to the log only.
    EXPECT_EQ(failed.message(), "文件合并失败");
    EXPECT_EQ(status(id).uploadedChunks, c.kept) << "the session no longer claims the lost chunks";

    for (int i = 0; i < 3; ++i)
      if (std::find(c.kept.begin(), c.kept.end(), i) == c.kept.end()) send(id, i);
    auto done = chunks->CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(readFile(storage->resolve(byCode(done->code).FullFilePath())), part(0) + part(1) + part(2));
  }
}

TEST_F(ChunkServiceTest, CompletionStoppedAfterItsRenameCompletesAgain) {
  // A crash between the rename and the record leaves the finished file of a
  // live session: neither the sweep nor the next completion may lose it.
  const std::string id = open(2);
  send(id, 0);
  send(id, 1);
  const std::string file = storage->resolve(savePath(id));
  fs::rename(sessionFile(id), file);
  EXPECT_EQ(tasks::cleanLeftovers(*store, dataRoot(), tasks::LeftoverLimits{seconds(0), seconds(0)}).orphans, 0);
  ASSERT_TRUE(fs::exists(file));
  auto done = chunks->CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(byCode(done->code).FileHash, utils::SHA256(part(0) + part(1)));
}

TEST_F(ChunkServiceTest, SessionBegunWithChunkFilesStillCompletes) {
  // Sessions from before session files kept one file per chunk.
  const std::string id = open(2);
  const models::UploadChunk session = **store->session(id);
  const std::string dir = storage->getChunkDir(id, savePath(id));
  fs::create_directories(dir);
  for (int i = 0; i < 2; ++i) {
    testing::writeFile(dir + "/" + std::to_string(i) + ".part", part(i));
    ASSERT_TRUE(store->recordChunk(session, i, utils::SHA256(part(i)), "", clock).ok());
  }
  fs::remove(dir + "/1.part");
  ASSERT_FALSE(chunks->CompleteUpload(id, 1, "day").ok());
  EXPECT_EQ(status(id).uploadedChunks, std::vector<std::int64_t>{0});
  testing::writeFile(dir + "/1.part", part(1));
  ASSERT_TRUE(store->recordChunk(session, 1, utils::SHA256(part(1)), "", clock).ok());
  auto done = chunks->CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(readFile(storage->resolve(byCode(done->code).FullFilePath())), part(0) + part(1));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ChunkServiceTest, SessionCompletesOnTheNextCalendarDay) {
  clock.set(SysTime(seconds(1741363140)));  // 2025-03-07 23:59 in Shanghai
  const std::string id = open(2);
  send(id, 0);
  clock.advance(minutes(2));
  send(id, 1);
  auto done = chunks->CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.ok()) << done.message();
  const auto rec = byCode(done->code);
  EXPECT_EQ(rec.FilePath, "share/data/2025/03/07/" + id);
  EXPECT_EQ(storedFiles(), std::vector<std::string>{rec.FullFilePath()}) << "no chunk left behind";
}

TEST_F(ChunkServiceTest, CancelRemovesTheSessionOnce) {
  clock.set(SysTime(seconds(1741363140)));
  const std::string id = open(2);
  send(id, 0);
  clock.advance(hours(1));  // the next day still finds the chunks
  EXPECT_TRUE(chunks->CancelUpload(id).ok());
  EXPECT_EQ(rows(id), 0);
  EXPECT_TRUE(storedFiles().empty());
  auto again = chunks->CancelUpload(id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "上传会话不存在");
}

TEST_F(ChunkServiceTest, ConcurrentCopiesOfOneChunkLeaveOneRow) {
  const std::string id = open(2);
  std::vector<std::thread> threads;
  std::vector<std::string> hashes(8);
  std::atomic<int> ready{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      auto r = chunks->UploadChunk(id, 0, part(0));
      hashes[t] = r.ok() ? r->chunkHash : r.message();
    });
  for (auto& t : threads) t.join();
  for (const auto& h : hashes) EXPECT_EQ(h, utils::SHA256(part(0)));
  EXPECT_EQ(rowCount("uploadchunk", "upload_id = ? AND chunk_index = 0", {id}), 1);
  send(id, 1);
  EXPECT_TRUE(chunks->CompleteUpload(id, 1, "day").ok());
}

TEST_F(ChunkServiceTest, ChunksOfOneUploadArriveInParallel) {
  // Three chunks receive their bytes at the same time, and finish in an
  // order of their own: nothing waits for another chunk's body.
  const std::string id = open(3);
  std::vector<std::unique_ptr<ChunkUpload>> open;
  for (int i = 0; i < 3; ++i) {
    auto start = chunks->BeginChunk(id, i);
    ASSERT_TRUE(start.ok()) << start.message();
    open.push_back(std::move(start->upload));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(open[i]->write(part(i).substr(0, 2)));
  for (int i = 2; i >= 0; --i) {
    EXPECT_TRUE(open[i]->write(part(i).substr(2)));
    auto r = chunks->FinishChunk(*open[i]);
    ASSERT_TRUE(r.ok()) << r.message();
  }
  auto done = chunks->CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(readFile(storage->resolve(byCode(done->code).FullFilePath())), part(0) + part(1) + part(2));
}

TEST_F(ChunkServiceTest, CompletionDigestIsCarriedWhileChunksArrive) {
  // 18 bytes in chunks of 4 (the last one short), sent through one instance
  // or two (a restart, or a second instance over the same records and disk).
  const std::string content = "abcdefghijklmnopqr";
  auto chunk = [&](int i) { return content.substr(static_cast<size_t>(i) * 4, 4); };
  ChunkService other(*store, *settings, *storage, *files, *backends, clock);
  using Send = std::function<void(const std::string& id)>;
  auto inTurn = [&](std::vector<std::pair<ChunkService*, int>> steps) -> Send {
    return [=, this](const std::string& id) {
      for (auto [svc, i] : steps) {
        auto r = svc->UploadChunk(id, i, chunk(i));
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r->chunkHash, utils::SHA256(chunk(i)));
      }
    };
  };
  ChunkService* a = chunks.get();
  ChunkService* b = &other;
  struct Case {
    const char* name;
    Send send;
    ChunkService* completer;
    // Whether the digest was kept while the chunks arrived (else the
    // completion reads the whole file).
    bool carried;
  };
  const Case cases[] = {
      {"in order", inTurn({{a, 0}, {a, 1}, {a, 2}, {a, 3}, {a, 4}}), a, true},
      {"last first", inTurn({{a, 4}, {a, 3}, {a, 2}, {a, 1}, {a, 0}}), a, true},
      {"shuffled", inTurn({{a, 2}, {a, 0}, {a, 4}, {a, 1}, {a, 3}}), a, true},
      {"restarted after two chunks", inTurn({{a, 0}, {a, 1}, {b, 2}, {b, 3}, {b, 4}}), b, true},
      {"two instances in turn", inTurn({{a, 0}, {b, 1}, {a, 2}, {b, 3}, {a, 4}}), a, true},
      {"completed where no chunk arrived", inTurn({{a, 0}, {a, 1}, {a, 2}, {a, 3}, {a, 4}}), b, false},
      {"a chunk refused half-way, then sent again",
       [&](const std::string& id) {
         inTurn({{a, 0}, {a, 1}})(id);
         auto start = a->BeginChunk(id, 2);
         ASSERT_TRUE(start.ok() && start->upload);
         start->upload->write("XYZ");
         ASSERT_FALSE(a->FinishChunk(*start->upload).ok());
         start->upload.reset();
         inTurn({{a, 2}, {a, 3}, {a, 4}})(id);
       },
       a, true},
      {"a chunk cut off half-way (the client gone), then sent again",
       [&](const std::string& id) {
         // Its bytes may still be on their way to the hashing thread when
         // the upload is dropped: the lease goes back unused.
         inTurn({{a, 0}, {a, 1}})(id);
         auto start = a->BeginChunk(id, 2);
         ASSERT_TRUE(start.ok() && start->upload);
         start->upload->write("XY");
         start->upload.reset();
         inTurn({{a, 2}, {a, 3}, {a, 4}})(id);
       },
       a, true},
      {"three at once, the first one finishing last",
       [&](const std::string& id) {
         // The first is fed the running digest as it goes; the two after it
         // are read back once it is recorded.
         std::vector<std::unique_ptr<ChunkUpload>> open;
         for (int i = 0; i < 3; ++i) {
           auto start = a->BeginChunk(id, i);
           ASSERT_TRUE(start.ok() && start->upload);
           open.push_back(std::move(start->upload));
         }
         for (int i = 0; i < 3; ++i) open[i]->write(chunk(i).substr(0, 1));
         for (int i = 2; i >= 0; --i) {
           open[i]->write(chunk(i).substr(1));
           auto r = a->FinishChunk(*open[i]);
           ASSERT_TRUE(r.ok()) << r.message();
           EXPECT_EQ(r->chunkHash, utils::SHA256(chunk(i)));
         }
         open.clear();
         inTurn({{a, 3}, {a, 4}})(id);
       },
       a, true},
      {"two writers of one chunk at once",
       [&](const std::string& id) {
         inTurn({{a, 0}})(id);
         auto first = a->BeginChunk(id, 1);
         auto second = a->BeginChunk(id, 1);
         ASSERT_TRUE(first.ok() && first->upload && second.ok() && second->upload);
         // Their bytes mix in the file: what it holds is not what either sent.
         first->upload->write("xx");
         second->upload->write("YYYY");
         first->upload->write("zz");
         ASSERT_TRUE(a->FinishChunk(*first->upload).ok());
         ASSERT_TRUE(a->FinishChunk(*second->upload).ok());
         first->upload.reset();
         second->upload.reset();
         inTurn({{a, 2}, {a, 3}, {a, 4}})(id);
       },
       a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = chunks->InitChunkUpload(std::string(c.name) + ".bin", 4, 18, utils::SHA256(std::string("h-") + c.name));
    ASSERT_TRUE(init.ok()) << init.message();
    const std::string id = init->uploadId;
    c.send(id);
    if (::testing::Test::HasFatalFailure()) return;
    // The file changes behind the service's back as the completion begins
    // its own reading: a carried digest still names what was sent, a pass
    // over the file names what is there now.
    const std::string file = sessionFile(id);
    const std::string sent = readFile(file);
    storage->setFaults([&](std::string_view step) {
      if (step == "merge") {
        std::string changed = sent;
        changed[5] ^= 1;
        testing::writeFile(file, changed);
      }
      return 0;
    });
    auto done = c.completer->CompleteUpload(id, 1, "day");
    storage->setFaults({});
    ASSERT_TRUE(done.ok()) << done.message();
    const auto rec = byCode(done->code);
    const std::string stored = readFile(storage->resolve(rec.FullFilePath()));
    EXPECT_EQ(rec.FileHash, utils::SHA256(c.carried ? sent : stored));
    if (c.carried) {
      EXPECT_EQ(sent, content);
    }
  }
}

TEST_F(ChunkServiceTest, ChunkArrivingAfterCancelLeavesNothing) {
  const std::string id = open(2);
  auto start = chunks->BeginChunk(id, 0);
  ASSERT_TRUE(start.ok());
  start->upload->write(part(0));
  ASSERT_TRUE(chunks->CancelUpload(id).ok());
  auto r = chunks->FinishChunk(*start->upload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "上传会话不存在");
  start->upload.reset();
  EXPECT_TRUE(storedFiles().empty());
  EXPECT_EQ(rows(id), 0);
}

}  // namespace
}  // namespace stowly::services
