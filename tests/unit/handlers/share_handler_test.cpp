/*
 * Tests sharing, pickup and download over HTTP on a manual clock, together with the limits on
 * wrong codes and on new shares. A typical test posts a share, takes its code from the reply and
 * looks it up from other addresses, then reads the database record for what the replies do not
 * tell. Since one failed look-up locks an address for a minute, nearly every step uses an address
 * of its own. The three pickup routes are described once as a table, so the same rules are checked
 * on each of them.
 */
#include "handlers/share_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/handlers/handler_fixture.hpp"
#include "utils/password.hpp"

namespace stowly::handlers::testing {
namespace {

using namespace std::chrono_literals;
using test::MultipartItem;

constexpr const char* kTooMany = "请求次数过多，请稍后再试";

class ShareHandlerTest : public HandlerTest {
 protected:
  // Shares a text for one day unless told otherwise. With the style "count" the value is a number
  // of pickups.
  Reply shareText(const std::string& ip, const std::string& text, const std::string& value = "1",
                  const std::string& style = "day") {
    return postForm(
        "/share/text/",
        {{"text", text, std::nullopt}, {"expire_value", value, std::nullopt}, {"expire_style", style, std::nullopt}},
        from(ip));
  }
  // The file part stands between the two fields, so a handler reading the form in order must also
  // take in the value that comes after the file.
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
  // Reports a missing record and then returns an empty one, so the caller carries on with default
  // values.
  models::FileCodes byCode(const std::string& code) {
    auto rec = models::first<models::FileCodes>(*db, "code = ?", {code});
    EXPECT_TRUE(rec.ok()) << code;
    return rec.ok() ? *rec : models::FileCodes{};
  }
  // Whether the client's failed look-ups have locked it out (one is enough).
  bool lockedOut(const std::string& ip) { return services->errorLimiter->check(ip).has_value(); }

