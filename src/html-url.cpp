// Link extraction from HTML: the tag scanner's callback dispatches each known
// tag to its handler, hands inline CSS to the CSS extractor, and collects
// every link with its place in the file. Also the plain URL-list reader.

#include "html-url.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "css-url.h"
#include "exits.h"
#include "html-parse.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "url.h"
#include "utils.h"

namespace {

bool blank_p(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// strcmp(a, b) == 0 for the short names of tags and attributes, asked about
// for every tag of a page: most differ at the first byte.
bool same_name(const char *a, const char *b)
{
  while (*a && *a == *b)
    ++a, ++b;
  return *a == *b;
}

using tag_handler = void (*)(int tagid, html_tag *tag, scan_context *ctx);

void tag_find_urls(int tagid, html_tag *tag, scan_context *ctx);
void tag_handle_base(int tagid, html_tag *tag, scan_context *ctx);
void tag_handle_form(int tagid, html_tag *tag, scan_context *ctx);
void tag_handle_link(int tagid, html_tag *tag, scan_context *ctx);
void tag_handle_meta(int tagid, html_tag *tag, scan_context *ctx);

enum {
  TAG_A, TAG_APPLET, TAG_AREA, TAG_BASE, TAG_BGSOUND, TAG_BODY, TAG_EMBED, TAG_FIG, TAG_FORM,
  TAG_FRAME, TAG_IFRAME, TAG_IMG, TAG_INPUT, TAG_LAYER, TAG_LINK, TAG_META, TAG_OBJECT,
  TAG_OVERLAY, TAG_SCRIPT, TAG_SOURCE, TAG_TABLE, TAG_TD, TAG_TH, TAG_VIDEO
};

struct known_tag {
  int tagid;
  const char *name;
  tag_handler handler;
};

// The row number is the tag id.
const known_tag known_tags[] = {
    {TAG_A, "a", tag_find_urls},           {TAG_APPLET, "applet", tag_find_urls},
    {TAG_AREA, "area", tag_find_urls},     {TAG_BASE, "base", tag_handle_base},
    {TAG_BGSOUND, "bgsound", tag_find_urls}, {TAG_BODY, "body", tag_find_urls},
    {TAG_EMBED, "embed", tag_find_urls},   {TAG_FIG, "fig", tag_find_urls},
    {TAG_FORM, "form", tag_handle_form},   {TAG_FRAME, "frame", tag_find_urls},
    {TAG_IFRAME, "iframe", tag_find_urls}, {TAG_IMG, "img", tag_find_urls},
    {TAG_INPUT, "input", tag_find_urls},   {TAG_LAYER, "layer", tag_find_urls},
    {TAG_LINK, "link", tag_handle_link},   {TAG_META, "meta", tag_handle_meta},
    {TAG_OBJECT, "object", tag_find_urls}, {TAG_OVERLAY, "overlay", tag_find_urls},
    {TAG_SCRIPT, "script", tag_find_urls}, {TAG_SOURCE, "source", tag_find_urls},
    {TAG_TABLE, "table", tag_find_urls},   {TAG_TD, "td", tag_find_urls},
    {TAG_TH, "th", tag_find_urls},         {TAG_VIDEO, "video", tag_find_urls},
};

enum {
  URL_ATTR_INLINE = 1,       // the link is needed to display the page
  URL_ATTR_EXPECTS_HTML = 2, // the target is an HTML page
  URL_ATTR_SRCSET = 4        // the value is a srcset list of candidate URLs
};

struct tag_url_attribute {
  int tagid;
  const char *attr_name;
  int flags;
};

// Rows of one tag are adjacent and the tags are in id order.
const tag_url_attribute tag_url_attributes[] = {
    {TAG_A, "href", URL_ATTR_EXPECTS_HTML},
    {TAG_APPLET, "code", URL_ATTR_INLINE},
    {TAG_AREA, "href", URL_ATTR_EXPECTS_HTML},
    {TAG_BGSOUND, "src", URL_ATTR_INLINE},
    {TAG_BODY, "background", URL_ATTR_INLINE},
    {TAG_EMBED, "href", URL_ATTR_EXPECTS_HTML},
    {TAG_EMBED, "src", URL_ATTR_INLINE | URL_ATTR_EXPECTS_HTML},
    {TAG_FIG, "src", URL_ATTR_INLINE},
    {TAG_FRAME, "src", URL_ATTR_INLINE | URL_ATTR_EXPECTS_HTML},
    {TAG_IFRAME, "src", URL_ATTR_INLINE | URL_ATTR_EXPECTS_HTML},
    {TAG_IMG, "href", URL_ATTR_INLINE},
    {TAG_IMG, "lowsrc", URL_ATTR_INLINE},
    {TAG_IMG, "src", URL_ATTR_INLINE},
    // Responsive images of today's pages; each candidate is its own link.
    {TAG_IMG, "srcset", URL_ATTR_INLINE | URL_ATTR_SRCSET},
    {TAG_INPUT, "src", URL_ATTR_INLINE},
    {TAG_LAYER, "src", URL_ATTR_INLINE | URL_ATTR_EXPECTS_HTML},
    {TAG_OBJECT, "data", URL_ATTR_INLINE},
    {TAG_OVERLAY, "src", URL_ATTR_INLINE | URL_ATTR_EXPECTS_HTML},
    {TAG_SCRIPT, "src", URL_ATTR_INLINE},
    {TAG_SOURCE, "srcset", URL_ATTR_INLINE | URL_ATTR_SRCSET},
    {TAG_TABLE, "background", URL_ATTR_INLINE},
    {TAG_TD, "background", URL_ATTR_INLINE},
    {TAG_TH, "background", URL_ATTR_INLINE},
    {TAG_VIDEO, "poster", URL_ATTR_INLINE},
};

// Attribute names the special handlers and the style handling read.
const char *const additional_attributes[] = {"rel", "type", "http-equiv", "name", "content", "action", "style"};

// The handled tags, found by name. Nearly every tag of a page is none of
// them and is told so by its first two bytes alone; the scanner hands names
// over lower-cased, as the table holds them.
struct tag_table {
  std::array<std::vector<const known_tag *>, 1024> buckets;
  // The rows of tag_url_attributes of each tag id: [first, last).
  std::array<std::pair<const tag_url_attribute *, const tag_url_attribute *>, countof(known_tags)> url_rows{};

  // name[1] is the NUL of a one-byte name.
  static std::size_t bucket_of(const char *name) { return (name[0] & 31) << 5 | (name[1] & 31); }
  void add(const known_tag *t) { buckets[bucket_of(t->name)].push_back(t); }
  const known_tag *find(const char *name) const
  {
    if (!name[0])
      return nullptr;
    for (const known_tag *t : buckets[bucket_of(name)])
      if (same_name(t->name, name))
        return t;
    return nullptr;
  }
};

// Built from the settings on the first scan of the run.
tag_table *interesting_tags;
html_name_set *interesting_attributes;
// The tags the scanner reports: the handled ones and style, whose end tag
// closes a style sheet; any other tag only when it has a style attribute.
html_name_set *reported_tags;
html_name_set *reporting_attributes;

void init_interesting()
{
  // The tags not ignored, and when some are to be followed, only those.
  interesting_tags = new tag_table;
  reported_tags = new html_name_set;
  for (const known_tag &t : known_tags) {
    auto named = [&t](char **names) {
      for (char **name = names; name && *name; ++name)
        if (strcasecmp(*name, t.name) == 0)
          return true;
      return false;
    };
    if (named(opt.ignoretags) || (opt.followtags && !named(opt.followtags)))
      continue;
    interesting_tags->add(&t);
    reported_tags->insert(t.name);
  }
  reported_tags->insert("style");
  reporting_attributes = new html_name_set{"style"};
  for (const tag_url_attribute &row : tag_url_attributes) {
    auto &rows = interesting_tags->url_rows[row.tagid];
    if (!rows.first)
      rows.first = &row;
    rows.second = &row + 1;
  }

  interesting_attributes = new html_name_set;
  for (const char *name : additional_attributes)
    interesting_attributes->insert(name);
  for (const tag_url_attribute &row : tag_url_attributes)
    interesting_attributes->insert(row.attr_name);
}

// The value of the first attribute of that name, or null; its index goes to
// *index when asked.
const char *find_attr(const html_tag *tag, const char *name, int *index)
{
  // The scanner lower-cases attribute names, and every name asked for here is.
  for (int i = 0; i < tag->attribute_count; ++i)
    if (same_name(tag->attributes[i].name, name)) {
      if (index)
        *index = i;
      return tag->attributes[i].value;
    }
  return nullptr;
}

int raw_position(const scan_context *ctx, const tag_attribute &attr)
{
  return static_cast<int>(attr.raw_start - ctx->document_text);
}

urlpos *append_attribute_url(const tag_attribute &attr, scan_context *ctx)
{
  return append_url(attr.value, raw_position(ctx, attr), attr.raw_length, ctx);
}

// Each candidate of a srcset value ("a.png 1x, b.png 2x") becomes a link of
// its own, whose position and length cover the bare URL inside the value, so
// that conversion can rewrite every candidate.
void append_srcset_urls(const tag_attribute &attr, int flags, scan_context *ctx)
{
  const char *p = attr.raw_start;
  const char *end = p + attr.raw_length;
  if (p < end && (*p == '"' || *p == '\'')) {
    ++p;
    --end;
  }
  while (p < end) {
    while (p < end && (blank_p(*p) || *p == ','))
      ++p;
    if (p == end)
      break;
    const char *url_begin = p;
    while (p < end && !blank_p(*p))
      ++p;
    const char *url_end = p;
    if (url_end[-1] == ',') {
      // "a.png,b.png": the commas end the candidate and there is no descriptor.
      while (url_end > url_begin && url_end[-1] == ',')
        --url_end;
    } else {
      // Skip the descriptors up to the comma that ends the candidate; a
      // comma inside parentheses does not.
      bool in_parens = false;
      while (p < end) {
        char c = *p++;
        if (c == '(')
          in_parens = true;
        else if (c == ')')
          in_parens = false;
        else if (c == ',' && !in_parens)
          break;
      }
    }
    if (url_begin == url_end)
      continue;
    std::string text = html_decode_entities(url_begin, url_end);
    urlpos *up = append_url(text.c_str(), static_cast<int>(url_begin - ctx->document_text),
                            static_cast<int>(url_end - url_begin), ctx);
    if (up) {
      up->srcset_link = true;
      up->inline_link = (flags & URL_ATTR_INLINE) != 0;
      up->expects_html = (flags & URL_ATTR_EXPECTS_HTML) != 0;
    }
  }
}

void tag_find_urls(int tagid, html_tag *tag, scan_context *ctx)
{
  auto [first, last] = interesting_tags->url_rows[tagid];

  // Attributes in the outer loop keep the links in document order.
  for (int i = 0; i < tag->attribute_count; ++i) {
    const tag_attribute &attr = tag->attributes[i];
    for (const tag_url_attribute *row = first; row < last; ++row) {
      if (!same_name(attr.name, row->attr_name))
        continue;
      if (row->flags & URL_ATTR_SRCSET) {
        append_srcset_urls(attr, row->flags, ctx);
        continue;
      }
      urlpos *up = append_attribute_url(attr, ctx);
      if (up) {
        if (row->flags & URL_ATTR_INLINE)
          up->inline_link = true;
        if (row->flags & URL_ATTR_EXPECTS_HTML)
          up->expects_html = true;
      }
    }
  }
}

void tag_handle_base(int, html_tag *tag, scan_context *ctx)
{
  int index;
  const char *href = find_attr(tag, "href", &index);
  if (!href)
    return;
  urlpos *up = append_attribute_url(tag->attributes[index], ctx);
  if (!up)
    return;
  up->ignore_on_download = true;
  up->base_link = true;
  // A later base element is again resolved against the document, not
  // against this one.
  xfree(ctx->base_href);
  ctx->base_href = ctx->document_base ? uri_merge(ctx->document_base, href) : xstrdup(href);
  ctx->merge_base_stale = true;
}

void tag_handle_form(int, html_tag *tag, scan_context *ctx)
{
  int index;
  if (!find_attr(tag, "action", &index))
    return;
  urlpos *up = append_attribute_url(tag->attributes[index], ctx);
  if (up)
    up->ignore_on_download = true;
}

void tag_handle_link(int, html_tag *tag, scan_context *ctx)
{
  int index;
  if (!find_attr(tag, "href", &index))
    return;
  urlpos *up = append_attribute_url(tag->attributes[index], ctx);
  const char *rel = find_attr(tag, "rel", nullptr);
  if (!up || !rel)
    return;
  if (strcasecmp(rel, "stylesheet") == 0) {
    up->inline_link = true;
    up->expects_css = true;
  } else if (strcasecmp(rel, "shortcut icon") == 0) {
    up->inline_link = true;
  } else {
    const char *type = find_attr(tag, "type", nullptr);
    if (!type || strcasecmp(type, "text/html") == 0)
      up->expects_html = true;
  }
}

// "5; URL=next.html": the page asks to be replaced after a delay.
void handle_refresh(html_tag *tag, scan_context *ctx)
{
  int index;
  const char *content = find_attr(tag, "content", &index);
  if (!content)
    return;
  const char *p = content;
  int delay = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    delay = delay > (INT_MAX - 9) / 10 ? INT_MAX : delay * 10 + (*p - '0');
  if (*p != ';')
    return;
  ++p;
  while (blank_p(*p))
    ++p;
  if ((p[0] | 0x20) != 'u' || (p[1] | 0x20) != 'r' || (p[2] | 0x20) != 'l' || p[3] != '=')
    return;
  p += 4;
  while (blank_p(*p))
    ++p;
  // Conversion rewrites the whole content value, so the link covers it.
  const tag_attribute &attr = tag->attributes[index];
  urlpos *up = append_url(p, raw_position(ctx, attr), attr.raw_length, ctx);
  if (up) {
    up->refresh_link = true;
    up->refresh_delay = delay;
    up->expects_html = true;
  }
}

bool robots_forbid_following_p(const char *content)
{
  if (strcasecmp(content, "none") == 0)
    return true;
  const char *p = content;
  while (*p) {
    while (blank_p(*p))
      ++p;
    const char *token = p;
    while (*p && *p != ',' && !blank_p(*p))
      ++p;
    if (p - token == 8 && strncasecmp(token, "nofollow", 8) == 0)
      return true;
    const char *comma = strchr(p, ',');
    if (!comma)
      break;
    p = comma + 1;
  }
  return false;
}

void tag_handle_meta(int, html_tag *tag, scan_context *ctx)
{
  const char *name = find_attr(tag, "name", nullptr);
  const char *http_equiv = find_attr(tag, "http-equiv", nullptr);

  if (http_equiv && strcasecmp(http_equiv, "refresh") == 0) {
    handle_refresh(tag, ctx);
  } else if (http_equiv && strcasecmp(http_equiv, "content-type") == 0) {
    const char *content = find_attr(tag, "content", nullptr);
    if (!content)
      return;
    char *charset = parse_charset(content);
    if (charset) {
      xfree(ctx->meta_charset);
      ctx->meta_charset = charset;
    }
  } else if (name && strcasecmp(name, "robots") == 0) {
    const char *content = find_attr(tag, "content", nullptr);
    if (content && robots_forbid_following_p(content))
      ctx->no_follow = true;
  }
}

void collect_tags_mapper(html_tag *tag, void *arg)
{
  auto *ctx = static_cast<scan_context *>(arg);

  if (const known_tag *known = interesting_tags->find(tag->name))
    known->handler(known->tagid, tag, ctx);

  // CSS is read from the raw bytes: character references in a style
  // attribute are not decoded.
  int index;
  if (find_attr(tag, "style", &index)) {
    const tag_attribute &attr = tag->attributes[index];
    int position = raw_position(ctx, attr);
    int length = attr.raw_length;
    if (attr.raw_start[0] == '"' || attr.raw_start[0] == '\'') {
      position += 1;
      length -= 2;
    }
    if (length > 0)
      get_urls_css(ctx, position, length);
  }

  if (tag->end_tag && same_name(tag->name, "style") && tag->contents_start && tag->contents_end) {
    // Style elements inside style elements hold each other's text: each
    // byte is read as CSS once, or their links would be found once per
    // level, in time growing with the square of the depth.
    int begin = static_cast<int>(tag->contents_start - ctx->document_text);
    int end = static_cast<int>(tag->contents_end - ctx->document_text);
    if (begin < ctx->style_scanned_to)
      begin = ctx->style_scanned_to;
    if (begin < end) {
      get_urls_css(ctx, begin, end - begin);
      ctx->style_scanned_to = end;
    }
  }
}

} // namespace

// The links of one page, freed all at once: they cost a handful of
// allocations instead of a dozen each.
struct link_arena {
  // Blocks handed out in ascending addresses from a few large chunks.
  struct region {
    struct alignas(16) chunk {
      chunk *next;
      std::size_t capacity;
      std::size_t used;
    };
    chunk *chunks = nullptr;
    std::size_t next_capacity = 4096;

