// The WebDAV backend against one rclone WebDAV server started for the whole
// program; each test keeps its files below a root path of its own.
#include "storage/webdav_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/bytes.hpp"
#include "support/webdav_server.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage {
namespace {

namespace fs = std::filesystem;
using test::WebdavServer;

using test::pattern;

// An absent path, or one that names a folder, gives nullopt, while an empty file gives an empty
// string, so a comparison with "" still tells a missing file from an empty one.
std::optional<std::string> readDisk(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below a folder, relative to it, sorted.
std::vector<std::string> filesBelow(const fs::path& root) {
  // The error_code overloads keep a missing root from throwing: the list then stays empty, as it
  // does for a root holding only empty folders. Tests that expect nothing left behind therefore
  // need no folder to exist first.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

using test::StringSink;

// Hands data to a writer in uneven pieces, as an upload arrives.
bool feed(Writer& w, std::string_view data, std::size_t step = 70001) {
  // For 300000 bytes this makes four writes of 70001 and one of 19996. Empty data makes no write
  // at all, so those cases go straight from create() to commit(). The last piece may be short
  // because substr() clamps at the end.
  for (std::size_t at = 0; at < data.size(); at += step)
    if (!w.write(data.substr(at, step))) return false;
  return true;
}

// The static server outlives the single tests, while root_ and backend_ are made anew for each
// one. server_ stays null when rclone cannot be used; SetUp() then skips before config() would
// dereference it.
class WebDavBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (WebdavServer::unavailableReason(WebdavServer::Kind::Rclone)) return;
    server_ = new WebdavServer({WebdavServer::Kind::Rclone, false});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp() and keeps the test body from running, so nothing below is
    // reached without a server.
    if (auto reason = WebdavServer::unavailableReason(WebdavServer::Kind::Rclone)) GTEST_SKIP() << *reason;
    // root_ has to be set before config() copies it into the client's settings.
    root_ = std::string("stowly/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    backend_ = std::make_shared<WebDavBackend>(config());
  }

  // Builds fresh settings from server_ and root_ on each call, so a test can open a second backend
  // or a plain client on the same files, or change one field without touching backend_.
  webdav::ClientConfig config() const {
    webdav::ClientConfig c;
    c.url = server_->url();
    c.username = server_->username();
    c.password = server_->password();
    c.rootPath = root_;
    c.connectTimeout = std::chrono::seconds(5);
    c.ioTimeout = std::chrono::seconds(10);
    return c;
  }

  // Maps a key to the file in the server's data folder, which lets a test check results without
  // going through the backend. Keys must be relative: appending an absolute path would replace
  // everything before it.
  fs::path onDisk(const std::string& key = "") const { return fs::path(server_->dataDir()) / root_ / key; }

  // A failed ASSERT returns from this helper only; the calling test goes on. A length of nullopt
  // creates the writer without announcing a size.
  void put(const std::string& key, const std::string& data, std::optional<std::int64_t> length) {
    auto w = backend_->create(key, length);
    ASSERT_TRUE(feed(*w, data));
    auto tag = w->commit();
    ASSERT_TRUE(tag) << tag.message();
  }

  Session session(std::int64_t fileSize, std::int64_t chunkSize) const {
    Session s;
    s.uploadId = "u1";
    s.key = "share/data/2025/03/07/u1/big file.bin";
    s.fileSize = fileSize;
    s.chunkSize = chunkSize;
    // Rounds up so that a partial last chunk counts: 3146737 bytes in chunks of 1048579 give 4,
    // and 500000 in chunks of 100000 give exactly 5.
    s.totalChunks = (fileSize + chunkSize - 1) / chunkSize;
    // beginSession() gets the session with its other fields filled in, so this assignment comes
    // last; the state then travels in s to every later call.
    s.state = *backend_->beginSession(s);
    return s;
  }

  // Takes the whole file's data and cuts out the chunk itself, so callers pass the same string for
  // every index.
  void putChunk(const Session& s, std::int64_t index, const std::string& data) {
    auto w = backend_->writeChunk(s, index);
    const auto from = static_cast<std::size_t>(index * s.chunkSize);
    // substr() shortens the last chunk: with four chunks of a 3146737-byte file, index 3 starts at
    // 3145737 and has 1000 bytes.
    ASSERT_TRUE(feed(*w, std::string_view(data).substr(from, static_cast<std::size_t>(s.chunkSize))));
    auto tag = w->commit();
    ASSERT_TRUE(tag) << tag.message();
  }

  static WebdavServer* server_;
  std::string root_;
  std::shared_ptr<WebDavBackend> backend_;
};

WebdavServer* WebDavBackendTest::server_ = nullptr;

TEST_F(WebDavBackendTest, ObjectsArePutReadInRangesAndRemoved) {
  struct Case {
    const char* name;
    std::size_t size;
    bool lengthKnown;
  } cases[] = {
      {"unknown length, several pipe loads", (3 << 20) + 17, false},
      {"known length", 300000, true},
      {"empty, unknown length", 0, false},
      {"empty, known length", 0, true},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, f1 to f4, so the check for the emptied folder below is
    // not disturbed by another case. The name holds non-ASCII letters, a space and a '#', which
    // have to be escaped in a URL.
    const std::string key = "share/data/2025/03/07/f" + std::to_string(++seed) + "/名字 #1.bin";
    const std::string data = pattern(c.size, seed);
    put(key, data, c.lengthKnown ? std::optional<std::int64_t>(data.size()) : std::nullopt);
    EXPECT_EQ(readDisk(onDisk(key)), data);

    auto object = backend_->open(key);
    ASSERT_TRUE(object) << object.message();
    EXPECT_EQ(object->size, static_cast<std::int64_t>(data.size()));
    // There is no local file to hand out, so the content has to come through stream().
    EXPECT_FALSE(object->fd);
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, static_cast<std::int64_t>(data.size())},
        {1, static_cast<std::int64_t>(data.size()) - 2},
        {static_cast<std::int64_t>(data.size()) / 2, 1},
    };
    for (auto [offset, length] : ranges) {
      // Drops the ranges that do not fit small objects. For size 0 the list is {0,0}, {1,-2} and
      // {0,1}, and only the first is read; for 300000 all three are, the second leaving out the
      // first and last byte.
      if (length < 0 || offset + length > static_cast<std::int64_t>(data.size())) continue;
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      StringSink sink;
      auto r = object->stream(offset, length, sink);
      ASSERT_TRUE(r) << r.message();
      // Comparing inside EXPECT_TRUE keeps up to three megabytes of data out of a failure message.
      EXPECT_TRUE(sink.data == data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    }

    ASSERT_TRUE(backend_->remove(key));
    EXPECT_FALSE(fs::exists(onDisk(key)));
    EXPECT_FALSE(fs::exists(onDisk(key).parent_path())) << "the upload's emptied folder goes with it";
    EXPECT_TRUE(backend_->remove(key)) << "a missing object is no error";
    auto gone = backend_->open(key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.kind(), ErrorKind::NotFound);
  }
  // A folder that still holds something stays.
  put("shared/a", "a", std::nullopt);
  put("shared/b", "b", std::nullopt);
  ASSERT_TRUE(backend_->remove("shared/a"));
  EXPECT_EQ(readDisk(onDisk("shared/b")), "b");

  // The password would travel in a direct link.
  auto link = backend_->link("any", "attachment", std::chrono::seconds(60));
  // Having no link is a success with an empty optional, not an error.
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->has_value());
}

