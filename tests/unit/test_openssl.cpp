#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connect.h"
#include "init.h"
#include "openssl.h"

TEST(PatternMatch, WildcardsStayInsideOneLabel)
{
  struct {
    const char *pattern, *host;
    bool match;
  } cases[] = {
    {"*.example.zz", "host.example.zz", true},
    {"*.example.zz", "example.zz", false},
    {"*.example.zz", "a.b.example.zz", false},
    {"HOST.Example.zz", "host.example.ZZ", true},
    {"f*.zz", "foo.zz", true},
    {"f*.zz", "bar.zz", false},
    {"*", "a.b", false},
    {"*", "", true},
    {"**.zz", "a.zz", true},
    {"host.zz", "host.zz.evil", false},
    {"host.zz.evil", "host.zz", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pattern_match(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
}

namespace {

struct pkey_deleter {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_deleter {
  void operator()(X509 *c) const { X509_free(c); }
};

struct test_cert {
  std::unique_ptr<EVP_PKEY, pkey_deleter> key;
  std::unique_ptr<X509, x509_deleter> cert;
};

// A certificate with the given common name (may hold a NUL byte) and
// alternative names ("DNS:a,IP:1.2.3.4", or empty for none), valid from
// `from_days` to `to_days` relative to now, signed by `issuer` (or by
// itself when null).
test_cert make_cert(const std::string &cn, const char *alt_names, const test_cert *issuer,
                    int from_days = -1, int to_days = 30)
{
  test_cert t;
  t.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  t.cert.reset(X509_new());
  X509 *x = t.cert.get();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), 86400L * from_days);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * to_days);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, t.key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!issuer)
    add(NID_basic_constraints, "critical,CA:TRUE");
  if (alt_names && *alt_names)
    add(NID_subject_alt_name, alt_names);
  X509_sign(x, issuer ? issuer->key.get() : t.key.get(), EVP_sha256());
  return t;
}

// Serves one TLS connection on a socket pair with the given certificate, so
// that the client side goes through ssl_connect_kivo exactly as it would
// over TCP. The server writes `greeting`, then `raw` straight to the socket
// (bypassing TLS), and then waits for the client to close.
class tls_peer {
public:
  tls_peer(const test_cert &server, std::string greeting, std::string raw = "")
  {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client_fd = sv[0];
    server_fd = sv[1];
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, server.cert.get());
    SSL_CTX_use_PrivateKey(ctx, server.key.get());
    thread = std::thread([this, greeting, raw] {
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, server_fd);
      if (SSL_accept(ssl) == 1) {
        if (!greeting.empty())
          SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
        if (!raw.empty() && write(server_fd, raw.data(), raw.size()) < 0)
          return;
        char buf[64];
        while (SSL_read(ssl, buf, sizeof buf) > 0)
          ;
      }
      SSL_free(ssl);
      close(server_fd);
    });
  }
  ~tls_peer()
  {
    thread.join();
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
  int client_fd;

private:
  int server_fd;
  SSL_CTX *ctx;
  std::thread thread;
};

class TlsCertificates : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // As in the program: a peer that closes while the other side still
    // writes (session tickets after a quick client) must not kill the run.
    signal(SIGPIPE, SIG_IGN);
    defaults();
    opt.readtimeout = 10;
    ca = new test_cert(make_cert("Unit Test CA", "", nullptr));
    char name[] = "/tmp/kivo-test-ca-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    PEM_write_X509(f, ca->cert.get());
    fclose(f);
    ca_file = name;
    opt.cacertificate = ca_file.data();
    ASSERT_TRUE(ssl_init());
  }
  static void TearDownTestSuite()
  {
    unlink(ca_file.c_str());
    opt.cacertificate = nullptr;
    delete ca;
  }

  // Handshake with a server presenting `server` and judge it for `host`.
  static bool accepted(const test_cert &server, const char *host)
  {
    tls_peer peer(server, "");
    bool connected = ssl_connect_kivo(peer.client_fd, host);
    EXPECT_TRUE(connected) << host;
    bool ok = connected && ssl_check_certificate(peer.client_fd, host);
    fd_close(peer.client_fd);
    return ok;
  }

  static test_cert *ca;
  static std::string ca_file;
};

test_cert *TlsCertificates::ca;
std::string TlsCertificates::ca_file;

} // namespace

