// Link conversion over a small downloaded tree whose registries are built by
// hand: each converted document is compared byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert-links.h"
#include "convert.h"
#include "html-url.h"
#include "in_child.h"
#include "init.h"

namespace {

// Creates the parent directories through the shell and then writes the bytes unchanged. The path
// must contain a slash. Only the directory part is put between the single quotes, so a file name
// such as it's.html works, but a directory name must not hold an apostrophe.
void write_file(const std::string &path, const std::string &text)
{
  std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string reference(const char *document, const char *target, bool for_css)
{
  // The caller owns the returned string and releases it with free, so it is copied first.
  char *ref = local_link_reference(document, target, for_css);
  std::string s = ref;
  std::free(ref);
  return s;
}

bool exists(const std::string &path)
{
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing too.
  return lstat(path.c_str(), &st) == 0;
}

// Settings and registries as a run leaves them, restored afterwards.
struct conversion_run : ::testing::Test {
  in_child::temp_dir dir;
  bool saved_adjust = opt.adjustextension, saved_backup = opt.backupconverted;

  void SetUp() override
  {
    // Cleared before as well as after the test, because the registries outlive the fixture and
    // another test may have left entries.
    convert_cleanup();
    convert_links_cleanup();
  }
  void TearDown() override
  {
    opt.adjustextension = saved_adjust;
    opt.backupconverted = saved_backup;
    convert_cleanup();
    convert_links_cleanup();
  }
  std::string path(const std::string &name) const { return dir / name; }
  // A file saved from url; document kinds go to their set.
  void downloaded(const std::string &url, const std::string &name, const std::string &text,
                  downloaded_file_t how = DL_PLAIN, char kind = 0)
  {
    write_file(path(name), text);
    register_download(url.c_str(), path(name).c_str());
    // Records how the local name came about; the backup test depends on it, since a file with an
    // added extension is backed up without that extension.
    downloaded_file(how, path(name).c_str());
    // With kind 0 the file joins neither set: links can point to it, but it is not converted
    // itself.
    if (kind == 'h')
      register_html(url.c_str(), path(name).c_str());
    if (kind == 'c')
      register_css(url.c_str(), path(name).c_str());
  }
};

const char page_before[] =
    "<html><head><base href=\"http://h/\">\n"
    "<meta http-equiv=\"Refresh\" content=\"5; URL=sub/page.html\">\n"
    "<link rel=\"stylesheet\" href=\"s/style.css\">\n"
    "<style>@import \"s/style.css\"; div { background: url(\"img/no(pe) 'x'.png\") }</style>\n"
    "</head><body>\n"
    "<a href=\"sub/page.html#sec\">local, fragment kept</a>\n"
    "<a href='b.html?a=1&#38;b=2'>not fetched: complete, no fragment</a>\n"
    "<a href=\"http://other.example/x.html\">other host, untouched</a>\n"
    "<a href=/notfetched.html#top>unquoted</a>\n"
    "<a href=\"q/page.php?x=1\">query name under -E</a>\n"
    "<a href=\"mailto:someone@h\">not a link we know</a>\n"
    "<img src=\"img/a.png\" srcset=\"img/a.png 1x, img/big.png 2x,img/a.png\">\n"
    "<p style=\"background: url('img/a.png')\">styled</p>\n"
    "<a href=\"http://h/sub/page.html\">complete but fetched</a>\n"
    "</body></html>\n";

const char page_after[] =
    "<html><head><base href=\"\">\n"
    "<meta http-equiv=\"Refresh\" content=\"5; URL=sub/page.html\">\n"
    "<link rel=\"stylesheet\" href=\"s/style.css\">\n"
    "<style>@import \"s/style.css\"; div { background: url(\"http://h/img/no\\(pe\\)%20%27x%27.png\") }</style>\n"
    "</head><body>\n"
    "<a href=\"sub/page.html#sec\">local, fragment kept</a>\n"
    "<a href='http://h/b.html?a=1&amp;b=2'>not fetched: complete, no fragment</a>\n"
    "<a href=\"http://other.example/x.html\">other host, untouched</a>\n"
    "<a href=\"http://h/notfetched.html#top\">unquoted</a>\n"
    "<a href=\"q/page.php%3Fx=1.html\">query name under -E</a>\n"
    "<a href=\"mailto:someone@h\">not a link we know</a>\n"
    "<img src=\"img/a.png\" srcset=\"img/a.png 1x, http://h/img/big.png 2x,img/a.png\">\n"
    "<p style=\"background: url('img/a.png')\">styled</p>\n"
    "<a href=\"sub/page.html\">complete but fetched</a>\n"
    "</body></html>\n";

const char css_before[] = "@import url(\"../print.css\");\n"
                          "/* url(../img/a.png) stays a comment */\n"
                          "body { background: URL( ../img/a.png ) }\n"
                          ".i { background: url('../img/a.png#frag') }\n"
                          ".s { background: url(\"../img/it's here.png\") }\n";

// Only the import and the last image were not fetched, so those two change. The fetched image
// already has the right relative path from h/s/, and its spacing, letter case and fragment remain.
const char css_after[] = "@import url(\"http://h/print.css\");\n"
                         "/* url(../img/a.png) stays a comment */\n"
                         "body { background: URL( ../img/a.png ) }\n"
                         ".i { background: url('../img/a.png#frag') }\n"
                         ".s { background: url(\"http://h/img/it%27s%20here.png\") }\n";

TEST_F(conversion_run, DocumentsChangeOnlyAtTheirLinks)
{
  // The saved name page.php?x=1.html carries an added extension, so the matching option is turned
  // on.
  opt.adjustextension = true;
  downloaded("http://h/", "h/index.html", page_before, DL_PLAIN, 'h');
  downloaded("http://h/sub/page.html", "h/sub/page.html", "<p>no links here</p>\n", DL_PLAIN, 'h');
  downloaded("http://h/img/a.png", "h/img/a.png", "PNG");
  downloaded("http://h/s/style.css", "h/s/style.css", css_before, DL_PLAIN, 'c');
  downloaded("http://h/q/page.php?x=1", "h/q/page.php?x=1.html", "<p>q</p>", DL_EXTENSION_ADDED, 'h');
  // A name as long as a name may be.
  std::string long_name = "h/" + std::string(250, 'n') + ".html";
  // 250 letters and ".html" make 255 bytes, the usual limit for one name on Linux. A working file
  // named by adding to this name would be too long to create.
  downloaded("http://h/long", long_name, "<a href=\"/\">home</a>", DL_PLAIN, 'h');
  convert_all_links();

  EXPECT_EQ(in_child::read_file(path("h/index.html")), page_after);
  EXPECT_EQ(in_child::read_file(path(long_name)), "<a href=\"index.html\">home</a>");
  EXPECT_EQ(in_child::read_file(path("h/s/style.css")), css_after);
  EXPECT_EQ(in_child::read_file(path("h/sub/page.html")), "<p>no links here</p>\n");
  // Nothing is left behind, and no backup is made unless asked for.
  EXPECT_FALSE(exists(path("h/index.html.orig")));
  // The command succeeds when find prints nothing, so no working file remains. The minimum depth
  // of 1 leaves the temporary directory's own name out of the search.
  EXPECT_EQ(std::system(("test -z \"$(find '" + dir.path + "' -mindepth 1 -name '*kivo-*')\"").c_str()), 0);
}

TEST_F(conversion_run, MetaRefreshAndRelativeReferencesAcrossDirectories)
{
  // From h/a/b/page.html: the target two levels up, and one beside it.
  downloaded("http://h/a/b/page.html", "h/a/b/page.html",
             "<meta http-equiv=refresh content='0;url=../../top.html#t'>"
             "<img src=\"../c/d.png\"><a href=\"x%25y.html\">pct</a><a href=\"p;q#r\">semi</a>"
             "<a href='it%27s.html'>apostrophe</a>",
             DL_PLAIN, 'h');
  // The saved name holds the decoded apostrophe while the URL has %27, so the converted reference
  // has to be built from the file name.
  downloaded("http://h/a/b/it%27s.html", "h/a/b/it's.html", "i");
  downloaded("http://h/top.html", "h/top.html", "t");
  downloaded("http://h/a/c/d.png", "h/a/c/d.png", "d");
  // A percent sign in a file name must be written as %25 again, or a browser would take it for the
  // start of an escape.
  downloaded("http://h/a/b/x%25y.html", "h/a/b/x%y.html", "x");
  downloaded("http://h/a/b/p;q", "h/a/b/p;q", "p");
  convert_all_links();
  // The refresh value is composed anew, which is why "0;url=" becomes "0; URL=". The semicolon of
  // p;q turns into %3B, the apostrophe into &#39; because it stands inside single quotes, and the
  // fragments are kept.
  EXPECT_EQ(in_child::read_file(path("h/a/b/page.html")),
            "<meta http-equiv=refresh content='0; URL=../../top.html#t'>"
            "<img src=\"../c/d.png\"><a href=\"x%25y.html\">pct</a><a href=\"p%3Bq#r\">semi</a>"
            "<a href='it&#39;s.html'>apostrophe</a>");

  // The shared h/ is dropped, one ../ leaves the directory a, and the rest of the target follows.
  EXPECT_EQ(reference("h/a/b.html", "h/c/d.png", false), "../c/d.png");
  EXPECT_EQ(reference("h/a.html", "h/a/b.png", false), "a/b.png");
  EXPECT_EQ(reference("h/a.html", "h/a b\".png", false), "a&#32;b&quot;.png");
  // For CSS the same kind of name is escaped differently: the space as %20 and the parentheses
  // with backslashes, where HTML uses character references.
  EXPECT_EQ(reference("h/a.html", "h/a b(1).png", true), "a%20b\\(1\\).png");
  // A colon in the first segment must not read as a scheme.
  EXPECT_EQ(reference("h/a.html", "h/c:d.html", false), "./c:d.html");
  // A name saved with its query, with or without -E.
  EXPECT_EQ(reference("h/a.html", "h/p?q.html", false), "p%3Fq.html");
}

TEST_F(conversion_run, APageThatWouldNotChangeIsLeftAlone)
{
  downloaded("http://h/x.html", "h/x.html", "<a href=\"http://elsewhere/\">e</a>", DL_PLAIN, 'h');
  struct stat before;
  ASSERT_EQ(stat(path("h/x.html").c_str(), &before), 0);
  // Backups are asked for, so the missing .orig file shows that an unchanged page gets none.
  opt.backupconverted = true;
  convert_all_links();
  struct stat after;
  ASSERT_EQ(stat(path("h/x.html").c_str(), &after), 0);
  // The same inode number means that the file was not replaced by a newly written one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(exists(path("h/x.html.orig")));

  // Its links come out as they were written: the page is not written again.
  convert_cleanup();
  opt.backupconverted = false;
  // The target is fetched this time, so the link is converted, but the reference from y.html to
  // x.html is again x.html and the text comes out equal.
  downloaded("http://h/y.html", "h/y.html", "<a href=\"x.html\">x</a>", DL_PLAIN, 'h');
  downloaded("http://h/x.html", "h/x.html", "x");
  ASSERT_EQ(stat(path("h/y.html").c_str(), &before), 0);
  convert_all_links();
  ASSERT_EQ(stat(path("h/y.html").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(in_child::read_file(path("h/y.html")), "<a href=\"x.html\">x</a>");
}

TEST_F(conversion_run, BackupsKeepTheDownloadedFormUnderTheServersName)
{
  opt.backupconverted = true;
  const std::string page = "<a href=\"/gone.html\">g</a>";
  const std::string css = "a { background: url(/gone.png) }";
  downloaded("http://h/x.html", "h/x.html", page, DL_PLAIN, 'h');
  downloaded("http://h/p.php", "h/p.php.html", page, DL_EXTENSION_ADDED, 'h');
  downloaded("http://h/s.php", "h/s.php.css", css, DL_EXTENSION_ADDED, 'c');
  // In both sets: converted twice, backed up once.
  downloaded("http://h/both.html", "h/both.html", page + css, DL_PLAIN, 'h');
  // The file is now in the HTML and the CSS set. Its text has a link for each kind of conversion,
  // so both leave a mark on it.
  register_css("http://h/both.html", path("h/both.html").c_str());
  convert_all_links();

  EXPECT_EQ(in_child::read_file(path("h/x.html.orig")), page);
  // p.php.html was saved from p.php, so the backup drops the added extension and takes the
  // server's name.
  EXPECT_EQ(in_child::read_file(path("h/p.php.orig")), page);
  EXPECT_EQ(in_child::read_file(path("h/s.php.orig")), css);
  // The backup holds the text from before both conversions. Had the second one made its own, it
  // would contain a page already half converted.
  EXPECT_EQ(in_child::read_file(path("h/both.html.orig")), page + css);
  EXPECT_EQ(in_child::read_file(path("h/both.html")),
            "<a href=\"http://h/gone.html\">g</a>a { background: url(http://h/gone.png) }");
  EXPECT_FALSE(exists(path("h/p.php.html.orig")));
  EXPECT_FALSE(exists(path("h/s.php.css.orig")));
  EXPECT_EQ(in_child::read_file(path("h/x.html")), "<a href=\"http://h/gone.html\">g</a>");
  EXPECT_EQ(in_child::read_file(path("h/s.php.css")), "a { background: url(http://h/gone.png) }");
}

TEST_F(conversion_run, AFailedWriteLeavesTheOriginalWhole)
{
  // More than 4000 bytes, so the rewritten page cannot fit under the limit of 1000 set below.
  std::string page = "<a href=\"/gone.html\">g</a>" + std::string(4000, 'x');
  downloaded("http://h/big.html", "h/big.html", page, DL_PLAIN, 'h');
  opt.backupconverted = true;
  std::string log = dir / "log";
  // Files may grow to 1000 bytes: the rewrite fails part way.
  int status = in_child::run("", log, [] {
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with "File too large" and the error path runs. Signal setting and limit stay
    // in the child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    convert_all_links();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(in_child::read_file(path("h/big.html")), page);
  // The failed conversion leaves no backup either, although backups are on.
  EXPECT_FALSE(exists(path("h/big.html.orig")));
  EXPECT_NE(in_child::read_file(log).find("Cannot convert links in " + path("h/big.html") + ": File too large"),
            std::string::npos)
      << in_child::read_file(log);
  // ls -A counts hidden names as well, so one entry means that just big.html is there. The log
  // lies outside h and does not disturb the count.
  EXPECT_EQ(std::system(("test $(ls -A '" + path("h") + "' | wc -l) = 1").c_str()), 0);

  // A directory nobody may write to (root may, whatever its mode).
  if (geteuid() != 0) {
    // Without write permission on the directory no new file can be created in it, though the page
    // itself can still be read.
    chmod(path("h").c_str(), 0555);
    in_child::run("", log, [] {
      convert_all_links();
      return 0;
    });
    // Write permission is given back so that the temporary directory can be emptied afterwards.
    chmod(path("h").c_str(), 0755);
    EXPECT_EQ(in_child::read_file(path("h/big.html")), page);
    EXPECT_NE(in_child::read_file(log).find("Permission denied"), std::string::npos);
  }
}

TEST_F(conversion_run, APasswordOfTheBaseIsNeitherWrittenNorLogged)
{
  downloaded("http://u:secret@h/p.html", "h/p.html", "<a href=\"gone.html\">g</a><img src=\"p.png\">", DL_PLAIN,
             'h');
  downloaded("http://u:secret@h/p.png", "h/p.png", "png");
  std::string log = dir / "log";
  int status = in_child::run("", log, [] {
    // Debug output is turned on so that the URLs reach the log. The fixture does not restore these
    // two options, so they are set in the child.
    opt.debug = true;
    opt.verbose = true;
    convert_all_links();
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The completed link keeps the user name and loses the password. The fetched image stays
  // relative and needs no host part.
  EXPECT_EQ(in_child::read_file(path("h/p.html")), "<a href=\"http://u@h/gone.html\">g</a><img src=\"p.png\">");
  std::string text = in_child::read_file(log);
  // First shows that the debug message was logged at all; otherwise the missing password would
  // prove nothing.
  EXPECT_NE(text.find("will convert url"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

} // namespace
