/*
 * Checks which links are found in HTML and URL-list text by turning them into values a test can
 * compare. Documents given as literals go through links_of, which parses them, writes each link as
 * its raw slice, resolved URL and flag letters, and frees the list. The tests that read files
 * write them into a temp_dir, walk the urlpos list themselves and free it. Settings in the global
 * opt outlive a test, so tests that change them put them back before they return.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "exits.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "url.h"
#include "utils.h"

namespace {

const char *const page_url = "http://h/dir/page.html";

// The flags of a link as letters: I inline, H expects HTML, C expects CSS,
// c CSS link, S srcset candidate, R relative, A complete, B base, D ignored
// on download, F refresh.
std::string flag_letters(const urlpos *up)
{
  // Letters are appended in this fixed order, so an expected string has to follow it: an inline,
  // relative srcset candidate is "ISR". A link with no flag set gives an empty string.
  std::string s;
  if (up->inline_link) s += 'I';
  if (up->expects_html) s += 'H';
  if (up->expects_css) s += 'C';
  if (up->css_link) s += 'c';
  if (up->srcset_link) s += 'S';
  if (up->relative_link) s += 'R';
  if (up->complete_link) s += 'A';
  if (up->base_link) s += 'B';
  if (up->ignore_on_download) s += 'D';
  if (up->refresh_link) s += 'F';
  return s;
}

// Each link as "raw -> url flags", where raw is the document sliced at the
// link's position and length.
std::vector<std::string> links_of(const std::string &html, const char *url = page_url, bool *no_follow = nullptr,
                                  iri *i = nullptr)
{
  urlpos *list = get_urls_html_text(html.data(), html.size(), "page.html", url, no_follow, i);
  std::vector<std::string> out;
  int last = -1;
  for (urlpos *up = list; up; up = up->next) {
    EXPECT_GE(up->position, last) << "links in position order";
    last = up->position;
    EXPECT_GE(up->position, 0);
    EXPECT_LE(static_cast<std::size_t>(up->position + up->length), html.size());
    // The slice shows what the parser counts as the link's text: a plain attribute value includes
    // its quotes, while a CSS or srcset URL is cut out bare. Entities stay undecoded in the slice,
    // even where the resolved URL has them decoded.
    std::string line = html.substr(up->position, up->length) + " -> " + up->url->url + " " + flag_letters(up);
    if (up->refresh_link)
      line += " delay " + std::to_string(up->refresh_delay);
    out.push_back(line);
  }
  free_urlpos(list);
  return out;
}

using links = std::vector<std::string>;

TEST(HtmlLinks, EveryKnownTagAndAttributeGivesItsFlags)
{
  // A row holds a tag, an attribute and the flags for the relative value u. No other attribute is
  // set, so link gets just R here; its rel and type add flags in the next test.
  const struct {
    const char *tag, *attr, *flags;
  } rows[] = {
      {"a", "href", "HR"},         {"applet", "code", "IR"},      {"area", "href", "HR"},
      {"bgsound", "src", "IR"},    {"body", "background", "IR"},  {"embed", "href", "HR"},
      {"embed", "src", "IHR"},     {"fig", "src", "IR"},          {"frame", "src", "IHR"},
      {"iframe", "src", "IHR"},    {"img", "href", "IR"},         {"img", "lowsrc", "IR"},
      {"img", "src", "IR"},        {"input", "src", "IR"},        {"layer", "src", "IHR"},
      {"object", "data", "IR"},    {"overlay", "src", "IHR"},     {"script", "src", "IR"},
      {"table", "background", "IR"}, {"td", "background", "IR"}, {"th", "background", "IR"},
      {"video", "poster", "IR"},   {"img", "srcset", "ISR"},      {"source", "srcset", "ISR"},
      {"form", "action", "RD"},    {"link", "href", "R"},         {"base", "href", "RBD"},
  };
  for (const auto &r : rows) {
    std::string html = std::string("<p><") + r.tag + " " + r.attr + "='u'></p>";
    // A srcset value is split into candidates, each with its own position inside the quotes, so
    // the slice is a bare u there. For the other attributes the slice is u with its single quotes.
    bool bare = std::string(r.attr) == "srcset";
    EXPECT_EQ(links_of(html), links{std::string(bare ? "u" : "'u'") + " -> http://h/dir/u " + r.flags})
        << html;
    // The same attribute on a tag that does not take it gives nothing.
    std::string other = std::string("<p ") + r.attr + "='u'><em " + r.attr + "='u'>";
    EXPECT_EQ(links_of(other), links{}) << other;
  }
}

TEST(HtmlLinks, LinkKindsPositionsAndResolution)
{
  const struct {
    // A refresh value needs digits, a semicolon right after them, optional blanks and URL= with no
    // blank before the equals sign. So "5 ; URL=x" and "5; URL = x" give no link, while "0;URL=
    // y" gives y with delay 0. A huge delay is held at 2147483647, and the slice covers the whole
    // content value.
    const char *html;
    // Links are listed by position, whatever their kind. Among the empty lists are addresses with
    // a mailto or javascript scheme and a tag that is still open when the text ends.
    links expected;
  } cases[] = {
      {"<a href=\"page2.html\">", {"\"page2.html\" -> http://h/dir/page2.html HR"}},
      {"<A HREF=/top.html>", {"/top.html -> http://h/top.html H"}},
      {"<a href=\"http://o/x\">", {"\"http://o/x\" -> http://o/x HA"}},
      {"<img src=\"a.png\" lowsrc=\"b.png\">", {"\"a.png\" -> http://h/dir/a.png IR", "\"b.png\" -> http://h/dir/b.png IR"}},
      {"<a href='a?x=1&amp;y=2&#38;z=&#x26;'>", {"'a?x=1&amp;y=2&#38;z=&#x26;' -> http://h/dir/a?x=1&y=2&z=& HR"}},
      {"<a href=\" spaced.html\n\">", {"\" spaced.html\n\" -> http://h/dir/spaced.html HR"}},
      {"<base href=\"sub/\"><a href=\"x\">", {"\"sub/\" -> http://h/dir/sub/ RBD", "\"x\" -> http://h/dir/sub/x HR"}},
      // A second base is again resolved against the document, not the first base.
      {"<base href=\"sub/\"><base href=\"other/\"><a href=\"x\">",
       {"\"sub/\" -> http://h/dir/sub/ RBD", "\"other/\" -> http://h/dir/sub/other/ RBD",
        "\"x\" -> http://h/dir/other/x HR"}},
      {"<form action=\"/cgi\">", {"\"/cgi\" -> http://h/cgi D"}},
      {"<link rel=\"stylesheet\" href=\"s.css\">", {"\"s.css\" -> http://h/dir/s.css ICR"}},
      {"<link rel=\"StyleSheet\" href=\"s.css\">", {"\"s.css\" -> http://h/dir/s.css ICR"}},
      {"<link rel=\"shortcut icon\" href=\"i.ico\">", {"\"i.ico\" -> http://h/dir/i.ico IR"}},
      {"<link rel=\"next\" href=\"n.html\">", {"\"n.html\" -> http://h/dir/n.html HR"}},
      {"<link rel=\"next\" type=\"TEXT/HTML\" href=\"n.html\">", {"\"n.html\" -> http://h/dir/n.html HR"}},
      {"<link rel=\"alternate\" type=\"application/rss+xml\" href=\"f\">", {"\"f\" -> http://h/dir/f R"}},
      {"<link href=\"x\">", {"\"x\" -> http://h/dir/x R"}},
      {"<meta http-equiv=\"Refresh\" content=\"5; URL=next.html\">",
       {"\"5; URL=next.html\" -> http://h/dir/next.html HRF delay 5"}},
      {"<meta http-equiv=refresh content=\"5;url=next.html\">", {"\"5;url=next.html\" -> http://h/dir/next.html HRF delay 5"}},
      {"<meta http-equiv=refresh content=\"0;URL=  y\">", {"\"0;URL=  y\" -> http://h/dir/y HRF delay 0"}},
      {"<meta http-equiv=refresh content=\"99999999999999;URL=y\">",
       {"\"99999999999999;URL=y\" -> http://h/dir/y HRF delay 2147483647"}},
      {"<meta http-equiv=refresh content=\"5 ; URL=x\">", {}},
      {"<meta http-equiv=refresh content=\"5; URL = x\">", {}},
      {"<meta http-equiv=refresh content=\"URL=x\">", {}},
      {"<meta http-equiv=refresh content=\"5; UR\">", {}},
      {"<p style=\"background: url('bg.png')\">", {"bg.png -> http://h/dir/bg.png IcR"}},
      {"<div style='background:url(b.png)'>", {"b.png -> http://h/dir/b.png IcR"}},
      {"<div style=background:url(b.png)>", {"b.png -> http://h/dir/b.png IcR"}},
      {"<style>@import \"x.css\";</style>", {"x.css -> http://h/dir/x.css ICcR"}},
      {"<style x</style><style</style><a href=y>", {"y -> http://h/dir/y HR"}},
      // Nested style elements: every link once.
      {"<style><style>a{b:url(i.png)}</style>c{d:url(j.png)}</style>",
       {"i.png -> http://h/dir/i.png IcR", "j.png -> http://h/dir/j.png IcR"}},
      {"<style type=text/css>\na { background: url(i/x.png) }\n</style>", {"i/x.png -> http://h/dir/i/x.png IcR"}},
      // The end of an element opened before the style element ends it too.
      {"<div><style>a{b:url(i.png)}</div></style>", {}},
      // CSS in a style attribute is read from the raw bytes.
      {"<p style=\"background:url(&quot;x.png&quot;)\">",
       {"&quot;x.png&quot; -> http://h/dir/&quot;x.png&quot; IcR"}},
      // A style written before the href comes first in the list.
      {"<a style=\"background:url(y.png)\" href=\"x.html\">",
       {"y.png -> http://h/dir/y.png IcR", "\"x.html\" -> http://h/dir/x.html HR"}},
      {"<style>p{background:url(s.png)}</style><img src=\"t.png\">",
       {"s.png -> http://h/dir/s.png IcR", "\"t.png\" -> http://h/dir/t.png IR"}},
      {"<img srcset=\"a.png 1x, b&amp;c.png 2x,d.png\" src=\"e.png\">",
       {"a.png -> http://h/dir/a.png ISR", "b&amp;c.png -> http://h/dir/b&c.png ISR",
        "d.png -> http://h/dir/d.png ISR", "\"e.png\" -> http://h/dir/e.png IR"}},
      {"<source srcset=\"/w.webp 100w, http://o/y.webp 200w\">",
       {"/w.webp -> http://h/w.webp IS", "http://o/y.webp -> http://o/y.webp ISA"}},
      // A comma inside a candidate belongs to its URL; commas ending it do not.
      {"<img srcset=\"a.png,, b,c.png\">", {"a.png -> http://h/dir/a.png ISR", "b,c.png -> http://h/dir/b,c.png ISR"}},
      {"<img srcset=\" , ,\">", {}},
      {"<img srcset=\"a.png (x, y) 1x, b.png\">",
       {"a.png -> http://h/dir/a.png ISR", "b.png -> http://h/dir/b.png ISR"}},
      {"<video poster=\"p.jpg\" src=\"v.mp4\">", {"\"p.jpg\" -> http://h/dir/p.jpg IR"}},
      {"<a href=\"mailto:x@y\"><a href=\"javascript:void(0)\">", {}},
      {"<!-- <a href=\"hidden.html\"> --><a href=\"shown.html\">", {"\"shown.html\" -> http://h/dir/shown.html HR"}},
      {"<a href=\"x\"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(links_of(c.html), c.expected) << c.html;
}

TEST(HtmlLinks, RobotsMetaElementForbidsFollowing)
{
  // The content is split at commas and whole words are compared without regard to case, with none
  // counting as nofollow. "noindex nofollow" has no comma, so it is one unknown word;
  // "nofollowing" does not match by its prefix, and the empty item in "index,,follow" changes
  // nothing.
  const struct {
    const char *content;
    bool no_follow;
  } cases[] = {
      {"NOFOLLOW", true}, {"none", true},    {"index, nofollow", true}, {"index,nofollow", true},
      {"noindex nofollow", false}, {"all, ", false}, {"index,,follow", false}, {"no", false},
      {"nofollowing", false}, {"", false},
  };
  for (const auto &c : cases) {
    std::string html = std::string("<meta name=\"Robots\" content=\"") + c.content + "\"><a href=x>";
    // Starting from the opposite of the expected value proves that the parse writes the flag both
    // ways, not just when it finds nofollow.
    bool no_follow = !c.no_follow;
    EXPECT_EQ(links_of(html, page_url, &no_follow).size(), 1u);
    EXPECT_EQ(no_follow, c.no_follow) << c.content;
  }
}

TEST(HtmlLinks, CharsetDeclaredByTheDocumentOnly)
{
  iri *i = iri_new();
  links_of("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">", page_url, nullptr, i);
  ASSERT_NE(i->document_charset, nullptr);
  EXPECT_STREQ(i->document_charset, "ISO-8859-2");
  iri_free(i);

  // A later document without a declaration does not inherit the earlier one.
  i = iri_new();
  // The iri is new, so a charset found here could only come from state the parser kept from the
  // earlier document.
  links_of("<p>no declaration</p>", page_url, nullptr, i);
  EXPECT_EQ(i->document_charset, nullptr);
  iri_free(i);
}

TEST(HtmlLinks, WithoutABaseOnlyCompleteLinksAreKept)
{
  // With neither a document URL nor a base setting, x.html has nothing to be merged with and is
  // dropped. This call relies on opt.base being unset at this point.
  EXPECT_EQ(links_of("<a href=\"x.html\"><a href=\"http://o/y\">", nullptr),
            links{"\"http://o/y\" -> http://o/y HA"});

  // The base setting stands in for a missing document URL.
  char *saved = opt.base;
  opt.base = xstrdup("http://b/base/");
  EXPECT_EQ(links_of("<a href=\"x.html\">", nullptr), links{"\"x.html\" -> http://b/base/x.html HR"});
  free(opt.base);
  opt.base = saved;
}

TEST(HtmlLinks, FollowTagsAndIgnoreTags)
{
  const std::string html = "<a href=a><img src=i><p style=\"background:url(s.png)\"><iframe src=f>";
  // A null list sets no limit. With follow "a", the links i and f go but s.png stays, although its
  // p tag is not in the list. In the last row A matches the tag a, ignore wins over follow for
  // iframe, and blink matches nothing.
  const struct {
    const char *follow, *ignore;
    links expected;
  } cases[] = {
      {nullptr, "img",
       {"a -> http://h/dir/a HR", "s.png -> http://h/dir/s.png IcR", "f -> http://h/dir/f IHR"}},
      {"a", nullptr, {"a -> http://h/dir/a HR", "s.png -> http://h/dir/s.png IcR"}},
      {"A,iframe,blink", "iframe", {"a -> http://h/dir/a HR", "s.png -> http://h/dir/s.png IcR"}},
  };
  for (const auto &c : cases) {
    opt.followtags = c.follow ? sepstring(c.follow) : nullptr;
    opt.ignoretags = c.ignore ? sepstring(c.ignore) : nullptr;
    // Reset after the lists change and before the next parse, so that a case does not run on what
    // was set up under earlier lists. The call after the loop does the same for later tests.
    cleanup_html_url();
    EXPECT_EQ(links_of(html), c.expected) << (c.follow ? c.follow : "") << " / " << (c.ignore ? c.ignore : "");
    free_vec(opt.followtags);
    free_vec(opt.ignoretags);
    opt.followtags = opt.ignoretags = nullptr;
  }
  cleanup_html_url();
}

TEST(HtmlLinks, StrictCommentsSetting)
{
  // Lenient: one comment up to "-->". Strict: the comment ends at "--", and
  // the declaration at the '>' after it.
  const std::string html = "<!-- x -- > <a href=\"y\"> -->";
  // The text "-- >" has a blank before the bracket, so it does not end a lenient comment. The
  // comment runs on to the last "-->" and swallows the link.
  EXPECT_EQ(links_of(html), links{});
  opt.strictcomments = true;
  EXPECT_EQ(links_of(html), links{"\"y\" -> http://h/dir/y HR"});
  opt.strictcomments = false;
}

// A directory for one test's files, removed with its contents when the object goes out of scope.
// mkdtemp overwrites the X characters in path, so path has to be a writable array. A copy would
// remove the same directory a second time.
struct temp_dir {
  char path[32] = "/tmp/kivo-html-XXXXXX";
  temp_dir() { EXPECT_NE(mkdtemp(path), nullptr); }
  ~temp_dir()
  {
    std::string cmd = std::string("rm -rf ") + path;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const char *name, const std::string &contents) const
  {
    std::string file = std::string(path) + "/" + name;
    FILE *fp = fopen(file.c_str(), "w");
    EXPECT_NE(fp, nullptr);
    fwrite(contents.data(), 1, contents.size(), fp);
    fclose(fp);
    return file;
  }
};

TEST(HtmlLinks, ReadsFilesAndReportsUnreadableOnes)
{
  temp_dir dir;
  std::string file = dir.write("p.html", "<a href=\"q.html\">");
  bool no_follow = true;
  urlpos *list = get_urls_html(file.c_str(), "http://h/p.html", &no_follow, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->url->url, "http://h/q.html");
  // The value's opening quote follows eight characters, at offsets 0 to 7, and q.html with its two
  // quotes is 6 + 2 = 8 long.
  EXPECT_EQ(list->position, 8);
  EXPECT_EQ(list->length, 8);
  EXPECT_FALSE(no_follow);
  free_urlpos(list);

  EXPECT_EQ(get_urls_html((std::string(dir.path) + "/missing.html").c_str(), nullptr, nullptr, nullptr), nullptr);
}

TEST(UrlList, GoodLinesInOrderAndOneMessagePerBadLine)
{
  temp_dir dir;
  // The six lines are a plain URL, an empty line, one of blanks, a URL padded with blanks and a
  // carriage return, an unknown scheme, and a URL with no newline after it. Three of them give an
  // entry.
  std::string file = dir.write("urls.txt", "http://a/1\n\n   \n\t http://b/2  \r\nfoo://bar\nhttp://c/3");
  exit_status_reset();
  urlpos *list = get_urls_file(file.c_str());
  std::vector<std::string> urls;
  for (urlpos *up = list; up; up = up->next) {
    urls.push_back(up->url->url);
    EXPECT_EQ(up->position, 0);
    EXPECT_EQ(flag_letters(up), "");
  }
  free_urlpos(list);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/1", "http://b/2", "http://c/3"}));
  EXPECT_EQ(get_exit_status(), 1); // the bad line counts as a URL error
  exit_status_reset();

  // Relative lines are merged with the base setting.
  file = dir.write("rel.txt", "x.html\n/y.html\n");
  char *saved = opt.base;
  opt.base = xstrdup("http://h/d/");
  list = get_urls_file(file.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->url->url, "http://h/d/x.html");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->url->url, "http://h/y.html");
  free_urlpos(list);
  free(opt.base);
  opt.base = saved;

  EXPECT_EQ(get_urls_file((std::string(dir.path) + "/missing.txt").c_str()), nullptr);
}

} // namespace

namespace {

TEST(HtmlLinks, DebugOutputLeavesTheLinksAlone)
{
  // The base, the link with an escape byte, the import and the CSS url give one link each, and the
  // mailto address gives none, hence the count of 4 below.
  const std::string html = "<base href=sub/><a href=\"x\x1b[31m\"><style>@import 'y.css';</style>"
                           "<p style='background:url(z.png)'><a href=mailto:q>";
  auto quiet = links_of(html);
  opt.debug = true;
  auto verbose = links_of(html);
  opt.debug = false;
  EXPECT_EQ(quiet, verbose);
  EXPECT_EQ(quiet.size(), 4u);
}

} // namespace
