// The reverse proxy recipe, docs/nginx.conf, run by Debian's nginx in front
// of the real service: only its ports, the service's address and the
// certificate paths are changed. Uploads must stream through, Range requests
// pass, and the rate limiters see the address nginx saw, never one a client
// wrote itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/share_chunk_e2e.hpp"
#include "support/bytes.hpp"

#ifndef STOWLY_SOURCE_DIR
// Without the definition from the build, docs/nginx.conf is looked up relative to the working
// directory, so the test has to be run from the source root.
#define STOWLY_SOURCE_DIR "."
#endif

namespace stowly::e2e {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using test::kMiB;
constexpr const char* kNginx = "/usr/sbin/nginx";
// The certificate, the TLS server name, the name check and the Host header all use this value and
// have to agree.
constexpr const char* kServerName = "share.example.org";

// The final call after the loop catches a condition that became true during the last sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The error-code overload turns a refused connection into false instead of an exception, so this
// can be polled while nginx is starting. The socket closes on return.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Replaces every match of pattern, which must occur exactly `times` times:
// a recipe reshaped without this test changing fails here, not later.
std::string replaceAll(const std::string& text, const std::string& pattern, const std::string& with, int times) {
  // pattern is a regular expression, so dots and brackets meant literally must be escaped. In the
  // replacement text "$" has a special meaning and must not be used as a plain character.
  const std::regex re(pattern);
  const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
  if (n != times)
    throw std::runtime_error("docs/nginx.conf: \"" + pattern + "\" found " + std::to_string(n) + " times, expected " +
                             std::to_string(times));
  return std::regex_replace(text, re, with);
}

// The recipe with test ports and paths, under a main configuration like
// Debian's that keeps every file nginx writes in the temporary prefix.
class Nginx {
 public:
  // Makes the certificate, rewrites the recipe, starts nginx and returns when both ports accept
  // connections. Each step that fails throws, with the log where there is one.
  explicit Nginx(std::uint16_t servicePort) {
    const std::string key = dir_.file("privkey.pem");
    const std::string cert = dir_.file("fullchain.pem");
    // A self-signed certificate whose key has no passphrase, so nginx can start without asking for
    // one. The subjectAltName is what the client's host name check compares. Being self-signed,
    // the same file also serves as the client's CA file.
    const std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        std::string(kServerName) + " -addext subjectAltName=DNS:" + kServerName + " -keyout " + key + " -out " + cert +
        " >" + dir_.file("openssl.log") + " 2>&1";
    if (std::system(openssl.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate: " + test::readFile(dir_.file("openssl.log")));
    certPath_ = cert;

    httpPort_ = test::freePort();
    httpsPort_ = test::freePort();
    std::string site = test::readFile(STOWLY_SOURCE_DIR "/docs/nginx.conf");
    if (site.empty()) throw std::runtime_error("docs/nginx.conf is missing");
    const std::string http = std::to_string(httpPort_);
    const std::string https = std::to_string(httpsPort_);
    // The patterns don't overlap: "listen 80;" doesn't match the "listen [::]:80;" line, and text
    // already replaced doesn't match a later pattern, so each is expected exactly once.
    site = replaceAll(site, R"(listen 80;)", "listen 127.0.0.1:" + http + ";", 1);
    site = replaceAll(site, R"(listen \[::\]:80;)", "listen [::1]:" + http + ";", 1);
    site = replaceAll(site, R"(listen 443 ssl;)", "listen 127.0.0.1:" + https + " ssl;", 1);
    site = replaceAll(site, R"(listen \[::\]:443 ssl;)", "listen [::1]:" + https + " ssl;", 1);
    site =
        replaceAll(site, R"(server 127\.0\.0\.1:29344;)", "server 127.0.0.1:" + std::to_string(servicePort) + ";", 1);
    // The space after ssl_certificate keeps this pattern from matching the ssl_certificate_key
    // line, which is replaced separately.
    site = replaceAll(site, R"(ssl_certificate \S+;)", "ssl_certificate " + cert + ";", 1);
    site = replaceAll(site, R"(ssl_certificate_key \S+;)", "ssl_certificate_key " + key + ";", 1);
    test::writeFile(dir_.file("stowly.conf"), site);

    const std::string p = dir_.path();
    // With "daemon off" the forked process remains nginx's master, which the waitpid calls here
    // and in stop rely on.
    std::string main =
        "daemon off;\nworker_processes 1;\npid " + p + "/nginx.pid;\nerror_log " + p + "/error.log notice;\n";
    // As root, nginx would hand its workers to "nobody", who may not enter
    // this prefix.
    if (::geteuid() == 0) main += "user root;\n";
    main += "events { worker_connections 64; }\nhttp {\n  access_log " + p + "/access.log;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      main += "  " + std::string(t) + "_temp_path " + p + "/" + t + ";\n";
    // The recipe is included inside the http block, so it may hold only directives that nginx
    // allows there.
    main += "  include " + p + "/stowly.conf;\n}\n";
    test::writeFile(dir_.file("nginx.conf"), main);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Output goes to a file, so that messages from before the error log is open can be shown by
      // log().
      const std::string out = dir_.file("nginx.out");
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (f) dup2(fileno(f), 2);
      execl(kNginx, kNginx, "-p", (p + "/").c_str(), "-c", dir_.file("nginx.conf").c_str(), "-e",
            dir_.file("error.log").c_str(), static_cast<char*>(nullptr));
      // If execl fails, the child ends here without running the parent's exit handlers, and the
      // wait below notices its exit.
      _exit(127);
    }
    // The wait ends early when the child has exited: pid_ becomes -1 and true is returned, so a
    // bad configuration doesn't cost the full 20 seconds. "up" alone therefore doesn't mean
    // success, and the check below also looks at pid_.
    const bool up = waitFor([&] {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return accepts(httpPort_) && accepts(httpsPort_);
    });
    if (pid_ < 0 || !up) {
      // A constructor that throws never reaches the destructor, so a child that is still running
      // has to be stopped here.
      stop();
      throw std::runtime_error("nginx did not start: " + log());
    }
  }

  ~Nginx() { stop(); }

  std::uint16_t httpPort() const { return httpPort_; }
  std::uint16_t httpsPort() const { return httpsPort_; }
  const std::string& certPath() const { return certPath_; }
  // Asks nginx to end, waits up to 5 seconds, then kills it. Resetting pid_ makes a second call do
  // nothing, and keeps a process id that the system may have given to another process from being
  // signalled.
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::string log() const { return test::readFile(dir_.file("nginx.out")) + test::readFile(dir_.file("error.log")); }

 private:
  test::TempDir dir_;
  std::string certPath_;
  std::uint16_t httpPort_ = 0;
  std::uint16_t httpsPort_ = 0;
  pid_t pid_ = -1;
};

// One HTTPS connection to nginx from a chosen loopback address, checking
// that nginx shows the recipe's certificate for its server name.
class Client {
 public:
  // Connects, completes the TLS handshake and throws if any step fails, including a certificate
  // that doesn't match.
  Client(std::uint16_t port, const std::string& from, const std::string& caFile) : tls_(io_, context(caFile)) {
    auto& sock = tls_.next_layer();
    sock.open(tcp::v4());
    sock.bind({asio::ip::make_address(from), 0});
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // The server name and the verify callback must be in place before the handshake, which is
    // where they are used.
    SSL_set_tlsext_host_name(tls_.native_handle(), kServerName);
    tls_.set_verify_callback(ssl::host_name_verification(kServerName));
    tls_.handshake(ssl::stream_base::client);
  }

