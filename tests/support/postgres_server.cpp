/*
 * Drives a private PostgreSQL cluster by running initdb and pg_ctl as child processes and by
 * sending administrative SQL through libpq. Construction follows a fixed order: create the folder,
 * hand it to the server's user, initialise, start, then create the role that later databases
 * belong to. The folder holds the data, the socket and both logs, so removing it removes the
 * cluster, but only after the server has stopped. PostgresEnvironment records one outcome for the
 * whole program (a server, a reason to skip or a start error), which tests read through its static
 * methods.
 */
#include "support/postgres_server.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "support/http_client.hpp"

namespace stowly::test {

namespace {

namespace fs = std::filesystem;

// Debian's build by absolute path: other builds may come first on PATH.
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kRunuser = "/usr/sbin/runuser";

// Runs a command to its end with its output appended to logPath; returns
// its exit status.
int runToEnd(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logPath) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves only through execv or _exit, so it never unwinds into the test program or
  // runs its exit handlers. Status 126 means the folder could not be entered, 127 that the command
  // could not be executed.
  if (pid == 0) {
    // The server's user may not enter the caller's folder.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal is reported as a shell would: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Shared by every registered PostgresEnvironment; any of them being set stops a later SetUp() from
// trying again.
std::unique_ptr<PostgresServer> gServer;
std::optional<std::string> gSkip;
std::string gStartError;

}  // namespace

std::optional<std::string> PostgresServer::unavailableReason() {
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    const std::string path = std::string(kBin) + "/" + tool;
    if (access(path.c_str(), X_OK) != 0) return "PostgreSQL 15 is not installed (" + path + ")";
  }
  // The server refuses to run as root, so root needs both another account and the means to switch
  // to it.
  if (geteuid() == 0 && (!getpwnam("postgres") || access(kRunuser, X_OK) != 0))
    return std::string("running as root without the postgres user or runuser");
  return std::nullopt;
}

PostgresServer::PostgresServer() {
  // The socket lives in this folder too, and Linux limits a socket path to about 107 characters,
  // so keep the prefix short.
  char tmpl[] = "/tmp/stowly-pg-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (geteuid() == 0) {
    // mkdtemp makes the folder root's alone; the server's user works in it.
    const passwd* pw = getpwnam("postgres");
    if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot chown " + dir_);
  }
  // The destructor does not run for a constructor that throws, so the cleanup happens here. Errors
  // from runAsOwner() already carry the log text, which therefore survives the folder's removal.
  try {
    // Trust authentication lets both roles connect by name without a password, as the URLs expect;
    // "-U postgres" creates the superuser that superuserUrl() names.
    runAsOwner({std::string(kBin) + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8",
                "--locale=C.UTF-8", "--no-sync", "--no-instructions"});
    start();
    superuserSql("CREATE ROLE stowly LOGIN");
  } catch (...) {
    cleanUp();
    throw;
  }
}

// Also runs from the destructor, so nothing may escape: a failed stop is swallowed and the folder
// is removed regardless.
void PostgresServer::cleanUp() {
  try {
    stop();
  } catch (...) {
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

PostgresServer::~PostgresServer() { cleanUp(); }

// As root, the command becomes "runuser -u postgres -- COMMAND ..."; otherwise it runs unchanged.
// The error names argv[0], the real tool, rather than the wrapper.
void PostgresServer::runAsOwner(const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  if (geteuid() == 0) full = {kRunuser, "-u", "postgres", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string log = dir_ + "/commands.log";
  if (int rc = runToEnd(full, dir_, log); rc != 0)
    throw std::runtime_error(argv[0] + " failed with status " + std::to_string(rc) + ":\n" + logs());
}

void PostgresServer::start() {
  // "-w" returns once the server accepts connections, or fails after 60 seconds. The empty
  // listen_addresses turns TCP off, leaving the socket that "-k" places in the folder.
  runAsOwner({std::string(kBin) + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
              "-k " + dir_ + " -c listen_addresses='' -c fsync=off -c full_page_writes=off", "start"});
  running_ = true;
}

void PostgresServer::stop() {
  if (!running_) return;
  // Cleared before the command runs, so a stop that fails is not attempted again by the
  // destructor. Fast mode disconnects clients instead of waiting for them to leave.
  running_ = false;
  runAsOwner({std::string(kBin) + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=stowly";
}

std::string PostgresServer::superuserUrl(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=postgres";
}

void PostgresServer::superuserSql(const std::string& sql, const std::string& database) {
  std::unique_ptr<PGconn, ConnDeleter> c(PQconnectdb(superuserUrl(database).c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("cannot connect as the superuser: ") + PQerrorMessage(c.get()));
  PGresult* r = PQexec(c.get(), sql.c_str());
  // Statements without rows end in COMMAND_OK and queries in TUPLES_OK; both count as success, and
  // any rows are discarded.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  // The message belongs to the result, so it is copied before PQclear frees it.
  const std::string error = ok ? "" : PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) throw std::runtime_error(sql + ": " + error);
}

// The name goes into the SQL unquoted, so use plain lower-case identifiers: "MyDb" would be
// created as "mydb", while url() would still ask for "MyDb".
void PostgresServer::createDatabase(const std::string& name) {
  superuserSql("CREATE DATABASE " + name + " OWNER stowly");
}

std::string PostgresServer::sharedDatabase(const std::string& name) {
  // insert() reports true only for a name not seen before, so later calls just return the URL.
  if (made_.insert(name).second) createDatabase(name);
  return url(name);
}

void PostgresServer::dropDatabase(const std::string& name) {
  superuserSql("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

std::string PostgresServer::logs() const {
  return "--- commands ---\n" + readFile(dir_ + "/commands.log") + "--- server ---\n" + readFile(dir_ + "/server.log");
}

void PostgresEnvironment::SetUp() {
  // Each test file registers one: the first starts the cluster for all.
  if (gServer || gSkip || !gStartError.empty()) return;
  gSkip = PostgresServer::unavailableReason();
  if (gSkip) return;
  try {
    gServer = std::make_unique<PostgresServer>();
  } catch (const std::exception& e) {
    // Kept as text instead of thrown, so that tests can report it through startError().
    gStartError = e.what();
  }
}

void PostgresEnvironment::TearDown() { gServer.reset(); }

std::optional<std::string> PostgresEnvironment::skipReason() { return gSkip; }
PostgresServer* PostgresEnvironment::server() { return gServer.get(); }
std::string PostgresEnvironment::startError() { return gStartError; }

}  // namespace stowly::test
