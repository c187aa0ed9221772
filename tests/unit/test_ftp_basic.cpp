#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connect.h"
#include "ftp-basic.h"
#include "host.h"
#include "init.h"
#include "scripted_peer.h"

namespace {

std::string addr_text(const ip_address &a)
{
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.family, a.bytes, buf, sizeof buf);
  return buf;
}

TEST(FtpResponse, MultiLineReplyEndsAtFinalLine)
{
  scripted_peer p("220-Welcome\r\n220-more\r\n 220 not final\r\n220 Ready\r\n");
  char *line = nullptr;
  ASSERT_EQ(ftp_response(p.fd(), &line), FTP_COMMAND_OK);
  EXPECT_STREQ(line, "220 Ready");
  EXPECT_STREQ(ftp_last_respline, "220 Ready");
  free(line);
}

TEST(FtpResponse, NoFinalLineBeforeTheEndIsAReadError)
{
  for (const char *text : {"220\r\n", "220-x\r\n", "", "22x ok\r\n"}) {
    scripted_peer p(text);
    char *line = nullptr;
    EXPECT_EQ(ftp_response(p.fd(), &line), FTP_READ_ERROR) << text;
    EXPECT_EQ(line, nullptr);
  }
}

TEST(FtpResponse, EndlessLinesAndRepliesAreCutOff)
{
  {
    // One line longer than any server sends, with no end in sight.
    scripted_peer p(std::string(100000, 'x'));
    char *line = nullptr;
    EXPECT_EQ(ftp_response(p.fd(), &line), FTP_READ_ERROR);
  }
  {
    std::string many;
    for (int i = 0; i < 5000; i++)
      many += "220-again\r\n";
    many += "220 finally\r\n";
    scripted_peer p(many);
    char *line = nullptr;
    EXPECT_EQ(ftp_response(p.fd(), &line), FTP_READ_ERROR);
  }
}

TEST(FtpRequest, NewlinesInArgumentsBecomeSpaces)
{
  char *line = ftp_request("CWD", "a\r\nDELE x");
  EXPECT_STREQ(line, "CWD a  DELE x\r\n");
  free(line);
  line = ftp_request("PASV", nullptr);
  EXPECT_STREQ(line, "PASV\r\n");
  free(line);
}

