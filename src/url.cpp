// URL parsing, escaping, merging against a base, the command-line
// shorthands and URL comparison. Pure string work: no network, no files.

#include "url.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "init.h"
#include "iri.h"
#include "log.h"
#include "utils.h"

scheme_data supported_schemes[] = {
  {"http", "http://", 80, SCHEME_HAS_QUERY | SCHEME_HAS_FRAGMENT},
  {"https", "https://", 443, SCHEME_HAS_QUERY | SCHEME_HAS_FRAGMENT},
  {"ftp", "ftp://", 21, SCHEME_HAS_PARAMS | SCHEME_HAS_FRAGMENT},
  {nullptr, nullptr, -1, 0},
};

namespace {

const char *const parse_errors[] = {
  N_("No error"),
  N_("Unsupported scheme %s"),
  N_("Scheme missing"),
  N_("Invalid host name"),
  N_("Bad port number"),
  N_("Invalid user name"),
  N_("Unterminated IPv6 numeric address"),
  N_("IPv6 addresses not supported"),
  N_("Invalid IPv6 numeric address"),
};

enum { URL_RESERVED = 1, URL_UNSAFE = 2 };

constexpr unsigned char R = URL_RESERVED, U = URL_UNSAFE, RU = URL_RESERVED | URL_UNSAFE;

// Character classes of URL bytes. Bytes 0x80-0xFF are all unsafe.
const unsigned char urlchr_table[256] = {
  U,  U,  U,  U,  U,  U,  U,  U,   // NUL SOH STX ETX EOT ENQ ACK BEL
  U,  U,  U,  U,  U,  U,  U,  U,   // BS  HT  LF  VT  FF  CR  SO  SI
  U,  U,  U,  U,  U,  U,  U,  U,   // DLE DC1 DC2 DC3 DC4 NAK SYN ETB
  U,  U,  U,  U,  U,  U,  U,  U,   // CAN EM  SUB ESC FS  GS  RS  US
  U,  0,  U,  RU, R,  U,  R,  0,   // SP  !   "   #   $   %   &   '
  0,  0,  0,  R,  R,  0,  0,  R,   // (   )   *   +   ,   -   .   /
  0,  0,  0,  0,  0,  0,  0,  0,   // 0   1   2   3   4   5   6   7
  0,  0,  RU, R,  U,  R,  U,  R,   // 8   9   :   ;   <   =   >   ?
  RU, 0,  0,  0,  0,  0,  0,  0,   // @   A   B   C   D   E   F   G
  0,  0,  0,  0,  0,  0,  0,  0,   // H   I   J   K   L   M   N   O
  0,  0,  0,  0,  0,  0,  0,  0,   // P   Q   R   S   T   U   V   W
  0,  0,  0,  RU, U,  RU, U,  0,   // X   Y   Z   [   \   ]   ^   _
  U,  0,  0,  0,  0,  0,  0,  0,   // `   a   b   c   d   e   f   g
  0,  0,  0,  0,  0,  0,  0,  0,   // h   i   j   k   l   m   n   o
  0,  0,  0,  0,  0,  0,  0,  0,   // p   q   r   s   t   u   v   w
  0,  0,  0,  U,  U,  U,  0,  U,   // x   y   z   {   |   }   ~   DEL
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
  U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
};

bool urlchr_test(char c, int mask) { return urlchr_table[static_cast<unsigned char>(c)] & mask; }
bool reserved_char_p(char c) { return urlchr_test(c, URL_RESERVED); }
bool unsafe_char_p(char c) { return urlchr_test(c, URL_UNSAFE); }

const char hexdigits[] = "0123456789ABCDEF";

bool hex_p(char c) { return hex_value(c) >= 0; }

// The byte of the escape at p ("%XX"), or -1 when p does not start one.
int escape_at(const char *p)
{
  if (p[0] != '%' || !hex_p(p[1]) || !hex_p(p[2]))
    return -1;
  return hex_value(p[1]) * 16 + hex_value(p[2]);
}

void append_escape(std::string &out, unsigned char c)
{
  out += '%';
  out += hexdigits[c >> 4];
  out += hexdigits[c & 0xF];
}

// Copy of s with every byte whose class has a bit of mask escaped.
std::string url_escape_1(std::string_view s, int mask)
{
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (urlchr_test(c, mask))
      append_escape(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

char *new_string(const std::string &s) { return xstrdup(s.c_str()); }

// Canonical re-encoding of input URL text: escape what is unsafe without
// being reserved, and a '%' that does not begin an escape. Nothing is
// unescaped, so the meaning of the URL cannot change.
std::string reencode_escapes(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 < s.size() && hex_p(s[i + 1]) && hex_p(s[i + 2]))
        out += c;
      else
        out += "%25";
    } else if (unsafe_char_p(c) && !reserved_char_p(c)) {
      append_escape(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The parts of a URL are cut from C text, so they hold no NUL of their own,
// and url_unescape never makes one (%00 stays as it is).
void unescape_string(std::string &s)
{
  url_unescape(s.data());
  s.resize(std::strlen(s.c_str()));
}

// Removes "." and ".." segments from a path that has no leading slash.
// A ".." with nothing left to remove is dropped for HTTP; for FTP it stays,
// since FTP paths are relative to the login directory and ".." there is a
// real step up that the server must see.
bool path_simplify(url_scheme_t scheme, std::string &path)
{
  std::string out;
  out.reserve(path.size());
  size_t floor = 0;
  size_t i = 0;
  const size_t n = path.size();
  for (;;) {
    size_t j = path.find('/', i);
    bool slash = j != std::string::npos;
    if (!slash)
      j = n;
    std::string_view seg(path.data() + i, j - i);
    if (seg == ".") {
      // dropped with its slash
    } else if (seg == "..") {
      if (out.size() > floor) {
        size_t prev = out.size() >= 2 ? out.rfind('/', out.size() - 2) : std::string::npos;
        size_t len = prev == std::string::npos ? 0 : prev + 1;
        out.resize(len < floor ? floor : len);
      } else if (scheme == SCHEME_FTP) {
        out += "..";
        if (slash)
          out += '/';
        floor = out.size();
      }
    } else {
      out += seg;
      if (slash)
        out += '/';
    }
    if (!slash)
      break;
    i = j + 1;
  }
  if (out == path)
    return false;
  path = out;
  return true;
}

// Bytes that would let a host name change the meaning of a request
// line, a Host header or a local directory name.
bool host_bytes_acceptable(const std::string &host)
{
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F)
      return false;
    if (std::strchr("/\\%@?#:", c))
      return false;
  }
  return true;
}

void set_error(int *error, int code)
{
  if (error)
    *error = code;
}

std::string build_url_string(const url *u, int auth_mode);

} // namespace

url_scheme_t url_scheme(const char *text)
{
  for (int i = 0; supported_schemes[i].leading_string; ++i) {
    const char *lead = supported_schemes[i].leading_string;
    if (strncasecmp(text, lead, std::strlen(lead)) == 0) {
      if (supported_schemes[i].flags & SCHEME_DISABLED)
        return SCHEME_INVALID;
      return static_cast<url_scheme_t>(i);
    }
  }
  return SCHEME_INVALID;
}

bool url_has_scheme(const char *text)
{
  const char *p = text;
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '+';
  };
  if (!scheme_char(*p))
    return false;
  while (scheme_char(*p))
    ++p;
  return *p == ':';
}

