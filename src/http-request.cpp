// The HTTP message layer: request heads built in memory and written to a
// connection, response heads cut into lines, header lookup, the status line,
// the value parsers (parameters, dates, ranges, Content-Disposition), and
// reading past a short body that is not wanted.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http-private.h"
#include "init.h"
#include "log.h"
#include "connect.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

bool digit_p(char c) { return c >= '0' && c <= '9'; }
bool blank_p(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

http_request *request_new() { return new http_request; }

void request_set_header(http_request *req, const char *name, const char *value)
{
  if (!value)
    return;
  for (request_header &h : req->headers) {
    if (strcasecmp(name, h.name.c_str()) == 0) {
      // A header set again keeps its place in the head.
      h.name = name;
      h.value = value;
      return;
    }
  }
  req->headers.push_back({name, value});
}

void request_set_user_header(http_request *req, const char *line)
{
  const char *colon = std::strchr(line, ':');
  if (!colon)
    return;
  std::string name(line, colon);
  const char *p = colon + 1;
  while (*p == ' ' || *p == '\t')
    ++p;
  request_set_header(req, name.c_str(), p);
}

void request_drop_header(http_request *req, const char *name)
{
  for (auto h = req->headers.begin(); h != req->headers.end(); ++h) {
    if (strcasecmp(name, h->name.c_str()) == 0) {
      req->headers.erase(h);
      return;
    }
  }
}

const char *request_header_value(const http_request *req, const char *name)
{
  for (const request_header &h : req->headers)
    if (strcasecmp(name, h.name.c_str()) == 0)
      return h.value.c_str();
  return nullptr;
}

bool sensitive_header_p(const char *name)
{
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0 ||
         strcasecmp(name, "Cookie") == 0 || strcasecmp(name, "Set-Cookie") == 0;
}

namespace {

// How a head is written out: as sent, for the -d log (credentials and
// cookies masked), or for the WARC request record, which keeps everything
// but what would let a reader of the archive log in: the credentials.
enum head_form { HEAD_WIRE, HEAD_LOG, HEAD_ARCHIVE };

std::string build_head(const http_request *req, head_form form)
{
  std::string head;
  head.reserve(std::strlen(req->method) + req->target.size() + 12 + 64 * req->headers.size());
  head += req->method;
  head += ' ';
  head += req->target;
  head += " HTTP/1.1\r\n";
  for (const request_header &h : req->headers) {
    const char *name = h.name.c_str(), *value = h.value.c_str();
    head += h.name;
    head += ": ";
    bool credentials = strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0;
    if (form == HEAD_LOG && sensitive_header_p(name)) {
      head += "*****";
    } else if (form == HEAD_ARCHIVE && credentials) {
      // The scheme stays readable; Basic credentials are the password
      // itself, barely encoded.
      const char *blank = std::strchr(value, ' ');
      if (blank)
        head.append(value, blank - value + 1);
      head += "*****";
    } else if (form != HEAD_WIRE && strcasecmp(name, "Referer") == 0) {
      // A referring URL the user gave may carry a password.
      head += malloc_text(url_text_hide_password(value)).get();
    } else {
      head += h.value;
    }
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool splits_p(const char *s) { return std::strpbrk(s, "\r\n") != nullptr; }

} // namespace

char *request_head_text(const http_request *req, int *length)
{
  std::string head = build_head(req, HEAD_WIRE);
  if (length)
    *length = static_cast<int>(head.size());
  return xstrdup(head.c_str());
}

bool request_splits_head_p(const http_request *req)
{
  if (splits_p(req->target.c_str()) || req->target.find(' ') != std::string::npos)
    return true;
  for (const request_header &h : req->headers)
    if (splits_p(h.name.c_str()) || splits_p(h.value.c_str()))
      return true;
  return false;
}

int request_send(const http_request *req, int fd, FILE *copy_stream)
{
  std::string head = build_head(req, HEAD_WIRE);
  if (opt.debug)
    debug_logprintf("\n---request begin---\n%s---request end---\n", build_head(req, HEAD_LOG).c_str());
  int written = fd_write(fd, head.data(), static_cast<int>(head.size()), -1);
  if (written < 0) {
    logprintf(LOG_IF_VERBOSE, _("Failed writing HTTP request: %s.\n"), fd_errstr(fd));
    return REQUEST_WRITE_FAILED;
  }
  if (copy_stream) {
    std::string archived = build_head(req, HEAD_ARCHIVE);
    if (std::fwrite(archived.data(), 1, archived.size(), copy_stream) != archived.size())
      return REQUEST_COPY_WRITE_FAILED;
  }
  return written;
}

void request_free(http_request *req) { delete req; }

// Response side.

http_response *resp_new(const char *head)
{
  auto *resp = new http_response;
  resp->head = head;
  if (*head == '\0')
    return resp; // HTTP/0.9: no head at all
  resp->lines.reserve(16);
  const char *hdr = head;
  for (;;) {
    resp->lines.push_back(hdr);
    if (!*hdr || *hdr == '\n' || (hdr[0] == '\r' && hdr[1] == '\n'))
      break;
    do {
      const char *nl = std::strchr(hdr, '\n');
      hdr = nl ? nl + 1 : hdr + std::strlen(hdr);
    } while (*hdr == ' ' || *hdr == '\t');
  }
  resp->lines.push_back(nullptr);
  return resp;
}

void resp_free(http_response *resp) { delete resp; }

int resp_header_locate(const http_response *resp, const char *name, int start, const char **begin,
                       const char **end)
{
  if (resp->lines.empty() || !resp->lines[1])
    return -1;
  size_t name_len = std::strlen(name);
  if (start < 1)
    start = 1;
  for (int i = start; resp->lines[i + 1]; i++) {
    const char *b = resp->lines[i], *e = resp->lines[i + 1];
    if (static_cast<size_t>(e - b) > name_len && b[name_len] == ':' && strncasecmp(b, name, name_len) == 0) {
      b += name_len + 1;
      while (b < e && blank_p(*b))
        ++b;
      while (e > b && blank_p(e[-1]))
        --e;
      *begin = b;
      *end = e;
      return i;
    }
  }
  return -1;
}

char *resp_header_strdup(const http_response *resp, const char *name)
{
  const char *b, *e;
  if (resp_header_locate(resp, name, 0, &b, &e) == -1)
    return nullptr;
  return strdupdelim(b, e);
}

std::optional<std::string> resp_header_string(const http_response *resp, const char *name)
{
  const char *b, *e;
  if (resp_header_locate(resp, name, 0, &b, &e) == -1)
    return std::nullopt;
  return std::string(b, e);
}

bool resp_header_to_buffer(const http_response *resp, const char *name, char *buf, size_t bufsize)
{
  const char *b, *e;
  if (resp_header_locate(resp, name, 0, &b, &e) == -1)
    return false;
  size_t len = std::min(static_cast<size_t>(e - b), bufsize - 1);
  std::memcpy(buf, b, len);
  buf[len] = '\0';
  return true;
}

namespace {

// Moves past "HTTP" and the optional "/d.d"; returns the version as 10*major
// + minor, or 0 when none is given.
const char *skip_version(const char *p, const char *end, int *version)
{
  *version = 0;
  p += 4;
  if (p < end && *p == '/') {
    ++p;
    // Each number stops growing at 1000, which is past any version that
    // means something: a server's run of digits cannot overflow it.
    int major = 0, minor = 0;
    while (p < end && digit_p(*p))
      major = std::min(major * 10 + (*p++ - '0'), 1000);
    if (p < end && *p == '.')
      ++p;
    while (p < end && digit_p(*p))
      minor = std::min(minor * 10 + (*p++ - '0'), 1000);
    *version = major * 10 + minor;
  }
  return p;
}

} // namespace

int resp_status(const http_response *resp, char **message)
{
  if (resp->lines.empty()) {
    if (message)
      *message = xstrdup(_("No headers, assuming HTTP/0.9"));
    return 200;
  }
  const char *p = resp->lines[0], *end = resp->lines[1];
  if (!end)
    return -1;
  if (end - p < 4 || std::strncmp(p, "HTTP", 4) != 0)
    return -1;
  int version;
  p = skip_version(p, end, &version);
  while (p < end && blank_p(*p))
    ++p;
  if (end - p < 3 || !digit_p(p[0]) || !digit_p(p[1]) || !digit_p(p[2]))
    return -1;
  int status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  p += 3;
  if (message) {
    while (p < end && blank_p(*p))
      ++p;
    while (end > p && blank_p(end[-1]))
      --end;
    *message = strdupdelim(p, end);
  }
  return status;
}

int resp_version(const http_response *resp)
{
  if (resp->lines.empty())
    return 9;
  const char *p = resp->lines[0], *end = resp->lines[1];
  if (!end || end - p < 4)
    return 0;
  int version;
  skip_version(p, end, &version);
  return version;
}

bool response_head_complete_p(const char *head)
{
  // An empty text is a reply without a head (HTTP/0.9), which has nothing
  // to end; any other must end with its blank line.
  std::size_t n = std::strlen(head);
  if (n == 0)
    return true;
  return (n >= 2 && head[n - 1] == '\n' && head[n - 2] == '\n') ||
         (n >= 3 && head[n - 1] == '\n' && head[n - 2] == '\r' && head[n - 3] == '\n');
}

const char *response_head_terminator(const char *start, const char *peeked, int peeklen)
{
  if (start == peeked && 0 != std::memcmp(start, "HTTP", std::min(peeklen, 4)))
    return start;
  const char *p = peeked - start < 2 ? start : peeked - 2;
  const char *end = peeked + peeklen;
  for (; p + 2 < end; p++) {
    if (*p == '\n') {
      if (p[1] == '\r' && p[2] == '\n')
        return p + 3;
      if (p[1] == '\n')
        return p + 2;
    }
  }
  // The two-byte form ending exactly at the end of what was peeked; with
  // fewer than two bytes there is nothing to look at.
  if (p + 1 < end && p[0] == '\n' && p[1] == '\n')
    return p + 2;
  return nullptr;
}

namespace {

// One header line as the log shows it: with `mask`, the values of
// credential and cookie headers hidden; always, the password of a URL a
// server names hidden and control bytes escaped, so a reply cannot drive
// the terminal.
std::string header_line_for_log(const char *begin, const char *end, bool mask)
{
  std::string line(begin, end);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    if (mask && sensitive_header_p(name.c_str())) {
      line = name + ": *****";
    } else if (strcasecmp(name.c_str(), "Location") == 0 || strcasecmp(name.c_str(), "Content-Location") == 0) {
      line = name + ":" + malloc_text(url_text_hide_password(line.c_str() + colon + 1)).get();
    }
  }
  return escnonprint(line.c_str());
}

} // namespace

std::string response_head_for_log(const char *head)
{
  // Line by line: each line's text is escaped (no terminal control byte
  // from a server reaches the log), its line ending kept.
  std::string out;
  for (const char *p = head; *p;) {
    size_t len = std::strcspn(p, "\n");
    size_t text_len = len > 0 && p[len - 1] == '\r' ? len - 1 : len;
    out += header_line_for_log(p, p + text_len, true);
    size_t end_len = len - text_len + (p[len] == '\n');
    out += std::string_view(p + text_len, end_len);
    p += len + (p[len] == '\n');
  }
  return out;
}

void print_response_head(const http_response *resp, const char *prefix)
{
  if (resp->lines.empty())
    return;
  for (int i = 0; resp->lines[i + 1]; i++) {
    const char *b = resp->lines[i], *e = resp->lines[i + 1];
    if (b < e && e[-1] == '\n')
      --e;
    if (b < e && e[-1] == '\r')
      --e;
    // A cookie a server sets is as good as a password to whoever reads -d output.
    logprintf(LOG_UNCONDITIONAL, "%s%s\n", prefix, header_line_for_log(b, e, opt.debug).c_str());
  }
}

// Body operations.

namespace {

// Bytes of a body the server sent, shown escaped like any other text of
// its; a NUL shows as its escape instead of ending the text.
void log_body_bytes(const char *data, int len)
{
  for (int i = 0; i < len;) {
    std::string piece(data + i, strnlen(data + i, len - i));
    debug_logprintf("%s", escnonprint(piece.c_str()));
    i += static_cast<int>(piece.size());
    if (i < len) {
      debug_logprintf("\\000");
      ++i;
    }
  }
}

} // namespace

bool skip_short_body(int fd, wgint contlen, bool chunked)
{
  enum { SKIP_SIZE = 512, SKIP_THRESHOLD = 4096 };
  if (contlen > SKIP_THRESHOLD)
    return false;
  wgint remaining_chunk_size = 0;
  char dlbuf[SKIP_SIZE + 1];
  while (contlen > 0 || chunked) {
    if (chunked) {
      // The framing is read as the body reader reads it: a connection kept
      // with a trailer line or a bad size line still unread would give the
      // next request that text as its response.
      if (remaining_chunk_size == 0) {
        remaining_chunk_size = next_chunk_size(fd);
        if (remaining_chunk_size < 0)
          return false;
        if (remaining_chunk_size == 0) {
          if (!read_chunked_trailer(fd))
            return false;
          break;
        }
      }
      contlen = std::min<wgint>(remaining_chunk_size, SKIP_SIZE);
    }
    DEBUGP(("Skipping %s bytes of body: [", number_to_static_string(contlen)));
    int ret = fd_read(fd, dlbuf, static_cast<int>(std::min<wgint>(contlen, SKIP_SIZE)), -1);
    if (ret <= 0) {
      DEBUGP(("] aborting (%s).\n", ret < 0 ? fd_errstr(fd) : "EOF received"));
      return false;
    }
    contlen -= ret;
    if (chunked) {
      remaining_chunk_size -= ret;
      if (remaining_chunk_size == 0 && !read_chunk_end(fd))
        return false;
    }
    if (opt.debug)
      log_body_bytes(dlbuf, ret);
  }
  DEBUGP(("] done.\n"));
  return true;
}

// Value parsers.

bool extract_param(const char **cursor, text_span *name, text_span *value, char separator)
{
  const char *p = *cursor;
  while (*p && blank_p(*p))
    ++p;
  if (!*p) {
    *cursor = p;
    return false;
  }
  name->begin = p;
  while (*p && !blank_p(*p) && *p != '=' && *p != separator)
    ++p;
  name->end = p;
  if (name->begin == name->end)
    return false;
  while (*p && blank_p(*p))
    ++p;
  if (*p == separator || !*p) {
    value->begin = value->end = nullptr;
    if (*p == separator)
      ++p;
    *cursor = p;
    return true;
  }
  if (*p != '=')
    return false;
  ++p;
  while (*p && blank_p(*p))
    ++p;
  if (*p == '"') {
    value->begin = ++p;
    while (*p && *p != '"')
      ++p;
    if (!*p)
      return false;
    value->end = p++;
    while (*p && *p != separator)
      ++p;
    if (*p)
      ++p;
  } else {
    value->begin = p;
    while (*p && *p != separator)
      ++p;
    value->end = p;
    while (value->end > value->begin && blank_p(value->end[-1]))
      --value->end;
    if (*p == separator)
      ++p;
  }
  *cursor = p;

  // RFC 2231 parameter names: name*, name*0, name*0* ...
  const char *star = static_cast<const char *>(std::memchr(name->begin, '*', name->end - name->begin));
  if (star) {
    int stars = 0;
    for (const char *q = star; q < name->end; q++)
      stars += *q == '*';
    bool encoded = stars >= 2 || star == name->end - 1;
    name->end = star;
    if (encoded && value->begin) {
      for (const char *q = value->end; q > value->begin; q--)
        if (q[-1] == '\'') {
          value->begin = q;
          break;
        }
    }
  }
  return true;
}

time_t http_atotm(const char *text)
{
  static const char *const formats[] = {"%a, %d %b %Y %T", "%A, %d-%b-%y %T", "%a %b %d %T %Y",
                                        "%a, %d-%b-%Y %T"};
  std::string oldlocale;
  const char *cur = std::setlocale(LC_TIME, nullptr);
  bool restore = cur && std::strlen(cur) < 256;
  if (restore)
    oldlocale = cur;
  std::setlocale(LC_TIME, "C");
  time_t result = -1;
  for (const char *fmt : formats) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    const char *rest = strptime(text, fmt, &t);
    if (!rest)
      continue;
    while (*rest && blank_p(*rest))
      ++rest;
    if (*rest && strncmp(rest, "GMT", 3) != 0 && !((*rest == '+' || *rest == '-') && digit_p(rest[1])))
      continue;
    result = timegm(&t);
    break;
  }
  if (restore)
    std::setlocale(LC_TIME, oldlocale.c_str());
  return result;
}

namespace {

// A wait asked for beyond this (about 31 years) is taken as this, so that it
// stays a number of seconds the clock and the log's time text can hold.
const double RETRY_AFTER_MAX = 1e9;

} // namespace

double retry_after_delay(const char *value, time_t now)
{
  const char *p = value;
  while (blank_p(*p))
    ++p;
  if (digit_p(*p)) {
    double seconds = 0;
    for (; digit_p(*p); ++p)
      seconds = seconds * 10 + (*p - '0');
    while (blank_p(*p))
      ++p;
    return *p ? -1 : std::min(seconds, RETRY_AFTER_MAX);
  }
  time_t when = http_atotm(p);
  if (when == -1)
    return -1;
  return when > now ? std::min(static_cast<double>(when - now), RETRY_AFTER_MAX) : 0;
}

namespace {

bool scan_number(const char *&p, wgint *out)
{
  if (!digit_p(*p))
    return false;
  wgint n = 0;
  for (; digit_p(*p); ++p) {
    if (n > (INT64_MAX - 9) / 10)
      return false; // a value no file can have
    n = n * 10 + (*p - '0');
  }
  *out = n;
  return true;
}

} // namespace

bool scan_content_range(const char *text, wgint *first, wgint *last, wgint *total)
{
  const char *p = text;
  if (strncasecmp(p, "bytes", 5) == 0) {
    p += 5;
    if (*p == ':')
      ++p;
    while (blank_p(*p))
      ++p;
    if (!*p)
      return false;
  }
  wgint f, l, t;
  if (!scan_number(p, &f) || *p != '-' || !digit_p(p[1]))
    return false;
  ++p;
  if (!scan_number(p, &l) || *p != '/' || !digit_p(p[1]))
    return false;
  ++p;
  if (!scan_number(p, &t))
    return false;
  *first = f;
  *last = l;
  *total = t;
  return true;
}

namespace {

// A name a server proposes is used only as a plain name in the directory:
// nothing that is empty, a dot name, or hidden.
bool acceptable_name_p(const std::string &name) { return !name.empty() && name[0] != '.'; }

std::string percent_decode(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else
      out += s[i];
  }
  return out;
}

std::string last_component(const std::string &s)
{
  size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

} // namespace

char *scan_disposition_filename(const char *text)
{
  // filename* (RFC 5987) wins over continuation parts (filename*0, *1 ...),
  // which win over filename; different forms are never joined.
  std::string plain, extended, continued;
  bool have_plain = false, have_extended = false, have_continued = false;
  const char *cursor = text;
  text_span name, value;
  while (extract_param(&cursor, &name, &value, ';')) {
    if (name.end - name.begin != 8 || strncasecmp(name.begin, "filename", 8) != 0 || !value.begin)
      continue;
    std::string v(value.begin, value.end);
    bool encoded = false;
    if (name.end[0] == '*') {
      const char *q = name.end + 1;
      while (digit_p(*q))
        ++q;
      encoded = *q == '*' || q == name.end + 1;
      if (encoded)
        v = percent_decode(v);
      if (q == name.end + 1) {
        if (!have_extended)
          extended = v;
        have_extended = true;
      } else {
        continued += v;
        have_continued = true;
      }
    } else if (!have_plain) {
      plain = v;
      have_plain = true;
    }
  }
  std::string chosen = have_extended ? extended : have_continued ? continued : plain;
  if (!have_extended && !have_continued && !have_plain)
    return nullptr;
  // A NUL or control byte in a name would be cut or shown oddly.
  for (unsigned char c : chosen)
    if (c < 0x20 || c == 0x7f)
      return nullptr;
  chosen = last_component(chosen);
  if (!acceptable_name_p(chosen))
    return nullptr;
  return xstrdup(chosen.c_str());
}