TEST(FtpRequest, APasswordWithANewlineIsNeverShown)
{
  testing::internal::CaptureStderr();
  opt.debug = true;
  char *line = ftp_request("PASS", "se\ncret");
  opt.debug = false;
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(line, "PASS se cret\r\n");
  free(line);
  EXPECT_NE(logged.find("Detected newlines in PASS"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("cret"), std::string::npos) << logged;
}

TEST(FtpLogin, RepliesMapToResults)
{
  struct {
    const char *replies;
    uerr_t result;
    bool pass_sent;
  } cases[] = {
      {"220 hi\r\n331 pw\r\n230 ok\r\n", FTP_COMMAND_OK, true},
      {"220 hi\r\n331 pw\r\n530 no\r\n", FTP_LOGIN_INCORRECT, true},
      {"220 hi\r\n530 no\r\n", FTP_LOGIN_REFUSED, false},
      {"220 hi\r\n230 in\r\n", FTP_COMMAND_OK, false},
      {"421 busy\r\n", FTP_SERVER_ERROR, false},
      {"220-hi\r\n", FTP_READ_ERROR, false},
      // A challenge this client cannot answer: the pass phrase stays here.
      {"220 hi\r\n331 otp-sha1 99 ab12cd ext\r\n230 ok\r\n", FTP_LOGIN_REFUSED, false},
      {"220 hi\r\n331 s/key 99x\r\n230 ok\r\n", FTP_LOGIN_REFUSED, false},
  };
  for (const auto &c : cases) {
    scripted_peer p(c.replies);
    EXPECT_EQ(ftp_login(p.fd(), "user", "secret"), c.result) << c.replies;
    std::string sent = p.sent();
    EXPECT_EQ(sent.find("USER user\r\n") == 0, std::strncmp(c.replies, "220 ", 4) == 0) << sent;
    EXPECT_EQ(sent.find("PASS secret\r\n") != std::string::npos, c.pass_sent) << c.replies;
  }
}

TEST(FtpOtpChallenge, FoundAnywhereInTheReply)
{
  struct {
    const char *line;
    int result;
    int sequence;
    const char *seed;
  } cases[] = {
      {"331 s/key 99 ab12cd", 1, 99, "ab12cd"},
      {"331 opiekey 5 Seed1", 1, 5, "seed1"},
      {"331 Response to otp-md5 499 ke1234 ext required for skey.", 1, 499, "ke1234"},
      {"331 Password required for bob.", 0, 0, nullptr},
      {"331 otp-sha1 10 abc ext", -1, 0, nullptr},
      {"331 s/key 99x", -1, 0, nullptr},
      {"331 otp-md5 99999999 abc", -1, 0, nullptr},
      {"331 otp-md5 9 bad!seed", -1, 0, nullptr},
      {"331 otp-md5 9 ", -1, 0, nullptr},
  };
  for (const auto &c : cases) {
    int sequence = 0;
    char *seed = nullptr;
    EXPECT_EQ(ftp_otp_challenge(c.line, &sequence, &seed), c.result) << c.line;
    if (c.result == 1) {
      EXPECT_EQ(sequence, c.sequence);
      EXPECT_STREQ(seed, c.seed);
    }
    free(seed);
  }
}

TEST(FtpPassive, PasvReplies)
{
  ip_address a;
  int port = 0;
  ASSERT_EQ(ftp_parse_pasv_reply("227 Entering Passive Mode (192,168,1,2,4,1)", &a, &port), FTP_COMMAND_OK);
  EXPECT_EQ(addr_text(a), "192.168.1.2");
  EXPECT_EQ(port, 1025);
  ASSERT_EQ(ftp_parse_pasv_reply("227 =192,168,1,2,4,1", &a, &port), FTP_COMMAND_OK);
  EXPECT_EQ(port, 1025);
  for (const char *bad : {"227 (1,2,3,4,5)", "227 no digits", "227", "22"})
    EXPECT_EQ(ftp_parse_pasv_reply(bad, &a, &port), FTP_BAD_PASV_REPLY) << bad;
}

TEST(FtpPassive, EpsvReplies)
{
  int port = 0;
  ASSERT_EQ(ftp_parse_epsv_reply("229 Entering Extended Passive Mode (|||6446|)", &port), FTP_COMMAND_OK);
  EXPECT_EQ(port, 6446);
  ASSERT_EQ(ftp_parse_epsv_reply("229 (!!!6446!)", &port), FTP_COMMAND_OK);
  EXPECT_EQ(port, 6446);
  for (const char *bad : {"229 (|||6446)", "229 (||6446|)", "229 |||6446|", "229 (|||99999|)", "229 (||||)",
                          "229 (\x01\x01\x01" "5\x01)"})
    EXPECT_EQ(ftp_parse_epsv_reply(bad, &port), FTP_BAD_PASV_REPLY) << bad;
}

TEST(FtpPassive, LpsvReplies)
{
  ip_address a;
  int port = 0;
  ASSERT_EQ(ftp_parse_lpsv_reply("228 Entering Long Passive Mode (4,4,10,0,0,1,2,4,1)", &a, &port), FTP_COMMAND_OK);
  EXPECT_EQ(addr_text(a), "10.0.0.1");
  EXPECT_EQ(port, 1025);
  ASSERT_EQ(ftp_parse_lpsv_reply("228 (6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,0,21)", &a, &port), FTP_COMMAND_OK);
  EXPECT_EQ(addr_text(a), "::1");
  EXPECT_EQ(port, 21);
  for (const char *bad : {"228 (4,16,1,2,3,4,2,0,21)", "228 (6,4,1,2,3,4,2,0,21)", "228 (5,4,1,2,3,4,2,0,21)",
                          "228 (4,4,1,2,3,4,3,0,21)", "228 (4,4,1,2,3)"})
    EXPECT_EQ(ftp_parse_lpsv_reply(bad, &a, &port), FTP_BAD_PASV_REPLY) << bad;
}

TEST(FtpCommands, SystPwdSizeAndList)
{
  EXPECT_EQ(ftp_parse_syst_reply("215 UNIX Type: L8"), SERVER_UNIX);
  EXPECT_EQ(ftp_parse_syst_reply("215 Windows_NT"), SERVER_WINNT);
  EXPECT_EQ(ftp_parse_syst_reply("215 VMS V5.5"), SERVER_VMS);
  EXPECT_EQ(ftp_parse_syst_reply("215"), SERVER_OTHER);

  {
    scripted_peer p("257 \"/pub\" is current directory\r\n");
    char *dir = strdup("/old");
    EXPECT_EQ(ftp_pwd(p.fd(), &dir), FTP_COMMAND_OK);
    EXPECT_STREQ(dir, "/pub");
    free(dir);
  }
  {
    scripted_peer p("550 no\r\n");
    char *dir = nullptr;
    EXPECT_EQ(ftp_pwd(p.fd(), &dir), FTP_SERVER_ERROR);
  }
  struct {
    const char *reply;
    wgint size;
  } sizes[] = {{"213 12345\r\n", 12345}, {"550 SIZE not allowed\r\n", 0}, {"213 junk\r\n", 0}, {"213 -5\r\n", 0}};
  for (const auto &s : sizes) {
    scripted_peer p(s.reply);
    wgint size = -1;
    EXPECT_EQ(ftp_size(p.fd(), "f", &size), FTP_COMMAND_OK);
    EXPECT_EQ(size, s.size) << s.reply;
  }
  {
    scripted_peer p("550 no -a here\r\n150 here it comes\r\n");
    EXPECT_EQ(ftp_list(p.fd(), nullptr, SERVER_UNIX), FTP_COMMAND_OK);
    EXPECT_EQ(p.sent(), "LIST -a\r\nLIST\r\n");
  }
  {
    scripted_peer p("150 here it comes\r\n");
    EXPECT_EQ(ftp_list(p.fd(), nullptr, SERVER_VMS), FTP_COMMAND_OK);
    EXPECT_EQ(p.sent(), "LIST\r\n");
  }
  {
    scripted_peer p("213 20200102030405\r\n");
    long long t = 0;
    EXPECT_EQ(ftp_mdtm(p.fd(), "f", &t), FTP_COMMAND_OK);
    EXPECT_EQ(t, 1577934245LL);
  }
}

TEST(FtpCommands, TransferTypeAndAnnouncedSize)
{
  EXPECT_EQ(ftp_process_type("type=a"), 'A');
  EXPECT_EQ(ftp_process_type("TYPE=i"), 'I');
  EXPECT_EQ(ftp_process_type("type="), 'I');
  EXPECT_EQ(ftp_process_type(nullptr), 'I');
  EXPECT_EQ(reply_byte_count("150 Opening BINARY mode data connection for x (1234 bytes)."), 1234);
  EXPECT_EQ(reply_byte_count("150 Opening (for x) (77 Bytes)"), 77);
  EXPECT_EQ(reply_byte_count("150 Opening (12 apples)"), 0);
  EXPECT_EQ(reply_byte_count("150 (99999999999999999999999 bytes)"), 0);
}

} // namespace
