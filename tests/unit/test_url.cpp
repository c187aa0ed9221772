// URL parsing, escaping, merging, shorthands and comparison.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "init.h"
#include "url.h"
#include "url_test_support.h"

namespace {

std::string or_null(const char *s) { return s ? s : "<null>"; }

class UrlTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    opt.iri = false;
  }
  void TearDown() override
  {
    supported_schemes[SCHEME_HTTPS].flags &= ~SCHEME_DISABLED;
  }
};

url_ptr parse(const char *text, int *err = nullptr, bool encode = true)
{
  return url_ptr(url_parse(text, err, nullptr, encode));
}

struct parse_case {
  const char *text;
  url_scheme_t scheme;
  const char *host;
  int port;
  const char *path;
  const char *params;
  const char *query;
  const char *fragment;
  const char *dir;
  const char *file;
  const char *user;
  const char *password;
  const char *canonical;
};

TEST_F(UrlTest, ParsesComponentsOfEverySchemeIntoTheRecord)
{
  const char *N = nullptr;
  const parse_case cases[] = {
    {"http://host/a/b.html", SCHEME_HTTP, "host", 80, "a/b.html", N, N, N, "a", "b.html", N, N,
     "http://host/a/b.html"},
    {"HTTP://MyHost/A", SCHEME_HTTP, "myhost", 80, "A", N, N, N, "", "A", N, N, "http://myhost/A"},
    {"https://h:8443/x?q=1#top", SCHEME_HTTPS, "h", 8443, "x", N, "q=1", "top", "", "x", N, N,
     "https://h:8443/x?q=1"},
    {"https://h:443/", SCHEME_HTTPS, "h", 443, "", N, N, N, "", "", N, N, "https://h/"},
    {"ftp://host/dir;type=i", SCHEME_FTP, "host", 21, "dir", "type=i", N, N, "", "dir", N, N,
     "ftp://host/dir;type=i"},
    {"ftp://host/a?b", SCHEME_FTP, "host", 21, "a?b", N, N, N, "", "a?b", N, N, "ftp://host/a?b"},
    {"ftp://host/d/f#x", SCHEME_FTP, "host", 21, "d/f", N, N, "x", "d", "f", N, N, "ftp://host/d/f"},
    {"http://host/a;b", SCHEME_HTTP, "host", 80, "a;b", N, N, N, "", "a;b", N, N, "http://host/a;b"},
    {"http://host", SCHEME_HTTP, "host", 80, "", N, N, N, "", "", N, N, "http://host/"},
    {"http://host?x", SCHEME_HTTP, "host", 80, "", N, "x", N, "", "", N, N, "http://host/?x"},
    {"http://host#f", SCHEME_HTTP, "host", 80, "", N, N, "f", "", "", N, N, "http://host/"},
    {"http://host:/x", SCHEME_HTTP, "host", 80, "x", N, N, N, "", "x", N, N, "http://host:/x"},
    {"http://host:65535/", SCHEME_HTTP, "host", 65535, "", N, N, N, "", "", N, N, "http://host:65535/"},
    {"http://host:0/", SCHEME_HTTP, "host", 0, "", N, N, N, "", "", N, N, "http://host:0/"},
    {"http://host:0080/x", SCHEME_HTTP, "host", 80, "x", N, N, N, "", "x", N, N, "http://host:0080/x"},
    {"http://[::1]:8080/x", SCHEME_HTTP, "::1", 8080, "x", N, N, N, "", "x", N, N, "http://[::1]:8080/x"},
    {"http://[2001:db8::1.2.3.4]/", SCHEME_HTTP, "2001:db8::1.2.3.4", 80, "", N, N, N, "", "", N, N,
     "http://[2001:db8::1.2.3.4]/"},
    {"http://u:p@h/", SCHEME_HTTP, "h", 80, "", N, N, N, "", "", "u", "p", "http://u:p@h/"},
    {"http://u@h/", SCHEME_HTTP, "h", 80, "", N, N, N, "", "", "u", N, "http://u@h/"},
    {"http://u:@h/", SCHEME_HTTP, "h", 80, "", N, N, N, "", "", "u", "", "http://u:@h/"},
    {"http://u%40x:a%3Ab@h/", SCHEME_HTTP, "h", 80, "", N, N, N, "", "", "u@x", "a:b",
     "http://u%40x:a%3Ab@h/"},
    {"ftp://anon:me@ftp.example:2121/pub/", SCHEME_FTP, "ftp.example", 2121, "pub/", N, N, N, "pub", "",
     "anon", "me", "ftp://anon:me@ftp.example:2121/pub/"},
    {"http://host/%41%2Fb/c%20d", SCHEME_HTTP, "host", 80, "%41%2Fb/c%20d", N, N, N, "A/b", "c d", N, N,
     "http://host/%41%2Fb/c%20d"},
    {"http://host/a/./b/../c", SCHEME_HTTP, "host", 80, "a/c", N, N, N, "a", "c", N, N, "http://host/a/c"},
    {"http://host/../a", SCHEME_HTTP, "host", 80, "a", N, N, N, "", "a", N, N, "http://host/a"},
    {"ftp://host/../a", SCHEME_FTP, "host", 21, "../a", N, N, N, "..", "a", N, N, "ftp://host/../a"},
    {"http://h%41st/", SCHEME_HTTP, "hast", 80, "", N, N, N, "", "", N, N, "http://hast/"},
    // Written back bare, the semicolon would end the host.
    {"ftp://a%3bb/x", SCHEME_FTP, "a;b", 21, "x", N, N, N, "", "x", N, N, "ftp://a%3Bb/x"},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.text);
    int err = -1;
    url_ptr u = parse(c.text, &err);
    ASSERT_TRUE(u) << "error " << err;
    EXPECT_EQ(err, PARSE_ERR_NONE);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_STREQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_STREQ(u->path, c.path);
    EXPECT_EQ(or_null(u->params), or_null(c.params));
    EXPECT_EQ(or_null(u->query), or_null(c.query));
    EXPECT_EQ(or_null(u->fragment), or_null(c.fragment));
    EXPECT_STREQ(u->dir, c.dir);
    EXPECT_STREQ(u->file, c.file);
    EXPECT_EQ(or_null(u->user), or_null(c.user));
    EXPECT_EQ(or_null(u->password), or_null(c.password));
    EXPECT_STREQ(u->url, c.canonical);
  }
}

