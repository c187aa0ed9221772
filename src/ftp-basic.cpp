// FTP control commands: formatting a command line, reading a reply, and
// one function per command that judges the reply it gets.

#include "ftp-basic.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>

#include "connect.h"
#include "ftp-opie.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "retr.h"
#include "utils.h"

// Drives an FTP control connection by exchanging one request line for one complete reply at a
// time. Most command functions go through send_and_read, which builds the line with ftp_request,
// writes it, and lets ftp_response read up to the final reply line, whose first digit the command
// then turns into a uerr_t. Login must come first, since ftp_login also consumes the greeting. The
// buffer here and last_reply_lines are shared by all connections and describe only the latest
// reply, so a challenge has to be extracted before another command is sent. The ftp_parse
// functions work on text alone and need no socket.
char ftp_last_respline[128];

namespace {
// Every line of the last reply: a one-time password challenge may sit in
// an earlier line of a multi-line 331, and the pass phrase must not go out
// in clear to a server that asked for an answer.
std::string last_reply_lines;
}

namespace {

// No server needs more lines than this for one reply; a peer that never
// sends a final line is cut off instead of being read forever.
constexpr int MAX_REPLY_LINES = 1000;
// A one-time password count beyond this is a server making the client
// hash for minutes; RFC 2289 counts start far lower.
constexpr int MAX_OTP_SEQUENCE = SKEY_MAX_SEQUENCE;

// The reply class: the first digit of the final line.
char reply_class(const char *line) { return line[0]; }

// A line such as "230-Welcome" continues the reply, while "230 Done" ends it. The && chain stops
// at a terminating NUL, so short lines are not read past their end. A line accepted here has at
// least four characters, which lets the parsers below start at offset 4.
bool final_reply_line_p(const char *line)
{
  return ascii_digit_p(line[0]) && ascii_digit_p(line[1]) && ascii_digit_p(line[2]) && line[3] == ' ';
}

// Sends "command value" and reads the reply; on FTP_COMMAND_OK *reply
// holds the final line.
uerr_t send_and_read(int csock, const char *command, const char *value, malloc_text *reply)
{
  // The request is a heap copy owned here and freed before the write result is judged, so the
  // early return leaks nothing.
  char *request = ftp_request(command, value);
  int nwritten = fd_write(csock, request, static_cast<int>(std::strlen(request)), -1);
  free(request);
  if (nwritten <= 0)
    return WRITE_FAILED;
  char *line = nullptr;
  uerr_t err = ftp_response(csock, &line);
  // Frees the previous reply held by the caller. After a read failure line is null, so callers
  // must check the returned code before they look at the reply. A failed write returns earlier and
  // leaves the old reply in place.
  reply->reset(line);
  return err;
}

// A run of digits as one byte: the value modulo 256 (an empty run is 0).
const char *read_byte_number(const char *s, unsigned char *out)
{
  // Masking at each step gives the same result as one final modulo and keeps long digit runs from
  // overflowing: "300" goes 3, 30, then 300 & 0xff = 44. The returned pointer stands on the first
  // non-digit, which the caller checks as the separator.
  unsigned value = 0;
  for (; ascii_digit_p(*s); ++s)
    value = (value * 10 + (*s - '0')) & 0xff;
  *out = static_cast<unsigned char>(value);
  return s;
}

const char *skip_to_digit(const char *s)
{
  while (*s && !ascii_digit_p(*s))
    ++s;
  return s;
}

// Binds a listening socket on the control connection's local address.
uerr_t listen_beside_control(int csock, ip_address *local, int *local_sock, int *port)
{
  // The data socket uses the address the server already sees on this connection. Port 0 asks the
  // system for a free port, and the callers announce the value bind_local leaves in *port.
  if (!socket_ip_address(csock, local, SOCKET_LOCAL_END))
    return FTP_SYSTEM_ERROR;
  *port = 0;
  *local_sock = bind_local(local, port);
  if (*local_sock < 0)
    return FTP_SYSTEM_ERROR;
  return FTP_COMMAND_OK;
}

// The common end of PORT, EPRT and LPRT: the listening socket goes to the
// caller only when the server took the address.
uerr_t announce_port(int csock, const char *command, const char *argument, int *local_sock)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, command, argument, &reply);
  if (err == FTP_COMMAND_OK && reply_class(reply.get()) != '2')
    err = FTP_PORT_FAILED;
  // Covers both a refused command and a failed exchange. The socket is closed and set to -1, so
  // the caller has nothing to close after an error.
  if (err != FTP_COMMAND_OK) {
    fd_close(*local_sock);
    *local_sock = -1;
  }
  return err;
}

