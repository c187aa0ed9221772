#include "connect.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

// Builds the system socket address for ip and port; returns its length.
socklen_t sockaddr_set_data(sockaddr_storage *ss, const ip_address *ip, int port)
{
  std::memset(ss, 0, sizeof *ss);
  if (ip->family == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip->bytes, 16);
    sin6->sin6_scope_id = ip->scope_id;
    return sizeof *sin6;
  }
  auto *sin = reinterpret_cast<sockaddr_in *>(ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  std::memcpy(&sin->sin_addr, ip->bytes, 4);
  return sizeof *sin;
}

// Bind address state: decided on the first connection attempt of the run.
bool bind_address_resolved;
bool bind_active;
ip_address bind_ip;

bool resolve_bind_address()
{
  if (bind_address_resolved)
    return bind_active;
  bind_address_resolved = true;
  address_list *al = lookup_host(opt.bindaddress, LOOKUP_FOR_BIND | LOOKUP_SILENT);
  if (!al) {
    logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve bind address %s; disabling bind.\n"), exec_name,
              quote(opt.bindaddress));
    return false;
  }
  bind_ip = *address_list_address_at(al, 0);
  address_list_release(al);
  bind_active = true;
  return true;
}

// A non-blocking connect waited on for at most timeout seconds (0: no
// limit), so that a time-out never has to jump out of the system call.
int connect_with_timeout(int fd, const sockaddr *sa, socklen_t len, double timeout)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return -1;
  int rc = connect(fd, sa, len);
  if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    int ready = select_fd(fd, timeout > 0 ? timeout : -1, WAIT_WRITABLE);
    if (ready == 0)
      errno = ETIMEDOUT;
    else if (ready > 0) {
      int err = 0;
      socklen_t errlen = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == 0 && err == 0)
        rc = 0;
      else if (err != 0)
        errno = err;
    }
  }
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}

void show_connecting(const ip_address *ip, int port, const char *print_name)
{
  const char *txt_addr = print_address(ip);
  if (std::strcmp(print_name, txt_addr) == 0) {
    logprintf(LOG_IF_VERBOSE, _("Connecting to %s:%d... "), txt_addr, port);
    return;
  }
  std::string addr(txt_addr);
  std::string idn = idn_shown_form(print_name);
  logprintf(LOG_IF_VERBOSE, _("Connecting to %s|%s|:%d... "), idn.empty() ? escnonprint_uri(print_name) : idn.c_str(),
            addr.c_str(), port);
}

// The transport map: descriptor -> its registered transport.
struct transport_info {
  const transport_ops *ops;
  void *ctx;
};
std::unique_ptr<std::unordered_map<int, transport_info>> transport_map;
unsigned transport_map_modified_tick;

// One-entry cache of a map lookup: the body loop reads the same descriptor
// thousands of times, so the usual cost is one comparison.
struct transport_cache {
  int fd = -1;
  unsigned tick = 0;
  transport_info *info = nullptr;
};

transport_info *find_transport(transport_cache &cache, int fd)
{
  if (!transport_map)
    return nullptr;
  if (fd == cache.fd && cache.tick == transport_map_modified_tick)
    return cache.info;
  auto it = transport_map->find(fd);
  cache.info = it == transport_map->end() ? nullptr : &it->second;
  cache.fd = fd;
  cache.tick = transport_map_modified_tick;
  return cache.info;
}

// Waits before one read, peek or write. Timeout -1 means the readtimeout
// setting and 0 means no waiting at all.
bool io_wait(int fd, double timeout, int wait_for, const transport_info *info)
{
  if (timeout == -1)
    timeout = opt.readtimeout;
  if (timeout == 0)
    return true;
  int r = info && info->ops->poll_fn ? info->ops->poll_fn(fd, timeout, wait_for, info->ctx)
                                     : select_fd(fd, timeout, wait_for);
  if (r == 0)
    errno = ETIMEDOUT;
  return r > 0;
}

transport_cache read_cache, write_cache, peek_cache;

// Bytes read from a descriptor before anyone asked for them: a reply head
// is read together with the start of its body, and the body's reads take
// the rest from here. The buffer of a descriptor number is kept for the
// run, so a connection reopened on it reuses it.
struct read_ahead {
  static constexpr int capacity = 16384;
  std::unique_ptr<char[]> data;
  int begin = 0, end = 0;
};
std::unordered_map<int, read_ahead> read_aheads;
// Bytes waiting in all of them: while none wait, the reads pay nothing.
long read_ahead_pending;

