/*
 * Exercises the storage service on real files below a temporary data root. Chunks are saved as
 * numbered part files in a folder derived from the save path, merged through a ".merging" file
 * that is renamed to the final name, and removed by a separate call. Whole files go through save,
 * read and delete, with temporary files that vanish unless finished. The rest covers lexical path
 * cleaning and the download key, which depends on the manual clock, the code and a setting.
 */
#include "services/storage_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "unit/services/service_fixture.hpp"
#include "utils/crypto.hpp"

namespace stowly::services {
namespace {

using namespace std::chrono;
using testing::readFile;
using testing::regularFiles;
using testing::writeFile;

namespace fs = std::filesystem;

TEST(CleanPathTest, CleansLexically) {
  // Paths are treated as text, without looking at the disk. A ".." takes away the name before it,
  // stays at the front of a relative path and disappears at the root; a path with nothing left
  // becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"./data", "data"},
      {"data//share/./x", "data/share/x"},
      {"data/a/../b", "data/b"},
      {"../x", "../x"},
      {"/../x", "/x"},
      {"", "."},
      {"a/b/", "a/b"},
      {"./", "."},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
  EXPECT_EQ(joinPath("./data", "share/data/x.txt"), "data/share/data/x.txt");
}

// The save path already has the upload id as a folder, so the chunk folder derived from it
// contains the id twice: once from the path and once below "chunks".
class StorageServiceTest : public testing::ServiceTest {
 protected:
  const std::string U = "0123456789abcdef0123456789abcdef";
  const std::string save = "share/data/2025/03/07/" + U + "/report.pdf";

