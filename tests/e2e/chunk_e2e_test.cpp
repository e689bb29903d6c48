// The chunked-upload endpoints against the real service over HTTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/share_chunk_e2e.hpp"
#include "support/bytes.hpp"
#include "utils/crypto.hpp"

namespace stowly::e2e {
namespace {

using test::kMiB;
// Runs the chunked-upload cycle over HTTP: announce a file, send its chunks by index, ask for the
// status, then complete or cancel. The upload_id from the announcement ties the later requests to
// their session. Each fixture keeps one service for its whole suite, one open to guests and one
// closed to them, so sessions and completion counts carry over from test to test. That is why
// tests that complete uploads name their own client addresses. The full round trip also picks the
// file up again and compares its bytes.
constexpr const char* kNoSession = "上传会话不存在";

// The index is text, so that tests can put values such as "-1", "+4" or "abc" into the path.
std::string chunkPath(const std::string& id, const std::string& index) {
  return "/chunk/upload/chunk/" + id + "/" + index;
}

// Guest upload open, uploadSize 16 MiB.
class ChunkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new Service(json::Object{{"uploadSize", 16 * kMiB}}); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }

  static Reply announce(const std::string& name, std::int64_t chunkSize, std::int64_t fileSize, const std::string& hash,
                        const test::Headers& h = {}) {
    return postJson("/chunk/upload/init/",
                    json::write(json::Object{
                        {"file_name", name}, {"chunk_size", chunkSize}, {"file_size", fileSize}, {"file_hash", hash}}),
                    h);
  }
  // Opens a session with the digest of the name, not of the content. The announcement needs a
  // well-formed digest, and the empty files further down complete although theirs does not match
  // their content.
  static std::string open(const std::string& name, std::int64_t chunkSize, std::int64_t fileSize) {
    Reply r = announce(name, chunkSize, fileSize, utils::SHA256(name));
    EXPECT_EQ(r.status(), 200) << r.raw.body;
    return r.detailString("upload_id");
  }
  // part is the form field's name; a test passes another one to see the chunk refused.
  static Reply sendChunk(const std::string& id, const std::string& index, const std::string& bytes,
                         const std::string& part = "chunk") {
    return postForm(chunkPath(id, index), {{part, bytes, std::string("blob")}});
  }
  // Completions are limited per client address, so a test that must not be affected by others
  // passes an ip of its own.
  static Reply complete(const std::string& id, const std::string& body, const std::string& ip = "10.3.0.1") {
    return postJson("/chunk/upload/complete/" + id, body, from(ip));
  }

  static Service* svc;
};
Service* ChunkE2E::svc = nullptr;

TEST_F(ChunkE2E, TwelveMebibytesInFiveMebibyteChunks) {
  std::string file(12 * kMiB, '\0');
  // Bytes depend on their position, and those one or two chunks apart differ, so chunks merged in
  // the wrong order would fail the comparison with the download.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  const std::string hash = utils::SHA256(file);

  Reply init = announce("big file.bin", 5 * kMiB, 12 * kMiB, hash);
  ASSERT_EQ(init.status(), 200) << init.raw.body;
  // 12 MiB in chunks of 5 MiB rounds up to three: 5, 5 and 2 MiB.
  EXPECT_EQ(init.detailNumber("total_chunks"), 3);
  const std::string id = init.detailString("upload_id");

  // Out of order, as a resumed client may send them.
  for (int index : {2, 0, 1}) {
    // substr stops at the end of the file, so index 2, which starts at 10 MiB, yields the
    // remaining 2 MiB.
    Reply r = sendChunk(id, std::to_string(index), file.substr(index * 5 * kMiB, 5 * kMiB));
    ASSERT_EQ(r.status(), 200) << r.raw.body;
    EXPECT_EQ(r.detailString("chunk_hash"), utils::SHA256(file.substr(index * 5 * kMiB, 5 * kMiB)));
  }
  Reply status = call("GET", "/chunk/upload/status/" + id);
  // Progress counts received chunks, so it reaches 100 before the upload is completed.
  EXPECT_EQ(status.detailNumber("progress"), 100);

  Reply done = complete(id, R"({"expire_value": 1, "expire_style": "day"})");
  ASSERT_EQ(done.status(), 200) << done.raw.body;
  EXPECT_EQ(done.detailString("name"), "big_file.bin") << "names are cleaned where they enter";
  const std::string code = done.detailString("code");
  auto rec = svc->share(code);
  ASSERT_TRUE(rec);
  // The record must carry the digest of the whole file, not that of a chunk.
  EXPECT_EQ(rec->FileHash, hash);
  EXPECT_TRUE(rec->IsChunked);

  Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from("10.3.1.1"));
  ASSERT_EQ(picked.status(), 200);
  // For a file share the "text" of the pickup is the download path, which is requested next from
  // the same address.
  Reply down = call("GET", picked.detailString("text"), from("10.3.1.1"));
  ASSERT_EQ(down.status(), 200);
  EXPECT_EQ(down.raw.body.size(), file.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing 12 MiB of binary data; the size
  // check above gives a readable hint instead.
  EXPECT_TRUE(down.raw.body == file);
  EXPECT_EQ(down.raw.header("Content-Disposition"),
            "attachment; filename=\"big_file.bin\"; filename*=UTF-8''big_file.bin");

  // The session is gone.
  Reply again = sendChunk(id, "0", "x");
  EXPECT_EQ(again.status(), 400);
  // The chunk endpoint appends the cause to the session message and answers 400, while status and
  // cancel answer 404 with the bare message.
  EXPECT_EQ(again.message(), "上传会话不存在: record not found");
}

