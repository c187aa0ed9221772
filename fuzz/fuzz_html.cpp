// Fuzz target: the HTML tag scanner and HTML link extraction over arbitrary
// bytes. Every position reported must lie inside the input.

#include <cstdint>
#include <cstdlib>

#include "fuzz-common.h"
#include "html-parse.h"

namespace {

struct bounds {
  const char *begin, *end;
};

void check_tag(html_tag *tag, void *arg)
{
  auto *b = static_cast<bounds *>(arg);
  check(tag->start >= b->begin && tag->start < tag->end && tag->end <= b->end);
  check(tag->name[0] != '\0');
  for (int i = 0; i < tag->attribute_count; ++i) {
    const tag_attribute &a = tag->attributes[i];
    check(a.raw_start >= b->begin && a.raw_length >= 0 && a.raw_start + a.raw_length <= b->end);
  }
  check(!tag->contents_start == !tag->contents_end);
  if (tag->contents_start)
    check(tag->contents_start >= b->begin && tag->contents_start <= tag->contents_end &&
          tag->contents_end <= tag->start);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  bounds b{text, text + size};
  static const html_name_set tags{"a", "style", "img"};
  static const html_name_set attrs{"href", "src"};
  for (int flags = 0; flags < 4; ++flags)
    map_html_tags(text, size, check_tag, &b, flags, nullptr, nullptr);
  map_html_tags(text, size, check_tag, &b, SCAN_TRIM_VALUES, &tags, &attrs);

  bool no_follow;
  urlpos *list = get_urls_html_text(text, size, "fuzz.html", "http://h/d/p.html", &no_follow, nullptr);
  check_links(list, size);
  free_urlpos(list);
  return 0;
}
