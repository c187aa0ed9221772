#pragma once
// A connection whose peer already sent all of `data` and, unless keep_open,
// closed its side; what the code under test sent back is read with sent().
// A socketpair buffers far more than these tests send.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connect.h"

struct scripted_peer {
  int sv[2];
  explicit scripted_peer(const std::string &data, bool keep_open = false)
  {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (!keep_open)
      shutdown(sv[1], SHUT_WR);
  }
  ~scripted_peer()
  {
    fd_close(sv[0]);
    close(sv[1]);
  }
  scripted_peer(const scripted_peer &) = delete;
  scripted_peer &operator=(const scripted_peer &) = delete;
  int fd() const { return sv[0]; }
  std::string sent()
  {
    shutdown(sv[0], SHUT_WR);
    std::string r;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
      r.append(buf, n);
    return r;
  }
};
