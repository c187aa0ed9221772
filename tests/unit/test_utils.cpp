#include <gtest/gtest.h>

#include <cmath>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "hash.h"
#include "in_child.h"
#include "init.h"
#include "ptimer.h"
#include "url.h"
#include "utils.h"

using in_child::read_file;
using in_child::temp_dir;

namespace {

std::vector<std::string> vec_to_strings(char **v)
{
  std::vector<std::string> out;
  for (char **p = v; p && *p; ++p)
    out.push_back(*p);
  return out;
}

void touch_file(const std::string &path, const std::string &text = "")
{
  FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

bool exists_no_follow(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Settings-dependent rules read opt; each test starts from the defaults.
class UtilsRules : public ::testing::Test {
protected:
  void SetUp() override { defaults(); }
  void TearDown() override { defaults(); }
  static char **list(std::initializer_list<const char *> items)
  {
    char **v = nullptr;
    for (const char *s : items)
      v = vec_append(v, s);
    return v;
  }
};

} // namespace

TEST(Utils, SepstringSplitsOnCommasAndSkipsBlanksAfterThem)
{
  struct Case {
    const char *in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
    {"a, b,c ,d,", {"a", "b", "c ", "d", ""}},
    {" lead", {" lead"}},
    {"x,\t\n y", {"x", "y"}},
    {",", {"", ""}},
    {"one", {"one"}},
  };
  for (const Case &c : cases) {
    char **v = sepstring(c.in);
    EXPECT_EQ(vec_to_strings(v), c.out) << c.in;
    free_vec(v);
  }
  EXPECT_EQ(sepstring(""), nullptr);
  EXPECT_EQ(sepstring(nullptr), nullptr);
}

TEST(Utils, VectorsAppendAndMerge)
{
  char **a = vec_append(vec_append(nullptr, "1"), "2");
  char **b = vec_append(nullptr, "3");
  a = merge_vecs(a, b);
  EXPECT_EQ(vec_to_strings(a), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(merge_vecs(nullptr, a), a);
  EXPECT_EQ(merge_vecs(a, nullptr), a);
  free_vec(a);
  free_vec(nullptr);
}

TEST(Utils, StringHelpers)
{
  const char text[] = "Hello, World";
  char *d = strdupdelim(text, text + 5);
  EXPECT_STREQ(d, "Hello");
  free(d);
  char *l = xstrdup_lower("MiXeD-123\xC9");
  EXPECT_STREQ(l, "mixed-123\xC9");
  free(l);
  char *c = concat_strings("a", "", "bc", "d", nullptr);
  EXPECT_STREQ(c, "abcd");
  free(c);
  char *f = aprintf("%s=%d", "n", 42);
  EXPECT_STREQ(f, "n=42");
  free(f);
}

TEST(Utils, UniqueNameSkipsTakenNamesAndDanglingLinks)
{
  temp_dir dir;
  std::string base = dir / "index.html";
  char *n = unique_name(base.c_str(), true);
  EXPECT_EQ(n, base.c_str()) << "a free name passes through unchanged";
  touch_file(base);
  touch_file(base + ".1");
  n = unique_name(base.c_str(), true);
  EXPECT_EQ(std::string(n), base + ".2");
  free(n);
  // A dangling link is not a free name: writing there would follow it.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (base + ".2").c_str()), 0);
  n = unique_name(base.c_str(), false);
  EXPECT_EQ(std::string(n), base + ".3");
  free(n);
}

// The cookie jar, the HSTS store and link conversion replace their files
// this way: the target changes only on install, the new file goes either
// way, and a target with the longest name a file may have still works.
TEST(Utils, ReplacementFileChangesTheTargetOnlyOnInstall)
{
  temp_dir dir;
  for (bool install : {false, true}) {
    std::string target = dir / std::string(250, 'n');
    touch_file(target, "old");
    {
      replacement_file replacement(target.c_str());
      int fd = replacement.create();
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(write(fd, "new", 3), 3);
      close(fd);
      EXPECT_EQ(read_file(target), "old");
      if (install) {
        EXPECT_TRUE(replacement.install()) << std::strerror(errno);
      }
    }
    EXPECT_EQ(read_file(target), install ? "new" : "old");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    if (install) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    auto entries = std::filesystem::directory_iterator(dir.path);
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1) << "the new file is gone or in place";
  }
}

TEST(Utils, ExclusiveCreationRefusesExistingNamesAndLinks)
{
  temp_dir dir;
  std::string name = dir / "f";
  FILE *fp = fopen_excl(name.c_str(), true);
  ASSERT_TRUE(fp);
  std::fclose(fp);
  errno = 0;
  EXPECT_EQ(fopen_excl(name.c_str(), true), nullptr);
  EXPECT_EQ(errno, EEXIST);

  std::string link = dir / "link";
  ASSERT_EQ(symlink((dir / "target").c_str(), link.c_str()), 0);
  EXPECT_EQ(fopen_excl(link.c_str(), false), nullptr);
  EXPECT_FALSE(exists_no_follow(dir / "target"));

  char *chosen = nullptr;
  fp = unique_create(link.c_str(), false, &chosen);
  ASSERT_TRUE(fp);
  std::fclose(fp);
  EXPECT_EQ(std::string(chosen), link + ".1");
  EXPECT_FALSE(exists_no_follow(dir / "target"));
  free(chosen);

  errno = 0;
  EXPECT_EQ(unique_create((dir / "no/such/dir").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Utils, ReadWholeLineKeepsNewlinesAndTheTrueLength)
{
  temp_dir dir;
  std::string path = dir / "lines";
  std::string longline(1000, 'L');
  {
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite("ab\0cd\n", 1, 6, f);
    std::fputs((longline + "\n").c_str(), f);
    std::fputs("last", f);
    std::fclose(f);
  }
  FILE *f = std::fopen(path.c_str(), "rb");
  std::size_t len = 0;
  char *line = read_whole_line(f, &len);
  ASSERT_TRUE(line);
  EXPECT_EQ(std::string(line, len), std::string("ab\0cd\n", 6));
  free(line);
  line = read_whole_line(f);
  EXPECT_EQ(std::string(line), longline + "\n");
  free(line);
  line = read_whole_line(f, &len);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(len, 4u);
  free(line);
  EXPECT_EQ(read_whole_line(f), nullptr);
  std::fclose(f);
}

TEST(Utils, BoundedLinesKeepNulBytesAndStopAtTheLimit)
{
  temp_dir dir;
  std::string path = dir / "bounded";
  // Lines around the limit and the reader's 4 KiB pieces, NUL bytes at the
  // edges, and a last line without a newline.
  const std::size_t max = 5000;
  std::vector<std::string> fits = {std::string("\0a\0", 3) + "\n", std::string(4095, 'x') + "\n",
                                   std::string(4096, 'y') + '\0' + "\n", std::string(max, 'z') + "\n"};
  std::string too_long(max + 1, 'w');
  {
    FILE *f = std::fopen(path.c_str(), "wb");
    for (const std::string &l : fits)
      std::fwrite(l.data(), 1, l.size(), f);
    std::fwrite(too_long.data(), 1, too_long.size(), f);
    std::fwrite("tail\nlast\0", 1, 10, f);
    std::fclose(f);
  }
  FILE *f = std::fopen(path.c_str(), "rb");
  std::string line;
  for (const std::string &l : fits) {
    ASSERT_EQ(read_bounded_line(f, line, max), line_status::OK);
    EXPECT_EQ(line, l);
  }
  EXPECT_EQ(read_bounded_line(f, line, max), line_status::TOO_LONG);
  EXPECT_TRUE(skip_line_rest(f, 1000));
  ASSERT_EQ(read_bounded_line(f, line, max), line_status::OK);
  EXPECT_EQ(line, std::string("last\0", 5));
  EXPECT_EQ(read_bounded_line(f, line, max), line_status::END);
  std::fclose(f);
}

TEST(Utils, StringSets)
{
  hash_table *set = make_string_hash_table(0);
  std::string tmp = "a";
  string_set_add(set, tmp.c_str());
  tmp = "b";
  string_set_add(set, tmp.c_str());
  string_set_add(set, "a");
  EXPECT_EQ(hash_table_count(set), 2);
  EXPECT_TRUE(string_set_contains(set, "a"));
  EXPECT_TRUE(string_set_contains(set, "b"));
  EXPECT_FALSE(string_set_contains(set, "c"));
  char *members[2];
  string_set_to_array(set, members);
  std::vector<std::string> got{members[0], members[1]};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  string_set_free(set);

  hash_table *owned = make_string_hash_table(0);
  hash_table_put(owned, xstrdup("k"), xstrdup("v"));
  free_keys_and_values(owned);
  hash_table_destroy(owned);
}

TEST(Utils, NumberFormatting)
{
  struct Digits {
    wgint n;
    int digits;
    const char *text;
  };
  const Digits digits[] = {
    {0, 1, "0"}, {-5, 2, "-5"}, {100, 3, "100"}, {INT64_MAX, 19, "9223372036854775807"},
    {INT64_MIN, 20, "-9223372036854775808"},
  };
  for (const Digits &d : digits) {
    char buf[24];
    char *end = number_to_string(buf, d.n);
    EXPECT_STREQ(buf, d.text);
    EXPECT_EQ(end - buf, d.digits);
    EXPECT_EQ(numdigit(d.n), d.digits) << d.text;
  }
  const char *a = number_to_static_string(1);
  const char *b = number_to_static_string(22);
  const char *c = number_to_static_string(333);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(b, "22");
  EXPECT_STREQ(c, "333");
}

TEST(Utils, SizesAndDecimalsInShortForm)
{
  struct Size {
    wgint n;
    const char *text;
  };
  const Size sizes[] = {
    {0, "0"}, {1023, "1023"}, {1024, "1.0K"}, {1536, "1.5K"}, {10 * 1024 - 1, "10.0K"}, {10240, "10K"},
    {1048575, "1024K"}, {1048576, "1.0M"}, {5LL << 40, "5.0T"}, {INT64_MAX, "8.0E"},
  };
  for (const Size &s : sizes)
    EXPECT_STREQ(human_readable(s.n), s.text) << s.n;

  struct Decimal {
    double x;
    const char *text;
  };
  const Decimal decimals[] = {
    {9.949, "9.9"}, {9.95, "10"}, {0.0004, "0"}, {-2.5, "-2.5"}, {123.4, "123"}, {0.012, "0.01"}, {0.0006, "0.001"},
  };
  for (const Decimal &d : decimals)
    EXPECT_STREQ(print_decimal(d.x), d.text) << d.x;
}

TEST(Utils, ThousandsSeparatorsInTheCLocale)
{
  struct Case {
    wgint n;
    const char *text;
  };
  const Case cases[] = {
    {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234567, "-1,234,567"},
    {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(with_thousand_seps(c.n), c.text);
}

TEST(Utils, Base64)
{
  struct Case {
    const char *plain;
    const char *encoded;
  };
  const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"user:pass", "dXNlcjpwYXNz"}};
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(base64_encode(c.plain, std::strlen(c.plain), out), std::strlen(c.encoded));
    EXPECT_STREQ(out, c.encoded);
    char back[64];
    long n = base64_decode(c.encoded, back);
    ASSERT_EQ(n, static_cast<long>(std::strlen(c.plain)));
    EXPECT_EQ(std::string(back, n), c.plain);
  }
  struct Decode {
    const char *text;
    long bytes;
  };
  const Decode decodes[] = {
    {"YW Jj", 3}, {"YQ", -1}, {"YQ==YWI=", 3}, {" \tYWJj\r\n", 3}, {"YQ=x", -1}, {"Y", -1}, {"YW\xc3\xa9", -1},
    {"=QQQ", -1}, {"YWJ", -1},
  };
  for (const Decode &d : decodes) {
    char out[64];
    EXPECT_EQ(base64_decode(d.text, out), d.bytes) << d.text;
  }
  const unsigned char all[] = {0, 1, 0xfe, 0xff, 0x80};
  char enc[16], dec[16];
  base64_encode(all, sizeof all, enc);
  ASSERT_EQ(base64_decode(enc, dec), 5);
  EXPECT_EQ(std::memcmp(dec, all, 5), 0);
}

TEST(Utils, FileHelpers)
{
  temp_dir dir;
  std::string deep = dir / "a/b/c";
  EXPECT_EQ(make_directory(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(make_directory(deep.c_str()), 0) << "existing directories are fine";
  touch_file(dir / "a/file", "12345");
  EXPECT_NE(make_directory((dir / "a/file/sub").c_str()), 0);

  EXPECT_EQ(file_size((dir / "a/file").c_str()), 5);
  EXPECT_EQ(file_size((dir / "missing").c_str()), -1);
  EXPECT_TRUE(file_non_directory_p((dir / "a/file").c_str()));
  EXPECT_FALSE(file_non_directory_p((dir / "a").c_str()));
  EXPECT_FALSE(file_non_directory_p((dir / "missing").c_str()));
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "dirlink").c_str()), 0);
  EXPECT_TRUE(file_non_directory_p((dir / "dirlink").c_str())) << "a link counts as a non-directory";
  EXPECT_TRUE(file_exists_p((dir / "dirlink").c_str()));

  EXPECT_EQ(remove_link((dir / "a/file").c_str()), 0);
  EXPECT_TRUE(exists_no_follow(dir / "a/file")) << "only links are removed";
  EXPECT_EQ(remove_link((dir / "dirlink").c_str()), 0);
  EXPECT_FALSE(exists_no_follow(dir / "dirlink"));

  touch((dir / "a/file").c_str(), 1000000000);
  ASSERT_EQ(stat((dir / "a/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  struct Merge {
    const char *base, *file, *out;
  };
  const Merge merges[] = {{"dir/sub/page.html", "x.png", "dir/sub/x.png"}, {"page.html", "x.png", "x.png"},
                          {"/abs/", "f", "/abs/f"}};
  for (const Merge &m : merges) {
    char *r = file_merge(m.base, m.file);
    EXPECT_STREQ(r, m.out);
    free(r);
  }
}

TEST(Utils, ReadWholeFileByMappingOrByReading)
{
  temp_dir dir;
  // A small file is read, a large one mapped; both come back whole, NUL
  // bytes included, and editing the bytes leaves the file alone.
  for (std::size_t n : {std::size_t(3000), std::size_t(300000)}) {
    std::string content(n, 'q');
    content[n / 2] = '\0';
    {
      FILE *f = std::fopen((dir / "data").c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    file_contents *fm = kivo_read_file((dir / "data").c_str());
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->mapped, n > 3000);
    EXPECT_EQ(std::string(fm->data, fm->size_bytes), content);
    fm->data[0] = 'w';
    kivo_read_file_free(fm);
    EXPECT_EQ(read_file(dir / "data"), content);
  }

  // /proc files report no size: they are read in growing chunks.
  file_contents *fm = kivo_read_file("/proc/self/status");
  ASSERT_TRUE(fm);
  EXPECT_FALSE(fm->mapped);
  EXPECT_EQ(std::string(fm->data, 5), "Name:");
  kivo_read_file_free(fm);

  touch_file(dir / "empty");
  fm = kivo_read_file((dir / "empty").c_str());
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->size_bytes, 0);
  kivo_read_file_free(fm);

  EXPECT_EQ(kivo_read_file((dir / "missing").c_str()), nullptr);
}

TEST(Utils, StableSortKeepsTheOrderOfEqualElements)
{
  struct item {
    int key;
    int seq;
  };
  std::vector<item> v;
  const int keys[] = {3, 1, 2, 1, 3, 0, 2, 1, 3, 0, 0, 2};
  for (int i = 0; i < 12; ++i)
    v.push_back({keys[i], i});
  stable_sort(v.data(), v.size(), sizeof(item), [](const void *a, const void *b) {
    return static_cast<const item *>(a)->key - static_cast<const item *>(b)->key;
  });
  for (std::size_t i = 1; i < v.size(); ++i) {
    ASSERT_LE(v[i - 1].key, v[i].key);
    if (v[i - 1].key == v[i].key) {
      EXPECT_LT(v[i - 1].seq, v[i].seq);
    }
  }
}

TEST(Utils, RandomNumbersStayInRange)
{
  for (int i = 0; i < 1000; ++i) {
    int r = random_number(7);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 7);
    double f = random_float();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

TEST(Utils, DatetimeStrFormatsLocalTime)
{
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_STREQ(datetime_str(1000000000), "2001-09-09 01:46:40");
}

namespace {
unsigned armed_alarm;
void note_alarm(void *)
{
  // alarm returns what was left of the alarm run_with_timeout armed.
  armed_alarm = alarm(0);
}
void wait_forever(void *)
{
  for (int i = 0; i < 100; ++i)
    pause();
}
} // namespace

TEST(Utils, RunWithTimeoutArmsWholeSecondsAndAbandonsALateCall)
{
  struct Case {
    double timeout;
    unsigned alarm;
  };
  for (Case c : {Case{0.4, 1}, Case{2.9, 2}, Case{1.0, 1}}) {
    armed_alarm = 99;
    EXPECT_FALSE(run_with_timeout(c.timeout, note_alarm, nullptr));
    EXPECT_EQ(armed_alarm, c.alarm) << c.timeout;
  }
  armed_alarm = 99;
  EXPECT_FALSE(run_with_timeout(0, note_alarm, nullptr));
  EXPECT_EQ(armed_alarm, 0u) << "a time-out of 0 arms nothing";
  EXPECT_TRUE(run_with_timeout(0.1, wait_forever, nullptr));
}

namespace {
void ignore_signal(int) {}
} // namespace

TEST(Utils, XsleepSleepsThroughSignals)
{
  std::signal(SIGALRM, ignore_signal);
  itimerval it{};
  it.it_value.tv_usec = 20000;
  setitimer(ITIMER_REAL, &it, nullptr);
  ptimer *t = ptimer_new();
  xsleep(0.15);
  EXPECT_GE(ptimer_measure(t), 0.15);
  EXPECT_EQ(ptimer_read(t), ptimer_read(t));
  ptimer_destroy(t);
  std::signal(SIGALRM, SIG_DFL);
}

TEST(Utils, WaitsBecomeValidTimespecs)
{
  struct {
    double seconds;
    time_t sec;
    long nsec;
  } cases[] = {{1.25, 1, 250000000}, {0, 0, 0}, {-3, 0, 0}, {std::nan(""), 0, 0},
               {6.048e19, 100L * 365 * 86400, 0}, {1e300, 100L * 365 * 86400, 0}};
  for (const auto &c : cases) {
    timespec ts = seconds_to_timespec(c.seconds);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.seconds;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.seconds;
  }
}

TEST(Utils, TimerResolutionIsKnownAndReadingsNeverDecrease)
{
  ptimer *t = ptimer_new();
  EXPECT_GT(ptimer_resolution(), 0.0);
  double last = 0;
  for (int i = 0; i < 1000; ++i) {
    double now = ptimer_measure(t);
    EXPECT_GE(now, last);
    last = now;
  }
  ptimer_reset(t);
  EXPECT_EQ(ptimer_read(t), 0.0);
  ptimer_destroy(t);
}

TEST(Utils, ForkToBackgroundCreatesKivoLogExclusivelyOnlyWhenNeeded)
{
  struct Case {
    const char *name;
    const char *logfile;
    bool link_in_the_way;
    const char *expected_stdout_tail;
    const char *created;
  };
  const Case cases[] = {
    {"logfile set", "mine.log", false, "", nullptr},
    {"no logfile", nullptr, false, "Output will be written to `kivo-log'.\n", "kivo-log"},
    {"link named kivo-log", nullptr, true, "Output will be written to `kivo-log.1'.\n", "kivo-log.1"},
  };
  for (const Case &c : cases) {
    temp_dir dir;
    if (c.link_in_the_way) {
      ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "kivo-log").c_str()), 0);
    }
    int status = in_child::run(dir.path, "", [&] {
      if (!std::freopen("out", "w", stdout))
        return 20;
      defaults();
      opt.logfile = c.logfile ? xstrdup(c.logfile) : nullptr;
      fork_to_background();
      // The detached child: its standard streams are /dev/null now.
      _exit(std::fputs("lost", stdout) >= 0 && opt.logfile ? 0 : 21);
    });
    EXPECT_EQ(status, 0) << c.name;
    std::string out = read_file(dir / "out");
    EXPECT_EQ(out.rfind("Continuing in background, pid ", 0), 0u) << c.name << ": " << out;
    std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(nl + 1), c.expected_stdout_tail) << c.name;
    if (c.created) {
      EXPECT_TRUE(exists_no_follow(dir / c.created)) << c.name;
    }
    EXPECT_FALSE(exists_no_follow(dir / "target")) << c.name;
    if (!c.created && !c.link_in_the_way) {
      EXPECT_FALSE(exists_no_follow(dir / "kivo-log")) << c.name;
    }
  }
}

TEST_F(UtilsRules, AcceptAndRejectLists)
{
  struct Case {
    std::vector<const char *> accept, reject;
    bool ignorecase;
    const char *name;
    bool accepted;
  };
  const Case cases[] = {
    {{"*.jpg"}, {}, false, "a/b/pic.jpg", true},
    {{"*.jpg"}, {}, false, "pic.png", false},
    {{"jpg"}, {}, false, "pic.jpg", true},
    {{"jpg"}, {}, false, "picjpg", true},
    {{"*.html"}, {"index*"}, false, "index.html", false},
    {{"*.html"}, {"index*"}, false, "a.html", true},
    {{}, {"*.gif"}, false, "x.gif", false},
    {{}, {"*.gif"}, false, "x.png", true},
    {{"*.JPG"}, {}, true, "pic.jpg", true},
    {{"*.JPG"}, {}, false, "pic.jpg", false},
    {{"JPG"}, {}, true, "pic.jpg", true},
    {{"p?c.[jp]*"}, {}, false, "dir/pic.png", true},
    {{}, {}, false, "anything", true},
  };
  for (const Case &c : cases) {
    defaults();
    for (const char *s : c.accept)
      opt.accept = vec_append(opt.accept, s);
    for (const char *s : c.reject)
      opt.reject = vec_append(opt.reject, s);
    opt.ignorecase = c.ignorecase;
    EXPECT_EQ(acceptable(c.name), c.accepted) << c.name;
    free_vec(opt.accept);
    free_vec(opt.reject);
    opt.accept = opt.reject = nullptr;
  }
  opt.reject = list({"*"});
  opt.outputdocument = xstrdup("out.bin");
  EXPECT_TRUE(acceptable("out.bin")) << "the output document passes whatever the lists say";
  EXPECT_FALSE(acceptable("other.bin"));
  free(opt.outputdocument);
  free_vec(opt.reject);
}

TEST_F(UtilsRules, DirectoryRules)
{
  struct Sub {
    const char *outer, *inner;
    bool ignorecase, result;
  };
  const Sub subs[] = {
    {"", "x", false, true},         {"a/b", "a/b/c", false, true}, {"a/b", "a/bc", false, false},
    {"a/b", "a/b", false, true},    {"A", "a/x", false, false},    {"A", "a/x", true, true},
    {"a/b/c", "a/b", false, false},
  };
  for (const Sub &s : subs) {
    opt.ignorecase = s.ignorecase;
    EXPECT_EQ(subdir_p(s.outer, s.inner), s.result) << s.outer << " " << s.inner;
  }
  opt.ignorecase = false;

  char **wild = list({"/pub/*"});
  EXPECT_TRUE(dir_matches_p(wild, "pub/x"));
  EXPECT_FALSE(dir_matches_p(wild, "pub/x/y"));
  char **plain = list({"/pub"});
  EXPECT_TRUE(dir_matches_p(plain, "pub/x"));
  EXPECT_TRUE(dir_matches_p(plain, "pub/x/y"));
  EXPECT_FALSE(dir_matches_p(plain, "public"));
  EXPECT_FALSE(dir_matches_p(nullptr, "pub"));

  opt.includedirectories = plain;
  EXPECT_TRUE(accdir("/pub/x"));
  EXPECT_FALSE(accdir("/priv"));
  opt.excludedirectories = list({"pub/secret"});
  EXPECT_FALSE(accdir("/pub/secret/a"));
  EXPECT_TRUE(accdir("pub/open"));
  free_vec(opt.excludedirectories);
  opt.includedirectories = opt.excludedirectories = nullptr;
  free_vec(wild);
  free_vec(plain);
}

TEST_F(UtilsRules, DomainSuffixRules)
{
  char **l = list({"xy.zz", ""});
  for (const char *host : {"xy.zz", "HOST.XY.zz", "badxy.zz"})
    EXPECT_TRUE(sufmatch(l, host)) << host;
  EXPECT_FALSE(sufmatch(l, "y.zz"));
  EXPECT_FALSE(sufmatch(l, "xy.zzz"));
  char **empty_only = list({""});
  EXPECT_FALSE(sufmatch(empty_only, "anything")) << "an empty entry matches nothing";

  opt.domains = list({"example.com"});
  opt.excludedomains = list({"bad.example.com"});
  EXPECT_TRUE(accept_domain_name("www.example.com"));
  int err = 0;
  url *u = url_parse("http://WWW.Bad.Example.com:8080/x", &err, nullptr, false);
  ASSERT_TRUE(u);
  EXPECT_FALSE(accept_domain(u));
  url_free(u);
  EXPECT_FALSE(accept_domain_name("bad.example.com"));
  EXPECT_FALSE(accept_domain_name("example.org"));
  free_vec(opt.domains);
  free_vec(opt.excludedomains);
  opt.domains = opt.excludedomains = nullptr;
  EXPECT_TRUE(accept_domain_name("any.host"));
  free_vec(l);
  free_vec(empty_only);
}

TEST_F(UtilsRules, NoProxyMatchesOnLabelBoundaries)
{
  struct Case {
    std::vector<const char *> entries;
    const char *host;
    bool match;
  };
  const Case cases[] = {
    {{"example.com"}, "example.com", true},
    {{"example.com"}, "www.example.com", true},
    {{"example.com"}, "WWW.Example.COM", true},
    {{"example.com"}, "badexample.com", false},
    {{"example.com"}, "example.com.evil", false},
    {{".example.com"}, "www.example.com", true},
    {{".example.com"}, "example.com", false},
    {{"*"}, "anything.at.all", true},
    {{"other.org", "localhost"}, "localhost", true},
    {{""}, "localhost", false},
    {{"."}, "localhost", false},
  };
  for (const Case &c : cases) {
    char **l = nullptr;
    for (const char *e : c.entries)
      l = vec_append(l, e);
    EXPECT_EQ(no_proxy_match(c.host, l), c.match) << c.host << " / " << c.entries[0];
    free_vec(l);
  }
  EXPECT_FALSE(no_proxy_match("host", nullptr));
}

TEST_F(UtilsRules, SuffixesAndWildcards)
{
  struct Suf {
    const char *name;
    const char *suffix; // null: none
  };
  const Suf sufs[] = {
    {"dir.d/file", nullptr}, {"archive.tar.gz", "gz"}, {"file.", ""}, {".profile", "profile"},
    {"/x", nullptr},         {"plain", nullptr},       {"a/b.c", "c"},
  };
  for (const Suf &s : sufs) {
    const char *got = suffix(s.name);
    if (!s.suffix) {
      EXPECT_EQ(got, nullptr) << s.name;
    } else {
      EXPECT_STREQ(got, s.suffix) << s.name;
    }
  }
  struct Html {
    const char *name;
    bool html;
  };
  const Html htmls[] = {{"page.SHTML", true}, {"html", false}, {"a.htm", true}, {"a.xhtml", true},
                        {"a.html.gz", false}, {"a.", false},   {"a.phtml", true}, {"a.txt", false}};
  for (const Html &h : htmls)
    EXPECT_EQ(has_html_suffix_p(h.name), h.html) << h.name;

  for (const char *s : {"*.gif", "a?c", "[ab]", "x]"})
    EXPECT_TRUE(has_wildcards_p(s)) << s;
  EXPECT_FALSE(has_wildcards_p("plain.txt"));

  EXPECT_TRUE(match_tail("domain.COM", ".com", true));
  EXPECT_FALSE(match_tail("domain.COM", ".com", false));
  EXPECT_TRUE(match_tail("x", "", false));
  EXPECT_FALSE(match_tail("om", ".com", true));
  EXPECT_EQ(fnmatch_nocase("*.GIF", "a.gif", 0), 0);
}
