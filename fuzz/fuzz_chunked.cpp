// Fuzz target: the chunked transfer coding as a server sends it. The bytes
// go through a socket pair into the body reader and into the reader that
// drains a body to keep a connection; a small decoder of its own says what
// each must make of them: the data written, the archive's copy of what
// came, success or failure, and where the connection is left.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz-check.h"
#include "http-private.h"
#include "init.h"
#include "retr.h"

FUZZ_FRAGMENTS("0", "1", "5", "a", "F", "ff", "10", "\r\n", "\n", " ", "\t", ";ext=1", ";", "\r\n\r\n",
               "hello", "0\r\n\r\n", "5\r\nhello\r\n", "X-Trailer: 1\r\n", "4000000000000000",
               "ffffffffffffffff", "-1", "+5", "0x5", "5 ", "g", "\r")

namespace {

// Framing lines: up to and including a line feed, without a NUL byte, and
// small enough for the protocol reader's buffer.
const std::size_t FRAMING_LINE_MAX = 4095;

struct expectation {
  bool ok = false;
  std::string body;
  std::size_t consumed = 0; // bytes of the input that make up the body
  bool trailer_fields = false;
};

struct reader {
  const std::string &in;
  std::size_t pos = 0;

  std::optional<std::string> line()
  {
    std::size_t lf = in.find('\n', pos);
    if (lf == std::string::npos || lf + 1 - pos > FRAMING_LINE_MAX)
      return std::nullopt;
    std::string l = in.substr(pos, lf + 1 - pos);
    if (l.find('\0') != std::string::npos)
      return std::nullopt;
    pos = lf + 1;
    return l;
  }
};

bool blank_line(const std::string &l)
{
  return l.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A size line: blanks, at least one hex digit, anything after the digits.
std::optional<std::uint64_t> size_of(const std::string &l)
{
  std::size_t i = l.find_first_not_of(" \t");
  if (i == std::string::npos)
    return std::nullopt;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < l.size(); ++i, ++digits) {
    char c = l[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0)
      break;
    if (v > (1ULL << 62) >> 4)
      return std::nullopt;
    v = v * 16 + d;
  }
  if (digits == 0 || v > (1ULL << 62))
    return std::nullopt;
  return v;
}

expectation decode(const std::string &in)
{
  expectation e;
  reader r{in};
  for (;;) {
    auto l = r.line();
    if (!l)
      return e;
    auto size = size_of(*l);
    if (!size)
      return e;
    if (*size == 0) {
      for (;;) {
        auto t = r.line();
        if (!t)
          return e;
        if (blank_line(*t))
          break;
        e.trailer_fields = true;
      }
      e.ok = true;
      e.consumed = r.pos;
      return e;
    }
    std::size_t have = std::min<std::uint64_t>(*size, in.size() - r.pos);
    e.body.append(in, r.pos, have);
    r.pos += have;
    if (have < *size)
      return e;
    auto end = r.line();
    if (!end || !blank_line(*end))
      return e;
  }
}

struct socket_pair {
  int fd[2] = {-1, -1};
  explicit socket_pair(const std::string &data)
  {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
      abort();
    // The whole input fits the socket buffer, so one write and a shutdown
    // show it to the reader as a server that sent it and closed.
    if (write(fd[1], data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      abort();
    shutdown(fd[1], SHUT_WR);
  }
  ~socket_pair()
  {
    close(fd[0]);
    close(fd[1]);
  }
  std::string rest() const
  {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
      out.append(buf, n);
    return out;
  }
};

void check_body_reader(const std::string &in, const expectation &e, int flags, wgint toread)
{
  socket_pair s(in);
  char *text = nullptr, *raw_text = nullptr;
  size_t len = 0, raw_len = 0;
  FILE *out = open_memstream(&text, &len);
  FILE *raw_out = open_memstream(&raw_text, &raw_len);
  wgint qread = 0, qwritten = 0;
  int ret = fd_read_body(s.fd[0], out, toread, 0, &qread, &qwritten, nullptr, flags, raw_out);
  std::fclose(out);
  std::fclose(raw_out);
  std::string body(text, len), raw(raw_text, raw_len);
  free(text);
  free(raw_text);
  check(ret == 0 || ret == -1);
  check((ret == 0) == e.ok);
  check(body == e.body);
  check(qread == static_cast<wgint>(e.body.size()) && qwritten == qread);
  // The archive's copy is the bytes as they came, framing included.
  check(in.compare(0, raw.size(), raw) == 0);
  if (e.ok)
    check(raw.size() == e.consumed && s.rest() == in.substr(e.consumed));
}

void check_skip(const std::string &in, const expectation &e)
{
  socket_pair s(in);
  bool kept = skip_short_body(s.fd[0], -1, true);
  // A connection kept for the next request must start right after the body.
  if (kept)
    check(e.ok && s.rest() == in.substr(e.consumed));
}

} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string in(reinterpret_cast<const char *>(data), std::min<std::size_t>(size, 60000));
  expectation e = decode(in);
  check_body_reader(in, e, RB_CHUNKED_TRANSFER_ENCODING, 0);
  // A declared length beside the chunking does not change the framing.
  check_body_reader(in, e, RB_CHUNKED_TRANSFER_ENCODING | RB_READ_EXACTLY, 3);
  check_skip(in, e);
  return 0;
}