read_ahead *pending_bytes(int fd)
{
  if (read_ahead_pending == 0)
    return nullptr;
  auto it = read_aheads.find(fd);
  return it == read_aheads.end() || it->second.begin == it->second.end ? nullptr : &it->second;
}

void drop_read_ahead(int fd)
{
  if (read_ahead *r = pending_bytes(fd)) {
    read_ahead_pending -= r->end - r->begin;
    r->begin = r->end = 0;
  }
}

// Moves up to bufsize waiting bytes to buf, consuming them unless peeking.
int take_pending(read_ahead &r, char *buf, int bufsize, bool peek)
{
  int n = std::min(bufsize, r.end - r.begin);
  std::memcpy(buf, r.data.get() + r.begin, n);
  if (!peek) {
    r.begin += n;
    read_ahead_pending -= n;
  }
  return n;
}

// One read of a plain socket. With try_first, it waits only when the read
// would block: a body's bytes are mostly there already, a reply's head
// just after the request mostly not.
int read_plain(int fd, char *buf, int bufsize, double timeout, bool try_first)
{
  if (timeout == -1)
    timeout = opt.readtimeout;
  if (timeout != 0 && !try_first && !io_wait(fd, timeout, WAIT_READABLE, nullptr))
    return -1;
  if (timeout != 0 && try_first) {
    int r;
    do
      r = recv(fd, buf, bufsize, MSG_DONTWAIT);
    while (r == -1 && errno == EINTR);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK))
      return r;
    if (!io_wait(fd, timeout, WAIT_READABLE, nullptr))
      return -1;
  }
  int r;
  do
    r = read(fd, buf, bufsize);
  while (r == -1 && errno == EINTR);
  return r;
}

} // namespace

int connect_to_ip(const ip_address *ip, int port, const char *print_name)
{
  if (print_name)
    show_connecting(ip, port, print_name);

  sockaddr_storage ss;
  socklen_t sslen = sockaddr_set_data(&ss, ip, port);
  int sock = socket(ip->family, SOCK_STREAM, 0);
  if (sock >= 0) {
    if (opt.inet6only) {
      int on = 1;
      if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
        DEBUGP(("Failed setting IPV6_V6ONLY: %s", strerror(errno)));
    }
    // The kernel would otherwise buffer far more than a small rate allows.
    if (opt.limitrate > 0 && opt.limitrate < 8192) {
      int bufsize = std::max<int>(static_cast<int>(opt.limitrate), 512);
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    }
    bool ok = true;
    if (opt.bindaddress && resolve_bind_address()) {
      sockaddr_storage bss;
      socklen_t blen = sockaddr_set_data(&bss, &bind_ip, 0);
      ok = bind(sock, reinterpret_cast<sockaddr *>(&bss), blen) == 0;
    }
    if (ok && connect_with_timeout(sock, reinterpret_cast<sockaddr *>(&ss), sslen, opt.connecttimeout) == 0) {
      if (print_name)
        logputs(LOG_IF_VERBOSE, _("connected.\n"));
      DEBUGP(("Created socket %d.\n", sock));
      return sock;
    }
  }

  int saved = errno;
  if (sock >= 0)
    fd_close(sock);
  if (print_name)
    logprintf(LOG_IF_VERBOSE, _("failed: %s.\n"), strerror(saved));
  errno = saved;
  return -1;
}

int connect_to_host(const char *host, int port)
{
  address_list *al = lookup_host(host, 0);
  for (;;) {
    if (!al) {
      logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name, quote(host));
      return HOST_NOT_RESOLVED;
    }
    int start, end;
    address_list_get_bounds(al, &start, &end);
    for (int i = start; i < end; ++i) {
      int sock = connect_to_ip(address_list_address_at(al, i), port, host);
      if (sock >= 0) {
        address_list_set_connected(al);
        address_list_release(al);
        return sock;
      }
      address_list_set_faulty(al, i);
    }
    // A list that worked before may be stale: look the host up once more.
    // A fresh list has never connected, so this happens at most once.
    bool stale = address_list_connected_p(al);
    int saved = errno;
    address_list_release(al);
    if (!stale) {
      errno = saved;
      return -1;
    }
    al = lookup_host(host, LOOKUP_REFRESH);
  }
}

