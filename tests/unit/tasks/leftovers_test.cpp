/*
 * Checks, on a real directory tree, that cleanLeftovers deletes abandoned files and spares those
 * that a share, an open chunk session or a running request still needs. The helpers create the
 * owners: a share row with its file, a chunk session or a file lock. Tests set these up, call
 * sweep() and compare both the disk and the report's counters.
 */
#include "tasks/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::tasks {
namespace {

namespace fs = std::filesystem;
using services::testing::regularFiles;
using services::testing::writeFile;

class LeftoversTest : public services::testing::ServiceTest {
 protected:
  std::string file(const std::string& rel, const std::string& data = "x") {
    writeFile(dataRoot() + "/" + rel, data);
    return dataRoot() + "/" + rel;
  }
  // Held the way a live request holds what it writes.
  UniqueFd hold(const std::string& path) {
    // A flock lock belongs to the open file description, so a lock attempt through another open of
    // the file conflicts even within this process. It lasts until the returned descriptor is
    // closed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  std::string liveSession(const std::string& name) {
    auto s = chunks->InitChunkUpload(name, 4, 8, utils::SHA256("digest-" + name));
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->uploadId : "";
  }
  // A share row and its stored file.
  std::string shareFileAt(const std::string& folder, const std::string& name) {
    models::FileCodes rec;
    // Codes count up from 10001, so each share in a test gets its own.
    rec.Code = std::to_string(10000 + ++shares_);
    rec.FilePath = folder;
    rec.UUIDFileName = name;
    EXPECT_TRUE(store->insertShare(rec, clock).ok());
    return file(folder + "/" + name);
  }
  // With both limits at zero, files written a moment ago are already old enough to go. Only the
  // orphan age can be raised by a test.
  LeftoverReport sweep(std::chrono::seconds orphanAge = std::chrono::seconds(0)) {
    return cleanLeftovers(*store, dataRoot(), LeftoverLimits{std::chrono::seconds(0), orphanAge});
  }
  int shares_ = 0;
};

TEST_F(LeftoversTest, WhatNobodyHoldsGoesTheRestStays) {
  // The session must exist before the table is built, because its uploadId becomes part of two
  // paths there.
  const std::string live = liveSession("live.bin");
  const std::string D = "share/data/2025/03/07/";
  // A share with its file, and one under a storage path of its own.
  const std::string kept = shareFileAt(D + "aaaa", "kept.txt");
  const std::string keptPrefixed = shareFileAt("files/" + D + "bbbb", "other.txt");
  struct Case {
    const char* name;
    std::string rel;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"upload being written, abandoned", D + "cccc/big.bin.uploading", true},
      {"merge abandoned", D + "dddd/movie.mp4.merging", true},
      {"chunk being written, abandoned", D + "eeee/chunks/eeee/0.part.1234.tmp", true},
      {"chunk of a vanished session", D + "ffff/chunks/ffff/3.part", true},
      {"chunk of a live session", D + live + "/chunks/" + live + "/0.part", false},
      {"stored file without a share", D + "gggg/lost.pdf", true},
      {"spilled form part", "tmp/stowly-form-AbC123", true},
      {"a spooled chunk", "tmp/stowly-spool-XyZ123", true},
      {"a session file of a vanished session", D + "iiii/movie.mp4.session", true},
      {"the session file of a live session", D + live + "/movie.mp4.session", false},
      {"the operator's local folder", "local/huge.iso.uploading", false},
      {"themes", "themes/2024/index.html", false},
      {"outside the stored-file roots", "backup/old.merging", false},
  };
  for (const auto& c : cases) file(c.rel);
  writeFile(dataRoot() + "/stowly.db-extra", "top-level files are the service's own");
  // A link leading out of the data root is never followed.
  writeFile(dir.file("outside/precious.bin.uploading"), "keep");
  fs::create_directories(dataRoot() + "/" + D + "hhhh");
  fs::create_symlink(dir.file("outside"), dataRoot() + "/" + D + "hhhh/link");

  const LeftoverReport r = sweep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(dataRoot() + "/" + c.rel), c.removed);
  }
  // Temporaries are the .uploading, .merging and .tmp files plus the two under tmp/. The 3.part
  // and .session files of vanished sessions count as chunks, and lost.pdf is the orphan: 5 + 2 + 1
  // matches the eight rows marked removed.
  EXPECT_EQ(r.temporaries, 5);
  EXPECT_EQ(r.chunks, 2);
  EXPECT_EQ(r.orphans, 1);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(keptPrefixed));
  EXPECT_TRUE(fs::exists(dir.file("outside/precious.bin.uploading")));
  EXPECT_TRUE(fs::exists(dataRoot() + "/stowly.db-extra"));
  // Folders left empty go; the stored-file root stays.
  EXPECT_FALSE(fs::exists(dataRoot() + "/" + D + "cccc"));
  EXPECT_FALSE(fs::exists(dataRoot() + "/" + D + "ffff"));
  EXPECT_TRUE(fs::is_directory(dataRoot() + "/share/data"));
}

TEST_F(LeftoversTest, FilesAStillRunningRequestHoldsOrJustWroteStay) {
  const std::string D = "share/data/2025/03/07/";
  const std::string writing = file(D + "aaaa/big.bin.uploading");
  auto held = hold(writing);
  const std::string orphan = file(D + "bbbb/fresh.bin");
  // The 600 seconds protect only fresh.bin. The .uploading file has a zero limit here, so its lock
  // alone keeps it.
  const LeftoverReport r = sweep(std::chrono::seconds(600));
  EXPECT_TRUE(fs::exists(writing)) << "held by a live upload";
  EXPECT_TRUE(fs::exists(orphan)) << "its share may be being written";
  EXPECT_EQ(r.temporaries + r.chunks + r.orphans, 0);
  held.reset();
  EXPECT_EQ(sweep().temporaries, 1);
  EXPECT_FALSE(fs::exists(writing));
}

TEST_F(LeftoversTest, AStreamedUploadIsNeverTakenFromUnderIt) {
  auto upload = files->BeginUpload("s.bin");
  ASSERT_TRUE(upload->write("partial"));
  EXPECT_EQ(sweep().temporaries, 0);
  auto r = files->FinishUpload(*upload, 1, "day");
  ASSERT_TRUE(r.ok()) << r.message();
  // The orphan age is zero, so the finished file survives only because a share now names it. The
  // count below also shows that no temporary was left beside it.
  EXPECT_EQ(sweep().orphans, 0);
  EXPECT_EQ(regularFiles(dataRoot()).size(), 1u);
}

}  // namespace
}  // namespace stowly::tasks