bool url_valid_scheme(const char *text) { return url_scheme(text) != SCHEME_INVALID; }

int scheme_default_port(url_scheme_t scheme) { return supported_schemes[scheme].default_port; }

void scheme_disable(url_scheme_t scheme) { supported_schemes[scheme].flags |= SCHEME_DISABLED; }

bool schemes_are_similar_p(url_scheme_t a, url_scheme_t b)
{
  if (a == b)
    return true;
  return (a == SCHEME_HTTP && b == SCHEME_HTTPS) || (a == SCHEME_HTTPS && b == SCHEME_HTTP);
}

char *url_escape(const char *s) { return new_string(url_escape_1(s, URL_UNSAFE)); }

char *url_escape_unsafe_and_reserved(const char *s)
{
  return new_string(url_escape_1(s, URL_UNSAFE | URL_RESERVED));
}

void url_unescape(char *s)
{
  char *w = s;
  for (const char *r = s; *r; ++r) {
    int v = escape_at(r);
    if (v > 0) {
      *w++ = static_cast<char>(v);
      r += 2;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
}

namespace {

// Every record url_parse makes is one block: this header, the record, then
// its strings. A string replaced later (url_set_dir, url_set_file) lives on
// the heap on its own; url_free tells the two apart by address.
struct alignas(16) url_block {
  std::size_t size;   // the whole block, header included
  bool in_storage;    // the block belongs to a caller's url_storage
};

url_block *block_of(const url *u) { return reinterpret_cast<url_block *>(const_cast<url *>(u)) - 1; }

bool in_block(const url *u, const char *s)
{
  auto b = reinterpret_cast<std::uintptr_t>(block_of(u));
  auto a = reinterpret_cast<std::uintptr_t>(s);
  return a >= b && a < b + block_of(u)->size;
}

void release_string(url *u, char *s)
{
  if (s && !in_block(u, s))
    free(s);
}

// Scheme, user information, host and port of a URL text: everything before
// its path. The links of one document share it with their base.
struct url_authority {
  url_scheme_t scheme = SCHEME_INVALID;
  std::string host;
  bool host_modified = false;
  bool have_user = false, have_password = false;
  std::string user, password;
  int port = 0;
  std::size_t rest_offset = 0; // where the path, params, query or fragment begin
};

// The first position in [p, end) holding one of chars, or end. Every stop
// of a URL lies from ' ' to '_', so the set is a bit mask over those bytes.
const char *find_stop(const char *p, const char *end, const char *chars)
{
  std::uint64_t stops = 0;
  for (const char *c = chars; *c; ++c)
    stops |= std::uint64_t(1) << ((static_cast<unsigned char>(*c) - 0x20u) & 63);
  for (; p < end; ++p) {
    unsigned d = static_cast<unsigned char>(*p) - 0x20u;
    if (d < 64 && (stops >> d & 1))
      return p;
  }
  return end;
}

// Reads the authority of the NUL-terminated text [begin, end), whose scheme
// is known. Returns a PARSE_ERR_ code.
int parse_authority(const char *begin, const char *end, url_scheme_t scheme, iri *iri, url_authority &a)
{
  const scheme_data &sd = supported_schemes[scheme];
  const bool has_params = sd.flags & SCHEME_HAS_PARAMS;
  const bool has_query = sd.flags & SCHEME_HAS_QUERY;
  const bool has_fragment = sd.flags & SCHEME_HAS_FRAGMENT;
  a.scheme = scheme;

  const char *rest = begin + std::strlen(sd.leading_string);

  // The user information ends at an '@' only if no path, query, fragment or
  // params start comes first; the same set for every scheme.
  const char *uinfo_b = nullptr, *uinfo_e = nullptr;
  const char *p = find_stop(rest, end, "@/?#;");
  if (p < end && *p == '@') {
    uinfo_b = rest;
    uinfo_e = p;
    p = p + 1;
  } else {
    p = rest;
  }

  char seps[6] = ":/";
  int nseps = 2;
  if (has_params)
    seps[nseps++] = ';';
  if (has_query)
    seps[nseps++] = '?';
  if (has_fragment)
    seps[nseps++] = '#';

  std::string &host = a.host;
  bool ipv6_literal = false;
  if (*p == '[') {
    const char *close = std::strchr(p + 1, ']');
    if (!close)
      return PARSE_ERR_UNTERMINATED_IPV6;
    if (!is_valid_ipv6_address(p + 1, close))
      return PARSE_ERR_INVALID_IPV6;
    if (close[1] && !std::strchr(seps, close[1]))
      return PARSE_ERR_INVALID_HOST_NAME;
    host.assign(p + 1, close);
    ipv6_literal = true;
    p = close + 1;
  } else {
    const char *host_e = find_stop(p, end, seps);
    host.assign(p, host_e);
    p = host_e;
  }
  if (host.empty())
    return PARSE_ERR_INVALID_HOST_NAME;

  a.port = sd.default_port;
  if (*p == ':') {
    const char *port_b = p + 1;
    const char *port_e = find_stop(port_b, end, seps + 1);
    if (port_b < port_e) {
      long value = 0;
      for (const char *q = port_b; q < port_e; ++q) {
        if (*q < '0' || *q > '9')
          return PARSE_ERR_BAD_PORT_NUMBER;
        value = value * 10 + (*q - '0');
        if (value > 65535)
          return PARSE_ERR_BAD_PORT_NUMBER;
      }
      a.port = static_cast<int>(value);
    }
    p = port_e;
  }
  a.rest_offset = p - begin;

  if (uinfo_b) {
    if (uinfo_b == uinfo_e || *uinfo_b == ':')
      return PARSE_ERR_INVALID_USER_NAME;
    const char *colon = static_cast<const char *>(std::memchr(uinfo_b, ':', uinfo_e - uinfo_b));
    a.have_user = true;
    if (colon) {
      a.user.assign(uinfo_b, colon);
      a.password.assign(colon + 1, uinfo_e);
      a.have_password = true;
    } else {
      a.user.assign(uinfo_b, uinfo_e);
    }
    unescape_string(a.user);
    unescape_string(a.password);
    // A CR or LF would split an Authorization header or an FTP command.
    if (a.user.find_first_of("\r\n") != std::string::npos || a.password.find_first_of("\r\n") != std::string::npos)
      return PARSE_ERR_INVALID_USER_NAME;
  }

  // Escapes are decoded before letters are folded, so that "h%41st" and
  // "hast" give the same host and the rebuilt text parses back to itself.
  const bool host_escaped = !ipv6_literal && host.find('%') != std::string::npos;
  if (host_escaped) {
    unescape_string(host);
    a.host_modified = true;
  }
  for (char &c : host)
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
      a.host_modified = true;
    }
  if (!ipv6_literal && !host_bytes_acceptable(host))
    return PARSE_ERR_INVALID_HOST_NAME;
  if (host_escaped && opt.iri && iri) {
    // Non-ASCII bytes arrive here as escapes made by the re-encoding, so
    // this is where an internationalised name gets its ASCII form.
    char *ascii = idn_encode(iri, host.c_str());
    if (ascii) {
      host = ascii;
      free(ascii);
    }
  }
  return PARSE_ERR_NONE;
}

// Whether simplifying the path could change it: a "." or ".." segment.
bool has_dot_segment(std::string_view path)
{
  for (std::size_t i = path.find('.'); i != std::string_view::npos; i = path.find('.', i + 1)) {
    if (i > 0 && path[i - 1] != '/')
      continue;
    std::size_t after = i + 1;
    if (after < path.size() && path[after] == '.')
      ++after;
    if (after == path.size() || path[after] == '/')
      return true;
  }
  return false;
}

void append_url_text(std::string &out, url_scheme_t scheme, const char *user, const char *password,
                     const char *host, int port, const char *path, const char *params, const char *query,
                     int auth_mode);

// Scratch text reused from record to record, so that parsing many links
// costs no allocation beyond the records themselves.
struct parse_scratch {
  std::string path;
  std::string text;
};
thread_local parse_scratch scratch;

void *heap_allocate(std::size_t size, void *) { return xmalloc(size); }
const url_storage heap_storage = {heap_allocate, nullptr};

// The record of the NUL-terminated text [begin, end), whose authority a
// holds; the rest of the text starts at a.rest_offset.
url *build_record(const url_authority &a, const char *begin, const char *end, const url_storage *storage,
                  bool canonical_authority = false)
{
  const scheme_data &sd = supported_schemes[a.scheme];
  const bool has_params = sd.flags & SCHEME_HAS_PARAMS;
  const bool has_query = sd.flags & SCHEME_HAS_QUERY;
  const bool has_fragment = sd.flags & SCHEME_HAS_FRAGMENT;
  const char *p = begin + a.rest_offset;

  char stop_path[4] = "", stop_params[3] = "", stop_query[2] = "";
  int np = 0, npa = 0;
  if (has_params)
    stop_path[np++] = ';';
  if (has_query)
    stop_path[np++] = '?', stop_params[npa++] = '?';
  if (has_fragment)
    stop_path[np++] = '#', stop_params[npa++] = '#', stop_query[0] = '#';

  std::string &path = scratch.path;
  path.clear();
  const char *params_b = nullptr, *params_e = nullptr;
  const char *query_b = nullptr, *query_e = nullptr;
  const char *frag_b = nullptr;
  if (*p == '/') {
    const char *path_e = find_stop(p + 1, end, stop_path);
    path.assign(p + 1, path_e);
    p = path_e;
  }
  if (has_params && *p == ';') {
    params_b = p + 1;
    params_e = find_stop(params_b, end, stop_params);
    p = params_e;
  }
  if (has_query && *p == '?') {
    query_b = p + 1;
    query_e = find_stop(query_b, end, stop_query);
    p = query_e;
  }
  if (has_fragment && *p == '#') {
    frag_b = p + 1;
    p = end;
  }
  assert(p == end);

  bool path_modified = has_dot_segment(path) && path_simplify(a.scheme, path);

  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  std::string_view file = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);

  std::string params = params_b ? std::string(params_b, params_e) : std::string();
  std::string query = query_b ? std::string(query_b, query_e) : std::string();
  std::string_view text(begin, end - begin);
  if (frag_b && canonical_authority && !opt.iri && !path_modified && !a.host_modified && !path.empty()) {
    // Rebuilt, the text would be the same up to its fragment.
    text = std::string_view(begin, frag_b - 1 - begin);
  } else if (opt.iri || path_modified || frag_b || a.host_modified || path.empty()) {
    scratch.text.clear();
    append_url_text(scratch.text, a.scheme, a.have_user ? a.user.c_str() : nullptr,
                    a.have_password ? a.password.c_str() : nullptr, a.host.c_str(), a.port, path.c_str(),
                    params_b ? params.c_str() : nullptr, query_b ? query.c_str() : nullptr, URL_AUTH_SHOW);
    text = scratch.text;
  }

  std::size_t size = sizeof(url_block) + sizeof(url) + text.size() + 1 + a.host.size() + 1 + path.size() + 1 +
                     dir.size() + 1 + file.size() + 1;
  if (params_b)
    size += params.size() + 1;
  if (query_b)
    size += query.size() + 1;
  if (frag_b)
    size += (end - frag_b) + 1;
  if (a.have_user)
    size += a.user.size() + 1;
  if (a.have_password)
    size += a.password.size() + 1;

  if (!storage)
    storage = &heap_storage;
  auto *block = static_cast<url_block *>(storage->allocate(size, storage->arg));
  block->size = size;
  block->in_storage = storage != &heap_storage;
  url *u = reinterpret_cast<url *>(block + 1);
  *u = url{};
  char *out = reinterpret_cast<char *>(u + 1);
  auto put = [&out](std::string_view s) {
    char *copy = out;
    if (!s.empty())
      memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    out += s.size() + 1;
    return copy;
  };

  u->scheme = a.scheme;
  u->host = put(a.host);
  u->port = a.port;
  if (a.have_user)
    u->user = put(a.user);
  if (a.have_password)
    u->password = put(a.password);
  u->path = put(path);
  // The parts of a URL are cut from C text, so they hold no NUL of their
  // own, and url_unescape never makes one (%00 stays as it is).
  u->dir = put(dir);
  if (dir.find('%') != std::string_view::npos)
    url_unescape(u->dir);
  u->file = put(file);
  if (file.find('%') != std::string_view::npos)
    url_unescape(u->file);
  if (params_b)
    u->params = put(params);
  if (query_b)
    u->query = put(query);
  if (frag_b)
    u->fragment = put(std::string_view(frag_b, end - frag_b));
  u->url = put(text);
  return u;
}

url *parse_text(const char *text, int *error, iri *iri, bool percent_encode, const url_storage *storage)
{
  url_scheme_t scheme = url_scheme(text);
  if (scheme == SCHEME_INVALID) {
    set_error(error, url_has_scheme(text) ? PARSE_ERR_UNSUPPORTED_SCHEME : PARSE_ERR_SCHEME_MISSING);
    return nullptr;
  }

  std::string work;
  const char *begin = text;
  if (iri && iri->convert_to_utf8) {
    char *converted = nullptr;
    bool ok = remote_to_utf8(iri, iri->unconverted_url ? iri->unconverted_url : text, &converted);
    iri->convert_to_utf8 = ok;
    if (ok) {
      char *copy = xstrdup(text);
      free(iri->unconverted_url);
      iri->unconverted_url = copy;
      work = converted;
      free(converted);
      begin = work.c_str();
    }
  }
  if (percent_encode) {
    work = reencode_escapes(begin);
    begin = work.c_str();
  }
  const char *end = begin + std::strlen(begin);

  url_authority a;
  int code = parse_authority(begin, end, scheme, iri, a);
  if (code != PARSE_ERR_NONE) {
    set_error(error, code);
    return nullptr;
  }
  url *u = build_record(a, begin, end, storage);
  set_error(error, PARSE_ERR_NONE);
  return u;
}

} // namespace

