// URL parsing, escaping, merging against a base, the command-line
// shorthands and URL comparison. Pure string work: no network, no files.

#include "url.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "init.h"
#include "iri.h"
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

// First position in [p, end) holding one of chars, or end.
const char *find_first_of(const char *p, const char *end, const char *chars)
{
  for (; p < end; ++p)
    if (std::strchr(chars, *p))
      return p;
  return end;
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

url *url_parse(const char *text, int *error, iri *iri, bool percent_encode)
{
  url_scheme_t scheme = url_scheme(text);
  if (scheme == SCHEME_INVALID) {
    set_error(error, url_has_scheme(text) ? PARSE_ERR_UNSUPPORTED_SCHEME : PARSE_ERR_SCHEME_MISSING);
    return nullptr;
  }

  std::string work = text;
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
    }
  }
  if (percent_encode)
    work = reencode_escapes(work);

  const scheme_data &sd = supported_schemes[scheme];
  const bool has_params = sd.flags & SCHEME_HAS_PARAMS;
  const bool has_query = sd.flags & SCHEME_HAS_QUERY;
  const bool has_fragment = sd.flags & SCHEME_HAS_FRAGMENT;

  const char *const begin = work.c_str();
  const char *const end = begin + work.size();
  const char *rest = begin + std::strlen(sd.leading_string);

  // The user information ends at an '@' only if no path, query, fragment or
  // params start comes first; the same set for every scheme.
  const char *uinfo_b = nullptr, *uinfo_e = nullptr;
  const char *p = find_first_of(rest, end, "@/?#;");
  if (p < end && *p == '@') {
    uinfo_b = rest;
    uinfo_e = p;
    p = p + 1;
  } else {
    p = rest;
  }

  std::string seps = ":/";
  if (has_params)
    seps += ';';
  if (has_query)
    seps += '?';
  if (has_fragment)
    seps += '#';

  std::string host;
  bool ipv6_literal = false;
  if (*p == '[') {
    const char *close = std::strchr(p + 1, ']');
    if (!close) {
      set_error(error, PARSE_ERR_UNTERMINATED_IPV6);
      return nullptr;
    }
    if (!is_valid_ipv6_address(p + 1, close)) {
      set_error(error, PARSE_ERR_INVALID_IPV6);
      return nullptr;
    }
    if (close[1] && !std::strchr(seps.c_str(), close[1])) {
      set_error(error, PARSE_ERR_INVALID_HOST_NAME);
      return nullptr;
    }
    host.assign(p + 1, close);
    ipv6_literal = true;
    p = close + 1;
  } else {
    const char *host_e = find_first_of(p, end, seps.c_str());
    host.assign(p, host_e);
    p = host_e;
  }
  if (host.empty()) {
    set_error(error, PARSE_ERR_INVALID_HOST_NAME);
    return nullptr;
  }

  int port = sd.default_port;
  if (*p == ':') {
    const char *port_b = p + 1;
    const char *port_e = find_first_of(port_b, end, seps.c_str() + 1);
    if (port_b < port_e) {
      long value = 0;
      for (const char *q = port_b; q < port_e; ++q) {
        if (*q < '0' || *q > '9') {
          set_error(error, PARSE_ERR_BAD_PORT_NUMBER);
          return nullptr;
        }
        value = value * 10 + (*q - '0');
        if (value > 65535) {
          set_error(error, PARSE_ERR_BAD_PORT_NUMBER);
          return nullptr;
        }
      }
      port = static_cast<int>(value);
    }
    p = port_e;
  }

  std::string stop_path, stop_params, stop_query;
  if (has_params)
    stop_path += ';';
  if (has_query)
    stop_path += '?', stop_params += '?';
  if (has_fragment)
    stop_path += '#', stop_params += '#', stop_query += '#';

  std::string path;
  const char *params_b = nullptr, *params_e = nullptr;
  const char *query_b = nullptr, *query_e = nullptr;
  const char *frag_b = nullptr;
  if (*p == '/') {
    const char *path_e = find_first_of(p + 1, end, stop_path.c_str());
    path.assign(p + 1, path_e);
    p = path_e;
  }
  if (has_params && *p == ';') {
    params_b = p + 1;
    params_e = find_first_of(params_b, end, stop_params.c_str());
    p = params_e;
  }
  if (has_query && *p == '?') {
    query_b = p + 1;
    query_e = find_first_of(query_b, end, stop_query.c_str());
    p = query_e;
  }
  if (has_fragment && *p == '#') {
    frag_b = p + 1;
    p = end;
  }
  assert(p == end);

  std::string user, password;
  bool have_user = false, have_password = false;
  if (uinfo_b) {
    if (uinfo_b == uinfo_e || *uinfo_b == ':') {
      set_error(error, PARSE_ERR_INVALID_USER_NAME);
      return nullptr;
    }
    const char *colon = static_cast<const char *>(std::memchr(uinfo_b, ':', uinfo_e - uinfo_b));
    have_user = true;
    if (colon) {
      user.assign(uinfo_b, colon);
      password.assign(colon + 1, uinfo_e);
      have_password = true;
    } else {
      user.assign(uinfo_b, uinfo_e);
    }
    unescape_string(user);
    unescape_string(password);
    // A CR or LF would split an Authorization header or an FTP command.
    if (user.find_first_of("\r\n") != std::string::npos ||
        password.find_first_of("\r\n") != std::string::npos) {
      set_error(error, PARSE_ERR_INVALID_USER_NAME);
      return nullptr;
    }
  }

  bool path_modified = path_simplify(scheme, path);

  // Escapes are decoded before letters are folded, so that "h%41st" and
  // "hast" give the same host and the rebuilt text parses back to itself.
  bool host_modified = false;
  const bool host_escaped = !ipv6_literal && host.find('%') != std::string::npos;
  if (host_escaped) {
    unescape_string(host);
    host_modified = true;
  }
  for (char &c : host)
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
      host_modified = true;
    }
  if (!ipv6_literal && !host_bytes_acceptable(host)) {
    set_error(error, PARSE_ERR_INVALID_HOST_NAME);
    return nullptr;
  }
  if (host_escaped && opt.iri && iri) {
    // Non-ASCII bytes arrive here as escapes made by the re-encoding, so
    // this is where an internationalised name gets its ASCII form.
    char *ascii = idn_encode(iri, host.c_str());
    if (ascii) {
      host = ascii;
      free(ascii);
    }
  }

  url *u = static_cast<url *>(xzalloc(sizeof(url)));
  u->scheme = scheme;
  u->host = new_string(host);
  u->port = port;
  if (have_user)
    u->user = new_string(user);
  if (have_password)
    u->password = new_string(password);
  u->path = new_string(path);

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  unescape_string(dir);
  unescape_string(file);
  u->dir = new_string(dir);
  u->file = new_string(file);

  if (params_b)
    u->params = strdupdelim(params_b, params_e);
  if (query_b)
    u->query = strdupdelim(query_b, query_e);
  if (frag_b)
    u->fragment = strdupdelim(frag_b, end);

  if (opt.iri || path_modified || u->fragment || host_modified || path.empty())
    u->url = new_string(build_url_string(u, URL_AUTH_SHOW));
  else
    u->url = new_string(work);

  set_error(error, PARSE_ERR_NONE);
  return u;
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
  free(u->url);
  free(u->host);
  free(u->path);
  free(u->params);
  free(u->query);
  free(u->fragment);
  free(u->dir);
  free(u->file);
  free(u->user);
  free(u->password);
  free(u);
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
  std::string out = supported_schemes[u->scheme].leading_string;
  if (auth_mode != URL_AUTH_HIDE_ALL && u->user) {
    out += escape_userinfo(u->user);
    if (u->password) {
      out += ':';
      if (auth_mode == URL_AUTH_HIDE_PASSWORD)
        out += "*password*";
      else
        out += escape_userinfo(u->password);
    }
    out += '@';
  }
  std::string host = url_escape_1(u->host, URL_UNSAFE);
  // An IPv6 literal keeps its colons, inside brackets.
  host = unescape_one(host, "%3A", ':');
  // A semicolon that came in escaped goes out escaped: in an FTP URL it
  // would end the host and start the parameters.
  for (size_t i = host.find(';'); i != std::string::npos; i = host.find(';', i + 3))
    host.replace(i, 1, "%3B");
  if (host.find(':') != std::string::npos)
    out += '[' + host + ']';
  else
    out += host;
  if (u->port != supported_schemes[u->scheme].default_port) {
    out += ':';
    out += std::to_string(u->port);
  }
  append_full_path(out, u);
  return out;
}