// Finds "word" at a word start in text, ignoring case.
const char *find_word_nocase(const char *text, const char *word)
{
  std::size_t len = std::strlen(word);
  // A match may begin at the start of the text or after a blank, comma, "[" or "(". Thus "[otp-md5
  // " is found but "xotp-md5 " is not.
  for (const char *p = text; *p; ++p)
    if ((p == text || *(p - 1) == ' ' || *(p - 1) == ',' || *(p - 1) == '[' || *(p - 1) == '(') &&
        strncasecmp(p, word, len) == 0)
      return p;
  return nullptr;
}

// Whether pass may be sent to the server in a PASS command as it is.
bool otp_names_other_algorithm(const char *text)
{
  // True as soon as one "otp-" word is not "otp-md5 ", for example "otp-sha1 ". Stepping 4 bytes
  // moves past the prefix just examined, so the search advances.
  for (const char *p = text; (p = find_word_nocase(p, "otp-")) != nullptr; p += 4)
    if (strncasecmp(p, "otp-md5 ", 8) != 0)
      return true;
  return false;
}

} // namespace

// Returns a malloc'd line ending in CR LF that the caller must free. A null value gives the bare
// command, while an empty one still adds the separating blank, as in "PASS ".
char *ftp_request(const char *command, const char *value)
{
  std::string line = command;
  if (value) {
    std::string clean = value;
    bool had_newline = false;
    for (char &c : clean)
      if (c == '\r' || c == '\n') {
        // A line break inside a value would end the command and make the server read the rest as
        // another one. The value "a\r\nDELE b" therefore goes out as "a  DELE b" on a single line.
        c = ' ';
        had_newline = true;
      }
    // The password itself is never shown, not even in this note.
    bool secret = std::strncmp(command, "PASS", 4) == 0;
    if (had_newline)
      DEBUGP(("\nDetected newlines in %s \"%s\"; changing to %s \"%s\"\n", command,
              secret ? "Turtle Power!" : escnonprint(value), command,
              secret ? "Turtle Power!" : escnonprint(clean.c_str())));
    line += ' ';
    line += clean;
  }
  // Computed outside the value block because the two log branches below need it even for commands
  // without a value. Logging comes before CR LF is appended, so the escaped text shows only the
  // command.
  bool is_pass = std::strncmp(command, "PASS", 4) == 0;
  // Names in commands may come from a server's listing: shown escaped.
  if (opt.serverresponse) {
    if (is_pass)
      logputs(LOG_UNCONDITIONAL, "--> PASS Turtle Power!\n\n");
    else
      logprintf(LOG_UNCONDITIONAL, "--> %s\r\n\n", escnonprint(line.c_str()));
  } else if (opt.debug)
    debug_logprintf("\n--> %s\r\n\n", is_pass ? "PASS Turtle Power!" : escnonprint(line.c_str()));
  line += "\r\n";
  return xstrdup(line.c_str());
}

// On success *ret_line is a malloc'd final line that the caller owns; on failure it is null.
// FTP_COMMAND_OK means only that a complete reply arrived, even if it is a 5xx refusal, so each
// command must still judge the class.
uerr_t ftp_response(int fd, char **ret_line)
{
  *ret_line = nullptr;
  // Cleared for each reply, so a challenge from an earlier reply cannot be matched against a later
  // one.
  last_reply_lines.clear();
  for (int lines = 0;; ++lines) {
    // Checked before reading, so at most 1000 lines are taken. If the thousandth is still not
    // final, the reply counts as a read error.
    if (lines == MAX_REPLY_LINES) {
      DEBUGP(("A reply of more than %d lines; giving up on it.\n", MAX_REPLY_LINES));
      return FTP_READ_ERROR;
    }
    malloc_text line(fd_read_line(fd));
    if (!line) {
      if (errno == ENOMEM)
        DEBUGP(("A reply line too long to be real; giving up on it.\n"));
      return FTP_READ_ERROR;
    }
    std::size_t len = strip_line_end(line.get());
    if (opt.serverresponse)
      logprintf(LOG_UNLESS_QUIET, "%s\n", quotearg_style(escape_quoting_style, line.get()));
    else
      DEBUGP(("%s\n", quotearg_style(escape_quoting_style, line.get())));
    // Continuation lines are kept too, each with a closing newline that otp_challenge_in_reply
    // relies on to split them.
    last_reply_lines.append(line.get(), len).push_back('\n');
    if (final_reply_line_p(line.get())) {
      // The global copy is cut to 127 characters plus the NUL; the caller receives the full line.
      std::snprintf(ftp_last_respline, sizeof ftp_last_respline, "%s", line.get());
      *ret_line = line.release();
      return FTP_COMMAND_OK;
    }
  }
}

