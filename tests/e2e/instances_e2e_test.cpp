// Two instances of the real binary as one site: separate data folders, one
// secret file, one PostgreSQL database, the Swift store through its S3 layer
// (downloads streamed through the service), behind Debian's nginx in
// round-robin. Whatever instance a request reaches, the site behaves as one.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "store/pg_store.hpp"
#include "support/bytes.hpp"
#include "support/http_client.hpp"
#include "support/postgres_server.hpp"
#include "support/raw_conn.hpp"
#include "support/redis_server.hpp"
#include "support/reply.hpp"
#include "support/service_process.hpp"
#include "support/swift_store.hpp"
#include "utils/crypto.hpp"
#include "utils/secret.hpp"

namespace stowly::e2e {
namespace {

using test::Reply;
using namespace std::chrono;

using test::kMiB;
constexpr const char* kPassword = "admin-pass-1";
constexpr const char* kBucket = "stowly-site";

// Polls cond every 20 ms until it holds or the limit has passed. The call after the loop gives a
// condition that came true during the last sleep one more chance, and makes cond run at least once
// even with a limit of zero. cond is called many times, so it has to bear repetition.
bool waitFor(const std::function<bool()>& cond, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return cond();
}

// Appends the Content-Type to the caller's headers because it carries the boundary used in the
// body; the two have to be sent together.
std::string multipart(const std::vector<test::MultipartItem>& items, test::Headers& headers) {
  std::string contentType;
  std::string body = test::multipartBody(items, &contentType);
  headers.emplace_back("Content-Type", contentType);
  return body;
}

// Repeatable bytes for a given size and seed. The i / 4093 term shifts the sequence slowly, so it
// doesn't simply repeat every 251 bytes and a misplaced chunk changes the result. With seed 2, the
// byte at offset 0 is 2, while the byte at 5 MiB, where a second chunk starts, is (207 + 25 + 2) %
// 251 = 234.
std::string pattern(std::int64_t size, int seed) {
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + seed) % 251);
  return out;
}

// A plain-HTTP nginx on a free port, round-robin over the given ports, the
// request bodies streamed as the site recipe has it.
class RoundRobin {
 public:
  // Writes the configuration, forks nginx and returns once the port accepts connections, so a
  // constructed object can take requests at once.
  explicit RoundRobin(const std::vector<std::uint16_t>& ports) {
    port_ = test::freePort();
    const std::string p = dir_.path();
    // With "daemon off" nginx stays the direct child of the test, so pid_ is the process to signal
    // and to wait for in the destructor.
    std::string conf =
        "daemon off;\nworker_processes 1;\npid " + p + "/nginx.pid;\nerror_log " + p + "/error.log notice;\n";
    // Started as root, nginx would switch its workers to an unprivileged account that may have no
    // access to the temporary folder.
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "events { worker_connections 256; }\nhttp {\n  access_log " + p + "/access.log;\n";
    // nginx's built-in temp paths may lie in system folders that an ordinary user can't write to,
    // so each one is redirected here.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += fmt::format("  {}_temp_path {}/{};\n", t, p, t);
    // No balancing method is named, which leaves nginx's default, round-robin. The keepalive line
    // holds up to 8 idle upstream connections per worker; it depends on HTTP/1.1 and the emptied
    // Connection header set below.
    conf += "  upstream stowly {\n";
    for (auto port : ports) conf += fmt::format("    server 127.0.0.1:{};\n", port);
    conf += "    keepalive 8;\n  }\n";
    // Doubled braces are fmt's way to write a single one. The 1g limit replaces nginx's default of
    // 1m, which would refuse the larger uploads. X-Real-IP is overwritten with the address nginx
    // saw, so a value sent by a client does not get past the proxy.
    conf += fmt::format(
        "  server {{\n    listen 127.0.0.1:{};\n    client_max_body_size 1g;\n"
        "    location / {{\n      proxy_pass http://stowly;\n      proxy_http_version 1.1;\n"
        "      proxy_set_header Connection \"\";\n      proxy_request_buffering off;\n"
        "      proxy_buffering off;\n      proxy_set_header X-Real-IP $remote_addr;\n    }}\n  }}\n}}\n",
        port_);
    test::writeFile(dir_.file("nginx.conf"), conf);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child sends stdout and stderr to nginx.out, which the parent reads if the start fails.
    if (pid_ == 0) {
      const std::string out = dir_.file("nginx.out");
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (f) dup2(fileno(f), 2);
      // -e names the error log before the configuration is read, so early messages land in the
      // private folder too. The cast gives the variadic call a real null pointer as its end mark.
      execl("/usr/sbin/nginx", "/usr/sbin/nginx", "-p", (p + "/").c_str(), "-c", dir_.file("nginx.conf").c_str(), "-e",
            dir_.file("error.log").c_str(), static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
      // parent, which would otherwise run or be flushed a second time.
      _exit(127);
    }
    if (!waitFor([&] { return test::portOpen(port_); }, seconds(10)))
      throw std::runtime_error("nginx did not start: " + test::readFile(dir_.file("error.log")) +
                               test::readFile(dir_.file("nginx.out")));
  }
  // Waiting after SIGTERM reaps the child and makes sure nginx has gone before dir_, destroyed
  // after this body, goes away.
  ~RoundRobin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  // -1 means no child. The check for a positive value before kill matters, since kill(-1) would
  // signal every process the user may reach.
  int pid_ = -1;
};

// The tests share one site, so records, counters and logs from earlier tests are still there. Each
// test therefore works with its own share code, upload id or client address, or measures
// differences.
class InstancesE2E : public ::testing::Test {
 protected:
  // Runs before the first test and looks for what the site needs before starting anything. A
  // missing piece is recorded in skip, and SetUp turns that into a skipped test with the reason.
  static void SetUpTestSuite() {
    if (auto why = test::PostgresServer::unavailableReason()) {
      skip = *why;
      return;
    }
    if (auto why = test::SwiftStore::unavailableReason()) {
      skip = *why;
      return;
    }
    if (::access("/usr/sbin/nginx", X_OK) != 0) {
      skip = "nginx is not installed";
      return;
    }
    // If the constructor throws, site stays null and the assertion in SetUp stops each test before
    // it uses the pointer.
    site = new Site();
  }
  static void TearDownTestSuite() {
    delete site;
    site = nullptr;
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(site);
  }

