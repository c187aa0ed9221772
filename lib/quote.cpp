#include "quote.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kivo.h"

namespace {

std::vector<std::string> slots;

std::string &slot(int n)
{
  if (n < 0)
    n = 0;
  if (static_cast<size_t>(n) >= slots.size())
    slots.resize(n + 1);
  return slots[n];
}

void append_escaped(std::string &out, const char *s, bool escape_backslash)
{
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    unsigned char c = *p;
    switch (c) {
    case '\a': out += "\\a"; continue;
    case '\b': out += "\\b"; continue;
    case '\f': out += "\\f"; continue;
    case '\n': out += "\\n"; continue;
    case '\r': out += "\\r"; continue;
    case '\t': out += "\\t"; continue;
    case '\v': out += "\\v"; continue;
    case '\\':
      out += escape_backslash ? "\\\\" : "\\";
      continue;
    default:
      break;
    }
    // Bytes of 128 and above are kept: they are usually UTF-8 text.
    if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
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