url *url_parse(const char *text, int *error, iri *iri, bool percent_encode)
{
  return parse_text(text, error, iri, percent_encode, nullptr);
}

char *url_error(const char *text, int error_code)
{
  assert(error_code >= 0 && error_code < static_cast<int>(countof(parse_errors)));
  if (error_code == PARSE_ERR_UNSUPPORTED_SCHEME) {
    const char *colon = std::strchr(text, ':');
    std::string scheme = colon ? std::string(text, colon) : std::string(text);
    if (strcasecmp(scheme.c_str(), "https") == 0)
      return xstrdup(_("HTTPS support not compiled in"));
    return aprintf(_(parse_errors[error_code]), quote(scheme.c_str()));
  }
  return xstrdup(_(parse_errors[error_code]));
}

void url_free(url *u)
{
  if (!u)
    return;
  for (char *s : {u->url, u->host, u->path, u->params, u->query, u->fragment, u->dir, u->file, u->user, u->password})
    release_string(u, s);
  // A block from a caller's storage is freed with the rest of that storage.
  url_block *block = block_of(u);
  if (!block->in_storage)
    free(block);
}

namespace {

// s with every occurrence of the escape esc turned back into c.
std::string unescape_one(const std::string &s, std::string_view esc, char c)
{
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, esc.size(), esc) == 0) {
      out += c;
      i += esc.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

void append_full_path(std::string &out, const url *u)
{
  out += '/';
  out += u->path;
  if (u->params) {
    out += ';';
    out += u->params;
  }
  if (u->query) {
    out += '?';
    out += u->query;
  }
}

// User information is escaped as unsafe text, and also at '/', '?' and
// ';': those end the user-information search, so a decoded "a/b" written
// back raw would make the text name another host.
std::string escape_userinfo(const char *s)
{
  std::string out;
  for (const char *p = s; *p; ++p) {
    if (unsafe_char_p(*p) || std::strchr("/?;", *p))
      append_escape(out, static_cast<unsigned char>(*p));
    else
      out += *p;
  }
  return out;
}

std::string build_url_string(const url *u, int auth_mode)
{
  std::string out;
  append_url_text(out, u->scheme, u->user, u->password, u->host, u->port, u->path, u->params, u->query, auth_mode);
  return out;
}

// The path rebuilt from dir and file after url_set_dir or url_set_file.
void sync_path(url *u)
{
  std::string dir = url_escape_1(u->dir, URL_UNSAFE | URL_RESERVED);
  dir = unescape_one(dir, "%2F", '/');
  std::string file = url_escape_1(u->file, URL_UNSAFE | URL_RESERVED);
  std::string path = dir.empty() ? file : dir + '/' + file;
  release_string(u, u->path);
  u->path = new_string(path);
  release_string(u, u->url);
  u->url = new_string(build_url_string(u, URL_AUTH_SHOW));
}

void append_url_text(std::string &out, url_scheme_t scheme, const char *user, const char *password,
                     const char *host_text, int port, const char *path, const char *params, const char *query,
                     int auth_mode)
{
  out += supported_schemes[scheme].leading_string;
  if (auth_mode != URL_AUTH_HIDE_ALL && user) {
    out += escape_userinfo(user);
    if (password) {
      out += ':';
      if (auth_mode == URL_AUTH_HIDE_PASSWORD)
        out += "*password*";
      else
        out += escape_userinfo(password);
    }
    out += '@';
  }
  // An IPv6 literal keeps its colons, inside brackets. A host with no
  // unsafe byte (no colon either) and no semicolon is written as it is.
  bool plain = true;
  for (const char *c = host_text; *c && plain; ++c)
    plain = !unsafe_char_p(*c) && *c != ';';
  if (plain) {
    out += host_text;
  } else {
    std::string host = unescape_one(url_escape_1(host_text, URL_UNSAFE), "%3A", ':');
    // A semicolon that came in escaped goes out escaped: in an FTP URL it
    // would end the host and start the parameters.
    for (size_t i = host.find(';'); i != std::string::npos; i = host.find(';', i + 3))
      host.replace(i, 1, "%3B");
    if (host.find(':') != std::string::npos)
      out += '[' + host + ']';
    else
      out += host;
  }
  if (port != supported_schemes[scheme].default_port) {
    out += ':';
    out += std::to_string(port);
  }
  out += '/';
  out += path;
  if (params) {
    out += ';';
    out += params;
  }
  if (query) {
    out += '?';
    out += query;
  }
}

} // namespace

