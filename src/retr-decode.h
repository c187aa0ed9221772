#pragma once
// Decoding a body that arrived with a content coding (gzip or deflate), as
// it is read: the bytes go through zlib on their way to the file, so a
// document of any size is decoded in a buffer of fixed size.

#include <cstddef>
#include <memory>

// The codings a body may be decoded from.
enum content_coding {
  CODING_IDENTITY,   // none, or "identity"
  CODING_GZIP,       // "gzip" or "x-gzip" (RFC 1952), one member or several
  CODING_DEFLATE,    // "deflate": zlib (RFC 1950), or the raw deflate some servers send
  CODING_UNSUPPORTED // anything else, several codings included
};

// The coding a Content-Encoding value names (null: no header).
content_coding content_coding_from_header(const char *value);

// How feeding a decoder went.
enum decode_result {
  DECODE_OK,
  DECODE_CORRUPT,    // the data is no valid stream of its coding
  DECODE_SINK_FAILED // the sink refused the decoded bytes
};

// Where decoded bytes go; false when they could not be written.
using decode_sink = bool (*)(void *context, const char *data, std::size_t len);

struct body_decoder_state;

struct body_decoder {
  explicit body_decoder(content_coding coding);
  ~body_decoder();
  body_decoder(const body_decoder &) = delete;
  body_decoder &operator=(const body_decoder &) = delete;

  // Decodes the next encoded bytes, handing what they decode to to sink.
  decode_result feed(const char *data, std::size_t len, decode_sink sink, void *context);
  // At the end of the body: true when the stream was complete (an empty
  // body counts as complete).
  bool finish();
  // Why feed or finish failed, for the read error message.
  const char *error_text() const;
  // The data itself was bad (not merely cut short): what was decoded from
  // it cannot be trusted either.
  bool corrupt_p() const;

private:
  std::unique_ptr<body_decoder_state> state_;
};
