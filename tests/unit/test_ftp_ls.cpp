// FTP listing parsers and the HTML index page.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ftp-ls.h"
#include "in_child.h"
#include "main.h"
#include "url_test_support.h"

namespace {

struct entry {
  ftype type;
  std::string name;
  wgint size;
  int permissions;
  int precision;
  std::string link_target;
  time_t timestamp;
};

std::vector<entry> parse(const std::string &text, stype server)
{
  fileinfo_list list(ftp_parse_ls_text(text, server));
  std::vector<entry> out;
  const fileinfo *prev = nullptr;
  for (const fileinfo *f = list.get(); f; prev = f, f = f->next) {
    EXPECT_EQ(f->prev, prev);
    out.push_back({f->type, f->name, f->size, f->permissions, f->time_precision, f->link_target, f->timestamp});
  }
  return out;
}

time_t local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

// The year a Unix listing means by a date without one: this year, or
// last year for a month still to come.
int year_of_recent(int month)
{
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  return month - 1 > t.tm_mon ? t.tm_year + 1899 : t.tm_year + 1900;
}

struct line_case {
  const char *line;
  ftype type;
  const char *name;
  wgint size;
  int permissions;
  int precision;
  const char *link_target;
  time_t timestamp;
};

void expect_one(const line_case &c, stype server)
{
  SCOPED_TRACE(c.line);
  std::vector<entry> got = parse(std::string(c.line) + "\n", server);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, c.type);
  EXPECT_EQ(got[0].name, c.name);
  EXPECT_EQ(got[0].size, c.size);
  EXPECT_EQ(got[0].permissions, c.permissions) << std::oct << got[0].permissions;
  EXPECT_EQ(got[0].precision, c.precision);
  EXPECT_EQ(got[0].link_target, c.link_target);
  EXPECT_EQ(got[0].timestamp, c.timestamp);
}

void expect_skipped(const char *line, stype server)
{
  SCOPED_TRACE(line);
  EXPECT_TRUE(parse(std::string(line) + "\n", server).empty());
}

