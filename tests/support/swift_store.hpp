// A real S3-compatible store for tests: OpenStack Swift with its s3api
// middleware from Debian's packages, one replica, every server on loopback
// with free ports and all its files in a temporary folder removed afterwards.
// Starting takes from a few seconds to a minute, so a test program starts
// one and shares it (SwiftEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stowly::test {

class SwiftStore {
 public:
  struct Options {
    bool tls = false;  // also serve HTTPS (self-signed certificate, see caFile())
  };

  // Why a store cannot be started here (Swift or OpenSSL's command missing),
  // or nothing when it can.
  static std::optional<std::string> unavailableReason();

  // Starts the servers and waits for the proxy's health check; throws
  // std::runtime_error with the servers' logs when they do not come up.
  explicit SwiftStore(Options options);
  SwiftStore() : SwiftStore(Options{}) {}
  ~SwiftStore();
  SwiftStore(const SwiftStore&) = delete;
  SwiftStore& operator=(const SwiftStore&) = delete;

  std::string endpoint() const;     // "http://127.0.0.1:<port>"
  std::string tlsEndpoint() const;  // "https://127.0.0.1:<port>"; empty without tls
  std::uint16_t port() const { return proxyPort_; }
  // PEM certificate the TLS endpoint presents (for 127.0.0.1 and localhost).
  std::string caFile() const;
  // tempauth's user_test_tester: the S3 access key is "account:user".
  std::string accessKey() const { return "test:tester"; }
  std::string secretKey() const { return "testing"; }
  std::string region() const { return "us-east-1"; }

  // Creates a bucket; throws when the store refuses.
  void createBucket(const std::string& name) const;
  // Every server's log, for a failure message.
  std::string logs() const;

  // Stops the servers now (the destructor does it otherwise).
  void stop();

 private:
  struct Server {
    std::string name;
    int pid = -1;
    int pidfd = -1;
  };
  void spawn(const std::string& name, const std::vector<std::string>& argv);
  void waitHealthy();
  std::string dir_;
  std::vector<Server> servers_;
  std::uint16_t proxyPort_ = 0;
  std::vector<std::uint16_t> storagePorts_;  // account, container, object
  std::uint16_t tlsPort_ = 0;
};

// One store (with TLS) for a whole test program, started before the first
// test and stopped after the last; a program registers it with
// ::testing::AddGlobalTestEnvironment(new SwiftEnvironment). A test skips
// only when Swift is not installed; when Swift is installed but did not
// start, store() is null and the test fails saying why (see use()).
class SwiftEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static SwiftStore* store();
  // For a fixture's SetUp: sets store to the program's store, or leaves it
  // null with the test skipped (Swift not installed) or failed (it did not
  // start); SetUp then returns.
  static void use(SwiftStore*& store);
};

}  // namespace stowly::test
