// Runs the real service binary in a working directory of its own, for
// end-to-end tests over loopback on the service's fixed port.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace stowly::test {

class ServiceProcess {
 public:
  // Starts the binary in workDir with extra environment entries
  // ("NAME=value"); waits until the port accepts connections.
  explicit ServiceProcess(std::string workDir, std::vector<std::string> env = {"STOWLY_ADMIN_PASSWORD=admin-pass-1"},
                          bool waitForPort = true);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  static constexpr std::uint16_t kPort = 29344;
  // Waits for the process to end by itself; returns its exit status.
  int wait(int timeoutMs = 10000);
  void stop();
  std::string stdoutText() const;
  std::string stderrText() const;
  const std::string& workDir() const { return workDir_; }

 private:
  std::string workDir_;
  int pid_ = -1;
};

}  // namespace stowly::test
