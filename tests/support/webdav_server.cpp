/*
 * Runs rclone or Apache httpd as a WebDAV server for tests, on a loopback port and with its files
 * in a temporary folder. The constructor prepares the folder, port and certificate, hands over to
 * the start function for the chosen kind, and returns once the port accepts connections. spawn()
 * puts the server in a process group led by its first process, and pause(), resume() and stop()
 * signal that whole group through pid_. A pidfd tells the waiting code when the first process
 * ends. The folder outlives stop() and goes with the object.
 */
#include "support/webdav_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace stowly::test {

namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

constexpr const char* kRclone = "/usr/bin/rclone";
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr auto kStartDeadline = std::chrono::seconds(20);

// Runs a helper command to its end, its output appended to logPath.
void run(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error is copied from descriptor 1, so this action must come after the one that opens
  // the log there.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Unlike a nonzero rc, this covers a command that started and then failed or was killed by a
  // signal; its log goes into the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed: " + readFile(logPath));
}

void makeCertificate(const std::string& dir) {
  run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", dir + "/key.pem",
       "-out", dir + "/cert.pem"},
      dir + "/openssl.log");
}

bool accepting(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Whether every thread of every process in the group has stopped.
bool groupStopped(int pgid) {
  // Reads the stat file of each thread under /proc and gives up at the first one of the group that
  // is not in state T. Errors go to ec because processes come and go during the walk, and entries
  // that are no process have no task folder.
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    for (const auto& thread : fs::directory_iterator(process.path() / "task", ec)) {
      const std::string text = readFile((thread.path() / "stat").string());
      // "tid (comm) state ppid pgrp …"; comm may hold spaces and parentheses.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      // After the last parenthesis and a space come state, parent and group: 812 (my) srv) T 790
      // 790 leaves T 790 790, so state is T and pgrp is 790.
      std::istringstream fields(text.substr(close + 2));
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != 'T') return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> WebdavServer::unavailableReason(Kind kind) {
  // openssl is asked for with either kind, as this check is not told whether TLS will be used.
  std::vector<std::string> needed = {kOpenssl};
  if (kind == Kind::Rclone) needed.push_back(kRclone);
  if (kind == Kind::Apache) needed.insert(needed.end(), {kApache, kHtpasswd});
  for (const auto& path : needed)
    if (access(path.c_str(), X_OK) != 0)
      return path + " is missing (Debian packages rclone apache2 apache2-utils openssl)";
  return std::nullopt;
}

std::string WebdavServer::name(Kind kind) { return kind == Kind::Rclone ? "rclone" : "apache"; }

WebdavServer::WebdavServer(Options options) : kind_(options.kind), tls_(options.tls) {
  std::string tmpl = (fs::temp_directory_path() / ("stowly-webdav-" + name(kind_) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  try {
    fs::create_directories(dataDir());
    port_ = freePort();
    if (tls_) makeCertificate(dir_);
    if (kind_ == Kind::Rclone)
      startRclone(tls_);
    else
      startApache(tls_);
    waitListening();
  } catch (...) {
    // No destructor runs for a constructor that throws, so the same cleanup is done here, with the
    // server ended before its folder is removed.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

WebdavServer::~WebdavServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void WebdavServer::startRclone(bool tls) {
  // --baseurl matches the /dav path that url() gives out, and the configuration and cache paths
  // keep rclone away from those of the user running the tests.
  std::vector<std::string> argv = {kRclone,       "serve",
                                   "webdav",      dataDir(),
                                   "--addr",      "127.0.0.1:" + std::to_string(port_),
                                   "--baseurl",   "/dav",
                                   "--user",      username(),
                                   "--pass",      password(),
                                   "--config",    dir_ + "/rclone.conf",
                                   "--cache-dir", dir_ + "/cache"};
  if (tls) argv.insert(argv.end(), {"--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
  spawn(argv);
}

void WebdavServer::startApache(bool tls) {
  const std::string lockDir = dir_ + "/lock";
  fs::create_directories(lockDir);
  fs::create_directories(dir_ + "/run");
  run({kHtpasswd, "-c", "-b", dir_ + "/htpasswd", username(), password()}, dir_ + "/htpasswd.log");
  // Readable by others, since the workers that check passwords may run as nobody.
  chmod((dir_ + "/htpasswd").c_str(), 0644);

  // Started as root, httpd serves from an unprivileged user, which must be
  // able to write the served folder and the lock database.
  std::string userLines;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) throw std::runtime_error("no user nobody to run httpd as");
    for (const auto& path : {dataDir(), lockDir})
      if (chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("cannot chown " + path);
    // mkdtemp makes the folder with mode 0700; as nobody, httpd could not pass through it to the
    // data and lock folders.
    chmod(dir_.c_str(), 0755);
    userLines = "User nobody\nGroup #" + std::to_string(nobody->pw_gid) + "\n";
  }

  std::string modules;
  // dav_fs builds on dav and so follows it; with TLS, socache_shmcb provides the shmcb cache that
  // SSLSessionCache names. The entry dav becomes dav_module, loaded from mod_dav.so.
  std::vector<std::string> names = {"mpm_event",  "authn_core", "authn_file", "authz_core", "authz_user",
                                    "auth_basic", "alias",      "dav",        "dav_fs"};
  if (tls) names.insert(names.end(), {"socache_shmcb", "ssl"});
  for (const auto& m : names) modules += "LoadModule " + m + "_module " + kApacheModules + "/mod_" + m + ".so\n";

  std::string tlsLines;
  if (tls)
    tlsLines = "SSLEngine on\nSSLCertificateFile " + dir_ + "/cert.pem\nSSLCertificateKeyFile " + dir_ +
               "/key.pem\nSSLSessionCache shmcb:" + dir_ + "/run/ssl_cache(512000)\n";

  // The worker numbers have to agree: 2 processes of 8 threads make the 16 of MaxRequestWorkers.
  // ErrorLog names the file that spawn() also gives the server for its output, so logs() shows
  // both.
  writeFile(dir_ + "/httpd.conf", "ServerRoot " + dir_ + "\nDefaultRuntimeDir " + dir_ + "/run\nPidFile " + dir_ +
                                      "/run/httpd.pid\nListen 127.0.0.1:" + std::to_string(port_) +
                                      "\nServerName 127.0.0.1\n" + modules + userLines + "ErrorLog " + dir_ +
                                      "/server.log\nLogLevel warn\n"
                                      // One small process is plenty for one client.
                                      "StartServers 1\nServerLimit 2\nThreadsPerChild 8\nMaxRequestWorkers 16\n"
                                      "MinSpareThreads 1\nMaxSpareThreads 16\n"
                                      // The stock limit is 1 GiB.
                                      "LimitRequestBody 0\n" +
                                      tlsLines + "DavLockDB " + lockDir + "/DavLock\nAlias /dav " + dataDir() +
                                      "\n<Directory " + dataDir() +
                                      ">\n  Dav On\n  AuthType Basic\n  AuthName \"stowly tests\"\n  AuthUserFile " +
                                      dir_ + "/htpasswd\n  Require valid-user\n</Directory>\n");
  // -DFOREGROUND keeps httpd from detaching; otherwise the process that spawn() started would exit
  // and waitListening() would take the server for ended.
  spawn({kApache, "-f", dir_ + "/httpd.conf", "-DFOREGROUND"});
}

void WebdavServer::spawn(const std::vector<std::string>& argv) {
  const std::string logPath = dir_ + "/server.log";
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server goes when the test program goes, however it ends; its own
    // process group lets pause() and stop() reach httpd's workers too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Parent and child both set the group because either may run first, and it must exist before a
  // signal goes to -pid_. If the child was quicker, this call changes nothing.
  setpgid(pid, pid);
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void WebdavServer::waitListening() {
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (!accepting(port_)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(name(kind_) + " did not listen in time:\n" + logs());
    // Between two attempts, wait on the server's end: one that exited will
    // never listen.
    pollfd p{pidfd_, POLLIN, 0};
    // The descriptor is not readable while the server lives, so the 20 ms timeout doubles as the
    // pause between attempts.
    if (::poll(&p, 1, 20) > 0) throw std::runtime_error(name(kind_) + " exited while starting:\n" + logs());
  }
}

std::string WebdavServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/dav";
}

std::string WebdavServer::caFile() const { return dir_ + "/cert.pem"; }
std::string WebdavServer::dataDir() const { return dir_ + "/data"; }

std::string WebdavServer::logs() const {
  std::string text = readFile(dir_ + "/server.log");
  if (text.size() > 4000) text = "…" + text.substr(text.size() - 4000);
  return text;
}

void WebdavServer::pause() {
  if (pid_ <= 0 || paused_) return;
  kill(-pid_, SIGSTOP);
  // Set before the wait, so that resume() and stop() still wake the group if the wait throws.
  paused_ = true;
  // A stop reaches each thread of each process on its own; wait until none
  // can answer any more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (groupStopped(pid_)) return;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(name(kind_) + " did not stop");
    std::this_thread::yield();
  }
}

void WebdavServer::resume() {
  if (pid_ > 0 && paused_) kill(-pid_, SIGCONT);
  paused_ = false;
}

void WebdavServer::stop() {
  if (pid_ <= 0) return;
  // SIGTERM stays pending in a stopped process until resume() continues it. Without that, a paused
  // server could not shut down and would sit through the 10 s wait.
  kill(-pid_, SIGTERM);
  resume();
  pollfd p{pidfd_, POLLIN, 0};
  // The result is not needed: ended or not after 10 s, the group gets SIGKILL next.
  if (pidfd_ >= 0) ::poll(&p, 1, 10000);
  // Whatever of the group is left (httpd's workers may outlive their parent
  // by a moment) goes now, while the unreaped parent still holds the id.
  kill(-pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) close(pidfd_);
  // Cleared so that the destructor's call after an explicit stop() returns at the top.
  pid_ = -1;
  pidfd_ = -1;
}

}  // namespace stowly::test
