#include "progress.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <strings.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"
#include "retr.h"
#include "utils.h"

namespace {
struct progress_implementation;
}

struct progress_indicator {
  // Calls go to the implementation that created the indicator, whatever the
  // current one is by then.
  const progress_implementation *impl = nullptr;
  // After SIGHUP moved the log to a file, the running transfer goes on with
  // dots here: a bar's carriage returns have no place in a log file.
  progress_indicator *successor = nullptr;
};

namespace {

struct progress_implementation {
  const char *name;
  bool interactive;
  progress_indicator *(*create)(wgint initial, wgint total);
  void (*update)(progress_indicator *p, wgint howmuch, double dltime);
  void (*finish)(progress_indicator *p, double dltime);
  void (*set_params)(const char *params);
};

progress_indicator *dot_create(wgint initial, wgint total);
void dot_update(progress_indicator *p, wgint howmuch, double dltime);
void dot_finish(progress_indicator *p, double dltime);
void dot_set_params(const char *params);
progress_indicator *bar_create(wgint initial, wgint total);
void bar_update(progress_indicator *p, wgint howmuch, double dltime);
void bar_finish(progress_indicator *p, double dltime);
void bar_set_params(const char *params);

progress_implementation implementations[] = {
    {"dot", false, dot_create, dot_update, dot_finish, dot_set_params},
    {"bar", true, bar_create, bar_update, bar_finish, bar_set_params},
};
progress_implementation *current_impl = &implementations[0];
bool current_impl_locked;            // the user forced the bar
volatile sig_atomic_t output_redirected;
volatile sig_atomic_t received_sigwinch;
int screen_width;                    // 0 until first determined

// The dot indicator. Each call builds its text in the record's buffer and
// logs it once: a fast body would otherwise cost a log call per dot.

struct dot_progress : progress_indicator {
  wgint initial_length;   // bytes present before this transfer
  wgint total_length;     // 0 when unknown
  wgint accumulated;      // bytes not yet shown as a dot
  wgint rows;             // completed rows
  int dots;               // dots in the current row
  double last_timer_value; // at the previous row statistics
  std::string text;       // what this call prints, reused
};

void flush_text(dot_progress *dp)
{
  if (!dp->text.empty())
    logputs(LOG_IF_VERBOSE, dp->text.c_str());
  dp->text.clear();
}

wgint dot_row_bytes()
{
  // -e dotbytes=8000t with 50 dots a row does not fit: such a row is
  // simply never filled.
  if (opt.dotbytes > std::numeric_limits<wgint>::max() / opt.dotsinline)
    return std::numeric_limits<wgint>::max();
  return opt.dotbytes * opt.dotsinline;
}

void add_row_label(dot_progress *dp)
{
  appendf(dp->text, "\n%6sK", number_to_static_string(dp->rows * dot_row_bytes() / 1024));
}

// Before the dot (or comma, or blank) at index i of a row.
void add_cluster_space(dot_progress *dp, int i)
{
  if (i % opt.dotspacing == 0)
    dp->text += ' ';
}

void add_row_stats(dot_progress *dp, double dltime, bool last)
{
  const wgint row_bytes = dot_row_bytes();
  wgint bytes_displayed = dp->rows * row_bytes + dp->dots * opt.dotbytes;
  if (last)
    bytes_displayed += dp->accumulated;

  if (dp->total_length) {
    int percentage = static_cast<int>(100.0 * bytes_displayed / dp->total_length);
    appendf(dp->text, "%3d%%", percentage);
  }

  static const char names[] = {' ', 'K', 'M', 'G'};
  wgint bytes_this_row = last ? dp->dots * opt.dotbytes + dp->accumulated : row_bytes;
  // The row the bytes already present ended in was only partly this transfer.
  wgint this_row = last ? dp->rows : dp->rows - 1;
  if (this_row == dp->initial_length / row_bytes)
    bytes_this_row -= dp->initial_length % row_bytes;
  int units;
  double rate = calc_rate(bytes_this_row, dltime - dp->last_timer_value, &units);
  appendf(dp->text, " %4.*f%c", rate_decimals(rate), rate, names[units]);
  dp->last_timer_value = dltime;

  if (last) {
    if (dltime >= 10)
      appendf(dp->text, "=%s", eta_to_human_short(static_cast<int>(dltime + 0.5), true));
    else
      appendf(dp->text, "=%ss", print_decimal(dltime));
  } else if (dp->total_length) {
    double remaining = static_cast<double>(dp->total_length - bytes_displayed);
    double sofar = static_cast<double>(bytes_displayed - dp->initial_length);
    double eta = dltime * remaining / sofar;
    if (eta < INT_MAX - 1)
      appendf(dp->text, " %s", eta_to_human_short(static_cast<int>(eta + 0.5), true));
  }
}

progress_indicator *dot_create(wgint initial, wgint total)
{
  auto *dp = new dot_progress{};
  dp->initial_length = initial;
  dp->total_length = total;
  if (initial > 0) {
    // What is already there is shown in whole rows skipped, then commas.
    const wgint row_bytes = dot_row_bytes();
    wgint remainder = initial % row_bytes;
    wgint skipped = initial - remainder;
    if (skipped) {
      wgint skipped_k = skipped / 1024;
      int skipped_k_len = std::max(6, numdigit(skipped_k));
      appendf(dp->text, _("\n%*s[ skipping %sK ]"), 2 + skipped_k_len, "", number_to_static_string(skipped_k));
    }
    dp->rows = skipped / row_bytes;
    add_row_label(dp);
    for (; remainder >= opt.dotbytes; remainder -= opt.dotbytes) {
      add_cluster_space(dp, dp->dots);
      dp->text += ',';
      ++dp->dots;
    }
    if (dp->dots >= opt.dotsinline)
      std::abort();
    dp->accumulated = remainder;
    flush_text(dp);
  }
  return dp;
}

void dot_update(progress_indicator *p, wgint howmuch, double dltime)
{
  auto *dp = static_cast<dot_progress *>(p);
  dp->accumulated += howmuch;
  // One read may fill several rows; they share its time. Each at the same
  // instant would give every row after the first no time at all, and a rate
  // of thousands of gigabytes a second.
  const wgint rows_filled = (dp->dots + dp->accumulated / opt.dotbytes) / opt.dotsinline;
  const double start = dp->last_timer_value;
  wgint row = 0;
  for (; dp->accumulated >= opt.dotbytes; dp->accumulated -= opt.dotbytes) {
    if (dp->dots == 0)
      add_row_label(dp);
    add_cluster_space(dp, dp->dots);
    dp->text += '.';
    if (++dp->dots >= opt.dotsinline) {
      ++dp->rows;
      dp->dots = 0;
      ++row;
      double at = row == rows_filled ? dltime : start + (dltime - start) * row / rows_filled;
      add_row_stats(dp, at, false);
    }
  }
  flush_text(dp);
}

void dot_finish(progress_indicator *p, double dltime)
{
  auto *dp = static_cast<dot_progress *>(p);
  if (dp->dots == 0)
    add_row_label(dp);
  for (int i = dp->dots; i < opt.dotsinline; ++i) {
    add_cluster_space(dp, i);
    dp->text += ' ';
  }
  add_row_stats(dp, dltime, true);
  dp->text += "\n\n";
  flush_text(dp);
  delete dp;
}

void dot_set_params(const char *params)
{
  if (!params || !*params)
    params = opt.dotstyle;
  if (!params)
    return;
  static const struct {
    const char *name;
    wgint bytes;
    int spacing, inline_;
  } styles[] = {
      {"default", 1024, 10, 50},
      {"binary", 8192, 16, 48},
      {"mega", 65536, 8, 48},
      {"giga", 1048576, 8, 32},
  };
  for (const auto &s : styles)
    if (strcasecmp(params, s.name) == 0) {
      opt.dotbytes = s.bytes;
      opt.dotspacing = s.spacing;
      opt.dotsinline = s.inline_;
      return;
    }
  std::fprintf(stderr, _("Invalid dot style specification %s; leaving unchanged.\n"), quote(params));
}

// The bar indicator

const int DEFAULT_SCREEN_WIDTH = 80;
const int MINIMUM_SCREEN_WIDTH = 45;
const int DLSPEED_HISTORY_SIZE = 20;
const double DLSPEED_SAMPLE_MIN = 0.15; // seconds per rate sample at least
const double STALL_START_TIME = 5;
const double REFRESH_INTERVAL = 0.2;

struct bar_progress : progress_indicator {
  wgint initial_length;
  wgint total_length; // 0 or less when unknown
  wgint count;        // received in this transfer
  double last_screen_update;
  int width;          // screen width minus 1: the last column stays free
  std::vector<char> buffer;
  int tick;           // animation of the unknown-size bar