TEST(UnixListing, Lines)
{
  const line_case cases[] = {
      {"-rw-r--r--   1 ftp  ftp   1234 Feb 15 10:30 file name.txt", ENTRY_PLAINFILE, "file name.txt", 1234, 0644,
       TIME_TO_MINUTE, "", local(year_of_recent(2), 2, 15, 10, 30)},
      {"drwxr-xr-x 2 ftp ftp 4096 Mar  1  2009 pub/", ENTRY_DIRECTORY, "pub", 4096, 0755, TIME_TO_DAY, "",
       local(2009, 3, 1)},
      {"lrwxrwxrwx 1 root root 7 Jan 1 2000 latest -> v1.2", ENTRY_SYMLINK, "latest", 7, 0777, TIME_TO_DAY, "v1.2",
       local(2000, 1, 1)},
      {"lrwxrwxrwx 1 root root 7 Jan 1 2000 my link -> ../a dir/x", ENTRY_SYMLINK, "my link", 7, 0777, TIME_TO_DAY,
       "../a dir/x", local(2000, 1, 1)},
      // BSD: no group column.
      {"-rw-r-----  1 owner  5 Dec 31 23:59 bsd.txt", ENTRY_PLAINFILE, "bsd.txt", 5, 0640, TIME_TO_MINUTE, "",
       local(year_of_recent(12), 12, 31, 23, 59)},
      {"-rw-r--r-- 1 u g 1 Jan 2 10:30:15 secs", ENTRY_PLAINFILE, "secs", 1, 0644, TIME_TO_MINUTE, "",
       local(year_of_recent(1), 1, 2, 10, 30, 15)},
      {"-rw-r--r-- 1 u g 1 Jun 2 99 short-year", ENTRY_PLAINFILE, "short-year", 1, 0644, TIME_TO_DAY, "",
       local(1999, 6, 2)},
      // A device shows "major, minor" where the size goes.
      {"crw-rw-rw- 1 root root 1, 3 Jan 1 2000 null", ENTRY_UNKNOWN, "null", 3, 0666, TIME_TO_DAY, "",
       local(2000, 1, 1)},
      {"brw-rw---- 1 root disk 8, 0 Jan 1 2000 sda", ENTRY_UNKNOWN, "sda", 0, 0660, TIME_TO_DAY, "",
       local(2000, 1, 1)},
      {"-rwsr-x--- 1 u g 10 Jan 1 2000 setuid", ENTRY_PLAINFILE, "setuid", 10, 0750, TIME_TO_DAY, "",
       local(2000, 1, 1)},
      // "ls -F" marks: '*' only goes from a name with an execute bit.
      {"-rwxr-xr-x 1 u g 10 Jan 1 2000 run.sh*", ENTRY_PLAINFILE, "run.sh", 10, 0755, TIME_TO_DAY, "",
       local(2000, 1, 1)},
      {"-rw-r--r-- 1 u g 10 Jan 1 2000 star*", ENTRY_PLAINFILE, "star*", 10, 0644, TIME_TO_DAY, "", local(2000, 1, 1)},
      {"lrwxrwxrwx 1 u g 1 Jan 1 2000 ln@ -> t", ENTRY_SYMLINK, "ln", 1, 0777, TIME_TO_DAY, "t", local(2000, 1, 1)},
      {"-rw-r--r--\t1 u g\t77 Jan 1 2000 tabs", ENTRY_PLAINFILE, "tabs", 77, 0644, TIME_TO_DAY, "", local(2000, 1, 1)},
      {"-rw-r--r-- 1 u g 99999999999999999999999 Jan 1 2000 huge", ENTRY_PLAINFILE, "huge", 0, 0644, TIME_TO_DAY, "",
       local(2000, 1, 1)},
      {"-rw-r--r-- 1 u g 5 Jan 1 2000   leading and trailing  ", ENTRY_PLAINFILE, "leading and trailing  ", 5, 0644,
       TIME_TO_DAY, "", local(2000, 1, 1)},
      {"-rw-r--r-- 1 u g 5 Jan 1 2000 Jan", ENTRY_PLAINFILE, "Jan", 5, 0644, TIME_TO_DAY, "", local(2000, 1, 1)},
  };
  for (const line_case &c : cases)
    expect_one(c, SERVER_UNIX);
}

TEST(UnixListing, SkippedLines)
{
  for (const char *line : {
           "total 12",
           "TOTAL 3",
           "",
           "   ",
           "drwxr-xr-x 2 u g 4096 Jan 1 2000 .",
           "drwxr-xr-x 2 u g 4096 Jan 1 2000 ..",
           "drwxr-xr-x 2 u g 4096 Jan 1 2000 ./",
           "drwxr-xr-x 2 u g 4096 Jan 1 2000 ../",
           "-rw-r--r-- Jan 1 2000 size-is-first-token",
           "lrwxrwxrwx 1 root root 7 Jan 1 2000 latest",
           "lrwxrwxrwx 1 root root 7 Jan 1 2000 empty -> ",
           "-rw-r--r-- 1 u g 5 Jan 1 2000",
           "-rw-r--r-- 1 u g 5 Xyz 1 2000 no-month",
           "-rw-r--r-- 1 u g 5 Jan 123 2000 bad-day",
           "a line of text without a month",
       })
    expect_skipped(line, SERVER_UNIX);
}

// Every parser keeps each name to one component of the listed directory.
TEST(UnixListing, NamesThatLeaveTheDirectoryAreDropped)
{
  for (const char *line : {
           "-rw-r--r-- 1 u g 5 Jan 1 2000 a/../../x",
           "-rw-r--r-- 1 u g 5 Jan 1 2000 /etc/passwd",
           "-rw-r--r-- 1 u g 5 Jan 1 2000 ..\\x",
           "-rw-r--r-- 1 u g 5 Jan 1 2000 sub/",
           "drwxr-xr-x 1 u g 5 Jan 1 2000 a//",
           "lrwxrwxrwx 1 u g 5 Jan 1 2000 ../up -> x",
           "lrwxrwxrwx 1 u g 5 Jan 1 2000 .. -> x",
       })
    expect_skipped(line, SERVER_UNIX);
  std::string with_nul = "-rw-r--r-- 1 u g 5 Jan 1 2000 a";
  with_nul += '\0';
  with_nul += "/../x\n";
  EXPECT_TRUE(parse(with_nul, SERVER_UNIX).empty());
}

