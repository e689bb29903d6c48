// The WebDAV client against real servers started for each test: rclone's
// WebDAV server and Apache httpd's mod_dav, the same cases on both.
#include "storage/webdav/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/bytes.hpp"
#include "support/webdav_server.hpp"

namespace stowly::storage::webdav {
namespace {

using test::WebdavServer;
using Kind = WebdavServer::Kind;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
// Below the URL's path; neither level exists before the first put.
const std::string kRoot = "stowly files/\xe5\xad\x98\xe5\x82\xa8";

using test::pattern;

// A string in pieces of at most 100,000 bytes, as a file would give it.
ByteSource sourceOf(const std::string& data, std::size_t step = 100000) { return storage::sourceOf(data, step); }

StreamSource streamOf(const std::string& data, std::size_t step = 100000) {
  auto source = sourceOf(data, step);
  return [source](char* buf, std::size_t cap) -> std::optional<std::size_t> { return source(buf, cap); };
}

using test::StringSink;

std::optional<std::string> readDisk(const std::string& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WebdavClientTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (auto reason = WebdavServer::unavailableReason(GetParam())) GTEST_SKIP() << *reason;
    server_ = std::make_unique<WebdavServer>(WebdavServer::Options{GetParam(), false});
    client_ = open(config());
  }

  ClientConfig config() const {
    ClientConfig c;
    c.url = server_->url();
    c.username = server_->username();
    c.password = server_->password();
    c.rootPath = kRoot;
    c.connectTimeout = std::chrono::seconds(5);
    c.ioTimeout = std::chrono::seconds(10);
    return c;
  }

  static std::unique_ptr<Client> open(ClientConfig c) {
    auto client = Client::open(std::move(c));
    if (!client) throw std::runtime_error(client.error().logText);
    return std::move(*client);
  }

  // Where the server keeps the file of a key.
  std::string onDisk(const std::string& key) const { return server_->dataDir() + "/" + kRoot + "/" + key; }

  void put(const std::string& key, const std::string& data) {
    auto etag = client_->put(key, data.size(), sourceOf(data));
    ASSERT_TRUE(etag) << etag.error().logText;
  }

