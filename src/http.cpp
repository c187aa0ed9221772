// One HTTP transaction up to the final response head: build the request,
// find or open the connection (through a proxy tunnel and TLS where needed),
// send, read the head (answering a 401 with credentials), and read the
// body's framing. What is done with the reply is in http-response.cpp.

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

#include "cookies.h"
#include "host.h"
#include "hsts.h"
#include "http-auth.h"
#include "http-ntlm.h"
#include "http-private.h"
#include "init.h"
#include "iri.h"
#include "log.h"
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

// Origins ("scheme://host:port") that answered with a Basic challenge.
std::set<std::string> basic_authed_hosts;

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
  file_ptr fp(std::fopen(file, "rb"));
  if (!fp)
    return false;
  char buf[8192];
  wgint written = 0;
  while (written < size) {
    size_t n = std::fread(buf, 1, sizeof buf, fp.get());
    if (n == 0) {
      errno = EINVAL;
      return false;
    }
    wgint towrite = std::min<wgint>(n, size - written);
    if (fd_write(fd, buf, static_cast<int>(towrite), -1) < 0)
      return false;
    if (copy && std::fwrite(buf, 1, static_cast<size_t>(towrite), copy) != static_cast<size_t>(towrite))
      return false;
    written += towrite;
  }
  DEBUGP(("done]\n"));
  return true;
}

void set_user_agent(http_request *req)
{
  if (!opt.useragent)
    request_set_header(req, "User-Agent", malloc_text(aprintf("Kivo/%s (%s)", KIVO_VERSION, KIVO_OS)).get());
  else if (*opt.useragent)
    request_set_header(req, "User-Agent", opt.useragent);
}

void log_malformed_status_line(http_transfer *hs)
{
  hs->failure = _("Malformed status line");
  logprintf(LOG_IF_VERBOSE, "%d\n", -1);
  logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), datetime_str(time(nullptr)), -1,
            escnonprint(_("Malformed status line")));
}

// A new try starts from nothing but the restart offset and the local name.
void reset_transfer(http_transfer *hs)
{
  hs->local_length = 0;
  hs->expected_length = -1;
  hs->read_result = BODY_READ_FAILED;
  hs->body_complete = false;
  hs->body_attempted = false;
  hs->ask_whole_file = false;
  hs->body_corrupt = false;
  hs->body_bytes_read = 0;
  hs->read_error_text.clear();
  hs->new_location.reset();
  hs->last_modified.reset();
  hs->error_text.clear();
  hs->reason.clear();
}

// Credentials: the URL's own, then .netrc for this host, then the
// configured ones, which go only where the user pointed. Basic goes with
// the first request where the settings or an earlier challenge allow.
void set_credentials(http_exchange &x)
{
  const url *u = x.u;
  x.user = u->user;
  x.passwd = u->password;
  search_netrc(u->host, &x.user, &x.passwd, false);
  x.user_origin = user_origin_p(u);
  if (x.user_origin) {
    if (!x.user)
      x.user = opt.httpuser ? opt.httpuser : opt.user;
    if (!x.passwd)
      x.passwd = opt.httppassword ? opt.httppassword : opt.password;
  }
  if (!x.user || !x.passwd || (u->user && !opt.authnochallenge))
    return;
  bool send = false;
  if (opt.authnochallenge && x.user_origin) {
    DEBUGP(("Auth-without-challenge set, sending Basic credentials.\n"));
    send = true;
  } else if (basic_authed_hosts.count(url_origin_key(u))) {
    DEBUGP(("Found %s in basic_authed_hosts.\n", quote(u->host)));
    send = true;
  } else
    DEBUGP(("Host %s has not issued a general basic challenge.\n", quote(u->host)));
  if (send) {
    request_set_header(x.req.get(), "Authorization", malloc_text(basic_value(x.user, x.passwd)).get());
    x.basic_sent_preemptively = true;
  }
}

