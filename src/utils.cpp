#include "utils.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "hash.h"
#include "init.h"
#include "log.h"

namespace {
const char DEFAULT_LOGFILE[] = "kivo-log";
}

char *strdupdelim(const char *beg, const char *end)
{
  size_t n = end - beg;
  char *r = static_cast<char *>(xmalloc(n + 1));
  std::memcpy(r, beg, n);
  r[n] = '\0';
  return r;
}

char *xstrdup_lower(const char *s)
{
  char *r = xstrdup(s);
  for (char *p = r; *p; ++p)
    *p = ascii_lower(*p);
  return r;
}

bool ascii_equal_nocase(const char *a, const char *b)
{
  for (; *a && *b; ++a, ++b)
    if (ascii_lower(*a) != ascii_lower(*b))
      return false;
  return *a == *b;
}

char *concat_strings(const char *s, ...)
{
  std::string out;
  va_list ap;
  va_start(ap, s);
  for (const char *p = s; p; p = va_arg(ap, const char *))
    out += p;
  va_end(ap);
  return xstrdup(out.c_str());
}

char *aprintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  char *r = nullptr;
  int n = vasprintf(&r, fmt, ap);
  va_end(ap);
  if (n < 0) {
    if (errno == ENOMEM) {
      log_set_save_context(false);
      logprintf(LOG_UNCONDITIONAL, _("%s: %s: Failed to allocate enough memory; memory exhausted.\n"),
                exec_name, "aprintf");
      std::exit(1);
    }
    return nullptr;
  }
  return r;
}

void appendf(std::string &out, const char *fmt, ...)
{
  char buf[256];
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf)
    out.append(buf, n);
  else if (n > 0) {
    std::size_t at = out.size();
    out.resize(at + n + 1);
    std::vsnprintf(&out[at], n + 1, fmt, again);
    out.resize(at + n);
  }
  va_end(again);
}

char **sepstring(const char *s)
{
  if (!s || !*s)
    return nullptr;
  char **res = nullptr;
  const char *p = s;
  const char *item = s;
  for (;; ++p) {
    if (*p == ',' || *p == '\0') {
      char *piece = strdupdelim(item, p);
      res = vec_append(res, piece);
      free(piece);
      if (*p == '\0')
        break;
      item = p + 1;
      while (*item && std::strchr(" \t\n\v\f\r", *item))
        ++item;
      p = item - 1;
    }
  }
  return res;
}

char **vec_append(char **vec, const char *s)
{
  size_t n = 0;
  if (vec)
    while (vec[n])
      ++n;
  vec = static_cast<char **>(xrealloc(vec, (n + 2) * sizeof(char *)));
  vec[n] = xstrdup(s);
  vec[n + 1] = nullptr;
  return vec;
}

char **merge_vecs(char **v1, char **v2)
{
  if (!v1)
    return v2;
  if (!v2)
    return v1;
  size_t n1 = 0, n2 = 0;
  while (v1[n1])
    ++n1;
  while (v2[n2])
    ++n2;
  v1 = static_cast<char **>(xrealloc(v1, (n1 + n2 + 1) * sizeof(char *)));
  std::memcpy(v1 + n1, v2, (n2 + 1) * sizeof(char *));
  free(v2);
  return v1;
}

void free_vec(char **vec)
{
  if (!vec)
    return;
  for (char **p = vec; *p; ++p)
    free(*p);
  free(vec);
}

bool file_exists_p(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0;
}

char *unique_name(const char *file, bool allow_passthrough)
{
  struct stat st;
  // A dangling symlink must not count as a free name: lstat sees it.
  if (lstat(file, &st) != 0)
    return allow_passthrough ? const_cast<char *>(file) : xstrdup(file);
  std::string base(file);
  for (unsigned long count = 1; count < 1000000UL; ++count) {
    std::string candidate = base + "." + std::to_string(count);
    if (lstat(candidate.c_str(), &st) != 0)
      return xstrdup(candidate.c_str());
  }
  return nullptr;
}

std::size_t strip_line_end(char *line)
{
  std::size_t len = std::strlen(line);
  if (len && line[len - 1] == '\n')
    line[--len] = '\0';
  if (len && line[len - 1] == '\r')
    line[--len] = '\0';
  return len;
}

char *read_whole_line(FILE *fp, std::size_t *length)
{
  // getline keeps the true length, so a NUL byte inside a line does not
  // cut it short for callers that ask for the length.
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, fp);
  if (n < 0 || ferror(fp)) {
    free(line);
    return nullptr;
  }
  if (length)
    *length = static_cast<std::size_t>(n);
  return line;
}

