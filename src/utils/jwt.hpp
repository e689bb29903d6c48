// Administrator bearer tokens: compact HS256 JSON Web Tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "utils/clock.hpp"

namespace stowly::utils {

class JWTUtil {
 public:
  explicit JWTUtil(std::string secret, const Clock& clock = SystemClock::instance());

  // The claims with "exp" set to now + lifetimeSeconds, signed.
  std::string CreateToken(const json::Object& claims, std::int64_t lifetimeSeconds) const;
  // The claims (numbers as doubles), or the first failing check's message.
  Result<json::Object> VerifyToken(std::string_view token) const;
  // Unpadded base64url HMAC-SHA-256 of data under the secret.
  std::string hmacSHA256(std::string_view data) const;

 private:
  std::string secret_;
  const Clock& clock_;
};

enum class AuthOutcome {
  Pass,
  NoBearer,  // header absent or without the "Bearer " prefix
  Invalid,   // token refused, or not an administrator token
};

// The administrator decision on an "Authorization" header value; the
// handlers turn NoBearer and Invalid into their own answers.
AuthOutcome checkAdminToken(const JWTUtil& jwt, std::optional<std::string_view> authorizationHeader);

}  // namespace stowly::utils
