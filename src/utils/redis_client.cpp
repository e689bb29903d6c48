/*
 * Runs Redis commands over a small pool of blocking hiredis connections and turns replies into
 * Result values. A call borrows an idle connection or opens one, which is authenticated and
 * switched to its database before use, and puts it back afterwards if it is still healthy. Error
 * replies from the server and broken connections are kept apart: the former leave the connection
 * usable, the latter close it. The mutex guards the idle list only and is not held during network
 * traffic, so calls can run in parallel on separate connections.
 */
#include "utils/redis_client.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/numbers.hpp"

namespace stowly::utils {

namespace {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

Error unavailable(std::string why) { return makeError(ErrorKind::Unavailable, "Redis: " + std::move(why)); }

// A reply, an error reply included; an error only when the connection
// failed (it is then marked with err and must be closed).
Result<Reply> command(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  args.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const auto& a : argv) {
    // Pointers and lengths borrow from argv, which must stay alive through the call. Passing
    // lengths lets an argument contain spaces or zero bytes unchanged.
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lengths.data()));
  if (!r) return unavailable(c->errstr[0] ? c->errstr : "no reply");
  return Reply(r);
}

std::string replyText(const redisReply* r) { return std::string(r->str, r->len); }

std::string sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr);
  return fmt::format("{:02x}", fmt::join(digest, digest + n, ""));
}

// 1500 ms becomes 1 s and 500000 µs; the remainder has to be scaled because the second field
// counts microseconds.
timeval toTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

std::string RedisAddress::redacted() const {
  // Without a password the user is left out as well; with one, only its place is shown, so the
  // result can go into logs.
  const std::string auth = password.empty() ? "" : fmt::format("{}:***@", user);
  if (!socket.empty()) return fmt::format("unix://{}{}{}", auth, socket, db ? fmt::format("?db={}", db) : "");
  // An IPv6 host needs brackets, or its colons would run into the port: ::1 is written as
  // [::1]:6379.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("redis://{}{}:{}{}", auth, h, port, db ? fmt::format("/{}", db) : "");
}

Result<RedisAddress> parseRedisUrl(std::string_view text) {
  auto bad = [](std::string_view why) { return makeError(fmt::format("Redis URL: {}", why)); };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad("not a URL (expected redis://HOST[:PORT][/DB] or unix:///PATH)");
  const boost::urls::url_view u = *parsed;
  RedisAddress a;
  if (u.has_userinfo()) {
    a.user = u.user();
    a.password = u.password();
  }
  auto dbNumber = [&](std::string_view s) -> Result<int> {
    auto v = parseInt(s, 0, 1'000'000);
    if (!v) return bad("the database is not a number");
    return static_cast<int>(*v);
  };
  if (u.scheme() == "redis") {
    a.host = u.host_address();
    if (a.host.empty()) return bad("no host (a Unix socket is unix:///PATH)");
    if (u.has_port()) {
      auto p = parseInt(u.port(), 1, 65535);
      if (!p) return bad("the port is not a number from 1 to 65535");
      a.port = static_cast<std::uint16_t>(*p);
    }
    std::string path = u.path();
    if (!path.empty() && path != "/") {
      auto db = dbNumber(std::string_view(path).substr(1));
      if (!db) return db.error();
      a.db = *db;
    }
  } else if (u.scheme() == "unix") {
    if (!u.host_address().empty() || u.has_port()) return bad("a Unix socket takes no host (unix:///PATH)");
    a.socket = u.path();
    if (a.socket.empty() || a.socket.front() != '/') return bad("the socket's path must be absolute");
    for (auto param : u.params()) {
      if (param.key != "db" || !param.has_value) return bad("the only parameter is db=N");
      auto db = dbNumber(param.value);
      if (!db) return db.error();
      a.db = *db;
    }
  } else {
    return bad("expected redis:// or unix://");
  }
  return a;
}

// The digest is taken from the member, because src has already been moved from; source must
// therefore be declared before sha1 in the class.
RedisScript::RedisScript(std::string src) : source(std::move(src)), sha1(sha1Hex(source)) {}

void RedisClient::Closer::operator()(redisContext* c) const { redisFree(c); }

RedisClient::RedisClient(RedisAddress address, std::chrono::milliseconds timeout, std::size_t maxIdle)
    : address_(std::move(address)), timeout_(timeout), maxIdle_(maxIdle) {}

RedisClient::~RedisClient() = default;

