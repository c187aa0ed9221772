#include "log.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "init.h"
#include "utils.h"

namespace {

// The log stream: the log file, standard error, or none (messages then go
// to standard error).
FILE *logfp;
// Every shown message is copied here while the WARC writer keeps its log.
FILE *warclogfp;
// Set for good by log_close and by a redirection that failed.
bool inhibit_logging;
// While on, shown messages are remembered for a later redirection.
bool save_context_p;
// The log goes to a terminal, which may vanish (hang-up). Kept apart from
// save_context_p, which the progress bar switches off while it draws: a
// signal arriving then must not be lost.
bool log_on_terminal;
bool flush_log_p = true;
bool needs_flushing;

// 0: none, 1: asked for by a signal, 2: carried out (final).
volatile sig_atomic_t redirect_request;
const char *volatile redirect_request_signal_name;

const char DEFAULT_LOGFILE[] = "kivo-log";

// The last lines shown on a terminal, replayed into the file the log moves
// to. A slot's string keeps its capacity, so short lines cost no allocation
// once the ring has gone round.
constexpr int SAVED_LOG_LINES = 24;
constexpr std::size_t STATIC_LENGTH = 128;
struct log_ln {
  std::string text;
  bool used = false;
};
std::array<log_ln, SAVED_LOG_LINES> log_lines;
int log_line_current = -1;
// The current slot holds a line whose newline has not arrived yet.
bool trailing_line;

void free_log_line(int num)
{
  log_ln &ln = log_lines[num];
  // A very long line should not pin its memory for the rest of the run.
  if (ln.text.capacity() > 16 * STATIC_LENGTH)
    std::string().swap(ln.text);
  else
    ln.text.clear();
  ln.used = false;
}

void saved_append_1(const char *start, const char *end)
{
  std::size_t len = end - start;
  if (!len)
    return;
  if (trailing_line) {
    log_lines[log_line_current].text.append(start, len);
  } else {
    if (log_line_current == -1)
      log_line_current = 0;
    else
      free_log_line(log_line_current);
    log_ln &ln = log_lines[log_line_current];
    ln.text.assign(start, len);
    ln.used = true;
  }
  if (end[-1] == '\n') {
    trailing_line = false;
    if (++log_line_current >= SAVED_LOG_LINES)
      log_line_current = 0;
  } else {
    trailing_line = true;
  }
}

void saved_append(const char *s, std::size_t len)
{
  const char *end = s + len;
  while (s < end) {
    const char *nl = static_cast<const char *>(std::memchr(s, '\n', end - s));
    const char *piece_end = nl ? nl + 1 : end;
    saved_append_1(s, piece_end);
    s = piece_end;
  }
}

void free_log_lines()
{
  for (int i = 0; i < SAVED_LOG_LINES; ++i) {
    std::string().swap(log_lines[i].text);
    log_lines[i].used = false;
  }
  log_line_current = -1;
  trailing_line = false;
}

// The stream messages go to, or null when logging is inhibited.
FILE *get_log_fp()
{
  if (inhibit_logging)
    return nullptr;
  return logfp ? logfp : stderr;
}

void replay_saved(FILE *fp)
{
  if (log_line_current == -1)
    return;
  // With a trailing line the current slot holds the newest (unfinished)
  // text, so the oldest line is the one after it; otherwise the current
  // slot is the oldest.
  int start = trailing_line ? log_line_current + 1 : log_line_current;
  for (int i = 0; i < SAVED_LOG_LINES; ++i) {
    int num = (start + i) % SAVED_LOG_LINES;
    if (trailing_line && num == log_line_current)
      break;
    if (log_lines[num].used)
      std::fwrite(log_lines[num].text.data(), 1, log_lines[num].text.size(), fp);
  }
  if (trailing_line) {
    const std::string &t = log_lines[log_line_current].text;
    std::fwrite(t.data(), 1, t.size(), fp);
  }
}

bool level_shown(log_options o)
{
  switch (o) {
  case LOG_IF_VERBOSE:
    return opt.verbose != 0;
  case LOG_UNLESS_QUIET:
    return !opt.quiet;
  case LOG_IF_NONVERBOSE:
    return !opt.verbose && !opt.quiet;
  case LOG_UNCONDITIONAL:
    return true;
  }
  return true;
}

// Flushes after the message when asked to; returns false (errno set) when
// the flush failed.
bool after_message(FILE *fp)
{
  if (!flush_log_p) {
    needs_flushing = true;
    return true;
  }
  bool ok = std::fflush(fp) == 0;
  int saved_errno = errno;
  if (warclogfp)
    std::fflush(warclogfp);
  needs_flushing = false;
  errno = saved_errno;
  return ok;
}

// Writes one formatted message. Returns false with errno set when the write
// to the log stream itself failed.
bool vlog_message(const char *fmt, va_list args)
{
  FILE *fp = get_log_fp();
  if (!save_context_p && !warclogfp) {
    bool ok = std::vfprintf(fp, fmt, args) >= 0;
    if (!ok) {
      int saved_errno = errno;
      after_message(fp);
      errno = saved_errno;
      return false;
    }
    return after_message(fp);
  }

  char smallmsg[STATIC_LENGTH];
  std::string bigmsg;
  const char *text = smallmsg;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(smallmsg, sizeof smallmsg, fmt, copy);
  va_end(copy);
  // A formatter error: try larger buffers, a bounded number of times.
  std::size_t size = 2 * STATIC_LENGTH;
  for (int attempt = 0; n < 0 && attempt < 8; ++attempt, size *= 2) {
    bigmsg.resize(size);
    va_copy(copy, args);
    n = std::vsnprintf(bigmsg.data(), size, fmt, copy);
    va_end(copy);
    text = bigmsg.data();
  }
  if (n < 0)
    return true; // the message cannot be formatted; nothing was written
  std::size_t len = static_cast<std::size_t>(n);
  if (len >= (text == smallmsg ? sizeof smallmsg : bigmsg.size())) {
    bigmsg.resize(len + 1);
    va_copy(copy, args);
    std::vsnprintf(bigmsg.data(), len + 1, fmt, copy);
    va_end(copy);
    text = bigmsg.data();
  }

  if (save_context_p)
    saved_append(text, len);
  bool ok = std::fwrite(text, 1, len, fp) == len;
  int saved_errno = errno;
  if (warclogfp)
    std::fwrite(text, 1, len, warclogfp);
  if (!ok) {
    after_message(fp);
    errno = saved_errno;
    return false;
  }
  return after_message(fp);
}

} // namespace