// The request as every pass sends it; each pass adds what may change
// between passes (cookies, the user's headers, the proxy's credentials).
uerr_t build_request(http_exchange &x)
{
  const url *u = x.u;
  x.req.reset(request_new());
  http_request *req = x.req.get();
  if (x.head_only)
    req->method = "HEAD";
  else if (opt.postfile || opt.postdata)
    req->method = "POST";
  else
    req->method = "GET";
  // A proxy is asked for the whole URL, credentials left out.
  malloc_text target(x.proxy && u->scheme != SCHEME_HTTPS ? url_string(u, URL_AUTH_HIDE_ALL) : url_full_path(u));
  req->target = target.get();

  request_set_header(req, "Referer", x.hs->referer);
  if (*x.dt & DOC_NO_CACHE) {
    request_set_header(req, "Cache-Control", "no-cache, must-revalidate");
    request_set_header(req, "Pragma", "no-cache");
  }
  if (x.hs->restart_offset > 0)
    request_set_header(req, "Range",
                       (std::string("bytes=") + number_to_static_string(x.hs->restart_offset) + "-").c_str());
  set_user_agent(req);
  request_set_header(req, "Accept", "*/*");
  // An encoded body is asked for only from its start: a range would count
  // the bytes of the encoded form, which the file does not hold. A HEAD
  // asks for none either, so that -N compares the document's own length.
  if (opt.compressed && !x.head_only && x.hs->restart_offset == 0)
    request_set_header(req, "Accept-Encoding", "gzip, deflate");
  set_credentials(x);

  bool default_port = u->port == scheme_default_port(u->scheme);
  bool colon = std::strchr(u->host, ':') != nullptr;
  malloc_text host(default_port ? aprintf(colon ? "[%s]" : "%s", u->host)
                               : aprintf(colon ? "[%s]:%d" : "%s:%d", u->host, u->port));
  request_set_header(req, "Host", host.get());
  if (x.inhibit_keep_alive)
    request_set_header(req, "Connection", "Close");
  else if (!x.proxy)
    request_set_header(req, "Connection", "Keep-Alive");
  else {
    request_set_header(req, "Connection", "Close");
    request_set_header(req, "Proxy-Connection", "Keep-Alive");
  }
  if (opt.postdata || opt.postfile) {
    request_set_header(req, "Content-Type", "application/x-www-form-urlencoded");
    x.post_size = post_body_size();
    request_set_header(req, "Content-Length", number_to_static_string(x.post_size));
  }
  return RETRIEVAL_OK;
}

// The headers of one pass. *proxyauth keeps the proxy's credentials for a
// tunnel (an HTTPS request never shows them to the origin).
uerr_t add_pass_headers(http_exchange &x, malloc_text *proxyauth)
{
  const url *u = x.u;
  http_request *req = x.req.get();
  if (opt.cookies && kivo_cookie_jar)
    request_set_header(
        req, "Cookie",
        malloc_text(cookie_header(kivo_cookie_jar, u->host, u->port, u->path, u->scheme == SCHEME_HTTPS)).get());
  // The user's headers that carry credentials or session state go only
  // where the configured credentials go: to the origins the user named.
  for (char **h = opt.header; h && *h; h++) {
    const char *colon = std::strchr(*h, ':');
    std::string name = colon ? std::string(*h, colon - *h) : std::string();
    if (!x.user_origin && sensitive_header_p(name.c_str())) {
      DEBUGP(("Not sending the user's %s header to %s.\n", name.c_str(), quote(u->host)));
      continue;
    }
    request_set_user_header(req, *h);
  }
  if (x.proxy) {
    const char *puser = opt.proxyuser, *ppass = opt.proxypassword;
    if (!puser || !ppass) {
      puser = x.proxy->user;
      ppass = x.proxy->password;
    }
    if (puser && ppass)
      proxyauth->reset(basic_value(puser, ppass));
    x.conn_target = x.proxy;
    if (u->scheme != SCHEME_HTTPS)
      request_set_header(req, "Proxy-Authorization", malloc_text(proxyauth->release()).get());
  }
  // Text the user gave (a header line, a URL) must not add lines to the
  // head: such a request is refused, never sent.
  if (request_splits_head_p(req)) {
    logprintf(LOG_UNLESS_QUIET, _("Refusing to send a request whose target or header holds a line break.\n"));
    x.conn.close();
    return URL_ERROR;
  }
  return RETRIEVAL_OK;
}

