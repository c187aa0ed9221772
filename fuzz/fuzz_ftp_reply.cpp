// Fuzz target: the FTP reply reader and the reply parsers over arbitrary
// bytes. A reply is read to its final line or refused; a final line always
// starts with three digits and a blank; passive addresses and ports stay in
// range; a one-time password seed is short, plain and lower case.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connect.h"
#include "ftp-basic.h"
#include "host.h"
#include "init.h"

namespace {

void check_at(bool ok, int line)
{
  if (!ok) {
    std::fprintf(stderr, "fuzz_ftp_reply: check failed at line %d\n", line);
    abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

void check_line(const char *line)
{
  ip_address a;
  int port = -1;
  if (ftp_parse_pasv_reply(line, &a, &port) == FTP_COMMAND_OK)
    check(a.family == AF_INET && port >= 0 && port <= 65535);
  if (ftp_parse_epsv_reply(line, &port) == FTP_COMMAND_OK)
    check(port > 0 && port <= 65535);
  if (ftp_parse_lpsv_reply(line, &a, &port) == FTP_COMMAND_OK)
    check((a.family == AF_INET || a.family == AF_INET6) && port >= 0 && port <= 65535);
  stype st = ftp_parse_syst_reply(line);
  check(st >= SERVER_UNIX && st <= SERVER_OTHER);
  int sequence = -1;
  char *seed = nullptr;
  int otp = ftp_otp_challenge(line, &sequence, &seed);
  check(otp >= -1 && otp <= 1);
  if (otp == 1) {
    check(seed && *seed && std::strlen(seed) <= 16 && sequence >= 0);
    for (const char *p = seed; *p; ++p)
      check((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'));
  } else
    check(!seed);
  free(seed);
  check(reply_byte_count(line) >= 0);
  char t = ftp_process_type(line);
  check(t != '\0');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  opt.quiet = true;
  opt.readtimeout = 1;
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  // More than a socket buffer would block the writer; nothing past a few
  // lines changes what the reader does.
  if (size > 65536)
    size = 65536;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  if (size && write(sv[1], data, size) != static_cast<ssize_t>(size)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  for (int replies = 0; replies < 64; ++replies) {
    char *line = nullptr;
    if (ftp_response(sv[0], &line) != FTP_COMMAND_OK) {
      check(!line);
      break;
    }
    check(line && std::strlen(line) >= 4 && line[3] == ' ');
    for (int i = 0; i < 3; i++)
      check(line[i] >= '0' && line[i] <= '9');
    check(std::strncmp(ftp_last_respline, line, sizeof ftp_last_respline - 1) == 0);
    check_line(line);
    free(line);
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  check_line(text.c_str());
  fd_close(sv[0]);
  close(sv[1]);
  return 0;
}
