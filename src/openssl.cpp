// TLS over OpenSSL 3: the client context, the per-connection transport
// registered with the descriptor layer, and the certificate check.
#include "openssl.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connect.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

struct ssl_free_deleter {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct x509_free_deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct openssl_free_deleter {
  void operator()(void *p) const { OPENSSL_free(p); }
};
struct general_names_deleter {
  void operator()(GENERAL_NAMES *names) const { GENERAL_NAMES_free(names); }
};
struct octet_string_deleter {
  void operator()(ASN1_OCTET_STRING *s) const { ASN1_OCTET_STRING_free(s); }
};

using ssl_ptr = std::unique_ptr<SSL, ssl_free_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_free_deleter>;
using openssl_text = std::unique_ptr<char, openssl_free_deleter>;

SSL_CTX *ssl_ctx;

// Per-connection state registered with the descriptor layer.
struct tls_context {
  ssl_ptr ssl;
  std::string last_error; // the text handed out by openssl_errstr
};

// Session handles appear in debug output as fixed-width hexadecimal.
constexpr int PTR_DIGITS = 2 * sizeof(void *);

unsigned long handle_bits(const void *p)
{
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

// Takes every queued library error off the queue and logs it.
void print_errors()
{
  unsigned long err;
  while ((err = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    logprintf(LOG_UNLESS_QUIET, "OpenSSL: %s\n", buf);
  }
}

bool ip_literal_p(const char *host)
{
  std::unique_ptr<ASN1_OCTET_STRING, octet_string_deleter> ip(a2i_IPADDRESS(host));
  return ip != nullptr;
}

int key_type(int type)
{
  switch (type) {
  case KEYFILE_PEM:
    return SSL_FILETYPE_PEM;
  case KEYFILE_ASN1:
    return SSL_FILETYPE_ASN1;
  }
  std::abort();
}

void set_nonblocking(int fd, bool on)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0)
    return;
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

using steady = std::chrono::steady_clock;

// The moment a TLS operation must give up: the read time-out from now, or
// never when the time-out is 0.
steady::time_point io_deadline()
{
  if (opt.readtimeout <= 0)
    return steady::time_point::max();
  return steady::now() + std::chrono::duration_cast<steady::duration>(
                             std::chrono::duration<double>(opt.readtimeout));
}

// Waits until the socket can do what the library asked for (SSL_ERROR_WANT_*).
// Returns false with errno ETIMEDOUT when the deadline passes first.
bool wait_for_library(int fd, int ssl_error, steady::time_point deadline)
{
  int wait_for = ssl_error == SSL_ERROR_WANT_WRITE ? WAIT_WRITABLE : WAIT_READABLE;
  double seconds = -1; // forever
  if (deadline != steady::time_point::max()) {
    seconds = std::chrono::duration<double>(deadline - steady::now()).count();
    if (seconds <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  int ready = select_fd(fd, seconds, wait_for);
  if (ready == 0)
    errno = ETIMEDOUT;
  // Readiness, hang-up or error: the library will find out which.
  return ready > 0;
}

// Runs one library call on a non-blocking session until it makes progress,
// waiting for the socket as the library asks, for at most the read time-out.
// The result is the library's, or -1 with errno ETIMEDOUT (and *timed_out
// set, when given).
template <typename Op>
int tls_io(SSL *ssl, int fd, Op op, bool *timed_out = nullptr)
{
  steady::time_point deadline = io_deadline();
  for (;;) {
    ERR_clear_error();
    int ret = op();
    if (ret > 0)
      return ret;
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_for_library(fd, err, deadline)) {
        if (timed_out)
          *timed_out = errno == ETIMEDOUT;
        return -1;
      }
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ret < 0 && errno == EINTR)
      continue;
    return ret;
  }
}

int openssl_read(int fd, char *buf, int bufsize, void *arg)
{
  SSL *ssl = static_cast<tls_context *>(arg)->ssl.get();
  return tls_io(ssl, fd, [=] { return SSL_read(ssl, buf, bufsize); });
}

int openssl_write(int fd, const char *buf, int bufsize, void *arg)
{
  SSL *ssl = static_cast<tls_context *>(arg)->ssl.get();
  return tls_io(ssl, fd, [=] { return SSL_write(ssl, buf, bufsize); });
}

int openssl_poll(int fd, double timeout, int wait_for, void *arg)
{
  SSL *ssl = static_cast<tls_context *>(arg)->ssl.get();
  // Data the library already holds, decrypted or read ahead, would never
  // wake a wait on the socket.
  if (timeout == 0 || SSL_has_pending(ssl))
    return 1;
  return select_fd(fd, timeout, wait_for);
}

int openssl_peek(int fd, char *buf, int bufsize, void *arg)
{
  SSL *ssl = static_cast<tls_context *>(arg)->ssl.get();
  return tls_io(ssl, fd, [=] { return SSL_peek(ssl, buf, bufsize); });
}

const char *openssl_errstr(int, void *arg)
{
  auto *ctx = static_cast<tls_context *>(arg);
  unsigned long err = ERR_get_error();
  if (err == 0)
    return nullptr;
  ctx->last_error.clear();
  do {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    if (!ctx->last_error.empty())
      ctx->last_error += "; ";
    ctx->last_error += buf;
  } while ((err = ERR_get_error()) != 0);
  return ctx->last_error.c_str();
}

void openssl_close(int fd, void *arg)
{
  std::unique_ptr<tls_context> ctx(static_cast<tls_context *>(arg));
  unsigned long handle = handle_bits(ctx->ssl.get());
  // One close_notify, without waiting for the peer's.
  SSL_shutdown(ctx->ssl.get());
  ERR_clear_error();
  ctx.reset();
  close(fd);
  DEBUGP(("Closed %d/SSL 0x%0*lx\n", fd, PTR_DIGITS, handle));
}

const transport_ops openssl_transport = {
  openssl_read, openssl_write, openssl_poll, openssl_peek, openssl_errstr, openssl_close,
};

// Whether dir holds the hashed names ("5ad8a5d6.0") a directory lookup
// goes by; without them a directory lookup finds nothing.
bool hashed_directory_p(const char *dir)
{
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
  if (!d)
    return false;
  while (const dirent *e = readdir(d.get())) {
    const char *n = e->d_name;
    int hex = 0;
    while (hex < 8 && std::isxdigit(static_cast<unsigned char>(n[hex])))
      ++hex;
    if (hex == 8 && n[8] == '.' && std::isdigit(static_cast<unsigned char>(n[9])))
      return true;
  }
  return false;
}

// Whether two names lead to the same file (the system bundle is often
// reached through a link, and named again in the environment).
bool same_file_p(const char *a, const char *b)
{
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The system's trust anchors, as the library's defaults name them (and its
// environment variables override them), but loaded so that a certificate is
// read only when a chain needs it: parsing the whole bundle file cost more
// than the rest of a short HTTPS run. A bundle is read only where the
// directory is not hashed, or when the environment names another bundle than
// the system's own (whose certificates the hashed directory holds).
void add_system_trust(SSL_CTX *ctx)
{
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  const char *dir_env = std::getenv(X509_get_default_cert_dir_env());
  const char *file_env = std::getenv(X509_get_default_cert_file_env());
  const char *dir = dir_env ? dir_env : X509_get_default_cert_dir();
  const char *file = file_env ? file_env : X509_get_default_cert_file();
  bool hashed = false;
  std::string dirs = dir;
  for (std::size_t start = 0; start <= dirs.size() && !hashed;) {
    std::size_t colon = dirs.find(':', start);
    std::string one = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    hashed = !one.empty() && hashed_directory_p(one.c_str());
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  if (hashed)
    X509_STORE_load_path(store, dir);
  if (!hashed || (file_env && !same_file_p(file_env, X509_get_default_cert_file())))
    X509_STORE_load_file(store, file);
  ERR_clear_error();
}

// False (with a message naming the file) when a file or directory the user
// gave for TLS cannot be read; an unset one is fine.
bool tls_file_readable_p(const char *what, const char *name, bool directory)
{
  if (!name)
    return true;
  int fd = open(name, O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  int err = errno;
  if (fd >= 0) {
    struct stat st;
    bool right_kind = fstat(fd, &st) == 0 && (directory || !S_ISDIR(st.st_mode));
    close(fd);
    if (right_kind)
      return true;
    err = EISDIR;
  }
  logprintf(LOG_UNLESS_QUIET, _("Cannot read %s %s (%s).\n"), what, quote(name), std::strerror(err));
  return false;
}

bool create_context()
{
  const SSL_METHOD *method = TLS_client_method();
  int version = 0; // 0: the highest both sides support
  switch (opt.secureprotocol) {
  case SECURE_PROTOCOL_AUTO:
    break;
  case SECURE_PROTOCOL_SSLV2:
  case SECURE_PROTOCOL_SSLV3:
    // Quietly using another version would give the user a protocol they
    // did not ask for.
    logprintf(LOG_UNLESS_QUIET,
              _("%s is not supported by this TLS library; use --secure-protocol=auto or tlsv1.\n"),
              opt.secureprotocol == SECURE_PROTOCOL_SSLV2 ? "SSLv2" : "SSLv3");
    return false;
  case SECURE_PROTOCOL_TLSV1:
    version = TLS1_VERSION;
    break;
  default:
    std::abort();
  }

  ssl_ctx = SSL_CTX_new(method);
  if (!ssl_ctx) {
    print_errors();
    return false;
  }
  if (version != 0 && (!SSL_CTX_set_min_proto_version(ssl_ctx, version) ||
                       !SSL_CTX_set_max_proto_version(ssl_ctx, version))) {
    print_errors();
    SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
    return false;
  }

  add_system_trust(ssl_ctx);
  // The library says nothing of a trust file it cannot read, and a missing
  // client certificate shows only as bare library errors: name the file and
  // the reason first, so the failure that follows has its cause beside it.
  bool ca_file_ok = tls_file_readable_p(_("CA certificate file"), opt.cacertificate, false);
  bool ca_dir_ok = tls_file_readable_p(_("CA certificate directory"), opt.cadirectory, true);
  if (ca_file_ok || ca_dir_ok)
    SSL_CTX_load_verify_locations(ssl_ctx, ca_file_ok ? opt.cacertificate : nullptr,
                                  ca_dir_ok ? opt.cadirectory : nullptr);
  ERR_clear_error();

  // The handshake never fails because of the certificate: it is judged
  // afterwards by ssl_check_certificate, which prints why.
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_NONE, nullptr);

  if (opt.certificate && !opt.privatekey) {
    opt.privatekey = xstrdup(opt.certificate);
    opt.privatekeytype = opt.certificatetype;
  }
  bool loaded = tls_file_readable_p(_("certificate file"), opt.certificate, false) &&
                tls_file_readable_p(_("private key file"), opt.privatekey, false);
  if (loaded && opt.certificate &&
      SSL_CTX_use_certificate_file(ssl_ctx, opt.certificate, key_type(opt.certificatetype)) != 1)
    loaded = false;
  if (loaded && opt.privatekey &&
      SSL_CTX_use_PrivateKey_file(ssl_ctx, opt.privatekey, key_type(opt.privatekeytype)) != 1)
    loaded = false;
  if (!loaded) {
    print_errors();
    SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
    return false;
  }

  SSL_CTX_set_mode(ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
  // Without read-ahead every record costs two reads (its 5-byte header, then
  // the rest); with it one read takes in several records.
  SSL_CTX_set_read_ahead(ssl_ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ssl_ctx, 64 * 1024);
  return true;
}

} // namespace

bool ssl_init()
{
  if (ssl_ctx)
    return true;

  if (opt.egdfile && *opt.egdfile)
    logprintf(LOG_UNLESS_QUIET,
              _("WARNING: ignoring --egd-file %s: this TLS library seeds its own generator.\n"),
              quote(opt.egdfile));

  if (RAND_status() != 1) {
    char namebuf[256];
    const char *name = opt.randomfile;
    if (!name)
      name = RAND_file_name(namebuf, sizeof namebuf);
    if (name && *name)
      RAND_load_file(name, 16384);
  }
  if (RAND_status() != 1) {
    logprintf(LOG_UNLESS_QUIET, _("Could not seed PRNG; consider using --random-file.\n"));
    print_errors();
    return false;
  }

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                       OPENSSL_INIT_NO_LOAD_CONFIG,
                   nullptr);
  return create_context();
}

bool ssl_connect_kivo(int fd, const char *host)
{
  DEBUGP(("Initiating SSL handshake.\n"));
  assert(ssl_ctx != nullptr);
  ERR_clear_error();

  ssl_ptr ssl(SSL_new(ssl_ctx));
  bool ok = ssl != nullptr;
  // Name-based virtual hosts choose their certificate by the server name;
  // the protocol forbids sending an address there.
  if (ok && host && *host && !ip_literal_p(host))
    ok = SSL_set_tlsext_host_name(ssl.get(), host) == 1;
  if (ok)
    ok = SSL_set_fd(ssl.get(), fd) == 1;

  bool timed_out = false;
  if (ok) {
    // Non-blocking from here on, so that a peer that stops talking cannot
    // hold a read or write beyond the read time-out.
    set_nonblocking(fd, true);
    SSL_set_connect_state(ssl.get());
    SSL *s = ssl.get();
    int ret = tls_io(s, fd, [=] { return SSL_connect(s); }, &timed_out);
    ok = ret > 0 && SSL_is_init_finished(s);
  }

  if (!ok) {
    DEBUGP(("SSL handshake failed.\n"));
    if (timed_out)
      logprintf(LOG_UNLESS_QUIET, _("SSL handshake timed out.\n"));
    print_errors();
    set_nonblocking(fd, false);
    return false;
  }

  auto ctx = std::make_unique<tls_context>();
  ctx->ssl = std::move(ssl);
  unsigned long handle = handle_bits(ctx->ssl.get());
  fd_register_transport(fd, &openssl_transport, ctx.release());
  DEBUGP(("Handshake successful; connected socket %d to SSL handle 0x%0*lx\n", fd, PTR_DIGITS,
          handle));
  return true;
}

bool pattern_match(const char *pattern, const char *host)
{
  const char *p = pattern;
  const char *n = host;
  char c;
  for (; (c = ascii_lower(*p++)) != '\0'; n++) {
    if (c == '*') {
      for (c = ascii_lower(*p); c == '*'; c = ascii_lower(*++p))
        ;
      for (; *n != '\0'; n++) {
        if (ascii_lower(*n) == c && pattern_match(p, n))
          return true;
        if (*n == '.')
          return false;
      }
      return c == '\0';
    }
    if (c != ascii_lower(*n))
      return false;
  }
  return *n == '\0';
}

namespace {

bool has_dns_names(X509 *cert)
{
  std::unique_ptr<GENERAL_NAMES, general_names_deleter> names(static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names)
    return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++)
    if (sk_GENERAL_NAME_value(names.get(), i)->type == GEN_DNS)
      return true;
  return false;
}

// True when the subject's last common name holds a NUL byte, i.e. its text
// form stops short of the stored name.
bool common_name_has_nul(X509_NAME *subject)
{
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;)
    last = i;
  if (last < 0)
    return false;
  ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  const unsigned char *bytes = ASN1_STRING_get0_data(data);
  int len = ASN1_STRING_length(data);
  return std::memchr(bytes, '\0', len) != nullptr;
}

void report_no_matching_alt_name(const char *severity, const char *host)
{
  logprintf(LOG_UNLESS_QUIET,
            _("%s: no certificate subject alternative name matches\n\trequested host name %s.\n"),
            severity, quote_n(0, host));
}

// The name checks themselves are the library's; this picks which of the
// familiar messages explains a mismatch.
bool certificate_matches_host(X509 *cert, const char *host, const char *severity)
{
  if (ip_literal_p(host)) {
    // Only IP-address names vouch for an address; a common name never does.
    if (X509_check_ip_asc(cert, host, 0) == 1)
      return true;
    report_no_matching_alt_name(severity, host);
    return false;
  }

  if (has_dns_names(cert)) {
    if (X509_check_host(cert, host, 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1)
      return true;
    report_no_matching_alt_name(severity, host);
    return false;
  }

  // No DNS names: the library falls back to the subject's common name.
  if (X509_check_host(cert, host, 0, 0, nullptr) == 1)
    return true;
  X509_NAME *subject = X509_get_subject_name(cert);
  char common_name[256] = "";
  if (X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name) < 0)
    common_name[0] = '\0';
  if (pattern_match(common_name, host) && common_name_has_nul(subject))
    logprintf(LOG_UNLESS_QUIET,
              _("    %s: certificate common name is invalid (contains a NUL character).\n"
                "    This may be an indication that the host is not who it claims to be\n"
                "    (that is, it is not the real %s).\n"),
              severity, quote_n(0, host));
  else
    logprintf(LOG_UNLESS_QUIET,
              _("    %s: certificate common name %s doesn't match requested host name %s.\n"),
              severity, quote_n(0, common_name), quote_n(1, host));
  return false;
}

void report_chain_failure(long result, X509 *cert, const char *severity, const char *host)
{
  openssl_text issuer(X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0));
  logprintf(LOG_UNLESS_QUIET, _("%s: cannot verify %s's certificate, issued by %s:\n"), severity,
            quotearg_n_style(0, escape_quoting_style, host), quote_n(1, issuer.get()));
  switch (result) {
  case X509_V_ERR_CERT_NOT_YET_VALID:
    logprintf(LOG_UNLESS_QUIET, _("  Issued certificate not yet valid.\n"));
    break;
  case X509_V_ERR_CERT_HAS_EXPIRED:
    logprintf(LOG_UNLESS_QUIET, _("  Issued certificate has expired.\n"));
    break;
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    logprintf(LOG_UNLESS_QUIET, _("  Self-signed certificate encountered.\n"));
    break;
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    logprintf(LOG_UNLESS_QUIET, _("  Unable to locally verify the issuer's authority.\n"));
    break;
  default:
    logprintf(LOG_UNLESS_QUIET, "  %s\n", X509_verify_cert_error_string(result));
    break;
  }
}

} // namespace

bool ssl_check_certificate(int fd, const char *host)
{
  const char *severity = opt.checkcertificate ? _("ERROR") : _("WARNING");
  auto *ctx = static_cast<tls_context *>(fd_transport_context(fd));
  assert(ctx && ctx->ssl);
  SSL *ssl = ctx->ssl.get();
  bool success = true;

  x509_ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) {
    logprintf(LOG_UNLESS_QUIET, _("%s: No certificate presented by %s.\n"), severity,
              quotearg_n_style(0, escape_quoting_style, host));
    success = false;
  } else {
    if (opt.debug) {
      openssl_text subject(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
      openssl_text issuer(X509_NAME_oneline(X509_get_issuer_name(cert.get()), nullptr, 0));
      DEBUGP(("certificate:\n  subject: %s\n  issuer:  %s\n",
              quotearg_n_style(0, escape_quoting_style, subject.get()),
              quotearg_n_style(1, escape_quoting_style, issuer.get())));
    }

    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      report_chain_failure(result, cert.get(), severity, host);
      success = false;
    }
    if (!certificate_matches_host(cert.get(), host, severity))
      success = false;
    if (success)
      DEBUGP(("X509 certificate successfully verified and matches host %s\n",
              quotearg_style(escape_quoting_style, host)));
  }

  if (!opt.checkcertificate)
    return true;
  if (!success)
    logprintf(LOG_UNLESS_QUIET, _("To connect to %s insecurely, use `--no-check-certificate'.\n"),
              quotearg_style(escape_quoting_style, host));
  return success;
}
