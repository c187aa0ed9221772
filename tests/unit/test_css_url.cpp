/*
 * Checks CSS handling in layers: the scanner that cuts text into tokens, the function that finds
 * the bare URL inside a URI token, and the collector that gathers a stylesheet's links and
 * resolves them against a base. The helper tokens() renders a scan as one string, so a whole text
 * is compared at once, and css_links() copies the collected list into plain values before freeing
 * it. Positions are byte offsets into the text that was passed in, and the tests cut the text at
 * them to prove it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "css-tokenizer.h"
#include "css-url.h"
#include "html-url.h"
#include "url.h"

namespace {

// "KIND[text] KIND[text] ...", the tokens of css.
std::string tokens(const std::string &css)
{
  css_scanner scanner(css.data(), css.size());
  std::string out;
  std::size_t total = 0, length;
  // The scanner reports only lengths, so the offset is summed here. The bound ends the loop even
  // if a faulty scan never reaches CSSEOF.
  for (int guard = 0; guard < 1000; ++guard) {
    css_token t = scanner.next(&length);
    if (t == css_token::CSSEOF) {
      EXPECT_EQ(length, 0u);
      break;
    }
    // An empty token before the end would mean that the scanner makes no progress.
    EXPECT_GT(length, 0u);
    if (!out.empty())
      out += ' ';
    out += token_names[static_cast<int>(t)];
    out += '[' + css.substr(total, length) + ']';
    total += length;
  }
  EXPECT_EQ(total, css.size()) << "the tokens cover the whole input";
  return out;
}

TEST(CssScanner, SplitsTextAsTheGrammarDoes)
{
  // The longest valid token wins, with a fallback when it fails: url(x y) has a blank inside the
  // address, so only "url(" is taken, as a FUNCTION. Units may be spelled with escapes: \70 is p,
  // so 2\70x is 2px and a LENGTH, and one blank after the digits belongs to the escape. The name
  // url may not be, so u\rl( stays a FUNCTION. An escaped parenthesis is part of the address if
  // another one closes it; otherwise it closes the URI itself.
  const struct {
    const char *css, *expected;
  } cases[] = {
      {"a { background: url(img/x.png) }",
       "IDENT[a] LBRACE[ {] S[ ] IDENT[background] OTHER[:] S[ ] URI[url(img/x.png)] S[ ] OTHER[}]"},
      {"url(x y)", "FUNCTION[url(] IDENT[x] S[ ] IDENT[y] OTHER[)]"},
      {"url( ) url() URL( \"a b.png\" )", "URI[url( )] S[ ] URI[url()] S[ ] URI[URL( \"a b.png\" )]"},
      {"url(/* c */x.png/* d */)", "URI[url(/* c */x.png/* d */)]"},
      {"url(a\\)b) url(a\\)", "URI[url(a\\)b)] S[ ] URI[url(a\\)]"},
      {"url(a\\ b) url(\\41\r\n)", "URI[url(a\\ b)] S[ ] URI[url(\\41\r\n)]"},
      {"url(\"x\" y)", "FUNCTION[url(] STRING[\"x\"] S[ ] IDENT[y] OTHER[)]"},
      {"func(x) u\\rl(x)", "FUNCTION[func(] IDENT[x] OTHER[)] S[ ] FUNCTION[u\\rl(] IDENT[x] OTHER[)]"},
      {"12px 1.5em 3EX 10% 7 4q 2\\70x 2\\0050 x 5khz 6s 8ms .5deg 3grad 2Hz 1khzz 1.",
       "LENGTH[12px] S[ ] EMS[1.5em] S[ ] EXS[3EX] S[ ] PERCENTAGE[10%] S[ ] NUMBER[7] S[ ] "
       "DIMENSION[4q] S[ ] LENGTH[2\\70x] S[ ] LENGTH[2\\0050 x] S[ ] FREQ[5khz] S[ ] TIME[6s] S[ ] "
       "TIME[8ms] S[ ] ANGLE[.5deg] S[ ] ANGLE[3grad] S[ ] FREQ[2Hz] S[ ] DIMENSION[1khzz] S[ ] "
       "NUMBER[1] OTHER[.]"},
      {"\"a\\\"b\" 'c' \"unclosed\n", "STRING[\"a\\\"b\"] S[ ] STRING['c'] S[ ] INVALID[\"unclosed] S[\n]"},
      {"\"a\\\nb\"", "STRING[\"a\\\nb\"]"},
      {"/* url(hidden.png) */ \"url(no.png)\"", "S[/* url(hidden.png) */] S[ ] STRING[\"url(no.png)\"]"},
      {"@import \"x\";@IMPORT url(y);@media @page @charset \"u\";@charset;@foo",
       "IMPORT_SYM[@import] S[ ] STRING[\"x\"] OTHER[;] IMPORT_SYM[@IMPORT] S[ ] URI[url(y)] OTHER[;] "
       "MEDIA_SYM[@media] S[ ] PAGE_SYM[@page] S[ ] CHARSET_SYM[@charset ] STRING[\"u\"] OTHER[;] "
       "OTHER[@] IDENT[charset] OTHER[;] OTHER[@] IDENT[foo]"},
      {"<!-- --> ~= |= #id # ~ |", "CDO[<!--] S[ ] CDC[-->] S[ ] INCLUDES[~=] S[ ] DASHMATCH[|=] S[ ] "
                                  "HASH[#id] S[ ] OTHER[#] S[ ] OTHER[~] S[ ] OTHER[|]"},
      {"! important !IMPORTANT !/**/important !x",
       "IMPORTANT_SYM[! important] S[ ] IMPORTANT_SYM[!IMPORTANT] S[ ] IMPORTANT_SYM[!/**/important] S[ ] "
       "OTHER[!] IDENT[x]"},
      {"a /* c */ , b\t+c>d{", "IDENT[a] COMMA[ /* c */ ,] S[ ] IDENT[b] PLUS[\t+] IDENT[c] GREATER[>] "
                              "IDENT[d] LBRACE[{]"},
      {"-x -->-- -1", "IDENT[-x] S[ ] CDC[-->] OTHER[-] OTHER[-] S[ ] OTHER[-] NUMBER[1]"},
      {"/* x", "OTHER[/] OTHER[*] S[ ] IDENT[x]"},
      {"\\31 23 a\\\"b \\", "IDENT[\\31 23] S[ ] IDENT[a\\\"b] S[ ] OTHER[\\]"},
      {"_a \xc3\xa9t\xc3\xa9", "IDENT[_a] S[ ] IDENT[\xc3\xa9t\xc3\xa9]"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(tokens(c.css), c.expected) << "css: " << c.css;
}

