#pragma once
// The HTML tag scanner: walks a document held in memory and reports every
// start and end tag, with its attributes, to a callback. It builds no tree
// and knows no element; broken markup is treated as text.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kivo.h"

struct tag_attribute {
  char *name;             // lower-cased
  char *value;            // entities decoded (and trimmed with SCAN_TRIM_VALUES)
  const char *raw_start;  // the opening quote, the first byte, or the name of a minimized attribute
  int raw_length;         // quotes included

  // Pool offsets while the tag is read; the pool may move as it grows.
  std::size_t name_offset;
  std::size_t value_offset;
};

struct html_tag {
  const char *name;  // lower-cased
  int end_tag;       // non-zero for </name ...>
  int attribute_count;
  tag_attribute *attributes;
  const char *start;  // the tag's '<'
  const char *end;    // one past the byte that closed the tag
  // For an end tag whose start tag is known: just after the start tag and
  // the end tag's '<'. Null otherwise.
  const char *contents_start;
  const char *contents_end;
};

enum {
  SCAN_STRICT_COMMENTS = 1, // comments by the SGML declaration rules
  SCAN_TRIM_VALUES = 2,     // trim quoted values and drop their line breaks
  // An end tag the tag filter stops still closes its start tag (and those
  // opened after it), as it would were every tag reported.
  SCAN_FILTERED_END_TAGS_CLOSE = 4
};

// A set of tag or attribute names compared without regard to ASCII case.
struct nocase_name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};
struct nocase_name_equal {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using html_name_set = std::unordered_set<std::string, nocase_name_hash, nocase_name_equal>;

using html_tag_callback = void (*)(html_tag *tag, void *arg);

// Reports every tag of the size bytes at text to callback. A null filter lets
// every name through; a filtered tag is still parsed so the scan stays in step.
// A tag the tag filter stops is reported all the same when it carries one of
// reporting_attributes (none when null). Names and values in the record are
// valid only during the callback.
void map_html_tags(const char *text, std::size_t size, html_tag_callback callback, void *arg,
                   int flags, const html_name_set *allowed_tags,
                   const html_name_set *allowed_attributes,
                   const html_name_set *reporting_attributes = nullptr);

// True when table is null or holds the name between begin and end.
bool name_allowed(const html_name_set *table, const char *begin, const char *end);

// The character references of [begin, end) decoded as in attribute values.
std::string html_decode_entities(const char *begin, const char *end);
