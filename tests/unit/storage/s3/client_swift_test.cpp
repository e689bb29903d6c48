// The S3 client against a live Swift store (s3api), with both signature
// versions: objects, ranges, multipart uploads, presigned links, refusals,
// TLS and a proxy tunnel.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "storage/s3/client.hpp"
#include "support/bytes.hpp"
#include "support/swift_store.hpp"
#include "utils/crypto.hpp"

namespace stowly::storage::s3 {
namespace {

using test::SwiftEnvironment;
using test::SwiftStore;

// Registration has to happen before RUN_ALL_TESTS, which is why it sits in a namespace-scope
// initializer. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SwiftEnvironment);
constexpr const char* kBucket = "stowly-tests";
constexpr std::size_t kMiB = 1024 * 1024;

using test::pattern;

// A string in pieces of at most 100,000 bytes, as a file would give it.
ByteSource sourceOf(const std::string& data, std::size_t step = 100000) { return storage::sourceOf(data, step); }

using test::StringSink;

// The parts of a response that the link tests compare; a header that was not sent leaves its
// string empty.
struct Fetched {
  int status = 0;
  std::string body;
  std::string contentDisposition;
};

// A plain HTTP GET of a link, as a browser would send it; connectPort
// overrides the link's port (for links carrying a public host name).
Fetched fetch(const std::string& url, std::uint16_t connectPort = 0) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  // The parsed result is a view into url, which therefore has to outlive u.
  auto u = boost::urls::parse_uri(url);
  if (!u) throw std::runtime_error("bad link " + url);
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  // The connection goes to loopback whatever host the link names. With connectPort 0 the link must
  // spell out its port, since stoi throws on an empty string.
  sock.connect({asio::ip::make_address("127.0.0.1"),
                connectPort ? connectPort : static_cast<std::uint16_t>(std::stoi(std::string(u->port())))});
  // The target is sent exactly as encoded in the link. Decoding and encoding it again could change
  // its escapes and so break the signature. The 11 stands for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, std::string(u->encoded_target()), 11};
  // The Host header keeps the link's own name and port even when connectPort differs, because a
  // version 4 signature covers that header.
  req.set(http::field::host, std::string(u->encoded_host_and_port()));
  req.set(http::field::connection, "close");
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_disposition])};
}

// Every test runs once per signature version, given by GetParam(). SetUp opens client_ with the
// default config; tests that need another setup change a copy from config() and open a second
// client beside it.
class S3ClientSwiftTest : public ::testing::TestWithParam<SignatureVersion> {
 protected:
  // Runs once for the suite, before any fixture object exists, so it asks the environment for the
  // store instead of using store_. Without a store there is nothing to create.
  static void SetUpTestSuite() {
    if (auto* store = SwiftEnvironment::store()) store->createBucket(kBucket);
  }

  void SetUp() override {
    SwiftEnvironment::use(store_);
    // config() dereferences store_, so with a null store the setup has to end here, leaving
    // client_ null.
    if (!store_) return;
    client_ = open();
  }

  // Builds a fresh value on each call, so a test can change its copy without touching client_ or
  // later tests.
  ClientConfig config() const {
    ClientConfig c;
    c.endpointUrl = store_->endpoint();
    c.bucket = kBucket;
    c.credentials = {store_->accessKey(), store_->secretKey(), ""};
    c.signatureVersion = GetParam();
    c.region = "auto";
    return c;
  }

  // Signing time comes from clock_, so advancing it later changes what an already opened client
  // signs. A failed open throws, which GoogleTest reports as a failure of the running test.
  std::unique_ptr<Client> open(ClientConfig c) const {
    auto client = Client::open(std::move(c), clock_);
    if (!client) throw std::runtime_error(client.error().logText);
    return std::move(*client);
  }
  std::unique_ptr<Client> open() const { return open(config()); }

  // A key of this test and signature version, with characters that need
  // encoding in paths.
  std::string key(const std::string& name) const {
    // The name of a parameterized test already ends in its parameter, so "ranged" under version 4
    // becomes "v4/RangesAreStreamedWithTheirContentRange/V4/ranged". Tests thus can't meet each
    // other's objects in the shared bucket.
    return std::string(GetParam() == SignatureVersion::V4 ? "v4" : "v2") + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name;
  }

  // ASSERT_TRUE returns only from this helper, not from the calling test, which runs on after a
  // failed upload.
  void put(const std::string& k, const std::string& data) {
    auto etag = client_->putObject(k, data.size(), sourceOf(data));
    ASSERT_TRUE(etag) << etag.error().logText;
  }