TEST_F(UrlTest, CanonicalTextIsAlwaysRebuiltWhenIriIsOn)
{
  opt.iri = true;
  url_ptr u = parse("HTTP://host:80/x");
  ASSERT_TRUE(u);
  EXPECT_STREQ(u->url, "http://host/x");
}

struct error_case {
  const char *text;
  int code;
  const char *message;
};

TEST_F(UrlTest, ReportsEveryParseErrorWithItsMessage)
{
  const error_case cases[] = {
    {"foo://bar", PARSE_ERR_UNSUPPORTED_SCHEME, "Unsupported scheme `foo'"},
    {"mailto:x@y", PARSE_ERR_UNSUPPORTED_SCHEME, "Unsupported scheme `mailto'"},
    {"http:g", PARSE_ERR_UNSUPPORTED_SCHEME, "Unsupported scheme `http'"},
    {"bar/baz", PARSE_ERR_SCHEME_MISSING, "Scheme missing"},
    {"", PARSE_ERR_SCHEME_MISSING, "Scheme missing"},
    {"http://", PARSE_ERR_INVALID_HOST_NAME, "Invalid host name"},
    {"http:///x", PARSE_ERR_INVALID_HOST_NAME, "Invalid host name"},
    {"http://:80/", PARSE_ERR_INVALID_HOST_NAME, "Invalid host name"},
    {"http://[::1]x/", PARSE_ERR_INVALID_HOST_NAME, "Invalid host name"},
    {"http://host:65536/", PARSE_ERR_BAD_PORT_NUMBER, "Bad port number"},
    {"http://host:8a/", PARSE_ERR_BAD_PORT_NUMBER, "Bad port number"},
    {"http://host:-1/", PARSE_ERR_BAD_PORT_NUMBER, "Bad port number"},
    {"http://host:99999999999999999999/", PARSE_ERR_BAD_PORT_NUMBER, "Bad port number"},
    {"http://host:80:81/", PARSE_ERR_BAD_PORT_NUMBER, "Bad port number"},
    {"http://@host/", PARSE_ERR_INVALID_USER_NAME, "Invalid user name"},
    {"http://:pw@host/", PARSE_ERR_INVALID_USER_NAME, "Invalid user name"},
    {"http://[::1", PARSE_ERR_UNTERMINATED_IPV6, "Unterminated IPv6 numeric address"},
    {"http://[1::2::3]/", PARSE_ERR_INVALID_IPV6, "Invalid IPv6 numeric address"},
    {"http://[]/", PARSE_ERR_INVALID_IPV6, "Invalid IPv6 numeric address"},
    {"http://[example.com]/", PARSE_ERR_INVALID_IPV6, "Invalid IPv6 numeric address"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.text);
    int err = -1;
    EXPECT_FALSE(parse(c.text, &err));
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(take(url_error(c.text, err)), c.message);
  }
  EXPECT_EQ(take(url_error("x", PARSE_ERR_NONE)), "No error");
  EXPECT_EQ(take(url_error("x", PARSE_ERR_IPV6_NOT_SUPPORTED)), "IPv6 addresses not supported");
  EXPECT_FALSE(parse("foo://bar")) << "a null error pointer is allowed";
}

