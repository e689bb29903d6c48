#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

#ifndef STOWLY_BINARY
#define STOWLY_BINARY "stowly"
#endif

namespace stowly::test {

namespace {
bool portOpen(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}
}  // namespace

ServiceProcess::ServiceProcess(std::string workDir, std::vector<std::string> env, bool waitForPort)
    : workDir_(std::move(workDir)) {
  // A previous test's process may still hold the port for a moment.
  for (int i = 0; i < 200 && waitForPort && portOpen(kPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Never test against somebody else's process on the port.
  if (waitForPort && portOpen(kPort)) throw std::runtime_error("port 29344 is taken by another process");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (chdir(workDir_.c_str()) != 0) _exit(127);
    int out = open("stdout.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open("stderr.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(err, 2);
    for (auto& e : env) putenv(strdup(e.c_str()));
    execl(STOWLY_BINARY, STOWLY_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!waitForPort) return;
  for (int i = 0; i < 400; ++i) {
    int status;
    if (portOpen(kPort)) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("service exited: " + stderrText());
      }
      return;
    }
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
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServiceProcess::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ >= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  for (int i = 0; i < 200 && portOpen(kPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string ServiceProcess::stdoutText() const { return readFile(workDir_ + "/stdout.log"); }
std::string ServiceProcess::stderrText() const { return readFile(workDir_ + "/stderr.log"); }

}  // namespace stowly::test
