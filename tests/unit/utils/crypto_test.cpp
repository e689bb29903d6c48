/*
 * Tests the random helpers, SHA-256 in one-shot and streamed form, HMAC, Base64url and the
 * constant-time comparison. Random output is judged by range, shape and spread over many draws.
 * One-shot SHA256 is first pinned to known vectors and then serves as the reference for the
 * streams, whatever the chunking, engine or pairing. The codec tests also fix what happens to the
 * output argument on success and on failure.
 */
#include "utils/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>

#include "support/bytes.hpp"

namespace stowly::utils {
namespace {

using test::fromHex;

// Writes the high half of each byte first, so 0xb0 becomes "b0". The loop variable must be
// unsigned: where char is signed, a byte above 0x7f would shift to a negative index.
std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(RandomTest, RandomBelowStaysBelowItsBound) {
  struct Case {
    const char* name;
    std::uint64_t bound;
  };
  // For the bound 2^63+1, a plain remainder of a 64-bit value would hit 0 to 2^63-2 twice as often
  // as the last two results. The loop checks the range only, not the spread.
  const Case cases[] = {
      {"one", 1},
      {"two", 2},
      {"code range", 90000},
      {"just over half of 2^64, where a remainder would be most biased", (1ULL << 63) + 1},
      {"largest", ~0ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2000; ++i) ASSERT_LT(RandomBelow(c.bound), c.bound);
  }
  // Zero stands apart from the table because no unsigned value is below it; the call must still
  // return, and gives 0.
  EXPECT_EQ(RandomBelow(0), 0u);
}

TEST(RandomTest, RandomBelowTwoYieldsBothValues) {
  std::set<std::uint64_t> seen;
  // Stops once both values have turned up. With a fair draw, 200 equal results in a row have a
  // chance of 2^-199.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(RandomBelow(2));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1}));
}

TEST(RandomTest, GetRandomNumIsAlwaysFiveDigits) {
  // Both ends are inclusive, which makes 90000 possible numbers, the "code range" bound tested
  // above.
  for (int i = 0; i < 20000; ++i) {
    auto n = GetRandomNum();
    ASSERT_GE(n, 10000);
    ASSERT_LE(n, 99999);
  }
}

TEST(RandomTest, GetRandomStringUsesExactlyTheUpperCaseAndDigitAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::set<char> seen;
  for (int i = 0; i < 4000; ++i) {
    auto s = GetRandomString();
    ASSERT_EQ(s.size(), 5u);
    for (char c : s) {
      // Rejecting foreign characters here is what lets the final size comparison prove that the
      // whole alphabet is used.
      ASSERT_NE(alphabet.find(c), std::string::npos) << s;
      seen.insert(c);
    }
  }
  // 20000 characters leave practically no chance of missing one of 36.
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(RandomTest, UUIDHasVersionFourLayoutAndDoesNotRepeat) {
  // The groups add up to 12 + 1 + 3 + 1 + 15 = 32 hex digits without dashes. The version digit
  // sits at index 12 and the variant digit at index 16.
  const std::regex pattern("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 5000; ++i) {
    auto id = UUID();
    ASSERT_TRUE(std::regex_match(id, pattern)) << id;
    variants.insert(id[16]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
  // The variant fixes the top two bits of its digit to 10 and leaves two random, so exactly 8, 9,
  // a and b can occur, and 5000 draws should show all four.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(DigestTest, Sha256KnownVectors) {
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  };
  // The "two blocks" input has 56 bytes; with the 0x80 marker and the 8-byte length that is 65,
  // one more than a block holds. The string with a zero byte needs its explicit length, or it
  // would end after "a".
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"embedded zero byte", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SHA256(c.input), c.hex);
  }
}

TEST(DigestTest, StreamMatchesOneShotWhateverTheChunking) {
  std::string data;
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats.
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  for (size_t chunk : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, data.size()}) {
    SCOPED_TRACE(chunk);
    Sha256Stream s;
    // The last piece is cut to what remains: with 4096 the pieces are 4096, 4096 and 1808 bytes.
    for (size_t off = 0; off < data.size(); off += chunk)
      s.update(data.data() + off, std::min(chunk, data.size() - off));
    EXPECT_EQ(s.hexDigest(), SHA256(data));
  }
  // A stream that was never updated must still produce the digest of empty input.
  Sha256Stream empty;
  EXPECT_EQ(empty.hexDigest(), SHA256(""));
}

// Two streams fed the same bytes in one pass, each from wherever it stood:
// block boundaries lined up or not, pieces shorter or longer than a block,
// a copy taken half-way, either engine on either side.
TEST(DigestTest, TwoStreamsFedTogetherMatchTheirOneShotDigests) {
  std::string data;
  // The i / 251 term shifts the pattern as it goes on. Without it the data would repeat every 256
  // bytes, which is four blocks, and a mix-up of blocks that far apart could go unnoticed.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>((i * 131 + i / 251) & 0xff));
  using E = Sha256Stream::Engine;
  struct Case {
    const char* name;
    size_t aheadOfB;  // bytes only b saw first
    size_t piece;     // bytes per updateBoth
    E a, b;
  };
  const Case cases[] = {
      {"aligned, large pieces", 0, 65536, E::Fastest, E::Fastest},
      {"aligned, odd pieces", 0, 1000, E::Fastest, E::Fastest},
      {"aligned, byte by byte", 0, 1, E::Fastest, E::Fastest},
      {"b a block ahead", 64, 4096, E::Fastest, E::Fastest},
      {"b 5 bytes ahead", 5, 4096, E::Fastest, E::Fastest},
      {"b 70 bytes ahead, pieces of 63", 70, 63, E::Fastest, E::Fastest},
      {"b ahead, pieces of 65", 100, 65, E::Fastest, E::Fastest},
      {"a with OpenSSL", 3, 777, E::OpenSSL, E::Fastest},
      {"both with OpenSSL", 0, 4096, E::OpenSSL, E::OpenSSL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = data.substr(0, c.aheadOfB);
    Sha256Stream a(c.a), b(c.b);
    // Only b gets the prefix; both then get the rest. So a must end with the digest of the rest
    // and b with that of the whole data.
    b.update(prefix.data(), prefix.size());
    const std::string_view rest = std::string_view(data).substr(c.aheadOfB);
    std::optional<Sha256Stream> halfA;
    for (size_t off = 0; off < rest.size(); off += c.piece) {
      // The copy is taken before the first piece that starts in the second half, and the empty
      // optional makes sure it happens once. A row whose pieces are so large that none starts
      // there would fail the assertion on halfA below.
      if (!halfA && off >= rest.size() / 2) halfA = a.clone();
      Sha256Stream::updateBoth(a, b, rest.data() + off, std::min(c.piece, rest.size() - off));
    }
    EXPECT_EQ(a.hexDigest(), SHA256(rest));
    EXPECT_EQ(b.hexDigest(), SHA256(data));
    // The copy goes on from where it was taken, untouched by the original.
    ASSERT_TRUE(halfA);
    // Rounds the middle up to a multiple of the piece size, the offset where the copy was taken.
    // With 70000 bytes and pieces of 65536, (35000 + 65535) / 65536 * 65536 gives 65536, so the
    // copy still needs 4464 bytes.
    const size_t at = (rest.size() / 2 + c.piece - 1) / c.piece * c.piece;
    halfA->update(rest.data() + at, rest.size() - at);
    EXPECT_EQ(halfA->hexDigest(), SHA256(rest));
  }
}

// Every length around the padding's edges, through the engine the CPU
// offers and through OpenSSL's.
TEST(DigestTest, StreamPaddingAtEveryLengthNearABlock) {
  // At 55 bytes the marker and the length field just fill one block (55 + 1 + 8 = 64); at 56 a
  // further block is needed. 300 bytes cover that edge in each of the first four blocks.
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  for (size_t len = 0; len <= data.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string_view part = std::string_view(data).substr(0, len);
    Sha256Stream fast, openssl(Sha256Stream::Engine::OpenSSL);
    fast.update(part.data(), part.size());
    openssl.update(part.data(), part.size());
    const std::string want = SHA256(part);
    ASSERT_EQ(fast.hexDigest(), want);
    ASSERT_EQ(openssl.hexDigest(), want);
  }
}

TEST(DigestTest, HmacSha256Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
  };
  // The 131-byte key exceeds the 64-byte block, so HMAC has to hash it first, a path the shorter
  // keys don't take.
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6, key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = HmacSha256(c.key, c.data);
    // The result is raw bytes, 32 of them, and not hex text; hence toHex for the comparison.
    EXPECT_EQ(mac.size(), 32u);
    EXPECT_EQ(toHex(mac), c.hex);
  }
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
}

