#include "cookies.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpsl.h>
#include <map>
#include <memory>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "http.h"
#include "init.h"
#include "log.h"
#include "utils.h"

cookie_jar *kivo_cookie_jar = nullptr;

namespace {

// Latest second of the year 9999: expiry times beyond it are clamped, so
// that every time stays printable and every sum stays in range.
constexpr time_t EXPIRY_MAX = 253402300799;

// Shown instead of cookie values in debug output: they are often session
// credentials.
const char VALUE_MASK[] = "*****";

struct ci_less {
  bool operator()(const std::string &a, const std::string &b) const
  {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

} // namespace

// Each chain holds the cookies of one domain, oldest first; the Part's
// "head of the chain" is the back.
struct cookie_jar {
  std::map<std::string, std::vector<std::unique_ptr<cookie>>, ci_less> chains;
};

namespace {

// The current time of one jar operation: every expiry decision within it
// uses the same instant.
time_t cookies_now;

bool blank_p(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Control bytes would corrupt the cookie file (a TAB or LF starts a new
// field or line) or a request head (CR, LF).
bool has_control_bytes(std::string_view s)
{
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

bool span_is(const text_span &s, const char *word)
{
  size_t n = std::strlen(word);
  return static_cast<size_t>(s.end - s.begin) == n && strncasecmp(s.begin, word, n) == 0;
}

time_t clamp_expiry(double t)
{
  if (t > static_cast<double>(EXPIRY_MAX))
    return EXPIRY_MAX;
  // 0 means "no expiry": a time at or before the epoch is simply long past.
  if (t < 1)
    return 1;
  return static_cast<time_t>(t);
}

void syntax_error(const char *text, const char *stop, const text_span &value)
{
  // The value part is masked (same length, so the position still points at
  // the right byte): it is often a session credential.
  std::string shown = text;
  if (value.begin)
    std::fill(shown.begin() + (value.begin - text), shown.begin() + (value.end - text), '*');
  logprintf(LOG_UNLESS_QUIET, _("Syntax error in Set-Cookie: %s at position %d.\n"), escnonprint(shown.c_str()),
            static_cast<int>(stop - text));
}

const psl_ctx_t *psl_data()
{
  static std::unique_ptr<psl_ctx_t, void (*)(psl_ctx_t *)> ctx(nullptr, psl_free);
  static bool tried = false;
  if (!tried) {
    tried = true;
    ctx.reset(psl_latest(nullptr));
  }
  return ctx ? ctx.get() : psl_builtin();
}

bool public_suffix_p(const char *domain)
{
  const psl_ctx_t *psl = psl_data();
  if (!psl)
    return false;
  std::string d = domain;
  if (!d.empty() && d.front() == '.')
    d.erase(0, 1);
  if (!d.empty() && d.back() == '.')
    d.pop_back();
  for (char &c : d)
    if (c >= 'A' && c <= 'Z')
      c = c - 'A' + 'a';
  return psl_is_public_suffix(psl, d.c_str()) != 0;
}

cookie *find_matching_cookie(cookie_jar *jar, const cookie &c, std::vector<std::unique_ptr<cookie>> **chain_out,
                             size_t *index_out)
{
  auto it = jar->chains.find(c.domain);
  if (it == jar->chains.end())
    return nullptr;
  auto &chain = it->second;
  for (size_t i = chain.size(); i-- > 0;) {
    cookie *s = chain[i].get();
    if (s->path == c.path && s->name == c.name && s->port == c.port) {
      if (chain_out)
        *chain_out = &chain;
      if (index_out)
        *index_out = i;
      return s;
    }
  }
  return nullptr;
}

void store_cookie(cookie_jar *jar, std::unique_ptr<cookie> c)
{
  std::vector<std::unique_ptr<cookie>> *chain = nullptr;
  size_t index = 0;
  if (find_matching_cookie(jar, *c, &chain, &index)) {
    chain->erase(chain->begin() + index);
    DEBUGP(("Deleted old cookie (to be replaced.)\n"));
  }
  if (opt.debug)
    debug_logprintf("\nStored cookie %s %d%s %s <%s> <%s> [expiry %s] %s %s\n", c->domain.c_str(), c->port,
                    c->port == -1 ? " (ANY)" : "", c->path.c_str(), c->permanent ? "permanent" : "session",
                    c->secure ? "secure" : "insecure", c->expires ? datetime_str(c->expires) : "none",
                    c->name.c_str(), VALUE_MASK);
  jar->chains[c->domain].push_back(std::move(c));
}

void discard_matching_cookie(cookie_jar *jar, const cookie &c)
{
  if (jar->chains.empty())
    return;
  std::vector<std::unique_ptr<cookie>> *chain = nullptr;
  size_t index = 0;
  if (!find_matching_cookie(jar, c, &chain, &index))
    return;
  chain->erase(chain->begin() + index);
  if (chain->empty())
    jar->chains.erase(c.domain);
  DEBUGP(("Discarded old cookie.\n"));
}

bool cookie_matches_url(const cookie &c, const char *host, int port, const char *path, bool secure, int *path_score)
{
  if (c.expires && c.expires < cookies_now)
    return false;
  if (c.secure && !secure)
    return false;
  if (c.port != -1 && c.port != port)
    return false;
  if (c.exact_domain && strcasecmp(c.domain.c_str(), host) != 0)
    return false;
  int score = path_matches(path, c.path.c_str());
  if (!score)
    return false;
  *path_score = score;
  return true;
}

} // namespace

bool numeric_address_p(const char *text)
{
  const char *p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.')
        return false;
      ++p;
    }
    if (!(*p >= '0' && *p <= '9'))
      return false;
    while (*p >= '0' && *p <= '9')
      ++p;
  }
  return *p == '\0';
}

int path_matches(const char *full_path, const char *prefix)
{
  size_t n = std::strlen(prefix);
  if (std::strncmp(full_path, prefix, n) != 0)
    return 0;
  return static_cast<int>(n) + 1;
}

bool parse_set_cookie(const char *text, bool silent, time_t now, cookie *out)
{
  cookie c;
  const char *cursor = text;
  text_span name, value, first_value;
  auto fail = [&](const char *stop) {
    if (!silent)
      syntax_error(text, stop, first_value);
    return false;
  };

  if (!extract_param(&cursor, &name, &value, ';') || !value.begin)
    return fail(cursor);
  first_value = value;
  // A quoted value keeps its quotes: the server gets back what it sent.
  bool quoted = value.begin > text && value.begin[-1] == '"';
  c.name.assign(name.begin, name.end);
  c.value = quoted ? std::string(value.begin - 1, value.end + 1) : std::string(value.begin, value.end);
  if (has_control_bytes(c.name) || has_control_bytes(c.value)) {
    auto control = [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; };
    const char *bad = std::find_if(name.begin, name.end, control);
    if (bad == name.end)
      bad = std::find_if(value.begin, value.end, control);
    return fail(bad);
  }

  while (extract_param(&cursor, &name, &value, ';')) {
    std::string v = value.begin ? std::string(value.begin, value.end) : std::string();
    if (span_is(name, "domain")) {
      if (v.empty())
        return fail(cursor);
      if (v[0] == '.')
        v.erase(0, 1);
      c.domain = v;
      c.domain_given = true;
    } else if (span_is(name, "path")) {
      if (v.empty() || has_control_bytes(v))
        return fail(cursor);
      c.path = v;
      c.path_given = true;
    } else if (span_is(name, "expires")) {
      if (v.empty())
        return fail(cursor);
      time_t t = http_atotm(v.c_str());
      if (t != -1) {
        c.permanent = true;
        c.expires = clamp_expiry(static_cast<double>(t));
        if (t < now)
          c.delete_requested = true;
      }
    } else if (span_is(name, "max-age")) {
      if (v.empty())
        return fail(cursor);
      char *end = nullptr;
      double age = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !std::isfinite(age) || age == -1)
        return fail(cursor);
      c.permanent = true;
      c.expires = clamp_expiry(static_cast<double>(now) + std::trunc(age));
      if (age == 0)
        c.delete_requested = true;
    } else if (span_is(name, "secure")) {
      c.secure = true;
    } else if (span_is(name, "httponly")) {
      c.http_only = true;
    }
  }
  if (*cursor)
    return fail(cursor);
  *out = std::move(c);
  return true;
}

bool check_domain_match(const char *domain, const char *host)
{
  bool ok = false;
  auto step = [](const char *marker) { DEBUGP(("%s", marker)); };
  size_t dlen = std::strlen(domain), hlen = std::strlen(host);

  step("cdm: 1");
  if (numeric_address_p(domain)) {
    ok = std::strcmp(domain, host) == 0;
    goto done;
  }
  step(" 2");
  // A public suffix ("co.uk", "github.io") belongs to many unrelated
  // owners: no host may set a cookie for all of them, not even a host that
  // is named like the suffix itself.
  if (public_suffix_p(domain))
    goto done;
  if (strcasecmp(domain, host) == 0) {
    ok = true;
    goto done;
  }
  step(" 3");
  if (!match_tail(host, domain, true))
    goto done;
  step(" 4");
  {
    const char *p = domain + (domain[0] == '.');
    const char *component = p;
    int count = 0;
    size_t first_len = 0;
    for (;; ++p) {
      if (*p == '.' || *p == '\0') {
        if (p == component) {
          // Empty component: only a single trailing dot is tolerated.
          if (*p == '\0' && count > 0)
            break;
          goto done;
        }
        if (count == 0)
          first_len = p - component;
        ++count;
        if (*p == '\0')
          break;
        component = p + 1;
      }
    }
    step(" 5");
    if (count < 2)
      goto done;
    step(" 6");
    if (count == 2) {
      static const char *const known_toplevel_domains[] = {".com", ".edu", ".net", ".org",
                                                           ".gov", ".mil", ".int"};
      bool known = false;
      for (const char *tld : known_toplevel_domains)
        if (match_tail(domain, tld, true))
          known = true;
      if (!known && first_len <= 3)
        goto done;
    }
  }
  step(" 7");
  if (domain[0] != '.' && hlen > dlen && host[hlen - dlen - 1] != '.')
    goto done;
  step(" 8");
  ok = true;
done:
  DEBUGP(("\n"));
  return ok;
}

cookie_jar *cookie_jar_new()
{
  return new cookie_jar;
}

void cookie_jar_delete(cookie_jar *jar)
{
  delete jar;
}

void cookie_handle_set_cookie(cookie_jar *jar, const char *host, int port, const char *path, bool secure,
                              const char *set_cookie)
{
  cookies_now = time(nullptr);
  std::string request_path = std::string("/") + path;
  auto c = std::make_unique<cookie>();
  if (!parse_set_cookie(set_cookie, false, cookies_now, c.get()))
    return;

  if (c->secure && !secure) {
    DEBUGP(("Ignoring a secure cookie sent over an insecure connection.\n"));
    return;
  }

  bool host_only = !c->domain_given;
  if (c->domain_given && !check_domain_match(c->domain.c_str(), host)) {
    logprintf(LOG_UNLESS_QUIET, _("Cookie coming from %s attempted to set domain to %s\n"), escnonprint(host),
              escnonprint(c->domain.c_str()));
    host_only = true;
  }
  if (host_only) {
    c->domain = host;
    c->exact_domain = true;
    c->port = port == 80 || port == 443 ? -1 : port;
  }

  if (!c->path_given) {
    size_t slash = request_path.rfind('/');
    c->path = request_path.substr(0, slash + 1);
    if (has_control_bytes(c->path))
      return;
  } else if (!path_matches(request_path.c_str(), c->path.c_str())) {
    DEBUGP(("Attempt to fake the path: %s, %s\n", c->path.c_str(), request_path.c_str()));
    return;
  }

  if (!secure) {
    // A plain reply can neither overwrite nor delete a secure cookie: it
    // could come from anyone on the network path.
    cookie *old = find_matching_cookie(jar, *c, nullptr, nullptr);
    if (old && old->secure) {
      DEBUGP(("Not replacing a secure cookie from an insecure connection.\n"));
      return;
    }
  }

  if (c->delete_requested)
    discard_matching_cookie(jar, *c);
  else
    store_cookie(jar, std::move(c));
}

char *cookie_header(cookie_jar *jar, const char *host, int port, const char *path, bool secure)
{
  if (!jar || jar->chains.empty())
    return nullptr;
  std::string request_path = std::string("/") + path;

  std::vector<std::vector<std::unique_ptr<cookie>> *> chains;
  if (numeric_address_p(host)) {
    auto it = jar->chains.find(host);
    if (it != jar->chains.end())
      chains.push_back(&it->second);
  } else {
    // The host, then each parent domain, but never the last label alone.
    int lookups = std::max<int>(1, std::count(host, host + std::strlen(host), '.'));
    const char *h = host;
    for (int i = 0; i < lookups && h; ++i) {
      auto it = jar->chains.find(h);
      if (it != jar->chains.end())
        chains.push_back(&it->second);
      h = std::strchr(h, '.');
      if (h)
        ++h;
    }
  }
  if (chains.empty())
    return nullptr;

  cookies_now = time(nullptr);
  struct scored_cookie {
    const cookie *c;
    int domain_score;
    int path_score;
  };
  std::vector<scored_cookie> found;
  for (auto *chain : chains)
    for (auto &c : *chain) {
      int path_score = 0;
      if (cookie_matches_url(*c, host, port, request_path.c_str(), secure, &path_score))
        found.push_back({c.get(), static_cast<int>(c->domain.size()), path_score});
    }
  if (found.empty())
    return nullptr;

  std::sort(found.begin(), found.end(), [](const scored_cookie &a, const scored_cookie &b) {
    int n = a.c->name.compare(b.c->name);
    return n != 0 ? n < 0 : a.c->value < b.c->value;
  });
  // Of cookies with equal name and value only one is sent.
  std::vector<scored_cookie> unique;
  for (size_t i = 0; i < found.size(); ++i)
    if (i + 1 == found.size() || found[i].c->name != found[i + 1].c->name ||
        found[i].c->value != found[i + 1].c->value)
      unique.push_back(found[i]);
  std::stable_sort(unique.begin(), unique.end(), [](const scored_cookie &a, const scored_cookie &b) {
    if (a.domain_score != b.domain_score)
      return a.domain_score > b.domain_score;
    return a.path_score > b.path_score;
  });

  std::string out;
  for (const auto &s : unique) {
    if (!out.empty())
      out += "; ";
    out += s.c->name;
    out += '=';
    out += s.c->value;
  }
  return xstrdup(out.c_str());
}

void cookie_jar_load(cookie_jar *jar, const char *file)
{
  file_ptr fp(std::fopen(file, "r"));
  if (!fp) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file), std::strerror(errno));
    return;
  }
  cookies_now = time(nullptr);

  static const char HTTP_ONLY_PREFIX[] = "#HttpOnly_";
  for (;;) {
    std::unique_ptr<char, void (*)(void *)> line(read_whole_line(fp.get()), std::free);
    if (!line)
      break;
    const char *p = line.get();
    while (blank_p(*p))
      ++p;
    bool http_only = false;
    // Other programs mark HttpOnly cookies with this prefix, which would
    // otherwise make the line a comment.
    if (std::strncmp(p, HTTP_ONLY_PREFIX, sizeof HTTP_ONLY_PREFIX - 1) == 0) {
      p += sizeof HTTP_ONLY_PREFIX - 1;
      http_only = true;
    }
    if (!*p || *p == '#')
      continue;

    std::string_view fields[7];
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
      const char *tab = std::strchr(p, '\t');
      if (!tab || tab == p) {
        ok = false;
        break;
      }
      fields[i] = std::string_view(p, tab - p);
      p = tab + 1;
    }
    if (!ok)
      continue;
    std::string_view value = p;
    if (!value.empty() && value.back() == '\n')
      value.remove_suffix(1);
    if (!value.empty() && value.back() == '\r')
      value.remove_suffix(1);
    fields[6] = value;

    auto c = std::make_unique<cookie>();
    std::string_view domain = fields[0];
    size_t colon = domain.find(':');
    if (colon != std::string_view::npos) {
      std::string_view digits = domain.substr(colon + 1);
      if (std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        int port = digits.empty() || digits.size() > 5 ? 0 : std::atoi(std::string(digits).c_str());
        if (port > 0 && port <= 65535)
          c->port = port;
        domain = domain.substr(0, colon);
      }
    }
    if (!domain.empty() && domain.front() == '.')
      domain.remove_prefix(1);
    c->domain = domain;
    c->exact_domain = fields[1] != "TRUE";
    c->path = fields[2];
    c->secure = fields[3] == "TRUE";
    c->http_only = http_only;
    c->name = fields[5];
    c->value = fields[6];
    // A domain that still starts with a dot ("..site") or with '#', or
    // holds blanks or control bytes, names no host; saved back it would be
    // read as a different domain, a comment or the HttpOnly mark.
    if (c->domain.empty() || c->domain[0] == '.' || c->domain[0] == '#' || has_control_bytes(c->domain) ||
        c->domain.find(' ') != std::string::npos || has_control_bytes(c->name) || has_control_bytes(c->value))
      continue;

    std::string expiry_text(fields[4]);
    char *end = nullptr;
    double expiry = std::strtod(expiry_text.c_str(), &end);
    if (end == expiry_text.c_str() || !std::isfinite(expiry))
      expiry = static_cast<double>(cookies_now) - 1;
    if (expiry == 0) {
      c->permanent = false;
      c->expires = 0;
    } else if (expiry < static_cast<double>(cookies_now)) {
      continue;
    } else {
      c->permanent = true;
      c->expires = clamp_expiry(expiry);
    }
    store_cookie(jar, std::move(c));
  }
}