// Returns 1 for a challenge that can be answered, 0 for none, and -1 for one that must not be
// answered with the plain password. For "331 otp-md5 99 AbC123 ext" it sets *sequence to 99 and
// *seed to a malloc'd "abc123". *sequence is written only on success, and *seed is null otherwise.
int ftp_otp_challenge(const char *line, int *sequence, char **seed)
{
  *seed = nullptr;
  // Skips the reply code and its separator; a line shorter than four characters yields an empty
  // text instead of a pointer beyond its end.
  const char *text = line + (std::strlen(line) >= 4 ? 4 : std::strlen(line));
  const char *p = nullptr;
  // The words are tried in this order, whatever their order in the text. Each includes its
  // trailing blank, so p lands directly on the count.
  for (const char *word : {"otp-md5 ", "s/key ", "opiekey "})
    if ((p = find_word_nocase(text, word)) != nullptr) {
      p += std::strlen(word);
      break;
    }
  if (!p)
    // Some other one-time algorithm: its answer cannot be computed, and
    // the pass phrase itself must not go out in clear.
    return otp_names_other_algorithm(text) ? -1 : 0;
  if (!ascii_digit_p(*p))
    return -1;
  long count = 0;
  for (; ascii_digit_p(*p); ++p) {
    count = count * 10 + (*p - '0');
    // Testing after each digit stops the loop long before count could overflow, however many
    // digits the server sends.
    if (count > MAX_OTP_SEQUENCE)
      return -1;
  }
  if (*p != ' ')
    return -1;
  ++p;
  const char *end = p;
  while (*end && *end != ' ')
    ++end;
  // RFC 2289: a seed is 1 to 16 letters and digits.
  if (end == p || end - p > 16)
    return -1;
  for (const char *q = p; q < end; ++q)
    if (!ascii_alnum_p(*q))
      return -1;
  *sequence = static_cast<int>(count);
  std::string s(p, end);
  // The seed is folded to lower case before hashing, so "AbC123" and "abc123" give the same
  // response.
  for (char &c : s)
    c = ascii_lower(c);
  *seed = xstrdup(s.c_str());
  return 1;
}

namespace {
// The first line of the last reply that holds a challenge decides; a
// continuation line without the reply code is read from its first byte.
int otp_challenge_in_reply(int *sequence, char **seed)
{
  std::size_t start = 0;
  while (start < last_reply_lines.size()) {
    // The stored text ends in a newline, so this search succeeds whenever start is inside it.
    std::size_t end = last_reply_lines.find('\n', start);
    std::string line = last_reply_lines.substr(start, end - start);
    start = end + 1;
    // ftp_otp_challenge skips four bytes unconditionally. A bare continuation line such as
    // "otp-md5 99 abc" gets "331-" put in front, so that the skip removes the prefix and not part
    // of the challenge.
    bool coded = line.size() >= 4 && ascii_digit_p(line[0]) && ascii_digit_p(line[1]) && ascii_digit_p(line[2]) &&
                 (line[3] == '-' || line[3] == ' ');
    if (!coded)
      line.insert(0, "331-");
    int challenge = ftp_otp_challenge(line.c_str(), sequence, seed);
    if (challenge != 0)
      return challenge;
  }
  return 0;
}
} // namespace

