// The storage budgets as clients meet them: every upload endpoint below the
// free-space floor, a day's bytes per address, unfinished sessions; what
// keeps working meanwhile, and what monitoring sees.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "services/upload_budget.hpp"
#include "tasks/scheduler.hpp"
#include "unit/handlers/handler_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::handlers::testing {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// Expected reply texts, compared byte for byte with what the service sends: this one says the
// server is short of storage space, the next that today's upload allowance is used up and to try
// again tomorrow.
constexpr const char* kFull = "服务器存储空间不足";
constexpr const char* kDayUsed = "今日上传额度已用完，请明天再试";

// Fixture with a simulated disk: the budget's probe answers from a member variable, so a test
// makes space scarce or plentiful by assigning a number. The floor is 16 MiB and the start value
// 512 MiB, so uploads made while a test prepares its data pass.
class UploadBudgetHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    start();
    services->budget.setFloor(services::SpaceFloor::bytes(16 * kMiB));
    // The probe ignores the path and reads the variable anew on each call, so an assignment in a
    // test counts from the next probe on.
    services->budget.setProbe([this](const std::string&) -> std::optional<services::DiskSpace> {
      return services::DiskSpace{free.load(), 1024 * kMiB};
    });
    admin = "Bearer " + services->jwt.CreateToken(json::Object{{"is_admin", true}}, 3600);
  }

  // The hash is taken from the name, not from content, so announcing the same name and size again
  // describes the same file and resumes its session. With chunks of 4 bytes, a size of 8 means two
  // chunks.
  Reply announce(const std::string& name, std::int64_t size, const std::string& ip, test::Headers extra = {}) {
    return postJson(
        "/chunk/upload/init/",
        json::write(json::Object{
            {"file_name", name}, {"chunk_size", 4}, {"file_size", size}, {"file_hash", utils::SHA256(name)}}),
        from(ip, std::move(extra)));
  }
  Reply shareText(const std::string& ip, const std::string& text, test::Headers extra = {}) {
    return postForm("/share/text/", {{"text", text, std::nullopt}}, from(ip, std::move(extra)));
  }
  // A failed query gives -1, which no real count can be.
  std::int64_t shares() {
    auto n = models::count<models::FileCodes>(*db, "", {});
    return n.ok() ? *n : -1;
  }
  std::set<std::string> files() {
    auto all = storedFiles();
    return std::set<std::string>(all.begin(), all.end());
  }
  std::string scrape() { return test::request(server->port(), "GET", "/metrics").body; }

  // Atomic because the test body assigns it while the probe may read it from another thread.
  std::atomic<std::int64_t> free{512 * kMiB};
  std::string admin;
};