  std::unique_ptr<WebdavServer> server_;
  std::unique_ptr<Client> client_;
};

TEST_P(WebdavClientTest, PutStatGetDeleteRoundTripsWithKeysThatNeedEncoding) {
  struct Case {
    const char* name;
    std::string key;
    std::size_t size;
  } cases[] = {
      {"plain", "plain.bin", 1000},
      {"empty file", "empty", 0},
      {"space and plus, longer than the client's buffer", "a b+c.txt", 300000},
      {"Chinese folder and name", "\xe4\xb8\xad\xe6\x96\x87/\xe6\x96\x87\xe4\xbb\xb6 \xe5\x90\x8d.txt", 5000},
      {"hash and question mark", "tag#1/what?x=1&y=2.txt", 10},
      {"percent signs stay literal", "100%/%2F%41.bin", 10},
      {"nested parents", "a/b/c/d/e.bin", 10},
  };
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern(c.size, ++seed);
    auto etag = client_->put(c.key, data.size(), sourceOf(data));
    ASSERT_TRUE(etag) << etag.error().logText;
    // Encoded once, decoded once: the server's file has the key's own name.
    EXPECT_EQ(readDisk(onDisk(c.key)), data);

    auto info = client_->stat(c.key);
    ASSERT_TRUE(info) << info.error().logText;
    EXPECT_EQ(info->size, data.size());
    EXPECT_FALSE(info->collection);
    EXPECT_FALSE(info->etag.empty());
    ASSERT_TRUE(info->lastModified.has_value());
    EXPECT_LT(std::abs(*info->lastModified - now), 3600);

    StringSink sink;
    GetInfo seen;
    auto got = client_->get(c.key, std::nullopt, sink, [&](const GetInfo& head) {
      seen = head;
      EXPECT_TRUE(sink.data.empty());
    });
    ASSERT_TRUE(got) << got.error().logText;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(seen.contentLength, data.size());
    EXPECT_EQ(got->etag, info->etag);
    EXPECT_EQ(got->lastModified, info->lastModified);
    EXPECT_TRUE(sink.finished);
    EXPECT_TRUE(sink.data == data);

    auto removed = client_->remove(c.key);
    ASSERT_TRUE(removed) << removed.error().logText;
    EXPECT_FALSE(fs::exists(onDisk(c.key)));
    auto gone = client_->stat(c.key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
    StringSink none;
    auto missing = client_->get(c.key, std::nullopt, none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().logText;
    EXPECT_TRUE(none.data.empty());
    auto again = client_->remove(c.key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(again.error().status, 404);
  }
}

TEST_P(WebdavClientTest, RangesAreStreamedWithTheirContentRange) {
  const std::string data = pattern(1000, 2);
  put("ranged", data);
  struct Case {
    const char* name;
    ByteRange range;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"first ten bytes", {0, 9}, data.substr(0, 10), "bytes 0-9/1000"},
      {"open-ended tail", {995, std::nullopt}, data.substr(995), "bytes 995-999/1000"},
      {"last clipped to the end", {990, 5000}, data.substr(990), "bytes 990-999/1000"},
      {"one byte", {500, 500}, data.substr(500, 1), "bytes 500-500/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    auto got = client_->get("ranged", c.range, sink);
    ASSERT_TRUE(got) << got.error().logText;
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->contentRange, c.contentRange);
    EXPECT_EQ(got->contentLength, c.body.size());
    EXPECT_EQ(sink.data, c.body);
  }
  StringSink sink;
  auto beyond = client_->get("ranged", ByteRange{5000, std::nullopt}, sink);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, ErrorKind::Refused);
  EXPECT_EQ(beyond.error().status, 416);
  EXPECT_TRUE(sink.data.empty());
}

TEST_P(WebdavClientTest, BodiesOfUnknownLengthAreSentChunked) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t step;
  } cases[] = {
      {"several buffers in uneven pieces", pattern(3 * kMiB + 5, 3), 70000},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto etag = client_->putStream("streamed/file", streamOf(c.data, c.step));
    ASSERT_TRUE(etag) << etag.error().logText;
    auto info = client_->stat("streamed/file");
    ASSERT_TRUE(info) << info.error().logText;
    EXPECT_EQ(info->size, c.data.size());
    StringSink sink;
    auto got = client_->get("streamed/file", std::nullopt, sink);
    ASSERT_TRUE(got) << got.error().logText;
    EXPECT_TRUE(sink.data == c.data);
  }
}

TEST_P(WebdavClientTest, CollectionsAreNotFilesAndAFileCannotHoldOthers) {
  put("folder/file", "x");
  auto folder = client_->stat("folder");
  ASSERT_TRUE(folder) << folder.error().logText;
  EXPECT_TRUE(folder->collection);

  // MKCOL of "folder/file/" meets a file; the put under it is refused, and
  // the file stays.
  auto under = client_->put("folder/file/child", 3, sourceOf("abc"));
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().kind, ErrorKind::Refused) << under.error().logText;
  EXPECT_EQ(readDisk(onDisk("folder/file")), "x");

  // A move replaces what is at its destination.
  put("folder/b", "new");
  auto moved = client_->move("folder/b", "folder/file");
  ASSERT_TRUE(moved) << moved.error().logText;
  EXPECT_EQ(readDisk(onDisk("folder/file")), "new");
  EXPECT_FALSE(fs::exists(onDisk("folder/b")));
  // Apache answers 404 for a source that is not there, rclone 403.
  auto missing = client_->move("folder/b", "folder/c");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().kind, ErrorKind::Unavailable) << missing.error().logText;
  EXPECT_FALSE(fs::exists(onDisk("folder/c")));

  // A collection goes with what it holds; a second time it is not found.
  put("folder/deeper/file", "y");
  const std::pair<std::string, std::size_t> counts[] = {{"folder", 2}, {"folder/deeper", 1}};
  for (const auto& [key, n] : counts) {
    auto members = client_->countChildren(key);
    ASSERT_TRUE(members) << members.error().logText;
    EXPECT_EQ(*members, n) << key;
  }
  auto removed = client_->removeCollection("folder");
  ASSERT_TRUE(removed) << removed.error().logText;
  EXPECT_FALSE(fs::exists(onDisk("folder")));
  auto again = client_->removeCollection("folder");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