char *url_string(const url *u, int auth_mode) { return new_string(build_url_string(u, auth_mode)); }

char *url_text_hide_password(const char *text)
{
  std::string_view t(text);
  size_t start = t.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = t.find_first_of("@/?#;", start);
  if (at == std::string_view::npos || t[at] != '@')
    return xstrdup(text);
  size_t colon = t.find(':', start);
  if (colon == std::string_view::npos || colon > at)
    return xstrdup(text);
  std::string out(t.substr(0, colon + 1));
  out += "*password*";
  out += t.substr(at);
  return new_string(out);
}

std::string shown_url_text(const char *text)
{
  malloc_text hidden(url_text_hide_password(text));
  return escnonprint(hidden.get());
}

char *url_full_path(const url *u)
{
  std::string out;
  append_full_path(out, u);
  return new_string(out);
}

void url_set_dir(url *u, const char *dir)
{
  char *copy = xstrdup(dir);
  release_string(u, u->dir);
  u->dir = copy;
  sync_path(u);
}

void url_set_file(url *u, const char *file)
{
  char *copy = xstrdup(file);
  release_string(u, u->file);
  u->file = copy;
  sync_path(u);
}

namespace {

// The merged text of uri_merge, into out.
void merge_into(std::string &out, const char *base, const char *link)
{
  if (url_has_scheme(link)) {
    out = link;
    return;
  }

  url_scheme_t scheme = url_scheme(base);
  if (scheme == SCHEME_INVALID)
    scheme = SCHEME_HTTP;
  char stops[4] = "";
  int nstops = 0;
  int flags = supported_schemes[scheme].flags;
  if (flags & SCHEME_HAS_PARAMS)
    stops[nstops++] = ';';
  if (flags & SCHEME_HAS_QUERY)
    stops[nstops++] = '?';
  if (flags & SCHEME_HAS_FRAGMENT)
    stops[nstops++] = '#';

  std::string_view b(base);
  const size_t e = std::min(b.find_first_of(stops), b.size());
  std::string_view head = b.substr(0, e);
  auto set = [&out, link](std::string_view prefix) {
    out.assign(prefix);
    out += link;
  };

  if (!*link) {
    out = base;
    return;
  }

  if (*link == '?')
    return set(head);

  if (*link == '#')
    return set(b.substr(0, std::min(b.find('#'), b.size())));

  if (link[0] == '/' && link[1] == '/') {
    size_t slash = head.find('/');
    if (slash != std::string_view::npos && slash + 1 < head.size() && head[slash + 1] == '/')
      return set(b.substr(0, slash));
    return set({});
  }

  if (*link == '/') {
    size_t slash = head.find('/');
    if (slash == std::string_view::npos || slash + 1 >= head.size() || head[slash + 1] != '/')
      return set({});
    size_t next = head.find('/', slash + 2);
    if (next == std::string_view::npos)
      return set(head);
    return set(b.substr(0, next));
  }

  size_t last = head.rfind('/');
  if (last == std::string_view::npos)
    return set({});
  if (last >= 2 && head[last - 1] == '/' && head[last - 2] == ':') {
    out.assign(head);
    out += '/';
    out += link;
    return;
  }
  set(b.substr(0, last + 1));
}

} // namespace