bool retryable_socket_connect_error(int err)
{
  switch (err) {
  case EAFNOSUPPORT:
  case EPFNOSUPPORT:
  case ESOCKTNOSUPPORT:
  case EPROTONOSUPPORT:
  case ENOPROTOOPT:
  case EINVAL:
    return false;
  case ECONNREFUSED:
  case ENETUNREACH:
  case EHOSTUNREACH:
    return opt.retryconnrefused;
  default:
    return true;
  }
}

int bind_local(const ip_address *bind_address, int *port)
{
  sockaddr_storage ss;
  socklen_t sslen = sockaddr_set_data(&ss, bind_address, *port);
  int sock = socket(bind_address->family, SOCK_STREAM, 0);
  if (sock < 0)
    return -1;
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(sock, reinterpret_cast<sockaddr *>(&ss), sslen) < 0) {
    fd_close(sock);
    return -1;
  }
  DEBUGP(("Local socket fd %d bound.\n", sock));
  if (*port == 0) {
    ip_address local;
    sslen = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &sslen) < 0) {
      fd_close(sock);
      return -1;
    }
    *port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    local = *bind_address;
    DEBUGP(("binding to address %s using port %i.\n", print_address(&local), *port));
  }
  if (listen(sock, 1) < 0) {
    fd_close(sock);
    return -1;
  }
  return sock;
}

int accept_connection(int local_sock)
{
  if (opt.connecttimeout) {
    int r = select_fd(local_sock, opt.connecttimeout, WAIT_READABLE);
    if (r == 0)
      errno = ETIMEDOUT;
    if (r <= 0)
      return -1;
  }
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int sock = accept(local_sock, reinterpret_cast<sockaddr *>(&ss), &len);
  if (sock < 0)
    return -1;
  DEBUGP(("Accepted client at socket %d.\n", sock));
  return sock;
}

bool socket_ip_address(int sock, ip_address *ip, int endpoint)
{
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  auto *sa = reinterpret_cast<sockaddr *>(&ss);
  int r = endpoint == SOCKET_PEER_END ? getpeername(sock, sa, &len) : getsockname(sock, sa, &len);
  if (r < 0)
    return false;
  *ip = ip_address{};
  ip->family = ss.ss_family;
  if (ss.ss_family == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    std::memcpy(ip->bytes, &sin6->sin6_addr, 16);
    ip->scope_id = sin6->sin6_scope_id;
  } else if (ss.ss_family == AF_INET) {
    std::memcpy(ip->bytes, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, 4);
  } else
    std::abort();
  DEBUGP(("conaddr is: %s\n", print_address(ip)));
  return true;
}

int select_fd(int fd, double maxtime, int wait_for)
{
  // poll has no descriptor-number limit, unlike an fd_set.
  pollfd pfd{};
  pfd.fd = fd;
  if (wait_for & WAIT_READABLE)
    pfd.events |= POLLIN;
  if (wait_for & WAIT_WRITABLE)
    pfd.events |= POLLOUT;

  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration<double>(maxtime > 0 ? maxtime : 0);
  for (;;) {
    timespec ts{}, *tsp = nullptr;
    if (maxtime >= 0) {
      double left = std::chrono::duration<double>(deadline - clock::now()).count();
      if (left < 0)
        left = 0;
      ts = seconds_to_timespec(left);
      tsp = &ts;
    }
    int r = ppoll(&pfd, 1, tsp, nullptr);
    if (r >= 0 || errno != EINTR)
      return r;
  }
}

bool test_socket_open(int sock)
{
  // Readable on an idle connection means data or end of stream is pending:
  // either way it cannot carry a new request; so do bytes already read
  // ahead. A zero wait: even a microsecond's time-out sleeps for the timer
  // slack (about 50 us here), which a mirror pays once per request.
  return !pending_bytes(sock) && select_fd(sock, 0, WAIT_READABLE) == 0;
}

namespace {

int read_some(int fd, char *buf, int bufsize, double timeout, bool try_first)
{
  transport_info *info = find_transport(read_cache, fd);
  if (!info || !info->ops->read_fn)
    return read_plain(fd, buf, bufsize, timeout, try_first);
  if (!io_wait(fd, timeout, WAIT_READABLE, info))
    return -1;
  return info->ops->read_fn(fd, buf, bufsize, info->ctx);
}

} // namespace

