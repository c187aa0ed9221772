// Character-set conversion of URL text, IDNA host names and charset names.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "init.h"
#include "iri.h"
#include "log.h"
#include "url.h"
#include "url_test_support.h"

namespace {

// Gives each test the same starting options, then two helpers: one builds the iri object that
// carries the charset, the other collects what the logger prints.
class IriTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    // Set after defaults() so that this value is the one that stands when a test compares logged
    // messages.
    opt.verbose = 1;
  }

  // Passes true for the force argument, so the charset is taken even when opt.remoteencoding is
  // set. A null charset leaves the iri without one. The returned pointer owns the object.
  iri_ptr with_charset(const char *charset)
  {
    iri_ptr i(iri_new());
    set_uri_encoding(i.get(), charset, true);
    return i;
  }

  // Messages logged while running f.
  template <typename F> std::string logged(F f)
  {
    testing::internal::CaptureStderr();
    f();
    // The logger may still hold text, so it is flushed before the capture ends; otherwise the
    // returned string could miss the last message. Captures cannot be nested, so f must not start
    // one itself.
    logflush();
    return testing::internal::GetCapturedStderr();
  }
};

// When converted is false, out is not compared; the test instead expects the output pointer to
// stay null.
struct conversion_case {
  const char *charset, *in;
  bool converted;
  const char *out;
};

// The return value says whether a new string was made. In ISO-8859-1 the byte E9 becomes C3 A9, so
// the call returns true, while plain ASCII comes out unchanged and returns false. Lower-case
// "utf-8" with valid text also returns false, as converting it changes nothing, but the exact
// spelling "UTF-8" returns true for non-ASCII bytes, even for an invalid FF.
TEST_F(IriTest, ConvertsUrlTextToUtf8OnlyWhenItChanges)
{
  const conversion_case cases[] = {
    {"UTF-8", "http://host/a", false, nullptr},
    {"UTF-8", "http://host/caf\xC3\xA9", true, "http://host/caf\xC3\xA9"},
    {"UTF-8", "http://host/\xFF", true, "http://host/\xFF"}, // exactly "UTF-8" is trusted
    {"ISO-8859-1", "http://host/caf\xE9", true, "http://host/caf\xC3\xA9"},
    {"ISO-8859-1", "http://host/a", false, nullptr},
    {"utf-8", "http://host/caf\xC3\xA9", false, nullptr},
    {"EUC-JP", "\xA4\xA2\xFF!", true, "\xE3\x81\x82\xFF!"}, // a bad byte is copied as it is
    {"NO-SUCH-CHARSET", "caf\xE9", false, nullptr},
    {nullptr, "caf\xE9", false, nullptr},
  };
  for (const conversion_case &c : cases) {
    // A std::string cannot be built from a null pointer, so the row without a charset needs a
    // substitute text.
    SCOPED_TRACE(std::string(c.charset ? c.charset : "(none)") + " " + c.in);
    iri_ptr i = with_charset(c.charset);
    // Starts as null so that the rows without a conversion can show that nothing was stored.
    char *out = nullptr;
    EXPECT_EQ(remote_to_utf8(i.get(), c.in, &out), c.converted);
    if (c.converted)
      EXPECT_EQ(take(out), c.out);
    else
      EXPECT_EQ(out, nullptr);
  }
}

// The text has a bad byte at each end with one good character, A4 A2, between them. Both bad bytes
// are copied, and since the whole log is compared, a second message for the second bad byte would
// fail the test.
TEST_F(IriTest, ReportsAnInvalidSequenceOnce)
{
  iri_ptr i = with_charset("EUC-JP");
  char *out = nullptr;
  std::string log = logged([&] { EXPECT_TRUE(remote_to_utf8(i.get(), "\xFF\xA4\xA2\xFF", &out)); });
  EXPECT_EQ(take(out), "\xFF\xE3\x81\x82\xFF");
  EXPECT_EQ(log, "Incomplete or invalid multibyte sequence encountered\n");
}

// Output needing more than twice the input: the buffer must grow as often
// as needed and still end with the whole text.
TEST_F(IriTest, ConversionGrowsItsBufferUntilDone)
{
  // The sizes run from one byte, which needs three, to 100000, which needs 300000, so a buffer
  // sized from the input has to grow in small and in large steps.
  for (size_t n : {1u, 2u, 7u, 1000u, 100000u}) {
    std::string in(n, '\x80'); // the euro sign in CP1252: three bytes in UTF-8
    std::string expected;
    for (size_t k = 0; k < n; ++k)
      expected += "\xE2\x82\xAC";
    iri_ptr i = with_charset("CP1252");
    char *out = nullptr;
    ASSERT_TRUE(remote_to_utf8(i.get(), in.c_str(), &out)) << n;
    EXPECT_EQ(take(out), expected) << n;
  }
}