  // The total tells the merge which parts to expect: session(4) makes it look for 0.part to
  // 3.part. The index of -1 lies outside the chunk numbers, which start at 0.
  models::UploadChunk session(std::int64_t total) {
    models::UploadChunk s;
    s.UploadID = U;
    s.ChunkIndex = -1;
    s.TotalChunks = total;
    return s;
  }
};

TEST_F(StorageServiceTest, ChunkDirectoryFollowsTheSavePathFolder) {
  // The chunks go beside the final file, in its parent folder. A bare file name has no parent, so
  // the name itself serves as the folder, with or without a leading slash.
  const std::pair<std::string, std::string> cases[] = {
      {save, "/share/data/2025/03/07/" + U + "/chunks/" + U},
      {"report.pdf", "/report.pdf/chunks/" + U},
      {"/report.pdf", "/report.pdf/chunks/" + U},
      {"files//share/x/report.pdf", "/files/share/x/chunks/" + U},
  };
  for (const auto& [path, dirTail] : cases) EXPECT_EQ(storage->getChunkDir(U, path), dataRoot() + dirTail) << path;
  // Built without a data root, the service falls back to the relative folder "data".
  StorageService relative(*settings);
  EXPECT_EQ(relative.getChunkDir(U, "report.pdf"), "data/report.pdf/chunks/" + U);
}

TEST_F(StorageServiceTest, MergesChunksInNumericOrder) {
  std::string expected;
  // Saved from 10 down to 0, so order of arrival cannot give the expected text. Going past 9 rules
  // out sorting by name as well, where "10.part" comes before "2.part".
  for (int i = 10; i >= 0; --i) ASSERT_TRUE(storage->SaveChunk(U, i, "<" + std::to_string(i) + ">", "", save).ok());
  for (int i = 0; i <= 10; ++i) expected += "<" + std::to_string(i) + ">";
  EXPECT_TRUE(fs::exists(storage->getChunkDir(U, save) + "/10.part"));

  auto merged = storage->MergeChunks(U, session(11), save);
  ASSERT_TRUE(merged.ok()) << merged.message();
  EXPECT_EQ(merged->finalPath, dataRoot() + "/" + save);
  EXPECT_EQ(readFile(merged->finalPath), expected);
  EXPECT_EQ(merged->digest, utils::SHA256(expected));
  EXPECT_FALSE(fs::exists(merged->finalPath + ".merging"));
  EXPECT_TRUE(fs::exists(storage->getChunkDir(U, save) + "/0.part")) << "chunks are the caller's to remove";
}

TEST_F(StorageServiceTest, SavingAChunkAgainReplacesIt) {
  // The first text is the longer one on purpose: writing over it without cutting the file would
  // leave "second longer".
  ASSERT_TRUE(storage->SaveChunk(U, 3, "first, longer", "", save).ok());
  ASSERT_TRUE(storage->SaveChunk(U, 3, "second", "", save).ok());
  EXPECT_EQ(readFile(storage->getChunkDir(U, save) + "/3.part"), "second");
  EXPECT_EQ(regularFiles(storage->getChunkDir(U, save)), std::vector<std::string>{"3.part"});
}

TEST_F(StorageServiceTest, EmptySessionMergesIntoAnEmptyFile) {
  auto merged = storage->MergeChunks(U, session(0), save);
  ASSERT_TRUE(merged.ok()) << merged.message();
  EXPECT_TRUE(fs::is_regular_file(merged->finalPath));
  EXPECT_EQ(fs::file_size(merged->finalPath), 0u);
  // The SHA-256 of no input: an empty file still has a digest.
  EXPECT_EQ(merged->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(StorageServiceTest, MissingChunkStopsTheMergeAndLeavesThePartialFile) {
  // Part 2 is missing. The merge has appended 0 and 1 when opening 2 fails, so the partial file
  // holds "c0c1" and part 3 is never reached. The final name is untouched, as the rename comes
  // last.
  for (int i : {0, 1, 3}) ASSERT_TRUE(storage->SaveChunk(U, i, "c" + std::to_string(i), "", save).ok());
  auto merged = storage->MergeChunks(U, session(4), save);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.message(), "open " + storage->getChunkDir(U, save) + "/2.part: No such file or directory");
  const std::string finalPath = dataRoot() + "/" + save;
  EXPECT_FALSE(fs::exists(finalPath));
  EXPECT_EQ(readFile(finalPath + ".merging"), "c0c1");
}

TEST_F(StorageServiceTest, MergeReportsAFinalPathThatCannotBeReplaced) {
  ASSERT_TRUE(storage->SaveChunk(U, 0, "c0", "", save).ok());
  // A non-empty folder where the final file should go: the move fails.
  writeFile(dataRoot() + "/" + save + "/blocker", "x");
  auto merged = storage->MergeChunks(U, session(1), save);
  ASSERT_FALSE(merged.ok());
  // rfind with position 0 asks whether the message starts with "rename "; what follows is left
  // open.
  EXPECT_EQ(merged.message().rfind("rename ", 0), 0u) << merged.message();
  // Unlike after a missing chunk, the merged temporary file is removed when the rename fails.
  EXPECT_FALSE(fs::exists(dataRoot() + "/" + save + ".merging"));
}

TEST_F(StorageServiceTest, CleanChunksRemovesOnlyTheChunkFolders) {
  ASSERT_TRUE(storage->SaveChunk(U, 0, "c0", "", save).ok());
  ASSERT_TRUE(storage->MergeChunks(U, session(1), save).ok());
  const std::string uploadDir = dataRoot() + "/share/data/2025/03/07/" + U;

  // The merged file sits in the folder that also holds "chunks", so the cleaning must stop below
  // that folder.
  storage->CleanChunks(U, save);
  EXPECT_FALSE(fs::exists(uploadDir + "/chunks"));
  EXPECT_EQ(regularFiles(uploadDir), std::vector<std::string>{"report.pdf"});
  storage->CleanChunks(U, save);  // nothing left to do
  EXPECT_EQ(regularFiles(uploadDir), std::vector<std::string>{"report.pdf"});

  // Without a chunk folder an empty "chunks" still goes; a busy one stays.
  fs::create_directories(uploadDir + "/chunks");
  storage->CleanChunks(U, save);
  EXPECT_FALSE(fs::exists(uploadDir + "/chunks"));
  writeFile(uploadDir + "/chunks/other/0.part", "x");
  storage->CleanChunks(U, save);
  EXPECT_TRUE(fs::exists(uploadDir + "/chunks/other/0.part"));
}

TEST_F(StorageServiceTest, SavedFilesReadBackAndDelete) {
  const std::string rel = "share/data/2025/03/07/f/a.txt";
  ASSERT_TRUE(storage->SaveFile("hello", rel).ok());
  // The mask keeps the nine permission bits, so an inherited set-group-ID bit cannot upset the
  // comparison.
  EXPECT_EQ((fs::status(dataRoot() + "/share/data/2025/03/07/f").permissions() & fs::perms::all), fs::perms(0755));
  {
    auto reader = storage->GetFileReader(rel);
    ASSERT_TRUE(reader.ok()) << reader.message();
    EXPECT_EQ(reader->size(), 5);
    // Zeroed and longer than the text, so the string ends after "hello", and a read of 5 out of 8
    // shows that the file ends there.
    char buf[8] = {};
    EXPECT_EQ(::read(reader->fd(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "hello");
  }
  EXPECT_EQ(regularFiles(dataRoot()), std::vector<std::string>{rel}) << "no temporary file stays";

  models::FileCodes text;
  text.FilePath = "share/data/2025/03/07/f";
  // Without a stored file name the record points only at the folder, which must survive with its
  // contents.
  storage->DeleteFile(text);  // a text share has no stored file
  EXPECT_TRUE(fs::exists(dataRoot() + "/" + rel));

  models::FileCodes file = text;
  file.UUIDFileName = "a.txt";
  storage->DeleteFile(file);
  storage->DeleteFile(file);  // already gone: nothing reported
  EXPECT_FALSE(fs::exists(dataRoot() + "/" + rel));
  // Deleting the last file leaves its folder in place.
  EXPECT_TRUE(fs::is_directory(dataRoot() + "/share/data/2025/03/07/f"));
}

TEST_F(StorageServiceTest, ReaderRefusesMissingFilesAndFolders) {
  auto missing = storage->GetFileReader("nope/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + dataRoot() + "/nope/x: No such file or directory");
  fs::create_directories(dataRoot() + "/share/f");
  // POSIX lets a folder be opened for reading, so opening alone would not refuse it.
  EXPECT_FALSE(storage->GetFileReader("share/f").ok());
  EXPECT_FALSE(storage->GetFileReader("share/f/").ok());
}

TEST_F(StorageServiceTest, UnfinishedTemporaryFileIsRemoved) {
  // Kept outside the block, because the temporary file object is gone when its path is checked.
  std::string path;
  {
    TempFile tmp = storage->CreateTempFile("share/x/big.bin");
    ASSERT_TRUE(tmp.ok()) << tmp.error()->message;
    ASSERT_TRUE(tmp.write("partial"));
    path = tmp.path();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(regularFiles(dataRoot()).empty());
}

TEST_F(StorageServiceTest, DownloadKeyChangesWithThePeriodCodeAndPassword) {
  // The times span a million seconds: 1000000000 and 1000999999 both give 1000 when divided by
  // 1000000, and one second more gives 1001.
  clock.set(SysTime(seconds(1'000'000'000)));
  const std::string first = storage->GetSelectToken("12345");
  EXPECT_EQ(first.size(), 64u);
  clock.set(SysTime(seconds(1'000'999'999)));
  const std::string last = storage->GetSelectToken("12345");
  EXPECT_EQ(first, last) << "one period";
  clock.advance(seconds(1));
  EXPECT_NE(storage->GetSelectToken("12345"), last) << "next period";
  EXPECT_NE(storage->GetSelectToken("12346"), storage->GetSelectToken("12345"));
  // Taken after the clock has moved, so the changed setting is the only thing that can alter the
  // key.
  const std::string before = storage->GetSelectToken("12345");
  set("admin_token", "another");
  EXPECT_NE(storage->GetSelectToken("12345"), before);

  models::FileCodes rec;
  rec.Code = "AB12C";
  EXPECT_EQ(storage->GetFileUrl(rec), "/share/download?key=" + storage->GetSelectToken("AB12C") + "&code=AB12C");
}

TEST_F(StorageServiceTest, LocalFolderIsBesideTheStoredFiles) {
  EXPECT_EQ(storage->GetLocalDir(), dataRoot() + "/local");
  EXPECT_EQ(StorageService(*settings).GetLocalDir(), "data/local");
}

}  // namespace
}  // namespace stowly::services