  void send(std::string_view bytes) { asio::write(tls_, asio::buffer(bytes.data(), bytes.size())); }

  // Reads one response. head must be true for an answer to HEAD: it announces a Content-Length but
  // has no body, and the parser would wait for bytes that don't come.
  Reply receive(bool head = false) {
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    // Beast's default body limit is far below the 100 MiB that one test downloads.
    p.body_limit(boost::none);
    p.skip(head);
    bhttp::read(tls_, buf, p);
    Reply r;
    auto& m = p.get();
    r.raw.status = static_cast<int>(m.result_int());
    for (auto& f : m) r.raw.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.raw.body = std::move(m.body());
    // JSON answers are also parsed, so that detailString works on them; file contents stay as raw
    // bytes.
    if (r.raw.header("Content-Type").value_or("").find("application/json") != std::string::npos)
      json::parse(r.raw.body, r.body);
    return r;
  }

 private:
  // Called while tls_ is being initialised. The CA file and verify mode must be set on the context
  // before the stream is made from it, since the stream takes over its settings then.
  ssl::context& context(const std::string& caFile) {
    ctx_.load_verify_file(caFile);
    ctx_.set_verify_mode(ssl::verify_peer);
    return ctx_;
  }

  // The order matters: io_ and ctx_ must be built before tls_, whose constructor uses both.
  asio::io_context io_;
  ssl::context ctx_{ssl::context::tls_client};
  ssl::stream<tcp::socket> tls_;
};

std::string head(const std::string& method, const std::string& target, const test::Headers& headers,
                 std::int64_t length) {
  // "Connection: close" fits the one response that receive reads per Client. A negative length
  // leaves out Content-Length, while 0 still sends it for a request with an empty body.
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + kServerName + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (length >= 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
  return out + "\r\n";
}

// Bytes that differ with their offset, so a slice from the wrong place shows.
std::string pattern(std::int64_t from, std::int64_t n) {
  // Depends on the absolute offset alone, so any slice of the file can be made again without
  // keeping the whole. The unsigned product wraps and its top byte is used: offsets 0, 1 and 2
  // give 0, 158 and 60.
  std::string out(static_cast<std::size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t x = static_cast<std::uint64_t>(from + i) * 0x9E3779B97F4A7C15ull;
    out[static_cast<std::size_t>(i)] = static_cast<char>(x >> 56);
  }
  return out;
}

// One service and one nginx serve the whole suite, so an address locked out by one test stays
// locked for those that follow.
class NginxE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing is started without nginx; SetUp then fails each test with a hint instead of skipping
    // it.
    if (!fs::exists(kNginx)) return;
    // Large enough for the 100 MiB upload below.
    svc = new Service(json::Object{{"uploadSize", 200 * kMiB}});
    // nginx comes second because its configuration needs the service's port.
    nginx = new Nginx(servicePort());
  }
  static void TearDownTestSuite() {
    // Taken down in reverse, so the proxy goes before the service behind it.
    delete nginx;
    delete svc;
    nginx = nullptr;
    svc = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kNginx)) << "nginx is not installed (make test-deps installs it)";
    // Stops the test if the constructor threw during the suite's set-up and left the pointer null.
    ASSERT_NE(nginx, nullptr);
  }

  // Within the fixture this hides the helper of the same name that talks to the service directly.
  // Each call opens a new TLS connection from the given address.
  static Reply call(const std::string& from, const std::string& method, const std::string& target,
                    const test::Headers& headers = {}, const std::string& body = {}) {
    Client c(nginx->httpsPort(), from, nginx->certPath());
    c.send(head(method, target, headers, method == "GET" ? -1 : static_cast<std::int64_t>(body.size())) + body);
    return c.receive(method == "HEAD");
  }

  static Service* svc;
  static Nginx* nginx;
};
Service* NginxE2E::svc = nullptr;
Nginx* NginxE2E::nginx = nullptr;

