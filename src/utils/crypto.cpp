/*
 * Supplies random codes, digests, HMACs and unpadded URL-safe Base64. The random helpers all draw
 * through RandomBytes. A Sha256Stream works in one of two modes chosen at construction: OpenSSL
 * keeps the state behind ctx_, or the stream keeps it in h_, with fill_ pending bytes in buf_ and
 * total_ counting all bytes for the final padding. In the second mode whole 64-byte blocks are
 * hashed straight from the caller's data and fill_ stays below 64 between calls. Failures of the
 * random source or OpenSSL are thrown, while malformed Base64 only returns false.
 */
#include "utils/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "utils/sha256_blocks.hpp"

namespace stowly::utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// GetRandomString draws indexes below 36, the length of this alphabet; the two must change
// together.
constexpr char kCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A character's position is its 6-bit value, and base64UrlValue is the inverse, so both must keep
// the same order.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string toHex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// -1 for characters outside the URL-safe alphabet (padding included).
int base64UrlValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until n is used up.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's source is taken to be always there; without it no code
      // or identifier may be handed out.
      throw std::runtime_error("getrandom failed");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::uint64_t RandomBelow(std::uint64_t bound) {
  // Also keeps a bound of 0 away from the modulo below.
  if (bound <= 1) return 0;
  // Draws below 2^64 mod bound would make the low values more likely.
  const std::uint64_t reject = (0 - bound) % bound;
  // With bound 10, 2^64 mod 10 is 6, so draws of 0 to 5 are repeated and the number of values left
  // is a multiple of 10. For a power of two nothing is rejected.
  for (;;) {
    std::uint64_t x;
    RandomBytes(&x, sizeof x);
    if (x >= reject) return x % bound;
  }
}

std::int64_t GetRandomNum() { return static_cast<std::int64_t>(RandomBelow(90000)) + 10000; }

std::string GetRandomString() {
  std::string out(5, '\0');
  for (auto& c : out) c = kCodeAlphabet[RandomBelow(36)];
  return out;
}

std::string UUID() {
  std::array<unsigned char, 16> b;
  RandomBytes(b.data(), b.size());
  // The high half of byte 6 becomes 4, the version, so the 13th hex digit is always 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant, so the 17th hex digit is 8, 9, a or b: 0xFF turns
  // into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return toHex(b.data(), b.size());
}

std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return toHex(digest, len);
}

