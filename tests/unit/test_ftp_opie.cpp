// One-time passwords: RFC 2289 otp-md5 responses.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connect.h"
#include "ftp-basic.h"
#include "ftp-opie.h"
#include "scripted_peer.h"

namespace {

// RFC 2289 appendix C, MD5 (every row of the RFC's table). The seeds are
// written as the RFC writes them; the response uses them in lower case.
const struct {
  const char *pass, *seed;
  int count;
  const char *words;
} rfc2289_md5[] = {
    {"This is a test.", "TeSt", 0, "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
};

TEST(SkeyResponse, Rfc2289Md5Vectors)
{
  for (const auto &v : rfc2289_md5) {
    SCOPED_TRACE(std::string(v.pass) + " / " + v.seed + " / " + std::to_string(v.count));
    const char *r = skey_response(v.count, v.seed, v.pass);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r, v.words);
  }
  // The seed is case-blind; a negative count hashes no further.
  EXPECT_STREQ(skey_response(99, "TEST", "This is a test."), "BAIL TUFT BITS GANG CHEF THY");
  EXPECT_STREQ(skey_response(-5, "test", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
}

TEST(SkeyResponse, SixWordsOfOneToFourLettersUpToTheCap)
{
  for (int count : {2, 17, 500, SKEY_MAX_SEQUENCE}) {
    const char *r = skey_response(count, "ke1234", "a pass phrase");
    ASSERT_TRUE(r);
    std::istringstream words(r);
    std::string w;
    int n = 0;
    while (words >> w) {
      ++n;
      EXPECT_TRUE(w.size() >= 1 && w.size() <= 4) << r;
      EXPECT_EQ(w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << r;
    }
    EXPECT_EQ(n, 6) << r;
  }
  // A server cannot make the client hash without end.
  EXPECT_EQ(skey_response(SKEY_MAX_SEQUENCE + 1, "ke1234", "x"), nullptr);
  EXPECT_EQ(skey_response(2000000000, "ke1234", "x"), nullptr);
}

TEST(SkeyResponse, ExtractReadsBitFieldsAcrossBytes)
{
  const unsigned char bytes[] = {0xA5, 0x0F, 0xF0, 0x00, 0x00};
  EXPECT_EQ(extract(bytes, 0, 1), 1u);
  EXPECT_EQ(extract(bytes, 0, 8), 0xA5u);
  EXPECT_EQ(extract(bytes, 4, 8), 0x50u);
  EXPECT_EQ(extract(bytes, 6, 11), 0x21Fu); // 01 0000 1111 1
  EXPECT_EQ(extract(bytes, 12, 8), 0xFFu);
  EXPECT_EQ(extract(bytes, 0, 16), 0xA50Fu);
}

// The login sends the response, never the pass phrase, to a challenge
// anywhere in the 331 reply.
TEST(SkeyLogin, ChallengeAnsweredWithTheResponse)
{
  const struct {
    const char *reply;
    const char *pass_line;
  } cases[] = {
      {"331 otp-md5 99 TeSt ext", "PASS BAIL TUFT BITS GANG CHEF THY\r\n"},
      {"331 Response to s/key 1 alpha1 required for user.", "PASS FACT HOOF AT FIST SITE KENT\r\n"},
      {"331 otp-md5 10001 test", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    scripted_peer peer(std::string("220 hi\r\n") + c.reply + "\r\n230 in\r\n");
    const char *pass = std::strstr(c.reply, "TeSt") ? "This is a test." : "AbCdEfGhIjK";
    EXPECT_EQ(ftp_login(peer.fd(), "user", pass), c.pass_line ? FTP_COMMAND_OK : FTP_LOGIN_REFUSED);
    std::string sent = peer.sent();
    EXPECT_EQ(sent.rfind("USER user\r\n", 0), 0u) << sent;
    if (c.pass_line)
      EXPECT_NE(sent.find(c.pass_line), std::string::npos) << sent;
    else
      EXPECT_EQ(sent.find("PASS"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(pass), std::string::npos) << sent;
  }
}

} // namespace
