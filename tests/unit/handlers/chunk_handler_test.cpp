#include "handlers/chunk_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/handlers/handler_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers::testing {
namespace {

using namespace std::chrono_literals;

class ChunkHandlerTest : public HandlerTest {
 protected:
  std::string open(const std::string& name, std::int64_t chunkSize, std::int64_t fileSize) {
    Reply r = postJson("/chunk/upload/init/", json::write(json::Object{{"file_name", name},
                                                                       {"chunk_size", chunkSize},
                                                                       {"file_size", fileSize},
                                                                       {"file_hash", utils::SHA256(name)}}));
    EXPECT_EQ(r.status(), 200) << r.raw.body;
    return r.detailString("upload_id");
  }
  Reply complete(const std::string& id, const std::string& ip) {
    return postJson("/chunk/upload/complete/" + id, "{}", from(ip));
  }
};

TEST_F(ChunkHandlerTest, CompletionLimiterReleasesAMinuteAfterTheTenth) {
  start();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(complete(open("f" + std::to_string(i), 5, 0), "10.0.0.1").status(), 200);
  const std::string id = open("eleventh", 5, 0);
  clock.advance(59s);
  EXPECT_EQ(complete(id, "10.0.0.1").status(), 423);
  clock.advance(1s);
  Reply done = complete(id, "10.0.0.1");
  EXPECT_EQ(done.status(), 200) << done.raw.body;
  EXPECT_EQ(done.detailString("name"), "eleventh");
}

// A chunk a little over its session's size is read and refused with its
// real size; a body far over it (more than the form's room) is refused from
// its head, unread. Neither leaves anything, and the session takes the chunk
// at its right size afterwards.
TEST_F(ChunkHandlerTest, OversizeChunkIsRefused) {
  start();
  const std::string id = open("small.bin", 10, 20);
  struct Case {
    const char* name;
    std::size_t bytes;
    int status;
    std::string message;
  };
  for (const Case& c : {Case{"read, then refused", 100, 400, "分片大小超过声明值: 最大 10, 实际 100"},
                        Case{"refused unread", 3 << 20, 413, "请求体过大"}}) {
    SCOPED_TRACE(c.name);
    Reply r = postForm("/chunk/upload/chunk/" + id + "/1", {{"chunk", std::string(c.bytes, 'z'), std::string("blob")}});
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.message(), c.message);
    // Nothing but the session's own file, where the chunk is written again.
    for (auto& f : storedFiles()) EXPECT_TRUE(f.ends_with(".session")) << f;
  }
  Reply ok = postForm("/chunk/upload/chunk/" + id + "/1", {{"chunk", "0123456789", std::string("blob")}});
  EXPECT_EQ(ok.status(), 200) << ok.raw.body;
  EXPECT_EQ(storedFiles().size(), 1u);
}

// Fields may come before the chunk; a file part other than the chunk is
// refused and nothing of the request is kept.
TEST_F(ChunkHandlerTest, ChunkPartMayFollowFieldsButNoOtherFile) {
  start();
  const std::string id = open("mixed.bin", 4, 4);
  Reply refused = postForm("/chunk/upload/chunk/" + id + "/0",
                           {{"other", "not this", std::string("x.bin")}, {"chunk", "abcd", std::string("blob")}});
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.message(), "表单含有多余的文件");
  Reply r = postForm("/chunk/upload/chunk/" + id + "/0",
                     {{"note", "ignored", std::nullopt}, {"chunk", "abcd", std::string("blob")}});
  ASSERT_EQ(r.status(), 200) << r.raw.body;
  Reply done = complete(id, "10.0.1.1");
  ASSERT_EQ(done.status(), 200) << done.raw.body;
  auto rec = models::first<models::FileCodes>(*db, "code = ?", {done.detailString("code")});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Size, 4);
}

}  // namespace
}  // namespace stowly::handlers::testing
