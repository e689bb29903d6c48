/*
 * Checks how handlers turn a service error into an HTTP status and message, and how they decide
 * whether a request may upload. The first two tests are plain tables run on a bare Response. The
 * permission test needs the handler fixture for its settings and clock, but it calls
 * checkUploadPermission directly and so never starts the server.
 */
#include "handlers/common.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "unit/handlers/handler_fixture.hpp"
#include "utils/jwt.hpp"

namespace stowly::handlers::testing {
namespace {

TEST(StatusFor, OneMappingFromKindToStatus) {
  struct Case {
    ErrorKind kind;
    // The status the caller passes in for refusals. Where it differs from the expected status the
    // kind decides: Limited with 403 still gives 423.
    int refusal;
    int status;
  };
  const Case cases[] = {
      {ErrorKind::Refused, 403, 403},     {ErrorKind::NotFound, 404, 404},    {ErrorKind::Conflict, 400, 400},
      {ErrorKind::Invalid, 403, 400},     {ErrorKind::Limited, 403, 423},     {ErrorKind::Unauthorized, 403, 401},
      {ErrorKind::StorageFull, 403, 507}, {ErrorKind::Unavailable, 404, 503}, {ErrorKind::Internal, 400, 500},
      {ErrorKind::OverBudget, 403, 507},  {ErrorKind::TooMany, 403, 429},
  };
  for (const auto& c : cases) EXPECT_EQ(statusFor(c.kind, c.refusal), c.status) << static_cast<int>(c.kind);
}

TEST(AnswerError, TheServicesOwnTroubleNeverReachesTheClientRaw) {
  struct Case {
    ErrorKind kind;
    const char* detail;
    int status;
    const char* message;
  };
  // Refused and OverBudget details are worded for the client and pass through unchanged. The other
  // three carry system text, which a fixed message replaces.
  const Case cases[] = {
      {ErrorKind::Refused, "过期时间类型错误", 403, "过期时间类型错误"},
      {ErrorKind::StorageFull, "write data/x.uploading: No space left on device", 507, "服务器存储空间不足"},
      {ErrorKind::OverBudget, "今日上传额度已用完，请明天再试", 507, "今日上传额度已用完，请明天再试"},
      {ErrorKind::Unavailable, "database is locked", 503, "服务器繁忙，请稍后再试"},
      {ErrorKind::Internal, "open /srv/data/secret: Permission denied", 500, "服务器内部错误"},
  };
  for (const auto& c : cases) {
    http::Response res;
    answerError(res, makeError(c.kind, c.detail), 403);
    EXPECT_EQ(res.status, c.status);
    json::Value body;
    ASSERT_TRUE(json::parse(res.body, body));
    EXPECT_EQ(body.find("message")->asString(), c.message);
    // Searches the whole body, not just the message, so a path cannot slip out through another
    // field.
    EXPECT_EQ(res.body.find("data/"), std::string::npos);
  }
}

class UploadPermissionTest : public HandlerTest {};

TEST_F(UploadPermissionTest, Table) {
  // Both signers use the fixture's manual clock, so no token expires while the table runs.
  const utils::JWTUtil jwt("secret-hash", clock);
  const utils::JWTUtil otherKey("another password", clock);
  const std::string good = jwt.CreateToken(json::Object{{"is_admin", true}}, 60);
  struct Case {
    const char* name;
    json::Value openUpload;
    std::optional<std::string> authorization;
    int status;  // 0: passes
  };
  // With uploads closed, the status shows how far the header got: without the exact "Bearer "
  // prefix the caller is a guest (403), while a bad token after it gives 401. is_admin must be the
  // boolean true; the text "true" fails.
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
      // A pass must leave the response untouched for the handler to fill.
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
