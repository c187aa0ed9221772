/*
 * Checks the record of hosts that must be reached over HTTPS: reading the header, looking hosts
 * up, and keeping the store in a file. Times are passed in relative to the constant NOW, so expiry
 * can be checked without waiting. A store is loaded from a file, changed by notes and saved again;
 * saving merges with what the file holds by then, so the order of the calls matters. Cases whose
 * messages are checked run in a child, whose exit status names the failed step.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsts.h"
#include "in_child.h"
#include "init.h"

namespace {

const time_t NOW = 1700000000;

// ASSERT_NE returns from this helper only, so after a failure the calling test goes on.
void write_file(const std::string &path, const std::string &text)
{
  FILE *fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs(text.c_str(), fp);
  std::fclose(fp);
}

TEST(HstsHeader, TableOfValues)
{
  // A header needs one valid max-age, and repeating a known directive makes it invalid. A quoted
  // value may hold a semicolon, so the one inside report-uri does not start a new directive.
  struct {
    const char *value;
    bool ok;
    wgint max_age;
    bool include;
  } cases[] = {
      {"max-age=31536000", true, 31536000, false},
      {"max-age=31536000; includeSubDomains", true, 31536000, true},
      {"  MAX-AGE = 60 ;INCLUDESUBDOMAINS  ", true, 60, true},
      {"max-age=\"600\"", true, 600, false},
      {"includeSubDomains; max-age=0", true, 0, true},
      {";; max-age=5;;", true, 5, false},
      {"max-age=5; preload; report-uri=\"https://x/;y\"", true, 5, false}, // unknown directives are ignored
      {"max-age=99999999999999999999999", true, 10000000000LL, false},     // clamped
      {"", false, 0, false},
      {"includeSubDomains", false, 0, false},
      {"max-age=", false, 0, false},
      {"max-age=-1", false, 0, false},
      {"max-age=1.5", false, 0, false},
      {"max-age=abc", false, 0, false},
      {"max-age=5; max-age=6", false, 0, false},
      {"max-age=5; includeSubDomains; includeSubDomains", false, 0, false},
      {"max-age=\"5", false, 0, false},
      {"max-age=5 6", false, 0, false},
      {"=5", false, 0, false},
  };
  for (const auto &c : cases) {
    // A value no case expects, so a parser that returns true without setting age is caught.
    wgint age = -7;
    bool include = false;
    EXPECT_EQ(hsts_parse_header(c.value, &age, &include), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(age, c.max_age) << c.value;
      EXPECT_EQ(include, c.include) << c.value;
    }
  }
}

TEST(HstsStore, KnownHostsExactSubdomainsAndExpiry)
{
  hsts_store s;
  // Letter case and the final dot make no difference to later lookups. The policy holds for 100
  // seconds, that is up to NOW + 99.
  hsts_store_note(s, "Example.ORG.", 100, false, NOW);
  hsts_store_note(s, "wide.test", 100, true, NOW);
  struct {
    const char *host;
    time_t at;
    bool known;
  } cases[] = {
      {"example.org", NOW, true},
      {"EXAMPLE.org.", NOW + 99, true},
      {"example.org", NOW + 100, false}, // expired
      {"www.example.org", NOW, false},   // no includeSubDomains
      {"wide.test", NOW, true},
      {"a.b.wide.test", NOW + 50, true},
      {"otherwide.test", NOW, false},    // a label boundary, not a suffix
      {"test", NOW, false},
      {"a.wide.test", NOW + 100, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hsts_known_host_p(s, c.host, c.at), c.known) << c.host << " at " << c.at - NOW;

  // A host's own newer policy replaces the old one; max-age=0 forgets it.
  hsts_store_note(s, "wide.test", 100, false, NOW + 10);
  // The newer note dropped includeSubDomains, so the subdomain is unknown while the host itself
  // still counts.
  EXPECT_FALSE(hsts_known_host_p(s, "a.wide.test", NOW + 10));
  EXPECT_TRUE(hsts_known_host_p(s, "wide.test", NOW + 10));
  // At NOW + 10 the first policy would still have 90 seconds left, so it is max-age 0 that ends
  // it.
  hsts_store_note(s, "example.org", 0, false, NOW + 10);
  EXPECT_FALSE(hsts_known_host_p(s, "example.org", NOW + 10));
}

TEST(HstsStore, AddressesAreNeverNoted)
{
  hsts_store s;
  // The last one shows that a final dot does not hide an address.
  for (const char *host : {"127.0.0.1", "::1", "2001:db8::1", "10.1.2.3."})
    hsts_store_note(s, host, 1000, true, NOW);
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_FALSE(hsts_host_eligible_p("192.168.0.1"));
  EXPECT_TRUE(hsts_host_eligible_p("host.test"));
}

TEST(HstsStore, FileRoundTripBadLinesAndExpiredHosts)
{
  in_child::temp_dir dir;
  std::string file = dir / "store";
  // Fields are host, subdomain flag, time noted and max-age. good.test lasts until 1699990000 +
  // 100000 = 1700090000, after NOW; expired.test ended at 1600000010.
  write_file(file, "# comment\n"
                   "\n"
                   "good.test\t1\t1699990000\t100000\n"
                   "bad line\n"
                   "expired.test 0 1600000000 10\n"
                   "spaces.test   0   1699999000   5000\r\n"
                   "bad_flag.test\t2\t1699990000\t100000\n"
                   "extra.test\t0\t1699990000\t100000\tmore\n"
                   "neg.test\t0\t-5\t100000\n");
  std::string err = dir / "err";
  int status = in_child::run(dir.path, err, [&] {
    hsts_store s;
    if (hsts_store_load(s, file.c_str(), NOW) != HSTS_LOADED)
      return 10;
    if (s.hosts.size() != 2 || !hsts_known_host_p(s, "x.good.test", NOW) || !hsts_known_host_p(s, "spaces.test", NOW))
      return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
  std::string messages = in_child::read_file(err);
  // Line numbers count the comment and the blank line too: "bad line" is 4, bad_flag.test 7,
  // extra.test 8, neg.test 9.
  for (int line : {4, 7, 8, 9})
    EXPECT_NE(messages.find(":" + std::to_string(line) + ": HSTS entry not understood, skipped."), std::string::npos)
        << messages;
  EXPECT_EQ(messages.find(":5:"), std::string::npos) << messages; // expired is no error
}

TEST(HstsStore, SaveMergesWhatAnotherRunWrote)
{
  in_child::temp_dir dir;
  std::string file = dir / "store";
  write_file(file, "old.test\t0\t1699990000\t100000\n"
                   "gone.test\t0\t1699990000\t100000\n"
                   "shared.test\t0\t1699990000\t100000\n");
  // Two runs start from the same file.
  hsts_store a, b;
  ASSERT_EQ(hsts_store_load(a, file.c_str(), NOW), HSTS_LOADED);
  ASSERT_EQ(hsts_store_load(b, file.c_str(), NOW), HSTS_LOADED);
  hsts_store_note(a, "from-a.test", 1000, false, NOW);
  hsts_store_note(a, "gone.test", 0, false, NOW); // a forgets it
  // a notes this host at NOW + 5 and b at NOW + 1; b saves last, yet a's policy must remain.
  hsts_store_note(a, "shared.test", 1000, true, NOW + 5);
  hsts_store_note(b, "from-b.test", 1000, true, NOW + 1);
  hsts_store_note(b, "shared.test", 2000, false, NOW + 1); // older than a's
  // a saves first, so b's save meets a file that has changed since b loaded it.
  ASSERT_TRUE(hsts_store_save(a, file.c_str(), NOW + 10));
  ASSERT_TRUE(hsts_store_save(b, file.c_str(), NOW + 10));

  hsts_store merged;
  ASSERT_EQ(hsts_store_load(merged, file.c_str(), NOW + 10), HSTS_LOADED);
  EXPECT_TRUE(hsts_known_host_p(merged, "from-a.test", NOW + 10));
  EXPECT_TRUE(hsts_known_host_p(merged, "x.from-b.test", NOW + 10));
  EXPECT_TRUE(hsts_known_host_p(merged, "old.test", NOW + 10));
  // b read gone.test before a forgot it, but b only read it: it stays gone.
  EXPECT_FALSE(hsts_known_host_p(merged, "gone.test", NOW + 10));
  // The newer policy of a host wins, whichever run wrote last.
  EXPECT_TRUE(hsts_known_host_p(merged, "sub.shared.test", NOW + 10));

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(HstsStore, NewStoreIsCreatedForTheOwnerOnly)
{
  in_child::temp_dir dir;
  std::string file = dir / "new-store";
  // With this mask a file created with mode 0666 would become 0644, so 0600 has to come from the
  // code that saves.
  mode_t old = umask(022);
  hsts_store s;
  // A store file that does not exist yet counts as loaded, not as an error.
  ASSERT_EQ(hsts_store_load(s, file.c_str(), NOW), HSTS_LOADED);
  hsts_store_note(s, "new.test", 1000, false, NOW);
  EXPECT_TRUE(hsts_store_save(s, file.c_str(), NOW));
  // The mask belongs to the whole process, so it is put back for later tests.
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = in_child::read_file(file);
  EXPECT_NE(text.find("new.test\t0\t1700000000\t1000\n"), std::string::npos) << text;
}

TEST(HstsStore, SymbolicLinkAndUnreadableStoresAreLeftAlone)
{
  in_child::temp_dir dir;
  std::string target = dir / "target", link = dir / "link", locked = dir / "locked";
  write_file(target, "t.test\t0\t1699990000\t100000\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  write_file(locked, "l.test\t0\t1699990000\t100000\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // The child may run as another user and still has to reach the files in here.
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  std::string err = dir / "err";
  int status = in_child::run(dir.path, err, [&] {
    // Root reads any file: the unreadable case needs a plain user.
    bool root = geteuid() == 0;
    // Done in the child, as the change cannot be undone; the test process keeps its rights.
    if (root && setuid(65534) != 0)
      return 20;
    hsts_store s;
    // The target is a valid store, so an empty result means that the link itself was refused.
    if (hsts_store_load(s, link.c_str(), NOW) != HSTS_REFUSED || !s.hosts.empty())
      return 21;
    hsts_store_note(s, "n.test", 100, false, NOW);
    if (hsts_store_save(s, link.c_str(), NOW))
      return 22;
    if (hsts_store_load(s, locked.c_str(), NOW) != HSTS_REFUSED)
      return 23;
    return 0;
  });
  EXPECT_EQ(status, 0);
  std::string messages = in_child::read_file(err);
  EXPECT_NE(messages.find("is a symbolic link: not used."), std::string::npos) << messages;
  EXPECT_NE(messages.find("Cannot read HSTS store"), std::string::npos) << messages;
  // The link still points where it did, and its target is untouched.
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(in_child::read_file(target), "t.test\t0\t1699990000\t100000\n");
}

} // namespace
