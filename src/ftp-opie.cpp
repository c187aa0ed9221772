#include "ftp-opie.h"

#include <cstring>
#include <string>

#include "init.h"
#include "log.h"
#include "md5.h"
#include "utils.h"

namespace {

const char *const Wp[2048] = {
#include "ftp-opie-words.inc"
};

// MD5 folded to 64 bits: the first half of the digest XORed with the second.
void folded_md5(const void *data, std::size_t size, unsigned char key[8])
{
  unsigned char digest[MD5_DIGEST_SIZE];
  md5_buffer(static_cast<const char *>(data), size, digest);
  for (int i = 0; i < 8; ++i)
    key[i] = digest[i] ^ digest[i + 8];
}

// The six words of a 64-bit key, its two-bit checksum making 66 bits.
void six_words(const unsigned char key[8], char *out)
{
  unsigned char work[10] = {};
  std::memcpy(work, key, 8);
  unsigned sum = 0;
  for (int i = 0; i < 64; i += 2)
    sum += extract(work, i, 2);
  work[8] = static_cast<unsigned char>((sum & 3) << 6);
  out[0] = '\0';
  for (int i = 0; i < 6; ++i) {
    if (i > 0)
      std::strcat(out, " ");
    std::strncat(out, Wp[extract(work, 11 * i, 11)], 4);
  }
}

} // namespace

unsigned extract(const unsigned char *bytes, int first, int count)
{
  const unsigned char *p = bytes + first / 8;
  unsigned x = (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2];
  x >>= 24 - (count + first % 8);
  return x & ((1u << count) - 1);
}

const char *skey_response(int sequence, const char *seed, const char *pass)
{
  static char buf[30];
  if (sequence > SKEY_MAX_SEQUENCE)
    return nullptr;

  // The seed is case-blind; RFC 2289 hashes it in lower case.
  std::string text;
  for (const char *p = seed; *p; ++p)
    text += ascii_lower(*p);
  text += pass;
  unsigned char key[8];
  folded_md5(text.data(), text.size(), key);
  for (int i = 0; i < sequence; ++i)
    folded_md5(key, sizeof key, key);
  six_words(key, buf);
  DEBUGP(("wrote %s to STORE\n", quote(buf)));
  return buf;
}
