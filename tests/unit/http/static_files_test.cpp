/*
 * Checks how files are answered over HTTP, from the small helpers up to whole answers. The date,
 * content type and range parsers are called directly with tables of inputs. The fixture then puts
 * real files in a temporary folder and passes hand-built requests to serveFile, with no server or
 * socket between. A file's content is not in the answer's body but behind the descriptor left in
 * the Response, so tests read it back from there. Table rows carry a name that is printed when a
 * check on them fails.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace stowly::http {
namespace {

namespace fs = std::filesystem;

// 1994-11-06 08:49:37 UTC, with half a second on top for the file times.
constexpr std::time_t kStamp = 784111777;
// The same instant as kStamp in whole seconds; it serves both as the expected Last-Modified and as
// the date that conditional requests send back.
constexpr const char* kStampText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Sets access and modification time alike. The ASSERT leaves only this helper, so a test goes on
// after a failure here, though it is still marked as failed.
void setMtime(const std::string& path, std::time_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Reads just the part of the file the answer would send: fileLength bytes from fileOffset. pread
// ignores the descriptor's own position, and a file shorter than promised fails the check. Callers
// assert fileFd first, as an answer without a file has nothing to read.
std::string fdBytes(const Response& res) {
  std::string out(static_cast<size_t>(res.fileLength), '\0');
  EXPECT_EQ(::pread(res.fileFd.get(), out.data(), out.size(), res.fileOffset), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(StaticFilesHttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(formatHttpDate(kStamp), kStampText);
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::time_t> want;
  };
  // The rfc850 form has a two-digit year, so 94 must come out as 1994, and asctime pads a
  // one-digit day with a second space. A valid date followed by more text is refused as a whole,
  // not read up to the garbage.
  const Row rows[] = {
      {"imf-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kStamp},
      {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kStamp},
      {"asctime", "Sun Nov  6 08:49:37 1994", kStamp},
      {"trailing garbage", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"not a date", "yesterday", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseHttpDate(r.text), r.want) << r.name;
}

TEST(StaticFilesContentType, ByExtensionThenBySniffing) {
  struct Row {
    const char* name;
    const char* file;
    const char* want;
  };
  // An empty result means the name tells nothing, which leaves the choice to sniffing. Case is
  // ignored, and only a dot in the last path component counts: "v1.2/README" has no extension.
  const Row ext[] = {
      {"css", "a/style.css", "text/css; charset=utf-8"},
      {"js", "index-1.js", "text/javascript; charset=utf-8"},
      {"html upper case", "PAGE.HTML", "text/html; charset=utf-8"},
      {"png", "logo.png", "image/png"},
      {"woff2", "f.woff2", "font/woff2"},
      {"svg", "i.svg", "image/svg+xml"},
      {"unknown", "x.unknownext", ""},
      {"no extension", "README", ""},
      {"dot only in folder", "v1.2/README", ""},
  };
  for (const auto& r : ext) EXPECT_EQ(contentTypeByExtension(r.file), r.want) << r.name;

  // 511 letters and the first two bytes of a three-byte character make 513 bytes; the row below
  // keeps 512, so the sample ends right after the lead byte \xE4. Such a cut end must still pass
  // as text.
  const std::string utf8Cut = std::string(511, 'a') + "\xE4\xB8";  // a character cut at byte 512
  struct Sniff {
    const char* name;
    std::string head;
    const char* want;
  };
  // Samples holding a NUL are built with an explicit length, since a plain literal would end at
  // the first one. In the invalid row, \xC3 is followed by "(" where a continuation byte must
  // stand, so unlike the cut character it is no text.
  const Sniff sniff[] = {
      {"html after spaces", "  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag any case", "<HtMl>", "text/html; charset=utf-8"},
      {"png", std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif", "GIF89a....", "image/gif"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"zip", std::string("PK\x03\x04\x14\0", 6), "application/zip"},
      {"utf-8 text", "口令传送箱 hello\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"text cut inside a character at 512", utf8Cut.substr(0, 512), "text/plain; charset=utf-8"},
      {"invalid utf-8", "abc\xC3(", "application/octet-stream"},
      {"control bytes", std::string("ab\0cd", 5), "application/octet-stream"},
  };
  for (const auto& r : sniff) EXPECT_EQ(sniffContentType(r.head), r.want) << r.name;
}

TEST(StaticFilesRange, ParsesOneOrMoreRanges) {
  using K = RangeRequest::Kind;
  struct Row {
    const char* name;
    const char* header;
    std::int64_t size;
    K kind;
    // Start and length, not start and end: "bytes=0-3" gives {0, 4}.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  };
  // With 10 bytes, "-3" starts at 10 - 3 = 7, and "8-99" is cut to the 2 bytes that exist. A
  // malformed header is ignored, while a well-formed one that touches no byte is unsatisfiable; if
  // one of several ranges fits, only the others are dropped. On an empty file even "0-5" is
  // ignored.
  const Row rows[] = {
      {"first bytes", "bytes=0-3", 10, K::kSatisfiable, {{0, 4}}},
      {"open end", "bytes=6-", 10, K::kSatisfiable, {{6, 4}}},
      {"suffix", "bytes=-3", 10, K::kSatisfiable, {{7, 3}}},
      {"suffix longer than file", "bytes=-30", 10, K::kSatisfiable, {{0, 10}}},
      {"end past the file", "bytes=8-99", 10, K::kSatisfiable, {{8, 2}}},
      {"spaces", "bytes= 1-2 , 4-5", 10, K::kSatisfiable, {{1, 2}, {4, 2}}},
      {"start past the file", "bytes=10-", 10, K::kUnsatisfiable, {}},
      {"zero suffix", "bytes=-0", 10, K::kUnsatisfiable, {}},
      {"one of two overlaps", "bytes=20-30,2-2", 10, K::kSatisfiable, {{2, 1}}},
      {"end before start", "bytes=5-4", 10, K::kIgnore, {}},
      {"not a number", "bytes=a-b", 10, K::kIgnore, {}},
      {"other unit", "items=0-1", 10, K::kIgnore, {}},
      {"empty set", "bytes=", 10, K::kIgnore, {}},
      {"empty file", "bytes=0-5", 0, K::kIgnore, {}},
  };
  for (const auto& r : rows) {
    auto got = parseRange(r.header, r.size);
    EXPECT_EQ(got.kind, r.kind) << r.name;
    // Copied into pairs so that whole lists compare at once, order and count included.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (auto& b : got.ranges) ranges.emplace_back(b.start, b.length);
    EXPECT_EQ(ranges, r.ranges) << r.name;
  }
}

// Gives each test a fresh folder with one ten-byte file, whose digits equal their offsets: the
// bytes of a range can be read straight off its numbers.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/site";
    test::writeFile(root + "/digits.txt", "0123456789");
    // HTTP dates have no fractions. The extra half second makes the file look newer than its own
    // Last-Modified unless the fraction is dropped before comparing.
    setMtime(root + "/digits.txt", kStamp, 500'000'000);
  }

  // The URL path and the file path are passed separately, as the redirects depend on the first and
  // the opened file on the second. The query is given without its "?".
  Response serve(const std::string& urlPath, const std::string& fsPath, test::Headers headers = {},
                 std::string query = "") {
    Request req;
    req.method = "GET";
    req.path = urlPath;
    req.rawQuery = std::move(query);
    req.headers = std::move(headers);
    Response res;
    serveFile(req, res, fsPath);
    return res;
  }

  test::TempDir dir;
  std::string root;
};

TEST_F(StaticFilesTest, FileAnswerCarriesTypeLengthDateAndRanges) {
  auto res = serve("/digits.txt", root + "/digits.txt");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("Last-Modified"), kStampText);
  EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(res.fileFd);
  EXPECT_EQ(res.fileOffset, 0);
  EXPECT_EQ(fdBytes(res), "0123456789");
  EXPECT_TRUE(res.body.empty());
}

TEST_F(StaticFilesTest, UnknownExtensionIsSniffedFromTheContent) {
  // The signature is followed by 600 zero bytes, which alone would count as binary; the signature
  // has to decide.
  test::writeFile(root + "/picture.bin", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(600, '\0'));
  test::writeFile(root + "/notes", "中文说明\n");
  EXPECT_EQ(serve("/picture.bin", root + "/picture.bin").header("Content-Type"), "image/png");
  EXPECT_EQ(serve("/notes", root + "/notes").header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(StaticFilesTest, IfModifiedSinceComparesWholeSeconds) {
  struct Row {
    const char* name;
    test::Headers headers;
    int want;
  };
  // The file's time is 08:49:37.5, so a client holding 08:49:37 is up to date and gets 304. In the
  // last row that same date is disregarded because If-None-Match is present, even though its tag
  // matches nothing here.
  const Row rows[] = {
      {"same second as the file", {{"If-Modified-Since", kStampText}}, 304},
      {"later", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:38 GMT"}}, 304},
      {"one second earlier", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
      {"unreadable date", {{"If-Modified-Since", "soon"}}, 200},
      {"If-None-Match wins", {{"If-Modified-Since", kStampText}, {"If-None-Match", "\"x\""}}, 200},
  };
  for (const auto& r : rows) {
    auto res = serve("/digits.txt", root + "/digits.txt", r.headers);
    EXPECT_EQ(res.status, r.want) << r.name;
    if (r.want == 304) {
      EXPECT_FALSE(res.fileFd) << r.name;
      EXPECT_TRUE(res.body.empty()) << r.name;
      EXPECT_FALSE(res.header("Content-Type")) << r.name;
    }
  }
}

TEST_F(StaticFilesTest, SingleRangeIsPartialOthersFallBack) {
  struct Row {
    const char* name;
    test::Headers headers;
    int status;
    std::optional<std::string> contentRange;
    std::string bytes;
  };
  // Content-Range names the last byte itself, so "2-5/10" covers four bytes. Several ranges are
  // answered with the whole file and status 200, and so is a range whose If-Range date differs
  // from the file's, even if it is later.
  const Row rows[] = {
      {"single range", {{"Range", "bytes=2-5"}}, 206, "bytes 2-5/10", "2345"},
      {"suffix range", {{"Range", "bytes=-2"}}, 206, "bytes 8-9/10", "89"},
      {"several ranges give the whole file", {{"Range", "bytes=0-1,4-5"}}, 200, std::nullopt, "0123456789"},
      {"malformed range ignored", {{"Range", "bytes=x-"}}, 200, std::nullopt, "0123456789"},
      {"If-Range with the file's date", {{"Range", "bytes=0-0"}, {"If-Range", kStampText}}, 206, "bytes 0-0/10", "0"},
      {"If-Range with another date",
       {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}},
       200,
       std::nullopt,
       "0123456789"},
  };
  for (const auto& r : rows) {
    auto res = serve("/digits.txt", root + "/digits.txt", r.headers);
    EXPECT_EQ(res.status, r.status) << r.name;
    // A nullopt row demands that the header is absent, not merely empty.
    EXPECT_EQ(res.header("Content-Range"), r.contentRange) << r.name;
    ASSERT_TRUE(res.fileFd) << r.name;
    EXPECT_EQ(fdBytes(res), r.bytes) << r.name;
  }

  // The last byte is number 9, so a range from 10 finds nothing; the answer gives only the size,
  // to let the client ask again.
  auto res = serve("/digits.txt", root + "/digits.txt", {{"Range", "bytes=10-"}});
  EXPECT_EQ(res.status, 416);
  EXPECT_EQ(res.header("Content-Range"), "bytes */10");
  EXPECT_FALSE(res.fileFd);
}

