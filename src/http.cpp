// One HTTP transaction: build the request, find or open the connection,
// send, read the final response head (answering a 401 once with
// credentials), then act on the reply and save its body.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "cookies.h"
#include "host.h"
#include "http-auth.h"
#include "http-ntlm.h"
#include "http-private.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "connect.h"
#include "netrc.h"
#include "openssl.h"
#include "retr.h"
#include "retr-file.h"
#include "url.h"
#include "utils.h"
#include "warc.h"
#include "build_info.h"


namespace {

// The one remembered persistent connection.
struct {
  int socket = -1;
  char *host = nullptr;
  int port = 0;
  bool uses_tls = false;
  bool auth_done = false;
  ntlm_exchange ntlm;
} pconn;
bool pconn_active;

// Origins ("scheme://host:port") that answered with a Basic challenge.
std::set<std::string> basic_authed_hosts;

} // namespace

void invalidate_persistent()
{
  DEBUGP(("Disabling further reuse of socket %d.\n", pconn.socket));
  pconn_active = false;
  fd_close(pconn.socket);
  xfree(pconn.host);
  pconn.socket = -1;
  pconn.host = nullptr;
  pconn.port = 0;
  pconn.uses_tls = false;
  pconn.auth_done = false;
  pconn.ntlm = ntlm_exchange();
}

void http_cleanup()
{
  if (pconn_active)
    invalidate_persistent();
}