line_status read_bounded_line(FILE *fp, std::string &out, std::size_t max)
{
  out.clear();
  char buf[4096];
  while (out.size() <= max) {
    std::size_t room = std::min(sizeof buf, max - out.size() + 2);
    // fgets cannot say how much it read when the line holds NUL bytes. With
    // the buffer filled with newlines first, the first newline followed by
    // the terminator is the line's own; one preceded by the terminator is
    // filler, and the data ended just before it.
    std::memset(buf, '\n', room);
    if (!std::fgets(buf, static_cast<int>(room), fp))
      break;
    const char *nl = static_cast<const char *>(std::memchr(buf, '\n', room));
    std::size_t n = room - 1;
    bool line_ended = false;
    if (nl && nl + 1 < buf + room && nl[1] == '\0') {
      n = nl - buf + 1;
      line_ended = true;
    } else if (nl && nl > buf && nl[-1] == '\0') {
      n = nl - buf - 1;
    }
    out.append(buf, n);
    if (line_ended)
      return line_status::OK;
  }
  if (std::ferror(fp))
    return line_status::ERROR;
  if (out.size() > max)
    return line_status::TOO_LONG;
  return out.empty() ? line_status::END : line_status::OK;
}

bool skip_line_rest(FILE *fp, std::size_t max)
{
  for (int c; max-- > 0 && (c = getc_unlocked(fp)) != EOF;)
    if (c == '\n')
      return true;
  return false;
}

/* String sets. */

void string_set_add(hash_table *ht, const char *s)
{
  if (hash_table_contains(ht, s))
    return;
  // Every member maps to the same constant; only the keys are owned.
  hash_table_put(ht, xstrdup(s), "1");
}

bool string_set_contains(hash_table *ht, const char *s)
{
  return hash_table_contains(ht, s);
}

void string_set_to_array(hash_table *ht, char **array)
{
  hash_table_iterator iter;
  for (hash_table_iterate(ht, &iter); hash_table_iter_next(&iter);)
    *array++ = static_cast<char *>(iter.key);
}

void string_set_free(hash_table *ht)
{
  if (!ht)
    return;
  hash_table_iterator iter;
  for (hash_table_iterate(ht, &iter); hash_table_iter_next(&iter);)
    std::free(iter.key);
  hash_table_destroy(ht);
}

void free_keys_and_values(hash_table *ht)
{
  hash_table_iterator iter;
  for (hash_table_iterate(ht, &iter); hash_table_iter_next(&iter);) {
    std::free(iter.key);
    std::free(iter.value);
  }
}

/* Numbers. */

int numdigit(wgint number)
{
  int cnt = 1;
  if (number < 0)
    ++cnt; // the sign
  while ((number /= 10) != 0)
    ++cnt;
  return cnt;
}

char *number_to_string(char *buffer, wgint number)
{
  // Digits are taken from the magnitude as unsigned, so the most negative
  // value needs no special case.
  std::uint64_t n = number < 0 ? -static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
  char digits[20];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  char *p = buffer;
  if (number < 0)
    *p++ = '-';
  while (len)
    *p++ = digits[--len];
  *p = '\0';
  return p;
}

char *number_to_static_string(wgint number)
{
  static char ring[3][24];
  static int ringpos;
  char *buf = ring[ringpos];
  number_to_string(buf, number);
  ringpos = (ringpos + 1) % 3;
  return buf;
}

namespace {

// The locale's separator and grouping, read once for the whole run.
struct thousands_format {
  std::string sep;
  std::string grouping;
};

const thousands_format &get_thousands_format()
{
  static thousands_format fmt = [] {
    const lconv *lc = localeconv();
    const char *sep = lc->thousands_sep ? lc->thousands_sep : "";
    const char *grouping = lc->grouping ? lc->grouping : "";
    if (!*sep) {
      // Locales without a separator still get readable numbers, with the
      // mark that cannot be mistaken for their decimal point.
      const char *point = lc->decimal_point;
      sep = point && std::strcmp(point, ",") == 0 ? "." : ",";
      grouping = "\x03";
    }
    return thousands_format{std::string(sep), std::string(grouping)};
  }();
  return fmt;
}

} // namespace

