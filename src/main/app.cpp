#include "main/app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/log.hpp"
#include "http/pipeline.hpp"
#include "http/server.hpp"
#include "middleware/cors.hpp"
#include "models/models.hpp"
#include "tasks/scheduler.hpp"
#include "themes/embedded.hpp"
#include "utils/crypto.hpp"
#include "utils/password.hpp"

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

int run() {
  // A client that vanishes mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  http::raiseOpenFileLimit();
  const std::string dataRoot = "./data";

  std::error_code ec;
  std::filesystem::create_directories(dataRoot, ec);
  if (!ec) ::chmod(dataRoot.c_str(), 0755);

  auto opened = db::Database::open(dataRoot + "/stowly.db");
  if (!opened) logFatal("数据库连接失败:" + opened.message());
  auto& db = **opened;
  if (auto m = models::migrate(db); !m) logFatal("数据表迁移失败:" + m.message());

  config::AppSettings settings(db, [&] { return firstStartPasswordHash(dataRoot); });
  settings.LoadConfig();
  themes::InitThemes();

  http::Router router;
  router.use(http::AccessLog(stdout));
  router.use(http::Recovery(stderr));
  router.use(middleware::CORS());
  registerRoutes(router, db, settings);
  tasks::StartScheduler(db, settings);

  logLine("==============================");
  logLine("Stowly 文件快传 启动成功");
  logLine(fmt::format("服务监听地址：0.0.0.0{}", fmt::format(":{}", kPort)));
  logLine("==============================");

  http::Server server(router);
  if (auto l = server.listen(kPort); !l)
    logFatal(fmt::format("服务启动失败，端口{}被占用：{}", fmt::format(":{}", kPort), l.message()));
  server.run();
  return 1;
}

}  // namespace stowly::app