char *uri_merge(const char *base, const char *link)
{
  std::string out;
  merge_into(out, base, link);
  return new_string(out);
}

struct url_merge_base {
  std::string text;
  // For a link relative to the base's directory: the text put before it,
  // and the authority of that text, when it parses.
  std::string directory;
  bool directory_parsed = false;
  url_authority authority;
  // For a link of a fragment alone, the commonest in many pages: the text
  // put before it, when its authority is the directory's.
  std::string fragment_base;
  bool fragment_base_parsed = false;
  // Whether the text before the path is written as the record would
  // write it again (no default port given, no escape to redo).
  bool canonical_authority = false;
};

url_merge_base *url_merge_base_new(const char *base)
{
  if (!base)
    return nullptr;
  auto *b = new url_merge_base;
  b->text = base;
  // What merge_into puts before "x" is the directory prefix of every link
  // that has no scheme and starts with none of '/', '?' and '#'.
  std::string merged;
  merge_into(merged, base, "x");
  if (merged.size() > 1 && merged != "x" && merged.back() == 'x' && merged[merged.size() - 2] == '/') {
    b->directory.assign(merged, 0, merged.size() - 1);
    url_scheme_t scheme = url_scheme(b->directory.c_str());
    if (scheme != SCHEME_INVALID) {
      const char *begin = b->directory.c_str();
      b->directory_parsed =
          parse_authority(begin, begin + b->directory.size(), scheme, nullptr, b->authority) == PARSE_ERR_NONE;
    }
  }
  if (b->directory_parsed) {
    const url_authority &a = b->authority;
    std::string rebuilt;
    append_url_text(rebuilt, a.scheme, a.have_user ? a.user.c_str() : nullptr,
                    a.have_password ? a.password.c_str() : nullptr, a.host.c_str(), a.port, "", nullptr, nullptr,
                    URL_AUTH_SHOW);
    b->canonical_authority = rebuilt.size() == a.rest_offset + 1 &&
                             rebuilt.compare(0, a.rest_offset, b->directory, 0, a.rest_offset) == 0;
  }
  merged.clear();
  merge_into(merged, base, "#");
  if (b->directory_parsed && !merged.empty() && merged.back() == '#') {
    // The authority ends at the same place when the text before it is the
    // directory's and a separator (or the end) follows.
    std::string_view prefix(merged.data(), merged.size() - 1);
    std::size_t at = b->authority.rest_offset;
    int flags = supported_schemes[b->authority.scheme].flags;
    char next = prefix.size() > at ? prefix[at] : '\0';
    bool separator = next == '\0' || next == '/' || (next == ';' && (flags & SCHEME_HAS_PARAMS)) ||
                     (next == '?' && (flags & SCHEME_HAS_QUERY));
    if (prefix.size() >= at && prefix.compare(0, at, std::string_view(b->directory).substr(0, at)) == 0 &&
        separator) {
      b->fragment_base = prefix;
      b->fragment_base_parsed = true;
    }
  }
  return b;
}

