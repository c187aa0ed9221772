#include "base32.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xalloc.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int char_value(unsigned char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= '2' && c <= '7')
    return c - '2' + 26;
  return -1;
}

// Bytes carried by a quantum with this many '=' at its end; -1 for counts
// no encoder produces.
int bytes_for_padding(int pads)
{
  switch (pads) {
  case 0: return 5;
  case 1: return 4;
  case 3: return 3;
  case 4: return 2;
  case 6: return 1;
  default: return -1;
  }
}

// Decodes one complete quantum of 8 characters; false when malformed.
bool decode_quantum(const char *q, std::string &out)
{
  int pads = 0;
  while (pads < 8 && q[7 - pads] == '=')
    ++pads;
  int nbytes = bytes_for_padding(pads);
  if (nbytes < 0)
    return false;
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    int v = 0;
    if (k < 8 - pads) {
      v = char_value(static_cast<unsigned char>(q[k]));
      if (v < 0)
        return false;
    }
    bits = bits << 5 | static_cast<std::uint64_t>(v);
  }
  for (int k = 0; k < nbytes; ++k)
    out += static_cast<char>(bits >> (32 - 8 * k) & 0xff);
  return true;
}

} // namespace

void base32_encode(const char *in, std::size_t inlen, char *out, std::size_t outlen)
{
  const unsigned char *s = reinterpret_cast<const unsigned char *>(in);
  std::size_t o = 0;
  auto put = [&](char c) {
    if (o < outlen)
      out[o] = c;
    ++o;
  };
  for (std::size_t i = 0; i < inlen; i += 5) {
    std::size_t n = inlen - i < 5 ? inlen - i : 5;
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < 5; ++k)
      bits = bits << 8 | (k < n ? s[i + k] : 0);
    // Characters that carry data: ceil(8 * n / 5).
    std::size_t chars = (8 * n + 4) / 5;
    for (std::size_t k = 0; k < 8; ++k)
      put(k < chars ? alphabet[bits >> (35 - 5 * k) & 31] : '=');
  }
  if (o < outlen)
    out[o] = '\0';
}

std::size_t base32_encode_alloc(const char *in, std::size_t inlen, char **out)
{
  std::size_t len = base32_length(inlen);
  *out = static_cast<char *>(xmalloc(len + 1));
  base32_encode(in, inlen, *out, len + 1);
  return len;
}

void base32_decode_ctx_init(base32_decode_context *ctx)
{
  ctx->i = 0;
}

bool base32_decode_alloc_ctx(base32_decode_context *ctx, const char *in, std::size_t inlen, char **out,
                             std::size_t *outlen)
{
  std::string decoded;
  bool ok = true;
  for (std::size_t k = 0; k < inlen && ok; ++k) {
    char c = in[k];
    if (c == '\n' || c == '\r')
      continue;
    ctx->buf[ctx->i++] = c;
    if (ctx->i == 8) {
      ok = decode_quantum(ctx->buf, decoded);
      ctx->i = 0;
    }
  }
  if (inlen == 0 && ctx->i != 0)
    ok = false; // the text ended inside a quantum
  if (!ok) {
    *out = nullptr;
    if (outlen)
      *outlen = 0;
    return false;
  }
  *out = static_cast<char *>(xmemdup(decoded.data(), decoded.size()));
  if (outlen)
    *outlen = decoded.size();
  return true;
}
