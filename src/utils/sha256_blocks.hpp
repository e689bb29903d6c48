// SHA-256 compression with the x86 SHA extensions, one stream or two side by
// side. Two independent streams fill the pipeline that one leaves idle
// between dependent rounds: a chunked upload needs the chunk's digest and
// the running digest of its file over the same bytes, and gets both for
// about 60 % of the time of two passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stowly::utils::sha256 {

// True when this CPU has the SHA extensions (and the SSE4.1 they rely on).
bool hasShaExtensions();

// Each compresses n whole 64-byte blocks into its state(s); state words
// are the digest's eight words, in order. Only when hasShaExtensions().
void blocks(std::uint32_t state[8], const unsigned char* data, std::size_t n);
// Both states over the same blocks.
void blocksTwice(std::uint32_t a[8], std::uint32_t b[8], const unsigned char* data, std::size_t n);
// Each state over its own blocks.
void blocksPair(std::uint32_t a[8], const unsigned char* da, std::uint32_t b[8], const unsigned char* db,
                std::size_t n);

}  // namespace stowly::utils::sha256
