/*
 * Tests the decoder apart from any connection: compress() makes streams with zlib, and decode()
 * feeds them to a body_decoder in pieces, collecting the output through the append sink. Two
 * answers are kept apart throughout. feed() judges the bytes seen so far, and finish() tells
 * whether the stream reached its end, so shortened data passes the first and fails the second.
 */
#include <gtest/gtest.h>

#include <string>
#include <zlib.h>

#include "retr-decode.h"

namespace {

// window_bits as deflateInit2 takes them: 15 zlib, -15 raw, 31 gzip.
std::string compress(const std::string &data, int window_bits)
{
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after the init call because it depends on the wrapper chosen there.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // next_in may be declared without const, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Text that compresses well, then bytes that do not: both kinds of block.
std::string sample_document()
{
  std::string s;
  for (int i = 0; i < 20000; ++i)
    s += "<p>line " + std::to_string(i) + "</p>\n";
  // A fixed start gives the same bytes in every run. Unsigned arithmetic wraps by definition, and
  // the top byte is taken because the low bits of such a generator repeat soon.
  unsigned x = 12345;
  for (int i = 0; i < 50000; ++i) {
    x = x * 1103515245 + 12345;
    s += static_cast<char>(x >> 24);
  }
  return s;
}

// The context is the string passed as the last argument of feed(). Returning true tells the
// decoder to go on.
bool append(void *context, const char *data, std::size_t len)
{
  static_cast<std::string *>(context)->append(data, len);
  return true;
}

bool refuse(void *, const char *, std::size_t) { return false; }

struct decoded {
  decode_result result = DECODE_OK;
  bool finished = false;
  std::string text;
};

// Feeds encoded in pieces of `piece` bytes (0: all at once).
decoded decode(content_coding coding, const std::string &encoded, std::size_t piece)
{
  body_decoder d(coding);
  decoded r;
  // One more than the size gives a single round for piece 0, and min cuts the length back to what
  // is left.
  std::size_t step = piece ? piece : encoded.size() + 1;
  for (std::size_t at = 0; at < encoded.size() && r.result == DECODE_OK; at += step)
    r.result = d.feed(encoded.data() + at, std::min(step, encoded.size() - at), append, &r.text);
  // finish() is asked only if no feed failed, so `finished` means both that the data was good and
  // that it was complete.
  r.finished = r.result == DECODE_OK && d.finish();
  return r;
}

TEST(BodyDecoder, CodingNames)
{
  // Null stands for a missing header. Case and surrounding blanks do not matter, but a list of two
  // codings is unsupported even though each alone is known.
  struct {
    const char *value;
    content_coding coding;
  } cases[] = {
      {nullptr, CODING_IDENTITY}, {"", CODING_IDENTITY},       {"identity", CODING_IDENTITY},
      {"gzip", CODING_GZIP},      {" GZip \r\n", CODING_GZIP}, {"x-gzip", CODING_GZIP},
      {"deflate", CODING_DEFLATE}, {"br", CODING_UNSUPPORTED}, {"gzip, deflate", CODING_UNSUPPORTED},
  };
  for (const auto &c : cases)
    EXPECT_EQ(content_coding_from_header(c.value), c.coding) << (c.value ? c.value : "(none)");
}

TEST(BodyDecoder, GzipZlibAndRawDeflateInAnyPieces)
{
  const std::string doc = sample_document();
  // CODING_DEFLATE covers data with and without the zlib wrapper, so the decoder has to find out
  // from the first bytes which it has. Pieces of one byte split the two-byte zlib header.
  struct {
    content_coding coding;
    int window_bits;
  } forms[] = {{CODING_GZIP, 31}, {CODING_DEFLATE, 15}, {CODING_DEFLATE, -15}};
  for (const auto &f : forms) {
    std::string encoded = compress(doc, f.window_bits);
    for (std::size_t piece : {0, 1, 2, 3, 4096}) {
      decoded r = decode(f.coding, encoded, piece);
      EXPECT_EQ(r.result, DECODE_OK) << f.window_bits << " piece " << piece;
      EXPECT_TRUE(r.finished) << f.window_bits << " piece " << piece;
      EXPECT_TRUE(r.text == doc) << f.window_bits << " piece " << piece << ": " << r.text.size() << " bytes";
    }
  }
}

TEST(BodyDecoder, GzipMembersOneAfterTheOther)
{
  // Gzip data may consist of several members, so the end of the first must not be taken for the
  // end of the body.
  std::string encoded = compress("first part, ", 31) + compress("second part", 31);
  decoded r = decode(CODING_GZIP, encoded, 5);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.text, "first part, second part");
}

TEST(BodyDecoder, BrokenAndShortStreamsAreNeverComplete)
{
  const std::string doc = sample_document();
  std::string gz = compress(doc, 31), zl = compress(doc, 15);

  // Cut short: what came is decoded, but the end is missing.
  body_decoder cut(CODING_GZIP);
  std::string text;
  EXPECT_EQ(cut.feed(gz.data(), gz.size() / 2, append, &text), DECODE_OK);
  EXPECT_FALSE(cut.finish());
  EXPECT_STREQ(cut.error_text(), "compressed data cut short");
  EXPECT_LT(text.size(), doc.size());

  std::string flipped = gz;
  // The trailer is 4 bytes of CRC and 4 of length, so the sixth byte from the end lies in the CRC.
  // The data itself decodes well and only the checksum can reveal the change.
  flipped[flipped.size() - 6] ^= 0x55; // the CRC of the member
  std::string not_gzip = "this was never gzip";
  std::string one_byte = zl.substr(0, 1);
  // Incomplete input leaves the result at DECODE_OK: one byte of a zlib header may still become
  // valid, and 10 bytes are just the gzip header. Bytes after a finished stream, however, are
  // corrupt.
  struct {
    content_coding coding;
    std::string encoded;
    bool corrupt; // else incomplete
  } cases[] = {
      {CODING_GZIP, flipped, true},
      {CODING_GZIP, not_gzip, true},
      {CODING_GZIP, gz + "trailing junk", true},
      {CODING_DEFLATE, zl + "x", true},
      {CODING_DEFLATE, one_byte, false},
      {CODING_GZIP, gz.substr(0, 10), false},
  };
  for (const auto &c : cases) {
    for (std::size_t piece : {0, 1}) {
      decoded r = decode(c.coding, c.encoded, piece);
      EXPECT_FALSE(r.finished) << c.encoded.size() << " piece " << piece;
      EXPECT_EQ(r.result, c.corrupt ? DECODE_CORRUPT : DECODE_OK) << c.encoded.size() << " piece " << piece;
    }
  }
  // A decoder is used directly here, since decode() does not hand back the error text.
  body_decoder bad(CODING_GZIP);
  EXPECT_EQ(bad.feed(not_gzip.data(), not_gzip.size(), append, &text), DECODE_CORRUPT);
  EXPECT_STREQ(bad.error_text(), "corrupt gzip data");
}

TEST(BodyDecoder, EmptyBodyIsCompleteAndSinkFailuresAreTold)
{
  body_decoder empty(CODING_GZIP);
  // With no byte fed there is no stream to be cut short, so an empty body counts as complete
  // although it lacks even a gzip header.
  EXPECT_TRUE(empty.finish());
  std::string gz = compress("some text", 31);
  body_decoder d(CODING_GZIP);
  // The data is good and only the sink says no, so the result has to differ from DECODE_CORRUPT.
  EXPECT_EQ(d.feed(gz.data(), gz.size(), refuse, nullptr), DECODE_SINK_FAILED);
}

} // namespace