namespace {

// A pipe or device named as the jar (/dev/null, a FIFO), or our own standard
// output or error, is written into: renaming a new file over it would
// replace a node that is not the jar's to replace. A pipe or device only
// when we or the system own it, so that nobody can hand us a pipe to read
// the cookies from. Returns -1 with errno set when it cannot be opened (a
// pipe without a reader fails at once instead of waiting); *special tells
// whether the name is such a target at all.
int open_special_target(const char *file, bool *special)
{
  struct stat st;
  *special = false;
  if (stat(file, &st) != 0)
    return -1;
  // The file this process already writes as its standard output or error
  // (/dev/stdout, /dev/fd/2, even as a redirected regular file): the jar
  // goes after what was written there, through the same descriptor.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat out;
    if (fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
      *special = true;
      std::fflush(nullptr);
      return dup(fd);
    }
  }
  *special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  if (!*special)
    return -1;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    errno = EACCES;
    return -1;
  }
  int fd = open(file, O_WRONLY | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

} // namespace

void cookie_jar_save(cookie_jar *jar, const char *file)
{
  DEBUGP(("Saving cookies to %s.\n", file));
  cookies_now = time(nullptr);

  // The jar holds session credentials: a file is written readable by its
  // owner only, next to the old file, and renamed over it once complete, so
  // a failure leaves the old file as it was.
  bool special;
  replacement_file replacement(file);
  int fd = open_special_target(file, &special);
  if (!special)
    fd = replacement.create();
  if (fd < 0) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file), std::strerror(errno));
    return;
  }
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    int err = errno;
    close(fd);
    logprintf(LOG_UNLESS_QUIET, _("Cannot open cookies file %s: %s\n"), quote(file), std::strerror(err));
    return;
  }

  std::fputs("# HTTP cookie file.\n", fp);
  std::fprintf(fp, "# Generated by Kivo on %s.\n", datetime_str(cookies_now));
  std::fputs("# Edit at your own risk.\n\n", fp);

  for (auto &[domain, chain] : jar->chains) {
    if (std::ferror(fp))
      break;
    for (size_t i = chain.size(); i-- > 0;) {
      const cookie &c = *chain[i];
      if (!c.permanent && !opt.keepsessioncookies)
        continue;
      if (c.expires && c.expires < cookies_now)
        continue;
      std::string head;
      if (c.http_only)
        head += "#HttpOnly_";
      if (!c.exact_domain)
        head += '.';
      head += domain;
      if (c.port != -1)
        head.append(":").append(std::to_string(c.port));
      std::fprintf(fp, "%s\t%s\t%s\t%s\t%.0f\t%s\t%s\n", head.c_str(), c.exact_domain ? "FALSE" : "TRUE",
                   c.path.c_str(), c.secure ? "TRUE" : "FALSE", static_cast<double>(c.expires), c.name.c_str(),
                   c.value.c_str());
      if (std::ferror(fp))
        break;
    }
  }

  // Pipes and devices cannot be synced; a file must be on disk before it
  // replaces the old one.
  bool failed = std::fflush(fp) != 0 || std::ferror(fp) || (!special && fsync(fileno(fp)) != 0);
  if (failed) {
    int err = errno;
    std::fclose(fp);
    logprintf(LOG_UNLESS_QUIET, _("Error writing to %s: %s\n"), quote(file), std::strerror(err));
    return;
  }
  if (std::fclose(fp) != 0) {
    int err = errno;
    logprintf(LOG_UNLESS_QUIET, _("Error closing %s: %s\n"), quote(file), std::strerror(err));
    return;
  }
  if (!special && !replacement.install()) {
    int err = errno;
    logprintf(LOG_UNLESS_QUIET, _("Error writing to %s: %s\n"), quote(file), std::strerror(err));
    return;
  }
  DEBUGP(("Done saving cookies.\n"));
}

void save_cookies()
{
  if (kivo_cookie_jar && opt.savecookies)
    cookie_jar_save(kivo_cookie_jar, opt.savecookies);
}