  // Rate over the last measuring intervals, so that it neither jumps with
  // every read nor lags far behind.
  struct {
    int pos;
    double times[DLSPEED_HISTORY_SIZE];
    wgint bytes[DLSPEED_HISTORY_SIZE];
    double total_time;
    wgint total_bytes;
    double recent_start;
    wgint recent_bytes;
    bool stalled;
  } hist;

  int last_eta_value;
  double last_eta_time;
  bool eta_computed;
};

int current_screen_width()
{
  int w = determine_screen_width();
  return w == 0 ? DEFAULT_SCREEN_WIDTH : w;
}

void update_speed_ring(bar_progress *bp, wgint howmuch, double dltime)
{
  auto &hist = bp->hist;
  double recent_age = dltime - hist.recent_start;
  hist.recent_bytes += howmuch;
  if (recent_age < DLSPEED_SAMPLE_MIN)
    return;
  if (howmuch == 0) {
    // Nothing for a long time: the old rate says nothing about the present.
    if (recent_age >= STALL_START_TIME) {
      hist.stalled = true;
      hist.recent_bytes = 0;
      std::fill(std::begin(hist.times), std::end(hist.times), 0.0);
      std::fill(std::begin(hist.bytes), std::end(hist.bytes), 0);
      hist.total_time = 0;
      hist.total_bytes = 0;
    }
    return;
  }
  if (hist.stalled) {
    hist.stalled = false;
    recent_age = 1;
  }
  hist.total_time -= hist.times[hist.pos];
  hist.total_bytes -= hist.bytes[hist.pos];
  hist.times[hist.pos] = recent_age;
  hist.bytes[hist.pos] = hist.recent_bytes;
  hist.total_time += recent_age;
  hist.total_bytes += hist.recent_bytes;
  hist.recent_start = dltime;
  hist.recent_bytes = 0;
  if (++hist.pos == DLSPEED_HISTORY_SIZE)
    hist.pos = 0;
}

// The translated "  eta %s" and its bytes-minus-columns difference.
const char *get_eta(int *bcd)
{
  static const char *eta_str;
  static int bytes_cols_diff;
  if (!eta_str) {
    eta_str = _("  eta %s");
    bytes_cols_diff = static_cast<int>(std::strlen(eta_str)) - count_cols(eta_str);
  }
  *bcd = bytes_cols_diff;
  return eta_str;
}

// Appends formatted text at *pos, never beyond end.
void append(char *&pos, char *end, const char *fmt, ...) KIVO_PRINTF(3, 4);
void append(char *&pos, char *end, const char *fmt, ...)
{
  if (pos >= end)
    return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(pos, end - pos, fmt, ap);
  va_end(ap);
  if (n > 0)
    pos += std::min<long>(n, end - pos - 1);
}

// Below the minimum width only the percentage and the size are drawn, as
// far as they fit: a line wider than the terminal wraps and scrolls.
void create_narrow_image(bar_progress *bp)
{
  wgint size = bp->initial_length + bp->count;
  std::string text;
  if (bp->total_length > 0)
    text = std::to_string(static_cast<int>(100.0 * size / bp->total_length)) + "%";
  std::string with_size = text + (text.empty() ? "" : " ") + with_thousand_seps(size);
  if (count_cols(with_size.c_str()) <= bp->width)
    text = with_size;
  else if (static_cast<int>(text.size()) > bp->width)
    text.clear();
  int cols = count_cols(text.c_str());
  if (cols < bp->width)
    text.append(bp->width - cols, ' ');
  std::snprintf(bp->buffer.data(), bp->buffer.size(), "%s", text.c_str());
}

void create_image(bar_progress *bp, double dl_total_time, bool done)
{
  if (bp->width < MINIMUM_SCREEN_WIDTH - 1) {
    create_narrow_image(bp);
    return;
  }
  char *p = bp->buffer.data();
  char *end = p + bp->buffer.size();
  wgint size = bp->initial_length + bp->count;
  const char *size_grouped = with_thousand_seps(size);
  int size_grouped_cols = count_cols(size_grouped);
  // Bytes written minus columns shown, for padding to the exact width.
  int bytes_cols_diff = static_cast<int>(std::strlen(size_grouped)) - size_grouped_cols;
  int progress_size = bp->width - 29 - std::max(11, size_grouped_cols);
  if (progress_size <= 4)
    progress_size = 0;

  if (bp->total_length > 0) {
    int percentage = static_cast<int>(100.0 * size / bp->total_length);
    if (percentage > 100)
      std::abort();
    if (percentage < 100)
      append(p, end, "%2d%% ", percentage);
    else
      append(p, end, "100%%");
  } else
    append(p, end, "    ");

  if (progress_size && bp->total_length > 0) {
    int insz = static_cast<int>(static_cast<double>(bp->initial_length) / bp->total_length * progress_size);
    int dlsz = static_cast<int>(static_cast<double>(size) / bp->total_length * progress_size);
    if (insz > dlsz || dlsz > progress_size)
      std::abort();
    std::string bar = "[";
    bar.append(insz, '+');
    if (dlsz > insz) {
      bar.append(dlsz - insz - 1, '=');
      bar += '>';
    }
    bar.append(progress_size - dlsz, ' ');
    bar += ']';
    append(p, end, "%s", bar.c_str());
  } else if (progress_size) {
    std::string bar(progress_size + 2, ' ');
    bar.front() = '[';
    bar.back() = ']';
    int ind = bp->tick % (progress_size * 2 - 6);
    int pos = ind < progress_size - 2 ? ind + 1 : progress_size * 2 - 5 - ind;
    // The bar's cells start after the '['.
    bar[pos] = '<';
    bar[pos + 1] = '=';
    bar[pos + 2] = '>';
    append(p, end, "%s", bar.c_str());
    ++bp->tick;
  }

  append(p, end, " %s", size_grouped);
  for (int i = size_grouped_cols; i < 11; ++i)
    append(p, end, " ");

  if (bp->hist.total_time > 0 && bp->hist.total_bytes) {
    static const char *short_units[] = {"B/s", "K/s", "M/s", "G/s"};
    wgint dlquant = bp->hist.total_bytes + bp->hist.recent_bytes;
    double dltime = bp->hist.total_time + (dl_total_time - bp->hist.recent_start);
    int units;
    double rate = calc_rate(dlquant, dltime, &units);
    append(p, end, " %4.*f%s", rate_decimals(rate), rate, short_units[units]);
  } else
    append(p, end, " --.-K/s");

  if (done) {
    const char *in = _("   in ");
    bytes_cols_diff += static_cast<int>(std::strlen(in)) - count_cols(in);
    if (dl_total_time >= 10)
      append(p, end, "%s%s", in, eta_to_human_short(static_cast<int>(dl_total_time + 0.5), false));
    else
      append(p, end, "%s%ss", in, print_decimal(dl_total_time));
  } else if (bp->total_length > 0) {
    bool shown = false;
    if (bp->count > 0 && dl_total_time > 3) {
      if (bp->total_length == size || !bp->eta_computed || dl_total_time - bp->last_eta_time >= 0.99) {
        double eta = static_cast<double>(bp->total_length - size) * dl_total_time / bp->count;
        if (eta < INT_MAX - 1) {
          bp->last_eta_value = static_cast<int>(eta + 0.5);
          bp->last_eta_time = dl_total_time;
          bp->eta_computed = true;
        } else
          bp->eta_computed = false;
      }
      if (bp->eta_computed) {
        int bcd;
        const char *eta_fmt = get_eta(&bcd);
        bytes_cols_diff += bcd;
        append(p, end, eta_fmt, eta_to_human_short(bp->last_eta_value, false));
        shown = true;
      }
    }
    if (!shown)
      append(p, end, "             ");
  }

  // Pad to the width, or cut there: the line must never wrap.
  int cols = static_cast<int>(p - bp->buffer.data()) - bytes_cols_diff;
  while (cols < bp->width && p < end - 1) {
    *p++ = ' ';
    ++cols;
  }
  if (cols > bp->width)
    p -= cols - bp->width;
  *p = '\0';
}

void display_image(const char *buf)
{
  bool old = log_set_save_context(false);
  logputs(LOG_IF_VERBOSE, "\r");
  logputs(LOG_IF_VERBOSE, buf);
  log_set_save_context(old);
}

void bar_set_width(bar_progress *bp)
{
  bp->width = std::max(screen_width - 1, 0);
  bp->buffer.assign(bp->width + 100, '\0');
}

progress_indicator *bar_create(wgint initial, wgint total)
{
  auto *bp = new bar_progress{};
  // A known total smaller than what is already there would exceed 100%.
  if (total > 0 && total < initial)
    total = initial;
  bp->initial_length = initial;
  bp->total_length = total;
  if (!screen_width || received_sigwinch) {
    screen_width = current_screen_width();
    received_sigwinch = 0;
  }
  bar_set_width(bp);
  logputs(LOG_IF_VERBOSE, "\n");
  create_image(bp, 0, false);
  display_image(bp->buffer.data());
  return bp;
}

void bar_update(progress_indicator *p, wgint howmuch, double dltime)
{
  auto *bp = static_cast<bar_progress *>(p);
  bool force_screen_update = false;
  bp->count += howmuch;
  if (bp->total_length > 0 && bp->count + bp->initial_length > bp->total_length)
    // The server sent more than it announced: grow rather than overflow.
    bp->total_length = bp->initial_length + bp->count;

  update_speed_ring(bp, howmuch, dltime);

  if (received_sigwinch) {
    int old_width = screen_width;
    screen_width = current_screen_width();
    received_sigwinch = 0;
    if (screen_width != old_width) {
      bar_set_width(bp);
      force_screen_update = true;
    }
  }
  if (dltime - bp->last_screen_update < REFRESH_INTERVAL && !force_screen_update)
    return;
  create_image(bp, dltime, false);
  display_image(bp->buffer.data());
  bp->last_screen_update = dltime;
}

void bar_finish(progress_indicator *p, double dltime)
{
  auto *bp = static_cast<bar_progress *>(p);
  if (bp->total_length > 0 && bp->count + bp->initial_length > bp->total_length)
    bp->total_length = bp->initial_length + bp->count;
  create_image(bp, dltime, true);
  display_image(bp->buffer.data());
  logputs(LOG_IF_VERBOSE, "\n\n");
  delete bp;
}

void bar_set_params(const char *params)
{
  if (params && std::strcmp(params, "force") == 0)
    current_impl_locked = true;
  const char *term = std::getenv("TERM");
  bool terminal = !opt.logfile && isatty(fileno(stderr)) && !(term && std::strcmp(term, "emacs") == 0);
  // Without a terminal, redrawing one line makes a mess of a log file.
  if (!terminal && !current_impl_locked)
    set_progress_implementation("dot");
}

progress_implementation *find_implementation(const char *spec, const char **params)
{
  const char *colon = std::strchr(spec, ':');
  size_t namelen = colon ? static_cast<size_t>(colon - spec) : std::strlen(spec);
  if (params)
    *params = colon ? colon + 1 : nullptr;
  for (auto &impl : implementations)
    if (std::strncmp(impl.name, spec, namelen) == 0)
      return &impl;
  return nullptr;
}

} // namespace