  // The three ways a recipient looks a code up, each with the passphrase
  // where it takes one; the answer's text and what it serves.
  struct Lookup {
    // Also compared by the tests, to pick out the "GET /s/" route that answers in plain text.
    const char* name;
    std::function<Reply(const std::string& ip, const std::string& code, const std::optional<std::string>&)> run;
    std::function<std::string(const Reply&)> text;    // the refusal's message
    std::function<std::string(const Reply&)> served;  // a text share's text
  };
  std::vector<Lookup> lookups() {
    // Without a passphrase no header is sent at all, which differs from sending an empty one.
    auto header = [](const std::string& ip, const std::optional<std::string>& passphrase) {
      return from(ip, passphrase ? test::Headers{{"X-Stowly-Passphrase", *passphrase}} : test::Headers{});
    };
    auto envelope = [](const Reply& r) { return r.message(); };
    auto line = [](const Reply& r) { return r.raw.body; };
    // A refusal on the shell's route is an English line, then the
    // service's own text: the latter is compared.
    auto ownLine = [](const Reply& r) {
      const std::string& b = r.raw.body;
      // The search starts before the last character, so a final newline is not taken for the
      // separator: "Not found\nX\n" gives "X\n". The size check keeps size() - 2 from wrapping
      // round on a very short body. A body of one line is returned whole.
      const auto nl = b.size() > 1 ? b.rfind('\n', b.size() - 2) : std::string::npos;
      return nl == std::string::npos ? b : b.substr(nl + 1);
    };
    // The functions capture the fixture, so they may be used only inside the test that asked for
    // them. The JSON routes differ in where the text is: in detail.text for POST, and as detail
    // itself for GET.
    return {
        {"POST /share/select/",
         [this](const std::string& ip, const std::string& code, const std::optional<std::string>& passphrase) {
           json::Object body{{"code", code}};
           if (passphrase) body.emplace("passphrase", *passphrase);
           return postJson("/share/select/", json::write(json::Value(body)), from(ip));
         },
         envelope, [](const Reply& r) { return r.detailString("text"); }},
        {"GET /share/select/",
         [this, header](const std::string& ip, const std::string& code, const std::optional<std::string>& passphrase) {
           return call("GET", "/share/select/?code=" + code, header(ip, passphrase));
         },
         envelope, [](const Reply& r) { return r.detail().isString() ? r.detail().asString() : ""; }},
        {"GET /s/",
         [this, header](const std::string& ip, const std::string& code, const std::optional<std::string>& passphrase) {
           return call("GET", "/s/" + code, header(ip, passphrase));
         },
         ownLine, line},
    };
  }
};

TEST_F(ShareHandlerTest, FailedLookupLocksForOneMinuteFromTheFailure) {
  start();
  const std::string code = shareText("10.0.0.1", "hello").detailString("code");
  ASSERT_EQ(getSelect("10.0.0.2", "99999").status(), 404);

  clock.advance(30s);
  // Counted from the failure, the tries come at 30, 59 and 60 seconds, and only the last is
  // served. If a refusal renewed the lock, the one at 30 seconds would stretch it to 90.
  EXPECT_EQ(getSelect("10.0.0.2", code).status(), 423) << "refusals do not move the end of the lock-out";
  clock.advance(29s);
  EXPECT_EQ(getSelect("10.0.0.2", code).message(), kTooMany);
  clock.advance(1s);
  Reply served = getSelect("10.0.0.2", code);
  EXPECT_EQ(served.status(), 200);
  EXPECT_EQ(served.detail().asString(), "hello");

  // Served again from zero: the next failure locks once more.
  ASSERT_EQ(postJson("/share/select/", "[1]", from("10.0.0.2")).status(), 400);
  // The body "[1]" held no code at all, yet its 400 counted as a failed look-up, so even the right
  // code is refused now.
  EXPECT_EQ(getSelect("10.0.0.2", code).status(), 423);
}

TEST_F(ShareHandlerTest, TenthShareLocksForOneMinuteFromTheTenth) {
  start();
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(shareText("10.0.1.1", "t").status(), 200);
    clock.advance(24h);  // hits below the limit never age away
  }
  // A file counts towards the same limit as the nine texts. The tenth share itself still succeeds,
  // and the minute runs from here.
  ASSERT_EQ(shareFile("10.0.1.1", "tenth").status(), 200);
  clock.advance(59s);
  EXPECT_EQ(shareText("10.0.1.1", "t").status(), 423);
  clock.advance(1s);
  EXPECT_EQ(shareText("10.0.1.1", "t").status(), 200) << "first of a new run";
  // With the share just before the loop these make ten, so the next one is refused.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(shareText("10.0.1.1", "t").status(), 200);
  EXPECT_EQ(shareText("10.0.1.1", "t").status(), 423);
}

TEST_F(ShareHandlerTest, DownloadKeyLivesForItsPeriod) {
  start();
  // The style "count" with the value 1 allows a single pickup.
  Reply shared = shareFile("10.0.2.1", "bytes", "1", "count");
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  const std::string code = shared.detailString("code");
  // This is that one pickup. For a file, the reply's text is the download link.
  Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from("10.0.2.1"));
  ASSERT_EQ(picked.status(), 200);
  const std::string link = picked.detailString("text");

  // Last pickup used and past its expiry time: the link still works.
  clock.advance(48h);
  ASSERT_EQ(getSelect("10.0.2.2", code).status(), 404);
  // The code is dead by now, but the link carries a key of its own that does not depend on the
  // record's remaining pickups.
  Reply down = call("GET", link, from("10.0.2.3"));
  EXPECT_EQ(down.status(), 200);
  EXPECT_EQ(down.raw.body, "bytes");

