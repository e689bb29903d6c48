/*
 * Forks and executes the service binary for a test, sends its output to two log files in the
 * working directory, and learns its port by reading the banner back from one of them. The
 * constructor returns once that port accepts connections, or straight after the fork when the
 * launch asks for no waiting, and then port() stays 0. wait(), stop() and kill() share pid_:
 * whichever reaps the child sets it to -1, after which the others do nothing.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

#ifndef STOWLY_BINARY
#define STOWLY_BINARY "stowly"
#endif

namespace stowly::test {

bool portOpen(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

namespace {

// A normal exit gives its own code and a signal gives 128 plus its number, so a child ended by
// SIGKILL (9) reads as 137.
int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ServiceProcess::ServiceProcess(std::string workDir, std::vector<std::string> env, Launch launch)
    : workDir_(std::move(workDir)) {
  const bool defaultPort = launch.args.empty();
  // A previous test's process may still hold the default port for a moment.
  for (int i = 0; i < 200 && defaultPort && launch.waitReady && portOpen(kDefaultPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (defaultPort && launch.waitReady && portOpen(kDefaultPort))
    throw std::runtime_error("port 29344 is taken by another process");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (chdir(workDir_.c_str()) != 0) _exit(127);
    int out = open("stdout.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open("stderr.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer it is given, so each entry needs a copy of its own; the rest of the
    // environment is inherited.
    for (auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(STOWLY_BINARY)};
    for (auto& a : launch.args) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execv(STOWLY_BINARY, argv.data());
    _exit(127);
  }
  if (!launch.waitReady) return;
  // Ready once the banner names the bound address (this run's lines only:
  // the log file may hold an earlier run's).
  const size_t skip = stderrText().size();
  static const std::regex listening(R"(服务监听地址：\S*:(\d+))");
  for (int i = 0; i < 1200; ++i) {
    std::string err = stderrText();
    if (err.size() > skip) err = err.substr(skip);
    std::smatch m;
    if (std::regex_search(err, m, listening)) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      if (portOpen(port_)) return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("service exited early: " + stderrText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("service did not open its port: " + stderrText());
}

ServiceProcess::~ServiceProcess() { stop(); }

int ServiceProcess::wait(int timeoutMs) {
  if (pid_ < 0) return -1;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return statusOf(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ServiceProcess::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int code = wait(3000);
  // wait() returns -1 with pid_ still set when its 3 s run out; only then is SIGKILL needed, and
  // the blocking waitpid reaps the child.
  if (code < 0 && pid_ >= 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    code = statusOf(status);
  }
  return code;
}

void ServiceProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServiceProcess::stdoutText() const { return readFile(workDir_ + "/stdout.log"); }
std::string ServiceProcess::stderrText() const { return readFile(workDir_ + "/stderr.log"); }

}  // namespace stowly::test