void url_merge_base_free(url_merge_base *base) { delete base; }

url *url_merge_parse(const url_merge_base *base, const char *link, std::string &merged, int *error,
                     const url_storage *storage)
{
  if (!base) {
    merged = link;
    return parse_text(link, error, nullptr, false, storage);
  }
  if (base->directory_parsed && link[0] && link[0] != '/' && link[0] != '?' && link[0] != '#' &&
      !url_has_scheme(link)) {
    // The directory ends in '/' and holds none of the scheme's stops, so the
    // link cannot change where its authority ends: only the rest is read.
    merged = base->directory;
    merged += link;
    url *u = build_record(base->authority, merged.c_str(), merged.c_str() + merged.size(), storage,
                          base->canonical_authority);
    set_error(error, PARSE_ERR_NONE);
    return u;
  }
  if (base->fragment_base_parsed && link[0] == '#') {
    merged = base->fragment_base;
    merged += link;
    url *u = build_record(base->authority, merged.c_str(), merged.c_str() + merged.size(), storage,
                          base->canonical_authority);
    set_error(error, PARSE_ERR_NONE);
    return u;
  }
  merge_into(merged, base->text.c_str(), link);
  return parse_text(merged.c_str(), error, nullptr, false, storage);
}

char *rewrite_shorthand_url(const char *text)
{
  if (url_scheme(text) != SCHEME_INVALID)
    return nullptr;
  const char *p = std::strpbrk(text, ":/");
  if (p == text)
    return nullptr;
  if (!p || *p == '/')
    return concat_strings("http://", text, nullptr);
  if (p[1] == '/' && p[2] == '/')
    return nullptr;
  const char *q = p + 1;
  while (*q >= '0' && *q <= '9')
    ++q;
  if (q > p + 1 && (*q == '\0' || *q == '/'))
    return concat_strings("http://", text, nullptr);
  std::string out = "ftp://";
  out.append(text, p);
  out += '/';
  out += p + 1;
  return new_string(out);
}