int fd_read(int fd, char *buf, int bufsize, double timeout)
{
  if (read_ahead *r = pending_bytes(fd))
    return take_pending(*r, buf, bufsize, false);
  return read_some(fd, buf, bufsize, timeout, true);
}

int fd_read_ahead(int fd, const char **data, double timeout)
{
  read_ahead *r = pending_bytes(fd);
  if (!r) {
    r = &read_aheads[fd];
    if (!r->data)
      r->data = std::make_unique<char[]>(read_ahead::capacity);
    r->begin = r->end = 0;
    int n = read_some(fd, r->data.get(), read_ahead::capacity, timeout, false);
    if (n <= 0)
      return n;
    r->end = n;
    read_ahead_pending += n;
  }
  *data = r->data.get() + r->begin;
  return r->end - r->begin;
}

void fd_consume(int fd, int count)
{
  if (read_ahead *r = pending_bytes(fd)) {
    count = std::min(count, r->end - r->begin);
    r->begin += count;
    read_ahead_pending -= count;
  }
}

int fd_peek(int fd, char *buf, int bufsize, double timeout)
{
  if (read_ahead *r = pending_bytes(fd))
    return take_pending(*r, buf, bufsize, true);
  transport_info *info = find_transport(peek_cache, fd);
  if (!io_wait(fd, timeout, WAIT_READABLE, info))
    return -1;
  if (info && info->ops->peek_fn)
    return info->ops->peek_fn(fd, buf, bufsize, info->ctx);
  int r;
  do
    r = recv(fd, buf, bufsize, MSG_PEEK);
  while (r == -1 && errno == EINTR);
  return r;
}

int fd_write(int fd, const char *buf, int bufsize, double timeout)
{
  transport_info *info = find_transport(write_cache, fd);
  int r = 0;
  if (!info && bufsize > 0) {
    // A request mostly fits the socket's buffer at once: wait only for
    // what does not.
    do
      r = send(fd, buf, bufsize, MSG_DONTWAIT);
    while (r == -1 && errno == EINTR);
    if (r > 0) {
      buf += r;
      bufsize -= r;
    } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) {
      return r;
    }
  }
  while (bufsize > 0) {
    if (!io_wait(fd, timeout, WAIT_WRITABLE, info))
      return -1;
    if (info && info->ops->write_fn)
      r = info->ops->write_fn(fd, buf, bufsize, info->ctx);
    else {
      do
        r = write(fd, buf, bufsize);
      while (r == -1 && errno == EINTR);
    }
    if (r == 0) {
      // Nothing taken while bytes remain: the peer is gone, never success.
      errno = EPIPE;
      return -1;
    }
    if (r < 0)
      return r;
    buf += r;
    bufsize -= r;
  }
  return r;
}

const char *fd_errstr(int fd)
{
  int saved = errno;
  transport_cache cache;
  transport_info *info = find_transport(cache, fd);
  if (info && info->ops->errstr_fn) {
    const char *s = info->ops->errstr_fn(fd, info->ctx);
    if (s)
      return s;
  }
  return strerror(saved);
}

void fd_close(int fd)
{
  if (fd < 0)
    return;
  drop_read_ahead(fd);
  transport_cache cache;
  transport_info *info = find_transport(cache, fd);
  if (info && info->ops->close_fn)
    info->ops->close_fn(fd, info->ctx);
  else {
    close(fd);
    DEBUGP(("Closed fd %d\n", fd));
  }
  if (info) {
    transport_map->erase(fd);
    ++transport_map_modified_tick;
  }
}

void fd_register_transport(int fd, const transport_ops *ops, void *ctx)
{
  if (fd < 0)
    std::abort();
  // Nothing read before the transport took over can be its data. Only
  // reply heads are read ahead, and no transport starts after one.
  drop_read_ahead(fd);
  if (!transport_map)
    transport_map = std::make_unique<std::unordered_map<int, transport_info>>();
  (*transport_map)[fd] = transport_info{ops, ctx};
  ++transport_map_modified_tick;
}

void *fd_transport_context(int fd)
{
  transport_cache cache;
  transport_info *info = find_transport(cache, fd);
  return info ? info->ctx : nullptr;
}