    region() = default;
    region(const region &) = delete;
    region &operator=(const region &) = delete;
    ~region()
    {
      while (chunks) {
        chunk *next = chunks->next;
        free(chunks);
        chunks = next;
      }
    }

    void *allocate(std::size_t size)
    {
      size = (size + 15) & ~std::size_t(15);
      if (!chunks || chunks->capacity - chunks->used < size) {
        std::size_t capacity = std::max(next_capacity, size);
        if (next_capacity < (256u << 10))
          next_capacity *= 2;
        auto *c = static_cast<chunk *>(xmalloc(sizeof(chunk) + capacity));
        c->next = chunks;
        c->capacity = capacity;
        c->used = 0;
        chunks = c;
      }
      void *p = reinterpret_cast<unsigned char *>(chunks + 1) + chunks->used;
      chunks->used += size;
      return p;
    }
  };
  // The link records apart from their URLs: a walk of the list, done by
  // every consumer, then reads consecutive memory.
  region records;
  region urls;
  // Link records not yet given back, plus one while the scan that made
  // them still runs.
  std::size_t live = 1;
};

namespace {

void release_arena(link_arena *arena)
{
  if (--arena->live == 0)
    delete arena;
}

void *arena_allocate(std::size_t size, void *arg) { return static_cast<link_arena *>(arg)->urls.allocate(size); }

// Every link record is preceded by the arena it came from, or null for one
// of its own on the heap.
struct alignas(16) urlpos_header {
  link_arena *arena;
};

urlpos_header *header_of(urlpos *up) { return reinterpret_cast<urlpos_header *>(up) - 1; }

urlpos *new_urlpos(url *u, int position, int length, link_arena *arena = nullptr)
{
  std::size_t size = sizeof(urlpos_header) + sizeof(urlpos);
  void *block = arena ? arena->records.allocate(size) : xmalloc(size);
  auto *header = static_cast<urlpos_header *>(block);
  header->arena = arena;
  if (arena)
    ++arena->live;
  auto *up = reinterpret_cast<urlpos *>(header + 1);
  *up = urlpos{};
  up->url = u;
  up->position = position;
  up->length = length;
  up->conversion = CONVERT_NONE;
  return up;
}

} // namespace

scan_context::scan_context(const char *text, const char *document_url, const char *name)
    : document_text(text), document_base(document_url ? document_url : opt.base), document_name(name)
{
}

scan_context::~scan_context()
{
  for (urlpos *up : links) {
    up->next = nullptr;
    free_urlpos(up);
  }
  xfree(base_href);
  xfree(meta_charset);
  url_merge_base_free(merge_base);
  if (arena)
    release_arena(arena);
}

urlpos *scan_context::take_links()
{
  if (links_out_of_order) {
    // Each record goes before the first one found earlier whose position is
    // not smaller: ascending position, later finds first among equals.
    std::vector<std::pair<urlpos *, std::size_t>> order;
    order.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i)
      order.emplace_back(links[i], i);
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
      if (a.first->position != b.first->position)
        return a.first->position < b.first->position;
      return a.second > b.second;
    });
    for (std::size_t i = 0; i < order.size(); ++i)
      links[i] = order[i].first;
  }
  urlpos *head = nullptr;
  for (std::size_t i = links.size(); i-- > 0;) {
    links[i]->next = head;
    head = links[i];
  }
  links.clear();
  links_out_of_order = false;
  return head;
}