  // The clock started on a period boundary; the next period refuses the key.
  clock.advance(std::chrono::seconds(1'000'000) - 48h);
  // 48 hours are 172,800 seconds, so the second step is 827,200 and the clock stands exactly
  // 1,000,000 seconds after the start, the first moment of the next period.
  Reply stale = call("GET", link, from("10.0.2.3"));
  EXPECT_EQ(stale.status(), 403);
  EXPECT_EQ(stale.message(), "下载鉴权失败");
}

TEST_F(ShareHandlerTest, ZeroDayShareExpiresBeforeItsFirstPickup) {
  start();
  // "abc" is no number, yet the share is accepted. It gets no days at all, so one second later it
  // has expired.
  Reply shared = shareText("10.0.3.1", "soon gone", "abc", "day");
  ASSERT_EQ(shared.status(), 200);
  clock.advance(1s);
  EXPECT_EQ(getSelect("10.0.3.1", shared.detailString("code")).status(), 404);
}

TEST_F(ShareHandlerTest, EmptyTextHasNoFileToServe) {
  start();
  // The text field is left out altogether, which is accepted like an empty text.
  Reply shared = postForm("/share/text/", {{"expire_value", "1", std::nullopt}}, from("10.0.4.1"));
  ASSERT_EQ(shared.status(), 200);
  const std::string code = shared.detailString("code");
  Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from("10.0.4.1"));
  ASSERT_EQ(picked.status(), 200);
  EXPECT_EQ(picked.detailString("text").rfind("/share/download?key=", 0), 0u) << "an empty text is a file share";
  // The link and the code are both tried, each from an address that has not failed before, so
  // neither can meet a lock.
  for (const Reply& r : {call("GET", picked.detailString("text"), from("10.0.4.2")), getSelect("10.0.4.3", code)}) {
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.message(), "文件不存在");
  }
}