  SwiftStore* store_ = nullptr;
  ManualClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<Client> client_;
};

TEST_P(S3ClientSwiftTest, PutHeadGetDeleteRoundTrip) {
  // Not a multiple of the client's buffer, with a key that needs encoding.
  const std::string data = pattern(kMiB + 12345, 1);
  // The key mixes a slash that stays a separator, characters with a meaning of their own in URLs
  // (+ % = &), a tilde that signing leaves unescaped, and a two-byte UTF-8 letter.
  const std::string k = key("dir/a b+c%~\xc3\xbc=&.bin");
  auto etag = client_->putObject(k, data.size(), sourceOf(data), "application/x-test");
  ASSERT_TRUE(etag) << etag.error().logText;

  auto info = client_->headObject(k);
  ASSERT_TRUE(info) << info.error().logText;
  EXPECT_EQ(info->size, data.size());
  EXPECT_EQ(info->etag, *etag);
  EXPECT_EQ(info->contentType, "application/x-test");

  StringSink sink;
  GetInfo seen;
  // The callback has to run once the headers are in and before the first body byte, so that a
  // caller can still set its own response headers. The empty sink inside it proves that order.
  auto got = client_->getObject(k, std::nullopt, sink, [&](const GetInfo& head) {
    seen = head;
    EXPECT_TRUE(sink.data.empty());
  });
  ASSERT_TRUE(got) << got.error().logText;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.contentLength, data.size());
  EXPECT_EQ(got->etag, *etag);
  EXPECT_TRUE(sink.finished);
  EXPECT_TRUE(sink.data == data);

  auto removed = client_->deleteObject(k);
  ASSERT_TRUE(removed) << removed.error().logText;
  auto gone = client_->headObject(k);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST_P(S3ClientSwiftTest, RangesAreStreamedWithTheirContentRange) {
  const std::string data = pattern(1000, 2);
  const std::string k = key("ranged");
  put(k, data);
  // Both ends of a ByteRange are inclusive, as in HTTP: {0, 9} is ten bytes. A missing end means
  // up to the last byte, and an end past the object is clipped, so {990, 5000} of 1000 bytes gives
  // 990 to 999.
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
    auto got = client_->getObject(k, c.range, sink);
    ASSERT_TRUE(got) << got.error().logText;
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->contentRange, c.contentRange);
    EXPECT_EQ(got->contentLength, c.body.size());
    EXPECT_EQ(sink.data, c.body);
  }
  StringSink sink;
  // A range that starts past the end can't be clipped and is an error. The store's error body must
  // not reach the sink, where it would pass for object data.
  auto beyond = client_->getObject(k, ByteRange{5000, std::nullopt}, sink);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, ErrorKind::Refused);
  EXPECT_EQ(beyond.error().status, 416);
  EXPECT_EQ(beyond.error().code, "InvalidRange");
  EXPECT_TRUE(sink.data.empty());
}

