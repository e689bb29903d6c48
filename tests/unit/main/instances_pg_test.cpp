// Two instances of the real binary on one PostgreSQL database, each with a
// data folder of its own: what one shares, the other hands out, and a share
// limited to one pickup goes out once between them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/http_client.hpp"
#include "support/postgres_server.hpp"
#include "support/service_process.hpp"

namespace stowly::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

std::string codeOf(const HttpResponse& r) {
  std::smatch m;
  if (!std::regex_search(r.body, m, std::regex(R"re("code":"([0-9A-Z]{5})")re"))) return "";
  return m[1];
}

HttpResponse pickup(const ServiceProcess& svc, const std::string& code) {
  return request(svc.port(), "POST", "/share/select/", {{"Content-Type", "application/json"}},
                 fmt::format(R"({{"code":"{}"}})", code));
}

TEST(InstancesPg, ShareTheirRecords) {
  auto* server = PostgresEnvironment::server();
  ASSERT_TRUE(server) << PostgresEnvironment::skipReason().value_or(PostgresEnvironment::startError());
  server->createDatabase("instances");
  // A password in the URL (the local server does not ask for it) must not
  // reach the log.
  std::string url = server->url("instances");
  url.replace(0, url.find("///") + 3, "postgresql://stowly:hidden-pw@/");
  url.erase(url.find("&user"));
  const std::vector<std::string> env{"STOWLY_ADMIN_PASSWORD=admin-pass-1", "STOWLY_DATABASE_URL=" + url};
  TempDir a, b;
  ServiceProcess first(a.path(), env);
  ServiceProcess second(b.path(), env);

  auto shared = request(first.port(), "POST", "/share/text/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                        "text=across+instances&expire_value=1&expire_style=count");
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string code = codeOf(shared);
  ASSERT_FALSE(code.empty()) << shared.body;

  auto got = pickup(second, code);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("across instances"), std::string::npos) << got.body;
  auto again = pickup(first, code);
  EXPECT_NE(again.status, 200) << "a one-pickup share was handed out twice: " << again.body;

  EXPECT_FALSE(std::filesystem::exists(a.path() + "/data/stowly.db"));
  for (ServiceProcess* svc : {&first, &second}) {
    EXPECT_EQ(svc->stop(), 0);
    const std::string log = svc->stderrText() + svc->stdoutText();
    EXPECT_EQ(log.find("hidden-pw"), std::string::npos) << log;
    EXPECT_NE(log.find("postgresql://stowly:***@/instances"), std::string::npos) << log;
  }
  server->dropDatabase("instances");
}

}  // namespace
}  // namespace stowly::test
