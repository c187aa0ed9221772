#include "getpass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "xalloc.h"

namespace {

char *buf;
std::size_t bufsize;

} // namespace

char *getpass_noecho(const char *prompt)
{
  FILE *tty = std::fopen("/dev/tty", "w+e");
  FILE *in = tty ? tty : stdin;
  FILE *out = tty ? tty : stderr;

  struct termios saved, noecho;
  bool tty_changed = false;
  if (tcgetattr(fileno(in), &saved) == 0) {
    noecho = saved;
    // No echo, and no signal characters: ^C must not leave the terminal
    // without echo.
    noecho.c_lflag &= ~(ECHO | ISIG);
    tty_changed = tcsetattr(fileno(in), TCSAFLUSH, &noecho) == 0;
  }

  std::fputs(prompt, out);
  std::fflush(out);

  // A buffer large enough for any sane password, so that getline does not
  // move it and leave copies behind in freed memory.
  if (!buf) {
    bufsize = 256;
    buf = static_cast<char *>(xmalloc(bufsize));
  }
  ssize_t nread = getline(&buf, &bufsize, in);
  if (nread < 0) {
    buf[0] = '\0';
  } else if (nread > 0 && buf[nread - 1] == '\n') {
    buf[nread - 1] = '\0';
  }

  if (tty_changed) {
    std::fputs("\n", out); // the user's Enter was not echoed
    std::fflush(out);
    tcsetattr(fileno(in), TCSAFLUSH, &saved);
  }
  if (tty)
    std::fclose(tty);
  return buf;
}

void getpass_wipe()
{
  if (buf)
    explicit_bzero(buf, bufsize);
}

char *getpass_dup(const char *prompt)
{
  char *pw = getpass_noecho(prompt);
  if (!pw)
    return nullptr;
  char *copy = xstrdup(pw);
  getpass_wipe();
  return copy;
}