TEST(UnixListing, WholeListingWithAnyLineEnds)
{
  std::string text = "total 8\r\n"
                     "drwxr-xr-x 2 u g 4096 Jan 1 2000 .\r\n"
                     "-rw-r--r-- 1 u g 1 Jan 1 2000 one\r\n"
                     "-rw-r--r-- 1 u g 2 Jan 1 2000 two\r"
                     "-rw-r--r-- 1 u g 3 Jan 1 2000 three\n"
                     "garbage\n"
                     "-rw-r--r-- 1 u g 4 Jan 1 2000 four";
  std::vector<entry> got = parse(text, SERVER_UNIX);
  ASSERT_EQ(got.size(), 4u);
  const char *names[] = {"one", "two", "three", "four"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].name, names[i]);
    EXPECT_EQ(got[i].size, i + 1);
  }
}

TEST(ListingDispatch, ServerTypeChoosesTheParser)
{
  const std::string unix_line = "-rwx------ 1 u g 5 Jan 1 2000 f\ndrwx------ 1 u g 5 Jan 1 2000 d\n";
  // Listed permissions for Unix and unknown servers; defaults for MacOS and
  // Windows servers that imitate ls.
  struct {
    stype server;
    int file_perms, dir_perms;
  } cases[] = {
      {SERVER_UNIX, 0700, 0700},
      {SERVER_OTHER, 0700, 0700},
      {SERVER_OS400, 0700, 0700},
      {SERVER_MACOS, 0644, 0755},
      {SERVER_WINNT, 0644, 0755},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.server);
    std::vector<entry> got = parse(unix_line, c.server);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].permissions, c.file_perms);
    EXPECT_EQ(got[1].permissions, c.dir_perms);
  }
  std::vector<entry> dos = parse("01-01-00  12:00AM                    5 f\n", SERVER_WINNT);
  ASSERT_EQ(dos.size(), 1u);
  EXPECT_EQ(dos[0].size, 5);
}

TEST(ListingDispatch, ReadsTheListingFile)
{
  in_child::temp_dir dir;
  std::ofstream(dir / ".listing") << "-rw-r--r-- 1 u g 5 Jan 1 2000 f\n";
  fileinfo_list list(ftp_parse_ls((dir / ".listing").c_str(), SERVER_UNIX));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->name, "f");
  list.reset(ftp_parse_unix_ls((dir / ".listing").c_str(), true));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->permissions, 0644);

  int status = in_child::run(dir.path, dir / "err", [] {
    bool ok = !ftp_parse_ls("missing", SERVER_UNIX) && !ftp_parse_ls("missing", SERVER_WINNT) &&
              !ftp_parse_unix_ls("missing", false);
    fileinfo_list other(ftp_parse_ls(".listing", SERVER_OTHER));
    return ok && other && other->permissions == 0644 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  std::string err = in_child::read_file(dir / "err");
  EXPECT_NE(err.find("missing: No such file or directory\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Unsupported listing type, trying Unix listing parser.\n"), std::string::npos) << err;
}

TEST(ListingList, DelelementFixesNeighboursAndHead)
{
  fileinfo *head = ftp_parse_ls_text("-rw-r--r-- 1 u g 1 Jan 1 2000 a\n-rw-r--r-- 1 u g 1 Jan 1 2000 b\n"
                                     "-rw-r--r-- 1 u g 1 Jan 1 2000 c\n",
                                     SERVER_UNIX);
  ASSERT_TRUE(head && head->next && head->next->next);
  fileinfo *after = delelement(head->next, &head);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "c");
  EXPECT_EQ(after->prev, head);
  EXPECT_EQ(head->next, after);
  after = delelement(head, &head);
  EXPECT_EQ(after, head);
  EXPECT_EQ(head->name, "c");
  EXPECT_EQ(head->prev, nullptr);
  EXPECT_EQ(delelement(head, &head), nullptr);
  EXPECT_EQ(head, nullptr);
}

