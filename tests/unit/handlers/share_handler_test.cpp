#include "handlers/share_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "unit/handlers/handler_fixture.hpp"

namespace stowly::handlers::testing {
namespace {

using namespace std::chrono_literals;
using test::MultipartItem;

constexpr const char* kTooMany = "请求次数过多，请稍后再试";

class ShareHandlerTest : public HandlerTest {
 protected:
  Reply shareText(const std::string& ip, const std::string& text, const std::string& value = "1",
                  const std::string& style = "day") {
    return postForm(
        "/share/text/",
        {{"text", text, std::nullopt}, {"expire_value", value, std::nullopt}, {"expire_style", style, std::nullopt}},
        from(ip));
  }
  Reply shareFile(const std::string& ip, const std::string& bytes, const std::string& value = "1",
                  const std::string& style = "day") {
    return postForm("/share/file/",
                    {{"expire_style", style, std::nullopt},
                     {"file", bytes, std::string("a.txt")},
                     {"expire_value", value, std::nullopt}},
                    from(ip));
  }
  Reply getSelect(const std::string& ip, const std::string& code) {
    return call("GET", "/share/select/?code=" + code, from(ip));
  }
};

TEST_F(ShareHandlerTest, FailedLookupLocksForOneMinuteFromTheFailure) {
  start();
  const std::string code = shareText("10.0.0.1", "hello").detailString("code");
  ASSERT_EQ(getSelect("10.0.0.2", "99999").status(), 404);

  clock.advance(30s);
  EXPECT_EQ(getSelect("10.0.0.2", code).status(), 423) << "refusals do not move the end of the lock-out";
  clock.advance(29s);
  EXPECT_EQ(getSelect("10.0.0.2", code).message(), kTooMany);
  clock.advance(1s);
  Reply served = getSelect("10.0.0.2", code);
  EXPECT_EQ(served.status(), 200);
  EXPECT_EQ(served.detail().asString(), "hello");

  // Served again from zero: the next failure locks once more.
  ASSERT_EQ(postJson("/share/select/", "[1]", from("10.0.0.2")).status(), 400);
  EXPECT_EQ(getSelect("10.0.0.2", code).status(), 423);
}

TEST_F(ShareHandlerTest, TenthShareLocksForOneMinuteFromTheTenth) {
  start();
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(shareText("10.0.1.1", "t").status(), 200);
    clock.advance(24h);  // hits below the limit never age away
  }
  ASSERT_EQ(shareFile("10.0.1.1", "tenth").status(), 200);
  clock.advance(59s);
  EXPECT_EQ(shareText("10.0.1.1", "t").status(), 423);
  clock.advance(1s);
  EXPECT_EQ(shareText("10.0.1.1", "t").status(), 200) << "first of a new run";
  for (int i = 0; i < 9; ++i) ASSERT_EQ(shareText("10.0.1.1", "t").status(), 200);
  EXPECT_EQ(shareText("10.0.1.1", "t").status(), 423);
}

TEST_F(ShareHandlerTest, DownloadKeyLivesForItsPeriod) {
  start();
  Reply shared = shareFile("10.0.2.1", "bytes", "1", "count");
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  const std::string code = shared.detailString("code");
  Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from("10.0.2.1"));
  ASSERT_EQ(picked.status(), 200);
  const std::string link = picked.detailString("text");

  // Last pickup used and past its expiry time: the link still works.
  clock.advance(48h);
  ASSERT_EQ(getSelect("10.0.2.2", code).status(), 404);
  Reply down = call("GET", link, from("10.0.2.3"));
  EXPECT_EQ(down.status(), 200);
  EXPECT_EQ(down.raw.body, "bytes");

  // The clock started on a period boundary; the next period refuses the key.
  clock.advance(std::chrono::seconds(1'000'000) - 48h);
  Reply stale = call("GET", link, from("10.0.2.3"));
  EXPECT_EQ(stale.status(), 403);
  EXPECT_EQ(stale.message(), "下载鉴权失败");
}

TEST_F(ShareHandlerTest, ZeroDayShareExpiresBeforeItsFirstPickup) {
  start();
  Reply shared = shareText("10.0.3.1", "soon gone", "abc", "day");
  ASSERT_EQ(shared.status(), 200);
  clock.advance(1s);
  EXPECT_EQ(getSelect("10.0.3.1", shared.detailString("code")).status(), 404);
}

TEST_F(ShareHandlerTest, EmptyTextHasNoFileToServe) {
  start();
  Reply shared = postForm("/share/text/", {{"expire_value", "1", std::nullopt}}, from("10.0.4.1"));
  ASSERT_EQ(shared.status(), 200);
  const std::string code = shared.detailString("code");
  Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from("10.0.4.1"));
  ASSERT_EQ(picked.status(), 200);
  EXPECT_EQ(picked.detailString("text").rfind("/share/download?key=", 0), 0u) << "an empty text is a file share";
  for (const Reply& r : {call("GET", picked.detailString("text"), from("10.0.4.2")), getSelect("10.0.4.3", code)}) {
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.message(), "文件不存在");
  }
}

TEST_F(ShareHandlerTest, TextShareDownloadsAsItsText) {
  start();
  const std::string code = shareText("10.0.4.5", "plain words").detailString("code");
  const services::StorageService keys(*settings, dataRoot(), clock);
  Reply r = call("GET", "/share/download?key=" + keys.GetSelectToken(code) + "&code=" + code, from("10.0.4.5"));
  ASSERT_EQ(r.status(), 200);
  EXPECT_EQ(r.detail().asString(), "plain words");
  auto rec = models::first<models::FileCodes>(*db, "code = ?", {code});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->UsedCount, 0) << "a download is no pickup";
}

