/*
 * Checks password prompting in two settings: without a terminal, where the text comes from
 * standard input, and on a pseudo-terminal, where it must not be echoed. In both, a child process
 * does the reading and reports through its exit status and a file, and the parent makes the
 * checks. In the terminal test the parent also plays the user: it waits for the prompt, types,
 * then gathers what the screen shows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "getpass.h"
#include "in_child.h"

using in_child::read_file;
using in_child::temp_dir;

TEST(Getpass, WithoutATerminalReadsStandardInputAndPromptsOnStandardError)
{
  temp_dir dir;
  int status = in_child::run(dir.path, dir / "err", [&] {
    setsid(); // no controlling terminal: /dev/tty cannot be opened
    int fds[2];
    if (pipe(fds) != 0)
      return 10;
    const char input[] = "s3cret\nnext\nlast";
    // The closing NUL is left out, so "last" ends at the end of input with no newline.
    if (write(fds[1], input, sizeof input - 1) < 0)
      return 11;
    // With this end open, the last reads would wait for more input instead of seeing the end.
    close(fds[1]);
    dup2(fds[0], 0);
    char *copy = getpass_dup("Password: ");
    if (!copy || std::strcmp(copy, "s3cret") != 0)
      return 12;
    free(copy);
    char *p = getpass_noecho("Again: ");
    if (std::strcmp(p, "next") != 0)
      return 13;
    if (std::strcmp(getpass_noecho("> "), "last") != 0)
      return 14; // a last line without a newline comes back as it is
    getpass_wipe();
    // p came from an earlier call, so this relies on later calls reusing the same buffer.
    for (int i = 0; i < 6; ++i)
      if (p[i] != '\0')
        return 15; // the password stayed in memory
    if (std::strcmp(getpass_noecho("> "), "") != 0)
      return 16; // end of input: the buffer, emptied
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "err"), "Password: Again: > > ");
}

namespace {

// Reads what the terminal shows until want appears or the time is up.
std::string read_until(int fd, const std::string &want, int timeout_ms)
{
  std::string seen;
  for (int waited = 0; waited < timeout_ms && seen.find(want) == std::string::npos; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        break;
      seen.append(buf, n);
    }
  }
  return seen;
}

} // namespace

TEST(Getpass, OnATerminalThePasswordIsNotEchoed)
{
  temp_dir dir;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  std::string result = dir / "result";

  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int fd = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
    if (fd < 0)
      _exit(20);
    char *pw = getpass_dup("Password: ");
    FILE *f = std::fopen(result.c_str(), "w");
    std::fputs(pw ? pw : "(null)", f);
    std::fclose(f);
    struct termios t;
    tcgetattr(fd, &t);
    _exit((t.c_lflag & ECHO) ? 0 : 21); // echo is back on afterwards
  }
  // Text typed before echo is off would show up in the output, hence the wait for the prompt.
  std::string shown = read_until(master, "Password: ", 5000);
  EXPECT_NE(shown.find("Password: "), std::string::npos);
  ASSERT_EQ(write(master, "hunter2\n", 8), 8);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    shown += read_until(master, "\n", 50);
  // If the loop already reaped the child, this returns -1 and status keeps its value.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  shown += read_until(master, "\n", 100);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(result), "hunter2");
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  // The terminal turns a newline into \r\n, so one was written after the hidden input.
  EXPECT_NE(shown.find("Password: \r\n"), std::string::npos) << shown;
}