TEST_F(ChunkE2E, AnnounceAnswers) {
  Reply fresh = announce("one.bin", 5242880, 1, utils::SHA256("one byte"));
  ASSERT_EQ(fresh.status(), 200);
  EXPECT_EQ(fresh.message(), "ok");
  EXPECT_EQ(fresh.detail().find("existed")->v, json::Value(false).v);
  EXPECT_EQ(fresh.detailString("upload_id").size(), 32u);
  EXPECT_EQ(fresh.detailNumber("chunk_size"), 5242880);
  // A file of one byte still needs one whole chunk: the division rounds up.
  EXPECT_EQ(fresh.detailNumber("total_chunks"), 1);
  ASSERT_TRUE(fresh.detail().find("uploaded_chunks")->isArray());
  EXPECT_TRUE(fresh.detail().find("uploaded_chunks")->asArray().empty());

  Reply status = call("GET", "/chunk/upload/status/" + fresh.detailString("upload_id"));
  ASSERT_EQ(status.status(), 200);
  EXPECT_EQ(status.detailNumber("progress"), 0);
  // With nothing uploaded, the status gives null where the announcement gave an empty array, so a
  // client has to accept both.
  EXPECT_TRUE(status.detail().find("uploaded_chunks")->isNull());
  EXPECT_EQ(status.detailString("file_name"), "one.bin");

  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string message;
  };
  // The requests are sent while the table is built, in row order; the loop below merely compares
  // the answers. In the limit row the file itself is below 16 MiB, but 15 MiB + 1 byte takes four
  // chunks of 5 MiB, and those 20 MiB are what the service refuses.
  const Case cases[] = {
      {"chunk size as a string",
       postJson("/chunk/upload/init/", R"({"file_name":"a","chunk_size":"5","file_size":1,"file_hash":"h"})"), 400,
       "参数错误"},
      {"fraction", postJson("/chunk/upload/init/", R"({"chunk_size":5.5,"file_size":1})"), 400, "参数错误"},
      {"not JSON", postJson("/chunk/upload/init/", "chunk_size=5"), 400, "参数错误"},
      {"empty object (chunk size 0)", postJson("/chunk/upload/init/", "{}"), 400, "参数错误"},
      {"over the limit in whole chunks", announce("big.bin", 5 * kMiB, 15 * kMiB + 1, utils::SHA256("big")), 403,
       "文件大小超过限制，最大为 16.00 MB"},
      {"a digest that is none", announce("big.bin", 5 * kMiB, 1, "h"), 400, "文件摘要格式错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status(), c.status) << c.name;
    EXPECT_EQ(c.reply.message(), c.message) << c.name;
  }
}