TEST_F(WebDavBackendTest, WriterDestroyedWithoutCommitLeavesNothing) {
  const std::string data = pattern(2 << 20, 9);
  const auto size = static_cast<std::int64_t>(data.size());
  struct Case {
    const char* name;
    std::optional<std::int64_t> length;
    std::size_t fed;
  } cases[] = {
      {"unknown length, half sent", std::nullopt, data.size() / 2},
      {"known length, half sent", size, data.size() / 2},
      // The server has the whole file before the writer is dropped.
      {"known length, every byte sent", size, data.size()},
      {"nothing sent", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the writer's life before the folder is listed, so its destructor has
      // done its work by then.
      auto w = backend_->create("dropped/file", c.length);
      ASSERT_TRUE(feed(*w, std::string_view(data).substr(0, c.fed)));
    }
    // Lists every file below the root, so a leftover under some other name would fail the test as
    // well.
    EXPECT_EQ(filesBelow(onDisk()), std::vector<std::string>{});
    EXPECT_EQ(backend_->open("dropped/file").kind(), ErrorKind::NotFound);
  }

  // More bytes than announced are refused and leave nothing either.
  auto w = backend_->create("long/file", 10);
  // Eleven bytes in one call against ten announced: the write itself must report it, and commit()
  // must still refuse afterwards.
  EXPECT_FALSE(w->write("0123456789A"));
  ASSERT_TRUE(w->failure());
  EXPECT_FALSE(w->commit());
  w.reset();
  EXPECT_EQ(filesBelow(onDisk()), std::vector<std::string>{});
}

