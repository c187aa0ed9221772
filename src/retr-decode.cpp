// Streaming gzip and deflate decoding of bodies, with zlib.

#include "retr-decode.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <zlib.h>

#include "kivo.h"

namespace {

const std::size_t OUTPUT_SIZE = 64 * 1024;

std::string trimmed(const char *value)
{
  const char *start = value, *end = value + std::strlen(value);
  while (start < end && (*start == ' ' || *start == '\t'))
    ++start;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
    --end;
  return std::string(start, end);
}

// A zlib stream starts with a method byte naming deflate and a check that
// makes the first two bytes a multiple of 31; raw deflate data almost never
// does.
bool zlib_header_p(unsigned char cmf, unsigned char flg)
{
  return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

} // namespace

struct body_decoder_state {
  content_coding coding;
  z_stream zs{};
  bool started = false;    // inflateInit2 done
  bool stream_end = false; // the last stream (or gzip member) ended
  bool any_input = false;
  std::string first_bytes; // deflate: held until the header kind is known
  std::unique_ptr<unsigned char[]> out{new unsigned char[OUTPUT_SIZE]};
  const char *error = nullptr;
  bool corrupt_data = false;

  ~body_decoder_state()
  {
    if (started)
      inflateEnd(&zs);
  }

  bool start(int window_bits)
  {
    if (inflateInit2(&zs, window_bits) != Z_OK) {
      error = _("cannot start decoding");
      return false;
    }
    started = true;
    return true;
  }

  decode_result corrupt()
  {
    corrupt_data = true;
    error = coding == CODING_GZIP ? _("corrupt gzip data") : _("corrupt deflate data");
    return DECODE_CORRUPT;
  }

  decode_result inflate_bytes(const unsigned char *data, std::size_t len, decode_sink sink, void *context)
  {
    while (len > 0) {
      // More data after the end: gzip allows members one after the other;
      // anything else after a stream's end is no part of it.
      if (stream_end) {
        if (coding != CODING_GZIP || inflateReset(&zs) != Z_OK)
          return corrupt();
        stream_end = false;
      }
      uInt chunk = len > 1u << 30 ? 1u << 30 : static_cast<uInt>(len);
      zs.next_in = const_cast<unsigned char *>(data);
      zs.avail_in = chunk;
      // Until this input is used up and zlib holds no more output for it.
      do {
        zs.next_out = out.get();
        zs.avail_out = OUTPUT_SIZE;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          return corrupt();
        std::size_t produced = OUTPUT_SIZE - zs.avail_out;
        if (produced > 0 && !sink(context, reinterpret_cast<const char *>(out.get()), produced))
          return DECODE_SINK_FAILED;
        if (rc == Z_STREAM_END) {
          stream_end = true;
          break;
        }
      } while (zs.avail_out == 0 || zs.avail_in > 0);
      std::size_t used = chunk - zs.avail_in;
      data += used;
      len -= used;
    }
    return DECODE_OK;
  }
};

content_coding content_coding_from_header(const char *value)
{
  if (!value)
    return CODING_IDENTITY;
  std::string v = trimmed(value);
  if (v.empty() || strcasecmp(v.c_str(), "identity") == 0)
    return CODING_IDENTITY;
  if (strcasecmp(v.c_str(), "gzip") == 0 || strcasecmp(v.c_str(), "x-gzip") == 0)
    return CODING_GZIP;
  if (strcasecmp(v.c_str(), "deflate") == 0)
    return CODING_DEFLATE;
  return CODING_UNSUPPORTED;
}

body_decoder::body_decoder(content_coding coding) : state_(new body_decoder_state)
{
  state_->coding = coding;
}

body_decoder::~body_decoder() = default;

decode_result body_decoder::feed(const char *data, std::size_t len, decode_sink sink, void *context)
{
  body_decoder_state &s = *state_;
  if (len == 0)
    return DECODE_OK;
  s.any_input = true;
  if (s.coding == CODING_IDENTITY)
    return sink(context, data, len) ? DECODE_OK : DECODE_SINK_FAILED;
  if (s.coding == CODING_UNSUPPORTED)
    return s.corrupt();
  if (!s.started) {
    if (s.coding == CODING_GZIP) {
      if (!s.start(16 + MAX_WBITS))
        return DECODE_CORRUPT;
    } else {
      // Whether "deflate" came with its zlib header shows in its first two
      // bytes, which may arrive in two reads.
      std::size_t take = std::min(2 - s.first_bytes.size(), len);
      s.first_bytes.append(data, take);
      data += take;
      len -= take;
      if (s.first_bytes.size() < 2)
        return DECODE_OK;
      const unsigned char *head = reinterpret_cast<const unsigned char *>(s.first_bytes.data());
      if (!s.start(zlib_header_p(head[0], head[1]) ? MAX_WBITS : -MAX_WBITS))
        return DECODE_CORRUPT;
      decode_result r = s.inflate_bytes(head, 2, sink, context);
      if (r != DECODE_OK)
        return r;
    }
  }
  return s.inflate_bytes(reinterpret_cast<const unsigned char *>(data), len, sink, context);
}

bool body_decoder::finish()
{
  body_decoder_state &s = *state_;
  if (!s.any_input || s.coding == CODING_IDENTITY)
    return true;
  if (s.stream_end)
    return true;
  s.error = _("compressed data cut short");
  return false;
}

const char *body_decoder::error_text() const { return state_->error; }

bool body_decoder::corrupt_p() const { return state_->corrupt_data; }