  // Members are built in the order of their declaration and destroyed in reverse: nginx goes
  // first, then the two instances, and the Redis, Swift and PostgreSQL servers they use go after
  // them.
  struct Site {
    // The order is fixed by dependencies: bucket and database, then schema, then settings and
    // secret file, then the instances, and last nginx, which needs both ports.
    Site() {
      swift.createBucket(kBucket);
      pg.createDatabase("site");
      url = pg.url("site");
      // The site's settings before either instance starts: the S3 store,
      // downloads through the service, chunked uploads on, limiters wide
      // (every request comes from nginx's address).
      auto store = store::PgStore::open(url, 1);
      if (!store) throw std::runtime_error(store.message());
      if (auto m = (*store)->migrate(); !m) throw std::runtime_error(m.message());
      // errorCount is what the look-up test counts up to: 1000 failures are answered with 404 and
      // the next request is refused. Changing it here means changing that loop.
      const json::Object settings{
          {"file_storage", "s3"},
          {"s3_endpoint_url", swift.endpoint()},
          {"s3_bucket_name", kBucket},
          {"s3_access_key_id", swift.accessKey()},
          {"s3_secret_access_key", swift.secretKey()},
          {"s3_region_name", swift.region()},
          {"s3_signature_version", "s3v4"},
          {"s3_proxy", 1},
          {"enableChunk", 1},
          {"uploadSize", 64 * kMiB},
          {"uploadCount", 1000},
          {"errorCount", 1000},
          // The site-wide budget would lock the client's network first.
          {"errorSiteCount", 0},
      };
      if (auto r = (*store)->putValue("settings", json::write(json::Value(settings)), SystemClock::instance()); !r)
        throw std::runtime_error(r.message());
      // The file is created before either instance starts, so both load the same secret instead of
      // racing to make one.
      secretFile = dir.file("secret.key");
      if (auto s = utils::LoadOrCreateSecret(secretFile); !s) throw std::runtime_error(s.message());
      // One after the other: the first stores the password hash both use.
      a = start("a");
      b = start("b");
      nginx = std::make_unique<RoundRobin>(std::vector<std::uint16_t>{a->port(), b->port()});
    }

