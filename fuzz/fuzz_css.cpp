// Fuzz target: the CSS scanner and CSS link extraction over arbitrary bytes.
// The tokens must cover the input exactly; every link must lie inside it.

#include <cstdint>
#include <cstdlib>

#include "css-tokenizer.h"
#include "css-url.h"
#include "fuzz-common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  css_scanner scanner(text, size);
  std::size_t total = 0, length;
  for (;;) {
    css_token token = scanner.next(&length);
    if (token == css_token::CSSEOF) {
      check(length == 0);
      break;
    }
    check(length > 0 && total + length <= size);
    if (token == css_token::URI) {
      int position = static_cast<int>(total), url_length = static_cast<int>(length);
      char *url = get_uri_string(text, &position, &url_length);
      if (url) {
        check(position >= static_cast<int>(total) && url_length >= 0 &&
              static_cast<std::size_t>(position + url_length) <= total + length);
        free(url);
      }
    }
    total += length;
  }
  check(total == size);

  scan_context ctx(text, "http://h/d/s.css", "fuzz.css");
  get_urls_css(&ctx, 0, static_cast<int>(size));
  urlpos *list = ctx.take_links();
  check_links(list, size);
  free_urlpos(list);
  return 0;
}
