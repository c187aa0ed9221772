/*
 * Checks MD5 and SHA-1 against published digests of short texts, and then checks that one call on
 * a buffer, several calls between init and finish, and a read from a stream agree on a long text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "md5.h"
#include "sha1.h"

namespace {

std::string hex(const unsigned char *d, std::size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, as digests are usually written.
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

} // namespace

TEST(Digest, KnownAnswersInOneCallInPiecesAndFromAStream)
{
  struct Case {
    std::string text;
    const char *md5, *sha1;
  };
  const Case cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const Case &c : cases) {
    unsigned char md[MD5_DIGEST_SIZE], sh[SHA1_DIGEST_SIZE];
    md5_buffer(c.text.data(), c.text.size(), md);
    sha1_buffer(c.text.data(), c.text.size(), sh);
    EXPECT_EQ(hex(md, sizeof md), c.md5) << c.text;
    EXPECT_EQ(hex(sh, sizeof sh), c.sha1) << c.text;
  }

  // In pieces and from a stream, a long text gives the one-call digests.
  std::string big(100000, 'a');
  // A NUL in the middle catches code that takes the data for a C string.
  big[5000] = '\0';
  unsigned char one[SHA1_DIGEST_SIZE], pieces[SHA1_DIGEST_SIZE], stream[SHA1_DIGEST_SIZE];
  sha1_buffer(big.data(), big.size(), one);
  sha1_ctx ctx;
  sha1_init_ctx(&ctx);
  // 777 is not a multiple of the 64-byte block, so partial blocks must be carried between calls.
  // The last piece holds the remaining 544 bytes.
  for (std::size_t i = 0; i < big.size(); i += 777)
    sha1_process_bytes(big.data() + i, std::min<std::size_t>(777, big.size() - i), &ctx);
  sha1_finish_ctx(&ctx, pieces);
  FILE *f = std::tmpfile();
  std::fwrite(big.data(), 1, big.size(), f);
  // Writing leaves the position at the end; without this the stream would look empty.
  std::rewind(f);
  EXPECT_EQ(sha1_stream(f, stream), 0);
  EXPECT_EQ(hex(one, 20), hex(pieces, 20));
  EXPECT_EQ(hex(one, 20), hex(stream, 20));

  unsigned char m1[MD5_DIGEST_SIZE], m2[MD5_DIGEST_SIZE];
  md5_buffer(big.data(), big.size(), m1);
  md5_ctx mctx;
  md5_init_ctx(&mctx);
  md5_process_bytes(big.data(), 3, &mctx);
  md5_process_bytes(big.data() + 3, big.size() - 3, &mctx);
  md5_finish_ctx(&mctx, m2);
  EXPECT_EQ(hex(m1, 16), hex(m2, 16));
  // The SHA-1 pass has read the file to its end, so it is rewound again for MD5.
  std::rewind(f);
  EXPECT_EQ(md5_stream(f, m2), 0);
  EXPECT_EQ(hex(m1, 16), hex(m2, 16));
  std::fclose(f);
}
