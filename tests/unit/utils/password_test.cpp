/*
 * Tests the stored form of passwords and their verification. A hash is one text of four parts
 * split by "$": scheme, iterations, salt and key, the last two in unpadded Base64url.
 * VerifyPassword works from that text alone, so some tests build it by hand, to compare with a
 * published vector or to break one part at a time.
 */
#include "utils/password.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/bytes.hpp"
#include "utils/crypto.hpp"

namespace stowly::utils {
namespace {

// The cost of a derivation grows with the iterations, so the count is low here. It appears as
// "1000" in the stored text, which the pattern and the table below spell out.
constexpr int kFast = 1000;

using test::fromHex;

TEST(PasswordTest, HashHasTheTextFormAndVerifies) {
  auto stored = HashPassword("s3cret 密码", kFast);
  // 22 characters hold a 16-byte salt and 43 a 32-byte key.
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(^pbkdf2-sha256\$1000\$[A-Za-z0-9_-]{22}\$[A-Za-z0-9_-]{43}$)")))
      << stored;
  EXPECT_TRUE(IsPasswordHash(stored));
  EXPECT_TRUE(VerifyPassword("s3cret 密码", stored));
}

TEST(PasswordTest, WrongPasswordsAreRefused) {
  auto stored = HashPassword("correct horse", kFast);
  // Near misses: cut short, extended by a space or a newline, or changed in case. None may be
  // trimmed or folded into a match.
  for (std::string_view wrong : {"", "correct hors", "correct horse ", "Correct horse", "correct horse\n"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(VerifyPassword(wrong, stored));
  }
}

TEST(PasswordTest, SaltMakesEveryHashDifferent) {
  auto a = HashPassword("same", kFast);
  auto b = HashPassword("same", kFast);
  // Password and iterations are the same, so only the salt can make the two texts differ.
  EXPECT_NE(a, b);
  EXPECT_TRUE(VerifyPassword("same", a));
  EXPECT_TRUE(VerifyPassword("same", b));
}

TEST(PasswordTest, DerivationIsPbkdf2HmacSha256WithTheStoredIterations) {
  // PBKDF2-HMAC-SHA-256("password", "salt", 1, 32), a published test vector.
  std::string key = fromHex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  std::string stored = "pbkdf2-sha256$1$" + Base64UrlEncode("salt") + "$" + Base64UrlEncode(key);
  EXPECT_TRUE(VerifyPassword("password", stored));
  // The same salt and key with a count of 2 must fail, which proves that the count is read from
  // the text.
  std::string twoRounds = "pbkdf2-sha256$2$" + Base64UrlEncode("salt") + "$" + Base64UrlEncode(key);
  EXPECT_FALSE(VerifyPassword("password", twoRounds));
}

TEST(PasswordTest, MalformedHashesAreNeitherHashesNorVerified) {
  auto good = HashPassword("pw", kFast);
  // The salt is cut out by its fixed length behind the prefix. The key starts after the last "$",
  // a character Base64url cannot contain.
  auto salt = good.substr(std::string("pbkdf2-sha256$1000$").size(), 22);
  auto key = good.substr(good.rfind('$') + 1);
  struct Case {
    const char* name;
    std::string stored;
  };
  // Most rows spoil one part of a good hash of "pw", the password tried below, so only the format
  // can be the reason for refusal. 99999999999 does not fit in 32 bits. 42 key characters decode
  // to just 31 bytes, and the "+" keeps the length of 43 but lies outside the URL alphabet.
  const Case cases[] = {
      {"empty", ""},
      {"plain password", "pw"},
      {"other scheme", "pbkdf2-sha1$1000$" + salt + "$" + key},
      {"missing part", "pbkdf2-sha256$1000$" + salt},
      {"extra part", good + "$x"},
      {"zero iterations", "pbkdf2-sha256$0$" + salt + "$" + key},
      {"leading zero", "pbkdf2-sha256$01000$" + salt + "$" + key},
      {"negative iterations", "pbkdf2-sha256$-1000$" + salt + "$" + key},
      {"iterations not a number", "pbkdf2-sha256$abc$" + salt + "$" + key},
      {"iterations overflow", "pbkdf2-sha256$99999999999$" + salt + "$" + key},
      {"empty salt", "pbkdf2-sha256$1000$$" + key},
      {"padded salt", "pbkdf2-sha256$1000$" + salt + "==$" + key},
      {"short key", "pbkdf2-sha256$1000$" + salt + "$" + key.substr(0, 42)},
      {"key with bad character", "pbkdf2-sha256$1000$" + salt + "$" + key.substr(0, 42) + "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsPasswordHash(c.stored));
    EXPECT_FALSE(VerifyPassword("pw", c.stored));
  }
}

}  // namespace
}  // namespace stowly::utils
