#include "retr.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <memory>
#include <string>

#include "connect.h"
#include "init.h"
#include "log.h"
#include "progress.h"
#include "ptimer.h"
#include "retr-decode.h"
#include "utils.h"

wgint total_downloaded_bytes;
double total_download_time;
int numurls;

// Body transfer

namespace {

// State of the rate limiter, reset for every body.
struct {
  wgint chunk_bytes;  // bytes in the current measuring chunk
  double chunk_start; // timer reading at its start
  double sleep_adjust; // error of the previous sleep, within -0.5..0.5 s
} limit_data;

void limit_bandwidth_reset()
{
  limit_data = {};
  // The kernel's default slack (50 us) would be a tenth of the short sleeps
  // below: ask for sleeps as exact as it can make them.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
}

// Sleeps when the bytes of the current chunk arrived faster than the limit
// allows. Very short sleeps are deferred and merged, and the error of each
// sleep corrects the next, because sleeping is imprecise at this scale. The
// merged sleep stays far below the time of a progress row: a longer one lets
// rows through at the speed of the link and pays for them later, so each row
// showed the burst's rate instead of the limit's.
const double MIN_LIMIT_SLEEP = 0.0002;
void limit_bandwidth(wgint bytes, ptimer *timer)
{
  double delta_t = ptimer_read(timer) - limit_data.chunk_start;
  limit_data.chunk_bytes += bytes;
  double expected = static_cast<double>(limit_data.chunk_bytes) / opt.limitrate;
  if (expected > delta_t) {
    double slp = expected - delta_t + limit_data.sleep_adjust;
    if (slp < MIN_LIMIT_SLEEP) {
      DEBUGP(("deferring a %.2f ms sleep (%s/%.2f).\n", slp * 1000,
              number_to_static_string(limit_data.chunk_bytes), delta_t));
      return;
    }
    DEBUGP(("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", slp * 1000,
            number_to_static_string(limit_data.chunk_bytes), limit_data.sleep_adjust * 1000));
    double t0 = ptimer_read(timer);
    xsleep(slp);
    double t1 = ptimer_measure(timer);
    limit_data.sleep_adjust = slp - (t1 - t0);
    if (limit_data.sleep_adjust > 0.5)
      limit_data.sleep_adjust = 0.5;
    // An oversleep is won back over the next few sleeps, not by letting a
    // whole row through at once.
    else if (limit_data.sleep_adjust < -MIN_LIMIT_SLEEP / 2)
      limit_data.sleep_adjust = -MIN_LIMIT_SLEEP / 2;
  }
  limit_data.chunk_bytes = 0;
  limit_data.chunk_start = ptimer_read(timer);
}

struct ptimer_deleter {
  void operator()(ptimer *p) const { ptimer_destroy(p); }
};

const std::size_t BODY_BUFFER_ALIGN = 4096;

bool blank_line_p(const char *line)
{
  for (; *line; ++line)
    if (*line != '\r' && *line != '\n' && *line != ' ' && *line != '\t')
      return false;
  return true;
}

// The WARC copy of a body keeps the bytes as they came, chunk framing
// included, so that the recorded head and body agree.
struct raw_copy {
  FILE *fp;
  bool failed = false;
  void add(const char *data, std::size_t len)
  {
    if (fp && !failed && len > 0 && std::fwrite(data, 1, len, fp) != len)
      failed = true;
  }
};

// A line of the chunk framing. An end of data there loses part of the
// body, so it is reported as a protocol error. So is a line without its
// line feed (cut off by the end of data) or with a NUL byte in it, which
// would read as shorter than it is: a chunk end or trailer line "\0junk"
// would pass as empty and the framing would be lost unnoticed.
char *chunk_line(int fd, raw_copy *raw)
{
  malloc_text line(fd_read_line(fd));
  if (!line) {
    if (errno == 0)
      errno = EPROTO;
    return nullptr;
  }
  std::size_t len = std::strlen(line.get());
  raw->add(line.get(), len);
  if (len == 0 || line.get()[len - 1] != '\n') {
    errno = EPROTO;
    return nullptr;
  }
  return line.release();
}

// Reads the line after a chunk's data; it must be empty, or the framing is
// lost.
bool read_chunk_end(int fd, raw_copy *raw)
{
  malloc_text line(chunk_line(fd, raw));
  if (!line)
    return false;
  bool ok = blank_line_p(line.get());
  if (!ok)
    errno = EPROTO;
  return ok;
}

// After the zero-size chunk: trailer fields up to the empty line. They are
// read (and dropped) so that a kept connection starts at the next response.
bool read_chunked_trailer(int fd, raw_copy *raw)
{
  for (;;) {
    malloc_text line(chunk_line(fd, raw));
    if (!line)
      return false;
    if (blank_line_p(line.get()))
      return true;
  }
}

// The next chunk's size from its size line; -1 (errno set) when there is no
// line or it is malformed.
wgint next_chunk_size(int fd, raw_copy *raw)
{
  malloc_text line(chunk_line(fd, raw));
  if (!line)
    return -1;
  wgint size;
  if (!parse_chunk_size(line.get(), &size)) {
    errno = EPROTO;
    return -1;
  }
  return size;
}

// Writes to an output stream, if there is one; false once the stream has
// failed.
bool write_body_data(FILE *fp, const char *data, int len)
{
  if (!fp)
    return true;
  fwrite(data, 1, len, fp);
  fflush(fp);
  return !ferror(fp);
}

// What read_between_updates returns when the short wait brought nothing.
const int NOTHING_YET = -2;

// One read under an interactive indicator: short waits keep the bar moving
// while data is slow, and the read time-out is then counted from the last
// read that brought data. -1 (errno set) on an error or the time-out.
int read_between_updates(int fd, char *buf, int size, ptimer *timer, double last_successful_read_tm)
{
  double tmout = 0.95;
  if (opt.readtimeout) {
    double waittm = ptimer_read(timer) - last_successful_read_tm;
    if (waittm + tmout > opt.readtimeout) {
      tmout = opt.readtimeout - waittm;
      if (tmout <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
  int n = fd_read(fd, buf, size, tmout);
  if (n < 0)
    return errno == ETIMEDOUT ? NOTHING_YET : -1;
  return n;
}

// Where the bytes of the document go (a decoder's output, or what a read
// brought when there is none): the output stream, past the bytes the file
// already has, counted.
struct decoded_output {
  FILE *fp;
  wgint *skip;
  wgint written;
};

bool write_decoded(void *context, const char *data, std::size_t len)
{
  auto *d = static_cast<decoded_output *>(context);
  if (*d->skip > 0) {
    wgint drop = std::min<wgint>(*d->skip, static_cast<wgint>(len));
    *d->skip -= drop;
    data += drop;
    len -= static_cast<std::size_t>(drop);
    if (len == 0)
      return true;
  }
  if (!write_body_data(d->fp, data, static_cast<int>(len)))
    return false;
  d->written += static_cast<wgint>(len);
  return true;
}

// Writes what a read brought to out, past the first *skip bytes (the part
// the file already has); with a decoder, those are bytes of the decoded
// document.
body_read_result write_received(FILE *out, body_decoder *decoder, const char *data, int len, wgint *skip,
                                wgint *sum_written)
{
  decoded_output d{out, skip, 0};
  body_read_result result = BODY_READ_OK;
  if (!decoder) {
    if (!write_decoded(&d, data, static_cast<std::size_t>(len)))
      result = BODY_WRITE_FAILED;
  } else {
    decode_result dr = decoder->feed(data, static_cast<std::size_t>(len), write_decoded, &d);
    if (dr == DECODE_CORRUPT) {
      errno = EPROTO;
      result = BODY_READ_FAILED;
    } else if (dr == DECODE_SINK_FAILED)
      result = BODY_WRITE_FAILED;
  }
  *sum_written += d.written;
  return result;
}

} // namespace

wgint next_chunk_size(int fd)
{
  raw_copy none{nullptr};
  return next_chunk_size(fd, &none);
}

bool read_chunk_end(int fd)
{
  raw_copy none{nullptr};
  return read_chunk_end(fd, &none);
}

bool read_chunked_trailer(int fd)
{
  raw_copy none{nullptr};
  return read_chunked_trailer(fd, &none);
}

bool parse_chunk_size(const char *line, wgint *size)
{
  while (*line == ' ' || *line == '\t')
    ++line;
  // Unsigned parsing takes no sign. A size beyond 2^62 is not a body anyone
  // sends and would overflow the counters. Chunk extensions (";name=value")
  // and blanks after the digits are ignored.
  unsigned long long value;
  auto [end, ec] = std::from_chars(line, line + std::strlen(line), value, 16);
  if (ec != std::errc() || value > (1ULL << 62))
    return false;
  *size = static_cast<wgint>(value);
  return true;
}

body_read_result fd_read_body(int fd, FILE *out, wgint toread, wgint startpos, wgint *bytes_read,
                              wgint *bytes_written, double *elapsed, int flags, FILE *out2,
                              body_decoder *decoder)
{
  // A rate limit keeps reads small, so that one read never brings more than
  // the limiter can spread out. Without one, a large read cuts the system
  // calls per byte (read, wait and write are each paid once per read), which
  // is most of the cost of a fast transfer.
  const int LIMITED_READ_SIZE = 8192;
  const int UNLIMITED_READ_SIZE = 128 * 1024;
  const int bufsize = opt.limitrate ? LIMITED_READ_SIZE : UNLIMITED_READ_SIZE;
  // Page-aligned: the kernel copies into a buffer that is not aligned to a
  // cache line at about a third of the speed.
  // Kept for the run: a mirror reads many small bodies, and a fresh buffer
  // of this size is a memory mapping made and dropped for each of them.
  static malloc_text dlbuf;
  static int dlbuf_size;
  if (dlbuf_size != bufsize) {
    dlbuf.reset(static_cast<char *>(std::aligned_alloc(BODY_BUFFER_ALIGN, bufsize)));
    if (!dlbuf)
      xalloc_die();
    dlbuf_size = bufsize;
  }
  bool chunked = flags & RB_CHUNKED_TRANSFER_ENCODING;
  // The chunk sizes delimit a chunked body, whatever length was declared.
  bool exact = (flags & RB_READ_EXACTLY) && !chunked;
  wgint skip = (flags & RB_SKIP_STARTPOS) ? startpos : 0;

  progress_indicator *progress = nullptr;
  bool progress_interactive = false;
  if (opt.verbose > 0) {
    // A length of 0 means unknown: the indicator then shows no total.
    wgint total = toread > 0 ? (skip ? toread : startpos + toread) : 0;
    progress = progress_create(skip ? 0 : startpos, total);
    progress_interactive = progress_interactive_p(progress);
  }
  if (opt.limitrate)
    limit_bandwidth_reset();

  std::unique_ptr<ptimer, ptimer_deleter> timer;
  if (progress || elapsed || opt.limitrate)
    timer.reset(ptimer_new());
  int rdsize = opt.limitrate && opt.limitrate < bufsize ? static_cast<int>(opt.limitrate) : bufsize;

  raw_copy raw{out2};
  double last_successful_read_tm = 0;
  wgint sum_read = 0, sum_written = 0, remaining_chunk_size = 0;
  body_read_result ret = BODY_READ_OK;

  while (!exact || sum_read < toread) {
    int rdsize_now = rdsize;
    if (chunked) {
      if (remaining_chunk_size == 0) {
        remaining_chunk_size = next_chunk_size(fd, &raw);
        if (remaining_chunk_size < 0) {
          ret = BODY_READ_FAILED;
          break;
        }
        if (remaining_chunk_size == 0) {
          if (!read_chunked_trailer(fd, &raw))
            ret = BODY_READ_FAILED;
          break;
        }
      }
      if (remaining_chunk_size < rdsize_now)
        rdsize_now = static_cast<int>(remaining_chunk_size);
    } else if (exact && toread - sum_read < rdsize_now)
      rdsize_now = static_cast<int>(toread - sum_read);

    int n = progress_interactive
                ? read_between_updates(fd, dlbuf.get(), rdsize_now, timer.get(), last_successful_read_tm)
                : fd_read(fd, dlbuf.get(), rdsize_now, -1);
    if (n < 0 && !(progress_interactive && n == NOTHING_YET)) {
      ret = BODY_READ_FAILED;
      break;
    }
    if (n == 0) {
      // The end of data inside a chunked body loses its last part.
      if (chunked) {
        errno = EPROTO;
        ret = BODY_READ_FAILED;
      }
      break;
    }
    if (n == NOTHING_YET)
      n = 0;

    if (timer) {
      double now = ptimer_measure(timer.get());
      if (n > 0)
        last_successful_read_tm = now;
    }

    if (n > 0) {
      sum_read += n;
      // Every byte received, also those the local file already has.
      raw.add(dlbuf.get(), static_cast<std::size_t>(n));
      if (raw.failed)
        break;
      ret = write_received(out, decoder, dlbuf.get(), n, &skip, &sum_written);
      if (ret != BODY_READ_OK)
        break;
      if (chunked) {
        remaining_chunk_size -= n;
        if (remaining_chunk_size == 0 && !read_chunk_end(fd, &raw)) {
          ret = BODY_READ_FAILED;
          break;
        }
      }
    }

    if (opt.limitrate)
      limit_bandwidth(n, timer.get());
    if (progress)
      progress_update(progress, n, ptimer_read(timer.get()));
  }

  // A stream that stopped short of its end lost the rest of the document,
  // whatever the framing said.
  if (ret == BODY_READ_OK && decoder && !decoder->finish()) {
    errno = EPROTO;
    ret = BODY_READ_FAILED;
  }
  if (raw.failed || (out2 && std::fflush(out2) != 0))
    ret = BODY_COPY_WRITE_FAILED;
  int saved_errno = errno;
  if (timer)
    ptimer_measure(timer.get());
  if (progress)
    progress_finish(progress, ptimer_read(timer.get()));
  if (elapsed)
    *elapsed = ptimer_read(timer.get());
  if (bytes_read)
    *bytes_read += sum_read;
  if (bytes_written)
    *bytes_written += sum_written;
  errno = saved_errno;
  return ret;
}

// Protocol text

char *fd_read_hunk(int fd, hunk_terminator_t terminator, long sizehint, long maxsize, bool read_ahead)
{
  long bufsize = sizehint;
  if (maxsize && maxsize < bufsize)
    std::abort();
  malloc_text hunk(static_cast<char *>(xmalloc(bufsize)));
  auto grow = [&](long size) {
    bufsize = size;
    hunk.reset(static_cast<char *>(xrealloc(hunk.release(), bufsize)));
  };
  long tail = 0;
  // A full buffer doubles, up to maxsize: a peer that never sends the
  // terminator must not grow us without end. False (ENOMEM) at the bound.
  auto grow_when_full = [&] {
    if (tail < bufsize - 1)
      return true;
    if (maxsize && bufsize >= maxsize) {
      errno = ENOMEM;
      return false;
    }
    grow(maxsize && bufsize * 2 > maxsize ? maxsize : bufsize * 2);
    return true;
  };

  while (read_ahead) {
    const char *data;
    int n = fd_read_ahead(fd, &data, -1);
    if (n < 0)
      return nullptr;
    if (n == 0) {
      if (tail == 0) {
        errno = 0;
        return nullptr;
      }
      return hunk.release();
    }
    int take = static_cast<int>(std::min<long>(n, bufsize - 1 - tail));
    std::memcpy(hunk.get() + tail, data, take);
    const char *end = terminator(hunk.get(), hunk.get() + tail, take);
    int used = end ? static_cast<int>(end - (hunk.get() + tail)) : take;
    fd_consume(fd, used);
    tail += used;
    hunk.get()[tail] = '\0';
    if (end)
      return hunk.release();
    if (!grow_when_full())
      return nullptr;
  }

  for (;;) {
    int pklen = fd_peek(fd, hunk.get() + tail, static_cast<int>(bufsize - 1 - tail), -1);
    if (pklen < 0)
      return nullptr;
    const char *end = pklen > 0 ? terminator(hunk.get(), hunk.get() + tail, pklen) : nullptr;
    long remain;
    if (end) {
      remain = end - (hunk.get() + tail);
      if (remain == 0) {
        hunk.get()[tail] = '\0';
        return hunk.release();
      }
      if (bufsize - 1 < tail + remain)
        grow(tail + remain + 1);
    } else
      remain = pklen;

    // The data was peeked already, so the read needs no waiting.
    int rdlen = remain ? fd_read(fd, hunk.get() + tail, static_cast<int>(remain), 0) : 0;
    if (rdlen < 0)
      return nullptr;
    tail += rdlen;
    hunk.get()[tail] = '\0';

    if (rdlen == 0) {
      if (tail == 0) {
        errno = 0;
        return nullptr;
      }
      return hunk.release();
    }
    if (end && rdlen == remain)
      return hunk.release();

    if (!grow_when_full())
      return nullptr;
  }
}

namespace {

const char *line_terminator(const char *, const char *peeked, int peeklen)
{
  const char *p = static_cast<const char *>(std::memchr(peeked, '\n', peeklen));
  return p ? p + 1 : nullptr;
}

} // namespace

char *fd_read_line(int fd)
{
  return fd_read_hunk(fd, line_terminator, 128, 4096);
}

// Rates

double calc_rate(wgint bytes, double secs, int *units)
{
  if (bytes < 0 || secs < 0)
    std::abort();
  // A zero duration means "too short to measure", not an infinite rate.
  if (secs == 0)
    secs = ptimer_resolution() / 2.0;
  double dlrate = bytes / secs;
  if (dlrate < 1024.0)
    *units = 0;
  else if (dlrate < 1024.0 * 1024.0)
    *units = 1, dlrate /= 1024.0;
  else if (dlrate < 1024.0 * 1024.0 * 1024.0)
    *units = 2, dlrate /= (1024.0 * 1024.0);
  else
    *units = 3, dlrate /= (1024.0 * 1024.0 * 1024.0);
  return dlrate;
}

int rate_decimals(double rate)
{
  return rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
}

const char *retr_rate(wgint bytes, double secs)
{
  static char res[20];
  static const char *rate_names[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int units;
  double dlrate = calc_rate(bytes, secs, &units);
  std::snprintf(res, sizeof res, "%.*f %s", rate_decimals(dlrate), dlrate, rate_names[units]);
  return res;
}
