// The connection an HTTP transaction runs on, and the one persistent
// connection kept between transactions. Both stages of a transaction (the
// exchange of heads in http.cpp, the response handling in
// http-response.cpp) finish or close their connection here, so that
// neither calls into the other for it.

#include <string>
#include <strings.h>

#include "connect.h"
#include "host.h"
#include "http-private.h"
#include "init.h"
#include "log.h"

namespace {

persistent_connection pconn;
bool pconn_active;

} // namespace

void invalidate_persistent()
{
  DEBUGP(("Disabling further reuse of socket %d.\n", pconn.socket));
  pconn_active = false;
  fd_close(pconn.socket);
  pconn = persistent_connection();
}

void http_cleanup()
{
  if (pconn_active)
    invalidate_persistent();
}

persistent_connection *remembered_connection() { return pconn_active ? &pconn : nullptr; }

void remember_connection(int fd, const char *host, int port, bool tls)
{
  if (pconn_active)
    invalidate_persistent();
  pconn.socket = fd;
  pconn.host = host;
  pconn.port = port;
  pconn.uses_tls = tls;
  pconn.auth_done = false;
  pconn_active = true;
  DEBUGP(("Registered socket %d for persistent reuse.\n", fd));
}

bool persistent_connection_usable(const char *host, int port, bool tls, bool *lookup_failed)
{
  *lookup_failed = false;
  if (!pconn_active || tls != pconn.uses_tls || port != pconn.port)
    return false;
  if (strcasecmp(host, pconn.host.c_str()) != 0) {
    if (tls)
      return false;
    ip_address ip;
    if (!socket_ip_address(pconn.socket, &ip, SOCKET_PEER_END)) {
      invalidate_persistent();
      return false;
    }
    address_list *al = lookup_host(host, 0);
    if (!al) {
      *lookup_failed = true;
      return false;
    }
    bool found = address_list_contains(al, &ip);
    address_list_release(al);
    if (!found)
      return false;
  }
  if (!test_socket_open(pconn.socket)) {
    invalidate_persistent();
    return false;
  }
  return true;
}

bool persistent_p(int fd) { return pconn_active && fd == pconn.socket; }

void http_connection::close()
{
  if (fd < 0)
    return;
  if (persistent_p(fd))
    invalidate_persistent();
  else
    fd_close(fd);
  fd = -1;
}

void http_connection::finish()
{
  if (!keep_alive)
    close();
}
