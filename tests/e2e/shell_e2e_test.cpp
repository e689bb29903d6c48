// The service from a shell: curl uploads with -T, picks up with -OJ, and
// resumes a download with -C -.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/share_chunk_e2e.hpp"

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
  // A wrong code is a failed look-up, counted by the limiter.
  auto wrong = test::request(servicePort(), "GET", "/s/00000", {{"X-Real-IP", "10.41.0.2"}});
  EXPECT_EQ(wrong.status, 404);
  auto locked = test::request(servicePort(), "GET", "/s/" + code, {{"X-Real-IP", "10.41.0.2"}});
  EXPECT_EQ(locked.status, 423);
  EXPECT_TRUE(locked.header("Retry-After"));
}

}  // namespace
}  // namespace stowly::e2e
