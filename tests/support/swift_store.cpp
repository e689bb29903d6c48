/*
 * Builds a small Swift installation in a temporary folder and runs it as child processes: three
 * storage servers, a proxy, and a second proxy when TLS is asked for. The constructor chooses
 * ports, writes the rings and configurations that name them, spawns the servers and waits until
 * they answer. servers_ holds a process id and a pidfd per child, and both the start-up wait and
 * stop() watch those pidfds to see a server end. SwiftEnvironment shares one such store through
 * file-level variables and turns a missing installation into a skip and a failed start into a test
 * failure.
 */
#include "support/swift_store.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "storage/s3/signing.hpp"
#include "support/http_client.hpp"

namespace stowly::test {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Debian's interpreter, not one that a PATH may put first: Swift's modules
// are installed for it alone.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// One allowance for all the servers together, counted from the start of waitHealthy().
constexpr auto kStartDeadline = std::chrono::seconds(150);

std::string currentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Runs a command to its end; returns its exit status, output in logPath.
int runToEnd(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv searches no PATH, so callers pass a full path as the first argument. If it cannot be
    // run, the child leaves with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal handler can interrupt the wait; without another try, status would still be 0 and read
  // as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// zip pairs the kinds with argv[2] to argv[4], so the ports must come in the order account,
// container, object. RingBuilder(4, 1, 1) means 2^4 = 16 partitions, one replica and at least one
// hour between moves of a partition. The single device d0 is the folder the constructor makes
// under devices.
constexpr const char* kRingScript = R"(import sys
from swift.common.ring import RingBuilder
folder = sys.argv[1]
for kind, port in zip(("account", "container", "object"), sys.argv[2:5]):
    builder = RingBuilder(4, 1, 1)
    builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
                     "device": "d0", "weight": 1})
    builder.rebalance()
    builder.get_ring().save("%s/%s.ring.gz" % (folder, kind))
)";

// The text ends inside the [DEFAULT] section, which lets proxyConf() append its TLS lines
// directly. workers = 0 keeps each server in the one process that spawn() records, and mount_check
// = false is needed because devices/d0 is an ordinary folder and no mount point.
std::string commonSettings(const std::string& dir, std::uint16_t port) {
  return "[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = " + std::to_string(port) +
         "\nworkers = 0\nuser = " + currentUser() + "\nswift_dir = " + dir + "\ndevices = " + dir +
         "/devices\nmount_check = false\ndisable_fallocate = true\nrecon_cache_path = " + dir + "/cache\n";
}

std::string storageServerConf(const std::string& dir, const std::string& kind, std::uint16_t port) {
  return commonSettings(dir, port) + "\n[pipeline:main]\npipeline = " + kind + "-server\n\n[app:" + kind +
         "-server]\nuse = egg:swift#" + kind + "\n";
}

// The pipeline's order matters: s3api stands before tempauth so that it can translate an S3
// request first, and slo follows because s3api builds multipart uploads on it. account_autocreate
// spares a separate step to create the account. The tempauth user and the location have to agree
// with accessKey(), secretKey() and region().
std::string proxyConf(const std::string& dir, std::uint16_t port, const std::string& tlsLines) {
  return commonSettings(dir, port) + tlsLines +
         R"(
[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

# tempauth keeps its tokens through this filter; no memcached has to run.
[filter:cache]
use = egg:swift#memcache

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:s3api]
use = egg:swift#s3api
location = us-east-1

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo
)";
}

// The status of a plain GET /healthcheck; 0 when nothing answered.
int healthStatus(std::uint16_t port) {
  try {
    return request(port, "GET", "/healthcheck").status;
  } catch (const std::exception&) {
    return 0;
  }
}

bool plainHealthy(std::uint16_t port) { return healthStatus(port) == 200; }

// A storage server has no health check; any answer at all, even to a path
// it refuses, means it has loaded and will serve the proxy. Until then the
// proxy answers 503 for whatever needs it, e.g. every object write while
// only the object server is still starting.
bool answers(std::uint16_t port) { return healthStatus(port) != 0; }

