// Downloads streamed from the S3 backend against a live Swift store, reached
// through a relay that the tests can cut: large ranges come as parts fetched
// side by side, and must still arrive byte for byte, in order, and stop
// cleanly when the client or the store goes away.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/s3_backend.hpp"
#include "support/bytes.hpp"
#include "support/swift_store.hpp"

namespace stowly::storage {
namespace {

using test::SwiftEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SwiftEnvironment);
constexpr const char* kBucket = "stowly-parts";
constexpr std::int64_t kMiB = 1024 * 1024;
// Small parts, so that a few MiB make many of them.
constexpr std::int64_t kPart = kMiB;
constexpr int kInFlight = 3;

using test::pattern;

// A TCP relay to the store. Once it has passed cutAfter bytes of answers
// it drops every connection it holds; with refuse it also stops listening,
// as a store that went away.
class Relay {
 public:
  using tcp = boost::asio::ip::tcp;
  Relay(std::uint16_t target, std::int64_t cutAfter = 0, bool refuse = false)
      : target_(target),
        cutAfter_(cutAfter),
        refuse_(refuse),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()),
        accepting_([this] { serve(); }) {}
  ~Relay() {
    stopping_ = true;
    // Wakes the blocking accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    dropAll();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Bytes of answers passed on so far.
  std::int64_t forwarded() const { return forwarded_; }

 private:
  void serve() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stopping_) return;
      auto upstream = std::make_shared<tcp::socket>(io_);
      upstream->connect({boost::asio::ip::make_address("127.0.0.1"), target_}, ec);
      if (ec) continue;
      std::lock_guard lock(mu_);
      sockets_.push_back(client);
      sockets_.push_back(upstream);
      pumps_.emplace_back([this, client, upstream] { pump(*client, *upstream, false); });
      pumps_.emplace_back([this, client, upstream] { pump(*upstream, *client, true); });
    }
  }
  void pump(tcp::socket& from, tcp::socket& to, bool answers) {
    char buf[65536];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      if (answers && (forwarded_ += static_cast<std::int64_t>(n)) >= cutAfter_ && cutAfter_ > 0 &&
          !cut_.exchange(true)) {
        if (refuse_) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        dropAll();
        break;
      }
      boost::asio::write(to, boost::asio::buffer(buf, n), ec);
      if (ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_WR);
  }
  void dropAll() {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
  }

  std::uint16_t target_;
  std::int64_t cutAfter_;
  bool refuse_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::atomic<std::int64_t> forwarded_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> pumps_;
  std::thread accepting_;  // last: starts once the rest is ready
};

// Takes what it is given until write number refuseAt (from 1), which it
// refuses; beforeFirst runs as the first bytes arrive.
struct Collector final : ByteSink {
  bool write(std::string_view d) override {
    if (++writes == 1 && beforeFirst) beforeFirst();
    if (refuseAt && writes >= refuseAt) return false;
    data += d;
    return true;
  }
  void finish() override { ++finished; }
  std::string data;
  int writes = 0;
  int refuseAt = 0;
  int finished = 0;
  std::function<void()> beforeFirst;
};