TEST_F(WebDavBackendTest, ChunksArriveInAnyOrderAndCompleteIntoOneFile) {
  constexpr std::int64_t kChunk = (1 << 20) + 3;
  const std::string data = pattern(3 * kChunk + 1000, 11);
  const Session s = session(static_cast<std::int64_t>(data.size()), kChunk);
  ASSERT_EQ(s.totalChunks, 4);
  // Out of order, and chunk 1 twice (a retry after a lost answer).
  for (std::int64_t i : {2, 0, 3, 1, 1}) putChunk(s, i, data);
  {
    // A third copy of chunk 1 breaks off: the stored one stays.
    auto w = backend_->writeChunk(s, 1);
    // The writer goes out of scope after 1000 bytes without a commit, so chunk 1 must keep its
    // earlier full copy.
    ASSERT_TRUE(w->write(std::string_view(data).substr(static_cast<std::size_t>(kChunk), 1000)));
  }
  // Another instance sharing the server completes the session.
  auto other = std::make_shared<WebDavBackend>(config());
  auto done = other->completeSession(s, std::vector<std::string>(4));
  ASSERT_TRUE(done) << done.message();
  // The digest covers the joined file, so a wrong chunk order, a chunk joined twice or the
  // broken-off copy would all change it.
  EXPECT_EQ(done->digest, utils::SHA256(data));
  EXPECT_EQ(done->size, static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(readDisk(onDisk(s.key)) == data);

  other->discardSession(s);
  // Discarding after completion clears the chunk folder but must keep the finished file.
  EXPECT_EQ(filesBelow(onDisk()), std::vector<std::string>{s.key});
  EXPECT_FALSE(fs::exists(onDisk(s.key + ".chunks")));
}

TEST_F(WebDavBackendTest, MissingOrShortChunkIsReportedLostAndCanBeSentAgain) {
  constexpr std::int64_t kChunk = 100000;
  const std::string data = pattern(5 * kChunk, 12);
  const Session s = session(static_cast<std::int64_t>(data.size()), kChunk);
  for (std::int64_t i = 0; i < s.totalChunks; ++i) putChunk(s, i, data);
  // Lost on the server's side: one gone, one cut short (through the server:
  // rclone does not see changes behind its back at once).
  auto client = webdav::Client::open(config());
  ASSERT_TRUE(client);
  // The client has the same root path as the backend, so the chunk is addressed by its key below
  // that root.
  ASSERT_TRUE((*client)->remove(s.key + ".chunks/1"));
  ASSERT_TRUE((*client)->put(s.key + ".chunks/3", 10, [](char* out, std::size_t cap) {
    const std::size_t n = std::min<std::size_t>(cap, 10);
    std::fill_n(out, n, 'x');
    return n;
  }));

  auto failed = backend_->completeSession(s, {});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(onDisk(s.key))) << "no partial file is left";
  // Both kinds of damage are found: chunk 1 is absent, and chunk 3 holds 10 bytes where 100000
  // belong. The indexes come in ascending order.
  EXPECT_EQ(backend_->lostChunks(s), (std::vector<std::int64_t>{1, 3}));

  // Sending only the reported chunks again must be enough; 0, 2 and 4 are kept from the first
  // round despite the failed completion.
  putChunk(s, 1, data);
  putChunk(s, 3, data);
  EXPECT_EQ(backend_->lostChunks(s), std::vector<std::int64_t>{});
  auto done = backend_->completeSession(s, {});
  ASSERT_TRUE(done) << done.message();
  EXPECT_EQ(done->digest, utils::SHA256(data));
}

TEST_F(WebDavBackendTest, DiscardedSessionAndDroppedChunkLeaveNothing) {
  constexpr std::int64_t kChunk = 50000;
  const std::string data = pattern(3 * kChunk, 13);
  const Session s = session(static_cast<std::int64_t>(data.size()), kChunk);
  putChunk(s, 0, data);
  putChunk(s, 2, data);
  {
    // Cut short: never committed.
    auto w = backend_->writeChunk(s, 1);
    ASSERT_TRUE(w->write(std::string_view(data).substr(0, 1000)));
  }
  // Chunk 1 must not appear, not even in part, while its committed neighbours stay.
  EXPECT_EQ(filesBelow(onDisk()), (std::vector<std::string>{s.key + ".chunks/0", s.key + ".chunks/2"}));
  backend_->discardSession(s);
  EXPECT_EQ(filesBelow(onDisk()), std::vector<std::string>{});
  backend_->discardSession(s);  // twice is harmless
}

TEST_F(WebDavBackendTest, ProbeAndErrorsNeverCarryThePassword) {
  auto ok = backend_->probe();
  ASSERT_TRUE(ok) << ok.message();

  auto c = config();
  c.password = "wrong-Pa55";
  auto denied = std::make_shared<WebDavBackend>(c);
  ::testing::internal::CaptureStderr();
  // Every call with the wrong password is made while stderr is captured, so the log checked below
  // covers probing, opening and writing.
  auto probe = denied->probe();
  // A refused login has to show as Unavailable; NotFound would make an existing object look
  // deleted.
  auto open = denied->open("any");
  auto w = denied->create("x/y", std::nullopt);
  (void)w->write("abc");
  auto commit = w->commit();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.kind(), ErrorKind::Unavailable);
  EXPECT_NE(probe.message().find("401"), std::string::npos) << probe.message();
  EXPECT_EQ(open.kind(), ErrorKind::Unavailable);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.kind(), ErrorKind::Unavailable);
  // The list copies both strings, so the references stay valid for the whole loop.
  for (const std::string& text : {probe.message(), log}) {
    SCOPED_TRACE(text);
    for (const std::string secret : {"wrong-Pa55", "Authorization", "Basic "})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace stowly::storage
