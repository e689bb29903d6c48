/*
 * Keeps a long-lived secret in a file and derives separate keys from it. Loading creates the file
 * only when it is absent, then reads it back, so a new secret and an existing one pass through the
 * same trimming and length check. The secret is the text itself; its hex is not decoded.
 */
#include "utils/secret.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.hpp"
#include "utils/crypto.hpp"

namespace stowly::utils {

namespace {

constexpr size_t kSecretBytes = 32;

std::string hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd && errno == ENOENT) {
    unsigned char raw[kSecretBytes];
    RandomBytes(raw, sizeof raw);
    // 32 random bytes become 64 hex digits and a newline, which the trimming below removes.
    const std::string text = hex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)) + "\n";
    // O_EXCL: two instances starting at once keep the first one's secret.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out) {
      if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
          ::fsync(out.get()) != 0) {
        // Saved first, since unlink may change errno; a partly written file must not stay behind
        // as the secret.
        const int err = errno;
        ::unlink(path.c_str());
        return makeError(ErrorKind::Internal, fmt::format("write {}: {}", path, std::strerror(err)));
      }
    } else if (errno != EEXIST) {
      return makeError(ErrorKind::Internal, fmt::format("create {}: {}", path, std::strerror(errno)));
    }
    // After EEXIST this opens the file another instance made.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  if (!fd) return makeError(ErrorKind::Internal, fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text(4096, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return makeError(ErrorKind::Internal, fmt::format("read {}: {}", path, std::strerror(errno)));
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Counts characters, so a hand-written secret needs at least 32.
  if (text.size() < kSecretBytes) return makeError(ErrorKind::Internal, fmt::format("{}: secret too short", path));
  return text;
}

std::string DeriveKey(std::string_view secret, std::string_view passwordHash, std::string_view purpose) {
  // The newline separates the parts: without it, "a" with "bc" and "ab" with "c" would give the
  // same key.
  return hex(HmacSha256(secret, fmt::format("{}\n{}", purpose, passwordHash)));
}

}  // namespace stowly::utils