TEST_P(WebdavClientTest, WrongPasswordIsRefusedAndNeverLogged) {
  put("kept", "abc");
  auto c = config();
  c.password = "not-the-password";
  auto client = open(c);
  const std::string secretTraces[] = {c.password, server_->password(), "Basic", "Authorization"};
  StringSink sink;
  const DavError errors[] = {
      client->put("denied/new", 3, sourceOf("abc")).error(),
      client->putStream("denied", streamOf("abc")).error(),
      client->get("kept", std::nullopt, sink).error(),
      client->stat("kept").error(),
      client->remove("kept").error(),
      client->probe().error(),
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.logText);
    EXPECT_EQ(e.kind, ErrorKind::Refused);
    EXPECT_EQ(e.status, 401);
    for (const auto& trace : secretTraces) EXPECT_EQ(e.logText.find(trace), std::string::npos) << trace;
  }
  EXPECT_TRUE(sink.data.empty());
  EXPECT_EQ(readDisk(onDisk("kept")), "abc");
}

TEST_P(WebdavClientTest, SilentOrStoppedServerIsUnavailable) {
  auto c = config();
  c.connectTimeout = std::chrono::milliseconds(500);
  c.ioTimeout = std::chrono::milliseconds(300);
  auto client = open(c);
  ASSERT_TRUE(client->put("before", 3, sourceOf("abc")));

  // Paused, the server's kernel still takes connections and bytes.
  server_->pause();
  auto silent = client->stat("before");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::Unavailable);
  EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().logText;
  server_->resume();
  auto back = client->stat("before");
  EXPECT_TRUE(back) << back.error().logText;

  server_->stop();
  StringSink sink;
  const DavError errors[] = {
      client->stat("before").error(),
      client->put("after", 3, sourceOf("abc")).error(),
      client->get("before", std::nullopt, sink).error(),
      client->remove("before").error(),
      client->probe().error(),
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.logText);
    EXPECT_EQ(e.kind, ErrorKind::Unavailable);
    EXPECT_EQ(e.status, 0);
  }
}

TEST_P(WebdavClientTest, StoppedSourceOrSinkAbortsAndLeavesNothingBehind) {
  // Some servers keep what arrived of a cut upload as the whole file; the
  // client deletes it.
  const std::string data = pattern(3 * kMiB, 4);
  struct Case {
    const char* name;
    std::function<DavResult<std::string>(Client&, const std::string&)> put;
  } cases[] = {
      {"known length, source ends after 1000 of 5000 bytes",
       [](Client& c, const std::string& key) {
         int calls = 0;
         return c.put(key, 5000, [&calls](char* buf, std::size_t cap) -> std::size_t {
           if (++calls > 1) return 0;
           std::memset(buf, 'x', std::min<std::size_t>(cap, 1000));
           return std::min<std::size_t>(cap, 1000);
         });
       }},
      {"known length, source gives nothing at all",
       [](Client& c, const std::string& key) {
         return c.put(key, 5000, [](char*, std::size_t) -> std::size_t { return 0; });
       }},
      {"unknown length, source stops after 1 MiB",
       [&data](Client& c, const std::string& key) {
         auto source = sourceOf(data);
         std::size_t given = 0;
         return c.putStream(key, [&](char* buf, std::size_t cap) -> std::optional<std::size_t> {
           if (given >= kMiB) return std::nullopt;
           const std::size_t n = source(buf, cap);
           given += n;
           return n;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = c.put(*client_, "cut/file");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, ErrorKind::Aborted) << put.error().logText;
    EXPECT_FALSE(fs::exists(onDisk("cut/file")));
    auto info = client_->stat("cut/file");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::NotFound);
  }

  put("whole", data);
  struct Refusing : ByteSink {
    bool write(std::string_view) override { return false; }
  } refusing;
  auto got = client_->get("whole", std::nullopt, refusing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Aborted);
  // The client carries on with a fresh connection.
  StringSink sink;
  got = client_->get("whole", std::nullopt, sink);
  ASSERT_TRUE(got) << got.error().logText;
  EXPECT_TRUE(sink.data == data);
}

TEST_P(WebdavClientTest, ProbeWritesReadsAndDeletesAFile) {
  auto ok = client_->probe();
  ASSERT_TRUE(ok) << ok.error().logText;
  // It created the root path and left it empty.
  ASSERT_TRUE(fs::is_directory(server_->dataDir() + "/" + kRoot));
  EXPECT_TRUE(fs::is_empty(server_->dataDir() + "/" + kRoot));

  // A root path that runs into a file cannot be created.
  put("blocker", "x");
  auto c = config();
  c.rootPath = kRoot + "/blocker/below";
  auto blocked = open(c)->probe();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Refused) << blocked.error().logText;
}

TEST_P(WebdavClientTest, HttpsWithTheServersCertificate) {
  WebdavServer secure({GetParam(), true});
  auto c = config();
  c.url = secure.url();
  c.caFile = secure.caFile();
  auto client = open(c);
  auto probed = client->probe();
  ASSERT_TRUE(probed) << probed.error().logText;
  const std::string data = pattern(700000, 5);
  ASSERT_TRUE(client->put("secure", data.size(), sourceOf(data)));
  StringSink sink;
  auto got = client->get("secure", ByteRange{100, 199}, sink);
  ASSERT_TRUE(got) << got.error().logText;
  EXPECT_EQ(sink.data, data.substr(100, 100));

  // Without the certificate among its trusted ones the client refuses.
  c.caFile.clear();
  auto stat = open(c)->stat("secure");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().kind, ErrorKind::Unavailable);
  EXPECT_NE(stat.error().message.find("TLS"), std::string::npos) << stat.error().logText;
}