TEST_P(S3ClientSwiftTest, MissingThingsAreNotFoundAndAMissingBucketIsRefused) {
  StringSink sink;
  auto get = client_->getObject(key("never-written"), std::nullopt, sink);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(get.error().code, "NoSuchKey");
  EXPECT_TRUE(sink.data.empty());

  // A HEAD response has no body and so brings no error code from the store; only the kind, derived
  // from the status, can be checked.
  auto head = client_->headObject(key("never-written"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::NotFound);

  auto parts = client_->listParts(key("never-started"), "no-such-upload");
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(parts.error().code, "NoSuchUpload");

  // A missing bucket is told apart from a missing key: it counts as Refused, so a wrong
  // configuration does not look like a file that is gone.
  auto c = config();
  c.bucket = "no-such-bucket";
  auto other = open(c);
  auto put = other->putObject("k", 3, sourceOf("abc"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::Refused);
  EXPECT_EQ(put.error().code, "NoSuchBucket");
}

// Writes each digest byte as two lowercase digits, high half first, so 0xaf becomes "af". The 16
// bytes of an MD5 give 32 characters, the form used in ETags.
std::string md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// Hashes and counts the bytes as they pass, so a large download is checked without being held in
// memory. Returning true asks for more.
class DigestSink : public ByteSink {
 public:
  bool write(std::string_view d) override {
    digest.update(d.data(), d.size());
    bytes += d.size();
    return true;
  }
  utils::Sha256Stream digest;
  std::uint64_t bytes = 0;
};

TEST_P(S3ClientSwiftTest, MultipartUploadWithAShortLastPart) {
  const std::string k = key("multi");
  // S3 wants at least 5 MiB in every part but the last. Two parts sit exactly on that limit and
  // the third is shorter, for 11 MiB + 7 bytes in all.
  const std::string parts[] = {pattern(5 * kMiB, 10), pattern(5 * kMiB, 11), pattern(kMiB + 7, 12)};
  auto upload = client_->createMultipartUpload(k, "application/x-multi");
  ASSERT_TRUE(upload) << upload.error().logText;
  std::vector<CompletedPart> done;
  for (int i = 0; i < 3; ++i) {
    // Part numbers start at 1 while the arrays start at 0, hence i + 1 here and in the list that
    // completes the upload.
    auto etag = client_->uploadPart(k, *upload, i + 1, parts[i].size(), sourceOf(parts[i], kMiB));
    ASSERT_TRUE(etag) << etag.error().logText;
    // A part's ETag is its MD5, here from an independent digest.
    EXPECT_EQ(*etag, "\"" + md5Hex(parts[i]) + "\"");
    done.push_back({i + 1, *etag});
  }

  // The parts have to be listed before completion, since completing the upload ends its id.
  auto listed = client_->listParts(k, *upload);
  ASSERT_TRUE(listed) << listed.error().logText;
  ASSERT_EQ(listed->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*listed)[i].number, i + 1);
    EXPECT_EQ((*listed)[i].etag, done[i].etag);
    EXPECT_EQ((*listed)[i].size, parts[i].size());
  }

  auto completed = client_->completeMultipartUpload(k, *upload, done);
  ASSERT_TRUE(completed) << completed.error().logText;
  EXPECT_FALSE(completed->empty());

  auto info = client_->headObject(k);
  ASSERT_TRUE(info) << info.error().logText;
  EXPECT_EQ(info->size, 11 * kMiB + 7);
  DigestSink sink;
  auto got = client_->getObject(k, std::nullopt, sink);
  ASSERT_TRUE(got) << got.error().logText;
  EXPECT_EQ(sink.bytes, 11 * kMiB + 7);
  EXPECT_EQ(sink.digest.hexDigest(), utils::SHA256(parts[0] + parts[1] + parts[2]));
  EXPECT_TRUE(client_->deleteObject(k));
}

TEST_P(S3ClientSwiftTest, ShortMiddlePartIsRefusedAndTheUploadCanBeAborted) {
  const std::string k = key("too-small");
  auto upload = client_->createMultipartUpload(k);
  ASSERT_TRUE(upload) << upload.error().logText;
  std::vector<CompletedPart> done;
  // Both parts are 1 MiB, so the first breaks the size rule for parts that aren't last. Each
  // upload still succeeds, because the store judges the sizes only at completion.
  for (int i = 1; i <= 2; ++i) {
    const std::string part = pattern(kMiB, i);
    auto etag = client_->uploadPart(k, *upload, i, part.size(), sourceOf(part));
    ASSERT_TRUE(etag) << etag.error().logText;
    done.push_back({i, *etag});
  }
  auto completed = client_->completeMultipartUpload(k, *upload, done);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().kind, ErrorKind::Refused);
  EXPECT_EQ(completed.error().code, "EntityTooSmall");

  // A refused completion leaves the upload open with its parts stored, so it has to be aborted.
  // Afterwards the id is unknown and no object has appeared under the key.
  auto aborted = client_->abortMultipartUpload(k, *upload);
  ASSERT_TRUE(aborted) << aborted.error().logText;
  auto parts = client_->listParts(k, *upload);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().kind, ErrorKind::NotFound);
  auto head = client_->headObject(k);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::NotFound);
}

