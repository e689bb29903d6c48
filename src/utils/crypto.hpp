// Random codes, identifiers and digests from the operating system's secure
// random source and OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stowly::utils {

// Unbiased draw in [0, bound) from the secure random source.
std::uint64_t RandomBelow(std::uint64_t bound);
void RandomBytes(void* out, size_t n);

std::int64_t GetRandomNum();                // 10000..99999
std::string GetRandomString();              // 5 characters of A-Z0-9
std::string UUID();                         // 32 lower-case hex digits, version 4 layout
std::string SHA256(std::string_view data);  // 64 lower-case hex digits

// Incremental SHA-256 for streams.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Sha256Stream& operator=(Sha256Stream&& o) noexcept;
  void update(const void* data, size_t n);
  std::string hexDigest();  // finishes the stream

 private:
  void* ctx_;
};

std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string Base64UrlEncode(std::string_view data);                   // no padding
bool Base64UrlDecode(std::string_view text, std::string& out);        // strict, no padding
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace stowly::utils