// Takes the remembered connection when it leads where this pass goes.
uerr_t reuse_connection(http_exchange &x)
{
  const url *relevant = x.u->scheme == SCHEME_HTTPS ? x.u : x.conn_target;
  bool lookup_failed;
  bool usable =
      persistent_connection_usable(relevant->host, relevant->port, relevant->scheme == SCHEME_HTTPS, &lookup_failed);
  if (lookup_failed) {
    logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name, quote(relevant->host));
    return HOST_LOOKUP_FAILED;
  }
  if (usable) {
    const persistent_connection &pc = *remembered_connection();
    x.conn.fd = pc.socket;
    x.conn.fresh = false;
    x.using_tls = pc.uses_tls;
    logprintf(LOG_IF_VERBOSE, _("Reusing existing connection to %s:%d.\n"), escnonprint(pc.host.c_str()), pc.port);
    DEBUGP(("Reusing fd %d.\n", x.conn.fd));
    if (pc.auth_done)
      request_drop_header(x.req.get(), "Authorization");
  } else if (x.conn.fd >= 0 && !remembered_connection()) {
    x.conn.fd = -1; // the test dropped the connection held from the last pass
  }
  x.conn.keep_alive = true;
  return RETRIEVAL_OK;
}

// CONNECT through the proxy to the origin of an HTTPS URL; on success the
// connection leads to the origin.
uerr_t open_tunnel(http_exchange &x, malloc_text proxyauth)
{
  const url *u = x.u;
  request_ptr connreq(request_new());
  connreq->method = "CONNECT";
  connreq->target = malloc_text(aprintf(std::strchr(u->host, ':') ? "[%s]:%d" : "%s:%d", u->host, u->port)).get();
  set_user_agent(connreq.get());
  request_set_header(connreq.get(), "Proxy-Authorization", proxyauth.get());
  int w = request_send(connreq.get(), x.conn.fd, nullptr);
  connreq.reset();
  if (w < 0) {
    x.conn.close();
    return WRITE_FAILED;
  }
  malloc_text phead(fd_read_hunk(x.conn.fd, response_head_terminator, 512, 65536));
  const char *unread = nullptr;
  if (!phead) // a proxy that hangs up without a word leaves no system error to show
    unread = errno ? fd_errstr(x.conn.fd) : _("No data received");
  else if (!response_head_complete_p(phead.get()))
    unread = _("connection closed before the end of the headers");
  if (unread) {
    x.hs->failure = malloc_text(aprintf(_("Failed reading proxy response: %s"), unread)).get();
    logprintf(LOG_IF_VERBOSE, "%s\n", x.hs->failure.c_str());
    x.conn.close();
    return HTTP_READ_ERROR;
  }
  malloc_text preason;
  int pstatus = -2;
  if (*phead) {
    DEBUGP(("proxy responded with: [%s]\n", response_head_for_log(phead.get()).c_str()));
    char *reason = nullptr;
    pstatus = resp_status(response_ptr(resp_new(phead.get())).get(), &reason);
    preason.reset(reason);
    if (pstatus == -1) {
      log_malformed_status_line(x.hs);
      x.conn.close();
      return HTTP_READ_ERROR;
    }
    x.hs->reason = preason ? preason.get() : "";
  }
  if (pstatus != 200) {
    x.hs->failure =
        malloc_text(aprintf(_("Proxy tunneling failed: %s"), preason ? escnonprint(preason.get()) : "?")).get();
    logprintf(LOG_UNLESS_QUIET, "%s\n", x.hs->failure.c_str());
    x.conn.close();
    return TLS_CONNECT_FAILED;
  }
  x.conn_target = u;
  return RETRIEVAL_OK;
}

// A new connection to the origin or the proxy, tunnelled and with TLS as
// the URL needs.
uerr_t open_connection(http_exchange &x, malloc_text proxyauth)
{
  int sock = connect_to_host(x.conn_target->host, x.conn_target->port);
  if (sock == HOST_NOT_RESOLVED)
    return HOST_LOOKUP_FAILED;
  if (sock < 0) {
    int saved = errno;
    x.hs->failure = std::strerror(saved);
    return retryable_socket_connect_error(saved) ? CONNECT_FAILED : CONNECT_IMPOSSIBLE;
  }
  x.conn.fd = sock;
  x.conn.fresh = true;
  if (x.proxy && x.u->scheme == SCHEME_HTTPS) {
    uerr_t result = open_tunnel(x, std::move(proxyauth));
    if (result != RETRIEVAL_OK)
      return result;
  }
  if (x.conn_target->scheme == SCHEME_HTTPS) {
    uerr_t result = start_tls(x.conn.fd, x.u);
    if (result != RETRIEVAL_OK) {
      x.conn.close();
      return result;
    }
    x.using_tls = true;
  }
  return RETRIEVAL_OK;
}

