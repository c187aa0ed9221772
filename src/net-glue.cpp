// Stand-in body reader and run totals until the transfer module is built
// in. Every definition is weak: the real one replaces it at link time.

#include "net-glue.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "init.h"
#include "log.h"
#include "utils.h"

// Reads bodies and header-style hunks from a descriptor and formats transfer rates, as weak
// fallbacks. Body reads go through one loop that limits each read, writes the data to up to two
// streams and adds to the caller's counters; a chunked body also takes its size lines from the
// line reader. That line reader is the hunk reader with a newline terminator, which peeks before
// it consumes, so bytes after the line stay on the descriptor for the next read.
#define WEAK __attribute__((weak))


namespace {
// Steady clock, so a change of the system time cannot distort an interval; only differences
// between two results mean anything.
double now_seconds()
{
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A chunk-size line: hex digits only (no sign), at most 2^62.
bool parse_chunk_size(const char *line, wgint *size)
{
  // Parsing stops at the first character that is not a hex digit, so "1a;name=x" gives 1*16+10 =
  // 26 and the rest is ignored.
  const char *p = line;
  while (*p == ' ' || *p == '\t')
    ++p;
  wgint n = 0;
  const char *digits = p;
  for (;; ++p) {
    int v;
    if (*p >= '0' && *p <= '9')
      v = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      v = *p - 'A' + 10;
    else
      break;
    // Tested before the multiplication: from at most 2^58 the next value is at most 2^62+15, which
    // still fits, and the check after the loop rejects the excess.
    if (n > (wgint(1) << 58))
      return false;
    n = n * 16 + v;
  }
  if (p == digits || n > (wgint(1) << 62))
    return false;
  *size = n;
  return true;
}
} // namespace

// Returns 0 at the end of the body, -1 on a read or chunk format error, -2 when out fails and -3
// when out2 fails. An early end of data without chunking also gives 0, so a caller expecting
// toread bytes must compare the count.
WEAK int fd_read_body(int fd, FILE *out, wgint toread, wgint startpos, wgint *qtyread, wgint *qtywritten,
                      double *elapsed, int flags, FILE *out2)
{
  // Shared by every call, so two calls must not overlap.
  static char dlbuf[65536];
  bool exact = flags & RB_READ_EXACTLY, chunked = flags & RB_CHUNKED_TRANSFER_ENCODING;
  // Skipped bytes count as read but not as written: with startpos 100 and a 150-byte body, 150 are
  // read and the last 50 written.
  wgint skip = (flags & RB_SKIP_STARTPOS) ? startpos : 0;
  wgint sum_read = 0, sum_written = 0, chunk_left = 0;
  int ret = 0;
  double start = now_seconds();
  for (;;) {
    if (exact && !chunked && sum_read >= toread)
      break;
    wgint want = sizeof dlbuf;
    if (chunked) {
      if (chunk_left == 0) {
        char *line = fd_read_line(fd);
        if (!line) {
          ret = -1;
          break;
        }
        bool ok = parse_chunk_size(line, &chunk_left);
        xfree(line);
        if (!ok) {
          errno = EINVAL;
          ret = -1;
          break;
        }
        // A zero size marks the last chunk; one more line is consumed after it.
        if (chunk_left == 0) {
          line = fd_read_line(fd);
          if (!line)
            ret = -1;
          xfree(line);
          break;
        }
      }
      // Never reads past the chunk, so its line end stays for fd_read_line and chunk_left lands on
      // exactly 0.
      want = std::min(want, chunk_left);
    } else if (exact)
      want = std::min(want, toread - sum_read);
    int n = fd_read(fd, dlbuf, static_cast<int>(want), -1);
    if (n < 0) {
      ret = -1;
      break;
    }
    if (n == 0) {
      // End of data inside a chunked body is a truncated body.
      if (chunked) {
        errno = ECONNRESET;
        ret = -1;
      }
      break;
    }
    sum_read += n;
    const char *p = dlbuf;
    wgint len = n;
    if (skip > 0) {
      wgint s = std::min(skip, len);
      skip -= s;
      p += s;
      len -= s;
    }
    if (len > 0) {
      if (out && std::fwrite(p, 1, len, out) != static_cast<size_t>(len)) {
        ret = -2;
        break;
      }
      if (out2 && std::fwrite(p, 1, len, out2) != static_cast<size_t>(len)) {
        ret = -3;
        break;
      }
      sum_written += len;
    }
    if (chunked) {
      chunk_left -= n;
      if (chunk_left == 0) {
        // Takes the line end that follows the chunk data; left in place, it would be parsed as the
        // next size and fail for lack of digits.
        char *line = fd_read_line(fd);
        if (!line) {
          ret = -1;
          break;
        }
        xfree(line);
      }
    }
  }
  // Buffered writes may fail only when flushed, so a full disk can first show here.
  if (out && ret >= 0 && std::fflush(out) != 0)
    ret = -2;
  if (elapsed)
    *elapsed = now_seconds() - start;
  // The counts are added, not stored, even after an error, so the caller must initialise them;
  // elapsed is overwritten.
  if (qtyread)
    *qtyread += sum_read;
  if (qtywritten)
    *qtywritten += sum_written;
  return ret;
}

// Returns an allocated, NUL-terminated string the caller frees, or null on failure. End of data
// before any byte gives null with errno 0; after some bytes it gives the partial hunk. sizehint
// must be at least 2, and maxsize 0 means no limit.
WEAK char *fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint, long maxsize)
{
  long bufsize = sizehint;
  char *hunk = static_cast<char *>(xmalloc(bufsize));
  long tail = 0;
  for (;;) {
    int pklen = fd_peek(fd, hunk + tail, static_cast<int>(bufsize - 1 - tail), -1);
    if (pklen < 0) {
      xfree(hunk);
      return nullptr;
    }
    const char *end = terminator(hunk, hunk + tail, pklen);
    long remain;
    if (end) {
      // Only the bytes up to the terminator are consumed; whatever was peeked beyond it is left
      // for the next reader.
      remain = end - (hunk + tail);
      if (remain == 0) {
        hunk[tail] = '\0';
        return hunk;
      }
      if (bufsize - 1 < tail + remain) {
        bufsize = tail + remain + 1;
        hunk = static_cast<char *>(xrealloc(hunk, bufsize));
      }
    } else
      remain = pklen;
    int rdlen = fd_read(fd, hunk + tail, static_cast<int>(remain), 0);
    if (rdlen < 0) {
      xfree(hunk);
      return nullptr;
    }
    tail += rdlen;
    hunk[tail] = '\0';
    if (rdlen == 0) {
      if (tail == 0) {
        xfree(hunk);
        errno = 0;
        return nullptr;
      }
      return hunk;
    }
    if (end && rdlen == remain)
      return hunk;
    // The buffer doubles when full: a line starts at 128 and may reach 4096, so 4095 characters
    // without a newline end in ENOMEM.
    if (tail == bufsize - 1) {
      if (maxsize && bufsize >= maxsize) {
        xfree(hunk);
        errno = ENOMEM;
        return nullptr;
      }
      bufsize <<= 1;
      if (maxsize && bufsize > maxsize)
        bufsize = maxsize;
      hunk = static_cast<char *>(xrealloc(hunk, bufsize));
    }
  }
}

namespace {
const char *line_terminator(const char *, const char *peeked, int peeklen)
{
  const char *p = static_cast<const char *>(std::memchr(peeked, '\n', peeklen));
  return p ? p + 1 : nullptr;
}
} // namespace

WEAK char *fd_read_line(int fd) { return fd_read_hunk(fd, line_terminator, 128, 4096); }

// The text lives in a static buffer that the next call overwrites.
WEAK const char *retr_rate(wgint bytes, double secs)
{
  static char res[20];
  static const char *units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  if (secs == 0)
    secs = 1e-6;
  double dlrate = bytes / secs;
  int u = 0;
  while (u < 3 && dlrate >= 1024) {
    dlrate /= 1024;
    ++u;
  }
  // Keeps about three digits, with thresholds set where rounding would add one: 1536 bytes in 1 s
  // give "1.50 KB/s", while 9.996 prints as "10.0" rather than "10.00".
  std::snprintf(res, sizeof res, "%.*f %s", dlrate >= 99.95 ? 0 : dlrate >= 9.995 ? 1 : 2, dlrate, units[u]);
  return res;
}

WEAK wgint total_downloaded_bytes;
WEAK double total_download_time;
WEAK int numurls;
