#pragma once
// Base32 (RFC 4648 alphabet, '=' padding), used for the WARC digest fields
// and when reading a CDX de-duplication file.

#include <cstddef>

// Characters for inlen bytes, padding included.
constexpr std::size_t base32_length(std::size_t inlen)
{
  return (inlen + 4) / 5 * 8;
}

// Writes at most outlen characters, NUL-terminated when there is room.
void base32_encode(const char *in, std::size_t inlen, char *out, std::size_t outlen);
// A new NUL-terminated text (caller frees); returns its length.
std::size_t base32_encode_alloc(const char *in, std::size_t inlen, char **out);

// Decoding in pieces: a quantum split between two calls is carried over,
// and line ends are ignored. A last call with inlen 0 checks that nothing
// incomplete is left.
struct base32_decode_context {
  int i;
  char buf[8];
};
void base32_decode_ctx_init(base32_decode_context *ctx);
// Decodes into a new buffer (*out, caller frees, *outlen bytes); false on
// malformed input, with *out null.
bool base32_decode_alloc_ctx(base32_decode_context *ctx, const char *in, std::size_t inlen, char **out,
                             std::size_t *outlen);