// With convert_to_utf8 set, the host is taken as UTF-8 already. When it is not set, the host is
// still in the iri's own charset and idn_encode converts it first.
TEST_F(IriTest, EncodesInternationalHostNames)
{
  iri_ptr i = with_charset("UTF-8");
  i->convert_to_utf8 = true;
  // The literal is split because a hex escape takes every hex digit after it: without the break,
  // the "c" of "cher" would become part of the escape. The next line shows that upper case encodes
  // to the same name.
  EXPECT_EQ(take(idn_encode(i.get(), "b\xC3\xBC" "cher.example")), "xn--bcher-kva.example");
  EXPECT_EQ(take(idn_encode(i.get(), "B\xC3\x9C" "CHER.example")), "xn--bcher-kva.example");
  EXPECT_EQ(take(idn_encode(i.get(), "plain.example")), "plain.example");

  iri_ptr latin1 = with_charset("ISO-8859-1");
  latin1->convert_to_utf8 = false;
  EXPECT_EQ(take(idn_encode(latin1.get(), "b\xFC" "cher.example")), "xn--bcher-kva.example");
  // The ASCII name needs no conversion, and without one idn_encode gives null here, unlike the
  // same name in the UTF-8 case above. take() shows a null as "<null>".
  EXPECT_EQ(take(idn_encode(latin1.get(), "plain.example")), "<null>") << "nothing to convert";
}

TEST_F(IriTest, RejectedHostNamesGiveAMessageAndNoName)
{
  iri_ptr i = with_charset("UTF-8");
  i->convert_to_utf8 = true;
  const char *hosts[] = {
    "-b\xC3\xBC" "cher.example",      // leading hyphen
    "x\xEF\xBF\xBD.example",          // a disallowed code point
    "xn--zz.example",                 // broken punycode
    "a_b\xC3\xBC.example",            // outside letters, digits and hyphens
  };
  for (const char *h : hosts) {
    SCOPED_TRACE(h);
    std::string log = logged([&] { EXPECT_EQ(idn_encode(i.get(), h), nullptr); });
    // Searching backwards from position 0 can only match at the start, so this checks for a
    // prefix. The reason that follows in the message is left open.
    EXPECT_EQ(log.rfind("idn_encode failed (", 0), 0u) << log;
  }
}

TEST_F(IriTest, DecodesHostNamesForMessages)
{
  // The name is copied because a later setlocale call may overwrite the string it returned.
  const char *old = setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  // The decoded name is expected as UTF-8 bytes, so the locale must use that charset. If the call
  // fails, the locale is unchanged and leaving the test here has nothing to restore.
  ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
  EXPECT_EQ(take(idn_decode("xn--bcher-kva.example")), "b\xC3\xBC" "cher.example");
  EXPECT_EQ(take(idn_decode("plain.example")), "plain.example");
  std::string log = logged([] { EXPECT_EQ(idn_decode("xn--zz.example"), nullptr); });
  EXPECT_EQ(log.rfind("idn_decode failed (", 0), 0u) << log;
  // Labels that decode to what IDNA never allows (a right-to-left override,
  // an upper-case letter) are not shown decoded: the decoded form must
  // encode back to the same name.
  for (const char *host : {"xn--xy-cja2313a.example", "xn--a-6da.example", "xn--bcher-kva.xn--xy-cja2313a.example"})
    logged([host] { EXPECT_EQ(idn_decode(host), nullptr) << host; });
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  setlocale(LC_ALL, saved.c_str());
}

