#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html-parse.h"

namespace {

struct seen_attr {
  std::string name, value, raw; // raw: the document bytes at raw_start, raw_length long
};

struct seen_tag {
  std::string name;
  bool end_tag;
  std::vector<seen_attr> attrs;
  std::string text;     // the document from start to end
  std::string contents; // from contents_start to contents_end, or "<none>"
};

struct collector {
  const char *base;
  std::size_t size;
  std::vector<seen_tag> tags;
};

void collect(html_tag *tag, void *arg)
{
  auto *c = static_cast<collector *>(arg);
  const char *base = c->base;
  const char *limit = base + c->size;
  seen_tag t;
  t.name = tag->name;
  t.end_tag = tag->end_tag != 0;
  EXPECT_GE(tag->start, base);
  EXPECT_LE(tag->end, limit);
  t.text.assign(tag->start, tag->end);
  for (int i = 0; i < tag->attribute_count; ++i) {
    const tag_attribute &a = tag->attributes[i];
    EXPECT_GE(a.raw_start, base);
    EXPECT_LE(a.raw_start + a.raw_length, limit);
    t.attrs.push_back({a.name, a.value, std::string(a.raw_start, a.raw_length)});
  }
  if (tag->contents_start) {
    EXPECT_LE(tag->contents_start, tag->contents_end);
    t.contents.assign(tag->contents_start, tag->contents_end);
  } else {
    EXPECT_EQ(tag->contents_end, nullptr);
    t.contents = "<none>";
  }
  c->tags.push_back(std::move(t));
}

std::vector<seen_tag> scan(const std::string &doc, int flags = 0, const html_name_set *tags = nullptr,
                           const html_name_set *attrs = nullptr, const html_name_set *reporting = nullptr)
{
  collector c{doc.data(), doc.size(), {}};
  map_html_tags(doc.data(), doc.size(), collect, &c, flags, tags, attrs, reporting);
  return c.tags;
}

// A compact picture of what was reported: "a[href=x]" for a start tag,
// "/a" for an end tag, attributes with their decoded values.
std::string summary(const std::vector<seen_tag> &tags)
{
  std::string out;
  for (const auto &t : tags) {
    if (!out.empty())
      out += ' ';
    out += (t.end_tag ? "/" : "") + t.name;
    if (!t.attrs.empty()) {
      out += '[';
      for (std::size_t i = 0; i < t.attrs.size(); ++i)
        out += (i ? "," : "") + t.attrs[i].name + "=" + t.attrs[i].value;
      out += ']';
    }
  }
  return out;
}

struct scan_case {
  const char *doc;
  int flags;
  const char *expected;
};

TEST(HtmlScanner, ReportsTagsAndAttributesAsTheMarkupStands)
{
  const scan_case cases[] = {
      {"", 0, ""},
      {"no tags at all", 0, ""},
      {"<A HREF=\"X\">", 0, "a[href=X]"},
      {"<img src = 'a.png' alt=b>", 0, "img[src=a.png,alt=b]"},
      {"<ul compact>", 0, "ul[compact=compact]"},
      {"<INPUT CHECKED>", 0, "input[checked=checked]"},
      {"<a href=>x</a>", 0, "/a"},
      {"<br/><br /><br / x>", 0, "br br"},
      {"<a href=\"x\"y>", 0, "a[href=x,y=y]"},
      {"<a href=\"foo bar\n baz\">", SCAN_TRIM_VALUES, "a[href=foo bar baz]"},
      {"<a href=\" foo \">", SCAN_TRIM_VALUES, "a[href=foo]"},
      {"<a href=\" foo \">", 0, "a[href= foo ]"},
      {"<a title=\"1 > 0\">", 0, "a[title=1 > 0]"},
      {"<a href=\"x\n>text<b>", 0, "b"},
      {"<p>a<q>b</p>", 0, "p q /p"},
      {"<a href=x<b>", 0, "a[href=x] b"},
      {"<a href=\"x<y\">", 0, "a[href=x<y]"},
      {"<a href=x<y>", 0, "a[href=x] y"},
      {"<a\nhref\n=\nx\n>", 0, "a[href=x]"},
      {"< a>", 0, ""},
      {"</ a>", 0, ""},
      {"<a =x><b>", 0, "b"},
      {"</a x>", 0, ""},
      {"</a ><b>", 0, "/a b"},
      {"<a href=x", 0, ""},
      {"<a href=\"x\"", 0, ""},
      {"<a href=\"x", 0, ""},
      {"<a b\x01>", 0, ""},
      {"<", 0, ""},
      {"text <", 0, ""},
      {"<a href=\"x\" href='y'>", 0, "a[href=x,href=y]"},
      // The scanner knows no element: script text that looks like a tag is one.
      {"<script>if (a<b) x();</script>", 0, "script b)[x();=x();] /script"},
      {"<script>document.write('<img src=x>')</script>", 0, "script img[src=x] /script"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(summary(scan(c.doc, c.flags)), c.expected) << "document: " << c.doc;
}

TEST(HtmlScanner, DecodesCharacterReferencesInValues)
{
  const struct {
    const char *value, *expected;
  } cases[] = {
      {"&lt;&#65;&#x41&amp;x&AMP;&#128;&#0;&#X41;", "<AA&x&AMP;&#128;&#0;&#X41;"},
      {"a&amp;b", "a&b"},
      {"a&#38;b", "a&b"},
      {"a&#x26;b", "a&b"},
      {"a&#x4A;&#x4a;", "aJJ"},
      {"&quot;&apos;&gt;", "\"'>"},
      {"&ampx &amp- &amp", "&ampx &- &"},
      {"&nbsp;&copy;&unknown;", "&nbsp;&copy;&unknown;"},
      {"&#;&#x;&#", "&#;&#x;&#"},
      {"&#0000065;", "A"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&", "&"},
      {"x&", "x&"},
  };
  for (const auto &c : cases) {
    std::string doc = std::string("<a title=\"") + c.value + "\">";
    auto tags = scan(doc);
    ASSERT_EQ(tags.size(), 1u) << doc;
    ASSERT_EQ(tags[0].attrs.size(), 1u) << doc;
    EXPECT_EQ(tags[0].attrs[0].value, c.expected) << doc;
    // Unquoted values are decoded the same way.
    EXPECT_EQ(html_decode_entities(c.value, c.value + strlen(c.value)), c.expected);
  }
  // Names are not decoded; minimized values keep their bytes.
  EXPECT_EQ(summary(scan("<a &amp;>")), "a[&amp;=&amp;]");
}

TEST(HtmlScanner, RawValuePositionsCoverTheQuotes)
{
  const std::string doc = "<p><img src = 'a.png' alt=b ISMAP title=\"x &amp; y\"></p>";
  auto tags = scan(doc);
  ASSERT_EQ(tags.size(), 3u);
  const auto &img = tags[1];
  ASSERT_EQ(img.attrs.size(), 4u);
  EXPECT_EQ(img.attrs[0].raw, "'a.png'");
  EXPECT_EQ(img.attrs[1].raw, "b");
  EXPECT_EQ(img.attrs[2].raw, "ISMAP");
  EXPECT_EQ(img.attrs[2].value, "ismap");
  EXPECT_EQ(img.attrs[3].raw, "\"x &amp; y\"");
  EXPECT_EQ(img.attrs[3].value, "x & y");
  EXPECT_EQ(img.text, "<img src = 'a.png' alt=b ISMAP title=\"x &amp; y\">");
}

TEST(HtmlScanner, TagEndedByLessThanEndsOneByteAfterIt)
{
  const std::string doc = "<a href=x<b>";
  auto tags = scan(doc);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].text, "<a href=x<");
  EXPECT_EQ(tags[1].text, "<b>");
}

TEST(HtmlScanner, LenientCommentsHideTagsOnlyWhenClosed)
{
  const scan_case cases[] = {
      {"<!-- <a href=\"x\"> --><b>", 0, "b"},
      {"<!-- unterminated <a href=\"x\">", 0, "a[href=x]"},
      {"<!--><a>", 0, "a"},
      {"<!---><a>", 0, "a"},
      {"<!----><a>", 0, "a"},
      {"<!-- a -- b --><a>", 0, "a"},
      {"<!-- x -->", 0, ""},
      {"<!--", 0, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(summary(scan(c.doc, c.flags)), c.expected) << "document: " << c.doc;
  // "<!-->" does not close: the comment runs on to the next "-->".
  EXPECT_EQ(summary(scan("<!--><a>--><b>")), "b");
  EXPECT_EQ(summary(scan("<!-- --><!-- <x> --><a>")), "a");
}

TEST(HtmlScanner, DeclarationsFollowTheSgmlRules)
{
  const scan_case cases[] = {
      {"<!-- a -- -- b --><a href=\"y\">", SCAN_STRICT_COMMENTS, "a[href=y]"},
      {"<!-- <b> -- -- <i> --><a>", SCAN_STRICT_COMMENTS, "a"},
      // The final "--" opens a comment that never closes: backed out after "<!".
      {"<!-- a -- b --> <a href=\"y\">", SCAN_STRICT_COMMENTS, "a[href=y]"},
      {"<!-- <b> -- x --> <a>", SCAN_STRICT_COMMENTS, "b a"},
      {"<!DOCTYPE html PUBLIC \"-//X//DTD//EN\" \">\"> <a>", 0, "a"},
      {"<!DOCTYPE html PUBLIC \"-//X//DTD//EN\" \"<b>\"> <a>", 0, "a"},
      {"<!foo-bar><a>", 0, "a"},
      {"<!DOCTYPE x <a href=y>", 0, ""},
      {"<!DOCTYPE x <a href=y><b>", 0, "b"},
      {"<!\v><a>", 0, "a"},
      {"<!><a>", 0, "a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(summary(scan(c.doc, c.flags)), c.expected) << "document: " << c.doc;
}

TEST(HtmlScanner, DeclarationAtTheVeryEndIsBackedOut)
{
  // Backed out, the declaration is text: scanning resumes after "<!" and
  // finds the "<" inside the quoted string.
  EXPECT_EQ(summary(scan("<!DOCTYPE x \"<b>\">")), "b");
  EXPECT_EQ(summary(scan("<!DOCTYPE x \"<b>\"> ")), "");
}

TEST(HtmlScanner, EndTagsCarryTheContentsOfTheirStartTag)
{
  auto tags = scan("<style>a{}</style>");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].contents, "<none>");
  EXPECT_EQ(tags[1].contents, "a{}");

  tags = scan("<p><b>x</p></b>");
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[2].name, "p");
  EXPECT_EQ(tags[2].contents, "<b>x");
  EXPECT_EQ(tags[3].name, "b");
  EXPECT_EQ(tags[3].contents, "<none>"); // popped with p

  tags = scan("<STYLE>x</style><style>y</Style >");
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[1].contents, "x");
  EXPECT_EQ(tags[3].contents, "y");

  // A start tag that was backed out is on the stack without contents.
  tags = scan("<a href=>x</a>");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].contents, "<none>");

