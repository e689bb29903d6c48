#include "http/target.hpp"

#include <gtest/gtest.h>

namespace stowly::http {
namespace {

TEST(RequestTarget, DecodesPathKeepsQueryRefusesMalformed) {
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

}  // namespace
}  // namespace stowly::http
