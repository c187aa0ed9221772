// A hand-written scanner for the CSS 2.1 lexical grammar. Each rule is a
// small matcher returning the length it matches at the current position; at
// each position the longest match wins, and on a tie the rule listed first.
// Every matcher stays inside [position, end): the input is not NUL-terminated.

#include "css-tokenizer.h"

#include <cstdint>
#include <cstring>

#include "utils.h"

const char *const token_names[] = {
    "CSSEOF", "S", "CDO", "CDC", "INCLUDES", "DASHMATCH", "LBRACE", "PLUS", "GREATER", "COMMA",
    "STRING", "INVALID", "IDENT", "HASH", "IMPORT_SYM", "PAGE_SYM", "MEDIA_SYM", "CHARSET_SYM",
    "IMPORTANT_SYM", "EMS", "EXS", "LENGTH", "ANGLE", "TIME", "FREQ", "DIMENSION", "PERCENTAGE",
    "NUMBER", "URI", "FUNCTION", "OTHER"};

namespace {

using uchar = unsigned char;

bool blank_p(uchar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool digit_p(uchar c) { return c >= '0' && c <= '9'; }
bool letter_p(uchar c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool hex_p(uchar c) { return digit_p(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool nonascii_p(uchar c) { return c >= 0x80; }
bool url_char_p(uchar c)
{
  return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || (c >= '*' && c <= '~') || nonascii_p(c);
}

// "prefix" at p, ASCII letters in either case.
bool literal_p(const char *p, const char *end, const char *prefix)
{
  std::size_t n = strlen(prefix);
  if (static_cast<std::size_t>(end - p) < n)
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    uchar a = p[i], b = prefix[i];
    if (letter_p(b) ? (a | 0x20) != b : a != b)
      return false;
  }
  return true;
}

// The optional blank after the hex digits of an escape: CR LF, or one blank.
std::size_t escape_blank_length(const char *p, const char *end)
{
  if (p >= end)
    return 0;
  if (*p == '\r' && p + 1 < end && p[1] == '\n')
    return 2;
  return blank_p(*p) ? 1 : 0;
}

std::size_t match_escape(const char *p, const char *end)
{
  if (p + 1 >= end || *p != '\\')
    return 0;
  const char *q = p + 1;
  if (hex_p(*q)) {
    int digits = 0;
    while (q < end && digits < 6 && hex_p(*q))
      ++q, ++digits;
    return (q - p) + escape_blank_length(q, end);
  }
  if (*q == '\r' || *q == '\n' || *q == '\f')
    return 0;
  return 2;
}

std::size_t match_nmstart(const char *p, const char *end)
{
  if (p >= end)
    return 0;
  uchar c = *p;
  if (c == '_' || letter_p(c) || nonascii_p(c))
    return 1;
  return match_escape(p, end);
}

std::size_t match_nmchar(const char *p, const char *end)
{
  if (p >= end)
    return 0;
  uchar c = *p;
  if (c == '_' || c == '-' || letter_p(c) || digit_p(c) || nonascii_p(c))
    return 1;
  return match_escape(p, end);
}

std::size_t match_name(const char *p, const char *end)
{
  const char *q = p;
  while (std::size_t n = match_nmchar(q, end))
    q += n;
  return q - p;
}

std::size_t match_ident(const char *p, const char *end)
{
  const char *q = p;
  if (q < end && *q == '-')
    ++q;
  std::size_t n = match_nmstart(q, end);
  if (!n)
    return 0;
  q += n;
  return (q - p) + match_name(q, end);
}

std::size_t match_nl(const char *p, const char *end)
{
  if (p >= end)
    return 0;
  if (*p == '\r')
    return p + 1 < end && p[1] == '\n' ? 2 : 1;
  return *p == '\n' || *p == '\f' ? 1 : 0;
}

// A string opened by the quote at p. Returns its length; *closed tells
// whether it ended with the closing quote (STRING) or not (INVALID).
std::size_t match_string(const char *p, const char *end, bool *closed)
{
  char quote = *p;
  const char *q = p + 1;
  *closed = false;
  while (q < end) {
    uchar c = *q;
    if (c == quote) {
      *closed = true;
      return q + 1 - p;
    }
    if (c == '\n' || c == '\r' || c == '\f')
      break;
    if (c == '\\') {
      std::size_t n = match_nl(q + 1, end);
      if (n) {
        q += 1 + n;
        continue;
      }
      n = match_escape(q, end);
      if (!n)
        break;
      q += n;
      continue;
    }
    ++q;
  }
  return q - p;
}

std::size_t match_num(const char *p, const char *end)
{
  const char *q = p;
  while (q < end && digit_p(*q))
    ++q;
  if (q + 1 < end && *q == '.' && digit_p(q[1])) {
    q += 2;
    while (q < end && digit_p(*q))
      ++q;
  }
  return q - p;
}

// One letter of a unit: the letter, or an escape standing for it.
std::size_t match_unit_letter(const char *p, const char *end, char letter)
{
  if (p >= end)
    return 0;
  if ((static_cast<uchar>(*p) | 0x20) == static_cast<uchar>(letter) && letter_p(*p))
    return 1;
  if (*p != '\\' || p + 1 >= end)
    return 0;
  const char *q = p + 1;
  if (strchr("ghikmnprstxz", letter) && (static_cast<uchar>(*q) | 0x20) == static_cast<uchar>(letter))
    return 2;
  // Up to four zeros, then the two hex digits of the letter in either case.
  int upper = letter - 'a' + 'A';
  for (int zeros = 0; zeros <= 4; ++zeros) {
    if (q + zeros + 2 > end)
      return 0;
    if (zeros > 0 && q[zeros - 1] != '0')
      return 0;
    const char *h = q + zeros;
    if (!hex_p(h[0]) || !hex_p(h[1]))
      continue;
    int value = hex_value(h[0]) * 16 + hex_value(h[1]);
    if (value == letter || value == upper)
      return (h + 2 - p) + escape_blank_length(h + 2, end);
  }
  return 0;
}

std::size_t match_unit(const char *p, const char *end, const char *unit)
{
  const char *q = p;
  for (; *unit; ++unit) {
    std::size_t n = match_unit_letter(q, end, *unit);
    if (!n)
      return 0;
    q += n;
  }
  return q - p;
}

// A number and what follows it: the longest of the unit rules, a
// dimension, a percentage or the bare number; the earlier rule on a tie.
css_token match_numeric(const char *p, const char *end, std::size_t *length)
{
  std::size_t num = match_num(p, end);
  static const struct {
    const char *unit;
    css_token kind;
  } units[] = {
      {"em", css_token::EMS},   {"ex", css_token::EXS},     {"px", css_token::LENGTH},
      {"cm", css_token::LENGTH}, {"mm", css_token::LENGTH},  {"in", css_token::LENGTH},
      {"pt", css_token::LENGTH}, {"pc", css_token::LENGTH},  {"deg", css_token::ANGLE},
      {"rad", css_token::ANGLE}, {"grad", css_token::ANGLE}, {"ms", css_token::TIME},
      {"s", css_token::TIME},    {"hz", css_token::FREQ},    {"khz", css_token::FREQ},
  };
  css_token best = css_token::NUMBER;
  std::size_t best_length = 0;
  for (const auto &u : units) {
    std::size_t n = match_unit(p + num, end, u.unit);
    if (n > best_length)
      best = u.kind, best_length = n;
  }
  std::size_t ident = match_ident(p + num, end);
  if (ident > best_length)
    best = css_token::DIMENSION, best_length = ident;
  if (best_length == 0 && p + num < end && p[num] == '%')
    best = css_token::PERCENTAGE, best_length = 1;
  *length = num + best_length;
  return best;
}

// One byte of a run of blanks and comments followed as a set of states: at
// a boundary (BLANKS), after a '/', inside a comment, after a '*' in it.
enum : std::uint32_t { BLANKS = 1, AFTER_SLASH = 2, IN_COMMENT = 4, AFTER_STAR = 8 };

std::uint32_t blanks_and_comments_step(std::uint32_t states, uchar b)
{
  std::uint32_t next = 0;
  if (states & BLANKS) {
    if (blank_p(b))
      next |= BLANKS;
    if (b == '/')
      next |= AFTER_SLASH;
  }
  if ((states & AFTER_SLASH) && b == '*')
    next |= IN_COMMENT;
  // Several ways through a URL can be inside different comments at once.
  if (states & IN_COMMENT)
    next |= b == '*' ? AFTER_STAR : IN_COMMENT;
  if (states & AFTER_STAR)
    next |= b == '*' ? AFTER_STAR : (b == '/' ? BLANKS : IN_COMMENT);
  return next;
}

} // namespace

const char *css_blanks::comment_close(const char *from)
{
  if (close_searched_from_ && from >= close_searched_from_ && (!close_found_ || from <= close_found_))
    return close_found_;
  const char *found = nullptr;
  for (const char *p = from; p + 1 < end_; ++p) {
    p = static_cast<const char *>(memchr(p, '*', end_ - 1 - p));
    if (!p)
      break;
    if (p[1] == '/') {
      found = p;
      break;
    }
  }
  close_searched_from_ = from;
  close_found_ = found;
  return found;
}

std::size_t css_blanks::comment_length(const char *p)
{
  if (end_ - p < 4 || p[0] != '/' || p[1] != '*')
    return 0;
  const char *close = comment_close(p + 2);
  return close ? close + 2 - p : 0;
}

const char *css_blanks::skip(const char *p)
{
  while (p < end_) {
    if (blank_p(*p)) {
      ++p;
    } else if (std::size_t n = comment_length(p)) {
      p += n;
    } else {
      break;
    }
  }
  return p;
}

// "url(" w string w ")" or "url(" w url w ")" at p, which holds "url(".
// Returns the length of the longest match, or 0.
std::size_t css_scanner::uri_length(const char *p)
{
  std::size_t best = 0;
  const char *open = p + 4;

  // The quoted form: every part of it has one possible extent.
  const char *q = blanks_.skip(open);
  if (q < end_ && (*q == '"' || *q == '\'')) {
    bool closed;
    std::size_t n = match_string(q, end_, &closed);
    if (closed) {
      q = blanks_.skip(q + n);
      if (q < end_ && *q == ')')
        best = q + 1 - p;
    }
  }

  // The bare form. Escapes such as "\)" can carry the URL past a ')', so
  // the pattern is followed as a set of states, one byte at a time, and the
  // last ')' it can end at is kept.
  enum : std::uint32_t {
    W1 = BLANKS, W1_ALL = 15u,                           // blanks and comments before the URL
    U = 1u << 4,                                         // in the URL
    E0 = 1u << 5,                                        // after a backslash
    EH1 = 1u << 6, EH6 = 1u << 11,                       // hex digits of an escape
    EH_CR = 1u << 12,                                    // escape, then CR
    W2_SHIFT = 13, W2 = BLANKS << 13, W2_ALL = 15u << 13 // blanks and comments after it
  };
  const std::uint32_t EH_ANY = ((EH6 << 1) - EH1) | EH_CR;
  auto closure = [&](std::uint32_t s) {
    if (s & (W1 | EH_ANY))
      s |= U;
    if (s & U)
      s |= W2;
    return s;
  };
  std::uint32_t states = closure(W1);
  for (const char *c = open; c < end_ && states; ++c) {
    uchar b = *c;
    std::uint32_t next = blanks_and_comments_step(states & W1_ALL, b) |
                         blanks_and_comments_step((states & W2_ALL) >> W2_SHIFT, b) << W2_SHIFT;
    if (states & U) {
      if (url_char_p(b))
        next |= U;
      if (b == '\\')
        next |= E0;
    }
    if (states & E0) {
      if (hex_p(b))
        next |= EH1;
      else if (b != '\r' && b != '\n' && b != '\f')
        next |= U;
    }
    for (std::uint32_t eh = EH1; eh <= EH6; eh <<= 1)
      if (states & eh) {
        if (hex_p(b) && eh != EH6)
          next |= eh << 1;
        if (b == '\r')
          next |= EH_CR;
        else if (blank_p(b))
          next |= U;
      }
    if ((states & EH_CR) && b == '\n')
      next |= U;
    if ((states & W2) && b == ')' && static_cast<std::size_t>(c + 1 - p) > best)
      best = c + 1 - p;
    states = closure(next);
  }
  return best;
}

css_token css_scanner::next(std::size_t *length)
{
  const char *p = pos_;
  auto emit = [&](css_token kind, std::size_t n) {
    pos_ += n;
    *length = n;
    return kind;
  };
  if (p >= end_)
    return emit(css_token::CSSEOF, 0);

  uchar c = *p;
  auto after_blanks = [](uchar b) {
    switch (b) {
    case '{': return css_token::LBRACE;
    case '+': return css_token::PLUS;
    case '>': return css_token::GREATER;
    case ',': return css_token::COMMA;
    default: return css_token::CSSEOF;
    }
  };

  // One blank or one comment is S, unless the run of blanks and comments it
  // begins ends in one of "{+>,": then the whole run and that byte are one token.
  std::size_t own = blank_p(c) ? 1 : blanks_.comment_length(p);
  if (own) {
    if (p >= blank_run_end_) {
      const char *e = blanks_.skip(p);
      if (e < end_ && after_blanks(*e) != css_token::CSSEOF)
        return emit(after_blanks(*e), e + 1 - p);
      blank_run_end_ = e;
    }
    return emit(css_token::S, own);
  }
  if (after_blanks(c) != css_token::CSSEOF)
    return emit(after_blanks(c), 1);

  switch (c) {
  case '<':
    if (literal_p(p, end_, "<!--"))
      return emit(css_token::CDO, 4);
    break;
  case '-':
    if (literal_p(p, end_, "-->"))
      return emit(css_token::CDC, 3);
    break;
  case '~':
    if (literal_p(p, end_, "~="))
      return emit(css_token::INCLUDES, 2);
    break;
  case '|':
    if (literal_p(p, end_, "|="))
      return emit(css_token::DASHMATCH, 2);
    break;
  case '"':
  case '\'': {
    bool closed;
    std::size_t n = match_string(p, end_, &closed);
    return emit(closed ? css_token::STRING : css_token::INVALID, n);
  }
  case '#':
    if (std::size_t n = match_name(p + 1, end_))
      return emit(css_token::HASH, n + 1);
    break;
  case '@':
    if (literal_p(p, end_, "@import"))
      return emit(css_token::IMPORT_SYM, 7);
    if (literal_p(p, end_, "@page"))
      return emit(css_token::PAGE_SYM, 5);
    if (literal_p(p, end_, "@media"))
      return emit(css_token::MEDIA_SYM, 6);
    if (literal_p(p, end_, "@charset "))
      return emit(css_token::CHARSET_SYM, 9);
    break;
  case '!': {
    const char *q = blanks_.skip(p + 1);
    if (literal_p(q, end_, "important"))
      return emit(css_token::IMPORTANT_SYM, q + 9 - p);
    break;
  }
  default:
    break;
  }

  if (digit_p(c) || (c == '.' && p + 1 < end_ && digit_p(p[1]))) {
    std::size_t n;
    css_token kind = match_numeric(p, end_, &n);
    return emit(kind, n);
  }

  if (std::size_t n = match_ident(p, end_)) {
    if (n == 3 && literal_p(p, end_, "url(")) {
      if (std::size_t uri = uri_length(p))
        return emit(css_token::URI, uri);
    }
    if (p + n < end_ && p[n] == '(')
      return emit(css_token::FUNCTION, n + 1);
    return emit(css_token::IDENT, n);
  }

  return emit(css_token::OTHER, 1);
}
