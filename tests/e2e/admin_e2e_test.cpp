// The administrator's endpoints over HTTP against the real service binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"

namespace stowly {
namespace {

namespace fs = std::filesystem;

// Drives one running service through its /admin endpoints over HTTP and checks status codes, JSON
// bodies, headers and the files on disk. The suite starts a single process in a temporary folder,
// and the tests share its database and files, so what one test changes the next can see. Requests
// pass through call(), which parses a JSON answer into an AdminReply; admin() goes the same way
// but logs in first through bearer(). The local-file test also writes straight into the service's
// data folder, so the listing has something to find.
struct AdminReply {
  test::HttpResponse raw;
  json::Value body;
  // The static fallback lets this return a reference even when the body has no "detail". Otherwise
  // the reference belongs to this reply's body and must not outlive the reply.
  const json::Value& detail() const {
    static const json::Value missing;
    const json::Value* d = body.find("detail");
    return d ? *d : missing;
  }
  // A missing message and one that is not a string both give "", so a comparison fails cleanly
  // instead of dereferencing null.
  std::string message() const {
    const json::Value* m = body.find("message");
    return m && m->isString() ? m->asString() : "";
  }
};

class AdminE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    service_ = new test::ServiceProcess(dir_->path());
  }
  // The process works inside the folder, so it goes first and the folder after it.
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
    service_ = nullptr;
    dir_ = nullptr;
  }

  // auth is the complete header value, scheme included; nullopt sends no Authorization header at
  // all.
  static AdminReply call(const std::string& method, const std::string& target, const std::string& body = "",
                         std::optional<std::string> auth = std::nullopt) {
    test::Headers headers;
    if (auth) headers.emplace_back("Authorization", *auth);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    AdminReply r;
    r.raw = test::request(service_->port(), method, target, headers, body);
    // Searching for the type instead of comparing it also accepts a charset suffix. File downloads
    // are not parsed and leave body at its default.
    if (r.raw.header("Content-Type").value_or("").find("application/json") != std::string::npos) {
      EXPECT_TRUE(json::parse(r.raw.body, r.body)) << r.raw.body;
    }
    return r;
  }

  // Logs in anew on each call, so no test depends on a token from another. EXPECT is used because
  // ASSERT cannot return from a function with a result; without a token the value is "".
  static std::string bearer() {
    AdminReply r = call("POST", "/admin/login", R"({"password":"admin-pass-1"})");
    EXPECT_EQ(r.raw.status, 200) << r.raw.body;
    const json::Value* t = r.detail().find("token");
    return t && t->isString() ? "Bearer " + t->asString() : "";
  }

  static AdminReply admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, bearer());
  }

  static std::string localDir() { return dir_->path() + "/data/local"; }

  static test::TempDir* dir_;
  static test::ServiceProcess* service_;
};

test::TempDir* AdminE2E::dir_ = nullptr;
test::ServiceProcess* AdminE2E::service_ = nullptr;

TEST_F(AdminE2E, LoginGivesABearerTokenThatOpensTheOtherEndpoints) {
  AdminReply wrong = call("POST", "/admin/login", R"({"password":"admin-pass-2"})");
  EXPECT_EQ(wrong.raw.status, 401);
  EXPECT_EQ(wrong.message(), "密码错误");
  // A body that is not valid JSON is told apart from a wrong password by its message.
  EXPECT_EQ(call("POST", "/admin/login", "{").message(), "参数错误");

  AdminReply refused = call("GET", "/admin/dashboard");
  EXPECT_EQ(refused.raw.status, 401);
  EXPECT_EQ(refused.message(), "未授权或授权校验失败");

  AdminReply ok = call("POST", "/admin/login", R"({"password":"admin-pass-1"})");
  ASSERT_EQ(ok.raw.status, 200);
  EXPECT_EQ(*ok.detail().find("token_type"), json::Value("Bearer"));
  AdminReply dash = call("GET", "/admin/dashboard", "", "Bearer " + ok.detail().find("token")->asString());
  ASSERT_EQ(dash.raw.status, 200);
  EXPECT_TRUE(dash.detail().find("totalFiles")->isNumber());
  EXPECT_TRUE(dash.detail().find("storageUsed")->isString());
  EXPECT_NE(*dash.detail().find("sysUptime"), json::Value("0")) << "the first start wrote its time";
}