// Size of the file the service is writing for an upload in flight.
std::int64_t uploadingBytes(const std::string& dataRoot) {
  // -1 means that no upload file was found, which differs from one that is still empty.
  std::int64_t most = -1;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dataRoot, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".uploading" has 10 characters, so the name must have something in front of it.
    if (name.size() > 10 && name.ends_with(".uploading")) {
      // The file can be renamed or removed between the listing and this call; the error code makes
      // that a skipped entry instead of an exception.
      std::error_code sizeEc;
      auto size = fs::file_size(it->path(), sizeEc);
      if (!sizeEc) most = std::max(most, static_cast<std::int64_t>(size));
    }
  }
  return most;
}

TEST_F(NginxE2E, PlainHttpIsSentToHttps) {
  auto r = test::request(nginx->httpPort(), "GET", "/s/ABCDE?x=1");
  EXPECT_EQ(r.status, 301);
  const std::string location = r.header("Location").value_or("");
  EXPECT_EQ(location.rfind("https://", 0), 0u) << location;
  // Path and query must both survive the redirect, or a share link opened over plain HTTP would
  // lose its target.
  EXPECT_TRUE(location.ends_with("/s/ABCDE?x=1")) << location;
}

TEST_F(NginxE2E, HundredMebibyteUploadStreamsThroughAndRangesComeBack) {
  const std::int64_t size = 100 * kMiB;
  const std::string boundary = "stowly-proxy-test-7b1f0c9e4d";
  // The form is put together by hand so the file part can be sent in pieces. The small fields come
  // first and the file last, leaving just the closing boundary to send after the data.
  const std::string before = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"expire_value\"\r\n\r\n1\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"expire_style\"\r\n\r\nday\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
  const std::string after = "\r\n--" + boundary + "--\r\n";
  // Has to equal the bytes sent later: before, 100 blocks of 1 MiB, and after. Too large a value
  // would leave the service waiting; too small a one would cut the form short.
  const std::int64_t length = static_cast<std::int64_t>(before.size() + after.size()) + size;

  Client upload(nginx->httpsPort(), "127.0.0.5", nginx->certPath());
  upload.send(head("POST", "/share/file/", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, length) +
              before);
  // A third of the file, then a pause: the service must be writing it
  // before the rest is even sent. nginx holding the body back would leave
  // it waiting for the end.
  const std::int64_t first = 32 * kMiB;
  for (std::int64_t at = 0; at < first; at += kMiB) upload.send(pattern(at, kMiB));
  // Half of the 32 MiB is enough, as the rest may still be in socket buffers or on its way through
  // nginx.
  EXPECT_TRUE(waitFor([&] { return uploadingBytes(svc->dataRoot()) >= 16 * kMiB; }))
      << "the service has " << uploadingBytes(svc->dataRoot()) << " bytes of the upload while 32 MiB were sent";
  for (std::int64_t at = first; at < size; at += kMiB) upload.send(pattern(at, kMiB));
  upload.send(after);
  Reply shared = upload.receive();
  ASSERT_EQ(shared.status(), 200) << shared.raw.body << nginx->log();
  const std::string code = shared.detailString("code");

  Reply picked = call("127.0.0.5", "POST", "/share/select/", {{"Content-Type", "application/json"}},
                      R"({"code":")" + code + R"("})");
  ASSERT_EQ(picked.status(), 200) << picked.raw.body;
  const std::string link = picked.detailString("text");
  // The link is a path without a host, so it can be used directly as the request target.
  ASSERT_EQ(link.rfind("/share/download?key=", 0), 0u) << link;

  struct Case {
    const char* range;
    std::int64_t from, to;  // inclusive
  };
  // These cover a block in the middle starting at 70 MiB, the first byte, a suffix and an open
  // end. For the size of 104857600, "-4096" means 104853504 to 104857599, and "104857000-" means
  // the last 600 bytes.
  const Case cases[] = {
      {"bytes=73400320-73401343", 73400320, 73401343},
      {"bytes=0-0", 0, 0},
      {"bytes=-4096", size - 4096, size - 1},
      {"bytes=104857000-", 104857000, size - 1},
  };
  for (const auto& c : cases) {
    Reply part = call("127.0.0.5", "GET", link, {{"Range", c.range}});
    EXPECT_EQ(part.status(), 206) << c.range;
    EXPECT_EQ(part.raw.header("Content-Range"),
              "bytes " + std::to_string(c.from) + "-" + std::to_string(c.to) + "/" + std::to_string(size))
        << c.range;
    // Both ends are inclusive, hence the + 1: 73400320 to 73401343 is 1024 bytes.
    EXPECT_TRUE(part.raw.body == pattern(c.from, c.to - c.from + 1)) << c.range;
  }
  // And the whole file, byte for byte.
  Reply whole = call("127.0.0.5", "GET", link);
  ASSERT_EQ(whole.status(), 200);
  // The size is settled first, since compare throws when its start lies beyond the end of the
  // string.
  ASSERT_EQ(static_cast<std::int64_t>(whole.raw.body.size()), size);
  // Goes in steps of 1 MiB, so no second copy of the file is needed and a failure names the block
  // where it starts to differ.
  for (std::int64_t at = 0; at < size; at += kMiB)
    ASSERT_TRUE(whole.raw.body.compare(static_cast<std::size_t>(at), kMiB, pattern(at, kMiB)) == 0) << "at " << at;
}