  // Nested elements of one name close from the inside out.
  tags = scan("<B>1<b>2</b>3</B>4</b><b>5</b>");
  ASSERT_EQ(tags.size(), 7u);
  EXPECT_EQ(tags[2].contents, "2");
  EXPECT_EQ(tags[3].contents, "1<b>2</b>3");
  EXPECT_EQ(tags[4].contents, "<none>");
  EXPECT_EQ(tags[6].contents, "5");

  // The same on a long stack of unclosed tags, where stray end tags make the
  // scanner count the open tags by name.
  std::string deep = "<div>";
  for (int i = 0; i < 50; ++i)
    deep += "<p>";
  deep += "</x></y><style>s</style></div></p><b></b>";
  tags = scan(deep);
  ASSERT_EQ(tags.size(), 59u);
  EXPECT_EQ(tags[54].name, "style");
  EXPECT_EQ(tags[54].contents, "s");
  EXPECT_EQ(tags[55].name, "div");
  EXPECT_EQ(tags[55].contents.size(), 50 * 3 + 24u);
  EXPECT_EQ(tags[56].contents, "<none>"); // closed with the div
  EXPECT_EQ(tags[58].contents, "");

  // An end tag without an open start tag leaves the stack alone.
  tags = scan("<div>a</span>b</div>");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].contents, "a</span>b");

  // Contents of a start tag closed by '<' begin at that '<', where the next
  // tag begins; an element closed at once has empty contents.
  tags = scan("<style<b>c</style>");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].contents, "<b>c");
  tags = scan("<style x</style>");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].contents, "");
}

