/*
 * Drives the administrator endpoints over real HTTP against a server that runs on a temporary
 * database, a data folder and a clock set by the test. start() sets the clock, opens the database
 * and starts serving; addShare() puts records straight into the database; adminCall() logs in on
 * first use and sends the token with each request. Answers are decoded into Reply, and the tests
 * then compare them with the state behind the server: the settings, the share records and the
 * files on disk. Many tests walk a table of cases against one running server, so a case sees what
 * earlier cases changed.
 */
#include "handlers/admin_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_settings.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "models/models.hpp"
#include "support/app_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "utils/password.hpp"

namespace stowly::handlers {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// 2025-03-07 10:00:00 in Shanghai (02:00 UTC).
const SysTime kMorning = SysTime(seconds(1741312800));
// Local midnight at the start of 2025-03-07 in Shanghai.
const SysTime kMidnight = SysTime(seconds(1741276800));
// Clear text of the password whose hash start() supplies as the default; login() needs this form.
constexpr const char* kPassword = "admin-pass";

// A parse failure is recorded against the test but does not stop it; the caller gets whatever
// value was left behind.
json::Value parseJson(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

// One decoded answer. The body stays at its default value unless the server declared JSON; raw
// keeps the headers and bytes for the other cases.
struct Reply {
  int status = 0;
  json::Value body;
  test::HttpResponse raw;
  // Returns a reference into this Reply, or to a shared default value when the member is absent,
  // so calls can be chained without a null check. Copy the value if the Reply is a temporary.
  const json::Value& detail() const {
    static const json::Value missing;
    const json::Value* d = body.find("detail");
    return d ? *d : missing;
  }
  // Absent and non-text messages both come back as an empty string.
  std::string message() const {
    const json::Value* m = body.find("message");
    return m && m->isString() ? m->asString() : "";
  }
};

// Each test calls start() itself rather than having SetUp do it, because some need a settings row
// in place before the settings are first loaded.
class AdminHandlerTest : public test::AppTest {
 protected:
  // Opens the database; a given settings row is stored before the first load.
  void start(std::optional<std::string> storedSettings = std::nullopt) {
    // The clock has to be set before opening: the dashboard reports the start time, and tests
    // compare it with kMorning.
    clock.set(kMorning);
    // The callback supplies the default password hash. A stored settings row with its own
    // admin_token wins over it.
    open(storedSettings, [] { return utils::HashPassword(kPassword, 1000); });
    serve();
  }

  std::string localDir() const { return dataRoot() + "/local"; }

  // Sends one request without logging in. The Authorization value goes out exactly as given, so
  // tests can send malformed ones; leaving it out sends no such header at all.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::optional<std::string> auth = std::nullopt) {
    test::Headers headers;
    if (auth) headers.emplace_back("Authorization", *auth);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    Reply r;
    r.raw = test::request(server->port(), method, target, headers, body);
    r.status = r.raw.status;
    // Only JSON answers are parsed; a streamed file would otherwise be recorded as a parse
    // failure.
    if (r.raw.header("Content-Type").value_or("").find("json") != std::string::npos) r.body = parseJson(r.raw.body);
    return r;
  }

  // Returns a value ready for the Authorization header, prefix included, or an empty string for
  // any status but 200. Tests use that empty string to mean a refused login.
  std::string login(const std::string& password) {
    Reply r = call("POST", "/admin/login", json::write(json::Object{{"password", password}}));
    if (r.status != 200) return "";
    return "Bearer " + r.detail().find("token")->asString();
  }

  // Logs in once and keeps the token for the rest of the test, even across a password change. A
  // test may also set token beforehand to choose which one is used.
  Reply adminCall(const std::string& method, const std::string& target, const std::string& body = "") {
    if (token.empty()) token = login(kPassword);
    return call(method, target, body, token);
  }

  // Stores a share record without going through the upload endpoints. With text it becomes a text
  // share, without it a file share. Only the record is made: a test that needs the file's content
  // has to write it at FullFilePath() itself.
  models::FileCodes addShare(const std::string& code, const std::string& prefix, std::int64_t size = 0,
                             std::optional<SysTime> created = std::nullopt, const std::string& text = "") {
    models::FileCodes rec;
    rec.Code = code;
    rec.Prefix = prefix;
    rec.Suffix = text.empty() ? ".txt" : "";
    rec.Size = size;
    rec.Text = text;
    rec.ExpiredCount = -1;
    if (text.empty()) {
      rec.FilePath = "share/data/2025/03/07/" + code;
      rec.UUIDFileName = prefix + ".txt";
    }
    // Without a given time the record is dated by the test clock when it is inserted.
    if (created) rec.CreatedAt = models::localDateTime(*created);
    // Inserting also fills in the ID, which callers use afterwards to address the share.
    EXPECT_TRUE(models::insert(*db, rec, clock).ok());
    return rec;
  }

  // The empty condition counts the whole table.
  std::int64_t shareCount() { return models::count<models::FileCodes>(*db, "", {}).value(); }

  std::string token;
};

TEST_F(AdminHandlerTest, EveryEndpointButLoginRefusesWithoutAValidTokenAndChangesNothing) {
  start();
  // The requests below name a share and a local file that really exist, so the refusals cannot
  // stem from a missing target.
  const auto share = addShare("11111", "keep");
  fs::create_directories(localDir());
  test::writeFile(localDir() + "/keep.txt", "local");
  const std::string nameBefore = settings->GetString("name");

  struct Row {
    const char* method;
    std::string target;
    std::string body;
  };
  const std::string id = std::to_string(share.ID);
  const std::vector<Row> rows = {
      {"GET", "/admin/dashboard", ""},
      {"DELETE", "/admin/file/delete", R"({"id":)" + id + "}"},
      {"GET", "/admin/file/list", ""},
      {"GET", "/admin/config/get", ""},
      {"PATCH", "/admin/config/update", R"({"admin_token":"x","name":"changed"})"},
      {"GET", "/admin/file/download?id=" + id, ""},
      {"GET", "/admin/local/lists", ""},
      {"DELETE", "/admin/local/delete", R"({"filename":"keep.txt"})"},
      {"POST", "/admin/local/share", R"({"filename":"keep.txt","expire_value":1,"expire_style":"day"})"},
      {"PATCH", "/admin/file/update", R"({"id":)" + id + R"(,"code":"22222"})"},
  };
  // An administrator token signed with another key, one whose claim is not
  // the boolean true, and headers without the exact "Bearer " prefix.
  utils::JWTUtil otherKey("another key", clock);
  // Tokens are signed with the stored password hash as it was at start-up, so the test can make
  // its own with the same key.
  utils::JWTUtil sameKey(settings->GetString("admin_token"), clock);
  // The text "true" is not the boolean, and the scheme is compared with its capital letter, so a
  // well-signed token can still be refused. The last entry has the prefix but no token after it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> auths = {
      {"no header", std::nullopt},
      {"other key", "Bearer " + otherKey.CreateToken({{"is_admin", true}}, 60)},
      {"claim not true", "Bearer " + sameKey.CreateToken({{"is_admin", "true"}}, 60)},
      {"lower-case scheme", "bearer " + sameKey.CreateToken({{"is_admin", true}}, 60)},
      {"empty token", "Bearer "},
  };
  for (const auto& [authName, auth] : auths) {
    for (const auto& row : rows) {
      SCOPED_TRACE(authName + " " + row.method + " " + row.target);
      Reply r = call(row.method, row.target, row.body, auth);
      EXPECT_EQ(r.status, 401);
      // The whole body is compared, so the answer says nothing about which check failed. Numbers
      // are doubles in the JSON values.
      EXPECT_EQ(r.body, json::Value(json::Object{{"code", 401.0}, {"message", "未授权或授权校验失败"}}));
    }
  }
  // Looked at once, after all 50 refused calls: the share, its code, the local file, the site name
  // and the password must be as before.
  EXPECT_EQ(shareCount(), 1);
  EXPECT_EQ(models::first<models::FileCodes>(*db, "id = ?", {std::int64_t(share.ID)})->Code, "11111");
  EXPECT_TRUE(fs::exists(localDir() + "/keep.txt"));
  EXPECT_EQ(settings->GetString("name"), nameBefore);
  EXPECT_TRUE(utils::VerifyPassword(kPassword, settings->GetString("admin_token")));

