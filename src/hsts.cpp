// HTTP Strict Transport Security: the Strict-Transport-Security header, the
// known hosts, and the store file several runs share.

#include "hsts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "init.h"
#include "log.h"
#include "quote.h"
#include "url.h"
#include "utils.h"

namespace {

// A max-age beyond this (about 317 years) is taken as this: the expiry must
// stay a time the clock can hold.
const wgint MAX_AGE_CEILING = 10000000000LL;

const char STORE_FILE_NAME[] = ".kivo-hsts";

// Another run holds the store's lock only while it writes the file.
const int LOCK_ATTEMPTS = 50;
const double LOCK_RETRY_SECONDS = 0.1;

struct descriptor {
  int fd = -1;
  explicit descriptor(int d = -1) : fd(d) {}
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  ~descriptor() { reset(); }
  void reset(int d = -1)
  {
    if (fd >= 0)
      close(fd);
    fd = d;
  }
};

bool lws_p(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2616 token characters.
bool token_char_p(char c)
{
  if (static_cast<unsigned char>(c) <= 32 || c == 127)
    return false;
  return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

const char *skip_lws(const char *p)
{
  while (lws_p(*p))
    ++p;
  return p;
}

// A directive's value: a token or a quoted string (escapes undone). Null
// for an unterminated quoted string.
const char *directive_value(const char *p, std::string *out)
{
  if (*p != '"') {
    while (token_char_p(*p))
      *out += *p++;
    return p;
  }
  for (++p; *p != '"'; ++p) {
    if (!*p)
      return nullptr;
    if (*p == '\\' && p[1])
      ++p;
    *out += *p;
  }
  return p + 1;
}

// delta-seconds: digits only.
bool parse_max_age(const std::string &text, wgint *max_age)
{
  if (text.empty())
    return false;
  wgint value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    if (value < MAX_AGE_CEILING)
      value = value * 10 + (c - '0');
  }
  *max_age = value < MAX_AGE_CEILING ? value : MAX_AGE_CEILING;
  return true;
}

// The host as the store keys it.
std::string store_key(const char *host)
{
  std::string key;
  for (const char *p = host; *p; ++p)
    key += ascii_lower(*p);
  while (!key.empty() && key.back() == '.')
    key.pop_back();
  return key;
}

bool entry_live_p(const hsts_entry &e, time_t now)
{
  return e.max_age > 0 && static_cast<wgint>(e.received) + e.max_age > static_cast<wgint>(now);
}

// Host names as the store holds them: what an ASCII host name is made of.
bool store_host_p(std::string_view host)
{
  if (host.empty() || host.front() == '.' || host.back() == '.')
    return false;
  for (char c : host)
    if (!(ascii_alnum_p(c) || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

bool parse_number(std::string_view text, wgint *value)
{
  if (text.empty() || text.size() > 18)
    return false;
  wgint v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// One line of a store file: host, includeSubDomains (0 or 1), the time the
// policy arrived and its max-age, separated by blanks.
bool parse_store_line(const char *line, std::string *host, hsts_entry *e)
{
  std::string_view fields[4];
  int n = 0;
  const char *p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t')
      ++p;
    if (!*p || *p == '\n' || *p == '\r')
      break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      ++p;
    if (n == 4)
      return false;
    fields[n++] = std::string_view(start, p - start);
  }
  wgint received, max_age;
  if (n != 4 || !store_host_p(fields[0]) || (fields[1] != "0" && fields[1] != "1") ||
      !parse_number(fields[2], &received) || !parse_number(fields[3], &max_age))
    return false;
  *host = store_key(std::string(fields[0]).c_str());
  e->include_subdomains = fields[1] == "1";
  e->received = static_cast<time_t>(received);
  e->max_age = max_age < MAX_AGE_CEILING ? max_age : MAX_AGE_CEILING;
  e->noted_here = false;
  return true;
}

// Reads the hosts of an open store file; bad lines are reported (unless
// quiet) and skipped, expired hosts dropped.
void read_store(int fd, const char *file, hsts_store &into, time_t now, bool quiet)
{
  int copy = dup(fd);
  if (copy < 0)
    return;
  file_ptr fp(fdopen(copy, "r"));
  if (!fp) {
    close(copy);
    return;
  }
  for (int lineno = 1;; ++lineno) {
    std::unique_ptr<char, void (*)(void *)> line(read_whole_line(fp.get()), std::free);
    if (!line)
      break;
    const char *p = line.get();
    while (*p == ' ' || *p == '\t')
      ++p;
    if (!*p || *p == '#' || *p == '\n' || *p == '\r')
      continue;
    std::string host;
    hsts_entry e;
    if (!parse_store_line(p, &host, &e)) {
      if (!quiet)
        logprintf(LOG_UNLESS_QUIET, _("%s:%d: HSTS entry not understood, skipped.\n"), quote(file), lineno);
      continue;
    }
    if (!entry_live_p(e, now))
      continue;
    auto it = into.hosts.find(host);
    if (it == into.hosts.end() || it->second.received <= e.received)
      into.hosts[host] = e;
  }
}

// Opens the store file for reading without following a symbolic link (or
// waiting on a FIFO); -1 with errno set, ELOOP for a symbolic link and
// EINVAL for anything but a regular file.
int open_store(const char *file, int extra_flags, struct stat *st)
{
  int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra_flags, 0600);
  if (fd < 0)
    return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    int err = S_ISREG(st->st_mode) ? errno : EINVAL;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void report_refused(const char *file, int err)
{
  if (err == ELOOP)
    logprintf(LOG_UNLESS_QUIET, _("HSTS store %s is a symbolic link: not used.\n"), quote(file));
  else if (err == EINVAL)
    logprintf(LOG_UNLESS_QUIET, _("HSTS store %s is not a regular file: not used.\n"), quote(file));
  else
    logprintf(LOG_UNLESS_QUIET, _("Cannot read HSTS store %s: %s\n"), quote(file), std::strerror(err));
}

// Opens the store (creating it empty when there is none) and takes its
// lock. The file is replaced by a rename on every write, so the lock must be
// on the file the name points to once it is held: a writer that renamed a
// new file over it in the meantime means opening again.
int lock_store(const char *file)
{
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    struct stat st;
    descriptor d(open_store(file, 0, &st));
    if (d.fd < 0 && errno == ENOENT)
      d.reset(open_store(file, O_CREAT | O_EXCL, &st));
    if (d.fd < 0) {
      // Another run made the file in between; a missing directory is no
      // race to wait out.
      if (errno == EEXIST)
        continue;
      return -1;
    }
    if (flock(d.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        return -1;
      xsleep(LOCK_RETRY_SECONDS);
      continue;
    }
    struct stat now_st;
    if (lstat(file, &now_st) == 0 && now_st.st_dev == st.st_dev && now_st.st_ino == st.st_ino) {
      int fd = d.fd;
      d.fd = -1;
      return fd;
    }
  }
  errno = EWOULDBLOCK;
  return -1;
}

bool write_store(const hsts_store &store, const char *file, time_t now)
{
  replacement_file replacement(file);
  int fd = replacement.create();
  if (fd < 0) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot write HSTS store %s: %s\n"), quote(file), std::strerror(errno));
    return false;
  }
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    int err = errno;
    close(fd);
    logprintf(LOG_UNLESS_QUIET, _("Cannot write HSTS store %s: %s\n"), quote(file), std::strerror(err));
    return false;
  }
  std::fputs("# HSTS store: hosts that asked to be reached over HTTPS only.\n"
             "# host, includeSubDomains (0 or 1), when the policy arrived, max-age (seconds)\n",
             fp);
  for (const auto &[host, e] : store.hosts)
    if (entry_live_p(e, now))
      std::fprintf(fp, "%s\t%d\t%lld\t%lld\n", host.c_str(), e.include_subdomains ? 1 : 0,
                   static_cast<long long>(e.received), static_cast<long long>(e.max_age));
  bool failed = std::fflush(fp) != 0 || std::ferror(fp) || fsync(fileno(fp)) != 0;
  int err = errno;
  if (std::fclose(fp) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  if (!failed && !replacement.install()) {
    failed = true;
    err = errno;
  }
  if (failed)
    logprintf(LOG_UNLESS_QUIET, _("Cannot write HSTS store %s: %s\n"), quote(file), std::strerror(err));
  return !failed;
}

} // namespace

bool hsts_parse_header(const char *value, wgint *max_age, bool *include_subdomains)
{
  bool have_max_age = false, have_include = false;
  wgint age = 0;
  const char *p = value;
  for (;;) {
    p = skip_lws(p);
    if (*p == ';') {
      ++p;
      continue;
    }
    if (!*p)
      break;
    std::string name;
    while (token_char_p(*p))
      name += *p++;
    if (name.empty())
      return false;
    p = skip_lws(p);
    std::string dvalue;
    if (*p == '=') {
      p = directive_value(skip_lws(p + 1), &dvalue);
      if (!p)
        return false;
      p = skip_lws(p);
    }
    if (*p && *p != ';')
      return false;
    if (strcasecmp(name.c_str(), "max-age") == 0) {
      if (have_max_age || !parse_max_age(dvalue, &age))
        return false;
      have_max_age = true;
    } else if (strcasecmp(name.c_str(), "includeSubDomains") == 0) {
      if (have_include)
        return false;
      have_include = true;
    }
    // Other directives are for extensions this client does not know.
  }
  if (!have_max_age)
    return false;
  *max_age = age;
  *include_subdomains = have_include;
  return true;
}

bool hsts_host_eligible_p(const char *host)
{
  if (!host || !*host)
    return false;
  const char *end = host + std::strlen(host);
  std::string bare = store_key(host);
  return !is_valid_ipv4_address(bare.c_str(), bare.c_str() + bare.size()) &&
         !is_valid_ipv6_address(host, end) && !std::strchr(host, ':');
}

void hsts_store_note(hsts_store &store, const char *host, wgint max_age, bool include_subdomains, time_t now)
{
  if (!hsts_host_eligible_p(host))
    return;
  std::string key = store_key(host);
  if (key.empty())
    return;
  hsts_entry e;
  e.include_subdomains = include_subdomains;
  e.received = now;
  e.max_age = max_age < 0 ? 0 : max_age < MAX_AGE_CEILING ? max_age : MAX_AGE_CEILING;
  e.noted_here = true;
  // A forgotten host stays as such until the store is written, so that the
  // merge does not bring back what the file still says about it.
  store.hosts[key] = e;
}

bool hsts_known_host_p(const hsts_store &store, const char *host, time_t now)
{
  if (!hsts_host_eligible_p(host))
    return false;
  std::string key = store_key(host);
  auto it = store.hosts.find(key);
  if (it != store.hosts.end() && entry_live_p(it->second, now))
    return true;
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    it = store.hosts.find(key.substr(dot + 1));
    if (it != store.hosts.end() && it->second.include_subdomains && entry_live_p(it->second, now))
      return true;
  }
  return false;
}

hsts_load_result hsts_store_load(hsts_store &store, const char *file, time_t now)
{
  store.hosts.clear();
  struct stat st;
  descriptor d(open_store(file, 0, &st));
  if (d.fd < 0) {
    if (errno == ENOENT)
      return HSTS_LOADED;
    report_refused(file, errno);
    return HSTS_REFUSED;
  }
  read_store(d.fd, file, store, now, false);
  DEBUGP(("Loaded %d HSTS hosts from %s.\n", static_cast<int>(store.hosts.size()), file));
  return HSTS_LOADED;
}

bool hsts_store_save(hsts_store &store, const char *file, time_t now)
{
  descriptor lock(lock_store(file));
  if (lock.fd < 0) {
    int err = errno;
    if (err == ELOOP || err == EINVAL)
      report_refused(file, err);
    else
      logprintf(LOG_UNLESS_QUIET, _("Cannot write HSTS store %s: %s\n"), quote(file), std::strerror(err));
    return false;
  }
  // What the file says now, with this run's own news on top where it is
  // newer: hosts this run only read follow the file, so that a host another
  // run forgot stays forgotten.
  hsts_store merged;
  read_store(lock.fd, file, merged, now, true);
  for (const auto &[host, e] : store.hosts) {
    if (!e.noted_here)
      continue;
    auto it = merged.hosts.find(host);
    if (it == merged.hosts.end() || it->second.received <= e.received)
      merged.hosts[host] = e;
  }
  bool ok = write_store(merged, file, now);
  if (ok) {
    for (auto it = merged.hosts.begin(); it != merged.hosts.end();)
      it = entry_live_p(it->second, now) ? std::next(it) : merged.hosts.erase(it);
    store = std::move(merged);
  }
  return ok;
}

namespace {

// The run's store and where it is kept (empty: nowhere, nothing is written).
hsts_store run_store;
std::string run_store_file;
bool run_store_changed;

} // namespace

void hsts_start()
{
  if (!opt.hsts)
    return;
  if (opt.hstsstore)
    run_store_file = opt.hstsstore;
  else if (malloc_text home{home_dir()})
    run_store_file = std::string(home.get()) + "/" + STORE_FILE_NAME;
  if (!run_store_file.empty() && hsts_store_load(run_store, run_store_file.c_str(), time(nullptr)) == HSTS_REFUSED)
    run_store_file.clear(); // the policies of this run are kept in memory only
}

void hsts_finish()
{
  if (opt.hsts && run_store_changed && !run_store_file.empty())
    hsts_store_save(run_store, run_store_file.c_str(), time(nullptr));
  run_store_changed = false;
}

char *hsts_secure_url(const url *u)
{
  if (!opt.hsts || !u || u->scheme != SCHEME_HTTP || !hsts_known_host_p(run_store, u->host, time(nullptr)))
    return nullptr;
  int error;
  url_ptr copy(url_parse(u->url, &error, nullptr, false));
  if (!copy)
    return nullptr;
  // The default port becomes HTTPS's; a port the user chose stays.
  copy->scheme = SCHEME_HTTPS;
  if (copy->port == scheme_default_port(SCHEME_HTTP))
    copy->port = scheme_default_port(SCHEME_HTTPS);
  return url_string(copy.get(), URL_AUTH_SHOW);
}

void hsts_note_reply(const url *u, const char *value, bool tls_checked)
{
  // Only a host that proved who it is over TLS can set a policy: a plain
  // reply, or one over a certificate nobody checked, could come from anyone.
  if (!opt.hsts || !u || u->scheme != SCHEME_HTTPS || !tls_checked || !value)
    return;
  if (!hsts_host_eligible_p(u->host))
    return;
  wgint max_age;
  bool include;
  if (!hsts_parse_header(value, &max_age, &include)) {
    DEBUGP(("Strict-Transport-Security of %s not understood: ignored.\n", u->host));
    return;
  }
  DEBUGP(("HSTS policy of %s: max-age=%lld%s.\n", u->host, static_cast<long long>(max_age),
          include ? ", includeSubDomains" : ""));
  hsts_store_note(run_store, u->host, max_age, include, time(nullptr));
  run_store_changed = true;
}
