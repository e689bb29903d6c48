// The services with file_storage "webdav", against an rclone WebDAV server:
// uploads whole and in chunks land on the server, downloads read ranges from
// it, and the expiry sweep deletes there.
#include <gtest/gtest.h>

#include "services/chunk_service.hpp"
#include "support/bytes.hpp"
#include "support/webdav_server.hpp"
#include "tasks/scheduler.hpp"
#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {
namespace {

using test::WebdavServer;
namespace fs = std::filesystem;

using test::pattern;
using test::StringSink;

// Each test runs against its own server. The tests write through the services but check the result
// in the server's data directory, so a fault shared by the client's upload and download paths
// can't hide itself.
class WebDavStorageTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so with no rclone at hand server_ stays null, the
    // base fixture is not set up and the test body does not run.
    if (auto reason = WebdavServer::unavailableReason(WebdavServer::Kind::Rclone)) GTEST_SKIP() << *reason;
    server_ = std::make_unique<WebdavServer>(WebdavServer::Options{WebdavServer::Kind::Rclone, false});
    ServiceTest::SetUp();
    set("file_storage", "webdav");
    set("webdav_url", server_->url());
    set("webdav_username", server_->username());
    set("webdav_password", server_->password());
    set("webdav_root_path", "stowly files");
  }

  // The folder name repeats webdav_root_path from SetUp and the two must stay equal. Its space
  // also makes the client encode the path in its URLs.
  fs::path onServer(const std::string& key) const { return fs::path(server_->dataDir()) / "stowly files" / key; }

  // The share's bytes, or the range of them, the way a download reads them.
  std::string download(const models::FileCodes& rec, std::int64_t offset = 0, std::int64_t length = -1) {
    // The backend is picked by the storage name kept in the record, not by the current setting.
    auto backend = backends->of(rec.Storage);
    EXPECT_TRUE(backend);
    if (!backend) return {};
    auto object = (*backend)->open(rec.FullFilePath());
    EXPECT_TRUE(object) << object.message();
    if (!object) return {};
    EXPECT_EQ(object->size, rec.Size);
    // Two levels are checked here: the call succeeds, and the optional inside it is empty because
    // this backend offers no direct link.
    auto link = (*backend)->link(rec.FullFilePath(), "attachment", std::chrono::seconds(60));
    EXPECT_TRUE(link && !link->has_value()) << "downloads go through the service";
    StringSink sink;
    // A negative length means everything from offset on, so the defaults read the whole object.
    auto r = object->stream(offset, length < 0 ? object->size - offset : length, sink);
    EXPECT_TRUE(r) << r.message();
    return sink.data;
  }

  // The sweep takes the fixture's clock, so a test expires shares by advancing it, and the
  // backends, through which files kept off the local disk are deleted.
  void sweep() {
    tasks::cleanExpiredFiles(*store, *settings, tasks::CleanupEnv{clock, dataRoot(), {}, nullptr, backends.get()});
  }

  std::unique_ptr<WebdavServer> server_;
};

TEST_F(WebDavStorageTest, UploadsLandOnTheServerAndExpiredOnesAreDeletedThere) {
  const std::string whole = pattern(700000, 1);
  auto single = files->ShareFile(whole, "report 2025.pdf", 1, "day");
  ASSERT_TRUE(single) << single.message();
  const models::FileCodes one = byCode(single->code);
  EXPECT_EQ(one.Storage, "webdav");
  EXPECT_TRUE(testing::readFile(onServer(one.FullFilePath())) == whole);
  EXPECT_EQ(storedFiles(), std::vector<std::string>{}) << "nothing on the local disk";
  EXPECT_TRUE(download(one) == whole);
  EXPECT_TRUE(download(one, 1000, 5000) == whole.substr(1000, 5000));

  constexpr std::int64_t kChunk = 256 * 1024;
  const std::string big = pattern(3 * kChunk + 99, 2);
  // The digest announced here is not that of the data. The hash check after completion therefore
  // shows that FileHash is computed from the assembled bytes.
  auto session =
      chunks->InitChunkUpload("video.mp4", kChunk, static_cast<std::int64_t>(big.size()), utils::SHA256("digest-2"));
  ASSERT_TRUE(session) << session.message();
  ASSERT_EQ(session->totalChunks, 4);
  // Chunks arrive out of order, the short one first: chunk 3 starts at 786432 and substr clips it
  // to the remaining 99 bytes.
  for (std::int64_t i : {3, 1, 0, 2}) {
    auto stored = chunks->UploadChunk(session->uploadId, i,
                                      std::string_view(big).substr(static_cast<std::size_t>(i * kChunk), kChunk));
    ASSERT_TRUE(stored) << stored.message();
  }
  auto done = chunks->CompleteUpload(session->uploadId, 1, "day");
  ASSERT_TRUE(done) << done.message();
  const models::FileCodes chunked = byCode(done->code);
  EXPECT_EQ(chunked.Storage, "webdav");
  EXPECT_EQ(chunked.FileHash, utils::SHA256(big));
  EXPECT_TRUE(testing::readFile(onServer(chunked.FullFilePath())) == big);
  EXPECT_FALSE(fs::exists(onServer(chunked.FullFilePath() + ".chunks"))) << "the chunks went";
  // This range straddles the first chunk boundary, ten bytes on each side, where a wrong join
  // would show.
  EXPECT_TRUE(download(chunked, kChunk - 10, 20) == big.substr(kChunk - 10, 20));

  // A day and a minute later both have expired; the sweep deletes them on
  // the server.
  clock.advance(std::chrono::hours(24) + std::chrono::minutes(1));
  sweep();
  EXPECT_FALSE(fs::exists(onServer(one.FullFilePath())));
  EXPECT_FALSE(fs::exists(onServer(chunked.FullFilePath())));
  EXPECT_FALSE(fs::exists(onServer(one.FilePath))) << "nor their folders";
  EXPECT_FALSE(fs::exists(onServer(chunked.FilePath)));
  // Listing the server's files also catches leftovers under names the checks above don't mention.
  EXPECT_EQ(testing::regularFiles(server_->dataDir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace stowly::services
