#pragma once
// A directory of its own for the files of one fuzz input: memory-backed
// where there is some, and removed with its files when the input is done,
// since libFuzzer ends without running exit handlers.

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

struct scratch_dir {
  std::string path;
  explicit scratch_dir(const char *name)
  {
    path = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = path + "/kivo-fuzz-" + name + "-XXXXXX";
    if (!mkdtemp(path.data()))
      std::abort();
  }
  ~scratch_dir()
  {
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          unlink((path + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(path.c_str());
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  std::string operator/(const char *name) const { return path + "/" + name; }
};