TEST_P(S3ClientSwiftTest, PresignedLinkServesTheObjectWithItsDispositionUntilItExpires) {
  const std::string data = "presigned body";
  const std::string k = key("report 1.txt");
  put(k, data);
  const std::string disposition = "attachment; filename=\"report 1.txt\"; filename*=UTF-8''report%201.txt";

  auto link = client_->presignGet(k, 600, disposition);
  ASSERT_TRUE(link) << link.error().logText;
  // rfind with position 0 matches only at the start, so this checks that the link begins with the
  // endpoint.
  EXPECT_EQ(link->rfind(store_->endpoint() + "/", 0), 0u) << *link;
  auto ok = fetch(*link);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, data);
  EXPECT_EQ(ok.contentDisposition, disposition);

  // Another disposition in the same link breaks its signature.
  const std::string encoded = "filename%3D%22report%201.txt%22";
  std::string tampered = *link;
  // The replacement relies on the link holding exactly this encoding. If it did not, find would
  // return npos and replace would throw, so the escaping is checked as well.
  tampered.replace(tampered.find(encoded), encoded.size(), "filename%3D%22evil.exe%22");
  EXPECT_EQ(fetch(tampered).status, 403);

  // Signed two hours ago for one minute.
  clock_.advance(-std::chrono::hours(2));
  // Only the client's clock went back, not the store's. The link ran out 60 seconds after its
  // signing time, which is 119 minutes ago for the store.
  auto old = client_->presignGet(k, 60, disposition);
  ASSERT_TRUE(old);
  auto expired = fetch(*old);
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body, data);
}

TEST_P(S3ClientSwiftTest, PublicHostNameIsSentAndSignedAndNamesTheLinks) {
  auto c = config();
  // This name does not resolve, so the upload can work only if the client still connects to the
  // endpoint and uses the name for the Host header and the signature alone.
  c.hostname = "files.example.test:8443";
  auto client = open(c);
  const std::string k = key("hosted");
  auto put = client->putObject(k, 5, sourceOf("hello"));
  ASSERT_TRUE(put) << put.error().logText;
  auto link = client->presignGet(k, 600);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->rfind("http://files.example.test:8443/" + std::string(kBucket) + "/", 0), 0u) << *link;
  // The link names port 8443, where nothing needs to listen. The request goes to the store's real
  // port but keeps the public name in its Host header, as behind a reverse proxy.
  auto got = fetch(*link, store_->port());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
}

TEST_P(S3ClientSwiftTest, WrongSecretIsRefusedWithTheStoresCode) {
  auto c = config();
  c.credentials.secretAccessKey = "not-the-secret";
  auto client = open(c);
  auto put = client->putObject(key("denied"), 3, sourceOf("abc"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::Refused);
  EXPECT_EQ(put.error().status, 403);
  EXPECT_EQ(put.error().code, "SignatureDoesNotMatch");
  // Log text must not carry the secret, even when the failure is about that secret.
  EXPECT_EQ(put.error().logText.find("not-the-secret"), std::string::npos);
  // Without a response body there is no code to read, so the 403 alone has to yield Refused and
  // not NotFound.
  auto head = client->headObject(key("denied"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::Refused);
  EXPECT_EQ(head.error().status, 403);
}

TEST_P(S3ClientSwiftTest, StoppedSourceOrSinkAbortsAndTheClientCarriesOn) {
  const std::string k = key("aborted");
  // Gives 1000 bytes, then nothing, of the 5000 announced.
  int calls = 0;
  // A source returns the number of bytes it wrote to buf, and 0 means it has no more. Ending at
  // 1000 of 5000 bytes must abort the request, as the announced length can no longer be met.
  auto half = [&calls](char* buf, std::size_t cap) -> std::size_t {
    if (++calls > 1) return 0;
    std::memset(buf, 'x', std::min<std::size_t>(cap, 1000));
    return std::min<std::size_t>(cap, 1000);
  };
  auto put = client_->putObject(k, 5000, half);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::Aborted);
  // The cut-off upload must not leave a truncated object behind.
  EXPECT_EQ(client_->headObject(k).error().kind, ErrorKind::NotFound);

  const std::string data = pattern(3 * kMiB, 3);
  // The same client is used on purpose. The aborted request left its connection in the middle of a
  // body, so this succeeds only if the client doesn't send the next request into that connection.
  put = client_->putObject(k, data.size(), sourceOf(data));
  ASSERT_TRUE(put) << put.error().logText;
  // Refuses the first piece, like a downloader who has gone away. With 3 MiB to send, much of the
  // body is still unread when the client has to stop.
  struct Refusing : ByteSink {
    bool write(std::string_view) override { return false; }
  } refusing;
  auto got = client_->getObject(k, std::nullopt, refusing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Aborted);

  StringSink sink;
  got = client_->getObject(k, std::nullopt, sink);
  ASSERT_TRUE(got) << got.error().logText;
  EXPECT_TRUE(sink.data == data);
}

// A CONNECT-only HTTP proxy on loopback that counts the tunnels it opens.
class TunnelProxy {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The thread starts in the
  // constructor body, when all members exist, including those declared after thread_.
  TunnelProxy() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    // A blocking accept is not woken by close(); a last connection ends it.
    stopping_ = true;
    // The order matters: stopping_ is set before the wake-up connection, so serve() sees it when
    // accept returns. thread_ is joined before the loop over pumps_, as serve() may add to that
    // vector until it ends. The pumps finish only when their connections close, so clients must be
    // gone before the proxy is destroyed.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int tunnels() const { return tunnels_; }

 private:
  using tcp = boost::asio::ip::tcp;
  // Takes connections one after another and hands each open tunnel to two pump threads, so a long
  // transfer doesn't hold up the next accept. A connection that fails on the way is dropped by
  // continue, which releases its socket.
  void serve() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stopping_) return;
      boost::asio::streambuf head;
      // This may read past the blank line, and such bytes would be lost with head. A client waits
      // for the proxy's 200 before it sends anything into the tunnel, so none are expected.
      boost::asio::read_until(*client, head, "\r\n\r\n", ec);
      std::string line(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
      if (ec || line.rfind("CONNECT ", 0) != 0) continue;
      std::string target = line.substr(8, line.find(' ', 8) - 8);
      auto upstream = std::make_shared<tcp::socket>(io_);
      upstream->connect({boost::asio::ip::make_address("127.0.0.1"),
                         static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))},
                        ec);
      if (ec) continue;
      // Counted before the 200 is sent, so the number already includes a tunnel by the time its
      // client can use it.
      ++tunnels_;
      boost::asio::write(*client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
      // Each direction has its own thread, as both reads block. Both lambdas hold both sockets by
      // shared_ptr, so the sockets stay open until the second pump has ended.
      pumps_.emplace_back([client, upstream] { pump(*client, *upstream); });
      pumps_.emplace_back([client, upstream] { pump(*upstream, *client); });
    }
  }
  // Copies one direction until the sender closes or an error occurs.
  static void pump(tcp::socket& from, tcp::socket& to) {
    char buf[65536];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      boost::asio::write(to, boost::asio::buffer(buf, n), ec);
      if (ec) break;
    }
    // Closes only the sending side, which passes the end of the stream on while the opposite
    // direction can still deliver what is under way.
    to.shutdown(tcp::socket::shutdown_send, ec);
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  // Written by the serving thread and read by the test's thread, hence atomic, like stopping_.
  std::atomic<int> tunnels_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