urlpos *append_url(const char *link_text, int position, int length, scan_context *ctx)
{
  // The decoded text ends at a NUL of the document, so such a link would
  // be fetched cut short, possibly on another host than the one written.
  if (length > 0 && memchr(ctx->document_text + position, '\0', length)) {
    DEBUGP(("%s: link \"%s\" holds a NUL byte.\n", ctx->document_name, shown_url_text(link_text).c_str()));
    return nullptr;
  }
  bool has_scheme = url_has_scheme(link_text);
  const char *base = ctx->base_href ? ctx->base_href : ctx->document_base;
  if (!base) {
    DEBUGP(("%s: no base, merge will use \"%s\".\n", ctx->document_name, shown_url_text(link_text).c_str()));
    if (!has_scheme) {
      logprintf(LOG_UNLESS_QUIET, _("%s: Cannot resolve incomplete link %s.\n"), ctx->document_name,
                escnonprint(link_text));
      return nullptr;
    }
  }
  if (ctx->merge_base_stale) {
    url_merge_base_free(ctx->merge_base);
    ctx->merge_base = url_merge_base_new(base);
    ctx->merge_base_stale = false;
  }
  if (!ctx->arena)
    ctx->arena = new link_arena;
  const url_storage storage = {arena_allocate, ctx->arena};
  url *u = url_merge_parse(ctx->merge_base, link_text, ctx->merged, nullptr, &storage);
  if (base)
    DEBUGP(("%s: merge(%s, %s) -> %s\n", ctx->document_name, shown_url_text(base).c_str(),
            shown_url_text(link_text).c_str(), shown_url_text(ctx->merged.c_str()).c_str()));
  if (!u) {
    if (base)
      DEBUGP(("%s: merged link \"%s\" doesn't parse.\n", ctx->document_name,
              shown_url_text(ctx->merged.c_str()).c_str()));
    else
      DEBUGP(("%s: link \"%s\" doesn't parse.\n", ctx->document_name, shown_url_text(link_text).c_str()));
    return nullptr;
  }

  if (opt.debug) {
    malloc_text hidden(url_text_hide_password(u->url));
    debug_logprintf("appending %s to urlpos.\n", quote(hidden.get()));
  }
  urlpos *up = new_urlpos(u, position, length, ctx->arena);
  if (has_scheme)
    up->complete_link = true;
  else if (link_text[0] != '/')
    up->relative_link = true;

  // Links arrive almost always in document order; the few that do not (CSS
  // of a style attribute written before the href, a style element's links
  // found at its end tag) are put in place once, when the list is handed over.
  if (!ctx->links.empty() && ctx->links.back()->position >= position)
    ctx->links_out_of_order = true;
  ctx->links.push_back(up);
  return up;
}

