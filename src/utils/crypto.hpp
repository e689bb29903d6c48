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

// Incremental SHA-256 for streams. Where the CPU has the SHA extensions the
// stream computes itself (two streams over the same bytes then share one
// pass); elsewhere it is OpenSSL's.
class Sha256Stream {
 public:
  enum class Engine { Fastest, OpenSSL };
  explicit Sha256Stream(Engine engine = Engine::Fastest);
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&& o) noexcept;
  Sha256Stream& operator=(Sha256Stream&& o) noexcept;
  // The stream so far, to go on with separately.
  Sha256Stream clone() const;
  void update(const void* data, size_t n);
  // a.update(data, n) and b.update(data, n), in one pass where both compute
  // themselves.
  static void updateBoth(Sha256Stream& a, Sha256Stream& b, const void* data, size_t n);
  std::string hexDigest();  // finishes the stream

 private:
  // Completes a pending partial block from data; the bytes taken.
  size_t topUp(const unsigned char* data, size_t n);
  void keepTail(const unsigned char* data, size_t n);

  void* ctx_ = nullptr;  // OpenSSL's, when not native_
  bool native_ = false;
  std::uint32_t h_[8] = {};
  unsigned char buf_[64] = {};
  size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string Base64UrlEncode(std::string_view data);                   // no padding
bool Base64UrlDecode(std::string_view text, std::string& out);        // strict, no padding
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace stowly::utils
