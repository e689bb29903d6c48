// A throwaway PostgreSQL cluster for tests: Debian's server binaries, a
// cluster made by initdb in a temporary folder, listening on a Unix socket
// in that folder only, fsync off, removed afterwards. Run by the postgres
// user when the tests run as root (the server refuses root). Starting takes
// seconds, so a test program starts one (PostgresEnvironment) and shares it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace stowly::test {

class PostgresServer {
 public:
  // Why a cluster cannot be made here (the server is not installed), or
  // nothing when it can.
  static std::optional<std::string> unavailableReason();

  // Makes and starts the cluster with a role "stowly" that owns the
  // databases made by createDatabase; throws std::runtime_error with the
  // server's log when it does not come up.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // "postgresql:///NAME?host=SOCKETDIR&user=stowly"
  std::string url(const std::string& database) const;
  std::string superuserUrl(const std::string& database = "postgres") const;

  // A new empty database owned by the role "stowly", and its removal
  // (closing whatever connections it still has).
  void createDatabase(const std::string& name);
  void dropDatabase(const std::string& name);
  // The database, made at the first call: making one takes half a second,
  // so tests share one and empty its tables instead.
  std::string sharedDatabase(const std::string& name);
  // Runs statements as the superuser; throws when one fails.
  void superuserSql(const std::string& sql, const std::string& database = "postgres");

  // Stops the server (clients lose their connections) and starts it again
  // on the same files.
  void stop();
  void start();

  std::string logs() const;

 private:
  void runAsOwner(const std::vector<std::string>& argv);
  void cleanUp();
  std::string dir_;
  bool running_ = false;
  std::set<std::string> made_;
};

// One cluster for a whole test program; a program registers it with
// ::testing::AddGlobalTestEnvironment(new PostgresEnvironment). server() is
// null when none could start: skipReason() says so when PostgreSQL is not
// installed, startError() when it did not start.
class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static std::optional<std::string> skipReason();
  static PostgresServer* server();
  static std::string startError();
};

}  // namespace stowly::test