TEST_F(ChunkE2E, ChunkRefusals) {
  const std::string id = open("five.bin", 10, 50);  // five chunks of 10 bytes
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
  };
  // All rows are sent before the loop, most of them to the same session. Valid indexes are 0 to 4,
  // so 5 is the first one too high, and 9223372036854775808 is one more than a signed 64-bit
  // integer holds. The row with an unknown upload and a bad index shows that the session is looked
  // up before the index is judged. With 50 bytes in chunks of 10, a chunk of 9 bytes is as wrong
  // as one of 11.
  const Case cases[] = {
      {"part named file", sendChunk(id, "0", "0123456789", "file"), "未找到分片文件"},
      {"not multipart", postJson(chunkPath(id, "0"), "{}"), "未找到分片文件"},
      {"index equal to the count", sendChunk(id, "5", "0123456789"), "无效的分片索引"},
      {"negative index", sendChunk(id, "-1", "0123456789"), "无效的分片索引"},
      {"index not a number", sendChunk(id, "abc", "0123456789"), "无效的分片索引"},
      {"index beyond 64 bits", sendChunk(id, "9223372036854775808", "0123456789"), "无效的分片索引"},
      {"unknown upload", sendChunk("no-such-upload", "0", "0123456789"), "上传会话不存在: record not found"},
      {"unknown upload, bad index", sendChunk("no-such-upload", "abc", "x"), "上传会话不存在: record not found"},
      {"chunk too large", sendChunk(id, "0", "0123456789A"), "分片大小超过声明值: 最大 10, 实际 11"},
      {"chunk too short", sendChunk(id, "0", "012345678"), "分片大小不符: 应为 10, 实际 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status(), 400) << c.name;
    EXPECT_EQ(c.reply.message(), c.message) << c.name;
  }
  EXPECT_TRUE(call("GET", "/chunk/upload/status/" + id).detail().find("uploaded_chunks")->isNull())
      << "no refused chunk was recorded";

  // The sign is accepted and "+4" means index 4, as the next request for "4" shows by finding the
  // chunk already there.
  Reply first = sendChunk(id, "+4", "lastchunk!");
  ASSERT_EQ(first.status(), 200) << first.raw.body;
  EXPECT_EQ(first.detailString("chunk_hash"), utils::SHA256("lastchunk!"));
  // A chunk that is already recorded is skipped before its length is checked. The answer repeats
  // the digest of the first upload, so a client that sends again after a lost answer gets a
  // success.
  Reply again = sendChunk(id, "4", "different and far too long");
  ASSERT_EQ(again.status(), 200);
  EXPECT_EQ(again.detailString("chunk_hash"), utils::SHA256("lastchunk!"));
  EXPECT_EQ(again.detail().find("skipped")->v, json::Value(true).v);
  // One chunk of five is 20 percent.
  EXPECT_EQ(call("GET", "/chunk/upload/status/" + id).detailNumber("progress"), 20);

  Reply incomplete = complete(id, R"({"expire_value":1,"expire_style":"day"})", "10.3.2.1");
  EXPECT_EQ(incomplete.status(), 400);
  EXPECT_EQ(incomplete.message(), "分片不完整");
}

TEST_F(ChunkE2E, CancelAndStatusOfMissingSessions) {
  const std::string id = open("cancel.bin", 10, 20);
  // One of two chunks is stored first, so the session being cancelled is not an empty one.
  ASSERT_EQ(sendChunk(id, "0", "0123456789").status(), 200);

  Reply cancelled = call("DELETE", "/chunk/upload/" + id);
  ASSERT_EQ(cancelled.status(), 200);
  ASSERT_TRUE(cancelled.detail().isString());
  EXPECT_EQ(cancelled.detail().asString(), "上传已取消");

  // The requests run in this order: cancelling a second time, then asking for the status.
  for (const Reply& r : {call("DELETE", "/chunk/upload/" + id), call("GET", "/chunk/upload/status/" + id)}) {
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.message(), kNoSession);
  }
  Reply done = complete(id, "{}", "10.3.3.1");
  // Completing a missing session answers 400, not the 404 of the two requests above, though with
  // the same message.
  EXPECT_EQ(done.status(), 400);
  EXPECT_EQ(done.message(), kNoSession);
}

