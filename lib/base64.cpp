/*
 * Converts between bytes and Base64 text, three bytes to four characters. The encoder indexes the
 * alphabet with 6-bit pieces; the decoder maps characters back to those values, fetching each
 * through a helper that skips blanks. Both write straight into the caller's buffer, which must be
 * sized beforehand.
 */
#include "base64.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int char_value(unsigned char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

bool blank(unsigned char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next non-blank character, 0 at the end of the text.
unsigned char next_char(const unsigned char *&p)
{
  while (blank(*p))
    ++p;
  // The pointer stays on the NUL, so further calls at the end keep returning 0.
  return *p ? *p++ : 0;
}

} // namespace

std::size_t base64_encode(const void *data, std::size_t length, char *dest)
{
  const unsigned char *s = static_cast<const unsigned char *>(data);
  char *p = dest;
  std::size_t i = 0;
  // Not written as i < length - 2, which would wrap around for lengths 0 and 1.
  for (; i + 2 < length; i += 3) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = alphabet[((s[i + 1] & 0xf) << 2) | (s[i + 2] >> 6)];
    *p++ = alphabet[s[i + 2] & 0x3f];
  }
  // A single byte 'M' (0x4D) gives 0x4D >> 2 = 19, 'T', then (0x4D & 3) << 4 = 16, 'Q', then "==".
  if (i < length) {
    *p++ = alphabet[s[i] >> 2];
    if (i + 1 < length) {
      *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
      *p++ = alphabet[(s[i + 1] & 0xf) << 2];
    } else {
      *p++ = alphabet[(s[i] & 3) << 4];
      *p++ = '=';
    }
    *p++ = '=';
  }
  *p = '\0';
  return p - dest;
}

long base64_decode(const char *text, void *dest)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  unsigned char *q = static_cast<unsigned char *>(dest);
  for (;;) {
    unsigned char c = next_char(p);
    if (!c)
      break;
    int v1 = char_value(c);
    if (v1 < 0)
      return -1;
    // The 0 that marks the end has no value, so a text that stops inside a group returns -1.
    int v2 = char_value(next_char(p));
    if (v2 < 0)
      return -1;
    *q++ = static_cast<unsigned char>((v1 << 2) | (v2 >> 4));

    c = next_char(p);
    if (c == '=') {
      if (next_char(p) != '=')
        return -1;
      continue;
    }
    int v3 = char_value(c);
    if (v3 < 0)
      return -1;
    *q++ = static_cast<unsigned char>(((v2 & 0xf) << 4) | (v3 >> 2));

    c = next_char(p);
    if (c == '=')
      continue;
    int v4 = char_value(c);
    if (v4 < 0)
      return -1;
    *q++ = static_cast<unsigned char>(((v3 & 3) << 6) | v4);
  }
  return q - static_cast<unsigned char *>(dest);
}
