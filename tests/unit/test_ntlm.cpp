/*
 * Checks both sides of an NTLM exchange: ntlm_input takes the server's header values and
 * ntlm_output builds the client's replies, with an ntlm_exchange carrying phase and challenge
 * between the calls. The helpers play the server by building a challenge header and feeding it in.
 * A reply is decoded from Base64 and compared with a message assembled by hand. The published
 * NTLMv1 example supplies the challenge, the password and the expected responses.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "http-ntlm.h"

namespace {

using bytes = std::basic_string<unsigned char>;

// The NTLMv1 example of MS-NLMP (section 4.2.2): user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef.
const unsigned char server_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const unsigned char lm_v1_response[24] = {0x98, 0xde, 0xf7, 0xb8, 0x7f, 0x88, 0xaa, 0x5d, 0xaf, 0xe2, 0xdf, 0x77,
                                          0x96, 0x88, 0xa1, 0x72, 0xde, 0xf1, 0x1c, 0x7d, 0x5c, 0xcd, 0xef, 0x13};
const unsigned char nt_v1_response[24] = {0x67, 0xc4, 0x30, 0x11, 0xf3, 0x02, 0x98, 0xa2, 0xad, 0x35, 0xec, 0xe6,
                                          0x4f, 0x16, 0x33, 0x1c, 0x44, 0xbd, 0xbe, 0xd9, 0x27, 0x84, 0x1f, 0x94};

std::string encoded(const std::string &data)
{
  // Base64 turns each started group of 3 bytes into 4 characters, and one more is left for a
  // terminator: 48 bytes need 64 + 1. The string is then cut to the length actually written.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(base64_encode(data.data(), data.size(), out.data()));
  return out;
}

// Decodes an "NTLM <base64>" value.
bytes message_of(char *value)
{
  EXPECT_NE(value, nullptr);
  // The expectation above records the failure but does not stop the function, so a null must be
  // caught before it is copied.
  if (!value)
    return {};
  std::string v = value;
  std::free(value);
  EXPECT_EQ(v.rfind("NTLM ", 0), 0u);
  // Sized from the whole value, prefix included, so it is somewhat larger than the decoded data. A
  // negative decoding result is turned into an empty message below.
  bytes raw(3 * v.size() / 4 + 3, 0);
  long n = base64_decode(v.c_str() + 5, raw.data());
  EXPECT_GE(n, 0);
  raw.resize(n < 0 ? 0 : n);
  return raw;
}

// Builds a type 2 message with the type at byte 8 and the challenge at bytes 24 to 31, the rest
// being zero. Each part is written only if the chosen length has room for it.
std::string challenge_header(const unsigned char *challenge, size_t message_length = 48)
{
  std::string type2(message_length, '\0');
  std::memcpy(type2.data(), "NTLMSSP", std::min<size_t>(8, message_length));
  if (message_length > 8)
    type2[8] = 2;
  if (message_length >= 32)
    std::memcpy(type2.data() + 24, challenge, 8);
  return "NTLM " + encoded(type2);
}

ntlm_exchange challenged_exchange()
{
  ntlm_exchange ntlm;
  EXPECT_TRUE(ntlm_input(&ntlm, challenge_header(server_challenge).c_str()));
  return ntlm;
}

// Appends the low byte first: 300, which is 012C in hex, becomes 2C 01.
void put16(bytes &m, size_t v)
{
  m += static_cast<unsigned char>(v & 0xff);
  m += static_cast<unsigned char>(v >> 8);
}

// The authenticate message as laid out field by field.
bytes expected_type3(const std::string &domain, const std::string &user)
{
  size_t d = domain.size(), u = user.size();
  // The header takes 64 bytes, then come domain, user and the two responses of 24 bytes each. For
  // "Domain" and "User" the LM response starts at 74, the NT response at 98, and the message is
  // 122 bytes long.
  size_t lm_off = 64 + d + u, nt_off = lm_off + 24, total = nt_off + 24;
  // The length is given because the literal contains zero bytes.
  bytes m(reinterpret_cast<const unsigned char *>("NTLMSSP\0\3\0\0\0"), 12);
  // Each of these fields is the length twice, then the offset in the low two bytes and zero above.
  put16(m, 24), put16(m, 24), put16(m, lm_off), put16(m, 0);
  put16(m, 24), put16(m, 24), put16(m, nt_off), put16(m, 0);
  put16(m, d), put16(m, d), put16(m, 64), put16(m, 0);
  put16(m, u), put16(m, u), put16(m, 64 + d), put16(m, 0);
  put16(m, 0), put16(m, 0), put16(m, 64 + d + u);
  m.append(6, 0);
  put16(m, total);
  m.append(2, 0);
  m += 0x01, m += 0x82, m.append(2, 0);
  m.append(domain.begin(), domain.end());
  m.append(user.begin(), user.end());
  m.append(lm_v1_response, 24);
  m.append(nt_v1_response, 24);
  return m;
}

TEST(NtlmNegotiate, IsTheFixed32ByteMessage)
{
  ntlm_exchange ntlm;
  // Starts as true to show that ntlm_output clears it: the negotiate message does not finish the
  // exchange.
  bool done = true;
  bytes m = message_of(ntlm_output(&ntlm, "u", "p", &done));
  const unsigned char expected[32] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 2, 2, 0, 0,
                                      0,   0,   0,   0,   32,  0,   0,   0, 0, 0, 0, 0, 32, 0, 0, 0};
  EXPECT_EQ(m, bytes(expected, 32));
  EXPECT_FALSE(done);
  EXPECT_EQ(ntlm.phase, NTLM_NOT_STARTED); // sent even when the server skipped the bare "NTLM"
}

// The same two responses are expected in every row, because in NTLMv1 they depend on the password
// and the challenge, not on the login. Without a separator the whole login is the user and the
// domain is empty.
TEST(NtlmAuthenticate, MatchesThePublishedResponsesByteForByte)
{
  struct {
    const char *login, *domain, *user;
  } cases[] = {
      {"Domain\\User", "Domain", "User"},
      {"Domain/User", "Domain", "User"},
      {"User", "", "User"},
      {"Domain\\Us/er", "Domain", "Us/er"}, // the backslash wins over a slash
  };
  for (const auto &c : cases) {
    ntlm_exchange ntlm = challenged_exchange();
    bool done = false;
    bytes m = message_of(ntlm_output(&ntlm, c.login, "Password", &done));
    EXPECT_EQ(m, expected_type3(c.domain, c.user)) << c.login;
    EXPECT_TRUE(done);
    EXPECT_EQ(ntlm.phase, NTLM_TYPE3_SENT);
  }
}

TEST(NtlmAuthenticate, PasswordIsReadInTheLocaleCharset)
{
  // "ä" as UTF-8 in a UTF-8 locale and as one ISO-8859-1 byte in the C
  // locale are the same UTF-16 text, so they give the same NT response.
  const char *saved = std::setlocale(LC_CTYPE, nullptr);
  std::string saved_locale = saved ? saved : "C";
  auto nt_response = [](const char *passwd) {
    ntlm_exchange ntlm = challenged_exchange();
    bool done;
    bytes m = message_of(ntlm_output(&ntlm, "u", passwd, &done));
    // The NT response is the last part of the message, so its final 24 bytes are enough.
    return m.size() >= 24 ? m.substr(m.size() - 24) : m;
  };
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  bytes utf8 = nt_response("p\xc3\xa4");
  std::setlocale(LC_CTYPE, "C");
  bytes latin1 = nt_response("p\xe4");
  // Restored before the comparisons. The plain "pa" checked last shows that the accented letter
  // does affect the response.
  std::setlocale(LC_CTYPE, saved_locale.c_str());
  EXPECT_EQ(utf8, latin1);
  EXPECT_NE(utf8, nt_response("pa"));
}

TEST(NtlmAuthenticate, LongUserNamesStillFit)
{
  std::string login = "D\\" + std::string(300, 'x');
  ntlm_exchange ntlm = challenged_exchange();
  bool done = false;
  bytes m = message_of(ntlm_output(&ntlm, login.c_str(), "Password", &done));
  // The message is 413 bytes long, so its length no longer fits into one byte: bytes 56 and 57
  // hold 9D and 01. The user starts at 65, after the header and the one-letter domain.
  ASSERT_EQ(m.size(), 64u + 1 + 300 + 48);
  EXPECT_EQ(m[56] | m[57] << 8, static_cast<int>(m.size()));
  EXPECT_EQ(m[40] | m[41] << 8, 65);                 // user offset
  EXPECT_EQ(m.substr(m.size() - 24), bytes(nt_v1_response, 24));
}

TEST(NtlmAuthenticate, NoFurtherMessageAfterTheAuthenticate)
{
  ntlm_exchange ntlm = challenged_exchange();
  bool done = false;
  std::free(ntlm_output(&ntlm, "u", "p", &done));
  // Reset so that the second call has to set it again by itself.
  done = false;
  EXPECT_EQ(ntlm_output(&ntlm, "u", "p", &done), nullptr);
  EXPECT_TRUE(done);
}

TEST(NtlmInput, AdvancesThroughThePhasesAndRefusesBadValues)
{
  ntlm_exchange ntlm;
  EXPECT_FALSE(ntlm_input(&ntlm, "ntlm"));      // spelled in upper case only
  EXPECT_FALSE(ntlm_input(&ntlm, "Negotiate"));
  EXPECT_TRUE(ntlm_input(&ntlm, "NTLM"));
  EXPECT_EQ(ntlm.phase, NTLM_TYPE1_DUE);
  // A bare scheme is accepted only at the start. A refused value leaves the phase as it was, so
  // the valid challenge below still works.
  EXPECT_FALSE(ntlm_input(&ntlm, "NTLM  "));     // empty again in mid-exchange
  EXPECT_FALSE(ntlm_input(&ntlm, "NTLM T!RM"));  // malformed Base64
  EXPECT_EQ(ntlm.phase, NTLM_TYPE1_DUE);

  EXPECT_TRUE(ntlm_input(&ntlm, challenge_header(server_challenge).c_str()));
  EXPECT_EQ(ntlm.phase, NTLM_TYPE2_RECEIVED);
  EXPECT_EQ(bytes(ntlm.server_challenge, 8), bytes(server_challenge, 8));

  // A message shorter than 48 bytes is taken but leaves the challenge.
  const unsigned char other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // At 40 bytes the message does contain the nines where the challenge belongs, so the unchanged
  // value shows that the length decides.
  EXPECT_TRUE(ntlm_input(&ntlm, challenge_header(other, 40).c_str()));
  EXPECT_EQ(bytes(ntlm.server_challenge, 8), bytes(server_challenge, 8));
}

} // namespace