TEST_F(ChunkE2E, TenCompletionsAMinutePerAddress) {
  // The counter lives in the service that the whole suite shares, so no other test may complete
  // from this address.
  const std::string ip = "10.3.4.1";
  for (int i = 0; i < 10; ++i) {
    // Empty files: no chunk to send.
    const std::string id = open("empty-" + std::to_string(i), 5, 0);
    if (i == 5) {
      // Malformed and failed completions are not counted.
      EXPECT_EQ(complete(id, R"({"expire_value":"1"})", ip).message(), "参数错误");
      // If these two attempts counted, the tenth place would be used up at i = 7 and the
      // completion at i = 8 would be refused.
      EXPECT_EQ(complete("no-such-upload", "{}", ip).status(), 400);
    }
    // An empty body object: value 0 and an empty style, which means one day.
    Reply r = complete(id, "{}", ip);
    ASSERT_EQ(r.status(), 200) << i << r.raw.body;
    EXPECT_EQ(r.detailString("name"), "empty-" + std::to_string(i));
  }
  // The eleventh session opens normally: the limit applies to completing, not to announcing.
  const std::string id = open("empty-last", 5, 0);
  Reply refused = complete(id, "{}", ip);
  EXPECT_EQ(refused.status(), 423);
  EXPECT_EQ(refused.message(), "请求次数过多，请稍后再试");
  // Another address completes the same session.
  EXPECT_EQ(complete(id, "{}", "10.3.4.2").status(), 200);
}

// Guest upload closed.
class ChunkClosedE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = new Service(json::Object{{"openUpload", 0}}); }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  static Service* svc;
};
Service* ChunkClosedE2E::svc = nullptr;

TEST_F(ChunkClosedE2E, EveryEndpointNeedsAnAdministratorToken) {
  std::string ct;
  // This call also fills ct with the content type and its boundary, so it must come before the
  // table that copies ct.
  const std::string chunkBody = test::multipartBody({{"chunk", "0123456789", std::string("blob")}}, &ct);
  struct Endpoint {
    const char* method;
    std::string target;
    std::string contentType;
    std::string body;
  };
  // The upload "x" does not exist. Getting the authorization answer and not a missing session
  // shows that the token is checked before the lookup.
  const Endpoint endpoints[] = {
      {"POST", "/chunk/upload/init/", "application/json",
       R"({"file_name":"a","chunk_size":10,"file_size":10,"file_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {"POST", "/chunk/upload/chunk/x/0", ct, chunkBody},
      {"DELETE", "/chunk/upload/x", "", ""},
      {"GET", "/chunk/upload/status/x", "", ""},
      {"POST", "/chunk/upload/complete/x", "application/json", "{}"},
  };
  struct Auth {
    const char* name;
    std::string header;
    int status;
    std::string message;
  };
  // Without a header the visitor is told that guest upload is closed, with 403; a header with a
  // bad token is an authorization failure, with 401.
  const Auth auths[] = {
      {"no header", "", 403, "本站未开启游客上传，如需上传请先登录后台"},
      {"bad token", "Bearer a.b.c", 401, "未授权或授权校验失败"},
  };
  for (const auto& a : auths) {
    for (const auto& e : endpoints) {
      test::Headers h;
      if (!e.contentType.empty()) h.emplace_back("Content-Type", e.contentType);
      if (!a.header.empty()) h.emplace_back("Authorization", a.header);
      Reply r = call(e.method, e.target, h, e.body);
      EXPECT_EQ(r.status(), a.status) << a.name << " " << e.target;
      EXPECT_EQ(r.message(), a.message) << a.name << " " << e.target;
    }
  }
  // The announcement in the table is well formed, so a row here would mean it was stored despite
  // the refusal. The check has to come before the administrator's own upload below.
  EXPECT_EQ(svc->count("uploadchunk"), 0);

  const test::Headers auth{{"Authorization", "Bearer " + svc->adminToken()}};
  // A size of 0 needs no chunks, so announcing and completing with the token make a whole upload.
  Reply init = postJson(
      "/chunk/upload/init/",
      R"({"file_name":"a","chunk_size":10,"file_size":0,"file_hash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})",
      auth);
  ASSERT_EQ(init.status(), 200) << init.raw.body;
  Reply done = postJson("/chunk/upload/complete/" + init.detailString("upload_id"), "{}", auth);
  EXPECT_EQ(done.status(), 200) << done.raw.body;
}

}  // namespace
}  // namespace stowly::e2e