TEST(HtmlScanner, FiltersTagsAndAttributesWithoutLosingStep)
{
  html_name_set tags{"A", "style"};
  html_name_set attrs{"HREF"};
  EXPECT_EQ(summary(scan("<a href=x title=y><img src=z><A HREF=w>", 0, &tags, &attrs)), "a[href=x] a[href=w]");
  // A filtered tag still has its quoted '>' skipped and its contents recorded.
  auto seen = scan("<b title='>'><style>s</b></style>", 0, &tags, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "style");
  EXPECT_EQ(seen[1].contents, "s</b>");
  // A filtered end tag does not pop the stack.
  seen = scan("<style><x></style>", 0, &tags, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].contents, "<x>");
  // Unless asked to close what it ends.
  seen = scan("<p><style><x></p></style>", SCAN_FILTERED_END_TAGS_CLOSE, &tags, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].contents, "<none>");
  // A filtered tag ended by '<' leaves that '<' to the next tag.
  EXPECT_EQ(summary(scan("<b<a href=x>", 0, &tags, &attrs)), "a[href=x]");
  // A filtered tag with a reporting attribute is reported whole, with the
  // allowed attributes before that one; its end tag is not.
  html_name_set styled{"Style"};
  html_name_set kept{"href", "style"};
  EXPECT_EQ(summary(scan("<P HREF=a Title=t STYLE='c'><b style=d></p><a class=x href=y><i>", 0, &tags, &kept, &styled)),
            "p[href=a,style=c] b[style=d] a[href=y]");
  // Names are told apart beyond their first byte and length.
  EXPECT_EQ(summary(scan("<aa><b><stylf><Style></STYLE>", 0, &tags, nullptr, &styled)), "style /style");
  EXPECT_TRUE(name_allowed(nullptr, "x", "x" + 1));
  EXPECT_TRUE(name_allowed(&tags, "STYLE", "STYLE" + 5));
  EXPECT_FALSE(name_allowed(&tags, "STYLES", "STYLES" + 6));
}