TEST_F(ShareHandlerTest, FileIsStreamedAgainstTheSizeLimit) {
  set("uploadSize", 100);
  start();
  Reply tooBig = shareFile("10.0.5.1", std::string(101, 'x'));
  EXPECT_EQ(tooBig.status(), 403);
  EXPECT_EQ(tooBig.message(), "大小超过限制,最大为0.00 MB");
  EXPECT_TRUE(storedFiles().empty()) << "nothing left of the refused upload";

  // A second file part is refused, and nothing of the first one stays.
  Reply twice = postForm(
      "/share/file/",
      {{"file", std::string(100, 'y'), std::string("first.bin")}, {"file", "second", std::string("second.bin")}},
      from("10.0.5.1"));
  EXPECT_EQ(twice.status(), 400);
  EXPECT_EQ(twice.message(), "表单含有多余的文件");
  EXPECT_TRUE(storedFiles().empty());

  // Exactly the limit.
  Reply shared =
      postForm("/share/file/", {{"file", std::string(100, 'y'), std::string("first.bin")}}, from("10.0.5.1"));
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  EXPECT_EQ(shared.detailString("name"), "first.bin");
  Reply got = getSelect("10.0.5.1", shared.detailString("code"));
  EXPECT_EQ(got.raw.body, std::string(100, 'y'));
  EXPECT_EQ(storedFiles().size(), 1u);
}

TEST_F(ShareHandlerTest, ConcurrentPickupsNeverExceedTheLimit) {
  start();
  const std::string code = shareText("10.0.6.1", "three times", "3", "count").detailString("code");
  std::atomic<int> served{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      Reply r = getSelect("10.0.6." + std::to_string(10 + i), code);
      (r.status() == 200 ? served : missing)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 3);
  EXPECT_EQ(missing, 9);
  auto rec = models::first<models::FileCodes>(*db, "code = ?", {code});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->UsedCount, 3);
  EXPECT_EQ(rec->ExpiredCount, 0);
}

TEST_F(ShareHandlerTest, SimultaneousRequestsOfOneAddressPassOnlyUpToItsLimit) {
  start();
  struct Case {
    const char* name;
    int requests;
    std::function<Reply()> send;
    std::map<int, int> statuses;
  };
  const Case cases[] = {
      {"wrong codes: one failed look-up a minute",
       50,
       [&] { return getSelect("10.0.7.1", "99999"); },
       {{404, 1}, {423, 49}}},
      {"text shares: ten a minute", 60, [&] { return shareText("10.0.7.2", "t"); }, {{200, 10}, {423, 50}}},
  };
  for (const auto& c : cases) EXPECT_EQ(burst(c.requests, c.send), c.statuses) << c.name;
}

TEST_F(ShareHandlerTest, FailuresPastTheSiteBudgetLockTheirNetworks) {
  set("errorSiteCount", 3);
  start();
  const std::string code = shareText("10.50.0.1", "hello").detailString("code");
  const services::StorageService keys(*settings, dataRoot(), clock);
  const std::string download = "/share/download?key=" + keys.GetSelectToken(code) + "&code=" + code;

  // Three failures from three networks fill the budget: nobody is locked.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(getSelect("10.60." + std::to_string(i) + ".1", "99999").status(), 404);
  ASSERT_EQ(getSelect("10.61.0.1", code).status(), 200) << "a right code past the budget";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(getSelect("10.61.0.1", "99999").status(), 404);
  ASSERT_EQ(getSelect("2001:db8:7:1::1", "99999").status(), 404);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("全站查询失败次数超出预算"), std::string::npos) << log;
  EXPECT_NE(log.find("10.61.0.0/24"), std::string::npos) << log;
  EXPECT_EQ(log.find("超出预算", log.find("超出预算") + 1), std::string::npos) << "one line: " << log;

  struct Case {
    const char* name;
    std::string method, target, ip, body;
    int status;
  };
  const std::string select = R"({"code":")" + code + R"("})";
  const Case cases[] = {
      {"locked /24, GET select", "GET", "/share/select/?code=" + code, "10.61.0.77", "", 423},
      {"locked /24, POST select", "POST", "/share/select/", "10.61.0.77", select, 423},
      {"locked /24, raw pickup", "GET", "/s/" + code, "10.61.0.77", "", 423},
      {"locked /24, download", "GET", download, "10.61.0.77", "", 423},
      {"locked /48", "GET", "/share/select/?code=" + code, "2001:db8:7:ffff::9", "", 423},
      {"the next /24", "GET", "/share/select/?code=" + code, "10.61.1.1", "", 200},
      {"the next /48", "POST", "/share/select/", "2001:db8:8::1", select, 200},
  };
  for (const auto& c : cases) {
    Reply r = c.method == "GET" ? call("GET", c.target, from(c.ip)) : postJson(c.target, c.body, from(c.ip));
    EXPECT_EQ(r.status(), c.status) << c.name;
    if (c.status == 423) {
      EXPECT_EQ(r.raw.header("Retry-After"), std::optional<std::string>("3600")) << c.name;
    }
  }
  EXPECT_NE(services->metrics.scrape().find("stowly_lookup_budget_escalations_total 2"), std::string::npos);

  clock.advance(60min);
  EXPECT_EQ(getSelect("10.61.0.77", code).status(), 200) << "the lock is over";
}

}  // namespace
}  // namespace stowly::handlers::testing
