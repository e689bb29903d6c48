/*
 * Turns a password into a self-describing PBKDF2 text and checks passwords against such a text.
 * Hashing draws a fresh random salt, so the same password gives a different text each time.
 * Checking parses the text strictly, derives a key again with the salt and cost found in it, and
 * compares the two keys. A text that fails to parse is refused before any derivation is paid for.
 */
#include "utils/password.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "utils/crypto.hpp"

namespace stowly::utils {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// A stored text can name its own cost; refuse one that would stall a login.
constexpr long kMaxIterations = 100'000'000;

struct ParsedHash {
  int iterations = 0;
  std::string salt;
  std::string key;
};

bool parseHash(std::string_view stored, ParsedHash& out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = stored.find('$', start);
    // Empty pieces are kept, so a doubled or trailing '$' changes the number of parts and fails
    // the check for four.
    parts.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;

  auto digits = parts[1];
  // Nine digits fit a long even where it has 32 bits, but can still spell 999999999, so the upper
  // bound below is needed too. A sign gets past this line: "-5" parses and is then refused as less
  // than 1.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return false;
  long iterations = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iterations);
  if (ec != std::errc() || end != digits.data() + digits.size() || iterations < 1 || iterations > kMaxIterations)
    return false;

  if (!Base64UrlDecode(parts[2], out.salt) || out.salt.empty()) return false;
  if (!Base64UrlDecode(parts[3], out.key) || out.key.size() != kKeyBytes) return false;
  out.iterations = static_cast<int>(iterations);
  return true;
}

std::string derive(std::string_view password, std::string_view salt, int iterations) {
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  if (iterations < 1) throw std::invalid_argument("iterations must be positive");
  std::string salt(kSaltBytes, '\0');
  RandomBytes(salt.data(), salt.size());
  std::string out(kScheme);
  out += '$';
  out += std::to_string(iterations);
  out += '$';
  out += Base64UrlEncode(salt);
  out += '$';
  out += Base64UrlEncode(derive(password, salt, iterations));
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  ParsedHash parsed;
  if (!parseHash(stored, parsed)) return false;
  // The cost comes from the stored text, not from kPasswordIterations, so changing that default
  // leaves existing hashes verifiable.
  return ConstantTimeEqual(derive(password, parsed.salt, parsed.iterations), parsed.key);
}

bool IsPasswordHash(std::string_view stored) {
  ParsedHash parsed;
  return parseHash(stored, parsed);
}

}  // namespace stowly::utils