void set_progress_implementation(const char *spec)
{
  if (!spec)
    spec = "bar";
  const char *params;
  progress_implementation *impl = find_implementation(spec, &params);
  if (!impl)
    std::abort();
  current_impl = impl;
  current_impl_locked = false;
  impl->set_params(params);
}

bool valid_progress_implementation_p(const char *spec)
{
  return find_implementation(spec, nullptr) != nullptr;
}

const char *progress_implementation_name(size_t i)
{
  return i < countof(implementations) ? implementations[i].name : nullptr;
}

namespace {

// Acts on a SIGHUP or SIGUSR1 that arrived since the last call: the unforced
// bar gives way to dots.
void apply_redirect()
{
  if (!output_redirected)
    return;
  if (!current_impl_locked)
    set_progress_implementation("dot");
  output_redirected = 0;
}

} // namespace

progress_indicator *progress_create(wgint initial, wgint total)
{
  apply_redirect();
  progress_indicator *p = current_impl->create(initial, total);
  p->impl = current_impl;
  return p;
}

bool progress_interactive_p(const progress_indicator *p)
{
  return (p->successor ? p->successor : p)->impl->interactive;
}

void progress_update(progress_indicator *p, wgint howmuch, double elapsed)
{
  if (!p->successor && output_redirected && p->impl->interactive) {
    apply_redirect();
    if (!current_impl->interactive) {
      // The bar's line on the terminal stays as last drawn; the log file gets
      // dots from what has arrived so far.
      auto *bp = static_cast<bar_progress *>(p);
      p->successor = current_impl->create(bp->initial_length + bp->count, bp->total_length);
      p->successor->impl = current_impl;
    }
  }
  if (p->successor)
    p = p->successor;
  p->impl->update(p, howmuch, elapsed);
}