    // Starts one instance in its own folder under dir, with the database, secret and Redis shared
    // by all of them. The name must be unique among running instances, or two would share a data
    // folder. The caller owns the process.
    std::unique_ptr<test::ServiceProcess> start(const std::string& name) {
      const std::string work = dir.file(name);
      std::filesystem::create_directories(work);
      return std::make_unique<test::ServiceProcess>(
          work, std::vector<std::string>{std::string("STOWLY_ADMIN_PASSWORD=") + kPassword,
                                         "STOWLY_DATABASE_URL=" + url, "STOWLY_SECRET_FILE=" + secretFile,
                                         "STOWLY_REDIS_URL=redis://127.0.0.1:" + std::to_string(redis.port())});
    }

    // Opens a separate handle to the site's database, so a test can look at a row without asking
    // an instance. On failure it records a test failure and returns null, which the caller has to
    // check.
    std::unique_ptr<store::PgStore> records() {
      auto s = store::PgStore::open(url, 1);
      EXPECT_TRUE(s.ok()) << s.message();
      return s ? std::move(s.value()) : nullptr;
    }

    test::TempDir dir;
    test::PostgresServer pg;
    test::SwiftStore swift;
    test::RedisServer redis;
    std::string url;
    std::string secretFile;
    std::unique_ptr<test::ServiceProcess> a, b;
    std::unique_ptr<RoundRobin> nginx;
  };

  // Requests to one path that each instance's access log shows.
  static int served(const test::ServiceProcess& p, const std::string& path) {
    // Counts occurrences of the path in everything the process has printed since it started, so
    // callers compare with a count taken earlier. A longer path that contains this one is counted
    // as well.
    const std::string log = p.stdoutText() + p.stderrText();
    int n = 0;
    for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) ++n;
    return n;
  }

  // The "text" field holds the text itself for a text share and the download link for a file
  // share; callers use it both ways.
  static std::string pickupText(std::uint16_t port, const std::string& code, int* status = nullptr) {
    Reply r = test::postJson(port, "/share/select/", json::Object{{"code", code}});
    if (status) *status = r.status();
    return r.detailString("text");
  }

  // Opens a chunked upload. Size and hash of the whole file are given up front, before any chunk
  // is sent. A refusal is recorded but doesn't stop the test, so callers check the returned id.
  static std::string announce(std::uint16_t port, const std::string& name, const std::string& file,
                              std::int64_t chunkSize) {
    Reply r = test::postJson(port, "/chunk/upload/init/",
                             json::Object{{"file_name", name},
                                          {"chunk_size", chunkSize},
                                          {"file_size", static_cast<std::int64_t>(file.size())},
                                          {"file_hash", utils::SHA256(file)}});
    EXPECT_EQ(r.status(), 200) << r.raw.body;
    return r.detailString("upload_id");
  }
  // index counts from zero, and bytes must be the slice of the file that belongs to it.
  static Reply sendChunk(std::uint16_t port, const std::string& id, std::int64_t index, const std::string& bytes) {
    return test::postForm(port, fmt::format("/chunk/upload/chunk/{}/{}", id, index), {{"chunk", bytes, "blob"}});
  }
  // Completes the upload and fetches the file through nginx.
  static std::string completeAndFetch(std::uint16_t port, const std::string& id) {
    Reply done = test::postJson(port, "/chunk/upload/complete/" + id,
                                json::Object{{"expire_value", 1}, {"expire_style", "day"}});
    EXPECT_EQ(done.status(), 200) << done.raw.body;
    // The pickup and the download are separate requests through nginx, so they may be answered by
    // different instances. The download's status isn't looked at here; callers compare size and
    // hash, which an error page would not match.
    const std::string link = pickupText(site->nginx->port(), done.detailString("code"));
    EXPECT_FALSE(link.empty());
    return test::call(site->nginx->port(), "GET", link).raw.body;
  }

  // Null until the suite's set-up has succeeded. Being inline, these statics need no definition
  // outside the class.
  static inline Site* site = nullptr;
  static inline std::string skip;
};