  // The same key with the right claim passes.
  Reply ok = call("GET", "/admin/dashboard", "", "Bearer " + sameKey.CreateToken({{"is_admin", true}}, 60));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(AdminHandlerTest, LoginChecksThePasswordAgainstTheStoredHash) {
  start();
  struct Row {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  // A readable body without the right password gives 401, and that includes a missing member and a
  // null body. A body that is not JSON, not an object, or holds a password that is not text gives
  // 400. The stored hash is no substitute for the password.
  const std::vector<Row> rows = {
      {"right", R"({"password":"admin-pass"})", 200, "ok"},
      {"wrong", R"({"password":"admin-pass2"})", 401, "密码错误"},
      {"empty", R"({"password":""})", 401, "密码错误"},
      {"missing member", R"({})", 401, "密码错误"},
      {"null body", "null", 401, "密码错误"},
      {"the stored hash itself", json::write(json::Object{{"password", settings->GetString("admin_token")}}), 401,
       "密码错误"},
      {"number", R"({"password":1})", 400, "参数错误"},
      {"not json", R"({"password":)", 400, "参数错误"},
      {"array", R"(["admin-pass"])", 400, "参数错误"},
      {"empty body", "", 400, "参数错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = call("POST", "/admin/login", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.message(), row.message);
    if (row.status == 200) {
      EXPECT_EQ(r.detail().find("token_type")->asString(), "Bearer");
      const std::string bearer = "Bearer " + r.detail().find("token")->asString();
      EXPECT_EQ(call("GET", "/admin/config/get", "", bearer).status, 200);
      // Valid for 24 hours from issue, refused one second later.
      clock.advance(hours(24));
      // Exactly 24 hours after issue the token still passes; the limit itself is inside the valid
      // range.
      EXPECT_EQ(call("GET", "/admin/config/get", "", bearer).status, 200);
      clock.advance(seconds(1));
      EXPECT_EQ(call("GET", "/admin/config/get", "", bearer).status, 401);
      // Puts the time back so that the remaining cases start from the same instant.
      clock.set(kMorning);
    } else {
      // A refusal carries no detail, so no token can slip out with it.
      EXPECT_TRUE(r.detail().isNull());
    }
  }
}

TEST_F(AdminHandlerTest, PasswordChangeCountsFromTheNextLoginWhileOldTokensStayValid) {
  start();
  const std::string oldToken = login(kPassword);
  ASSERT_FALSE(oldToken.empty());
  token = oldToken;

  // Copied rather than bound to a reference, since detail() points into a Reply that is gone at
  // the end of the statement.
  const json::Value shown = adminCall("GET", "/admin/config/get").detail();
  EXPECT_EQ(shown.find("admin_token")->asString(), "") << "the settings never show the password nor its hash";
  const std::string storedHash = settings->GetString("admin_token");

  // The empty field sent back with another change keeps the password; so
  // does the hash itself (what older clients send).
  for (const std::string& kept : {std::string(), storedHash}) {
    Reply same =
        adminCall("PATCH", "/admin/config/update", json::write(json::Object{{"admin_token", kept}, {"name", "site"}}));
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(settings->GetString("admin_token"), storedHash);
    EXPECT_EQ(settings->GetString("name"), "site");
    // The old password must still work; hashing the submitted text again would have locked the
    // administrator out.
    EXPECT_FALSE(login(kPassword).empty());
  }

  Reply changed = adminCall("PATCH", "/admin/config/update", json::write(json::Object{{"admin_token", "new-pass"}}));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.detail(), json::Value("更新成功"));
  const std::string newHash = settings->GetString("admin_token");
  EXPECT_TRUE(utils::IsPasswordHash(newHash));
  // From here on the stored hash differs from the token key, which is what the last check on the
  // old token relies on.
  EXPECT_NE(newHash, storedHash);
  EXPECT_TRUE(login(kPassword).empty());
  const std::string newToken = login("new-pass");
  EXPECT_FALSE(newToken.empty());
  EXPECT_EQ(call("GET", "/admin/dashboard", "", newToken).status, 200);
  EXPECT_EQ(call("GET", "/admin/dashboard", "", oldToken).status, 200) << "the token key is the start-up one";

  // A number as the password is hashed from its text form; one too short to
  // type on the login page is refused.
  EXPECT_EQ(adminCall("PATCH", "/admin/config/update", R"({"admin_token":12345})").status, 400);
  // Five characters miss the minimum of six by one, while 123456 meets it exactly.
  EXPECT_TRUE(login("12345").empty());
  EXPECT_EQ(adminCall("PATCH", "/admin/config/update", R"({"admin_token":123456})").status, 200);
  EXPECT_FALSE(login("123456").empty());
}

TEST_F(AdminHandlerTest, ClearTextPasswordOfAnOlderDatabaseIsHashedAtLoad) {
  // The stored row holds the password in clear text. Loading has to replace it with a hash, after
  // which the same password still opens the login.
  start(R"({"admin_token":"plain-old-pass","name":"old site"})");
  const std::string stored = settings->GetString("admin_token");
  EXPECT_TRUE(utils::IsPasswordHash(stored));
  EXPECT_EQ(stored.find("plain-old-pass"), std::string::npos);
  // The default password must not work beside the one from the database.
  EXPECT_TRUE(login(kPassword).empty());
  const std::string bearer = login("plain-old-pass");
  ASSERT_FALSE(bearer.empty());
  Reply cfg = call("GET", "/admin/config/get", "", bearer);
  EXPECT_EQ(cfg.detail().find("admin_token")->asString(), "");
  EXPECT_EQ(cfg.detail().find("name")->asString(), "old site");
}

TEST_F(AdminHandlerTest, DashboardOfAnEmptyDatabase) {
  start();
  Reply r = adminCall("GET", "/admin/dashboard");
  ASSERT_EQ(r.status, 200);
  // The value called sysUptime is the moment of start in milliseconds since the epoch, as text,
  // not a length of time. The clock has not moved since start(), so it equals kMorning.
  const std::string startMs = std::to_string(duration_cast<milliseconds>(kMorning.time_since_epoch()).count());
  // Counts are numbers while sizes are text, and an empty table gives zeros rather than nulls.
  EXPECT_EQ(r.detail(), json::Value(json::Object{{"totalFiles", 0.0},
                                                 {"storageUsed", "0"},
                                                 {"sysUptime", startMs},
                                                 {"yesterdayCount", 0.0},
                                                 {"yesterdaySize", "0"},
                                                 {"todayCount", 0.0},
                                                 {"todaySize", "0"}}));
}

TEST_F(AdminHandlerTest, DashboardDaysStartAtLocalMidnight) {
  start();
  struct Row {
    const char* name;
    SysTime created;
    std::int64_t size;
  };
  // Each size is its own bit, so a sum tells exactly which rows it holds.
  const std::vector<Row> rows = {
      {"day before yesterday, last second", kMidnight - hours(24) - seconds(1), 1},
      {"yesterday, first instant", kMidnight - hours(24), 2},
      {"yesterday, last instant", kMidnight - nanoseconds(500'000'000), 4},
      {"today, local midnight", kMidnight, 8},
      {"today, 07:59 local (before midnight UTC)", kMidnight + hours(7) + minutes(59), 16},
      {"today, 08:00 local", kMidnight + hours(8), 32},
      {"now", kMorning, 64},
      {"after now", kMorning + seconds(1), 128},
  };
  int n = 0;
  // The running number only keeps the codes distinct; the case name serves as the file name.
  for (const auto& row : rows) addShare(std::to_string(10000 + n++), row.name, row.size, row.created);

  Reply r = adminCall("GET", "/admin/dashboard");
  ASSERT_EQ(r.status, 200);
  const json::Value& d = r.detail();
  // The total covers all eight rows, including the one from two days ago and the one dated after
  // now.
  EXPECT_EQ(*d.find("totalFiles"), json::Value(8.0));
  EXPECT_EQ(*d.find("storageUsed"), json::Value("255"));
  EXPECT_EQ(*d.find("yesterdayCount"), json::Value(2.0));
  // 2 + 4: yesterday runs from its first instant to just before midnight, half a second before it
  // included.
  EXPECT_EQ(*d.find("yesterdaySize"), json::Value("6"));
  EXPECT_EQ(*d.find("todayCount"), json::Value(4.0));
  // 8 + 16 + 32 + 64. Midnight and the present instant both belong to today, while the row one
  // second after now (128) is left out. Using UTC days would lose the rows before 08:00 local.
  EXPECT_EQ(*d.find("todaySize"), json::Value("120"));
}

TEST(AdminDayBounds, LocalMidnightsInShanghai) {
  // This test does not use the fixture, so it sets the zone itself. The setting applies to the
  // whole process, and tzset() makes the C time functions take it up.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  struct Row {
    const char* name;
    SysTime now;
    SysTime yesterday;
    SysTime today;
  };
  // One nanosecond before midnight still belongs to the day before, so both bounds move back by 24
  // hours. On the first of March, at 01:00, yesterday has to be the last day of February.
  const std::vector<Row> rows = {
      {"morning", kMorning, kMidnight - hours(24), kMidnight},
      {"at midnight", kMidnight, kMidnight - hours(24), kMidnight},
      {"just before midnight", kMidnight - nanoseconds(1), kMidnight - hours(48), kMidnight - hours(24)},
      {"first of March", SysTime(seconds(1740758400 + 3600)), SysTime(seconds(1740758400 - 86400)),
       SysTime(seconds(1740758400))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    services::DayBounds b = services::localDayBounds(row.now);
    EXPECT_EQ(b.todayStart, row.today);
    EXPECT_EQ(b.yesterdayStart, row.yesterday);
  }
}

TEST_F(AdminHandlerTest, FileListPagesNewestFirstAndMatchesNameOrCode) {
  start();
  // Twelve names, so the default page of ten leaves two over. Codes follow the order, from 20000
  // for the first to 20011 for "zip".
  const std::vector<std::string> prefixes = {"report-2024", "photo", "report_final", "notes",  "a%b",    "music",
                                             "video",       "scan",  "draft",        "budget", "resume", "zip"};
  std::vector<std::uint64_t> ids;
  int n = 0;
  for (const auto& p : prefixes) ids.push_back(addShare(std::to_string(20000 + n++), p).ID);

  // Pulls out the ids in the order sent, so a comparison checks the sorting as well as the choice
  // of rows.
  auto idsOf = [](const json::Value& detail) {
    std::vector<std::uint64_t> out;
    for (const auto& rec : detail.find("data")->asArray())
      out.push_back(static_cast<std::uint64_t>(rec.find("id")->asDouble()));
    return out;
  };
  // The expected page, read backwards from the insertion order. The end is capped at the twelve
  // ids: newest(10, 5) gives the two oldest. The skip itself must not exceed twelve.
  auto newest = [&](size_t skip, size_t take) {
    std::vector<std::uint64_t> out(ids.rbegin() + skip, ids.rbegin() + std::min(ids.size(), skip + take));
    return out;
  };
  struct Row {
    const char* name;
    std::string query;
    double page, size, total;
    std::vector<std::uint64_t> expected;
  };
  // A page that is no number or is negative is reported as 0 and shows the first page. A size that
  // is no number or is negative becomes 0 and gives no rows, and a large one is capped at 1000.
  // The largest page comes back as 9223372036854775, the highest that can be multiplied by 1000
  // within 64 bits. The total ignores paging but follows the keyword. "%25" is an encoded percent
  // sign; as a wildcard, "rep%t" would match "report".
  const std::vector<Row> rows = {
      {"defaults", "", 1, 10, 12, newest(0, 10)},
      {"second page of five", "?page=2&size=5", 2, 5, 12, newest(5, 5)},
      {"last partial page", "?page=3&size=5", 3, 5, 12, newest(10, 5)},
      {"page not a number", "?page=abc", 0, 10, 12, newest(0, 10)},
      {"empty page", "?page=", 0, 10, 12, newest(0, 10)},
      {"most negative page", "?page=-9223372036854775808&size=2", 0, 2, 12, newest(0, 2)},
      {"page past the end", "?page=9223372036854775807&size=2", 9223372036854775.0, 2, 12, {}},
      {"size zero", "?size=x", 1, 0, 12, {}},
      {"size bounded", "?size=100000", 1, 1000, 12, newest(0, 12)},
      {"negative size", "?size=-1", 1, 0, 12, {}},
      {"keyword inside the name", "?keyword=rep", 1, 10, 2, {ids[2], ids[0]}},
      {"keyword any case", "?keyword=REPORT", 1, 10, 2, {ids[2], ids[0]}},
      {"underscore is a plain character", "?keyword=t_f", 1, 10, 1, {ids[2]}},
      {"percent is a plain character", "?keyword=rep%25t", 1, 10, 0, {}},
      {"percent in a name", "?keyword=a%25b", 1, 10, 1, {ids[4]}},
      {"the code", "?keyword=20011", 1, 10, 1, {ids[11]}},
      {"no match", "?keyword=nothing", 1, 10, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = adminCall("GET", "/admin/file/list" + row.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(*r.detail().find("page"), json::Value(row.page));
    EXPECT_EQ(*r.detail().find("size"), json::Value(row.size));
    EXPECT_EQ(*r.detail().find("total"), json::Value(row.total));
    ASSERT_TRUE(r.detail().find("data")->isArray()) << "an array also when empty";
    EXPECT_EQ(idsOf(r.detail()), row.expected);
  }
  // Records go out in their stored JSON form.
  Reply one = adminCall("GET", "/admin/file/list?keyword=zip");
  const json::Value& rec = one.detail().find("data")->asArray().at(0);
  EXPECT_EQ(*rec.find("code"), json::Value("20011"));
  EXPECT_TRUE(rec.find("expired_at")->isNull());
  // The record was added without a time, so this is the clock's kMorning with the Shanghai offset.
  EXPECT_EQ(*rec.find("created_at"), json::Value("2025-03-07T10:00:00+08:00"));
}

TEST_F(AdminHandlerTest, FileListSaysWhetherAShareHasAPassphraseNeverWhatItIs) {
  start();
  // Built by hand because addShare() sets no passphrase.
  models::FileCodes guarded;
  guarded.Code = "20100";
  guarded.Text = "guarded";
  guarded.ExpiredCount = -1;
  guarded.PassphraseHash = utils::HashPassword("pw", 1000);
  ASSERT_TRUE(models::insert(*db, guarded, clock).ok());
  addShare("20101", "open", 4, std::nullopt, "open");

  Reply list = adminCall("GET", "/admin/file/list");
  ASSERT_EQ(list.status, 200);
  // Keyed by code, so the check does not depend on the order of the list.
  std::map<std::string, json::Value> has;
  for (const auto& rec : list.detail().find("data")->asArray())
    has[rec.find("code")->asString()] = *rec.find("has_passphrase");
  EXPECT_EQ(has["20100"], json::Value(true));
  EXPECT_EQ(has["20101"], json::Value(false));
  // The raw answer is searched, not the decoded fields, so the hash, its scheme name and the
  // column name are caught wherever they might appear.
  EXPECT_EQ(list.raw.body.find(guarded.PassphraseHash), std::string::npos);
  EXPECT_EQ(list.raw.body.find("pbkdf2"), std::string::npos);
  EXPECT_EQ(list.raw.body.find("passphrase_hash"), std::string::npos);

  // The administrator's download needs none.
  Reply down = adminCall("GET", "/admin/file/download?id=" + std::to_string(guarded.ID));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.detail(), json::Value("guarded"));
}

TEST_F(AdminHandlerTest, SettingsUpdateCoercesAndBoundsValues) {
  start();
  struct Row {
    const char* name;
    std::string key;
    std::string member;                 // JSON text of the sent value
    // An accepted value is compared with its type: the text "1048576" has to be stored as an
    // integer.
    std::optional<json::Value> stored;  // none: refused with 400
  };
  // A JSON fraction is truncated (1.9 gives 1), but the text "1.5" is refused. So are negative
  // limits, booleans, 9223372036854775808, which is one above the 64-bit maximum, and switch
  // values above 1. The path "a/../../b" steps into one folder and out of two, so it ends above
  // its root. Opacity turns numeric text into a number and keeps other words as text.
  const std::vector<Row> rows = {
      {"integer text", "uploadSize", R"("1048576")", json::Value(std::int64_t{1048576})},
      {"fraction truncated", "openUpload", "1.9", json::Value(std::int64_t{1})},
      {"no lifetime limit", "max_save_seconds", "0", json::Value(std::int64_t{0})},
      {"negative count", "errorCount", R"("-3")", std::nullopt},
      {"negative minutes", "errorMinute", "-2.7", std::nullopt},
      {"word", "uploadCount", R"("ten")", std::nullopt},
      {"fraction text", "uploadMinute", R"("1.5")", std::nullopt},
      {"beyond 64 bits", "max_save_seconds", R"("9223372036854775808")", std::nullopt},
      {"switch beyond 1", "s3_proxy", R"("9223372036854775807")", std::nullopt},
      {"bool", "onedrive_proxy", "true", std::nullopt},
      {"storage path inside", "storage_path", R"("files/2025")", json::Value("files/2025")},
      {"storage path leaving", "storage_path", R"("../../escaped")", std::nullopt},
      {"storage path leaving later", "storage_path", R"("a/../../b")", std::nullopt},
      {"theme by name", "themesSelect", R"("themes/2024")", json::Value("themes/2024")},
      {"theme climbing", "themesSelect", R"("themes/../../etc")", std::nullopt},
      {"opacity text", "opacity", R"("0.5")", json::Value(0.5)},
      {"opacity number", "opacity", "0.25", json::Value(0.25)},
      {"opacity word kept", "opacity", R"("half")", json::Value("half")},
      {"other text untouched", "name", R"("12")", json::Value("12")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each case, because accepted values of earlier cases stay in the settings.
    const json::Object before = settings->GetAllConfig();
    // The member is pasted in as raw JSON, which lets a case choose between the number 1.9 and the
    // text "1.5".
    Reply r = adminCall("PATCH", "/admin/config/update", R"({")" + row.key + R"(":)" + row.member + "}");
    if (!row.stored) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(settings->GetAllConfig(), before) << "a refused update changes nothing";
      continue;
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(settings->GetAllConfig().at(row.key), *row.stored);
  }

  const json::Value themesBefore = settings->GetAllConfig().at("themesChoices");
  Reply r = adminCall("PATCH", "/admin/config/update", R"({"themesChoices":[],"port":"8080","unknown":1})");
  EXPECT_EQ(r.status, 200);
  const json::Object all = settings->GetAllConfig();
  // Keys that cannot be set this way are dropped without an error: the call answers 200, the theme
  // choices stay, and neither port nor the unknown key is added.
  EXPECT_EQ(all.at("themesChoices"), themesBefore);
  EXPECT_EQ(all.count("port"), 0u);
  EXPECT_EQ(all.count("unknown"), 0u);
}

TEST_F(AdminHandlerTest, SecretsAreMaskedAndKeptWhenTheMaskComesBack) {
  start();
  ASSERT_EQ(
      adminCall("PATCH", "/admin/config/update", R"({"s3_secret_access_key":"s3cr3t","webdav_password":"pw"})").status,
      200);
  const json::Value shown = adminCall("GET", "/admin/config/get").detail();
  const std::string mask = shown.find("s3_secret_access_key")->asString();
  EXPECT_NE(mask, "s3cr3t");
  // Both secrets show the same mask although they differ in length, so the mask does not even tell
  // how long a secret is.
  EXPECT_EQ(shown.find("webdav_password")->asString(), mask);
  EXPECT_EQ(shown.find("aws_session_token")->asString(), "") << "an empty secret shows empty";
  // The whole form saved back untouched changes nothing stored.
  const std::string before = json::write(json::Value(settings->GetAllConfig()));
  // The form contains masks and an empty admin_token. Storing these literally would overwrite the
  // secrets and the password.
  ASSERT_EQ(adminCall("PATCH", "/admin/config/update", json::write(shown)).status, 200);
  EXPECT_EQ(json::write(json::Value(settings->GetAllConfig())), before);
  // An empty text clears a secret.
  ASSERT_EQ(adminCall("PATCH", "/admin/config/update", R"({"webdav_password":""})").status, 200);
  // An empty text clears this secret, unlike admin_token, where an empty text keeps the stored
  // password. The other secret was not sent and stays.
  EXPECT_EQ(settings->GetString("webdav_password"), "");
  EXPECT_EQ(settings->GetString("s3_secret_access_key"), "s3cr3t");
}

TEST_F(AdminHandlerTest, StorageSettingsAreStoredOnlyOnceTheyWork) {
  start();
  // A complete S3 setup whose endpoint cannot be reached, so the refusal has to come from trying
  // the connection, not from a missing field.
  const std::string unreachable =
      R"({"file_storage":"s3","s3_endpoint_url":"http://127.0.0.1:1","s3_bucket_name":"b","s3_access_key_id":"k"})";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // An unreachable store, an incomplete setup and an unknown kind all get the same message; the
  // detail carries the individual reason.
  const Case cases[] = {
      {"unreachable store", unreachable, 400, "存储连接测试失败，设置未保存"},
      {"no endpoint", R"({"file_storage":"s3","s3_bucket_name":"b"})", 400, "存储连接测试失败，设置未保存"},
      {"unknown kind", R"({"file_storage":"ftp"})", 400, "存储连接测试失败，设置未保存"},
      {"local disk", R"({"file_storage":"local"})", 200, "存储连接测试成功"},
  };
  const std::string before = json::write(json::Value(settings->GetAllConfig()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test endpoint only tries the settings out. Even the accepted local case must leave the
    // stored settings as they were.
    Reply tested = adminCall("POST", "/admin/storage/test", c.body);
    EXPECT_EQ(tested.status, c.status) << tested.raw.body;
    EXPECT_EQ(tested.message(), c.message);
    if (c.status != 200) {
      EXPECT_FALSE(tested.detail().asString().empty()) << "the store's reason comes with the refusal";
      // Saving goes through the same kind of check, so a setup refused here cannot be stored
      // through the update either.
      Reply saved = adminCall("PATCH", "/admin/config/update", c.body);
      EXPECT_EQ(saved.status, 400);
      EXPECT_EQ(saved.message(), c.message);
    }
  }
  EXPECT_EQ(json::write(json::Value(settings->GetAllConfig())), before) << "nothing refused was stored";
  // A store that fails later does not block saving other settings.
  json::Value stored;
  ASSERT_TRUE(json::parse(unreachable, stored));
  // Goes past the endpoint and writes to the settings directly, the only way here to get a failing
  // store in place.
  ASSERT_TRUE(settings->UpdateConfig(stored.asObject()).ok());
  // The bucket name sent equals the stored one, so no storage setting really changes and the
  // connection is not tried again. Otherwise the broken store would block this change of name.
  EXPECT_EQ(adminCall("PATCH", "/admin/config/update", R"({"name":"site","s3_bucket_name":"b"})").status, 200);
  EXPECT_EQ(settings->GetString("name"), "site");
}

TEST_F(AdminHandlerTest, SettingsUpdateNeedsAReadableBodyAndKeepsAnEmptyPassword) {
  start();
  const std::string hash = settings->GetString("admin_token");
  struct Row {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  // An absent, null or empty password means no change, and a null body counts as an empty update.
  // "12345" is one character short of the minimum.
  const std::vector<Row> rows = {
      {"no admin_token", R"({"name":"x"})", 200, "ok"},
      {"null admin_token", R"({"name":"x","admin_token":null})", 200, "ok"},
      {"empty admin_token", R"({"name":"x","admin_token":""})", 200, "ok"},
      {"null body", "null", 200, "ok"},
      {"short password", R"({"admin_token":"12345"})", 400, "管理员密码至少需要6位"},
      {"array body", R"([{"name":"x"}])", 400, "参数错误"},
      {"broken json", R"({"name":)", 400, "参数错误"},
      {"empty body", "", 400, "参数错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = adminCall("PATCH", "/admin/config/update", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.message(), row.message);
    // Checked after refused and accepted cases alike, as the password may change in neither.
    EXPECT_EQ(settings->GetString("admin_token"), hash);
  }
}

TEST_F(AdminHandlerTest, DownloadAnswersTextOrStreamsTheFile) {
  start();
  const auto text = addShare("30000", "Text", 5, std::nullopt, "hello");
  const auto file = addShare("30001", "报告 final");
  // addShare() made only the record, so the content is written here. The third share gets no file
  // and stands for one lost from the disk.
  test::writeFile(dataRoot() + "/" + file.FullFilePath(), "file bytes");
  const auto gone = addShare("30002", "gone");

  Reply t = adminCall("GET", "/admin/file/download?id=" + std::to_string(text.ID));
  EXPECT_EQ(t.status, 200);
  // A text share is answered inside the JSON, not as a download.
  EXPECT_EQ(t.detail(), json::Value("hello"));

  Reply f = adminCall("GET", "/admin/file/download?id=" + std::to_string(file.ID));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.raw.body, "file bytes");
  EXPECT_EQ(f.raw.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(f.raw.header("Content-Length"), "10");
  // Two forms of the name: a plain one, where each of the two characters outside ASCII becomes one
  // underscore, and a percent-encoded UTF-8 one for clients that understand it.
  EXPECT_EQ(f.raw.header("Content-Disposition"),
            "attachment; filename=\"__ final.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20final.txt");

  // A lost file, an unknown id, an id that is no number and a missing id all look the same to the
  // caller.
  for (const std::string& query :
       {"id=" + std::to_string(gone.ID), std::string("id=999"), std::string("id=abc"), std::string("")}) {
    SCOPED_TRACE(query);
    Reply r = adminCall("GET", "/admin/file/download?" + query);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.message(), "文件不存在");
  }
  auto after = models::first<models::FileCodes>(*db, "id = ?", {std::int64_t(file.ID)});
  EXPECT_EQ(after->UsedCount, 0) << "the administrator's download counts no pickup";
}

TEST_F(AdminHandlerTest, LocalFolderListing) {
  start();
  Reply none = adminCall("GET", "/admin/local/lists");
  EXPECT_EQ(none.status, 200);
  // With no files the detail is null rather than an empty array, unlike the list of shares.
  EXPECT_TRUE(none.detail().isNull());
  EXPECT_TRUE(fs::is_directory(localDir())) << "created on first listing";

  fs::create_directories(localDir() + "/only-a-folder");
  // Folders are not listed, so a lone folder still counts as nothing.
  EXPECT_TRUE(adminCall("GET", "/admin/local/lists").detail().isNull());

  // Written before a.txt, so the expected order is not simply the order of writing.
  test::writeFile(localDir() + "/b.bin", std::string(2048, 'x'));
  test::writeFile(localDir() + "/a.txt", "abc");
  // 2025-03-06 23:30:05 in Shanghai.
  struct timespec times[2] = {{1741275005, 0}, {1741275005, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (localDir() + "/a.txt").c_str(), times, 0), 0);

  Reply r = adminCall("GET", "/admin/local/lists");
  ASSERT_TRUE(r.detail().isArray());
  const auto& list = r.detail().asArray();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json::Value(json::Object{{"file", "a.txt"}, {"ctime", "2025-03-06 23:30:05"}, {"size", 3.0}}));
  EXPECT_EQ(*list[1].find("file"), json::Value("b.bin"));
  EXPECT_EQ(*list[1].find("size"), json::Value(2048.0));
}

TEST_F(AdminHandlerTest, LocalNamesMustNameAPlainEntry) {
  start();
  fs::create_directories(localDir() + "/sub");
  // Exists on purpose: refusing "sub/inner.txt" would prove nothing if there were no such file.
  test::writeFile(localDir() + "/sub/inner.txt", "inner");
  test::writeFile(localDir() + "/a.txt", "abc");
  const std::string dbName = "stowly.db";
  // Makes sure the file that the first name climbs to is really there, so a 404 for it means
  // refused, not absent.
  ASSERT_TRUE(fs::exists(dir.path() + "/" + dbName));

  // Names with either kind of slash, the two dot names, the empty name and a missing file all get
  // the same 404, for deleting as well as for sharing.
  for (const std::string& name :
       {std::string("../../") + dbName, std::string("sub/inner.txt"), std::string("sub\\inner.txt"), std::string(".."),
        std::string("."), std::string(""), std::string("missing.txt")}) {
    SCOPED_TRACE(name);
    const std::string body = json::write(json::Object{{"filename", name}});
    Reply del = adminCall("DELETE", "/admin/local/delete", body);
    EXPECT_EQ(del.status, 404);
    EXPECT_EQ(del.message(), "文件不存在");
    Reply share =
        adminCall("POST", "/admin/local/share",
                  json::write(json::Object{{"filename", name}, {"expire_value", 1}, {"expire_style", "day"}}));
    EXPECT_EQ(share.status, 404);
    EXPECT_EQ(share.message(), "文件不存在");
  }
  EXPECT_TRUE(fs::exists(dir.path() + "/" + dbName));
  EXPECT_TRUE(fs::exists(localDir() + "/sub/inner.txt"));
  // None of the refused shares may leave a record behind.
  EXPECT_EQ(shareCount(), 0);

  // A folder that still holds a file is not removed either.
  EXPECT_EQ(adminCall("DELETE", "/admin/local/delete", R"({"filename":"sub"})").status, 404);
  EXPECT_TRUE(fs::exists(localDir() + "/sub/inner.txt"));

  // The name is valid here; the refusal comes from the expiry sent as text instead of a number.
  EXPECT_EQ(adminCall("POST", "/admin/local/share", R"({"filename":"a.txt","expire_value":"1"})").message(),
            "参数错误");
  Reply shared = adminCall("POST", "/admin/local/share",
                           R"({"filename":"a.txt","expire_value":1,"expire_style":"day","passphrase":"pw"})");
  ASSERT_EQ(shared.status, 200);
  EXPECT_EQ(*shared.detail().find("name"), json::Value("a.txt"));
  const std::string code = shared.detail().find("code")->asString();
  // Reads the record back to show that the passphrase was stored as a hash and the content copied
  // into the data folder.
  auto rec = models::first<models::FileCodes>(*db, "code = ?", {code});
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(utils::VerifyPassword("pw", rec->PassphraseHash));
  EXPECT_EQ(test::readFile(dataRoot() + "/" + rec->FullFilePath()), "abc");
  EXPECT_TRUE(fs::exists(localDir() + "/a.txt")) << "sharing leaves the local file in place";

  Reply del = adminCall("DELETE", "/admin/local/delete", R"({"filename":"a.txt"})");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.detail(), json::Value("删除成功"));
  EXPECT_FALSE(fs::exists(localDir() + "/a.txt"));
}

TEST_F(AdminHandlerTest, ShareEditsAndDeletion) {
  start();
  const auto a = addShare("40000", "a");
  const auto b = addShare("40001", "b");
  // Only the first share gets a file, so that the deletion at the end has something to remove from
  // the disk.
  test::writeFile(dataRoot() + "/" + a.FullFilePath(), "a");
  const std::string ida = std::to_string(a.ID);

  struct Row {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  // The refused edits come first and only the last one succeeds, so the record read afterwards
  // shows that edit alone. An unknown id gives 400 here, not 404, and a code already used by the
  // other share is refused.
  const std::vector<Row> rows = {
      {"id as text", R"({"id":")" + ida + R"("})", 400, "参数错误"},
      {"negative id", R"({"id":-1})", 400, "参数错误"},
      {"count as fraction", R"({"id":)" + ida + R"(,"expired_count":1.5})", 400, "参数错误"},
      {"unknown id", R"({"id":999,"code":"55555"})", 400, "文件不存在"},
      {"code of another share", R"({"id":)" + ida + R"(,"code":"40001"})", 400, "code已存在"},
      {"code longer than any", R"({"id":)" + ida + R"(,"code":")" + std::string(65, '4') + R"("})", 400, "参数错误"},
      {"new code and name", R"({"id":)" + ida + R"(,"code":"40009","prefix":"renamed"})", 200, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r = adminCall("PATCH", "/admin/file/update", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.message(), row.message);
  }
  auto edited = models::first<models::FileCodes>(*db, "id = ?", {std::int64_t(a.ID)});
  EXPECT_EQ(edited->Code, "40009");
  EXPECT_EQ(edited->Prefix, "renamed");

  EXPECT_EQ(adminCall("DELETE", "/admin/file/delete", R"({"id":"1"})").message(), "参数错误");
  // Deleting an id that does not exist also reports success, so repeating a deletion does no harm;
  // the count shows that nothing was removed.
  Reply missing = adminCall("DELETE", "/admin/file/delete", R"({"id":999})");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.detail(), json::Value("删除成功"));
  EXPECT_EQ(shareCount(), 2);
  Reply del = adminCall("DELETE", "/admin/file/delete", R"({"id":)" + ida + "}");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(shareCount(), 1);
  // Deleting a share takes its stored file along with the record, and the other share is left
  // alone.
  EXPECT_FALSE(fs::exists(dataRoot() + "/" + a.FullFilePath()));
  EXPECT_TRUE(models::first<models::FileCodes>(*db, "id = ?", {std::int64_t(b.ID)}).ok());
}

}  // namespace
}  // namespace stowly::handlers
