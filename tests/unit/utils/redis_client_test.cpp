#include "utils/redis_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace stowly::utils {
namespace {

TEST(RedisUrlTest, AcceptedFormsAndTheirRedactedLogForm) {
  struct Case {
    const char* url;
    RedisAddress want;
    const char* redacted;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380", {"127.0.0.1", 6380, "", "", "", 0}, "redis://127.0.0.1:6380"},
      {"redis://cache.internal", {"cache.internal", 6379, "", "", "", 0}, "redis://cache.internal:6379"},
      {"redis://cache/", {"cache", 6379, "", "", "", 0}, "redis://cache:6379"},
      {"redis://:s3cret@10.0.0.5:6379/2", {"10.0.0.5", 6379, "", "", "s3cret", 2}, "redis://:***@10.0.0.5:6379/2"},
      {"redis://app:s3cret@cache/0", {"cache", 6379, "", "app", "s3cret", 0}, "redis://app:***@cache:6379"},
      {"redis://:p%40ss@cache", {"cache", 6379, "", "", "p@ss", 0}, "redis://:***@cache:6379"},
      {"redis://[::1]:7000", {"::1", 7000, "", "", "", 0}, "redis://[::1]:7000"},
      {"unix:///run/redis/redis.sock", {"", 6379, "/run/redis/redis.sock", "", "", 0}, "unix:///run/redis/redis.sock"},
      {"unix:///run/redis.sock?db=3", {"", 6379, "/run/redis.sock", "", "", 3}, "unix:///run/redis.sock?db=3"},
      {"unix://:pw@/run/redis.sock", {"", 6379, "/run/redis.sock", "", "pw", 0}, "unix://:***@/run/redis.sock"},
  };
  for (const auto& c : cases) {
    auto got = parseRedisUrl(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.message();
    EXPECT_EQ(got->host, c.want.host) << c.url;
    EXPECT_EQ(got->port, c.want.port) << c.url;
    EXPECT_EQ(got->socket, c.want.socket) << c.url;
    EXPECT_EQ(got->user, c.want.user) << c.url;
    EXPECT_EQ(got->password, c.want.password) << c.url;
    EXPECT_EQ(got->db, c.want.db) << c.url;
    EXPECT_EQ(got->redacted(), c.redacted) << c.url;
  }
}

TEST(RedisUrlTest, RefusedFormsNeverRepeatThePassword) {
  for (const char* url : {
           "http://:hunter2@cache:6379",        // another scheme
           "rediss://:hunter2@cache:6379",      // TLS is not spoken
           "redis://:hunter2@",                 // no host
           "redis://:hunter2@cache:0",          // no such port
           "redis://:hunter2@cache:99999",      // nor this
           "redis://:hunter2@cache/first",      // the database is a number
           "unix://:hunter2@cache/redis.sock",  // a socket has no host
           "unix://:hunter2@/run/redis.sock?db=x",
           "unix://:hunter2@/run/redis.sock?timeout=1",
           "unix:relative.sock",
           "::hunter2::",
       }) {
    auto got = parseRedisUrl(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.message().find("hunter2"), std::string::npos) << url << ": " << got.message();
  }
}

}  // namespace
}  // namespace stowly::utils
