#include "quote.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "kivo.h"

namespace {

// Each slot's text stays where it is when more slots are added: results of
// other slots must stay valid while one message quotes several names.
std::vector<std::unique_ptr<std::string>> slots;

std::string &slot(int n)
{
  if (n < 0)
    n = 0;
  while (static_cast<size_t>(n) >= slots.size())
    slots.push_back(std::make_unique<std::string>());
  return *slots[n];
}

void append_octal(std::string &out, unsigned char c)
{
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%03o", c);
  out += buf;
}

// Printable characters of the locale are kept (so UTF-8 names read as
// themselves in a UTF-8 locale); control characters, C1 controls included,
// and bytes that do not form a character are escaped, so no name can send
// an escape sequence to the user's terminal.
void append_escaped(std::string &out, const char *s, bool escape_backslash)
{
  const char *end = s + std::strlen(s);
  std::mbstate_t state{};
  while (s < end) {
    unsigned char c = static_cast<unsigned char>(*s);
    const char *named = nullptr;
    switch (c) {
    case '\a': named = "\\a"; break;
    case '\b': named = "\\b"; break;
    case '\f': named = "\\f"; break;
    case '\n': named = "\\n"; break;
    case '\r': named = "\\r"; break;
    case '\t': named = "\\t"; break;
    case '\v': named = "\\v"; break;
    case '\\': named = escape_backslash ? "\\\\" : "\\"; break;
    default: break;
    }
    if (named) {
      out += named;
      ++s;
      continue;
    }
    if (c < 0x80) {
      if (c < 32 || c == 127)
        append_octal(out, c);
      else
        out += static_cast<char>(c);
      ++s;
      continue;
    }
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, s, end - s, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0 || !std::iswprint(wc)) {
      state = std::mbstate_t{};
      append_octal(out, c);
      ++s;
      continue;
    }
    out.append(s, n);
    s += n;
  }
}

} // namespace

const char *quote_n(int n, const char *s)
{
  int saved_errno = errno;
  std::string &out = slot(n);
  out.clear();
  out += _("`");
  append_escaped(out, s ? s : "(null)", false);
  out += _("'");
  errno = saved_errno;
  return out.c_str();
}

const char *quote(const char *s)
{
  return quote_n(0, s);
}

const char *quotearg_n_style(int n, quoting_style, const char *s)
{
  int saved_errno = errno;
  std::string &out = slot(n);
  out.clear();
  append_escaped(out, s ? s : "(null)", true);
  errno = saved_errno;
  return out.c_str();
}

const char *quotearg_style(quoting_style style, const char *s)
{
  return quotearg_n_style(0, style, s);
}
