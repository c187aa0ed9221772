/*
 * Pins down how Set-Cookie text is parsed, which domains and paths a cookie may claim, which
 * requests get it back and how a jar survives a trip through a file. The first tests call the
 * parser and the matching helpers directly, mostly through tables. The Jar fixture then drives a
 * live jar: set() feeds in the cookie text of a reply and header() asks what a request would send,
 * so storage is judged by its visible effect. CookieFile adds a temporary directory and resets the
 * global opt.keepsessioncookies before and after each test, so one test's choice cannot leak into
 * the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cookies.h"
#include "init.h"

namespace {

// Passed to the parser in place of the clock, so relative expiries can be compared exactly. The
// dates in the table lie well to either side of it: 1994 is past, 2100 is future.
const time_t NOW = 1700000000;
// The last second of the year 9999 in UTC, where an oversized lifetime is capped: Max-Age=1e300
// must end here instead of overflowing time_t.
const time_t YEAR_9999_END = 253402300799;

// The rows fix some rules that are easy to break. Max-Age drops its fraction, so 3600.9 gives NOW
// + 3600, and it beats an earlier Expires, so 60 seconds win over the year 2100. Zero asks for
// deletion, -5 gives a cookie that has already expired, and -1 is a syntax error. An unreadable
// Expires date is ignored, but an empty one rejects the whole text.
TEST(SetCookieParse, TableOfValues)
{
  // DELETE is a special case of permanent: the checks below expect the permanent flag for both
  // kinds and delete_requested for DELETE alone.
  enum { SESSION, PERMANENT, DELETE };
  struct {
    const char *text;
    bool ok;
    // Null in the rejected rows, which is why the loop must move on before comparing them.
    const char *name, *value;
    int kind;
    time_t expires; // for PERMANENT and DELETE
  } cases[] = {
      {"a=1", true, "a", "1", SESSION, 0},
      {"  a = 1  ; path=/x", true, "a", "1", SESSION, 0},
      {"a=\"x y\"", true, "a", "\"x y\"", SESSION, 0}, // the quotes are kept
      {"a=\"\"", true, "a", "\"\"", SESSION, 0},
      {"a=", true, "a", "", SESSION, 0},
      {"a=1; Version=1; Comment=\"hi; there\"; HttpOnly", true, "a", "1", SESSION, 0},
      {"a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT", true, "a", "1", DELETE, 784111777},
      {"a=1; expires=Sunday, 06-Nov-94 08:49:37 GMT", true, "a", "1", DELETE, 784111777},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", true, "a", "1", PERMANENT, 4102444800},
      {"a=1; Expires=sometime soon", true, "a", "1", SESSION, 0}, // bad date: ignored
      {"a=1; Max-Age=0", true, "a", "1", DELETE, NOW},
      {"a=1; Max-Age=3600.9", true, "a", "1", PERMANENT, NOW + 3600},
      {"a=1; max-age=-5", true, "a", "1", PERMANENT, NOW - 5},
      {"a=1; Max-Age=1e300", true, "a", "1", PERMANENT, YEAR_9999_END},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=60", true, "a", "1", PERMANENT, NOW + 60},
      {"a", false, nullptr, nullptr, 0, 0},
      {"=1", false, nullptr, nullptr, 0, 0},
      {"", false, nullptr, nullptr, 0, 0},
      {"a=1; Max-Age=-1", false, nullptr, nullptr, 0, 0},
      {"a=1; Max-Age=abc", false, nullptr, nullptr, 0, 0},
      {"a=1; Max-Age=", false, nullptr, nullptr, 0, 0},
      {"a=1; Domain=", false, nullptr, nullptr, 0, 0},
      {"a=1; Domain", false, nullptr, nullptr, 0, 0},
      {"a=1; Path=", false, nullptr, nullptr, 0, 0},
      {"a=1; Expires=", false, nullptr, nullptr, 0, 0},
      {"a=1;; b=2", false, nullptr, nullptr, 0, 0},
      {"a=\"open", false, nullptr, nullptr, 0, 0},
      {"a=1; x y", false, nullptr, nullptr, 0, 0},
      // Control bytes would break the cookie file or a request head.
      {"a=b\x01" "c", false, nullptr, nullptr, 0, 0},
      {"a=b\tc", false, nullptr, nullptr, 0, 0},
      {"a=\"b\rc\"", false, nullptr, nullptr, 0, 0},
      {"a\x7f=1", false, nullptr, nullptr, 0, 0},
      {"a=1; Path=/x\ny", false, nullptr, nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    // A fresh cookie for each row, so no field can pass on a value left by the row before.
    cookie k;
    // A wrong verdict ends the test here, because the fields of k mean nothing if the parse did
    // not go as expected.
    ASSERT_EQ(parse_set_cookie(c.text, true, NOW, &k), c.ok) << c.text;
    if (!c.ok)
      continue;
    EXPECT_EQ(k.name, c.name) << c.text;
    EXPECT_EQ(k.value, c.value) << c.text;
    EXPECT_EQ(k.permanent, c.kind != SESSION) << c.text;
    EXPECT_EQ(k.delete_requested, c.kind == DELETE) << c.text;
    EXPECT_EQ(k.expires, c.kind == SESSION ? 0 : c.expires) << c.text;
  }
}

TEST(SetCookieParse, AttributesAreRecorded)
{
  cookie k;
  ASSERT_TRUE(parse_set_cookie("sid=x; Domain=.Site.zz; Path=/dir; Secure; HttpOnly", true, NOW, &k));
  EXPECT_EQ(k.domain, "Site.zz"); // one leading dot dropped
  EXPECT_TRUE(k.domain_given);
  EXPECT_EQ(k.path, "/dir");
  EXPECT_TRUE(k.secure);
  EXPECT_TRUE(k.http_only);

  // A repeated attribute takes its last value, and Secure counts by being present, whatever value
  // follows it. Since k is reused, the last check also shows that the Path of the first text does
  // not linger.
  ASSERT_TRUE(parse_set_cookie("sid=x; domain=a.zz; domain=b.zz; secure=no", true, NOW, &k));
  EXPECT_EQ(k.domain, "b.zz");
  EXPECT_TRUE(k.secure);
  EXPECT_FALSE(k.path_given);
}

TEST(SetCookieParse, SyntaxErrorNamesThePositionAndHidesTheValue)
{
  cookie k;
  // The second argument is false only in this test, and the call then reports on stderr, so the
  // output has to be captured before parsing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_set_cookie("sid=secret; Max-Age=abc", false, NOW, &k));
  std::string err = testing::internal::GetCapturedStderr();
  // The six letters of the value become six asterisks, so the printed text keeps its length and
  // the position still fits it. Here abc fills offsets 20 to 22, and 23 is the end of the text.
  EXPECT_EQ(err, "Syntax error in Set-Cookie: sid=******; Max-Age=abc at position 23.\n");
}

// The host must equal the domain or end in a dot followed by it, ignoring case, so a host can
// claim a parent but not a sibling. Equality is not enough for a public suffix: github.io may not
// claim even itself.
TEST(CookieDomain, CheckOverHostDomainPairs)
{
  struct {
    const char *host, *domain;
    bool ok;
  } cases[] = {
      {"w.site.zz", "site.zz", true},
      {"w.site.zz", ".site.zz", true},
      {"site.zz", "SITE.ZZ", true},
      {"www.abcd.zz", "abcd.zz", true},      // first component longer than 3
      {"x.co.zz", "co.zz", false},           // two short components
      {"a.xyz.zz", "xyz.zz", false},
      {"b.a.xyz.zz", "a.xyz.zz", true},      // three components
      {"x.ab.com", "ab.com", true},          // known top-level domain
      {"foobar.com", "bar.com", false},      // no dot before the tail
      {"foobar.site.zz", "bar.site.zz", false},
      {"othersite.zz", "site.zz", false},
      {"w.site.zz", "v.site.zz", false},
      {"w.site.zz.", "site.zz.", true},      // one trailing dot tolerated
      {"w.site..zz", "site..zz", false},     // empty component
      {"w.site.zz", "..site.zz", false},
      {"x.zz", "zz", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"a.10.0.0.1", "10.0.0.1", false},     // a dotted quad only for itself
      // Public suffixes belong to many owners.
      {"x.co.uk", "co.uk", false},
      {"user.github.io", "github.io", false},
      {"github.io", "github.io", false},
      {"www.example.co.uk", "example.co.uk", true},
      {"a.b.com", "com", false},
  };
  // The call takes the domain first, while the rows list the host first.
  for (const auto &c : cases)
    EXPECT_EQ(check_domain_match(c.domain, c.host), c.ok) << c.host << " / " << c.domain;
}

TEST(CookieHelpers, DottedQuadsAndPathPrefixes)
{
  EXPECT_TRUE(numeric_address_p("1.2.3.4"));
  // Only the shape counts: four groups of digits parted by single dots, with nothing before or
  // after.
  EXPECT_TRUE(numeric_address_p("999.0.00.1")); // not range-checked
  for (const char *t : {"1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4.", "a.2.3.4", "", "1.2.3.x"})
    EXPECT_FALSE(numeric_address_p(t)) << t;
  // The result is the length of the prefix plus one, which leaves 0 free to mean no match: "/ab"
  // has 3 bytes and gives 4, "/dir/" has 5 and gives 6.
  EXPECT_EQ(path_matches("/abc", "/ab"), 4); // a plain byte prefix
  EXPECT_EQ(path_matches("/dir/x", "/dir/"), 6);
  EXPECT_EQ(path_matches("/other", "/dir"), 0);
}

// Gives each test its own empty jar, freed when the test ends. Hosts and paths are passed as a
// request has them, with no leading slash on the path.
class Jar : public testing::Test {
protected:
  cookie_jar *jar = cookie_jar_new();
  ~Jar() override { cookie_jar_delete(jar); }

  // No time is passed in, so lifetimes set this way count from the real clock and not from NOW.
  void set(const char *host, int port, const char *path, const char *text, bool secure = false)
  {
    cookie_handle_set_cookie(jar, host, port, path, secure, text);
  }
  // The jar returns a heap string that the caller must free, or null when no cookie applies. Null
  // becomes "(none)" so that it can be compared like other text; freeing null does nothing.
  std::string header(const char *host, int port, const char *path, bool secure = false)
  {
    char *h = cookie_header(jar, host, port, path, secure);
    std::string out = h ? h : "(none)";
    std::free(h);
    return out;
  }
};

TEST_F(Jar, CookieWithoutAttributesBelongsToTheHostAndDirectory)
{
  set("w.site.zz", 80, "dir/page", "a=1");
  EXPECT_EQ(header("w.site.zz", 80, "dir/x"), "a=1");
  EXPECT_EQ(header("W.Site.ZZ", 80, "dir/x"), "a=1");
  EXPECT_EQ(header("w.site.zz", 8080, "dir/x"), "a=1"); // set on port 80: any port
  // Without a Domain attribute the cookie goes to the exact host alone, neither to its parent nor
  // to hosts below it.
  EXPECT_EQ(header("site.zz", 80, "dir/x"), "(none)");
  EXPECT_EQ(header("v.w.site.zz", 80, "dir/x"), "(none)");
  // The default path is the request's directory with its closing slash. "dir/page" gives /dir/,
  // which is no prefix of /dirx or of the root.
  EXPECT_EQ(header("w.site.zz", 80, "dirx"), "(none)");
  EXPECT_EQ(header("w.site.zz", 80, ""), "(none)");

  set("w.site.zz", 8080, "", "b=2");
  EXPECT_EQ(header("w.site.zz", 8080, ""), "b=2");
  EXPECT_EQ(header("w.site.zz", 80, ""), "(none)"); // limited to 8080
}

TEST_F(Jar, DomainAttributeWidensOrIsReplacedByTheHost)
{
  set("w.site.zz", 80, "", "a=1; Domain=.site.zz");
  EXPECT_EQ(header("a.site.zz", 80, "x"), "a=1");
  // A Domain attribute covers the named domain itself as well as the hosts under it.
  EXPECT_EQ(header("site.zz", 80, ""), "a=1");

  // A refused Domain does not cost the reply its cookie. A warning is printed and the cookie falls
  // back to the sending host, so x.co.zz gets it back and y.co.zz does not.
  testing::internal::CaptureStderr();
  set("x.co.zz", 80, "", "b=2; Domain=co.zz");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cookie coming from x.co.zz attempted to set domain to co.zz\n");
  EXPECT_EQ(header("x.co.zz", 80, ""), "b=2");
  EXPECT_EQ(header("y.co.zz", 80, ""), "(none)");

  testing::internal::CaptureStderr();
  set("user.github.io", 80, "", "c=3; Domain=github.io");
  // The text is dropped, but the call is still needed: it ends the capture, and googletest allows
  // only one stderr capture at a time.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(header("user.github.io", 80, ""), "c=3");
  EXPECT_EQ(header("other.github.io", 80, ""), "(none)");
}

TEST_F(Jar, PathAttributeMustCoverTheRequest)
{
  set("h.site.zz", 80, "dir/page", "a=1; Path=/other");
  // Unlike a refused Domain, a Path that does not cover the request discards the cookie. Had it
  // been stored, this request would match it.
  EXPECT_EQ(header("h.site.zz", 80, "other"), "(none)");
  set("h.site.zz", 80, "dir/page", "b=2; Path=/");
  EXPECT_EQ(header("h.site.zz", 80, "other"), "b=2");
}

TEST_F(Jar, ExpiryInThePastOrMaxAgeZeroDeletes)
{
  set("h.site.zz", 80, "", "a=1; Max-Age=100");
  set("h.site.zz", 80, "", "b=2");
  set("h.site.zz", 80, "", "c=3");
  set("h.site.zz", 80, "", "a=x; Max-Age=0");
  set("h.site.zz", 80, "", "b=y; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  // The values x and y in the deleting texts play no part; a cookie is found by its name, domain,
  // path and port. Both ways of deleting must leave c untouched.
  EXPECT_EQ(header("h.site.zz", 80, ""), "c=3");
  // A deletion for another path leaves the cookie alone.
  set("h.site.zz", 80, "", "c=3; Path=/p; Max-Age=0");
  EXPECT_EQ(header("h.site.zz", 80, ""), "c=3");
  set("h.site.zz", 80, "", "c=4; Max-Age=-5"); // stored, but already expired
  // The new c replaces the old one and is then held back by its expiry, so neither c=3 nor c=4 may
  // be sent.
  EXPECT_EQ(header("h.site.zz", 80, ""), "(none)");
}

TEST_F(Jar, ReplacingKeepsOneCookiePerDomainPathNameAndPort)
{
  set("h.site.zz", 80, "", "a=1");
  set("h.site.zz", 80, "", "a=2");
  // A second stored copy would show up here, because only cookies equal in both name and value are
  // merged when the header is built.
  EXPECT_EQ(header("h.site.zz", 80, ""), "a=2");
}

TEST_F(Jar, HeaderOrderIsMostSpecificFirst)
{
  set("w.site.zz", 80, "a/b/page", "n=short; Path=/a");
  set("w.site.zz", 80, "a/b/page", "n=long; Path=/a/b");
  // The shorter path was set first, so this order comes from the path length and not from the
  // order of arrival.
  EXPECT_EQ(header("w.site.zz", 80, "a/b/c"), "n=long; n=short");

  // Longer domains before shorter ones, whatever the paths.
  set("w.site.zz", 80, "a/b/c/page", "wide=1; Domain=site.zz; Path=/a/b/c");
  // The wide cookie has the longest matching path and still comes last, since the length of the
  // domain is compared before that of the path.
  EXPECT_EQ(header("w.site.zz", 80, "a/b/c"), "n=long; n=short; wide=1");

  // Equal name and value from two chains: sent once.
  set("w.site.zz", 80, "", "same=v; Domain=site.zz");
  set("w.site.zz", 80, "", "same=v");
  // The path /x lies outside the paths of the earlier cookies, which leaves just the two copies of
  // same, one stored for site.zz and one for w.site.zz.
  std::string h = header("w.site.zz", 80, "x");
  EXPECT_EQ(h, "same=v");
}

TEST_F(Jar, SecureCookiesStayWithHttps)
{
  set("h.site.zz", 443, "", "s=1; Secure", true);
  EXPECT_EQ(header("h.site.zz", 443, "", true), "s=1");
  EXPECT_EQ(header("h.site.zz", 80, "", false), "(none)");

  // A plain reply can neither set a secure cookie nor replace or delete one.
  set("h.site.zz", 80, "", "t=1; Secure");
  set("h.site.zz", 80, "", "s=evil");
  set("h.site.zz", 80, "", "s=gone; Max-Age=0");
  // One answer settles all three attempts: t was not stored, and s was neither overwritten nor
  // removed.
  EXPECT_EQ(header("h.site.zz", 443, "", true), "s=1");
}

TEST_F(Jar, DottedQuadHostsLookUpOnlyThemselves)
{
  set("10.0.0.1", 80, "", "a=1");
  EXPECT_EQ(header("10.0.0.1", 80, ""), "a=1");
  // The tail of an address is not a parent domain, so 0.0.1 has no claim on a cookie of 10.0.0.1.
  EXPECT_EQ(header("0.0.1", 80, ""), "(none)");
  set("localhost", 80, "", "b=2");
  EXPECT_EQ(header("localhost", 80, ""), "b=2");
}

TEST_F(Jar, EmptyJarGivesNoHeader)
{
  EXPECT_EQ(header("h.site.zz", 80, ""), "(none)");
}

// Adds a private directory for each test, so that entries() can prove a save left nothing behind
// but the jar.
class CookieFile : public Jar {
protected:
  std::string dir;
  CookieFile()
  {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kivo-cookies-XXXXXX";
    dir = mkdtemp(tmpl);
    opt.keepsessioncookies = false;
  }
  ~CookieFile() override
  {
    opt.keepsessioncookies = false;
    // Removes whatever the test left, links and FIFOs included; rm deletes a link itself and does
    // not follow it.
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << dir;
  }
  std::string path(const char *name) const { return dir + "/" + name; }
  // A file that cannot be opened reads as an empty string. Within the fixture this name hides the
  // POSIX function, which is why the FIFO test writes ::read.
  static std::string read(const std::string &file)
  {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string &file, const std::string &text)
  {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(file) << text;
  }
  // The lines of a saved file after its header, sorted.
  static std::vector<std::string> body_lines(const std::string &text)
  {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // The blank in "# " matters: header comments have it, while a line that starts with #HttpOnly_
    // is a cookie and must be kept.
    while (std::getline(in, line))
      if (!line.empty() && line.rfind("# ", 0) != 0)
        lines.push_back(line);
    // Sorting frees the tests from the order in which the jar writes. By byte value '#' comes
    // before '.', and '.' before letters, which fixes the indices used below.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> entries() const
  {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, which then fails the comparison in
    // the caller.
    while (dirent *e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    if (d)
      closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CookieFile, SaveWritesPermanentCookiesOwnerOnly)
{
  set("w.site.zz", 80, "dir/p", "p=1; Max-Age=100000");
  set("w.site.zz", 8080, "", "q=2; Expires=Fri, 01 Jan 2100 00:00:00 GMT; HttpOnly");
  set("w.site.zz", 443, "", "r=3; Domain=site.zz; Secure; Max-Age=100000", true);
  set("w.site.zz", 80, "", "session=4");
  std::string file = path("jar.txt");
  cookie_jar_save(jar, file.c_str());

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Cookies can carry logins, so group and others get no access. The mask strips the file type
  // bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read(file);
  // The header carries the time of saving, so the text before it and the text after it are checked
  // apart.
  EXPECT_EQ(text.rfind("# HTTP cookie file.\n# Generated by Kivo on ", 0), 0u) << text;
  EXPECT_NE(text.find(".\n# Edit at your own risk.\n\n"), std::string::npos) << text;

  // Read after the cookies were set, so a stored expiry can equal this value or be slightly
  // earlier, but not later.
  time_t expiry = time(nullptr) + 100000;
  auto lines = body_lines(text);
  // Four cookies were set; the session cookie is left out because keepsessioncookies is false.
  ASSERT_EQ(lines.size(), 3u) << text;
  // The tab-separated fields are domain, whole-domain flag, path, secure flag, expiry, name and
  // value. HttpOnly has no field and becomes a prefix, and a port limit is appended to the domain.
  EXPECT_EQ(lines[0], "#HttpOnly_w.site.zz:8080\tFALSE\t/\tFALSE\t4102444800\tq\t2");
  // The expiry is now + 100000, give or take the second the test took.
  auto near = [&](const std::string &line, const char *head, const char *tail) {
    std::string a = head + std::to_string(expiry) + tail, b = head + std::to_string(expiry - 1) + tail;
    return line == a || line == b;
  };
  // Set on port 443, yet no port is written: like 80, it puts no limit on the cookie.
  EXPECT_TRUE(near(lines[1], ".site.zz\tTRUE\t/\tTRUE\t", "\tr\t3")) << lines[1];
  EXPECT_TRUE(near(lines[2], "w.site.zz\tFALSE\t/dir/\tFALSE\t", "\tp\t1")) << lines[2];
  EXPECT_EQ(entries(), std::vector<std::string>{"jar.txt"}); // no temporary file left
}

TEST_F(CookieFile, RoundTripKeepsSessionCookiesOnlyWhenAsked)
{
  set("w.site.zz", 80, "", "perm=1; Max-Age=100000; HttpOnly");
  set("w.site.zz", 80, "", "sess=\"quoted value\"");
  std::string file = path("jar.txt");

  cookie_jar_save(jar, file.c_str());
  cookie_jar *plain = cookie_jar_new();
  cookie_jar_load(plain, file.c_str());
  // The session cookie was lost in saving, not in loading: the file never held it.
  char *h = cookie_header(plain, "w.site.zz", 80, "", false);
  EXPECT_STREQ(h, "perm=1");
  std::free(h);
  cookie_jar_delete(plain);

  // The save reads this global option, so it must be set first. The fixture's destructor turns it
  // off again.
  opt.keepsessioncookies = true;
  cookie_jar_save(jar, file.c_str());
  // An expiry of 0 marks a session cookie, and the quotes are part of the value, so they must
  // reach the file too.
  EXPECT_NE(read(file).find("w.site.zz\tFALSE\t/\tFALSE\t0\tsess\t\"quoted value\"\n"), std::string::npos);
  cookie_jar *again = cookie_jar_new();
  cookie_jar_load(again, file.c_str());
  h = cookie_header(again, "w.site.zz", 80, "", false);
  EXPECT_STREQ(h, "perm=1; sess=\"quoted value\"");
  std::free(h);

  // Saved again, the loaded jar writes the same lines (HttpOnly included).
  std::string second = path("second.txt");
  cookie_jar_save(again, second.c_str());
  // Only the cookie lines are compared, as the headers may carry different times.
  EXPECT_EQ(body_lines(read(second)), body_lines(read(file)));
  cookie_jar_delete(again);
}

TEST_F(CookieFile, LoadTakesGoodLinesAndSkipsTheRest)
{
  std::string file = path("in.txt");
  // Each line that is taken has seven tab-separated fields. Lines with expiry 0 are loaded
  // although keepsessioncookies is false here; the option decides what is saved.
  write(file, "# a comment\n"
              "\n"
              "   \n"
              ".site.zz\tTRUE\t/\tFALSE\t0\tn\tv\n"                 // session, whole domain
              "exact.zz\tFALSE\t/\tFALSE\t4102444800\te\t1\r\n"     // CRLF line end
              "port.zz:8080\tFALSE\t/\tFALSE\t0\tp\t1\n"
              "odd.zz:80x\tFALSE\t/\tFALSE\t0\to\t1\n"              // not a port: kept whole
              "#HttpOnly_.ho.zz\tTRUE\t/\tTRUE\t0\th\t1\n"
              "  \t.indent.zz\tTRUE\t/\tFALSE\t0\ti\t\n"            // empty value
              "old.zz\tFALSE\t/\tFALSE\t1\tx\t1\n"                  // long expired
              "six.zz\tFALSE\t/\tFALSE\t0\tx\n"                     // six fields
              "empty.zz\tFALSE\t\tFALSE\t0\tx\t1\n"                 // empty path
              "..dots.zz\tFALSE\t/\tFALSE\t0\tx\t1\n"                // two leading dots
              ". blank.zz\tFALSE\t/\tFALSE\t0\tx\t1\n"               // a blank in the domain
              ".#HttpOnly_mark.zz\tTRUE\t/\tFALSE\t0\tx\t1\n"       // saved, would read as the mark
              "bad.zz\tFALSE\t/\tFALSE\tsoon\tx\t1\n"               // unreadable expiry
              "ctl.zz\tFALSE\t/\tFALSE\t0\tx\ta\rb\n");             // control byte in the value
  cookie_jar_load(jar, file.c_str());

  EXPECT_EQ(header("a.site.zz", 80, ""), "n=v");
  EXPECT_EQ(header("exact.zz", 80, ""), "e=1");
  EXPECT_EQ(header("a.exact.zz", 80, ""), "(none)");
  EXPECT_EQ(header("port.zz", 8080, ""), "p=1");
  EXPECT_EQ(header("port.zz", 80, ""), "(none)");
  EXPECT_EQ(header("x.ho.zz", 443, "", true), "h=1");
  EXPECT_EQ(header("x.ho.zz", 80, ""), "(none)");
  EXPECT_EQ(header("indent.zz", 80, ""), "i=");
  // Some bad lines are looked up under two spellings, such as dots.zz and .dots.zz, because a
  // wrongly accepted line could have been stored under either.
  for (const char *host : {"old.zz", "six.zz", "empty.zz", "bad.zz", "ctl.zz", "dots.zz", ".dots.zz", "blank.zz", " blank.zz",
                           "#HttpOnly_mark.zz", "mark.zz"})
    EXPECT_EQ(header(host, 80, ""), "(none)") << host;
}

TEST_F(CookieFile, MissingFileIsReportedAndLeavesTheJar)
{
  set("h.site.zz", 80, "", "a=1");
  testing::internal::CaptureStderr();
  cookie_jar_load(jar, path("nope").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open cookies file"), std::string::npos) << err;
  EXPECT_EQ(header("h.site.zz", 80, ""), "a=1");

  testing::internal::CaptureStderr();
  // The parent directory does not exist, so the save must end in a message as well.
  cookie_jar_save(jar, path("no/such/dir.txt").c_str());
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open cookies file"), std::string::npos) << err;
}

TEST_F(CookieFile, SaveReplacesASymlinkInsteadOfWritingThroughIt)
{
  std::string target = path("target");
  write(target, "precious\n");
  std::string link = path("jar.txt");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  set("h.site.zz", 80, "", "a=1; Max-Age=1000");
  cookie_jar_save(jar, link.c_str());
  EXPECT_EQ(read(target), "precious\n");
  struct stat st;
  // lstat describes the name itself. With stat the check would pass even if the link were still
  // there, since its target is a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(read(link).find("\ta\t1\n"), std::string::npos);
}

} // namespace

namespace {

// A pipe or device named as the jar (/dev/null, /dev/stdout, a FIFO) is
// written into, never replaced by a regular file.
TEST_F(CookieFile, SaveWritesIntoAPipeInsteadOfReplacingIt)
{
  std::string fifo = path("jar.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  set("h.site.zz", 80, "", "a=1; Max-Age=1000");

  // Nobody reads it: the save fails at once instead of waiting.
  testing::internal::CaptureStderr();
  cookie_jar_save(jar, fifo.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open cookies file"), std::string::npos) << err;

  // Without O_NONBLOCK this open would wait for a writer, and the only writer is the save further
  // down in the same thread.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  cookie_jar_save(jar, fifo.c_str());
  char buf[4096];
  // The pipe keeps the saved bytes after the writer has closed it, and this short jar fits into
  // one read.
  ssize_t n = ::read(reader, buf, sizeof buf);
  close(reader);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  EXPECT_EQ(text.rfind("# HTTP cookie file.\n", 0), 0u) << text;
  EXPECT_NE(text.find("\ta\t1\n"), std::string::npos) << text;

  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(), std::vector<std::string>{"jar.fifo"}); // no temporary file left
}

} // namespace