TEST(HtmlScanner, ManyAttributesAndLongValuesOutgrowLocalStorage)
{
  std::string doc = "<x";
  std::string expected = "x[";
  for (int i = 0; i < 40; ++i) {
    std::string v(i * 37, 'a' + i % 26);
    doc += " a" + std::to_string(i) + "=\"" + v + "\"";
    expected += (i ? "," : "") + std::string("a") + std::to_string(i) + "=" + v;
  }
  doc += ">";
  expected += "]";
  EXPECT_EQ(summary(scan(doc)), expected);
  // The next tag starts from a rewound pool.
  EXPECT_EQ(summary(scan(doc + "<b c=d>")), expected + " b[c=d]");
}

TEST(HtmlScanner, NeverReadsPastTheBuffer)
{
  // Every prefix of a document is scanned from a copy of exactly that size,
  // so that a read one byte too far shows under the sanitizer.
  const std::string doc = "<!DOCTYPE x \"y\"><!-- c --><a href='u&amp;v' b=c d>"
                          "<p style=\"x\"/></p><!x -- y -- ><img src=\"a\nb>";
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    for (int flags = 0; flags < 4; ++flags) {
      std::vector<char> copy(doc.begin(), doc.begin() + n);
      collector c{copy.data(), copy.size(), {}};
      map_html_tags(copy.data(), copy.size(), collect, &c, flags, nullptr, nullptr);
    }
  }
}

} // namespace