// Expects a fresh connection whose greeting has not been read. The steps are greeting (2xx), USER,
// then PASS only if USER was answered with 3xx.
uerr_t ftp_login(int csock, const char *user, const char *password)
{
  char *greeting = nullptr;
  uerr_t err = ftp_response(csock, &greeting);
  malloc_text reply(greeting);
  if (err != FTP_COMMAND_OK)
    return err;
  if (reply_class(reply.get()) != '2')
    return FTP_SERVER_ERROR;

  err = send_and_read(csock, "USER", user, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  // A 2xx reply to USER means the server wants no password, so none is sent.
  if (reply_class(reply.get()) == '2')
    return FTP_COMMAND_OK;
  if (reply_class(reply.get()) != '3')
    return FTP_LOGIN_REFUSED;

  std::string pass = password ? password : "";
  int sequence = 0;
  char *seed = nullptr;
  // Must run before PASS is sent, because reading the next reply clears the stored lines that hold
  // the challenge.
  int challenge = otp_challenge_in_reply(&sequence, &seed);
  const char *response = nullptr;
  if (challenge > 0) {
    response = skey_response(sequence, seed, pass.c_str());
    free(seed);
    if (!response)
      challenge = -1;
  }
  // Reached for a malformed or unsupported challenge, and also when skey_response gives no answer.
  // Either way the login ends without PASS.
  if (challenge < 0) {
    DEBUGP(("One-time password challenge that cannot be answered; not sending the password.\n"));
    return FTP_LOGIN_REFUSED;
  }
  // The computed answer takes the place of the password; without a challenge the password goes out
  // as given, or empty when it was null.
  if (response)
    pass = response;
  err = send_and_read(csock, "PASS", pass.c_str(), &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  return reply_class(reply.get()) == '2' ? FTP_COMMAND_OK : FTP_LOGIN_INCORRECT;
}

uerr_t ftp_port(int csock, int *local_sock)
{
  ip_address local;
  int port;
  uerr_t err = listen_beside_control(csock, &local, local_sock, &port);
  if (err != FTP_COMMAND_OK)
    return err;
  // PORT can carry only four address bytes. The family is known only after the socket is already
  // listening, so it has to be closed here.
  if (local.family != AF_INET) {
    fd_close(*local_sock);
    *local_sock = -1;
    return FTP_SYSTEM_ERROR;
  }
  char arg[64];
  std::snprintf(arg, sizeof arg, "%d,%d,%d,%d,%d,%d", local.bytes[0], local.bytes[1], local.bytes[2],
                local.bytes[3], port >> 8, port & 0xff);
  return announce_port(csock, "PORT", arg, local_sock);
}

uerr_t ftp_eprt(int csock, int *local_sock)
{
  ip_address local;
  int port;
  uerr_t err = listen_beside_control(csock, &local, local_sock, &port);
  if (err != FTP_COMMAND_OK)
    return err;
  char text[INET6_ADDRSTRLEN];
  inet_ntop(local.family, local.bytes, text, sizeof text);
  char arg[64];
  std::snprintf(arg, sizeof arg, "|%d|%s|%d|", local.family == AF_INET ? 1 : 2, text, port);
  return announce_port(csock, "EPRT", arg, local_sock);
}

uerr_t ftp_lprt(int csock, int *local_sock)
{
  ip_address local;
  int port;
  uerr_t err = listen_beside_control(csock, &local, local_sock, &port);
  if (err != FTP_COMMAND_OK)
    return err;
  int nbytes = local.family == AF_INET ? 4 : 16;
  std::string arg = std::to_string(local.family == AF_INET ? 4 : 6) + "," + std::to_string(nbytes);
  for (int i = 0; i < nbytes; ++i) {
    arg += ',';
    arg += std::to_string(local.bytes[i]);
  }
  arg += ",2,";
  arg += std::to_string(port >> 8);
  arg += ',';
  arg += std::to_string(port & 0xff);
  return announce_port(csock, "LPRT", arg.c_str(), local_sock);
}

uerr_t ftp_parse_pasv_reply(const char *line, ip_address *addr, int *port)
{
  if (std::strlen(line) < 4)
    return FTP_BAD_PASV_REPLY;
  // Parentheses are not required, since servers differ in the text before the numbers. Starting
  // after the code keeps the digits of "227" from being read as the address.
  const char *s = skip_to_digit(line + 4);
  if (!*s)
    return FTP_BAD_PASV_REPLY;
  unsigned char n[6];
  for (int i = 0; i < 6; ++i) {
    s = read_byte_number(s, &n[i]);
    if (i < 5) {
      if (*s != ',')
        return FTP_BAD_PASV_REPLY;
      ++s;
    }
  }
  *addr = ip_address{};
  addr->family = AF_INET;
  std::memcpy(addr->bytes, n, 4);
  *port = n[4] * 256 + n[5];
  return FTP_COMMAND_OK;
}

uerr_t ftp_pasv(int csock, ip_address *addr, int *port)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "PASV", nullptr, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  if (reply_class(reply.get()) != '2')
    return FTP_NO_PASSIVE;
  return ftp_parse_pasv_reply(reply.get(), addr, port);
}

uerr_t ftp_parse_epsv_reply(const char *line, int *port)
{
  const char *s = std::strchr(line, '(');
  if (!s)
    return FTP_BAD_PASV_REPLY;
  char delim = s[1];
  // The delimiter can be any printable character except the blank, but must appear three times,
  // leaving the protocol and address fields empty. Comparing from left to right stops at a NUL
  // before anything beyond it is read.
  if (delim < 33 || delim > 126 || s[2] != delim || s[3] != delim)
    return FTP_BAD_PASV_REPLY;
  s += 4;
  long value = 0;
  const char *digits = s;
  // "(|||5001|)" yields 5001. The limit is tested on each digit, so value cannot overflow; an
  // empty run, port 0 or a missing closing delimiter is rejected below.
  for (; ascii_digit_p(*s); ++s)
    if ((value = value * 10 + (*s - '0')) > 65535)
      return FTP_BAD_PASV_REPLY;
  if (s == digits || value == 0 || s[0] != delim || s[1] != ')')
    return FTP_BAD_PASV_REPLY;
  *port = static_cast<int>(value);
  return FTP_COMMAND_OK;
}

uerr_t ftp_epsv(int csock, const ip_address *peer, int *port)
{
  malloc_text reply;
  // The argument names the address family of the peer. The reply carries only a port, so the
  // caller must connect to the address it already has.
  uerr_t err = send_and_read(csock, "EPSV", peer->family == AF_INET ? "1" : "2", &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  if (reply_class(reply.get()) != '2')
    return FTP_NO_PASSIVE;
  DEBUGP(("respline is %s\n", escnonprint(reply.get())));
  return ftp_parse_epsv_reply(reply.get(), port);
}

uerr_t ftp_parse_lpsv_reply(const char *line, ip_address *addr, int *port)
{
  if (std::strlen(line) < 4)
    return FTP_BAD_PASV_REPLY;
  const char *s = skip_to_digit(line + 4);
  if (!*s)
    return FTP_BAD_PASV_REPLY;
  unsigned char family, len, plen, hi, lo;
  s = read_byte_number(s, &family);
  // When *s is the final NUL the comparison fails and the function returns at once, so the pointer
  // moved past the end is never used. The same pattern guards each separator below.
  if ((family != 4 && family != 6) || *s++ != ',')
    return FTP_BAD_PASV_REPLY;
  s = read_byte_number(s, &len);
  // The length must match the family exactly, which also keeps the copy loop within bytes[16].
  if (*s++ != ',' || len > 16 || (family == 4 && len != 4) || (family == 6 && len != 16))
    return FTP_BAD_PASV_REPLY;
  unsigned char bytes[16];
  for (int i = 0; i < len; ++i) {
    s = read_byte_number(s, &bytes[i]);
    if (*s++ != ',')
      return FTP_BAD_PASV_REPLY;
  }
  s = read_byte_number(s, &plen);
  if (*s++ != ',' || plen > 2)
    return FTP_BAD_PASV_REPLY;
  s = read_byte_number(s, &hi);
  if (*s++ != ',')
    return FTP_BAD_PASV_REPLY;
  read_byte_number(s, &lo);
  *addr = ip_address{};
  addr->family = family == 4 ? AF_INET : AF_INET6;
  std::memcpy(addr->bytes, bytes, len);
  *port = hi * 256 + lo;
  DEBUGP(("lpsv addr is: %s\n", print_address(addr)));
  DEBUGP(("tmpprt[0] is: %d\n", hi));
  DEBUGP(("tmpprt[1] is: %d\n", lo));
  DEBUGP(("*port is: %d\n", *port));
  return FTP_COMMAND_OK;
}

uerr_t ftp_lpsv(int csock, ip_address *addr, int *port)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "LPSV", nullptr, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  if (reply_class(reply.get()) != '2')
    return FTP_NO_PASSIVE;
  return ftp_parse_lpsv_reply(reply.get(), addr, port);
}

uerr_t ftp_type(int csock, int type)
{
  char arg[2] = {static_cast<char>(type), '\0'};
  malloc_text reply;
  uerr_t err = send_and_read(csock, "TYPE", arg, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  return reply_class(reply.get()) == '2' ? FTP_COMMAND_OK : FTP_UNKNOWN_TYPE;
}

uerr_t ftp_cwd(int csock, const char *dir)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "CWD", dir, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  // Only 5xx is taken to mean that the directory is missing. Any other reply outside 2xx, such as
  // a temporary 4xx, becomes a read error so that callers can tell the two apart.
  switch (reply_class(reply.get())) {
  case '5':
    return FTP_NO_SUCH_ENTRY;
  case '2':
    return FTP_COMMAND_OK;
  default:
    return FTP_READ_ERROR;
  }
}

uerr_t ftp_rest(int csock, wgint offset)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "REST", std::to_string(offset).c_str(), &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  // Success is 3xx, not 2xx: the server has noted the offset and waits for the transfer command
  // that uses it.
  return reply_class(reply.get()) == '3' ? FTP_COMMAND_OK : FTP_REST_FAILED;
}

