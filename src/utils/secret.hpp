// The secret behind administrator tokens and download keys: random bytes in
// a file only the owner can read, combined with the stored password hash,
// so that neither a copy of the database alone nor the secret file alone
// lets anyone forge a token, and a password change still retires old ones.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace stowly::utils {

// Reads the secret from path, or makes a new one there (mode 0600) when the
// file does not exist. An unreadable or too short file is an error.
Result<std::string> LoadOrCreateSecret(const std::string& path);

// The key for one purpose ("token", "download"): HMAC-SHA-256 of the purpose
// and the password hash under the secret, hex.
std::string DeriveKey(std::string_view secret, std::string_view passwordHash, std::string_view purpose);

}  // namespace stowly::utils