TEST(CleanLine, EndsAndTabs)
{
  struct {
    const char *in, *out;
  } cases[] = {{"a\tb\r\n", "a b"}, {"a\n", "a"}, {"a\r", "a"}, {"\r\n", ""}, {"\n", ""}, {"a\n\n", "a\n"}};
  for (const auto &c : cases) {
    std::string s = c.in;
    EXPECT_EQ(clean_line(s), std::string(c.out).size());
    EXPECT_EQ(s, c.out);
  }
}

TEST(WindowsListing, Lines)
{
  const line_case cases[] = {
      {"12-31-99  11:59PM       <DIR>          old", ENTRY_DIRECTORY, "old", 0, 0755, TIME_TO_MINUTE, "",
       local(1999, 12, 31, 23, 59)},
      {"01-01-00  12:00AM                    5 new", ENTRY_PLAINFILE, "new", 5, 0644, TIME_TO_MINUTE, "",
       local(2000, 1, 1, 0, 0)},
      {"06-30-21  12:15PM                 1024 noon.txt", ENTRY_PLAINFILE, "noon.txt", 1024, 0644, TIME_TO_MINUTE, "",
       local(2021, 6, 30, 12, 15)},
      {"03-04-70  01:02AM                    1 seventy", ENTRY_PLAINFILE, "seventy", 1, 0644, TIME_TO_MINUTE, "",
       local(2070, 3, 4, 1, 2)},
      {"03-04-71  01:02PM                    1 seventy-one", ENTRY_PLAINFILE, "seventy-one", 1, 0644,
       TIME_TO_MINUTE, "", local(1971, 3, 4, 13, 2)},
      // Four-digit years: a year, and the name two columns further right.
      {"01-15-2020  10:30PM                 1234 name with  blanks.txt", ENTRY_PLAINFILE, "name with  blanks.txt",
       1234, 0644, TIME_TO_MINUTE, "", local(2020, 1, 15, 22, 30)},
      {"11-02-2019  09:05AM       <DIR>          Program Files", ENTRY_DIRECTORY, "Program Files", 0, 0755,
       TIME_TO_MINUTE, "", local(2019, 11, 2, 9, 5)},
      // The other date style: year first, 24-hour clock.
      {"2018-07-09  17:45       <DIR>          iso dir", ENTRY_DIRECTORY, "iso dir", 0, 0755, TIME_TO_MINUTE, "",
       local(2018, 7, 9, 17, 45)},
      {"2018-07-09  00:01                   42 iso.txt", ENTRY_PLAINFILE, "iso.txt", 42, 0644, TIME_TO_MINUTE, "",
       local(2018, 7, 9, 0, 1)},
      {"07-09-18  11:59 pm                   7 spaced", ENTRY_PLAINFILE, "spaced", 7, 0644, TIME_TO_MINUTE, "",
       local(2018, 7, 9, 23, 59)},
      {"00-09-18  11:00AM                    7 month-zero", ENTRY_PLAINFILE, "month-zero", 7, 0644, TIME_TO_MINUTE, "",
       local(2018, 1, 9, 11, 0)},
      // Shorter than the old fixed column: still a line.
      {"01-01-00  12:00AM 5 x", ENTRY_PLAINFILE, "x", 5, 0644, TIME_TO_MINUTE, "", local(2000, 1, 1)},
  };
  for (const line_case &c : cases)
    expect_one(c, SERVER_WINNT);
}

