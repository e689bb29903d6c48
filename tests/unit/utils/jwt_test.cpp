/*
 * Tests how tokens are created and verified, and the administrator check built on them. A manual
 * clock drives all expiry, so nothing sleeps. Tokens come either from CreateToken or from fixture
 * helpers that put a valid signature on arbitrary payloads, which is how the later checks are
 * reached. The expected messages fix the order of verification: number of parts, signature,
 * Base64url, JSON object, and then expiry.
 */
#include "utils/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utils/crypto.hpp"

namespace stowly::utils {
namespace {

using namespace std::chrono_literals;

// Encoded form of the HS256 header; the layout test below decodes it to prove this. It is also the
// default header of signedToken.
const std::string kHeaderPart = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// EXPECT is used because ASSERT needs a function that returns void. After a failed decode the test
// goes on with whatever the output holds.
std::string decodePart(std::string_view part) {
  std::string out;
  EXPECT_TRUE(Base64UrlDecode(part, out)) << part;
  return out;
}

// Keeps empty parts, so a text always yields one part more than it has dots: ".." gives three
// empty strings.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

class JwtTest : public ::testing::Test {
 protected:
  ManualClock clock;  // 1700000000 s
  // Must stay below the clock, since members are initialised in the order they are declared and
  // this one is given the clock. Tests advance that same clock later and expect the change to take
  // effect here.
  JWTUtil jwt{"admin-password", clock};

