// The S3 client's own behaviour where no store is needed: configuration
// checks, links, and how it treats connections and answers, against a small
// scripted HTTP server on loopback.
#include "storage/s3/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <thread>

namespace stowly::storage::s3 {
namespace {

using tcp = boost::asio::ip::tcp;

// Answers each request with the next scripted answer; an answer marked
// `close` is followed by closing the connection without saying so first.
class ScriptedServer {
 public:
  struct Answer {
    std::string text;
    bool close = false;
  };
  explicit ScriptedServer(std::vector<Answer> script)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    for (auto& a : script) script_.push_back(std::move(a));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() const { return connections_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // One connection at a time is enough for a blocking client.
  void serve() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
      boost::asio::streambuf in;
      for (;;) {
        std::size_t n = boost::asio::read_until(s, in, "\r\n\r\n", ec);
        if (ec) break;
        std::string head(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + n);
        in.consume(n);
        std::size_t length = 0;
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) at = head.find("content-length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (in.size() < length) boost::asio::read(s, in, boost::asio::transfer_exactly(length - in.size()), ec);
        in.consume(length);
        Answer answer;
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
          if (script_.empty()) break;
          answer = script_.front();
          script_.pop_front();
        }
        boost::asio::write(s, boost::asio::buffer(answer.text), ec);
        if (ec || answer.close) break;
      }
    }
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<std::string> heads_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

ScriptedServer::Answer reply(int status, const std::string& body = "", const std::string& extra = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
          extra + "\r\n" + body};
}

ClientConfig configFor(const std::string& endpoint) {
  ClientConfig c;
  c.endpointUrl = endpoint;
  c.bucket = "bucket";
  c.credentials = {"test:tester", "testing", ""};
  c.connectTimeout = std::chrono::milliseconds(2000);
  c.ioTimeout = std::chrono::milliseconds(2000);
  return c;
}

std::unique_ptr<Client> openOrThrow(ClientConfig c, const Clock& clock = SystemClock::instance()) {
  auto client = Client::open(std::move(c), clock);
  if (!client) throw std::runtime_error(client.error().logText);
  return std::move(*client);
}

TEST(S3ClientTest, ConfigurationIsCheckedWhenOpening) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string bucket;
    std::string proxy;
    std::string caFile;
    bool ok;
  } cases[] = {
      {"http with port", "http://127.0.0.1:8080", "b", "", "", true},
      {"https, default port", "https://s3.example.com", "b", "", "", true},
      {"base path and trailing slash", "http://h:1/store/", "b", "", "", true},
      {"http proxy with credentials", "https://s3.example.com", "b", "http://u:p@127.0.0.1:3128", "", true},
      {"other scheme", "ftp://h", "b", "", "", false},
      {"no scheme", "s3.example.com", "b", "", "", false},
      {"query in the endpoint", "http://h/?x=1", "b", "", "", false},
      {"no bucket", "http://h", "", "", "", false},
      {"bucket with a slash", "http://h", "a/b", "", "", false},
      {"https proxy", "http://h", "b", "https://127.0.0.1:3128", "", false},
      {"proxy with a path", "http://h", "b", "http://127.0.0.1:3128/x", "", false},
      {"unreadable CA file", "https://h", "b", "", "/nonexistent/ca.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = configFor(c.endpoint);
    config.bucket = c.bucket;
    config.proxy = c.proxy;
    config.caFile = c.caFile;
    auto client = Client::open(config);
    EXPECT_EQ(client.ok(), c.ok);
    if (!client.ok()) {
      EXPECT_EQ(client.error().kind, ErrorKind::Invalid);
    }
  }
}

TEST(S3ClientTest, PresignedLinksNameTheEndpointPathAndBucket) {
  ManualClock clock(SysTime(std::chrono::seconds(1000)));
  auto v2 = openOrThrow(configFor("http://127.0.0.1:9/store"), clock);
  auto link = v2->presignGet("a b/c.txt", 60);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->rfind("http://127.0.0.1:9/store/bucket/a%20b/c.txt?AWSAccessKeyId=test%3Atester&Expires=1060&"
                        "Signature=",
                        0),
            0u)
      << *link;

  auto config = configFor("https://s3.example.com");
  config.signatureVersion = SignatureVersion::V4;
  config.region = "auto";
  auto v4 = openOrThrow(config, clock);
  link = v4->presignGet("k", 604800);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->rfind("https://s3.example.com/bucket/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=test%"
                        "3Atester%2F19700101%2Fus-east-1%2Fs3%2Faws4_request&",
                        0),
            0u)
      << *link;
  auto tooLong = v4->presignGet("k", 604801);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().kind, ErrorKind::Invalid);
}

TEST(S3ClientTest, NoServerOrASilentOneIsUnavailable) {
  std::string closedEndpoint;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedEndpoint = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  auto refused = openOrThrow(configFor(closedEndpoint))->headObject("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(refused.error().status, 0);

  // Accepts (in the kernel's backlog) and never answers.
  boost::asio::io_context io;
  tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto config = configFor("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  config.ioTimeout = std::chrono::milliseconds(200);
  auto timedOut = openOrThrow(config)->headObject("k");
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind, ErrorKind::Unavailable);
  EXPECT_NE(timedOut.error().message.find("timed out"), std::string::npos) << timedOut.error().message;
}

TEST(S3ClientTest, AnswersMapToErrorKinds) {
  const std::string slowDown = "<Error><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>";
  const std::string denied = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>No</Message></Error>";
  const std::string internal = "\n\n  <?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>";
  ScriptedServer server(
      {reply(503, slowDown), reply(200, denied), reply(200, internal), reply(500, "not xml"),
       reply(200, "<CompleteMultipartUploadResult><ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>")});
  auto client = openOrThrow(configFor(server.endpoint()));
  const std::vector<CompletedPart> parts = {{1, "\"a&b\""}};

  auto busy = client->deleteObject("k");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(busy.error().code, "SlowDown");
  EXPECT_EQ(busy.error().logText, "S3 DELETE bucket/k: unavailable (503 SlowDown): Reduce your rate");

  // A completion can fail inside a 200 answer.
  auto refused = client->completeMultipartUpload("k", "u", parts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
  EXPECT_EQ(refused.error().code, "AccessDenied");
  auto failed = client->completeMultipartUpload("k", "u", parts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(failed.error().code, "InternalError");

  auto broken = client->headObject("k");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(broken.error().status, 500);

  auto done = client->completeMultipartUpload("k", "u", parts);
  ASSERT_TRUE(done) << done.error().logText;
  EXPECT_EQ(*done, "\"e-2\"");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_EQ(heads[1].rfind("POST /bucket/k?uploadId=u HTTP/1.1\r\n", 0), 0u) << heads[1];
}

TEST(S3ClientTest, KeepsOneConnectionAndReplacesOneTheServerClosed) {
  const std::string head = "ETag: \"x\"\r\n";
  ScriptedServer server({reply(200, "", head),
                         reply(200, "", head),
                         {reply(200, "", head).text, true},
                         reply(200, "", head),
                         reply(200, "", head + "Connection: close\r\n"),
                         reply(200, "", head)});
  auto client = openOrThrow(configFor(server.endpoint()));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto r = client->deleteObject(std::to_string(i));
    ASSERT_TRUE(r) << r.error().logText;
  }
  // Requests 1-3 on the first connection (the server then hangs up
  // silently), 4-5 on the second (closed by "Connection: close"), 6 on a
  // third.
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace stowly::storage::s3