void log_init(const char *file, bool append)
{
  if (file) {
    // The log file is named by the user, who may mean a link such as
    // /dev/stderr: it is opened as given.
    logfp = std::fopen(file, append ? "a" : "w");
    if (!logfp) {
      std::fprintf(stderr, "%s: %s: %s\n", exec_name, file, std::strerror(errno));
      std::exit(1);
    }
  } else {
    logfp = stderr;
    // Only a terminal can vanish under us (hang-up); remember what was shown
    // so that it can be moved to a file then.
    if (isatty(fileno(stderr)))
      save_context_p = log_on_terminal = true;
  }
}

void log_init_stream(FILE *fp)
{
  logfp = fp;
}

void logputs(log_options level, const char *text)
{
  redirect_output();
  FILE *fp = get_log_fp();
  if (!fp || !level_shown(level))
    return;
  std::size_t len = std::strlen(text);
  std::fwrite(text, 1, len, fp);
  if (warclogfp)
    std::fwrite(text, 1, len, warclogfp);
  if (save_context_p)
    saved_append(text, len);
  after_message(fp);
}

void logprintf(log_options level, const char *fmt, ...)
{
  redirect_output();
  if (!get_log_fp() || !level_shown(level))
    return;
  va_list args;
  va_start(args, fmt);
  bool ok = vlog_message(fmt, args);
  int write_errno = errno;
  va_end(args);
  // Judge this write's own failure, not whatever errno held before.
  if (!ok && write_errno == EPIPE)
    std::exit(1);
}