TEST_F(StaticFilesTest, IndexHtmlPathRedirectsToItsFolder) {
  test::writeFile(root + "/index.html", "<p>home</p>");
  // The Location is relative: a browser at /assets/index.html resolves "./?v=1" to /assets/?v=1,
  // and the query survives.
  auto res = serve("/assets/index.html", root + "/index.html", {}, "v=1");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "./?v=1");
  EXPECT_FALSE(res.fileFd);
}

TEST_F(StaticFilesTest, FolderRedirectsThenServesIndexOrListing) {
  fs::create_directories(root + "/sub dir");
  test::writeFile(root + "/a&b.txt", "x");
  test::writeFile(root + "/<i>.js", "x");

  // Without the final slash, relative links in the listing would resolve against /assets/ instead
  // of the folder, hence the redirect to "site/".
  auto redirect = serve("/assets/site", root, {}, "q=2");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "site/?q=2");

  auto listing = serve("/assets/site/", root + "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& b = listing.body;
  // Each name is escaped twice over in different ways: percent-encoded in the link, as HTML
  // entities in the text. Here amp is the position of the "<i>.js" entry and ab that of "a&b.txt";
  // "<" sorts before the letters.
  auto amp = b.find("<a href=\"%3Ci%3E.js\">&lt;i&gt;.js</a>\n");
  auto ab = b.find("<a href=\"a%26b.txt\">a&amp;b.txt</a>\n");
  auto digits = b.find("<a href=\"digits.txt\">digits.txt</a>\n");
  auto sub = b.find("<a href=\"sub%20dir/\">sub dir/</a>\n");
  ASSERT_NE(amp, std::string::npos) << b;
  ASSERT_NE(ab, std::string::npos) << b;
  ASSERT_NE(digits, std::string::npos) << b;
  ASSERT_NE(sub, std::string::npos) << b;
  EXPECT_TRUE(amp < ab && ab < digits && digits < sub) << "entries in byte order:\n" << b;
  EXPECT_NE(b.find("<pre>"), std::string::npos);

  test::writeFile(root + "/sub dir/index.html", "<p>inside</p>");
  // The file path has no final slash here, yet no redirect follows: the slash in the URL decides.
  auto index = serve("/assets/site/sub dir/", root + "/sub dir");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  ASSERT_TRUE(index.fileFd);
  EXPECT_EQ(fdBytes(index), "<p>inside</p>");
}

TEST_F(StaticFilesTest, OpenFailuresAnswerPlainText) {
  // The link's target is its own name, so opening it fails with ELOOP. Only a missing file becomes
  // 404; this failure and a path that goes through a regular file become 500.
  fs::create_symlink("loop", root + "/loop");
  struct Row {
    const char* name;
    std::string path;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"vanished", root + "/gone.txt", 404, "404 page not found\n"},
      {"symlink loop", root + "/loop", 500, "500 Internal Server Error\n"},
      {"below a file", root + "/digits.txt/x", 500, "500 Internal Server Error\n"},
  };
  for (const auto& r : rows) {
    auto res = serve("/x", r.path);
    EXPECT_EQ(res.status, r.status) << r.name;
    EXPECT_EQ(res.body, r.body) << r.name;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << r.name;
  }
}

TEST_F(StaticFilesTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root, so the open below would succeed and there would be no 403 to
  // see.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::writeFile(root + "/secret.txt", "s");
  ::chmod((root + "/secret.txt").c_str(), 0);
  auto res = serve("/secret.txt", root + "/secret.txt");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "403 Forbidden\n");
}

}  // namespace
}  // namespace stowly::http
