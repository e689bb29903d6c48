/*
 * Feeds request targets to parseRequestTarget, which yields a decoded path and an undecoded query,
 * or nothing when it refuses the target. The first table covers the forms a target may take and
 * the malformed ones; the second covers the border between plain characters and those that need
 * decoding or refusal. Refused rows stop after the has_value check, so their path and query are
 * mere fillers.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace stowly::http {
namespace {

TEST(RequestTarget, DecodesPathKeepsQueryRefusesMalformed) {
  // Only the path is decoded, which is why %00 is refused there in both forms but stays as three
  // harmless characters in the query.
  struct Case {
    const char* name;
    std::string target;
    bool ok;
    const char* path;
    const char* rawQuery;
  } cases[] = {
      {"origin form", "/share/select/?code=AB%20C", true, "/share/select/", "code=AB%20C"},
      {"escaped path", "/assets/%E6%8A%A5.js", true, "/assets/报.js", ""},
      {"empty query", "/a?", true, "/a", ""},
      {"absolute form", "http://example.com/share/select?code=1", true, "/share/select", "code=1"},
      {"absolute form without path", "http://example.com", true, "/", ""},
      {"asterisk", "*", true, "*", ""},
      {"NUL in path", "/a%00b", false, "", ""},
      {"NUL in absolute path", "http://h/%00", false, "", ""},
      {"NUL in query stays encoded", "/a?x=%00", true, "/a", "x=%00"},
      {"bad escape", "/%zz", false, "", ""},
      {"fragment in origin form", "/a#b", false, "", ""},
      {"empty", "", false, "", ""},
      {"relative", "share/select", false, "", ""},
  };
  for (auto& c : cases) {
    auto t = parseRequestTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.name;
    EXPECT_EQ(t->rawQuery, c.rawQuery) << c.name;
  }
}

// Targets of plain characters are read without the URL parser: they must
// come out as the parser gives them, and anything else still goes to it.
TEST(RequestTarget, PlainTargetsKeepTheirTextAndTheRestIsStillChecked) {
  struct Case {
    std::string target;
    bool ok;
    const char* path;
    const char* rawQuery;
  } cases[] = {
      {"/", true, "/", ""},
      {"//a//b/", true, "//a//b/", ""},
      {"/a/./b/../c", true, "/a/./b/../c", ""},
      {"/a:b@c!$&'()*+,;=~-_.", true, "/a:b@c!$&'()*+,;=~-_.", ""},
      {"/a?", true, "/a", ""},
      {"/a??b/c?d", true, "/a", "?b/c?d"},
      {"/a?b=%41", true, "/a", "b=%41"},
      {"/a%41?b", true, "/aA", "b"},
      {"/a?b#c", false, "", ""},
      {"/a b", false, "", ""},
      {"/a?b c", false, "", ""},
      {"/a[1]", false, "", ""},
      {"/\xc3\xa9", false, "", ""},
      {std::string("/a\0b", 4), false, "", ""},
  };
  for (auto& c : cases) {
    auto t = parseRequestTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.rawQuery) << c.target;
  }
}

}  // namespace
}  // namespace stowly::http
