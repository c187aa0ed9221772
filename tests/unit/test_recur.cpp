// The rules that decide which links a recursive retrieval follows.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "html-url.h"
#include "init.h"
#include "recur.h"
#include "res.h"
#include "url_test_support.h"
#include "utils.h"

namespace {

// Each vec_append may return a new pointer, so v is reassigned every time. An empty list gives
// null.
char **list(std::initializer_list<const char *> items)
{
  char **v = nullptr;
  for (const char *s : items)
    v = vec_append(v, s);
  return v;
}

// One row of the table: the options to change, the URLs and flags to judge, and the expected
// answer.
struct child_case {
  const char *name;
  // Runs after SetUp, so it states only what differs from the defaults with robots off.
  std::function<void()> settings;
  const char *start;
  const char *parent; // null: the start
  const char *link;
  // Passed on as the depth that the level limit is measured against. With the default limit a
  // rejected HTML page is still followed at 3 but not at 4; with reclevel -1 it is followed even
  // at 40.
  int depth;
  bool relative;
  bool inline_link;
  bool accepted;
};

// Decision calls settings without checking it, and calling an empty std::function throws, so rows
// that change nothing need a real function.
void none() {}

// Many rows come in pairs that differ in one input, so a failure points at a single rule. With -np
// and the start /a/b/, for example, /a/c/x is refused and /a/b/c/x is taken. The lambdas run
// inside the test, not when the table is built, so one row's options do not reach another.
const child_case child_cases[] = {
    {"a link on the same host", none, "http://h/a/", nullptr, "http://h/b/x.html", 0, false, false, true},
    {"another host without -H", none, "http://h/", nullptr, "http://other/x", 0, false, false, false},
    {"another host with -H", [] { opt.spanhosts = true; }, "http://h/", nullptr, "http://other/x", 0, false, false,
     true},
    {"host names compare in any case", none, "http://h/", nullptr, "http://H/x", 0, false, false, true},
    {"the parent's host counts, not the start's", none, "http://h/", "http://p/", "http://p/x", 1, false, false,
     true},
    {"FTP without --follow-ftp", none, "http://h/", nullptr, "ftp://h/x", 0, false, false, false},
    {"FTP on the same host with --follow-ftp", [] { opt.followftp = true; }, "http://h/", nullptr, "ftp://h/x", 0,
     false, false, true},
    {"FTP on another host is held to -H too", [] { opt.followftp = true; }, "http://h/", nullptr,
     "ftp://other/x", 0, false, false, false},
    {"FTP on another host with -H", [] { opt.followftp = opt.spanhosts = true; }, "http://h/", nullptr,
     "ftp://other/x", 0, false, false, true},
    {"--relative refuses absolute links", [] { opt.relativeonly = true; }, "http://h/", nullptr, "http://h/x", 0,
     false, false, false},
    {"--relative takes relative links", [] { opt.relativeonly = true; }, "http://h/", nullptr, "http://h/x", 0,
     true, false, true},
    {"-D refuses other domains", [] { opt.domains = list({"example.com"}); opt.spanhosts = true; },
     "http://www.example.com/", nullptr, "http://other.org/x", 0, false, false, false},
    {"-D takes its domains", [] { opt.domains = list({"example.com"}); opt.spanhosts = true; },
     "http://www.example.com/", nullptr, "http://img.example.com/x", 0, false, false, true},
    {"--exclude-domains", [] { opt.excludedomains = list({"ads.example.com"}); opt.spanhosts = true; },
     "http://www.example.com/", nullptr, "http://ads.example.com/x", 0, false, false, false},
    {"-np refuses a sibling directory", [] { opt.noparent = true; }, "http://h/a/b/", nullptr, "http://h/a/c/x", 0,
     false, false, false},
    {"-np takes a subdirectory", [] { opt.noparent = true; }, "http://h/a/b/", nullptr, "http://h/a/b/c/x", 0, false,
     false, true},
    {"-np does not hold another port of the scheme", [] { opt.noparent = true; }, "http://h/a/b/", nullptr,
     "http://h:81/a/c/x", 0, false, false, true},
    {"-np holds HTTPS on any port", [] { opt.noparent = true; }, "http://h/a/b/", nullptr, "https://h:8443/a/c/x",
     0, false, false, false},
    {"-np lets requisites out with -p", [] { opt.noparent = opt.pagerequisites = true; }, "http://h/a/b/",
     nullptr, "http://h/img/x.png", 0, false, true, true},
    {"-np keeps non-inline links in with -p", [] { opt.noparent = opt.pagerequisites = true; }, "http://h/a/b/",
     nullptr, "http://h/img/x.html", 0, false, false, false},
    {"-np does not hold other hosts", [] { opt.noparent = opt.spanhosts = true; }, "http://h/a/b/", nullptr,
     "http://other/c/x", 0, false, false, true},
    {"-I refuses what it does not name", [] { opt.includedirectories = list({"/a"}); }, "http://h/", nullptr,
     "http://h/b/x", 0, false, false, false},
    {"-I takes what it names", [] { opt.includedirectories = list({"/a"}); }, "http://h/", nullptr,
     "http://h/a/x", 0, false, false, true},
    {"-X refuses what it names", [] { opt.excludedirectories = list({"/a/b"}); }, "http://h/", nullptr,
     "http://h/a/b/x", 0, false, false, false},
    {"-A refuses other names", [] { opt.accept = list({"*.png"}); }, "http://h/", nullptr, "http://h/x.gif", 0,
     false, false, false},
    {"-A takes its names", [] { opt.accept = list({"*.png"}); }, "http://h/", nullptr, "http://h/x.png", 0, false,
     false, true},
    {"-R on an HTML page that can still lead further", [] { opt.reject = list({"*.html"}); }, "http://h/", nullptr,
     "http://h/x.html", 3, false, false, true},
    {"-R on an HTML page at the last level", [] { opt.reject = list({"*.html"}); }, "http://h/", nullptr,
     "http://h/x.html", 4, false, false, false},
    {"-R on an HTML page with unlimited depth", [] { opt.reject = list({"*.html"}); opt.reclevel = -1; },
     "http://h/", nullptr, "http://h/x.html", 40, false, false, true},
    {"-R on an HTML page with -p", [] { opt.reject = list({"*.html"}); opt.pagerequisites = true; }, "http://h/",
     nullptr, "http://h/x.html", 4, false, false, true},
    {"a URL without a file name passes the lists", [] { opt.accept = list({"*.png"}); }, "http://h/", nullptr,
     "http://h/dir/", 0, false, false, true},
    {"robots rules forbid", [] { opt.robots = true; }, "http://h/", nullptr, "http://h/private/x", 0, false, false,
     false},
    {"robots rules allow the rest", [] { opt.robots = true; }, "http://h/", nullptr, "http://h/public/x", 0, false,
     false, true},
    {"robots rules are per port", [] { opt.robots = true; }, "http://h/", nullptr, "http://h:81/private/x", 0,
     false, false, true},
};

// Gives each test default options and known robots rules for host h, and clears both afterwards.
// It serves the table rows and also the plain TEST_F below, which has no parameter and so must not
// call GetParam.
class DownloadChild : public testing::TestWithParam<child_case> {
protected:
  void SetUp() override
  {
    defaults();
    // Rows about robots switch this on themselves; the others are decided by the remaining rules
    // alone.
    opt.robots = false;
    res_cleanup();
    res_register_specs("h", 80, res_parse("User-agent: *\nDisallow: /private\n", 34));
    // Port 81 of the same host gets empty rules, so /private/x is refused on port 80 but accepted
    // here. That shows that rules are looked up by port as well as by host.
    res_register_specs("h", 81, res_parse("", 0));
  }
  void TearDown() override
  {
    res_cleanup();
    // The cases set lists (-D, -I, -A ...) that defaults() alone would drop
    // unfreed.
    free_options();
    defaults();
  }
};

// Reports a failed parse with its text but still returns, because the ASSERT macros cannot be used
// in a function that returns a value. The caller owns the result.
url_ptr parse(const char *text)
{
  int err;
  url_ptr u(url_parse(text, &err, nullptr, true));
  EXPECT_NE(u, nullptr) << text;
  return u;
}

TEST_P(DownloadChild, Decision)
{
  const child_case &c = GetParam();
  // Must come before download_child_p, which reads the options set here.
  c.settings();
  url_ptr start = parse(c.start);
  // Without a parent of its own, the row gets a second parse of the start URL, so parent and start
  // are separate objects with equal contents.
  url_ptr parent = parse(c.parent ? c.parent : c.start);
  url_ptr link = parse(c.link);
  urlpos up{};
  // Only borrowed: link keeps ownership and has to outlive the call.
  up.url = link.get();
  up.relative_link = c.relative;
  up.inline_link = c.inline_link;
  // Empty for each row, so no refusal can come from an earlier one.
  blacklist_t blacklist;
  EXPECT_EQ(download_child_p(&up, parent.get(), c.depth, start.get(), blacklist, nullptr), c.accepted) << c.name;
}

// Makes one test per row, each with its own SetUp and TearDown.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadChild, testing::ValuesIn(child_cases));

// Follows one blacklist through three calls: a URL put there by hand, a URL refused by the robots
// rules, and the same URL again once those rules are gone.
TEST_F(DownloadChild, BlacklistAndRobotsRefusalsAreRemembered)
{
  opt.robots = true;
  url_ptr start = parse("http://h/");
  url_ptr forbidden = parse("http://h/private/x");
  url_ptr queued = parse("http://h/q");
  blacklist_t blacklist;
  // Stored in interned form, the form in which the check further down looks up the forbidden URL.
  blacklist.insert(intern_string(queued->url));
  urlpos up{};
  up.url = queued.get();
  // /q is on the start's host and outside /private, so only the blacklist can be the reason for
  // this refusal.
  EXPECT_FALSE(download_child_p(&up, start.get(), 0, start.get(), blacklist, nullptr));

  up.url = forbidden.get();
  EXPECT_FALSE(download_child_p(&up, start.get(), 0, start.get(), blacklist, nullptr));
  // The test inserted only the /q URL, so this entry must have been added by the refusing call.
  EXPECT_TRUE(blacklist.count(interned_string(forbidden->url)));
  // Later links to it are refused as blacklisted, without asking the rules.
  res_cleanup();
  // Empty rules would now allow /private/x, so the last refusal can only come from the remembered
  // entry.
  res_register_specs("h", 80, res_parse("", 0));
  EXPECT_FALSE(download_child_p(&up, start.get(), 0, start.get(), blacklist, nullptr));
}

} // namespace
