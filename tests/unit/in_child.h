#pragma once
// Runs a piece of a test in a forked child, for code with process-wide
// state that cannot be undone (the logger, the working directory, exits).
// The child's standard error can be captured into a file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace in_child {

// A fresh directory, removed with its plain files at the end of the test.
struct temp_dir {
  std::string path;
  temp_dir()
  {
    char tmpl[] = "/tmp/kivo-unit-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~temp_dir()
  {
    if (!path.empty())
      std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs body in a child whose working directory is dir and whose standard
// error goes to stderr_file (when not empty); returns the child's exit
// status (-1 when it died by a signal). The body's return is its status.
inline int run(const std::string &dir, const std::string &stderr_file, const std::function<int()> &body)
{
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0)
      _exit(100);
    if (!stderr_file.empty()) {
      int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0)
        _exit(101);
      close(fd);
    }
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace in_child