void debug_logprintf(const char *fmt, ...)
{
  if (!opt.debug)
    return;
  redirect_output();
  if (!get_log_fp())
    return;
  va_list args;
  va_start(args, fmt);
  vlog_message(fmt, args);
  va_end(args);
}

void logflush()
{
  FILE *fp = get_log_fp();
  if (fp) {
    std::fflush(fp);
    if (warclogfp)
      std::fflush(warclogfp);
  }
  needs_flushing = false;
}

void log_set_flush(bool on)
{
  if (on == flush_log_p)
    return;
  if (on && needs_flushing)
    logflush();
  flush_log_p = on;
}

bool log_set_save_context(bool on)
{
  bool old = save_context_p;
  save_context_p = on;
  return old;
}

void log_set_warc_log_fp(FILE *fp)
{
  warclogfp = fp;
}

void log_request_redirect_output(const char *signal_name)
{
  // Runs in a signal handler: set flags, nothing else.
  if (redirect_request == 0 && (save_context_p || log_on_terminal))
    redirect_request = 1;
  redirect_request_signal_name = signal_name;
}

void redirect_output()
{
  if (redirect_request != 1)
    return;
  redirect_request = 2;
  const char *signal_name = redirect_request_signal_name;
  char *logfile = nullptr;
  FILE *fp = unique_create(DEFAULT_LOGFILE, false, &logfile);
  if (fp) {
    std::fprintf(stderr, _("\n%s received, redirecting output to %s.\n"), signal_name, quote(logfile));
    logfp = fp;
    if (!inhibit_logging) {
      replay_saved(logfp);
      if (warclogfp)
        replay_saved(warclogfp);
      std::fflush(logfp);
      if (warclogfp)
        std::fflush(warclogfp);
    }
    std::free(logfile);
  } else {
    int saved_errno = errno;
    std::fprintf(stderr, _("\n%s received.\n"), signal_name);
    std::fprintf(stderr, _("%s: %s; disabling logging.\n"), DEFAULT_LOGFILE, std::strerror(saved_errno));
    inhibit_logging = true;
  }
  save_context_p = log_on_terminal = false;
  free_log_lines();
}

void log_close()
{
  if (logfp && logfp != stderr)
    std::fclose(logfp);
  logfp = nullptr;
  inhibit_logging = true;
  save_context_p = log_on_terminal = false;
  free_log_lines();
}

namespace {

struct escape_buffer {
  std::string text;
};
std::array<escape_buffer, 3> escape_ring;
int escape_ring_index;

bool nonprintable(unsigned char c)
{
  return c < 32 || c > 126;
}

const char *escnonprint_internal(const char *str, char escape, int base)
{
  assert(base == 8 || base == 16);
  assert((base == 8 && escape == '\\') || (base == 16 && escape == '%'));
  const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
  std::size_t extra = 0;
  for (const unsigned char *q = p; *q; ++q)
    if (nonprintable(*q))
      extra += base == 8 ? 3 : 2;
  if (!extra)
    return str;

  std::string &out = escape_ring[escape_ring_index].text;
  escape_ring_index = (escape_ring_index + 1) % static_cast<int>(escape_ring.size());
  out.clear();
  out.reserve(std::strlen(str) + extra + 1);
  static const char hex[] = "0123456789ABCDEF";
  for (; *p; ++p) {
    unsigned char c = *p;
    if (!nonprintable(c)) {
      out += static_cast<char>(c);
    } else if (base == 8) {
      out += escape;
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += escape;
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out.c_str();
}

} // namespace

void log_cleanup()
{
  for (auto &b : escape_ring)
    std::string().swap(b.text);
}

const char *escnonprint(const char *str)
{
  return escnonprint_internal(str, '\\', 8);
}

const char *escnonprint_uri(const char *str)
{
  return escnonprint_internal(str, '%', 16);
}