urlpos *get_urls_html_text(const char *text, std::size_t size, const char *file, const char *url,
                           bool *no_follow, iri *iri)
{
  scan_context ctx(text, url, file);
  if (!interesting_tags)
    init_interesting();

  // Tags that are not reported still close the elements they end, as
  // they would if every tag were reported: a style element is read only
  // as far as the markup keeps it open.
  int flags = SCAN_TRIM_VALUES | SCAN_FILTERED_END_TAGS_CLOSE;
  if (opt.strictcomments)
    flags |= SCAN_STRICT_COMMENTS;
  map_html_tags(text, size, collect_tags_mapper, &ctx, flags, reported_tags, interesting_attributes,
                reporting_attributes);

  // Only the charset this document declares: an earlier document's
  // declaration says nothing about this one.
  if (iri && ctx.meta_charset)
    set_content_encoding(iri, ctx.meta_charset);

  DEBUGP(("no-follow in %s: %d\n", file, ctx.no_follow));
  if (no_follow)
    *no_follow = ctx.no_follow;
  return ctx.take_links();
}

urlpos *get_urls_html(const char *file, const char *url, bool *no_follow, iri *iri)
{
  file_contents *fm = kivo_read_file(file);
  if (!fm) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  DEBUGP(("Loaded %s (size %s).\n", file, number_to_static_string(fm->size_bytes)));
  urlpos *links = get_urls_html_text(fm->data, fm->size_bytes, file, url, no_follow, iri);
  kivo_read_file_free(fm);
  return links;
}