namespace {

constexpr std::uint32_t kSha256Start[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

EVP_MD_CTX* evpOf(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

Sha256Stream::Sha256Stream(Engine engine) {
  // Asking for Fastest falls back to OpenSSL on a CPU without the extensions. In native mode ctx_
  // stays null.
  native_ = engine == Engine::Fastest && sha256::hasShaExtensions();
  if (native_) {
    std::memcpy(h_, kSha256Start, sizeof h_);
    return;
  }
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(evpOf(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing, which covers a failed allocation.
    EVP_MD_CTX_free(evpOf(ctx_));
    throw std::runtime_error("SHA-256 init failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(evpOf(ctx_)); }

Sha256Stream::Sha256Stream(Sha256Stream&& o) noexcept
    : ctx_(o.ctx_), native_(o.native_), fill_(o.fill_), total_(o.total_) {
  // Ownership of the context passes over; left in place, it would be freed by both destructors.
  o.ctx_ = nullptr;
  std::memcpy(h_, o.h_, sizeof h_);
  std::memcpy(buf_, o.buf_, sizeof buf_);
}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& o) noexcept {
  // Assigning a stream to itself would otherwise free the context it is about to keep.
  if (this != &o) {
    EVP_MD_CTX_free(evpOf(ctx_));
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
    native_ = o.native_;
    fill_ = o.fill_;
    total_ = o.total_;
    std::memcpy(h_, o.h_, sizeof h_);
    std::memcpy(buf_, o.buf_, sizeof buf_);
  }
  return *this;
}

Sha256Stream Sha256Stream::clone() const {
  if (native_) {
    Sha256Stream out;  // native too: the same CPU
    std::memcpy(out.h_, h_, sizeof h_);
    std::memcpy(out.buf_, buf_, sizeof buf_);
    out.fill_ = fill_;
    out.total_ = total_;
    return out;
  }
  // The engine is named because the default could pick the native one, which has no context to
  // copy into.
  Sha256Stream out(Engine::OpenSSL);
  if (EVP_MD_CTX_copy_ex(evpOf(out.ctx_), evpOf(ctx_)) != 1) throw std::runtime_error("SHA-256 copy failed");
  return out;
}

size_t Sha256Stream::topUp(const unsigned char* data, size_t n) {
  // With nothing pending, no byte is copied and whole blocks can be hashed directly from data.
  if (fill_ == 0) return 0;
  const size_t take = std::min(n, sizeof buf_ - fill_);
  std::memcpy(buf_ + fill_, data, take);
  fill_ += take;
  // With 60 bytes pending and 100 offered, 4 are taken, the block is hashed and fill_ returns to
  // 0; with 10 pending and 20 offered, all 20 are taken and fill_ is 30.
  if (fill_ == sizeof buf_) {
    sha256::blocks(h_, buf_, 1);
    fill_ = 0;
  }
  return take;
}

void Sha256Stream::keepTail(const unsigned char* data, size_t n) {
  // Fits because callers pass less than a block, and pass 0 bytes whenever topUp left a block
  // unfinished, having then used up the input.
  std::memcpy(buf_ + fill_, data, n);
  fill_ += n;
}

void Sha256Stream::update(const void* data, size_t n) {
  if (n == 0) return;
  if (!native_) {
    if (EVP_DigestUpdate(evpOf(ctx_), data, n) != 1) throw std::runtime_error("SHA-256 update failed");
    return;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  // With 60 bytes pending and n = 200, topUp takes 4; the other 196 make 3 blocks and a tail of 4.
  const size_t used = topUp(p, n);
  p += used;
  n -= used;
  sha256::blocks(h_, p, n / 64);
  keepTail(p + n / 64 * 64, n % 64);
}

void Sha256Stream::updateBoth(Sha256Stream& a, Sha256Stream& b, const void* data, size_t n) {
  // One stream passed twice must take the bytes twice, one pass after the other, as interleaved
  // passes would share one state.
  if (!a.native_ || !b.native_ || &a == &b) {
    a.update(data, n);
    b.update(data, n);
    return;
  }
  if (n == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  a.total_ += n;
  b.total_ += n;
  // Each finishes its pending block on its own; from there both go block by
  // block, over the same bytes when their blocks line up.
  const size_t fromA = a.topUp(p, n), fromB = b.topUp(p, n);
  // With nothing pending in a, 10 bytes in b and n = 200, b first takes 54; that leaves 3 blocks
  // for a and 2 for b, so 2 are done together.
  const size_t blocksA = (n - fromA) / 64, blocksB = (n - fromB) / 64;
  const size_t both = std::min(blocksA, blocksB);
  if (fromA == fromB)
    sha256::blocksTwice(a.h_, b.h_, p + fromA, both);
  else
    sha256::blocksPair(a.h_, p + fromA, b.h_, p + fromB, both);
  // topUp takes at most 63 bytes, so the counts differ by one at most and at least one of these
  // two calls gets zero blocks.
  sha256::blocks(a.h_, p + fromA + both * 64, blocksA - both);
  sha256::blocks(b.h_, p + fromB + both * 64, blocksB - both);
  a.keepTail(p + fromA + blocksA * 64, (n - fromA) % 64);
  b.keepTail(p + fromB + blocksB * 64, (n - fromB) % 64);
}

std::string Sha256Stream::hexDigest() {
  if (!native_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(evpOf(ctx_), digest, &len) != 1) throw std::runtime_error("SHA-256 final failed");
    return toHex(digest, len);
  }
  // The padding: a one bit, zeros, and the length in bits, big-endian, to
  // the end of the last block (a second one when the length does not fit).
  unsigned char last[128] = {};
  std::memcpy(last, buf_, fill_);
  last[fill_] = 0x80;
  // The 9 bytes are the 0x80 marker and the 8-byte length: 55 pending bytes still fit one block,
  // 56 need two.
  const size_t size = fill_ + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = total_ * 8;
  for (int i = 0; i < 8; ++i) last[size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  sha256::blocks(h_, last, size / 64);
  unsigned char digest[32];
  // Each state word is written high byte first, as SHA-256 defines, whatever the CPU's byte order.
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<unsigned char>(h_[i] >> (24 - 8 * k));
  fill_ = 0;
  return toHex(digest, sizeof digest);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len))
    throw std::runtime_error("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // Exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kBase64Url[(v >> 18) & 63]);
    out.push_back(kBase64Url[(v >> 12) & 63]);
    out.push_back(kBase64Url[(v >> 6) & 63]);
    out.push_back(kBase64Url[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte fills two characters, the last four bits being zero: 0xFF becomes "_w".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out.push_back(kBase64Url[(v >> 18) & 63]);
    out.push_back(kBase64Url[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kBase64Url[(v >> 18) & 63]);
    out.push_back(kBase64Url[(v >> 12) & 63]);
    out.push_back(kBase64Url[(v >> 6) & 63]);
  }
  return out;
}

bool Base64UrlDecode(std::string_view text, std::string& out) {
  // One leftover character cannot carry a whole byte.
  if (text.size() % 4 == 1) return false;
  // Built aside so that out keeps its old value when a bad character turns up.
  std::string result;
  result.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = base64UrlValue(c);
    if (v < 0) return false;
    // Older bits drop off the top of the unsigned value, which does no harm: at most 12 bits are
    // still unread at this point.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  out = std::move(result);
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length check ends early; for equal lengths the time does not depend on where the
  // first difference lies.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace stowly::utils
