// The whole service over each store it can keep files on: the local disk,
// the S3 store (Swift) with downloads streamed through the service or
// redirected to a presigned link, and a WebDAV server (rclone). The same sends, pickups, ranges, chunked
// sessions and removals must behave alike on each.
#include <gtest/gtest.h>

#include <string>

#include "models/models.hpp"
#include "support/swift_store.hpp"
#include "support/webdav_server.hpp"
#include "tasks/scheduler.hpp"
#include "unit/handlers/handler_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers::testing {
namespace {

using test::SwiftEnvironment;

// Runs the same four tests once per StoreKind, driving the service over HTTP and then checking its
// database and the store behind it. SetUp writes the settings for the kind under test and only
// then calls start(). A test sends a share, reads its row with record(), checks its bytes with
// stored() and fetches them back with download(), so a reply is checked against the state it left.
// The bucket and the WebDAV server belong to the suite and are shared by the kinds. GoogleTest
// takes ownership of the environment registered here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SwiftEnvironment);
constexpr const char* kBucket = "stowly-stores";
constexpr std::int64_t kMiB = 1024 * 1024;

struct StoreKind {
  // Suffix of the generated test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Written to file_storage, and compared with the Storage a share's record carries.
  const char* storage;
  // Written to s3_proxy: 1 streams S3 downloads through the service, 0 lets it answer with a
  // redirect.
  int proxy;
};

// Bytes that differ at every offset that matters (a misplaced part shows).
std::string pattern(std::int64_t size, char salt) {
  std::string out(static_cast<size_t>(size), '\0');
  // i * 131 alone repeats every 256 bytes; i / 4093 shifts the sequence by one every 4093 bytes,
  // so blocks do not simply repeat. With salt 1, offsets 0 and 256 both hold 1, but offset 4096
  // holds 2. The salt sets files of one test run apart.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + salt) & 0xff);
  return out;
}

class StoresTest : public HandlerTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  // Runs once for the kinds together. Without a Swift store no bucket is made, and without rclone
  // dav stays null, which SetUp turns into a skip of the webdav kind.
  static void SetUpTestSuite() {
    if (auto* store = SwiftEnvironment::store()) store->createBucket(kBucket);
    if (!test::WebdavServer::unavailableReason(test::WebdavServer::Kind::Rclone))
      dav = new test::WebdavServer(test::WebdavServer::Options{});
  }
  static void TearDownTestSuite() {
    delete dav;
    // Cleared so that the static pointer does not outlive the server it named.
    dav = nullptr;
  }

  void SetUp() override {
    HandlerTest::SetUp();
    SwiftEnvironment::use(swift);
    // This comes before the kind is looked at, so without Swift even the local and webdav kinds
    // stop here and start() is not reached.
    if (!swift) return;
    // The store checks request dates against its own clock.
    clock.set(std::chrono::system_clock::now());
    set("s3_endpoint_url", swift->endpoint());
    set("s3_bucket_name", kBucket);
    set("s3_access_key_id", swift->accessKey());
    set("s3_secret_access_key", swift->secretKey());
    set("s3_signature_version", "s3v4");
    set("s3_region_name", "auto");
    set("s3_proxy", GetParam().proxy);
    // The S3 settings above are written for every kind; file_storage below decides which store is
    // used. WebDAV needs its own address and login on top.
    if (std::string(GetParam().storage) == "webdav") {
      if (!dav) GTEST_SKIP() << "rclone is not installed";
      set("webdav_url", dav->url());
      set("webdav_username", dav->username());
      set("webdav_password", dav->password());
      set("webdav_root_path", "stowly");
    }
    set("file_storage", GetParam().storage);
    set("uploadSize", 64 * kMiB);
    // Comes last, so that the service starts with the chosen store and limits already set.
    start();
  }

  // Whether the bytes live on a server rather than the local disk.
  bool remote() const { return std::string(GetParam().storage) != "local"; }

  // A missing row is reported with EXPECT and an empty record is returned, because ASSERT cannot
  // be used in a function that returns a value.
  models::FileCodes record(const std::string& code) {
    auto r = models::first<models::FileCodes>(*db, "code = ?", {code});
    EXPECT_TRUE(r.ok()) << code;
    return r.ok() ? *r : models::FileCodes{};
  }