TEST(WindowsListing, SkippedLinesAndUnsafeNames)
{
  for (const char *line : {
           "01-01-00  12:00AM       <DIR>          .",
           "01-01-00  12:00AM       <DIR>          ..",
           "01-01-00  12:00AM                    5 a\\b",
           "01-01-00  12:00AM                    5 ..\\..\\boot.ini",
           "01-01-00  12:00AM                    5 a/b",
           "01-01-00  12:00AM                    5",
           "01-01-00  12:00AM       <DIR>",
           "01-01-00  12:00XM                    5 bad-suffix",
           "01-01-00  1200AM                     5 no-colon",
           "01-01  12:00AM                       5 no-year",
           "01-01-00  12:00AM                  5k5 bad-size",
           "1 Volume in drive C has no label",
       })
    expect_skipped(line, SERVER_WINNT);
}

const char vms_listing[] = "\r\n"
                           "DISK$USER:[PUB]\r\n"
                           "\r\n"
                           "README.TXT;3    2/4    15-FEB-2011 10:01:02.00  [USER]  (RWED,RWED,RE,)\r\n"
                           "SUB.DIR;1  1/4  1-JAN-2000 00:00:00.00 [U] (RWE,RWE,RE,E)\r\n"
                           "A^_B.TXT;2      1/4    1-JAN-2000 00:00:00.00 [U] (RWED,RWED,,)\r\n"
                           "A-VERY-LONG-FILE-NAME-INDEED.TXT;12\r\n"
                           "                1/4    2-MAR-2001 13:14:15.00 [U] (RWED,RWED,RE,RE)\r\n"
                           "^2E^2E.DIR;1    1/4    1-JAN-2000 00:00:00.00 [U] (RWE,RWE,RE,E)\r\n"
                           "^2E.DIR;1       1/4    1-JAN-2000 00:00:00.00 [U] (RWE,RWE,RE,E)\r\n"
                           "A^2FB.TXT;1     1/4    1-JAN-2000 00:00:00.00 [U] (RWE,RWE,RE,E)\r\n"
                           "C^5CD.TXT;1     1/4    1-JAN-2000 00:00:00.00 [U] (RWE,RWE,RE,E)\r\n"
                           "X^;1.TXT;1      1/4    1-JAN-2000 00:00:00.00 [U] (RWE,RWE,RE,E)\r\n"
                           "PLAIN.DIR       1/4    1-JAN-2000 00:00:00.00 [U] No privilege\r\n"
                           "Q^/.TXT;7       1/4    1-JAN-2000 00:00:00.00 [U]\r\n"
                           "\r\n"
                           "Total of 10 files, 14/40 blocks.\r\n";

TEST(VmsListing, EntriesVersionsDirectoriesAndEscapes)
{
  std::vector<entry> got = parse(vms_listing, SERVER_VMS);
  const struct {
    ftype type;
    const char *name;
    int permissions;
    time_t timestamp;
  } want[] = {
      {ENTRY_PLAINFILE, "README.TXT", 0750, local(2011, 2, 15, 10, 1, 2)},
      {ENTRY_DIRECTORY, "SUB", 0751, local(2000, 1, 1)},
      {ENTRY_PLAINFILE, "A B.TXT", 0700, local(2000, 1, 1)},
      {ENTRY_PLAINFILE, "A-VERY-LONG-FILE-NAME-INDEED.TXT", 0755, local(2001, 3, 2, 13, 14, 15)},
      {ENTRY_PLAINFILE, "X;1.TXT", 0751, local(2000, 1, 1)},
      {ENTRY_DIRECTORY, "PLAIN", 0755, local(2000, 1, 1)},
      {ENTRY_PLAINFILE, "Q?.TXT", 0644, local(2000, 1, 1)},
  };
  ASSERT_EQ(got.size(), countof(want));
  for (std::size_t i = 0; i < countof(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].permissions, want[i].permissions) << std::oct << got[i].permissions;
    EXPECT_EQ(got[i].timestamp, want[i].timestamp);
    EXPECT_EQ(got[i].size, 0);
    EXPECT_EQ(got[i].precision, TIME_TO_MINUTE);
    EXPECT_EQ(got[i].link_target, "");
  }
}

