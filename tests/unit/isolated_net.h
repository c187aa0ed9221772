#pragma once
// Runs a test body in a child process with its own /etc/hosts and a resolver
// file pointing at 127.0.0.1, where nothing answers, so that no lookup made
// by a test can reach real DNS. Optionally also in a private network
// namespace with only its loopback up (a clean port space).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace isolated_net {

inline bool write_file(const std::string &path, const std::string &text)
{
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f)
    return false;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0;
}

inline bool loopback_up()
{
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0)
    return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

inline std::string setup(const std::string &hosts, bool private_net)
{
  if (unshare(CLONE_NEWNS | (private_net ? CLONE_NEWNET : 0)) != 0)
    return std::string("unshare (needs root): ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  if (private_net && !loopback_up())
    return std::string("bringing up lo: ") + std::strerror(errno);
  char dir[] = "/tmp/kivo-netns-XXXXXX";
  if (!mkdtemp(dir))
    return "mkdtemp failed";
  std::string h = std::string(dir) + "/hosts", r = std::string(dir) + "/resolv.conf";
  if (!write_file(h, "127.0.0.1 localhost\n::1 localhost\n" + hosts)
      || !write_file(r, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"))
    return "writing the private files failed";
  if (mount(h.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0
      || mount(r.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount: ") + std::strerror(errno);
  // The mounts keep the files alive; nothing is left behind in /tmp.
  unlink(h.c_str());
  unlink(r.c_str());
  rmdir(dir);
  return "";
}

// Runs body in the child; its gtest failures are printed there and make the
// parent fail too.
inline void run(const std::string &hosts, bool private_net, const std::function<void()> &body)
{
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string err = setup(hosts, private_net);
    if (!err.empty()) {
      std::fprintf(stderr, "isolated test set-up failed: %s\n", err.c_str());
      _exit(2);
    }
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the isolated part failed (see its output above)";
}

} // namespace isolated_net