struct url_list_reader {
  FILE *fp = nullptr;
  bool close_fp = false;
  std::string file;
  int line_number = 0;
  std::string line;
  ~url_list_reader()
  {
    if (close_fp)
      std::fclose(fp);
  }
};

void url_list_reader_deleter::operator()(url_list_reader *r) const { delete r; }

url_list_reader_ptr url_list_open(const char *file)
{
  url_list_reader_ptr r(new url_list_reader);
  r->file = file;
  if (std::strcmp(file, "-") == 0) {
    r->fp = stdin;
  } else {
    r->fp = std::fopen(file, "r");
    if (!r->fp)
      return nullptr;
    r->close_fp = true;
  }
  return r;
}

url *url_list_next(url_list_reader *r)
{
  // An over-long line is skipped, but only so far: the rest of /dev/zero or
  // of a binary file without newlines would otherwise be read forever.
  const std::size_t skip_limit = 64 * MAX_TEXT_LINE;
  for (;;) {
    line_status got = read_bounded_line(r->fp, r->line, MAX_TEXT_LINE);
    if (got == line_status::END)
      return nullptr;
    if (got == line_status::ERROR) {
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", r->file.c_str(), strerror(errno));
      return nullptr;
    }
    ++r->line_number;
    if (got == line_status::TOO_LONG) {
      logprintf(LOG_UNLESS_QUIET, _("%s: Line %d is too long to be a URL; skipping it.\n"), r->file.c_str(),
                r->line_number);
      inform_exit_status(URL_ERROR);
      if (!skip_line_rest(r->fp, skip_limit)) {
        if (!std::feof(r->fp))
          logprintf(LOG_UNLESS_QUIET, _("%s: Line %d does not end; the rest of the file is not read.\n"),
                    r->file.c_str(), r->line_number);
        return nullptr;
      }
      continue;
    }
    const char *line_begin = r->line.data();
    const char *line_end = line_begin + r->line.size();
    while (line_begin < line_end && blank_p(*line_begin))
      ++line_begin;
    while (line_end > line_begin && blank_p(line_end[-1]))
      --line_end;
    if (line_begin == line_end)
      continue;

    // A NUL inside a line would silently cut the URL short and fetch a
    // different one; written as %00 it stays part of the URL and a host
    // holding it is refused.
    std::string text;
    for (const char *p = line_begin; p < line_end; ++p) {
      if (*p)
        text += *p;
      else
        text += "%00";
    }
    if (opt.base) {
      char *merged = uri_merge(opt.base, text.c_str());
      text = merged;
      free(merged);
    }
    int error;
    if (url *u = url_parse(text.c_str(), &error, nullptr, false))
      return u;
    char *message = url_error(text.c_str(), error);
    logprintf(LOG_UNLESS_QUIET, _("%s: Invalid URL %s: %s\n"), r->file.c_str(), shown_url_text(text.c_str()).c_str(),
              message);
    free(message);
    inform_exit_status(URL_ERROR);
  }
}

urlpos *get_urls_file(const char *file)
{
  url_list_reader_ptr reader = url_list_open(file);
  if (!reader) {
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", file, strerror(errno));
    return nullptr;
  }
  urlpos *head = nullptr, *tail = nullptr;
  while (url *u = url_list_next(reader.get())) {
    urlpos *up = new_urlpos(u, 0, 0);
    if (tail)
      tail->next = up;
    else
      head = up;
    tail = up;
  }
  return head;
}

void free_urlpos(urlpos *list)
{
  while (list) {
    urlpos *next = list->next;
    if (list->url)
      url_free(list->url);
    free(list->local_file);
    urlpos_header *header = header_of(list);
    if (header->arena)
      release_arena(header->arena);
    else
      free(header);
    list = next;
  }
}

void cleanup_html_url()
{
  delete interesting_tags;
  interesting_tags = nullptr;
  delete interesting_attributes;
  interesting_attributes = nullptr;
  delete reported_tags;
  reported_tags = nullptr;
  delete reporting_attributes;
  reporting_attributes = nullptr;
}
