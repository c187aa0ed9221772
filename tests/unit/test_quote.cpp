/*
 * Compares the texts returned by the quoting functions with fixed strings, first in the C locale
 * and then in C.UTF-8, since the locale decides which bytes count as printable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "quote.h"

TEST(Quote, NamesAreWrappedAndControlCharactersEscaped)
{
  struct Case {
    const char *in, *quoted, *escaped;
  };
  // A backslash stays single in quote but is doubled by escape_quoting_style, so only the second
  // form tells a literal backslash from an escape.
  const Case cases[] = {
    {"index.html", "`index.html'", "index.html"},
    {"a\nb", "`a\\nb'", "a\\nb"},
    {"\x1b[2J", "`\\033[2J'", "\\033[2J"},
    {"back\\slash", "`back\\slash'", "back\\\\slash"},
    {"del\x7f", "`del\\177'", "del\\177"},
    {"caf\xc3\xa9", "`caf\\303\\251'", "caf\\303\\251"}, // the C locale has no such character
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(quote(c.in), c.quoted) << c.in;
    EXPECT_STREQ(quotearg_style(escape_quoting_style, c.in), c.escaped) << c.in;
  }
}

TEST(Quote, PrintableCharactersOfAUtf8LocaleAreKeptButC1ControlsAreNot)
{
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  EXPECT_STREQ(quote("caf\xc3\xa9"), "`caf\xc3\xa9'");
  EXPECT_STREQ(quote("x\xc2\x9b" "31m"), "`x\\302\\23331m'"); // U+009B, the one-byte CSI
  // The string ends after the first byte of a two-byte sequence, so that byte is escaped.
  EXPECT_STREQ(quote("cut\xc3"), "`cut\\303'");
  std::setlocale(LC_CTYPE, "C");
}

TEST(Quote, SlotsHoldSeveralNamesAtOnceAndErrnoSurvives)
{
  // Set beforehand so that a change made by the calls would show.
  errno = ENOENT;
  const char *a = quote_n(0, "first");
  const char *b = quote_n(1, "second");
  const char *c = quote_n(5, "third");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(a, "`first'");
  EXPECT_STREQ(b, "`second'");
  EXPECT_STREQ(c, "`third'");
}