const char *with_thousand_seps(wgint n)
{
  static char outbuf[48];
  const thousands_format &fmt = get_thousands_format();
  std::uint64_t mag = n < 0 ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // Built from the right, then reversed.
  std::string rev;
  std::string rsep(fmt.sep.rbegin(), fmt.sep.rend());
  const char *group = fmt.grouping.c_str();
  int group_left = (*group && *group != CHAR_MAX) ? static_cast<unsigned char>(*group) : -1;
  for (;;) {
    rev += static_cast<char>('0' + mag % 10);
    mag /= 10;
    if (!mag)
      break;
    if (group_left > 0 && --group_left == 0) {
      rev += rsep;
      if (group[1])
        ++group;
      group_left = *group == CHAR_MAX ? -1 : static_cast<unsigned char>(*group);
      if (group_left == 0)
        group_left = -1;
    }
  }
  if (n < 0)
    rev += '-';
  std::string out(rev.rbegin(), rev.rend());
  std::snprintf(outbuf, sizeof outbuf, "%s", out.c_str());
  return outbuf;
}

const char *human_readable(wgint n)
{
  static char buf[24]; // room for any negative count too
  static const char powers[] = "KMGTPE";
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
    return buf;
  }
  int i = 0;
  for (; i < 6; ++i) {
    if ((n / 1024) < 1024 || i == 5) {
      double val = n / 1024.0;
      std::snprintf(buf, sizeof buf, "%.*f%c", val < 10 ? 1 : 0, val, powers[i]);
      return buf;
    }
    n /= 1024;
  }
  return buf;
}

const char *print_decimal(double number)
{
  static char buf[32];
  double n = number >= 0 ? number : -number;
  if (n >= 9.95)
    std::snprintf(buf, sizeof buf, "%.0f", number);
  else if (n >= 0.95)
    std::snprintf(buf, sizeof buf, "%.1f", number);
  else if (n >= 0.001)
    std::snprintf(buf, sizeof buf, "%.1g", number);
  else if (n >= 0.0005)
    std::snprintf(buf, sizeof buf, "%.3f", number);
  else
    std::snprintf(buf, sizeof buf, "0");
  return buf;
}

/* Files. */

bool file_non_directory_p(const char *path)
{
  struct stat buf;
  // A link counts as a non-directory, whatever it points to.
  if (lstat(path, &buf) != 0)
    return false;
  return !S_ISDIR(buf.st_mode);
}

wgint file_size(const char *filename)
{
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return size;
}

int make_directory(const char *directory)
{
  std::string dir(directory);
  int ret = 0;
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/')
      continue;
    // Only the last attempt's result counts: an earlier failure shows up
    // as a failure of a later component.
    std::string prefix = dir.substr(0, i);
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0)
      ret = mkdir(prefix.c_str(), 0777);
    else
      ret = 0;
  }
  return ret;
}

