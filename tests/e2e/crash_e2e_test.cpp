// The real service killed with SIGKILL in the middle of its work, then
// started again; and the service on a disk that fills up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "json/value.hpp"
#include "models/models.hpp"
#include "store/sqlite_store.hpp"
#include "support/bytes.hpp"
#include "support/http_client.hpp"
#include "support/reply.hpp"
#include "support/service_process.hpp"
#include "utils/crypto.hpp"

namespace stowly::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Kills a real service process at a chosen moment, starts another on the same data folder and
// checks what it finds: no temporary files, no share row without its file, and an upload session
// that can still be completed. The moment is picked by watching the disk, either polling for
// temporary files or waiting for inotify events. Another test fills a small tmpfs under a running
// service, expects 507 answers, then frees the space and expects normal work without a restart.
// The tests also open the database directly, to store settings before a first start and to compare
// rows with files.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files below dir whose name ends with one of the suffixes or starts with
// the spill prefix.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep this from throwing while the service creates and removes files,
  // or before dir exists; on an error the search ends with what was found so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (endsWith(name, ".uploading") || endsWith(name, ".merging") || endsWith(name, ".tmp") ||
        name.rfind("stowly-form-", 0) == 0)
      out.push_back(it->path().string());
  }
  return out;
}

// Tries up to 2000 times with pauses of 5 ms, so it gives up after about ten seconds. The
// condition is tested before the first pause.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A request whose body is only partly sent; the socket stays open.
class HalfRequest {
 public:
  // Both writes block until their bytes are handed to the socket, and no answer is ever read. The
  // connection closes when the object is destroyed, so it must live as long as the request should
  // hang.
  HalfRequest(std::uint16_t port, const std::string& head, const std::string& bodyPart) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(sock_, asio::buffer(head));
    asio::write(sock_, asio::buffer(bodyPart));
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
};