TEST_F(ShareHandlerTest, TextShareDownloadsAsItsText) {
  start();
  const std::string code = shareText("10.0.4.5", "plain words").detailString("code");
  // Built on the server's settings, data root and clock, so the keys it makes are accepted there.
  // That gives the test a download key without a pickup.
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
  // One byte over the limit of 100.
  Reply tooBig = shareFile("10.0.5.1", std::string(101, 'x'));
  EXPECT_EQ(tooBig.status(), 403);
  // The limit is printed in megabytes with two decimals, and 100 bytes round down to 0.00.
  EXPECT_EQ(tooBig.message(), "大小超过限制,最大为0.00 MB");
  EXPECT_TRUE(storedFiles().empty()) << "nothing left of the refused upload";

  // A second file part is refused, and nothing of the first one stays.
  Reply twice = postForm(
      "/share/file/",
      {{"file", std::string(100, 'y'), std::string("first.bin")}, {"file", "second", std::string("second.bin")}},
      from("10.0.5.1"));
  // The first file was within the limit and already received when the second part arrived, so the
  // refusal has to clean it up too.
  EXPECT_EQ(twice.status(), 400);
  EXPECT_EQ(twice.message(), "表单含有多余的文件");
  EXPECT_TRUE(storedFiles().empty());

  // Exactly the limit.
  Reply shared =
      postForm("/share/file/", {{"file", std::string(100, 'y'), std::string("first.bin")}}, from("10.0.5.1"));
  // The limit is inclusive: 100 bytes pass where 101 did not.
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  EXPECT_EQ(shared.detailString("name"), "first.bin");
  Reply got = getSelect("10.0.5.1", shared.detailString("code"));
  EXPECT_EQ(got.raw.body, std::string(100, 'y'));
  // Counts over the whole test, so neither refused upload left a file behind.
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
  // Twelve requests for three pickups: however they interleave, three are served and nine find
  // nothing.
  EXPECT_EQ(served, 3);
  EXPECT_EQ(missing, 9);
  auto rec = models::first<models::FileCodes>(*db, "code = ?", {code});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->UsedCount, 3);
  // The remaining count stops at zero; a lost race would show here as a negative number or above
  // as a fourth use.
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
  // Every request comes from one address, so each status has an exact count: one look-up out of
  // 50, ten shares out of 60. Passing more would mean that requests were checked before earlier
  // ones had been counted.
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
  // The key is made by hand, so the download row below can be tried without spending a pickup.
  const std::string download = "/share/download?key=" + keys.GetSelectToken(code) + "&code=" + code;

  // Three failures from three networks fill the budget: nobody is locked.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(getSelect("10.60." + std::to_string(i) + ".1", "99999").status(), 404);
  // A full budget alone locks nobody; it takes a further failure.
  ASSERT_EQ(getSelect("10.61.0.1", code).status(), 200) << "a right code past the budget";
  ::testing::internal::CaptureStderr();
  // The fourth and fifth failures, from one IPv4 and one IPv6 network. Each is still answered 404,
  // but locks the network it came from.
  ASSERT_EQ(getSelect("10.61.0.1", "99999").status(), 404);
  ASSERT_EQ(getSelect("2001:db8:7:1::1", "99999").status(), 404);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("全站查询失败次数超出预算"), std::string::npos) << log;
  EXPECT_NE(log.find("10.61.0.0/24"), std::string::npos) << log;
  // Looks for a second occurrence starting one character past the first. Two networks were locked,
  // but the warning appears once.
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
      {"locked /24, raw pickup (the shell's 429)", "GET", "/s/" + code, "10.61.0.77", "", 429},
      {"locked /24, download", "GET", download, "10.61.0.77", "", 423},
      {"locked /48", "GET", "/share/select/?code=" + code, "2001:db8:7:ffff::9", "", 423},
      {"the next /24", "GET", "/share/select/?code=" + code, "10.61.1.1", "", 200},
      {"the next /48", "POST", "/share/select/", "2001:db8:8::1", select, 200},
  };
  for (const auto& c : cases) {
    Reply r = c.method == "GET" ? call("GET", c.target, from(c.ip)) : postJson(c.target, c.body, from(c.ip));
    EXPECT_EQ(r.status(), c.status) << c.name;
    if (c.status == 423 || c.status == 429) {
      // The clock has not moved since the locks were set, so the whole hour is left.
      EXPECT_EQ(r.raw.header("Retry-After"), std::optional<std::string>("3600")) << c.name;
    }
  }
  // One for each locked network; the refused requests in between add nothing.
  EXPECT_NE(services->metrics.scrape().find("stowly_lookup_budget_escalations_total 2"), std::string::npos);

  clock.advance(60min);
  EXPECT_EQ(getSelect("10.61.0.77", code).status(), 200) << "the lock is over";
}

TEST_F(ShareHandlerTest, ARemovedCodeAnswersExpiredAndCountsAsAFailedLookUp) {
  start();
  int n = 0;
  for (const auto& l : lookups()) {
    SCOPED_TRACE(l.name);
    // Every route gets a fresh address, as each pass ends with the address locked.
    const std::string ip = "10.0.7." + std::to_string(10 + n++);
    const std::string code = shareText("10.0.7.1", "gone").detailString("code");
    ASSERT_TRUE(services->files.DeleteFile(byCode(code).ID).ok());
    Reply r = l.run(ip, code, std::nullopt);
    EXPECT_EQ(r.status(), 404);
    // The shell's route ends its message with a newline, which the JSON routes do not have.
    EXPECT_EQ(l.text(r), std::string_view(l.name) == "GET /s/" ? "文件已过期\n" : "文件已过期");
    EXPECT_TRUE(lockedOut(ip));
  }
  // Longer than any code: not found, and a failure all the same.
  Reply r = postJson("/share/select/", json::write(json::Object{{"code", std::string(65, '1')}}), from("10.0.7.2"));
  EXPECT_EQ(r.status(), 404);
  EXPECT_EQ(r.message(), "文件不存在");
  EXPECT_TRUE(lockedOut("10.0.7.2"));
}

