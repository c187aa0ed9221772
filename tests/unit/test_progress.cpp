#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "init.h"
#include "log.h"
#include "progress.h"

namespace {

void verbose_defaults()
{
  defaults();
  opt.verbose = 1;
}

// Feeds a body in pieces of `step` bytes, one every `tick` seconds.
std::string run_dots(wgint initial, wgint total, wgint body, wgint step, double tick, double finish_at)
{
  testing::internal::CaptureStderr();
  progress_indicator *p = progress_create(initial, total);
  wgint sent = 0;
  int k = 0;
  while (sent < body) {
    wgint n = std::min(step, body - sent);
    sent += n;
    ++k;
    progress_update(p, n, k * tick);
  }
  progress_finish(p, finish_at);
  return testing::internal::GetCapturedStderr();
}

// The lines a bar drew: the pieces between carriage returns and newlines.
std::vector<std::string> bar_lines(const std::string &out)
{
  std::vector<std::string> lines;
  std::string cur;
  for (char c : out) {
    if (c == '\r' || c == '\n') {
      if (!cur.empty())
        lines.push_back(cur);
      cur.clear();
    } else
      cur += c;
  }
  if (!cur.empty())
    lines.push_back(cur);
  return lines;
}

// A download with a few redraws, a stall, and the final line.
void drive_bar(wgint initial, wgint total, wgint body)
{
  progress_indicator *p = progress_create(initial, total);
  double t = 0;
  for (int i = 0; i < 40; ++i) {
    t += 0.25;
    progress_update(p, body / 40, t);
  }
  progress_update(p, 0, t + 6);
  progress_update(p, body - body / 40 * 40, t + 6.3);
  progress_finish(p, t + 7);
}

} // namespace

TEST(Progress, DotRowsFor200000BytesWithTheDefaultStyle)
{
  verbose_defaults();
  set_progress_implementation("dot:default");
  // 1000 bytes every 10 ms: two seconds in all.
  std::string out = run_dots(0, 200000, 200000, 1000, 0.01, 2.0);
  const std::string cluster = " ..........";
  std::string expect = "\n     0K" + cluster + cluster + cluster + cluster + cluster + " 25% 96.2K 2s"
                       + "\n    50K" + cluster + cluster + cluster + cluster + cluster + " 51% 98.0K 1s"
                       + "\n   100K" + cluster + cluster + cluster + cluster + cluster + " 76% 98.0K 0s"
                       + "\n   150K" + cluster + cluster + cluster + cluster + " ....." + "     "
                       + "100% 98.5K=2.0s\n\n";
  EXPECT_EQ(out, expect);
}

TEST(Progress, RowsFilledByOneReadShareItsTime)
{
  verbose_defaults();
  set_progress_implementation("dot:default");
  // 150 KiB in one read after a second: three rows of 50 KiB, a third of a
  // second each, not one row of a second and two of no time at all.
  std::string out = run_dots(0, 0, 3 * 51200, 3 * 51200, 1.0, 1.0);
  const std::string cluster = " ..........";
  const std::string row = cluster + cluster + cluster + cluster + cluster;
  std::string expect = "\n     0K" + row + "  150K" + "\n    50K" + row + "  150K" + "\n   100K" + row + "  150K"
                       + "\n   150K" + std::string(55, ' ') + " 0.00 =1.0s\n\n";
  EXPECT_EQ(out, expect);
}

TEST(Progress, DotResumeSkipsWholeRowsAndShowsCommas)
{
  verbose_defaults();
  set_progress_implementation("dot");
  wgint initial = 2 * 51200 + 29 * 1024 + 100;
  std::string out = run_dots(initial, initial + 2048, 2048, 2048, 1, 1);
  // Two dots follow the 29 commas, the second one opening a new cluster.
  std::string expect = "\n        [ skipping 100K ]\n   100K ,,,,,,,,,, ,,,,,,,,,, ,,,,,,,,,. .";
  EXPECT_EQ(out.substr(0, expect.size()), expect) << out;
  EXPECT_NE(out.find("100%"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 7), "=1.0s\n\n");
}

