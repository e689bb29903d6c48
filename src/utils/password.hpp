// Salted, slow password hashes kept under "admin_token" instead of the
// password itself: "pbkdf2-sha256$<iterations>$<salt b64url>$<hash b64url>".
#pragma once

#include <string>
#include <string_view>

namespace stowly::utils {

inline constexpr int kPasswordIterations = 600000;

std::string HashPassword(std::string_view password, int iterations = kPasswordIterations);
// Constant-time comparison of the derived key; false for a malformed hash.
bool VerifyPassword(std::string_view password, std::string_view stored);
bool IsPasswordHash(std::string_view stored);

}  // namespace stowly::utils