namespace {

void remember_connection(int fd, const char *host, int port, bool tls)
{
  if (pconn_active)
    invalidate_persistent();
  pconn.socket = fd;
  pconn.host = xstrdup(host);
  pconn.port = port;
  pconn.uses_tls = tls;
  pconn.auth_done = false;
  pconn_active = true;
  DEBUGP(("Registered socket %d for persistent reuse.\n", fd));
}

// Reuse test: the same port and TLS use, and the same host name or (without
// TLS, where a certificate names one host) a name that resolves to the
// remembered peer. A failed look-up is reported through *lookup_failed.
bool persistent_connection_usable(const char *host, int port, bool tls, bool *lookup_failed)
{
  *lookup_failed = false;
  if (!pconn_active || tls != pconn.uses_tls || port != pconn.port)
    return false;
  if (strcasecmp(host, pconn.host) != 0) {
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

// TLS on a fresh connection (direct, or through a proxy tunnel that now
// leads to the origin), checked against the URL's host name.
uerr_t start_tls(int fd, const url *u)
{
  if (!ssl_connect_kivo(fd, u->host))
    return TLS_CONNECT_FAILED;
  if (!ssl_check_certificate(fd, u->host))
    return CERT_VERIFY_FAILED;
  return RETRIEVAL_OK;
}

char *basic_value(const char *user, const char *passwd) { return basic_authentication_encode(user, passwd); }

// Says whether the name changed.
bool ensure_extension(http_transfer *hs, const char *ext, int *dt)
{
  char *last_dot = std::strrchr(hs->local_file, '.');
  size_t len = std::strlen(ext);
  if (last_dot && (strcasecmp(last_dot, ext) == 0 || (len == 5 && strcasecmp(last_dot, ".htm") == 0)))
    return false;
  std::string base = hs->local_file;
  std::string name = base + ext;
  if (!clobbering_allowed()) {
    struct stat st;
    for (int n = 1; lstat(name.c_str(), &st) == 0 && n < 1000000; n++)
      name = base + "." + std::to_string(n) + ext;
  }
  xfree(hs->local_file);
  hs->local_file = xstrdup(name.c_str());
  *dt |= DOC_EXTENSION_ADDED;
  return true;
}

// The complete length N of a "bytes */N" range, -1 for any other form.
wgint unsatisfied_range_total(const char *value)
{
  const char *p = value;
  if (strncasecmp(p, "bytes", 5) == 0)
    p += 5;
  while (*p == ' ' || *p == '\t')
    ++p;
  if (p[0] != '*' || p[1] != '/' || !(p[2] >= '0' && p[2] <= '9'))
    return -1;
  wgint total = 0;
  for (p += 2; *p >= '0' && *p <= '9'; ++p) {
    if (total > (INT64_MAX - 9) / 10)
      return -1;
    total = total * 10 + (*p - '0');
  }
  return *p ? -1 : total;
}

bool value_is_token(const char *value, const char *token)
{
  // Connection values are comma-separated tokens.
  std::string v = value;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string t = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    if (b != std::string::npos && strcasecmp(t.substr(b, e - b + 1).c_str(), token) == 0)
      return true;
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return false;
}

// The POST body's size: the postdata text, or the postfile's size.
wgint post_body_size()
{
  if (opt.postdata)
    return static_cast<wgint>(std::strlen(opt.postdata));
  struct stat st;
  if (stat(opt.postfile, &st) != 0) {
    logprintf(LOG_UNLESS_QUIET, _("POST data file %s missing: %s\n"), quote(opt.postfile), std::strerror(errno));
    return 0;
  }
  return st.st_size;
}

// copy, when given, receives the same bytes (the WARC request record).
bool post_file(int fd, const char *file, wgint size, FILE *copy)
{
  DEBUGP(("[writing POST file %s ... ", file));
  FILE *fp = std::fopen(file, "rb");
  if (!fp)
    return false;
  char buf[8192];
  wgint written = 0;
  bool ok = true;
  while (written < size) {
    size_t n = std::fread(buf, 1, sizeof buf, fp);
    if (n == 0) {
      errno = EINVAL;
      ok = false;
      break;
    }
    wgint towrite = std::min<wgint>(n, size - written);
    if (fd_write(fd, buf, static_cast<int>(towrite), -1) < 0) {
      ok = false;
      break;
    }
    if (copy && std::fwrite(buf, 1, static_cast<size_t>(towrite), copy) != static_cast<size_t>(towrite)) {
      ok = false;
      break;
    }
    written += towrite;
  }
  std::fclose(fp);
  if (ok)
    DEBUGP(("done]\n"));
  return ok;
}

struct file_closer {
  void operator()(FILE *fp) const { std::fclose(fp); }
};

// The connection of one transaction.
struct connection {
  int fd = -1;
  bool keep_alive = false;
  bool fresh = false; // opened by this transaction for its first request

  void close()
  {
    if (fd < 0)
      return;
    if (pconn_active && fd == pconn.socket)
      invalidate_persistent();
    else
      fd_close(fd);
    fd = -1;
  }
  void finish()
  {
    if (!keep_alive)
      close();
  }
};

// With WARC output, a body nobody saves is still read, into its response
// record, instead of being skipped. RETRIEVAL_OK when the transaction goes
// on (the connection finished or closed as the read left it), else the
// result that ends it.
uerr_t read_warc_only_body(http_transfer *hs, connection *conn, warc_exchange *warc, const char *head,
                           const char *type, int statcode, const char *location, bool no_body, wgint contlen,
                           bool chunked)
{
  warc->head = head;
  warc->content_type = type;
  warc->status = statcode;
  warc->location = location;
  wgint saved_restart = hs->restart_offset;
  hs->restart_offset = 0;
  uerr_t err = read_response_body(hs, conn->fd, nullptr, no_body ? 0 : contlen, 0, chunked && !no_body, warc);
  hs->restart_offset = saved_restart;
  if (err != RETRIEVAL_FINISHED || hs->read_result != BODY_READ_OK) {
    conn->close();
    return err;
  }
  if (hs->body_complete || no_body)
    conn->finish();
  else
    conn->close();
  return RETRIEVAL_OK;
}

} // namespace

uerr_t gethttp(const url *u, const url *original_url, http_transfer *hs, int *dt, const url *proxy, iri *iri,
               int count)
{
  (void)count;
  if (u->scheme == SCHEME_HTTPS && !ssl_init()) {
    // Whatever failed would fail again: no later URL of the run tries.
    scheme_disable(SCHEME_HTTPS);
    logprintf(LOG_UNLESS_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return TLS_INIT_FAILED;
  }
  bool inhibit_keep_alive = !opt.httpkeepalive || opt.ignorelength;
  bool head_only = *dt & DOC_HEAD_ONLY;

  hs->local_length = 0;
  hs->expected_length = -1;
  hs->read_result = BODY_READ_FAILED;
  hs->body_complete = false;
  hs->body_attempted = false;
  hs->body_bytes_read = 0;
  xfree(hs->read_error_text);
  xfree(hs->new_location);
  xfree(hs->last_modified);
  xfree(hs->error_text);
  xfree(hs->reason);
  hs->read_error_text = hs->new_location = hs->last_modified = hs->error_text = hs->reason = nullptr;

  http_request *req = request_new();
  if (head_only)
    req->method = "HEAD";
  else if (opt.postfile || opt.postdata)
    req->method = "POST";
  else
    req->method = "GET";
  req->target = proxy && u->scheme != SCHEME_HTTPS ? url_string(u, URL_AUTH_HIDE_ALL) : url_full_path(u);

  request_set_header(req, "Referer", hs->referer, FREE_NOTHING);
  if (*dt & DOC_NO_CACHE) {
    request_set_header(req, "Cache-Control", "no-cache, must-revalidate", FREE_NOTHING);
    request_set_header(req, "Pragma", "no-cache", FREE_NOTHING);
  }
  if (hs->restart_offset > 0)
    request_set_header(req, "Range", aprintf("bytes=%s-", number_to_static_string(hs->restart_offset)),
                       FREE_VALUE);
  if (!opt.useragent)
    request_set_header(req, "User-Agent", aprintf("Kivo/%s (%s)", KIVO_VERSION, KIVO_OS), FREE_VALUE);
  else if (*opt.useragent)
    request_set_header(req, "User-Agent", opt.useragent, FREE_NOTHING);
  request_set_header(req, "Accept", "*/*", FREE_NOTHING);

  // Credentials: the URL's own, then .netrc for this host, then the
  // configured ones, which go only where the user pointed.
  const char *user = u->user, *passwd = u->password;
  search_netrc(u->host, &user, &passwd, false);
  bool from_user = user_origin_p(u);
  if (from_user) {
    if (!user)
      user = opt.httpuser ? opt.httpuser : opt.user;
    if (!passwd)
      passwd = opt.httppassword ? opt.httppassword : opt.password;
  }
  bool basic_sent_preemptively = false;
  if (user && passwd && (!u->user || opt.authnochallenge)) {
    std::string key = url_origin_key(u);
    bool send = false;
    if (opt.authnochallenge && from_user) {
      DEBUGP(("Auth-without-challenge set, sending Basic credentials.\n"));
      send = true;
    } else if (basic_authed_hosts.count(key)) {
      DEBUGP(("Found %s in basic_authed_hosts.\n", quote(u->host)));
      send = true;
    } else
      DEBUGP(("Host %s has not issued a general basic challenge.\n", quote(u->host)));
    if (send) {
      request_set_header(req, "Authorization", basic_value(user, passwd), FREE_VALUE);
      basic_sent_preemptively = true;
    }
  }

  bool default_port = u->port == scheme_default_port(u->scheme);
  bool colon = std::strchr(u->host, ':') != nullptr;
  request_set_header(req, "Host",
                     default_port ? aprintf(colon ? "[%s]" : "%s", u->host)
                                  : aprintf(colon ? "[%s]:%d" : "%s:%d", u->host, u->port),
                     FREE_VALUE);
  if (inhibit_keep_alive)
    request_set_header(req, "Connection", "Close", FREE_NOTHING);
  else if (!proxy)
    request_set_header(req, "Connection", "Keep-Alive", FREE_NOTHING);
  else {
    request_set_header(req, "Connection", "Close", FREE_NOTHING);
    request_set_header(req, "Proxy-Connection", "Keep-Alive", FREE_NOTHING);
  }
  wgint body_size = 0;
  if (opt.postdata || opt.postfile) {
    request_set_header(req, "Content-Type", "application/x-www-form-urlencoded", FREE_NOTHING);
    body_size = post_body_size();
    request_set_header(req, "Content-Length", xstrdup(number_to_static_string(body_size)), FREE_VALUE);
  }

  connection conn;
  // WARC: the request record once the request is sent, the response
  // record once its body is read, on every path that reads a body.
  warc_exchange warc;
  warc.on = warc_active_p();
  if (warc.on) {
    char *target = url_string(u, URL_AUTH_HIDE_ALL);
    warc.url = target;
    xfree(target);
  }
  std::unique_ptr<FILE, file_closer> warc_req;
  const url *conn_target = u;
  bool auth_finished = false;
  bool ntlm_chosen = false;
  int auth_passes = 0;
  ntlm_exchange local_ntlm;
  char *head = nullptr;
  http_response *resp = nullptr;
  int statcode = -1;
  wgint contlen = -1;
  bool chunked = false;
  bool no_body = false;
  bool using_tls = false;

  auto give_up = [&](uerr_t err) {
    request_free(req);
    resp_free(resp);
    xfree(head);
    return err;
  };

  for (;;) { // one pass per authentication attempt
    if (opt.cookies && kivo_cookie_jar)
      request_set_header(req, "Cookie",
                         cookie_header(kivo_cookie_jar, u->host, u->port, u->path, u->scheme == SCHEME_HTTPS),
                         FREE_VALUE);
    for (char **h = opt.header; h && *h; h++)
      request_set_user_header(req, *h);
    char *proxyauth = nullptr;
    if (proxy) {
      const char *puser = opt.proxyuser, *ppass = opt.proxypassword;
      if (!puser || !ppass) {
        puser = proxy->user;
        ppass = proxy->password;
      }
      if (puser && ppass)
        proxyauth = basic_value(puser, ppass);
      conn_target = proxy;
      if (u->scheme != SCHEME_HTTPS) {
        request_set_header(req, "Proxy-Authorization", proxyauth, FREE_VALUE);
        proxyauth = nullptr;
      }
    }
    // Text the user gave (a header line, a URL) must not add lines to the
    // head: such a request is refused, never sent.
    if (request_splits_head_p(req)) {
      logprintf(LOG_UNLESS_QUIET, _("Refusing to send a request whose target or header holds a line break.\n"));
      xfree(proxyauth);
      conn.close();
      return give_up(URL_ERROR);
    }

    const url *relevant = u->scheme == SCHEME_HTTPS ? u : conn_target;
    if (!inhibit_keep_alive) {
      bool lookup_failed;
      bool usable = persistent_connection_usable(relevant->host, relevant->port, relevant->scheme == SCHEME_HTTPS,
                                                 &lookup_failed);
      if (lookup_failed) {
        logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name, quote(relevant->host));
        xfree(proxyauth);
        return give_up(HOST_LOOKUP_FAILED);
      }
      if (usable) {
        conn.fd = pconn.socket;
        conn.fresh = false;
        using_tls = pconn.uses_tls;
        logprintf(LOG_IF_VERBOSE, _("Reusing existing connection to %s:%d.\n"), escnonprint(pconn.host),
                  pconn.port);
        DEBUGP(("Reusing fd %d.\n", conn.fd));
        if (pconn.auth_done)
          request_drop_header(req, "Authorization");
      } else if (conn.fd >= 0 && !pconn_active) {
        conn.fd = -1; // the test dropped the connection held from the last pass
      }
      conn.keep_alive = true;
    }

    if (conn.fd < 0) {
      int sock = connect_to_host(conn_target->host, conn_target->port);
      if (sock == HOST_NOT_RESOLVED) {
        xfree(proxyauth);
        return give_up(HOST_LOOKUP_FAILED);
      }
      if (sock < 0) {
        xfree(proxyauth);
        return give_up(retryable_socket_connect_error(errno) ? CONNECT_FAILED : CONNECT_IMPOSSIBLE);
      }
      conn.fd = sock;
      conn.fresh = true;

      if (proxy && u->scheme == SCHEME_HTTPS) {
        http_request *connreq = request_new();
        connreq->method = "CONNECT";
        connreq->target = aprintf(std::strchr(u->host, ':') ? "[%s]:%d" : "%s:%d", u->host, u->port);
        if (!opt.useragent)
          request_set_header(connreq, "User-Agent", aprintf("Kivo/%s (%s)", KIVO_VERSION, KIVO_OS),
                             FREE_VALUE);
        else if (*opt.useragent)
          request_set_header(connreq, "User-Agent", opt.useragent, FREE_NOTHING);
        request_set_header(connreq, "Proxy-Authorization", proxyauth, FREE_VALUE);
        proxyauth = nullptr;
        int w = request_send(connreq, conn.fd, nullptr);
        request_free(connreq);
        if (w < 0) {
          conn.close();
          return give_up(WRITE_FAILED);
        }
        char *phead = fd_read_hunk(conn.fd, response_head_terminator, 512, 65536);
        if (!phead) {
          // A proxy that hangs up without a word leaves no system error to show.
          logprintf(LOG_IF_VERBOSE, _("Failed reading proxy response: %s\n"),
                    errno ? fd_errstr(conn.fd) : _("No data received"));
          conn.close();
          return give_up(HTTP_READ_ERROR);
        }
        char *preason = nullptr;
        int pstatus = -2;
        if (*phead) {
          DEBUGP(("proxy responded with: [%s]\n", response_head_for_log(phead).c_str()));
          http_response *presp = resp_new(phead);
          pstatus = resp_status(presp, &preason);
          resp_free(presp);
          if (pstatus == -1) {
            logprintf(LOG_IF_VERBOSE, "%d\n", pstatus);
            logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)), -1,
                      escnonprint(_("Malformed status line")));
            xfree(phead);
            xfree(preason);
            conn.close();
            return give_up(HTTP_READ_ERROR);
          }
          xfree(hs->reason);
          hs->reason = preason ? xstrdup(preason) : nullptr;
        }
        xfree(phead);
        if (pstatus != 200) {
          logprintf(LOG_UNLESS_QUIET, _("Proxy tunneling failed: %s"), preason ? escnonprint(preason) : "?");
          xfree(preason);
          conn.close();
          return give_up(TLS_CONNECT_FAILED);
        }
        xfree(preason);
        conn_target = u;
      }
      xfree(proxyauth);
      proxyauth = nullptr;
      if (conn_target->scheme == SCHEME_HTTPS) {
        uerr_t err = start_tls(conn.fd, u);
        if (err != RETRIEVAL_OK) {
          conn.close();
          return give_up(err);
        }
        using_tls = true;
      }
    }
    xfree(proxyauth);

