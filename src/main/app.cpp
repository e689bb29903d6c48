#include "main/app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/log.hpp"
#include "http/pipeline.hpp"
#include "http/server.hpp"
#include "middleware/cors.hpp"
#include "pg/pg.hpp"
#include "store/pg_store.hpp"
#include "store/sqlite_store.hpp"
#include "tasks/leftovers.hpp"
#include "tasks/scheduler.hpp"
#include "tasks/settings_follower.hpp"
#include "themes/embedded.hpp"
#include "utils/crypto.hpp"
#include "utils/password.hpp"
#include "utils/secret.hpp"

extern char** environ;

namespace stowly::app {

std::string firstStartPasswordHash(const std::string& dataRoot) {
  const char* env = std::getenv("STOWLY_ADMIN_PASSWORD");
  if (env && *env) return utils::HashPassword(env);
  // No password supplied: make a strong one and leave it where only the
  // owner can read it; its text never reaches the log.
  unsigned char raw[18];
  utils::RandomBytes(raw, sizeof raw);
  std::string password = utils::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  std::string path = dataRoot + "/admin_password.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    std::string line = password + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      logLine(fmt::format("管理员初始密码写入失败: {}", path));
    }
    ::close(fd);
    logLine(fmt::format("未设置 STOWLY_ADMIN_PASSWORD，已生成管理员初始密码，保存在 {}", path));
  } else {
    logLine(fmt::format("管理员初始密码写入失败: {}", path));
  }
  return utils::HashPassword(password);
}

int main(int argc, char** argv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (argc >= 2 && std::string_view(argv[1]) == "migrate") return migrateCommand(argc - 1, argv + 1);
  auto options = parseOptions(argc, argv, env);
  if (!options) {
    std::fprintf(stderr, "stowly: %s (see stowly --help)\n", options.message().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::puts(versionText().c_str());
    return 0;
  }
  return run(*options);
}

int run(const Options& options) {
  // A client that vanishes mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Termination requests are taken by one thread with sigwait; every thread
  // made from here on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Everything the service writes is for its owner alone.
  ::umask(077);
  const std::string& dataRoot = options.dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dataRoot, ec);
  if (!ec) ::chmod(dataRoot.c_str(), 0700);

  // The records: a PostgreSQL database that several instances share, or
  // the SQLite file in the data root. The services never know which.
  std::unique_ptr<db::Database> db;
  std::unique_ptr<store::Store> records;
  if (!options.databaseUrl.empty()) {
    auto pgStore = store::PgStore::open(options.databaseUrl);
    if (!pgStore) logFatal("数据库连接失败:" + pgStore.message());
    logLine("数据库: " + pg::redactUrl(options.databaseUrl));
    records = std::move(pgStore.value());
  } else {
    auto opened = db::Database::open(dataRoot + "/stowly.db");
    if (!opened) logFatal("数据库连接失败:" + opened.message());
    db = std::move(opened.value());
    ::chmod((dataRoot + "/stowly.db").c_str(), 0600);
    records = std::make_unique<store::SqliteStore>(*db);
  }
  store::Store& store = *records;
  if (auto m = store.migrate(); !m) logFatal("数据表迁移失败:" + m.message());

  auto secret = utils::LoadOrCreateSecret(options.secretFile.empty() ? dataRoot + "/secret.key" : options.secretFile);
  if (!secret) logFatal("签名密钥读取失败: " + secret.message());

  // Before anything is served, nothing is being written: whatever a crash
  // left half-written goes now.
  tasks::cleanLeftovers(store, dataRoot, tasks::LeftoverLimits{std::chrono::seconds(0), std::chrono::seconds(600)});

  config::AppSettings settings(store, [&] { return firstStartPasswordHash(dataRoot); });
  settings.LoadConfig();
  themes::InitThemes(options.themesDir);
  // Instances sharing a database see each other's settings changes.
  std::unique_ptr<tasks::SettingsFollower> follower;
  if (!options.databaseUrl.empty()) follower = std::make_unique<tasks::SettingsFollower>(settings);

  Services services(store, settings,
                    ServicesEnv{SystemClock::instance(), dataRoot, options.themesDir, *secret, options.redis});
  services.budget.setFloor(options.minFreeSpace);
  if (services.limiterLink) {
    logLine("限流计数: " + options.redis->redacted());
    // A Redis that does not answer now is logged once; requests count in
    // memory until it does.
    services.limiterLink->probe();
  }
  http::Router router;
  usePipeline(router, services, stdout, stderr);
  registerRoutes(router, services);

  tasks::Scheduler scheduler(
      store, settings, tasks::CleanupEnv{SystemClock::instance(), dataRoot, {}, &services.metrics, &services.backends});

  logLine("==============================");
  logLine("Stowly 文件快传 启动成功");
  http::Server server(router, options.server);
  for (const auto& l : options.listen) {
    auto r = server.listen(l.host, l.port);
    if (!r && r.kind() == ErrorKind::Conflict)
      logFatal(fmt::format("服务启动失败，端口{}被占用：{}", fmt::format(":{}", l.port), r.message()));
    if (!r) logFatal(fmt::format("服务启动失败，无法监听：{}", r.message()));
  }
  // The services read the room and the sessions themselves.
  metrics::Metrics::Gauges gauges;
  gauges.openConnections = [&server] { return static_cast<double>(server.stats().openConnections); };
  gauges.limiterBackend = [&services] { return std::string(services.limiterBackend()); };
  services.metrics.setGauges(std::move(gauges));
  for (const auto& address : server.addresses()) {
    // Every IPv4 and IPv6 address reads as it always did.
    const bool everywhere = address.rfind("[::]:", 0) == 0;
    logLine(fmt::format("服务监听地址：{}", everywhere ? "0.0.0.0:" + address.substr(5) : address));
  }
  logLine("==============================");

  // After the banner, so that the first sweep's lines never break it up.
  scheduler.start();
  server.start();
  int sig = 0;
  sigwait(&stopSignals, &sig);
  logLine(fmt::format("收到信号 {}，正在停止服务…", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  server.stop();
  scheduler.stop();
  follower.reset();
  // The last connection to close checkpoints the journal and removes it.
  records.reset();
  db.reset();
  logLine("服务已停止");
  return 0;
}

}  // namespace stowly::app
