// The HTML tag scanner. One forward pass: the next '<' is found with memchr,
// names and values are decoded into a pool that is rewound per tag, and the
// pool and the attribute array start in local storage, so an ordinary page
// costs no heap allocation beyond the tag stack.

#include "html-parse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils.h"
#include "xalloc.h"

namespace {

enum { CHAR_NAME = 1, CHAR_BLANK = 2 };

// Tag and attribute names: any printable byte but '=', '<', '>' and '/'.
// Blanks: space, tab, line feed, vertical tab, form feed, carriage return.
struct char_classes {
  unsigned char table[256] = {};
  constexpr char_classes()
  {
    for (int c = 0x21; c <= 0x7e; ++c)
      if (c != '=' && c != '<' && c != '>' && c != '/')
        table[c] |= CHAR_NAME;
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
      table[c] |= CHAR_BLANK;
  }
};
constexpr char_classes char_class;

bool name_char_p(unsigned char c) { return char_class.table[c] & CHAR_NAME; }

bool blank_p(unsigned char c) { return char_class.table[c] & CHAR_BLANK; }

// Searches over the bytes of [p, end). limit, not before end, bounds the
// memory that may be read: names and values are short, so they are looked at
// sixteen bytes at a time whenever the document goes on that far, and what
// lies past end is ignored.
#if defined(__SSE2__)
using byte_block = __m128i;
byte_block load_block(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
byte_block splat(char c) { return _mm_set1_epi8(c); }
byte_block equal(byte_block b, char c) { return _mm_cmpeq_epi8(b, splat(c)); }
unsigned bits(byte_block b) { return _mm_movemask_epi8(b); }
// Bit n: byte n of b cannot be in a name (see name_char_p).
unsigned non_name_bytes(byte_block b)
{
  // Signed bytes from 0x21 to 0x7e, but for '/' and '<' to '>'.
  byte_block printable = _mm_and_si128(_mm_cmpgt_epi8(b, splat(0x20)), _mm_cmplt_epi8(b, splat(0x7f)));
  byte_block angles = _mm_and_si128(_mm_cmpgt_epi8(b, splat('<' - 1)), _mm_cmplt_epi8(b, splat('>' + 1)));
  return ~bits(_mm_andnot_si128(_mm_or_si128(angles, equal(b, '/')), printable)) & 0xffff;
}
#endif

// The first byte of [p, end) that is one of a, b and c, or end.
const char *find_any(const char *p, const char *end, const char *limit, char a, char b, char c)
{
#if defined(__SSE2__)
  for (; p < end && limit - p >= 16; p += 16) {
    byte_block block = load_block(p);
    if (unsigned found = bits(_mm_or_si128(_mm_or_si128(equal(block, a), equal(block, b)), equal(block, c))))
      return std::min(p + __builtin_ctz(found), end);
  }
#endif
  for (; p < end; ++p)
    if (*p == a || *p == b || *p == c)
      return p;
  return end;
}

// The first byte at or after p that cannot be in a name, or end.
inline __attribute__((always_inline)) const char *skip_name(const char *p, const char *end)
{
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16)
    if (unsigned found = non_name_bytes(load_block(p)))
      return p + __builtin_ctz(found);
#endif
  while (p < end && name_char_p(*p))
    ++p;
  return p;
}

// Copies the len bytes at from to out with ASCII letters lower-cased; out has
// room for len rounded up to sixteen bytes.
void copy_lowered(char *out, const char *from, std::size_t len, const char *limit)
{
#if defined(__SSE2__)
  for (; len > 0 && limit - from >= 16; from += 16, out += 16) {
    byte_block block = load_block(from);
    byte_block upper = _mm_and_si128(_mm_cmpgt_epi8(block, splat('A' - 1)), _mm_cmplt_epi8(block, splat('Z' + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_add_epi8(block, _mm_and_si128(upper, splat(0x20))));
    if (len <= 16)
      return;
    len -= 16;
  }
#endif
  for (std::size_t i = 0; i < len; ++i)
    out[i] = ascii_lower(from[i]);
}

bool ascii_digit_p(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum_p(unsigned char c) { return ascii_digit_p(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Storage that starts as N local elements and moves to the heap, doubling,
// when more is needed. Elements are plain bytes or plain records.
template <typename T, std::size_t N> struct local_buffer {
  T fixed[N];
  T *data = fixed;
  std::size_t capacity = N;

  local_buffer() = default;
  local_buffer(const local_buffer &) = delete;
  local_buffer &operator=(const local_buffer &) = delete;
  ~local_buffer()
  {
    if (data != fixed)
      free(data);
  }

  void reserve(std::size_t needed)
  {
    if (needed <= capacity)
      return;
    std::size_t grown = capacity;
    while (grown < needed)
      grown *= 2;
    if (data == fixed) {
      T *heap = static_cast<T *>(xmalloc(grown * sizeof(T)));
      memcpy(heap, fixed, capacity * sizeof(T));
      data = heap;
    } else {
      data = static_cast<T *>(xrealloc(data, grown * sizeof(T)));
    }
    capacity = grown;
  }
};

struct pool {
  local_buffer<char, 256> buffer;
  std::size_t tail = 0;

  void rewind() { tail = 0; }
  char *at(std::size_t offset) { return buffer.data + offset; }
};

enum {
  COPY_LOWERCASE = 1,
  COPY_DECODE_ENTITIES = 2,
  COPY_TRIM_BLANKS = 4 // only together with COPY_DECODE_ENTITIES
};

// Decodes the character reference whose '&' is at *ptr. On success returns
// the byte and moves *ptr past the reference; on failure returns -1.
int decode_entity(const char **ptr, const char *end)
{
  const char *p = *ptr + 1;
  if (p >= end)
    return -1;

  if (*p == '#') {
    ++p;
    int base = 10;
    if (p < end && *p == 'x') {
      base = 16;
      ++p;
    }
    int value = 0, digits = 0;
    // Reading stops once the value leaves the byte range, so a long run of
    // digits cannot overflow.
    while (p < end && value < 256) {
      int d = base == 16 ? hex_value(*p) : (ascii_digit_p(*p) ? *p - '0' : -1);
      if (d < 0)
        break;
      value = value * base + d;
      ++p, ++digits;
    }
    if (digits == 0 || value == 0 || value > 127)
      return -1;
    if (p < end && *p == ';')
      ++p;
    *ptr = p;
    return value;
  }

  static const struct {
    const char *name;
    char value;
  } named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto &entity : named) {
    std::size_t len = strlen(entity.name);
    if (static_cast<std::size_t>(end - p) < len || memcmp(p, entity.name, len) != 0)
      continue;
    const char *after = p + len;
    if (after < end && ascii_alnum_p(*after))
      continue; // "&ampx" is text, not a reference
    if (after < end && *after == ';')
      ++after;
    *ptr = after;
    return entity.value;
  }
  return -1;
}

// Appends [begin, end) to the pool under the copy operations, followed by a
// NUL; memory up to limit may be read. Returns the pool offset of the copy.
std::size_t convert_and_copy(pool &pool, const char *begin, const char *end, const char *limit, int flags)
{
  if (flags & COPY_TRIM_BLANKS) {
    while (begin < end && blank_p(*begin))
      ++begin;
    while (end > begin && blank_p(end[-1]))
      --end;
  }

  std::size_t start = pool.tail;
  // Decoding only ever shortens, so the input length plus the NUL suffices,
  // and sixteen bytes more for a lower-cased copy made block by block.
  pool.buffer.reserve(pool.tail + (end - begin) + 17);
  char *out = pool.at(pool.tail);
  if (flags & COPY_LOWERCASE) {
    copy_lowered(out, begin, end - begin, limit);
    out += end - begin;
  } else if (!(flags & COPY_DECODE_ENTITIES)) {
    memcpy(out, begin, end - begin);
    out += end - begin;
  } else {
    // Runs without a reference (or a line break to drop) are copied whole.
    const bool drop_breaks = flags & COPY_TRIM_BLANKS;
    const char *from = begin;
    while (from < end) {
      const char *stop = drop_breaks ? find_any(from, end, limit, '&', '\n', '\r') : find_any(from, end, limit, '&', '&', '&');
#if defined(__SSE2__)
      // The pool has room for sixteen bytes past any copy.
      if (stop - from <= 16 && limit - from >= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), load_block(from));
      else
#endif
        memcpy(out, from, stop - from);
      out += stop - from;
      from = stop;
      if (from == end)
        break;
      if (*from == '&') {
        int c = decode_entity(&from, end);
        if (c >= 0) {
          *out++ = static_cast<char>(c);
        } else {
          *out++ = '&';
          ++from;
        }
      } else {
        ++from; // a dropped line break
      }
    }
  }
  *out++ = '\0';
  pool.tail = out - pool.buffer.data;
  return start;
}

// Whether the len bytes at a and at b are the same but for ASCII case.
bool same_name_nocase(const char *a, const char *b, std::size_t len)
{
  for (std::size_t i = 0; i < len; ++i)
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

// Start tags seen and not yet closed, oldest first.
struct tagstack_item {
  const char *name_begin;
  const char *name_end;
  const char *contents_start; // null until the start tag has been read to its end
};
struct tagstack {
  std::vector<tagstack_item> items;
  // How many items of each name are open, kept once an end tag has had to
  // walk a long stack in vain. Pages leave many tags unclosed, and without
  // it every stray end tag would walk the whole stack: a page of "<p>"
  // times n, then "</x>" times n, would take n * n steps. Ordinary pages
  // never need it and pay nothing for it.
  bool counted = false;
  std::unordered_map<std::string_view, std::size_t, nocase_name_hash, nocase_name_equal> open;
};

std::string_view name_of(const tagstack_item &item) { return std::string_view(item.name_begin, item.name_end - item.name_begin); }

std::size_t tagstack_push(tagstack &stack, const char *name_begin, const char *name_end)
{
  stack.items.push_back({name_begin, name_end, nullptr});
  if (stack.counted)
    ++stack.open[name_of(stack.items.back())];
  return stack.items.size() - 1;
}

long tagstack_find_deeper(tagstack &stack, const char *name_begin, const char *name_end);

// Index of the newest open tag of that name, or -1. Most end tags close the
// newest open tag, which is asked about first.
inline long tagstack_find(tagstack &stack, const char *name_begin, const char *name_end)
{
  std::size_t len = name_end - name_begin;
  if (!stack.items.empty()) {
    const tagstack_item &top = stack.items.back();
    if (static_cast<std::size_t>(top.name_end - top.name_begin) == len &&
        same_name_nocase(top.name_begin, name_begin, len))
      return static_cast<long>(stack.items.size() - 1);
  }
  return tagstack_find_deeper(stack, name_begin, name_end);
}

long tagstack_find_deeper(tagstack &stack, const char *name_begin, const char *name_end)
{
  std::size_t len = name_end - name_begin;
  if (stack.counted) {
    auto open = stack.open.find(std::string_view(name_begin, len));
    if (open == stack.open.end() || open->second == 0)
      return -1;
  }
  for (std::size_t i = stack.items.size(); i-- > 0;) {
    const tagstack_item &item = stack.items[i];
    if (static_cast<std::size_t>(item.name_end - item.name_begin) == len &&
        same_name_nocase(item.name_begin, name_begin, len))
      return static_cast<long>(i);
  }
  if (!stack.counted && stack.items.size() > 32) {
    stack.counted = true;
    for (const tagstack_item &item : stack.items)
      ++stack.open[name_of(item)];
  }
  return -1;
}

// Removes the item and every newer one.
void tagstack_pop(tagstack &stack, std::size_t index)
{
  if (stack.counted)
    for (std::size_t i = index; i < stack.items.size(); ++i)
      --stack.open[name_of(stack.items[i])];
  stack.items.resize(index);
}

// The SGML declaration walker, started at the '!' after '<'. Returns the
// position just after the '<' or '>' that ended the declaration, or null when
// the text is not a complete declaration.
const char *advance_declaration(const char *beg, const char *end)
{
  enum {
    DECL_START,
    DECL_BODY,
    DECL_NAME,
    DECL_QUOTE_OPEN,
    DECL_QUOTED,
    DECL_QUOTE_CLOSE,
    DECL_OPEN_DASH_1,
    DECL_OPEN_DASH_2,
    DECL_COMMENT,
    DECL_CLOSE_DASH_1,
    DECL_CLOSE_DASH_2,
    DECL_DONE
  } state = DECL_START;
  char ch = *beg;
  const char *next = beg + 1;
  char quote_char = 0;
  auto consume = [&] { ch = *next++; };

  while (state != DECL_DONE) {
    if (next >= end)
      return nullptr;
    switch (state) {
    case DECL_START:
      if (ch != '!')
        return nullptr;
      consume();
      state = DECL_BODY;
      break;
    case DECL_BODY:
      if (ch == '-')
        state = DECL_OPEN_DASH_1;
      else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n')
        consume();
      else if (ch == '<' || ch == '>')
        state = DECL_DONE;
      else if (ch == '\'' || ch == '"')
        state = DECL_QUOTE_OPEN;
      else if (name_char_p(ch))
        state = DECL_NAME;
      else
        return nullptr;
      break;
    case DECL_NAME:
      if (ch == '-')
        state = DECL_OPEN_DASH_1;
      else if (name_char_p(ch))
        consume();
      else
        state = DECL_BODY;
      break;
    case DECL_QUOTE_OPEN:
      quote_char = ch;
      consume();
      state = DECL_QUOTED;
      break;
    case DECL_QUOTED:
      if (ch == quote_char)
        state = DECL_QUOTE_CLOSE;
      else
        consume();
      break;
    case DECL_QUOTE_CLOSE:
      consume();
      state = DECL_BODY;
      break;
    case DECL_OPEN_DASH_1:
      consume();
      state = DECL_OPEN_DASH_2;
      break;
    case DECL_OPEN_DASH_2:
      if (ch != '-')
        return nullptr;
      consume();
      state = DECL_COMMENT;
      break;
    case DECL_COMMENT:
      if (ch == '-')
        state = DECL_CLOSE_DASH_1;
      else
        consume();
      break;
    case DECL_CLOSE_DASH_1:
      consume();
      state = DECL_CLOSE_DASH_2;
      break;
    case DECL_CLOSE_DASH_2:
      if (ch == '-') {
        consume();
        state = DECL_BODY;
      } else {
        state = DECL_COMMENT;
      }
      break;
    case DECL_DONE:
      break;
    }
  }
  return next;
}

// A lenient comment whose "<!--" ends at body: the position just after the
// first "-->" lying wholly after the opening, or null when there is none.
const char *find_comment_end(const char *body, const char *end)
{
  const char *p = body + 2; // the earliest '>' that can close "-->"
  while (p < end) {
    const char *gt = static_cast<const char *>(memchr(p, '>', end - p));
    if (!gt)
      return nullptr;
    if (gt[-1] == '-' && gt[-2] == '-')
      return gt + 1;
    p = gt + 1;
  }
  return nullptr;
}

// A name set read into a form quick to ask during one scan: most names
// asked about are not in it, and are told apart by their first byte and
// length alone.
struct name_filter {
  bool everything;
  // Bit n of lengths[c & 31]: some name of n bytes (63: of 63 or more)
  // starts with c, in either case.
  std::uint64_t lengths[32] = {};
  std::vector<std::string> names; // lower-cased

  static unsigned length_bit(std::size_t len) { return len < 63 ? static_cast<unsigned>(len) : 63; }

  // A null table lets every name through when null_allows_all, else none.
  name_filter(const html_name_set *table, bool null_allows_all) : everything(!table && null_allows_all)
  {
    if (!table)
      return;
    for (const std::string &name : *table) {
      if (name.empty())
        continue;
      std::string lower = name;
      for (char &c : lower)
        c = ascii_lower(c);
      lengths[lower[0] & 31] |= std::uint64_t(1) << length_bit(lower.size());
      names.push_back(std::move(lower));
    }
  }

  bool allows(const char *begin, const char *end) const
  {
    if (everything)
      return true;
    std::size_t len = end - begin;
    if (!(lengths[begin[0] & 31] >> length_bit(len) & 1))
      return false;
    for (const std::string &name : names)
      if (name.size() == len && same_name_nocase(name.data(), begin, len))
        return true;
    return false;
  }
};

struct scanner {
  const char *text;
  const char *end;
  int flags;
  const html_name_set *allowed_tags;
  const html_name_set *allowed_attributes;
  html_tag_callback callback;
  void *arg;
  name_filter tag_filter;
  name_filter attribute_filter;
  name_filter reporting_filter;

  pool names;
  local_buffer<tag_attribute, 8> attributes;
  tagstack stack;

  // A search for the end of a lenient comment that failed from here would
  // fail from any later place: many "<!--" without "-->" search once.
  const char *no_comment_end_from = nullptr;

  // Where the attributes of the tag being read begin, and, sorted, where
  // those of tags that were backed out began. How the attribute loop ends
  // depends only on where it starts, so a tag whose loop reaches a place
  // from which an earlier one was backed out is backed out at once. Without
  // this, a tag backed out after many quoted values holding '<' would be
  // read again from each of those '<', in time quadratic in its length.
  std::vector<const char *> tag_attributes;
  std::vector<const char *> failed_attributes;

  // Reads the tag whose '<' is at lt. Returns where the main loop goes on,
  // or null when the scan must stop (the end of the buffer was reached).
  const char *read_tag(const char *lt);
  const char *read_declaration(const char *bang);
  // The tag at lt is text: the main loop goes on just after its '<'.
  const char *back_out(const char *lt);
};

const char *scanner::back_out(const char *lt)
{
  // Kept sorted by taking only what lies past the places already known; a
  // tag read inside an earlier one meets that one's places soon enough.
  const char *known = failed_attributes.empty() ? nullptr : failed_attributes.back();
  for (const char *place : tag_attributes)
    if (!known || place > known)
      failed_attributes.push_back(place);
  return lt + 1;
}

const char *scanner::read_declaration(const char *bang)
{
  const char *resume;
  if (!(flags & SCAN_STRICT_COMMENTS) && end - bang > 2 && bang[1] == '-' && bang[2] == '-') {
    // An unterminated comment is text, so the tags inside it are still found.
    resume = no_comment_end_from && bang + 3 >= no_comment_end_from ? nullptr : find_comment_end(bang + 3, end);
    if (!resume) {
      no_comment_end_from = bang + 3;
      resume = bang;
    }
  } else {
    resume = advance_declaration(bang, end);
    if (!resume)
      resume = bang + 1;
  }
  return resume >= end ? nullptr : resume;
}

const char *scanner::read_tag(const char *lt)
{
  const char *p = lt + 1;
  // Moving on past the last byte stops the scan: a cut-off tag is never reported.
#define ADVANCE()       \
  do {                  \
    if (++p >= end)     \
      return nullptr;   \
  } while (0)
#define SKIP_BLANKS()   \
  do {                  \
    while (blank_p(*p)) \
      ADVANCE();        \
  } while (0)

  if (p >= end)
    return nullptr;
  if (*p == '!')
    return read_declaration(p);

  bool end_tag = false;
  if (*p == '/') {
    end_tag = true;
    ADVANCE();
  }

  const char *name_begin = p;
  p = skip_name(p, end);
  if (p >= end)
    return nullptr;
  const char *name_end = p;
  if (name_begin == name_end)
    return p;
  SKIP_BLANKS();

  std::size_t stack_index = 0;
  if (!end_tag)
    stack_index = tagstack_push(stack, name_begin, name_end);
  else if (*p != '>' && *p != '<')
    return lt + 1;

  bool interesting = tag_filter.allows(name_begin, name_end);
  std::size_t tag_name_offset = 0;
  if (interesting)
    tag_name_offset = convert_and_copy(names, name_begin, name_end, end, COPY_LOWERCASE);

  int count = 0;
  tag_attributes.clear();
  const char *attributes_begin = p;
  // An end tag is at its '>' or '<' already. No backed-out tag's attributes
  // began there (an attribute loop that starts at either byte ends its tag),
  // so it has nothing more to check.
  while (!end_tag) {
    if (std::binary_search(failed_attributes.begin(), failed_attributes.end(), p))
      return back_out(lt);
    tag_attributes.push_back(p);
    SKIP_BLANKS();
    if (*p == '/') {
      // An XML-style empty element: "<br />".
      ADVANCE();
      SKIP_BLANKS();
      if (*p != '<' && *p != '>')
        return back_out(lt);
    }
    if (*p == '<' || *p == '>')
      break;

    const char *attr_begin = p;
    p = skip_name(p, end);
    if (p >= end)
      return nullptr;
    const char *attr_end = p;
    if (attr_begin == attr_end)
      return back_out(lt);
    SKIP_BLANKS();

    const char *raw_start, *raw_end, *value_begin, *value_end;
    int value_flags;
    if (name_char_p(*p) || *p == '/' || *p == '<' || *p == '>') {
      // A minimized attribute, "<ul compact>": its value is its name.
      raw_start = value_begin = attr_begin;
      raw_end = value_end = attr_end;
      value_flags = COPY_LOWERCASE;
    } else if (*p == '=') {
      ADVANCE();
      SKIP_BLANKS();
      if (*p == '"' || *p == '\'') {
        char quote_char = *p;
        raw_start = p;
        ADVANCE();
        value_begin = p;
        const char *stop = find_any(p, end, end, quote_char, quote_char, '\n');
        if (stop == end)
          return nullptr; // the value runs to the end of the buffer
        if (*stop == quote_char) {
          p = stop;
        } else {
          // A line break in a value usually means a missing quote: look
          // again, giving up at the first '<' or '>'.
          for (;;) {
            if (*p == quote_char)
              break;
            if (*p == '<' || *p == '>')
              return p; // the tag is abandoned
            ADVANCE();
          }
        }
        value_end = p;
        ADVANCE();
        raw_end = p;
        value_flags = COPY_DECODE_ENTITIES | ((flags & SCAN_TRIM_VALUES) ? COPY_TRIM_BLANKS : 0);
      } else {
        raw_start = value_begin = p;
        while (!blank_p(*p) && *p != '<' && *p != '>')
          ADVANCE();
        raw_end = value_end = p;
        if (value_begin == value_end)
          return back_out(lt);
        value_flags = COPY_DECODE_ENTITIES;
      }
    } else {
      return back_out(lt);
    }

    if (!interesting && reporting_filter.allows(attr_begin, attr_end)) {
      // The tag is reported after all: its attributes are read again, now
      // kept, from the first one.
      interesting = true;
      tag_name_offset = convert_and_copy(names, name_begin, name_end, end, COPY_LOWERCASE);
      count = 0;
      tag_attributes.clear();
      p = attributes_begin;
      continue;
    }
    if (!interesting || !attribute_filter.allows(attr_begin, attr_end))
      continue;
    attributes.reserve(count + 1);
    tag_attribute &attr = attributes.data[count++];
    attr.name_offset = convert_and_copy(names, attr_begin, attr_end, end, COPY_LOWERCASE);
    attr.value_offset = convert_and_copy(names, value_begin, value_end, end, value_flags);
    attr.raw_start = raw_start;
    attr.raw_length = static_cast<int>(raw_end - raw_start);
  }
#undef SKIP_BLANKS
#undef ADVANCE

  // p is at the '<' or '>' that closes the tag. A closing '<' begins the
  // next tag, so the main loop goes on from it, and so do the element's
  // contents: "<style</style>" has empty contents, not a negative length.
  const char *resume = *p == '<' ? p : p + 1;
  if (!end_tag)
    stack.items[stack_index].contents_start = resume;
  if (!interesting) {
    if (end_tag && (flags & SCAN_FILTERED_END_TAGS_CLOSE)) {
      long found = tagstack_find(stack, name_begin, name_end);
      if (found >= 0)
        tagstack_pop(stack, found);
    }
    return resume;
  }

  html_tag tag;
  tag.name = names.at(tag_name_offset);
  tag.end_tag = end_tag;
  tag.attribute_count = count;
  tag.attributes = attributes.data;
  for (int i = 0; i < count; ++i) {
    attributes.data[i].name = names.at(attributes.data[i].name_offset);
    attributes.data[i].value = names.at(attributes.data[i].value_offset);
  }
  tag.start = lt;
  tag.end = p + 1;
  tag.contents_start = tag.contents_end = nullptr;
  if (end_tag) {
    long found = tagstack_find(stack, name_begin, name_end);
    if (found >= 0) {
      if (stack.items[found].contents_start) {
        tag.contents_start = stack.items[found].contents_start;
        tag.contents_end = lt;
      }
      tagstack_pop(stack, found);
    }
  }
  callback(&tag, arg);
  return resume;
}

} // namespace

std::size_t nocase_name_hash::operator()(std::string_view s) const
{
  std::size_t h = 0;
  for (char c : s)
    h = h * 31 + static_cast<unsigned char>(ascii_lower(c));
  return h;
}

bool nocase_name_equal::operator()(std::string_view a, std::string_view b) const
{
  return a.size() == b.size() && same_name_nocase(a.data(), b.data(), a.size());
}

bool name_allowed(const html_name_set *table, const char *begin, const char *end)
{
  return !table || table->find(std::string_view(begin, end - begin)) != table->end();
}

std::string html_decode_entities(const char *begin, const char *end)
{
  pool scratch;
  std::size_t offset = convert_and_copy(scratch, begin, end, end, COPY_DECODE_ENTITIES);
  return std::string(scratch.at(offset), scratch.tail - offset - 1);
}

void map_html_tags(const char *text, std::size_t size, html_tag_callback callback, void *arg,
                   int flags, const html_name_set *allowed_tags,
                   const html_name_set *allowed_attributes, const html_name_set *reporting_attributes)
{
  if (size == 0)
    return;
  scanner s{text,
            text + size,
            flags,
            allowed_tags,
            allowed_attributes,
            callback,
            arg,
            name_filter(allowed_tags, true),
            name_filter(allowed_attributes, true),
            name_filter(reporting_attributes, false),
            {},
            {},
            {},
            nullptr,
            {},
            {}};
  const char *p = text;
  while (p) {
    s.names.rewind();
    const char *lt = static_cast<const char *>(memchr(p, '<', s.end - p));
    if (!lt)
      break;
    p = s.read_tag(lt);
  }
}