TEST(VmsListing, EmptyDirectoriesAndBrokenContinuations)
{
  EXPECT_TRUE(parse("DISK$A:[EMPTY]\n\nTotal of 0 files.\n", SERVER_VMS).empty());
  EXPECT_TRUE(parse("", SERVER_VMS).empty());
  EXPECT_TRUE(parse("\n\n", SERVER_VMS).empty());

  // The continuation of a long name never comes: the entry is dropped.
  EXPECT_TRUE(parse("[DIR]\n\nLONG.TXT;1\n", SERVER_VMS).empty());
  // The next line is another entry, not a continuation.
  std::vector<entry> got = parse("LONG.TXT;1\nNEXT.TXT;1  1/4  1-JAN-2000 00:00:00.00\n", SERVER_VMS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "NEXT.TXT");
  // A blank line ends the listing, even inside an entry.
  got = parse("A.TXT;1 1/4 1-JAN-2000 00:00:00.00\nLONG.TXT;1\n\nB.TXT;1 1/4 1-JAN-2000 00:00:00.00\n", SERVER_VMS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "A.TXT");
  // The footing ends it even without a blank line before it.
  got = parse("A.TXT;1 1/4 1-JAN-2000 00:00:00.00\nTotal of 1 file.\n", SERVER_VMS);
  ASSERT_EQ(got.size(), 1u);
}

TEST(VmsListing, TimeZoneDifferential)
{
  const std::string line = "A.TXT;1 1/4 1-JAN-2000 10:00:00.00\n";
  setenv("KIVO_TIMEZONE_DIFFERENTIAL", "3600", 1);
  std::vector<entry> shifted = parse(line, SERVER_VMS);
  setenv("KIVO_TIMEZONE_DIFFERENTIAL", "junk", 1);
  std::vector<entry> junk = parse(line, SERVER_VMS);
  unsetenv("KIVO_TIMEZONE_DIFFERENTIAL");
  ASSERT_EQ(shifted.size(), 1u);
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_EQ(shifted[0].timestamp, local(2000, 1, 1, 11, 0));
  EXPECT_EQ(junk[0].timestamp, local(2000, 1, 1, 10, 0));
}

// The index page.

std::unique_ptr<fileinfo> make_entry(ftype type, const char *name, wgint size, time_t t, int precision,
                                     const char *target = "")
{
  auto f = std::make_unique<fileinfo>();
  f->type = type;
  f->name = name;
  f->size = size;
  f->timestamp = t;
  f->time_precision = precision;
  f->link_target = target;
  return f;
}

fileinfo *make_list(std::vector<std::unique_ptr<fileinfo>> entries)
{
  fileinfo *head = nullptr, *tail = nullptr;
  for (auto &e : entries) {
    fileinfo *f = e.release();
    f->prev = tail;
    (tail ? tail->next : head) = f;
    tail = f;
  }
  return head;
}

std::string index_of(const char *url_text, const fileinfo *list)
{
  in_child::temp_dir dir;
  url_ptr u(url_parse(url_text, nullptr, nullptr, true));
  EXPECT_TRUE(u);
  if (!u)
    return "";
  EXPECT_EQ(ftp_index((dir / "index.html").c_str(), u.get(), list), FTP_COMMAND_OK);
  return in_child::read_file(dir / "index.html");
}

