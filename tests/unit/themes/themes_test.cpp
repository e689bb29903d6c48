/*
 * Checks the built-in theme tree and how it is unpacked to disk. The first test queries the
 * embedded list directly, by path and by folder. The others run InitThemes on a "themes" path
 * inside a fresh temporary directory, then compare the captured stderr text and the files left
 * behind. Whether the target is missing, empty, filled or a regular file decides which messages
 * must appear.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "themes/embedded.hpp"

namespace stowly::themes {
namespace {

namespace fs = std::filesystem;

// These texts are searched for as substrings of the log, so they must match the wording InitThemes
// prints. kFailed ends in a colon and a space because the error detail follows it.
constexpr const char* kSkip = "themes 目录已存在，跳过解压";
constexpr const char* kStart = "正在解压 themes 资源到当前目录...";
constexpr const char* kDone = "themes 解压完成";
constexpr const char* kFailed = "解压 themes 失败: ";

bool has(const std::string& log, const char* line) { return log.find(line) != std::string::npos; }

// Starting and reading the capture must stay paired around the call: reading it also ends it, and
// GoogleTest allows just one stderr capture at a time.
std::string runInitThemes(const std::string& target) {
  ::testing::internal::CaptureStderr();
  InitThemes(target);
  return ::testing::internal::GetCapturedStderr();
}

TEST(EmbeddedTree, IsSortedAndHoldsThePlaceholderTheme) {
  auto files = embeddedFiles();
  // The comparison is strict, so a path listed twice fails here just like one out of order.
  for (size_t i = 1; i < files.size(); ++i)
    EXPECT_LT(std::string_view(files[i - 1].path), std::string_view(files[i].path)) << files[i].path;

  struct Row {
    const char* name;
    const char* path;
    bool found;
  };
  const Row rows[] = {
      {"empty placeholder file", "2023/y", true},
      {"folder", "2023", false},
      {"root", "", false},
      {"leading slash", "/2023/y", false},
      {"trailing slash", "2023/y/", false},
      {"dot segment", "2023/./y", false},
      {"dot-dot segment", "2024/../2023/y", false},
      {"doubled slash", "2023//y", false},
      {"missing", "2023/z", false},
  };
  for (const auto& r : rows) EXPECT_EQ(readEmbedded(r.path).has_value(), r.found) << r.name;
  // The optional tells an empty file from a missing one: "2023/y" has a value of size 0, while
  // "2023/z" has none.
  EXPECT_EQ(readEmbedded("2023/y")->size(), 0u);

  auto root = listEmbedded("");
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->empty());
  EXPECT_EQ(root->front().name, "2023");
  EXPECT_TRUE(root->front().isDir);
  for (size_t i = 1; i < root->size(); ++i) EXPECT_LT((*root)[i - 1].name, (*root)[i].name);

  auto placeholder = listEmbedded("2023");
  ASSERT_TRUE(placeholder);
  ASSERT_EQ(placeholder->size(), 1u);
  EXPECT_EQ(placeholder->front().name, "y");
  EXPECT_FALSE(placeholder->front().isDir);
  // Listing a file gives no result, the same answer as for an unknown folder or a path with
  // dot-dot.
  EXPECT_FALSE(listEmbedded("2023/y"));
  EXPECT_FALSE(listEmbedded("nope"));
  EXPECT_FALSE(listEmbedded("../2023"));
}

TEST(InitThemes, FreshDirectoryGetsTheWholeTree) {
  test::TempDir dir;
  const std::string target = dir.path() + "/themes";
  auto log = runInitThemes(target);
  EXPECT_TRUE(has(log, kStart)) << log;
  EXPECT_TRUE(has(log, kDone)) << log;
  EXPECT_FALSE(has(log, kFailed)) << log;

  EXPECT_TRUE(fs::is_regular_file(target + "/2023/y"));
  EXPECT_EQ(fs::file_size(target + "/2023/y"), 0u);
  for (const auto& f : embeddedFiles()) {
    const std::string path = target + "/" + f.path;
    ASSERT_TRUE(fs::is_regular_file(path)) << f.path;
    // Building the string from pointer and size compares the full content, even past a zero byte.
    EXPECT_EQ(test::readFile(path), std::string(f.data, f.size)) << f.path;
  }
  // Nothing beyond the built-in tree.
  size_t files = 0;
  // Each regular file adds 1 and each directory adds 0, so the sum can be compared with the number
  // of embedded files.
  for (auto& e : fs::recursive_directory_iterator(target)) files += e.is_regular_file();
  EXPECT_EQ(files, embeddedFiles().size());
}

TEST(InitThemes, SecondStartLeavesTheFolderAlone) {
  test::TempDir dir;
  const std::string target = dir.path() + "/themes";
  runInitThemes(target);
  // One built-in file goes and one foreign file comes, so a second unpacking would show. The
  // edited file also keeps the target from being empty.
  fs::remove(target + "/2023/y");
  test::writeFile(target + "/2023/edited.txt", "mine");

  auto log = runInitThemes(target);
  EXPECT_TRUE(has(log, kSkip)) << log;
  EXPECT_FALSE(has(log, kStart)) << log;
  EXPECT_FALSE(fs::exists(target + "/2023/y")) << "a file deleted on disk is not restored";
  EXPECT_EQ(test::readFile(target + "/2023/edited.txt"), "mine");
}

TEST(InitThemes, EmptyFolderIsFilled) {
  test::TempDir dir;
  const std::string target = dir.path() + "/themes";
  fs::create_directory(target);
  auto log = runInitThemes(target);
  EXPECT_TRUE(has(log, kStart)) << log;
  EXPECT_TRUE(has(log, kDone)) << log;
  EXPECT_TRUE(fs::is_regular_file(target + "/2023/y"));
}

TEST(InitThemes, FolderWithAnyEntryCountsAsPresent) {
  test::TempDir dir;
  const std::string target = dir.path() + "/themes";
  // Nothing else here creates the target, so the test relies on writeFile to make the missing
  // folder.
  test::writeFile(target + "/notes.txt", "operator notes");
  auto log = runInitThemes(target);
  EXPECT_TRUE(has(log, kSkip)) << log;
  EXPECT_FALSE(has(log, kStart)) << log;
  EXPECT_FALSE(fs::exists(target + "/2023"));
  EXPECT_EQ(test::readFile(target + "/notes.txt"), "operator notes");
}

TEST(InitThemes, RegularFileNamedThemesIsLoggedNotFatal) {
  test::TempDir dir;
  const std::string target = dir.path() + "/themes";
  test::writeFile(target, "not a folder");
  auto log = runInitThemes(target);
  EXPECT_TRUE(has(log, kStart)) << log;
  EXPECT_TRUE(has(log, kFailed)) << log;
  // With a file in the place of the target, the folder "2023" cannot be created below it. The
  // start message is already out by then, so the log holds both start and failure.
  EXPECT_NE(log.find(target + "/2023"), std::string::npos) << "the error names the folder: " << log;
  EXPECT_FALSE(has(log, kDone)) << log;
  EXPECT_EQ(test::readFile(target), "not a folder");
}

}  // namespace
}  // namespace stowly::themes