class S3BackendSwiftTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto* store = SwiftEnvironment::store()) store->createBucket(kBucket);
  }

  void SetUp() override {
    SwiftEnvironment::use(store_);
    if (!store_) return;
    auto c = s3::Client::open(config(store_->port()));
    ASSERT_TRUE(c) << c.error().logText;
    client_ = std::move(*c);
  }

  s3::ClientConfig config(std::uint16_t port) const {
    s3::ClientConfig c;
    c.endpointUrl = "http://127.0.0.1:" + std::to_string(port);
    c.bucket = kBucket;
    c.credentials = {store_->accessKey(), store_->secretKey(), ""};
    c.signatureVersion = s3::SignatureVersion::V4;
    return c;
  }

  std::unique_ptr<S3Backend> backend(std::uint16_t port) const {
    S3Settings s;
    s.client = config(port);
    s.proxyDownloads = true;
    s.spoolDir = std::filesystem::temp_directory_path().string();
    s.downloadPartBytes = kPart;
    s.downloadPartsInFlight = kInFlight;
    return std::make_unique<S3Backend>(s);
  }

  void put(const std::string& key, const std::string& data) {
    auto r = client_->putObject(key, data.size(), sourceOf(data));
    ASSERT_TRUE(r) << r.error().logText;
  }

  // The object as a multipart upload of 5 MiB parts: its ETag and its
  // ranges are the store's multipart kind.
  void putInParts(const std::string& key, const std::string& data) {
    auto id = client_->createMultipartUpload(key);
    ASSERT_TRUE(id) << id.error().logText;
    std::vector<s3::CompletedPart> parts;
    for (std::size_t off = 0; off < data.size(); off += 5 * kMiB) {
      const std::string_view part = std::string_view(data).substr(off, 5 * kMiB);
      const int number = static_cast<int>(parts.size() + 1);
      auto tag = client_->uploadPart(key, *id, number, part.size(), sourceOf(part));
      ASSERT_TRUE(tag) << tag.error().logText;
      parts.push_back({number, *tag});
    }
    auto done = client_->completeMultipartUpload(key, *id, parts);
    ASSERT_TRUE(done) << done.error().logText;
  }

  // Opens the object and streams [offset, offset + length) to out.
  static Result<void> read(S3Backend& b, const std::string& key, std::int64_t offset, std::int64_t length,
                           ByteSink& out) {
    auto object = b.open(key);
    if (!object) return object.error();
    return object->stream(offset, length, out);
  }

  test::SwiftStore* store_ = nullptr;
  std::unique_ptr<s3::Client> client_;
};

TEST_F(S3BackendSwiftTest, RangesAcrossPartsArriveByteForByte) {
  const std::string data = pattern(static_cast<std::size_t>(11 * kMiB + 4321), 1);
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  put("single", data);
  putInParts("multipart", data);
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
  };
  const Case cases[] = {
      {"whole", 0, size},
      {"unaligned across three boundaries", kPart - 7, 3 * kPart + 11},
      {"exactly two parts", 2 * kPart, 2 * kPart},
      {"just under two parts (one GET)", kPart + 1, 2 * kPart - 1},
      {"to the end across the store's own part boundary", 5 * kMiB - 3, size - 5 * kMiB + 3},
      {"a short last part", size - 2 * kPart - 1, 2 * kPart + 1},
  };
  auto b = backend(store_->port());
  for (const char* key : {"single", "multipart"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + ": " + c.name);
      Collector out;
      auto r = read(*b, key, c.offset, c.length, out);
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_TRUE(out.data == data.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)))
          << "got " << out.data.size() << " bytes";
      EXPECT_EQ(out.finished, 1);
    }
  }
}

TEST_F(S3BackendSwiftTest, UploadsInAnyPiecesReadBackTheSame) {
  // Uploads go up in 8 MiB parts once they outgrow one.
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;  // bytes per write
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"small", 1000, 333},
      {"exactly one part", 8 * kMiB, 65536},
      {"one part and a byte", 8 * kMiB + 1, 100000},
      {"two parts and some in one write", 17 * kMiB + 3, 17 * kMiB + 3},
  };
  auto b = backend(store_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern(c.size, 7);
    const std::string key = std::string("upload/") + c.name;
    auto w = b->create(key, std::nullopt);
    for (std::size_t off = 0; off < data.size(); off += c.piece)
      ASSERT_TRUE(w->write(std::string_view(data).substr(off, c.piece)));
    auto committed = w->commit();
    ASSERT_TRUE(committed.ok()) << committed.message();
    auto object = b->open(key);
    ASSERT_TRUE(object.ok()) << object.message();
    EXPECT_EQ(object->size, static_cast<std::int64_t>(c.size));
    Collector out;
    ASSERT_TRUE(object->stream(0, object->size, out).ok());
    EXPECT_TRUE(out.data == data);
  }
}

