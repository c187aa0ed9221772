#pragma once
// TCP connections and the descriptor layer every byte goes through.
//
// fd_read, fd_write, fd_peek and fd_close look the descriptor up in the
// transport map: a descriptor with a registered transport_ops (TLS) is served
// by those operations, any other descriptor by the plain socket calls. Callers
// never need to know which kind they hold.

#include "host.h"

// Wait flags for select_fd and transport_ops::poll_fn.
enum { WAIT_READABLE = 1, WAIT_WRITABLE = 2 };

// Ends of a socket for socket_ip_address.
enum { SOCKET_LOCAL_END = 0, SOCKET_PEER_END = 1 };

// connect_to_host's result when the name could not be resolved.
enum { HOST_NOT_RESOLVED = -100 };

// Connects to the host's addresses in turn, starting with the first one not
// found faulty. Returns a connected descriptor, -1 (errno of the last attempt)
// or HOST_NOT_RESOLVED.
int connect_to_host(const char *host, int port);
// Connects to one address. print_name, when given, is shown in the
// "Connecting to" line; null prints nothing.
int connect_to_ip(const ip_address *ip, int port, const char *print_name);

// Listening socket for active FTP; *port 0 asks the system for one and
// receives the chosen port.
int bind_local(const ip_address *bind_address, int *port);
int accept_connection(int local_sock);

bool socket_ip_address(int sock, ip_address *ip, int endpoint);
bool retryable_socket_connect_error(int err);

// Waits up to maxtime seconds for the wait flags (0 only checks, a negative
// time waits forever). Positive when ready, 0 on time-out, -1 on error.
int select_fd(int fd, double maxtime, int wait_for);
// False when the peer has closed or the socket cannot be reused.
bool test_socket_open(int sock);

// A time-out of -1 means the readtimeout setting; 0 means block without
// waiting first. Failures return a negative value with errno set (ETIMEDOUT
// for a time-out).
int fd_read(int fd, char *buf, int bufsize, double timeout);
int fd_peek(int fd, char *buf, int bufsize, double timeout);
// The bytes read ahead from fd and not yet consumed: when there are none,
// one read (waiting as fd_read does) fetches as many as are at hand. Returns
// their count with *data pointing at them, 0 at end of data, negative on
// failure. fd_read, fd_peek and the next call here take them first; they
// stay valid until then.
int fd_read_ahead(int fd, const char **data, double timeout);
// Marks the first count of those bytes as read.
void fd_consume(int fd, int count);
// Writes everything or fails: the result is negative (or 0 when the peer took
// nothing) on failure, positive when all bytes went out.
int fd_write(int fd, const char *buf, int bufsize, double timeout);
const char *fd_errstr(int fd);
void fd_close(int fd);

// Operations that replace the plain socket calls for one descriptor. Any of
// them may be null: then the plain behaviour applies.
struct transport_ops {
  int (*read_fn)(int fd, char *buf, int bufsize, void *ctx);
  int (*write_fn)(int fd, const char *buf, int bufsize, void *ctx);
  // Like select_fd: positive when ready, 0 on time-out, negative on error.
  int (*poll_fn)(int fd, double timeout, int wait_for, void *ctx);
  int (*peek_fn)(int fd, char *buf, int bufsize, void *ctx);
  // Text of the transport's last error, or null for the system's text.
  const char *(*errstr_fn)(int fd, void *ctx);
  // Shuts the transport down, closes fd and frees ctx.
  void (*close_fn)(int fd, void *ctx);
};

// The transport takes fd over until fd_close. ops must outlive the
// registration (a static table).
void fd_register_transport(int fd, const transport_ops *ops, void *ctx);
void *fd_transport_context(int fd);