bool write_all(int fd, const void *data, std::size_t len)
{
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

replacement_file::~replacement_file()
{
  if (!temp_.empty())
    unlink(temp_.c_str());
}

int replacement_file::create()
{
  std::size_t slash = target_.rfind('/');
  std::string name = target_.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".kivo-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd >= 0)
    temp_ = name;
  return fd;
}

bool replacement_file::install()
{
  if (rename(temp_.c_str(), target_.c_str()) != 0)
    return false;
  temp_.clear();
  return true;
}

FILE *fopen_nofollow(const char *name, bool append)
{
  int fd;
  if (append)
    fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  else {
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST)
      fd = open(name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0)
    return nullptr;
  FILE *fp = fdopen(fd, append ? "ab" : "wb");
  if (!fp)
    close(fd);
  return fp;
}

FILE *fopen_excl(const char *fname, bool binary)
{
  // Never an existing file, and never through a link left where the new
  // file should go.
  int fd = open(fname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return nullptr;
  FILE *fp = fdopen(fd, binary ? "wb" : "w");
  if (!fp) {
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return fp;
}

FILE *unique_create(const char *name, bool binary, char **opened_name)
{
  // Another process may take the chosen name between the check and the
  // creation; try again then, but not forever.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char *uname = unique_name(name, false);
    if (!uname) {
      errno = EEXIST;
      return nullptr;
    }
    FILE *fp = fopen_excl(uname, binary);
    if (fp || errno != EEXIST) {
      int saved_errno = errno;
      if (fp && opened_name)
        *opened_name = uname;
      else
        std::free(uname);
      errno = saved_errno;
      return fp;
    }
    std::free(uname);
  }
  errno = EEXIST;
  return nullptr;
}

int remove_link(const char *file)
{
  struct stat st;
  if (lstat(file, &st) != 0 || !S_ISLNK(st.st_mode))
    return 0;
  DEBUGP(("Unlinking %s (symlink).\n", file));
  int err = unlink(file);
  if (err != 0)
    logprintf(LOG_IF_VERBOSE, _("Failed to unlink symlink %s: %s\n"), quote(file), std::strerror(errno));
  return err;
}

void touch(const char *file, time_t tm)
{
  struct utimbuf times;
  times.actime = std::time(nullptr);
  times.modtime = tm;
  if (utime(file, &times) == -1)
    logprintf(LOG_UNLESS_QUIET, "utime(%s): %s\n", file, std::strerror(errno));
}

char *file_merge(const char *base, const char *file)
{
  const char *cut = std::strrchr(base, '/');
  if (!cut)
    return xstrdup(file);
  std::string merged(base, cut + 1);
  merged += file;
  return xstrdup(merged.c_str());
}

// Below this size a file is read rather than mapped: mapping, faulting the
// pages in and unmapping cost more than copying a few pages, and a recursive
// run reads back every small page it saved.
constexpr off_t SMALL_FILE_BYTES = 256 * 1024;

file_contents *kivo_read_file(const char *file)
{
  bool use_stdin = file[0] == '-' && file[1] == '\0';
  int fd = use_stdin ? fileno(stdin) : open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;

  file_contents *fm = static_cast<file_contents *>(xmalloc(sizeof(file_contents)));
  struct stat st;
  bool have_stat = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (have_stat && st.st_size >= SMALL_FILE_BYTES) {
    // Writable private mapping: callers may edit the bytes in place.
    void *data = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (data != MAP_FAILED) {
      if (!use_stdin)
        close(fd);
      fm->data = static_cast<char *>(data);
      fm->size_bytes = st.st_size;
      fm->mapped = true;
      return fm;
    }
  }

  // A regular file's size is known: one read fills the buffer, and one
  // more finds its end (a file that grew meanwhile is read to its new end).
  std::size_t size = have_stat && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 512;
  std::size_t length = 0;
  char *data = static_cast<char *>(xmalloc(size));
  for (;;) {
    if (length == size) {
      size *= 2;
      data = static_cast<char *>(xrealloc(data, size));
    }
    ssize_t nread = read(fd, data + length, size - length);
    if (nread > 0) {
      length += nread;
      continue;
    }
    if (nread < 0 && errno == EINTR)
      continue;
    if (nread < 0) {
      int saved_errno = errno;
      std::free(data);
      std::free(fm);
      if (!use_stdin)
        close(fd);
      errno = saved_errno;
      return nullptr;
    }
    break;
  }
  if (!use_stdin)
    close(fd);
  if (length > 0 && length < size)
    data = static_cast<char *>(xrealloc(data, length));
  fm->data = data;
  fm->size_bytes = static_cast<wgint>(length);
  fm->mapped = false;
  return fm;
}

void kivo_read_file_free(file_contents *fm)
{
  if (!fm)
    return;
  if (fm->mapped)
    munmap(fm->data, fm->size_bytes);
  else
    std::free(fm->data);
  std::free(fm);
}

/* Time. */

const char *datetime_str(time_t t)
{
  static char output[32];
  struct tm tmbuf;
  struct tm *tm = localtime_r(&t, &tmbuf);
  if (!tm || !std::strftime(output, sizeof output, "%Y-%m-%d %H:%M:%S", tm))
    std::abort();
  return output;
}

struct timespec seconds_to_timespec(double seconds)
{
  const double century = 100.0 * 365 * 86400;
  if (!(seconds > 0)) // also NaN
    seconds = 0;
  if (seconds > century)
    seconds = century;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
  if (ts.tv_nsec >= 1000000000L)
    ts.tv_nsec = 999999999L;
  return ts;
}

void xsleep(double seconds)
{
  if (seconds <= 0)
    return;
  struct timespec sleep = seconds_to_timespec(seconds), remaining;
  // A signal (SIGHUP, SIGWINCH) must not cut a wait short.
  while (nanosleep(&sleep, &remaining) < 0 && errno == EINTR)
    sleep = remaining;
}

namespace {

sigjmp_buf run_with_timeout_env;

void abort_run_with_timeout(int sig)
{
  // Only the alarm this module armed may jump.
  if (sig != SIGALRM)
    return;
  siglongjmp(run_with_timeout_env, -1);
}

// Whole seconds, and never 0 (which would cancel the alarm): a sub-second
// time-out lasts one second.
unsigned alarm_seconds_for(double timeout)
{
  unsigned secs = static_cast<unsigned>(timeout);
  return secs ? secs : 1;
}

} // namespace

bool run_with_timeout(double timeout, void (*fun)(void *), void *arg)
{
  if (timeout == 0) {
    fun(arg);
    return false;
  }
  std::signal(SIGALRM, abort_run_with_timeout);
  if (sigsetjmp(run_with_timeout_env, 1) != 0) {
    std::signal(SIGALRM, SIG_DFL);
    return true;
  }
  alarm(alarm_seconds_for(timeout));
  fun(arg);
  int saved_errno = errno;
  alarm(0);
  std::signal(SIGALRM, SIG_DFL);
  errno = saved_errno;
  return false;
}

/* Other. */

namespace {
void seed_random_once()
{
  static bool seeded = false;
  if (!seeded) {
    srand48(static_cast<long>(std::time(nullptr)) ^ static_cast<long>(getpid()));
    seeded = true;
  }
}
} // namespace

int random_number(int max)
{
  seed_random_once();
  if (max <= 0)
    return 0;
  return static_cast<int>(lrand48() % max);
}

double random_float()
{
  seed_random_once();
  return drand48();
}

namespace {

void mergesort_internal(unsigned char *base, unsigned char *temp, std::size_t size, std::size_t from,
                        std::size_t to, int (*cmpfun)(const void *, const void *))
{
  if (from >= to)
    return;
  std::size_t mid = (from + to) / 2;
  mergesort_internal(base, temp, size, from, mid, cmpfun);
  mergesort_internal(base, temp, size, mid + 1, to, cmpfun);
  std::size_t i = from, j = mid + 1, k = from;
  // Take from the left unless it is strictly greater: equal elements keep
  // their order.
  while (i <= mid && j <= to) {
    if (cmpfun(base + i * size, base + j * size) <= 0)
      std::memcpy(temp + k++ * size, base + i++ * size, size);
    else
      std::memcpy(temp + k++ * size, base + j++ * size, size);
  }
  while (i <= mid)
    std::memcpy(temp + k++ * size, base + i++ * size, size);
  while (j <= to)
    std::memcpy(temp + k++ * size, base + j++ * size, size);
  std::memcpy(base + from * size, temp + from * size, (to - from + 1) * size);
}

} // namespace

void stable_sort(void *base, std::size_t nmemb, std::size_t size, int (*cmpfun)(const void *, const void *))
{
  if (nmemb < 2 || size == 0)
    return;
  std::vector<unsigned char> temp(nmemb * size);
  mergesort_internal(static_cast<unsigned char *>(base), temp.data(), size, 0, nmemb - 1, cmpfun);
}

FILE *fork_to_background()
{
  bool logfile_changed = false;
  FILE *log_stream = nullptr;
  if (!opt.logfile && (!opt.quiet || opt.serverresponse)) {
    // Created exclusively and never through a link: the name is fixed and
    // the directory may be shared with other users.
    char *new_log_file = nullptr;
    FILE *fp = unique_create(DEFAULT_LOGFILE, false, &new_log_file);
    if (fp) {
      // Kept open for the logger: reopening the name later would follow a
      // link put in its place meanwhile.
      log_stream = fp;
      opt.logfile = new_log_file;
      logfile_changed = true;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // When the program leads its terminal's session (started straight by a
  // terminal emulator, `ssh -t`, setsid), the parent's exit hangs up the
  // terminal's processes: the parent waits until the child has a session of
  // its own. The child closing its end of the pipe says so.
  int left_session[2];
  bool synced = pipe2(left_session, O_CLOEXEC) == 0;
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid != 0) {
    if (synced) {
      close(left_session[1]);
      char c;
      while (read(left_session[0], &c, 1) < 0 && errno == EINTR)
        ;
      close(left_session[0]);
    }
    std::printf(_("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (logfile_changed)
      std::printf(_("Output will be written to %s.\n"), quote(opt.logfile));
    std::exit(0);
  }
  setsid();
  if (synced) {
    close(left_session[0]);
    close(left_session[1]);
  }
  if (!std::freopen("/dev/null", "r", stdin))
    DEBUGP(("Failed to redirect stdin to /dev/null.\n"));
  if (!std::freopen("/dev/null", "w", stdout))
    DEBUGP(("Failed to redirect stdout to /dev/null.\n"));
  if (!std::freopen("/dev/null", "w", stderr))
    DEBUGP(("Failed to redirect stderr to /dev/null.\n"));
  return log_stream;
}

int determine_screen_width()
{
  if (opt.logfile)
    return 0; // not a terminal the user looks at
  struct winsize wsz;
  if (ioctl(fileno(stderr), TIOCGWINSZ, &wsz) < 0)
    return 0;
  return wsz.ws_col;
}