Result<RedisClient::Conn> RedisClient::connect() {
  const timeval tv = toTimeval(timeout_);
  redisContext* raw = address_.socket.empty() ? redisConnectWithTimeout(address_.host.c_str(), address_.port, tv)
                                              : redisConnectUnixWithTimeout(address_.socket.c_str(), tv);
  if (!raw) return unavailable("out of memory");
  // Owned from here on, so each early return below frees the context. The error texts are
  // formatted into strings before that happens.
  Conn c(raw);
  if (c->err) return unavailable(fmt::format("connect: {}", c->errstr));
  // The timeout given above covers connecting only; this one bounds the later reads and writes,
  // which could otherwise block on a silent server.
  if (redisSetTimeout(c.get(), tv) != REDIS_OK) return unavailable("cannot set the timeout");
  auto expectOk = [&](const std::vector<std::string>& argv, std::string_view what) -> Result<void> {
    auto r = command(c.get(), argv);
    if (!r) return r.error();
    // The server's words, never the command's arguments: AUTH carries the password.
    if ((*r)->type == REDIS_REPLY_ERROR) return unavailable(fmt::format("{}: {}", what, replyText(r->get())));
    return {};
  };
  // AUTH has to come before SELECT, as a server that demands a password refuses other commands
  // until then. An empty user gives the one-argument form, AUTH password.
  if (!address_.password.empty()) {
    std::vector<std::string> argv{"AUTH"};
    if (!address_.user.empty()) argv.push_back(address_.user);
    argv.push_back(address_.password);
    if (auto r = expectOk(argv, "AUTH"); !r) return r.error();
  }
  // A new connection starts in database 0, so only another number needs a SELECT.
  if (address_.db != 0) {
    if (auto r = expectOk({"SELECT", std::to_string(address_.db)}, "SELECT"); !r) return r.error();
  }
  return c;
}

// Calls f with a connection and returns its result. An idle connection may have been closed by the
// server in the meantime, so a failure on one is retried once on a fresh connection. f can
// therefore run twice and must not use up its captured arguments.
template <class F>
auto RedisClient::withConnection(F&& f) -> decltype(f(std::declval<redisContext*>())) {
  Conn conn;
  bool reused = false;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
    }
  }
  for (;;) {
    if (!conn) {
      auto fresh = connect();
      if (!fresh) return fresh.error();
      conn = std::move(fresh.value());
    }
    auto result = f(conn.get());
    // This tests the connection, not the result: an error reply leaves err at 0, so the connection
    // is kept although f returned an error. When the idle list is full, conn closes it on return.
    if (conn->err == 0) {
      std::lock_guard lock(mu_);
      if (idle_.size() < maxIdle_) idle_.push_back(std::move(conn));
      return result;
    }
    conn.reset();
    // A fresh connection that failed is not tried again; clearing the flag below limits the loop
    // to two rounds.
    if (!reused) return result;
    reused = false;
  }
}

Result<std::vector<long long>> RedisClient::eval(const RedisScript& script, const std::vector<std::string>& keys,
                                                 const std::vector<std::string>& args) {
  return withConnection([&](redisContext* c) -> Result<std::vector<long long>> {
    // The key count tells the server where KEYS end and ARGV begin: two keys and one argument are
    // sent as EVALSHA, digest, "2", key, key, argument.
    std::vector<std::string> argv{"EVALSHA", script.sha1, std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = command(c, argv);
    if (!r) return r.error();
    // A server that restarted or was flushed has forgotten the script: EVAL
    // runs it and caches it again.
    if ((*r)->type == REDIS_REPLY_ERROR && replyText(r->get()).starts_with("NOSCRIPT")) {
      // EVAL takes the same arguments after the script, so only the first two entries change.
      argv[0] = "EVAL";
      argv[1] = script.source;
      r = command(c, argv);
      if (!r) return r.error();
    }
    const redisReply* reply = r->get();
    // A lone integer becomes a vector of one, so callers read both reply shapes in the same way.
    if (reply->type == REDIS_REPLY_INTEGER) return std::vector<long long>{reply->integer};
    if (reply->type == REDIS_REPLY_ARRAY) {
      std::vector<long long> values;
      for (size_t i = 0; i < reply->elements; ++i) {
        // One element that is not an integer, a nil included, fails the whole call, so callers
        // never get a shortened list.
        if (reply->element[i]->type != REDIS_REPLY_INTEGER)
          return unavailable(fmt::format("unexpected element of type {}", reply->element[i]->type));
        values.push_back(reply->element[i]->integer);
      }
      return values;
    }
    // Reached by script failures and by an error from the EVAL retry.
    if (reply->type == REDIS_REPLY_ERROR) return unavailable(replyText(reply));
    return unavailable(fmt::format("unexpected reply of type {}", reply->type));
  });
}

Result<void> RedisClient::ping() {
  return withConnection([&](redisContext* c) -> Result<void> {
    auto r = command(c, {"PING"});
    if (!r) return r.error();
    if ((*r)->type == REDIS_REPLY_ERROR) return unavailable(replyText(r->get()));
    return {};
  });
}

void RedisClient::dropIdle() {
  // Declared before the lock so that it is destroyed after it: the connections are closed once the
  // mutex is free. Those in use at the moment are not in the list and return to it later.
  std::vector<Conn> old;
  std::lock_guard lock(mu_);
  old.swap(idle_);
}

}  // namespace stowly::utils