TEST(CssScanner, NulAndControlBytesAreOrdinaryBytes)
{
  // A NUL does not end the text, and byte 14 is not taken for IMPORT_SYM.
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal. Converted from a plain character pointer,
  // the string would stop at the leading NUL and be empty.
  EXPECT_EQ(tokens("\0\x0e url(a)"s), "OTHER[\0] OTHER[\x0e] S[ ] URI[url(a)]"s);
}

TEST(CssScanner, LongRunsAreScannedInOnePass)
{
  // Inputs that would make a naive scanner search the rest of the text
  // again at every byte.
  std::string spaces(200000, ' ');
  std::string openings;
  for (int i = 0; i < 50000; ++i)
    openings += "/*x";
  std::string in_url = "url(";
  for (int i = 0; i < 50000; ++i)
    in_url += "/**/";
  // The runs cover blanks before a word, comments that never close, and comments inside url( with
  // and without the closing parenthesis. Each of them invites a long look ahead that could be
  // repeated at the next byte.
  for (const std::string &css : {spaces + "x", openings, in_url + ")", in_url}) {
    css_scanner scanner(css.data(), css.size());
    std::size_t total = 0, length;
    while (scanner.next(&length) != css_token::CSSEOF)
      total += length;
    EXPECT_EQ(total, css.size());
  }
}