TEST_F(TlsCertificates, HostNamesAndAddressesAreCheckedAgainstTheRightNames)
{
  test_cert both = make_cert("localhost", "DNS:localhost,IP:127.0.0.1", ca);
  test_cert cn_only = make_cert("localhost", "", ca);
  test_cert cn_is_ip = make_cert("127.0.0.1", "", ca);
  test_cert dns_only_cn_ip = make_cert("127.0.0.1", "DNS:localhost", ca);
  test_cert alt_wins = make_cert("localhost", "DNS:other.test", ca);
  test_cert wildcard = make_cert("wild.test", "DNS:*.wild.test", ca);
  test_cert nul_cn = make_cert(std::string("localhost\0.evil.test", 20), "", ca);
  test_cert v6 = make_cert("v6", "IP:::1", ca);
  struct {
    const test_cert *cert;
    const char *host;
    bool ok;
  } cases[] = {
    {&both, "localhost", true},
    {&both, "LocalHost", true},
    {&both, "127.0.0.1", true},
    {&both, "127.0.0.2", false},
    {&both, "other.test", false},
    {&cn_only, "localhost", true},
    {&cn_only, "other.test", false},
    // An address is vouched for only by an address name, never a common name.
    {&cn_is_ip, "127.0.0.1", false},
    {&dns_only_cn_ip, "127.0.0.1", false},
    // Alternative DNS names, when present, decide alone.
    {&alt_wins, "localhost", false},
    {&alt_wins, "other.test", true},
    {&wildcard, "a.wild.test", true},
    {&wildcard, "wild.test", false},
    {&wildcard, "a.b.wild.test", false},
    {&nul_cn, "localhost", false},
    {&v6, "::1", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(accepted(*c.cert, c.host), c.ok) << c.host;
}

TEST_F(TlsCertificates, ChainFailuresRefuseUnlessCheckingIsOff)
{
  test_cert good = make_cert("localhost", "DNS:localhost", ca);
  test_cert expired = make_cert("localhost", "DNS:localhost", ca, -10, -1);
  test_cert future = make_cert("localhost", "DNS:localhost", ca, 1, 10);
  test_cert self = make_cert("localhost", "DNS:localhost", nullptr);
  test_cert rogue_ca = make_cert("Rogue CA", "", nullptr);
  test_cert untrusted = make_cert("localhost", "DNS:localhost", &rogue_ca);

  EXPECT_TRUE(accepted(good, "localhost"));
  for (const test_cert *bad : {&expired, &future, &self, &untrusted}) {
    opt.checkcertificate = true;
    EXPECT_FALSE(accepted(*bad, "localhost"));
    opt.checkcertificate = false;
    EXPECT_TRUE(accepted(*bad, "localhost"));
  }
  opt.checkcertificate = true;
}

TEST_F(TlsCertificates, DecryptedDataWaitingInsideTheLibraryIsReadWithoutWaiting)
{
  test_cert good = make_cert("localhost", "DNS:localhost", ca);
  tls_peer peer(good, "abcdef");
  ASSERT_TRUE(ssl_connect_kivo(peer.client_fd, "localhost"));
  char buf[16];
  ASSERT_EQ(fd_read(peer.client_fd, buf, 2, -1), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // The socket itself has nothing more: only the check for buffered data
  // can make this succeed inside so short a time-out.
  ASSERT_EQ(fd_read(peer.client_fd, buf, sizeof buf, 0.001), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  fd_close(peer.client_fd);
}

TEST_F(TlsCertificates, ReadOfARecordThatNeverCompletesEndsAtTheReadTimeout)
{
  test_cert good = make_cert("localhost", "DNS:localhost", ca);
  // The header of an application-data record of 0x4000 bytes and a few of
  // them: the socket turns readable, the record never completes.
  tls_peer peer(good, "", std::string("\x17\x03\x03\x40\x00" "abc", 8));
  ASSERT_TRUE(ssl_connect_kivo(peer.client_fd, "localhost"));
  double saved = opt.readtimeout;
  opt.readtimeout = 0.2;
  char buf[16];
  errno = 0;
  EXPECT_EQ(fd_read(peer.client_fd, buf, sizeof buf, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  opt.readtimeout = saved;
  fd_close(peer.client_fd);
}

TEST_F(TlsCertificates, HandshakeWithSilentPeerEndsAtTheReadTimeout)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  double saved = opt.readtimeout;
  opt.readtimeout = 0.2;
  EXPECT_FALSE(ssl_connect_kivo(sv[0], "localhost"));
  opt.readtimeout = saved;
  close(sv[0]);
  close(sv[1]);
}
