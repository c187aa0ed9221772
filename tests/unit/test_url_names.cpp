// Local file names of URLs and the directories leading to them.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "convert.h"
#include "init.h"
#include "url.h"
#include "url_test_support.h"

namespace {

// Each test runs in a fresh empty directory, so existence checks see only
// what the test made.
class LocalNameTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    opt.iri = false;
    opt.dirstruct = true;
    char tmpl[] = "/tmp/kivo-names-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override
  {
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string name(const char *text, const char *replacement = nullptr)
  {
    int err = 0;
    url_ptr u(url_parse(text, &err, nullptr, true));
    if (!u)
      return "<parse error>";
    return take(url_file_name(u.get(), replacement));
  }

  std::string dir_;
  char old_cwd_[4096];
};

void touch(const char *path)
{
  int fd = open(path, O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

TEST_F(LocalNameTest, BuildsHostAndDirectoryTree)
{
  EXPECT_EQ(name("http://host/a/b/c.html"), "host/a/b/c.html");
  EXPECT_EQ(name("http://host:8080/x"), "host:8080/x");
  EXPECT_EQ(name("http://host:80/x"), "host/x");
  EXPECT_EQ(name("http://host/dir/"), "host/dir/index.html");
  EXPECT_EQ(name("http://host"), "host/index.html");
  EXPECT_EQ(name("http://host/a//b/c"), "host/a/b/c") << "empty directory elements are skipped";
  EXPECT_EQ(name("http://[::1]:81/x"), "::1:81/x");
  EXPECT_EQ(name("http://host/x.cgi?a=1&b=/c"), "host/x.cgi?a=1&b=%2Fc");
  EXPECT_EQ(name("http://host/x?"), "host/x") << "an empty query adds nothing";
  EXPECT_EQ(name("http://host/a%20b"), "host/a b");
  EXPECT_EQ(name("http://host/d%2Fe/f%2Fg"), "host/d%2Fe/f%2Fg") << "an escaped slash is not a separator";
  EXPECT_EQ(name("ftp://host/../x"), "host/%2E%2E/x");
  EXPECT_EQ(name("ftp://host/a/b;type=i"), "host/a/b");

  opt.defaultpage = const_cast<char *>("default.htm");
  EXPECT_EQ(name("http://host/dir/"), "host/dir/default.htm");
  opt.defaultpage = const_cast<char *>("");
  EXPECT_EQ(name("http://host/dir/"), "host/dir/index.html") << "an empty default page is no name";
  opt.defaultpage = nullptr;

  opt.protocoldirectories = true;
  EXPECT_EQ(name("https://host/a"), "https/host/a");
  opt.addhostdir = false;
  EXPECT_EQ(name("ftp://host/a/b"), "ftp/a/b");
  opt.protocoldirectories = false;
  EXPECT_EQ(name("ftp://host/a/b"), "a/b");

  opt.addhostdir = true;
  opt.dirprefix = const_cast<char *>("/srv/mirror");
  EXPECT_EQ(name("http://host/a"), "/srv/mirror/host/a");
  opt.dirprefix = const_cast<char *>("/");
  EXPECT_EQ(name("http://host/a"), "/host/a");
  opt.dirprefix = nullptr;

  EXPECT_EQ(name("http://../x"), "%2E%2E/x") << "the host directory is escaped like any element";
  EXPECT_EQ(name("http://%2E%2E/x"), "%2E%2E/x");
}

TEST_F(LocalNameTest, CutsLeadingDirectories)
{
  struct {
    int cut;
    const char *url, *file;
  } cases[] = {
    {1, "http://host/a/b/c.html", "host/b/c.html"},
    {2, "http://host/a/b/c.html", "host/c.html"},
    {5, "http://host/a/b/c.html", "host/c.html"},
    {1, "http://host/a//b/c", "host/b/c"}, // the empty element counts as cut
    {2, "http://host/a//b/c", "host/b/c"},
    {0, "http://host/c", "host/c"},
  };
  for (const auto &c : cases) {
    opt.cutdirs = c.cut;
    EXPECT_EQ(name(c.url), c.file) << c.cut << " " << c.url;
  }
}

TEST_F(LocalNameTest, ReplacementNameTakesThePlaceOfFileAndQuery)
{
  EXPECT_EQ(name("http://host/d/x.cgi?id=3", "report.pdf"), "host/d/report.pdf");
  EXPECT_EQ(name("http://host/d/", "../../etc/passwd"), "host/d/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(name("http://host/d/", ".."), "host/d/%2E%2E");
  EXPECT_EQ(name("http://host/d/", "a%2Fb"), "host/d/a%2Fb") << "a replacement is not unescaped";
}

struct restrict_case {
  int os;
  bool control, nonascii;
  int cas;
  const char *url, *file;
};

TEST_F(LocalNameTest, AppliesEveryRestrictionMode)
{
  const int UNIX = RESTRICT_OS_UNIX, WIN = RESTRICT_OS_WINDOWS;
  const int NONE = RESTRICT_NO_CASE_RESTRICTION, LOW = RESTRICT_LOWERCASE, UP = RESTRICT_UPPERCASE;
  const restrict_case cases[] = {
    {UNIX, true, false, NONE, "http://host/a%01b", "host/a%01b"},
    {UNIX, false, false, NONE, "http://host/a%01b", "host/a\x01" "b"},
    {UNIX, true, false, NONE, "http://host/a%7Fb%85", "host/a%7Fb%85"},
    {UNIX, true, false, NONE, "http://host/caf%E9", "host/caf\xE9"},
    {UNIX, true, true, NONE, "http://host/caf%E9", "host/caf%E9"},
    {UNIX, true, true, LOW, "http://host/caf%E9", "host/caf%e9"},
    {UNIX, true, true, UP, "http://host/Caf%E9", "HOST/CAF%E9"},
    {UNIX, true, false, LOW, "http://host/Dir/File.HTML", "host/dir/file.html"},
    {UNIX, true, false, UP, "http://host/Dir/File.html", "HOST/DIR/FILE.HTML"},
    {UNIX, true, false, LOW, "ftp://host/../x", "host/%2e%2e/x"},
    {UNIX, true, false, NONE, "http://host/a:b*c%3Fd%22e%3C%3E%7C%5C", "host/a:b*c?d\"e<>|\\"},
    {WIN, true, false, NONE, "http://host/a:b*c%3Fd%22e%3C%3E%7C%5C", "host/a%3Ab%2Ac%3Fd%22e%3C%3E%7C%5C"},
    {WIN, true, false, NONE, "http://host:8080/x", "host+8080/x"},
    {WIN, true, false, NONE, "http://host/x.cgi?a=1&b=/c", "host/x.cgi@a=1&b=%2Fc"},
    {WIN, true, false, NONE, "http://[::1]/x", "%3A%3A1/x"},
    {WIN, false, false, NONE, "http://host/a%01", "host/a\x01"},
    {UNIX, true, false, NONE, "http://host/a%00b", "host/a%00b"},
    {WIN, false, false, NONE, "http://host/a%00b", "host/a%00b"},
  };
  for (const restrict_case &c : cases) {
    opt.restrictos = c.os;
    opt.restrictcontrol = c.control;
    opt.restrictnonascii = c.nonascii;
    opt.restrictcase = c.cas;
    EXPECT_EQ(name(c.url), c.file) << c.url << " os=" << c.os << " control=" << c.control
                                   << " nonascii=" << c.nonascii << " case=" << c.cas;
  }
}

TEST_F(LocalNameTest, KeepsVeryLongNamesWhole)
{
  std::string file(5000, 'f');
  std::string dirs;
  for (int i = 0; i < 200; ++i)
    dirs.append("d").append(std::to_string(i)).append("/");
  std::string tail = dirs;
  tail.append(file).append("?").append(3000, 'q');
  std::string text = "http://host/";
  text.append(tail);
  std::string expected = "host/";
  expected.append(tail);
  EXPECT_EQ(name(text.c_str()), expected);
}

TEST_F(LocalNameTest, FlatDownloadsNeverOverwrite)
{
  opt.dirstruct = false;
  EXPECT_EQ(name("http://host/f"), "f");
  touch("f");
  EXPECT_EQ(name("http://host/f"), "f.1");
  touch("f.1");
  EXPECT_EQ(name("http://host/f"), "f.2");
  ASSERT_EQ(symlink("nowhere", "g"), 0);
  EXPECT_EQ(name("http://host/g"), "g.1") << "a dangling symlink is not a free name";

  opt.noclobber = true;
  EXPECT_EQ(name("http://host/f"), "f");
  ASSERT_EQ(mkdir("d", 0755), 0);
  EXPECT_EQ(name("http://host/d"), "d.1") << "a directory in the way always forces a new name";
}

TEST_F(LocalNameTest, TreeDownloadsKeepTheNameUnlessADirectoryIsInTheWay)
{
  ASSERT_EQ(mkdir("host", 0755), 0);
  touch("host/f");
  EXPECT_EQ(name("http://host/f"), "host/f");
  ASSERT_EQ(mkdir("host/d", 0755), 0);
  EXPECT_EQ(name("http://host/d"), "host/d.1");
}

// Whatever a URL, a listing or a server-supplied name holds, the local
// name stays below the prefix: no "..", no empty element, no absolute path.
TEST_F(LocalNameTest, HostileNamesStayInsideThePrefix)
{
  const char *urls[] = {
    "http://host/../../etc/passwd",
    "http://host/%2E%2E/%2e%2e/x",
    "http://host/a/%2E%2E%2F%2E%2E%2Fb",
    "http://host/..%2F..%2Fx",
    "http://host/%2F%2Fabs",
    "http://host/./.././x/..",
    "http://host/x?../../y",
    "http://host/x?%2F..%2F..",
    "http://host/%00/%00..",
    "http://host/%5C..%5C..%5Cwin",
    "http://../x",
    "http://%2E%2E/x",
    "http://./x",
    "ftp://host/../../x",
    "ftp://host/%2E%2E/x",
    "ftp://host/a/../../../b/..",
    "ftp://host/..;type=a",
    "http://host//x",
    "http://host/" "\xC3\xA9" "/..",
    "http://h:1/%2E%2E%00/a",
  };
  const char *replacements[] = {nullptr, "..", "../x", "/etc/passwd", "a/../../b", "\\..\\x", "%2E%2E"};
  const char *raw_dirs[] = {"..", "../..", "/abs", "a/../..", "a//b", "%2E%2E"};

  auto check = [](const std::string &path, const std::string &what) {
    SCOPED_TRACE(what + " -> " + path);
    ASSERT_EQ(path.compare(0, 2, "P/"), 0);
    EXPECT_EQ(std::strlen(path.c_str()), path.size()) << "no NUL";
    std::string rest = path.substr(2);
    size_t b = 0;
    for (;;) {
      size_t e = rest.find('/', b);
      std::string el = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
      EXPECT_NE(el, "..");
      EXPECT_NE(el, "");
      if (e == std::string::npos)
        break;
      b = e + 1;
    }
  };

  opt.dirprefix = const_cast<char *>("P");
  for (int os : {RESTRICT_OS_UNIX, RESTRICT_OS_WINDOWS})
    for (int cas : {RESTRICT_NO_CASE_RESTRICTION, RESTRICT_LOWERCASE, RESTRICT_UPPERCASE})
      for (bool control : {false, true})
        for (bool structure : {false, true})
          for (int cut : {0, 1, 3}) {
            opt.restrictos = os;
            opt.restrictcase = cas;
            opt.restrictcontrol = control;
            opt.restrictnonascii = control;
            opt.dirstruct = structure;
            opt.noclobber = true;
            opt.protocoldirectories = cut == 1;
            opt.cutdirs = cut;
            for (const char *text : urls) {
              int err = 0;
              url_ptr u(url_parse(text, &err, nullptr, true));
              if (!u)
                continue;
              for (const char *r : replacements)
                check(take(url_file_name(u.get(), r)), text);
              for (const char *d : raw_dirs) {
                url_set_dir(u.get(), d);
                url_set_file(u.get(), "..");
                check(take(url_file_name(u.get(), nullptr)), std::string(text) + " dir " + d);
              }
            }
          }
}

TEST_F(LocalNameTest, MkalldirsCreatesTheMissingDirectories)
{
  EXPECT_EQ(mkalldirs("plain.html"), 0);
  EXPECT_EQ(mkalldirs("host/a/b/c.html"), 0);
  struct stat st;
  ASSERT_EQ(stat("host/a/b", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(mkalldirs("host/a/b/d.html"), 0) << "existing directories are fine";
  ASSERT_EQ(stat("host/a/b/c.html", &st), -1) << "the file itself is not created";
  EXPECT_EQ(mkalldirs((dir_ + "/abs/x/f").c_str()), 0);
  ASSERT_EQ(stat("abs/x", &st), 0);
}

TEST_F(LocalNameTest, MkalldirsLeavesAFileItDidNotWrite)
{
  ASSERT_EQ(mkdir("host", 0755), 0);
  touch("host/a");
  errno = 0;
  EXPECT_EQ(mkalldirs("host/a/b.html"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  struct stat st;
  ASSERT_EQ(stat("host/a", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the user's file is untouched";
}

TEST_F(LocalNameTest, MkalldirsReplacesAFileThisRunWrote)
{
  ASSERT_EQ(mkdir("mkalldirs-own", 0755), 0);
  touch("mkalldirs-own/a");
  touch("mkalldirs-own/b");
  downloaded_file(DL_PLAIN, "mkalldirs-own/a");
  downloaded_file(DL_PLAIN, "mkalldirs-own/b");

  opt.noclobber = true;
  EXPECT_EQ(mkalldirs("mkalldirs-own/b/x.html"), -1) << "-nc never removes a file";
  struct stat st;
  ASSERT_EQ(stat("mkalldirs-own/b", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  opt.noclobber = false;
  EXPECT_EQ(mkalldirs("mkalldirs-own/a/x.html"), 0);
  ASSERT_EQ(stat("mkalldirs-own/a", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

} // namespace

namespace {

// Pseudo-random URLs built from the bytes that matter to parsing and to
// local names; a fixed seed keeps failures reproducible.
std::string random_url(unsigned &state)
{
  static const char *const pieces[] = {
    "/", "/", ".", "..", "%2E", "%2e", "%2F", "%00", "%25", "%", "?", ";", "#", ":", "@", "[", "]",
    "\\", " ", "a", "B", "\xE9", "\x01", "%C3%A9", "%5C", "index.html", "//", "%3A", "80",
  };
  static const char *const starts[] = {"http://h/", "ftp://h/", "https://u:p@h:8/", "ftp://h/../", "http://h"};
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  std::string s = starts[next() % countof(starts)];
  int n = next() % 12;
  for (int k = 0; k < n; ++k)
    s += pieces[next() % countof(pieces)];
  return s;
}

} // namespace

TEST_F(LocalNameTest, RandomUrlsGiveNamesInsideThePrefixAndStableCanonicalText)
{
  opt.dirprefix = const_cast<char *>("P");
  opt.noclobber = true;
  unsigned state = 12345;
  for (int k = 0; k < 20000; ++k) {
    std::string text = random_url(state);
    SCOPED_TRACE(text);
    opt.restrictos = k % 2 ? RESTRICT_OS_WINDOWS : RESTRICT_OS_UNIX;
    opt.restrictcontrol = k % 3 != 0;
    opt.cutdirs = k % 4;
    opt.dirstruct = k % 5 != 0;
    int err = 0;
    url_ptr u(url_parse(text.c_str(), &err, nullptr, true));
    if (!u)
      continue;
    std::string path = take(url_file_name(u.get(), nullptr));
    ASSERT_EQ(path.compare(0, 2, "P/"), 0) << path;
    std::string rest = "/" + path.substr(2) + "/";
    EXPECT_EQ(rest.find("/../"), std::string::npos) << path;
    EXPECT_EQ(rest.find("//"), std::string::npos) << path;

    // The canonical text parses back to the same record.
    url_ptr again(url_parse(u->url, &err, nullptr, true));
    ASSERT_TRUE(again) << u->url << " error " << err;
    EXPECT_STREQ(again->url, u->url);
    EXPECT_STREQ(again->host, u->host);
    EXPECT_STREQ(again->path, u->path);
    EXPECT_EQ(again->port, u->port);
    EXPECT_EQ(again->query == nullptr, u->query == nullptr);
  }
}
