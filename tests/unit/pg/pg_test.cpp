#include "pg/pg.hpp"

#include <gtest/gtest.h>

#include "main/options.hpp"

namespace stowly::pg {
namespace {

TEST(RedactUrlTest, HidesEveryFormOfThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://app:s3cret@db.example:5432/stowly", "postgresql://app:***@db.example:5432/stowly"},
      {"postgres://app:p%40ss@host/db?sslmode=require", "postgres://app:***@host/db?sslmode=require"},
      {"postgresql://app@host/db", "postgresql://app@host/db"},
      {"postgresql://host/db?user=app&password=s3cret&sslmode=require",
       "postgresql://host/db?user=app&password=***&sslmode=require"},
      {"postgresql:///db?host=/run/pg&password=x", "postgresql:///db?host=/run/pg&password=***"},
      {"postgresql://a:b@h1,h2/db?password=c", "postgresql://a:***@h1,h2/db?password=***"},
      {"postgresql://h/db?application_password=keep", "postgresql://h/db?application_password=keep"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redactUrl(url), shown) << url;
}

TEST(StorableTextTest, AcceptsWellFormedUtf8Only) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"中文 ä 😀", true},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(storableText(text), ok) << text;
}

TEST(DatabaseUrlOptionTest, TakesPostgresUrlsAndNeverRepeatsThem) {
  const char* good[] = {"stowly", "--database-url", "postgresql://u:pw@h/db"};
  auto o = app::parseOptions(3, good, {});
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_EQ(o->databaseUrl, "postgresql://u:pw@h/db");

  auto fromEnv = app::parseOptions(1, good, {"STOWLY_DATABASE_URL=postgres://h/db"});
  ASSERT_TRUE(fromEnv.ok());
  EXPECT_EQ(fromEnv->databaseUrl, "postgres://h/db");

  const char* bad[] = {"stowly", "--database-url", "mysql://u:secretpw@h/db"};
  auto refused = app::parseOptions(3, bad, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().find("secretpw"), std::string::npos) << refused.message();
}

}  // namespace
}  // namespace stowly::pg