  // Whether the share's bytes are still where its record says.
  bool stored(const models::FileCodes& rec) {
    // An empty Storage stands for the local disk, where the path is taken relative to dataRoot().
    if (rec.Storage.empty()) return std::filesystem::exists(dataRoot() + "/" + rec.FullFilePath());
    // Asks for the backend the record names, not the current one.
    auto backend = services->backends.of(rec.Storage);
    EXPECT_TRUE(backend.ok());
    // Opening is enough, no bytes are read. Any failure to open counts as not stored, so a false
    // here is only telling while the store is up.
    return backend.ok() && (*backend)->open(rec.FullFilePath()).ok();
  }

  // Picks the code up and fetches its download, following a redirect to the
  // store as a browser would.
  test::HttpResponse download(const std::string& code, const std::string& ip, test::Headers headers = {}) {
    // Each call is a pickup of its own and spends one use of a share that expires by count.
    Reply picked = postJson("/share/select/", R"({"code":")" + code + R"("})", from(ip));
    EXPECT_EQ(picked.status(), 200) << picked.raw.body;
    const std::string link = picked.detailString("text");
    test::HttpResponse r = test::request(server->port(), "GET", link, headers);
    // Local, WebDAV and streamed S3 downloads end here, as do error answers, which the caller
    // checks.
    if (r.status != 302) return r;
    const std::string location = r.header("Location").value_or("");
    const std::string origin = swift->endpoint();
    // The link must lead to the store itself. The slash after the origin keeps a longer port
    // number from passing as a match.
    EXPECT_EQ(location.rfind(origin + "/", 0), 0u) << location;
    // Signed for the host as the link names it.
    headers.emplace_back("Host", "127.0.0.1:" + std::to_string(swift->port()));
    // Cutting off the origin leaves the path with its signed query. The caller's headers go along
    // again, so a Range reaches the store as well as the service.
    return test::request(swift->port(), "GET", location.substr(origin.size()), headers);
  }

  // The index travels in the URL, so chunks can be sent in any order. The reply is returned
  // unchecked because some callers expect a refusal.
  Reply sendChunk(const std::string& id, std::int64_t index, const std::string& bytes, const std::string& ip) {
    return postForm("/chunk/upload/chunk/" + id + "/" + std::to_string(index), {{"chunk", bytes, std::string("blob")}},
                    from(ip));
  }

  // Filled in by SwiftEnvironment::use() in SetUp and not deleted here.
  test::SwiftStore* swift = nullptr;
  static inline test::WebdavServer* dav = nullptr;
};

TEST_P(StoresTest, SingleUploadRoundTripsWithRangesAndIsRemovedWithItsShare) {
  auto backend = services->backends.current();
  ASSERT_TRUE(backend.ok()) << backend.message();
  auto probed = (*backend)->probe();
  EXPECT_TRUE(probed.ok()) << "the settings check passes on a working store: " << probed.message();
  const std::string file = pattern(3 * kMiB + 17, 1);
  // Two uses by count: exactly the two download() calls below.
  Reply sent = postForm("/share/file/",
                        {{"expire_value", "2", std::nullopt},
                         {"expire_style", "count", std::nullopt},
                         {"file", file, std::string("report 1.pdf")}},
                        from("10.9.0.1"));
  ASSERT_EQ(sent.status(), 200) << sent.raw.body;
  const std::string code = sent.detailString("code");
  // Read now, since the record's ID and path are still needed after the share is used up and
  // deleted.
  const models::FileCodes rec = record(code);
  EXPECT_EQ(rec.Storage.empty() ? "local" : rec.Storage, GetParam().storage);
  EXPECT_TRUE(stored(rec));
  // The file must be on the local disk exactly when the kind is local, so a copy left behind by a
  // remote kind fails too.
  EXPECT_EQ(remote(), !std::filesystem::exists(dataRoot() + "/" + rec.FullFilePath()))
      << "bytes on the store fill no local disk";

  test::HttpResponse whole = download(code, "10.9.0.2");
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == file) << "the download differs from the upload";
  // The space in the uploaded name comes back as an underscore.
  EXPECT_NE(whole.header("Content-Disposition").value_or("").find("report_1.pdf"), std::string::npos);

  // The second pickup uses the share up; its range still comes back.
  test::HttpResponse part = download(code, "10.9.0.3", {{"Range", "bytes=1048570-1048589"}});
  ASSERT_EQ(part.status, 206);
  // Both ends of a Range are inclusive: 1048589 - 1048570 + 1 = 20 bytes, six before the 1 MiB
  // mark and fourteen from it on.
  EXPECT_EQ(part.body, file.substr(1048570, 20));

  ASSERT_TRUE(services->files.DeleteFile(rec.ID).ok());
  EXPECT_FALSE(stored(rec)) << "deleting the share removes its bytes";
}