TEST(Base64UrlTest, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    const char* name;
    std::string raw;
    const char* encoded;
  };
  // A leftover single byte becomes two characters and a leftover pair three. The bytes fb ef ff
  // split into the 6-bit values 62, 62, 63, 63, which are the two characters where the URL
  // alphabet differs from the standard one.
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg"},
      {"two bytes", "fo", "Zm8"},
      {"three bytes", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg"},
      {"five bytes", "fooba", "Zm9vYmE"},
      {"six bytes", "foobar", "Zm9vYmFy"},
      {"url-safe characters", fromHex("fbefff"), "--__"},
      {"json header", R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.encoded);
    // Starting from "stale" shows that decoding replaces the output instead of appending to it,
    // also for empty input.
    std::string back = "stale";
    ASSERT_TRUE(Base64UrlDecode(c.encoded, back));
    EXPECT_EQ(back, c.raw);
  }
}

TEST(Base64UrlTest, DecodeRejectsAnythingButUnpaddedUrlAlphabet) {
  struct Case {
    const char* name;
    const char* text;
  };
  // "Zg==" has a valid length of 4 and can only be refused for its characters. "Zm9vY" has only
  // valid characters, but a fifth one carries 6 bits, too few for a byte.
  const Case cases[] = {
      {"padding", "Zg=="},
      {"single padding", "Zm8="},
      {"padding on a full group", "Zm9v="},
      {"impossible length", "Zm9vY"},
      {"single character", "Z"},
      {"standard alphabet plus", "Zm+v"},
      {"standard alphabet slash", "Zm/v"},
      {"space", "Zm 9v"},
      {"newline", "Zm9v\nYg"},
      {"dot", "Zm9v.Yg"},
      {"non-ascii", "Zm9v\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed decode must leave the caller's string as it was, even when valid groups came before
    // the bad character.
    std::string out = "untouched";
    EXPECT_FALSE(Base64UrlDecode(c.text, out));
    EXPECT_EQ(out, "untouched");
  }
}

TEST(ConstantTimeEqualTest, ComparesLengthAndBytes) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  };
  // The last row differs only behind a zero byte, so a comparison that stops there, as C strings
  // do, would wrongly call the two equal.
  const Case cases[] = {
      {"both empty", "", "", true},
      {"same", "signature", "signature", true},
      {"last byte differs", "signature", "signaturf", false},
      {"first byte differs", "signature", "Signature", false},
      {"prefix", "signature", "signatur", false},
      {"empty against text", "", "a", false},
      {"embedded zero", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // The swapped call makes each length mismatch occur with the shorter text on either side.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace stowly::utils
