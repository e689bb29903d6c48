// The service from a shell: curl uploads with -T, picks up with -OJ, looks
// with -I, and resumes a cut download with -C - and the link it was given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/share_chunk_e2e.hpp"
#include "support/bytes.hpp"

namespace stowly::e2e {
namespace {

namespace fs = std::filesystem;

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a command in dir; standard output comes back.
ShellRun shell(const std::string& dir, const std::string& command) {
  ShellRun r;
  FILE* p = ::popen(("cd '" + dir + "' && " + command).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

class ShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new Service(json::Object{{"uploadSize", 4 * 1024 * 1024}}); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(servicePort()); }
  static Service* svc;
  test::TempDir dir;
};
Service* ShellE2E::svc = nullptr;

TEST_F(ShellE2E, CurlSendsPicksUpAndResumes) {
  if (shell(dir.path(), "command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  test::writeFile(dir.file("report 1.pdf"), bytes);

  ShellRun sent = shell(dir.path(), "curl -sS -T 'report 1.pdf' -H 'X-Real-IP: 10.40.0.1' '" + base() +
                                        "/?expire_value=3&expire_style=count'");
  ASSERT_EQ(sent.status, 0) << sent.out;
  // The code, then the raw pickup link.
  const auto newline = sent.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << sent.out;
  const std::string code = sent.out.substr(0, newline);
  EXPECT_EQ(sent.out.substr(newline + 1), base() + "/s/" + code + "\n");
  ASSERT_TRUE(svc->share(code));
  EXPECT_EQ(svc->share(code)->ExpiredCount, 3);

  fs::create_directories(dir.file("got"));
  ShellRun got = shell(dir.file("got"), "curl -sSfOJ '" + base() + "/s/" + code + "'");
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(test::readFile(dir.file("got/report_1.pdf")), bytes) << "saved under the name the share was sent with";

  // A cut download resumes where it stopped.
  test::writeFile(dir.file("got/part.bin"), bytes.substr(0, 1000));
  ShellRun resumed = shell(dir.file("got"), "curl -sSf -C - -o part.bin '" + base() + "/s/" + code + "'");
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_EQ(test::readFile(dir.file("got/part.bin")), bytes);

  // Refusals read as text, with the statuses of the form upload.
  test::writeFile(dir.file("big.bin"), std::string(5 * 1024 * 1024, 'b'));
  ShellRun big = shell(dir.path(), "curl -sS -w '%{http_code}' -T big.bin -H 'X-Real-IP: 10.40.0.2' '" + base() + "/'");
  EXPECT_EQ(big.out, "大小超过限制,最大为4.00 MB\n403");
}

// A share of one pickup: curl -I looks without using it, the download uses
// it, a range past the end costs nothing, and a download cut half-way
// resumes with the link its answer named (X-Stowly-Resume), however many
// times, without another pickup.
TEST_F(ShellE2E, OnePickupShareIsLookedAtDownloadedAndResumed) {
  if (shell(dir.path(), "command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
  const std::string bytes = test::pattern(200000, 7);
  test::writeFile(dir.file("once.bin"), bytes);
  ShellRun sent = shell(
      dir.path(), "curl -sS -T once.bin -H 'X-Real-IP: 10.42.0.1' '" + base() + "/?expire_value=1&expire_style=count'");
  ASSERT_EQ(sent.status, 0) << sent.out;
  const std::string code = sent.out.substr(0, sent.out.find('\n'));
  const std::string link = base() + "/s/" + code;
  const std::string as = " -H 'X-Real-IP: 10.42.0.2' ";

  ShellRun look = shell(dir.path(), "curl -sSfI" + as + "'" + link + "'");
  ASSERT_EQ(look.status, 0) << look.out;
  EXPECT_NE(look.out.find("Content-Length: 200000"), std::string::npos) << look.out;
  EXPECT_EQ(svc->share(code)->UsedCount, 0) << "a look is no pickup";

  ShellRun past = shell(dir.path(), "curl -sS -o /dev/null -w '%{http_code}' -r 300000-" + as + "'" + link + "'");
  EXPECT_EQ(past.out, "416");
  EXPECT_EQ(svc->share(code)->UsedCount, 0) << "a range past the end is no pickup";

  ShellRun got = shell(dir.path(), "curl -sSf -D head.txt -o cut.bin" + as + "'" + link + "'");
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(svc->share(code)->UsedCount, 1);
  const std::string head = test::readFile(dir.file("head.txt"));
  const auto at = head.find("X-Stowly-Resume: ");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string resume = head.substr(at + 17, head.find('\r', at) - at - 17);
  EXPECT_EQ(resume.rfind(link + "?key=", 0), 0u) << resume;

  // The pickup is used up: the link without its key refuses, in words.
  ShellRun again = shell(dir.path(), "curl -sS -w '%{http_code}'" + as + "'" + link + "'");
  EXPECT_EQ(again.out, "No share has this code (or it has expired, or its pickups are used up).\n文件不存在\n404");
  // Cut twice, resumed twice.
  for (std::size_t keep : {1000u, 150000u}) {
    test::writeFile(dir.file("cut.bin"), bytes.substr(0, keep));
    ShellRun resumed = shell(dir.path(), "curl -sSf -C - -o cut.bin" + as + "'" + resume + "'");
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_EQ(test::readFile(dir.file("cut.bin")), bytes) << "resumed from " << keep;
  }
  EXPECT_EQ(svc->share(code)->UsedCount, 1) << "resuming counts nothing";
  // The look-up that found the share used up locked 10.42.0.2 out: its
  // resumes go on, a wrong key from elsewhere is a failed look-up.
  ShellRun forged = shell(dir.path(), "curl -sS -w '%{http_code}' -H 'X-Real-IP: 10.42.0.3' '" + link + "?key=forged'");
  EXPECT_EQ(forged.out.substr(forged.out.size() - 3), "403");
}

TEST_F(ShellE2E, TextSharesComeAsTextAndBrowsersGetThePage) {
  Reply text = postForm("/share/text/", {{"text", "hello shell", std::nullopt}}, from("10.41.0.1"));
  ASSERT_EQ(text.status(), 200);
  const std::string code = text.detailString("code");
  auto raw = test::request(servicePort(), "GET", "/s/" + code, {{"X-Real-IP", "10.41.0.1"}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "hello shell");
  EXPECT_EQ(raw.header("Content-Type"), "text/plain; charset=utf-8");
  // A browser (or a chat app's preview) gets the page, and nothing is counted.
  const auto before = svc->share(code)->UsedCount;
  auto page = test::request(servicePort(), "GET", "/s/" + code, {{"Accept", "text/html,*/*"}});
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("Location"), "/#/?code=" + code);
  EXPECT_EQ(svc->share(code)->UsedCount, before);
  // A wrong code is a failed look-up, counted by the limiter (a look with
  // HEAD too); a limited shell reads 429 and when to try again, in words.
  auto wrong = test::request(servicePort(), "HEAD", "/s/00000", {{"X-Real-IP", "10.41.0.2"}});
  EXPECT_EQ(wrong.status, 404);
  auto locked = test::request(servicePort(), "GET", "/s/" + code, {{"X-Real-IP", "10.41.0.2"}});
  EXPECT_EQ(locked.status, 429);
  ASSERT_TRUE(locked.header("Retry-After"));
  EXPECT_EQ(locked.body, "Too many failed look-ups from this address: try again in " + *locked.header("Retry-After") +
                             " s.\n请求次数过多，请稍后再试\n");
}

}  // namespace
}  // namespace stowly::e2e
