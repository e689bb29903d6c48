#include "handlers/common.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "unit/handlers/handler_fixture.hpp"
#include "utils/jwt.hpp"

namespace stowly::handlers::testing {
namespace {

TEST(UrlEncode, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ASCII", "report.pdf", "report.pdf"},
      {"space", "报告 1.pdf", "%E6%8A%A5%E5%91%8A%201.pdf"},
      {"other ASCII unchanged", "a+b%c&d'e\"(f).txt", "a+b%c&d'e\"(f).txt"},
      {"four-byte character", "\xF0\x9F\x98\x80.png", "%F0%9F%98%80.png"},
      {"stray byte",
       "a\xFF"
       "b",
       "a%EF%BF%BDb"},
      {"overlong slash", "\xC0\xAF", "%EF%BF%BD%EF%BF%BD"},
      {"surrogate", "\xED\xA0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"cut-off sequence", "\xE6\x8A", "%EF%BF%BD%EF%BF%BD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEncode(c.in), c.out) << c.name;
}

TEST(AtoiOrZero, Table) {
  struct Case {
    const char* in;
    std::int64_t out;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"", 0},
      {"+", 0},
      {"abc", 0},
      {"1.5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1e3", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(atoiOrZero(c.in), c.out) << '"' << c.in << '"';
}

class UploadPermissionTest : public HandlerTest {};

TEST_F(UploadPermissionTest, Table) {
  const utils::JWTUtil jwt("secret-hash", clock);
  const utils::JWTUtil otherKey("another password", clock);
  const std::string good = jwt.CreateToken(json::Object{{"is_admin", true}}, 60);
  struct Case {
    const char* name;
    json::Value openUpload;
    std::optional<std::string> authorization;
    int status;  // 0: passes
  };
  const Case cases[] = {
      {"open, no header", 1, std::nullopt, 0},
      {"open, garbage header", 1, std::string("Bearer nonsense"), 0},
      {"open as text", "1", std::nullopt, 0},
      {"closed, no header", 0, std::nullopt, 403},
      {"closed by 2", 2, std::nullopt, 403},
      {"closed by a word", "yes", std::nullopt, 403},
      {"lower-case bearer", 0, "bearer " + good, 403},
      {"prefix only, no space", 0, std::string("Bearer"), 403},
      {"empty token", 0, std::string("Bearer "), 401},
      {"other key", 0, "Bearer " + otherKey.CreateToken(json::Object{{"is_admin", true}}, 60), 401},
      {"not an administrator", 0, "Bearer " + jwt.CreateToken(json::Object{{"is_admin", false}}, 60), 401},
      {"is_admin as text", 0, "Bearer " + jwt.CreateToken(json::Object{{"is_admin", "true"}}, 60), 401},
      {"administrator", 0, "Bearer " + good, 0},
  };
  for (const auto& c : cases) {
    set("openUpload", c.openUpload);
    http::Request req;
    if (c.authorization) req.headers.emplace_back("authorization", *c.authorization);
    http::Response res;
    const bool passed = checkUploadPermission(req, res, *settings, jwt);
    EXPECT_EQ(passed, c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_FALSE(res.written) << c.name;
      continue;
    }
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_TRUE(res.aborted) << c.name;
    json::Value body;
    ASSERT_TRUE(json::parse(res.body, body)) << c.name;
    EXPECT_EQ(body.find("message")->asString(),
              c.status == 403 ? "本站未开启游客上传，如需上传请先登录后台" : "未授权或授权校验失败")
        << c.name;
  }
}

}  // namespace
}  // namespace stowly::handlers::testing