TEST_P(S3ClientSwiftTest, HttpsWithTheStoresCertificateThroughAProxyOnOneConnection) {
  auto c = config();
  c.endpointUrl = store_->tlsEndpoint();
  c.caFile = store_->caFile();
  {
    // Declared before the client so that it is destroyed after it. The proxy's destructor waits
    // for the pumps, which end only once the client has closed its connection; the other way round
    // it would hang.
    TunnelProxy proxy;
    c.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto client = open(c);
    const std::string data = pattern(700000, 4);
    const std::string k = key("secure");
    auto put = client->putObject(k, data.size(), sourceOf(data));
    ASSERT_TRUE(put) << put.error().logText;
    StringSink sink;
    // Bytes 100 to 199 inclusive are 100 bytes, which matches substr(100, 100).
    auto got = client->getObject(k, ByteRange{100, 199}, sink);
    ASSERT_TRUE(got) << got.error().logText;
    EXPECT_EQ(sink.data, data.substr(100, 100));
    auto info = client->headObject(k);
    ASSERT_TRUE(info) << info.error().logText;
    EXPECT_EQ(info->size, data.size());
    // Upload, ranged download and HEAD shared one tunnel, so the client kept its TLS connection
    // open between requests.
    EXPECT_EQ(proxy.tunnels(), 1);
  }

  // Without the certificate among its trusted ones the client refuses.
  c.proxy.clear();
  c.caFile.clear();
  auto untrusting = open(c);
  // The object still exists from the block above, so the failure comes from the certificate and
  // not from a missing key. No HTTP answer was received, hence Unavailable and not Refused.
  auto head = untrusting->headObject(key("secure"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::Unavailable);
  EXPECT_NE(head.error().message.find("TLS"), std::string::npos) << head.error().message;
}

// The last argument names the runs V2 and V4 in place of the default indexes 0 and 1. These names
// also become part of the object keys built by key().
INSTANTIATE_TEST_SUITE_P(BothSignatures, S3ClientSwiftTest,
                         ::testing::Values(SignatureVersion::V2, SignatureVersion::V4),
                         [](const auto& info) { return info.param == SignatureVersion::V4 ? "V4" : "V2"; });

}  // namespace
}  // namespace stowly::storage::s3