TEST(CssUrl, BareUrlOfAUriToken)
{
  const struct {
    const char *token, *url; // url null: no URL
    int position, length;
  } cases[] = {
      {"url(img/x.png)", "img/x.png", 4, 9},
      {"url( \"a b.png\" )", "a b.png", 6, 7},
      {"url('x.png')", "x.png", 5, 5},
      {"URL(x.png)", "x.png", 4, 5},
      {"url(  x.png  )", "x.png", 6, 5},
      {"url(\tx.png\n)", "x.png", 5, 5},
      {"url( )", nullptr, 0, 0},
      {"url()", "", 4, 0},
      {"url(/* c */ x.png /* d */)", "x.png", 12, 5},
      {"url(/**/'q.png'/**/)", "q.png", 9, 5},
      {"url(/**/)", nullptr, 0, 0},
      {"url(\"a/*b*/\")", "a/*b*/", 5, 6},
      {"url(a/*b*/c)", "a/*b*/c", 4, 7},
      {"url(x/**/)", "x", 4, 1},
      {"url(x/*a/*b*/)", "x", 4, 1},
      {"uri(x)", nullptr, 0, 0},
      {"url(", nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    // The token sits inside a larger text: positions are counted from its start.
    std::string text = std::string("a{b:") + c.token + "}";
    // Both variables go in as the span of the token and come back as the span of the bare URL. For
    // url( "a b.png" ) the position moves from 4 to 10, and the length becomes 7.
    int position = 4, length = static_cast<int>(strlen(c.token));
    char *url = get_uri_string(text.c_str(), &position, &length);
    if (!c.url) {
      EXPECT_EQ(url, nullptr) << c.token;
      continue;
    }
    ASSERT_NE(url, nullptr) << c.token;
    EXPECT_STREQ(url, c.url) << c.token;
    EXPECT_EQ(position, 4 + c.position) << c.token;
    EXPECT_EQ(length, c.length) << c.token;
    EXPECT_EQ(text.substr(position, length), c.url) << c.token;
    // The returned string belongs to the caller.
    free(url);
  }
}

// A copy of one collected link that outlives the list: raw is the slice of the stylesheet at the
// reported position, url the resolved address.
struct found_link {
  std::string raw, url;
  bool css, inline_, expects_css, relative;
};

std::vector<found_link> css_links(const std::string &css, const char *base = "http://h/d/s.css")
{
  scan_context ctx(css.data(), base, "s.css");
  get_urls_css(&ctx, 0, static_cast<int>(css.size()));
  std::vector<found_link> out;
  // The list passes to the caller here, so it has to be released with free_urlpos once its values
  // are copied.
  urlpos *list = ctx.take_links();
  for (urlpos *up = list; up; up = up->next) {
    EXPECT_GE(up->position, 0);
    // Checked by itself because substr silently shortens a length that runs past the end.
    EXPECT_LE(static_cast<std::size_t>(up->position + up->length), css.size());
    out.push_back({css.substr(up->position, up->length), up->url->url, up->css_link, up->inline_link,
                   up->expects_css, up->relative_link});
  }
  free_urlpos(list);
  return out;
}

TEST(CssUrl, FindsUrlsAndImportsWithExactPositions)
{
  // Only a string or URL directly after @import is expected to be CSS; a comment between them does
  // no harm. With foo in between, x.css is still found, but as an ordinary link. Other strings and
  // anything inside comments give no link.
  const std::string css = "@import \"print.css\";\n"
                          "@import url(print2.css);\n"
                          "@IMPORT   'p3.css';\n"
                          "@import /* c */ \"a.css\";\n"
                          "@import foo url(x.css);\n"
                          "a { background: url(img/x.png) }\n"
                          "/* url(hidden.png) */ \"url(no.png)\"\n"
                          "b , c{background:url( \"a b.png\" )}\n"
                          "d{background:url(/* q */ z.png)}\n";
  auto links = css_links(css);
  // Must stop the test on a mismatch, since the loop below uses the same index for the expected
  // rows.
  ASSERT_EQ(links.size(), 8u);
  const struct {
    const char *raw, *url;
    bool expects_css;
  } expected[] = {
      {"print.css", "http://h/d/print.css", true}, {"print2.css", "http://h/d/print2.css", true},
      {"p3.css", "http://h/d/p3.css", true},       {"a.css", "http://h/d/a.css", true},
      {"x.css", "http://h/d/x.css", false},        {"img/x.png", "http://h/d/img/x.png", false},
      {"a b.png", "http://h/d/a b.png", false},   {"z.png", "http://h/d/z.png", false},
  };
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(links[i].raw, expected[i].raw) << i;
    EXPECT_EQ(links[i].url, expected[i].url) << i;
    EXPECT_EQ(links[i].expects_css, expected[i].expects_css) << i;
    EXPECT_TRUE(links[i].css && links[i].inline_ && links[i].relative) << i;
  }
}

TEST(CssUrl, EmptyUrlResolvesToTheBase)
{
  const std::string css = "a{b:url()}";
  auto links = css_links(css);
  ASSERT_EQ(links.size(), 1u);
  // The link is kept with an empty slice, so its position is still reported, and it resolves to
  // the stylesheet's own address.
  EXPECT_EQ(links[0].raw, "");
  EXPECT_EQ(links[0].url, "http://h/d/s.css");
}

TEST(CssUrl, UnresolvableAndUnparsableLinksAreDropped)
{
  // A relative URL cannot be resolved without a base, so it is dropped.
  EXPECT_TRUE(css_links("a{b:url(x.png)}", nullptr).empty());
  // An absolute http URL needs no base and is kept, even after a mailto link that is dropped.
  auto links = css_links("a{b:url(mailto:x@y) c:url(http://o/p.png)}", nullptr);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "http://o/p.png");
  EXPECT_FALSE(links[0].relative);
}

TEST(CssUrl, StylesheetFileAndUnreadableFile)
{
  char dir[] = "/tmp/kivo-css-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/s.css";
  FILE *fp = fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("@import 'b.css';\np{background:url(i.png)}", fp);
  fclose(fp);
  urlpos *list = get_urls_css_file(file.c_str(), "http://h/s/a.css");
  ASSERT_NE(list, nullptr);
  // The list follows the order of the file, with the import first. Both addresses resolve against
  // the given URL and not against the path on disk.
  EXPECT_STREQ(list->url->url, "http://h/s/b.css");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->url->url, "http://h/s/i.png");
  EXPECT_EQ(list->next->next, nullptr);
  free_urlpos(list);
  EXPECT_EQ(get_urls_css_file((std::string(dir) + "/missing.css").c_str(), nullptr), nullptr);
  // rmdir removes only an empty directory, so the file has to go first.
  unlink(file.c_str());
  rmdir(dir);
}

} // namespace
