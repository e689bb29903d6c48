// Runs the real service binary in a working directory of its own, for
// end-to-end tests over loopback.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace stowly::test {

class ServiceProcess {
 public:
  struct Launch {
    // A free loopback port unless a test needs the default address.
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    // Wait until the banner names the bound port.
    bool waitReady{true};
  };
  static Launch defaults() { return Launch{}; }
  // Starts the binary in workDir with extra environment entries
  // ("NAME=value").
  explicit ServiceProcess(std::string workDir, std::vector<std::string> env = {"STOWLY_ADMIN_PASSWORD=admin-pass-1"},
                          Launch launch = defaults());
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  static constexpr std::uint16_t kDefaultPort = 29344;
  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // Waits for the process to end by itself; returns its exit status (128 +
  // signal when killed), -1 on timeout.
  int wait(int timeoutMs = 10000);
  // SIGTERM, then SIGKILL after 3 s; returns the exit status as wait() does.
  int stop();
  // SIGKILL at once, as a crash would end it.
  void kill();
  std::string stdoutText() const;
  std::string stderrText() const;
  const std::string& workDir() const { return workDir_; }

 private:
  std::string workDir_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// True when something accepts connections on 127.0.0.1:port.
bool portOpen(std::uint16_t port);

}  // namespace stowly::test