TEST_F(InstancesE2E, AFileSentToOneIsPickedUpFromTheOther) {
  // 3 MiB + 17 is 3145745 bytes, an unusual size, which lets the disk check at the end recognise
  // the file by size alone.
  const std::string bytes = pattern(3 * kMiB + 17, 1);
  Reply sent = test::postForm(
      site->a->port(), "/share/file/",
      {{"file", bytes, "photo.bin"}, {"expire_value", "1", std::nullopt}, {"expire_style", "day", std::nullopt}});
  ASSERT_EQ(sent.status(), 200) << sent.raw.body;
  const std::string code = sent.detailString("code");
  auto records = site->records();
  ASSERT_TRUE(records);
  auto rec = records->shareByCode(code);
  // Two things can go wrong: the query itself, or a query that works and finds no record.
  ASSERT_TRUE(rec.ok() && *rec);
  EXPECT_EQ((*rec)->Storage, "s3");

  const std::string link = pickupText(site->b->port(), code);
  ASSERT_FALSE(link.empty());
  auto got = test::call(site->b->port(), "GET", link);
  ASSERT_EQ(got.status(), 200);
  EXPECT_EQ(got.raw.body.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
  EXPECT_TRUE(got.raw.body == bytes);
  // Nothing of it is on either instance's disk.
  for (const char* name : {"a", "b"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(site->dir.file(name)))
      EXPECT_FALSE(e.is_regular_file() && e.file_size() == bytes.size()) << e.path();
  }
}

TEST_F(InstancesE2E, FiftyPickupsOfAOnePickupShareHandItOutOnce) {
  const std::uint16_t front = site->nginx->port();
  // In a form body "+" stands for a space, so the stored text is "only once". The style "count"
  // with value 1 allows a single pickup.
  Reply sent = test::call(front, "POST", "/share/text/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                          "text=only+once&expire_value=1&expire_style=count");
  ASSERT_EQ(sent.status(), 200) << sent.raw.body;
  const std::string code = sent.detailString("code");
  // Earlier tests have asked for the same path, so the counts are taken now and subtracted later.
  const int before[] = {served(*site->a, "/share/select/"), served(*site->b, "/share/select/")};

  std::atomic<int> handedOut{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // Captures by reference are valid here because every thread is joined before the locals go out
    // of scope.
    threads.emplace_back([&] {
      int status = 0;
      // pickupText runs first and fills status, which the right side of && then reads. Requiring
      // both keeps an error reply from counting as a handout.
      if (pickupText(front, code, &status) == "only once" && status == 200) ++handedOut;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handedOut.load(), 1);
  // Both instances took their share of the pickups (the log is written
  // when the answer has gone).
  EXPECT_TRUE(waitFor(
      [&] {
        // Waits for the sum, as the split between the two isn't fixed.
        return served(*site->a, "/share/select/") - before[0] + served(*site->b, "/share/select/") - before[1] >= 50;
      },
      seconds(5)));
  // An even split would be 25 each; the bound of 10 leaves room for an uneven one and still fails
  // if one instance took nearly everything.
  EXPECT_GE(served(*site->a, "/share/select/") - before[0], 10);
  EXPECT_GE(served(*site->b, "/share/select/") - before[1], 10);
}

TEST_F(InstancesE2E, FailedLookUpsCountAcrossInstances) {
  // One client (as a proxy names it) alternating between the instances: the
  // limit (1000 a minute here) holds for the site, not for each instance.
  const test::Headers client = {{"X-Real-IP", "10.77.0.1"}};
  // The instances are addressed directly because nginx would replace the X-Real-IP header with its
  // own view of the client.
  const std::uint16_t ports[] = {site->a->port(), site->b->port()};
  // Even rounds go to a and odd ones to b, 500 each. If each instance counted for itself, neither
  // would have reached 1000 and the requests below would still get 404.
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(test::request(ports[i % 2], "GET", "/share/select/?code=ZZZZZ", client).status, 404) << i;
  for (auto port : ports) {
    auto refused = test::request(port, "GET", "/share/select/?code=ZZZZZ", client);
    EXPECT_EQ(refused.status, 423) << refused.body;
    EXPECT_TRUE(refused.header("Retry-After").has_value());
  }
  EXPECT_EQ(test::request(ports[0], "GET", "/share/select/?code=ZZZZZ", {{"X-Real-IP", "10.77.0.2"}}).status, 404)
      << "another client is not held up";
}

TEST_F(InstancesE2E, AChunkedUploadAlternatingBetweenInstancesCompletes) {
  // With 5 MiB chunks this makes three: 5 MiB, 5 MiB and 2 MiB + 5 bytes. substr cuts the last one
  // at the end of the file, so the loop needs no special case.
  const std::string file = pattern(12 * kMiB + 5, 2);
  const std::uint16_t ports[] = {site->a->port(), site->b->port()};
  const std::string id = announce(ports[0], "alternating.bin", file, 5 * kMiB);
  ASSERT_FALSE(id.empty());
  for (std::int64_t i = 0; i < 3; ++i) {
    // a took the announcement, yet (i + 1) % 2 sends chunk 0 to b, chunk 1 to a and chunk 2 to b.
    // The very first chunk already reaches an instance that knows the upload through shared state
    // alone.
    Reply r = sendChunk(ports[(i + 1) % 2], id, i, file.substr(static_cast<size_t>(i * 5 * kMiB), 5 * kMiB));
    ASSERT_EQ(r.status(), 200) << "chunk " << i << ": " << r.raw.body;
  }
  const std::string got = completeAndFetch(ports[0], id);
  EXPECT_EQ(got.size(), file.size());
  EXPECT_EQ(utils::SHA256(got), utils::SHA256(file));
}

TEST_F(InstancesE2E, ASettingsChangeOnOneIsInForceOnTheOther) {
  // The token comes from a and is then used on both instances.
  Reply login = test::postJson(site->a->port(), "/admin/login", json::Object{{"password", kPassword}});
  ASSERT_EQ(login.status(), 200) << login.raw.body;
  const std::string token = "Bearer " + login.detailString("token");
  // The other instance takes the token: one secret file, one stored hash.
  EXPECT_EQ(test::call(site->b->port(), "GET", "/admin/config/get", {{"Authorization", token}}).status(), 200);
  Reply changed = test::call(site->a->port(), "PATCH", "/admin/config/update",
                             {{"Authorization", token}, {"Content-Type", "application/json"}},
                             json::write(json::Value(json::Object{{"name", "One site, two instances"}})));
  ASSERT_EQ(changed.status(), 200) << changed.raw.body;
  const auto start = steady_clock::now();
  EXPECT_TRUE(waitFor(
      [&] {
        // The page served by b is asked for repeatedly until it shows the new name, with no
        // restart or call that tells b about the change.
        return test::call(site->b->port(), "POST", "/").raw.body.find("One site, two instances") != std::string::npos;
      },
      seconds(2)));
  std::printf("[ settings ] in force on the other instance after %lld ms\n",
              static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - start).count()));
}

// Last: it starts and kills an instance of its own.
TEST_F(InstancesE2E, AnUploadWhoseInstanceWasKilledIsFinishedByAnother) {
  // Not among nginx's upstreams, so its death leaves the front end for the other tests untouched.
  auto doomed = site->start("c");
  // 11 MiB in chunks of 5 MiB gives chunks of 5, 5 and 1 MiB.
  const std::string file = pattern(11 * kMiB, 3);
  const std::string id = announce(doomed->port(), "survivor.bin", file, 5 * kMiB);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(sendChunk(doomed->port(), id, 0, file.substr(0, 5 * kMiB)).status(), 200);

  // The second chunk is half sent when the instance dies.
  test::Headers headers;
  // Written by hand over a raw connection, because the request has to stop halfway. Content-Length
  // announces the full body, so the service is still waiting for the rest when it is killed.
  const std::string body = multipart({{"chunk", file.substr(5 * kMiB, 5 * kMiB), "blob"}}, headers);
  std::string head = fmt::format("POST /chunk/upload/chunk/{}/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n", id);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  test::RawConn conn(doomed->port());
  ASSERT_TRUE(conn.send(head + body.substr(0, body.size() / 2)));
  doomed->kill();
  // Waits until the connection has ended before the other instance is asked to go on.
  EXPECT_TRUE(conn.waitClosed());

  // The other instance goes on from what the database holds.
  const std::uint16_t other = site->b->port();
  Reply status = test::call(other, "GET", "/chunk/upload/status/" + id);
  ASSERT_EQ(status.status(), 200) << status.raw.body;
  // Chunk 1 is sent again from its beginning, since half of it was lost with the request. Chunk 0
  // isn't resent, so the final hash matches only if the part taken by the killed instance is still
  // there.
  for (std::int64_t i : {1, 2}) {
    Reply r = sendChunk(other, id, i, file.substr(static_cast<size_t>(i * 5 * kMiB), 5 * kMiB));
    ASSERT_EQ(r.status(), 200) << "chunk " << i << ": " << r.raw.body;
  }
  const std::string got = completeAndFetch(other, id);
  EXPECT_EQ(got.size(), file.size());
  EXPECT_EQ(utils::SHA256(got), utils::SHA256(file));
}

}  // namespace
}  // namespace stowly::e2e