uerr_t open_or_reuse_connection(http_exchange &x, malloc_text proxyauth)
{
  if (!x.inhibit_keep_alive) {
    uerr_t result = reuse_connection(x);
    if (result != RETRIEVAL_OK)
      return result;
  }
  if (x.conn.fd >= 0)
    return RETRIEVAL_OK;
  return open_connection(x, std::move(proxyauth));
}

// The POST body after the head, copied to warc_copy (when given) from
// *payload_offset on.
uerr_t send_post_body(http_exchange &x, FILE *warc_copy, wgint *payload_offset)
{
  int fd = x.conn.fd;
  if (opt.postdata) {
    DEBUGP(("[POST data: %d bytes]\n", static_cast<int>(std::strlen(opt.postdata))));
    size_t len = std::strlen(opt.postdata);
    if (fd_write(fd, opt.postdata, static_cast<int>(len), -1) < 0) {
      x.conn.close();
      return WRITE_FAILED;
    }
    if (warc_copy) {
      *payload_offset = std::ftell(warc_copy);
      if (std::fwrite(opt.postdata, 1, len, warc_copy) != len) {
        x.conn.close();
        return WARC_TEMP_WRITE_FAILED;
      }
    }
  } else if (opt.postfile && x.post_size > 0) {
    if (warc_copy)
      *payload_offset = std::ftell(warc_copy);
    if (!post_file(fd, opt.postfile, x.post_size, warc_copy)) {
      x.conn.close();
      return warc_copy && std::ferror(warc_copy) ? WARC_TEMP_WRITE_FAILED : WRITE_FAILED;
    }
  }
  return RETRIEVAL_OK;
}

// The request record: the request as sent, credentials masked.
uerr_t archive_request(http_exchange &x, file_ptr copy, wgint payload_offset)
{
  warc_exchange &w = x.warc;
  warc_timestamp(w.date, sizeof w.date);
  warc_uuid_str(w.request_id, sizeof w.request_id);
  if (!warc_write_request_record(w.url.c_str(), w.date, w.request_id, w.have_ip ? &w.ip : nullptr, copy.release(),
                                 payload_offset)) {
    x.conn.close();
    return WARC_WRITE_FAILED;
  }
  return RETRIEVAL_OK;
}

// The head and any POST body; with WARC output their copy becomes the
// request record.
uerr_t send_request(http_exchange &x)
{
  int fd = x.conn.fd;
  file_ptr warc_copy;
  wgint payload_offset = -1;
  if (x.warc.on) {
    warc_copy.reset(warc_tempfile());
    if (!warc_copy) {
      x.conn.close();
      return WARC_TEMP_OPEN_FAILED;
    }
    x.warc.have_ip = !x.proxy && socket_ip_address(fd, &x.warc.ip, SOCKET_PEER_END);
  }
  int sent = request_send(x.req.get(), fd, warc_copy.get());
  if (sent < 0) {
    x.conn.close();
    return sent == REQUEST_COPY_WRITE_FAILED ? WARC_TEMP_WRITE_FAILED : WRITE_FAILED;
  }
  uerr_t result = send_post_body(x, warc_copy.get(), &payload_offset);
  // The first of the two places the archive hears of an exchange: the
  // request, once sent (the second is read_response_body, once the body is
  // read).
  if (result == RETRIEVAL_OK && x.warc.on)
    result = archive_request(x, std::move(warc_copy), payload_offset);
  if (result != RETRIEVAL_OK)
    return result;
  logprintf(LOG_IF_VERBOSE, _("%s request sent, awaiting response... "), x.proxy ? "Proxy" : "HTTP");
  *x.dt &= ~DOC_RETRIEVED;
  return RETRIEVAL_OK;
}

uerr_t head_read_error(http_exchange &x, const char *why)
{
  x.hs->failure = malloc_text(aprintf(_("Read error (%s) in headers"), why)).get();
  logprintf(LOG_UNLESS_QUIET, "%s.\n", x.hs->failure.c_str());
  x.conn.close();
  return HTTP_READ_ERROR;
}