TEST_F(UrlTest, DisabledHttpsFailsAsNotCompiledIn)
{
  scheme_disable(SCHEME_HTTPS);
  int err = -1;
  EXPECT_FALSE(parse("https://h/", &err));
  EXPECT_EQ(err, PARSE_ERR_UNSUPPORTED_SCHEME);
  EXPECT_EQ(take(url_error("https://h/", err)), "HTTPS support not compiled in");
  EXPECT_FALSE(url_valid_scheme("https://h/"));
  EXPECT_TRUE(url_valid_scheme("http://h/"));
}

// Host names must not carry bytes that could change a request line, a Host
// header or a local directory name, however they were escaped.
TEST_F(UrlTest, RejectsHostsWithDangerousBytes)
{
  const char *cases[] = {
    "http://a;b@host/",       // the ';' ends the user-information search: host "a;b@host"
    "http://ho%2Fst/",        "http://ho%5Cst/",    "http://ho%00st/", "http://ho%0D%0Ast/",
    "http://ho st/",          "http://ho%20st/",    "http://ho%40st/", "http://ho%3Ast/",
    "http://ho%25st/",        "http://ho%3Fst/",    "http://ho%23st/", "http://h%7F/",
    "ftp://h%09t/",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    int err = -1;
    EXPECT_FALSE(parse(c, &err));
    EXPECT_EQ(err, PARSE_ERR_INVALID_HOST_NAME);
    EXPECT_FALSE(parse(c, &err, false));
  }
}

TEST_F(UrlTest, RejectsCredentialsThatWouldSplitAProtocolLine)
{
  for (const char *c : {"http://u%0D%0AX:p@h/", "http://u:p%0Aq@h/", "ftp://u:p%0D@h/"}) {
    SCOPED_TRACE(c);
    int err = -1;
    EXPECT_FALSE(parse(c, &err));
    EXPECT_EQ(err, PARSE_ERR_INVALID_USER_NAME);
  }
}

