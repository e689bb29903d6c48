/*
 * Pins the functions that make names fit for storage and for a download header, and the date
 * folder a file goes under. SanitizeFilename makes a whole file name out of any input,
 * CleanNamePart cleans a piece of one more gently, and ContentDisposition keeps the name as it was
 * by encoding it. The remaining functions split a name at its extension and turn a time into a
 * local date path. Almost all tests are tables whose case name is traced on failure.
 */
#include "config/filename.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace stowly::config {
namespace {

TEST(SanitizeFilenameTest, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The part after the last slash or backslash is kept, unsafe characters become "_", runs of "_"
  // shrink to one, and dots and underscores are trimmed from both ends: "_notes_.txt." gives
  // "notes_.txt". When nothing is left, as with "dir/" or "?*:", the name is "unnamed_file".
  const Case cases[] = {
      {"empty", "", "unnamed_file"},
      {"windows path", "C:\\Users\\ann\\report.pdf", "report.pdf"},
      {"parent traversal", "../../etc/passwd", "passwd"},
      {"spaces", "my report (final).pdf", "my_report_(final).pdf"},
      {"two spaces collapse", "a  b.txt", "a_b.txt"},
      {"question mark", "what?.txt", "what_.txt"},
      {"trim dots and underscores", "_notes_.txt.", "notes_.txt"},
      {"only dots", "..", "unnamed_file"},
      {"trailing slash", "dir/", "unnamed_file"},
      {"chinese", "报告 一.docx", "报告_一.docx"},
      {"every unsafe character", "a:b*c?d\"e<f>g|h i.txt", "a_b_c_d_e_f_g_h_i.txt"},
      {"run of unsafe characters", "name|<>.txt", "name_.txt"},
      {"existing underscore runs", "a____b", "a_b"},
      {"underscore next to replaced space", "a _ b.txt", "a_b.txt"},
      {"hidden file", ".bashrc", "bashrc"},
      {"leading dots and underscores mixed", "._._x_._", "x"},
      {"only unsafe characters", "?*:", "unnamed_file"},
      {"mixed separators", "a\\b/c\\d.txt", "d.txt"},
      {"dots inside kept", "a..b", "a..b"},
      {"other characters kept", "a#b%c&d+e.txt", "a#b%c&d+e.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeFilename(c.input), c.expected);
  }
}

TEST(SanitizeFilenameTest, ControlCharactersAreRemoved) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Control characters vanish instead of becoming "_": CR LF leaves no trace, while the colon and
  // space after Set-Cookie become one "_". The NUL case gives its length, 7, because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"CR LF header", "a\r\nSet-Cookie: x=1.txt", "aSet-Cookie_x=1.txt"},
      {"lone LF", "a\nb.txt", "ab.txt"},
      {"NUL", std::string("a\0b.txt", 7), "ab.txt"},
      {"tab and DEL", "a\tb\x7f.txt", "ab.txt"},
      {"only controls", "\r\n\x01", "unnamed_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeFilename(c.input), c.expected);
  }
}

// Unlike SanitizeFilename, this keeps a leading dot and spaces, and turns separators into "_"
// instead of dropping what stands before them.
TEST(CleanNamePartTest, KeepsDotsRemovesControlsAndSeparators) {
  EXPECT_EQ(CleanNamePart(".pdf"), ".pdf");
  EXPECT_EQ(CleanNamePart("my report"), "my report");
  EXPECT_EQ(CleanNamePart("a\r\nb/c\\d"), "ab_c_d");
  EXPECT_EQ(CleanNamePart(std::string(300, 'x')).size(), 255u);
}

TEST(ContentDispositionTest, NamesNeverSplitTheHeader) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The plain filename has one "_" for each character it cannot carry, so the two Chinese
  // characters give "__" and not six. The filename* form keeps them as percent-encoded UTF-8, with
  // a stray byte replaced by U+FFFD, %EF%BF%BD. An empty name falls back to "download" in the
  // first form only.
  const Case cases[] = {
      {"plain", "report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"unicode and space", "报告 1.pdf",
       "attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"},
      {"CR LF", "a\r\nSet-Cookie: x=1",
       "attachment; filename=\"a__Set-Cookie: x=1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {"quote and semicolon", "d\";filename=evil.exe",
       "attachment; filename=\"d_;filename=evil.exe\"; filename*=UTF-8''d%22%3Bfilename%3Devil.exe"},
      {"backslash and NUL", std::string("a\\b\0c", 5), "attachment; filename=\"a_b_c\"; filename*=UTF-8''a%5Cb%00c"},
      {"stray byte", "a\xFF", "attachment; filename=\"a_\"; filename*=UTF-8''a%EF%BF%BD"},
      {"attr-char kept", "a!#$&+-.^_`|~b", "attachment; filename=\"a!#$&+-.^_`|~b\"; filename*=UTF-8''a!#$&+-.^_`|~b"},
      {"empty", "", "attachment; filename=\"download\"; filename*=UTF-8''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = ContentDisposition(c.input);
    EXPECT_EQ(h, c.expected);
    // The length of 3 keeps the NUL in the set of characters searched for.
    EXPECT_EQ(h.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
}

TEST(SanitizeFilenameTest, LongNamesAreCutTo255BytesAfterCleaning) {
  EXPECT_EQ(SanitizeFilename(std::string(300, 'a')), std::string(255, 'a'));
  // The trim happens before the cut, so these characters do not count.
  EXPECT_EQ(SanitizeFilename("__" + std::string(255, 'b') + ".."), std::string(255, 'b'));
  // Spaces become "_" and the last one is trimmed (299 bytes), then the cut.
  std::string spaced;
  for (int i = 0; i < 150; ++i) spaced += "a ";
  auto cut = SanitizeFilename(spaced);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(0, 4), "a_a_");
  // Never inside a character: the 85th, whose last byte would be the 256th,
  // goes whole.
  std::string wide = "a";
  for (int i = 0; i < 100; ++i) wide += "报";
  // 1 byte and 84 characters of 3 bytes make 253; one more would make 256.
  EXPECT_EQ(SanitizeFilename(wide), wide.substr(0, 253));
  // The extension stays; one too long to be an extension does not.
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The extension is set aside first and the stem gets the rest: with its dot the long one takes
  // 32 bytes, leaving 223. Before ".txt" there are 251, but whole characters fill only 1 + 83 * 3
  // = 250. The 300-letter ending is cut like any other text.
  const Case cases[] = {
      {"extension kept", std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {"long extension kept", std::string(300, 'a') + "." + std::string(31, 'e'),
       std::string(223, 'a') + "." + std::string(31, 'e')},
      {"too long to be an extension", "a." + std::string(300, 'e'), "a." + std::string(253, 'e')},
      {"wide name before its extension", wide + ".txt", wide.substr(0, 250) + ".txt"},
      {"fits", std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = SanitizeFilename(c.input);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), 255u);
  }
}

TEST(FileNamePartsTest, ExtensionAndPrefix) {
  struct Case {
    const char* name;
    std::string input;
    std::string extension;
    std::string prefix;
  };
  // The split is at the last dot, provided no slash or backslash follows it. Prefix and extension
  // joined give the input again, folders included, so neither function cleans anything.
  const Case cases[] = {
      {"last extension only", "archive.tar.gz", ".gz", "archive.tar"},
      {"no dot", "README", "", "README"},
      {"dot before slash", "a.b/c", "", "a.b/c"},
      {"dot before backslash", "a.b\\c", "", "a.b\\c"},
      {"dot after slash", "dir.d/file.txt", ".txt", "dir.d/file"},
      {"trailing dot", "file.", ".", "file"},
      {"dot first", ".bashrc", ".bashrc", ""},
      {"empty", "", "", ""},
      {"multi-byte stem", "报告.docx", ".docx", "报告"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileExtension(c.input), c.extension);
    EXPECT_EQ(GetFilePrefix(c.input), c.prefix);
  }
}

// The test binary runs with TZ=Asia/Shanghai (UTC+8, no daylight saving).
TEST(GetDatePathTest, UsesTheLocalCalendarDateZeroPadded) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sys_seconds at;
    const char* expected;
  };
  // Times are given in UTC: 15:59:59 is 23:59:59 in Shanghai, and one second later the local date,
  // and at the end of December the year, moves on.
  const Case cases[] = {
      {"last second of the local day", sys_days{2025y / 3 / 4} + 15h + 59min + 59s, "2025/03/04"},
      {"local midnight is still the previous UTC day", sys_days{2025y / 3 / 4} + 16h, "2025/03/05"},
      {"year end", sys_days{2025y / 12 / 31} + 15h + 59min + 59s, "2025/12/31"},
      {"new year locally", sys_days{2025y / 12 / 31} + 16h, "2026/01/01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetDatePath(SysTime(c.at)), c.expected);
  }
}

}  // namespace
}  // namespace stowly::config