TEST_F(S3BackendSwiftTest, DownloadsAtOnceShareTheBackend) {
  const std::string data = pattern(static_cast<std::size_t>(7 * kMiB + 5), 6);
  putInParts("shared", data);
  auto b = backend(store_->port());
  Collector first, second;
  Result<void> inner;
  // The second runs while the first holds its parts.
  first.beforeFirst = [&] { inner = read(*b, "shared", 3, static_cast<std::int64_t>(data.size()) - 3, second); };
  auto outer = read(*b, "shared", 0, static_cast<std::int64_t>(data.size()), first);
  ASSERT_TRUE(outer.ok()) << outer.message();
  ASSERT_TRUE(inner.ok()) << inner.message();
  EXPECT_TRUE(first.data == data);
  EXPECT_TRUE(second.data == data.substr(3));
}

TEST_F(S3BackendSwiftTest, AClientThatStopsEarlyEndsTheFetchingToo) {
  const std::string data = pattern(static_cast<std::size_t>(12 * kMiB), 2);
  putInParts("early", data);
  // A part is handed on in one write.
  for (int refuseAt : {1, 3, 12}) {
    SCOPED_TRACE(refuseAt);
    Relay relay(store_->port());
    auto b = backend(relay.port());
    Collector out;
    out.refuseAt = refuseAt;
    auto r = read(*b, "early", 0, static_cast<std::int64_t>(data.size()), out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(out.finished, 0);
    EXPECT_EQ(out.data, data.substr(0, static_cast<std::size_t>(refuseAt - 1) * kPart));
    // No part beyond those already asked for when the client went.
    EXPECT_LT(relay.forwarded(), (refuseAt + kInFlight) * kPart);
    // The backend's connections are fit for the next download.
    Collector again;
    auto whole = read(*b, "early", 0, static_cast<std::int64_t>(data.size()), again);
    ASSERT_TRUE(whole.ok()) << whole.message();
    EXPECT_TRUE(again.data == data);
  }
}

TEST_F(S3BackendSwiftTest, AStoreLostMidDownloadEndsItShortButNeverWrong) {
  const std::string data = pattern(static_cast<std::size_t>(10 * kMiB + 77), 3);
  putInParts("lost", data);
  struct Case {
    const char* name;
    bool refuse;  // the store stays away
  };
  for (const Case c : {Case{"connections dropped once", false}, Case{"store gone", true}}) {
    SCOPED_TRACE(c.name);
    Relay relay(store_->port(), 4 * kMiB + 1000, c.refuse);
    auto b = backend(relay.port());
    Collector out;
    auto r = read(*b, "lost", 0, static_cast<std::int64_t>(data.size()), out);
    if (!c.refuse) {
      // Each part broken off is asked for again from where it broke.
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_TRUE(out.data == data);
      continue;
    }
    EXPECT_FALSE(r.ok());
    EXPECT_LT(out.data.size(), data.size());
    EXPECT_TRUE(out.data == data.substr(0, out.data.size())) << "the bytes before the break are the object's";
  }
}

TEST_F(S3BackendSwiftTest, AnObjectReplacedMidDownloadIsNeverMixedIn) {
  const std::string before = pattern(static_cast<std::size_t>(8 * kMiB), 4);
  const std::string after = pattern(before.size(), 5);
  putInParts("replaced", before);
  auto b = backend(store_->port());
  Collector out;
  // Parts past the first ones in flight are asked for only after this.
  out.beforeFirst = [&] { put("replaced", after); };
  auto r = read(*b, "replaced", 0, static_cast<std::int64_t>(before.size()), out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(out.data.size(), before.size());
  EXPECT_TRUE(out.data == before.substr(0, out.data.size())) << "only the object the download began with";
}

}  // namespace
}  // namespace stowly::storage