TEST(FtpIndex, PageEscapesPathsAndNamesAndHidesThePassword)
{
  std::vector<std::unique_ptr<fileinfo>> entries;
  entries.push_back(make_entry(ENTRY_PLAINFILE, "a&b", 3, local(2020, 3, 4, 5, 6), TIME_TO_MINUTE));
  entries.push_back(make_entry(ENTRY_DIRECTORY, "sub dir#1", 0, local(2009, 12, 25), TIME_TO_DAY));
  entries.push_back(make_entry(ENTRY_SYMLINK, "l?", 0, local(2001, 1, 2, 3, 4), TIME_TO_MINUTE, "t<x>"));
  entries.push_back(make_entry(ENTRY_UNKNOWN, "100%", 0, -1, TIME_TO_DAY));
  fileinfo_list list(make_list(std::move(entries)));

  std::string page = index_of("ftp://bob%40home:secret@host:2121/pub/a%20b%23%25%3F/", list.get());
  const char *want =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
      "<html>\n<head>\n<title>Index of /pub/a&#32;b#%? on host:2121</title>\n</head>\n<body>\n"
      "<h1>Index of /pub/a&#32;b#%? on host:2121</h1>\n<hr>\n<pre>\n"
      "  2020 Mar 04 05:06  File        <a href=\"ftp://bob%40home@host:2121/pub/a%20b%23%25%3F/a%26b\">a&amp;b</a>"
      "  (3 bytes)\n"
      "  2009 Dec 25        Directory   <a href=\"ftp://bob%40home@host:2121/pub/a%20b%23%25%3F/sub%20dir%231/\">"
      "sub&#32;dir#1/</a> \n"
      "  2001 Jan 02 03:04  Link        <a href=\"ftp://bob%40home@host:2121/pub/a%20b%23%25%3F/l%3F\">l?</a> "
      "-> t&lt;x&gt;\n"
      "  time unknown       Not sure    <a href=\"ftp://bob%40home@host:2121/pub/a%20b%23%25%3F/100%25\">100%</a> \n"
      "</pre>\n</body>\n</html>\n";
  EXPECT_EQ(page, want);
  EXPECT_EQ(page.find("secret"), std::string::npos);
}

TEST(FtpIndex, RootDirectoryAndIpv6Host)
{
  std::vector<std::unique_ptr<fileinfo>> entries;
  entries.push_back(make_entry(ENTRY_PLAINFILE, "f", 1, -1, TIME_TO_DAY));
  fileinfo_list list(make_list(std::move(entries)));
  std::string page = index_of("ftp://[::1]:2121/", list.get());
  EXPECT_NE(page.find("<title>Index of / on [::1]:2121</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"ftp://[::1]:2121/f\">f</a>  (1 bytes)\n"), std::string::npos) << page;
  // An empty directory is an empty list.
  page = index_of("ftp://h/d/", nullptr);
  EXPECT_NE(page.find("<pre>\n</pre>"), std::string::npos) << page;
}

TEST(FtpIndex, OutputDocumentAndFailures)
{
  in_child::temp_dir dir;
  url_ptr u(url_parse("ftp://h/d/", nullptr, nullptr, true));
  fileinfo_list list(ftp_parse_ls_text("-rw-r--r-- 1 u g 5 Jan 1 2000 f\n", SERVER_UNIX));

  // With -O the page goes to the open output document.
  FILE *out = fopen((dir / "out").c_str(), "wb");
  ASSERT_TRUE(out);
  output_stream = out;
  EXPECT_EQ(ftp_index((dir / "unused").c_str(), u.get(), list.get()), FTP_COMMAND_OK);
  output_stream = nullptr;
  fclose(out);
  EXPECT_NE(in_child::read_file(dir / "out").find("<a href=\"ftp://h:21/d/f\">f</a>"), std::string::npos);
  EXPECT_NE(access((dir / "unused").c_str(), F_OK), 0);

  int status = in_child::run(dir.path, dir / "err", [&] {
    // Never written through a link; a missing directory is an open failure.
    if (symlink("victim", "link") != 0)
      return 2;
    uerr_t through_link = ftp_index("link", u.get(), list.get());
    uerr_t missing = ftp_index("no/such/dir", u.get(), list.get());
    return through_link == FILE_OPEN_FAILED && missing == FILE_OPEN_FAILED && access("victim", F_OK) != 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(in_child::read_file(dir / "err").find("no/such/dir: No such file or directory\n"), std::string::npos);

  // An existing page is replaced.
  std::ofstream(dir / "index.html") << "old old old old old old old old old old old old old old old old old old";
  ASSERT_EQ(ftp_index((dir / "index.html").c_str(), u.get(), list.get()), FTP_COMMAND_OK);
  std::string page = in_child::read_file(dir / "index.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE", 0), 0u);
  EXPECT_EQ(page.find("old"), std::string::npos);
}

} // namespace