void progress_finish(progress_indicator *p, double elapsed)
{
  if (progress_indicator *next = p->successor) {
    delete static_cast<bar_progress *>(p);
    next->impl->finish(next, elapsed);
    return;
  }
  p->impl->finish(p, elapsed);
}

void progress_schedule_redirect()
{
  output_redirected = 1;
}

void progress_handle_sigwinch(int)
{
  received_sigwinch = 1;
  signal(SIGWINCH, progress_handle_sigwinch);
}

const char *eta_to_human_short(int secs, bool condensed)
{
  static char buf[16];
  static int last = -1;
  static bool last_condensed;
  // The same seconds print differently with and without the space.
  if (secs == last && condensed == last_condensed)
    return buf;
  last = secs;
  last_condensed = condensed;
  const char *space = condensed ? "" : " ";
  if (secs < 100)
    std::snprintf(buf, sizeof buf, "%ds", secs);
  else if (secs < 100 * 60)
    std::snprintf(buf, sizeof buf, "%dm%s%ds", secs / 60, space, secs % 60);
  else if (secs < 48 * 3600)
    std::snprintf(buf, sizeof buf, "%dh%s%dm", secs / 3600, space, (secs / 60) % 60);
  else if (secs < 100 * 86400)
    std::snprintf(buf, sizeof buf, "%dd%s%dh", secs / 86400, space, (secs / 3600) % 24);
  else
    std::snprintf(buf, sizeof buf, "%dd", secs / 86400);
  return buf;
}

int count_cols(const char *mbs)
{
  std::mbstate_t mbstate{};
  int cols = 0;
  size_t remaining = std::strlen(mbs);
  while (*mbs) {
    wchar_t wc;
    size_t len = std::mbrtowc(&wc, mbs, remaining, &mbstate);
    if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2))
      return cols + static_cast<int>(remaining);
    if (len == 0)
      std::abort();
    mbs += len;
    remaining -= len;
    int w = wcwidth(wc);
    cols += w < 0 ? 1 : w;
  }
  return cols;
}