namespace {

// One logical character of a URL text: an escape of a byte that is not
// reserved counts as that byte, since decoding it cannot change the URL.
char getchar_from_escaped_string(const char *&p)
{
  int v = escape_at(p);
  if (v > 0 && !reserved_char_p(static_cast<char>(v))) {
    p += 3;
    return static_cast<char>(v);
  }
  return *p++;
}

} // namespace

bool are_urls_equal(const char *a, const char *b)
{
  while (*a && *b) {
    char ca = getchar_from_escaped_string(a);
    char cb = getchar_from_escaped_string(b);
    if (ascii_lower(ca) != ascii_lower(cb))
      return false;
  }
  return !*a && !*b;
}

bool is_valid_ipv4_address(const char *start, const char *end)
{
  int groups = 0;
  bool digits = false;
  int value = 0;
  for (const char *p = start; p < end; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (value > 255)
        return false;
      digits = true;
    } else if (*p == '.') {
      if (!digits)
        return false;
      if (++groups > 3)
        return false;
      digits = false;
      value = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits;
}

bool is_valid_ipv6_address(const char *str, const char *end)
{
  enum { NS_IN6ADDRSZ = 16, NS_INT16SZ = 2, NS_INADDRSZ = 4 };
  if (str == end)
    return false;
  if (*str == ':') {
    ++str;
    if (str == end || *str != ':')
      return false;
  }
  const char *curtok = str;
  int filled = 0;
  bool saw_xdigit = false;
  bool gap = false;
  unsigned value = 0;
  while (str < end) {
    char ch = *str++;
    int h = hex_value(ch);
    if (h >= 0) {
      value = value * 16 + h;
      if (value > 0xFFFF)
        return false;
      saw_xdigit = true;
      continue;
    }
    if (ch == ':') {
      curtok = str;
      if (!saw_xdigit) {
        if (gap)
          return false;
        gap = true;
        continue;
      }
      if (str == end)
        return false;
      if (filled > NS_IN6ADDRSZ - NS_INT16SZ)
        return false;
      filled += NS_INT16SZ;
      saw_xdigit = false;
      value = 0;
      continue;
    }
    if (ch == '.' && filled <= NS_IN6ADDRSZ - NS_INADDRSZ) {
      if (!is_valid_ipv4_address(curtok, end))
        return false;
      filled += NS_INADDRSZ;
      saw_xdigit = false;
      break;
    }
    return false;
  }
  if (saw_xdigit) {
    if (filled > NS_IN6ADDRSZ - NS_INT16SZ)
      return false;
    filled += NS_INT16SZ;
  }
  if (gap)
    return filled < NS_IN6ADDRSZ;
  return filled == NS_IN6ADDRSZ;
}
