#pragma once
// Retrieval control. Moving bodies from a connection to disk (rate-limited, with the progress
// indicator), reading protocol text of unknown length, and the rates and
// totals shown to the user.

#include <cstdio>

#include "kivo.h"

// Flags of fd_read_body.
enum {
  RB_READ_EXACTLY = 1,              // the length to read is known
  RB_SKIP_STARTPOS = 2,             // drop the first startpos bytes: the file already has them
  RB_CHUNKED_TRANSFER_ENCODING = 4  // decode HTTP chunked transfer coding
};

// How a body read ended.
enum body_read_result {
  BODY_READ_OK = 0,
  BODY_READ_FAILED = -1,      // a read error or time-out on fd (fd_errstr says which)
  BODY_WRITE_FAILED = -2,     // writing to out failed
  BODY_COPY_WRITE_FAILED = -3 // writing to out2 failed
};

struct body_decoder;

// Copies a body from fd to out (and out2, the WARC copy; either may be null).
// *bytes_read counts what came off the connection (the skipped start
// included), *bytes_written what went to out; either, when given, is added
// to. With a decoder, out gets the decoded body (the WARC copy and the
// progress keep the bytes as they came, and the start skipped is counted in
// decoded bytes), and data that does not decode, or
// ends before its stream does, is a read error (decoder->error_text() says
// why).
body_read_result fd_read_body(int fd, FILE *out, wgint toread, wgint startpos, wgint *bytes_read,
                              wgint *bytes_written, double *elapsed, int flags, FILE *out2,
                              body_decoder *decoder = nullptr);

// The size of a chunk from its size line (hexadecimal, blanks before it,
// extensions after it); false for a line without digits, with a sign, or with
// a size beyond 2^62.
bool parse_chunk_size(const char *line, wgint *size);

// The framing of a chunked body, for readers that drain one. The next
// chunk's size from its size line; -1 (errno set) when there is no line or
// it is malformed.
wgint next_chunk_size(int fd);
// The line after a chunk's data; it must be empty, or the framing is lost.
bool read_chunk_end(int fd);
// After the zero-size chunk: trailer fields up to the empty line, read and
// dropped so that a kept connection starts at the next response.
bool read_chunked_trailer(int fd);

// Returns the position just after the terminator within [peeked, peeked +
// peeklen), or null when it is not there yet. start is the text so far.
using hunk_terminator_t = const char *(*)(const char *start, const char *peeked, int peeklen);

// Reads text up to a terminator; maxsize 0 means no limit. Null on failure
// (errno ENOMEM when maxsize was reached, 0 at end of data with nothing read).
// The caller frees the result. With read_ahead, what arrived after the
// terminator is read too and kept for the descriptor's next reads (see
// fd_read_ahead); otherwise it is left unread.
char *fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint, long maxsize, bool read_ahead = false);
// One line, newline included, at most 4096 bytes.
char *fd_read_line(int fd);

// bytes over secs in B/s, KB/s, MB/s or GB/s (*units 0 to 3).
double calc_rate(wgint bytes, double secs, int *units);
// The decimals that keep a rate from calc_rate at about four digits.
int rate_decimals(double rate);
// "12.3 KB/s": static storage, overwritten by the next call.
const char *retr_rate(wgint bytes, double secs);

// Run totals printed at the end.
extern wgint total_downloaded_bytes;
extern double total_download_time;
extern int numurls;

// Single-URL retrieval (retr-url.cpp): one URL through the protocol loop that
// serves it, with proxies and redirections; above it the input-file driver
// (retr-input.cpp). The per-try and local-file helpers the loops share are
// in retr-file.h.

#include <string>

#include "exits.h"

struct url;
struct iri;

// One call of retrieve_url: what to fetch and what came of it. Recursion
// builds one per link.
struct retrieval {
  url *parsed = nullptr;          // the requested URL, still the caller's
  const char *url_text = nullptr; // its text as requested
  const char *referer = nullptr;  // null: the referer setting
  struct iri *iri = nullptr;
  bool register_status = true;    // fold the result into the exit status
  bool recursive = false;         // an ftp:// URL is walked with its subdirectories
  // Out: the local file the document went to (empty when none), the final
  // URL after a redirection or an IRI fallback (empty when neither
  // happened), and the document flags (DOC_*), which come in as well.
  std::string local_file;
  std::string new_location;
  int dt = 0;
};

uerr_t retrieve_url(retrieval &r);
// Retrieves every URL listed in file (or downloaded from it when it is a
// URL), each under -r or -p through the recursive walk.
uerr_t retrieve_from_file(const char *file, bool html, int *count);
// Logs "URL: error." for a URL text that did not parse (url_parse's error
// code), with its password hidden and its control bytes escaped.
void log_url_parse_error(const char *text, int url_err);

// What a protocol loop is called with for one URL of a redirection chain,
// and what it hands back to the driver.
struct loop_call {
  const url *u = nullptr;         // the URL to fetch now
  const url *requested = nullptr; // the URL first asked for: it names the local file
  const url *proxy = nullptr;     // null for a direct connection
  const char *referer = nullptr;
  struct iri *iri = nullptr;
  int *dt = nullptr;              // document flags, in and out
  bool recursive = false;         // walk an ftp:// directory with its subdirectories
  bool glob = false;              // an ftp:// file part may be a pattern
  // Out: the Location of a redirecting reply as sent, and the local file
  // the document was saved under (empty when none).
  std::string new_location;
  std::string local_file;
};
// Every protocol loop has this type, so that the driver's table of schemes
// can name it.
using protocol_loop = uerr_t (*)(loop_call &call);

// The proxy URL for u, or null; whether u would go through one.
const char *getproxy(const url *u);
bool url_uses_proxy(const url *u);

// --delete-after: removes file when this run downloaded it.
void delete_after_download(const char *file);