TEST_F(ShareHandlerTest, APassphraseShareAsksForItOnEveryLookUp) {
  start();
  int n = 0;
  for (const auto& l : lookups()) {
    SCOPED_TRACE(l.name);
    const bool plain = std::string_view(l.name) == "GET /s/";
    const std::string eol = plain ? "\n" : "";
    Reply shared = postForm("/share/text/",
                            {{"text", "secret", std::nullopt},
                             {"expire_value", "5", std::nullopt},
                             {"expire_style", "count", std::nullopt},
                             {"passphrase", "open sesame", std::nullopt}},
                            from("10.0.8.1"));
    ASSERT_EQ(shared.status(), 200) << shared.raw.body;
    const std::string code = shared.detailString("code");
    const std::string ip = "10.0.8." + std::to_string(10 + 3 * n++);

    // None: asked for, and no failure.
    Reply asked = l.run(ip, code, std::nullopt);
    EXPECT_EQ(asked.status(), 403);
    EXPECT_EQ(l.text(asked), "需要提取口令" + eol);
    if (!plain) {
      // The JSON routes add a flag that lets a client ask for the passphrase without reading the
      // message.
      EXPECT_EQ(asked.detail(), json::Value(json::Object{{"passphrase_required", true}}));
    }
    EXPECT_FALSE(lockedOut(ip));

    // A wrong one is a failed look-up.
    Reply wrong = l.run(ip + "1", code, "open");
    EXPECT_EQ(wrong.status(), 403);
    EXPECT_EQ(l.text(wrong), "提取口令错误" + eol);
    EXPECT_TRUE(lockedOut(ip + "1"));
    // A wrong passphrase must not use up one of the five pickups; only the right one below does.
    EXPECT_EQ(byCode(code).UsedCount, 0);

    // Sent from a third address, because the wrong try has locked the second.
    Reply right = l.run(ip + "2", code, "open sesame");
    EXPECT_EQ(right.status(), 200);
    EXPECT_EQ(l.served(right), "secret");
    EXPECT_EQ(byCode(code).UsedCount, 1);
  }
}

