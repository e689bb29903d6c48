// The public share endpoints against the real service over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/share_chunk_e2e.hpp"
#include "utils/crypto.hpp"

namespace stowly::e2e {
namespace {

using test::MultipartItem;

// Goes with status 423 from the look-up, download and share endpoints alike, so one constant
// serves both limiters.
constexpr const char* kTooMany = "请求次数过多，请稍后再试";
constexpr const char* kNotFound = "文件不存在";

// Leaving the file name unset makes this a plain form field. That holds even when the field is
// called "file", which the 400 cases rely on.
MultipartItem field(std::string name, std::string value) { return {std::move(name), std::move(value), std::nullopt}; }
// The part name comes last so that it can default to "file", the name under which the upload
// endpoint looks for its file.
MultipartItem filePart(std::string bytes, std::string fileName, std::string name = "file") {
  return {std::move(name), std::move(bytes), std::move(fileName)};
}

std::string code(const Reply& r) { return r.detailString("code"); }

// Guest upload open, uploadSize 1 MiB so that the size refusal is cheap.
class ShareE2E : public ::testing::Test {
 protected:
  // Started here rather than in a static initialiser, because the Service constructor also points
  // servicePort() at its own process and the last one started wins. The process, its database and
  // its limiter counts live for the whole suite, so each test keeps to its own 10.1.N block of
  // addresses; reusing one could meet a lock-out left by another test. 604800 seconds are the 7
  // days that the expiry refusal names.
  static void SetUpTestSuite() {
    svc = new Service(json::Object{{"uploadSize", 1048576}, {"max_save_seconds", 604800}});
  }
  // Members go in reverse order: the process object first, then the temporary directory it was
  // working in.
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }

  // The expiry is passed as text so that tests can send values such as "abc" or "+3". An accepted
  // call uses up one of the ten shares its address has.
  static Reply shareText(const std::string& ip, const std::string& text, const std::string& value = "1",
                         const std::string& style = "day") {
    return postForm("/share/text/", {field("text", text), field("expire_value", value), field("expire_style", style)},
                    from(ip));
  }
  static Reply shareFile(const std::string& ip, const std::string& bytes, const std::string& name,
                         const std::string& value = "1", const std::string& style = "day") {
    // The expiry fields come after the file on purpose.
    return postForm("/share/file/", {filePart(bytes, name), field("expire_value", value), field("expire_style", style)},
                    from(ip));
  }
  // Takes the raw body, not a code, so that malformed and empty JSON can be sent through the same
  // path.
  static Reply select(const std::string& ip, const std::string& body) {
    return postJson("/share/select/", body, from(ip));
  }
  // The code goes into the query unescaped, so pass only characters that need no escaping there.
  static Reply getSelect(const std::string& ip, const std::string& c) {
    return call("GET", "/share/select/?code=" + c, from(ip));
  }

  // Null outside the suite's run; set and freed by the two functions above.
  static Service* svc;
};
Service* ShareE2E::svc = nullptr;

TEST_F(ShareE2E, TextShareIsPickedUpBothWays) {
  Reply shared = shareText("10.1.0.1", "你好 <world>");
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  EXPECT_EQ(shared.message(), "ok");
  // The JSON envelope repeats the HTTP status in its own "code", which is not the share code found
  // under "detail".
  EXPECT_EQ(shared.body.find("code")->asDouble(), 200);
  const std::string c = code(shared);
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(shared.detail().asObject().size(), 1u) << "text share answers only its code";

  // The extra member "other" must be ignored, not refused.
  Reply picked = select("10.1.0.1", R"({"code": ")" + c + R"(", "other": 1})");
  ASSERT_EQ(picked.status(), 200);
  EXPECT_EQ(picked.detailString("code"), c);
  EXPECT_EQ(picked.detailString("name"), "Text");
  // The size is in bytes: two Chinese characters of 3 bytes, a space and the 7 of "<world>" make
  // 14, not 10 characters.
  EXPECT_EQ(picked.detailNumber("size"), std::string("你好 <world>").size());
  EXPECT_EQ(picked.detailString("text"), "你好 <world>");

  // The GET form answers a text share with the bare string as its detail, where the POST form
  // gives an object.
  Reply got = getSelect("10.1.0.1", c);
  ASSERT_EQ(got.status(), 200);
  ASSERT_TRUE(got.detail().isString());
  EXPECT_EQ(got.detail().asString(), "你好 <world>");
  EXPECT_EQ(svc->share(c)->UsedCount, 2) << "both pickups counted";
}

TEST_F(ShareE2E, TextShareFieldDefaults) {
  // No fields at all: the empty text, one day.
  Reply shared =
      call("POST", "/share/text/", from("10.1.1.1", {{"Content-Type", "application/x-www-form-urlencoded"}}), "");
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  auto rec = svc->share(code(shared));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Text, "");
  // -1 is what a share limited by time holds here; a "count" share holds the pickups it has left.
  EXPECT_EQ(rec->ExpiredCount, -1);
  // Must stop the test on failure, since the next check dereferences the value.
  ASSERT_TRUE(rec->ExpiredAt);
  // One day from the moment of sharing (the row is written just after).
  EXPECT_NEAR(std::chrono::duration<double>(rec->ExpiredAt->time - rec->CreatedAt.time).count(), 86400, 5);