TEST_F(AdminE2E, SettingsReadAndUpdate) {
  AdminReply before = admin("GET", "/admin/config/get");
  ASSERT_EQ(before.raw.status, 200);
  EXPECT_EQ(before.detail().find("admin_token")->asString(), "") << "never the password nor its hash";
  EXPECT_TRUE(before.detail().find("themesChoices")->isArray());

  // The whole settings object goes back with two fields changed, so admin_token returns as the
  // empty string the service handed out.
  json::Object change = before.detail().asObject();
  change["name"] = "e2e site";
  change["uploadCount"] = "25";
  AdminReply updated = admin("PATCH", "/admin/config/update", json::write(json::Value(change)));
  EXPECT_EQ(updated.raw.status, 200);
  EXPECT_EQ(updated.detail(), json::Value("更新成功"));

  AdminReply after = admin("GET", "/admin/config/get");
  EXPECT_EQ(*after.detail().find("name"), json::Value("e2e site"));
  // The count went in as the string "25" and must come back as a number.
  EXPECT_EQ(*after.detail().find("uploadCount"), json::Value(25.0));
  EXPECT_EQ(*after.detail().find("admin_token"), json::Value("")) << "the empty field kept the password";
  // bearer() still uses the old password, so a token here shows that the empty admin_token did not
  // replace it.
  EXPECT_FALSE(bearer().empty());
}

TEST_F(AdminE2E, LocalFileSharedListedDownloadedAndDeleted) {
  AdminReply first = admin("GET", "/admin/local/lists");
  EXPECT_EQ(first.raw.status, 200);
  // The file below is written directly to this folder, so it must exist once the first listing has
  // answered.
  ASSERT_TRUE(fs::is_directory(localDir()));
  test::writeFile(localDir() + "/hello.txt", "hello from disk");

  AdminReply listed = admin("GET", "/admin/local/lists");
  ASSERT_TRUE(listed.detail().isArray());
  ASSERT_EQ(listed.detail().asArray().size(), 1u);
  // "hello from disk" is 15 bytes long.
  EXPECT_EQ(*listed.detail().asArray()[0].find("size"), json::Value(15.0));

  // From data/local the name "../stowly.db" leads to the database one level up. The answer must be
  // the same as for a file that is not there.
  AdminReply climbing =
      admin("POST", "/admin/local/share", R"({"filename":"../stowly.db","expire_value":1,"expire_style":"day"})");
  EXPECT_EQ(climbing.raw.status, 404);
  EXPECT_EQ(climbing.message(), "文件不存在");

  AdminReply shared =
      admin("POST", "/admin/local/share", R"({"filename":"hello.txt","expire_value":1,"expire_style":"day"})");
  ASSERT_EQ(shared.raw.status, 200) << shared.raw.body;
  const std::string code = shared.detail().find("code")->asString();

  AdminReply list = admin("GET", "/admin/file/list?keyword=hello");
  ASSERT_EQ(list.raw.status, 200);
  EXPECT_EQ(*list.detail().find("total"), json::Value(1.0));
  // rec refers into list, so list has to stay alive while rec is used.
  const json::Value& rec = list.detail().find("data")->asArray().at(0);
  EXPECT_EQ(*rec.find("code"), json::Value(code));
  // JSON numbers are read as doubles; the cast makes an id of 7 print as "7" and not "7.000000" in
  // the URL.
  const std::string id = std::to_string(static_cast<long long>(rec.find("id")->asDouble()));

  AdminReply file = admin("GET", "/admin/file/download?id=" + id);
  EXPECT_EQ(file.raw.status, 200);
  EXPECT_EQ(file.raw.body, "hello from disk");
  EXPECT_EQ(file.raw.header("Content-Disposition"), "attachment; filename=\"hello.txt\"; filename*=UTF-8''hello.txt");
  EXPECT_EQ(file.raw.header("Content-Type"), "application/octet-stream");

  AdminReply edited = admin("PATCH", "/admin/file/update", R"({"id":)" + id + R"(,"prefix":"新 名"})");
  EXPECT_EQ(edited.raw.status, 200);
  // The new prefix keeps the old suffix .txt. In the plain filename each non-ASCII character
  // becomes one underscore, giving "_ _.txt"; filename* carries the UTF-8 bytes percent-encoded,
  // with the space as %20.
  EXPECT_EQ(admin("GET", "/admin/file/download?id=" + id).raw.header("Content-Disposition"),
            "attachment; filename=\"_ _.txt\"; filename*=UTF-8''%E6%96%B0%20%E5%90%8D.txt");

  EXPECT_EQ(admin("DELETE", "/admin/file/delete", R"({"id":)" + id + "}").detail(), json::Value("删除成功"));
  EXPECT_EQ(admin("GET", "/admin/file/download?id=" + id).raw.status, 404);

  EXPECT_EQ(admin("DELETE", "/admin/local/delete", R"({"filename":"hello.txt"})").raw.status, 200);
  EXPECT_FALSE(fs::exists(localDir() + "/hello.txt"));
  // An empty folder is listed as null, not as an empty array.
  EXPECT_TRUE(admin("GET", "/admin/local/lists").detail().isNull());
}

}  // namespace
}  // namespace stowly
