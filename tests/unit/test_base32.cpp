/*
 * Checks the base32 encoder and decoder. The first test encodes short strings and decodes the
 * results again, while the second decodes one digest in pieces and then turns to malformed texts.
 * A context holds the decoder's state between calls, so it is initialised before a new text, and
 * in the second test a zero-length call marks the end of the text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base32.h"

TEST(Base32, EncodesTheStandardVectors)
{
  struct Case {
    const char *plain, *encoded;
  };
  const Case cases[] = {
    {"", ""},           {"f", "MY======"},         {"fo", "MZXQ===="},         {"foo", "MZXW6==="},
    {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (const Case &c : cases) {
    char *out = nullptr;
    std::size_t n = base32_encode_alloc(c.plain, std::strlen(c.plain), &out);
    EXPECT_EQ(n, std::strlen(c.encoded));
    EXPECT_STREQ(out, c.encoded);
    free(out);

    base32_decode_context ctx;
    base32_decode_ctx_init(&ctx);
    char *dec = nullptr;
    std::size_t len = 0;
    ASSERT_TRUE(base32_decode_alloc_ctx(&ctx, c.encoded, std::strlen(c.encoded), &dec, &len)) << c.encoded;
    EXPECT_EQ(std::string(dec, len), c.plain);
    free(dec);
  }
}

TEST(Base32, DecodesInPiecesAndRefusesMalformedText)
{
  // A SHA-1 digest as WARC and CDX files write it, split across two reads
  // and a line end.
  const std::string text = "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ";
  base32_decode_context ctx;
  base32_decode_ctx_init(&ctx);
  char *a = nullptr, *b = nullptr, *end = nullptr;
  std::size_t na = 0, nb = 0, nend = 0;
  // Thirteen characters are one whole group of 8 and 5 over, so the context has to carry those 5
  // into the next call.
  ASSERT_TRUE(base32_decode_alloc_ctx(&ctx, text.data(), 13, &a, &na));
  std::string rest = text.substr(13, 5) + "\n" + text.substr(18);
  ASSERT_TRUE(base32_decode_alloc_ctx(&ctx, rest.data(), rest.size(), &b, &nb));
  ASSERT_TRUE(base32_decode_alloc_ctx(&ctx, "", 0, &end, &nend));
  // 32 characters of 5 bits make 160 bits, or 20 bytes, however the three calls share them out.
  EXPECT_EQ(na + nb + nend, 20u);
  free(a);
  free(b);
  free(end);

  for (const char *bad : {"MZXW6YT1", "MZXW6===X", "MZ=W6===", "MZXW6YTB=======", "mzxw6ytb"}) {
    base32_decode_ctx_init(&ctx);
    char *out = nullptr;
    std::size_t n = 0;
    bool ok = base32_decode_alloc_ctx(&ctx, bad, std::strlen(bad), &out, &n);
    if (ok) {
      // The whole quanta decode; only the end of the text shows the fault.
      free(out);
      // Cleared so that the null check below judges the second call and not the freed buffer.
      out = nullptr;
      ok = base32_decode_alloc_ctx(&ctx, "", 0, &out, &n);
    }
    EXPECT_FALSE(ok) << bad;
    EXPECT_EQ(out, nullptr);
  }
}
