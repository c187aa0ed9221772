/*
 * Exercises the socket layer over loopback: connecting, timing out, accepting, binding, and
 * reading and writing through descriptors, including one served by a registered transport. The
 * settings live in the shared opt, so the tests begin with defaults() and then change the few
 * fields they need. Bodies that depend on name lookup, a full accept queue or a decision made once
 * per process run inside isolated_net::run. Messages are checked by capturing stderr around the
 * call, and time-outs by measuring the elapsed time.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connect.h"
#include "host.h"
#include "init.h"
#include "isolated_net.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
  // The steady clock is used because a change of the system time would distort the measured
  // time-outs.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A listening socket on addr with a kernel-chosen port.
int listen_on(const char *addr, int *port, int backlog = 8)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sin.sin_addr);
  // The port is read as well as written: zero lets bind choose a free one, and getsockname below
  // reports which. On failure the socket is closed and -1 returned, with *port unchanged.
  sin.sin_port = htons(*port);
  if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof sin;
  getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return s;
}

ip_address ipv4(const char *text)
{
  // Zeroed first because inet_pton fills just the four bytes of an IPv4 address.
  ip_address ip{};
  ip.family = AF_INET;
  inet_pton(AF_INET, text, ip.bytes);
  return ip;
}

// connect_to_ip to 127.0.0.1, without messages.
int connect_loopback(int port)
{
  ip_address ip = ipv4("127.0.0.1");
  return connect_to_ip(&ip, port, nullptr);
}

std::string peer_of(int sock)
{
  ip_address ip;
  EXPECT_TRUE(socket_ip_address(sock, &ip, SOCKET_PEER_END));
  return print_address(&ip);
}

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

} // namespace

TEST(Connect, FirstAddressRefusesSecondAccepts)
{
  // One name with two loopback addresses. The test takes their order from the lookup instead of
  // assuming it.
  isolated_net::run("127.0.0.1 two.test\n127.0.0.2 two.test\n", true, [] {
    defaults();
    opt.verbose = 1;
    address_list *al = lookup_host("two.test", LOOKUP_SILENT);
    ASSERT_NE(al, nullptr);
    int start, end;
    address_list_get_bounds(al, &start, &end);
    ASSERT_EQ(end, 2) << "the hosts file should give both addresses";
    // Kept as strings because the list is released before the addresses are used.
    std::string first = print_address(address_list_address_at(al, 0));
    std::string second = print_address(address_list_address_at(al, 1));
    address_list_release(al);

    int port = 0;
    // The listener is on the second address alone, so a connection to the first at the same port
    // is refused.
    int listener = listen_on(second.c_str(), &port);
    ASSERT_GE(listener, 0);

    testing::internal::CaptureStderr();
    int sock = connect_to_host("two.test", port);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_GE(sock, 0) << out;
    EXPECT_EQ(peer_of(sock), second);
    EXPECT_NE(out.find("Connecting to two.test|" + first + "|:" + std::to_string(port) + "... failed: "
                       + strerror(ECONNREFUSED) + ".\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Connecting to two.test|" + second + "|:" + std::to_string(port) + "... connected.\n"),
              std::string::npos)
        << out;
    fd_close(sock);

    // The cached list remembers the faulty address: the next connection
    // starts with the good one.
    testing::internal::CaptureStderr();
    sock = connect_to_host("two.test", port);
    out = testing::internal::GetCapturedStderr();
    ASSERT_GE(sock, 0);
    EXPECT_EQ(out.find(first), std::string::npos) << out;
    fd_close(sock);

    // Once every address fails, a host that connected before is looked up
    // exactly once more before giving up.
    close(listener);
    testing::internal::CaptureStderr();
    sock = connect_to_host("two.test", port);
    // Saved at once, since the calls that follow may change errno.
    int err = errno;
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_EQ(count_of(out, "Resolving two.test"), 1u) << out;
    // Three attempts: the cached list starts at the second address and gives one, then the fresh
    // lookup gives both addresses again.
    EXPECT_EQ(count_of(out, "Connecting to"), 3u) << out;
    // Drops the cached list and with it the memory of the earlier success, so the next call meets
    // the host as new: one lookup and two attempts.
    host_cleanup();

    // A host that never connected is not looked up again.
    testing::internal::CaptureStderr();
    sock = connect_to_host("two.test", port);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(count_of(out, "Resolving two.test"), 1u) << out;
    EXPECT_EQ(count_of(out, "Connecting to"), 2u) << out;
    host_cleanup();
  });
}

TEST(Connect, UnresolvableHostIsReportedAsNotResolved)
{
  isolated_net::run("", false, [] {
    defaults();
    opt.verbose = 1;
    testing::internal::CaptureStderr();
    // The .invalid domain is reserved and never resolves, so the port number plays no part.
    int sock = connect_to_host("nothing-here.invalid", 80);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sock, HOST_NOT_RESOLVED);
    EXPECT_NE(out.find("Resolving nothing-here.invalid... failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("kivo: unable to resolve host address "), std::string::npos) << out;
    EXPECT_NE(out.find("nothing-here.invalid'\n"), std::string::npos) << out;
  });
}

TEST(Connect, ConnectTimeoutEndsWithinTheConfiguredTime)
{
  // A listener whose accept queue is full drops new SYNs, so the connect
  // neither succeeds nor fails until the time-out.
  isolated_net::run("", true, [] {
    defaults();
    int port = 0;
    // A backlog of zero leaves room for very few waiting connections, and nothing here accepts
    // them.
    int listener = listen_on("127.0.0.1", &port, 0);
    ASSERT_GE(listener, 0);
    opt.connecttimeout = 1;
    ip_address ip = ipv4("127.0.0.1");
    std::vector<int> held;
    bool timed_out = false;
    // How many connections the queue takes before it is full is up to the kernel, so the loop
    // tries up to eight times and stops at the first failure.
    for (int i = 0; i < 8 && !timed_out; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      int sock = connect_to_ip(&ip, port, nullptr);
      int err = errno;
      double took = seconds_since(t0);
      if (sock >= 0) {
        // Held open until the end so that the connection keeps its place in the queue.
        held.push_back(sock);
        continue;
      }
      EXPECT_EQ(err, ETIMEDOUT);
      // The lower bound shows that the one-second setting was waited out and not cut short by
      // another error; the upper bound leaves slack for a busy machine.
      EXPECT_GE(took, 0.9);
      EXPECT_LT(took, 3.0);
      timed_out = true;
    }
    EXPECT_TRUE(timed_out) << "the backlog never filled";
    for (int s : held)
      close(s);
    close(listener);
  });
}

TEST(Connect, ReadTimeoutEndsWithinTheConfiguredTime)
{
  defaults();
  int port = 0;
  int listener = listen_on("127.0.0.1", &port);
  ASSERT_GE(listener, 0);
  int sock = connect_loopback(port);
  ASSERT_GE(sock, 0);
  int server = accept(listener, nullptr, nullptr);
  opt.readtimeout = 1;
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  // A time-out of -1 stands for opt.readtimeout. The server end has sent nothing, so the read
  // lasts the full second.
  EXPECT_EQ(fd_read(sock, buf, sizeof buf, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);

  t0 = std::chrono::steady_clock::now();
  // Here the time-out is given in the call, so the configured one does not apply.
  EXPECT_EQ(fd_peek(sock, buf, sizeof buf, 0.3), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(seconds_since(t0), 2.0);

  // Idle: reusable. Data or end of stream pending: not.
  EXPECT_TRUE(test_socket_open(sock));
  ASSERT_EQ(write(server, "x", 1), 1);
  // Waits until the byte has arrived; otherwise the next check could still see an idle socket.
  EXPECT_EQ(select_fd(sock, 2, WAIT_READABLE), 1);
  EXPECT_FALSE(test_socket_open(sock));
  // Takes the pending byte so that the end of the stream is the next thing the socket reports.
  EXPECT_EQ(fd_read(sock, buf, sizeof buf, -1), 1);
  close(server);
  EXPECT_EQ(select_fd(sock, 2, WAIT_READABLE), 1);
  EXPECT_FALSE(test_socket_open(sock));
  // Zero is the end of the stream, distinct from the -1 of a time-out or error.
  EXPECT_EQ(fd_read(sock, buf, sizeof buf, -1), 0);
  fd_close(sock);
  close(listener);
}

TEST(Connect, BindLocalAcceptsAndReportsBothEnds)
{
  defaults();
  ip_address ip = ipv4("127.0.0.1");
  int port = 0;
  // Port zero asks for a free one, and bind_local stores the number chosen.
  int listener = bind_local(&ip, &port);
  ASSERT_GE(listener, 0);
  EXPECT_GT(port, 0);

  // The connect time-out also limits the wait in accept_connection; no client exists yet, so it
  // runs out.
  opt.connecttimeout = 0.3;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(accept_connection(listener), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(seconds_since(t0), 2.0);

  // The kernel completes the connection while it waits in the listen queue, so one thread can
  // connect first and accept afterwards.
  int client = connect_to_ip(&ip, port, nullptr);
  ASSERT_GE(client, 0);
  int server = accept_connection(listener);
  ASSERT_GE(server, 0);
  ip_address local, peer;
  ASSERT_TRUE(socket_ip_address(server, &local, SOCKET_LOCAL_END));
  ASSERT_TRUE(socket_ip_address(client, &peer, SOCKET_PEER_END));
  EXPECT_STREQ(print_address(&local), "127.0.0.1");
  // The server's local end and the client's peer end are the same address. Four bytes are compared
  // because that is the length of an IPv4 address.
  EXPECT_EQ(std::memcmp(local.bytes, peer.bytes, 4), 0);

  const char msg[] = "hello";
  EXPECT_GT(fd_write(client, msg, 5, -1), 0);
  char buf[8] = {};
  // A peek leaves the bytes in place, so the read after it returns the same five. The zeroed
  // buffer of eight ends the string.
  EXPECT_EQ(fd_peek(server, buf, sizeof buf, -1), 5);
  EXPECT_EQ(fd_read(server, buf, sizeof buf, -1), 5);
  EXPECT_STREQ(buf, "hello");
  fd_close(client);
  fd_close(server);
  fd_close(listener);
}

TEST(Connect, RetryableErrorsFollowRetryConnRefused)
{
  defaults();
  // The expected answers with retryconnrefused off and on. Unsupported or invalid requests are not
  // retried either way, refused and unreachable follow the option, and time-outs and resets are
  // retried in both.
  struct {
    int err;
    bool off, on;
  } cases[] = {
      {EAFNOSUPPORT, false, false}, {EPFNOSUPPORT, false, false}, {ESOCKTNOSUPPORT, false, false},
      {EPROTONOSUPPORT, false, false}, {ENOPROTOOPT, false, false}, {EINVAL, false, false},
      {ECONNREFUSED, false, true}, {ENETUNREACH, false, true}, {EHOSTUNREACH, false, true},
      {ETIMEDOUT, true, true}, {ECONNRESET, true, true},
  };
  for (auto &c : cases) {
    opt.retryconnrefused = false;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.off) << strerror(c.err);
    opt.retryconnrefused = true;
    EXPECT_EQ(retryable_socket_connect_error(c.err), c.on) << strerror(c.err);
  }
}

namespace {

// A pretend transport that records what it was asked to do.
struct fake_transport {
  int reads = 0, closes = 0;
  int write_result = 0;
};

int fake_read(int, char *buf, int, void *ctx)
{
  ++static_cast<fake_transport *>(ctx)->reads;
  // A byte the socket pair never carries, so a 'T' can have come from here alone.
  buf[0] = 'T';
  return 1;
}
int fake_write(int, const char *, int, void *ctx)
{
  // The test sets the result beforehand to play a write that takes nothing or one that fails.
  return static_cast<fake_transport *>(ctx)->write_result;
}
const char *fake_errstr(int, void *)
{
  return "fake transport error";
}
void fake_close(int fd, void *ctx)
{
  ++static_cast<fake_transport *>(ctx)->closes;
  // The transport closes the real descriptor itself; without this the number would not become free
  // for the reuse checked below.
  close(fd);
}
// The two null entries are operations the fake does not supply.
const transport_ops fake_ops = {fake_read, fake_write, nullptr, nullptr, fake_errstr, fake_close};

} // namespace

TEST(Connect, RegisteredTransportServesItsDescriptorUntilClosed)
{
  signal(SIGPIPE, SIG_IGN);
  defaults();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fake_transport t;
  fd_register_transport(sv[0], &fake_ops, &t);
  EXPECT_EQ(fd_transport_context(sv[0]), &t);
  // The binding belongs to one descriptor number, so the other end of the pair has none.
  EXPECT_EQ(fd_transport_context(sv[1]), nullptr);

  char c = 0;
  EXPECT_EQ(fd_read(sv[0], &c, 1, 0), 1);
  EXPECT_EQ(c, 'T');
  // The peer has written nothing, so the byte came through the fake.
  EXPECT_EQ(t.reads, 1);
  EXPECT_STREQ(fd_errstr(sv[0]), "fake transport error");

  // A write that takes nothing while bytes remain is a failure.
  t.write_result = 0;
  EXPECT_LT(fd_write(sv[0], "abc", 3, 0), 0);
  t.write_result = -1;
  EXPECT_LT(fd_write(sv[0], "abc", 3, 0), 0);

  int number = sv[0];
  fd_close(sv[0]);
  EXPECT_EQ(t.closes, 1);

  // The number comes back for a plain descriptor: the stale binding must not
  // be used, even by the cached lookup.
  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
  ASSERT_EQ(sv2[0], number) << "the kernel reuses the lowest free number";
  ASSERT_EQ(write(sv2[1], "p", 1), 1);
  EXPECT_EQ(fd_read(sv2[0], &c, 1, 0), 1);
  EXPECT_EQ(c, 'p');
  // The count still stands at 1: the second read went to the socket and not to the fake.
  EXPECT_EQ(t.reads, 1);
  EXPECT_EQ(fd_transport_context(sv2[0]), nullptr);
  fd_close(sv2[0]);
  fd_close(sv2[1]);
  fd_close(sv[1]);
}

TEST(Connect, BindAddressIsUsedOrDisabledOnce)
{
  // Separate processes: the bind-address decision is made once per run.
  isolated_net::run("", true, [] {
    defaults();
    opt.bindaddress = const_cast<char *>("127.0.0.5");
    int port = 0;
    int listener = listen_on("127.0.0.1", &port);
    ASSERT_GE(listener, 0);
    int sock = connect_loopback(port);
    ASSERT_GE(sock, 0);
    ip_address local;
    ASSERT_TRUE(socket_ip_address(sock, &local, SOCKET_LOCAL_END));
    EXPECT_STREQ(print_address(&local), "127.0.0.5");
    fd_close(sock);
    close(listener);
    opt.bindaddress = nullptr;
  });
  isolated_net::run("", true, [] {
    defaults();
    opt.verbose = 1;
    opt.bindaddress = const_cast<char *>("nowhere.invalid");
    int port = 0;
    int listener = listen_on("127.0.0.1", &port);
    ASSERT_GE(listener, 0);
    testing::internal::CaptureStderr();
    int a = connect_loopback(port);
    int b = connect_loopback(port);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    // Comparing the whole output shows that two connections give the warning once, and both still
    // succeed without the bind.
    EXPECT_EQ(out, "kivo: unable to resolve bind address `nowhere.invalid'; disabling bind.\n");
    fd_close(a);
    fd_close(b);
    close(listener);
    opt.bindaddress = nullptr;
  });
}

TEST(Connect, Ipv6LoopbackConnectsAndReportsItsFamily)
{
  defaults();
  ip_address ip{};
  ip.family = AF_INET6;
  inet_pton(AF_INET6, "::1", ip.bytes);
  int port = 0;
  int listener = bind_local(&ip, &port);
  ASSERT_GE(listener, 0) << strerror(errno);
  testing::internal::CaptureStderr();
  opt.verbose = 1;
  int sock = connect_to_ip(&ip, port, "::1");
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_GE(sock, 0);
  // The host text equals the printed address, so the message gives it once, without the |address|
  // part that a host name gets.
  EXPECT_EQ(out, "Connecting to ::1:" + std::to_string(port) + "... connected.\n");
  ip_address peer;
  ASSERT_TRUE(socket_ip_address(sock, &peer, SOCKET_PEER_END));
  EXPECT_EQ(peer.family, AF_INET6);
  EXPECT_STREQ(print_address(&peer), "::1");
  fd_close(sock);
  fd_close(listener);
}
