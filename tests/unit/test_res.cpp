// Robots exclusion: the parser, the matcher and the per-server cache.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "init.h"
#include "res.h"

namespace {

// One row is one parse and one lookup. `path` has no leading slash, the form in which
// res_match_path is given paths here, and `allowed` is the answer it must return.
struct match_case {
  const char *name;
  const char *robots;
  const char *path;
  bool allowed;
};

// A rule loses one leading slash and is then compared as a prefix: /private becomes "private",
// which also starts "privatex". A lone slash becomes the empty prefix, which fits every path and
// even "", while a Disallow with no value forbids nothing. Escapes are decoded before comparing,
// so %41 equals A, except %2f, which is compared as written: %2F with a capital F is a different
// text.
const match_case match_cases[] = {
    {"star group forbids a prefix", "User-agent: *\nDisallow: /private\n", "private/x", false},
    {"prefix match inside a name", "User-agent: *\nDisallow: /private\n", "privatex", false},
    {"other paths stay allowed", "User-agent: *\nDisallow: /private\n", "public/x", true},
    {"a group naming us drops the star rules", "User-agent: *\nDisallow: /\n\nUser-agent: kivo\nAllow: /\n", "x", true},
    {"the name is matched in any case", "User-agent: *\nDisallow: /\n\nUser-agent: KIVO\nDisallow: /k\n", "x", true},
    {"our group's own rules apply", "User-agent: *\nDisallow: /\n\nUser-agent: Kivo\nDisallow: /k\n", "k/1", false},
    {"another program's group is ignored", "User-agent: other\nDisallow: /\n", "x", true},
    {"consecutive agents share a group: star first decides",
     "User-agent: *\nUser-agent: kivo\nDisallow: /a\n\nUser-agent: kivo\nDisallow: /b\n", "a", true},
    {"... and the named group still applies",
     "User-agent: *\nUser-agent: kivo\nDisallow: /a\n\nUser-agent: kivo\nDisallow: /b\n", "b", false},
    {"star group alone with two agent lines applies", "User-agent: *\nUser-agent: kivo\nDisallow: /a\n", "a", false},
    {"an empty disallow allows all", "User-agent: *\nDisallow:\n", "anything", true},
    {"a single slash forbids all", "User-agent: *\nDisallow: /\n", "anything", false},
    {"a single slash forbids the root too", "User-agent: *\nDisallow: /\n", "", false},
    {"an escaped slash is not a slash", "User-agent: *\nDisallow: /a%2fb\n", "a/b", true},
    {"an escaped slash matches itself as written", "User-agent: *\nDisallow: /a%2fb\n", "a%2fbc", false},
    {"... character by character", "User-agent: *\nDisallow: /a%2fb\n", "a%2Fb", true},
    {"other escapes stand for their byte", "User-agent: *\nDisallow: /a%41\n", "aA", false},
    {"escapes on the path side too", "User-agent: *\nDisallow: /aA\n", "a%41x", false},
    {"first matching rule wins (allow)", "User-agent: *\nAllow: /a\nDisallow: /\n", "a/b", true},
    {"first matching rule wins (disallow)", "User-agent: *\nAllow: /a\nDisallow: /\n", "c", false},
    {"comment after a blank is stripped", "User-agent: *\nDisallow: /x #comment\n", "x", false},
    {"a # without a blank is part of the path", "User-agent: *\nDisallow: /x#y\n", "x", true},
    {"... and matches itself", "User-agent: *\nDisallow: /x#y\n", "x#yz", false},
    {"CRLF lines and blanks around the colon", "User-Agent : *\r\nDisallow :   /c \r\n", "c", false},
    {"field names are case-blind", "USER-AGENT: *\nDISALLOW: /c\n", "c", false},
    {"malformed and unknown lines are skipped", "User-agent: *\nnot a field\nCrawl-delay: 5\n:x\nDisallow: /c\n",
     "c", false},
    {"rules before any agent line apply to nobody", "Disallow: /\n", "x", true},
    {"a last line without newline counts", "User-agent: *\nDisallow: /c", "c", false},
    {"a path shorter than the rule is allowed", "User-agent: *\nDisallow: /abc\n", "ab", true},
};

class RobotsMatch : public testing::TestWithParam<match_case> {};

TEST_P(RobotsMatch, PathDecision)
{
  const match_case &c = GetParam();
  auto specs = res_parse(c.robots, static_cast<int>(std::strlen(c.robots)));
  // Checked first because res_match_path allows everything when it is given null, so a failed
  // parse would otherwise look like a pass in the rows that expect true.
  ASSERT_NE(specs, nullptr);
  EXPECT_EQ(res_match_path(specs.get(), c.path), c.allowed) << c.name;
}

// Each row becomes a test of its own, so a failing row does not stop the ones after it.
INSTANTIATE_TEST_SUITE_P(Cases, RobotsMatch, testing::ValuesIn(match_cases));

} // namespace