TEST(Progress, DotsTooBigForARowNeverOverflow)
{
  // 8388607 TiB a dot, 50 a row: a row's size does not fit 64 bits.
  verbose_defaults();
  set_progress_implementation("dot");
  opt.dotbytes = 8388607LL * 1099511627776LL;
  std::string out = run_dots(5000, 15000, 10000, 1000, 0.1, 1);
  opt.dotbytes = 1024;
  EXPECT_EQ(out.find("skipping"), std::string::npos) << out;
  EXPECT_NE(out.find("     0K" + std::string(55, ' ') + "100%"), std::string::npos) << out;
}

TEST(Progress, DotStylesAndInvalidStyle)
{
  verbose_defaults();
  struct {
    const char *spec;
    wgint bytes;
    int spacing, in_line;
  } cases[] = {
      {"dot:binary", 8192, 16, 48},
      {"dot:MEGA", 65536, 8, 48},
      {"d:giga", 1048576, 8, 32},
      {"dot:default", 1024, 10, 50},
  };
  for (auto &c : cases) {
    set_progress_implementation(c.spec);
    EXPECT_EQ(opt.dotbytes, c.bytes) << c.spec;
    EXPECT_EQ(opt.dotspacing, c.spacing) << c.spec;
    EXPECT_EQ(opt.dotsinline, c.in_line) << c.spec;
  }
  set_progress_implementation("dot:mega");
  testing::internal::CaptureStderr();
  set_progress_implementation("dot:foo");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Invalid dot style specification `foo'; leaving unchanged.\n");
  EXPECT_EQ(opt.dotbytes, 65536);

  // The dotstyle setting applies when the progress text names no style.
  opt.dotstyle = const_cast<char *>("binary");
  set_progress_implementation("dot");
  EXPECT_EQ(opt.dotbytes, 8192);
  opt.dotstyle = nullptr;
}

TEST(Progress, ImplementationNamesMayBeAbbreviated)
{
  for (const char *ok : {"dot", "d", "bar", "b", "bar:force", "", "dot:mega"})
    EXPECT_TRUE(valid_progress_implementation_p(ok)) << ok;
  for (const char *bad : {"dots", "x", "barx:force", "thermometer"})
    EXPECT_FALSE(valid_progress_implementation_p(bad)) << bad;
}

TEST(Progress, BarFallsBackToDotsWithoutATerminalUnlessForced)
{
  verbose_defaults();
  set_progress_implementation("bar"); // standard error of a test is no terminal
  testing::internal::CaptureStderr();
  progress_indicator *p = progress_create(0, 100);
  EXPECT_FALSE(progress_interactive_p(p));
  progress_finish(p, 0.5);
  testing::internal::GetCapturedStderr();

  set_progress_implementation("bar:force");
  testing::internal::CaptureStderr();
  p = progress_create(0, 100);
  EXPECT_TRUE(progress_interactive_p(p));
  progress_finish(p, 0.5);
  testing::internal::GetCapturedStderr();

  // After SIGHUP the next transfer uses dots, unless the bar was forced.
  progress_schedule_redirect();
  testing::internal::CaptureStderr();
  p = progress_create(0, 100);
  EXPECT_TRUE(progress_interactive_p(p));
  progress_finish(p, 0.5);
  testing::internal::GetCapturedStderr();

  set_progress_implementation("dot");
}

TEST(Progress, BarLinesFillTheWidthAndNeverPassIt)
{
  verbose_defaults();
  set_progress_implementation("bar:force");
  struct {
    wgint initial, total, body;
  } cases[] = {
      {0, 1000000, 1000000},                       // plain known size
      {0, 0, 3000000},                             // unknown size: moving indicator
      {400000, 1000000, 600000},                   // resumed
      {0, 1000, 500000},                           // more than announced
      {0, wgint(1) << 40, wgint(1) << 40},         // a terabyte
      {wgint(1) << 50, (wgint(1) << 50) + 4000, 4000}, // enormous size text
  };
  for (auto &c : cases) {
    testing::internal::CaptureStderr();
    drive_bar(c.initial, c.total, c.body);
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = bar_lines(out);
    ASSERT_GE(lines.size(), 3u);
    for (const std::string &l : lines)
      EXPECT_EQ(l.size(), 79u) << "initial " << c.initial << " total " << c.total << ": [" << l << "]";
    if (c.total == 0) {
      EXPECT_NE(lines[1].find("<=>"), std::string::npos) << lines[1];
      EXPECT_EQ(lines[1].find('%'), std::string::npos) << lines[1];
      EXPECT_EQ(lines[1].find("eta"), std::string::npos) << lines[1];
    }
    EXPECT_NE(lines.back().find(" in "), std::string::npos) << lines.back();
  }
  set_progress_implementation("dot");
}

TEST(Progress, BarShowsPercentRateAndEta)
{
  verbose_defaults();
  set_progress_implementation("bar:force");
  testing::internal::CaptureStderr();
  progress_indicator *p = progress_create(0, 1000000);
  double t = 0;
  for (int i = 0; i < 20; ++i) {
    t += 0.25;
    progress_update(p, 10240, t); // 40 KiB/s
  }
  std::string running = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = bar_lines(running);
  ASSERT_FALSE(lines.empty());
  const std::string &l = lines.back();
  EXPECT_EQ(l.substr(0, 4), "20% ") << l;
  EXPECT_NE(l.find(" 204,800"), std::string::npos) << l;
  EXPECT_NE(l.find("40.0K/s"), std::string::npos) << l;
  EXPECT_NE(l.find("  eta 20s"), std::string::npos) << l;

  // A stall of five seconds clears the rate.
  testing::internal::CaptureStderr();
  progress_update(p, 0, t + 5.5);
  progress_update(p, 0, t + 5.8);
  lines = bar_lines(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" --.-K/s"), std::string::npos) << lines.back();

  testing::internal::CaptureStderr();
  progress_finish(p, 12.4);
  lines = bar_lines(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("   in 12s"), std::string::npos) << lines.back();
  set_progress_implementation("dot");
}

namespace {

// Runs body in a child whose standard error is a pseudo-terminal of `cols`
// columns; returns what the terminal received. The child's exit status
// (body's result) goes to *status.
std::string on_terminal(int cols, const std::function<int()> &body, int *status)
{
  int master, slave;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty failed";
    return "";
  }
  termios tio;
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, 2);
    int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0)
      break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      break; // EIO once the child is gone
    out.append(buf, n);
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return out;
}

} // namespace

TEST(Progress, BarInAPseudoTerminalFollowsItsWidth)
{
  // The last redraws follow a resize announced with SIGWINCH.
  for (int cols : {30, 60, 132}) {
    int status;
    std::string out = on_terminal(cols, [] {
      verbose_defaults();
      signal(SIGWINCH, progress_handle_sigwinch);
      raise(SIGWINCH); // forget the width the parent found
      set_progress_implementation("bar");
      drive_bar(0, 5000000, 5000000);
      winsize small{};
      small.ws_col = 50;
      small.ws_row = 24;
      ioctl(2, TIOCSWINSZ, &small);
      raise(SIGWINCH); // the kernel signals only the terminal's foreground group
      progress_indicator *p = progress_create(0, 1000);
      progress_update(p, 10, 0.5);
      progress_update(p, 10, 1.0);
      progress_finish(p, 1.5);
      // After SIGHUP the unforced bar gives way to dots.
      progress_schedule_redirect();
      p = progress_create(0, 1000);
      bool still_bar = progress_interactive_p(p);
      progress_finish(p, 0.1);
      return still_bar ? 3 : 0;
    }, &status);
    ASSERT_EQ(status, 0);

    std::vector<std::string> lines = bar_lines(out);
    ASSERT_GE(lines.size(), 5u) << out;
    size_t width = cols - 1; // a narrow terminal gets a narrow line, never a wrapped one
    size_t i = 0;
    for (; i < lines.size() && lines[i].size() == width; ++i)
      ;
    EXPECT_GE(i, 3u) << cols << " columns: [" << lines[0] << "]";
    // The dot indicator's output after the redirect ends the bar lines.
    size_t resized = 0;
    for (; i < lines.size() && lines[i].find("0K") == std::string::npos; ++i, ++resized)
      EXPECT_EQ(lines[i].size(), 49u) << cols << " columns after the resize: [" << lines[i] << "]";
    EXPECT_EQ(resized, 4u) << "created, two redraws, finished";
    ASSERT_LT(i, lines.size());
    EXPECT_NE(lines[i].find("=0.1s"), std::string::npos) << "dots after the redirect: " << lines[i];
  }
}

TEST(Progress, NarrowTerminalsGetWhatFits)
{
  // Below the bar's minimum only the percentage and the size are drawn, and
  // only as far as they fit.
  struct {
    int cols;
    const char *last; // the final line, padded to cols - 1
  } cases[] = {{40, "100% 5,000,000"}, {12, "100%"}, {4, ""}};
  for (auto &c : cases) {
    int status;
    std::string out = on_terminal(c.cols, [] {
      verbose_defaults();
      signal(SIGWINCH, progress_handle_sigwinch);
      raise(SIGWINCH); // forget the width the parent found
      set_progress_implementation("bar");
      drive_bar(0, 5000000, 5000000);
      return 0;
    }, &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> lines = bar_lines(out);
    ASSERT_GE(lines.size(), 3u) << out;
    for (const std::string &l : lines)
      EXPECT_EQ(l.size(), size_t(c.cols - 1)) << c.cols << " columns: [" << l << "]";
    std::string want = c.last;
    want.append(c.cols - 1 - want.size(), ' ');
    EXPECT_EQ(lines.back(), want);
  }
}

TEST(Progress, AHangUpSwitchesTheRunningTransferToDots)
{
  int status;
  std::string out = on_terminal(80, [] {
    verbose_defaults();
    signal(SIGWINCH, progress_handle_sigwinch);
    raise(SIGWINCH);
    set_progress_implementation("bar");
    progress_indicator *p = progress_create(0, 200 * 1024);
    progress_update(p, 50 * 1024, 0.5);
    progress_schedule_redirect(); // SIGHUP in the middle of the body
    bool bar_before = progress_interactive_p(p);
    for (int i = 1; i <= 15; ++i)
      progress_update(p, 10 * 1024, 0.5 + i * 0.1);
    bool bar_after = progress_interactive_p(p);
    progress_finish(p, 2.0);
    return bar_before && !bar_after ? 0 : 3;
  }, &status);
  ASSERT_EQ(status, 0);
  // After the switch nothing more is drawn in place: the dots begin with
  // what had already arrived and go on to the end.
  size_t last_cr = out.rfind('\r');
  ASSERT_NE(last_cr, std::string::npos);
  std::string after = out.substr(out.find('\n', last_cr));
  EXPECT_NE(after.find("50K"), std::string::npos) << after;
  EXPECT_NE(after.find("100%"), std::string::npos) << after;
}

TEST(Progress, AHangUpWhileTheBarDrawsIsNotLost)
{
  // The bar switches the log's saving off while it draws; a SIGHUP arriving
  // just then must still move the log to a file.
  char dir[] = "/tmp/kivo-hup-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/kivo-log";
  int status;
  on_terminal(80, [&] {
    if (chdir(dir) != 0)
      return 2;
    verbose_defaults();
    log_init(nullptr, false);
    bool old = log_set_save_context(false); // as in the bar's drawing
    log_request_redirect_output("SIGHUP");  // what the handler does
    log_set_save_context(old);
    logputs(LOG_IF_VERBOSE, "after the signal\n");
    return 0;
  }, &status);
  EXPECT_EQ(status, 0);
  FILE *f = std::fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr) << "no kivo-log";
  char buf[64] = {};
  EXPECT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(buf, "after the signal\n");
  unlink(log.c_str());
  rmdir(dir);
}

TEST(Progress, ShortTimeTexts)
{
  struct {
    int secs;
    bool condensed;
    const char *text;
  } cases[] = {
      {59, false, "59s"},      {3725, false, "62m 5s"},  {3725, true, "62m5s"},
      {3725, false, "62m 5s"}, {100, false, "1m 40s"},   {5999, true, "99m59s"},
      {7325, false, "2h 2m"},  {7325, true, "2h2m"},
      {172799, false, "47h 59m"}, {172800, false, "2d 0h"}, {8639999, true, "99d23h"},
      {8640000, false, "100d"},
  };
  // Consecutive calls with the same seconds and another flag must differ.
  for (auto &c : cases)
    EXPECT_STREQ(eta_to_human_short(c.secs, c.condensed), c.text) << c.secs << " " << c.condensed;
}

TEST(Progress, CountColsCountsCharactersNotBytes)
{
  EXPECT_EQ(count_cols("abc"), 3);
  EXPECT_EQ(count_cols(""), 0);
  // In the C locale every byte above 127 is an invalid sequence: it counts
  // the columns so far plus the bytes left.
  EXPECT_EQ(count_cols("ab\xc3\xa9"), 4);
}