// The share, the session and the local file are made while space is plentiful, since later cases
// need them to exist. The snapshots of files and shares come after that, so any difference found
// later stems from the refused requests.
TEST_F(UploadBudgetHandlerTest, BelowTheFloorEveryUploadIs507AndTheRestWorks) {
  const std::string code = shareText("10.1.0.1", "kept").detailString("code");
  ASSERT_FALSE(code.empty());
  const std::string id = announce("a.bin", 8, "10.1.0.1").detailString("upload_id");
  ASSERT_FALSE(id.empty());
  test::writeFile(dataRoot() + "/local/l.txt", "local file");
  const auto filesBefore = files();
  const auto sharesBefore = shares();

  // One byte short, 16777215 against a floor of 16777216, to pin the exact boundary; the end of
  // the test tries the other side of it.
  free = 16 * kMiB - 1;
  struct Case {
    const char* name;
    std::function<Reply()> send;
  };
  // Nine requests, each expected to be refused once; the metrics check below relies on that
  // number, so a case added here changes it too.
  const Case cases[] = {
      {"text", [&] { return shareText("10.1.0.2", "t"); }},
      {"text by an administrator",
       [&] {
         // Administrators are exempt from the daily bytes and the session limits, but not from the
         // floor.
         return shareText("10.1.0.2", "t", {{"Authorization", admin}});
       }},
      {"file",
       [&] {
         return postForm("/share/file/", {{"file", "bytes", std::string("f.bin")}}, from("10.1.0.2"));
       }},
      {"PUT", [&] { return call("PUT", "/p.txt", from("10.1.0.2"), "bytes"); }},
      {"announcement", [&] { return announce("b.bin", 8, "10.1.0.2"); }},
      {"resumed announcement", [&] { return announce("a.bin", 8, "10.1.0.1"); }},
      {"chunk",
       [&] {
         // This chunk belongs to the session opened before space ran short. As it is refused, the
         // completion after it meets a session without chunks and must still answer 507, so the
         // lack of space is reported ahead of the missing chunk.
         return postForm("/chunk/upload/chunk/" + id + "/0", {{"chunk", "abcd", std::string("blob")}});
       }},
      {"completion",
       [&] { return postJson("/chunk/upload/complete/" + id, R"({"expire_value":1,"expire_style":"day"})"); }},
      {"local folder",
       [&] {
         return postJson("/admin/local/share", R"({"filename":"l.txt","expire_value":1,"expire_style":"day"})",
                         {{"Authorization", admin}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.send();
    EXPECT_EQ(r.status(), 507) << r.raw.body;
    // Most endpoints answer with a JSON object; a body that is none, as for PUT, has to be the
    // bare message and a newline.
    if (r.body.isObject())
      EXPECT_EQ(r.message(), kFull);
    else
      EXPECT_EQ(r.raw.body, std::string(kFull) + "\n");
    EXPECT_EQ(r.raw.header("Retry-After"), "60");
  }
  EXPECT_EQ(files(), filesBefore) << "nothing written, nothing left";
  EXPECT_EQ(shares(), sharesBefore);

  // Pickups, the administrator's panel and cancelling keep working.
  Reply picked = postJson("/share/select/", json::write(json::Object{{"code", code}}), from("10.1.0.3"));
  EXPECT_EQ(picked.status(), 200) << picked.raw.body;
  EXPECT_EQ(call("GET", "/admin/file/list", {{"Authorization", admin}}).status(), 200);
  // Cancels the only open session, as the announcement of b.bin was refused. The gauge of open
  // sessions read below is 0 only because this comes first.
  EXPECT_EQ(call("DELETE", "/chunk/upload/" + id).status(), 200);

  auto health = test::request(server->port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "data root below its free-space floor: " + std::to_string(16 * kMiB - 1) +
                             " bytes free, floor " + std::to_string(16 * kMiB) + " bytes\n");
  const std::string m = scrape();
  EXPECT_NE(m.find("stowly_storage_free_bytes " + std::to_string(16 * kMiB - 1)), std::string::npos) << m;
  EXPECT_NE(m.find("stowly_storage_floor_bytes " + std::to_string(16 * kMiB)), std::string::npos) << m;
  // One refusal for each case above; the pickup, the listing, the cancel and the health check add
  // none.
  EXPECT_NE(m.find("stowly_upload_budget_refusals_total{kind=\"free_space\"} 9"), std::string::npos) << m;
  EXPECT_NE(m.find("stowly_chunked_sessions_open 0"), std::string::npos) << m;

  // Space back: uploads go through, the service is fit again.
  free = 16 * kMiB;
  // Free space equal to the floor is enough; only less than the floor is refused.
  EXPECT_EQ(shareText("10.1.0.2", "t").status(), 200);
  EXPECT_EQ(test::request(server->port(), "GET", "/healthz").status, 200);
}

// With 1000 bytes a day and texts of 600, the first fits and the second would make 1200, so one
// address gets exactly one text through.
TEST_F(UploadBudgetHandlerTest, AnAddressHasItsBytesPerDayAdministratorsNone) {
  set("uploadDailyBytes", 1000);
  const std::string text(600, 't');
  struct Case {
    const char* name;
    std::string ip;
    bool admin;
    int status;
  };
  const Case cases[] = {
      {"first of the day", "10.2.0.1", false, 200},   {"second passes the day", "10.2.0.1", false, 507},
      {"another address", "10.2.0.2", false, 200},    {"an administrator from the same address", "10.2.0.1", true, 200},
      {"IPv6", "2001:db8:0:1::1", false, 200},        {"the same /64", "2001:db8:0:1::2", false, 507},
      {"another /64", "2001:db8:0:2::1", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = shares();
    Reply r = shareText(c.ip, text, c.admin ? test::Headers{{"Authorization", admin}} : test::Headers{});
    EXPECT_EQ(r.status(), c.status) << r.raw.body;
    if (c.status == 507) {
      EXPECT_EQ(r.message(), kDayUsed);
      EXPECT_EQ(shares(), before);
    }
  }
  // Larger than what is left, announced before a byte: refused at once.
  const auto filesBefore = files();
  Reply put = call("PUT", "/big.bin", from("10.2.0.2"), std::string(600, 'p'));
  EXPECT_EQ(put.status(), 507);
  EXPECT_EQ(put.raw.body, std::string(kDayUsed) + "\n");
  Reply file = postForm("/share/file/", {{"file", std::string(600, 'f'), std::string("f.bin")}}, from("10.2.0.2"));
  EXPECT_EQ(file.status(), 507);
  // Judged by the announced file size alone; no chunk is ever sent.
  Reply chunked = announce("c.bin", 600, "10.2.0.2");
  EXPECT_EQ(chunked.status(), 507);
  EXPECT_EQ(chunked.message(), kDayUsed);
  EXPECT_EQ(files(), filesBefore);
  // Two refusals from the table, then the PUT, the form upload and the announcement make 5.
  EXPECT_NE(scrape().find("stowly_upload_budget_refusals_total{kind=\"daily_bytes\"} 5"), std::string::npos);
}

// One session per client and two in all. The second client fills the total, so the third, with
// none of its own, is refused for the total and gets a different message from the one for a
// client's own limit.
TEST_F(UploadBudgetHandlerTest, UnfinishedSessionsAre429BeyondTheirLimits) {
  set("chunkSessionsPerClient", 1);
  set("chunkSessionsTotal", 2);
  ASSERT_EQ(announce("a.bin", 8, "10.3.0.1").status(), 200);
  Reply mine = announce("b.bin", 8, "10.3.0.1");
  EXPECT_EQ(mine.status(), 429);
  EXPECT_EQ(mine.message(), "未完成的分片上传过多，请先完成或取消");
  // The client is at its limit of one, but the same name and size continue the open session
  // instead of adding another.
  EXPECT_EQ(announce("a.bin", 8, "10.3.0.1").status(), 200) << "resuming";
  ASSERT_EQ(announce("c.bin", 8, "10.3.0.2").status(), 200);
  Reply all = announce("d.bin", 8, "10.3.0.3");
  EXPECT_EQ(all.status(), 429);
  EXPECT_EQ(all.message(), "服务器未完成的分片上传过多，请稍后再试");
  EXPECT_EQ(announce("d.bin", 8, "10.3.0.3", {{"Authorization", admin}}).status(), 200);
  const std::string m = scrape();
  EXPECT_NE(m.find("stowly_upload_budget_refusals_total{kind=\"sessions_client\"} 1"), std::string::npos) << m;
  EXPECT_NE(m.find("stowly_upload_budget_refusals_total{kind=\"sessions_total\"} 1"), std::string::npos) << m;
  // a.bin, c.bin and the administrator's d.bin: the exemption takes the number one above the
  // configured total of 2.
  EXPECT_NE(m.find("stowly_chunked_sessions_open 3"), std::string::npos) << m;
}

// The whole service, database included, on a file system of 4 MiB of its
// own; skipped where mounting is not allowed.
class TinyDiskTest : public HandlerTest {
 protected:
  // The mount has to precede open(): files created in the directory earlier would lie beneath the
  // mount, outside the small disk.
  void SetUp() override {
    test::AppTest::SetUp();
    // Skipping leaves the test body out, but TearDown still runs, so it must cope with nothing
    // opened and nothing mounted.
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
    open();
    start();
  }
  // Everything using the directory is closed before the unmount. MNT_DETACH takes the mount out of
  // the tree at once, even if something still holds it busy.
  void TearDown() override {
    shutDown();
    if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }
  // Also serves as the first half of a restart within a test. The server goes first, ahead of the
  // objects its requests work with, and the database last.
  void shutDown() {
    server.reset();
    services.reset();
    router.reset();
    settings.reset();
    store.reset();
    db.reset();
  }
  std::int64_t freeBytes() { return services::diskSpaceOf(dataRoot())->free; }
  // Chunk size equals file size, so the whole file is chunk 0, the index that chunk() sends to. A
  // different name gives a different hash and thereby a separate session.
  std::string session(std::int64_t size, const std::string& name = "big.bin") {
    Reply r = postJson(
        "/chunk/upload/init/",
        json::write(json::Object{
            {"file_name", name}, {"chunk_size", size}, {"file_size", size}, {"file_hash", utils::SHA256(name)}}));
    EXPECT_EQ(r.status(), 200) << r.raw.body;
    return r.detailString("upload_id");
  }
  Reply chunk(const std::string& id, std::int64_t size) {
    return postForm("/chunk/upload/chunk/" + id + "/0",
                    {{"chunk", std::string(static_cast<size_t>(size), 'c'), std::string("blob")}});
  }
  // Writes a share and reads it back, so both directions are tried. A failed ASSERT leaves only
  // this helper, not the calling test.
  void expectTheDatabaseWorks() {
    Reply shared = shareText("10.4.0.1", "after");
    ASSERT_EQ(shared.status(), 200) << shared.raw.body;
    Reply picked =
        postJson("/share/select/", json::write(json::Object{{"code", shared.detailString("code")}}), from("10.4.0.2"));
    EXPECT_EQ(picked.status(), 200) << picked.raw.body;
    EXPECT_EQ(picked.detailString("text"), "after");
  }
  Reply shareText(const std::string& ip, const std::string& text) {
    return postForm("/share/text/", {{"text", text, std::nullopt}}, from(ip));
  }

  bool mounted = false;
};

TEST_F(TinyDiskTest, AChunkThatFillsTheDiskIsCancelledAndTheSpaceComesBack) {
  // No floor: the chunk itself fills the disk.
  const std::int64_t before = freeBytes();
  const std::string id = session(8 * kMiB);
  Reply full = chunk(id, 8 * kMiB);
  EXPECT_EQ(full.status(), 507) << full.raw.body;
  EXPECT_EQ(full.message(), kFull);
  // The refused chunk's bytes are still on the disk after the answer; it is the cancel that frees
  // them.
  EXPECT_LT(freeBytes(), 64 * 1024) << "the disk is full";

  // A restart on the full disk, then the cancel: nothing needs writing first.
  shutDown();
  open();
  start();
  Reply cancelled = call("DELETE", "/chunk/upload/" + id);
  EXPECT_EQ(cancelled.status(), 200) << cancelled.raw.body;
  // The 256 KiB of slack allow for whatever else has been written since the first measurement.
  EXPECT_GT(freeBytes(), before - 256 * 1024) << "the chunk's space is back";
  expectTheDatabaseWorks();
}

// Each round stores 1 MiB, fills the rest of the disk, removes the stored item by one of three
// ways and checks that its space returns and the database can write again.
TEST_F(TinyDiskTest, RemovalsOnAFullDiskMakeRoomFirst) {
  const std::string admin = "Bearer " + services->jwt.CreateToken(json::Object{{"is_admin", true}}, 3600);
  const tasks::CleanupEnv sweep{clock, dataRoot(), {}, nullptr, &services->backends};
  struct Case {
    const char* name;
    std::function<std::string()> store;  // what is then removed: a share's code or a session's id
    std::function<void(const std::string&)> remove;
    std::function<bool(const std::string&)> gone;
  };
  // The style sets the unit of a lifetime of 1: "minute" lets the sweep case outlive it by moving
  // the clock, "day" keeps the share valid until the administrator deletes it.
  auto shareFile = [&](const std::string& style) {
    Reply r = postForm("/share/file/",
                       {{"file", std::string(kMiB, 'f'), std::string("f.bin")},
                        {"expire_value", "1", std::nullopt},
                        {"expire_style", style, std::nullopt}},
                       from("10.4.1.1"));
    EXPECT_EQ(r.status(), 200) << r.raw.body;
    return r.detailString("code");
  };
  // A failed query counts as not gone, so a broken database cannot pass for a removal.
  auto shareGone = [&](const std::string& code) {
    auto n = models::count<models::FileCodes>(*db, "code = ?", {code});
    return n.ok() && *n == 0;
  };
  const Case cases[] = {
      {"the administrator's delete", [&] { return shareFile("day"); },
       [&](const std::string& code) {
         // The endpoint wants the record's id, while the case carries the share's code. If the
         // lookup fails, ASSERT leaves only this lambda and the check for removal still follows.
         auto rec = models::first<models::FileCodes>(*db, "code = ?", {code});
         ASSERT_TRUE(rec.ok());
         Reply r =
             call("DELETE", "/admin/file/delete", {{"Authorization", admin}, {"Content-Type", "application/json"}},
                  json::write(json::Object{{"id", static_cast<std::int64_t>(rec->ID)}}));
         EXPECT_EQ(r.status(), 200) << r.raw.body;
       },
       shareGone},
      {"the expiry sweep", [&] { return shareFile("minute"); },
       [&](const std::string&) {
         clock.advance(std::chrono::minutes(2));
         tasks::cleanExpiredFiles(*store, *settings, sweep);
       },
       shareGone},
      {"the abandoned-upload sweep",
       [&] {
         // The chunk arrives but the upload is never completed, which leaves 1 MiB held by a
         // session alone.
         const std::string id = session(kMiB, "kept.bin");
         EXPECT_EQ(chunk(id, kMiB).status(), 200);
         return id;
       },
       [&](const std::string&) {
         // The filler's session was opened just before and ages by the same 25 hours, so this
         // sweep can remove it as well.
         clock.advance(std::chrono::hours(25));
         tasks::cleanIncompleteUploads(*store, *settings, sweep);
       },
       [&](const std::string& id) {
         auto s = store->session(id);
         return s.ok() && !*s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string what = c.store();
    // The case's name makes each filler a new session rather than a resumed one.
    const std::string filler = session(8 * kMiB, std::string("filler-") + c.name);
    EXPECT_EQ(chunk(filler, 8 * kMiB).status(), 507);
    ASSERT_LT(freeBytes(), 64 * 1024) << "the disk is full";
    c.remove(what);
    EXPECT_TRUE(c.gone(what));
    EXPECT_GT(freeBytes(), kMiB / 2) << "its space is back";
    // Runs before the filler is cancelled, so the database has to manage with the space the
    // removal itself made.
    expectTheDatabaseWorks();
    // The filler goes (the sweep may have taken it already).
    auto left = store->session(filler);
    // A filler left behind would keep the disk nearly full and the next round could not store its
    // 1 MiB.
    if (left.ok() && *left) {
      EXPECT_EQ(call("DELETE", "/chunk/upload/" + filler).status(), 200);
    }
  }
}

// The 8 MiB announcement is accepted even on a 4 MiB disk, as there is still more free than the
// 1.5 MiB floor; the chunk is then cut off while it is being written.
TEST_F(TinyDiskTest, WithAFloorTheChunkIsStoppedBeforeTheDiskIsFull) {
  services->budget.setFloor(services::SpaceFloor::bytes(kMiB + kMiB / 2));
  const std::string id = session(8 * kMiB);
  Reply cut = chunk(id, 8 * kMiB);
  EXPECT_EQ(cut.status(), 507) << cut.raw.body;
  EXPECT_EQ(cut.message(), kFull);
  // Asks for far less than the floor: what counts is that writing stopped short of a full disk,
  // not at which byte.
  EXPECT_GT(freeBytes(), kMiB / 4) << "the disk never filled";
  EXPECT_EQ(call("DELETE", "/chunk/upload/" + id).status(), 200);
  expectTheDatabaseWorks();
}

}  // namespace
}  // namespace stowly::handlers::testing