TEST(Robots, EmptyAndMissingRulesAllowEverything)
{
  auto empty = res_parse("", 0);
  ASSERT_NE(empty, nullptr);
  // An empty text still gives an object, only one without rules. It and a null pointer lead to the
  // same answer.
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_TRUE(res_match_path(empty.get(), "x"));
  EXPECT_TRUE(res_match_path(nullptr, "x"));
}

TEST(Robots, RulePathsLoseOneLeadingSlashAndKeepOrder)
{
  const char text[] = "User-agent: *\nDisallow: //a\nAllow: b\n";
  // sizeof counts the literal's closing NUL, so one is taken off. Of the two slashes in //a only
  // the first goes, and b, which has none, stays whole.
  auto specs = res_parse(text, sizeof text - 1);
  ASSERT_EQ(specs->rules.size(), 2u);
  EXPECT_EQ(specs->rules[0].path, "/a");
  EXPECT_FALSE(specs->rules[0].allowed);
  EXPECT_EQ(specs->rules[1].path, "b");
  EXPECT_TRUE(specs->rules[1].allowed);
}

TEST(Robots, NulBytesAndLengthAreHonoured)
{
  // The NUL in the middle of the second line must not end the parse, or the rule for /c would be
  // lost. strlen would stop there, so the length comes from sizeof.
  const char text[] = "User-agent: *\nDisallow: /a\0b\nDisallow: /c";
  auto specs = res_parse(text, sizeof text - 1);
  EXPECT_FALSE(res_match_path(specs.get(), "c"));
  // Only the bytes within the length are read.
  auto cut = res_parse(text, 14);
  // The first line with its newline is exactly 14 bytes, so the cut text names an agent but holds
  // no rule.
  EXPECT_TRUE(cut->rules.empty());
}

TEST(Robots, CacheIsPerHostAndPortCaseBlind)
{
  // The cache is global, so it is emptied before the first lookup and again at the end to leave
  // nothing for other tests.
  res_cleanup();
  EXPECT_EQ(res_get_specs("h", 80), nullptr);
  // 26 is the length of the text: 14 bytes for the agent line and 12 for the rule.
  res_register_specs("H.example", 80, res_parse("User-agent: *\nDisallow: /\n", 26));
  ASSERT_NE(res_get_specs("h.example", 80), nullptr);
  EXPECT_FALSE(res_match_path(res_get_specs("h.example", 80), "x"));
  // The port is part of the key, so the same host on another port is still unknown.
  EXPECT_EQ(res_get_specs("h.example", 8080), nullptr);
  // A second registration replaces the first.
  res_register_specs("h.example", 80, res_parse("", 0));
  EXPECT_TRUE(res_match_path(res_get_specs("h.example", 80), "x"));
  // A file that could not be read is remembered as allowing everything.
  res_register_specs("other", 81, nullptr);
  // A null registration comes back as an object, which lets a caller tell a server already asked
  // from one never looked up, for which the result is null.
  ASSERT_NE(res_get_specs("other", 81), nullptr);
  EXPECT_TRUE(res_match_path(res_get_specs("other", 81), "x"));
  res_cleanup();
}

TEST(Robots, UnreadableFileGivesNoRules)
{
  testing::internal::CaptureStderr();
  auto specs = res_parse_from_file("/nonexistent/robots.txt");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(specs, nullptr);
  // The check ends at the colon because the words after it depend on the system.
  EXPECT_NE(err.find("Cannot open /nonexistent/robots.txt: "), std::string::npos);
}

TEST(Robots, RobotsUrlIsTheServersOwnFile)
{
  EXPECT_TRUE(is_robots_txt_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_txt_url("http://h:8080/robots.txt"));
  EXPECT_FALSE(is_robots_txt_url("http://h/a/robots.txt"));
  // The host and port may be anything, but the rest has to be /robots.txt alone: a directory
  // before it or a query after it makes it another document.
  EXPECT_FALSE(is_robots_txt_url("http://h/robots.txt?x=1"));
  EXPECT_FALSE(is_robots_txt_url("http://h/"));
}