TEST_F(ShareHandlerTest, ConcurrentRightPassphrasesNeverExceedTheLimit) {
  start();
  Reply shared = postForm("/share/text/",
                          {{"text", "twice", std::nullopt},
                           {"expire_value", "2", std::nullopt},
                           {"expire_style", "count", std::nullopt},
                           {"passphrase", "pw", std::nullopt}},
                          from("10.0.9.1"));
  const std::string code = shared.detailString("code");
  std::atomic<int> served{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // The passphrase is right in all six requests, so only the pickup limit of two can turn one
      // away.
      Reply r = postJson("/share/select/", R"({"code":")" + code + R"(","passphrase":"pw"})",
                         from("10.0.9." + std::to_string(10 + i)));
      // Any other status is counted in neither total, so 2 and 4 adding up to six proves that
      // nothing else was answered.
      if (r.status() == 200) ++served;
      if (r.status() == 404) ++missing;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(missing, 4);
  const auto rec = byCode(code);
  EXPECT_EQ(rec.UsedCount, 2);
  EXPECT_EQ(rec.ExpiredCount, 0);
}

TEST_F(ShareHandlerTest, APassphraseComesInTheBodyOrAHeaderNeverInTheUrl) {
  start();
  // PUT answers in plain text with the code on its first line.
  auto putCode = [](const Reply& r) { return r.raw.body.substr(0, r.raw.body.find('\n')); };
  struct Case {
    const char* name;
    std::function<std::string()> share;  // the code
    bool protectedShare;
  };
  // Each row makes a share in its own way and returns the code. The last two put the passphrase in
  // the query string, where it is ignored: the share is made, but unprotected.
  const Case cases[] = {
      {"text, form field",
       [&] {
         return postForm("/share/text/", {{"text", "t", std::nullopt}, {"passphrase", "pw", std::nullopt}},
                         from("10.0.10.1"))
             .detailString("code");
       },
       true},
      {"file, form field after the file",
       [&] {
         return postForm("/share/file/", {{"file", "bytes", std::string("a.txt")}, {"passphrase", "pw", std::nullopt}},
                         from("10.0.10.2"))
             .detailString("code");
       },
       true},
      {"PUT, header",
       [&] {
         return putCode(call("PUT", "/a.txt", from("10.0.10.3", {{"X-Stowly-Passphrase", "pw"}}), "bytes"));
       },
       true},
      {"chunked completion, JSON member",
       [&] {
         const std::string id = postJson("/chunk/upload/init/",
                                         R"({"file_name":"c.bin","chunk_size":4,"file_size":4,"file_hash":")" +
                                             std::string(64, 'c') + "\"}",
                                         from("10.0.10.4"))
                                    .detailString("upload_id");
         // Four bytes with a chunk size of four make a single chunk, number 0. The passphrase
         // comes only with the completion that follows.
         EXPECT_EQ(postForm("/chunk/upload/chunk/" + id + "/0", {{"chunk", "abcd", std::string("blob")}}).status(),
                   200);
         return postJson("/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day","passphrase":"pw"})",
                         from("10.0.10.4"))
             .detailString("code");
       },
       true},
      {"text, only in the URL",
       [&] {
         return postForm("/share/text/?passphrase=pw", {{"text", "t", std::nullopt}}, from("10.0.10.5"))
             .detailString("code");
       },
       false},
      {"PUT, only in the URL", [&] { return putCode(call("PUT", "/b.txt?passphrase=pw", from("10.0.10.6"), "bytes")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = c.share();
    // Without a code the record check below would say nothing about the passphrase.
    ASSERT_FALSE(code.empty());
    const std::string hash = byCode(code).PassphraseHash;
    // An empty hash marks a share without a passphrase.
    EXPECT_EQ(!hash.empty(), c.protectedShare);
    if (c.protectedShare) {
      // The record holds a hash, so it is verified against the passphrase rather than compared
      // with it.
      EXPECT_TRUE(utils::VerifyPassword("pw", hash));
    }
  }

  const std::string tooLong(1025, 'p');
  Reply text =
      postForm("/share/text/", {{"text", "t", std::nullopt}, {"passphrase", tooLong, std::nullopt}}, from("10.0.10.7"));
  // A passphrase of 1025 characters is refused outright on both ways in. It is neither cut short
  // nor dropped, which would leave a share its owner wrongly believes protected by it. The form
  // answers in JSON, PUT with a plain line.
  EXPECT_EQ(text.status(), 400);
  EXPECT_EQ(text.message(), "参数错误");
  Reply put = call("PUT", "/c.txt", from("10.0.10.7", {{"X-Stowly-Passphrase", tooLong}}), "bytes");
  EXPECT_EQ(put.status(), 400);
  EXPECT_EQ(put.raw.body, "参数错误\n");
}

TEST_F(ShareHandlerTest, TheDownloadLinkOfAPassphraseShareNeedsNoPassphrase) {
  start();
  Reply shared =
      postForm("/share/file/", {{"passphrase", "pw", std::nullopt}, {"file", "file bytes", std::string("f.bin")}},
               from("10.0.11.1"));
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  // The passphrase is asked for here, at the pickup, which hands out the link.
  Reply picked = postJson("/share/select/", R"({"code":")" + shared.detailString("code") + R"(","passphrase":"pw"})",
                          from("10.0.11.1"));
  ASSERT_EQ(picked.status(), 200) << picked.raw.body;
  // Followed from another address and without the passphrase: the key in the link is enough.
  Reply down = call("GET", picked.detailString("text"), from("10.0.11.2"));
  EXPECT_EQ(down.status(), 200);
  EXPECT_EQ(down.raw.body, "file bytes");
}

}  // namespace
}  // namespace stowly::handlers::testing
