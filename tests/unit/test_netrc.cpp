// The credentials file: tokens, grammar and lookups.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "init.h"
#include "netrc.h"

namespace {

// Puts a credentials file into a fresh home directory for one test and removes both at its end.
struct NetrcFile {
  std::string dir, path;
  explicit NetrcFile(const char *text)
  {
    // mkdtemp() writes the final name into its argument, so this has to be an array and not a
    // literal.
    char tmpl[] = "/tmp/netrcXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/.netrc";
    FILE *f = std::fopen(path.c_str(), "w");
    fchmod(fileno(f), 0600);
    std::fputs(text, f);
    std::fclose(f);
    setenv("HOME", dir.c_str(), 1);
    // The home directory and the parsed entries may be remembered from an earlier test. Both are
    // dropped after HOME has changed, so the next lookup reads this file.
    home_dir_forget();
    defaults();
    netrc_reset();
  }
  ~NetrcFile()
  {
    // The file goes first, because rmdir() only removes an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
    netrc_reset();
  }
};

} // namespace

TEST(Netrc, LookupRules)
{
  NetrcFile f("machine Example.COM login alice password secret\n"
              "machine nologin.example password orphan\n"
              "default login anon password guest\n");
  const char *user = nullptr, *pass = nullptr;
  search_netrc("example.com", &user, &pass, false);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(pass, "secret");

  // A user name given by the caller is kept, and a password is filled in only from an entry with
  // that login; here there is none for bob.
  user = "bob";
  pass = nullptr;
  search_netrc("example.com", &user, &pass, false);
  EXPECT_STREQ(user, "bob");
  EXPECT_EQ(pass, nullptr);

  user = pass = nullptr;
  search_netrc("nologin.example", &user, &pass, false);
  EXPECT_EQ(user, nullptr);

  search_netrc("unknown.example", &user, &pass, false);
  EXPECT_EQ(user, nullptr);
  // The last argument allows the "default" entry, which the same lookup with false passed over.
  search_netrc("unknown.example", &user, &pass, true);
  EXPECT_STREQ(user, "anon");
  EXPECT_STREQ(pass, "guest");

  user = "given";
  pass = nullptr;
  search_netrc("unknown.example", &user, &pass, true);
  EXPECT_STREQ(user, "given");
  EXPECT_EQ(pass, nullptr);
}

// A macro definition runs to the next empty line, so "machine hidden" is part of its body and the
// list holds just a, b and c. A value may stand on the line after its keyword, as u3 does.
TEST(Netrc, TokensQuotesMacdefAndKeywordsAcrossLines)
{
  NetrcFile f("# comment\n"
              "machine a login u1 password \"two words\"\n"
              "machine b login u2 password two\\ words\n"
              "macdef init\n"
              "machine hidden login x password y\n"
              "\n"
              "machine c login\n"
              "u3 password p3 account acct\n");
  netrc_entry *list = parse_netrc(f.path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->host, "a");
  EXPECT_STREQ(list->password, "two words");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->password, "two words");
  ASSERT_NE(list->next->next, nullptr);
  EXPECT_STREQ(list->next->next->host, "c");
  EXPECT_STREQ(list->next->next->login, "u3");
  EXPECT_STREQ(list->next->next->password, "p3");
  EXPECT_EQ(list->next->next->next, nullptr);
  free_netrc(list);
}

// The line end belongs to no token, even to a quoted one the line leaves
// open or one that ends in a backslash.
TEST(Netrc, LineEndIsNoPartOfAValue)
{
  // The first line ends in CR LF, and neither byte may enter the password. The second ends in a
  // backslash, which has nothing to escape and is kept.
  NetrcFile f("machine a login u password \"open quote\r\n"
              "machine b login u password ends\\\n"
              "machine c login u password \"open\n");
  netrc_entry *list = parse_netrc(f.path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->password, "open quote");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->password, "ends\\");
  ASSERT_NE(list->next->next, nullptr);
  EXPECT_STREQ(list->next->next->password, "open");
  free_netrc(list);
}

TEST(Netrc, OffSettingAndMissingFile)
{
  NetrcFile f("machine a login u password p\n");
  opt.netrc = false;
  const char *user = nullptr, *pass = nullptr;
  search_netrc("a", &user, &pass, false);
  EXPECT_EQ(user, nullptr);
  opt.netrc = true;
  unlink(f.path.c_str());
  // Drops entries read earlier, so the search has to look for the file that was just removed.
  netrc_reset();
  search_netrc("a", &user, &pass, false);
  EXPECT_EQ(user, nullptr);
}