    wgint warc_payload_offset = -1;
    if (warc.on) {
      warc_req.reset(warc_tempfile());
      if (!warc_req) {
        conn.close();
        return give_up(WARC_TEMP_OPEN_FAILED);
      }
      warc.have_ip = !proxy && socket_ip_address(conn.fd, &warc.ip, SOCKET_PEER_END);
    }
    int sent = request_send(req, conn.fd, warc_req.get());
    if (sent < 0) {
      conn.close();
      return give_up(sent == -2 ? WARC_TEMP_WRITE_FAILED : WRITE_FAILED);
    }
    if (opt.postdata) {
      DEBUGP(("[POST data: %d bytes]\n", static_cast<int>(std::strlen(opt.postdata))));
      size_t len = std::strlen(opt.postdata);
      if (fd_write(conn.fd, opt.postdata, static_cast<int>(len), -1) < 0) {
        conn.close();
        return give_up(WRITE_FAILED);
      }
      if (warc_req) {
        warc_payload_offset = std::ftell(warc_req.get());
        if (std::fwrite(opt.postdata, 1, len, warc_req.get()) != len) {
          conn.close();
          return give_up(WARC_TEMP_WRITE_FAILED);
        }
      }
    } else if (opt.postfile && body_size > 0) {
      if (warc_req)
        warc_payload_offset = std::ftell(warc_req.get());
      if (!post_file(conn.fd, opt.postfile, body_size, warc_req.get())) {
        conn.close();
        return give_up(warc_req && std::ferror(warc_req.get()) ? WARC_TEMP_WRITE_FAILED : WRITE_FAILED);
      }
    }
    if (warc.on) {
      warc_timestamp(warc.date, sizeof warc.date);
      warc_uuid_str(warc.request_id, sizeof warc.request_id);
      if (!warc_write_request_record(warc.url.c_str(), warc.date, warc.request_id,
                                     warc.have_ip ? &warc.ip : nullptr, warc_req.release(), warc_payload_offset)) {
        conn.close();
        return give_up(WARC_WRITE_FAILED);
      }
    }
    logprintf(LOG_IF_VERBOSE, _("%s request sent, awaiting response... "), proxy ? "Proxy" : "HTTP");
    *dt &= ~DOC_RETRIEVED;

