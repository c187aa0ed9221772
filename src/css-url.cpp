// Link extraction from CSS, on top of the CSS scanner: url(...) values and
// @import targets become links through the same append_url as HTML links,
// flagged as CSS links so that conversion writes the new URL text bare.

#include "css-url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "css-tokenizer.h"
#include "html-url.h"
#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

void append_css_url(scan_context *ctx, const char *uri, int position, int length, bool import)
{
  urlpos *up = append_url(uri, position, length, ctx);
  if (!up)
    return;
  up->inline_link = true;
  up->css_link = true;
  if (import)
    up->expects_css = true;
}

} // namespace

char *get_uri_string(const char *text, int *position, int *length)
{
  if (*length < 5 || strncasecmp(text + *position, "url(", 4) != 0)
    return nullptr;
  const char *begin = text + *position + 4;
  const char *end = begin + (*length - 5);

  // Blanks and comments around the URL are not part of it.
  css_blanks padding(end);
  const char *body = padding.skip(begin);
  if (body == end && begin != end)
    return nullptr; // nothing but blanks and comments
  const char *body_end = end;
  for (const char *q = body; q < end;) {
    const char *after = padding.skip(q);
    if (after == q) {
      ++q;
      continue;
    }
    if (after == end) {
      body_end = q;
      break;
    }
    q = after;
  }
  if (body < body_end && (*body == '"' || *body == '\'')) {
    if (body_end - body < 2)
      return nullptr;
    ++body;
    --body_end;
  }
  *position = static_cast<int>(body - text);
  *length = static_cast<int>(body_end - body);
  return strdupdelim(body, body_end);
}

void get_urls_css(scan_context *ctx, int offset, int length)
{
  if (length <= 0)
    return;
  const char *text = ctx->document_text;
  css_scanner scanner(text + offset, length);
  int position = 0; // bytes of the tokens returned so far
  std::size_t token_length;
  for (;;) {
    css_token token = scanner.next(&token_length);
    if (token == css_token::CSSEOF)
      break;

    bool import = false;
    if (token == css_token::IMPORT_SYM) {
      import = true;
      do {
        position += token_length;
        token = scanner.next(&token_length);
      } while (token == css_token::S);
      if (token == css_token::CSSEOF)
        break;
    }

    if (token == css_token::URI || (import && token == css_token::STRING)) {
      int url_position = offset + position;
      int url_length = static_cast<int>(token_length);
      char *uri;
      if (token == css_token::URI) {
        uri = get_uri_string(text, &url_position, &url_length);
      } else {
        // The inside of the string, escapes as they stand.
        url_position += 1;
        url_length -= 2;
        uri = strdupdelim(text + url_position, text + url_position + url_length);
      }
      if (uri) {
        if (opt.debug) {
          std::string token_text(text + offset + position, token_length);
          debug_logprintf(import ? "Found @import: [%s] at %d [%s]\n" : "Found URI: [%s] at %d [%s]\n",
                          escnonprint(token_text.c_str()), position, escnonprint(uri));
        }
        append_css_url(ctx, uri, url_position, url_length, import);
        free(uri);
      }
    }
    position += token_length;
  }
  DEBUGP(("\n"));
}

urlpos *get_urls_css_file(const char *file, const char *url)
{
  file_contents *fm = kivo_read_file(file);
  if (!fm) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  DEBUGP(("Loaded %s (size %s).\n", file, number_to_static_string(fm->size_bytes)));
  scan_context ctx(fm->data, url, file);
  get_urls_css(&ctx, 0, static_cast<int>(fm->size_bytes));
  urlpos *links = ctx.take_links();
  kivo_read_file_free(fm);
  return links;
}