uerr_t ftp_retr(int csock, const char *file)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "RETR", file, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  // A 1xx reply announces that the data is on its way, so success here means the transfer has
  // started, not finished. The closing reply on the control connection is still to be read.
  switch (reply_class(reply.get())) {
  case '5':
    return FTP_NO_SUCH_ENTRY;
  case '1':
    return FTP_COMMAND_OK;
  default:
    return FTP_READ_ERROR;
  }
}

uerr_t ftp_list(int csock, const char *file, stype server_type)
{
  // Not every server knows "-a"; VMS servers take it for a file name.
  const char *with_a[] = {"-a", nullptr};
  const char *plain[] = {nullptr};
  const char **options = server_type == SERVER_VMS ? plain : with_a;
  int count = server_type == SERVER_VMS ? 1 : 2;
  uerr_t err = FTP_READ_ERROR;
  // A server other than VMS is asked with "-a" first and, on any reply but 1xx, once more without
  // it. A failed exchange ends the loop at once, since a retry would use the same broken
  // connection. When both tries are refused, the result of the last one is returned.
  for (int i = 0; i < count; ++i) {
    std::string arg;
    if (options[i])
      arg = options[i];
    if (file) {
      if (!arg.empty())
        arg += ' ';
      arg += file;
    }
    malloc_text reply;
    // Without options and file name the value is null, so "LIST" goes out with no trailing blank.
    err = send_and_read(csock, "LIST", arg.empty() ? nullptr : arg.c_str(), &reply);
    if (err != FTP_COMMAND_OK)
      return err;
    char cls = reply_class(reply.get());
    if (cls == '1')
      return FTP_COMMAND_OK;
    err = cls == '5' ? FTP_NO_SUCH_ENTRY : FTP_READ_ERROR;
  }
  return err;
}