    char *reason = nullptr;
    for (;;) {
      head = fd_read_hunk(conn.fd, response_head_terminator, 512, 65536);
      if (!head) {
        if (errno == 0) {
          logputs(LOG_UNLESS_QUIET, _("No data received.\n"));
          conn.close();
          return give_up(HTTP_EOF);
        }
        logprintf(LOG_UNLESS_QUIET, _("Read error (%s) in headers.\n"), fd_errstr(conn.fd));
        conn.close();
        return give_up(HTTP_READ_ERROR);
      }
      DEBUGP(("\n---response begin---\n%s---response end---\n", response_head_for_log(head).c_str()));
      resp = resp_new(head);
      statcode = resp_status(resp, &reason);
      // A reply without a head is believed only as the first answer on a
      // fresh connection; later, stray bytes would pass for a document.
      if (statcode == -1 || (!resp->lines && !conn.fresh)) {
        logprintf(LOG_IF_VERBOSE, "%d\n", -1);
        logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)), -1,
                  escnonprint(_("Malformed status line")));
        xfree(reason);
        conn.close();
        return give_up(HTTP_READ_ERROR);
      }
      if (statcode >= 100 && statcode < 200) {
        DEBUGP(("Ignoring response\n"));
        xfree(reason);
        reason = nullptr;
        resp_free(resp);
        resp = nullptr;
        xfree(head);
        head = nullptr;
        continue;
      }
      break;
    }
    conn.fresh = false;
    xfree(hs->reason);
    hs->reason = reason;

    if (opt.serverresponse) {
      logputs(LOG_IF_VERBOSE, "\n");
      print_response_head(resp, "  ");
    } else
      logprintf(LOG_IF_VERBOSE, "%2d %s\n", statcode, escnonprint(reason ? reason : ""));

    // Announced length: anything that is not a plain non-negative decimal
    // number is unknown, and then the connection cannot be reused.
    contlen = -1;
    char hdrval[256];
    if (!opt.ignorelength && resp_header_to_buffer(resp, "Content-Length", hdrval, sizeof hdrval)) {
      const char *p = hdrval;
      wgint n = 0;
      bool ok = *p != '\0';
      for (; *p; p++) {
        if (*p < '0' || *p > '9' || n > (INT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + (*p - '0');
      }
      if (ok)
        contlen = n;
    }
    chunked = resp_header_to_buffer(resp, "Transfer-Encoding", hdrval, sizeof hdrval) &&
              strcasecmp(hdrval, "chunked") == 0;
    if (chunked && contlen != -1) {
      // Both framings at once: the chunking decides, and the connection is
      // not trusted afterwards.
      contlen = -1;
      conn.keep_alive = false;
    }
    // These replies have no body whatever they announce.
    no_body = head_only || statcode == 204 || statcode == 304;
    if (conn.keep_alive) {
      int version = resp_version(resp);
      bool have_conn = resp_header_to_buffer(resp, "Connection", hdrval, sizeof hdrval);
      if (!no_body && contlen == -1 && !chunked)
        conn.keep_alive = false;
      else if (have_conn && value_is_token(hdrval, "close"))
        conn.keep_alive = false;
      else if (version < 11 && !(have_conn && value_is_token(hdrval, "keep-alive")))
        conn.keep_alive = false;
    }
    if (opt.cookies && kivo_cookie_jar) {
      const char *b, *e;
      for (int i = resp_header_locate(resp, "Set-Cookie", 0, &b, &e); i != -1;
           i = resp_header_locate(resp, "Set-Cookie", i + 1, &b, &e)) {
        char *value = strdupdelim(b, e);
        cookie_handle_set_cookie(kivo_cookie_jar, u->host, u->port, u->path, u->scheme == SCHEME_HTTPS, value);
        xfree(value);
      }
    }
    if (conn.keep_alive && !(pconn_active && conn.fd == pconn.socket))
      remember_connection(conn.fd, conn_target->host, conn_target->port, using_tls);

    if (statcode != 401) {
      if (ntlm_chosen && pconn_active && conn.fd == pconn.socket)
        pconn.auth_done = true;
      break;
    }

    // 401: consume the body so that the connection can carry the retry.
    if (warc.on) {
      char *type = resp_header_strdup(resp, "Content-Type");
      uerr_t err = read_warc_only_body(hs, &conn, &warc, head, type, statcode, nullptr, no_body, contlen, chunked);
      xfree(type);
      hs->local_length = hs->body_bytes_read = 0;
      hs->read_result = BODY_READ_FAILED;
      hs->body_attempted = false;
      if (err != RETRIEVAL_OK)
        return give_up(err);
    } else if (!(conn.keep_alive && (no_body || skip_short_body(conn.fd, contlen, chunked))))
      conn.close();
    if (pconn_active)
      pconn.auth_done = false;

    if (auth_finished || !user || !passwd) {
      logputs(LOG_UNLESS_QUIET, _("Authorization failed.\n"));
      return give_up(AUTH_FAILED);
    }
    std::vector<std::string> challenges;
    {
      const char *b, *e;
      for (int i = resp_header_locate(resp, "WWW-Authenticate", 0, &b, &e); i != -1;
           i = resp_header_locate(resp, "WWW-Authenticate", i + 1, &b, &e))
        challenges.emplace_back(b, e);
    }
    if (auth_choose_challenge(challenges) == -1) {
      logputs(LOG_UNLESS_QUIET, _("Unknown authentication scheme.\n"));
      logputs(LOG_UNLESS_QUIET, _("Authorization failed.\n"));
      return give_up(AUTH_FAILED);
    }
    char *path = url_full_path(u);
    ntlm_exchange *ntlm = pconn_active && conn.fd == pconn.socket ? &pconn.ntlm : &local_ntlm;
    auth_answer answer = http_auth_answer(challenges, user, passwd, req->method, path, ntlm);
    xfree(path);
    // Preemptive Basic that the server refuses will not fare better a
    // second time; an NTLM exchange that cannot go on, neither.
    if ((basic_sent_preemptively && answer.scheme == AUTH_SCHEME_BASIC) ||
        (answer.scheme == AUTH_SCHEME_NTLM && !answer.value) || ++auth_passes > 4) {
      xfree(answer.value);
      logputs(LOG_UNLESS_QUIET, _("Authorization failed.\n"));
      return give_up(AUTH_FAILED);
    }
    auth_finished = answer.finished;
    char *value = answer.value;
    if (answer.scheme == AUTH_SCHEME_NTLM)
      ntlm_chosen = true;
    if (value)
      request_set_header(req, "Authorization", value, FREE_VALUE);
    if (answer.scheme == AUTH_SCHEME_BASIC && !u->user) {
      if (basic_authed_hosts.insert(url_origin_key(u)).second)
        DEBUGP(("Inserted %s into basic_authed_hosts\n", quote(u->host)));
    }
    resp_free(resp);
    resp = nullptr;
    xfree(head);
    head = nullptr;
  }

  // The final reply: settle the local name, classify, save.
  if (!hs->local_file) {
    char *cd_name = nullptr;
    char hdrval[256];
    if (opt.contentdisposition && resp_header_to_buffer(resp, "Content-Disposition", hdrval, sizeof hdrval)) {
      cd_name = scan_disposition_filename(hdrval);
      if (cd_name)
        DEBUGP(("Parsed filename from Content-Disposition: %s\n", escnonprint(cd_name)));
    }
    hs->local_file = url_file_name(opt.trustservernames ? u : original_url, cd_name);
    xfree(cd_name);
  }

  if (!hs->name_checked) {
    std::string name = hs->local_file;
    if (check_existing_file(&name, dt) == RETRIEVAL_UNNEEDED) {
      conn.close();
      return give_up(RETRIEVAL_UNNEEDED);
    }
    if (name != hs->local_file) {
      xfree(hs->local_file);
      hs->local_file = xstrdup(name.c_str());
    }
    hs->name_checked = true;
  }

  local_stamp stamp;
  if (opt.timestamping && !hs->stamp_checked && find_local_stamp(hs->local_file, &stamp)) {
    xfree(hs->compare_name);
    hs->compare_name = xstrdup(stamp.name.c_str());
    hs->compare_size = stamp.size;
    hs->compare_time = stamp.mtime;
  }

  request_free(req);
  req = nullptr;
  hs->status_code = statcode;
  hs->error_text = xstrdup(hs->reason && *hs->reason ? hs->reason : _("(no description)"));

  char *type = resp_header_strdup(resp, "Content-Type");
  if (type) {
    char *semi = std::strchr(type, ';');
    if (semi) {
      if (opt.iri && !opt.remoteencoding && iri) {
        char *charset = parse_charset(semi + 1);
        if (charset) {
          set_content_encoding(iri, charset);
          xfree(charset);
        }
      }
      while (semi > type && (semi[-1] == ' ' || semi[-1] == '\t'))
        --semi;
      *semi = '\0';
    }
  }
  hs->new_location = resp_header_strdup(resp, "Location");
  hs->last_modified = resp_header_strdup(resp, "Last-Modified");

  wgint contrange = 0;
  wgint unsatisfied_total = -1; // the N of "bytes */N" in a 416
  wgint range_total = -1;
  {
    char hdrval[256];
    wgint first, last, total;
    bool have_range = resp_header_to_buffer(resp, "Content-Range", hdrval, sizeof hdrval);
    if (have_range && statcode == 416)
      unsatisfied_total = unsatisfied_range_total(hdrval);
    if (have_range && scan_content_range(hdrval, &first, &last, &total)) {
      // A range that is not inside the file it describes cannot be placed.
      if (!(first <= last && last < total)) {
        xfree(type);
        conn.close();
        return give_up(RANGE_ERROR);
      }
      contrange = first;
      contlen = last - first + 1;
      range_total = total;
    } else if (statcode == 206) {
      xfree(type);
      conn.close();
      return give_up(RANGE_ERROR);
    }
  }
  resp_free(resp);
  resp = nullptr;
  if (statcode >= 200 && statcode < 300)
    *dt |= DOC_RETRIEVED;

  bool redirect = statcode == 301 || statcode == 302 || statcode == 303 || statcode == 307 || statcode == 308 ||
                  (statcode == 300 && hs->new_location);
  if (redirect) {
    char *shown = hs->new_location ? url_text_hide_password(hs->new_location) : nullptr;
    logprintf(LOG_IF_VERBOSE, _("Location: %s%s\n"), shown ? escnonprint_uri(shown) : _("unspecified"),
              shown ? _(" [following]") : "");
    xfree(shown);
    if (warc.on) {
      uerr_t err = read_warc_only_body(hs, &conn, &warc, head, type, statcode, hs->new_location, no_body, contlen,
                                       chunked);
      if (err != RETRIEVAL_OK) {
        xfree(type);
        xfree(head);
        return err;
      }
    } else if (conn.keep_alive && (no_body || skip_short_body(conn.fd, contlen, chunked)))
      conn.finish();
    else
      conn.close();
    hs->local_length = 0;
    hs->read_result = BODY_READ_OK;
    hs->restart_offset = 0;
    xfree(type);
    xfree(head);
    return statcode == 307 || statcode == 308 ? REDIRECT_KEEP_POST : REDIRECT_NEW_LOCATION;
  }
  if (statcode == 300)
    *dt |= DOC_RETRIEVED;

  if (!type || strncasecmp(type, "text/html", 9) == 0 || strncasecmp(type, "application/xhtml+xml", 21) == 0)
    *dt |= DOC_HTML;
  else
    *dt &= ~DOC_HTML;
  if (type && strncasecmp(type, "text/css", 8) == 0)
    *dt |= DOC_CSS;
  else
    *dt &= ~DOC_CSS;

  if (opt.adjustextension && !opt.outputdocument) {
    bool renamed = false;
    if (*dt & DOC_HTML)
      renamed = ensure_extension(hs, ".html", dt);
    else if (*dt & DOC_CSS)
      renamed = ensure_extension(hs, ".css", dt);
    // The existing-file check above saw the name without the extension;
    // -nc must keep a file the new name points at just the same.
    if (renamed && opt.noclobber && !head_only && (*dt & DOC_RETRIEVED) && file_exists_p(hs->local_file)) {
      get_file_flags(hs->local_file, dt);
      xfree(type);
      conn.close();
      xfree(head);
      return RETRIEVAL_UNNEEDED;
    }
  }

  // A 416 that names a file longer than what is here contradicts the
  // request it answers: the local copy is not complete, whatever it says.
  if (statcode == 416 && unsatisfied_total > hs->restart_offset) {
    DEBUGP(("Unsatisfiable range, yet the file has %s bytes.\n", number_to_static_string(unsatisfied_total)));
    xfree(type);
    conn.close();
    xfree(head);
    return RANGE_ERROR;
  }
  if (statcode == 416 || (!opt.timestamping && statcode == 200 && hs->restart_offset > 0 && contlen != -1 &&
                          contrange == 0 && hs->restart_offset >= contlen)) {
    logputs(LOG_IF_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs->read_result = BODY_READ_OK;
    *dt |= DOC_RETRIEVED;
    hs->local_length = contlen;
    xfree(type);
    conn.close();
    xfree(head);
    return RETRIEVAL_UNNEEDED;
  }
  if ((contrange != 0 && contrange != hs->restart_offset) || (statcode == 206 && contrange != hs->restart_offset)) {
    xfree(type);
    conn.close();
    xfree(head);
    return RANGE_ERROR;
  }
  // A 204 answers a GET with an empty document: it is saved as an empty
  // file like any empty body, so that the "saved" line names a real file.
  if (statcode == 204 && !head_only) {
    no_body = false;
    contlen = 0;
    chunked = false;
  }
  hs->expected_length = contlen == -1 ? -1 : contrange + contlen;
  // A range that stops before the end of the file leaves the rest to fetch:
  // the file is complete only at its total, and the next try resumes there.
  if (range_total > hs->expected_length && hs->expected_length != -1)
    hs->expected_length = range_total;

  if (opt.verbose && (*dt & DOC_RETRIEVED)) {
    logputs(LOG_IF_VERBOSE, _("Length: "));
    if (contlen != -1) {
      wgint total = contlen + contrange;
      logputs(LOG_IF_VERBOSE, number_to_static_string(total));
      if (total >= 1024)
        logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(total));
      if (contrange) {
        if (contlen >= 1024)
          logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(contlen),
                    human_readable(contlen));
        else
          logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(contlen));
      }
    } else
      logputs(LOG_IF_VERBOSE, opt.ignorelength ? _("ignored") : _("unspecified"));
    if (type)
      logprintf(LOG_IF_VERBOSE, " [%s]\n", escnonprint(type));
    else
      logputs(LOG_IF_VERBOSE, "\n");
  }

  // A spider that had to ask with GET (the server refused HEAD) only
  // checks that the document is there; it never saves it.
  bool spider_check = opt.spider && !opt.recursive;
  if (no_body || spider_check || (!(*dt & DOC_RETRIEVED) && !opt.contentonerror)) {
    if (warc.on) {
      uerr_t err = read_warc_only_body(hs, &conn, &warc, head, type, statcode, hs->new_location, no_body, contlen,
                                       chunked);
      if (err != RETRIEVAL_OK) {
        xfree(type);
        xfree(head);
        return err;
      }
    }
    hs->local_length = 0;
    hs->read_result = BODY_READ_OK;
    hs->restart_offset = 0;
    xfree(type);
    if (!warc.on) { // the WARC read above has finished the connection
      if (no_body || (conn.keep_alive && skip_short_body(conn.fd, contlen, chunked)))
        conn.finish();
      else
        conn.close();
    }
    xfree(head);
    return RETRIEVAL_FINISHED;
  }

  FILE *fp = nullptr;
  if (output_stream)
    fp = output_stream;
  else {
    uerr_t opened = open_local_file(hs->local_file, hs->restart_offset, &fp);
    if (opened != RETRIEVAL_OK) {
      conn.close();
      xfree(head);
      xfree(type);
      return opened;
    }
  }
  if (opt.verbose)
    logprintf(LOG_UNLESS_QUIET, _("Saving to: %s\n"),
              std::strcmp(hs->local_file, "-") == 0 ? quote("STDOUT") : quote(hs->local_file));

  if (fp && opt.saveheaders && hs->restart_offset == 0)
    std::fwrite(head, 1, std::strlen(head), fp);
  warc.head = head;
  warc.content_type = type;
  warc.status = statcode;
  warc.location = hs->new_location;
  uerr_t err = read_response_body(hs, conn.fd, fp, contlen, contrange, chunked, &warc);
  xfree(head);
  xfree(type);
  if (hs->read_result != BODY_READ_OK || !hs->body_complete)
    conn.close();
  else
    conn.finish();
  if (fp != output_stream) {
    if (std::fclose(fp) != 0 && err == RETRIEVAL_FINISHED)
      err = FILE_WRITE_FAILED;
  }
  return err;
}