// The final head: interim (1xx) replies are skipped, and the status line
// is checked here, once.
uerr_t read_final_head(http_exchange &x)
{
  int fd = x.conn.fd;
  malloc_text reason;
  x.unanswered = false;
  for (bool interim = false;; interim = true) {
    // The head is read with the start of the body: a small reply takes one read.
    malloc_text text(fd_read_hunk(fd, response_head_terminator, 512, 65536, true));
    if (!text) {
      x.unanswered = !interim && (errno == 0 || errno == ECONNRESET);
      if (errno == 0) {
        logputs(LOG_UNLESS_QUIET, _("No data received.\n"));
        x.conn.close();
        return HTTP_EOF;
      }
      // The reader's limit, not the system's memory, is what ran out.
      return head_read_error(x, errno == ENOMEM ? _("the head is longer than 65536 bytes") : fd_errstr(fd));
    }
    // The connection ended inside the head: whatever came is no reply.
    if (!response_head_complete_p(text.get()))
      return head_read_error(x, _("connection closed before the end of the headers"));
    DEBUGP(("\n---response begin---\n%s---response end---\n", response_head_for_log(text.get()).c_str()));
    x.head.reset();
    x.head.resp.reset(resp_new(text.get()));
    x.head.text = std::move(text);
    char *message = nullptr;
    x.statcode = resp_status(x.head.resp.get(), &message);
    reason.reset(message);
    // A reply without a head is believed only as the first answer on a
    // fresh connection; later, stray bytes would pass for a document.
    if (x.statcode == -1 || (x.head.resp->lines.empty() && !x.conn.fresh)) {
      log_malformed_status_line(x.hs);
      x.conn.close();
      return HTTP_READ_ERROR;
    }
    if (x.statcode >= 100 && x.statcode < 200) {
      DEBUGP(("Ignoring response\n"));
      x.head.reset();
      continue;
    }
    break;
  }
  x.conn.fresh = false;
  x.hs->reason = reason ? reason.get() : "";
  if (opt.serverresponse) {
    logputs(LOG_IF_VERBOSE, "\n");
    print_response_head(x.head.resp.get(), "  ");
  } else
    logprintf(LOG_IF_VERBOSE, "%2d %s\n", x.statcode, escnonprint(x.hs->reason.c_str()));
  return RETRIEVAL_OK;
}

