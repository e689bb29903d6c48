// Every route's largest body, through the real route table: a head that
// announces one byte more is answered at once with the route's refusal and
// the connection closes, before a byte of the body is sent; a head at the
// limit is read on; a body at the limit is served.
#include "handlers/body_limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/raw_conn.hpp"
#include "unit/handlers/handler_fixture.hpp"

namespace stowly::handlers::testing {
namespace {

using namespace std::chrono_literals;

class BodyLimitsTest : public HandlerTest {};

TEST_F(BodyLimitsTest, EachRouteRefusesOneByteOverItsLimitUnread) {
  start();
  constexpr std::int64_t kUpload = 10485760;  // the default upload size
  const std::string multipart = "multipart/form-data; boundary=b";
  struct Case {
    const char* name;
    std::string method, target, contentType;
    std::int64_t limit;
    int status;
    std::string answer;  // part of the refusal's body
  };
  const Case cases[] = {
      {"text share, URL-encoded", "POST", "/share/text/", "application/x-www-form-urlencoded", 3 * 227328 + 4096, 403,
       "内容过多,建议采用文件形式"},
      {"text share, multipart", "POST", "/share/text/", multipart, 227328 + 65536, 403, "内容过多,建议采用文件形式"},
      {"file share", "POST", "/share/file/", multipart, kUpload + 65536, 403, "大小超过限制,最大为10.00 MB"},
      {"raw file", "PUT", "/report.pdf", "application/octet-stream", kUpload + 65536, 403,
       "大小超过限制,最大为10.00 MB\n"},
      {"chunk", "POST", "/chunk/upload/chunk/0123456789abcdef0123456789abcdef/0", multipart, kUpload + 65536, 413,
       "请求体过大"},
      {"pickup", "POST", "/share/select/", "application/json", 65536, 413, "请求体过大"},
      {"login", "POST", "/admin/login", "application/json", 65536, 413, "请求体过大"},
      {"chunk announcement", "POST", "/chunk/upload/init/", "application/json", 65536, 413, "请求体过大"},
      {"settings", "PATCH", "/admin/config/update", "application/json", 1 << 20, 413, "请求体过大"},
      {"a route that reads no body", "GET", "/share/select/?code=1", "", 65536, 413, "请求体过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = [&](std::int64_t length) {
      return c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\nX-Real-IP: 10.9.0.1\r\n" +
             (c.contentType.empty() ? "" : "Content-Type: " + c.contentType + "\r\n") +
             "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    test::RawConn over(server->port());
    ASSERT_TRUE(over.send(head(c.limit + 1)));
    auto r = over.readResponse();
    ASSERT_TRUE(r) << over.pending();
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.answer), std::string::npos) << r->body;
    EXPECT_TRUE(r->hasHeader("Connection: close"));
    EXPECT_TRUE(over.waitClosed(10s));

    test::RawConn at(server->port());
    ASSERT_TRUE(at.send(head(c.limit)));
    EXPECT_FALSE(at.readResponse(300ms)) << "answered before its body came: " << at.pending();
  }
  for (auto& f : storedFiles()) EXPECT_EQ(f.find("/share/"), std::string::npos) << f;
}

// At the limit a body is served: a JSON object of exactly 64 KiB is read.
TEST_F(BodyLimitsTest, JsonBodyOfExactly64KiBIsRead) {
  start();
  std::string body = R"({"code":"99999","pad":")";
  body += std::string(65536 - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 65536u);
  Reply r = postJson("/share/select/", body, from("10.9.0.2"));
  EXPECT_EQ(r.status(), 404) << r.raw.body;
  body.insert(body.size() - 2, "p");
  r = postJson("/share/select/", body, from("10.9.0.3"));
  EXPECT_EQ(r.status(), 413);
  EXPECT_EQ(r.message(), "请求体过大");
}

// A text share sent as a multipart form never keeps a file part.
TEST_F(BodyLimitsTest, TextShareRefusesAFilePart) {
  start();
  Reply r =
      postForm("/share/text/", {{"text", "hi", std::nullopt}, {"extra", "x", std::string("x.bin")}}, from("10.9.0.4"));
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.message(), "表单含有多余的文件");
  EXPECT_TRUE(storedFiles().empty());
}

}  // namespace
}  // namespace stowly::handlers::testing
