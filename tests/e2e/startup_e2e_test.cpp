// Start-up of the real binary: banner, files it creates, fatal conditions.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/http_client.hpp"
#include "support/service_process.hpp"

namespace stowly::test {
namespace {

namespace fs = std::filesystem;

TEST(StartupE2E, FreshDirectoryGetsDatabaseThemesAndGeneratedPassword) {
  TempDir dir;
  std::string password;
  {
    // The default address, as `make run` starts it.
    ServiceProcess svc(dir.path(), {}, {.args = {}});
    auto r = request(svc.port(), "GET", "/nothing?x=1");
    EXPECT_EQ(r.status, 404);
    auto err = svc.stderrText();
    // Four banner lines, each behind the log prefix.
    std::regex banner(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ==============================\n)"
                      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Stowly 文件快传 启动成功\n)"
                      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 服务监听地址：0\.0\.0\.0:29344\n)"
                      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ==============================\n)");
    EXPECT_TRUE(std::regex_search(err, banner)) << err;
    EXPECT_NE(err.find("配置加载完成"), std::string::npos);
    EXPECT_NE(err.find("themes 解压完成"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.path() + "/data/stowly.db"));
    EXPECT_TRUE(fs::exists(dir.path() + "/themes/2023/y"));
    EXPECT_TRUE(fs::exists(dir.path() + "/themes/2024/index.html"));
    // The generated password lies in a file only its owner can read, and
    // never in the log.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/data/admin_password.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    password = readFile(dir.path() + "/data/admin_password.txt");
    while (!password.empty() && password.back() == '\n') password.pop_back();
    ASSERT_GE(password.size(), 20u);
    EXPECT_EQ(err.find(password), std::string::npos);
    auto login = request(svc.port(), "POST", "/admin/login", {}, R"({"password":")" + password + "\"}");
    EXPECT_EQ(login.status, 200) << login.body;
    // The access log line of the 404 above.
    svc.stop();
    std::regex line(
        R"(\[STOWLY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 404 \| +\S+ \| +127\.0\.0\.1 \| GET     "/nothing\?x=1")");
    EXPECT_TRUE(std::regex_search(svc.stdoutText(), line)) << svc.stdoutText();
  }
  // A second start keeps the password and skips the extraction.
  ServiceProcess again(dir.path(), {});
  EXPECT_NE(again.stderrText().find("themes 目录已存在，跳过解压"), std::string::npos);
  auto login = request(again.port(), "POST", "/admin/login", {}, R"({"password":")" + password + "\"}");
  EXPECT_EQ(login.status, 200);
}

TEST(StartupE2E, PortTakenEndsWithBannerThenFatalLine) {
  TempDir a, b;
  ServiceProcess first(a.path());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  ServiceProcess second(b.path(), {"STOWLY_ADMIN_PASSWORD=x-pass-123"},
                        {.args = {"--listen", taken}, .waitReady = false});
  EXPECT_EQ(second.wait(), 1);
  auto err = second.stderrText();
  auto banner = err.find("Stowly 文件快传 启动成功");
  auto fatal = err.find(fmt::format("服务启动失败，端口:{}被占用：", first.port()));
  ASSERT_NE(banner, std::string::npos) << err;
  ASSERT_NE(fatal, std::string::npos) << err;
  EXPECT_LT(banner, fatal);
}

// Only a port in use is called one: an address the host does not have is
// named as what failed.
TEST(StartupE2E, ListenFailureOtherThanAPortInUseSaysWhatFailed) {
  TempDir dir;
  // A documentation address, never one of this host's.
  ServiceProcess svc(dir.path(), {"STOWLY_ADMIN_PASSWORD=x-pass-123"},
                     {.args = {"--listen", "192.0.2.7:29399"}, .waitReady = false});
  EXPECT_EQ(svc.wait(), 1);
  auto err = svc.stderrText();
  EXPECT_NE(err.find("服务启动失败，无法监听：listen tcp 192.0.2.7:29399: bind: "), std::string::npos) << err;
  EXPECT_EQ(err.find("被占用"), std::string::npos) << err;
}

TEST(StartupE2E, UnopenableDatabaseIsFatal) {
  TempDir dir;
  // "data" as a plain file: the folder cannot be made, the database not opened.
  writeFile(dir.path() + "/data", "not a folder");
  ServiceProcess svc(dir.path(), {"STOWLY_ADMIN_PASSWORD=x-pass-123"}, {.waitReady = false});
  EXPECT_EQ(svc.wait(), 1);
  EXPECT_NE(svc.stderrText().find("数据库连接失败:"), std::string::npos) << svc.stderrText();
  EXPECT_EQ(svc.stderrText().find("启动成功"), std::string::npos);
}

}  // namespace
}  // namespace stowly::test
