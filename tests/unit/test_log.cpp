/*
 * Checks which messages the logger writes, where they go and what happens when the output is
 * redirected or fails. Cases that open a log run in a child process through in_child::run, because
 * the logger's state, standard error and the working directory belong to a whole process, and some
 * cases end it. The child's lambda initialises the options, then the log, then writes messages;
 * its return value becomes the exit status. The parent afterwards compares that status and the
 * files left in a temporary directory. The escape functions at the end are called directly in the
 * test process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "in_child.h"
#include "init.h"
#include "log.h"

using in_child::read_file;
using in_child::temp_dir;

namespace {

std::string numbered_lines(int first, int last)
{
  std::string out;
  for (int i = first; i <= last; ++i)
    out += "line " + std::to_string(i) + "\n";
  return out;
}

// Signal handler that passes the signal's name on to the logger, which repeats it in its notice.
// Any signal but SIGHUP is named SIGUSR1.
void redirect_signal(int sig)
{
  log_request_redirect_output(sig == SIGHUP ? "SIGHUP" : "SIGUSR1");
}

// Standard error is a file in these tests; a terminal would turn saving on
// by itself.
void start_terminal_like_log()
{
  defaults();
  opt.verbose = 1;
  log_init(nullptr, false);
  // Comes after log_init(), which decides by itself whether lines are saved; here standard error
  // is no terminal, so saving has to be switched on by hand.
  log_set_save_context(true);
}

} // namespace

// Each message is a single letter, so the file's content lists the levels that passed. For "-q"
// only the unconditional A is left, while "-d -q" still adds D: quiet does not silence debug
// output. logputs and logprintf are mixed so that both apply the filter.
TEST(Log, LevelsAreFilteredByVerboseQuietAndDebug)
{
  struct Case {
    const char *name;
    int verbose;
    bool quiet;
    bool debug;
    const char *shown; // V, U, N, A for the four levels; D for debug
  };
  const Case cases[] = {
    {"default", 1, false, false, "VUA"},
    {"-nv", 0, false, false, "UNA"},
    {"-q", 0, true, false, "A"},
    {"-d", 1, false, true, "VUAD"},
    {"-d -q", 0, true, true, "AD"},
    {"-nv -d", 0, false, true, "UNAD"},
  };
  for (const Case &c : cases) {
    temp_dir dir;
    int status = in_child::run(dir.path, "", [&] {
      defaults();
      opt.verbose = c.verbose;
      opt.quiet = c.quiet;
      opt.debug = c.debug;
      log_init("log", false);
      logputs(LOG_IF_VERBOSE, "V");
      logprintf(LOG_UNLESS_QUIET, "%s", "U");
      logputs(LOG_IF_NONVERBOSE, "N");
      logprintf(LOG_UNCONDITIONAL, "%c", 'A');
      // The inner parentheses make the whole argument list one macro argument.
      DEBUGP(("%s", "D"));
      log_close();
      // Written after the log is closed, so it must not show up in the file compared below.
      logputs(LOG_UNCONDITIONAL, "after close");
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir / "log"), c.shown) << c.name;
  }
}

TEST(Log, LogFileIsAppendedOrTruncated)
{
  temp_dir dir;
  for (bool append : {true, false}) {
    // A child of its own writes the old content anew in each round, so the second round does not
    // start from what the first one left.
    in_child::run(dir.path, "", [] {
      FILE *f = std::fopen("log", "w");
      std::fputs("old\n", f);
      std::fclose(f);
      return 0;
    });
    in_child::run(dir.path, "", [&] {
      defaults();
      // With append true the file ends as "old" and "new", with false only "new" remains.
      log_init("log", append);
      logputs(LOG_UNCONDITIONAL, "new\n");
      return 0;
    });
    EXPECT_EQ(read_file(dir / "log"), append ? "old\nnew\n" : "new\n");
  }
}

TEST(Log, UnopenableLogFileEndsTheProgramWithStatusOne)
{
  temp_dir dir;
  int status = in_child::run(dir.path, dir / "err", [] {
    defaults();
    // The directory "missing" does not exist, so the open fails. log_init() must not return then:
    // if it did, the lambda would give status 0 instead of 1.
    log_init("missing/log", false);
    return 0;
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(dir / "err"), std::string(exec_name) + ": missing/log: No such file or directory\n");
}

TEST(Log, SignalReplaysTheLast24LinesAndThePartialLineIntoKivoLog)
{
  const std::string long_line = std::string(300, 'x') + "\n"; // beyond a 128-byte slot
  // Complete lines 1..10, the long one, 12..30; then, in the second case, an
  // unfinished line, which takes the slot of the oldest of the 24.
  for (bool partial : {false, true}) {
    temp_dir dir;
    int status = in_child::run(dir.path, dir / "err", [&] {
      start_terminal_like_log();
      std::signal(SIGHUP, redirect_signal);
      for (int i = 1; i <= 10; ++i)
        logprintf(LOG_IF_VERBOSE, "line %d\n", i);
      logputs(LOG_UNLESS_QUIET, long_line.c_str());
      logputs(LOG_IF_VERBOSE, "line 12\nline 13\n"); // two lines in one message
      for (int i = 14; i <= 29; ++i)
        logprintf(LOG_UNCONDITIONAL, "line %d\n", i);
      logputs(LOG_IF_VERBOSE, "line "); // one line in two messages
      logprintf(LOG_IF_VERBOSE, "%d\n", 30);
      if (partial)
        logputs(LOG_IF_VERBOSE, "partial ");
      // raise() returns only after the handler has run, so the request is in place before "rest"
      // is logged.
      std::raise(SIGHUP);
      logputs(LOG_IF_VERBOSE, "rest\n");
      logputs(LOG_IF_VERBOSE, "after\n");
      return 0;
    });
    EXPECT_EQ(status, 0);
    const std::string shown = numbered_lines(1, 10) + long_line + numbered_lines(12, 30) + (partial ? "partial " : "");
    // Standard error holds everything logged before the signal and then the notice. "rest" and
    // "after" must appear in the new file only.
    EXPECT_EQ(read_file(dir / "err"), shown + "\nSIGHUP received, redirecting output to `kivo-log'.\n");
    // The unfinished line is replayed without a line end, so "rest" joins it to read "partial
    // rest", just as it would have on the screen.
    const std::string replayed = partial ? numbered_lines(8, 10) + long_line + numbered_lines(12, 30) + "partial "
                                         : numbered_lines(7, 10) + long_line + numbered_lines(12, 30);
    EXPECT_EQ(read_file(dir / "kivo-log"), replayed + "rest\nafter\n") << "partial line: " << partial;
  }
}

// Only three of the 24 slots are in use, so the replay has to start at the first line and add
// nothing for the unused ones. A line longer than a slot is the last one saved.
TEST(Log, ReplayOfAShortRingKeepsEveryLineInOrder)
{
  temp_dir dir;
  int status = in_child::run(dir.path, dir / "err", [] {
    start_terminal_like_log();
    logputs(LOG_IF_VERBOSE, "one\ntwo\n");
    logprintf(LOG_IF_VERBOSE, "%s\n", std::string(200, 'y').c_str());
    log_request_redirect_output("SIGUSR1");
    logputs(LOG_IF_VERBOSE, "three\n");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "kivo-log"), "one\ntwo\n" + std::string(200, 'y') + "\nthree\n");
  EXPECT_NE(read_file(dir / "err").find("SIGUSR1 received, redirecting output to `kivo-log'."), std::string::npos);
}

TEST(Log, LogToAFileIsNeverRedirected)
{
  temp_dir dir;
  int status = in_child::run(dir.path, dir / "err", [] {
    defaults();
    log_init("log", false);
    // The log already goes to a file, so the request has no effect: no kivo-log appears, and
    // standard error stays empty because not even the notice is printed.
    log_request_redirect_output("SIGHUP");
    logputs(LOG_UNCONDITIONAL, "still here\n");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "log"), "still here\n");
  struct stat st;
  // lstat() looks at the name itself, so even a link that leads nowhere would be noticed.
  EXPECT_NE(lstat((dir / "kivo-log").c_str(), &st), 0);
  EXPECT_EQ(read_file(dir / "err"), "");
}

TEST(Log, RedirectionNeverWritesThroughALinkNamedKivoLog)
{
  temp_dir dir;
  // The link's target does not exist, so opening the link for writing in the plain way would
  // create it. The name counts as taken and the output goes to kivo-log.1.
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "kivo-log").c_str()), 0);
  int status = in_child::run(dir.path, dir / "err", [] {
    start_terminal_like_log();
    logputs(LOG_IF_VERBOSE, "saved\n");
    log_request_redirect_output("SIGHUP");
    logputs(LOG_IF_VERBOSE, "next\n");
    return 0;
  });
  EXPECT_EQ(status, 0);
  struct stat st;
  EXPECT_NE(lstat((dir / "target").c_str(), &st), 0) << "the link's target was created";
  EXPECT_EQ(read_file(dir / "kivo-log.1"), "saved\nnext\n");
  EXPECT_NE(read_file(dir / "err").find("redirecting output to `kivo-log.1'."), std::string::npos);
}

TEST(Log, FailedRedirectionDisablesLogging)
{
  temp_dir dir;
  std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  // The child works in the directory it is about to remove, while its standard error is a file one
  // level up and can still be written.
  int status = in_child::run(gone, dir / "err", [&] {
    start_terminal_like_log();
    logputs(LOG_IF_VERBOSE, "before\n");
    rmdir(gone.c_str()); // nothing can be created in the working directory now
    log_request_redirect_output("SIGHUP");
    // Even unconditional messages are dropped once the redirection has failed; neither of the two
    // appears in the text compared below.
    logputs(LOG_UNCONDITIONAL, "lost\n");
    logprintf(LOG_UNCONDITIONAL, "%s\n", "lost too");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "err"),
            "before\n\nSIGHUP received.\nkivo-log: No such file or directory; disabling logging.\n");
}

TEST(Log, BrokenPipeOnTheLogEndsTheProgramButAStaleErrnoDoesNot)
{
  int status = in_child::run("", "", [] {
    int fds[2];
    if (pipe(fds) != 0)
      return 10;
    // With no reader left, writing to the pipe fails. SIGPIPE is ignored so that the write reports
    // EPIPE instead of the signal ending the process, and the logger itself has to end it with
    // status 1. Status 10 would mean that the pipe could not be made.
    close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    dup2(fds[1], 2);
    defaults();
    log_init(nullptr, false);
    logprintf(LOG_UNCONDITIONAL, "%s\n", "nobody reads this");
    return 0;
  });
  EXPECT_EQ(status, 1);

  temp_dir dir;
  status = in_child::run(dir.path, "", [] {
    defaults();
    log_init("log", false);
    // A write that succeeds does not reset errno, so EPIPE alone proves nothing. Status 7 shows
    // that the lambda ran to its end.
    errno = EPIPE; // left over from something unrelated
    logprintf(LOG_UNCONDITIONAL, "%s\n", "fine");
    return 7;
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(read_file(dir / "log"), "fine\n");
}

// The message is 5000 characters long, well beyond a small fixed buffer, and takes both ways
// through logprintf: without and with a second stream that gets a copy.
TEST(Log, LongMessagesAreFormattedCompletelyOnEveryPath)
{
  temp_dir dir;
  const std::string big(5000, 'z');
  int status = in_child::run(dir.path, "", [&] {
    defaults();
    log_init("log", false);
    logprintf(LOG_UNCONDITIONAL, "[%s]\n", big.c_str()); // straight onto the stream
    FILE *warc = std::fopen("warc", "w");
    log_set_warc_log_fp(warc);
    logprintf(LOG_UNCONDITIONAL, "<%s>\n", big.c_str()); // through memory, copied
    logputs(LOG_UNCONDITIONAL, "plain\n");
    // The logger lets go of the stream before it is closed; otherwise the next message would be
    // written to a closed FILE.
    log_set_warc_log_fp(nullptr);
    std::fclose(warc);
    logputs(LOG_UNCONDITIONAL, "not copied\n");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "log"), "[" + big + "]\n<" + big + ">\nplain\nnot copied\n");
  EXPECT_EQ(read_file(dir / "warc"), "<" + big + ">\nplain\n");
}

TEST(Log, FlushingCanBeHeldBackAndResumed)
{
  temp_dir dir;
  int status = in_child::run(dir.path, "", [&] {
    defaults();
    log_init("log", false);
    log_set_flush(false);
    logputs(LOG_UNCONDITIONAL, "....");
    // The file is opened separately here, so only text that has left the logger's buffer can be
    // seen. Allowing the flush again must write the held dots at once, with no further message;
    // status 2 or 3 tells which of the two checks failed.
    if (read_file("log") != "")
      return 2; // written before the flush was allowed
    log_set_flush(true);
    return read_file("log") == "...." ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// Escapes control bytes, DEL and bytes from 80 up. For example C3 is 195, which is 303 in octal,
// so it becomes \303 in one form and %C3 in the other.
TEST(Log, EscnonprintShowsControlBytesAsOctalOrPercentEscapes)
{
  struct Case {
    const char *in;
    const char *octal;
    const char *uri;
  };
  const Case cases[] = {
    {"bell\a", "bell\\007", "bell%07"},
    {"\x1b[31mred", "\\033[31mred", "%1B[31mred"},
    {"caf\xc3\xa9", "caf\\303\\251", "caf%C3%A9"},
    {"del\x7f", "del\\177", "del%7F"},
    {"\n\r", "\\012\\015", "%0A%0D"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(escnonprint(c.in), c.octal);
    EXPECT_STREQ(escnonprint_uri(c.in), c.uri);
  }
  const char *plain = "GET /index.html HTTP/1.1 ~%";
  // Compares pointers. A tilde, the last printable ASCII character, and a percent sign need no
  // escape, not even in the percent form.
  EXPECT_EQ(escnonprint(plain), plain); // the same string, not a copy
  EXPECT_EQ(escnonprint_uri(plain), plain);
}

// The results are checked only after the third call, so a call that reused the buffer of an
// earlier one would change a text still needed.
TEST(Log, ThreeEscapedTextsCanBeUsedInOneMessage)
{
  const char *a = escnonprint("a\x01");
  const char *b = escnonprint_uri("b\x02");
  const char *c = escnonprint("c\x03");
  EXPECT_STREQ(a, "a\\001");
  EXPECT_STREQ(b, "b%02");
  EXPECT_STREQ(c, "c\\003");
  log_cleanup();
}
