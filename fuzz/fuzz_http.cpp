// Fuzz target: the HTTP response-head parsers over arbitrary bytes. Heads
// split into lines inside the text, header values lie inside their line,
// the head terminator never points outside what was peeked, and a
// Content-Disposition name is never a path or a dot name.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http-private.h"
#include "init.h"

namespace {

void check_at(bool ok, int line)
{
  if (!ok) {
    std::fprintf(stderr, "fuzz_http: check failed at line %d\n", line);
    abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

void check_head(const std::string &text)
{
  const char *head = text.c_str();
  const char *end = head + text.size();
  http_response *resp = resp_new(head);
  char *message = nullptr;
  int status = resp_status(resp, &message);
  check(status == -1 || (status >= 0 && status <= 999));
  free(message);
  resp_version(resp);
  for (const char *line : resp->lines)
    check(!line || (line >= head && line <= end));
  for (const char *name : {"Content-Length", "Content-Range", "Location", "Set-Cookie", "X"}) {
    const char *b, *e;
    int last = 0;
    for (int i = resp_header_locate(resp, name, 0, &b, &e); i != -1; i = resp_header_locate(resp, name, i + 1, &b, &e)) {
      check(i > last && b >= head && b <= e && e <= end);
      last = i;
    }
    char buf[256];
    if (resp_header_to_buffer(resp, name, buf, sizeof buf))
      check(std::strlen(buf) < sizeof buf);
  }
  resp_free(resp);
  std::string logged = response_head_for_log(head);
  for (unsigned char c : logged)
    check(c >= 0x20 || c == '\n' || c == '\r');
}

void check_terminator(const std::string &text)
{
  // Peeked in two pieces, as a connection may deliver it.
  const char *start = text.c_str();
  int n = static_cast<int>(text.size());
  int first = n / 3;
  const char *t = response_head_terminator(start, start, first);
  if (t)
    check(t >= start && t <= start + first);
  else if (n > first) {
    t = response_head_terminator(start, start + first, n - first);
    if (t)
      check(t >= start && t <= start + n);
  }
}

void check_values(const std::string &text)
{
  const char *s = text.c_str();
  wgint f, l, t;
  if (scan_content_range(s, &f, &l, &t))
    check(f >= 0 && l >= 0 && t >= 0);
  http_atotm(s);
  char *name = scan_disposition_filename(s);
  if (name) {
    check(*name != '\0' && name[0] != '.');
    check(!std::strchr(name, '/') && !std::strchr(name, '\\'));
    free(name);
  }
  const char *cursor = s;
  text_span n, v;
  for (int steps = 0; extract_param(&cursor, &n, &v, ';'); steps++) {
    check(steps <= static_cast<int>(text.size()));
    check(n.begin >= s && n.begin <= n.end && n.end <= s + text.size());
    check(cursor >= s && cursor <= s + text.size());
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  opt.quiet = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, std::strlen(text.c_str())); // the parsers read NUL-terminated text
  check_head(text);
  check_terminator(text);
  check_values(text);
  return 0;
}