// Any failure on the way, from a refused connection to a broken handshake, counts as not healthy
// yet. Only the first 12 bytes, HTTP/1.1 200, are compared; a failed read leaves n at 0 and the
// result false.
bool tlsHealthy(std::uint16_t port) {
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    s.handshake(asio::ssl::stream_base::client);
    const std::string req = "GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    char buf[64];
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    return std::string_view(buf, n).rfind("HTTP/1.1 200", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> SwiftStore::unavailableReason() {
  for (const char* path : {"/usr/bin/swift-proxy-server", "/usr/bin/swift-account-server",
                           "/usr/bin/swift-container-server", "/usr/bin/swift-object-server", kPython, kOpenssl}) {
    if (access(path, X_OK) != 0)
      return std::string(path) +
             " is missing (Debian packages swift swift-proxy swift-account swift-container swift-object openssl)";
  }
  return std::nullopt;
}

SwiftStore::SwiftStore(Options options) {
  std::string tmpl = (fs::temp_directory_path() / "stowly-swift-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  try {
    fs::create_directories(dir_ + "/devices/d0");
    fs::create_directories(dir_ + "/cache");
    // The ports are chosen before anything starts, since the rings tell the proxy where the
    // storage servers listen and each configuration names its own port.
    const std::uint16_t accountPort = freePort(), containerPort = freePort(), objectPort = freePort();
    proxyPort_ = freePort();
    storagePorts_ = {accountPort, containerPort, objectPort};
    writeFile(dir_ + "/rings.py", kRingScript);
    if (runToEnd({kPython, dir_ + "/rings.py", dir_, std::to_string(accountPort), std::to_string(containerPort),
                  std::to_string(objectPort)},
                 dir_ + "/rings.log") != 0)
      throw std::runtime_error("building the rings failed: " + readFile(dir_ + "/rings.log"));

    writeFile(dir_ + "/account.conf", storageServerConf(dir_, "account", accountPort));
    writeFile(dir_ + "/container.conf", storageServerConf(dir_, "container", containerPort));
    writeFile(dir_ + "/object.conf", storageServerConf(dir_, "object", objectPort));
    writeFile(dir_ + "/proxy.conf", proxyConf(dir_, proxyPort_, ""));
    if (options.tls) {
      if (runToEnd({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"},
                   dir_ + "/openssl.log") != 0)
        throw std::runtime_error("making a certificate failed: " + readFile(dir_ + "/openssl.log"));
      tlsPort_ = freePort();
      writeFile(dir_ + "/proxy-tls.conf",
                proxyConf(dir_, tlsPort_, "cert_file = " + dir_ + "/cert.pem\nkey_file = " + dir_ + "/key.pem\n"));
    }

    spawn("account", {kPython, "/usr/bin/swift-account-server", dir_ + "/account.conf", "-v"});
    spawn("container", {kPython, "/usr/bin/swift-container-server", dir_ + "/container.conf", "-v"});
    spawn("object", {kPython, "/usr/bin/swift-object-server", dir_ + "/object.conf", "-v"});
    spawn("proxy", {kPython, "/usr/bin/swift-proxy-server", dir_ + "/proxy.conf", "-v"});
    if (options.tls) spawn("proxy-tls", {kPython, "/usr/bin/swift-proxy-server", dir_ + "/proxy-tls.conf", "-v"});
    waitHealthy();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the servers already spawned and the
    // folder are cleared here. The exception has already copied the logs that stop() deletes.
    stop();
    throw;
  }
}

SwiftStore::~SwiftStore() { stop(); }

void SwiftStore::spawn(const std::string& name, const std::vector<std::string>& argv) {
  const std::string logPath = dir_ + "/" + name + ".log";
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The servers go when the test program goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, the death signal would not come; the changed
    // parent id shows it.
    if (getppid() != parent) _exit(1);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // A pidfd becomes readable when the process ends, which gives poll() something to wait on. If
  // the call fails it is -1, which poll() passes over and stop() answers with SIGKILL.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  servers_.push_back({name, pid, pidfd});
}

// Probes in rounds and remembers success: with account and container up but object still loading,
// storageUp stays at 2 and the next round asks no storage server but object. Both proxies are
// remembered the same way, and tlsUp begins true when there is no TLS port. fds runs parallel to
// servers_, so an index found in one names the server in the other.
void SwiftStore::waitHealthy() {
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  std::vector<pollfd> fds;
  for (const auto& s : servers_) fds.push_back({s.pidfd, POLLIN, 0});
  bool plainUp = false, tlsUp = tlsPort_ == 0;
  std::size_t storageUp = 0;
  for (;;) {
    while (storageUp < storagePorts_.size() && answers(storagePorts_[storageUp])) ++storageUp;
    plainUp = plainUp || plainHealthy(proxyPort_);
    tlsUp = tlsUp || tlsHealthy(tlsPort_);
    if (storageUp == storagePorts_.size() && plainUp && tlsUp) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Swift did not answer its health check in time:\n" + logs());
    // Between two probes, wait on the servers' ends: one that exits means
    // the store will never come up.
    if (::poll(fds.data(), fds.size(), 100) > 0) {
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0)
          throw std::runtime_error("the Swift " + servers_[i].name + " server exited while starting:\n" + logs());
    }
  }
}

std::string SwiftStore::endpoint() const { return "http://127.0.0.1:" + std::to_string(proxyPort_); }

std::string SwiftStore::tlsEndpoint() const {
  return tlsPort_ == 0 ? std::string() : "https://127.0.0.1:" + std::to_string(tlsPort_);
}

std::string SwiftStore::caFile() const { return dir_ + "/cert.pem"; }

void SwiftStore::createBucket(const std::string& name) const {
  // Each try signs a new request with the current time. After the first, up to 20 more follow half
  // a second apart, about 10 s of pauses in all.
  auto put = [&] {
    storage::s3::SignedRequest r{"PUT", "/" + name, {}, {}, ""};
    storage::s3::v2::signHeaders(r, {accessKey(), secretKey(), ""}, std::chrono::system_clock::now());
    Headers headers(r.headers.begin(), r.headers.end());
    return request(proxyPort_, "PUT", "/" + name, headers);
  };
  auto answer = put();
  // A busy machine makes a fresh store answer 503 "reduce your request rate"
  // for a while.
  for (int attempt = 0; answer.status == 503 && attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    answer = put();
  }
  if (answer.status != 200) throw std::runtime_error("creating bucket " + name + ": " + answer.body);
}

std::string SwiftStore::logs() const {
  std::string out;
  for (const auto& s : servers_) {
    std::string text = readFile(dir_ + "/" + s.name + ".log");
    // Keeps the end of the log: of 10000 bytes, the first 6000 are dropped.
    if (text.size() > 4000) text = "…" + text.substr(text.size() - 4000);
    out += "--- " + s.name + " ---\n" + text + "\n";
  }
  return out;
}

// Signals every server before waiting for the first, so that they shut down side by side. Clearing
// servers_ and dir_ at the end makes a second call, such as the destructor's, do nothing.
void SwiftStore::stop() {
  for (auto& s : servers_)
    if (s.pid > 0) kill(s.pid, SIGTERM);
  for (auto& s : servers_) {
    if (s.pid <= 0) continue;
    pollfd p{s.pidfd, POLLIN, 0};
    // poll() gives 0 after 10 s without an end and a negative value on error; in either case
    // SIGKILL lets the blocking waitpid below return.
    if (s.pidfd < 0 || ::poll(&p, 1, 10000) <= 0) kill(s.pid, SIGKILL);
    int status;
    while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (s.pidfd >= 0) close(s.pidfd);
    s.pid = -1;
  }
  servers_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

namespace {
// SetUp() ends in one of three states: gSkip holds why Swift cannot run, gStore holds the running
// store, or gStore is null and gStartError holds the reason.
std::unique_ptr<SwiftStore> gStore;
std::optional<std::string> gSkip;
std::string gStartError;
}  // namespace

void SwiftEnvironment::SetUp() {
  gSkip = SwiftStore::unavailableReason();
  if (gSkip) return;
  try {
    gStore = std::make_unique<SwiftStore>(SwiftStore::Options{true});
  } catch (const std::exception& e) {
    gStartError = e.what();
  }
}

void SwiftEnvironment::TearDown() { gStore.reset(); }

SwiftStore* SwiftEnvironment::store() { return gStore.get(); }

void SwiftEnvironment::use(SwiftStore*& store) {
  // The two macros below return from this function alone, so the caller learns the outcome from
  // store: it stays null unless neither has fired.
  store = nullptr;
  if (gSkip) GTEST_SKIP() << *gSkip;
  ASSERT_NE(gStore, nullptr) << gStartError;
  store = gStore.get();
}

}  // namespace stowly::test
