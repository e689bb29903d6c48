/*
 * Issues and checks HS256 tokens, three Base64url parts joined by dots. Creation and verification
 * both sign the encoded text of the first two parts through hmacSHA256, so nothing has to be
 * re-serialized to check a signature. VerifyToken checks the shape, then the signature, and only
 * then decodes and parses the payload and looks at its expiry. checkAdminToken builds on it and
 * reduces an Authorization header to one of three outcomes.
 */
#include "utils/jwt.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cmath>

#include "utils/crypto.hpp"

namespace stowly::utils {

namespace {

constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kBearer = "Bearer ";

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

JWTUtil::JWTUtil(std::string secret, const Clock& clock) : secret_(std::move(secret)), clock_(clock) {}

std::string JWTUtil::hmacSHA256(std::string_view data) const { return Base64UrlEncode(HmacSha256(secret_, data)); }

std::string JWTUtil::CreateToken(const json::Object& claims, std::int64_t lifetimeSeconds) const {
  json::Object payload = claims;
  // Replaces an "exp" the caller may have put in claims, though only in the copy. At 1700000000 a
  // lifetime of 3600 gives 1700003600.
  payload["exp"] = json::Value(unixSeconds(clock_) + lifetimeSeconds);
  std::string signingInput = Base64UrlEncode(kHeaderJson);
  signingInput += '.';
  signingInput += Base64UrlEncode(json::write(json::Value(std::move(payload))));
  std::string signature = hmacSHA256(signingInput);
  signingInput += '.';
  signingInput += signature;
  return signingInput;
}

Result<json::Object> JWTUtil::VerifyToken(std::string_view token) const {
  auto firstDot = token.find('.');
  // A missing first dot carries npos over, so the single test below catches both missing dots.
  auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
    return makeError("无效的token格式");

  // The header is signed but never read: only HS256 tokens are ever issued.
  std::string_view signingInput = token.substr(0, secondDot);
  // In "aa.bb.cc" the dots are at 2 and 5, so the payload starts at 3 and is 2 long.
  std::string_view payloadPart = token.substr(firstDot + 1, secondDot - firstDot - 1);
  std::string_view signature = token.substr(secondDot + 1);
  // Both sides are compared in their encoded form.
  if (!ConstantTimeEqual(hmacSHA256(signingInput), signature)) return makeError("无效的签名");

  std::string payload;
  if (!Base64UrlDecode(payloadPart, payload)) return makeError("解码payload失败: illegal base64url data");

  boost::system::error_code ec;
  auto parsed = boost::json::parse(payload, ec);
  if (ec) return makeError("解析payload失败: " + ec.message());
  if (!parsed.is_object()) return makeError("解析payload失败: payload is not a JSON object");
  json::Value claims = json::fromBoost(parsed);

  // The token still passes during the second named by exp: with exp 100.9, cut to 100, it passes
  // at 100 and fails at 101.
  if (const json::Value* exp = claims.find("exp"); exp && exp->isNumber()) {
    // Compared as doubles so that absurd values cannot overflow an integer.
    if (std::trunc(exp->asDouble()) < static_cast<double>(unixSeconds(clock_))) return makeError("token已过期");
  }
  return std::move(claims.asObject());
}

AuthOutcome checkAdminToken(const JWTUtil& jwt, std::optional<std::string_view> authorizationHeader) {
  if (!authorizationHeader || authorizationHeader->size() < kBearer.size() ||
      authorizationHeader->substr(0, kBearer.size()) != kBearer)
    return AuthOutcome::NoBearer;
  auto claims = jwt.VerifyToken(authorizationHeader->substr(kBearer.size()));
  if (!claims) return AuthOutcome::Invalid;
  auto it = claims->find("is_admin");
  // Only the JSON boolean true counts; the string "true" or the number 1 gives Invalid.
  if (it == claims->end() || !it->second.isBool() || !it->second.asBool()) return AuthOutcome::Invalid;
  return AuthOutcome::Pass;
}

}  // namespace stowly::utils