  // An empty text has no stored file: served as a file it is simply absent.
  Reply got = getSelect("10.1.1.1", code(shared));
  EXPECT_EQ(got.status(), 404);
  EXPECT_EQ(got.message(), kNotFound);

  // "abc" reads as 0; a text share takes any style, also an unlisted one.
  Reply odd = shareText("10.1.1.2", "x", "abc", "week");
  ASSERT_EQ(odd.status(), 200) << odd.raw.body;
  EXPECT_EQ(svc->share(code(odd))->ExpiredCount, -1);
  Reply counted = shareText("10.1.1.2", "x", "+3", "count");
  ASSERT_EQ(counted.status(), 200);
  // A leading plus sign is accepted: "+3" is stored as 3.
  EXPECT_EQ(svc->share(code(counted))->ExpiredCount, 3);
}

TEST_F(ShareE2E, ServiceRefusalsAre403) {
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
  };
  // The requests are sent while this array is built, top to bottom; the loop below only checks the
  // replies. The sizes sit one byte over their limits: 227329 is 222 * 1024 + 1, and 1048577 is
  // uploadSize + 1. Eight days are 691200 seconds, over the 604800 allowed.
  const Case cases[] = {
      {"text too long", shareText("10.1.2.1", std::string(227329, 'a')), "内容过多,建议采用文件形式"},
      {"expiry too long", shareText("10.1.2.1", "x", "8", "day"), "限制最长时间为 7天，可换用其他方式"},
      {"file too large", shareFile("10.1.2.1", std::string(1048577, 'b'), "big.bin"), "大小超过限制,最大为1.00 MB"},
      {"file style not listed", shareFile("10.1.2.1", "abc", "a.txt", "1", "week"), "过期时间类型错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status(), 403) << c.name;
    EXPECT_EQ(c.reply.message(), c.message) << c.name;
    // A refusal leaves "detail" out altogether rather than sending it empty or null.
    EXPECT_TRUE(c.reply.body.find("detail") == nullptr) << c.name;
  }
  // Nothing of the refused files stayed on disk.
  std::error_code ec;
  // If no share has created the directory yet, ec is set and the loop does not run, which is a
  // pass: nothing was stored. The error_code forms keep a filesystem error from throwing out of
  // the test.
  for (auto it = std::filesystem::recursive_directory_iterator(svc->dataRoot() + "/share", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    EXPECT_FALSE(it->path().string().find("big.bin") != std::string::npos) << it->path();
}

TEST_F(ShareE2E, FileShareWithoutFilePartIs400) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // The first case has a field with the right name but no file name, the second a real file part
  // with the wrong name. Both must be present for the upload to count as a file.
  const Case cases[] = {
      {"text field only",
       postForm("/share/file/", {field("expire_value", "1"), field("file", "not a file")}, from("10.1.3.1"))},
      {"file part under another name",
       postForm("/share/file/", {filePart("abc", "a.txt", "upload")}, from("10.1.3.1"))},
      {"url-encoded body", call("POST", "/share/file/",
                                from("10.1.3.1", {{"Content-Type", "application/x-www-form-urlencoded"}}), "file=abc")},
      {"no body", call("POST", "/share/file/", from("10.1.3.1"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status(), 400) << c.name;
    EXPECT_EQ(c.reply.message(), "未找到文件") << c.name;
  }
}

TEST_F(ShareE2E, FileShareIsServedWithItsHeaders) {
  std::string bytes;
  // 7 and 256 share no factor, so each run of 256 bytes holds all byte values once, zero, CR and
  // LF included. A transfer that treats the content as text would show up in the comparison.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 256);
  Reply shared = shareFile("10.1.4.1", bytes, "my report.pdf");
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  // The share reply echoes the original name; the space turns into an underscore in the stored
  // name, which the pickup and the download header show.
  EXPECT_EQ(shared.detailString("name"), "my report.pdf") << "the name as sent";
  const std::string c = code(shared);

  Reply got = getSelect("10.1.4.1", c);
  ASSERT_EQ(got.status(), 200);
  EXPECT_EQ(got.raw.body, bytes);
  EXPECT_EQ(got.raw.header("Content-Disposition"),
            "attachment; filename=\"my_report.pdf\"; filename*=UTF-8''my_report.pdf");
  // The .pdf ending does not influence the type sent.
  EXPECT_EQ(got.raw.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.raw.header("Content-Length"), std::to_string(bytes.size()));

  // The link from the pickup downloads the same bytes.
  Reply picked = select("10.1.4.1", R"({"code":")" + c + R"("})");
  ASSERT_EQ(picked.status(), 200);
  EXPECT_EQ(picked.detailString("name"), "my_report.pdf");
  EXPECT_EQ(picked.detailNumber("size"), static_cast<double>(bytes.size()));
  const std::string link = picked.detailString("text");
  // rfind with position 0 tests for a prefix. It asserts because the link is used as a request
  // target next.
  ASSERT_EQ(link.rfind("/share/download?key=", 0), 0u) << link;
  Reply down = call("GET", link, from("10.1.4.1"));
  ASSERT_EQ(down.status(), 200);
  EXPECT_EQ(down.raw.body, bytes);
  // One GET and one POST pickup make 2.
  EXPECT_EQ(svc->share(c)->UsedCount, 2) << "the download does not count";

  // A download name that is not plain ASCII (as an administrator may set it).
  ASSERT_TRUE(svc->openDb()->exec("UPDATE filecodes SET prefix = ? WHERE code = ?", {std::string("报告 1"), c}));
  Reply renamed = call("GET", link, from("10.1.4.1"));
  ASSERT_EQ(renamed.status(), 200);
  // The suffix is stored apart from the prefix, so ".pdf" survives the update. In the plain name
  // each of the two Chinese characters becomes one underscore; in the UTF-8 form each is three
  // percent-encoded bytes and the space is %20. The space stays in the plain name because this
  // prefix did not pass through the upload, where spaces are replaced.
  EXPECT_EQ(renamed.raw.header("Content-Disposition"),
            "attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
}

TEST_F(ShareE2E, OnePickupShareAndItsLink) {
  Reply shared = shareFile("10.1.5.1", "payload", "one.txt", "1", "count");
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  const std::string c = code(shared);
  Reply first = select("10.1.5.1", R"({"code":")" + c + R"("})");
  ASSERT_EQ(first.status(), 200);
  // ExpiredCount runs down from 1 to 0 as the pickup is taken, while UsedCount runs up.
  EXPECT_EQ(svc->share(c)->ExpiredCount, 0);

  Reply second = getSelect("10.1.5.1", c);
  EXPECT_EQ(second.status(), 404);
  EXPECT_EQ(second.message(), kNotFound);

  // The link keeps working after the last pickup (another address: the
  // one above is locked out by its failed look-up).
  Reply down = call("GET", first.detailString("text"), from("10.1.5.2"));
  EXPECT_EQ(down.status(), 200);
  EXPECT_EQ(down.raw.body, "payload");

  Reply viaGet = shareFile("10.1.5.3", "served once", "once.txt", "1", "count");
  ASSERT_EQ(viaGet.status(), 200);
  EXPECT_EQ(getSelect("10.1.5.3", code(viaGet)).raw.body, "served once");
  EXPECT_EQ(getSelect("10.1.5.3", code(viaGet)).status(), 404);
}

TEST_F(ShareE2E, DownloadFailures) {
  Reply shared = shareFile("10.1.6.1", "gone soon", "gone.txt");
  ASSERT_EQ(shared.status(), 200);
  const std::string c = code(shared);
  const std::string link = select("10.1.6.1", R"({"code":")" + c + R"("})").detailString("text");
  // Skips the 4 characters of "key=" and takes the 64 of the key, leaving off the "&code=" part
  // that follows.
  const std::string key = link.substr(link.find("key=") + 4, 64);

  // Wrong key: 403, and the address is locked out.
  Reply wrong = call("GET", "/share/download?key=" + std::string(64, '0') + "&code=" + c, from("10.1.6.2"));
  EXPECT_EQ(wrong.status(), 403);
  EXPECT_EQ(wrong.message(), "下载鉴权失败");
  // The link is correct, so 423 can come only from the failed attempt just before.
  EXPECT_EQ(call("GET", link, from("10.1.6.2")).status(), 423);

  // Stored file gone from disk: 404.
  auto rec = svc->share(c);
  ASSERT_TRUE(rec);
  // remove() returns true only if there was a file to delete, so this also proves that the upload
  // was stored at this path. The file has to go before the row does, or the missing-file case
  // could not be reached.
  ASSERT_TRUE(std::filesystem::remove(svc->dataRoot() + "/" + rec->FullFilePath()));
  Reply missingFile = call("GET", link, from("10.1.6.3"));
  EXPECT_EQ(missingFile.status(), 404);
  EXPECT_EQ(missingFile.message(), kNotFound);

  // Row gone but key right: 404 without a limiter hit.
  ASSERT_TRUE(svc->openDb()->exec("DELETE FROM filecodes WHERE code = ?", {c}));
  Reply missingRow = call("GET", "/share/download?key=" + key + "&code=" + c, from("10.1.6.4"));
  EXPECT_EQ(missingRow.status(), 404);
  EXPECT_EQ(missingRow.message(), kNotFound);
  EXPECT_EQ(call("GET", "/share/download?key=" + key + "&code=" + c, from("10.1.6.4")).status(), 404)
      << "not locked out";
}

TEST_F(ShareE2E, OneFailedLookupLocksTheAddressOut) {
  Reply text = shareText("10.1.7.9", "still here");
  Reply file = shareFile("10.1.7.9", "file bytes", "f.txt");
  ASSERT_EQ(text.status(), 200);
  ASSERT_EQ(file.status(), 200);
  const std::string link = select("10.1.7.9", R"({"code":")" + code(file) + R"("})").detailString("text");

  struct Case {
    const char* name;
    // A function rather than a finished reply, so that the loop can choose a new address for each
    // case. One address for all would be locked out after the first.
    std::function<Reply(const std::string& ip)> fail;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"unknown code by GET", [](const std::string& ip) { return getSelect(ip, "00000"); }, 404, kNotFound},
      {"unknown code by POST", [](const std::string& ip) { return select(ip, R"({"code":"00000"})"); }, 404, kNotFound},
      {"code as a number", [](const std::string& ip) { return select(ip, R"({"code": 12345})"); }, 400, "参数错误"},
      {"malformed JSON", [](const std::string& ip) { return select(ip, "{\"code\":"); }, 400, "参数错误"},
      {"empty body", [](const std::string& ip) { return select(ip, ""); }, 400, "参数错误"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ip = "10.1.7." + std::to_string(++n);
    Reply failed = c.fail(ip);
    EXPECT_EQ(failed.status(), c.status) << c.name;
    EXPECT_EQ(failed.message(), c.message) << c.name;
    // Every look-up and download from that address is now refused, even
    // with a correct code or key.
    for (const Reply& r :
         {getSelect(ip, code(text)), select(ip, R"({"code":")" + code(text) + R"("})"), call("GET", link, from(ip))}) {
      EXPECT_EQ(r.status(), 423) << c.name;
      EXPECT_EQ(r.message(), kTooMany) << c.name;
      EXPECT_EQ(r.body.find("code")->asDouble(), 423) << c.name;
    }
    // Shares are counted apart from look-ups.
    EXPECT_EQ(shareText(ip, "unaffected").status(), 200) << c.name;
  }
  // Another address is served.
  EXPECT_EQ(getSelect("10.1.7.99", code(text)).status(), 200);
}

TEST_F(ShareE2E, TenSharesAMinutePerAddress) {
  const std::string ip = "10.1.8.1";
  for (int i = 0; i < 9; ++i) ASSERT_EQ(shareText(ip, "t" + std::to_string(i)).status(), 200) << i;
  // A refusal by the service does not count toward the limit.
  ASSERT_EQ(shareText(ip, "x", "30", "day").status(), 403);
  // The tenth accepted share. Had the 403 above been counted, this would be the eleventh and get
  // 423. Using a file after nine texts shows that both kinds draw on one counter.
  ASSERT_EQ(shareFile(ip, "tenth", "tenth.txt").status(), 200);

  // Compared with a count taken now, because earlier tests of the suite left rows in the same
  // database.
  const std::int64_t before = svc->count("filecodes");
  for (const Reply& r : {shareText(ip, "eleventh"), shareFile(ip, "eleventh", "e.txt")}) {
    EXPECT_EQ(r.status(), 423);
    EXPECT_EQ(r.message(), kTooMany);
  }
  EXPECT_EQ(svc->count("filecodes"), before) << "refused shares store nothing";
  EXPECT_EQ(shareText("10.1.8.2", "other address").status(), 200);
}

// Guest upload closed.
class ShareClosedE2E : public ::testing::Test {
 protected:
  // Replaces the port of the earlier service, so the shared helpers talk to this one from here on.
  static void SetUpTestSuite() { svc = new Service(json::Object{{"openUpload", 0}}); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static Service* svc;
};
Service* ShareClosedE2E::svc = nullptr;

TEST_F(ShareClosedE2E, UploadNeedsAnAdministratorToken) {
  // Needs the running service: the row written beforehand holds just openUpload, and adminToken()
  // throws unless the settings contain an admin_token.
  const std::string token = svc->adminToken();
  struct Case {
    const char* name;
    test::Headers auth;
    int status;
    std::string message;
  };
  // The scheme is matched by case, so "bearer" with a valid token is treated like no header at all
  // and gets 403. With the right scheme but a bad token the answer is 401.
  const Case cases[] = {
      {"no header", {}, 403, "本站未开启游客上传，如需上传请先登录后台"},
      {"lower-case bearer", {{"Authorization", "bearer " + token}}, 403, "本站未开启游客上传，如需上传请先登录后台"},
      {"bad token", {{"Authorization", "Bearer abc.def.ghi"}}, 401, "未授权或授权校验失败"},
  };
  for (const auto& c : cases) {
    // Eleven refusals from one address: none counts toward the limit.
    for (int i = 0; i < 11; ++i) {
      Reply t = postForm("/share/text/", {field("text", "x")}, from("10.2.0.1", c.auth));
      ASSERT_EQ(t.status(), c.status) << c.name;
      EXPECT_EQ(t.message(), c.message) << c.name;
    }
    // The twelfth request of the case, past the ten allowed, yet it is still refused for the
    // missing right and not with 423.
    Reply f = postForm("/share/file/", {filePart("bytes", "a.txt")}, from("10.2.0.1", c.auth));
    EXPECT_EQ(f.status(), c.status) << c.name;
    EXPECT_EQ(f.message(), c.message) << c.name;
  }
  // Zero holds because this is the suite's one test and the accepted uploads come later; keep
  // these two checks ahead of them.
  EXPECT_EQ(svc->count("filecodes"), 0);
  // Not even the directory was created, so the refused file bytes left no trace there.
  EXPECT_FALSE(std::filesystem::exists(svc->dataRoot() + "/share"));

  const test::Headers auth{{"Authorization", "Bearer " + token}};
  // Sent on purpose from the address that has just been refused 36 times: success here confirms
  // that none of those were counted.
  Reply t = postForm("/share/text/", {field("text", "by the admin")}, from("10.2.0.1", auth));
  EXPECT_EQ(t.status(), 200) << t.raw.body;
  Reply f = postForm("/share/file/", {filePart("bytes", "a.txt")}, from("10.2.0.1", auth));
  EXPECT_EQ(f.status(), 200) << f.raw.body;
  // Look-ups never need a token.
  EXPECT_EQ(call("GET", "/share/select/?code=" + code(t), from("10.2.0.2")).detail().asString(), "by the admin");
}

}  // namespace
}  // namespace stowly::e2e