TEST_P(StoresTest, ChunkedSessionsCompleteWithTheirDigest) {
  // Chunks at the store's smallest part size, and below it.
  struct Case {
    std::int64_t chunk;
    std::int64_t size;
  };
  // Both cases make three chunks with a short last one: 1 MiB + 3 bytes in the first, 5 bytes in
  // the second.
  for (const Case c : {Case{5 * kMiB, 11 * kMiB + 3}, Case{kMiB, 2 * kMiB + 5}}) {
    SCOPED_TRACE(c.chunk);
    const std::string file = pattern(c.size, static_cast<char>(c.chunk));
    Reply init = postJson("/chunk/upload/init/", json::write(json::Object{{"file_name", "movie.bin"},
                                                                          {"chunk_size", c.chunk},
                                                                          {"file_size", c.size},
                                                                          {"file_hash", utils::SHA256(file)}}));
    ASSERT_EQ(init.status(), 200) << init.raw.body;
    const std::string id = init.detailString("upload_id");
    // Rounds up, so a remainder gets its own chunk: 11 MiB + 3 over 5 MiB gives 3.
    const std::int64_t count = (c.size + c.chunk - 1) / c.chunk;
    auto bytesOf = [&](std::int64_t i) {
      // substr stops at the end of the file, which makes the last chunk short without a special
      // case.
      return file.substr(static_cast<size_t>(i * c.chunk), static_cast<size_t>(c.chunk));
    };
    // Out of order, the last first; then the sender comes back (a reload)
    // and resumes where it was.
    for (std::int64_t i = count - 1; i >= 1; --i) ASSERT_EQ(sendChunk(id, i, bytesOf(i), "10.9.1.1").status(), 200);
    Reply resumed = postJson("/chunk/upload/init/", json::write(json::Object{{"file_name", "movie.bin"},
                                                                             {"chunk_size", c.chunk},
                                                                             {"file_size", c.size},
                                                                             {"file_hash", utils::SHA256(file)}}));
    ASSERT_EQ(resumed.status(), 200) << resumed.raw.body;
    // The same name, sizes and digest must lead back to the open session rather than begin a new
    // one.
    EXPECT_EQ(resumed.detailString("upload_id"), id);
    // Everything but chunk 0, which has been held back: 2 of 3.
    EXPECT_EQ(resumed.detail().find("uploaded_chunks")->asArray().size(), static_cast<size_t>(count - 1));
    ASSERT_EQ(sendChunk(id, 0, bytesOf(0), "10.9.1.1").status(), 200);
    // A chunk sent twice must be reported as skipped, so that a sender may repeat one whose answer
    // it lost.
    Reply again = sendChunk(id, 0, bytesOf(0), "10.9.1.1");
    EXPECT_EQ(again.detail().find("skipped")->v, json::Value(true).v);

    Reply done =
        postJson("/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day"})", from("10.9.1.2"));
    ASSERT_EQ(done.status(), 200) << done.raw.body;
    const models::FileCodes rec = record(done.detailString("code"));
    EXPECT_EQ(rec.Storage.empty() ? "local" : rec.Storage, GetParam().storage);
    // The digest is that of the whole file in index order, although chunk 0 arrived last.
    EXPECT_EQ(rec.FileHash, utils::SHA256(file));
    EXPECT_EQ(rec.Size, c.size);
    test::HttpResponse got = download(done.detailString("code"), "10.9.1.3");
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == file) << "the completed file differs from what was sent";
  }
}

TEST_P(StoresTest, CancelledSessionsAndExpiredSharesLeaveNothing) {
  // Two chunks of 5 MiB are announced. The digest is a placeholder, which does not matter as the
  // session is never completed.
  Reply init = postJson(
      "/chunk/upload/init/",
      R"({"file_name":"gone.bin","chunk_size":5242880,"file_size":10485760,"file_hash":"0000000000000000000000000000000000000000000000000000000000000001"})");
  ASSERT_EQ(init.status(), 200) << init.raw.body;
  const std::string id = init.detailString("upload_id");
  ASSERT_EQ(sendChunk(id, 1, pattern(5 * kMiB, 7), "10.9.2.1").status(), 200);
  Reply cancelled = call("DELETE", "/chunk/upload/" + id);
  EXPECT_EQ(cancelled.status(), 200) << cancelled.raw.body;
  EXPECT_EQ(call("GET", "/chunk/upload/status/" + id).status(), 404);

  Reply sent = postForm("/share/file/",
                        {{"expire_value", "1", std::nullopt},
                         {"expire_style", "minute", std::nullopt},
                         {"file", pattern(1000, 3), std::string("soon.txt")}},
                        from("10.9.2.2"));
  ASSERT_EQ(sent.status(), 200) << sent.raw.body;
  const models::FileCodes rec = record(sent.detailString("code"));
  ASSERT_TRUE(stored(rec));
  // The fixture's clock is moved past the one-minute expiry, so the test need not wait.
  clock.advance(std::chrono::minutes(2));
  // The sweep is called directly with that same clock, which makes its effect complete before the
  // checks below.
  tasks::cleanExpiredFiles(*store, *settings, tasks::CleanupEnv{clock, dataRoot(), {}, nullptr, &services->backends});
  EXPECT_FALSE(stored(rec)) << "the sweep removes an expired share's bytes";
  EXPECT_FALSE(models::first<models::FileCodes>(*db, "code = ?", {rec.Code}).ok());
}