// length is the announced Content-Length and may exceed what is sent; that gap is what keeps the
// service waiting for more.
std::string multipartHead(const std::string& target, const std::string& boundary, std::int64_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Every share row whose file is not there.
std::vector<std::string> rowsWithoutFiles(const std::string& dataRoot) {
  std::vector<std::string> out;
  auto db = db::Database::open(dataRoot + "/stowly.db", 1);
  // Failures are returned as entries of the list, so a caller that expects it to be empty fails
  // and prints the reason, instead of passing because nothing was read.
  if (!db) return {"cannot open the database"};
  auto rows = models::list<models::FileCodes>(**db, "", {});
  if (!rows) return {"cannot list the shares"};
  // Rows with an empty UUIDFileName are passed over, since they name no file to look for.
  for (const auto& r : *rows)
    if (!r.UUIDFileName.empty() && !fs::is_regular_file(dataRoot + "/" + r.FullFilePath()))
      out.push_back(r.FullFilePath());
  return out;
}

// Settings stored before the first start, the rest left to their defaults.
void seedSettings(const std::string& dataRoot, const json::Object& settings) {
  fs::create_directories(dataRoot);
  auto db = db::Database::open(dataRoot + "/stowly.db");
  ASSERT_TRUE(db.ok());
  store::SqliteStore store(**db);
  // The tables must exist before a value can be stored, and no service has run on this folder yet
  // to create them.
  ASSERT_TRUE(store.migrate().ok());
  ASSERT_TRUE(store.putValue("settings", json::write(json::Value(settings)), SystemClock::instance()).ok());
}

TEST(CrashE2E, KilledDuringUploadsLeavesNothingAfterTheRestart) {
  TempDir dir;
  const std::vector<std::string> env = {"STOWLY_ADMIN_PASSWORD=admin-pass-1"};
  const std::string data = dir.file("data");
  {
    ServiceProcess svc(dir.path(), env);
    // A single upload cut off half-way: its file is being written.
    const std::string boundary = "XyZ";
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    // 8 MiB are announced and a little over 4 MiB sent, without a closing boundary, so the service
    // is still in the middle of the file when it is killed.
    HalfRequest upload(svc.port(), multipartHead("/share/file/", boundary, 8 * kMiB),
                       part + std::string(4 * kMiB, 'u'));
    ASSERT_TRUE(waitFor([&] { return !leftovers(data).empty(); })) << "the upload is being written";
    svc.kill();
    // The killed process had no chance to tidy up. Without this check the empty list after the
    // restart would prove nothing.
    EXPECT_FALSE(leftovers(data).empty());
  }
  ServiceProcess again(dir.path(), env);
  // There is no waiting here: the cleanup has to be finished by the time the new process counts as
  // started.
  EXPECT_TRUE(leftovers(data).empty()) << leftovers(data).front();
  EXPECT_TRUE(rowsWithoutFiles(data).empty());
  // The log line shows that the start itself removed the file.
  EXPECT_NE(again.stderrText().find("已清理残留文件"), std::string::npos) << again.stderrText();
}

TEST(CrashE2E, KilledDuringAMergeTheUploadCompletesAfterTheRestart) {
  TempDir dir;
  const std::vector<std::string> env = {"STOWLY_ADMIN_PASSWORD=admin-pass-1"};
  const std::string data = dir.file("data");
  // Large enough that the merge takes a while.
  std::string file(96 * kMiB, '\0');
  // Setting one byte in each 4 KiB is enough to vary the content and is quick even for 96 MiB.
  for (size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<char>(i / 4096);
  const std::int64_t chunk = 4 * kMiB;
  const std::string digest = utils::SHA256(file);
  std::string uploadId;
  // Raises the limit well above the 96 MiB of the file; it has to be stored before the sender
  // starts.
  seedSettings(data, json::Object{{"uploadSize", 256 * kMiB}});
  {
    ServiceProcess sender(dir.path(), env);
    Reply init = call(sender.port(), "POST", "/chunk/upload/init/", {{"Content-Type", "application/json"}},
                      json::write(json::Object{{"file_name", "movie.bin"},
                                               {"chunk_size", chunk},
                                               {"file_size", static_cast<std::int64_t>(file.size())},
                                               {"file_hash", utils::SHA256("h")}}));
    ASSERT_EQ(init.status(), 200) << init.raw.body;
    uploadId = init.detailString("upload_id");
    // 96 MiB in chunks of 4 MiB makes 24 requests, with indexes 0 to 23.
    for (std::int64_t i = 0; i * chunk < static_cast<std::int64_t>(file.size()); ++i) {
      Reply r = postForm(sender.port(), "/chunk/upload/chunk/" + uploadId + "/" + std::to_string(i),
                         {{"chunk", file.substr(static_cast<size_t>(i * chunk), chunk), std::string("blob")}});
      ASSERT_EQ(r.status(), 200) << r.raw.body;
    }
    ASSERT_EQ(sender.stop(), 0);
  }
  {
    // A process that did not see the chunks arrive digests the whole
    // session file when completing: the kill lands in that pass.
    ServiceProcess svc(dir.path(), env);
    // The kill comes the moment the completion starts reading the session file.
    std::string sessionDir;
    // The upload id also names a folder directly below "chunks"; that one is skipped, as the
    // session file to watch lies in the other.
    for (auto& e : fs::recursive_directory_iterator(data))
      if (e.is_directory() && e.path().filename() == uploadId && e.path().parent_path().filename() != "chunks")
        sessionDir = e.path().string();
    ASSERT_FALSE(sessionDir.empty());
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // IN_ACCESS reports reads of files in the folder. The watch must be in place before the
    // request is sent, or the first reads could be missed.
    ASSERT_GE(inotify_add_watch(in, sessionDir.c_str(), IN_ACCESS), 0);
    std::string answer;
    // The request blocks until it is answered, so it runs in its own thread while this one waits
    // for the right moment. The exception must be caught inside, because one that leaves a
    // std::thread ends the whole test program.
    std::thread completing([&] {
      try {
        answer = call(svc.port(), "POST", "/chunk/upload/complete/" + uploadId, {{"Content-Type", "application/json"}},
                      R"({"expire_value":1,"expire_style":"day"})")
                     .raw.body;
      } catch (const std::exception& e) {
        answer = e.what();  // the kill came first, as it should
      }
    });
    char buf[4096];
    bool merging = false;
    while (!merging) {
      pollfd p{in, POLLIN, 0};
      // Twenty seconds without an event end the wait with merging still false, which the assertion
      // after the join reports.
      if (::poll(&p, 1, 20000) != 1) break;
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      // One read can return several events of different lengths: a fixed header followed by len
      // bytes of name. Each step therefore moves on by both. An event with len 0 carries no name
      // and is not tested.
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && endsWith(ev->name, ".session")) merging = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    svc.kill();
    ::close(in);
    // The kill comes first, since it is what breaks off the blocked request. The join must precede
    // the assertion: returning with a thread still joinable would terminate the program, and
    // answer may be read here only once the thread has ended.
    completing.join();
    ASSERT_TRUE(merging) << "the merge never began: " << answer;
  }
  ServiceProcess again(dir.path(), env);
  EXPECT_TRUE(leftovers(data).empty());
  EXPECT_TRUE(rowsWithoutFiles(data).empty());
  // The session and its chunks survived: completing again succeeds.
  Reply done = call(again.port(), "POST", "/chunk/upload/complete/" + uploadId, {{"Content-Type", "application/json"}},
                    R"({"expire_value":1,"expire_style":"day"})");
  ASSERT_EQ(done.status(), 200) << done.raw.body;
  auto db = db::Database::open(data + "/stowly.db", 1);
  ASSERT_TRUE(db.ok());
  auto rec = models::first<models::FileCodes>(**db, "code = ?", {done.detailString("code")});
  ASSERT_TRUE(rec.ok());
  // The announcement gave the digest of "h", so this value can only come from the content of the
  // merged file.
  EXPECT_EQ(rec->FileHash, digest);
}

// A small disk of its own for the data root; skipped where mounting is not
// allowed.
class SmallDisk {
 public:
  // Mounting usually needs privileges, so a failure is kept for the caller to ask about. errno is
  // read at once, before another call can change it.
  SmallDisk(const std::string& at, std::int64_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once, even if something still has a file open
    // on it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

TEST(DiskFullE2E, FullDiskAnswers507AndRecoversOnItsOwn) {
  TempDir dir;
  const std::string data = dir.file("data");
  // The order of declaration matters: on leaving the test the service is destroyed first, then the
  // disk is unmounted, and the temporary folder goes last.
  SmallDisk disk(data, 24 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
  // No floor: the disk itself fills.
  ServiceProcess svc(dir.path(), {"STOWLY_ADMIN_PASSWORD=admin-pass-1", "STOWLY_MIN_FREE_SPACE=0"});
  const Headers ip = {{"X-Real-IP", "10.9.0.1"}};
  // A share with three pickups, stored while there is still room, so that the pickups on the full
  // disk and after it stay within its allowance.
  Reply shared = postForm(svc.port(), "/share/text/",
                          {{"text", "before", {}}, {"expire_value", "3", {}}, {"expire_style", "count", {}}}, ip);
  ASSERT_EQ(shared.status(), 200) << shared.raw.body;
  const std::string code = shared.detailString("code");

  // Fill every byte that is left.
  {
    std::string block(1 << 20, 'f');
    int fd = ::open((data + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Writes 1 MiB at a time until a write fails or brings nothing.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The sizes go down from 4096 to 1, each repeated until it fails, to take up what the large
    // blocks had to leave.
    for (size_t n = 4096; n > 0; n /= 2)
      while (::write(fd, block.data(), n) > 0) {
      }
    ::close(fd);
  }
  Reply text =
      postForm(svc.port(), "/share/text/", {{"text", std::string(100000, 't'), {}}}, {{"X-Real-IP", "10.9.0.2"}});
  EXPECT_EQ(text.status(), 507) << text.raw.body;
  EXPECT_EQ(text.message(), "服务器存储空间不足");
  Reply file = postForm(svc.port(), "/share/file/", {{"file", std::string(2 * kMiB, 'x'), std::string("a.bin")}},
                        {{"X-Real-IP", "10.9.0.3"}});
  EXPECT_EQ(file.status(), 507) << file.raw.body;
  EXPECT_EQ(file.message(), "服务器存储空间不足");
  // A pickup is counted, or refused for now: never "not found".
  Reply pick = call(svc.port(), "POST", "/share/select/", {{"Content-Type", "application/json"}},
                    json::write(json::Object{{"code", code}}));
  EXPECT_TRUE(pick.status() == 200 || pick.status() == 507) << pick.raw.body;
  if (pick.status() == 507) {
    EXPECT_EQ(pick.message(), "服务器存储空间不足");
  }
  // Remembers whether the pickup on the full disk was answered, because the final count depends on
  // it.
  const int counted = pick.status() == 200 ? 1 : 0;

  // Deleting the filler is all that happens here: the same process has to go on by itself.
  fs::remove(data + "/filler");
  Reply after = call(svc.port(), "POST", "/share/select/", {{"Content-Type", "application/json"}},
                     json::write(json::Object{{"code", code}}));
  ASSERT_EQ(after.status(), 200) << after.raw.body;
  EXPECT_EQ(after.detailString("text"), "before");
  Reply again = postForm(svc.port(), "/share/text/", {{"text", "after", {}}}, {{"X-Real-IP", "10.9.0.4"}});
  EXPECT_EQ(again.status(), 200) << again.raw.body;
  // Stopping first makes sure that the count read below is final.
  svc.stop();
  auto db = db::Database::open(data + "/stowly.db", 1);
  ASSERT_TRUE(db.ok());
  auto rec = models::first<models::FileCodes>(**db, "code = ?", {code});
  ASSERT_TRUE(rec.ok());
  // The pickup after the filler was removed always counts. If the earlier one was answered with
  // 200 the total is 2, if it was refused with 507 it is 1.
  EXPECT_EQ(rec->UsedCount, 1 + counted) << "every answered pickup was counted, no other";
  EXPECT_TRUE(rowsWithoutFiles(data).empty());
}

}  // namespace
}  // namespace stowly::test