  // A correctly signed token around any payload text.
  std::string signedToken(std::string_view payloadPart, std::string_view headerPart = kHeaderPart) const {
    // The signature covers the two encoded parts with their dot, exactly as given. Nothing checks
    // the payload text, so a broken one still gets past the signature check.
    std::string input = std::string(headerPart) + "." + std::string(payloadPart);
    return input + "." + jwt.hmacSHA256(input);
  }
  std::string signedJson(std::string_view payloadJson) const { return signedToken(Base64UrlEncode(payloadJson)); }
  // Valid for one day, so exp is 1700000000 + 86400 = 1700086400.
  std::string adminToken() const { return jwt.CreateToken({{"is_admin", true}}, 86400); }
};

TEST_F(JwtTest, CreateTokenWritesTheExactLayout) {
  auto parts = split(adminToken());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], kHeaderPart);
  EXPECT_EQ(decodePart(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(decodePart(parts[1]), R"({"exp":1700086400,"is_admin":true})");
  // 32 signature bytes are ten groups of three plus two bytes, which makes 10 * 4 + 3 = 43
  // characters without padding.
  EXPECT_EQ(parts[2].size(), 43u);
  EXPECT_EQ(parts[2], Base64UrlEncode(HmacSha256("admin-password", parts[0] + "." + parts[1])));
  EXPECT_EQ(jwt.hmacSHA256("abc"), Base64UrlEncode(HmacSha256("admin-password", "abc")));
}

TEST_F(JwtTest, CreateTokenOverridesExpInACopyAndSortsKeys) {
  // The exp of 5 must give way to clock time plus lifetime in the token, while the caller's object
  // keeps its 5. The keys are given out of order to show the sorting.
  json::Object claims{{"zeta", "z"}, {"exp", 5}, {"alpha", 1.5}};
  auto token = jwt.CreateToken(claims, 60);
  EXPECT_EQ(decodePart(split(token)[1]), R"({"alpha":1.5,"exp":1700000060,"zeta":"z"})");
  EXPECT_EQ(claims.at("exp"), json::Value(5));
}

TEST_F(JwtTest, ExpUsesWholeSecondsOfTheClock) {
  // At 1700000000.999 the fraction is dropped before the lifetime is added; rounding up would give
  // 1700000011.
  clock.advance(999ms);
  EXPECT_EQ(decodePart(split(jwt.CreateToken({}, 10))[1]), R"({"exp":1700000010})");
}

TEST_F(JwtTest, VerifyReturnsTheClaimsWithNumbersAsDoubles) {
  auto claims = jwt.VerifyToken(adminToken());
  ASSERT_TRUE(claims.ok()) << claims.message();
  EXPECT_EQ(claims->size(), 2u);
  EXPECT_EQ(claims->at("is_admin"), json::Value(true));
  // The token text holds exp as an integer, yet reading it back gives a double, so callers must
  // not expect an integer type.
  ASSERT_TRUE(claims->at("exp").isDouble());
  EXPECT_EQ(claims->at("exp").asDouble(), 1700086400.0);
}

TEST_F(JwtTest, TokenLivesToTheEndOfItsExpSecond) {
  auto token = adminToken();
  // The clock now equals exp, which still counts as valid. The token stays valid for another 999
  // ms and ends when the whole second exceeds exp.
  clock.advance(86400s);
  EXPECT_TRUE(jwt.VerifyToken(token).ok());
  clock.advance(999ms);
  EXPECT_TRUE(jwt.VerifyToken(token).ok());
  clock.advance(1ms);
  auto late = jwt.VerifyToken(token);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.message(), "token已过期");
}

TEST_F(JwtTest, MalformedTokensFailWithTheFirstFailingCheck) {
  auto good = adminToken();
  auto parts = split(good);
  JWTUtil other{"another-password", clock};
  // Well-formed and unexpired, so the signature is the only thing that can give the change away.
  std::string tamperedPayload = Base64UrlEncode(R"({"exp":1700086400,"is_admin":false})");
  struct Case {
    const char* name;
    std::string token;
    const char* message;
  };
  // "..." fails on the number of parts, while ".." has the right number and gets as far as the
  // signature. The undecodable payload reports a bad signature too, which shows that decoding
  // comes later.
  const Case cases[] = {
      {"empty", "", "无效的token格式"},
      {"one part", "abc", "无效的token格式"},
      {"two parts", parts[0] + "." + parts[1], "无效的token格式"},
      {"four parts", good + ".x", "无效的token格式"},
      {"four empty parts", "...", "无效的token格式"},
      {"three empty parts", "..", "无效的签名"},
      {"other secret", other.CreateToken({{"is_admin", true}}, 86400), "无效的签名"},
      {"payload changed after signing", parts[0] + "." + tamperedPayload + "." + parts[2], "无效的签名"},
      {"undecodable payload, signature checked first", parts[0] + ".!!!." + parts[2], "无效的签名"},
      {"padded signature", good + "=", "无效的签名"},
      {"signature cut short", good.substr(0, good.size() - 1), "无效的签名"},
      {"empty signature", parts[0] + "." + parts[1] + ".", "无效的签名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jwt.VerifyToken(c.token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST_F(JwtTest, SignedButUnreadablePayloadsReportTheUnderlyingError) {
  struct Case {
    const char* name;
    std::string token;
    std::string prefix;
  };
  // All these signatures are valid, so the error must come from decoding or parsing. An empty
  // payload decodes without error to empty text and is only refused as JSON.
  const Case cases[] = {
      {"bad base64 character", signedToken("eyJ@"), "解码payload失败: "},
      {"padded payload", signedToken(Base64UrlEncode("{}") + "=="), "解码payload失败: "},
      {"impossible length", signedToken("eyJhb"), "解码payload失败: "},
      {"not json", signedJson("exp=1"), "解析payload失败: "},
      {"truncated json", signedJson(R"({"exp":1)"), "解析payload失败: "},
      {"array", signedJson("[1,2]"), "解析payload失败: "},
      {"number", signedJson("42"), "解析payload失败: "},
      {"null", signedJson("null"), "解析payload失败: "},
      {"empty payload", signedToken(""), "解析payload失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jwt.VerifyToken(c.token);
    ASSERT_FALSE(r.ok());
    // A find at position 0 only, which makes it a starts-with test. The size check after it
    // demands some detail behind the prefix.
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << r.message();
    EXPECT_GT(r.message().size(), c.prefix.size()) << "the underlying error is missing";
  }
}

TEST_F(JwtTest, ExpIsCheckedOnlyWhenItIsANumberAndTruncatedTowardZero) {
  struct Case {
    const char* name;
    std::string payload;
    bool valid;
  };
  // Truncation decides the close cases: 1700000000.9 becomes the current second and is valid,
  // 1699999999.99 becomes the second before and is not. -0.5 becomes 0, long past. 1e300 fits no
  // integer type and must still count as the far future.
  const Case cases[] = {
      {"no exp", R"({"is_admin":true})", true},
      {"exp as text", R"({"exp":"1"})", true},
      {"exp null", R"({"exp":null})", true},
      {"exp this second", R"({"exp":1700000000})", true},
      {"exp last second", R"({"exp":1699999999})", false},
      {"fraction truncated to this second", R"({"exp":1700000000.9})", true},
      {"fraction truncated to last second", R"({"exp":1699999999.99})", false},
      {"negative", R"({"exp":-0.5})", false},
      {"beyond any integer", R"({"exp":1e300})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jwt.VerifyToken(signedJson(c.payload));
    EXPECT_EQ(r.ok(), c.valid) << (r.ok() ? "" : r.message());
    // The message is read only when verification really failed; a wrong verdict has already been
    // reported above.
    if (!c.valid && !r.ok()) {
      EXPECT_EQ(r.message(), "token已过期");
    }
  }
}

TEST_F(JwtTest, HeaderIsNeverRead) {
  // The header text has no dot, so the token keeps its three parts, and the signature is made over
  // this very text.
  auto token = signedToken(Base64UrlEncode(R"({"is_admin":true})"), "not a header at all");
  EXPECT_TRUE(jwt.VerifyToken(token).ok());
}

TEST_F(JwtTest, AdminCheckDecisions) {
  auto admin = adminToken();
  struct Case {
    const char* name;
    std::optional<std::string> header;
    AuthOutcome outcome;
  };
  // Without the exact prefix "Bearer ", case and space included, the outcome is NoBearer. Behind
  // it everything belongs to the token, so a second or trailing space makes it Invalid. The claim
  // must be the boolean true: "true", 1 and null are refused. A lifetime of -1 gives an exp one
  // second in the past.
  const Case cases[] = {
      {"valid administrator token", "Bearer " + admin, AuthOutcome::Pass},
      {"missing header", std::nullopt, AuthOutcome::NoBearer},
      {"empty header", "", AuthOutcome::NoBearer},
      {"shorter than the prefix", "Bearer", AuthOutcome::NoBearer},
      {"lower-case b", "bearer " + admin, AuthOutcome::NoBearer},
      {"upper-case prefix", "BEARER " + admin, AuthOutcome::NoBearer},
      {"no space", "Bearer" + admin, AuthOutcome::NoBearer},
      {"other scheme", "Basic " + admin, AuthOutcome::NoBearer},
      {"prefix only, empty token", "Bearer ", AuthOutcome::Invalid},
      {"two spaces", "Bearer  " + admin, AuthOutcome::Invalid},
      {"trailing space", "Bearer " + admin + " ", AuthOutcome::Invalid},
      {"garbage token", "Bearer x.y.z", AuthOutcome::Invalid},
      {"is_admin false", "Bearer " + jwt.CreateToken({{"is_admin", false}}, 60), AuthOutcome::Invalid},
      {"is_admin text", "Bearer " + jwt.CreateToken({{"is_admin", "true"}}, 60), AuthOutcome::Invalid},
      {"is_admin one", "Bearer " + jwt.CreateToken({{"is_admin", 1}}, 60), AuthOutcome::Invalid},
      {"is_admin null", "Bearer " + jwt.CreateToken({{"is_admin", nullptr}}, 60), AuthOutcome::Invalid},
      {"no is_admin", "Bearer " + jwt.CreateToken({}, 60), AuthOutcome::Invalid},
      {"expired", "Bearer " + jwt.CreateToken({{"is_admin", true}}, -1), AuthOutcome::Invalid},
      {"no exp but administrator", "Bearer " + signedJson(R"({"is_admin":true})"), AuthOutcome::Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> header;
    // The view points into the table row, which outlives the call. A missing header stays an empty
    // optional, distinct from an empty text.
    if (c.header) header = *c.header;
    EXPECT_EQ(checkAdminToken(jwt, header), c.outcome);
  }
}

}  // namespace
}  // namespace stowly::utils