stype ftp_parse_syst_reply(const char *line)
{
  // Takes the first word after the code and compares it whole, ignoring case: "215 UNIX Type: L8"
  // gives SERVER_UNIX, while an unlisted word gives SERVER_OTHER.
  const char *s = std::strchr(line, ' ');
  if (!s)
    return SERVER_OTHER;
  while (*s == ' ')
    ++s;
  const char *e = s;
  while (*e && *e != ' ')
    ++e;
  std::string word(s, e);
  struct {
    const char *name;
    stype type;
  } const names[] = {{"VMS", SERVER_VMS},          {"UNIX", SERVER_UNIX},     {"WINDOWS_NT", SERVER_WINNT},
                     {"WINDOWS2000", SERVER_WINNT}, {"MACOS", SERVER_MACOS}, {"OS/400", SERVER_OS400}};
  for (const auto &n : names)
    if (ascii_equal_nocase(word.c_str(), n.name))
      return n.type;
  return SERVER_OTHER;
}

uerr_t ftp_syst(int csock, stype *server_type)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "SYST", nullptr, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  if (reply_class(reply.get()) == '5')
    return FTP_SERVER_ERROR;
  *server_type = ftp_parse_syst_reply(reply.get());
  return FTP_COMMAND_OK;
}

uerr_t ftp_pwd(int csock, char **pwd)
{
  malloc_text reply;
  uerr_t err = send_and_read(csock, "PWD", nullptr, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  if (reply_class(reply.get()) == '5')
    return FTP_SERVER_ERROR;
  const char *open = std::strchr(reply.get(), '"');
  const char *close = open ? std::strchr(open + 1, '"') : nullptr;
  // A missing or empty quoted path is an error, and *pwd then keeps its earlier value.
  if (!close || close == open + 1)
    return FTP_SERVER_ERROR;
  // The old value is freed, so *pwd must be null or malloc'd on entry; the caller owns the new
  // copy.
  free(*pwd);
  *pwd = strdupdelim(open + 1, close);
  return FTP_COMMAND_OK;
}

uerr_t ftp_size(int csock, const char *file, wgint *size)
{
  *size = 0;
  malloc_text reply;
  uerr_t err = send_and_read(csock, "SIZE", file, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  // A server that refuses SIZE is no failure: the result is FTP_COMMAND_OK with *size 0, which
  // callers must treat as unknown. The length test ensures there is text after the code.
  if (reply_class(reply.get()) == '5' || std::strlen(reply.get()) < 5)
    return FTP_COMMAND_OK;
  errno = 0;
  char *end;
  long long value = std::strtoll(reply.get() + 4, &end, 10);
  // Overflow, missing digits and values of zero or less all leave *size at 0.
  if (errno == 0 && end != reply.get() + 4 && value > 0)
    *size = value;
  return FTP_COMMAND_OK;
}

uerr_t ftp_mdtm(int csock, const char *file, long long *timestamp)
{
  *timestamp = -1;
  malloc_text reply;
  uerr_t err = send_and_read(csock, "MDTM", file, &reply);
  if (err != FTP_COMMAND_OK)
    return err;
  // As with SIZE, a refusal still returns FTP_COMMAND_OK; *timestamp stays -1 to say that the time
  // is unknown.
  if (reply_class(reply.get()) != '2')
    return FTP_COMMAND_OK;
  // "213 YYYYMMDDHHMMSS[.fff]", always UTC (RFC 3659).
  struct tm tm {};
  const char *s = reply.get() + 4;
  const char *end = strptime(s, "%Y%m%d%H%M%S", &tm);
  // strptime accepts fields with fewer digits, so the length check insists on all 14. A fraction
  // after "." is accepted but dropped, and timegm reads the fields as UTC regardless of the local
  // zone.
  if (end && end - s == 14 && (*end == '\0' || *end == '.' || *end == ' '))
    *timestamp = timegm(&tm);
  return FTP_COMMAND_OK;
}

uerr_t ftp_quit(int csock)
{
  // The reply is not waited for: the connection is closed either way.
  char *request = ftp_request("QUIT", nullptr);
  int nwritten = fd_write(csock, request, static_cast<int>(std::strlen(request)), -1);
  free(request);
  return nwritten > 0 ? FTP_COMMAND_OK : WRITE_FAILED;
}

char ftp_process_type(const char *params)
{
  // "type=a" gives 'A'. Null, other parameters or an empty type fall back to 'I', binary, which
  // leaves the bytes unchanged.
  if (params && strncasecmp(params, "type=", 5) == 0 && params[5] != '\0')
    return static_cast<char>(params[5] >= 'a' && params[5] <= 'z' ? params[5] - 'a' + 'A' : params[5]);
  return 'I';
}

wgint reply_byte_count(const char *line)
{
  // A file name may itself contain parentheses, so each "(" is tried until a number followed by
  // "byte" appears. In "150 Opening x(1) (2048 bytes)" the 1 is passed over and 2048 returned.
  for (const char *p = std::strchr(line, '('); p; p = std::strchr(p, '(')) {
    ++p;
    if (!ascii_digit_p(*p))
      continue;
    wgint value = 0;
    bool overflow = false;
    for (; ascii_digit_p(*p); ++p) {
      // Below this limit value * 10 + 9 still fits in 64 bits. Past it value stops growing but the
      // digits are still consumed, so the unit can be checked; an oversized count is then reported
      // as 0, the same as no count.
      if (value > (INT64_MAX - 9) / 10)
        overflow = true;
      else
        value = value * 10 + (*p - '0');
    }
    while (*p == ' ' || *p == '\t')
      ++p;
    if (strncasecmp(p, "byte", 4) == 0)
      return overflow ? 0 : value;
  }
  return 0;
}