TEST_F(NginxE2E, LimitersKeyByTheAddressNginxSawNotTheHeadersAClientSent) {
  auto select = [](const std::string& from, const std::string& code, test::Headers headers = {}) {
    return call(from, "GET", "/share/select/?code=" + code, headers);
  };
  std::string contentType;
  const std::string form = test::multipartBody({{"text", "behind the proxy", std::nullopt},
                                                {"expire_value", "1", std::nullopt},
                                                {"expire_style", "day", std::nullopt}},
                                               &contentType);
  Reply text = call("127.0.0.6", "POST", "/share/text/", {{"Content-Type", contentType}}, form);
  ASSERT_EQ(text.status(), 200) << text.raw.body;
  const std::string code = text.detailString("code");

  // One failed look-up locks 127.0.0.2 out; 127.0.0.3 is served.
  EXPECT_EQ(select("127.0.0.2", "00000").status(), 404);
  // The code is right this time, so 423 shows that the address is refused, not the code.
  EXPECT_EQ(select("127.0.0.2", code).status(), 423);
  EXPECT_EQ(select("127.0.0.3", code).status(), 200);

  // Headers that name another address change nothing: a locked client
  // stays locked whatever it claims ...
  const test::Headers elsewhere = {{"X-Real-IP", "10.20.30.40"}, {"X-Forwarded-For", "10.20.30.40"}};
  EXPECT_EQ(select("127.0.0.2", code, elsewhere).status(), 423);
  // ... a client that claims to be the locked one is not locked ...
  const test::Headers lockedOne = {{"X-Real-IP", "127.0.0.2"}, {"X-Forwarded-For", "127.0.0.2"}};
  EXPECT_EQ(select("127.0.0.3", code, lockedOne).status(), 200);
  // ... and a failure under a borrowed name locks the sender itself.
  EXPECT_EQ(select("127.0.0.3", "00000", elsewhere).status(), 404);
  EXPECT_EQ(select("127.0.0.3", code).status(), 423);
  EXPECT_EQ(select("127.0.0.4", code, {{"X-Real-IP", "10.20.30.40"}}).status(), 200);
}

}  // namespace
}  // namespace stowly::e2e