// Follows the text through charset conversion, host encoding and percent escapes. For the
// ISO-8859-1 row, E9 turns into C3 A9 and then %C3%A9, both in the path and in the query, while
// the host byte FC ends up in the xn-- form.
TEST_F(IriTest, ParserEncodesHostAndPathOfInternationalUrls)
{
  opt.iri = true;
  struct {
    const char *charset, *text, *host, *path, *canonical;
  } cases[] = {
    {"UTF-8", "http://b\xC3\xBC" "cher.example/\xC3\xA4", "xn--bcher-kva.example", "%C3%A4",
     "http://xn--bcher-kva.example/%C3%A4"},
    {"ISO-8859-1", "http://b\xFC" "cher.example/caf\xE9?q=\xE9", "xn--bcher-kva.example", "caf%C3%A9",
     "http://xn--bcher-kva.example/caf%C3%A9?q=%C3%A9"},
    {"ISO-8859-1", "http://host/a", "host", "a", "http://host/a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    iri_ptr i = with_charset(c.charset);
    int err = -1;
    url_ptr u(url_parse(c.text, &err, i.get(), true));
    ASSERT_TRUE(u) << err;
    EXPECT_STREQ(u->host, c.host);
    EXPECT_STREQ(u->path, c.path);
    EXPECT_STREQ(u->url, c.canonical);
  }

  // After a conversion the iri keeps the text as it was given, with the single byte E9, next to
  // the flag that says conversion took place.
  iri_ptr latin1 = with_charset("ISO-8859-1");
  url_ptr u(url_parse("http://host/caf\xE9", nullptr, latin1.get(), true));
  ASSERT_TRUE(u);
  EXPECT_TRUE(latin1->convert_to_utf8);
  EXPECT_STREQ(latin1->unconverted_url, "http://host/caf\xE9");

  iri_ptr fresh = with_charset("ISO-8859-1");
  url_ptr ascii(url_parse("http://host/a", nullptr, fresh.get(), true));
  EXPECT_FALSE(fresh->convert_to_utf8) << "no conversion needed turns conversion off";
  EXPECT_EQ(fresh->unconverted_url, nullptr);

  // A host IDNA rejects keeps its bytes; the lookup fails later with the
  // name shown, after the idn_encode message.
  iri_ptr utf8 = with_charset("UTF-8");
  // Declared outside the lambda because the parse runs while the log is captured, and its result
  // is checked afterwards.
  url_ptr bad;
  std::string log = logged([&] { bad.reset(url_parse("http://x\xEF\xBF\xBD.example/", nullptr, utf8.get(), true)); });
  ASSERT_TRUE(bad);
  EXPECT_STREQ(bad->host, "x\xEF\xBF\xBD.example");
  EXPECT_NE(log.find("idn_encode failed"), std::string::npos);
}

// The parameter name matches in any case. The value ends at white space but not at a semicolon, so
// "a;b" stays whole, and quotes are kept. An empty value gives an empty string, which differs from
// the null of a missing parameter.
TEST_F(IriTest, ParsesCharsetParameters)
{
  struct {
    const char *in, *out;
  } cases[] = {
    {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
    {"text/html; CHARSET=utf-8 ; x=y", "utf-8"},
    {"text/html; charset=\"utf-8\"", "\"utf-8\""},
    {"text/html;charset=a;b", "a;b"},
    {"charset=", ""},
    {"text/html", "<null>"},
    {"", "<null>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(parse_charset(c.in)), c.out) << c.in;
  EXPECT_EQ(parse_charset(nullptr), nullptr);

  std::string log = logged([] { EXPECT_EQ(parse_charset("text/html; charset=caf\xE9"), nullptr); });
  // Only the text on both sides of the bad byte is compared, so the test does not depend on how
  // that byte is printed.
  EXPECT_EQ(log.rfind("Encoding `caf", 0), 0u) << log;
  EXPECT_NE(log.find("' isn't valid\n"), std::string::npos) << log;
  EXPECT_TRUE(check_encoding_name(""));
  EXPECT_TRUE(check_encoding_name("windows-1252"));
  EXPECT_FALSE(check_encoding_name("a b"));
  EXPECT_FALSE(check_encoding_name("a\tb"));
}

TEST_F(IriTest, EncodingSettersHonourTheRemoteEncodingSetting)
{
  // Must be set before iri_new(), which takes the first url_charset from it.
  opt.remoteencoding = const_cast<char *>("KOI8-R");
  iri_ptr i(iri_new());
  EXPECT_STREQ(i->url_charset, "KOI8-R");
  set_uri_encoding(i.get(), "UTF-8", false);
  EXPECT_STREQ(i->url_charset, "KOI8-R") << "a set remote encoding wins unless forced";
  set_uri_encoding(i.get(), "UTF-8", true);
  EXPECT_STREQ(i->url_charset, "UTF-8");
  // The content setter has no force argument, so while a remote encoding is set the call changes
  // nothing.
  set_content_encoding(i.get(), "latin1");
  EXPECT_EQ(i->document_charset, nullptr);

  opt.remoteencoding = nullptr;
  set_content_encoding(i.get(), "latin1");
  EXPECT_STREQ(i->document_charset, "latin1");
  set_content_encoding(i.get(), nullptr);
  EXPECT_EQ(i->document_charset, nullptr);
  // Without a remote encoding, null is accepted unforced and clears the charset.
  set_uri_encoding(i.get(), nullptr, false);
  EXPECT_EQ(i->url_charset, nullptr);

  i->unconverted_url = strdup("u");
  set_content_encoding(i.get(), "x");
  iri_ptr copy(iri_dup(i.get()));
  EXPECT_STREQ(copy->document_charset, "x");
  EXPECT_STREQ(copy->unconverted_url, "u");
  // Compares addresses, not text: the copy must have its own string, as the original and the copy
  // are released separately.
  EXPECT_NE(copy->document_charset, i->document_charset);
  EXPECT_EQ(copy->convert_to_utf8, i->convert_to_utf8);
}

TEST_F(IriTest, FindsTheLocaleCharset)
{
  std::string name = take(find_locale());
  EXPECT_FALSE(name.empty());
  // The name found for the locale must pass the same check as a charset named by a server.
  EXPECT_TRUE(check_encoding_name(name.c_str()));
}

} // namespace
