// Link extraction speed: MB/s of the tag scanner alone, of HTML link
// extraction and of CSS link extraction, over large documents. Run by hand:
//
//     build/bench_scan [page.html ...]
//
// Without arguments it generates about 40 MB of HTML (links, images with
// srcset, inline styles, comments, scripts, entities) and 10 MB of CSS; a
// 16 MB page of unclosed tags and stray end tags is always measured.
//
// The floor is a memchr for '<' over the same HTML bytes, counting them: no
// scanner can do less work. Each figure is printed with its ratio to the
// floor's rate, so a change can be judged on any machine. CSS holds almost
// no '<', so its figure is set against the HTML floor's rate too.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "css-url.h"
#include "html-parse.h"
#include "html-url.h"
#include "init.h"

namespace {

std::string generated_html(std::size_t target)
{
  std::string chunk =
      "<div class=\"section\" id=\"s1\"><h2>Heading with <em>emphasis</em> &amp; more</h2>\n"
      "<p>Some ordinary running text of a page, long enough to look like prose, with a\n"
      "<a href=\"../library/functions.html#open\" title=\"open\">link</a> and another\n"
      "<a class=reference href=\"https://example.org/path?a=1&amp;b=2\">external</a> link.</p>\n"
      "<img src=\"images/photo.png\" srcset=\"images/photo-2x.png 2x, images/photo-3x.png 3x\" alt=\"A photo\">\n"
      "<p style=\"background: url('bg/tile.gif') repeat-x; color: #333\">Styled paragraph.</p>\n"
      "<!-- a comment with <a href=\"hidden.html\">markup</a> inside -->\n"
      "<script src=\"js/app.js\"></script><script>if (a < b) { x(); }</script>\n"
      "<table><tr><td>cell</td><td background=\"cell.png\">cell</td></tr></table>\n"
      "<ul><li><a href=\"one.html\">one</a><li><a href=\"two.html\">two</a><li>three</ul></div>\n";
  std::string html = "<!DOCTYPE html>\n<html><head><meta http-equiv=\"Content-Type\" "
                     "content=\"text/html; charset=utf-8\"><link rel=\"stylesheet\" href=\"style.css\">"
                     "<style>@import url(print.css); body { background: url(body.png) }</style></head><body>\n";
  while (html.size() < target)
    html += chunk;
  return html + "</body></html>\n";
}

std::string generated_css(std::size_t target)
{
  std::string chunk = "/* section */\n.a > .b, .c + .d { background: url(img/a.png) no-repeat; margin: 1.5em 2px; }\n"
                      "@media print { .e { background-image: url( \"img/b b.png\" ); color: #fff !important } }\n"
                      ".f::after { content: \"url(not-a-link.png)\"; width: 50%; }\n";
  std::string css = "@charset \"utf-8\";\n@import url(\"base.css\");\n@import 'print.css' print;\n";
  while (css.size() < target)
    css += chunk;
  return css;
}

std::string write_temp(const std::string &contents, const char *suffix)
{
  std::string name = std::string("/tmp/kivo-bench-XXXXXX") + suffix;
  int fd = mkstemps(name.data(), static_cast<int>(strlen(suffix)));
  if (fd < 0 || write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    perror("bench");
    exit(1);
  }
  close(fd);
  return name;
}

template <typename F> double best_seconds(F f)
{
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

long count_links(urlpos *list)
{
  long n = 0;
  for (urlpos *up = list; up; up = up->next)
    ++n;
  free_urlpos(list);
  return n;
}

long count_lt(const std::string &text)
{
  long n = 0;
  const char *p = text.data(), *end = p + text.size();
  while ((p = static_cast<const char *>(memchr(p, '<', end - p)))) {
    ++n;
    ++p;
  }
  return n;
}

// Seconds of the memchr floor over text, and its count of '<'.
double floor_seconds(const std::string &text, long *count)
{
  volatile long sink = 0;
  double s = best_seconds([&] { sink = count_lt(text); });
  *count = sink;
  return s;
}

// floor_rate: bytes per second of the memchr floor, or 0 for none.
void report(const char *what, std::size_t bytes, double seconds, long links, double floor_rate = 0)
{
  printf("%-22s %8.1f MB in %6.3f s: %7.1f MB/s", what, bytes / 1e6, seconds, bytes / 1e6 / seconds);
  if (floor_rate > 0)
    printf(" (%.3f of the floor)", bytes / seconds / floor_rate);
  if (links >= 0)
    printf(", %ld links", links);
  printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
  opt.quiet = true;
  std::string html;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    html.append(std::istreambuf_iterator<char>(in), {});
  }
  if (html.empty())
    html = generated_html(40u << 20);
  std::string css = generated_css(10u << 20);
  std::string html_file = write_temp(html, ".html");
  std::string css_file = write_temp(css, ".css");

  long lt_count = 0;
  double html_floor = floor_seconds(html, &lt_count);
  report("memchr floor (HTML)", html.size(), html_floor, -1);
  printf("%-22s %ld '<'\n", "", lt_count);
  double floor_rate = html.size() / html_floor;

  long tags = 0;
  double s = best_seconds([&] {
    tags = 0;
    map_html_tags(html.data(), html.size(), [](html_tag *, void *arg) { ++*static_cast<long *>(arg); }, &tags,
                  SCAN_TRIM_VALUES, nullptr, nullptr);
  });
  report("tag scanner", html.size(), s, -1, floor_rate);
  printf("%-22s %ld tags\n", "", tags);

  // Tags left open and end tags that close nothing: each stray end tag must
  // not walk the whole stack of open tags.
  std::string unclosed;
  while (unclosed.size() < (8u << 20))
    unclosed += "<p><li><img src=x>";
  while (unclosed.size() < (16u << 20))
    unclosed += "</span></font>";
  s = best_seconds([&] {
    map_html_tags(unclosed.data(), unclosed.size(), [](html_tag *, void *) {}, nullptr, 0, nullptr, nullptr);
  });
  report("unclosed tags", unclosed.size(), s, -1);

  long links = 0;
  s = best_seconds([&] { links = count_links(get_urls_html(html_file.c_str(), "http://h/d/p.html", nullptr, nullptr)); });
  report("HTML link extraction", html.size(), s, links, floor_rate);

  s = best_seconds([&] { links = count_links(get_urls_css_file(css_file.c_str(), "http://h/d/s.css")); });
  report("CSS link extraction", css.size(), s, links, floor_rate);

  unlink(html_file.c_str());
  unlink(css_file.c_str());
  return 0;
}