// Announced length: anything that is not a plain non-negative decimal
// number is unknown.
wgint announced_length(const http_response *resp)
{
  char hdrval[256];
  if (opt.ignorelength || !resp_header_to_buffer(resp, "Content-Length", hdrval, sizeof hdrval))
    return -1;
  // "5, 5": a list of equal values (differing ones were refused already)
  // stands for that value.
  if (char *comma = std::strchr(hdrval, ',')) {
    *comma = '\0';
    while (comma > hdrval && (comma[-1] == ' ' || comma[-1] == '\t'))
      *--comma = '\0';
  }
  const char *p = hdrval;
  wgint n = 0;
  if (!*p)
    return -1;
  for (; *p; p++) {
    if (*p < '0' || *p > '9' || n > (INT64_MAX - 9) / 10)
      return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

// Two Content-Length values that differ (in two headers, or in one
// comma-separated list): the reply could be read to either end, so it is
// not read at all. The first two differing values go to *a and *b.
bool conflicting_lengths_p(const http_response *resp, std::string *a, std::string *b)
{
  std::string first;
  const char *begin, *end;
  for (int i = resp_header_locate(resp, "Content-Length", 0, &begin, &end); i != -1;
       i = resp_header_locate(resp, "Content-Length", i + 1, &begin, &end)) {
    std::string_view list(begin, end - begin);
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
        item.remove_suffix(1);
      if (first.empty()) {
        first = item;
      } else if (item != first) {
        *a = first;
        *b = item;
        return true;
      }
    }
  }
  return false;
}

// How the body is delimited, and whether the connection can carry another
// request after it.
uerr_t read_body_framing(http_exchange &x)
{
  const http_response *resp = x.head.resp.get();
  char hdrval[256];
  std::string one, other;
  if (!opt.ignorelength && conflicting_lengths_p(resp, &one, &other)) {
    x.hs->failure = malloc_text(aprintf(_("Conflicting Content-Length values (%s and %s): the reply cannot be trusted"),
                                        quote_n(0, one.c_str()), quote_n(1, other.c_str())))
                        .get();
    logprintf(LOG_UNLESS_QUIET, "%s.\n", x.hs->failure.c_str());
    x.conn.close();
    return HTTP_READ_ERROR;
  }
  x.contlen = announced_length(resp);
  x.chunked = resp_header_to_buffer(resp, "Transfer-Encoding", hdrval, sizeof hdrval) &&
              strcasecmp(hdrval, "chunked") == 0;
  if (x.chunked && x.contlen != -1) {
    // Both framings at once: the chunking decides, and the connection is
    // not trusted afterwards.
    x.contlen = -1;
    x.conn.keep_alive = false;
  }
  // These replies have no body whatever they announce.
  x.no_body = x.head_only || x.statcode == 204 || x.statcode == 304;
  if (x.conn.keep_alive) {
    int version = resp_version(resp);
    bool have_conn = resp_header_to_buffer(resp, "Connection", hdrval, sizeof hdrval);
    // An unknown length ends with the connection.
    if (!x.no_body && x.contlen == -1 && !x.chunked)
      x.conn.keep_alive = false;
    else if (have_conn && value_is_token(hdrval, "close"))
      x.conn.keep_alive = false;
    else if (version < 11 && !(have_conn && value_is_token(hdrval, "keep-alive")))
      x.conn.keep_alive = false;
  }
  return RETRIEVAL_OK;
}

// Cookies the reply sets, and the connection kept for the next request.
void take_cookies_and_connection(http_exchange &x)
{
  const url *u = x.u;
  if (opt.cookies && kivo_cookie_jar) {
    const char *b, *e;
    for (int i = resp_header_locate(x.head.resp.get(), "Set-Cookie", 0, &b, &e); i != -1;
         i = resp_header_locate(x.head.resp.get(), "Set-Cookie", i + 1, &b, &e)) {
      malloc_text value(strdupdelim(b, e));
      cookie_handle_set_cookie(kivo_cookie_jar, u->host, u->port, u->path, u->scheme == SCHEME_HTTPS, value.get());
    }
  }
  if (x.conn.keep_alive && !persistent_p(x.conn.fd))
    remember_connection(x.conn.fd, x.conn_target->host, x.conn_target->port, x.using_tls);
}

// A Strict-Transport-Security header counts only over TLS with the
// certificate checked.
void note_hsts_policy(const http_exchange &x)
{
  if (!opt.hsts || x.u->scheme != SCHEME_HTTPS)
    return;
  std::optional<std::string> value = resp_header_string(x.head.resp.get(), "Strict-Transport-Security");
  if (value)
    hsts_note_reply(x.u, value->c_str(), x.using_tls && opt.checkcertificate);
}

uerr_t authorization_failed()
{
  logputs(LOG_UNLESS_QUIET, _("Authorization failed.\n"));
  return AUTH_FAILED;
}

// A 401: RETRIEVAL_OK when the request goes again with an answer to a
// challenge, AUTH_FAILED when there is nothing (more) to try.
uerr_t answer_challenge(http_exchange &x)
{
  const url *u = x.u;
  http_transfer *hs = x.hs;
  // Consume the body so that the connection can carry the retry; with WARC
  // output it is read into its response record.
  if (x.warc.on) {
    std::optional<std::string> type = resp_header_string(x.head.resp.get(), "Content-Type");
    uerr_t result = read_warc_only_body(x, type ? type->c_str() : nullptr, nullptr);
    hs->local_length = hs->body_bytes_read = 0;
    hs->read_result = BODY_READ_FAILED;
    hs->body_attempted = false;
    if (result != RETRIEVAL_OK)
      return result;
  } else if (!(x.conn.keep_alive && (x.no_body || skip_short_body(x.conn.fd, x.contlen, x.chunked))))
    x.conn.close();
  if (persistent_connection *pc = remembered_connection())
    pc->auth_done = false;

  if (x.auth_finished || !x.user || !x.passwd)
    return authorization_failed();
  std::vector<std::string> challenges;
  const char *b, *e;
  for (int i = resp_header_locate(x.head.resp.get(), "WWW-Authenticate", 0, &b, &e); i != -1;
       i = resp_header_locate(x.head.resp.get(), "WWW-Authenticate", i + 1, &b, &e))
    challenges.emplace_back(b, e);
  if (auth_choose_challenge(challenges) == -1) {
    logputs(LOG_UNLESS_QUIET, _("Unknown authentication scheme.\n"));
    return authorization_failed();
  }
  malloc_text path(url_full_path(u));
  ntlm_exchange *ntlm = persistent_p(x.conn.fd) ? &remembered_connection()->ntlm : &x.local_ntlm;
  auth_answer answer = http_auth_answer(challenges, x.user, x.passwd, x.req->method, path.get(), ntlm);
  malloc_text value(answer.value);
  // Preemptive Basic that the server refuses will not fare better a
  // second time; an NTLM exchange that cannot go on, neither.
  if ((x.basic_sent_preemptively && answer.scheme == AUTH_SCHEME_BASIC) ||
      (answer.scheme == AUTH_SCHEME_NTLM && !value) || ++x.auth_passes > 4)
    return authorization_failed();
  x.auth_finished = answer.finished;
  if (answer.scheme == AUTH_SCHEME_NTLM)
    x.ntlm_chosen = true;
  if (value)
    request_set_header(x.req.get(), "Authorization", value.get());
  if (answer.scheme == AUTH_SCHEME_BASIC && !u->user) {
    if (basic_authed_hosts.insert(url_origin_key(u)).second)
      DEBUGP(("Inserted %s into basic_authed_hosts\n", quote(u->host)));
  }
  x.head.reset();
  return RETRIEVAL_OK;
}

// Methods whose request may be sent twice without harm.
bool idempotent_method_p(const char *method)
{
  for (const char *m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (std::strcmp(method, m) == 0)
      return true;
  return false;
}

// A kept connection may have been closed by the server just as the request
// went out (its idle time-out raced our reuse test). That is no answer to
// the request, so it goes once more on a new connection, within the same
// try; a request with a body, or one that must not arrive twice, does not.
bool replace_stale_connection(http_exchange &x, bool reused, uerr_t result)
{
  if (!reused || x.replaced_stale || opt.postdata || opt.postfile || !idempotent_method_p(x.req->method))
    return false;
  if (result != WRITE_FAILED && !((result == HTTP_EOF || result == HTTP_READ_ERROR) && x.unanswered))
    return false;
  x.conn.close();
  x.replaced_stale = true;
  logputs(LOG_IF_VERBOSE, _("The server closed the kept connection; sending the request again on a new one.\n"));
  return true;
}

// Request and reply, one pass per authentication attempt, until the final
// head (anything but a 401 that can be answered).
uerr_t exchange_heads(http_exchange &x)
{
  for (;;) {
    // Only the last pass's fault is the try's: a stale connection
    // replaced, or a challenge answered, is not what failed.
    x.hs->failure.clear();
    malloc_text proxyauth;
    uerr_t result = add_pass_headers(x, &proxyauth);
    if (result == RETRIEVAL_OK)
      result = open_or_reuse_connection(x, std::move(proxyauth));
    bool reused = result == RETRIEVAL_OK && !x.conn.fresh;
    if (result == RETRIEVAL_OK)
      result = send_request(x);
    if (result == RETRIEVAL_OK)
      result = read_final_head(x);
    if (replace_stale_connection(x, reused, result))
      continue;
    if (result == RETRIEVAL_OK)
      result = read_body_framing(x);
    if (result != RETRIEVAL_OK)
      return result;
    take_cookies_and_connection(x);
    note_hsts_policy(x);
    if (x.statcode != 401) {
      if (x.ntlm_chosen && persistent_p(x.conn.fd))
        remembered_connection()->auth_done = true;
      return RETRIEVAL_OK;
    }
    result = answer_challenge(x);
    if (result != RETRIEVAL_OK)
      return result;
  }
}

} // namespace

uerr_t gethttp(const url *u, const url *original_url, http_transfer *hs, int *dt, const url *proxy, iri *iri)
{
  if (u->scheme == SCHEME_HTTPS && !ssl_init()) {
    // Whatever failed would fail again: no later URL of the run tries.
    scheme_disable(SCHEME_HTTPS);
    logprintf(LOG_UNLESS_QUIET, _("Disabling SSL due to encountered errors.\n"));
    return TLS_INIT_FAILED;
  }
  http_exchange x;
  x.u = u;
  x.original_url = original_url;
  x.proxy = proxy;
  x.hs = hs;
  x.dt = dt;
  x.iri = iri;
  x.head_only = *dt & DOC_HEAD_ONLY;
  x.inhibit_keep_alive = !opt.httpkeepalive || opt.ignorelength;
  x.conn_target = u;
  x.warc.on = warc_active_p();
  if (x.warc.on)
    x.warc.url = malloc_text(url_string(u, URL_AUTH_HIDE_ALL)).get();
  reset_transfer(hs);

  uerr_t result = build_request(x);
  if (result == RETRIEVAL_OK)
    result = exchange_heads(x);
  if (result == RETRIEVAL_OK)
    result = handle_response(x);
  return result;
}