TEST_P(StoresTest, AStoreThatIsDownAnswers503AndLeavesNothing) {
  // Stored while the store is up, for the recovery check at the end. It expires by day, so picking
  // it up twice does not use it up.
  Reply before = postForm("/share/file/",
                          {{"expire_value", "1", std::nullopt},
                           {"expire_style", "day", std::nullopt},
                           {"file", pattern(4096, 5), std::string("kept.bin")}},
                          from("10.9.3.1"));
  ASSERT_EQ(before.status(), 200) << before.raw.body;
  if (!remote()) GTEST_SKIP() << "the local disk has no server to stop";
  // The store goes away: nothing listens where it was.
  const std::string key = std::string(GetParam().storage) == "s3" ? "s3_endpoint_url" : "webdav_url";
  // Kept so that the working address can be put back before the last download.
  const std::string was = settings->GetString(key);
  set(key, "http://127.0.0.1:1");
  // The earlier share already has a row, so the failed send is judged by an unchanged count, not
  // by an empty table.
  const auto rowsBefore = models::count<models::FileCodes>(*db, "1 = 1", {});
  Reply sent = postForm("/share/file/",
                        {{"expire_value", "1", std::nullopt},
                         {"expire_style", "day", std::nullopt},
                         {"file", pattern(3 * kMiB, 6), std::string("lost.bin")}},
                        from("10.9.3.2"));
  EXPECT_EQ(sent.status(), 503) << sent.raw.body;
  EXPECT_EQ(sent.message(), "存储服务暂时不可用");
  EXPECT_EQ(models::count<models::FileCodes>(*db, "1 = 1", {}).value(), rowsBefore.value())
      << "no row without its object";
  Reply init = postJson(
      "/chunk/upload/init/",
      R"({"file_name":"x.bin","chunk_size":5242880,"file_size":10485760,"file_hash":"0000000000000000000000000000000000000000000000000000000000000002"})");
  // A session may begin without the store (WebDAV keeps nothing for it
  // yet), but no chunk is taken.
  if (init.status() == 200) {
    Reply chunk = sendChunk(init.detailString("upload_id"), 0, pattern(5 * kMiB, 8), "10.9.3.5");
    EXPECT_EQ(chunk.status(), 503) << chunk.raw.body;
  } else {
    EXPECT_EQ(init.status(), 503) << init.raw.body;
  }

  // A share stored before answers 503 too, and comes back with the store.
  Reply picked = postJson("/share/select/", R"({"code":")" + before.detailString("code") + R"("})", from("10.9.3.3"));
  // The pickup must succeed even with the store down; only fetching the bytes fails.
  ASSERT_EQ(picked.status(), 200) << picked.raw.body;
  const std::string link = picked.detailString("text");
  // WebDAV downloads always stream through the service.
  if (GetParam().proxy == 1 || std::string(GetParam().storage) == "webdav") {
    // The redirected S3 kind is left out, since its bytes come from the store and not through the
    // service.
    EXPECT_EQ(test::request(server->port(), "GET", link).status, 503);
  }
  set(key, was);
  // The code is picked up afresh and must give the original bytes, which shows that the outage did
  // not harm the share.
  EXPECT_EQ(download(before.detailString("code"), "10.9.3.4").body, pattern(4096, 5));
}

// The two S3 kinds differ only in the proxy flag. The last argument names each test after its kind
// instead of by number.
INSTANTIATE_TEST_SUITE_P(Kinds, StoresTest,
                         ::testing::Values(StoreKind{"local", "local", 1}, StoreKind{"s3_streamed", "s3", 1},
                                           StoreKind{"s3_redirected", "s3", 0}, StoreKind{"webdav", "webdav", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stowly::handlers::testing
