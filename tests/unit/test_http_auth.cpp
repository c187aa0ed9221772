/*
 * Checks the text a client sends to answer an HTTP authentication challenge, from the Base64 coder
 * up to the choice among several offered schemes. The lower tests compare whole header values for
 * Basic and Digest, so parameter order, quoting and hash all have to match. The upper tests hand
 * lists of challenges to the chooser and to http_auth_answer, which also reports whether the
 * exchange is finished. NTLM needs several rounds, so its test passes one state object through
 * successive calls. Answers arrive as C strings that the caller must free, which the tests do
 * through a small helper or by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base64.h"
#include "http-auth.h"
#include "http-ntlm.h"

namespace {

// Takes ownership of the answer: it copies the text, then frees the original. A null answer
// becomes "(null)", so a refusal can be compared like any other result, and free accepts the null.
std::string take(char *s)
{
  std::string out = s ? s : "(null)";
  std::free(s);
  return out;
}

TEST(BasicAuth, EncodesUserColonPasswordInBase64)
{
  // The user and password are joined by a colon before encoding, so even two empty strings still
  // encode that one colon.
  struct {
    const char *user, *passwd, *expected;
  } cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"u", "", "Basic dTo="},                 // empty password keeps the colon
      {"", "", "Basic Og=="},
      {"user", "p\xc3\xa4ss", "Basic dXNlcjpww6Rzcw=="}, // bytes taken as they are
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(basic_authentication_encode(c.user, c.passwd)), c.expected) << c.user << ":" << c.passwd;
}

std::string encoded(const std::string &data)
{
  // Each started group of three bytes gives four characters, and one spare byte is added: 2 bytes
  // need 4 * ((2 + 2) / 3) + 1 = 5, and empty data needs 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  // Cutting to the returned length drops the spare byte; left in place, it would make every
  // comparison with a literal fail.
  out.resize(base64_encode(data.data(), data.size(), out.data()));
  return out;
}

TEST(Base64, EncodesAndDecodesWithPaddingAndBlanks)
{
  EXPECT_EQ(encoded("abc"), "YWJj");
  EXPECT_EQ(encoded("ab"), "YWI=");
  EXPECT_EQ(encoded("a"), "YQ==");
  EXPECT_EQ(encoded(""), "");

  // A length of -1 marks text that must be refused. Blanks and line ends are skipped, and a padded
  // group may be followed by another whole group, but padding inside a group may not be followed
  // by data.
  struct {
    const char *text;
    long length;
    const char *bytes;
  } cases[] = {
      {"YW Jj", 3, "abc"},  {"YQ==YWI=", 3, "aab"}, {"YQ", -1, ""},       {"Y===", -1, ""},
      {"YQ=x", -1, ""},     {"", 0, ""},            {"YW\nJj\r\n", 3, "abc"}, {"YW*j", -1, ""},
  };
  for (const auto &c : cases) {
    char out[32] = {};
    long n = base64_decode(c.text, out);
    EXPECT_EQ(n, c.length) << c.text;
    // The guard matters because -1 would turn into a huge size in the string constructor.
    if (n >= 0) {
      EXPECT_EQ(std::string(out, n), c.bytes) << c.text;
    }
  }
}

TEST(DigestAuth, AnswersTheRfc2069ExampleWithoutQop)
{
  // RFC 2069's printed response for this example is a known erratum; this
  // is the value its own algorithm gives.
  const char *challenge = "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                          "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  EXPECT_EQ(take(digest_authentication_encode(challenge, "Mufasa", "CircleOfLife", "GET", "/dir/index.html")),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(DigestAuth, AnswersTheRfc2617ExampleWithQopAuth)
{
  const char *challenge = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  // Passing the client nonce in makes the hash reproducible. The challenge offers both auth and
  // auth-int, and the answer must settle on auth.
  EXPECT_EQ(take(digest_authentication_encode_cnonce(challenge, "Mufasa", "Circle Of Life", "GET",
                                                     "/dir/index.html", "0a4f113b")),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// Both calls get the same arguments, so the answers can differ only through the client nonce and
// the response hashed from it. The count stays at 00000001 in each, since neither call remembers
// the other.
TEST(DigestAuth, RandomClientNonceDiffersBetweenAnswers)
{
  const char *challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
  std::string a = take(digest_authentication_encode(challenge, "u", "p", "GET", "/"));
  std::string b = take(digest_authentication_encode(challenge, "u", "p", "GET", "/"));
  EXPECT_NE(a.find("qop=auth, nc=00000001, cnonce=\""), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(DigestAuth, ComputedAnswers)
{
  struct {
    const char *challenge, *user, *method, *path, *expected;
  } cases[] = {
      // A double quote or backslash in a sent value is escaped; the hash is
      // over the plain text.
      {"Digest realm=\"r\", nonce=n", "u\"x\\", "GET", "/x?y=1",
       "Digest username=\"u\\\"x\\\\\", realm=\"r\", nonce=\"n\", uri=\"/x?y=1\", "
       "response=\"aee17318910e8dbf5a1655b51866d8b0\""},
      // Later parameters replace earlier ones; a qop without "auth" keeps
      // the form without qop; text after a closing quote is ignored.
      {"Digest realm=\"old\", realm=\"r\"junk, nonce=n1, qop=\"auth-int\", nonce=\"n2\"", "alice", "POST", "/a",
       "Digest username=\"alice\", realm=\"r\", nonce=\"n2\", uri=\"/a\", "
       "response=\"35a4889be05464042e23084c2fdd6243\""},
  };
  for (const auto &c : cases) {
    // The expected hashes depend on this choice: "alice" uses "secret", the other user "p".
    const char *passwd = c.user[0] == 'a' ? "secret" : "p";
    EXPECT_EQ(take(digest_authentication_encode(c.challenge, c.user, passwd, c.method, c.path)), c.expected);
  }
}

TEST(DigestAuth, NoAnswerWithoutRealmNonceOrCredentials)
{
  // Parameter names are matched by case, so REALM does not count as a realm.
  EXPECT_EQ(take(digest_authentication_encode("Digest REALM=\"r\", nonce=\"n\"", "u", "p", "GET", "/")), "(null)");
  EXPECT_EQ(take(digest_authentication_encode("Digest realm=\"r\"", "u", "p", "GET", "/")), "(null)");
  EXPECT_EQ(take(digest_authentication_encode("Digest realm=\"r\", nonce=\"n\"", nullptr, "p", "GET", "/")),
            "(null)");
  EXPECT_EQ(take(digest_authentication_encode("Digest realm=\"r\", nonce=\"n\"", "u", nullptr, "GET", "/")),
            "(null)");
}

TEST(AuthChoice, StrongestOfferedChallengeIsAnswered)
{
  struct {
    std::vector<std::string> challenges;
    // Index of the challenge to answer, or -1 when none can be. The rows rank Digest over NTLM
    // over Basic, whatever the order offered, while a Digest asking for SHA-256 loses even to
    // Basic.
    int expected;
  } cases[] = {
      {{"Basic realm=\"x\"", "Digest realm=\"y\", nonce=\"z\""}, 1},
      {{"Basic realm=\"x\"", "NTLM"}, 1},
      {{"NTLM", "Digest realm=\"y\", nonce=\"z\"", "Basic realm=\"x\""}, 1},
      {{"Negotiate", "Basic realm=\"x\""}, 1},
      {{"basic realm=x", "BASIC realm=y"}, 0}, // any case; the first of equals
      {{"Negotiate"}, -1},
      {{"Basically", "Digestive realm=x"}, -1}, // the whole word must match
      {{"NTLM\tTlRMTVNTUAACAAAA"}, 0},
      // Of several Digest challenges the MD5 one, which can be answered.
      {{"Digest realm=r, nonce=n, algorithm=SHA-256", "Digest realm=r, nonce=m, algorithm=MD5"}, 1},
      {{"Digest realm=r, nonce=n, algorithm=SHA-256", "Digest realm=r, nonce=m"}, 1},
      {{"Digest realm=r, nonce=n, algorithm=SHA-256", "Basic realm=x"}, 0},
      {{}, -1},
  };
  // The empty list has no first element to print, hence the test before indexing.
  for (const auto &c : cases)
    EXPECT_EQ(auth_choose_challenge(c.challenges), c.expected) << (c.challenges.empty() ? "" : c.challenges[0]);
}

TEST(AuthAnswer, BasicAndDigestFinishAfterOneAnswer)
{
  // Basic and Digest keep no state between rounds, so the NTLM state may be null here.
  auth_answer a = http_auth_answer({"Basic realm=\"x\""}, "u", "p", "GET", "/", nullptr);
  EXPECT_EQ(a.scheme, AUTH_SCHEME_BASIC);
  EXPECT_TRUE(a.finished);
  EXPECT_EQ(take(a.value), "Basic dTpw");

  a = http_auth_answer({"Basic realm=\"x\"", "Digest realm=\"r\", nonce=\"n\""}, "u", "p", "GET", "/", nullptr);
  EXPECT_EQ(a.scheme, AUTH_SCHEME_DIGEST);
  EXPECT_TRUE(a.finished);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(take(a.value).rfind("Digest username=\"u\"", 0), 0u);

  a = http_auth_answer({"Negotiate"}, "u", "p", "GET", "/", nullptr);
  EXPECT_EQ(a.scheme, AUTH_SCHEME_NONE);
  EXPECT_EQ(a.value, nullptr);
}

TEST(AuthAnswer, NtlmRunsItsThreeMessagesOnTheConnectionState)
{
  // The same object must go into both rounds, as it carries the exchange from one answer to the
  // next.
  ntlm_exchange ntlm;
  auth_answer a = http_auth_answer({"NTLM", "Basic realm=x"}, "u", "p", "GET", "/", &ntlm);
  EXPECT_EQ(a.scheme, AUTH_SCHEME_NTLM);
  EXPECT_FALSE(a.finished);
  EXPECT_EQ(take(a.value), "NTLM TlRMTVNTUAABAAAAAgIAAAAAAAAgAAAAAAAAACAAAAA=");
  EXPECT_EQ(ntlm.phase, NTLM_TYPE1_DUE);

  // A challenge message (48 bytes, challenge at 24-31).
  std::string type2(48, '\0');
  // The explicit length keeps the zero byte that ends the signature; without it the literal would
  // stop at 7 bytes and the replacement would shorten the message to 47.
  type2.replace(0, 8, std::string("NTLMSSP\0", 8));
  type2[8] = 2;
  a = http_auth_answer({"NTLM " + encoded(type2)}, "u", "p", "GET", "/", &ntlm);
  EXPECT_TRUE(a.finished);
  // Stops the test here on null, because the next line builds a string from the pointer.
  ASSERT_NE(a.value, nullptr);
  EXPECT_EQ(std::string(a.value).rfind("NTLM TlRMTVNTUAADAAAA", 0), 0u);
  std::free(a.value);
  EXPECT_EQ(ntlm.phase, NTLM_TYPE3_SENT);

  // A refused challenge ends the scheme without a value.
  ntlm_exchange fresh;
  a = http_auth_answer({"NTLM !!!"}, "u", "p", "GET", "/", &fresh);
  // The scheme stays NTLM although there is no value, which tells a failed exchange from having no
  // usable challenge, where it is AUTH_SCHEME_NONE.
  EXPECT_EQ(a.scheme, AUTH_SCHEME_NTLM);
  EXPECT_TRUE(a.finished);
  EXPECT_EQ(a.value, nullptr);
}

} // namespace