INSTANTIATE_TEST_SUITE_P(Servers, WebdavClientTest, ::testing::Values(Kind::Rclone, Kind::Apache),
                         [](const auto& info) { return WebdavServer::name(info.param); });

TEST(WebdavClientConfigTest, BadKeysAndConfigurationsAreRefusedBeforeAnythingIsSent) {
  // Nothing listens on port 1: a request that went out would be Unavailable.
  ClientConfig base;
  base.url = "http://127.0.0.1:1/dav";
  base.username = "me";
  base.password = "hunter2";
  auto client = Client::open(base);
  ASSERT_TRUE(client) << client.error().logText;
  const std::string keys[] = {"", "/", "/lead", "trail/", "a//b", ".", "./a", "a/..", "a/../b", std::string("n\0l", 3)};
  for (const auto& key : keys) {
    SCOPED_TRACE("key \"" + key + "\"");
    StringSink sink;
    EXPECT_EQ((*client)->put(key, 1, sourceOf("x")).error().kind, ErrorKind::Invalid);
    EXPECT_EQ((*client)->putStream(key, streamOf("x")).error().kind, ErrorKind::Invalid);
    EXPECT_EQ((*client)->get(key, std::nullopt, sink).error().kind, ErrorKind::Invalid);
    EXPECT_EQ((*client)->stat(key).error().kind, ErrorKind::Invalid);
    EXPECT_EQ((*client)->remove(key).error().kind, ErrorKind::Invalid);
  }
  StringSink sink;
  EXPECT_EQ((*client)->get("k", ByteRange{10, 9}, sink).error().kind, ErrorKind::Invalid);

  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
  } cases[] = {
      {"not http", [](ClientConfig& c) { c.url = "ftp://127.0.0.1/dav"; }},
      {"not a URL", [](ClientConfig& c) { c.url = "dav server"; }},
      {"credentials in the URL", [](ClientConfig& c) { c.url = "http://me:hunter2@127.0.0.1/dav"; }},
      {"query", [](ClientConfig& c) { c.url = "http://127.0.0.1/dav?x=1"; }},
      {"colon in the user name", [](ClientConfig& c) { c.username = "me:you"; }},
      {"root path climbing out", [](ClientConfig& c) { c.rootPath = "files/../.."; }},
      {"unreadable CA file",
       [](ClientConfig& c) {
         c.url = "https://127.0.0.1/dav";
         c.caFile = "/nonexistent/ca.pem";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = base;
    c.change(config);
    auto opened = Client::open(config);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::Invalid);
    EXPECT_EQ(opened.error().logText.find("hunter2"), std::string::npos) << opened.error().logText;
  }

  // An administrator's slashes around the root path are forgiven.
  base.rootPath = "/files//here/";
  EXPECT_TRUE(Client::open(base));
}

}  // namespace
}  // namespace stowly::storage::webdav
