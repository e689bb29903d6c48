/*
 * Runs redis-server as a direct child process, waits for it to answer PING, and sends test
 * commands through hiredis. The folder and port are chosen once at construction, so stop()
 * followed by start() brings the server back at the same addresses. pid_ holds the state: positive
 * while there is a child to signal and reap, -1 otherwise. Whichever path reaps the child must
 * reset it, since the system may reuse the number.
 */
#include "support/redis_server.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace stowly::test {

namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  if (access(kRedisServer, X_OK) != 0)
    throw std::runtime_error(std::string(kRedisServer) + " is missing (Debian package redis-server)");
  char tmpl[] = "/tmp/stowly-redis-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = freePort();
  start();
}

RedisServer::~RedisServer() {
  // The server must be gone before its folder is removed, as its log and socket live there.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

utils::RedisAddress RedisServer::tcp() const {
  utils::RedisAddress a;
  a.host = "127.0.0.1";
  a.port = port_;
  a.password = options_.password;
  return a;
}

utils::RedisAddress RedisServer::unixSocket() const {
  utils::RedisAddress a;
  a.socket = dir_ + "/redis.sock";
  a.password = options_.password;
  return a;
}

void RedisServer::start() {
  if (running()) return;
  std::vector<std::string> argv{kRedisServer,
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--unixsocket",
                                dir_ + "/redis.sock",
                                "--unixsocketperm",
                                "700",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--dir",
                                dir_,
                                "--daemonize",
                                "no",
                                "--logfile",
                                dir_ + "/redis.log"};
  if (!options_.password.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(options_.password);
  }
  // Taken before the fork so that the child can compare it with its actual parent.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server goes when the test program goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; one already gone shows up as a
    // changed parent id. Linux ties the signal to the thread that forked, so call start() from a
    // thread that outlives the server's use.
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    // Standard streams go to /dev/null to keep server output out of the test's; messages are found
    // in redis.log.
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  // Ready once it answers; it exits at once when it cannot start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  utils::RedisClient client(unixSocket(), std::chrono::milliseconds(500), 0);
  for (;;) {
    // Early attempts may fail simply because the socket does not exist yet, so a failed ping leads
    // to the checks below, not straight to an error.
    if (client.ping()) return;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has exited. That
    // call also reaps it, so pid_ is cleared before throwing.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited:\n" + readFile(dir_ + "/redis.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Kills and reaps the unresponsive server; the folder stays, so its log can still be read
      // for the message.
      stop();
      throw std::runtime_error("redis-server did not answer PING:\n" + readFile(dir_ + "/redis.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RedisServer::stop() {
  if (!running()) return;
  // SIGKILL is enough because no data is meant to survive. The wait below matters: once it
  // returns, the port is released for the next start().
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  std::error_code ec;
  // A killed server cannot remove its own socket file.
  std::filesystem::remove(dir_ + "/redis.sock", ec);
}

std::string RedisServer::command(const std::vector<std::string>& argv) const {
  const timeval tv{2, 0};
  // Each call opens its own connection, with two seconds to connect, so connection state such as
  // SELECT or MULTI does not carry over to the next call.
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(
      redisConnectUnixWithTimeout((dir_ + "/redis.sock").c_str(), tv), redisFree);
  if (!c || c->err) throw std::runtime_error("cannot reach redis-server");
  auto run = [&](const std::vector<std::string>& words) {
    // Lengths are passed alongside the pointers, so words may contain spaces or zero bytes.
    std::vector<const char*> args;
    std::vector<size_t> lengths;
    for (const auto& w : words) {
      args.push_back(w.data());
      lengths.push_back(w.size());
    }
    auto* r =
        static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(args.size()), args.data(), lengths.data()));
    if (!r) throw std::runtime_error("redis-server did not answer");
    // An integer reply 3 becomes "3" and a nil "(nil)"; a reply without text of its own, such as
    // an array, becomes an empty string.
    std::string out;
    if (r->type == REDIS_REPLY_INTEGER)
      out = std::to_string(r->integer);
    else if (r->type == REDIS_REPLY_NIL)
      out = "(nil)";
    else if (r->str)
      out.assign(r->str, r->len);
    // Type and text are both taken before the reply is freed, so the exception can carry the
    // server's message.
    const bool error = r->type == REDIS_REPLY_ERROR;
    freeReplyObject(r);
    if (error) throw std::runtime_error("redis-server: " + out);
    return out;
  };
  // Authentication belongs to the connection, so it comes first on this one; a refusal throws
  // before the command is sent.
  if (!options_.password.empty()) run({"AUTH", options_.password});
  return run(argv);
}

RedisServer& sharedRedis() {
  // Constructed on the first call; if that throws, the next call tries again. Each call empties
  // the server, so data from before an earlier call's return is lost.
  static RedisServer server;
  server.command({"FLUSHALL"});
  return server;
}

}  // namespace stowly::test