TEST_F(UrlTest, ReencodingEscapesUnsafeBytesOnly)
{
  struct {
    const char *in, *path;
  } cases[] = {
    {"http://host/a%20b c", "a%20b%20c"},
    {"http://host/100%", "100%25"},
    {"http://host/%4", "%254"},
    {"http://host/%zz%41", "%25zz%41"},
    {"http://host/<\"{}|\\^`>", "%3C%22%7B%7D%7C%5C%5E%60%3E"},
    {"http://host/caf\xC3\xA9", "caf%C3%A9"},
    {"http://host/a:b@c[d]", "a:b@c[d]"},
    {"http://host/ok-._~!*'()$&+,=", "ok-._~!*'()$&+,="},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    url_ptr u = parse(c.in);
    ASSERT_TRUE(u);
    EXPECT_STREQ(u->path, c.path);
  }
  url_ptr raw = parse("http://host/a b", nullptr, false);
  ASSERT_TRUE(raw);
  EXPECT_STREQ(raw->path, "a b") << "without re-encoding the text is taken as it is";
}

TEST_F(UrlTest, EscapingAndUnescapingRoundTrip)
{
  struct {
    const char *in, *unsafe, *all;
  } cases[] = {
    {"plain", "plain", "plain"},
    {"a b/c?d", "a%20b/c?d", "a%20b%2Fc%3Fd"},
    {"100%", "100%25", "100%25"},
    {"x:y@z#w", "x%3Ay%40z%23w", "x%3Ay%40z%23w"},
    {"\x01\x7F\xFF", "%01%7F%FF", "%01%7F%FF"},
    {"$&+,;=", "$&+,;=", "%24%26%2B%2C%3B%3D"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string unsafe = take(url_escape(c.in));
    std::string all = take(url_escape_unsafe_and_reserved(c.in));
    EXPECT_EQ(unsafe, c.unsafe);
    EXPECT_EQ(all, c.all);
    for (std::string s : {unsafe, all}) {
      url_unescape(s.data());
      EXPECT_STREQ(s.c_str(), c.in);
    }
  }
  struct {
    const char *in, *out;
  } decode[] = {
    {"%41%62", "Ab"}, {"%4a%4A", "JJ"}, {"%00", "%00"}, {"a%", "a%"}, {"%4", "%4"},
    {"%g1", "%g1"},   {"%2541", "%41"}, {"", ""},
  };
  for (const auto &d : decode) {
    std::string s = d.in;
    url_unescape(s.data());
    EXPECT_STREQ(s.c_str(), d.out) << d.in;
  }
}

TEST_F(UrlTest, UrlStringHidesCredentialsOnRequest)
{
  url_ptr u = parse("http://us%20er:pa%3Ass@h:81/p?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(take(url_string(u.get(), URL_AUTH_SHOW)), "http://us%20er:pa%3Ass@h:81/p?q");
  EXPECT_EQ(take(url_string(u.get(), URL_AUTH_HIDE_PASSWORD)), "http://us%20er:*password*@h:81/p?q");
  EXPECT_EQ(take(url_string(u.get(), URL_AUTH_HIDE_ALL)), "http://h:81/p?q");
  EXPECT_EQ(take(url_full_path(u.get())), "/p?q");

  // Decoded separators in the user information stay escaped, so the text
  // still names the same host.
  url_ptr sep = parse("http://a%2Fb:c%3Fd%3Be@host/");
  ASSERT_TRUE(sep);
  EXPECT_STREQ(sep->user, "a/b");
  EXPECT_STREQ(sep->password, "c?d;e");
  EXPECT_STREQ(sep->url, "http://a%2Fb:c%3Fd%3Be@host/");

  url_ptr f = parse("ftp://h/a/b;type=a");
  ASSERT_TRUE(f);
  EXPECT_EQ(take(url_full_path(f.get())), "/a/b;type=a");
}

TEST_F(UrlTest, HidesThePasswordOfUrlTextThatDoesNotParse)
{
  struct {
    const char *in, *out;
  } cases[] = {
    {"http://u:secret@[::1", "http://u:*password*@[::1"},
    {"foo://u:secret@h/", "foo://u:*password*@h/"},
    {"http://:secret@h/", "http://:*password*@h/"},
    {"u:secret@h/x", "u:*password*@h/x"},
    {"http://u@h:1x/", "http://u@h:1x/"},
    {"http://h:1x/a@b", "http://h:1x/a@b"},
    {"http://[::1", "http://[::1"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(url_text_hide_password(c.in)), c.out) << c.in;
}

TEST_F(UrlTest, SetDirAndFileRebuildPathAndUrl)
{
  url_ptr u = parse("ftp://h/pub/file.txt");
  ASSERT_TRUE(u);
  url_set_dir(u.get(), "pub/sub dir");
  EXPECT_STREQ(u->path, "pub/sub%20dir/file.txt");
  url_set_file(u.get(), "a/b?c");
  EXPECT_STREQ(u->path, "pub/sub%20dir/a%2Fb%3Fc");
  EXPECT_STREQ(u->url, "ftp://h/pub/sub%20dir/a%2Fb%3Fc");
  url_set_dir(u.get(), "");
  EXPECT_STREQ(u->path, "a%2Fb%3Fc");
}

TEST_F(UrlTest, SchemeHelpers)
{
  EXPECT_EQ(url_scheme("HtTpS://x"), SCHEME_HTTPS);
  EXPECT_EQ(url_scheme("ftp://x"), SCHEME_FTP);
  EXPECT_EQ(url_scheme("http:/x"), SCHEME_INVALID);
  EXPECT_TRUE(url_has_scheme("svn+ssh:x"));
  EXPECT_TRUE(url_has_scheme("a-1:"));
  EXPECT_FALSE(url_has_scheme(":x"));
  EXPECT_FALSE(url_has_scheme("host/a:b"));
  EXPECT_FALSE(url_has_scheme(""));
  EXPECT_EQ(scheme_default_port(SCHEME_FTP), 21);
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_HTTPS));
  EXPECT_TRUE(schemes_are_similar_p(SCHEME_FTP, SCHEME_FTP));
  EXPECT_FALSE(schemes_are_similar_p(SCHEME_HTTP, SCHEME_FTP));
}

// Merged text is checked after parsing, where dot-segments are removed.
TEST_F(UrlTest, MergesLinksAgainstABaseAsBrowsersDo)
{
  const char *base = "http://a/b/c/d;p?q";
  struct {
    const char *link, *expect;
  } cases[] = {
    // Normal examples.
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g/"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q"},
    {"g#s", "http://a/b/c/g"},
    {"g?y#s", "http://a/b/c/g?y"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // Abnormal examples.
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g"},
    {"g#s/../x", "http://a/b/c/g"},
    {"g:h", "g:h"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.link);
    std::string merged = take(uri_merge(base, c.link));
    url_ptr u = parse(merged.c_str());
    if (std::string(c.expect) == "g:h") {
      EXPECT_EQ(merged, "g:h");
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u) << merged;
    EXPECT_STREQ(u->url, c.expect) << merged;
  }
  EXPECT_EQ(take(uri_merge(base, "#s")), "http://a/b/c/d;p?q#s");
  EXPECT_EQ(take(uri_merge(base, "g#s/./x")), "http://a/b/c/g#s/./x");
}

TEST_F(UrlTest, MergeKeepsTheBaseSchemeSeparators)
{
  struct {
    const char *base, *link, *merged;
  } cases[] = {
    {"http://h/a/b.html", "c.html", "http://h/a/c.html"},
    {"http://h/a/b.html", "/c", "http://h/c"},
    {"http://h/a/b.html", "//g/c", "http://g/c"},
    {"http://h/a/b.html", "?q", "http://h/a/b.html?q"},
    {"http://h/a/b.html", "#f", "http://h/a/b.html#f"},
    {"http://h/a/b.html#x", "#f", "http://h/a/b.html#f"},
    {"http://h", "c", "http://h/c"},
    {"http://h?q", "c", "http://h/c"},
    {"http://h?q", "/c", "http://h/c"},
    {"http://h/a/", "../c", "http://h/a/../c"},
    {"http://h/a?x/y", "c", "http://h/c"},
    {"https://h/a/b", "https://o/", "https://o/"},
    {"ftp://h/d/f;type=a", "g", "ftp://h/d/g"},
    {"ftp://h/d/f?x/y", "g", "ftp://h/d/f?x/g"},
    {"ftp://h/d;t=/x", "?q", "ftp://h/d?q"},
    {"noscheme/a/b", "c", "noscheme/a/c"},
    {"noscheme", "c", "c"},
    {"noscheme", "//g/c", "//g/c"},
    {"noscheme", "/c", "/c"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(take(uri_merge(c.base, c.link)), c.merged) << c.base << " + " << c.link;
  }
  url_ptr u = parse("http://h/a/../c");
  ASSERT_TRUE(u);
  EXPECT_STREQ(u->path, "c");
}

// The prepared base must give exactly what merging the text and parsing
// it gives, for every kind of link and base, including those that make the
// directory part unusable (no directory, a bracket left open, a bad port).
TEST_F(UrlTest, PreparedBaseGivesTheRecordOfMergeThenParse)
{
  const char *bases[] = {"http://h/d/p.html", "http://u:p@H.Example:8080/a%7Eb/c?q#f", "ftp://h/a;type=a/b",
                         "ftp://h/d?x/y", "http://h", "http://h?q", "http://[::1]/x/", "http://[::1/x/",
                         "http://h:99999/x/", "http://h%41/x/", "noscheme/a/b", "http:/x/", "http://h/d#f/g",
                         "http://a@b/c@d/e#x", "ftp://h;p/d", "http://h:80/d/", "http://u%41:p@h/d/",
                         "http://H/d/", "http://h:8080/d/p?q"};
  const char *links[] = {"c.html", "a/./b/../c#f", "../../../x", ".", "..", "a;b?c#d", "a%2Fb%20c/d%41",
                         "a]b", "a@b/c", "a:b/c", "?q", "#f", "/abs", "//g/c", "", "https://o/p", "mailto:x",
                         "x y/%zz", "#", "#a/../b", "#%41"};
  // Records made in a caller's storage are freed by url_free except for the
  // storage, and a part replaced later is freed on its own.
  std::vector<std::unique_ptr<char[]>> blocks;
  const url_storage storage = {[](std::size_t size, void *arg) -> void * {
                           auto *b = static_cast<std::vector<std::unique_ptr<char[]>> *>(arg);
                           b->emplace_back(new char[size]);
                           return b->back().get();
                         },
                         &blocks};
  std::string merged;
  for (int iri_on = 0; iri_on < 2; ++iri_on) {
    opt.iri = iri_on;
    for (const char *base : bases) {
      std::unique_ptr<url_merge_base, void (*)(url_merge_base *)> prepared(url_merge_base_new(base),
                                                                          url_merge_base_free);
      for (const char *link : links) {
        for (const url_storage *where : {static_cast<const url_storage *>(nullptr), &storage}) {
          std::string text = take(uri_merge(base, link));
          int want_error = -1, got_error = -2;
          url_ptr want(url_parse(text.c_str(), &want_error, nullptr, false));
          url_ptr got(url_merge_parse(prepared.get(), link, merged, &got_error, where));
          SCOPED_TRACE(std::string(base) + " + " + link);
          EXPECT_EQ(merged, text);
          EXPECT_EQ(got_error, want_error);
          ASSERT_EQ(!got, !want);
          if (!got)
            continue;
          EXPECT_STREQ(got->url, want->url);
          EXPECT_EQ(got->scheme, want->scheme);
          EXPECT_STREQ(got->host, want->host);
          EXPECT_EQ(got->port, want->port);
          EXPECT_STREQ(got->path, want->path);
          EXPECT_EQ(or_null(got->params), or_null(want->params));
          EXPECT_EQ(or_null(got->query), or_null(want->query));
          EXPECT_EQ(or_null(got->fragment), or_null(want->fragment));
          EXPECT_STREQ(got->dir, want->dir);
          EXPECT_STREQ(got->file, want->file);
          EXPECT_EQ(or_null(got->user), or_null(want->user));
          EXPECT_EQ(or_null(got->password), or_null(want->password));
          url_set_file(got.get(), "other");
          EXPECT_STREQ(got->file, "other");
        }
      }
    }
  }
  EXPECT_EQ(url_merge_base_new(nullptr), nullptr);
  url_ptr bare(url_merge_parse(nullptr, "http://h/x", merged, nullptr, nullptr));
  ASSERT_TRUE(bare);
  EXPECT_STREQ(bare->url, "http://h/x");
}

TEST_F(UrlTest, RewritesCommandLineShorthands)
{
  struct {
    const char *in, *out;
  } cases[] = {
    {"host", "http://host"},
    {"host/x", "http://host/x"},
    {"host:8080/x", "http://host:8080/x"},
    {"host:8080", "http://host:8080"},
    {"host:dir/f", "ftp://host/dir/f"},
    {"host:", "ftp://host/"},
    {"host:80x/y", "ftp://host/80x/y"},
    {"host/a:b", "http://host/a:b"},
    {"http://x", "<null>"},
    {"FTP://x", "<null>"},
    {"/tmp/x", "<null>"},
    {":x", "<null>"},
    {"foo://bar", "<null>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(rewrite_shorthand_url(c.in)), c.out) << c.in;
}

TEST_F(UrlTest, ComparesUrlsThroughEscapesAndCase)
{
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
    {"http://h/%7Ea", "HTTP://H/~A", true},
    {"http://h/a%2Fb", "http://h/a/b", false},
    {"http://h/a%2fb", "http://h/a%2Fb", true},
    {"http://h/a", "http://h/a/", false},
    {"http://h/a/", "http://h/a", false},
    {"http://h/%41", "http://h/a", true},
    {"http://h/%", "http://h/%", true},
    {"", "", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(are_urls_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST_F(UrlTest, ValidatesNumericAddresses)
{
  struct {
    const char *text;
    bool v4, v6;
  } cases[] = {
    {"1.2.3.4", true, false},
    {"255.255.255.255", true, false},
    {"001.02.3.004", true, false},
    {"256.1.1.1", false, false},
    {"1.2.3", false, false},
    {"1.2.3.4.5", false, false},
    {"1..2.3", false, false},
    {".1.2.3", false, false},
    {"1.2.3.", false, false},
    {"1.2.3.4x", false, false},
    {"", false, false},
    {"::", false, true},
    {"::1", false, true},
    {"1::", false, true},
    {"fe80::1:2", false, true},
    {"1:2:3:4:5:6:7:8", false, true},
    {"1:2:3:4:5:6:7", false, false},
    {"1:2:3:4:5:6:7:8:9", false, false},
    {"1:2:3:4:5:6:7::", false, true},
    {"1:2:3:4:5:6:7:8::", false, false},
    {"1::2::3", false, false},
    {":1::2", false, false},
    {"1:2:", false, false},
    {"12345::", false, false},
    {"FFFF::ffff", false, true},
    {"::ffff:1.2.3.4", false, true},
    {"1:2:3:4:5:6:1.2.3.4", false, true},
    {"1:2:3:4:5:6:7:1.2.3.4", false, false},
    {"::1.2.3", false, false},
    {"::g", false, false},
    {":::", false, false},
  };
  for (const auto &c : cases) {
    const char *e = c.text + std::strlen(c.text);
    EXPECT_EQ(is_valid_ipv4_address(c.text, e), c.v4) << c.text;
    EXPECT_EQ(is_valid_ipv6_address(c.text, e), c.v6) << c.text;
  }
}

} // namespace