// The path rebuilt from dir and file after url_set_dir or url_set_file.
void sync_path(url *u)
{
  std::string dir = url_escape_1(u->dir, URL_UNSAFE | URL_RESERVED);
  dir = unescape_one(dir, "%2F", '/');
  std::string file = url_escape_1(u->file, URL_UNSAFE | URL_RESERVED);
  std::string path = dir.empty() ? file : dir + '/' + file;
  free(u->path);
  u->path = new_string(path);
  free(u->url);
  u->url = new_string(build_url_string(u, URL_AUTH_SHOW));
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

char *url_full_path(const url *u)
{
  std::string out;
  append_full_path(out, u);
  return new_string(out);
}

void url_set_dir(url *u, const char *dir)
{
  char *copy = xstrdup(dir);
  free(u->dir);
  u->dir = copy;
  sync_path(u);
}

void url_set_file(url *u, const char *file)
{
  char *copy = xstrdup(file);
  free(u->file);
  u->file = copy;
  sync_path(u);
}

char *uri_merge(const char *base, const char *link)
{
  if (url_has_scheme(link))
    return xstrdup(link);

  url_scheme_t scheme = url_scheme(base);
  if (scheme == SCHEME_INVALID)
    scheme = SCHEME_HTTP;
  std::string stops;
  int flags = supported_schemes[scheme].flags;
  if (flags & SCHEME_HAS_PARAMS)
    stops += ';';
  if (flags & SCHEME_HAS_QUERY)
    stops += '?';
  if (flags & SCHEME_HAS_FRAGMENT)
    stops += '#';

  std::string_view b(base);
  const size_t e = std::min(b.find_first_of(stops), b.size());
  std::string_view head = b.substr(0, e);

  if (!*link)
    return xstrdup(base);

  if (*link == '?')
    return new_string(std::string(head) + link);

  if (*link == '#') {
    size_t hash = std::min(b.find('#'), b.size());
    return new_string(std::string(b.substr(0, hash)) + link);
  }

  if (link[0] == '/' && link[1] == '/') {
    size_t slash = head.find('/');
    if (slash != std::string_view::npos && slash + 1 < head.size() && head[slash + 1] == '/')
      return new_string(std::string(b.substr(0, slash)) + link);
    return xstrdup(link);
  }

  if (*link == '/') {
    size_t slash = head.find('/');
    if (slash == std::string_view::npos || slash + 1 >= head.size() || head[slash + 1] != '/')
      return xstrdup(link);
    size_t next = head.find('/', slash + 2);
    if (next == std::string_view::npos)
      return new_string(std::string(head) + link);
    return new_string(std::string(b.substr(0, next)) + link);
  }

  size_t last = head.rfind('/');
  if (last == std::string_view::npos)
    return xstrdup(link);
  if (last >= 2 && head[last - 1] == '/' && head[last - 2] == ':')
    return new_string(std::string(head) + '/' + link);
  return new_string(std::string(b.substr(0, last + 1)) + link);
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
